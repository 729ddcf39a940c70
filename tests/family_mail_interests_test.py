"""Learning from observed mail, forgetting it, and checking it is still current, through the family ledger's test
program. Expected interests, digests and provenance are computed here with hashlib.

Usage: family_mail_interests_test.py build/tests/family_ledger
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from family_ledger_client import (LedgerCase, json_digest, new_data, read_bytes, read_ledger,  # noqa: E402
                                  sha256_hex, write_ledger)

PROGRAM = None
NOW = 1_900_000_000
SCOPE = "scope-a"


def message(mid, sender="Port News", preview="Weekly newsletter about shipping", account="acc1", **extra):
    m = {"id": mid, "source_account": account, "recipient": "owner@example.test", "sender": sender,
         "preview": preview}
    m.update(extra)
    return m


def orbit(messages, scope=SCOPE, observed_at=NOW, **changes):
    answer = {"schema": "velko.norvi.mail-orbit.v1", "availability": "READY", "observed_at": observed_at,
              "scope": scope, "messages": messages}
    answer.update(changes)
    return answer


def d(scope, topic):
    return sha256_hex(scope + ":" + topic)


def provenance(m, scope=SCOPE):
    return {"message_id": m["id"], "account_id": m["source_account"], "sender": m["sender"],
            "evidence": m["preview"], "scope": scope}


def job(jid, action, status, **extra):
    j = {"id": jid, "action": action, "payload": {}, "created_at": 1, "status": status}
    j.update(extra)
    return j


class LearnTest(LedgerCase):
    def learn(self, answer, now=NOW):
        return self.ledger.call({"call": "learn_mail_interests", "answer": answer, "now": now})

    def learned(self, answer, now=NOW):
        kind, value = self.learn(answer, now)
        self.assertEqual(kind, "resolved", value)
        return value["data"]

    def test_a_shipping_newsletter_gives_the_maritime_interest_its_project_and_memory(self):
        m = message("m1")
        data = self.learned(orbit([m]))
        digest = d(SCOPE, "maritime")
        self.assertEqual(data["interests"], [{
            "id": "interest-" + digest, "topic": "maritime", "label": "Maritime", "status": "INFERRED",
            "provenance": [provenance(m)]}])
        self.assertEqual(data["projects"], [{
            "id": "project-" + digest, "title": "Explore Maritime", "status": "IDEA",
            "interest_ids": ["interest-" + digest], "product_ids": [],
            "next_step": "Choose what you want to build or learn; this is an inferred idea.",
            "origin": "MAIL_INTEREST", "scope": SCOPE}])
        self.assertEqual(data["memories"], [{
            "id": "memory-" + digest, "kind": "MAIL_INTEREST", "interest_id": "interest-" + digest,
            "title": "Interest: Maritime", "text": "Inferred from Port News: Weekly newsletter about shipping",
            "provenance": provenance(m), "status": "INFERRED"}])
        self.assertEqual(data["messages"], [{
            "id": "m1", "source_account": "acc1", "recipient": "owner@example.test", "sender": "Port News",
            "preview": "Weekly newsletter about shipping", "digest": json_digest([SCOPE, "acc1", "m1", m])}])
        self.assertEqual((data["mail_scope"], data["mail_observed_at"], data["generation"]), (SCOPE, NOW, 1))
        self.assertEqual(read_ledger(self.root)["data"], data)

    def test_newsletter_markers_and_topic_keywords_are_plain_substrings_of_the_lowered_text(self):
        cases = [
            ("no marker, no list_unsubscribe", message("m", "Shop", "A sale of spare parts"), []),
            ("list_unsubscribe true, parts holds arts", message("m", "Shop", "A sale of spare parts",
                                                                 list_unsubscribe=True), ["arts"]),
            ("list_unsubscribe must be true itself", message("m", "Shop", "spare parts", list_unsubscribe="true"),
             []),
            ("marker in capitals", message("m", "Club", "Your WEEKLY DIGEST: Football and RECIPES"),
             ["food", "sports"]),
            ("marker in the sender", message("m", "Tradewinds", "hello"), ["maritime"]),
            ("dotted capital I lowers to i one code point at a time", message("m", "Lab", "SCİENCE digest"),
             ["science"]),
            ("several topics in table order", message("m", "AI newsletter", "gardens, travel and museums"),
             ["gardening", "travel", "arts"]),
        ]
        for name, m, topics in cases:
            with self.subTest(name):
                data = self.learned(orbit([m], scope="scope-" + name))
                self.assertEqual([i["topic"] for i in data["interests"]], topics)
                self.assertEqual(len(data["messages"]), 1)

    def test_messages_of_one_topic_share_one_interest_up_to_32_provenance_items(self):
        messages = [message("m%02d" % i, preview="newsletter %d about shipping" % i) for i in range(34)]
        messages.insert(1, message("m00", preview="newsletter again about shipping"))  # same message and account
        data = self.learned(orbit(messages))
        (interest,) = data["interests"]
        self.assertEqual([p["message_id"] for p in interest["provenance"]], ["m%02d" % i for i in range(32)])
        self.assertEqual(len(data["projects"]), 1)
        (memory,) = data["memories"]
        self.assertEqual(memory["text"], "Inferred from Port News: newsletter 33 about shipping")
        self.assertEqual(len(data["messages"]), 35)

    def test_learning_again_under_the_same_scope_replaces_the_messages_and_adds_provenance(self):
        self.learned(orbit([message("m1")]))
        data = self.learned(orbit([message("m2", preview="shipping digest")]))
        (interest,) = data["interests"]
        self.assertEqual([p["message_id"] for p in interest["provenance"]], ["m1", "m2"])
        self.assertEqual([m["id"] for m in data["messages"]], ["m2"])

    def test_the_policy_decides_the_memory_and_a_suppressed_topic_is_never_learned(self):
        data = new_data()
        data["policy"]["auto_memory"] = False
        data["suppressed_topics"] = ["maritime"]
        write_ledger(self.root, data)
        m = message("m1", preview="newsletter: shipping and football")
        learned = self.learned(orbit([m]))
        self.assertEqual([i["topic"] for i in learned["interests"]], ["sports"])
        self.assertEqual(learned["memories"], [])
        learned = self.learned(orbit([m], scope="scope-b"))
        self.assertEqual([i["topic"] for i in learned["interests"]], ["sports"])

    def test_stale_or_malformed_answers_are_unavailable_and_save_nothing(self):
        self.learned(orbit([message("m1")]))
        before = read_bytes(self.root)
        cases = [
            ("301 s old", orbit([], observed_at=NOW - 301)),
            ("31 s ahead", orbit([], observed_at=NOW + 31)),
            ("negative", orbit([], observed_at=-1)),
            ("a text", orbit([], observed_at=str(NOW))),
            ("absent", {k: v for k, v in orbit([]).items() if k != "observed_at"}),
            ("another schema", orbit([], schema="velko.norvi.mail-orbit.v2")),
            ("not READY", orbit([], availability="UNAVAILABLE")),
            ("messages not a list", orbit({})),
        ]
        for name, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.learn(answer), ("rejected", "FAMILY_MAIL_UNAVAILABLE"))
                self.assertEqual(read_bytes(self.root), before)
        self.assertEqual(self.learn(orbit([], scope="")), ("rejected", "FAMILY_ID_REQUIRED"))
        self.assertEqual(self.learn(orbit([message(str(i)) for i in range(501)])), ("rejected", "FAMILY_MAIL_LIMIT"))
        self.assertEqual(read_bytes(self.root), before)

    def test_the_edges_of_the_window_and_of_the_message_count_pass(self):
        self.assertEqual(self.learned(orbit([], observed_at=NOW - 300))["mail_observed_at"], NOW - 300)
        self.assertEqual(self.learned(orbit([], observed_at=NOW + 30))["mail_observed_at"], NOW + 30)
        self.assertEqual(self.learned(orbit([], observed_at=NOW + 29.75))["mail_observed_at"], NOW + 29)
        many = [message("m%03d" % i, preview="hello") for i in range(500)]
        self.assertEqual(len(self.learned(orbit(many))["messages"]), 500)

    def test_one_bad_message_fails_the_whole_learning(self):
        self.learned(orbit([message("m1")]))
        before = read_bytes(self.root)
        cases = [
            ("sender of 255 bytes", message("m2", sender="s" * 255), "FAMILY_INVALID_TEXT"),
            ("empty id", message(""), "FAMILY_ID_REQUIRED"),
            ("no source_account", {k: v for k, v in message("m2").items() if k != "source_account"},
             "FAMILY_STRING_REQUIRED"),
            ("bad recipient", message("m2", recipient="a b@c"), "FAMILY_INVALID_EMAIL"),
            ("preview of 513 bytes", message("m2", preview="p" * 513), "FAMILY_INVALID_TEXT"),
        ]
        for name, bad, code in cases:
            with self.subTest(name):
                self.assertEqual(self.learn(orbit([message("m0"), bad], scope="scope-b")), ("rejected", code))
                self.assertEqual(read_bytes(self.root), before)
        self.assertEqual(self.learned(orbit([message("m2", sender="")]))["messages"][0]["sender"], "")

    def test_a_new_scope_forgets_the_old_ones_records_and_invalidates_only_waiting_mail_jobs(self):
        data = self.learned(orbit([message("m1")]))
        data["interests"].append({"id": "mine", "topic": "t", "label": "Mine", "status": "USER",
                                  "provenance": [{"note": "by hand"}, {"message_id": "m1", "account_id": "acc1"},
                                                 {"scope": SCOPE}]})
        data["projects"].append({"id": "p-own", "title": "Own", "interest_ids": [data["interests"][0]["id"]]})
        data["queue"] = [job("j1", "JUNK", "AWAITING_REVIEW"), job("j2", "WRITE_EMAIL", "APPROVED_NEEDS_CONNECTOR"),
                         job("j3", "JUNK", "COMPLETED_MARLIT"), job("j4", "BLACKLIST", "COMPLETED_LOCAL"),
                         job("j5", "JUNK", "CANCELLED"), job("j6", "CALENDAR_EVENT", "AWAITING_REVIEW")]
        write_ledger(self.root, data)
        after = self.learned(orbit([message("n1", preview="garden digest")], scope="scope-b"))
        self.assertEqual([(i["id"], i["status"]) for i in after["interests"]],
                         [("mine", "USER"), ("interest-" + d("scope-b", "gardening"), "INFERRED")])
        self.assertEqual(after["interests"][0]["provenance"], [{"note": "by hand"}])
        self.assertEqual([p["id"] for p in after["projects"]], ["p-own", "project-" + d("scope-b", "gardening")])
        self.assertEqual(after["projects"][0]["interest_ids"], [data["interests"][0]["id"]])
        self.assertEqual([m["id"] for m in after["memories"]], ["memory-" + d("scope-b", "gardening")])
        self.assertEqual([j["status"] for j in after["queue"]],
                         ["INVALID_SCOPE", "INVALID_SCOPE", "COMPLETED_MARLIT", "COMPLETED_LOCAL", "CANCELLED",
                          "AWAITING_REVIEW"])


class InvalidateTest(LedgerCase):
    def test_without_a_scope_nothing_is_saved(self):
        self.assertEqual(self.ledger.ok({"call": "invalidate_mail_scope"})["data"]["generation"], 0)
        self.assertEqual(sorted(os.listdir(self.root)), [".family.lock"])

    def test_forgets_the_scope_and_marks_only_mail_jobs_that_have_not_run(self):
        data = new_data()
        data.update(mail_scope=SCOPE, mail_observed_at=NOW, messages=[{"id": "m1"}])
        data["interests"] = [
            {"id": "i1", "status": "INFERRED", "provenance": []},
            {"id": "i2", "status": "USER", "provenance": [{"account_id": "a"}, {"evidence": "kept"}]},
            {"id": "i3", "provenance": [{"message_id": "m1"}]}]
        data["memories"] = [{"id": "mem1", "kind": "MAIL_INTEREST"}, {"id": "mem2", "kind": "NOTE"}]
        data["projects"] = [{"id": "p1", "origin": "MAIL_INTEREST"}, {"id": "p2", "interest_ids": ["i1"]}]
        data["accounts"] = [{"id": "a1"}]
        data["suppressed_topics"] = ["food"]
        data["queue"] = [job("j1", "JUNK", "AWAITING_REVIEW"), job("j2", "AUTO_REPLY", "APPROVED_NEEDS_CONNECTOR"),
                         job("j3", "JUNK", "COMPLETED_MARLIT", receipt={"body": {}}),
                         job("j4", "BLACKLIST", "COMPLETED_LOCAL"), job("j5", "WRITE_EMAIL", "CANCELLED"),
                         job("j6", "MOBILE_SYNC", "AWAITING_REVIEW"), job("j7", "JUNK", "INVALID_SCOPE")]
        write_ledger(self.root, data)
        after = self.ledger.ok({"call": "invalidate_mail_scope"})["data"]
        self.assertEqual((after["mail_scope"], after["mail_observed_at"], after["messages"], after["generation"]),
                         (None, None, [], 1))
        self.assertEqual(after["interests"], [{"id": "i2", "status": "USER", "provenance": [{"evidence": "kept"}]},
                                              {"id": "i3", "provenance": [{"message_id": "m1"}]}])
        self.assertEqual([m["id"] for m in after["memories"]], ["mem2"])
        self.assertEqual(after["projects"], [{"id": "p2", "interest_ids": ["i1"]}])
        self.assertEqual((after["accounts"], after["suppressed_topics"]), ([{"id": "a1"}], ["food"]))
        self.assertEqual([j["status"] for j in after["queue"]],
                         ["INVALID_SCOPE", "INVALID_SCOPE", "COMPLETED_MARLIT", "COMPLETED_LOCAL", "CANCELLED",
                          "AWAITING_REVIEW", "INVALID_SCOPE"])
        self.assertEqual(after["queue"][2]["receipt"], {"body": {}})


class RefreshTest(LedgerCase):
    def setUp(self):
        super().setUp()
        self.messages = [message("m1"), message("m2", preview="hello", extra_field=[1, 2])]
        self.ledger.ok({"call": "learn_mail_interests", "answer": orbit(self.messages), "now": NOW})
        self.before = read_bytes(self.root)

    def refresh(self, answer, now=NOW + 10):
        return self.ledger.call({"call": "refresh_observed_mail", "answer": answer, "now": now})

    def test_the_same_answer_is_current_and_nothing_is_written(self):
        self.assertEqual(self.refresh(orbit(self.messages)), ("resolved", {}))
        self.assertEqual(self.refresh(orbit(list(reversed(self.messages)), observed_at=NOW + 1), now=NOW + 301),
                         ("resolved", {}))
        self.assertEqual(read_bytes(self.root), self.before)

    def test_changed_missing_or_stale_mail_is_refused(self):
        changed = [self.messages[0], dict(self.messages[1], preview="changed")]
        other_field = [self.messages[0], dict(self.messages[1], extra_field=[1])]
        cases = [
            ("one preview changed", self.refresh(orbit(changed)), "FAMILY_MESSAGE_CHANGED"),
            ("a field the ledger does not keep changed", self.refresh(orbit(other_field)), "FAMILY_MESSAGE_CHANGED"),
            ("one message removed", self.refresh(orbit(self.messages[:1])), "FAMILY_MESSAGE_CHANGED"),
            ("one message added", self.refresh(orbit(self.messages + [message("m3")])), "FAMILY_MESSAGE_CHANGED"),
            ("301 s later", self.refresh(orbit(self.messages), now=NOW + 301), "FAMILY_MAIL_STALE"),
            ("another scope", self.refresh(orbit(self.messages, scope="scope-b")), "FAMILY_MAIL_STALE"),
            ("unavailable", self.refresh({"availability": "UNAVAILABLE"}), "FAMILY_MAIL_STALE"),
            ("messages not a list", self.refresh(orbit(None)), "FAMILY_MAIL_UNAVAILABLE"),
            ("an empty id", self.refresh(orbit([self.messages[0], message("")])), "FAMILY_ID_REQUIRED"),
        ]
        for name, answer, code in cases:
            with self.subTest(name):
                self.assertEqual(answer, ("rejected", code))
        self.assertEqual(read_bytes(self.root), self.before)


def main():
    global PROGRAM
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    LedgerCase.program = PROGRAM
    unittest.main(verbosity=1)


if __name__ == "__main__":
    main()
