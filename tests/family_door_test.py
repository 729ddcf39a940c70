#!/usr/bin/env python3
"""The command norvi_family through the test door: its front (window, counters, the held hub lock) and where the
ledger lives.

usage: family_door_test.py DOOR
"""
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door  # noqa: E402

DOOR = None
IDENTIFIER = "org.velko.norvi.lite"
POISONED = "Native routing state is held. Your draft stays here."


def family(door, request, window="main"):
    """(kind, value, family counter after the answer)."""
    events, (kind, value) = door.call("norvi_family", {"request": request}, window)
    counters = [e["payload"] for e in events if e["event"] == "door:family_counter"]
    return kind, value, counters[-1]


class FrontTest(unittest.TestCase):
    def setUp(self):
        self.door = Door(DOOR, options=("--log-family-counter",))
        self.addCleanup(self.door.close)

    def data_root(self):
        return os.path.join(self.door.home, ".local", "share", IDENTIFIER)

    def test_another_window_is_refused_before_the_counters_move(self):
        for window in ["other", "Main", ""]:
            for op in ["approve", "cancel", "get"]:
                self.assertEqual(family(self.door, {"op": op}, window),
                                 ("rejected", "FAMILY_OWNER_WINDOW_REQUIRED", 0))
        self.assertFalse(os.path.exists(os.path.join(self.data_root(), "family.json")))

    def test_four_ops_raise_the_family_counter_by_one_also_when_refused(self):
        cases = [
            ({"op": "get"}, "resolved", 0),
            ({"op": "approve", "id": "nobody"}, "rejected", 1),
            ({"op": "cancel"}, "rejected", 1),
            ({"op": "policy_put", "expected_generation": 9}, "rejected", 1),
            ({"op": "account_remove", "expected_generation": 0, "id": "a1"}, "resolved", 1),
            ({"op": "queue", "expected_generation": 0}, "rejected", 0),
            ({"op": "Approve"}, "rejected", 0),
            ({"op": 5}, "rejected", 0),
            ({}, "rejected", 0),
            ("approve", "rejected", 0),
        ]
        counter = 0
        for request, kind, raise_by in cases:
            with self.subTest(request=request):
                got_kind, value, after = family(self.door, request)
                counter += raise_by
                self.assertEqual((got_kind, after), (kind, counter), value)

    def test_request_shapes(self):
        self.assertEqual(family(self.door, 5)[:2], ("rejected", "FAMILY_OBJECT_REQUIRED"))
        self.assertEqual(family(self.door, {"op": "get", "extra": 1})[:2], ("rejected", "FAMILY_UNKNOWN_FIELD"))
        kind, value, _ = family(self.door, {"op": "get", "expected_generation": 3})
        self.assertEqual((kind, value["ok"], value["data"]["generation"]), ("resolved", True, 0))
        self.assertEqual(family(self.door, {"op": "learn_mail", "x": 1})[:2], ("rejected", "FAMILY_UNKNOWN_FIELD"))

    def test_the_ledger_lives_beside_the_device_record_bound_to_its_device_id(self):
        kind, value, _ = family(self.door, {"op": "account_put", "expected_generation": 0, "account": {
            "address": "kim@example.test", "category": "PERSONAL", "name": "Kim", "provider": "Gmail"}})
        self.assertEqual(kind, "resolved", value)
        with open(os.path.join(self.data_root(), "device.json")) as f:
            device_id = json.load(f)["device_id"]
        with open(os.path.join(self.data_root(), "family.json")) as f:
            ledger = json.load(f)
        self.assertEqual(ledger["owner"],
                         hashlib.sha256(b"VELKO.NORVI/family/v1\x00" + device_id.encode()).hexdigest())
        self.assertEqual(ledger["data"], value["data"])


class HeldLockTest(unittest.TestCase):
    def test_after_a_body_poisoned_the_hub_lock_every_family_request_is_refused(self):
        door = Door(DOOR, options=("--fault-in", "app_state", "--log-family-counter"))
        self.addCleanup(door.close)
        self.assertEqual(family(door, {"op": "get"})[0], "resolved")
        _, (_, value) = door.call("app_state")
        self.assertIn("panicked", value["error"])
        for request in [{"op": "get"}, {"op": "approve"}, {"op": "learn_mail"}, 5]:
            self.assertEqual(family(door, request)[:2], ("rejected", POISONED))
        # The refused approve still raised the counter: the front ran before the body met the lock.
        self.assertEqual(family(door, {"op": "get"})[2], 1)


if __name__ == "__main__":
    DOOR = sys.argv.pop(1)
    unittest.main()
