"""Gmail's start-up step through the test door: custody of the folder "gmail", provisioning of the carried client
registration from a test resource tree (door option --resources), and the state summary start-up leaves behind
(door command door:gmail_state). The client secret never reaches standard error or a reply.

Usage: gmail_door_test.py build/tests/door
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"
SECRET = "GOCSPX-abcdefghijklmnopqrstuvwxyz01"
CANONICAL = '{"installed":{"client_id":"%s","client_secret":"%s"}}' % (CLIENT_ID, SECRET)
# The same registration in another key order, with white space.
SPACED = '{\n  "installed" : {\n    "client_secret" : "%s",\n    "client_id" : "%s"\n  }\n}\n' % (SECRET, CLIENT_ID)
REGISTRATION = "google-desktop-client.json"


class Home:
    """A fresh HOME whose data root may be prepared before the door starts, and a test resource tree."""

    def __init__(self, resource=None):
        self.root = tempfile.mkdtemp(prefix="norvi-gmail-door-")
        os.chmod(self.root, 0o700)
        self.home = os.path.join(self.root, "home")
        self.resources = os.path.join(self.root, "resources")
        os.makedirs(os.path.join(self.resources, "gmail"))
        if resource is not None:
            with open(os.path.join(self.resources, "gmail", REGISTRATION), "w") as f:
                f.write(resource)
        self.data = os.path.join(self.home, ".local", "share", "org.velko.norvi.lite")
        self.gmail = os.path.join(self.data, "gmail")

    def prepare_data_root(self):
        os.makedirs(self.data, mode=0o700)
        for d in (self.home, os.path.join(self.home, ".local"), os.path.join(self.home, ".local", "share"), self.data):
            os.chmod(d, 0o700)

    def start(self):
        """One door run asking for the Gmail state: (state reply, standard error, whole standard output)."""
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        line = json.dumps({"cmd": "door:gmail_state", "args": {}, "window": "main"}) + "\n"
        proc = subprocess.run([DOOR, "--resources", self.resources], input=line, capture_output=True, text=True,
                              env=env, timeout=60)
        self_check = proc.returncode
        if self_check != 0:
            raise AssertionError("door failed: %s" % proc.stderr)
        reply = json.loads(proc.stdout.strip().splitlines()[-1])
        return reply["resolved"], proc.stderr, proc.stdout

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def mode_of(path):
    return os.stat(path, follow_symlinks=False).st_mode & 0o7777


class GmailStartupTest(unittest.TestCase):
    def setUp(self):
        self.homes = []

    def tearDown(self):
        for h in self.homes:
            h.close()

    def home(self, resource=None):
        h = Home(resource)
        self.homes.append(h)
        return h

    def assert_no_secret(self, *texts):
        for t in texts:
            self.assertNotIn(SECRET, t)
            self.assertNotIn(SECRET[7:], t)

    def test_fresh_start_provisions_the_canonical_registration_once(self):
        h = self.home(SPACED)
        state, err, out = h.start()
        self.assertEqual(mode_of(h.gmail), 0o700)
        path = os.path.join(h.gmail, REGISTRATION)
        st = os.stat(path, follow_symlinks=False)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(st.st_mode & 0o7777, 0o600)
        self.assertEqual(st.st_nlink, 1)
        with open(path) as f:
            self.assertEqual(f.read(), CANONICAL)
        self.assertEqual([n for n in os.listdir(h.gmail) if n.startswith(".google-desktop-client.json.provision-")],
                         [])
        self.assertEqual(state["state"], "READY")
        self.assertEqual(state["accounts"], [])
        self.assertIsNone(state["message"])
        self.assert_no_secret(err, out)

        # A second start changes nothing.
        before = os.stat(path, follow_symlinks=False)
        names = sorted(os.listdir(h.gmail))
        state2, err2, out2 = h.start()
        after = os.stat(path, follow_symlinks=False)
        self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_ctime_ns), (before.st_ino, before.st_mtime_ns,
                                                                                 before.st_ctime_ns))
        self.assertEqual(sorted(os.listdir(h.gmail)), names)
        self.assertEqual(state2, state)
        self.assertNotIn("GMAIL_BUNDLE_REFUSED", err2)
        self.assert_no_secret(err2, out2)

    def test_a_refused_resource_is_reported_and_start_up_goes_on(self):
        h = self.home('{"installed":{"client_id":"%s","client_secret":"%s","unknown":"x"}}' % (CLIENT_ID, SECRET))
        state, err, out = h.start()
        self.assertIn("GMAIL_BUNDLE_REFUSED:bundle_shape\n", err)
        self.assertEqual(os.listdir(h.gmail), [])
        self.assertEqual(state["state"], "NOT_CONFIGURED")
        self.assertTrue(state["configuration_required"])
        self.assertEqual(state["message"], "Gmail app registration is not configured yet.")
        self.assert_no_secret(err, out)

    def test_without_a_carried_registration_nothing_is_written(self):
        h = self.home(None)
        state, err, _ = h.start()
        self.assertEqual(os.listdir(h.gmail), [])
        self.assertNotIn("GMAIL_BUNDLE_REFUSED", err)
        self.assertEqual(state["state"], "NOT_CONFIGURED")

    def test_a_hand_placed_file_wins_and_is_held_for_review(self):
        h = self.home(SPACED)
        h.prepare_data_root()
        os.mkdir(h.gmail, 0o700)
        path = os.path.join(h.gmail, REGISTRATION)
        with open(path, "w") as f:
            f.write("not json")
        os.chmod(path, 0o600)
        state, err, out = h.start()
        with open(path) as f:
            self.assertEqual(f.read(), "not json")
        self.assertEqual(state["state"], "CONFIGURATION_HELD")
        self.assertFalse(state["configuration_required"])
        self.assertEqual(state["message"], "The Gmail app registration file needs review.")
        self.assert_no_secret(err, out)

    def test_a_setup_folder_that_is_not_private_is_held_and_never_changed(self):
        text = "Your Gmail setup folder is unavailable or needs private storage review."
        for kind in ("group-readable", "link", "file"):
            with self.subTest(kind):
                h = self.home(SPACED)
                h.prepare_data_root()
                if kind == "group-readable":
                    os.mkdir(h.gmail)
                    os.chmod(h.gmail, 0o750)
                elif kind == "link":
                    real = os.path.join(h.data, "real-gmail")
                    os.mkdir(real, 0o700)
                    os.symlink(real, h.gmail)
                else:
                    with open(h.gmail, "w") as f:
                        f.write("x")
                before = mode_of(h.gmail)
                state, err, _ = h.start()
                self.assertEqual(state, {"folder_failure": text})
                self.assertEqual(mode_of(h.gmail), before)
                self.assertNotIn("GMAIL_BUNDLE_REFUSED", err)
                if kind == "group-readable":
                    self.assertEqual(os.listdir(h.gmail), [])
                if kind == "link":
                    self.assertEqual(os.listdir(os.path.join(h.data, "real-gmail")), [])


if __name__ == "__main__":
    unittest.main()
