"""The program as a process: context failure, missing data directory, a shell that cannot start, extra arguments."""
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from told_commands import owner_chmod  # noqa: E402
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

APP = sys.argv.pop(1) if len(sys.argv) > 1 else "build/src/velko-norvi-lite"
# The application built with a context builder that faults (tests/context_fault_app.cpp).
FAULT_APP = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/context_fault_app"


# One runtime folder for every run in this file: the accessibility bus that the first run starts on the shared
# test display lives there and must outlive that run's home folder.
RUNTIME_DIR = tempfile.mkdtemp(prefix="norvi-runtime-")
atexit.register(shutil.rmtree, RUNTIME_DIR, True)
# How long a window may take to open, or the program to end, on a machine loaded several times over: a bound
# against one that never does, not a measure.
WINDOW_BOUND = 300


def env_with(**extra):
    env = {k: v for k, v in os.environ.items() if k in ("DISPLAY", "XAUTHORITY", "PATH", "LANG")}
    # The program's own accessibility bridge would look for the bus of an earlier run; the web process still
    # connects to the shared one.
    env["NO_AT_BRIDGE"] = "1"
    env["XDG_RUNTIME_DIR"] = RUNTIME_DIR
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="norvi-proc-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.home])

    def run_app(self, env, args=(), timeout=30, app=APP):
        return subprocess.run([app, *args], env=env, capture_output=True, text=True, timeout=timeout)

    def window_opened_and_closed(self, p):
        """Waits until `p`'s window has opened (its web view's cache is in the data folder) or it has ended, bounded
        against a window that never comes; then it must be running, and ends at SIGTERM having written nothing."""
        data = os.path.join(self.home, ".local/share/org.velko.norvi.lite")
        deadline = time.time() + WINDOW_BOUND
        while time.time() < deadline and p.poll() is None and not os.path.exists(os.path.join(data, "WebKitCache")):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(os.path.join(data, "WebKitCache")), "the window opened")
        self.assertIsNone(p.poll(), "the application keeps running")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=WINDOW_BOUND)
        self.assertEqual((out, err), ("", ""))

    def test_context_fault_exits_101(self):
        r = self.run_app(env_with(HOME=self.home), app=FAULT_APP)
        self.assertEqual(r.returncode, 101)
        lines = r.stderr.splitlines()
        self.assertEqual(lines[-1], "the generated Wevra `Context` panicked during creation")
        # Told in words before it, as every stop is.
        self.assertTrue(lines[-2].startswith("VELKO.NORVI failed to start: Norvi could not build its own page"), lines)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))

    def test_program_carries_no_test_seam(self):
        # No test name is compiled in, and the variable that once asked for a context fault opens the window.
        with open(APP, "rb") as f:
            self.assertNotIn(b"NORVI_TEST_", f.read())
        p = subprocess.Popen([APP], env=env_with(HOME=self.home, NORVI_TEST_CONTEXT_FAULT="1"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.window_opened_and_closed(p)

    def test_no_data_directory_stops_with_data_dir(self):
        # Told like every other stop, its step ("data dir") named for whoever helps.
        r = self.run_app(env_with())
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("VELKO.NORVI failed to start: "), (r.returncode, r.stderr))
        self.assertIn("(DATA_DIR: data dir: ", r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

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
        self.window_opened_and_closed(p)


class StartUpTest(unittest.TestCase):
    """The start-up sequence as the owner meets it: the layout on a fresh home, and the refusals that stop it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="norvi-start-")
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.root])

    def start_and_stop(self, env):
        p = subprocess.Popen([APP], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        data = os.path.join(self.home, ".local/share/org.velko.norvi.lite")
        deadline = time.time() + 20
        while time.time() < deadline and not os.path.exists(os.path.join(data, "WebKitCache")):
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "the application keeps running")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
        self.assertEqual((out, err), ("", ""))
        return data

    def test_fresh_home_gets_its_private_layout_and_a_stable_device(self):
        env = env_with(HOME=self.home)
        data = self.start_and_stop(env)
        for d in [".local/state/velko-norvi/lite", ".local/state/velko-norvi/lite/logs",
                  ".local/state/velko-norvi/lite/route-receipts", ".local/state/velko-norvi/lite/experiments",
                  ".cache/velko-norvi/lite", ".local/share/velko-norvi/shared"]:
            st = os.lstat(os.path.join(self.home, d))
            self.assertEqual(oct(st.st_mode & 0o7777), "0o700", d)
        device = os.path.join(data, "device.json")
        self.assertEqual(os.stat(device).st_mode & 0o7777, 0o600)
        with open(device) as f:
            text = f.read()
        record = json.loads(text)
        self.assertEqual(list(record), ["device_id", "device_secret_b64", "tarve_url", "tarve_id", "tarve_pubkey_b64",
                                        "credential", "pairing_id", "approval_code", "revoked"])
        self.assertFalse(text.endswith("\n"))
        self.assertRegex(record["device_id"], r"^dev-[0-9a-f]{16}$")
        self.start_and_stop(env)
        with open(device) as f:
            self.assertEqual(json.load(f)["device_id"], record["device_id"])

    def test_layout_refusals_stop_the_start_with_their_code(self):
        state = os.path.join(self.root, "state")
        link = os.path.join(self.root, "state-link")
        os.mkdir(state, 0o700)
        os.symlink(state, link)
        wrong = os.path.join(self.home, ".local/state/velko-norvi/lite")
        cases = [
            ("TWIN_HOME_REQUIRED", dict(XDG_DATA_HOME=os.path.join(self.root, "data"))),
            ("TWIN_ABSOLUTE_PATH_REQUIRED", dict(HOME=self.home, XDG_STATE_HOME="relative/state")),
            ("TWIN_SYMLINK_DIRECTORY_REFUSED", dict(HOME=self.home, XDG_STATE_HOME=link)),
        ]
        # Told in words, the code after them; a refusal of a folder names it and the mend.
        told = {
            "TWIN_HOME_REQUIRED": "Norvi cannot tell where to keep its files: HOME is not set (TWIN_HOME_REQUIRED). "
                                  "To mend it: set HOME to your home folder, then start Norvi again",
            "TWIN_ABSOLUTE_PATH_REQUIRED": "Norvi cannot tell where to keep its files: XDG_STATE_HOME is not an "
                                           "absolute path without \"..\" (TWIN_ABSOLUTE_PATH_REQUIRED). To mend it: set "
                                           "XDG_STATE_HOME to an absolute path without \"..\", or unset it, then start "
                                           "Norvi again",
            # A link at a home of Norvi's files is the owner's: told with the variable that leads past it.
            "TWIN_SYMLINK_DIRECTORY_REFUSED": "A folder of Norvi's own is reached through a symbolic link "
                                              "(TWIN_SYMLINK_DIRECTORY_REFUSED): %s is a symbolic link to %s, on the "
                                              "way to where Norvi keeps its files; it is yours, not Norvi's, and Norvi "
                                              "follows no link to its files. To mend it: set XDG_STATE_HOME to %s, "
                                              "where it leads, then start Norvi again"
                                              % (link, state, os.path.realpath(state)),
        }
        for code, extra in cases:
            r = subprocess.run([APP], env=env_with(**extra), capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0, code)
            self.assertEqual(r.stderr, "VELKO.NORVI failed to start: %s\n" % told[code])
        # An existing directory with the wrong mode is refused and keeps its mode.
        os.makedirs(wrong, 0o755)
        os.chmod(wrong, 0o755)
        r = subprocess.run([APP], env=env_with(HOME=self.home), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stderr, "VELKO.NORVI failed to start: A folder of Norvi's own is open to others or belongs "
                         "to another user (TWIN_PRIVATE_DIRECTORY_REQUIRED): %s has mode 0755 where it must be 0700 "
                         "(yours alone). To mend it: %s\n" % (wrong, owner_chmod(wrong, "700")))
        self.assertEqual(os.stat(wrong).st_mode & 0o7777, 0o755)


if __name__ == "__main__":
    unittest.main()
