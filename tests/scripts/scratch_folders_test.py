"""What a test program leaves in the run's temporary folder: nothing. Cases of the programs that make a scratch folder
once for the whole program (the fake Google's certificates) and the death test, whose child runs its program again
from the start and ends without removing anything, run here with a temporary folder of their own (TMPDIR), which
is empty once they have ended.

usage: scratch_folders_test.py BUILD
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = None
# (program under the build, the case, whether it runs only as an ordinary user)
CASES = [
    ("tests/src/gmail/gmail_google_test", "ConnectTest.ADisconnectWhoseStoreWriteFailedCompletesWhenRetried", False),
    ("tests/src/mail/gmail_outgoing_test", "SendTest.OneConfirmedSendReachesGmailOnceWithTheFrozenMessage", False),
    ("tests/src/mail/gmail_read_test", "LocalMessageTest.AMalformedIdIsRefusedBeforeAnythingIsRead", False),
    ("tests/brackenfold/brackenfold_supervised_test", "SupervisedTest.WithheldStartMessageEndsTheProcess", True),
]


class ScratchFoldersTest(unittest.TestCase):
    def test_each_program_removes_its_scratch(self):
        for program, case, ordinary in CASES:
            with self.subTest(case=case):
                prefix = []
                if ordinary and os.geteuid() == 0:
                    prefix = ["runuser", "-u", "nvtest", "--"]
                tmp = tempfile.mkdtemp(prefix="norvi-scratch-")
                self.addCleanup(shutil.rmtree, tmp, True)
                if prefix:
                    shutil.chown(tmp, "nvtest")
                env = dict(os.environ, TMPDIR=tmp)
                env.pop("NORVI_SKIPPED_LOG", None)
                done = subprocess.run([*prefix, os.path.join(BUILD, program), "--gtest_filter=" + case], env=env,
                                      capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
                self.assertIn("[  PASSED  ] 1 test", done.stdout)  # the case exists and ran
                self.assertEqual(sorted(os.listdir(tmp)), [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
