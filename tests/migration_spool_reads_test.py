"""Norvi's own mail spool that cannot be read back, through start-up's migration step (build/tests/migration_step)
under strace, which fails the reads of one file or the listing of the spool's folder with EIO, once or at every
call. A spool that cannot be read back (a file, or its folder's listing) is written again from the Free edition's
stores in the same start; one that still cannot be read is
told by its file (or folder) in Norvi's data folder, never as the Free edition's, and the next start moves every
mail item. The table's files are every file of a spool as the first start left it."""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import migration_door_test as mig
from door_client import cell_workers, rig_missing
from migration_door_test import Home, strace_works, tree_state

STEP = "build/tests/migration_step"
FIXTURE_ARGS = ("--tarve", "2", "--native", "2", "--outgoing", "3")
MAIL_ITEMS = 7
SPOOL = os.path.join(".channel-upgrade-v1", "mail")
# The codes of a spool file that did not read back, whichever read met the failure: the spool read back, or the
# write's own read of what it wrote.
READ_CODES = {"MAIL_TRANSFER_SOURCE_READ_FAILED", "MAIL_TRANSFER_SOURCE_LIST_FAILED",
              "MAIL_TRANSFER_JOURNAL_READ_FAILED", "MAIL_TRANSFER_JOURNAL_LIST_FAILED"}

check = unittest.TestCase()
check.maxDiff = None


def failing(path, calls, when):
    """strace failing the calls `calls` on `path` with EIO, at their `when`-th time on (strace's own syntax)."""
    return ["strace", "-f", "-qq", "-o", os.devnull, "-P", path, "-e", "trace=" + calls,
            "-e", "inject=%s:error=EIO:when=%s" % (calls, when)]


class Spool:
    """A home whose first start left its mail exported and the spool unread: the listing of the spool's folder
    failed every time it was asked (with `once`, only the first time, and the start moved everything)."""

    def __init__(self, once=False):
        self.h = Home(*FIXTURE_ARGS)
        self.spool = os.path.join(self.h.lite, SPOOL)
        self.free = tree_state(self.h.free)
        self.first = self.step(failing(self.spool, "getdents64", "1" if once else "1+"))

    def step(self, wrap=()):
        """One start: its account of the move. The Free folder stays as it was."""
        out = subprocess.run([*wrap, STEP], env=dict(os.environ, HOME=self.h.home), capture_output=True, text=True,
                             timeout=600)
        check.assertEqual(out.returncode, 0, out.stderr)
        check.assertEqual(tree_state(self.h.free), self.free, "a start changed the Free folder")
        return json.loads(out.stdout.splitlines()[0])

    def files(self):
        return sorted(n for n in os.listdir(self.spool) if n.endswith(".json"))

    def own_stop(self, told, entry):
        """`told` names `entry` of Norvi's data folder, with a read failure's code, and nothing of the Free side."""
        check.assertIn(told.get("reason"), READ_CODES, told)
        check.assertEqual({k: v for k, v in told.items() if k != "reason"}, {
            "outcome": "UNFINISHED", "entry": entry, "entry_folder": "lite", "lite_folder": self.h.lite,
            "owner_can_fix": False, "recovery_required": False}, told)

    def moved(self, told):
        check.assertEqual(told, {"outcome": "MOVED", "mail_items": MAIL_ITEMS, "saved_conversations": 0,
                                 "settings": 0})
        check.assertEqual(self.h.read_receipt()["typed_mail"]["state"], "IMPORTED")


MANIFEST = "00000000000000000000000000000000.json"


def places(names):
    """The spool's files by their place, which every home shares: the manifest, then each payload by its rank among
    the payloads (their names are drawn afresh for each home)."""
    payloads = [n for n in names if n != MANIFEST]
    return ["manifest" if n == MANIFEST else "payload %d" % payloads.index(n) for n in names]


def run_cell(place, persistent):
    spool = Spool()
    try:
        names = spool.files()
        name = names[places(names).index(place)]
        path = os.path.join(spool.spool, name)
        told = spool.step(failing(path, "read", "1+" if persistent else "1"))
        if persistent:
            # Written again, and still not read back: the file is told, and the next start moves everything.
            spool.own_stop(told, os.path.join(SPOOL, name))
            told = spool.step()
        spool.moved(told)
    finally:
        spool.h.remove()


class SpoolReads(unittest.TestCase):
    def setUp(self):
        if shutil.which("strace") is None or not strace_works():
            rig_missing("strace cannot trace here")

    def test_a_spool_that_does_not_read_back_is_written_again_and_told_as_norvis_own(self):
        spool = Spool()
        try:
            first, state = spool.first, spool.h.read_receipt()["typed_mail"]["state"]
            names = spool.files()
        finally:
            spool.h.remove()
        with self.subTest(folder="not listed"):
            # The spool's folder that does not list, written again and still not listed: told as Norvi's own folder.
            spool.own_stop(first, SPOOL)
            self.assertEqual(state, "EXPORTED")
        with self.subTest(folder="not listed once"):
            # Its listing failed once: written again, and read back, in the same start.
            once = Spool(once=True)
            try:
                once.moved(once.first)
            finally:
                once.h.remove()
        # The manifest and one payload per mail item.
        self.assertIn(MANIFEST, names)
        self.assertEqual(len(names), MAIL_ITEMS + 1, names)
        cells = [(place, persistent) for place in places(names) for persistent in (False, True)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run_cell, *cell) for cell in cells}
            for place, persistent in cells:
                with self.subTest(file=place, persistent=persistent):
                    futures[place, persistent].result()

    def test_a_spool_moved_aside_passes_over_names_taken_within_the_same_second(self):
        spool = Spool()
        try:
            # Spools moved aside by earlier starts under every name this start could draw in its first minute.
            upgrade = os.path.dirname(spool.spool)
            now = int(time.time())
            for second in range(now, now + 60):
                for counter in range(32):
                    taken = os.path.join(upgrade, "mail.stale-%d-%d" % (second, counter))
                    if not os.path.lexists(taken):
                        os.mkdir(taken, 0o700)
            spool.moved(spool.step(failing(os.path.join(spool.spool, MANIFEST), "read", "1")))
        finally:
            spool.h.remove()


if __name__ == "__main__":
    for name in ("STEP", "FIXTURE"):
        if len(sys.argv) > 1:
            value = sys.argv.pop(1)
            if name == "STEP":
                STEP = value
            else:
                mig.FIXTURE = value
    unittest.main()
