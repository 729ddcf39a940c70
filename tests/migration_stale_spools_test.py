"""The mail spools that exports cut short left are gone once a start tells the move done, whatever failed on its way.

Start-up's migration step (build/tests/migration_step) runs on a copy of a small Free installation, its first start's
export cut short once every item file is written: the first call made on the spool's last temporary
(".channel-upgrade-v1/mail/.tmp-<hex>", its manifest's) fails (its interposer, tests/kill_point.c,
`--fail-at CALL:N:ERRNO`). The next start sets that spool aside
("mail.stale-<seconds>-<counter>") and exports again; it runs once for each call it makes on the move's journal (the
receipt, the done marker and their temporaries) after the spool was set aside, that call failed once, the calls'
errors taken in turn. Where that start tells the move done (MOVED), no spool set aside is left; otherwise the start
after it, the failure gone, tells it done and leaves none. The table must hold a start that told MOVED over a failed
call.

    migration_stale_spools_test.py MIGRATION_STEP FREE_INSTALLATION
"""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import migration_crash_test as crash  # noqa: E402
from door_client import run_point_table  # noqa: E402
from migration_errors_test import count_points, error_table, file_ordinals, start  # noqa: E402

UPGRADE = ".channel-upgrade-v1"
SPOOL_TEMPORARY = re.compile(r"/" + re.escape(UPGRADE) + r"/mail/\.tmp-[0-9a-f]{32}\Z")
SET_ASIDE = re.compile(r"mail\.stale-\d+-\d+\Z")
ITEM_FILE = re.compile(r"[0-9a-f]{32}\.json\Z")
JOURNAL = re.compile(r"/(\.mig-)?migrated-from-free\.(json|done)(-\d+-\d+)?\Z")


def lite(home):
    return os.path.join(home, ".local", "share", crash.LITE)


def set_aside(home):
    folder = os.path.join(lite(home), UPGRADE)
    return sorted(n for n in os.listdir(folder) if SET_ASIDE.match(n)) if os.path.isdir(folder) else []


def calls_of(step, home):
    """The calls an uninjected start on `home` makes, in their order: [(call, n, place, k)], k which of its calls of
    that kind but the opens of folders it is, where it is none (the error matrix aims a fault so: its start)."""
    _, places, order, _ = count_points(step, home)
    ordinals = file_ordinals(places, order)
    return [(call, n, places[call, n], ordinals.get((call, n))) for (call, n) in sorted(order, key=order.get)]


def told_by(step, home, fault=None, aim=None):
    rc, err, told = start(step, home, fault, aim)
    return (told[0] if told else None), rc, err


class Ground:
    """Homes under one folder, each a copy of the small installation whose first start's export was cut short at
    the spool's first temporary (a home of its own each: a copy of a home the move has begun in is another folder
    to the move's pins)."""

    def __init__(self, step, top, template, errors):
        self.step, self.top, self.template = step, top, template
        probe = os.path.join(top, "probe-first")
        shutil.copytree(template, probe, symlinks=True)
        # The first call on the spool's last temporary (its manifest's): every item file is in the spool by then.
        on_temporaries = [(call, n, SPOOL_TEMPORARY.search(place).group(0), k)
                          for call, n, place, k in calls_of(step, probe)
                          if call in errors and SPOOL_TEMPORARY.search(place)]
        shutil.rmtree(probe)
        assert on_temporaries, "no call of the first start is made on a temporary of the spool"
        last = on_temporaries[-1][2]
        cut = next((call, n, k) for call, n, temporary, k in on_temporaries if temporary == last)
        self.cut = (cut[0], cut[1], errors[cut[0]][0])
        self.cut_aim = cut[2]
        self.aims = {}

    def home(self, name):
        home = os.path.join(self.top, name)
        shutil.copytree(self.template, home, symlinks=True)
        told, rc, err = told_by(self.step, home, self.cut, self.cut_aim)
        assert told and told.get("outcome") == "UNFINISHED", (self.cut, told, rc, err)
        spool = os.path.join(lite(home), UPGRADE, "mail")
        assert os.path.isdir(spool), "the cut export left no spool"
        assert any(ITEM_FILE.match(n) for n in os.listdir(spool)), "the cut export left no item file"
        return home


def one_point(ground, point):
    """None when the point holds, else what went wrong; and whether the failed start told MOVED."""
    step = ground.step
    home = ground.home("run-%s-%d-%s" % point)
    try:
        told, rc, err = told_by(step, home, point, ground.aims.get(point[:2]))
        if told and told.get("outcome") == "MOVED":
            left = set_aside(home)
            return ("told MOVED and left %s" % left if left else None), True
        told, rc, err = told_by(step, home)
        if not told or told.get("outcome") != "MOVED":
            return "the start after told %s (status %d) %s" % (told, rc, err.strip()[-300:]), False
        left = set_aside(home)
        return ("the start after told MOVED and left %s" % left if left else None), False
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    step, fixture = sys.argv[1:3]
    errors = error_table(step)
    top, template = crash.make_template(fixture, False)
    try:
        ground = Ground(step, top, template, errors)
        # The next start's calls on the journal after it set the spool aside.
        probe = ground.home("probe-next")
        calls = calls_of(step, probe)
        assert set_aside(probe) == [], "an uninjected start left %s" % set_aside(probe)
        shutil.rmtree(probe)
        aside = next((i for i, (call, _, place, _) in enumerate(calls)
                      if " -> " in place and SET_ASIDE.search(place.split(" -> ")[1])), None)
        assert aside is not None, "the next start set no spool aside"
        plan, turn = [], {}
        for call, n, place, aim in calls[aside + 1:]:
            if call in errors and any(JOURNAL.search(p) for p in place.split(" -> ")):
                k = turn.get(call, 0)
                turn[call] = k + 1
                plan.append((call, n, errors[call][k % len(errors[call])]))
                ground.aims[(call, n)] = aim
        assert plan, "the next start made no call on the journal after it set the spool aside"
        def judged(point):
            failure, told_moved = one_point(ground, point)
            return ("%s:%d:%s: %s" % (*point, failure) if failure else None), told_moved

        return run_point_table(plan, judged, "told MOVED over the failed call",
                               "no start told MOVED over a failed call: the table selects nothing")
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
