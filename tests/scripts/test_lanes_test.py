"""The lanes of ./scripts/test: on any number of cores, the jobs its stages ask for at one moment never pass that
number together. `scripts/test --plan CORES USER` prints, without running anything, the jobs each stage asks for as
it starts, for every set of waiting lanes that may have ended by then (the computing lane takes their jobs), and
for the stages run before the lanes, alone."""
import collections
import os
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")


def plan(cores, user):
    out = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "test"), "--plan", str(cores), user],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    return [line.split("\t") for line in out.splitlines()]


class LanesTest(unittest.TestCase):
    def test_the_stages_running_at_once_ask_for_no_more_jobs_than_the_cores(self):
        for cores in (1, 2, 3, 4, 5, 6, 8, 64):
            for user in ("root", "user"):
                with self.subTest(cores=cores, user=user):
                    rows = plan(cores, user)
                    moments = collections.defaultdict(lambda: collections.defaultdict(int))
                    for ended, lane, stage, jobs in rows:
                        jobs = int(jobs)
                        self.assertGreaterEqual(jobs, 1, stage)
                        if lane == "alone":
                            self.assertLessEqual(jobs, cores, stage)
                        else:
                            moments[ended][lane] = max(moments[ended][lane], jobs)
                    # Every lane runs a stage, and every set of ended lanes was planned.
                    self.assertTrue(moments and all(moments.values()), rows)
                    for ended, lanes in moments.items():
                        self.assertLessEqual(sum(lanes.values()), cores, (ended, dict(lanes)))
                    # Once the waiting lanes have ended, the computing lane has every core.
                    last = max(moments, key=lambda e: len(e.split()))
                    self.assertEqual(sum(moments[last].values()), cores, (last, dict(moments[last])))

    def test_every_stage_is_planned_as_root(self):
        stages = {stage for _, _, stage, _ in plan(8, "root")}
        with open(os.path.join(SOURCE, "scripts", "test")) as f:
            defined = {line.split("()")[0] for line in f if line.startswith("stage_") and "()" in line}
        self.assertTrue(defined)
        self.assertGreaterEqual(len(stages), len(defined), (stages, defined))


if __name__ == "__main__":
    unittest.main()
