"""The one-time move from a free installation, through the test door: a home whose data home holds a free
installation made by build/tests/free_installation, started one or more times. What the receipt records, what the
lite channel holds afterwards, what stops start-up and what only stops the migration, and the free side left
byte for byte as it was."""
import ast
import fcntl
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import records_rig as rig
from door_client import Door, children_named, complete_core, make_socket_file, ordinary_user, rig_missing
from told_commands import given_back, owner_chmod

DOOR = "build/tests/door"
FIXTURE = "build/tests/free_installation"
RESOURCES = "build/src/resources"
# The owner writing a file at the moment a start puts its own in place (tests/race_point.c, loaded with LD_PRELOAD).
RACE_POINT = "build/tests/librace_point.so"

FREE, LITE = "org.velko.norvi.free", "org.velko.norvi.lite"
MOVING = "Moving data from the Free edition"
FAILED = "VELKO.NORVI failed to start: "


def strace_works():
    try:
        return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def kill_pending(pid):
    """Whether SIGKILL is pending for process `pid` (for the process or one of its threads)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    except OSError:
        return False
    bit = 1 << (signal.SIGKILL - 1)
    return any(int(fields.get(k, "0"), 16) & bit for k in ("SigPnd", "ShdPnd"))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def tree_state(top):
    """Every entry under `top` (itself included): type, mode, owner, size, times (not atime), inode, digest."""
    state = {}
    for folder, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name) if name else folder
            if name == "" and folder != top:
                continue
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = sha256(f.read())
            state[os.path.relpath(path, top)] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ctime_ns,
                                                  st.st_ino, digest)
    return state


class Home:
    """A home whose data home is HOME/.local/share (0755) and whose state home is HOME/.local/state."""

    def __init__(self, *fixture, free=True, uid=None):
        self.home = tempfile.mkdtemp(prefix="norvi-migration-")
        os.chmod(self.home, 0o700)
        self.share = os.path.join(self.home, ".local", "share")
        self.state = os.path.join(self.home, ".local", "state")
        os.makedirs(self.share)
        os.chmod(os.path.join(self.home, ".local"), 0o755)
        os.chmod(self.share, 0o755)
        # `uid`: the fixture and every start run as that user, who owns the home.
        self.wrapper = ()
        if uid is not None:
            for folder in (self.home, os.path.join(self.home, ".local"), self.share):
                os.chown(folder, uid, uid)
            self.wrapper = ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups")
        self.free = os.path.join(self.share, FREE)
        self.lite = os.path.join(self.share, LITE)
        self.receipt = os.path.join(self.lite, "migrated-from-free.json")
        self.marker = os.path.join(self.lite, "migrated-from-free.done")
        if free:
            out = subprocess.run([*self.wrapper, FIXTURE, self.share, *fixture], capture_output=True, text=True)
            assert out.returncode == 0, out.stdout + out.stderr

    def door(self, env=None, options=()):
        """One start held open, for commands sent one by one; close() ends it."""
        base = {"HOME": self.home}
        base.update(env or {})
        return Door(DOOR, env=base, options=options, home=self.home, wrapper=self.wrapper)

    def start(self, env=None, options=(), commands=(), seen=True):
        """One start: (answers of `commands`, standard error, exit status). `seen`: as the page does once the owner
        has had the move's note in view, an app_state that answered the account of a finished move is followed by the
        one that says so ("moveSeen"); without it the start only asks."""
        door = self.door(env, options)
        answers = []
        ended = ""
        try:
            for cmd, args in commands:
                answers.append(door.call(cmd, args)[1])
                migration = answers[-1][1].get("migration") if cmd == "app_state" and answers[-1][0] == "resolved" \
                    and isinstance(answers[-1][1], dict) else None
                if seen and isinstance(migration, dict) and migration.get("outcome") == "MOVED":
                    door.call("app_state", {"moveSeen": migration})
        except RuntimeError as e:
            ended = str(e).split("door ended: ", 1)[-1]  # what the door wrote before it ended: a stop's line
        err = ended + door.close(timeout=300)
        return answers, err, door.proc.returncode

    def read_receipt(self):
        with open(self.receipt) as f:
            return json.load(f)

    def write_receipt(self, value):
        data = value if isinstance(value, (bytes, str)) else compact(value)
        if isinstance(data, str):
            data = data.encode()
        os.makedirs(self.lite, mode=0o700, exist_ok=True)
        path = self.receipt + ".new"
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(data)
        os.replace(path, self.receipt)

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


def as_told(h, told):
    """A stop as a start tells it on home `h`: with the path of the Free folder its entry lies in (the data folder
    where it names none), unless the entry is that folder itself or the stop is for room on Norvi's own disk."""
    entry = told.get("entry") or ""
    if entry.startswith("/") or told.get("space_folder"):
        return told
    folder = os.path.join(h.state, "velko-norvi", "free") if told.get("entry_folder") == "state" else h.free
    return dict(told, free_folder=folder)


FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend")
PAGE_NOTE = r"""
const w = require(process.argv[1]);
const m = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const lines = m ? w.migrationNote({migration: m}).lines : [];
const details = lines.filter((l) => l.details).map((l) => l.details)[0] || null;
const tables = {};
for (const name of Object.keys(w)) if (typeof w[name] !== 'function') tables[name] = w[name];
process.stdout.write(JSON.stringify({texts: lines.filter((l) => l.text).map((l) => l.text), details, tables,
                                     named: lines.filter((l) => l.entry).map((l) => l.entry),
                                     commands: lines.filter((l) => l.command).map((l) => l.command),
                                     lists: lines.filter((l) => l.entries).map((l) => l.entries)}));
"""
PAGE = {}  # the page's own tables of the move's note, once page_texts has run


