"""A test keeps its scratch in the run's temporary folder (TMPDIR) and leaves nothing there. Cases of the programs that
make a scratch folder once for the whole program (the fake Google's certificates) and the death test, whose child
runs its program again from the start and ends without removing anything, run here with a temporary folder of their
own (TMPDIR), which is empty once they have ended. The migration's matrices (their error samples among the door
tests) make every home of their starts in it. No test source names a fixed folder (/tmp, /var/tmp, /dev/shm) as the
place of a scratch file or folder, but for the folder of the run's own that a run as root takes in /var/tmp where the
test user may not use its temporary folder (./scripts/test, door_client.SHARED_TEMPORARY), which then is TMPDIR.

usage: scratch_folders_test.py SOURCE BUILD
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
BUILD = None
# A scratch place in a fixed folder: a template (mkdtemp, mkstemp, mktemp) there, the folder as a path's base, or a
# temporary folder given as one.
FIXED = r"(?:/tmp|/var/tmp|/dev/shm)"
FIXED_SCRATCH = re.compile(r"%s/[^\s\"']*XXXXXX|path\(\s*[\"']%s[\"']\s*\)|[\"']%s[\"']\s*\+|"
                           r"\b(?:dir|tempdir|TMPDIR)\s*=\s*[\"']%s" % (FIXED, FIXED, FIXED, FIXED))
# (program under the build, the case, whether it runs only as an ordinary user)
CASES = [
    ("tests/src/gmail/gmail_google_test", "ConnectTest.ADisconnectWhoseStoreWriteFailedCompletesWhenRetried", False),
    ("tests/src/mail/gmail_outgoing_test", "SendTest.OneConfirmedSendReachesGmailOnceWithTheFrozenMessage", False),
    ("tests/src/mail/gmail_read_test", "LocalMessageTest.AMalformedIdIsRefusedBeforeAnythingIsRead", False),
    ("tests/brackenfold/brackenfold_supervised_test", "SupervisedTest.WithheldStartMessageEndsTheProcess", True),
]


class ScratchFoldersTest(unittest.TestCase):
    def test_each_program_removes_its_scratch(self):
        for program, case, ordinary in CASES:
            with self.subTest(case=case):
                prefix = []
                if ordinary and os.geteuid() == 0:
                    prefix = ["runuser", "-u", "nvtest", "--"]
                tmp = tempfile.mkdtemp(prefix="norvi-scratch-")
                self.addCleanup(shutil.rmtree, tmp, True)
                if prefix:
                    shutil.chown(tmp, "nvtest")
                env = dict(os.environ, TMPDIR=tmp)
                env.pop("NORVI_SKIPPED_LOG", None)
                done = subprocess.run([*prefix, os.path.join(BUILD, program), "--gtest_filter=" + case], env=env,
                                      capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
                self.assertIn("[  PASSED  ] 1 test", done.stdout)  # the case exists and ran
                self.assertEqual(sorted(os.listdir(tmp)), [])


    def test_the_matrices_make_their_homes_in_the_run_temporary_folder(self):
        # One point of the error matrix, its starts made through a stand-in for the migration step that notes the
        # home each start is given, then runs the step.
        tmp = tempfile.mkdtemp(prefix="norvi-scratch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        # Open to the test user as /tmp is: a run as root takes a folder of its own where it is not (door_client).
        os.chmod(tmp, 0o1777)
        aside = tempfile.mkdtemp(prefix="norvi-scratch-step-")
        self.addCleanup(shutil.rmtree, aside, True)
        homes = os.path.join(aside, "homes")
        step = os.path.join(aside, "migration_step")
        with open(step, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$HOME" >>"%s"\nexec "%s" "$@"\n'
                    % (homes, os.path.join(BUILD, "tests", "migration_step")))
        os.chmod(step, stat.S_IRWXU)
        env = dict(os.environ, TMPDIR=tmp)
        env.pop("NORVI_SKIPPED_LOG", None)
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "migration_errors_test.py"),
                               os.path.join(BUILD, "tests", "door"), step,
                               os.path.join(BUILD, "tests", "free_installation"), "--points", "fsync:1:EIO"],
                              env=env, capture_output=True, text=True, timeout=1200)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        with open(homes) as f:
            given = {line.rstrip("\n") for line in f} - {os.environ.get("HOME")}
        self.assertTrue(given, "no start was given a home of its own")
        self.assertEqual({home for home in given if not home.startswith(tmp + "/")}, set())
        self.assertEqual(sorted(os.listdir(tmp)), [])

    def test_a_run_as_root_whose_temporary_folder_is_closed_to_the_test_user_gives_it_homes_it_can_enter(self):
        # A TMPDIR of mode 0700, as `mktemp -d` makes it: a test that gives a home to the ordinary user (as the door
        # tests do, through door_client) makes it where that user can enter, and leaves nothing anywhere.
        sys.path.insert(0, os.path.join(SOURCE, "tests"))
        from door_client import needs_root, ordinary_user  # noqa: E402
        needs_root("only root gives a home to another user")
        closed = tempfile.mkdtemp(prefix="norvi-scratch-closed-")
        self.addCleanup(shutil.rmtree, closed, True)
        user = ordinary_user()
        probe = ("import os, subprocess, sys, tempfile; sys.path.insert(0, %r); import door_client\n"
                 "home = tempfile.mkdtemp(prefix='norvi-home-'); os.chown(home, %d, %d)\n"
                 "entered = subprocess.run(['setpriv', '--reuid=%d', '--regid=%d', '--clear-groups', 'test', '-w', home,"
                 " '-a', '-x', home]).returncode == 0\n"
                 "print(home, entered)\n" % (os.path.join(SOURCE, "tests"), user, user, user, user))
        done = subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, TMPDIR=closed), capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        home, entered = done.stdout.split()
        self.assertEqual(entered, "True", "the test user could not enter %s" % home)
        self.assertFalse(os.path.lexists(home))
        self.assertFalse(os.path.lexists(os.path.dirname(home)), "the run's own folder was left")
        self.assertEqual(os.listdir(closed), [])

    def test_no_test_names_a_fixed_folder_for_its_scratch(self):
        named = []
        for top in ("tests", "scripts"):
            for folder, dirs, files in os.walk(os.path.join(SOURCE, top)):
                dirs[:] = [d for d in dirs if d != "node_modules"]
                for name in files:
                    if not name.endswith((".py", ".c", ".h", ".cpp", ".hpp", ".js", ".sh")) and name != "test":
                        continue
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        for number, line in enumerate(f, 1):
                            if FIXED_SCRATCH.search(line):
                                named.append("%s:%d: %s" % (os.path.relpath(path, SOURCE), number, line.strip()))
        self.assertEqual(named, [])


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
