"""./scripts/test run whole in a tree of its own whose stages are stand-ins (tests/scripts/stand_in_process.py: on
PATH ctest, xvfb-run, ninja, nproc, and unshare and mount for the fake ssh client's mount namespace; in the tree
scripts/deps, scripts/build, the page tests' runner and the transport rig). Each stand-in tells this test when it
starts (its command and the TMPDIR it was given), and, told to end, waits for this test's answer before it does: this
test answers once it has looked whether the run's folder is still there.

Stopped in the middle of a run, Ctrl-C (SIGINT to its process group) or SIGTERM to the script ends every process the
run started (its lanes, ctest and the tests, xvfb-run and its server, what runs as the test user, a daemon that left
its parent and session, one that does not end on SIGTERM), as root takes its transport rig down, and removes the
run's own folder in /var/tmp only while none of them runs any more; a second run started in the same checkout
meanwhile says so in one line and starts nothing. As root, stopped while its lanes run; as an ordinary user, while the
command tests it runs before the lanes run.

With TMPDIR a link (to an open folder, and as root to one the test user may not use), every stage is given the
temporary folder by its path with no link, and the run leaves nothing behind.

usage: test_run_test.py SOURCE
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from door_client import SHARED_TEMPORARY, needs_root, rig_missing  # noqa: E402

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
HERE = os.path.dirname(os.path.abspath(__file__))
# Bounds only against a run that never gets there (the machine may be slow and busy).
STARTING = 300
ENDING = 300
# Where the run stands when it is stopped, by who runs it: the stages whose ctest waits there (by the results file
# each stage's ctest writes). As root its three lanes each wait in a stage (the transport tests with the rig up, the
# window tests under xvfb-run); an ordinary user's run waits in the command tests it runs before the lanes.
WAITING_IN = {"root": ("crash", "transport", "large-screen"), "user": ("library",)}
CASES = [(who, how) for who in ("root", "user") for how in ("Ctrl-C", "SIGTERM to the script")]


def started_at(pid):
    """A process's start time, None once it has ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(") ", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def below(top):
    """Every process below `top` (pid -> start time), as /proc shows it now."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(") ", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] not in ("Z", "X"):
                children.setdefault(int(fields[1]), []).append((int(name), fields[19]))
    found, queue = {}, [top]
    while queue:
        for pid, since in children.get(queue.pop(), []):
            found[pid] = since
            queue.append(pid)
    return found


class Listener:
    """The stand-ins' socket: every event in order; each stand-in told to end gets its answer once the run's folder
    (`scratch`, when the run has one) was looked at: `seen_ending` holds (pid, whether it was there)."""

    def __init__(self):
        self.name = "norvi-test-run-%d-%s" % (os.getpid(), os.urandom(6).hex())
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind("\0" + self.name)
        self.server.listen(64)
        self.events = []
        self.seen_ending = []
        self.scratch = None
        self.changed = threading.Condition()
        self.connections = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn.makefile("rb") as lines:
            for line in lines:
                event = json.loads(line)
                if event["event"] == "ending":
                    there = self.scratch is not None and os.path.isdir(self.scratch)
                    with self.changed:
                        self.seen_ending.append((event["pid"], there))
                    try:
                        conn.sendall(b"!")
                    except OSError:
                        pass
                with self.changed:
                    self.events.append(event)
                    self.changed.notify_all()

    def wait_for(self, condition, what):
        deadline = time.monotonic() + STARTING
        with self.changed:
            while not condition(self.events):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the run never got to %s; its stand-ins told: %s" % (what, self.events))
                self.changed.wait(left)

    def close(self):
        self.server.close()
        for conn in self.connections:
            conn.close()


class TestRunTest(unittest.TestCase):
    def make_tree(self, owner):
        """A checkout whose scripts/test is the real one and whose every stage is a stand-in; its PATH."""
        base = tempfile.mkdtemp(prefix="norvi-test-run-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        tree = os.path.join(base, "checkout")
        bin_ = os.path.join(base, "bin")
        for folder in ("scripts", "build", "tests/frontend", "tests/rigs", "stand-ins"):
            os.makedirs(os.path.join(tree, folder))
        os.makedirs(bin_)
        shutil.copy(os.path.join(SOURCE, "scripts", "test"), os.path.join(tree, "scripts", "test"))
        shutil.copy(os.path.join(SOURCE, "scripts", "ctest_skipped.py"), os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(HERE, "stand_in_process.py"), os.path.join(tree, "stand-ins"))
        stand_in = "%s %s %s" % (sys.executable, os.path.join(tree, "stand-ins", "stand_in_process.py"),
                                 self.listener.name)
        scripts = {
            os.path.join(tree, "CMakeLists.txt"): "",
            os.path.join(tree, "scripts", "deps"): "#!/bin/sh\nexit 0\n",
            os.path.join(tree, "scripts", "build"): "#!/bin/sh\nexit 0\n",
            os.path.join(tree, "tests", "frontend", "run.sh"): "exit 0\n",
            # The transport rig: its daemon up, a command run in it, and its `down`.
            os.path.join(tree, "tests", "rigs", "ssh-netns.sh"):
                '#!/bin/bash\ncase $1 in\n  up) exec %s daemon rig ;;\n  exec) shift 2; exec "$@" ;;\n'
                '  down) exec %s rig-down "$2" ;;\nesac\n' % (stand_in, stand_in),
            os.path.join(bin_, "ctest"):
                '#!/bin/sh\nfor word; do [ "$word" = -N ] && exit 0; done\nexec %s ctest "$@"\n' % stand_in,
            # xvfb-run: its server beside the command, as the real one has it.
            os.path.join(bin_, "xvfb-run"):
                '#!/bin/bash\nwhile [ $# -gt 0 ]; do case $1 in -a) shift ;; -s) shift 2 ;; *) break ;; esac; done\n'
                '%s xvfb &\n"$@"\nstatus=$?\nkill $!\nexit $status\n' % stand_in,
            # The fake ssh client's private mount namespace, where its binary is bound over ssh's.
            os.path.join(bin_, "unshare"): '#!/bin/sh\nwhile [ "${1#-}" != "$1" ]; do shift; done\nexec "$@"\n',
            os.path.join(bin_, "mount"): "#!/bin/sh\nexit 0\n",
            os.path.join(bin_, "ninja"): "#!/bin/sh\nexit 0\n",
            os.path.join(bin_, "nproc"): "#!/bin/sh\necho 8\n",
        }
        for path, text in scripts.items():
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        if owner is not None:
            for folder, dirs, files in os.walk(base):
                for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                    os.chown(name, owner.pw_uid, owner.pw_gid)
        return tree, bin_ + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

    def start(self, tree, path, who, tmpdir, waiting=None):
        """Starts the tree's scripts/test as `who`, with TMPDIR `tmpdir`, its stages waiting in `waiting` (by default
        where WAITING_IN has them)."""
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "NORVI_SKIPPED_LOG")}
        env.update(PATH=path, TMPDIR=tmpdir,
                   STAND_IN_WAITING=",".join(WAITING_IN[who] if waiting is None else waiting))
        argv = [os.path.join(tree, "scripts", "test")]
        if who == "user" and os.geteuid() == 0:
            user = pwd.getpwnam("nvtest")
            argv = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--init-groups", "--"] + argv
            env["HOME"] = user.pw_dir
        # A session of its own, as a terminal gives a command: Ctrl-C is SIGINT to its process group. Its output
        # goes to files: a process of it that outlived it would hold a pipe open.
        out = tempfile.TemporaryFile("w+")
        err = tempfile.TemporaryFile("w+")
        run = subprocess.Popen(argv, env=env, cwd="/", start_new_session=True, stdout=out, stderr=err, text=True)
        run.output = (out, err)
        return run

    @staticmethod
    def output_of(run):
        """What `run` (start) wrote, once it has ended: its standard output and error."""
        told = []
        for f in run.output:
            f.seek(0)
            told.append(f.read())
            f.close()
        return told

    def test_a_stopped_run_ends_every_process_then_removes_its_own(self):
        for who, how in CASES:
            with self.subTest(who=who, how=how):
                self.one_stop(who, how)

    def one_stop(self, who, how):
        if who == "root":
            needs_root("the run's own folder in /var/tmp and its transport rig are a run as root's")
        owner = None
        if os.geteuid() == 0:
            try:
                owner = pwd.getpwnam("nvtest")
            except KeyError:
                rig_missing("the test user nvtest does not exist (./scripts/test makes it)")
        self.listener = Listener()
        self.scratch = None
        try:
            self.stop_and_look(who, how, owner)
        finally:
            self.end_whatever_is_left()
            self.listener.close()

    def stop_and_look(self, who, how, owner):
        tree, path = self.make_tree(owner if who == "user" else None)
        # As root, a temporary folder closed to the test user, as `mktemp -d` makes it: the run takes a folder of
        # its own in /var/tmp.
        tmpdir = tempfile.mkdtemp(prefix="norvi-test-run-tmp-")
        self.addCleanup(shutil.rmtree, tmpdir, True)
        if who == "user" and owner is not None:
            os.chown(tmpdir, owner.pw_uid, owner.pw_gid)
        run = self.run = self.start(tree, path, who, tmpdir)
        waiting = WAITING_IN[who]

        def ready(events):
            # Each stage it waits in has started its tests: a test, a stubborn one and a daemon.
            return all({"test", "stubborn", "daemon"} <= {e["role"] for e in events if e["words"] == [stage]}
                       for stage in waiting)
        self.listener.wait_for(ready, "the stages it waits in (%s)" % ", ".join(waiting))
        with self.listener.changed:
            events = list(self.listener.events)
        if who == "root":
            folders = {e["tmpdir"] for e in events if e["role"] == "ctest"}
            self.assertEqual(len(folders), 1, folders)
            self.listener.scratch = folders.pop()
            self.assertNotEqual(self.listener.scratch, tmpdir)
            self.assertTrue(os.path.isdir(self.listener.scratch))
            self.scratch = self.listener.scratch
        # Every process of the run: below the script now, and every stand-in that told it started (a daemon has
        # left it).
        processes = below(run.pid)
        processes.update({e["pid"]: e["since"] for e in events if e["event"] == "started"})
        processes = {pid: since for pid, since in processes.items() if started_at(pid) == since}
        self.assertTrue({e["pid"] for e in events if e["role"] == "daemon"} <= set(processes), processes)

        with self.subTest(part="a second run beside it"):
            self.second_run_is_refused(tree, path, who, tmpdir)
        with self.subTest(part="stopped"):
            self.stopped(run, how, who, processes)

    def second_run_is_refused(self, tree, path, who, tmpdir):
        """A second run in the same checkout: told in one line that one runs there, it starts nothing (it ends, or
        one of its stages starts)."""
        second = self.second = self.start(tree, path, who, tmpdir)
        told = []

        def second_ends():
            second.wait()
            told.extend(self.output_of(second))
            with self.listener.changed:
                self.listener.changed.notify_all()
        threading.Thread(target=second_ends, daemon=True).start()
        self.listener.wait_for(lambda events: told or any(e.get("group") == second.pid for e in events),
                               "the end of a second run, or a stage of it")
        with self.listener.changed:
            self.assertEqual([e["words"] for e in self.listener.events if e.get("group") == second.pid], [],
                             "a second run in the same checkout started stages")
        out, err = told
        self.assertNotEqual(second.returncode, 0, out + err)
        self.assertIn("another ./scripts/test is running in", err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)

    def stopped(self, run, how, who, processes):
        """Stops the run `how`: every one of its `processes` has ended once it has, its folder was there while they
        were told to end and is gone, its rig was taken down."""
        if how == "Ctrl-C":
            os.killpg(run.pid, signal.SIGINT)
        else:
            os.kill(run.pid, signal.SIGTERM)
        run.wait(timeout=ENDING)
        out, err = self.output_of(run)
        self.assertNotEqual(run.returncode, 0, out + err)
        left = {pid: since for pid, since in processes.items() if started_at(pid) == since}
        left.update(below(run.pid))
        self.assertEqual(left, {}, "processes of the run still running after it ended\n" + out[-3000:] + err[-3000:])
        with self.listener.changed:
            events, ended = list(self.listener.events), list(self.listener.seen_ending)
        if who == "root":
            # The run's folder was there while each process told to end still ran, and is gone now.
            self.assertTrue(ended, "no process of the run was told to end")
            self.assertEqual([pid for pid, there in ended if not there], [])
            self.assertFalse(os.path.lexists(self.scratch), "the run's folder is left")
            # Its transport rig, named after the run, taken down.
            self.assertIn("t%d" % run.pid, [e["words"][0] for e in events if e["role"] == "rig-down"])

    def test_a_run_takes_its_temporary_folder_by_its_path_with_no_link(self):
        who = "root" if os.geteuid() == 0 else "user"
        owner = None
        if who == "root":
            try:
                owner = pwd.getpwnam("nvtest")
            except KeyError:
                rig_missing("the test user nvtest does not exist (./scripts/test makes it)")
        # TMPDIR a link to a folder open to all (as /tmp), and, as root, to one the test user may not use.
        for mode in (0o1777, 0o700) if who == "root" else (0o1777,):
            with self.subTest(folder="%o" % mode):
                self.listener = Listener()
                self.scratch = None
                try:
                    self.through_a_link(who, mode)
                finally:
                    self.end_whatever_is_left()
                    self.listener.close()

    def through_a_link(self, who, mode):
        tree, path = self.make_tree(None)
        base = tempfile.mkdtemp(prefix="norvi-test-run-link-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        folder = os.path.join(base, "folder")
        os.mkdir(folder)
        os.chmod(folder, mode)
        link = os.path.join(base, "link")
        os.symlink(folder, link)
        run = self.run = self.start(tree, path, who, link, waiting=())
        run.wait(timeout=ENDING)
        out, err = self.output_of(run)
        self.assertEqual(run.returncode, 0, out[-3000:] + err[-3000:])
        with self.listener.changed:
            events = list(self.listener.events)
        given = {e["tmpdir"] for e in events if e["event"] == "started"}
        self.assertTrue(given, "no stage started")
        self.assertEqual({t for t in given if os.path.realpath(t) != t}, set(),
                         "a stage was given its temporary folder through a link")
        if mode == 0o1777:
            self.assertEqual(given, {folder})
        else:
            # The run's own folder in /var/tmp, removed at its end.
            self.assertEqual(len(given), 1, given)
            self.scratch = given.pop()
            self.assertEqual(os.path.dirname(self.scratch), os.path.realpath(SHARED_TEMPORARY))
            self.assertFalse(os.path.lexists(self.scratch), "the run's folder is left")
        self.assertEqual(os.listdir(folder), [])

    def end_whatever_is_left(self):
        """After a case that failed: what of the run (and of a second run) still runs is killed, its folder
        removed."""
        runs = [r for r in (getattr(self, "run", None), getattr(self, "second", None)) if r is not None]
        for _ in range(2):
            found = {}
            for run in runs:
                found.update(below(run.pid))
                if run.poll() is None:
                    os.killpg(run.pid, signal.SIGKILL)
            with self.listener.changed:
                found.update({e["pid"]: e["since"] for e in self.listener.events})
            for pid, since in found.items():
                if started_at(pid) == since:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        for run in runs:
            run.wait()
        # The run's folder, and one a second run that was not refused made.
        with self.listener.changed:
            made = {e["tmpdir"] for e in self.listener.events if e["tmpdir"]}
        shared = os.path.realpath(SHARED_TEMPORARY)
        for folder in made | {self.scratch}:
            if folder and os.path.dirname(folder) == shared and os.path.basename(folder).startswith("norvi-run-"):
                shutil.rmtree(folder, True)
        self.run = self.second = None


if __name__ == "__main__":
    unittest.main()
