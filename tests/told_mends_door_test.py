"""What a start that stops tells, followed word for word through the test door: the told command run as bash reads it,
as the owner (the administrator's as root, in a shell where no sudo is to be found), then a start. It harms nothing of
anyone's, and the next start goes on. Homes are made by build/tests/free_installation, as in migration_door_test.py,
and started as an ordinary user where the test runs as root.

- Whatever stands where Norvi keeps an empty file of its own in its data folder (every file a start leaves there
  empty: the move's lock file, the hub client's lock files, ...), each way it can stand there (bytes, a link to a file
  of the owner's, a FIFO, a folder holding a file, another user's), with no Free edition, a first move waiting, a
  move under way and after a finished move: told with what is wrong and the command; followed, what stood there is
  kept beside it as it was, every other file of the home is as it was, a move waiting or under way finishes, and
  nothing is said to hold "nothing of yours" that Norvi did not make.
- HOME, or an XDG_*_HOME, that leads Norvi into a folder of another user's (as `sudo -u` or `su` without `-` leave
  it): told as that user's folder, with the variable that leads there, and no command that gives it away; the
  variable set as told, the next start goes on and the other user's folder is as it was.
- Every variable that names where Norvi keeps its files, given as a relative path: the whole line, which says to
  unset an XDG_*_HOME but never HOME; every stop line, whichever step writes it, begins alike.
- A told mend touches only the entry it names: root's command for a file of root's, and for a Free folder of root's,
  changes nothing of root's when the owner swaps the file, or a folder on the way, for a link between the telling and
  root's paste; a link at Norvi's identity record, its record of the move or its done marker to a file of the owner's,
  and its data folder a link to the owner's photos at a first move, have the link alone set aside (the owner's file
  stays, the move runs); the owner's data home a link to another disk is told with XDG_DATA_HOME, the other program's
  data staying; a Free file of root's is given back by root's command and everything moves. Each followed word for
  word for up to four starts.
- A file of Norvi's own that the system refuses the owner (a policy or mount, strace injecting EACCES) is told as
  that, never as a failing disk.
- With --mounts (as root, in a mount namespace of its own): a disk that turned read-only after earlier use is told
  as read-only, with the advice to make it writable; done, the next start goes on.

usage: told_mends_door_test.py DOOR FREE_INSTALLATION [--mounts] [unittest arguments]
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import migration_door_test as mig  # noqa: E402
from door_client import (IDENTIFIER, cell_workers, complete_core, needs_root, ordinary_user, rig_missing,  # noqa: E402
                         see_move)
from migration_door_test import APP_STATE, FAILED, Home, page_texts, stop_line  # noqa: E402
from told_commands import TO_MEND, as_user, follow, home_state, lost, rewritten_by_a_start, told_command  # noqa: E402

DOOR = FIXTURE = None
DATA = os.path.join(".local", "share", IDENTIFIER)
# A file of the owner's in their home, which a link in Norvi's folders may lead to.
MINE = "mine.txt"


def write_owned(path, data, uid):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(data)
    if uid is not None:
        os.chown(path, uid, uid)


def chown_all(path, uid):
    if uid is not None:
        subprocess.run(["chown", "-R", "-h", "%d:%d" % (uid, uid), path], check=True)


def replaced(make):
    """A change that takes the file's place: the file removed, then `make(path, home, uid)`."""
    def change(path, home, uid):
        os.remove(path)
        make(path, home, uid)
    return change


def folder_holding_a_file(path, home, uid):
    os.mkdir(path, 0o700)
    write_owned(os.path.join(path, "notes.txt"), b"the owner's notes", uid)
    chown_all(path, uid)


def fifo(path, home, uid):
    os.mkfifo(path, 0o600)
    chown_all(path, uid)


def link_to_mine(path, home, uid):
    os.symlink(os.path.join(home, MINE), path)
    if uid is not None:
        os.lchown(path, uid, uid)


def holding_bytes(path, home, uid):
    with open(path, "ab") as f:
        f.write(b"the owner's line\n")


def another_users(path, home, uid):
    os.chown(path, 65534, 65534)


# Each way something can stand where Norvi keeps an empty file of its own: (whether it needs root, the change).
KINDS = {
    "bytes": (False, holding_bytes),
    "a link to a file of the owner's": (False, replaced(link_to_mine)),
    "a FIFO": (False, replaced(fifo)),
    "a folder holding a file": (False, replaced(folder_holding_a_file)),
    "another user's": (True, another_users),
}

# Where a start may go on with the change made, and why: (patterns of the file relative to Norvi's data folder, the
# reason). Any other cell must be told, and every row must select a cell.
MAY_START = [
    (["brackenfold/*"], "the module registry: the module host keeps the failure of its opening in its state, and the "
                        "modules board tells it"),
    (["recovered-mail-v1/*"], "recovered mail that no longer proves itself is held at start-up, and Recovered mail "
                              "tells it"),
    ([".channel-upgrade-v1/*"], "the finished move's mail spool, which no start reads once the move is complete"),
]
def may_start(rel):
    import fnmatch
    for patterns, reason in MAY_START:
        if any(fnmatch.fnmatchcase(rel, p) for p in patterns):
            return reason
    return None


class States:
    """Homes in each state the move can be in, as an ordinary user owns them: made once and copied per cell where a
    copy keeps its state (a move under way is bound to its folders as they are, so each cell makes its own)."""

    def __init__(self, uid):
        self.uid = uid
        self.bases = {}

    def fresh(self, state):
        uid = self.uid
        if state == "a move under way":
            h = Home("--records", "2", "--outgoing", "2", uid=uid)
            MigrationStarts(h).unfinished()
        elif state == "after a finished move":
            h = Home("--records", "2", "--outgoing", "2", uid=uid)
            MigrationStarts(h).moved()
        else:
            h = Home(free=False, uid=uid)
            MigrationStarts(h).started()
            if state == "a first move waiting":
                # The Free edition appears after a first start that had nothing to move.
                out = subprocess.run([*as_user(uid), FIXTURE, h.share, "--records", "2", "--outgoing", "2"],
                                     capture_output=True, text=True)
                assert out.returncode == 0, out.stdout + out.stderr
        write_owned(os.path.join(h.home, MINE), b"the owner's own notes", uid)
        return h

    def home(self, state):
        if state == "a move under way":
            return self.fresh(state)
        if state not in self.bases:
            self.bases[state] = self.fresh(state)
        base = self.bases[state]
        h = Home(free=False, uid=self.uid)
        shutil.rmtree(h.home)
        subprocess.run(["cp", "-a", base.home, h.home], check=True)
        if state == "after a finished move":
            # A copy is a backup put back: its first start binds the recovered mail to the copy's folders again.
            MigrationStarts(h).started()
        return h

    def remove(self):
        for h in self.bases.values():
            h.remove()


