"""One case for each of the rig helpers of door_client.py, run one at a time by tests/rig_helpers_test.py as root,
as an ordinary user, with and without CI: a case the helper lets through passes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import needs_ordinary_user, needs_root, rig_missing  # noqa: E402


class RigProbe(unittest.TestCase):
    def test_rig_missing(self):
        rig_missing("the probe's rig is not up")

    def test_needs_root(self):
        needs_root("the probe needs root")

    def test_needs_ordinary_user(self):
        needs_ordinary_user("the probe needs an ordinary user")


if __name__ == "__main__":
    unittest.main()
