"""The account store under crashes and a failed folder flush: the test program is run under strace, which kills it
on entry to a system call of the save (so the call never runs) or fails one. After every kill the next load gives
the old or the new accounts, whole. A save whose rename happened but whose folder flush failed says so: its text is
"Gmail connection settings could not be confirmed." and it reports the new file as written, which it is.

Usage (as root, label crash): gmail_accounts_crash_test.py build/tests/gmail_accounts_tool
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/gmail_accounts_tool"
CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"


def run(folder, *args, injection=None):
    cmd = [PROGRAM, folder, *args]
    if injection:
        cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + injection, *cmd]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    out = proc.stdout.strip()
    return proc.returncode, (json.loads(out) if out else None)


class AccountsCrashTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="norvi-gmail-crash-")
        os.chmod(self.root, 0o700)
        self.folder = os.path.join(self.root, "gmail")
        os.mkdir(self.folder, 0o700)
        path = os.path.join(self.folder, "google-desktop-client.json")
        with open(path, "w") as f:
            f.write('{"installed":{"client_id":"%s"}}' % CLIENT_ID)
        os.chmod(path, 0o600)
        self.assertEqual(run(self.folder, "save", "3"), (0, {"ok": True}))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def count(self):
        code, out = run(self.folder, "load")
        self.assertEqual(code, 0, out)
        return out["count"]

    def test_a_killed_save_leaves_the_old_or_the_new_file_whole(self):
        rows = [
            ("the write", "write:signal=KILL:when=1", 3),
            ("the file sync", "fsync:signal=KILL:when=1", 3),
            ("the rename", "rename,renameat,renameat2:signal=KILL:when=1", 3),
            ("the folder sync", "fsync:signal=KILL:when=2", 4),
        ]
        for name, injection, expected in rows:
            with self.subTest(name):
                self.assertEqual(self.count(), 3)
                code, out = run(self.folder, "save", "4", injection=injection)
                self.assertEqual((code, out), (-9, None))
                self.assertEqual(self.count(), expected)
                self.assertEqual(run(self.folder, "save", "3"), (0, {"ok": True}))

    def leftovers(self):
        return sorted(n for n in os.listdir(self.folder) if n.startswith(".accounts-"))

    def test_the_next_save_removes_what_a_killed_save_left_and_nothing_else(self):
        # Files that only look like a save's: another length, another mode, a second link, a folder.
        token = "A" * 42 + "_"
        decoys = {".accounts-" + token + "x": 0o600, ".accounts-" + token[:-1]: 0o600,
                  ".accounts-" + "B" * 42 + "+": 0o600, ".accounts-" + "C" * 43: 0o644}
        for name, mode in decoys.items():
            path = os.path.join(self.folder, name)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "w") as f:
                f.write("not a save's")
            os.chmod(path, mode)
        linked = os.path.join(self.folder, ".accounts-" + "D" * 43)
        with open(os.open(linked, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("a second name")
        os.link(linked, os.path.join(self.root, "second-name"))
        os.mkdir(os.path.join(self.folder, ".accounts-" + "E" * 43), 0o700)
        kept = self.leftovers()
        for name, injection in (("the write", "write:signal=KILL:when=1"),
                                ("the rename", "rename,renameat,renameat2:signal=KILL:when=1")):
            with self.subTest(name):
                self.assertEqual(run(self.folder, "save", "4", injection=injection), (-9, None))
                left = sorted(set(self.leftovers()) - set(kept))
                self.assertEqual(len(left), 1, left)
                self.assertEqual(len(left[0]), len(".accounts-") + 43)
                # Loading leaves it; the next save removes it, and only it.
                self.assertEqual(self.count(), 3)
                self.assertIn(left[0], self.leftovers())
                self.assertEqual(run(self.folder, "save", "3"), (0, {"ok": True}))
                self.assertEqual(self.leftovers(), kept)

    def test_a_failed_folder_flush_reports_the_file_as_written(self):
        code, out = run(self.folder, "save", "5", injection="fsync:error=EIO:when=2")
        self.assertEqual(out, {"ok": False, "text": "Gmail connection settings could not be confirmed.",
                               "written_unconfirmed": True})
        self.assertEqual(self.count(), 5)
        code, out = run(self.folder, "save", "6", injection="fsync:error=EIO:when=1")
        self.assertEqual(out, {"ok": False, "text": "Gmail connection settings could not be saved.",
                               "written_unconfirmed": False})
        self.assertEqual(self.count(), 5)
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".accounts-")], [])


if __name__ == "__main__":
    unittest.main()
