#!/usr/bin/env python3
"""The command norvi_family through the test door: its front (window, counters, the held hub lock), where the
ledger lives, and mail work against the fake hub program on 127.0.0.1:7433 (plan, approval, dispatch, cancel,
the policy sync and the hub's failures).

usage: family_door_test.py DOOR FAKE_TARVE SEED_FILE
"""
import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_door_test  # noqa: E402
from door_client import Door  # noqa: E402
from family_ledger_client import approval_token  # noqa: E402
from hub_door_test import complete_core, own_network_namespace  # noqa: E402

DOOR = None
HUB_URL = "http://127.0.0.1:7433"
# The orbit's messages: a shipping newsletter and a personal note.
MESSAGE_LIST = [
    {"sender": "Port News", "preview": "Weekly newsletter about shipping", "recipient": "news@port.test",
     "list_unsubscribe": True},
    {"sender": "Ana", "preview": "Dinner on Friday?", "recipient": "ana@example.test"},
]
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


def mail_work(entries):
    """The mail work requests among logged hub requests, as sent."""
    return [json.loads(e["body"]) for e in entries if e["endpoint"] == "mail_work"]


class MailCase(unittest.TestCase):
    """A door paired with the fake hub, whose orbit holds MESSAGE_LIST."""

    def setUp(self):
        self.hub = hub_door_test.Hub()
        self.addCleanup(self.hub.stop)
        self.script({})
        self.door = Door(DOOR)
        self.addCleanup(self.door.close)
        complete_core(self.door)
        _, (_, asked) = self.door.call("ask_tarve", {"url": HUB_URL})
        _, (_, paired) = self.door.call("pair", {"url": HUB_URL, "fingerprint": asked["fingerprint"]})
        self.assertEqual(paired["ok"], True, paired)
        self.hub.write("pairing.json", {"decision": "APPROVED"})
        _, (_, polled) = self.door.call("poll_pairing")
        self.assertEqual(polled, {"conn": "Connected", "ok": True})
        self.hub.remove("pairing.json")
        with open(os.path.join(self.door.home, ".local", "share", "org.velko.norvi.lite", "device.json")) as f:
            self.device_id = json.load(f)["device_id"]

    def script(self, knobs):
        self.hub.write("mail.json", {"message_list": MESSAGE_LIST, "knobs": knobs})

    def family(self, request):
        _, answer = self.door.call("norvi_family", {"request": request})
        return answer

    def ok(self, request):
        kind, value = self.family(request)
        self.assertEqual(kind, "resolved", "%s: %s" % (request.get("op"), value))
        return value

    def gen(self):
        return self.ok({"op": "get"})["data"]["generation"]

    def change(self, op, **fields):
        return self.family(dict({"op": op, "expected_generation": self.gen()}, **fields))

    def learn(self):
        data = self.ok({"op": "learn_mail"})["data"]
        self.assertEqual([(i["label"], i["status"]) for i in data["interests"]], [("Maritime", "INFERRED")])
        (newsletter,) = [m for m in data["messages"] if m["sender"] == "Port News"]
        return newsletter

    def queue(self, action, message, payload=None):
        kind, value = self.change("queue", action=action, account_id=message["source_account"],
                                  message_id=message["id"], payload=payload or {})
        self.assertEqual(kind, "resolved", value)
        return value

    def job(self, job_id):
        (job,) = [j for j in self.ok({"op": "get"})["data"]["queue"] if j["id"] == job_id]
        return job