def page_texts(migration):
    """What the page's note says of `migration`, as the page makes it: {"texts": [...], "details": [...] or None,
    "named": [what each line names: a folder's path, an entry], "commands": [each command it shows],
    "lists": [each list of entries it names]}."""
    # The account on standard input: one that names many entries is longer than an argument may be.
    out = subprocess.run(["node", "-e", PAGE_NOTE, os.path.join(FRONTEND, "recovery-warning.js")],
                         input=json.dumps(migration), capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    said = json.loads(out.stdout)
    PAGE.update(said.pop("tables"))
    return said


def stop_line(err):
    """The one line a start that stopped wrote."""
    lines = [line for line in err.splitlines() if line.startswith(FAILED)]
    assert len(lines) == 1, "not one stop line: " + repr(err)
    return lines[0]


def calls_on(h, syscall, path_end, options=()):
    """The numbers of the calls `syscall` that the start-up thread makes on a file whose path holds `path_end`,
    in a start on a copy of home `h` (strace -y names each descriptor's file): the start on `h` itself makes the
    same calls up to the first that fails."""
    copy = tempfile.mkdtemp(prefix="norvi-calls-")
    try:
        subprocess.run(["cp", "-a", h.home + "/.", copy], check=True)
        log = copy + ".log"
        door = Door(DOOR, env={"HOME": copy}, options=options, home=copy,
                    wrapper=("strace", "-qq", "-y", "-e", "trace=" + syscall, "-o", log))
        try:
            door.call(*APP_STATE)
        except RuntimeError:
            pass
        door.close(timeout=300)
        with open(log) as f:
            calls = [line for line in f if line.startswith(syscall + "(")]
        os.remove(log)
        named = re.compile(r"%s\(\d+<[^>]*%s[^>]*>" % (syscall, re.escape(path_end)))
        return [n for n, line in enumerate(calls, 1) if named.match(line)]
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def failing(syscall, error, when, log):
    """A wrapper under which the start-up thread's calls `syscall` numbered by `when` (strace's form) fail with
    `error`; `log` then shows each failed call (failed_calls)."""
    return ("strace", "-qq", "-y", "-o", log, "-e", "trace=" + syscall,
            "-e", "inject=%s:error=%s:when=%s" % (syscall, error, when))


def failed_calls(log):
    with open(log) as f:
        return [line for line in f if "(INJECTED)" in line]


APP_STATE = ("app_state", {})
ROOT_NAME = "recovered-mail-v1"
HEADER_NAME = "00000000000000000000000000000000.json"
HELD = "Recovered mail is held: "


def restore(kind, h):
    """A backup put back: the data home copied away and back (rsync -a: same bytes, times, modes and owner; cp -r:
    new times too; tar), or one folder replaced by a copy of itself (cp -a). Every byte stays; inodes move."""
    away = h.home + ".away"
    if kind in ("rsync -a", "cp -r", "tar"):
        # The old tree is kept until the copy is back, so that no inode of it can be given again to the copy.
        old = h.home + ".old"
        if kind == "rsync -a":
            subprocess.run(["rsync", "-a", h.share + "/", away + "/"], check=True)
            os.rename(h.share, old)
            subprocess.run(["rsync", "-a", away + "/", h.share + "/"], check=True)
        elif kind == "cp -r":
            subprocess.run(["cp", "-r", h.share, away], check=True)
            os.rename(h.share, old)
            subprocess.run(["cp", "-r", away, h.share], check=True)
        else:
            os.mkdir(away)
            archive = os.path.join(away, "share.tar")
            subprocess.run(["tar", "-cf", archive, "-C", os.path.dirname(h.share), os.path.basename(h.share)],
                           check=True)
            os.rename(h.share, old)
            subprocess.run(["tar", "-xf", archive, "-C", os.path.dirname(h.share)], check=True)
        shutil.rmtree(old)
        shutil.rmtree(away)
        return
    folder = h.lite if kind == "lite folder, cp -a" else os.path.join(h.lite, ROOT_NAME)
    subprocess.run(["cp", "-a", folder, away], check=True)
    shutil.rmtree(folder)
    os.rename(away, folder)


LIST_RECOVERED = ("norvi_recovered_mail", {"request": {"action": "list", "offset": 0, "expected_view": None,
                                                       "selector": None}})


def as_administrator(command):
    """Runs a command the page tells the administrator to run, as root pastes it into a root shell where sudo is not
    to be had (a system installed with a root password): the command must be root's as it is. Answers the finished
    process."""
    shim = tempfile.mkdtemp(prefix="norvi-sudo-")
    try:
        with open(os.path.join(shim, "sudo"), "w") as f:
            f.write("#!/bin/sh\necho 'sudo: command not found' >&2\nexit 127\n")
        os.chmod(os.path.join(shim, "sudo"), 0o755)
        os.chmod(shim, 0o755)
        return subprocess.run(["sh", "-c", command], capture_output=True, text=True,
                              env={"PATH": shim + ":/usr/bin:/bin", "LANG": "C.UTF-8"})
    finally:
        shutil.rmtree(shim, ignore_errors=True)


def write_private(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def names_under(top):
    return [os.path.relpath(os.path.join(folder, name), top) for folder, dirs, files in os.walk(top)
            for name in dirs + files]


def files_under(top):
    """The regular files under `top`, relative to it (links not followed)."""
    return [os.path.relpath(os.path.join(folder, name), top) for folder, _, files in os.walk(top)
            for name in files if os.path.isfile(os.path.join(folder, name))
            and not os.path.islink(os.path.join(folder, name))]


def folder_of(h, folder, side):
    """Home `h`'s data ("data") or state ("state") folder of the Free edition ("free") or of Norvi ("lite")."""
    if folder == "data":
        return h.free if side == "free" else h.lite
    return os.path.join(h.state, "velko-norvi", side)


def bound_any(receipt):
    """Whether the move recorded in `receipt` has put any settings store of the Free edition in place."""
    return "bound" in receipt.get("phases", []) or "imported" in receipt.get("rebind", {}).values()


# What the owner saves through the page, by the file of Norvi's data folder it lands in.
OWNER_POLICY = {"auto_reply": True, "auto_junk": False, "auto_memory": True, "calendar_sync": False,
                "mobile_sync": False, "reply_template": "Away", "blacklist": ["x@y.test"]}
OWNER_SAVES = {
    "onboarding-v1/preferences.json": ("norvi_onboarding", {
        "op": "save", "expected_generation": 0, "phase": "you", "sub": "main", "preferences": {"norvi_name": "Oslo"}}),
    "family.json": ("norvi_family", {"op": "policy_put", "expected_generation": 0, "policy": OWNER_POLICY}),
    "local-profile-v1/profile.json": ("norvi_local_profile", {
        "op": "allow", "expected_generation": 0, "acknowledgement": "READ_SELECTED_LOCAL_PROFILE_SOURCES"}),
}


class MigrationCase(unittest.TestCase):
    """What the move's tests share: homes made by the fixture, started through the door."""

    def resources_copy(self):
        """A copy of the records component's resources that a test may change, removed when the test ends."""
        tree = tempfile.mkdtemp(prefix="norvi-resources-")
        self.addCleanup(shutil.rmtree, tree, True)
        os.chmod(tree, 0o755)
        resources = os.path.join(tree, "r")
        shutil.copytree(RESOURCES, resources, symlinks=True)
        return resources

    def home(self, *fixture, free=True, uid=None):
        h = Home(*fixture, free=free, uid=uid)
        self.addCleanup(h.remove)
        return h

    def start_failing(self, h, syscall, error, path_ends, every_after=False, commands=(APP_STATE,), **kwargs):
        """One start on home `h` whose start-up thread's first call `syscall` on each file of `path_ends` fails with
        `error` (with `every_after`, that call and every later `syscall` of the thread): (answers of `commands`,
        standard error, exit status), as Home.start gives them (a start that stops is asked nothing)."""
        if not strace_works():
            rig_missing("strace cannot trace processes here")
        numbers = []
        for end in path_ends:
            found = calls_on(h, syscall, end)
            self.assertTrue(found, "no %s on a file ending %s" % (syscall, end))
            numbers.append(found[0])
        numbers.sort()
        if every_after:
            when = "%d+" % numbers[0]
        elif len(numbers) == 1:
            when = "%d" % numbers[0]
        else:
            self.assertEqual(len(numbers), 2)
            when = "%d..%d+%d" % (numbers[0], numbers[1], numbers[1] - numbers[0])
        log = h.home + ".calls.log"
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        wrapper, h.wrapper = h.wrapper, failing(syscall, error, when, log) + h.wrapper
        try:
            out = h.start(commands=commands, **kwargs)
        finally:
            h.wrapper = wrapper
        failed = failed_calls(log)
        self.assertTrue(failed, "no call failed")
        # The calls that failed are those on the files asked for.
        hit = [end for line in failed for end in path_ends if end in line.split(")", 1)[0]]
        if every_after:
            self.assertEqual(hit[:1], [path_ends[0]], failed)
        else:
            self.assertEqual(sorted(hit), sorted(path_ends), failed)
        return out

    def started(self, home, seen=True, **kwargs):
        answers, err, rc = home.start(commands=[APP_STATE], seen=seen, **kwargs)
        self.assertEqual(rc, 0, err)
        self.assertEqual(answers[0][0], "resolved", err)
        self.app_state = answers[0][1]
        return err

    def stopped(self, home, code, **kwargs):
        """A start that stops, told in words with `code` after them for whoever helps."""
        _, err, rc = home.start(**kwargs)
        self.assertNotEqual(rc, 0)
        self.assertIn(" (" + code, stop_line(err))
        self.assertIn(". To mend it: ", stop_line(err))
        return err

    def read_everything(self, h):
        """One start of a moved home: everything the owner reads, each answer checked; the start's standard error."""
        door = Door(DOOR, env={"HOME": h.home}, home=h.home)
        try:
            def ask(cmd, args):
                _, (kind, value) = door.call(cmd, args)
                self.assertEqual(kind, "resolved", (cmd, args, value))
                return value

            def recovered(request):
                value = ask("norvi_recovered_mail", {"request": request})
                self.assertIs(value["ok"], True, (request, value))
                return value

            self.assertNotIn("error", ask("app_state", {}))
            items = h.read_receipt()["typed_mail"]["terminal_receipt"]["items"]
            page = recovered({"action": "list", "offset": 0, "expected_view": None, "selector": None})
            view, ids = page["view_revision"], [row["recovery_id"] for row in page["items"]]
            while page["next_offset"] is not None:
                page = recovered({"action": "list", "offset": page["next_offset"], "expected_view": view,
                                  "selector": None})
                ids += [row["recovery_id"] for row in page["items"]]
            self.assertEqual((page["total"], len(set(ids))), (items, items))
            exports = os.path.join(h.lite, "recovered-mail-exports-v1")
            for rid in ids:
                self.assertEqual(recovered({"action": "read", "recovery_id": rid, "expected_view": view})
                                 ["item"]["recovery_id"], rid)
                artifact = recovered({"action": "export", "recovery_id": rid, "expected_view": view,
                                      "part": "AUTHORED_JSON"})["artifact"]
                with open(os.path.join(exports, artifact["filename"]), "rb") as f:
                    self.assertEqual(sha256(f.read()), artifact["sha256"])
            # The other stores a restore puts back.
            for request in ({"action": "outgoing_status"}, {"action": "outgoing_drafts"},
                            {"action": "outgoing_legacy_drafts"}):
                self.assertIs(ask("norvi_transmit", {"request": request})["ok"], True, request)
            self.assertIs(ask("norvi_family", {"request": {"op": "get"}})["ok"], True)
            conversations = ask("norvi_local_records_list", {"limit": 100, "after": None})
            self.assertEqual(len(json.dumps(conversations).split("recc1-")) - 1 >= 3, True, conversations)
        finally:
            err = door.close(timeout=300)
        self.assertEqual(door.proc.returncode, 0, err)
        self.assertNotIn(FAILED, err)
        self.assertNotIn(HELD, err)
        return err

    def assert_bound_to_what_is_there(self, h):
        """Receipt and marker agree, and every pin names the folder there now; the mail job's id is still the one
        derived from the typed binding as stored."""
        receipt = h.read_receipt()
        with open(h.marker) as f:
            marker = json.load(f)
        receipt.pop("recovered_corrupt", None)
        self.assertEqual(receipt, marker)
        lite, root = os.lstat(h.lite), os.lstat(os.path.join(h.lite, ROOT_NAME))
        pin = receipt.get("typed_binding_restored", receipt["typed_binding"])
        self.assertEqual((pin["destination_device"], pin["destination_inode"]), (lite.st_dev, lite.st_ino))
        terminal = receipt["typed_mail"]["terminal_receipt"]
        self.assertEqual(terminal["destination_binding"]["lite_root_inode"], lite.st_ino)
        self.assertEqual(terminal["passive_store_binding"]["root_inode"], root.st_ino)
        with open(os.path.join(h.lite, ROOT_NAME, HEADER_NAME)) as f:
            self.assertEqual(json.load(f)["inode"], root.st_ino)
        self.assertEqual(terminal["job_id"],
                         sha256(("NORVI_TYPED_MAIL_JOB_V1|" + compact(receipt["typed_binding"])).encode()))
        return receipt

    def late_move_ground(self):
        """A home whose first move the free side stopped, where the owner then completed core setup, set a
        preference of their own and put files of their own in the lite folders, and then mended the free folder:
        (the home, the owner's files and their bytes)."""
        h = self.home("--stores", "--outgoing", "3")
        free_state = os.path.join(h.state, "velko-norvi", "free")
        write_private(os.path.join(free_state, "window.json"), b'{"free":1}')
        lite_state = os.path.join(h.state, "velko-norvi", "lite")
        os.chmod(h.free, 0)
        # The stopped start: the page asks the owner to mend the free folder, and the owner completes core setup
        # and sets a preference of their own meanwhile.
        door = h.door()
        _, (kind, state) = door.call("app_state", {})
        self.assertEqual((kind, state["migration"]["reason"]), ("resolved", "SOURCE_CHANNEL_UNREADABLE"))
        complete_core(door)
        _, (kind, saved) = door.call("norvi_onboarding", {"request": {
            "op": "save", "expected_generation": 0, "phase": "you", "sub": "main",
            "preferences": {"norvi_name": "Oslo"}}})
        self.assertEqual((kind, saved.get("ok")), ("resolved", True), saved)
        door.close(timeout=60)
        write_private(os.path.join(lite_state, "window.json"), b'{"lite":1}')
        write_private(os.path.join(h.lite, "notes.txt"), b"the owner's own notes")
        owners = {path: read_bytes(path) for path in (os.path.join(h.lite, "onboarding-v1", "preferences.json"),
                                                      os.path.join(h.lite, "notes.txt"),
                                                      os.path.join(lite_state, "window.json"),
                                                      os.path.join(h.lite, "core", "state.json"))}
        # The owner mends the free folder.
        os.chmod(h.free, 0o700)
        return h, owners

    def unfinished_run(self, h):
        lock = os.path.join(h.free, "gmail", "outgoing-v1", ".outgoing.lock")
        fd = os.open(lock, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.started(h)
        finally:
            os.close(fd)
        receipt = h.read_receipt()
        self.assertEqual(receipt["status"], "IN_PROGRESS")
        self.assertIn("MAIL_TRANSFER_SOURCE_BUSY", receipt["recovery_reason"])
        return receipt

    def carried_by_a_first_move(self, fixture):
        """What a first move writes into Norvi's folders, as a whole first move of `fixture` shows it: every file of
        the Free data and state folders found under its name in Norvi's afterwards, less what a start makes without
        any Free edition. [(folder: "data" or "state", path relative to it)]."""
        alone = self.home(free=False)
        self.started(alone)
        h = self.home(*fixture)
        write_private(os.path.join(folder_of(h, "state", "free"), "window.json"), b'{"free":1}')
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")
        table = []
        for folder in ("data", "state"):
            own = set(files_under(folder_of(alone, folder, "lite")))
            table += [(folder, rel) for rel in files_under(folder_of(h, folder, "free"))
                      if rel not in own and os.path.isfile(os.path.join(folder_of(h, folder, "lite"), rel))]
        return table


class MigrationTest(MigrationCase):
    def test_without_a_free_installation_nothing_is_written(self):
        h = self.home(free=False)
        err = self.started(h)
        self.assertNotIn(MOVING, err)
        lease = os.path.join(h.lite, ".channel-migration-v1.lock")
        st = os.lstat(lease)
        self.assertEqual((st.st_size, st.st_mode & 0o7777), (0, 0o600))
        self.assertFalse(os.path.lexists(h.receipt))

    def test_one_start_carries_everything_and_the_next_writes_nothing(self):
        unused = tempfile.mkdtemp(prefix="norvi-unused-state-")
        h = self.home("--stores", "--records", "3", "--outgoing", "12", "--tarve", "3", "--native", "2",
                      "--state-home", unused)
        shutil.rmtree(unused, ignore_errors=True)
        subprocess.run([FIXTURE, h.share + "-state-unused"], capture_output=True)
        shutil.rmtree(h.share + "-state-unused", ignore_errors=True)
        os.makedirs(os.path.join(h.state, "velko-norvi", "free"), mode=0o700)
        with open(os.path.join(h.state, "velko-norvi", "free", "window.json"), "w") as f:
            f.write("{}")
        before = tree_state(h.free)
        answers, err, rc = h.start(commands=[APP_STATE, ("norvi_local_records_list", {"limit": 100, "after": None})])
        self.assertEqual(rc, 0, err)
        self.assertIn(MOVING + ": mail", err)
        # The spool's writing and the import each say which they are, both to the last item.
        for word in ("exported", "imported"):
            self.assertRegex(err, r"(?m)^%s: mail %s (\d+) of \1$" % (MOVING, word))
        for line in err.splitlines():
            if line.startswith(MOVING):
                self.assertNotIn("/", line)
                self.assertNotIn("dev-", line)
        receipt = h.read_receipt()
        with open(h.receipt, "rb") as a, open(h.marker, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(receipt["status"], "COMPLETE")
        self.assertEqual(sorted(receipt["phases"]), ["archive", "bound", "records", "state"])
        self.assertEqual(receipt["rebind"], {"family": "imported", "onboarding": "imported", "profile": "imported"})
        self.assertEqual(receipt["typed_records"]["state"], "IMPORTED")
        self.assertEqual(len(receipt["typed_records"]), 7)
        mail = receipt["typed_mail"]
        self.assertEqual(set(mail), {"state", "terminal_receipt"})
        self.assertEqual(mail["state"], "IMPORTED")
        self.assertEqual(mail["terminal_receipt"]["outcome"], "IMPORTED")
        self.assertEqual(mail["terminal_receipt"]["job_id"],
                         sha256(("NORVI_TYPED_MAIL_JOB_V1|" + compact(receipt["typed_binding"])).encode()))
        with open(os.path.join(h.lite, "device.json")) as f:
            lite_id = json.load(f)["device_id"]
        self.assertEqual(receipt["typed_binding"]["destination_identity_sha256"], sha256(lite_id.encode()))
        listed = answers[1]
        self.assertEqual(listed[0], "resolved", listed)
        self.assertEqual(len(json.dumps(listed[1]).split("recc1-")) - 1 >= 3, True, listed)
        for name in ("notes.txt", "family.json", "onboarding-v1/preferences.json", "local-profile-v1/profile.json"):
            self.assertTrue(os.path.isfile(os.path.join(h.lite, name)), name)
        self.assertTrue(os.path.isfile(os.path.join(h.state, "velko-norvi", "lite", "window.json")))
        self.assertEqual(tree_state(h.free), before)
        self.assertEqual(answers[0][1]["migration"], {"outcome": "MOVED", "mail_items": mail["terminal_receipt"]["items"],
                                                      "saved_conversations": 3, "settings": 3})
        self.assertGreater(mail["terminal_receipt"]["items"], 0)

        lite_before = tree_state(h.lite)
        err = self.started(h)
        self.assertNotIn(MOVING, err)
        self.assertNotIn("migration", self.app_state)  # told by the start that moved
        after = tree_state(h.lite)
        for name in ("migrated-from-free.json", "migrated-from-free.done", "family.json", "notes.txt"):
            self.assertEqual(after[name], lite_before[name], name)
        self.assertEqual(tree_state(h.free), before)

    def test_receipts_the_driver_refuses_or_sets_aside(self):
        h = self.home("--outgoing", "2")
        # A lite channel that has started once (the free installation out of sight), then typed state under another
        # schema: start-up stops and nothing changes.
        os.rename(h.free, h.free + ".aside")
        self.started(h)
        os.rename(h.free + ".aside", h.free)
        h.write_receipt({"schema": "X", "typed_mail": {}})
        before = tree_state(h.lite)
        self.stopped(h, "TWIN_TYPED_JOB_INVALID")
        self.assertEqual(tree_state(h.lite), before)
        # Not JSON with a lite root without data of its own: a corrupt copy holds the old bytes and a fresh run
        # starts.
        h.write_receipt(b"not json")
        self.started(h)
        copies = [n for n in os.listdir(h.lite) if n.startswith("migrated-from-free.json.corrupt-")]
        self.assertEqual(len(copies), 1)
        with open(os.path.join(h.lite, copies[0]), "rb") as f:
            self.assertEqual(f.read(), b"not json")
        receipt = h.read_receipt()
        self.assertIs(receipt["recovered_corrupt"], True)
        self.assertEqual(receipt["status"], "COMPLETE")
        # COMPLETE without its marker: the marker is written again.
        os.unlink(h.marker)
        self.started(h)
        with open(h.receipt, "rb") as a, open(h.marker, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Receipt and marker differing in "files": a conflict stops start-up.
        receipt = h.read_receipt()
        receipt["files"] = receipt["files"] + 1
        h.write_receipt(receipt)
        self.stopped(h, "TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT")
        # RECOVERY_REQUIRED is never touched, and the application starts.
        receipt["status"] = "RECOVERY_REQUIRED"
        h.write_receipt(receipt)
        with open(h.receipt, "rb") as f:
            held = f.read()
        self.started(h)
        with open(h.receipt, "rb") as f:
            self.assertEqual(f.read(), held)

    def test_a_changed_recovered_file_holds_the_recovered_mail_and_start_up_goes_on(self):
        h = self.home("--outgoing", "3")
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")
        root = os.path.join(h.lite, "recovered-mail-v1")
        data = sorted(n for n in os.listdir(root) if n not in ("00000000000000000000000000000000.json",
                                                               "11111111111111111111111111111111.json")
                      and n.endswith(".json"))[0]
        path = os.path.join(root, data)
        # One byte changed, size and modification time kept: a touch alone is followed, changed bytes never are.
        st = os.lstat(path)
        with open(path, "rb") as f:
            content = bytearray(f.read())
        content[len(content) // 2] ^= 0x01
        with open(path, "r+b") as f:
            f.write(content)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        st = os.lstat(path)
        answers, err, rc = h.start(commands=[APP_STATE, LIST_RECOVERED])
        self.assertEqual(rc, 0, err)
        self.assertEqual(answers[0][0], "resolved", err)
        held = [line for line in err.splitlines() if line.startswith("Recovered mail is held: MAIL_TRANSFER_")]
        self.assertEqual(len(held), 1, err)
        # The recovered mail stays held: every request is refused and nothing is read.
        self.assertEqual(answers[1][0], "resolved", err)
        self.assertEqual((answers[1][1]["ok"], answers[1][1]["code"]), (False, "RECOVERED_CUSTODY_HELD"))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.lstat(path).st_mtime_ns, st.st_mtime_ns)
        # Any other failure of the completion proof still stops start-up.
        receipt = h.read_receipt()
        receipt["phases"] = receipt["phases"] + ["bound"]
        h.write_receipt(receipt)
        os.unlink(h.marker)
        self.stopped(h, "TWIN_TYPED_COMPLETION_RESULTS_INVALID")

    def test_a_restored_backup_starts_and_everything_in_it_reads(self):
        h = self.home("--stores", "--records", "3", "--outgoing", "5", "--tarve", "2", "--native", "2")
        answers, err, rc = h.start(commands=[APP_STATE])
        self.assertEqual(rc, 0, err)
        door = Door(DOOR, env={"HOME": h.home}, home=h.home)
        complete_core(door)
        door.close(timeout=300)
        binding = h.read_receipt()["typed_binding"]
        self.read_everything(h)
        for kind in ("rsync -a", "cp -r", "tar", "lite folder, cp -a", "recovered mail folder, cp -a"):
            with self.subTest(kind):
                restore(kind, h)
                self.read_everything(h)
                with open(h.receipt, "rb") as a, open(h.marker, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                receipt = self.assert_bound_to_what_is_there(h)
                self.assertEqual(receipt["typed_binding"], binding)
                # Re-bound once: the next start writes nothing.
                before = tree_state(h.lite)
                self.read_everything(h)
                after = tree_state(h.lite)
                for name in ("migrated-from-free.json", "migrated-from-free.done",
                             os.path.join(ROOT_NAME, HEADER_NAME),
                             os.path.join(ROOT_NAME, "11111111111111111111111111111111.json")):
                    self.assertEqual(after[name], before[name], name)
        # A restore that also left the receipt unreadable: the marker, re-bound, stands in for it.
        restore("cp -r", h)
        h.write_receipt(b"not json")
        self.read_everything(h)
        self.assert_bound_to_what_is_there(h)
        self.assertIs(h.read_receipt()["recovered_corrupt"], True)

    def test_a_changed_byte_in_a_restored_recovered_file_is_still_refused(self):
        h = self.home("--outgoing", "3")
        self.started(h)
        restore("cp -r", h)
        root = os.path.join(h.lite, ROOT_NAME)
        path = os.path.join(root, sorted(n for n in os.listdir(root) if n.startswith("b"))[0])
        with open(path, "rb") as f:
            content = bytearray(f.read())
        content[len(content) // 2] ^= 0x01
        st = os.lstat(path)
        with open(path, "r+b") as f:
            f.write(content)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        for _ in range(2):
            err = self.started(h)
            self.assertIn(HELD + "MAIL_TRANSFER_RECOVERY_DATA_CHANGED\n", err)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)
        # The lite data root and the recovered-mail folder are followed; the stored terminal receipt is not, since
        # the recovered mail no longer proves it.
        receipt = h.read_receipt()
        lite = os.lstat(h.lite)
        pin = receipt["typed_binding_restored"]
        self.assertEqual((pin["destination_device"], pin["destination_inode"]), (lite.st_dev, lite.st_ino))
        self.assertNotEqual(receipt["typed_mail"]["terminal_receipt"]["destination_binding"]["lite_root_inode"],
                            lite.st_ino)

    def test_a_changed_ledger_byte_in_a_restored_store_is_told_as_a_ledger_fault(self):
        # One digit of a recorded payload digest changed in the recovered mail's ledger, met by the first start after
        # the restore (which follows the moved folder) or by a later one (the folder already followed).
        for when in ("before the first start", "after the re-binding start"):
            with self.subTest(when):
                h = self.home("--outgoing", "3")
                self.started(h)
                restore("cp -r", h)
                if when == "after the re-binding start":
                    self.assertNotIn(HELD, self.started(h))
                ledger = os.path.join(h.lite, ROOT_NAME, "11111111111111111111111111111111.json")
                content = bytearray(read_bytes(ledger))
                at = content.index(b'"payload_sha256":"') + len(b'"payload_sha256":"')
                content[at] = ord("0") if content[at] != ord("0") else ord("1")
                with open(ledger, "r+b") as f:
                    f.write(content)
                for _ in range(2):
                    err = self.started(h)
                    self.assertIn(HELD + "MAIL_TRANSFER_RECOVERY_LEDGER\n", err)
                    self.assertEqual(read_bytes(ledger), bytes(content))

    def test_a_free_side_that_cannot_be_read_safely_stops_the_move_until_it_can(self):
        secret = b"the link target's own bytes 5f1c"
        cases = ["unreadable", "a link", "a link inside"]
        if os.geteuid() == 0:
            cases.append("unreadable, as an ordinary user")
        for case in cases:
            with self.subTest(case):
                uid = 65534 if case.endswith("ordinary user") else None
                h = self.home("--outgoing", "2", uid=uid)
                target = os.path.join(h.home, "elsewhere.txt")
                with open(target, "wb") as f:
                    f.write(secret)
                notes = os.path.join(h.free, "notes.txt")
                # The data folder itself is named by its path, with what is wrong with it.
                kind = None
                if case.startswith("unreadable"):
                    os.chmod(h.free, 0)
                    reason, entry, kind = "SOURCE_CHANNEL_UNREADABLE", h.free, "unreadable"
                elif case == "a link":
                    os.rename(h.free, h.free + ".real")
                    os.symlink(h.free + ".real", h.free)
                    reason, entry, kind = "SOURCE_CHANNEL_LINK", h.free, "link"
                else:
                    os.rename(notes, notes + ".aside")
                    os.symlink(target, notes)
                    reason, entry = "SOURCE_ENTRY_LINK", "notes.txt"
                before = tree_state(h.free)
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual((receipt["status"], receipt["recovery_reason"], receipt.get("recovery_entry")),
                                 ("RECOVERY_REQUIRED", reason, entry))
                self.assertFalse(os.path.lexists(h.marker))
                told = {"outcome": "STOPPED", "reason": reason, "entry": entry, "owner_can_fix": True,
                        "recovery_required": False, "entry_folder": "data"}
                if kind:
                    told["entry_kind"] = kind
                if kind == "unreadable":
                    # The owner's chmod of that folder alone, pinned in the folder that holds it.
                    told["entry_command"] = owner_chmod(h.free, "700")
                self.assertEqual(self.app_state["migration"], as_told(h, told))
                self.started(h)  # still stopped, and start-up still goes on
                self.assertEqual(h.read_receipt()["recovery_reason"], reason)
                self.assertEqual(tree_state(h.free), before)
                # The owner mends the free folder (the command as told, where one is): the next start moves everything.
                if case.startswith("unreadable"):
                    ran = subprocess.run([*h.wrapper, "bash", "-c", told["entry_command"]], capture_output=True,
                                         text=True, cwd="/")
                    self.assertEqual(ran.returncode, 0, ran.stderr)
                elif case == "a link":
                    os.unlink(h.free)
                    os.rename(h.free + ".real", h.free)
                else:
                    os.unlink(notes)
                    os.rename(notes + ".aside", notes)
                before = tree_state(h.free)
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual(receipt["status"], "COMPLETE")
                self.assertNotIn("recovery_entry", receipt)
                self.assertEqual(receipt["typed_mail"]["state"], "IMPORTED")
                self.assertEqual(self.app_state["migration"]["outcome"], "MOVED")
                self.assertTrue(os.path.isfile(os.path.join(h.lite, "notes.txt")))
                self.assertEqual(tree_state(h.free), before)
                for folder, _, files in os.walk(h.home):
                    for name in files:
                        path = os.path.join(folder, name)
                        if path == target or os.path.islink(path):
                            continue
                        with open(path, "rb") as f:
                            self.assertNotIn(secret, f.read(), path)

    def test_a_move_the_free_side_stopped_comes_after_core_setup_and_keeps_what_the_owner_has_since(self):
        h, owners = self.late_move_ground()
        lite_state = os.path.join(h.state, "velko-norvi", "lite")
        # The next start brings the rest and tells what stayed where.
        free_before = tree_state(h.free)
        answers, err, rc = h.start(commands=[APP_STATE, LIST_RECOVERED])
        self.assertEqual(rc, 0, err)
        receipt = h.read_receipt()
        self.assertEqual(receipt["status"], "COMPLETE")
        self.assertEqual(read_bytes(h.marker), read_bytes(h.receipt))
        self.assertEqual(receipt["rebind"], {"family": "imported", "onboarding": "present", "profile": "imported"})
        self.assertNotIn("quarantined", receipt)
        items = receipt["typed_mail"]["terminal_receipt"]["items"]
        # What stayed is named in bytewise order, not in the order the move met it (the preference, then the file):
        # the account is recorded and compared as told.
        self.assertEqual(answers[0][1]["migration"], {
            "outcome": "MOVED", "mail_items": items, "saved_conversations": 0, "settings": 2,
            "not_moved": ["notes.txt", "onboarding-v1/preferences.json"], "not_moved_state": ["window.json"],
            "free_folder": h.free, "free_state_folder": os.path.join(h.state, "velko-norvi", "free")})
        self.assertEqual(answers[1][0], "resolved", answers[1])
        self.assertEqual(len(answers[1][1]["items"]), items)
        self.assertGreaterEqual(items, 3)
        for path, data in owners.items():
            self.assertEqual(read_bytes(path), data, path)
        for name in ("family.json", "local-profile-v1/profile.json"):
            self.assertTrue(os.path.isfile(os.path.join(h.lite, name)), name)
        for top in (h.lite, lite_state):
            self.assertEqual([n for n in names_under(top) if ".premig-" in n], [], top)
        self.assertEqual(tree_state(h.free), free_before)
        # Told once; every later start confirms the move and says nothing.
        self.started(h)
        self.assertNotIn("migration", self.app_state)
        self.assertEqual(h.read_receipt(), receipt)

    def test_a_move_is_told_until_the_page_has_shown_it(self):
        """The start that finishes a move ends before its page has shown the move's note: killed once the receipt
        reads "COMPLETE", its window closed before the page read the state, a page that only asked app_state (core
        setup hid the note, and the window was closed), or one that said it showed another account. The next start
        tells the move as that start would have (with what stayed in the free folders after a late move); once its
        page has shown it, the start after it tells nothing."""
        for move in ("first", "late"):
            for end in ("killed", "closed", "asked only", "another account shown"):
                with self.subTest(move=move, end=end):
                    h = self.late_move_ground()[0] if move == "late" else self.home("--stores", "--outgoing", "3")
                    door = h.door()
                    # The door answers only once start-up, and with it the move, has run.
                    _, (kind, _) = door.call("velko_kill_ready", {})
                    self.assertEqual(kind, "resolved")
                    receipt = h.read_receipt()
                    self.assertEqual(receipt["status"], "COMPLETE")
                    told = {"outcome": "MOVED", "mail_items": receipt["typed_mail"]["terminal_receipt"]["items"],
                            "saved_conversations": 0, "settings": 3}
                    if move == "late":
                        told.update(settings=2, not_moved=["notes.txt", "onboarding-v1/preferences.json"],
                                    not_moved_state=["window.json"], free_folder=h.free,
                                    free_state_folder=os.path.join(h.state, "velko-norvi", "free"))
                    if end == "killed":
                        os.kill(door.proc.pid, signal.SIGKILL)
                    elif end != "closed":
                        for _ in range(2):
                            _, (kind, state) = door.call("app_state", {})
                            self.assertEqual((kind, state.get("migration")), ("resolved", told))
                        if end == "another account shown":
                            other = dict(told, mail_items=told["mail_items"] + 1)
                            _, (kind, _) = door.call("app_state", {"moveSeen": other})
                            self.assertEqual(kind, "resolved")
                    door.close(timeout=300)
                    self.assertGreaterEqual(told["mail_items"], 3)
                    self.started(h, seen=False)
                    self.assertEqual(self.app_state.get("migration"), told)
                    self.started(h)
                    self.assertEqual(self.app_state.get("migration"), told)
                    self.started(h)
                    self.assertNotIn("migration", self.app_state)
                    self.assertEqual(h.read_receipt(), receipt)
        # A told record that cannot be used never stops a start. A file of the owner's that is only not as it must
        # be has the move told again and is recorded anew; one that could not be (a folder) is not told again at
        # every start, and once it is gone the move is told and recorded as at first.
        record = os.path.join(h.lite, "migrated-from-free.told")
        for damage in ("changed bytes", "mode 0644", "a folder"):
            with self.subTest(damage=damage):
                if damage == "changed bytes":
                    write_private(record, read_bytes(record)[:-1])
                elif damage == "mode 0644":
                    os.chmod(record, 0o644)
                else:
                    os.unlink(record)
                    os.mkdir(record, 0o700)
                self.started(h)
                self.assertEqual(self.app_state.get("migration"), None if damage == "a folder" else told)
                if damage == "a folder":
                    os.rmdir(record)
                self.started(h)
                self.assertEqual(self.app_state.get("migration"), told if damage == "a folder" else None)
                self.started(h)
                self.assertNotIn("migration", self.app_state)

    def test_names_that_are_not_utf8_are_recorded_and_told_exactly(self):
        # A name of the free folder with a byte that is not UTF-8 and a backslash: the stop names it, escaped (the
        # byte as \xHH, the backslash doubled), in the receipt and to the page; mended, the move goes on. Then a
        # late move tells such a name among the files it left with the Free edition because the owner has their own.
        h = self.home("--outgoing", "2")
        name = b"odd\xff\\name.txt"
        shown = "odd\\xFF\\\\name.txt"
        link = os.path.join(os.fsencode(h.free), name)
        os.symlink(os.path.join(h.home, "elsewhere.txt"), link)
        self.started(h)
        receipt = h.read_receipt()
        self.assertEqual((receipt["status"], receipt["recovery_reason"], receipt["recovery_entry"]),
                         ("RECOVERY_REQUIRED", "SOURCE_ENTRY_LINK", shown))
        self.assertEqual(self.app_state["migration"]["entry"], shown)
        os.unlink(link)
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")

        h = self.home("--outgoing", "2")
        kept = os.path.join(os.fsencode(h.free), b"caf\xe9.txt")
        with open(kept, "wb") as f:
            f.write(b"the free edition's notes")
        os.chmod(kept, 0o600)
        os.chmod(h.free, 0)
        door = h.door()
        complete_core(door)
        door.close(timeout=60)
        write_private(os.path.join(os.fsencode(h.lite), b"caf\xe9.txt"), b"the owner's own notes")
        os.chmod(h.free, 0o700)
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")
        self.assertEqual(self.app_state["migration"]["not_moved"], ["caf\\xE9.txt"])
        self.assertEqual(read_bytes(os.path.join(os.fsencode(h.lite), b"caf\xe9.txt")), b"the owner's own notes")

    def test_a_file_the_owner_writes_while_the_late_move_puts_its_own_in_place_stays_the_owners(self):
        # The late move finds none of these in the lite channel; the owner writes each one just as the move puts its
        # own in place under that name: a store, files of the data folder (one named with a byte that is not UTF-8,
        # which the owner is told escaped, as everywhere), a file of the state folder.
        if not os.path.isfile(RACE_POINT):
            rig_missing("the race point library is not built: " + RACE_POINT)
        h = self.home("--stores", "--outgoing", "3")
        write_private(os.path.join(h.state, "velko-norvi", "free", "window.json"), b'{"free":1}')
        odd = b"caf\xe9 raced.txt"
        write_private(os.path.join(os.fsencode(h.free), odd), b"the free edition's notes")
        lite_state = os.path.join(h.state, "velko-norvi", "lite")
        os.chmod(h.free, 0)
        door = h.door()
        _, (kind, state) = door.call("app_state", {})
        self.assertEqual((kind, state["migration"]["reason"]), ("resolved", "SOURCE_CHANNEL_UNREADABLE"))
        complete_core(door)
        door.close(timeout=60)
        os.chmod(h.free, 0o700)
        raced = {os.path.join(h.lite, "family.json"): "family.json", os.path.join(h.lite, "notes.txt"): "notes.txt",
                 os.path.join(lite_state, "window.json"): "window.json",
                 os.fsdecode(os.path.join(os.fsencode(h.lite), odd)): os.fsdecode(odd)}
        for path in raced:
            self.assertFalse(os.path.lexists(path), path)
        self.started(h, env={"LD_PRELOAD": os.path.abspath(RACE_POINT), "NORVI_RACE_FILES": "\n".join(raced.values())})
        receipt = h.read_receipt()
        self.assertEqual(receipt["status"], "COMPLETE")
        self.assertEqual(receipt["rebind"], {"family": "present", "onboarding": "imported", "profile": "imported"})
        self.assertEqual((receipt["late_move"]["kept"], receipt["late_move"]["kept_state"]),
                         (["caf\\xE9 raced.txt", "family.json", "notes.txt"], ["window.json"]))
        for path, name in raced.items():
            self.assertEqual(read_bytes(path), b"written by the owner meanwhile: " + os.fsencode(name) + b"\n", path)
        for top in (h.lite, lite_state):
            self.assertEqual([n for n in names_under(top) if ".premig-" in n or ".mig-" in n], [], top)

    def test_a_move_whose_record_is_set_aside_after_it_moved_mail_never_tells_its_recovered_mail_set_aside(self):
        """A move that imported the Free edition's mail and did not finish (its records store cut in half), whose
        record then had a socket put in its place, set aside as the start told: the recovered mail, holding its
        header, is Norvi's own, so no start (each told command followed word for word, as the ordinary user) tells
        the owner to set it aside, and it stays in place, every item once."""
        from told_commands import follow, told_command
        uid = ordinary_user()
        h = self.home("--records", "2", "--outgoing", "2", uid=uid)
        # The mail alone moves: no plain file of the Free folder's is carried beside it.
        os.remove(os.path.join(h.free, "notes.txt"))
        store = os.path.join(h.free, "local-records-v1", "records.sqlite3")
        with open(store, "r+b") as f:
            f.truncate(os.path.getsize(store) // 2)
        self.started(h)
        receipt = h.read_receipt()
        self.assertEqual((receipt["status"], receipt["typed_mail"]["state"]), ("IN_PROGRESS", "IMPORTED"), receipt)
        header = os.path.join(h.lite, ROOT_NAME, HEADER_NAME)
        held = read_bytes(header)
        os.rename(h.receipt, os.path.join(h.home, "receipt.was"))
        make_socket_file(h.receipt)
        if uid is not None:
            os.lchown(h.receipt, uid, uid)
        told = []
        for _ in range(4):
            answers, err, rc = h.start(commands=[APP_STATE])
            if rc == 0:
                self.assertEqual(answers[0][0], "resolved", err)
                told.append(json.dumps(answers[0][1].get("migration")))
                break
            line = stop_line(err)
            told.append(line)
            command, admin = told_command(line)
            self.assertIsNotNone(command, line)
            self.assertEqual(follow(command, admin, uid).returncode, 0, command)
        else:
            self.fail("still stopped after four starts: %s" % told)
        self.assertEqual([t for t in told if ROOT_NAME in t], [], told)
        self.assertEqual(read_bytes(header), held)
        self.assertEqual([n for n in os.listdir(h.lite) if n.startswith(ROOT_NAME + ".")], [])

    def test_a_lite_channel_with_data_of_its_own_is_never_moved_into_however_the_free_side_fares(self):
        h = self.home("--outgoing", "2")
        os.rename(h.free, h.free + ".aside")
        door = h.door()
        complete_core(door)
        door.close(timeout=60)
        os.rename(h.free + ".aside", h.free)
        # Stopped by the free side, then mended, then holding a folder that only a typed import could carry (such a
        # stop would end in a late move once the folder is gone): nothing is recorded, moved or told.
        for cause in ("unreadable", "mended", "a folder of photos"):
            if cause == "a folder of photos":
                write_private(os.path.join(h.free, "photos", "p.jpg"), b"a photo")
            else:
                os.chmod(h.free, 0 if cause == "unreadable" else 0o700)
            self.started(h)
            self.assertNotIn("migration", self.app_state)
            self.assertFalse(os.path.lexists(h.receipt))
            self.assertFalse(os.path.lexists(os.path.join(h.lite, "recovered-mail-v1")))

    def test_an_entry_of_the_free_mail_stores_that_cannot_be_read_safely_is_named_until_it_is_mended(self):
        cases = ["gmail a link", "a record a link", "outgoing-v1 mode 000", "a record mode 000"]
        if os.geteuid() == 0:
            cases.append("a record mode 000, as an ordinary user")
        for case in cases:
            with self.subTest(case):
                h = self.home("--outgoing", "3", uid=65534 if case.endswith("ordinary user") else None)
                outgoing = os.path.join(h.free, "gmail", "outgoing-v1")
                record = sorted(n for n in os.listdir(outgoing) if n.endswith(".json"))[0]
                if case == "gmail a link":
                    path, entry, reason = os.path.join(h.free, "gmail"), "gmail", "SOURCE_ENTRY_LINK"
                elif case == "a record a link":
                    path, entry, reason = (os.path.join(outgoing, record), "gmail/outgoing-v1/" + record,
                                           "SOURCE_ENTRY_LINK")
                elif case == "outgoing-v1 mode 000":
                    path, entry, reason = outgoing, "gmail/outgoing-v1", "SOURCE_ENTRY_UNREADABLE"
                else:
                    path, entry, reason = (os.path.join(outgoing, record), "gmail/outgoing-v1/" + record,
                                           "SOURCE_ENTRY_UNREADABLE")
                mode = os.lstat(path).st_mode & 0o777
                if reason == "SOURCE_ENTRY_LINK":
                    os.rename(path, os.path.join(h.home, "elsewhere"))
                    os.symlink(os.path.join(h.home, "elsewhere"), path)
                else:
                    os.chmod(path, 0)
                for _ in range(2):  # at every start until it is mended
                    self.started(h)
                    receipt = h.read_receipt()
                    self.assertEqual((receipt["status"], receipt["recovery_reason"], receipt["recovery_entry"]),
                                     ("IN_PROGRESS", reason, entry))
                    told = {"outcome": "STOPPED", "reason": reason, "entry": entry, "entry_folder": "data",
                            "owner_can_fix": True, "recovery_required": False}
                    if reason == "SOURCE_ENTRY_UNREADABLE":
                        told["entry_kind"] = "unreadable"
                    self.assertEqual(self.app_state["migration"], as_told(h, told))
                if reason == "SOURCE_ENTRY_LINK":
                    os.unlink(path)
                    os.rename(os.path.join(h.home, "elsewhere"), path)
                else:
                    os.chmod(path, mode)
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual(receipt["status"], "COMPLETE")
                self.assertNotIn("recovery_entry", receipt)
                self.assertEqual(receipt["typed_mail"]["terminal_receipt"]["items"], 3)
                self.assertEqual(self.app_state["migration"]["outcome"], "MOVED")

    def test_every_stop_is_told_by_its_reason_and_entry_until_mended_then_the_move_finishes(self):
        """Each cause: what the page is told at two starts (the reason, the entry by its name in the free folder it
        lies in, what is wrong with it, whether the owner can mend it), then the cause mended as the page advises
        and the next start moving everything, every phase included."""
        outgoing = lambda h: os.path.join(h.free, "gmail", "outgoing-v1")
        first_record = lambda h: sorted(n for n in os.listdir(outgoing(h)) if n.endswith(".json"))[0]
        aside = lambda h: os.path.join(h.home, "kept-aside")
        free_state = lambda h: os.path.join(h.state, "velko-norvi", "free")

        def cut(path, size):
            data = read_bytes(path)
            with open(path, "r+b") as f:
                f.truncate(len(data) // 2 if size == "half" else 0)

        def moved_out(path):
            # The owner moves the entry out of the free folder: it stays as it is where they put it.
            def mend(h):
                data = None if os.path.isdir(path(h)) else read_bytes(path(h))
                os.rename(path(h), aside(h))
                return lambda: data is None or read_bytes(aside(h)) == data
            return mend

        def extra_notes(h, folder=None):
            path = os.path.join(folder or h.free, "extra-notes.txt")
            write_private(path, b"the owner's extra notes")
            return path

        def unreadable(path):
            os.chown(path, 65534, 65534)  # the ordinary user's own file, which they may not read
            os.chmod(path, 0)


        record = lambda h: os.path.join(outgoing(h), first_record(h))
        drafts = lambda h: os.path.join(h.free, "state", "transmit-drafts-v1.json")
        native = lambda h: os.path.join(h.free, "gmail", "transmit-native-drafts")
        # name: (fixture, cause, (reason, entry, folder, kind), mend, mail items moved in the end, file then moved)
        cases = {
            "a record cut in half": (
                ("--outgoing", "3"), lambda h: cut(record(h), "half"),
                ("MAIL_TRANSFER_STRICT_JSON", lambda h: "gmail/outgoing-v1/" + first_record(h), "data", "damaged"),
                moved_out(record), 2, None),
            "a record emptied": (
                ("--outgoing", "3"), lambda h: cut(record(h), "empty"),
                ("MAIL_TRANSFER_STRICT_JSON", lambda h: "gmail/outgoing-v1/" + first_record(h), "data", "damaged"),
                moved_out(record), 2, None),
            "the state drafts file cut in half": (
                ("--tarve", "2", "--outgoing", "3"), lambda h: cut(drafts(h), "half"),
                ("MAIL_TRANSFER_STRICT_JSON", lambda h: "state/transmit-drafts-v1.json", "data", "damaged"),
                moved_out(drafts), 3, None),
            # The native store without its drafts file holds no drafts: the file alone moves out.
            "the native drafts file cut in half": (
                ("--native", "2", "--outgoing", "3"),
                lambda h: cut(os.path.join(native(h), "transmit-drafts-v1.json"), "half"),
                ("MAIL_TRANSFER_STRICT_JSON", lambda h: "gmail/transmit-native-drafts/transmit-drafts-v1.json", "data",
                 "damaged"),
                moved_out(lambda h: os.path.join(native(h), "transmit-drafts-v1.json")), 3, None),
            "a stray file in outgoing-v1": (
                ("--outgoing", "3"), lambda h: write_private(os.path.join(outgoing(h), "stray.txt"), b"stray"),
                ("MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY", lambda h: "gmail/outgoing-v1/stray.txt", "data", "unknown"),
                moved_out(lambda h: os.path.join(outgoing(h), "stray.txt")), 3, None),
            "extra-notes.txt with a second name outside": (
                ("--outgoing", "3"), lambda h: os.link(extra_notes(h), os.path.join(h.home, "second-name")),
                ("TWIN_MIGRATION_UNSAFE", lambda h: "extra-notes.txt", "data", "hard_link"),
                lambda h: os.unlink(os.path.join(h.home, "second-name")), 3, "extra-notes.txt"),
            "a socket in the outgoing journal's folder": (
                ("--outgoing", "3"), lambda h: make_socket_file(os.path.join(outgoing(h), "free.sock")),
                ("SOURCE_ENTRY_UNREADABLE", lambda h: "gmail/outgoing-v1/free.sock", "data", "special"),
                lambda h: os.unlink(os.path.join(outgoing(h), "free.sock")), 3, None),
        }
        if os.geteuid() == 0:
            cases["extra-notes.txt of another user"] = (
                ("--outgoing", "3"), lambda h: os.chown(extra_notes(h), 65534, 65534),
                ("TWIN_MIGRATION_UNSAFE", lambda h: "extra-notes.txt", "data", "other_owner"),
                lambda h: os.chown(os.path.join(h.free, "extra-notes.txt"), 0, 0), 3, "extra-notes.txt")
            cases["a file of another user in the free state folder"] = (
                ("--outgoing", "3"), lambda h: os.chown(extra_notes(h, free_state(h)), 65534, 65534),
                ("TWIN_MIGRATION_UNSAFE", lambda h: "extra-notes.txt", "state", "other_owner"),
                moved_out(lambda h: os.path.join(free_state(h), "extra-notes.txt")), 3, None)
            cases["extra-notes.txt that does not open, as an ordinary user"] = (
                ("--outgoing", "3"), lambda h: unreadable(extra_notes(h)),
                ("TWIN_MIGRATION_UNSAFE", lambda h: "extra-notes.txt", "data", "unreadable"),
                lambda h: os.chmod(os.path.join(h.free, "extra-notes.txt"), 0o600), 3, "extra-notes.txt")
            cases["family.json of another user"] = (
                ("--stores", "--outgoing", "3"), lambda h: os.chown(os.path.join(h.free, "family.json"), 65534, 65534),
                ("TWIN_MIGRATION_UNSAFE", lambda h: "family.json", "data", "other_owner"),
                lambda h: os.chown(os.path.join(h.free, "family.json"), 0, 0), 3, None)
        for case, (fixture, cause, (reason, entry, folder, kind), mend, items, carried) in cases.items():
            with self.subTest(case):
                h = self.home(*fixture, uid=65534 if case.endswith("as an ordinary user") else None)
                cause(h)
                told = {"outcome": "STOPPED", "reason": reason, "entry": entry(h), "entry_folder": folder,
                        "entry_kind": kind, "owner_can_fix": True, "recovery_required": False}
                if reason == "TWIN_MIGRATION_UNSAFE":
                    # A stop of the plain copy lets the mail and the other settings move, and tells them.
                    told["mail_items"] = items
                    if "--stores" in fixture:
                        told["settings"] = 2
                if kind == "other_owner":
                    # Root's command gives the file back: in the folder told, reached through no link, by its name
                    # alone; then the owner's own step makes it theirs alone where it is not.
                    where = os.path.join(free_state(h) if folder == "state" else h.free, entry(h))
                    told["entry_owner"] = pwd.getpwuid(os.stat(where).st_uid).pw_name
                    told["entry_command"] = given_back(
                        where, pwd.getpwuid(os.geteuid()).pw_name, False,
                        "600" if stat.S_IMODE(os.stat(where).st_mode) != 0o600 else None)
                for _ in range(2):  # at every start until it is mended
                    self.started(h)
                    self.assertEqual(self.app_state["migration"], as_told(h, told))
                    # A stop met before the move began is recorded as such; the mail's stops come in the run.
                    receipt = h.read_receipt()
                    began = not reason.startswith("SOURCE_") or entry(h).startswith("gmail/")
                    self.assertEqual((receipt["status"], receipt["recovery_reason"], receipt["recovery_entry"]),
                                     ("IN_PROGRESS" if began else "RECOVERY_REQUIRED", reason, entry(h)))
                kept = mend(h)
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual(receipt["status"], "COMPLETE")
                self.assertEqual(sorted(receipt["phases"]), ["archive", "bound", "records", "state"])
                self.assertEqual(receipt["typed_mail"]["terminal_receipt"]["items"], items)
                self.assertEqual(self.app_state["migration"]["outcome"], "MOVED")
                for key in ("recovery_reason", "recovery_entry", "recovery_detail"):
                    self.assertNotIn(key, receipt)
                if callable(kept):
                    self.assertTrue(kept(), "the entry moved out stays as it was")
                if carried:
                    self.assertEqual(read_bytes(os.path.join(h.lite, carried)), b"the owner's extra notes")

    def test_a_busy_free_outgoing_journal_is_finished_at_the_next_start(self):
        h = self.home("--outgoing", "2")
        self.unfinished_run(h)
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")

    def test_what_the_records_component_left_goes_once_the_move_has_finished(self):
        """The folders the records component's export leaves when cut short or when a step after its renames fails
        (each of its temporary names, holding any part of the spool it writes) go once the move has finished, met by
        the start that finishes it or by a later one: no export runs again to clear them. Under such a name, what is
        not of that form stays as it was: a folder holding a file of another name, one open to the group, a plain
        file, a name of another length."""
        # The component's temporary names, as it writes them (read from its source, which stays as it is).
        with open(os.path.join(RESOURCES, "local-records", "records_upgrade.py")) as f:
            prefixes = [ast.literal_eval(node.value) for node in ast.parse(f.read()).body
                        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["TEMP_PREFIXES"]][0]
        self.assertTrue(prefixes)
        for when in ("the start that finishes it", "a start after"):
            with self.subTest(when=when):
                h = self.home("--outgoing", "2", "--records", "2")
                if when == "a start after":
                    self.started(h)
                    self.assertEqual(h.read_receipt()["status"], "COMPLETE")
                else:
                    self.assertEqual(self.unfinished_run(h)["typed_records"]["state"], "IMPORTED")
                upgrade = os.path.join(h.lite, ".channel-upgrade-v1")
                spool = os.path.join(upgrade, "records")
                files = {name: read_bytes(os.path.join(spool, name)) for name in sorted(os.listdir(spool))}
                self.assertTrue(files)
                subsets = [[name for bit, name in enumerate(files) if mask >> bit & 1] for mask in range(1 << len(files))]

                def folder(name, held, mode=0o700):
                    path = os.path.join(upgrade, name)
                    os.mkdir(path, 0o700)
                    for each in held:
                        write_private(os.path.join(path, each), files.get(each, b"the owner's own\n"))
                    os.chmod(path, mode)
                    return name

                left = [folder(prefix + os.urandom(16).hex(), held)
                        for prefix in prefixes for held in subsets]
                others = []
                for prefix in prefixes:
                    others += [folder(prefix + os.urandom(16).hex(), list(files) + ["notes.txt"]),
                               folder(prefix + os.urandom(16).hex(), list(files), 0o750),
                               folder(prefix + "4242", list(files))]
                    plain = prefix + os.urandom(16).hex()
                    write_private(os.path.join(upgrade, plain), b"the owner's own\n")
                    others.append(plain)
                before = {name: tree_state(os.path.join(upgrade, name)) for name in others}
                self.started(h)
                self.assertEqual(h.read_receipt()["status"], "COMPLETE")
                there = os.listdir(upgrade)
                self.assertEqual([name for name in left if name in there], [])
                self.assertEqual({name: tree_state(os.path.join(upgrade, name)) for name in others}, before)

    def test_a_changed_records_component_tree_leaves_the_run_in_progress(self):
        h = self.home("--records", "2")
        resources = self.resources_copy()
        with open(os.path.join(resources, "local-records", "extra.py"), "w") as f:
            f.write("")
        self.started(h, options=["--resources", resources])
        receipt = h.read_receipt()
        self.assertEqual(receipt["status"], "IN_PROGRESS")
        self.assertTrue(receipt["recovery_reason"].startswith("TWIN_TYPED_"), receipt["recovery_reason"])

    def test_no_records_component_outlives_a_killed_app(self):
        # strace holds every verified launch (execveat) for ten seconds once its program is in place, so the
        # component is certainly running when the application is killed, however fast its work would be. A
        # held process takes the kill the application's death sends it when strace lets it go on.
        if not strace_works():
            rig_missing("strace cannot trace processes here")
        h = self.home("--records", "400")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=execveat",
                                   "-e", "inject=execveat:delay_exit=10000000", DOOR],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env={"PATH": "/usr/bin:/bin", "HOME": h.home, "LANG": "C.UTF-8"})
        self.addCleanup(lambda: (tracer.poll() is None and tracer.kill(), tracer.wait()))
        door = component = None
        deadline = time.monotonic() + 30
        while component is None and tracer.poll() is None and time.monotonic() < deadline:
            if door is None:
                found = children_named(tracer.pid, "door")
                door = found[0] if found else None
            else:
                found = children_named(door, "python3.12")
                component = found[0] if found else None
            time.sleep(0.01)
        self.assertIsNotNone(component, "the records component was never started")
        os.kill(door, signal.SIGKILL)
        # Still held, the component already has the kill pending: it came from the application's death, not
        # from the component's own end.
        deadline = time.monotonic() + 30
        while not kill_pending(component) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(kill_pending(component), "the application's death sent the records component no kill")
        deadline = time.monotonic() + 40
        while rig.pid_alive(component) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(rig.pid_alive(component), "the records component outlived the application")
        tracer.stdin.close()
        tracer.wait(timeout=30)
        self.started(h)
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")

    def test_records_root_refusals(self):
        h = self.home("--records", "1")
        self.stopped(h, "TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED", env={"NORVI_LOCAL_RECORDS_STORE": "/x"})
        self.started(h, env={"NORVI_LOCAL_RECORDS_STORE": "x"})
        self.assertEqual(h.read_receipt()["status"], "COMPLETE")
        h = self.home("--records", "1")
        os.chmod(h.share, 0o775)
        self.stopped(h, "TWIN_RECORDS_PARENT_UNSAFE")


def own_mount_namespace():
    """Whether this process runs in a mount namespace apart from its parent's (ctest starts the space cases under
    unshare -m), where its mounts never reach the machine's."""
    try:
        return os.readlink("/proc/self/ns/mnt") != os.readlink("/proc/%d/ns/mnt" % os.getppid())
    except OSError:
        return False


class SpaceMounts(unittest.TestCase):
    """A data disk too full for the move: a small memory file system mounted as the data home, as root in a mount
    namespace of this test's own (migration_door_space, label mounts)."""

    def test_a_disk_too_full_is_told_by_the_room_the_move_needs_and_the_room_made_finishes_it(self):
        if os.geteuid() != 0 or not own_mount_namespace():
            rig_missing("needs root in a mount namespace of its own (unshare -m)")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        mail = ("--outgoing", "3", "--tarve", "2", "--native", "1")
        # (case, disk size, fixture, a file of the Free data folder's and its size, bytes left free, reason, what
        # moved before the stop, mail items)
        cases = [
            ("almost full at the first start", "2m", ("--stores",) + mail, None, 0, 8192,
             "TWIN_MIGRATION_INSUFFICIENT_SPACE", {}, 6),
            ("full during the plain copy", "6m", mail, "backup.bin", 3 << 20, 1 << 20,
             "TWIN_MIGRATION_INSUFFICIENT_SPACE", {"mail_items": 6}, 6),
            # 6.7 MB holding 5.7 MB of Free data.
            ("full during the mail phase", "6700k", ("--outgoing", "13", "--attachment-bytes", "300000"), None, 0,
             None, "MAIL_TRANSFER_INSUFFICIENT_SPACE", {}, 13),
        ]
        for case, size, fixture, big, big_size, left, reason, moved, items in cases:
            with self.subTest(case):
                self.too_full_then_room_made(size, fixture, big, big_size, left, reason, moved, items)

    def too_full_then_room_made(self, size, fixture, big, big_size, left, reason, moved, items):
        h = Home(free=False)
        self.addCleanup(h.remove)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", h.share], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", h.share])
        out = subprocess.run([FIXTURE, h.share, "--state-home", h.state, *fixture], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        if big:
            write_private(os.path.join(h.free, big), os.urandom(big_size))

        def free_bytes():
            st = os.statvfs(h.share)
            return st.f_bavail * st.f_frsize

        if left is not None:  # the owner's other files fill the disk to `left` bytes
            with open(os.path.join(h.share, "filler"), "wb") as f:
                f.write(b"\0" * (free_bytes() - left))
        free_state = os.path.join(h.state, "velko-norvi", "free")
        before = (tree_state(h.free), tree_state(free_state))

        told = []
        for _ in range(2):  # at every start until room is made
            answers, err, rc = h.start(commands=[APP_STATE])
            self.assertEqual(rc, 0, err)
            migration = answers[0][1]["migration"]
            told.append(migration)
            self.assertEqual({k: v for k, v in migration.items() if k != "space_free"}, {
                "outcome": "STOPPED", "reason": reason, "entry": None, "owner_can_fix": True,
                "recovery_required": False, "space_needed": told[0]["space_needed"], "space_folder": h.lite,
                "space_in": "data", **moved})
            self.assertLess(migration["space_free"], migration["space_needed"])
            self.assertLessEqual(abs(migration["space_free"] - free_bytes()), 65536)
            self.assertEqual(h.read_receipt()["status"], "IN_PROGRESS")
        self.assertEqual((tree_state(h.free), tree_state(free_state)), before)
        # The owner makes the room told on that disk, and no more: the next start moves everything.
        st = os.statvfs(h.share)
        grown = st.f_blocks * st.f_frsize + told[-1]["space_needed"] - free_bytes()
        subprocess.run(["mount", "-o", "remount,size=%d" % grown, h.share], check=True)
        self.assertLess(free_bytes() - told[-1]["space_needed"], 2 * 4096)
        answers, err, rc = h.start(commands=[APP_STATE])
        self.assertEqual(rc, 0, err)
        receipt = h.read_receipt()
        self.assertEqual(receipt["status"], "COMPLETE")
        self.assertEqual(sorted(receipt["phases"]), ["archive", "bound", "records", "state"])
        self.assertEqual(receipt["typed_mail"]["terminal_receipt"]["items"], items)
        self.assertNotIn("quarantined", receipt)
        self.assertEqual(answers[0][1]["migration"], {"outcome": "MOVED", "mail_items": items, "saved_conversations": 0,
                                                      "settings": 3 if "--stores" in fixture else 0})
        self.assertEqual((tree_state(h.free), tree_state(free_state)), before)
        for name in ["notes.txt", "window.json"] + ([big] if big else []):
            folder = os.path.join(h.state, "velko-norvi", "lite") if name == "window.json" else h.lite
            source = free_state if name == "window.json" else h.free
            self.assertEqual(read_bytes(os.path.join(folder, name)), read_bytes(os.path.join(source, name)), name)
        self.assertEqual([n for n in names_under(h.lite) if ".premig-" in n or ".stale-" in n or ".mig-" in n], [])


    def test_a_state_folder_on_a_full_disk_of_its_own_is_told_by_that_disk_and_the_room_made_there_finishes(self):
        """The lite state folder on a small disk of its own, the data disk with room: the stop names the state
        folder's disk with the room the move needs there (the disk's free room only where it is no room: a disk out
        of file entries shows bytes it cannot use), at every start until room is made there; then everything moves."""
        if os.geteuid() != 0 or not own_mount_namespace():
            rig_missing("needs root in a mount namespace of its own (unshare -m)")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        # (case, mount options of the state disk, bytes of a file in the Free state folder, whether the free room
        # is told, how the owner makes room there)
        cases = [
            ("full during the copy of the state folder", "size=1536k", 1 << 20, True, "size"),
            ("out of file entries for the state folder's files", "nr_inodes=9", 4096, False, "nr_inodes=64"),
        ]
        for case, options, big_size, free_told, room in cases:
            with self.subTest(case):
                self.state_disk_too_full(options, big_size, free_told, room)

    def state_disk_too_full(self, options, big_size, free_told, room):
        h = Home(free=False)
        self.addCleanup(h.remove)
        os.makedirs(h.state, mode=0o700)
        for folder, opts in ((h.share, "size=16m"), (h.state, options)):
            subprocess.run(["mount", "-t", "tmpfs", "-o", opts + ",mode=0755", "tmpfs", folder], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", folder])
        out = subprocess.run([FIXTURE, h.share, "--state-home", h.state, "--outgoing", "3", "--tarve", "2"],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        free_state = os.path.join(h.state, "velko-norvi", "free")
        lite_state = os.path.join(h.state, "velko-norvi", "lite")
        write_private(os.path.join(free_state, "big.bin"), os.urandom(big_size))
        before = (tree_state(h.free), tree_state(free_state))

        def free_bytes():
            st = os.statvfs(h.state)
            return st.f_bavail * st.f_frsize

        told = []
        for _ in range(2):  # at every start until room is made there
            answers, err, rc = h.start(commands=[APP_STATE])
            self.assertEqual(rc, 0, err)
            migration = answers[0][1]["migration"]
            told.append(migration)
            want = {"outcome": "STOPPED", "reason": "TWIN_MIGRATION_INSUFFICIENT_SPACE", "entry": None,
                    "owner_can_fix": True, "recovery_required": False, "space_in": "state",
                    "space_folder": lite_state, "space_needed": told[0]["space_needed"], "mail_items": 5}
            if free_told:
                want["space_free"] = migration.get("space_free")
                self.assertLess(migration["space_free"], migration["space_needed"])
                self.assertLessEqual(abs(migration["space_free"] - free_bytes()), 65536)
            self.assertEqual(migration, want)
            self.assertGreaterEqual(migration["space_needed"], big_size)
        self.assertEqual((tree_state(h.free), tree_state(free_state)), before)
        if room == "size":  # the room told, and no more
            st = os.statvfs(h.state)
            grown = st.f_blocks * st.f_frsize + told[-1]["space_needed"] - free_bytes()
            subprocess.run(["mount", "-o", "remount,size=%d" % grown, h.state], check=True)
        else:
            subprocess.run(["mount", "-o", "remount," + room, h.state], check=True)
        answers, err, rc = h.start(commands=[APP_STATE])
        self.assertEqual(rc, 0, err)
        self.assertEqual(answers[0][1]["migration"], {"outcome": "MOVED", "mail_items": 5, "saved_conversations": 0,
                                                      "settings": 0})
        receipt = h.read_receipt()
        self.assertEqual((receipt["status"], sorted(receipt["phases"])),
                         ("COMPLETE", ["archive", "bound", "records", "state"]))
        for name in ("window.json", "big.bin"):
            self.assertEqual(read_bytes(os.path.join(lite_state, name)), read_bytes(os.path.join(free_state, name)))
        self.assertEqual((tree_state(h.free), tree_state(free_state)), before)


if __name__ == "__main__":
    # --mounts: the space cases, which ctest runs apart (as root, under unshare -m); otherwise every other case.
    mounts = "--mounts" in sys.argv
    if mounts:
        sys.argv.remove("--mounts")
    for name in ("DOOR", "FIXTURE", "RESOURCES", "RACE_POINT"):
        if len(sys.argv) > 1:
            globals()[name] = sys.argv.pop(1)
    unittest.main(defaultTest="SpaceMounts" if mounts else "MigrationTest")
