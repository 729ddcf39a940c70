"""Reads through one door hold no memory, descriptor or thread: 5,000 reads that reach the fake Google (the folder
list, the inbox and a message, in turn) through a real gnome-keyring (run inside tests/rigs/keyring.sh). After a
warm-up the door's resident memory stays within 1 MB, and its descriptors and threads stay as they were; only the
blocking pool may add a thread, a few at most, as it does when a read comes before the last one's thread is back.

Usage: gmail_read_leak_test.py build/tests/door build/tests/fake_google/fake_google tests/fake_browser/fake_browser.py
       [unittest arguments]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, complete_core  # noqa: E402
from fake_google_client import FakeGoogle, account_id, connect_account, full_message  # noqa: E402

DOOR = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
FAKE_BROWSER = os.path.abspath(sys.argv.pop(1))

REGISTRATION = ('{"installed":{"client_id":"123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com",'
                '"client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}')
OWNER = "owner@example.com"
READS, WARM_UP = 5000, 1000


# The blocking pool starts a thread when a body comes while each of its threads is busy, and keeps it for the next
# ones. The reads come one at a time, but a read's thread goes back to the pool only after the answer, so the next
# read may find it busy, more often on a busy machine. A thread held by each read would reach the pool's bound (96).
POOL = "norvi-pool-"
POOL_AT_MOST = 4


def door_figures(pid):
    """Resident kB, open descriptors, the names of the threads outside the blocking pool, and the pool's threads."""
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    pool = [n for n in names if n.startswith(POOL)]
    return rss, len(os.listdir("/proc/%d/fd" % pid)), sorted(n for n in names if not n.startswith(POOL)), len(pool)


class ReadLeakTest(unittest.TestCase):
    def setUp(self):
        subprocess.run(["secret-tool", "clear", "service", "VELKO.NORVI.Gmail.v1"], capture_output=True, timeout=20)
        self.google = FakeGoogle(FAKE_GOOGLE)
        self.addCleanup(self.google.close)
        self.google.knobs({"mailboxes": {OWNER: [full_message("m%d" % i, "Hello", "Body text %d" % i)
                                                 for i in range(5)]}})
        self.dir = tempfile.mkdtemp(prefix="norvi-gmail-leak-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        browser = os.path.join(self.dir, "browser")
        os.mkdir(browser)
        home = os.path.join(self.dir, "home")
        gmail_dir = os.path.join(home, ".local", "share", "org.velko.norvi.lite", "gmail")
        os.makedirs(gmail_dir, mode=0o700)
        path = gmail_dir
        while path != self.dir:
            os.chmod(path, 0o700)
            path = os.path.dirname(path)
        with open(os.open(os.path.join(gmail_dir, "google-desktop-client.json"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write(REGISTRATION)
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": browser, "FAKE_GOOGLE_ORIGIN": self.google.origin,
               "FAKE_GOOGLE_CA": self.google.ca,
               "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        self.door = Door(DOOR, env=env, home=home,
                         options=("--google-token-url", self.google.origin + "/token", "--google-gmail-origin",
                                  self.google.origin, "--google-ca", self.google.ca))
        self.addCleanup(self.door.close)
        complete_core(self.door)
        connect_account(self, self.gmail, OWNER)

    def gmail(self, request):
        return self.door.call("norvi_gmail", {"request": request})[1]

    def read(self, request):
        kind, value = self.door.call("norvi_transmit", {"request": request})[1]
        self.assertEqual(kind, "resolved", (request, value))
        return value

    def test_reads_hold_no_memory_descriptor_or_thread(self):
        view = self.read({"action": "inbox"})
        row = view["messages"][0]
        message = {"action": "message", "account_id": account_id(OWNER), "id": row["id"],
                   "generation": view["generation"], "source_revision": row["source_revision"]}
        requests = [{"action": "folders"}, {"action": "inbox"}, message]
        pid = self.door.proc.pid
        before = None
        for i in range(READS):
            if i == WARM_UP:
                before = door_figures(pid)
            self.read(requests[i % len(requests)])
        after = door_figures(pid)
        print("resident %d -> %d kB, descriptors %d -> %d, threads %s -> %s, pool threads %d -> %d"
              % (before[0], after[0], before[1], after[1], before[2], after[2], before[3], after[3]), file=sys.stderr)
        self.assertLessEqual(after[0] - before[0], 1024, "resident memory grew")
        self.assertEqual(after[1:3], before[1:3], "descriptors or threads grew")
        self.assertLessEqual(after[3], POOL_AT_MOST, "the blocking pool grew with the reads")


if __name__ == "__main__":
    unittest.main()
