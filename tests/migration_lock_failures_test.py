"""A lock request that the system refuses (ENOLCK: no lock left to give) at the move: no lock held elsewhere.

For every lock request an uninjected start makes on the move's own places (its lock file, the hub client's locks,
the Free mail stores' folders and lock files, Norvi's spool and recovered mail), at a first and at a late move, the
migration step (build/tests/migration_step) starts once with that request failed with ENOLCK. Nobody else holds a
lock there, so the start never tells anything busy ("close the Free edition", "another start is moving"): it tells
the move goes on next time, naming the lock's own file or folder, or stops start-up told in words; the next start,
the failure gone, tells the move MOVED as an uninjected start tells it.

    migration_lock_failures_test.py DOOR MIGRATION_STEP FREE_INSTALLATION
"""
import concurrent.futures
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import cell_workers  # noqa: E402
from migration_crash_test import LITE, expected_counts, expected_told, make_template  # noqa: E402
from migration_errors_test import IN_WORDS, count_points, start, stop_line, the_moves  # noqa: E402

DOOR, STEP, FIXTURE = sys.argv[1:4]


def named_place(told, home):
    """The path (relative to `home`) of what a told stop names: its entry in the folder it lies in, or Norvi's lock
    file."""
    if told.get("lock_file"):
        return os.path.relpath(told["lock_file"], home)
    entry = told.get("entry")
    if not entry:
        return None
    folder = told.get("lite_folder") if told.get("entry_folder") == "lite" else told.get("free_folder")
    return os.path.relpath(os.path.join(folder or "", entry), home)


def one_point(template, n, place, expect):
    """Problems of the start whose n-th lock request fails with ENOLCK, and of the start after it."""
    home = os.path.join(os.path.dirname(template), "run-%d" % n)
    shutil.copytree(template, home, symlinks=True)
    try:
        rc, err, told = start(STEP, home, ("flock", n, "ENOLCK"))
        if rc != 0:
            line = stop_line(err) or err.strip()[-300:]
            words = IN_WORDS.match(line)
            if not words:
                return ["start-up stopped, not in words: %s" % line]
            return ["start-up stopped as busy: %s" % line] if words.group(1).endswith("_BUSY") else []
        problems = []
        first = told[0] if told else None
        if first and first["outcome"] != "MOVED":
            reason = str(first.get("reason"))
            if reason.endswith("_BUSY") or first["outcome"] != "UNFINISHED":
                problems.append("told %s %s, not that the move goes on next time" % (first["outcome"], reason))
            if named_place(first, home) != place:
                problems.append("%s named %s, not the lock's own place" % (reason, named_place(first, home)))
        rc, err, told = start(STEP, home, None)
        if rc != 0 or (first and first["outcome"] != "MOVED" and told != [expect(home)]):
            problems.append("the next start told %s (%s)" % (told, stop_line(err)))
        return problems
    finally:
        shutil.rmtree(home)


class LockRefusedBySystem(unittest.TestCase):
    maxDiff = None

    def test_every_lock_request_of_the_move(self):
        for late in (False, True):
            with self.subTest(move="late" if late else "first"):
                top, template = make_template(FIXTURE, False, (DOOR, STEP) if late else None)
                try:
                    probe = os.path.join(top, "count")
                    shutil.copytree(template, probe, symlinks=True)
                    counts, places, _, _ = count_points(STEP, probe)
                    counted = expected_counts(probe)
                    # Relative to its home, as a failed start's account is compared.
                    points = {n: os.path.relpath(places[("flock", n)], probe)
                              for n in range(1, counts.get("flock", 0) + 1)
                              if the_moves(places[("flock", n)], probe)}
                    shutil.rmtree(probe)
                    # The table selects the move's mail locks too, not only start-up's own.
                    self.assertTrue(any(place.startswith(os.path.join(".local", "share", LITE, "recovered-mail-v1"))
                                        for place in points.values()), points)
                    with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
                        results = pool.map(
                            lambda n: (n, one_point(template, n, points[n],
                                                    lambda home: expected_told(counted, late, home))),
                            sorted(points))
                        failed = {"flock:%d %s" % (n, points[n]): problems for n, problems in results if problems}
                    self.assertEqual(failed, {})
                finally:
                    shutil.rmtree(top)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
