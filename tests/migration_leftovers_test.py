"""What a start killed in the middle of a write leaves is gone after the next start.

Start-up's migration step (build/tests/migration_step) runs on a copy of a small Free installation and is killed
(its interposer, tests/kill_point.c, `--kill-at CALL:N`) on entry to each rename of an uninjected start, among them
the renames that put each commit of the recovered-mail import in place: such a kill leaves the commit's temporary
file beside the store's files. The test counts the points whose kill left a temporary of a store (the table must
select some), and after the next start, which finishes the move, no store of the lite channel holds one.

    migration_leftovers_test.py MIGRATION_STEP FREE_INSTALLATION
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import migration_crash_test as crash  # noqa: E402
from door_client import run_point_table  # noqa: E402

# The temporary names the stores give their writes: a compare-and-swap commit's (the recovered mail, the spool, the
# outgoing journal), the migration's own, the draft stores', the private-file layer's.
TEMPORARY = re.compile(r"^(\.tmp-[0-9a-f]{32}|\.mig-.+-\d+-\d+|\.transmit-(owned-)?\d+-\d+|"
                       r"\.norvi-private-[0-9a-f]{32}\.tmp)$")
RENAMES = ("rename", "renameat", "renameat2")


def temporaries(home):
    """Every temporary a store's write left in the lite channel's folders, relative to the home."""
    found = []
    for top in (os.path.join(home, ".local", "share", crash.LITE), os.path.join(home, ".local", "state")):
        for folder, dirs, files in os.walk(top):
            found += [os.path.relpath(os.path.join(folder, n), home) for n in files if TEMPORARY.match(n)]
    return sorted(found)


def one_point(step, template, top, point):
    """(temporaries the kill left, temporaries after the next start, the next start's status and its move)."""
    home = os.path.join(top, "run-%s-%d" % point)
    shutil.copytree(template, home, symlinks=True)
    try:
        rc, err, _ = crash.start(step, home, point)
        assert rc == -9, "the point did not kill (exit status %d): %s" % (rc, err)
        left = temporaries(home)
        rc, err, _ = crash.start(step, home)
        receipt = os.path.join(home, ".local", "share", crash.LITE, "migrated-from-free.json")
        with open(receipt) as f:
            status = crash.json.load(f)["status"]
        return left, temporaries(home), (rc, status, err)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    step, fixture = sys.argv[1:3]
    top, template = crash.make_template(fixture, False)
    try:
        probe = os.path.join(top, "count")
        shutil.copytree(template, probe, symlinks=True)
        counts, _ = crash.count_calls(step, probe, list(RENAMES))
        shutil.rmtree(probe)
        plan = [(call, n) for call in RENAMES for n in range(1, counts[call] + 1)]

        def judged(point):
            left, after, (rc, status, err) = one_point(step, template, top, point)
            if rc != 0 or status != "COMPLETE" or after:
                return ("%s#%d: left %s; after the next start (status %d, %s) %s %s" %
                        (point[0], point[1], left, rc, status, after, err.strip()[-300:])), left
            return None, left

        return run_point_table(plan, judged, "left a temporary when killed",
                               "no kill left a temporary: the table selects nothing")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
