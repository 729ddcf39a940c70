"""The lanes of ./scripts/test: on any number of cores, the jobs its stages ask for at one moment never pass that
number together. `scripts/test --plan CORES USER` prints, without running anything, the jobs each stage asks for as
it starts, for every set of waiting lanes that may have ended by then (the computing lane takes their jobs), and
for the stages run before the lanes, alone; and the command each stage runs, from which the tests each default stage
selects are read by ctest's own listing of the build.

usage: test_lanes_test.py SOURCE BUILD"""
import collections
import os
import re
import shlex
import subprocess
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
# ctest's options that choose tests, each with its value.
SELECTING = {"-L", "-LE", "-R", "-E", "--label-regex", "--label-exclude", "--tests-regex", "--exclude-regex"}


def plan(cores, user):
    """Rows of (ended, lane, stage, jobs, command words)."""
    out = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "test"), "--plan", str(cores), user],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    rows = []
    for line in out.splitlines():
        ended, lane, stage, jobs, command = line.split("\t")
        rows.append((ended, lane, stage, jobs, shlex.split(command)))
    return rows


def selection(words):
    """The options by which a command's ctest chooses its tests (a command given to `sh -c` searched too), or None
    when it runs no ctest."""
    if "ctest" in words:
        chosen, rest = [], words[words.index("ctest") + 1:]
        for i, word in enumerate(rest):
            if word in ("&&", "||", ";"):
                break
            if word in SELECTING:
                chosen += [word, rest[i + 1]]
        return chosen
    for word in words:
        if " " in word:
            found = selection(shlex.split(word))
            if found is not None:
                return found
    return None


def ctest_words(words):
    """The words a command gives its ctest (a command given to `sh -c` searched too, and the words after it), or
    None when it runs no ctest."""
    if "ctest" in words:
        rest = words[words.index("ctest") + 1:]
        for i, word in enumerate(rest):
            if word in ("&&", "||", ";"):
                return rest[:i]
        return rest
    for word in words:
        if " " in word and "ctest" in shlex.split(word):
            return ctest_words(shlex.split(word))
    return None


def listed(chosen):
    """The tests of the build that ctest runs with these options."""
    out = subprocess.run(["ctest", "--test-dir", BUILD, "-N", *chosen], capture_output=True, text=True, check=True,
                         timeout=120).stdout
    return set(re.findall(r"^\s*Test\s+#\d+: (\S+)", out, re.M))


class LanesTest(unittest.TestCase):
    def test_the_stages_running_at_once_ask_for_no_more_jobs_than_the_cores(self):
        for cores in (1, 2, 3, 4, 5, 6, 8, 64):
            for user in ("root", "user"):
                with self.subTest(cores=cores, user=user):
                    rows = plan(cores, user)
                    moments = collections.defaultdict(lambda: collections.defaultdict(int))
                    for ended, lane, stage, jobs, _ in rows:
                        jobs = int(jobs)
                        self.assertGreaterEqual(jobs, 1, stage)
                        if lane in ("alone", "errors"):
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
        stages = {stage for _, _, stage, _, _ in plan(8, "root")}
        with open(os.path.join(SOURCE, "scripts", "test")) as f:
            defined = {line.split("()")[0] for line in f if line.startswith("stage_") and "()" in line}
        self.assertTrue(defined)
        self.assertGreaterEqual(len(stages), len(defined), (stages, defined))


    def test_every_stage_that_runs_ctest_keeps_its_results_for_the_list_of_skips(self):
        # The summary lists each test ctest counted as not run from the results its ctest wrote: every stage's
        # ctest writes them (--output-junit), to a file of its own, in build/Testing, which nvtest may write to.
        files = collections.defaultdict(set)
        for cores in (1, 4, 8):
            for user in ("root", "user"):
                for _, _, stage, _, words in plan(cores, user):
                    found = ctest_words(words)
                    if found is None:
                        continue
                    with self.subTest(cores=cores, user=user, stage=stage):
                        self.assertIn("--output-junit", found)
                        written = found[found.index("--output-junit") + 1]
                        self.assertTrue(written.startswith("Testing/"), written)
                        files[written].add(stage)
        self.assertTrue(files, "no stage runs ctest")
        shared = {written: stages for written, stages in files.items() if len(stages) > 1}
        self.assertEqual(shared, {})

    def test_no_default_stage_runs_an_error_matrix(self):
        # The error matrices take an hour or more: only their run of their own (lane "errors") selects them.
        matrices = listed(["-L", "^errors$"])
        self.assertTrue(matrices, "the build has no error matrix")
        seen = {}
        for cores in (1, 2, 4, 8):
            for user in ("root", "user"):
                for _, lane, stage, _, words in plan(cores, user):
                    chosen = selection(words)
                    if chosen is None:
                        continue
                    key = (lane == "errors", tuple(chosen))
                    if key not in seen:
                        seen[key] = listed(chosen)
                    tests = seen[key]
                    with self.subTest(cores=cores, user=user, stage=stage):
                        self.assertTrue(tests, "the stage selects no test")
                        if lane == "errors":
                            self.assertEqual(tests, matrices)
                        else:
                            self.assertEqual(tests & matrices, set())
        # The default run's library stage is among those read, and so is the matrices' own run.
        self.assertTrue(any(not own and "-LE" in chosen for own, chosen in seen), seen.keys())
        self.assertTrue(any(own for own, _ in seen), seen.keys())


if __name__ == "__main__":
    unittest.main()
