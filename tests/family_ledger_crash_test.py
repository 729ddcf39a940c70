"""The family ledger under crashes and full disks: the test program is run under strace, which kills it (SIGKILL
on entry to a system call, so the call never runs) or fails a call (ENOSPC, EIO). After every row the next load
gives the old or the new ledger, never FAMILY_CORRUPT; a reported failure answers FAMILY_WRITE; the next save
removes the temporary files that a killed save left behind, and nothing else. Two programs saving at once are
serialised by ".family.lock".

Usage (as root, label crash): family_ledger_crash_test.py build/tests/family_ledger
"""
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from family_ledger_client import OWNER, Ledger, private_dir, read_ledger, run_once  # noqa: E402

PROGRAM = None
TEMP = re.compile(r"^family-write-[0-9a-f]{48}$")


def put(generation, address):
    return {"op": "account_put", "expected_generation": generation,
            "account": {"address": address, "category": "OTHER", "name": "", "provider": ""}}


def strace(*injections):
    args = ["strace", "-f", "-qq", "-o", "/dev/null"]
    for injection in injections:
        args += ["-e", "inject=" + injection]
    return args


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.root = private_dir()
        self.assertEqual(run_once(PROGRAM, self.root, put(0, "first@x.test"))[0], "resolved")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_traced(self, injection, request):
        """Runs one request under strace; gives (return code, answer line or None)."""
        proc = subprocess.run([*strace(injection), PROGRAM, self.root, OWNER], input=json.dumps(request) + "\n",
                              capture_output=True, text=True, timeout=60)
        return proc.returncode, (proc.stdout.strip() or None)

    def temporaries(self):
        return sorted(n for n in os.listdir(self.root) if TEMP.match(n))

    def generation_after_restart(self):
        kind, value = run_once(PROGRAM, self.root, {"op": "get"})
        self.assertEqual(kind, "resolved", value)
        return value["data"]["generation"]

    def test_a_killed_save_leaves_the_old_or_the_new_ledger(self):
        rows = [
            ("the write", "write:signal=KILL:when=1", 1, True),
            ("the file sync", "fsync:signal=KILL:when=1", 1, True),
            ("the rename", "renameat,renameat2:signal=KILL:when=1", 1, True),
            ("the folder sync", "fsync:signal=KILL:when=2", 2, False),
        ]
        for name, injection, generation, leftover in rows:
            with self.subTest(name):
                before = read_ledger(self.root)
                current = before["data"]["generation"]
                code, answer = self.run_traced(injection, put(current, "%s@x.test" % name.replace(" ", "-")))
                self.assertEqual((code, answer), (-9, None))
                after = self.generation_after_restart()
                self.assertEqual(after, current + generation - 1)
                if generation == 1:
                    self.assertEqual(read_ledger(self.root), before)
                self.assertEqual(len(self.temporaries()), 1 if leftover else 0)
                # The next save clears what the killed one left.
                self.assertEqual(run_once(PROGRAM, self.root, put(after, "next-%d@x.test" % after))[0], "resolved")
                self.assertEqual(self.temporaries(), [])

    def test_failed_writes_are_reported_and_leave_no_temporary_file(self):
        rows = [
            ("no space on the write", "write:error=ENOSPC:when=1", 1),
            ("file sync fails", "fsync:error=EIO:when=1", 1),
            ("folder sync fails after the rename", "fsync:error=EIO:when=2", 2),
        ]
        for name, injection, generation_after in rows:
            with self.subTest(name):
                shutil.rmtree(self.root, ignore_errors=True)
                self.setUp()
                before = read_ledger(self.root)
                code, answer = self.run_traced(injection, put(1, "second@x.test"))
                self.assertEqual((code, answer), (0, '{"rejected":"FAMILY_WRITE"}'))
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(self.generation_after_restart(), generation_after)
                if generation_after == 1:
                    self.assertEqual(read_ledger(self.root), before)

    def test_only_leftovers_of_the_writer_are_removed(self):
        keep = ["family-write-" + "A" * 48, "family-write-" + "a" * 47, "family-write-" + "a" * 49,
                "family-write", "other-write-" + "a" * 48, "family.json.bak"]
        for name in keep:
            with open(os.path.join(self.root, name), "w") as f:
                f.write("x")
        os.mkdir(os.path.join(self.root, "family-write-" + "b" * 48), 0o700)
        os.symlink("/etc/hostname", os.path.join(self.root, "family-write-" + "c" * 48))
        # The writer's own name, but not as it makes its temporary (0600, one link): someone else's file.
        not_made = "family-write-" + "e" * 48
        with open(os.open(os.path.join(self.root, not_made), os.O_WRONLY | os.O_CREAT, 0o644), "w") as f:
            f.write("not half a ledger")
        os.chmod(os.path.join(self.root, not_made), 0o644)
        leftover = os.path.join(self.root, "family-write-" + "d" * 48)
        with open(os.open(leftover, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("half a ledger")
        self.assertEqual(run_once(PROGRAM, self.root, put(1, "b@x.test"))[0], "resolved")
        self.assertFalse(os.path.lexists(leftover))
        for name in keep + ["family-write-" + "b" * 48, "family-write-" + "c" * 48, not_made]:
            self.assertTrue(os.path.lexists(os.path.join(self.root, name)), name)
        self.assertTrue(os.path.exists("/etc/hostname"))

    def test_a_folder_swapped_during_a_save_is_not_written(self):
        # Slowed down after the temporary file is written, the save finds another folder under its path.
        slow = Ledger(PROGRAM, self.root, wrap=strace("fsync:delay_enter=500000:when=1"))
        moved = self.root + "-moved"
        try:
            before = read_ledger(self.root)
            slow.send(put(1, "a@x.test"))
            deadline = time.monotonic() + 20
            while not self.temporaries():
                self.assertLess(time.monotonic(), deadline, "the save never started")
                time.sleep(0.01)
            os.rename(self.root, moved)
            os.mkdir(self.root, 0o700)
            self.assertEqual(slow.answer(), ("rejected", "FAMILY_ROOT_CHANGED"))
            self.assertEqual(os.listdir(self.root), [])
            self.assertEqual(sorted(os.listdir(moved)), [".family.lock", "family.json"])
            with open(os.path.join(moved, "family.json")) as f:
                self.assertEqual(json.load(f), before)
        finally:
            slow.close()
            shutil.rmtree(moved, ignore_errors=True)

    def test_a_second_saver_waits_for_the_lock_and_builds_on_the_first(self):
        # The first program is slowed down just before its rename, holding ".family.lock" mid-save.
        first = Ledger(PROGRAM, self.root, wrap=strace("renameat,renameat2:delay_enter=800000"))
        second = None
        try:
            first.send(put(1, "a@x.test"))
            deadline = time.monotonic() + 20
            while not self.temporaries():
                self.assertLess(time.monotonic(), deadline, "the first save never started")
                time.sleep(0.01)
            second = Ledger(PROGRAM, self.root)
            second.send(put(2, "b@x.test"))  # valid only on top of the first save
            ready, _, _ = select.select([second.proc.stdout], [], [], 0.3)
            self.assertEqual(ready, [], "the second save did not wait for the lock")
            self.assertEqual(first.answer()[1]["data"]["generation"], 2)
            kind, value = second.answer()
            self.assertEqual(kind, "resolved", value)
            self.assertEqual(value["data"]["generation"], 3)
            addresses = [a["address"] for a in read_ledger(self.root)["data"]["accounts"]]
            self.assertEqual(addresses, ["first@x.test", "a@x.test", "b@x.test"])
        finally:
            first.close()
            if second:
                second.close()


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if shutil.which("strace") is None:
        print("strace is not installed", file=sys.stderr)
        return 1
    unittest.main(verbosity=1)


if __name__ == "__main__":
    sys.exit(main())