class MigrationStarts:
    """The starts a state is made with, checked."""

    def __init__(self, h):
        self.h = h

    def started(self):
        answers, err, rc = self.h.start(commands=[APP_STATE])
        assert rc == 0 and answers[0][0] == "resolved", err
        return answers[0][1]

    def moved(self):
        state = self.started()
        assert state["migration"]["outcome"] == "MOVED", state
        assert self.h.read_receipt()["status"] == "COMPLETE"

    def unfinished(self):
        import fcntl
        lock = os.path.join(self.h.free, "gmail", "outgoing-v1", ".outgoing.lock")
        fd = os.open(lock, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.started()
        finally:
            os.close(fd)
        assert self.h.read_receipt()["status"] == "IN_PROGRESS"


STATES = ["no Free edition", "a first move waiting", "a move under way", "after a finished move"]
# The state each file is found in: the top of Norvi's data folder in every state, what lies below it in the one it is
# found in first.
PENDING = ("a first move waiting", "a move under way")


def start_home(h, env=None, wrap=()):
    """One start of home `h` as its owner (with `env` besides HOME, under `wrap`), asked app_state: (exit status,
    standard error, the state or None)."""
    p = subprocess.run([*wrap, *h.wrapper, DOOR], input='{"cmd": "app_state", "args": {}, "window": "main"}\n',
                       capture_output=True, text=True, timeout=300,
                       env=dict({"HOME": h.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, **(env or {})))
    answered = p.returncode == 0 and p.stdout.startswith('{"resolved"')
    if p.returncode == 0 and not answered:
        return 1, p.stderr + p.stdout, None
    return p.returncode, p.stderr, json.loads(p.stdout.splitlines()[0])["resolved"] if answered else None


def empty_files(h):
    """Every file a start left empty in Norvi's data folder of home `h`, relative to that folder."""
    data = os.path.join(h.home, DATA)
    found = []
    for folder, _, files in os.walk(data):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) == 0:
                found.append(os.path.relpath(path, data))
    return sorted(found)


def empty_file_cell(states, state, rel, kind):
    """One change of one empty file in one state, its stops followed as told: a list of what went wrong (empty when
    nothing did), and how the first start ended ("told at start-up", "told on the page", or "started")."""
    uid = states.uid
    h = states.home(state)
    wrong = []
    try:
        path = os.path.join(h.home, DATA, rel)
        KINDS[kind][1](path, h.home, uid)
        before = home_state(h.home)
        named = os.path.join(DATA, rel)
        ended = "started"
        for attempt in range(3):
            rc, err, state_now = start_home(h)
            if rc != 0:
                line = stop_line(err)
                ended = "told at start-up" if attempt == 0 else ended
                if path not in line:
                    wrong.append("the stop names another file or folder: " + line)
                command, admin = told_command(line)
            else:
                report = state_now.get("migration") or {}
                if not report.get("lock_file"):
                    break
                ended = "told on the page" if attempt == 0 else ended
                if report["lock_file"] != path:
                    wrong.append("the page names another lock file: %r" % report)
                texts = page_texts(report)["texts"]
                line = " ".join(texts)
                command, admin = report.get("lock_command"), report.get("lock_admin") is True
                if admin and mig.PAGE["LOCK"]["admin"] not in texts:
                    wrong.append("the administrator's command told with the owner's words: %r" % texts)
            # Another user's file is given back by root alone; anything else the owner mends.
            if command is not None and admin != (kind == "another user's"):
                wrong.append("told as %s's command: %s" % ("the administrator" if admin else "the owner", line))
            if "nothing of yours" in line:
                wrong.append("said to hold nothing of the owner's: " + line)
            if command is None:
                wrong.append("told with no command that mends it: " + line)
                break
            if "sudo" in command:
                wrong.append("the administrator's command needs sudo: " + command)
            ran = follow(command, admin, uid)
            if ran.returncode != 0:
                wrong.append("the told command failed (%s): %s" % (command, ran.stderr.strip()))
                break
        else:
            wrong.append("still told after three mends")
        if rc != 0:
            wrong.append("the start after the told command stopped: " + err)
        elif state in PENDING:
            report = state_now.get("migration") or {}
            if report.get("outcome") != "MOVED":
                wrong.append("the move waiting did not finish: %r" % report)
        gone = lost(before, home_state(h.home), named, rewritten_by_a_start)
        if gone:
            wrong.append("lost or changed: %r" % gone)
        return wrong, ended
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
        h.remove()


class EmptyFiles(unittest.TestCase):
    def test_whatever_stands_where_norvi_keeps_an_empty_file_is_told_and_set_aside_as_it_is(self):
        """Every file a start leaves empty in Norvi's data folder, at its top in every state of the move and below it
        in the state it is found in, changed each way: a start that stops tells the file and a command; followed
        word for word (the administrator's as root, without sudo), what stood there is kept beside it as it was,
        nothing else of the home changed, the next start goes on and a move that waited finishes."""
        uid = ordinary_user()
        states = States(uid)
        self.addCleanup(states.remove)
        cells = []
        seen = set()
        for state in STATES:
            probe = states.home(state)
            try:
                files = empty_files(probe)
            finally:
                probe.remove()
            for rel in files:
                if os.sep in rel and rel in seen:
                    continue
                seen.add(rel)
                cells += [(state, rel, kind) for kind, (root, _) in KINDS.items() if not root or uid is not None]
        tops = {rel for _, rel, _ in cells if os.sep not in rel}
        self.assertTrue({".channel-migration-v1.lock", ".device.lock", ".drafts.lock"} <= tops, sorted(tops))
        for patterns, reason in MAY_START:
            self.assertTrue(any(may_start(rel) == reason for _, rel, _ in cells), "a row selects no cell: " + reason)
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(empty_file_cell, states, *cell) for cell in cells}
            for (state, rel, kind), future in futures.items():
                with self.subTest(state=state, file=rel, kind=kind):
                    wrong, ended = future.result()
                    self.assertEqual(wrong, [])
                    if ended == "started":
                        self.assertIsNotNone(may_start(rel), "started without a word, and MAY_START gives no reason")


# The shapes of the names a told command gives what it leaves beside what it mends (a suffix, and a number after it
# where the name was taken when told).
LEFTOVER_SHAPES = [".aside", ".moving", ".copy", ".broken", ".aside-2", ".broken-999"]


class Leftovers(unittest.TestCase):
    def test_what_a_told_command_left_beside_norvis_own_never_keeps_a_first_move_away(self):
        """What a told command leaves beside each entry a first start makes in Norvi's data and state folders (every
        such entry, in each shape a command gives: moved aside, on its way into a link's place, a copy, a record
        that held no JSON), then a Free edition appearing: the first move goes on and finishes, and what was left
        stays as it was. The same beside a file of the owner's keeps the move away, as the owner's own data does."""
        uid = ordinary_user()
        probe = Home(free=False, uid=uid)
        self.addCleanup(probe.remove)
        MigrationStarts(probe).started()
        folders = {"data": probe.lite, "state": os.path.join(probe.state, "velko-norvi", "lite")}
        names = {folder: sorted(os.listdir(path)) for folder, path in folders.items()}
        self.assertIn(".channel-migration-v1.lock", names["data"])
        self.assertIn("logs", names["state"])

        def first_move(shape, owners=False):
            h = Home(free=False, uid=uid)
            try:
                MigrationStarts(h).started()
                left = {}
                tops = {"data": h.lite, "state": os.path.join(h.state, "velko-norvi", "lite")}
                for folder, top in tops.items():
                    for name in (["notes.txt"] if owners else names[folder]):
                        if folder == "state" and not owners and name != "logs":
                            continue  # only the logs are Norvi's own there; the rest is the owner's
                        path = os.path.join(top, name + shape)
                        write_owned(path, b"left by a told command", uid)
                        left[path] = b"left by a told command"
                out = subprocess.run([*as_user(uid), FIXTURE, h.share, "--outgoing", "2"], capture_output=True,
                                     text=True)
                assert out.returncode == 0, out.stdout + out.stderr
                state = MigrationStarts(h).started()
                kept = all(mig.read_bytes(path) == data for path, data in left.items())
                return (state.get("migration") or {}).get("outcome"), kept
            finally:
                h.remove()

        for shape in LEFTOVER_SHAPES:
            with self.subTest(shape=shape):
                self.assertEqual(first_move(shape), ("MOVED", True))
        with self.subTest("beside a file of the owner's"):
            self.assertEqual(first_move(".aside", owners=True), (None, True))


# ---- A told mend touches only the entry it names ---------------------------------------------------------------------

# The Free installation of these cases: its mail (7 items) and its settings (3 stores).
FIXTURE_ARGS = ("--stores", "--tarve", "2", "--native", "2", "--outgoing", "3")
MAIL_ITEMS, SETTINGS = 7, 3
# A stop that tells the variable that leads past a link of the owner's.
SET_VARIABLE = re.compile(r"\. To mend it: set ([A-Z_]+) to (.+), (?:where it leads|the same folder without the "
                          r"\"\.\"), then start Norvi again$")


