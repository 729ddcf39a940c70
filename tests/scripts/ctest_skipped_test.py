"""The run's list of the tests ctest counted as not run (scripts/ctest_skipped.py, over the results a stage's ctest
wrote): every test ctest's own output lists as not run, and no other, each with the reason the test gave.

The tests: one of each way ctest counts a test as not run (a skip return code, a skip expression its output
matched, disabled), beside one of each it counts otherwise (passed, failed, not found); and every test of the build
that skips by its return code, run outside its rig (transport_door: "the transport rig is not up here"). They run
from a test file of their own in a scratch folder, so the build's own ctest records are not touched.

usage: ctest_skipped_test.py SOURCE BUILD
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
LISTING = os.path.join(SOURCE, "scripts", "ctest_skipped.py")

# name: (command, properties, the reason listed, or None where ctest does not count it as not run)
SHAPES = {
    "skips_by_code": (["sh", "-c", "echo starting; echo 'the rig of this case is not up here'; exit 77"],
                      {"SKIP_RETURN_CODE": "77"}, "the rig of this case is not up here"),
    "skips_by_output": (["printf", "%s\\n", "[ RUN      ] Rig.Missing", "tests/x.cpp:12: Skipped",
                         "the probe's rig is not up", "", "[  SKIPPED ] Rig.Missing (0 ms)"],
                        {"SKIP_REGULAR_EXPRESSION": "\\[  SKIPPED \\]"}, "the probe's rig is not up"),
    "disabled": (["true"], {"DISABLED": "ON"}, "disabled"),
    "passes": (["true"], {}, None),
    "fails": (["sh", "-c", "echo 'not up'; exit 77"], {}, None),
    "not_found": (["/nonexistent/norvi-test-program"], {}, None),
}


def bracket(text):
    return "[==[%s]==]" % text


def skipping_by_code():
    """The build's tests that skip by a return code: {name: (command, properties)}."""
    out = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"], capture_output=True, text=True,
                         check=True, timeout=120).stdout
    found = {}
    for test in json.loads(out)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if "SKIP_RETURN_CODE" in props:
            kept = {k: str(props[k]) for k in ("SKIP_RETURN_CODE", "WORKING_DIRECTORY") if k in props}
            found[test["name"]] = (test["command"], kept)
    return found


class CtestSkippedTest(unittest.TestCase):
    def test_every_test_ctest_did_not_run_is_listed_with_its_reason(self):
        own = skipping_by_code()
        self.assertIn("transport_door", own)
        tests = {name: (command, props) for name, (command, props, _) in SHAPES.items()}
        tests.update(own)
        scratch = tempfile.mkdtemp(prefix="norvi-ctest-skipped-")
        self.addCleanup(shutil.rmtree, scratch, True)
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
            for name, (command, props) in tests.items():
                f.write("add_test(%s %s)\n" % (bracket(name), " ".join(bracket(word) for word in command)))
                for key, value in props.items():
                    f.write("set_tests_properties(%s PROPERTIES %s %s)\n" % (bracket(name), key, bracket(value)))
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "NORVI_SSH_RIG", "NORVI_SKIPPED_LOG")}
        results = os.path.join(scratch, "results.xml")
        done = subprocess.run(["ctest", "--test-dir", scratch, "--output-junit", results], capture_output=True,
                              text=True, env=env, timeout=600)
        # ctest's own count: the list its output ends with.
        block = re.search(r"^The following tests did not run:\n((?:\t.*\n)*)", done.stdout, re.M)
        self.assertIsNotNone(block, done.stdout)
        not_run = re.findall(r"^\t\s*\d+ - (\S+) \(\w+\)$", block.group(1), re.M)
        listing = subprocess.run([sys.executable, LISTING, results], capture_output=True, text=True, check=True)
        listed = dict(line.split(": ", 1) for line in listing.stdout.splitlines())
        self.assertEqual(sorted(listed), sorted(not_run))
        expected = {name: reason for name, (_, _, reason) in SHAPES.items() if reason is not None}
        self.assertEqual({name: listed.get(name) for name in SHAPES}, {name: expected.get(name) for name in SHAPES})
        self.assertEqual(listed.get("transport_door"), "the transport rig is not up here")
        for name in own:
            self.assertTrue(listed.get(name), (name, listed))


if __name__ == "__main__":
    unittest.main()
