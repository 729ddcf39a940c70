#!/usr/bin/env python3
"""The owner-private stores through the test door, across starts: a draft that would push drafts.json past the
64 MiB its reader accepts is refused with the file unchanged, and such a file is read at start-up and its large
draft can be discarded; a write killed just before its temporary file takes the record's place (strace stops the
process at that system call) leaves that file behind, and the next write of the same store removes it.

usage: private_stores_door_test.py DOOR [CASE...]   (with no CASE, every case at once, each in a process of its own:
they share nothing but the door program)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, rig_missing  # noqa: E402

DOOR = None
DATA = os.path.join(".local", "share", "org.velko.norvi.lite")
READ_LIMIT = 64 * 1024 * 1024
RENAMES = "rename,renameat,renameat2,linkat"
# The door under strace: killed at its first rename or link, before the call takes effect.
KILL_AT_RENAME = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + RENAMES,
                  "-e", "inject=" + RENAMES + ":signal=KILL")


def strace_works():
    try:
        return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def untouched_form(path):
    """What any write of the file changes: a replacement its inode, a write in place its size or times."""
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


class PrivateStoresAcrossStarts(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="norvi-stores-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.home])
        self.data = os.path.join(self.home, DATA)

    def start(self, wrapper=()):
        door = Door(DOOR, home=self.home, wrapper=wrapper)
        self.addCleanup(door.close)
        return door

    def resolved(self, door, cmd, args=None):
        events, (kind, value) = door.call(cmd, args)
        self.assertEqual(kind, "resolved", (cmd, value))
        return value

    def names(self, folder, prefix):
        return sorted(n for n in os.listdir(folder) if n.startswith(prefix))

    def texts(self, door):
        state = self.resolved(door, "app_state")
        self.assertNotEqual(state.get("ok"), False, state)
        return [d["text"] for d in state["drafts"]]

    def near_the_bound(self, door):
        """Saves the draft "first" through `door`, then appends a draft that leaves drafts.json a little under the
        bound, as many saved drafts would (the store reads the file afresh for every request); answers its path."""
        self.assertTrue(self.resolved(door, "save_draft", {"text": "first"})["ok"])
        path = os.path.join(self.data, "drafts.json")
        with open(path) as f:
            drafts = json.load(f)
        drafts.append({"client_msg_id": "00112233445566aa", "saved_at": 1, "state": "LOCAL_DRAFT_NOT_SENT",
                       "text": "@TEXT@"})
        # The large text goes in as bytes, not through the encoder: the file is the store's own form either way.
        head, tail = json.dumps(drafts, indent=2, sort_keys=True).encode().split(b"@TEXT@")
        fresh = path + ".new"
        with open(os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(head)
            left = READ_LIMIT - len(head) - len(tail) - 500
            chunk = b"x" * (1 << 20)
            while left > 0:
                left -= f.write(chunk[:left])
            f.write(tail)
        os.rename(fresh, path)
        return path

    # Each pass over the 64 MiB file takes seconds on a loaded machine, so the bound is shown by three cases side by
    # side, each making one pass: a refused save, a start, a discard. A refused save leaves the file as it was, so
    # the file the other two start from is the one it leaves.
    def test_a_draft_past_the_bound_is_refused_and_leaves_the_file_as_it_was(self):
        door = self.start()
        path = self.near_the_bound(door)
        before = untouched_form(path)
        answer = self.resolved(door, "save_draft", {"text": "y" * 1000})
        self.assertFalse(answer["ok"], answer)
        self.assertIn("drafts.json would pass its 64 MiB limit; this draft was not saved", answer["error"])
        self.assertEqual(untouched_form(path), before)
        self.assertEqual(self.names(self.data, ".norvi-private-"), [])

    def test_a_start_on_a_file_near_the_bound_reads_it_and_leaves_it_as_it_was(self):
        door = self.start()
        path = self.near_the_bound(door)
        door.close()
        before = untouched_form(path)
        # Start-up reads the drafts file whole (a start that could not would end here with its error).
        door = self.start()
        self.assertTrue(self.resolved(door, "norvi_core_request", {"request": {"action": "status"}})["ok"])
        self.assertEqual(untouched_form(path), before)

    def test_a_large_draft_near_the_bound_can_be_discarded_and_a_small_one_then_fits(self):
        door = self.start()
        self.near_the_bound(door)
        self.assertTrue(self.resolved(door, "discard_draft", {"draftId": "00112233445566aa"})["removed"])
        self.assertTrue(self.resolved(door, "save_draft", {"text": "fits"})["ok"])
        self.assertEqual(self.texts(door), ["first", "fits"])

    def test_a_draft_save_killed_before_its_rename_leaves_nothing_after_the_next_save(self):
        if not strace_works():
            rig_missing("strace cannot trace processes here")
        door = self.start()
        self.assertTrue(self.resolved(door, "save_draft", {"text": "kept"})["ok"])
        door.close()

        door = self.start(KILL_AT_RENAME)
        with self.assertRaises(RuntimeError):
            door.call("save_draft", {"text": "half saved"})
        door.close()
        left = self.names(self.data, ".norvi-private-")
        self.assertEqual(len(left), 1, left)
        with open(os.path.join(self.data, left[0])) as f:
            self.assertIn("half saved", f.read())

        door = self.start()
        self.assertEqual(self.texts(door), ["kept"])
        self.assertTrue(self.resolved(door, "save_draft", {"text": "after"})["ok"])
        self.assertEqual(self.names(self.data, ".norvi-private-"), [])
        self.assertEqual(self.texts(door), ["kept", "after"])

    def test_a_core_setup_write_killed_before_its_rename_leaves_nothing_after_the_next_write(self):
        if not strace_works():
            rig_missing("strace cannot trace processes here")
        core = os.path.join(self.data, "core")
        door = self.start()
        self.assertTrue(self.resolved(door, "norvi_core_request", {"request": {"action": "status"}})["ok"])
        door.close()

        door = self.start(KILL_AT_RENAME)
        with self.assertRaises(RuntimeError):
            door.call("norvi_core_request", {"request": {"action": "check_machine"}})
        door.close()
        self.assertEqual(len(self.names(core, ".state-")), 1)
        self.assertFalse(os.path.exists(os.path.join(core, "state.json")))

        door = self.start()
        answer = self.resolved(door, "norvi_core_request", {"request": {"action": "check_machine"}})
        self.assertEqual(answer["core"]["phase"], "DEVICE_CHECKED", answer)
        self.assertEqual(self.names(core, ".state-"), [])


if __name__ == "__main__":
    DOOR = sys.argv.pop(1)
    if len(sys.argv) == 1:
        names = unittest.defaultTestLoader.getTestCaseNames(PrivateStoresAcrossStarts)
        cases = [subprocess.Popen([sys.executable, os.path.abspath(__file__), DOOR,
                                   "PrivateStoresAcrossStarts." + name]) for name in names]
        sys.exit(max(case.wait() for case in cases))
    unittest.main()