def page_command(report):
    """The command the page shows for the move's stop in `report` (None where it shows none), and whether the page
    says it is the administrator's."""
    for key, admin_key in (("entry_command", None), ("own_command", "own_admin"), ("lock_command", "lock_admin")):
        command = report.get(key)
        if not command:
            continue
        said = page_texts(report)
        assert command in said["commands"], (command, said)
        admin = admin_key is None or report.get(admin_key) is True
        assert admin == any("Only the administrator" in text for text in said["texts"]), said
        return command, admin
    return None, False


def follow_told(h, uid, env=None, starts=4):
    """Starts home `h` as its owner and does what each start tells, word for word, for up to `starts` starts: a stop
    line's command (root's as root, without sudo) or the variable it tells to set, the page's command for the move
    (the administrator's as root). (the state of the first start that went on and told no command, what was run as
    [(command, administrator's, exit status, standard error)], the variables then set)."""
    env = dict(env or {})
    ran = []
    for _ in range(starts):
        rc, err, state = start_home(h, env)
        if rc != 0:
            line = stop_line(err)
            variable = SET_VARIABLE.search(line)
            if variable:
                env[variable.group(1)] = shlex.split(variable.group(2))[0]
                ran.append(("set %s" % variable.group(1), False, 0, ""))
                continue
            command, admin = told_command(line)
            assert command is not None, "a stop with no command: " + line
        else:
            command, admin = page_command(state.get("migration") or {})
            if command is None:
                return state, ran, env
        out = follow(command, admin, uid)
        ran.append((command, admin, out.returncode, out.stderr))
    raise AssertionError("still told after %d starts: %r" % (starts, ran))


# What a stop for a folder of Norvi's whose set-aside link leads to Norvi's own tells: the variable that reaches it
# with no link, and putting it back by hand.
SET_DATA_HOME = re.compile(r"set XDG_DATA_HOME to (.+?), where Norvi reaches it with no link")
PUT_BACK = re.compile(r"put it back yourself: move (.+?) to (.+?), then start Norvi again")

# "put it back from WHERE, where it lies set aside, or from a backup": the record set aside that the stop names; and
# "if WHERE is Norvi's own, moved there by you, ...": what a link set aside in its place led to, which only the owner
# knows to be theirs.
SET_ASIDE_AT = re.compile(r"put it back from (.+?), where it lies set aside")
MAY_BE_OWN = re.compile(r"To mend it: if (.+?) is Norvi's own, moved there by you, ")


def identity_told(h, uid, path, backup, own_id, starts=5):
    """Starts home `h` as its owner and does what each start tells of Norvi's identity record at `path`, word for
    word: a command as told (root's as root), words that ask for the record back by putting back the one a stop names
    as set aside, or what a link set aside led to where the owner knows it for theirs (it holds `own_id`), or else
    `backup`. (every stop line, what was done as [(command, administrator's, exit status, standard error)], the state
    of the first start that went on and told no command)."""
    told, ran = [], []
    for _ in range(starts):
        rc, err, state = start_home(h)
        if rc == 0:
            command, admin = page_command(state.get("migration") or {})
            if command is None:
                return told, ran, state
        else:
            line = stop_line(err)
            told.append(line)
            command, admin = told_command(line)
            if command is None:
                assert "from a backup" in line, "a stop that asks for nothing that ends it: " + line
                named = SET_ASIDE_AT.search(line)
                source = shlex.split(named.group(1))[0] if named else backup
                own = MAY_BE_OWN.search(line)
                if own:
                    led = shlex.split(own.group(1))[0]
                    try:
                        ours = json.loads(mig.read_bytes(led)).get("device_id") == own_id
                    except (OSError, ValueError, AttributeError):
                        ours = False
                    source = led if ours else source
                if os.path.lexists(path):
                    # What stands there now is kept beside it, as a told command would keep it.
                    aside = next(path + ".aside" + n for n in [""] + ["-%d" % i for i in range(2, 100)]
                                 if not os.path.lexists(path + ".aside" + n))
                    os.rename(path, aside)
                os.rename(source, path)
                ran.append(("put back from " + source, False, 0, ""))
                continue
        out = follow(command, admin, uid)
        ran.append((command, admin, out.returncode, out.stderr))
    raise AssertionError("still told after %d starts: %r %r" % (starts, told, ran))


def held(path):
    """What of `path` and below it root's command must never change: each entry's owner, mode and bytes."""
    out = {}
    for folder, dirs, files in os.walk(path):
        for name in [""] + dirs + files:
            if name == "" and folder != path:
                continue
            at = os.path.join(folder, name) if name else folder
            st = os.lstat(at)
            data = mig.read_bytes(at) if os.path.isfile(at) and not os.path.islink(at) else None
            out[os.path.relpath(at, path)] = (st.st_uid, st.st_mode, data)
    return out


def roots_own(folder):
    """Something of root's that a link of the owner's may lead to: a root-only file (0600) and a folder tree of
    root's (0755, its files 0644) in a folder of root's."""
    os.chmod(folder, 0o755)
    secret = os.path.join(folder, "secret")
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(b"root's secret")
    tree = os.path.join(folder, "outgoing-v1")
    os.makedirs(os.path.join(tree, "lib"), 0o755)
    for rel in ("system.conf", os.path.join("lib", "part")):
        with open(os.open(os.path.join(tree, rel), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644), "wb") as f:
            f.write(b"root's " + rel.encode())
    return secret, tree