class MailWorkTest(MailCase):
    def test_junk_is_planned_approved_and_dispatched_to_a_completed_job_with_its_receipt(self):
        newsletter = self.learn()
        mark = self.hub.mark()
        reply = self.queue("JUNK", newsletter)
        (plan,) = mail_work(self.hub.since(mark))
        self.assertEqual(plan, {"account_id": newsletter["source_account"], "action": "move_junk",
                                "message_id": newsletter["id"], "op": "plan", "payload": {}})
        job = reply["queued"]
        self.assertRegex(job["intent_id"], "^[0-9a-f]{64}$")
        first = {k: v for k, v in job.items() if k not in ("intent_id", "plan_hash", "review_plan")}
        self.assertNotEqual(job["approval_token"], approval_token(first, self.device_id))
        self.assertEqual(job["approval_token"], approval_token(job, self.device_id))

        mark = self.hub.mark()
        self.assertEqual(self.change("approve", id=job["id"], token=job["approval_token"])[0], "resolved")
        approve, dispatch = mail_work(self.hub.since(mark))
        self.assertEqual(sorted(approve), ["intent_id", "nonce", "op", "plan_hash"])
        self.assertEqual((approve["op"], approve["intent_id"], approve["plan_hash"]),
                         ("approve", job["intent_id"], job["plan_hash"]))
        self.assertRegex(approve["nonce"], "^native-mail-review-[0-9a-f]{48}$")
        self.assertEqual(dispatch, {"intent_id": job["intent_id"], "op": "dispatch"})
        done = self.job(job["id"])
        self.assertEqual((done["status"], done["execution_status"], done["retry_available"]),
                         ("COMPLETED_MARLIT", "COMPLETED", False))
        self.assertEqual(done["receipt"]["body"]["execution_receipt"]["body"]["schema"],
                         "velko.norvi.mail-execution-receipt.v1")

    def test_a_pending_receipt_is_retried_with_a_dispatch_alone(self):
        newsletter = self.learn()
        job = self.queue("JUNK", newsletter)["queued"]
        self.script({"dispatch_state": "RECEIPT_PENDING"})
        self.change("approve", id=job["id"], token=job["approval_token"])
        pending = self.job(job["id"])
        self.assertEqual((pending["status"], pending["execution_status"], pending["retry_available"]),
                         ("APPROVED_NEEDS_CONNECTOR", "RECEIPT_PENDING", True))
        self.script({})
        mark = self.hub.mark()
        self.assertEqual(self.change("retry", id=job["id"])[0], "resolved")
        self.assertEqual([w["op"] for w in mail_work(self.hub.since(mark))], ["dispatch"])
        self.assertEqual(self.job(job["id"])["status"], "COMPLETED_MARLIT")

    def test_a_refused_dispatch_holds_the_job(self):
        job = self.queue("JUNK", self.learn())["queued"]
        self.script({"refuse": ["dispatch"]})
        self.change("approve", id=job["id"], token=job["approval_token"])
        held = self.job(job["id"])
        self.assertEqual((held["status"], held["execution_status"], held["retry_available"]),
                         ("APPROVED_NEEDS_CONNECTOR", "HOLD", False))
        self.assertEqual(held["last_code"], "REFUSED: MAIL_WORK_REFUSED")

    def test_cancel_withdraws_the_intent_and_a_refused_cancel_saves_nothing(self):
        newsletter = self.learn()
        job = self.queue("JUNK", newsletter)["queued"]
        self.script({"refuse": ["cancel"]})
        generation = self.gen()
        self.assertEqual(self.change("cancel", id=job["id"]), ("rejected", "REFUSED: MAIL_WORK_REFUSED"))
        self.assertEqual(self.gen(), generation)
        self.script({})
        mark = self.hub.mark()
        self.assertEqual(self.change("cancel", id=job["id"])[0], "resolved")
        self.assertEqual(mail_work(self.hub.since(mark)), [{"intent_id": job["intent_id"], "op": "cancel"}])
        self.assertEqual((self.job(job["id"])["status"], self.job(job["id"])["retry_available"]), ("CANCELLED", False))

    def test_approving_a_blacklist_commits_the_policy_at_the_hub(self):
        newsletter = self.learn()
        mark = self.hub.mark()
        job = self.queue("BLACKLIST", newsletter)["queued"]
        self.assertEqual(mail_work(self.hub.since(mark)), [])  # no plan: blocking a sender is local
        mark = self.hub.mark()
        kind, reply = self.change("approve", id=job["id"], token=job["approval_token"])
        self.assertEqual(kind, "resolved", reply)
        self.assertEqual(reply["policy_sync"]["status"], "TARVE_COMMITTED")
        status, put = mail_work(self.hub.since(mark))
        self.assertEqual(status, {"op": "status"})
        self.assertEqual(put["rules"]["blacklist"], ["news@port.test"])
        self.assertEqual(put["expected_revision"], "hub-policy-1")
        self.assertEqual(reply["policy_sync"]["evidence"]["data"]["policy"], put["rules"])
        self.assertRegex(put["rules"]["revision"], "^family-policy-[0-9a-f]{48}$")
        self.assertRegex(put["nonce"], "^native-policy-review-[0-9a-f]{48}$")
        self.assertEqual(reply["data"]["policy"]["blacklist"], ["news@port.test"])


