"""The program as a process: context failure, missing data directory, a shell that cannot start, extra arguments."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

APP = sys.argv.pop(1) if len(sys.argv) > 1 else "build/src/velko-norvi-lite"


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if k in ("DISPLAY", "XAUTHORITY", "PATH", "LANG")}
    # Each test run leaves its own accessibility bus behind on the shared test display; don't look for it.
    env["NO_AT_BRIDGE"] = "1"
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="norvi-proc-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home])

    def run_app(self, env, args=(), timeout=30):
        return subprocess.run([APP, *args], env=env, capture_output=True, text=True, timeout=timeout)

    def test_context_fault_exits_101(self):
        r = self.run_app(env_with(HOME=self.home, NORVI_TEST_CONTEXT_FAULT="1"))
        self.assertEqual(r.returncode, 101)
        self.assertEqual(r.stderr.splitlines()[-1], "the generated Wevra `Context` panicked during creation")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))

    def test_no_data_directory_stops_with_data_dir(self):
        r = self.run_app(env_with())
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("data dir: "), (r.returncode, r.stderr))

    def test_shell_failure_stops_the_start(self):
        env = env_with(HOME=self.home)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        r = self.run_app(env)
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("VELKO.NORVI failed to start: "), r.stderr)

    def test_extra_arguments_change_nothing(self):
        p = subprocess.Popen([APP, "--help", "extra", "-v"], env=env_with(HOME=self.home),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(4)
        self.assertIsNone(p.poll(), "the application keeps running")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
        self.assertEqual(out, "")
        self.assertEqual(err, "")
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".local/share/org.velko.norvi.lite")))


if __name__ == "__main__":
    unittest.main()