def owner_file(h, rel, data, uid):
    path = os.path.join(h.home, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    chown_all(os.path.dirname(path), uid)
    write_owned(path, data, uid)
    return path


def link_as_owner(target, path, uid):
    os.symlink(target, path)
    if uid is not None:
        os.lchown(path, uid, uid)


class OnlyTheEntryNamed(unittest.TestCase):
    """A told mend touches only the entry it names: root's command never acts through a link put at that entry, or
    at a folder on its way, between the telling and root's paste; a link at Norvi's entry is set aside alone, what it
    leads to staying where it is; a link above Norvi's folders is the owner's, told with the variable that leads
    past it; and a Free file of another user is given back by root's command, its data then moved."""

    def setUp(self):
        self.uid = ordinary_user()
        if self.uid is None:
            needs_root("starts Norvi as an ordinary user and runs the administrator's commands as root")

    def test_roots_file_and_folder_commands_change_nothing_through_a_link_put_there_after_they_were_told(self):
        """Root's command for a lock file of root's in Norvi's data folder, the lock then swapped by the owner for a
        link to a root-only file; root's command for a Free mail folder of root's, the Free "gmail" folder on its way
        then swapped for a link to a folder of root's holding a tree of the same name. Run as told, root's command
        leaves root's file and tree as they were (owner, mode, bytes); the owner's swap undone or not, following what
        each start tells, Norvi starts and the move finishes with every mail item."""
        roots = tempfile.mkdtemp(prefix="norvi-roots-")
        self.addCleanup(shutil.rmtree, roots, True)
        secret, tree = roots_own(roots)
        with self.subTest("a lock file, swapped for a link to a root-only file"):
            h = Home(free=False, uid=self.uid)
            self.addCleanup(h.remove)
            MigrationStarts(h).started()
            lock = os.path.join(h.lite, ".device.lock")
            os.chown(lock, 0, 0)
            rc, err, _ = start_home(h)
            command, admin = told_command(stop_line(err))
            self.assertTrue(admin, err)
            self.assertTrue(command.startswith("cd -P -- "), command)
            before = held(secret)
            os.rename(lock, os.path.join(h.home, "lock-was"))
            link_as_owner(secret, lock, self.uid)
            follow(command, True, self.uid)
            self.assertEqual(held(secret), before, command)
            state, ran, _ = follow_told(h, self.uid)
            self.assertEqual(held(secret), before, ran)
            self.assertFalse(os.path.islink(lock))
        with self.subTest("a Free mail folder, a folder on its way swapped for a link to a folder of root's"):
            h = Home(*FIXTURE_ARGS, uid=self.uid)
            self.addCleanup(h.remove)
            store = os.path.join(h.free, "gmail", "outgoing-v1")
            # As a copy made with sudo leaves it.
            subprocess.run(["chown", "-R", "0:0", store], check=True)
            subprocess.run(["chmod", "-R", "u=rwX,go=rX", store], check=True)
            rc, err, state = start_home(h)
            self.assertEqual(rc, 0, err)
            command, admin = page_command(state["migration"])
            self.assertTrue(admin, state)
            before = held(roots)
            gmail = os.path.join(h.free, "gmail")
            os.rename(gmail, os.path.join(h.home, "gmail-was"))
            link_as_owner(roots, gmail, self.uid)
            follow(command, True, self.uid)
            self.assertEqual(held(roots), before, command)
            # The owner's swap undone, what each start tells followed.
            os.remove(gmail)
            os.rename(os.path.join(h.home, "gmail-was"), gmail)
            state, ran, _ = follow_told(h, self.uid)
            self.assertEqual(held(roots), before, ran)
            self.assertEqual((state["migration"]["outcome"], state["migration"].get("mail_items")), ("MOVED", MAIL_ITEMS),
                             ran)

    def test_a_link_at_norvis_record_to_a_file_of_the_owners_is_set_aside_and_the_file_stays(self):
        """Norvi's identity record a link to the owner's diary or to a drafts.json of theirs, the move's record a
        link to their budget, its done marker a link to their settings: each told with the owner's command that sets
        the link alone aside; followed, the owner's file stays where it is, as it is, nothing else of the home is
        lost, and Norvi starts."""
        states = States(self.uid)
        self.addCleanup(states.remove)
        cases = [("device.json", "diary.txt", b"the owner's diary\n", "no Free edition"),
                 ("device.json", "drafts.json", b'[{"text": "the owner\'s own draft"}]', "no Free edition"),
                 ("migrated-from-free.json", os.path.join("Documents", "budget.json"), b'{"rent": 900}',
                  "after a finished move"),
                 ("migrated-from-free.done", "settings.json", b'{"theme": "dark"}', "after a finished move")]
        for record, theirs, data, state in cases:
            with self.subTest(record=record, to=theirs):
                h = states.home(state)
                try:
                    path = os.path.join(h.lite, record)
                    target = owner_file(h, theirs, data, self.uid)
                    os.remove(path)
                    link_as_owner(target, path, self.uid)
                    before = home_state(h.home)
                    _, ran, _ = follow_told(h, self.uid)
                    self.assertTrue(ran, "nothing was told")
                    for command, admin, rc, err in ran:
                        self.assertFalse(admin, command)
                        self.assertEqual(rc, 0, (command, err))
                    self.assertEqual(mig.read_bytes(target), data)
                    self.assertEqual(lost(before, home_state(h.home), os.path.join(DATA, record),
                                          rewritten_by_a_start), [])
                finally:
                    h.remove()

    def test_norvis_identity_record_damaged_or_gone_is_told_so_that_the_next_start_goes_on(self):
        """Norvi's identity record harmed, each told mend followed word for word and what is told to come back put
        back: one that nothing was made under yet (a first move waiting), not JSON, is set aside as it is by the
        command told (root's file given back first), Norvi makes a new identity and the move runs; one that a
        finished move was made under is never made anew: gone (a link or a FIFO set aside in its place, or moved
        aside by the owner) or damaged, it is told missing or damaged, to come back from where it lies set aside or
        from a backup, and once back the next start goes on with the same identity, never stopped for good."""
        states = States(self.uid)
        self.addCleanup(states.remove)

        def damaged(path, backup, uid, roots=False):
            os.rename(path, backup)
            write_owned(path, b"not the identity\n", None if roots else uid)

        def link_to_diary(path, backup, uid):
            os.rename(path, backup)
            link_as_owner(owner_file_at(os.path.dirname(backup), "diary.txt", uid), path, uid)

        def fifo_in_place(path, backup, uid):
            os.rename(path, backup)
            os.mkfifo(path, 0o600)
            os.chown(path, uid, uid)

        def moved_aside(path, backup, uid):
            os.rename(path, path + ".aside")

        def on_another_disk(path, backup, uid):
            disk = os.path.join(os.path.dirname(backup), "disk")
            os.mkdir(disk)
            os.chown(disk, uid, uid)
            os.rename(path, os.path.join(disk, "identity"))
            link_as_owner(os.path.join(disk, "identity"), path, uid)

        def owner_file_at(folder, name, uid):
            target = os.path.join(folder, name)
            write_owned(target, b"the owner's diary\n", uid)
            return target

        # (state, harm, whether a new identity is made, whether the set-aside one is named)
        cases = [("a first move waiting", "not JSON", lambda p, b, u: damaged(p, b, u), True),
                 ("a first move waiting", "root's, not JSON", lambda p, b, u: damaged(p, b, u, True), True),
                 ("after a finished move", "a link to the owner's diary, the record moved out", link_to_diary, False),
                 ("after a finished move", "a FIFO, the record moved out", fifo_in_place, False),
                 ("after a finished move", "moved aside by the owner", moved_aside, False),
                 ("after a finished move", "moved to another disk, linked back by another name", on_another_disk,
                  False),
                 ("after a finished move", "not JSON, the record moved out", lambda p, b, u: damaged(p, b, u), False)]
        for state, harm, harm_it, anew in cases:
            with self.subTest(state=state, harm=harm):
                h = states.home(state)
                try:
                    path = os.path.join(h.lite, "device.json")
                    backup = os.path.join(h.home, "device-backup.json")
                    was = json.loads(mig.read_bytes(path))["device_id"]
                    harm_it(path, backup, self.uid)
                    before = home_state(h.home)
                    told, ran, answer = identity_told(h, self.uid, path, backup, was)
                    again = [line for line in told if told.count(line) > 1]
                    self.assertEqual(again, [], ran)
                    self.assertFalse([line for line in told if "BINDING_CHANGED" in line], told)
                    now = json.loads(mig.read_bytes(path))["device_id"]
                    if anew:
                        self.assertNotEqual(now, was, told)
                        self.assertEqual(mig.read_bytes(path + ".broken"), b"not the identity\n", ran)
                        self.assertEqual(answer["migration"]["outcome"], "MOVED", answer)
                        self.assertTrue([line for line in told if "Tarve again" in line], told)
                    else:
                        self.assertEqual(now, was, told)
                        self.assertTrue([line for line in told if "put it back from" in line], told)
                        # Nothing of the home is lost but the record's own entries and what was put back from
                        # where the stop named, which came back.
                        record = os.path.join(DATA, "device.json")
                        back = {os.path.relpath(c[len("put back from "):], h.home) for c, _, _, _ in ran
                                if c.startswith("put back from ")}
                        self.assertEqual([rel for rel in lost(before, home_state(h.home), record, rewritten_by_a_start)
                                          if not rel.startswith(record) and rel not in back], [], ran)
                    for command, admin, rc, err in ran:
                        self.assertEqual(rc, 0, (command, err))
                finally:
                    h.remove()

    def test_norvis_data_folder_a_link_to_the_owners_photos_keeps_the_photos_and_the_first_move_runs(self):
        """Norvi's data folder a link to the owner's ~/Photos when a Free edition waits to be moved: the link alone
        is set aside, the photos stay in ~/Photos as they were, and the move then runs: MOVED with every mail item."""
        h = Home(*FIXTURE_ARGS, uid=self.uid)
        self.addCleanup(h.remove)
        for name in ("beach.jpg", "birthday.jpg"):
            owner_file(h, os.path.join("Photos", name), b"the owner's photo " + name.encode(), self.uid)
        photos = os.path.join(h.home, "Photos")
        before = home_state(photos)
        link_as_owner(photos, h.lite, self.uid)
        state, ran, _ = follow_told(h, self.uid)
        self.assertEqual(home_state(photos), before)
        self.assertFalse(os.path.islink(h.lite))
        self.assertEqual((state["migration"]["outcome"], state["migration"].get("mail_items")), ("MOVED", MAIL_ITEMS),
                         ran)

    def test_a_folder_of_norvis_on_another_disk_is_never_made_afresh_while_its_set_aside_link_leads_to_it(self):
        """Norvi in use (core setup complete, a family ledger) with a Free edition waiting, its data folder (under its
        own name or another) or its core folder moved to another disk, and the link that led there set aside as a told
        command leaves it: no start makes that folder afresh or moves the Free edition into a fresh Norvi; each is
        told with where the link leads, and the variable that reaches it with no link where there is one. Set as told,
        or put back by hand as told, Norvi starts with its core setup complete and its ledger as it was, and the Free
        folders are as they were."""
        cases = [("data folder", "org.velko.norvi.lite", "variable"), ("data folder", "org.velko.norvi.lite", "back"),
                 ("data folder", "norvi-data", "back"), ("core folder", "norvi-core", "back")]
        for place, name, mend in cases:
            with self.subTest(place=place, name=name, mend=mend):
                h = Home(free=False, uid=self.uid)
                try:
                    door = h.door()
                    try:
                        complete_core(door)
                        _, (kind, put) = door.call("norvi_family", {"request": {
                            "op": "account_put", "expected_generation": 0, "account": {
                                "address": "kim@example.test", "category": "PERSONAL", "name": "Kim",
                                "provider": "Gmail"}}})
                        self.assertEqual(kind, "resolved", put)
                    finally:
                        door.close(timeout=300)
                    out = subprocess.run([*as_user(self.uid), FIXTURE, h.share, *FIXTURE_ARGS], capture_output=True,
                                         text=True)
                    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                    free = home_state(h.free)
                    where = h.lite if place == "data folder" else os.path.join(h.lite, "core")
                    disk = os.path.join(h.home, "disk")
                    os.mkdir(disk, 0o700)
                    chown_all(disk, self.uid)
                    moved = os.path.join(disk, name)
                    os.rename(where, moved)
                    link_as_owner(moved, where + ".aside", self.uid)
                    free_at = h.free
                    if mend == "variable":
                        # The variable is offered only where the Free edition's folder lies beside Norvi's there too:
                        # the owner moved both.
                        free_at = os.path.join(disk, os.path.basename(h.free))
                        os.rename(h.free, free_at)
                    rc, err, _ = start_home(h)
                    line = stop_line(err)
                    self.assertIn("(TWIN_OWN_FOLDER_LINK_SET_ASIDE): %s is the symbolic link that stood at %s" % (
                        where + ".aside", where), line)
                    self.assertIn("it leads to %s" % moved, line)
                    self.assertFalse(os.path.lexists(where), "made afresh")
                    variable = SET_DATA_HOME.search(line)
                    self.assertEqual(variable is not None, mend == "variable", line)
                    env = {}
                    if mend == "variable":
                        env["XDG_DATA_HOME"] = shlex.split(variable.group(1))[0]
                        self.assertEqual(env["XDG_DATA_HOME"], disk)
                    else:
                        back = PUT_BACK.search(line)
                        os.rename(shlex.split(back.group(1))[0], shlex.split(back.group(2))[0])
                    door = h.door(env=env)
                    try:
                        state = see_move(door)
                        _, (_, core) = door.call("norvi_core_request", {"request": {"action": "status"}})
                        _, (_, ledger) = door.call("norvi_family", {"request": {"op": "get"}})
                    finally:
                        door.close(timeout=300)
                    self.assertIsNone(state.get("migration"), state)
                    self.assertEqual(core["core"]["phase"], "COMPLETE", core)
                    self.assertEqual([a["name"] for a in ledger["data"]["accounts"]], ["Kim"], ledger)
                    self.assertEqual(home_state(free_at), free)
                finally:
                    h.remove()

    def test_the_owners_data_home_a_link_is_told_with_the_variable_and_the_other_programs_data_stays(self):
        """~/.local/share a link to a folder on another disk, as a dotfiles manager or a second disk leaves it, with
        another program's data there: told with XDG_DATA_HOME set to where it leads, no command; set as told, the move
        runs (MOVED with every mail item) and the other program's data, and the link, stay as they were."""
        h = Home(*FIXTURE_ARGS, uid=self.uid)
        self.addCleanup(h.remove)
        disk = os.path.join(h.home, "disk")
        os.mkdir(disk, 0o755)
        chown_all(disk, self.uid)
        share = os.path.join(disk, "share")
        os.rename(h.share, share)
        owner_file(h, os.path.join("disk", "share", "other-program", "data.db"), b"another program's data", self.uid)
        other = home_state(os.path.join(share, "other-program"))
        link_as_owner(share, h.share, self.uid)
        state, ran, env = follow_told(h, self.uid)
        self.assertEqual(env.get("XDG_DATA_HOME"), os.path.realpath(share), ran)
        self.assertTrue(all(not admin and command.startswith("set ") for command, admin, _, _ in ran), ran)
        self.assertEqual(os.readlink(h.share), share)
        self.assertEqual(home_state(os.path.join(share, "other-program")), other)
        self.assertEqual((state["migration"]["outcome"], state["migration"].get("mail_items")), ("MOVED", MAIL_ITEMS),
                         ran)

    def test_a_free_file_of_roots_is_given_back_by_roots_command_and_everything_moves(self):
        """A file of the Free edition's that root owns (its family ledger, its plain notes, the Transmit drafts, an
        outgoing mail record): told with root's command, shown with the administrator's words; run as root as told,
        the move finishes with every mail item and all three settings."""
        outgoing = None
        for rel in ("family.json", "notes.txt", os.path.join("state", "transmit-drafts-v1.json"), "outgoing record"):
            with self.subTest(file=rel):
                h = Home(*FIXTURE_ARGS, uid=self.uid)
                try:
                    if rel == "outgoing record":
                        folder = os.path.join(h.free, "gmail", "outgoing-v1")
                        outgoing = sorted(n for n in os.listdir(folder) if re.fullmatch(r"[0-9a-f]{32}\.json", n))[0]
                        rel = os.path.join("gmail", "outgoing-v1", outgoing)
                    os.chown(os.path.join(h.free, rel), 0, 0)
                    state, ran, _ = follow_told(h, self.uid)
                    self.assertTrue(any(admin and rc == 0 for _, admin, rc, _ in ran), ran)
                    migration = state["migration"]
                    self.assertEqual((migration["outcome"], migration.get("mail_items"), migration.get("settings")),
                                     ("MOVED", MAIL_ITEMS, SETTINGS), ran)
                finally:
                    h.remove()


# ---- A link at an entry of Norvi's never takes what it leads to -----------------------------------------------------

def record_of(path):
    """What a file or folder must keep when a link at Norvi's entry leads to it: each entry at and below it, with its
    kind, owner, mode and bytes."""
    out = {}
    for folder, dirs, files in os.walk(path) if os.path.isdir(path) else [(os.path.dirname(path), [], [os.path.basename(path)])]:
        for name in ([""] if folder == path else []) + dirs + files:
            at = os.path.join(folder, name) if name else folder
            st = os.lstat(at)
            out[os.path.relpath(at, path)] = (stat.S_IFMT(st.st_mode), st.st_uid, stat.S_IMODE(st.st_mode),
                                              mig.read_bytes(at) if stat.S_ISREG(st.st_mode) else None)
    return out


# What the page asks a store with, for a link at one of its entries: the request, by the entry's first name.
STORE_ASKS = {
    "core": ("norvi_core_request", {"request": {"action": "status"}}),
    "family.json": ("norvi_family", {"request": {"op": "get"}}),
    "onboarding-v1": ("norvi_onboarding", {"request": {"op": "get"}}),
}


def the_owners(name, data):
    """A file of the owner's outside Norvi's folders, at HOME/`name`, holding `data` (0644, as shared files are)."""
    def make(h, uid):
        path = owner_file(h, name, data, uid)
        os.chmod(path, 0o644)
        return path
    return make


def the_free_editions(rel):
    return lambda h, uid: os.path.join(h.free, rel)


def the_owners_core(h, uid):
    """The owner's own folder named as Norvi's core, holding a state.json (a game's), 0755 and 0644."""
    path = owner_file(h, os.path.join("projects", "game", "core", "state.json"), b'{"level": 7, "schema": "GAME_V1"}',
                      uid)
    os.chmod(path, 0o644)
    os.chmod(os.path.dirname(path), 0o755)
    return os.path.dirname(path)


# A link put at Norvi's entry (relative to its data folder, or to HOME after "~/"), to a file or folder of the owner's
# or the Free edition's that bears the entry's own name and shape: (what it leads to, the home's state, the entry, what
# makes the target).
LINKED_ENTRIES = [
    ("the owner's site state.json", "core set up", "core/state.json",
     the_owners(os.path.join("projects", "site", "state.json"), b'{"schema": "NORVI_CORE_ONBOARDING_V1", "phase": 3}')),
    ("the owner's blog drafts.json", "started", "drafts.json",
     the_owners(os.path.join("blog", "drafts.json"), b'[{"text": "the owner\'s own draft"}]')),
    ("the Free edition's device.json", "a first move waiting", "device.json", the_free_editions("device.json")),
    ("another program's device.json", "a first move waiting", "device.json",
     the_owners(os.path.join("iot", "thermostat", "device.json"), b'{"device_id": "thermostat-1", "interval": 60}')),
    ("the Free edition's family.json", "a first move waiting", "family.json", the_free_editions("family.json")),
    ("the Free edition's onboarding preferences", "a first move waiting", "onboarding-v1/preferences.json",
     the_free_editions(os.path.join("onboarding-v1", "preferences.json"))),
    ("the Free edition's outgoing owner", "a first move waiting", "gmail/outgoing-v1/.outgoing-owner-v1",
     the_free_editions(os.path.join("gmail", "outgoing-v1", ".outgoing-owner-v1"))),
    ("the owner's game core", "a first move waiting", "core", the_owners_core),
    ("the owner's game core", "a first move waiting", "~/.local/state/velko-norvi/lite", the_owners_core),
]


class LinkedEntries(unittest.TestCase):
    def setUp(self):
        self.uid = ordinary_user()
        if self.uid is None:
            needs_root("starts Norvi as an ordinary user")

    def home_in(self, state):
        h = Home(free=False, uid=self.uid)
        door = h.door()
        try:
            see_move(door)
            if state == "core set up":
                _, answer = door.call("norvi_core_request", {"request": {"action": "check_machine"}})
                assert answer[0] == "resolved" and answer[1].get("ok") is True, answer
        finally:
            door.close()
        if state == "a first move waiting":
            out = subprocess.run([*as_user(self.uid), FIXTURE, h.share, *FIXTURE_ARGS], capture_output=True, text=True)
            assert out.returncode == 0, out.stdout + out.stderr
        return h

    def test_a_link_at_norvis_entry_leaves_what_it_leads_to_in_its_place(self):
        """Norvi's entry a link to a file or folder of the owner's, or of the Free edition's, that bears its own name
        and shape (JSON with the record's members, a folder named as Norvi's holding a record of Norvi's name): every
        start's stop, the page's command for the move, and the store's refusal where the page asks it, followed word
        for word as the owner for up to six starts. What the link led to stays in its place, with its bytes, owner and
        mode; each command ran; the link is kept in Norvi's folder; a first move that waited ends MOVED with every
        mail item."""
        for what, state, rel, target in LINKED_ENTRIES:
            with self.subTest(link=rel, to=what):
                h = self.home_in(state)
                try:
                    path = os.path.join(h.home, rel[2:]) if rel.startswith("~/") else os.path.join(h.lite, rel)
                    norvis = os.path.dirname(path) if rel.startswith("~/") else h.lite
                    os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
                    chown_all(norvis, self.uid)
                    if os.path.isdir(path) and not os.path.islink(path):
                        shutil.rmtree(path)
                    elif os.path.lexists(path):
                        os.remove(path)
                    led = target(h, self.uid)
                    kept = record_of(led)
                    link_as_owner(led, path, self.uid)
                    ran = []
                    state_now = None
                    for _ in range(3):
                        state_now, more, _ = follow_told(h, self.uid, starts=6)
                        ran += more
                        ask = STORE_ASKS.get(rel.split("/")[0])
                        if ask is None:
                            break
                        door = h.door()
                        try:
                            _, answer = door.call(*ask)
                        finally:
                            door.close()
                        told = answer[1] if isinstance(answer[1], dict) else {}
                        if not told.get("mend"):
                            break
                        out = follow(told["mend"], told.get("mend_admin") is True, self.uid)
                        ran.append((told["mend"], told.get("mend_admin") is True, out.returncode, out.stderr))
                    self.assertEqual([r for r in ran if r[2] != 0], [], ran)
                    self.assertEqual(record_of(led), kept, ran)
                    # The link itself is kept in Norvi's folder: in its place, or set aside (alone or with its folder).
                    links = [os.path.join(f, n) for f, dirs, files in os.walk(norvis) for n in dirs + files
                             if os.path.islink(os.path.join(f, n)) and os.readlink(os.path.join(f, n)) == led]
                    self.assertEqual(len(links), 1, ran)
                    if state == "a first move waiting":
                        migration = state_now.get("migration") or {}
                        self.assertEqual((migration.get("outcome"), migration.get("mail_items")), ("MOVED", MAIL_ITEMS),
                                         ran)
                finally:
                    h.remove()


class RootsFoldersOnTheWay(unittest.TestCase):
    def setUp(self):
        self.uid = ordinary_user()
        if self.uid is None:
            needs_root("starts Norvi as an ordinary user and runs the administrator's commands as root")

    def test_a_folder_of_roots_on_the_way_is_given_back_alone_and_other_programs_files_keep_their_modes(self):
        """~/.local/share, ~/.local, or both of root's (0700, as a sudo run leaves them), holding another program's
        executable script (0755) and data (0644), and ~/.local/bin of another program's: each stop's command followed
        word for word (root's as root). The folder on the way is given to the owner alone: every other program's file
        and folder keeps its owner and mode; the move then ends MOVED with every mail item and all settings."""
        for roots in ([".local/share"], [".local"], [".local", ".local/share"]):
            with self.subTest(roots=roots):
                h = Home(*FIXTURE_ARGS, uid=self.uid)
                try:
                    others = []
                    for rel, mode in (("other-program/run.sh", 0o755), ("other-program/data.db", 0o644)):
                        others.append(owner_file(h, os.path.join(".local", "share", rel), b"another program's", None))
                        os.chmod(others[-1], mode)
                    others.append(owner_file(h, os.path.join(".local", "bin", "tool"), b"#!/bin/sh\n", None))
                    os.chmod(others[-1], 0o755)
                    for folder in {os.path.dirname(p) for p in others}:
                        os.chmod(folder, 0o755)
                        others.append(folder)
                    for rel in roots:
                        os.chown(os.path.join(h.home, rel), 0, 0)
                        os.chmod(os.path.join(h.home, rel), 0o700)
                    kept = {p: record_of(p)[os.curdir] for p in others}
                    state, ran, _ = follow_told(h, self.uid, starts=6)
                    self.assertTrue(any(admin for _, admin, _, _ in ran), ran)
                    self.assertEqual([r for r in ran if r[2] != 0], [], ran)
                    self.assertEqual({p: record_of(p)[os.curdir] for p in others}, kept, ran)
                    migration = state["migration"]
                    self.assertEqual((migration["outcome"], migration.get("mail_items"), migration.get("settings")),
                                     ("MOVED", MAIL_ITEMS, SETTINGS), ran)
                finally:
                    h.remove()

    def test_a_file_of_roots_with_a_second_name_is_mended_without_giving_that_name_to_the_owner(self):
        """Norvi's identity record, or the Free edition's family ledger waiting to move, of root's, with a second name
        in a folder of root's (a backup made with hard links): each command told followed word for word (root's as
        root). Norvi starts with its identity, the move ends MOVED with every mail item and all settings, and the
        second name keeps root as its owner, its mode and its bytes."""
        for case in ("Norvi's identity record", "the Free edition's family ledger"):
            with self.subTest(case):
                free = "Free" in case
                h = Home(*FIXTURE_ARGS, free=free, uid=self.uid)
                self.addCleanup(h.remove)
                if free:
                    path = os.path.join(h.free, "family.json")
                else:
                    MigrationStarts(h).started()
                    path = os.path.join(h.lite, "device.json")
                backup = tempfile.mkdtemp(prefix="norvi-roots-backup-")
                self.addCleanup(shutil.rmtree, backup, True)
                os.chmod(backup, 0o755)
                os.link(path, os.path.join(backup, os.path.basename(path)))
                os.chown(path, 0, 0)
                kept = record_of(os.path.join(backup, os.path.basename(path)))
                data = mig.read_bytes(path)
                state, ran, _ = follow_told(h, self.uid)
                self.assertTrue(any(admin and rc == 0 for _, admin, rc, _ in ran), ran)
                self.assertEqual(record_of(os.path.join(backup, os.path.basename(path))), kept, ran)
                self.assertEqual(mig.read_bytes(path), data, ran)
                migration = state.get("migration") or {}
                if free:
                    self.assertEqual((migration.get("outcome"), migration.get("mail_items"),
                                      migration.get("settings")), ("MOVED", MAIL_ITEMS, SETTINGS), ran)
                else:
                    self.assertEqual(migration, {}, state)

    def test_the_owners_chmod_never_acts_through_a_folder_swapped_for_a_link(self):
        """Norvi's identity record open to others (0644): told with the owner's chmod. Before it is pasted, Norvi's
        data folder is swapped for a link to the owner's ~/shared, which holds a device.json of theirs (0644): the
        pasted command stops, saying what it found, and the owner's file keeps its mode."""
        h = Home(free=False, uid=self.uid)
        self.addCleanup(h.remove)
        MigrationStarts(h).started()
        record = os.path.join(h.lite, "device.json")
        os.chmod(record, 0o644)
        rc, err, _ = start_home(h)
        command, admin = told_command(stop_line(err))
        self.assertFalse(admin, err)
        shared = os.path.join(h.home, "shared")
        theirs = owner_file(h, os.path.join("shared", "device.json"), b'{"device_id": "the owner\'s"}', self.uid)
        os.chmod(theirs, 0o644)
        os.rename(h.lite, os.path.join(h.home, "lite-was"))
        link_as_owner(shared, h.lite, self.uid)
        out = follow(command, False, self.uid)
        self.assertNotEqual(out.returncode, 0, command)
        self.assertEqual(out.stderr.count("\n"), 1, out.stderr)
        self.assertTrue(out.stderr.startswith("Stopped: %s leads through a symbolic link to %s;" % (
            h.lite, os.path.realpath(shared))), out.stderr)
        self.assertEqual(stat.S_IMODE(os.lstat(theirs).st_mode), 0o644)


class HomeAsGiven(unittest.TestCase):
    def test_home_given_with_a_trailing_slash_is_told_in_its_plain_form_and_roots_command_mends(self):
        """HOME given with a trailing slash, with "//", or with "/./" in it (told to be set without the ".": Norvi
        keeps its files only on a path without one), and a Free settings file of root's: the page tells root's command,
        and the Free folder it stands in, in the plain form of the path, whose pin passes; each followed as told (root's as root), the move finishes with
        every mail item and all three settings, and no told command holds "//" or "/./"."""
        uid = ordinary_user()
        if uid is None:
            needs_root("starts Norvi as an ordinary user and runs the administrator's commands as root")
        for given in (lambda home: home + "/", lambda home: home + "//",
                      lambda home: os.path.dirname(home) + "/./" + os.path.basename(home)):
            h = Home(*FIXTURE_ARGS, uid=uid)
            try:
                home = given(h.home)
                with self.subTest(home=home):
                    os.chown(os.path.join(h.free, "family.json"), 0, 0)
                    rc, _, first = start_home(h, {"HOME": home})
                    if rc == 0:
                        self.assertEqual(first["migration"].get("free_folder"), h.free, first)
                    state, ran, _ = follow_told(h, uid, env={"HOME": home})
                    self.assertTrue(any(admin and rc == 0 for _, admin, rc, _ in ran), ran)
                    self.assertEqual([c for c, _, _, _ in ran if "//" in c or "/./" in c], [], ran)
                    migration = state["migration"]
                    self.assertEqual((migration["outcome"], migration.get("mail_items"), migration.get("settings")),
                                     ("MOVED", MAIL_ITEMS, SETTINGS), ran)
            finally:
                h.remove()


class RefusedBySystem(unittest.TestCase):
    def test_a_file_of_norvis_the_system_refuses_the_owner_is_told_as_the_systems_refusal_not_a_failing_disk(self):
        """Each file of Norvi's own that start-up opens (the move's lock file, the identity record, the hub client's
        lock file), the owner's alone as it must be, whose every open the system refuses (EACCES, as a security
        policy or a network mount does, injected by strace by its name and its path): the stop names the file as
        one the system refuses the owner, to be asked of whoever manages that policy or mount, never as a disk that
        may be failing; let in again, Norvi starts."""
        if shutil.which("strace") is None or not mig.strace_works():
            rig_missing("strace cannot trace here")
        uid = ordinary_user()
        h = Home(free=False, uid=uid)
        self.addCleanup(h.remove)
        MigrationStarts(h).started()
        for name in (".channel-migration-v1.lock", "device.json", ".device.lock"):
            with self.subTest(file=name):
                path = os.path.join(h.lite, name)
                wrap = ("strace", "-f", "-qq", "-o", os.devnull, "-P", name, "-P", path, "-e", "trace=openat",
                        "-e", "inject=openat:error=EACCES")
                rc, err, _ = start_home(h, wrap=wrap)
                self.assertNotEqual(rc, 0, err)
                line = stop_line(err)
                self.assertIn("%s is yours alone, as it must be, and the system refuses you access to it" % path, line)
                self.assertTrue(line.endswith("To mend it: ask whoever manages that policy or mount to let you use it, "
                                              "then start Norvi again"), line)
                self.assertNotIn("disk", line)
                rc, err, _ = start_home(h)
                self.assertEqual(rc, 0, err)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# The sources of start-up's steps that read where Norvi keeps its files (the data folder, the layout, the hub port's
# configuration folder).
FOLDER_SOURCES = ["platform/app_host.cpp", "src/twin_local/twin_local.cpp", "src/hub/mac_tarve_transport_config.cpp"]


def folder_variables():
    """Every variable start-up reads to tell where Norvi keeps its files, as its sources name them."""
    found = set()
    for path in FOLDER_SOURCES:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            found |= set(re.findall(r'"((?:XDG_[A-Z]+_)?HOME)"', f.read()))
    return sorted(found)


def door_start(env, uid=None):
    """One start of the door with exactly `env` (PATH and LANG added): (exit status, standard error)."""
    p = subprocess.run([*as_user(uid), DOOR], input='{"cmd": "app_state", "args": {}, "window": "main"}\n',
                       capture_output=True, text=True, env=dict({"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, **env),
                       timeout=300)
    return p.returncode, p.stderr


def private_home(uid, parent=None):
    home = tempfile.mkdtemp(prefix="norvi-told-", dir=parent)
    os.chmod(home, 0o700)
    if uid is not None:
        os.chown(home, uid, uid)
    return home


class Variables(unittest.TestCase):
    def test_a_relative_folder_variable_is_told_by_the_whole_line(self):
        """Each variable naming where Norvi keeps its files, set to a relative path (HOME with the data folder given
        by XDG_DATA_HOME, so that the line is the variable's own): one line, the whole of it what the variable's
        stop says, "or unset it" for an XDG_*_HOME only; and HOME alone relative, which leaves no data folder to
        tell, reads alike, its step named. Each done as told, the next start goes on."""
        variables = folder_variables()
        self.assertTrue({"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"} <=
                        set(variables), variables)
        home = private_home(None)
        self.addCleanup(shutil.rmtree, home, True)
        for variable in variables:
            with self.subTest(variable=variable):
                env = {"HOME": home, variable: "relative/folder"}
                if variable == "HOME":
                    env["XDG_DATA_HOME"] = os.path.join(home, ".local", "share")
                rc, err = door_start(env)
                self.assertNotEqual(rc, 0)
                self.assertEqual(err.count("\n"), 1, err)
                code = re.search(r" \(([A-Z_]+)\)\. To mend it: ", err)
                self.assertIsNotNone(code, err)
                unset = ", or unset it" if variable.startswith("XDG_") else ""
                self.assertEqual(err, '%sNorvi cannot tell where to keep its files: %s is not an absolute path without '
                                      '".." (%s). To mend it: set %s to an absolute path without ".."%s, then start '
                                      'Norvi again\n' % (FAILED, variable, code.group(1), variable, unset))
                # Done as told: an absolute path (for an XDG_*_HOME, unset), and the next start goes on.
                env[variable] = home
                if unset:
                    del env[variable]
                rc, err = door_start(env)
                self.assertEqual(rc, 0, err)
        with self.subTest("HOME alone, relative"):
            rc, err = door_start({"HOME": "relative/home"})
            self.assertNotEqual(rc, 0)
            self.assertEqual(err, FAILED + "Norvi cannot tell where to keep its files: HOME is not set to an absolute "
                                           "path (DATA_DIR: data dir: unknown path). To mend it: set HOME to your home "
                                           "folder, then start Norvi again\n")
            rc, err = door_start({"HOME": home})
            self.assertEqual(rc, 0, err)


class OtherUsersFolders(unittest.TestCase):
    def test_a_folder_variable_that_leads_into_another_users_folder_gives_nothing_away(self):
        """HOME, or an XDG_*_HOME, that leads Norvi into a private folder of another user's (here root's, the test
        starting Norvi as an ordinary user, as `sudo -u` or `su` without `-` leave HOME): the stop names whose folder
        it is and the variable that leads there, and tells no command (none that would give root's folder away).
        Done as told (the variable set to a folder of the owner's own, or unset), the next start goes on, and root's
        folder is as it was."""
        uid = ordinary_user()
        if uid is None:
            needs_root("starts Norvi as an ordinary user in a folder of root's")
        theirs = tempfile.mkdtemp(prefix="norvi-roots-")
        self.addCleanup(shutil.rmtree, theirs, True)
        os.chmod(theirs, 0o700)
        with open(os.path.join(theirs, "notes.txt"), "w") as f:
            f.write("root's own notes")
        before = home_state(theirs)
        owner = os.stat(theirs)
        own = private_home(uid)
        self.addCleanup(shutil.rmtree, own, True)
        variables = [v for v in folder_variables() if v != "XDG_CONFIG_HOME"]
        for variable in variables:
            with self.subTest(variable=variable):
                env = {"HOME": own, variable: theirs if variable == "HOME" else os.path.join(theirs, "folder")}
                rc, err = door_start(env, uid)
                self.assertNotEqual(rc, 0, err)
                line = stop_line(err)
                self.assertIn("%s belongs to the user root and " % theirs, line)
                self.assertIn("%s (%s) leads Norvi there" % (variable, env[variable]), line)
                command, _ = told_command(line)
                self.assertIsNone(command, line)
                self.assertNotIn("chown", line)
                todo = line.split(TO_MEND, 1)[1]
                self.assertTrue(todo.startswith("set %s to " % variable), line)
                # Done as told: HOME to a folder of the owner's own, an XDG_*_HOME unset.
                if variable == "HOME":
                    env["HOME"] = own
                else:
                    self.assertIn(", or unset it", todo)
                    del env[variable]
                rc, err = door_start(env, uid)
                self.assertEqual(rc, 0, err)
                self.assertEqual(home_state(theirs), before)
                now = os.stat(theirs)
                self.assertEqual((now.st_uid, now.st_mode), (owner.st_uid, owner.st_mode))
        # The hub port's configuration folder is only named at start-up, never made: nothing there stops it.
        rc, err = door_start({"HOME": own, "XDG_CONFIG_HOME": os.path.join(theirs, "config")}, uid)
        self.assertEqual(rc, 0, err)


class ReadOnlyDisk(unittest.TestCase):
    """A disk that turned read-only after earlier use: a small memory file system mounted as the home, as root in a
    mount namespace of this test's own (told_mends_door_mounts, label mounts)."""

    def test_a_disk_turned_read_only_after_use_is_told_so_and_made_writable_the_next_start_goes_on(self):
        if os.geteuid() != 0 or not mig.own_mount_namespace():
            rig_missing("needs root in a mount namespace of its own (unshare -m)")
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        uid = ordinary_user()
        for case, fixture in (("no Free edition", None), ("after a finished move", ("--records", "2", "--outgoing", "2"))):
            with self.subTest(case):
                disk = tempfile.mkdtemp(prefix="norvi-disk-")
                self.addCleanup(shutil.rmtree, disk, True)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", disk], check=True)
                self.addCleanup(subprocess.run, ["umount", "-l", disk])
                h = Home(*(fixture or ()), free=fixture is not None, uid=uid)
                self.addCleanup(shutil.rmtree, h.home, True)
                home = os.path.join(disk, "home")
                subprocess.run(["cp", "-a", h.home, home], check=True)
                h.home, h.share, h.state = home, os.path.join(home, ".local", "share"), os.path.join(home, ".local", "state")
                h.lite = os.path.join(h.share, mig.LITE)
                h.receipt = os.path.join(h.lite, "migrated-from-free.json")
                MigrationStarts(h).started()
                before = home_state(home)
                subprocess.run(["mount", "-o", "remount,ro", disk], check=True)
                rc, err, _ = start_home(h)
                self.assertNotEqual(rc, 0, err)
                line = stop_line(err)
                self.assertIn("lies on a disk that is read-only", line)
                self.assertTrue(line.endswith("To mend it: make that disk writable (mount it read-write), then start "
                                              "Norvi again"), line)
                # Done as told.
                subprocess.run(["mount", "-o", "remount,rw", disk], check=True)
                MigrationStarts(h).started()
                self.assertEqual(home_state(home), before)


if __name__ == "__main__":
    # --mounts: the read-only disk, which ctest runs apart (as root, under unshare -m); otherwise every other case.
    mounts = "--mounts" in sys.argv
    if mounts:
        sys.argv.remove("--mounts")
    DOOR, FIXTURE = sys.argv.pop(1), sys.argv.pop(1)
    mig.DOOR, mig.FIXTURE = DOOR, FIXTURE
    if mounts:
        unittest.main(defaultTest="ReadOnlyDisk")
    else:
        unittest.main(defaultTest=["EmptyFiles", "Leftovers", "Variables", "OtherUsersFolders", "OnlyTheEntryNamed",
                                   "LinkedEntries", "RootsFoldersOnTheWay", "HomeAsGiven", "RefusedBySystem"])
