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
- With --mounts (as root, in a mount namespace of its own): a disk that turned read-only after earlier use is told
  as read-only, with the advice to make it writable; done, the next start goes on.

usage: told_mends_door_test.py DOOR FREE_INSTALLATION [--mounts] [unittest arguments]
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import migration_door_test as mig  # noqa: E402
from door_client import IDENTIFIER, cell_workers, needs_root, ordinary_user, rig_missing  # noqa: E402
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


def start_home(h):
    """One start of home `h` as its owner, asked app_state: (exit status, standard error, the state or None)."""
    p = subprocess.run([*h.wrapper, DOOR], input='{"cmd": "app_state", "args": {}, "window": "main"}\n',
                       capture_output=True, text=True, timeout=300,
                       env={"HOME": h.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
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
        unittest.main(defaultTest=["EmptyFiles", "Leftovers", "Variables", "OtherUsersFolders"])
