"""The transport rig (tests/rigs/ssh-netns.sh) of two runs on one machine: rigs of two names come up side by side,
each answering in its own namespaces; taking one down, or bringing another up, leaves the other whole; a rig whose
owner has ended is taken down by the next `up`. Whatever `up` made for a rig (read from the machine once it is up:
its namespaces and the mounts that hold them, its links, its folder and what is in it, the processes in its
namespaces) is gone once it was taken down, either way. Needs root.

usage: transport_rig_test.py SOURCE BUILD
"""
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from door_client import needs_root  # noqa: E402

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
RIG = os.path.join(SOURCE, "tests", "rigs", "ssh-netns.sh")
BASE = "/run/norvi-ssh-netns"


def rig(*args, timeout=600):
    return subprocess.run([RIG, *args], capture_output=True, text=True, timeout=timeout)


def started_at(pid):
    """A process's start time (field 22 of its stat), None once it has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def made_for(name):
    """What exists on the machine of rig NAME: its namespaces, the mounts that hold them, links named for it, its
    folder and each entry in it, and each process in its namespaces (with its start time, so that a pid given again
    to another process is not taken for it)."""
    found = set()
    netns = sorted(ns for ns in (os.listdir("/run/netns") if os.path.isdir("/run/netns") else [])
                   if ns.endswith("-" + name))
    found |= {("namespace", ns) for ns in netns}
    with open("/proc/self/mountinfo") as f:
        found |= {("mount", line.split()[4]) for line in f if line.split()[4].endswith("-" + name)}
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    found |= {("link", word.split("@")[0]) for word in (line.split(": ")[1] for line in links.splitlines())
              if word.split("@")[0].endswith("-" + name)}
    folder = os.path.join(BASE, name)
    if os.path.lexists(folder):
        found.add(("folder", folder))
        for top, dirs, files in os.walk(folder):
            found |= {("entry", os.path.join(top, n)) for n in dirs + files}
    for ns in netns:
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout.split()
        found |= {("process", int(pid), started_at(int(pid))) for pid in pids if started_at(int(pid))}
    return found


def left_of(made):
    """What of `made` (made_for) is still there. A process `down` has killed may take a moment to end: each is
    awaited through a descriptor on it that becomes readable when it ends, all of them within one bound of 300 s
    from here, a bound only against one that never ends."""
    left = set()
    deadline = time.monotonic() + 300
    for thing in made:
        if thing[0] == "process":
            _, pid, since = thing
            try:
                fd = os.pidfd_open(pid)
            except ProcessLookupError:
                continue
            try:
                waiter = select.poll()
                waiter.register(fd, select.POLLIN)
                if not waiter.poll(int(max(0, deadline - time.monotonic()) * 1000)) and started_at(pid) == since:
                    left.add(thing)
            finally:
                os.close(fd)
        elif thing[0] == "namespace" and os.path.lexists(os.path.join("/run/netns", thing[1])):
            left.add(thing)
        elif thing[0] in ("folder", "entry") and os.path.lexists(thing[1]):
            left.add(thing)
        elif thing[0] in ("mount", "link") and thing in made_for(thing[1].rsplit("-", 1)[1]):
            left.add(thing)
    return left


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

    def up(self, name, owner):
        """Brings rig NAME up for `owner` and answers what it made, read from the machine."""
        done = rig("up", BUILD, name, str(owner))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        made = made_for(name)
        kinds = {thing[0] for thing in made}
        self.assertLessEqual({"namespace", "mount", "folder", "process"}, kinds, made)
        return made

    def still_whole(self, name, made):
        """Rig NAME has all it had (`made`): the same namespaces, mounts, links and entries, its recorded processes
        running (an sshd's child for one connection comes and goes), and its sshd answering."""
        lasting = lambda things: {t for t in things if t[0] != "process"}
        self.assertEqual(lasting(made_for(name)), lasting(made))
        with open(os.path.join(BASE, name, "pids")) as f:
            recorded = [int(pid) for pid in f.read().split()]
        running = {t[1] for t in made_for(name) if t[0] == "process"}
        self.assertTrue(recorded and set(recorded) <= running, (recorded, running))
        self.assertEqual(self.answers(name), (True, os.path.join(BASE, name)))

    def test_two_rigs_side_by_side_and_one_whose_run_ended(self):
        a, b, c = self.names["a"], self.names["b"], self.names["c"]
        owner = subprocess.Popen(["sleep", "600"])
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        made_a = self.up(a, owner.pid)
        made_b = self.up(b, os.getpid())
        self.assertEqual(self.answers(a), (True, os.path.join(BASE, a)))
        self.assertEqual(self.answers(b), (True, os.path.join(BASE, b)))

        # A's run ends without taking its rig down: the next up takes it down whole, and leaves B as it was.
        owner.kill()
        owner.wait()
        made_c = self.up(c, os.getpid())
        self.assertEqual(left_of(made_a), set())
        self.still_whole(b, made_b)

        # Down takes only its own, and all of it.
        done = rig("down", c)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(left_of(made_c), set())
        self.still_whole(b, made_b)
        done = rig("down", b)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(left_of(made_b), set())

    def test_a_name_that_is_no_short_name_is_refused(self):
        for name in ("", "a" * 11, "a/b", "a-b"):
            with self.subTest(name=name):
                done = rig("up", BUILD, name)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("one to ten letters or digits", done.stderr)


if __name__ == "__main__":
    unittest.main()