class HubFailureTest(MailCase):
    def test_a_refused_plan_keeps_the_job_with_the_hubs_reason(self):
        newsletter = self.learn()
        self.script({"refuse": ["plan"]})
        reply = self.queue("JUNK", newsletter)
        self.assertEqual(reply["connector_hold"], "REFUSED: MAIL_WORK_REFUSED")
        self.assertNotIn("intent_id", reply["queued"])
        self.assertEqual(self.job(reply["queued"]["id"])["status"], "AWAITING_REVIEW")

    def test_an_odd_hub_policy_holds_the_sync_and_the_next_hub_command_works(self):
        self.script({"policy_shape": 5})
        kind, reply = self.change("policy_put", policy={
            "auto_reply": False, "auto_junk": True, "auto_memory": True, "calendar_sync": False,
            "mobile_sync": False, "reply_template": "", "blacklist": []})
        self.assertEqual(kind, "resolved", reply)
        self.assertEqual(reply["policy_sync"]["status"], "HOLD")
        self.assertEqual(reply["data"]["policy"]["auto_junk"], True)
        _, (kind, state) = self.door.call("app_state")
        self.assertEqual((kind, state["conn"]), ("resolved", "Connected"))
        self.assertEqual(self.family({"op": "get"})[0], "resolved")

    def assert_hub_lock_serves(self):
        _, (kind, state) = self.door.call("app_state")
        self.assertEqual((kind, state.get("conn")), ("resolved", "Connected"), state)
        self.assertEqual(self.family({"op": "get"})[0], "resolved")

    def test_hostile_canonical_texts_are_refused_under_the_hub_lock_which_still_serves(self):
        policy = {"auto_reply": False, "auto_junk": True, "auto_memory": False, "calendar_sync": False,
                  "mobile_sync": False, "reply_template": "", "blacklist": []}
        newsletter = self.learn()
        # The orbit's attested text, nested far past the strict reader's bound (3 MB, under the 4 MiB cap) or
        # with a repeated key: the policy sync's status call stops at the orbit.
        for canonical in ["[" * 1500000 + "]" * 1500000, '{"a":1,"a":2}']:
            with self.subTest(canonical=canonical[:8]):
                self.script({"canonical": canonical})
                kind, reply = self.change("policy_put", policy=policy)
                self.assertEqual(kind, "resolved", reply)
                self.assertEqual(reply["policy_sync"], {"status": "HOLD", "error": "REFUSED: MAIL_CANONICAL_INVALID"})
                self.assert_hub_lock_serves()
        # The planned message's own canonical text, likewise (the ledger learnt the message as the hub shows it):
        # the plan is refused and the job waits for review.
        for text in ["[" * 1000000 + "]" * 1000000, '{"id":"a","id":"a"}']:
            with self.subTest(message_canonical=text[:8]):
                self.script({"message_canonical": text})
                newsletter = self.learn()
                reply = self.queue("JUNK", newsletter)
                self.assertEqual(reply["connector_hold"], "REFUSED: MAIL_MESSAGE_CANONICAL_INVALID")
                self.assertNotIn("intent_id", reply["queued"])
                self.assertEqual(self.job(reply["queued"]["id"])["status"], "AWAITING_REVIEW")
                self.assert_hub_lock_serves()
        # With honest answers again the same calls go through.
        self.script({})
        newsletter = self.learn()
        self.assertEqual(self.change("policy_put", policy=policy)[1]["policy_sync"]["status"], "TARVE_COMMITTED")
        self.assertRegex(self.queue("JUNK", newsletter)["queued"]["intent_id"], "^[0-9a-f]{64}$")

    def test_with_the_hub_gone_mail_work_is_stale_and_the_policy_sync_holds(self):
        newsletter = self.learn()
        self.hub.stop()
        self.assertEqual(self.change("queue", action="JUNK", account_id=newsletter["source_account"],
                                     message_id=newsletter["id"], payload={}), ("rejected", "FAMILY_MAIL_STALE"))
        kind, reply = self.change("policy_put", policy={
            "auto_reply": False, "auto_junk": False, "auto_memory": False, "calendar_sync": False,
            "mobile_sync": False, "reply_template": "", "blacklist": []})
        self.assertEqual((kind, reply["policy_sync"]["status"]), ("resolved", "HOLD"))
        self.assertTrue(reply["policy_sync"]["error"].startswith("TARVE_OFFLINE"), reply["policy_sync"])
        self.assertEqual(reply["data"]["policy"]["auto_memory"], False)
        self.assertEqual(self.family({"op": "learn_mail"}), ("rejected", "FAMILY_MAIL_UNAVAILABLE"))
        data = self.ok({"op": "get"})["data"]
        self.assertEqual((data["mail_scope"], data["messages"], data["interests"]), (None, [], []))


class UnpairedTest(unittest.TestCase):
    def test_policy_put_saves_and_holds_its_sync_without_a_hub(self):
        door = Door(DOOR)
        self.addCleanup(door.close)
        _, (kind, reply) = door.call("norvi_family", {"request": {"op": "policy_put", "expected_generation": 0, "policy": {
            "auto_reply": True, "auto_junk": False, "auto_memory": True, "calendar_sync": False, "mobile_sync": False,
            "reply_template": "Away", "blacklist": ["x@y.test"]}}})
        self.assertEqual(kind, "resolved", reply)
        self.assertEqual(reply["policy_sync"]["status"], "HOLD")
        self.assertIsInstance(reply["policy_sync"]["error"], str)
        self.assertEqual((reply["data"]["generation"], reply["data"]["policy"]["reply_template"]), (1, "Away"))


if __name__ == "__main__":
    own_network_namespace()
    DOOR, hub_door_test.FAKE, hub_door_test.SEED = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
