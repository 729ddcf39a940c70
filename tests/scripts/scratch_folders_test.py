"""A test keeps its scratch in the run's temporary folder (TMPDIR) and leaves nothing there. Cases of the programs that
make a scratch folder once for the whole program (the fake Google's certificates) and the death test, whose child
runs its program again from the start and ends without removing anything, run here with a temporary folder of their
own (TMPDIR), which is empty once they have ended; and so with TMPDIR a link to that folder, which they take by its
path with no link (Norvi refuses a folder of its own reached through a link), as every Python test does through
door_client. The migration's matrices (their error samples among the door tests) make every home of their starts in
it, a link or not. No test source names a fixed folder (/tmp, /var/tmp, /dev/shm) as the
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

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
        # TMPDIR the folder itself, and a link to it (as some systems and users set it): the program takes the folder
        # by its path with no link, which Norvi's stores would refuse.
        for program, case, ordinary in CASES:
            for through_a_link in (False, True):
                with self.subTest(case=case, through_a_link=through_a_link):
                    self.one_program(program, case, ordinary, through_a_link)

    def one_program(self, program, case, ordinary, through_a_link):
        prefix = []
        if ordinary and os.geteuid() == 0:
            prefix = ["runuser", "-u", "nvtest", "--"]
        tmp = tempfile.mkdtemp(prefix="norvi-scratch-")
        self.addCleanup(shutil.rmtree, tmp, True)
        if prefix:
            shutil.chown(tmp, "nvtest")
        given = tmp
        if through_a_link:
            aside = tempfile.mkdtemp(prefix="norvi-scratch-link-")
            self.addCleanup(shutil.rmtree, aside, True)
            os.chmod(aside, 0o755)
            given = os.path.join(aside, "tmp")
            os.symlink(tmp, given)
        env = dict(os.environ, TMPDIR=given)
        env.pop("NORVI_SKIPPED_LOG", None)
        done = subprocess.run([*prefix, os.path.join(BUILD, program), "--gtest_filter=" + case], env=env,
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        self.assertIn("[  PASSED  ] 1 test", done.stdout)  # the case exists and ran
        self.assertEqual(sorted(os.listdir(tmp)), [])

    def test_the_matrices_make_their_homes_in_the_run_temporary_folder(self):
        # TMPDIR the folder itself, and a link to it: the homes are made in it by its path with no link.
        for through_a_link in (False, True):
            with self.subTest(through_a_link=through_a_link):
                self.one_matrix_point(through_a_link)

    def one_matrix_point(self, through_a_link):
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
        given = tmp
        if through_a_link:
            os.chmod(aside, 0o755)
            given = os.path.join(aside, "tmp")
            os.symlink(tmp, given)
        env = dict(os.environ, TMPDIR=given)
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

    def test_every_python_test_that_makes_scratch_takes_the_temporary_folder_with_no_link(self):
        # door_client takes the run's temporary folder by its path with no link as it is imported: every Python file of
        # the tests that makes a scratch file or folder (tempfile) imports it, itself or through a module of the tests
        # it imports.
        modules = {}
        for folder, dirs, files in os.walk(os.path.join(SOURCE, "tests")):
            dirs[:] = [d for d in dirs if d != "node_modules"]
            for name in files:
                if name.endswith(".py"):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        modules.setdefault(name[:-3], []).append((os.path.join(folder, name), f.read()))
        imported = lambda text: set(re.findall(r"^(?:from|import) +(\w+)", text, re.M))

        def reaches(text, seen):
            if "door_client" in imported(text):
                return True
            for module in imported(text) - seen:
                seen.add(module)
                if any(reaches(other, seen) for _, other in modules.get(module, [])):
                    return True
            return False
        making = [(path, text) for found in modules.values() for path, text in found
                  if re.search(r"\btempfile\.(?:mk|Temporary|NamedTemporary|gettempdir)|\bmktemp\b", text)
                  and not path.endswith("door_client.py")]
        self.assertTrue(making, "no test makes a scratch folder")
        self.assertEqual([os.path.relpath(path, SOURCE) for path, text in making if not reaches(text, set())], [])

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
