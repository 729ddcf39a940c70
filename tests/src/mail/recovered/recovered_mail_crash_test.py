"""The recovered-mail import killed at every durable step: `mail_spool import` of a three-item spool run under
strace, killed at the entry of the N-th call of one system call (fsync, link, linkat, unlink, unlinkat, rename,
renameat, renameat2, mkdir, mkdirat), N = 1, 2, ... until a run ends unkilled. After every kill the next import
must finish: imported + already_committed = 3, every data file byte for byte its spool item, and nothing in the
root but its own names (and a compare-and-swap's ".tmp-" leftover).

Usage: recovered_mail_crash_test.py FREE_INSTALLATION MAIL_SPOOL
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

FREE_INSTALLATION = sys.argv.pop(1)
MAIL_SPOOL = sys.argv.pop(1)
STRACE = "/usr/bin/strace"
CALLS = ["fsync", "link", "linkat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat"]
LITE = "org.velko.norvi.lite"
FIXED = {".outgoing.lock", "00000000000000000000000000000000.json", "11111111111111111111111111111111.json"}
LEFTOVER = re.compile(r"^\.tmp-[0-9a-f]{32}$")


def run(argv, timeout=120):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    line = proc.stdout.strip()
    return (json.loads(line) if line else None), proc.returncode


class ImportKillMatrix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="norvi-rm-crash-")
        os.chmod(cls.home, 0o700)
        _, code = run([FREE_INSTALLATION, cls.home, "--tarve", "1", "--native", "1", "--outgoing", "1"])
        assert code == 0
        summary, code = run([MAIL_SPOOL, "write", cls.home])
        assert code == 0, summary
        cls.manifest = summary["manifest_sha256"]
        cls.lite = os.path.join(cls.home, LITE)
        cls.root = os.path.join(cls.lite, "recovered-mail-v1")
        spool = os.path.join(cls.lite, ".channel-upgrade-v1", "mail")
        with open(os.path.join(spool, "00000000000000000000000000000000.json")) as f:
            items = json.load(f)["items"]
        # data file name -> the spool item's bytes
        cls.expected = {}
        for item in items:
            with open(os.path.join(spool, item["filename"]), "rb") as f:
                cls.expected["b" + item["recovery_id"][:31] + ".json"] = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def import_args(self):
        return [MAIL_SPOOL, "import", self.home, self.manifest]

    def check_recovered(self, where):
        reply, code = run(self.import_args())
        self.assertEqual(code, 0, (where, reply))
        self.assertEqual(reply["imported"] + reply["already_committed"], 3, where)
        names = set(os.listdir(self.root))
        stray = {n for n in names - FIXED - set(self.expected) if not LEFTOVER.match(n)}
        self.assertEqual(stray, set(), where)
        for name, data in self.expected.items():
            with open(os.path.join(self.root, name), "rb") as f:
                self.assertEqual(f.read(), data, (where, name))
        return reply

    def test_every_kill_resumes(self):
        kills = 0
        for call in CALLS:
            n = 1
            while True:
                shutil.rmtree(self.root, ignore_errors=True)
                argv = [STRACE, "-f", "-qq", "-o", os.devnull, "-e", "trace=" + call,
                        "-e", "inject=%s:signal=KILL:when=%d" % (call, n)] + self.import_args()
                reply, code = run(argv)
                if code == 0:
                    self.assertEqual(reply["imported"], 3, (call, n))
                    break
                # strace ends killed by the signal that killed its tracee.
                self.assertEqual((reply, code), (None, -9), (call, n))
                kills += 1
                self.check_recovered("%s#%d" % (call, n))
                n += 1
                self.assertLess(n, 400, call)
        self.assertGreater(kills, 10)


if __name__ == "__main__":
    unittest.main()
