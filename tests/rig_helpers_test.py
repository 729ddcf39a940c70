#!/usr/bin/env python3
"""The helpers through which a test case skips (door_client.py: rig_missing, needs_root, needs_ordinary_user;
tests/support/rig.hpp: their macros), run as root and as an ordinary user, with CI and without: a case that cannot
run here skips and is listed with its reason, or under CI, where every case must run, fails; and every skip of the
tests goes through them. Then what a test needs to play the local hub where the machine's own port is held, and to
leave a socket in a folder of any length.

usage: rig_helpers_test.py RIG_PROBE
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from door_client import HUB_PORT, make_socket_file, own_network_namespace  # noqa: E402

PROBE = None
PY_PROBE = os.path.join(HERE, "rig_helpers_probe.py")
# helper: (the C++ probe's case, the python probe's case, its reason)
HELPERS = {
    "rig_missing": ("RigMissing", "test_rig_missing", "the probe's rig is not up"),
    "needs_root": ("NeedsRoot", "test_needs_root", "the probe needs root"),
    "needs_ordinary_user": ("NeedsOrdinaryUser", "test_needs_ordinary_user", "the probe needs an ordinary user"),
}


def expected(helper, root, ci):
    """What a case behind `helper` does: "pass", "skip" (listed) or "fail"."""
    if helper == "rig_missing":
        return "fail" if ci else "skip"
    if helper == "needs_root":
        return "pass" if root else ("fail" if ci else "skip")
    return "skip" if root else "pass"


def users():
    """(is root, the command prefix that runs as that user): root and nvtest as root, else this user alone."""
    if os.geteuid() != 0:
        return [(False, [])]
    return [(True, []), (False, ["runuser", "-u", "nvtest", "--"])]


class Scratch:
    """A folder every user may enter, with a skip log every user may write."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvi-rig-helpers-")
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, "skipped.log")

    def env(self, ci):
        with open(self.log, "w"):
            pass
        os.chmod(self.log, 0o666)
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "NORVI_OWN_NETNS")}
        env["NORVI_SKIPPED_LOG"] = self.log
        if ci:
            env["CI"] = "true"
        return env

    def listed(self):
        with open(self.log) as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.dir)


class HelpersTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.addCleanup(self.scratch.remove)

    def outcome(self, command, env, skipped_mark):
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
        out = done.stdout + done.stderr
        if done.returncode != 0:
            return "fail", out
        return ("skip" if skipped_mark in out else "pass"), out

    def test_each_helper_skips_and_lists_or_fails_under_ci(self):
        for root, prefix in users():
            for ci in (False, True):
                for helper, (cpp_case, py_case, reason) in HELPERS.items():
                    want = expected(helper, root, ci)
                    runs = {
                        "c++": ([*prefix, PROBE, "--gtest_filter=RigProbe." + cpp_case], "[  SKIPPED ]"),
                        "python": ([*prefix, sys.executable, PY_PROBE, "RigProbe." + py_case], "skipped=1"),
                    }
                    for language, (command, mark) in runs.items():
                        with self.subTest(helper=helper, language=language, root=root, ci=ci):
                            got, out = self.outcome(command, self.scratch.env(ci), mark)
                            self.assertEqual(got, want, out)
                            listed = self.scratch.listed()
                            if got == "skip":
                                self.assertRegex(listed, r"(?m)^\S*RigProbe\S*: %s$" % re.escape(reason))
                            else:
                                self.assertEqual(listed, "")

    def test_every_skip_of_the_tests_goes_through_the_helpers(self):
        # The helpers themselves, and the probes of this test, are where a skip is allowed.
        allowed = {os.path.join(HERE, "door_client.py"), os.path.join(HERE, "support", "rig.hpp")}
        plain = re.compile(r"\bskipTest\(|@unittest\.skip|unittest\.skip(If|Unless)?\(|raise unittest\.SkipTest|"
                           r"\bGTEST_SKIP\b|\b(test|t|it|describe)\.(skip|todo)\(|\{\s*skip\s*:")
        found, read = [], 0
        for top, dirs, files in os.walk(HERE):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "__pycache__")]
            for name in files:
                path = os.path.join(top, name)
                if not name.endswith((".py", ".cpp", ".hpp", ".c", ".h", ".js")) or path in allowed:
                    continue
                read += 1
                with open(path, errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        if plain.search(line):
                            found.append("%s:%d: %s" % (os.path.relpath(path, HERE), number, line.strip()))
        self.assertGreater(read, 100)
        self.assertEqual(found, [])

    def run_holding_the_hub_port(self, command, env):
        """Runs `command` while this process holds 127.0.0.1:7433 (in a network namespace of this test's own, which
        stands for the machine's: no other run's port is taken)."""
        with socket.socket() as held:
            held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held.bind(HUB_PORT)
            held.listen()
            return subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)

    def test_an_ordinary_user_plays_the_hub_where_the_machine_holds_its_port(self):
        prefix = users()[-1][1]
        code = ("import socket, sys; sys.path.insert(0, %r); import door_client; door_client.own_network_namespace();"
                "s = socket.socket(); s.bind(door_client.HUB_PORT); s.listen(); print('bound')" % HERE)
        env = self.scratch.env(False)
        for language, command in (("python", [*prefix, sys.executable, "-c", code]),
                                  ("c++", [*prefix, PROBE, "--own-network", "--gtest_filter=RigProbe.HubPortIsItsOwn"])):
            with self.subTest(language=language):
                done = self.run_holding_the_hub_port(command, env)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_fake_hub_that_finds_the_port_held_skips_and_is_listed(self):
        prefix = users()[-1][1]
        code = ("import sys, unittest; sys.path.insert(0, %r); import door_client\n"
                "class HeldPort(unittest.TestCase):\n"
                "    def test_hub(self):\n"
                "        door_client.fake_hub_failed('fake hub did not start on 127.0.0.1:7433')\n"
                "unittest.main()\n" % HERE)
        for ci in (False, True):
            with self.subTest(ci=ci):
                done = self.run_holding_the_hub_port([*prefix, sys.executable, "-c", code], self.scratch.env(ci))
                out = done.stdout + done.stderr
                if ci:
                    self.assertNotEqual(done.returncode, 0, out)
                    self.assertIn("rig not up under CI: another program holds the local hub port", out)
                else:
                    self.assertEqual(done.returncode, 0, out)
                    self.assertIn("skipped=1", out)
                    self.assertIn("HeldPort.test_hub: another program holds the local hub port 127.0.0.1:7433",
                                  self.scratch.listed())

    def test_a_socket_file_is_made_in_a_folder_of_any_length(self):
        folder = os.path.join(self.scratch.dir, *["folder-%02d-%s" % (i, "x" * 40) for i in range(4)])
        os.makedirs(folder)
        path = os.path.join(folder, "free.sock")
        self.assertGreater(len(path.encode()), 108)
        make_socket_file(path)
        self.assertTrue(stat.S_ISSOCK(os.lstat(path).st_mode))


if __name__ == "__main__":
    own_network_namespace()
    PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
