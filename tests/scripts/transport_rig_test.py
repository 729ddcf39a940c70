"""The transport rig (tests/rigs/ssh-netns.sh) of two runs on one machine: rigs of two names come up side by side,
each answering in its own namespaces; taking one down, or bringing another up, leaves the other whole; a rig whose
owner has ended is taken down by the next `up`. Needs root.

usage: transport_rig_test.py SOURCE BUILD
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from door_client import needs_root  # noqa: E402

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
RIG = os.path.join(SOURCE, "tests", "rigs", "ssh-netns.sh")


def rig(*args, timeout=600):
    return subprocess.run([RIG, *args], capture_output=True, text=True, timeout=timeout)


class TransportRigTest(unittest.TestCase):
    def setUp(self):
        needs_root("the transport rig makes network namespaces")
        # Names of this test's own: no other run's rig is touched.
        tag = "%x" % os.getpid()
        self.names = {k: k + tag for k in "abc"}
        for name in self.names.values():
            self.addCleanup(rig, "down", name)

    def answers(self, name):
        """Whether the rig's sshd answers from its desk namespace, and the rig's folder as `exec` names it."""
        done = rig("exec", name, "bash", "-c", 'exec 3<>/dev/tcp/10.200.0.2/2222 && echo "$NORVI_SSH_RIG"',
                   timeout=120)
        return done.returncode == 0, done.stdout.strip()

    def namespaces(self):
        return set(os.listdir("/run/netns")) if os.path.isdir("/run/netns") else set()

    def test_two_rigs_side_by_side_and_one_whose_run_ended(self):
        a, b, c = self.names["a"], self.names["b"], self.names["c"]
        owner = subprocess.Popen(["sleep", "600"])
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        for name, pid in ((a, owner.pid), (b, os.getpid())):
            done = rig("up", BUILD, name, str(pid))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertLessEqual({"nv-desk-" + a, "nv-hub-" + a, "nv-desk-" + b, "nv-hub-" + b}, self.namespaces())
        self.assertEqual(self.answers(a), (True, "/run/norvi-ssh-netns/" + a))
        self.assertEqual(self.answers(b), (True, "/run/norvi-ssh-netns/" + b))

        # A's run ends without taking its rig down: the next up takes it down, and leaves B whole.
        owner.kill()
        owner.wait()
        done = rig("up", BUILD, c, str(os.getpid()))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("nv-desk-" + a, self.namespaces())
        self.assertFalse(os.path.exists("/run/norvi-ssh-netns/" + a))
        self.assertEqual(self.answers(b), (True, "/run/norvi-ssh-netns/" + b))

        # Down takes only its own.
        self.assertEqual(rig("down", c).returncode, 0)
        self.assertNotIn("nv-desk-" + c, self.namespaces())
        self.assertEqual(self.answers(b), (True, "/run/norvi-ssh-netns/" + b))

    def test_a_name_that_is_no_short_name_is_refused(self):
        for name in ("", "a" * 11, "a/b", "a-b"):
            with self.subTest(name=name):
                done = rig("up", BUILD, name)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("one to ten letters or digits", done.stderr)


if __name__ == "__main__":
    unittest.main()
