"""A file or folder of the Free edition that is as it must be (the owner's alone), which the system fails to read at
every start: a disk that fails. Through start-up's migration step (build/tests/migration_step) under strace, which
fails every listing of one folder, or every read or every open of one file, of the Free data and state folders (the
table: every folder and file a Free installation holds, its mail and settings stores among them). A start that met
the failure tells it as the system's: nothing for the owner to mend (never "make it openable by you alone"), a named
entry told as one the system failed to read, with the page's words that the disk may be failing (for an open it
refuses, that the system refuses the owner access: a policy or mount, which lasts); the next start that meets it again
tells it as a stop that needs help. Once the disk reads again, the next start moves every mail item.
No start changes the Free folders.

    migration_failing_reads_test.py MIGRATION_STEP FREE_INSTALLATION
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import unittest

import migration_door_test as mig
from door_client import cell_workers, rig_missing
from migration_door_test import Home, page_texts, strace_works, tree_state, write_private

STEP = "build/tests/migration_step"
FIXTURE_ARGS = ("--stores", "--records", "2", "--tarve", "2", "--native", "2", "--outgoing", "3")
MAIL_ITEMS = 7
# How each kind of entry is failed: the calls, with the error each meets.
FAILS = {"folder": [("getdents64", "EIO")], "file": [("read,pread64,readv", "EIO"), ("openat", "EACCES")]}

check = unittest.TestCase()
check.maxDiff = None


def free_state(h):
    return os.path.join(h.state, "velko-norvi", "free")


def new_home():
    h = Home(*FIXTURE_ARGS)
    write_private(os.path.join(free_state(h), "window.json"), b'{"free":1}')
    return h


def places(h):
    """Every folder and regular file of both Free folders: [(kind, "data" or "state", path relative to it)]."""
    out = []
    for folder, top in (("data", h.free), ("state", free_state(h))):
        for here, dirs, files in os.walk(top):
            out.append(("folder", folder, os.path.relpath(here, top)))
            out += [("file", folder, os.path.relpath(os.path.join(here, f), top)) for f in files
                    if os.path.isfile(os.path.join(here, f)) and not os.path.islink(os.path.join(here, f))]
    return sorted(out)


def step(h, wrap=(), may_stop=False):
    """One start: what it told of the move, or, where start-up stopped (`may_stop`: a failure met before the move
    began), its stop line."""
    out = subprocess.run([*wrap, STEP], env=dict(os.environ, HOME=h.home), capture_output=True, text=True,
                         timeout=600)
    if may_stop and out.returncode == 1:
        return {"stop": mig.stop_line(out.stderr)}
    check.assertEqual(out.returncode, 0, out.stderr)
    return json.loads(out.stdout.splitlines()[0])


# What the page tells the owner to do for an entry whose mode or owner is wrong: never said of one as it must be.
def owner_fixes():
    kinds = [mig.PAGE[t]["unreadable"][1] for t in ("ENTRY_KINDS", "MAIL_KINDS", "MAIL_FOLDER_KINDS")]
    return set(kinds) | {mig.PAGE["SOURCE_STOPS"]["SOURCE_ENTRY_UNREADABLE"][1], mig.PAGE["OWNER_RECORD_UNREADABLE"]}


def run_cell(kind, folder, rel, calls, error):
    """None where the start met no failure (the move reads nothing there that way), else True; a failure raises."""
    h = new_home()
    log = h.home + ".calls.log"
    try:
        path = os.path.normpath(os.path.join(h.free if folder == "data" else free_state(h), rel))
        wrap = ["strace", "-f", "-qq", "-o", log, "-P", path, "-e", "trace=" + calls,
                "-e", "inject=%s:error=%s:when=1+" % (calls, error)]
        before = tree_state(h.free), tree_state(free_state(h))
        told = step(h, wrap, may_stop=True)
        with open(log) as f:
            met = "(INJECTED)" in f.read()
        if not met:
            check.assertEqual(told.get("outcome"), "MOVED", told)
            return None
        if "stop" in told:
            # Start-up stopped before the move began (the hub client's lock files are only looked at): told in
            # words as the system's refusal, the next start as well, and the one after the failure moves everything.
            check.assertIn("the system refused it for now", told["stop"])
            check.assertEqual(step(h, wrap, may_stop=True), told)
            moved = step(h)
            check.assertEqual((moved.get("outcome"), moved.get("mail_items")), ("MOVED", MAIL_ITEMS), moved)
            return True
        check.assertNotEqual(told.get("outcome"), "MOVED", told)
        check.assertIs(told.get("owner_can_fix"), False, told)
        # An open the system refuses (a policy or a mount, which lasts) is told as that, never as a failing disk.
        kind = "refused" if error == "EACCES" else "failing"
        if told.get("entry_kind") is not None:
            check.assertEqual(told["entry_kind"], kind, told)
        lines = page_texts(told)
        check.assertFalse(owner_fixes() & set(lines["texts"]), lines["texts"])
        if told.get("entry_kind") == kind:
            check.assertIn(mig.PAGE["FAILING"]["refused" if kind == "refused" else "disk"], lines["texts"])
            check.assertNotIn(mig.PAGE["FAILING"]["disk" if kind == "refused" else "refused"], lines["texts"])
        # Met again at the next start: a stop that needs help, never "goes on next time" again.
        again = step(h, wrap)
        check.assertEqual((again.get("outcome"), again.get("repeated"), again.get("owner_can_fix")),
                          ("STOPPED", True, False), again)
        check.assertIn(mig.PAGE["AGAIN"]["help"], page_texts(again)["texts"])
        check.assertEqual((tree_state(h.free), tree_state(free_state(h))), before, "a start changed the Free folders")
        # The disk reads again.
        moved = step(h)
        check.assertEqual((moved.get("outcome"), moved.get("mail_items")), ("MOVED", MAIL_ITEMS), moved)
        return True
    finally:
        if os.path.exists(log):
            os.remove(log)
        h.remove()


class FailingReads(unittest.TestCase):
    def setUp(self):
        if shutil.which("strace") is None or not strace_works():
            rig_missing("strace cannot trace here")

    def test_a_read_the_system_fails_is_told_as_its_failure_and_the_move_finishes_once_it_reads(self):
        h = new_home()
        try:
            table = places(h)
        finally:
            h.remove()
        for must in [("folder", "data", "gmail/outgoing-v1"), ("folder", "data", "state"),
                     ("file", "data", "onboarding-v1/preferences.json"), ("file", "state", "window.json")]:
            self.assertIn(must, table)
        cells = [(kind, folder, rel, calls, error) for kind, folder, rel in table for calls, error in FAILS[kind]]
        met = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run_cell, *cell) for cell in cells}
            for cell in cells:
                with self.subTest(cell=cell):
                    if futures[cell].result():
                        met.append(cell[:3])
        # The mail stores' folders and files, and the settings stores', each met a failure.
        for must in [("folder", "data", "gmail/outgoing-v1"), ("folder", "data", "gmail/transmit-native-drafts"),
                     ("file", "data", "state/transmit-drafts-v1.json"),
                     ("file", "data", "onboarding-v1/preferences.json")]:
            self.assertIn(must, met)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        STEP = sys.argv.pop(1)
    if len(sys.argv) > 1:
        mig.FIXTURE = sys.argv.pop(1)
    unittest.main()
