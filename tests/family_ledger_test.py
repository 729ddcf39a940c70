"""The family ledger end to end through its test program: the store, the request frame, the records, the review
queue and the hub intent bookkeeping (the exports are family_ledger_export_test.py).

Usage: family_ledger_test.py build/tests/family_ledger
"""
import hashlib
import json
import os
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from family_ledger_client import (OWNER, MAX_BYTES, LedgerCase, approval_token, compact,  # noqa: E402
                                  fresh_mail, json_digest, new_data, owner_tag, private_dir, read_bytes,
                                  read_ledger, run_once, write_ledger, write_raw)

PROGRAM = None


class StoreTest(LedgerCase):
    def test_a_fresh_folder_reads_the_new_ledger_and_makes_only_the_lock_file(self):
        data = self.ledger.ok({"op": "get"})["data"]
        self.assertEqual(data, new_data())
        self.assertEqual(sorted(os.listdir(self.root)), [".family.lock"])
        st = os.lstat(os.path.join(self.root, ".family.lock"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_size), (0o600, 0))

    def test_the_first_save_writes_generation_one_compact_sorted_and_bound_to_the_owner(self):
        reply = self.ok("account_put", account={"address": "a@b", "category": "WORK", "name": "", "provider": ""})
        self.assertEqual(reply["data"]["generation"], 1)
        raw = read_bytes(self.root)
        doc = json.loads(raw)
        self.assertEqual(raw, compact(doc).encode())
        self.assertTrue(raw.startswith(b'{"data":{"accounts":'))
        self.assertEqual(list(doc), ["data", "owner"])
        self.assertEqual(doc["owner"], hashlib.sha256(b"VELKO.NORVI/family/v1\x00" + OWNER.encode()).hexdigest())
        self.assertEqual(doc["data"], reply["data"])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "family.json")).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.root)), [".family.lock", "family.json"])

    def test_unreadable_ledgers_are_refused_and_left_byte_identical(self):
        def with_data(**changes):
            data = new_data()
            data.update(changes)
            return compact({"data": data, "owner": owner_tag()}).encode()
        no_provenance = new_data()
        no_provenance["interests"] = [{"id": "i1", "topic": "t"}]
        cases = [
            ("generation 2.0", with_data(generation=2.0), "FAMILY_OWNER_OR_SCHEMA"),
            ("generation -1", with_data(generation=-1), "FAMILY_OWNER_OR_SCHEMA"),
            ("generation text", with_data(generation="1"), "FAMILY_OWNER_OR_SCHEMA"),
            ("generation 1e3", with_data().replace(b'"generation":0', b'"generation":1e3'), "FAMILY_OWNER_OR_SCHEMA"),
            ("another schema", with_data(schema="velko.norvi.family.v2"), "FAMILY_OWNER_OR_SCHEMA"),
            ("another identity", compact({"data": new_data(), "owner": owner_tag("dev-other")}).encode(),
             "FAMILY_OWNER_OR_SCHEMA"),
            ("not an object", b"[]", "FAMILY_OWNER_OR_SCHEMA"),
            ("interest without provenance", compact({"data": no_provenance, "owner": owner_tag()}).encode(),
             "FAMILY_CORRUPT"),
            ("collection missing", with_data().replace(b'"mobile":[],', b""), "FAMILY_CORRUPT"),
            ("entry not an object", with_data(events=[1]), "FAMILY_CORRUPT"),
            ("policy not an object", with_data(policy=[]), "FAMILY_CORRUPT"),
            ("2001 entries", with_data(memories=[{}] * 2001), "FAMILY_CORRUPT"),
            ("duplicate key", with_data().replace(b'"events":[]', b'"events":[],"events":[]'), "FAMILY_CORRUPT"),
            ("not JSON", b'{"data":', "FAMILY_CORRUPT"),
        ]
        for name, raw, code in cases:
            with self.subTest(name):
                write_raw(self.root, raw)
                self.assertEqual(self.ledger.code({"op": "get"}), code)
                self.assertEqual(self.ledger.code({"op": "policy_put", "expected_generation": 0}), code)
                self.assertEqual(read_bytes(self.root), raw)

    def test_the_largest_generation_loads_and_cannot_be_raised(self):
        data = new_data()
        data["generation"] = 18446744073709551615
        write_ledger(self.root, data)
        before = read_bytes(self.root)
        self.assertEqual(self.gen(), 18446744073709551615)
        self.assertEqual(self.refused("account_remove", id="x"), "FAMILY_GENERATION")
        self.assert_unchanged(before)

    def test_the_size_bound_is_four_mebibytes_checked_before_reading(self):
        data = new_data()
        data["generation"] = 9
        data["pad"] = ""
        base = len(compact({"data": data, "owner": owner_tag()}).encode())
        data["pad"] = "x" * (MAX_BYTES - base)
        write_ledger(self.root, data)
        self.assertEqual(len(read_bytes(self.root)), MAX_BYTES)
        self.assertEqual(self.ledger.ok({"op": "get"})["data"]["pad"], data["pad"])
        # Saving it again would take one byte more (generation 10): the encoded ledger is refused.
        self.assertEqual(self.refused("account_remove", id="x"), "FAMILY_LIMIT")
        data["pad"] += "x"
        write_ledger(self.root, data)
        self.assertEqual(len(read_bytes(self.root)), MAX_BYTES + 1)
        self.assertEqual(self.ledger.code({"op": "get"}), "FAMILY_UNSAFE_FILE")

    def test_unknown_keys_are_dropped_at_the_top_and_kept_inside_data(self):
        data = new_data()
        data["kept"] = {"b": 1, "a": [2.5]}
        write_ledger(self.root, data, extra={"zz": 1})
        self.ok("account_remove", id="nothing")
        doc = read_ledger(self.root)
        self.assertEqual(list(doc), ["data", "owner"])
        self.assertEqual(doc["data"]["kept"], {"a": [2.5], "b": 1})
        self.assertEqual(doc["data"]["generation"], 1)

    def test_unsafe_files_and_folders(self):
        self.ok("account_remove", id="x")
        lock = os.path.join(self.root, ".family.lock")
        ledger = os.path.join(self.root, "family.json")
        elsewhere = private_dir()
        try:
            def symlink_ledger():
                shutil.copy(ledger, os.path.join(elsewhere, "family.json"))
                os.unlink(ledger)
                os.symlink(os.path.join(elsewhere, "family.json"), ledger)

            def symlink_lock():
                os.unlink(lock)
                open(os.path.join(elsewhere, "lock"), "w").close()
                os.symlink(os.path.join(elsewhere, "lock"), lock)

            cases = [
                ("ledger symlink", symlink_ledger, "FAMILY_UNSAFE_FILE"),
                ("ledger two links", lambda: os.link(ledger, os.path.join(elsewhere, "hard")), "FAMILY_UNSAFE_FILE"),
                ("ledger 0644", lambda: os.chmod(ledger, 0o644), "FAMILY_UNSAFE_FILE"),
                ("lock symlink", symlink_lock, "FAMILY_UNSAFE_FILE"),
                ("lock 0644", lambda: os.chmod(lock, 0o644), "FAMILY_UNSAFE_FILE"),
                ("lock two links", lambda: os.link(lock, os.path.join(elsewhere, "lock2")), "FAMILY_UNSAFE_FILE"),
                ("lock a folder", lambda: (os.unlink(lock), os.mkdir(lock, 0o700)), "FAMILY_UNSAFE_FILE"),
                ("folder 0750", lambda: os.chmod(self.root, 0o750), "FAMILY_UNSAFE_ROOT"),
            ]
            if os.geteuid() == 0:  # only root can give a file away
                cases += [
                    ("ledger of another user", lambda: os.chown(ledger, 65534, 65534), "FAMILY_UNSAFE_FILE"),
                    ("lock of another user", lambda: os.chown(lock, 65534, 65534), "FAMILY_UNSAFE_FILE"),
                    ("folder of another user", lambda: os.chown(self.root, 65534, 65534), "FAMILY_UNSAFE_ROOT"),
                ]
            saved = read_bytes(self.root)
            for name, damage, code in cases:
                with self.subTest(name):
                    damage()
                    self.assertEqual(run_once(PROGRAM, self.root, {"op": "get"}), ("rejected", code))
                    # Repair for the next row.
                    os.chmod(self.root, 0o700)
                    if os.geteuid() == 0:
                        os.chown(self.root, 0, 0)
                    for path in (ledger, lock):
                        if os.path.isdir(path) and not os.path.islink(path):
                            os.rmdir(path)
                        elif os.path.lexists(path):
                            os.unlink(path)
                    for extra in os.listdir(elsewhere):
                        os.unlink(os.path.join(elsewhere, extra))
                    write_raw(self.root, saved)
                    self.assertEqual(run_once(PROGRAM, self.root, {"op": "get"})[0], "resolved")
        finally:
            shutil.rmtree(elsewhere, ignore_errors=True)

    def test_folder_paths(self):
        outer = private_dir()
        try:
            inner = os.path.join(outer, "b")
            os.mkdir(inner, 0o700)
            os.symlink(inner, os.path.join(outer, "link"))
            run_once(PROGRAM, inner, {"op": "account_remove", "id": "x", "expected_generation": 0})
            cases = [
                (outer + "/./b", ("resolved", 1)),
                (outer + "//b/", ("resolved", 1)),
                (outer + "/link", ("rejected", "FAMILY_UNSAFE_ROOT")),
                (outer + "/missing", ("rejected", "FAMILY_UNSAFE_ROOT")),
                (outer + "/b/../b", ("rejected", "FAMILY_PATH")),
                ("relative/b", ("rejected", "FAMILY_PATH")),
            ]
            for path, expected in cases:
                with self.subTest(path):
                    kind, value = run_once(PROGRAM, path, {"op": "get"})
                    if kind == "resolved":
                        value = value["data"]["generation"]
                    self.assertEqual((kind, value), expected)
        finally:
            shutil.rmtree(outer, ignore_errors=True)

    def test_rebind_carries_the_data_to_another_identity(self):
        data = new_data()
        data["generation"] = 7
        data["kept"] = True
        source = compact({"data": data, "owner": owner_tag("dev-free"), "top": 1})
        rebound = self.ledger.ok({"call": "rebind_ledger", "bytes": source, "source": "dev-free",
                                  "destination": OWNER})
        self.assertEqual(rebound, compact({"data": data, "owner": owner_tag(OWNER)}))
        for name, raw, source_id, code in [
            ("another source", source, "dev-other", "FAMILY_OWNER_OR_SCHEMA"),
            ("not JSON", "{", "dev-free", "FAMILY_CORRUPT"),
            ("too large", source + " " * (MAX_BYTES - len(source) + 1), "dev-free", "FAMILY_LIMIT"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.ledger.code({"call": "rebind_ledger", "bytes": raw, "source": source_id,
                                                   "destination": OWNER}), code)
        self.assertEqual(os.listdir(self.root), [])  # rebinding writes nothing and takes no lock


class FrameTest(LedgerCase):
    def test_request_frame(self):
        self.ok("account_remove", id="x")
        self.ok("account_remove", id="x")
        self.ok("account_remove", id="x")
        before = read_bytes(self.root)
        cases = [
            ({"op": "get", "extra": 1}, "FAMILY_UNKNOWN_FIELD"),
            ([1], "FAMILY_OBJECT_REQUIRED"),
            ({"op": 3, "expected_generation": 3}, "FAMILY_OP"),
            ({"op": "nothing", "expected_generation": 3}, "FAMILY_OP"),
            ({"op": "GET", "expected_generation": 3}, "FAMILY_OP"),
            ({"op": "nothing", "expected_generation": 2}, "FAMILY_STALE_GENERATION"),
            ({"op": "account_remove", "id": "x"}, "FAMILY_STALE_GENERATION"),
            ({"op": "account_remove", "id": "x", "expected_generation": 3.0}, "FAMILY_STALE_GENERATION"),
            ({"op": "account_remove", "id": "x", "expected_generation": "3"}, "FAMILY_STALE_GENERATION"),
            ({"op": "account_remove", "id": "", "expected_generation": 3}, "FAMILY_ID_REQUIRED"),
            ({"op": "retry", "id": "none", "expected_generation": 3}, "FAMILY_JOB"),
            ({"op": "retry", "id": "none", "token": "t", "expected_generation": 3}, "FAMILY_UNKNOWN_FIELD"),
        ]
        for request, code in cases:
            with self.subTest(request=request):
                self.assertEqual(self.ledger.code(request), code)
        for op in ("get", "calendar_export", "mobile_export"):
            self.assertEqual(self.ledger.ok({"op": op})["data"]["generation"], 3)
        self.assertEqual(self.ledger.code('{"op":"get","op":"get"}'), "TEST_LINE_NOT_JSON")
        self.assert_unchanged(before)

    def test_an_exception_inside_an_operation_breaks_the_mutex_and_a_refusal_never_does(self):
        for _ in range(3):
            self.assertEqual(self.ledger.code({"op": "nothing", "expected_generation": 0}), "FAMILY_OP")
        self.assertEqual(self.ledger.ok({"op": "get"})["data"]["generation"], 0)
        queued = self.ok("queue", action="MOBILE_SYNC", payload={"note": "n"})["queued"]
        cancel = {"op": "cancel", "id": queued["id"], "expected_generation": 1}
        self.assertEqual(self.ledger.code({"call": "cancel_job", "request": cancel, "hub": "throw"}),
                         "FAMILY_REQUEST_FAILED")
        for request in ({"op": "get"}, {"op": "calendar_export"},
                        {"call": "cancel_job", "request": cancel, "hub": {}}):
            self.assertEqual(self.ledger.code(request), "FAMILY_LOCK")
        self.assertEqual(read_ledger(self.root)["data"]["queue"][0]["status"], "AWAITING_REVIEW")
        self.restart()  # a new process starts with a whole mutex
        self.assertEqual(self.gen(), 1)


class RecordsTest(LedgerCase):
    def account(self, **fields):
        account = {"address": "a@b", "category": "WORK", "name": "Home", "provider": "mail"}
        account.update(fields)
        return account

    def test_accounts(self):
        first = self.ok("account_put", account=self.account(id="acc-1"))["data"]["accounts"]
        self.assertEqual(first, [{"address": "a@b", "category": "WORK", "id": "acc-1", "name": "Home",
                                  "provider": "mail", "status": "CONFIGURATION_ONLY"}])
        self.ok("account_put", account=self.account(id="acc-1", name="Renamed"))
        new = self.ok("account_put", account=self.account(address="A@b"))["data"]["accounts"][1]
        self.assertRegex(new["id"], "^account-[0-9a-f]{48}$")
        before = read_bytes(self.root)
        cases = [
            (self.account(id="acc-2"), "FAMILY_DUPLICATE_ACCOUNT"),
            (self.account(category="work"), "FAMILY_CATEGORY"),
            (self.account(category="W" * 21), "FAMILY_INVALID_TEXT"),
            (self.account(address="a b@c"), "FAMILY_INVALID_EMAIL"),
            (self.account(address="x@y", name="n" * 101), "FAMILY_INVALID_TEXT"),
            (self.account(address="x@y", provider="p\tq"), "FAMILY_INVALID_TEXT"),
            (self.account(address="x@y", id=""), "FAMILY_ID_REQUIRED"),
            (self.account(status="X"), "FAMILY_UNKNOWN_FIELD"),
            ("nope", "FAMILY_OBJECT_REQUIRED"),
        ]
        for account, code in cases:
            with self.subTest(account=account):
                self.assertEqual(self.refused("account_put", account=account), code)
        self.assert_unchanged(before)
        self.assertEqual(self.ok("account_remove", id="acc-1")["data"]["accounts"], [new])
        self.assertEqual(self.ok("account_remove", id="acc-1")["data"]["generation"], 5)

    def test_projects_and_their_interests_and_products(self):
        self.ok("interest_put", interest={"id": "i1", "topic": "bikes", "label": "Bikes"})
        project = {"id": "p1", "title": "T", "interest_ids": ["i1"], "product_ids": [], "next_step": "a\nb",
                   "status": "IDEA"}
        self.assertEqual(self.ok("project_put", project=project)["data"]["projects"], [project])
        before = read_bytes(self.root)
        for changes, code in [
            ({"interest_ids": ["i2"]}, "FAMILY_UNKNOWN_INTEREST"),
            ({"product_ids": ["prod"]}, "FAMILY_UNKNOWN_PRODUCT"),
            ({"status": "active"}, "FAMILY_PROJECT_STATUS"),
            ({"interest_ids": ["x"] * 101}, "FAMILY_LIMIT"),
            ({"interest_ids": [1]}, "FAMILY_STRING_REQUIRED"),
            ({"interest_ids": "i1"}, "FAMILY_ARRAY_REQUIRED"),
            ({"next_step": "x" * 4097}, "FAMILY_INVALID_TEXT"),
            ({"next_step": "a\r\nb"}, "FAMILY_INVALID_TEXT"),
            ({"next_step": "a\u0085b"}, "FAMILY_INVALID_TEXT"),
            ({"next_step": "sk-proj-abc"}, "FAMILY_CREDENTIAL_NOT_ALLOWED"),
            ({"title": "t" * 201}, "FAMILY_INVALID_TEXT"),
            ({"origin": "MAIL_INTEREST"}, "FAMILY_UNKNOWN_FIELD"),
        ]:
            with self.subTest(changes=changes):
                self.assertEqual(self.refused("project_put", project=dict(project, **changes)), code)
        self.assert_unchanged(before)
        self.assertEqual(self.ok("project_put", project=dict(project, next_step="é" * 2048))["data"]["generation"],
                         3)

    def test_a_project_may_keep_a_product_it_already_lists(self):
        data = new_data()
        data["products"] = [{"id": "prod", "product_id": "not-in-catalogue"}]
        data["projects"] = [{"id": "p1", "title": "T", "interest_ids": [], "product_ids": ["prod"], "next_step": "",
                             "status": "IDEA"}]
        write_ledger(self.root, data)
        keep = dict(data["projects"][0], title="Renamed")
        self.ok("project_put", project=keep)
        self.assertEqual(self.refused("project_put", project=dict(keep, id="p2")), "FAMILY_UNKNOWN_PRODUCT")

    def test_products_and_plugins_need_the_catalogue(self):
        data = new_data()
        data["plugins"] = [{"id": "old", "status": "SAVED"}]
        write_ledger(self.root, data)
        product = {"product_id": "anything", "title": "T", "notes": "", "information_url": None}
        self.assertEqual(self.refused("product_record", product=product), "FAMILY_PRODUCT_UNKNOWN")
        self.assertEqual(self.refused("plugin_put", plugin={"id": "mail.read", "status": "SAVED"}),
                         "FAMILY_PRODUCT_UNKNOWN")
        self.assertEqual(self.refused("plugin_put", plugin={"id": "new", "status": "DISABLED"}),
                         "FAMILY_PRODUCT_UNKNOWN")
        self.assertEqual(self.refused("plugin_put", plugin={"id": "old", "status": "ON"}), "FAMILY_PLUGIN_STATUS")
        self.assertEqual(self.refused("plugin_put", plugin={"status": "DISABLED"}), "FAMILY_STRING_REQUIRED")
        plugins = self.ok("plugin_put", plugin={"id": "old", "status": "DISABLED"})["data"]["plugins"]
        self.assertEqual(plugins, [{"id": "old", "status": "DISABLED"}])

    def test_interests_keep_their_provenance_and_removal_clears_what_they_made(self):
        data = new_data()
        data["interests"] = [{"id": "i1", "topic": "bikes", "label": "Bikes", "status": "INFERRED",
                              "provenance": [{"message": "m1"}]},
                             {"id": "i2", "topic": "tea", "label": "Tea", "status": "USER", "provenance": []}]
        data["memories"] = [{"id": "mem1", "interest_id": "i1"}, {"id": "mem2", "interest_id": "i2"}]
        data["projects"] = [
            {"id": "p1", "origin": "MAIL_INTEREST", "interest_ids": ["i1"], "scope": "s"},
            {"id": "p2", "interest_ids": ["i1", "i2", "i1"]},
            {"id": "p3", "origin": "MAIL_INTEREST", "interest_ids": ["i2"]},
        ]
        write_ledger(self.root, data)
        put = self.ok("interest_put", interest={"id": "i1", "topic": "bikes", "label": "Cycling"})["data"]
        self.assertEqual(put["interests"][0], {"id": "i1", "topic": "bikes", "label": "Cycling", "status": "USER",
                                               "provenance": [{"message": "m1"}]})
        fresh = self.ok("interest_put", interest={"topic": "x", "label": "X"})["data"]["interests"][2]
        self.assertEqual(fresh["provenance"], [])
        self.assertRegex(fresh["id"], "^interest-[0-9a-f]{48}$")
        after = self.ok("interest_remove", id="i1")["data"]
        self.assertEqual([i["id"] for i in after["interests"]], ["i2", fresh["id"]])
        self.assertEqual(after["memories"], [{"id": "mem2", "interest_id": "i2"}])
        self.assertEqual(after["projects"], [{"id": "p2", "interest_ids": ["i2"]},
                                             {"id": "p3", "origin": "MAIL_INTEREST", "interest_ids": ["i2"]}])
        self.assertEqual(after["suppressed_topics"], ["bikes"])
        self.ok("interest_put", interest={"id": "i1", "topic": "bikes", "label": "Again"})
        again = self.ok("interest_remove", id="i1")["data"]
        self.assertEqual(again["suppressed_topics"], ["bikes"])
        missing = self.ok("interest_remove", id="i9")["data"]
        self.assertEqual((missing["generation"], missing["suppressed_topics"]), (6, ["bikes"]))

    def test_collections_hold_two_thousand_entries(self):
        data = new_data()
        data["projects"] = [{"id": "p%d" % i, "title": "t"} for i in range(2000)]
        write_ledger(self.root, data)
        before = read_bytes(self.root)
        project = {"id": "p2000", "title": "T", "interest_ids": [], "product_ids": [], "next_step": "",
                   "status": "DONE"}
        self.assertEqual(self.refused("project_put", project=project), "FAMILY_LIMIT")
        self.assert_unchanged(before)
        projects = self.ok("project_put", project=dict(project, id="p1999"))["data"]["projects"]
        self.assertEqual((len(projects), projects[1999]["status"]), (2000, "DONE"))

    def test_policy(self):
        policy = {"auto_reply": True, "auto_junk": False, "auto_memory": False, "calendar_sync": True,
                  "mobile_sync": False, "reply_template": "Thanks", "blacklist": ["x@y", "X@y"]}
        self.assertEqual(self.ok("policy_put", policy=policy)["data"]["policy"], policy)
        before = read_bytes(self.root)
        for changes, code in [
            ({"auto_junk": "true"}, "FAMILY_POLICY"),
            ({"mobile_sync": None}, "FAMILY_POLICY"),
            ({"blacklist": ["a%d@b" % i for i in range(1001)]}, "FAMILY_LIMIT"),
            ({"blacklist": ["a b@c"]}, "FAMILY_INVALID_EMAIL"),
            ({"blacklist": ["a@b", "a\u00a0@b"]}, "FAMILY_INVALID_EMAIL"),
            ({"reply_template": "x" * 16385}, "FAMILY_INVALID_TEXT"),
            ({"extra": 1}, "FAMILY_UNKNOWN_FIELD"),
        ]:
            with self.subTest(changes=changes):
                self.assertEqual(self.refused("policy_put", policy=dict(policy, **changes)), code)
        self.assert_unchanged(before)
        full = dict(policy, blacklist=["a%d@b" % i for i in range(1000)])
        self.assertEqual(len(self.ok("policy_put", policy=full)["data"]["policy"]["blacklist"]), 1000)


class QueueTest(LedgerCase):
    def event(self, **changes):
        payload = {"title": "Dentist", "start": "2024-02-29T09:00:00Z", "end": "2024-02-29T23:59:59Z",
                   "notes": "bring card"}
        payload.update(changes)
        return payload

    def test_local_jobs_are_approved_into_the_ledger(self):
        queued = self.ok("queue", action="CALENDAR_EVENT", payload=self.event())["queued"]
        self.assertRegex(queued["id"], "^family-work-[0-9a-f]{48}$")
        self.assertEqual(queued["status"], "AWAITING_REVIEW")
        self.assertEqual(queued["approval_token"], approval_token(queued))
        self.assertEqual(self.refused("approve", id=queued["id"], token="0" * 64), "FAMILY_REVIEW_CHANGED")
        self.assertEqual(self.refused("approve", id=queued["id"]), "FAMILY_REVIEW_CHANGED")
        data = self.ok("approve", id=queued["id"], token=queued["approval_token"])["data"]
        event = data["events"][0]
        self.assertEqual(set(event), {"id", "title", "start", "end", "notes", "created_at"})
        self.assertEqual((event["id"], event["title"]), (queued["id"], "Dentist"))
        self.assertEqual(data["queue"][0]["status"], "COMPLETED_LOCAL")
        self.assertIn("reviewed_at", data["queue"][0])
        self.assertEqual(self.refused("approve", id=queued["id"], token=queued["approval_token"]),
                         "FAMILY_JOB_STATE")
        second = self.ok("queue", action="CALENDAR_EVENT", payload=self.event())["queued"]
        self.ok("approve", id=second["id"], token=second["approval_token"])
        for action, payload, collection, entry in [
            ("FILE_MEMORY", {"title": "T", "text": "x"}, "memories", {"title": "T", "text": "x"}),
            ("MOBILE_SYNC", {"note": ""}, "mobile", {"note": ""}),
        ]:
            job = self.ok("queue", action=action, payload=payload)["queued"]
            stored = self.ok("approve", id=job["id"], token=job["approval_token"])["data"][collection][-1]
            self.assertEqual({k: v for k, v in stored.items() if k != "created_at"}, dict(entry, id=job["id"]))
        self.assertEqual(len(self.ledger.ok({"op": "get"})["data"]["events"]), 2)

    def test_payloads_are_checked(self):
        before_gen = self.gen()
        cases = [
            ("CALENDAR_EVENT", self.event(end="2024-02-29T09:00:00Z"), "FAMILY_DATE_RANGE"),
            ("CALENDAR_EVENT", self.event(start="2023-02-29T09:00:00Z"), "FAMILY_DATE"),
            ("CALENDAR_EVENT", self.event(start="2024-02-29T09:00:00z"), "FAMILY_DATE"),
            ("CALENDAR_EVENT", self.event(start="2024-02-29T09:00:00.5Z"), "FAMILY_INVALID_TEXT"),
            ("CALENDAR_EVENT", self.event(place="x"), "FAMILY_UNKNOWN_FIELD"),
            ("JUNK", {"x": 1}, "FAMILY_UNKNOWN_FIELD"),
            ("JUNK", None, "FAMILY_OBJECT_REQUIRED"),
            ("junk", {}, "FAMILY_ACTION"),
            ("WRITE_EMAIL", {"text": " \n\u3000\u2028"}, "FAMILY_EMPTY_DRAFT"),
            ("A" * 41, {}, "FAMILY_INVALID_TEXT"),
        ]
        for action, payload, code in cases:
            with self.subTest(action=action, payload=payload):
                self.assertEqual(self.refused("queue", action=action, payload=payload), code)
        self.assertEqual(self.gen(), before_gen)

    def mail_ledger(self, **mail):
        data = fresh_mail(new_data(), **mail)
        write_ledger(self.root, data)
        return data

    def queue_mail(self, action, payload=None):
        return self.ok("queue", action=action, payload=payload or {}, account_id="acc1", message_id="m1")["queued"]

    def test_mail_jobs_are_bound_to_their_message(self):
        data = self.mail_ledger()
        job = self.queue_mail("AUTO_REPLY", {"text": "  On my way  "})
        self.assertEqual({k: job[k] for k in ("account_id", "message_id", "mail_scope", "message_digest",
                                                "recipient", "policy_digest", "payload")},
                         {"account_id": "acc1", "message_id": "m1", "mail_scope": "scope-1",
                          "message_digest": "digest-1", "recipient": "r@x.test",
                          "policy_digest": json_digest(data["policy"]), "payload": {"text": "  On my way  "}})
        self.assertEqual(job["approval_token"], approval_token(job))
        self.assertEqual(self.refused("queue", action="JUNK", payload={}, account_id="acc2", message_id="m1"),
                         "FAMILY_MESSAGE_BINDING")
        self.assertEqual(self.refused("queue", action="JUNK", payload={}, message_id="m1"),
                         "FAMILY_STRING_REQUIRED")
        approved = self.ok("approve", id=job["id"], token=job["approval_token"])["data"]["queue"][0]
        self.assertEqual(approved["status"], "APPROVED_NEEDS_CONNECTOR")

    def test_stale_mail_is_refused(self):
        # Times are whole seconds: the future case stays well past the 30 s bound while seconds pass before the check.
        for name, mail in [("scope null", {"scope": None}), ("observed 301 s ago", {"age": 301}),
                           ("observed 40 s ahead", {"age": -40})]:
            with self.subTest(name):
                self.mail_ledger(**mail)
                self.assertEqual(self.refused("queue", action="JUNK", payload={}, account_id="acc1",
                                              message_id="m1"), "FAMILY_MAIL_STALE")
                # Local work does not depend on mail.
                self.ok("queue", action="MOBILE_SYNC", payload={"note": "n"})

    def test_approval_rechecks_mail_message_and_policy(self):
        data = self.mail_ledger()
        job = self.queue_mail("JUNK")
        queued_bytes = read_bytes(self.root)
        tests = [
            ("scope changed", lambda d: d.update(mail_scope="scope-2"), "FAMILY_MAIL_STALE"),
            ("mail stale", lambda d: d.update(mail_observed_at=d["mail_observed_at"] - 400), "FAMILY_MAIL_STALE"),
            ("message gone", lambda d: d.update(messages=[]), "FAMILY_MESSAGE_BINDING"),
            ("digest changed", lambda d: d["messages"][0].update(digest="other"), "FAMILY_MESSAGE_CHANGED"),
            ("recipient changed", lambda d: d["messages"][0].update(recipient="o@x"), "FAMILY_MESSAGE_CHANGED"),
        ]
        for name, change, code in tests:
            with self.subTest(name):
                write_raw(self.root, queued_bytes)
                stored = read_ledger(self.root)["data"]
                change(stored)
                write_ledger(self.root, stored)
                before = read_bytes(self.root)
                self.assertEqual(self.refused("approve", id=job["id"], token=job["approval_token"]), code)
                self.assert_unchanged(before)
        write_raw(self.root, queued_bytes)
        self.ok("policy_put", policy=dict(data["policy"], auto_junk=True))
        self.assertEqual(self.refused("approve", id=job["id"], token=job["approval_token"]),
                         "FAMILY_POLICY_CHANGED")
        self.assertEqual(self.ledger.ok({"op": "get"})["data"]["queue"][0]["status"], "AWAITING_REVIEW")

    def test_blacklisting_adds_the_recipient_once_and_never_past_a_thousand(self):
        data = fresh_mail(new_data())
        data["policy"]["blacklist"] = ["b%d@x.test" % i for i in range(999)]
        write_ledger(self.root, data)
        first = self.queue_mail("BLACKLIST")
        second = self.queue_mail("BLACKLIST")
        after = self.ok("approve", id=first["id"], token=first["approval_token"])["data"]
        self.assertEqual((len(after["policy"]["blacklist"]), after["policy"]["blacklist"][-1]), (1000, "r@x.test"))
        self.assertEqual(after["queue"][0]["status"], "COMPLETED_LOCAL")
        # The policy changed with that approval, so the second job must be queued again.
        self.assertEqual(self.refused("approve", id=second["id"], token=second["approval_token"]),
                         "FAMILY_POLICY_CHANGED")
        again = self.queue_mail("BLACKLIST")
        self.ok("approve", id=again["id"], token=again["approval_token"])  # already listed: no duplicate
        self.assertEqual(len(self.ledger.ok({"op": "get"})["data"]["policy"]["blacklist"]), 1000)
        # A full list and a new recipient: refused, the job still waits, the policy can still be saved.
        stored = read_ledger(self.root)["data"]
        stored["messages"][0]["recipient"] = "new@x.test"
        write_ledger(self.root, stored)
        full = self.queue_mail("BLACKLIST")
        before = read_bytes(self.root)
        self.assertEqual(self.refused("approve", id=full["id"], token=full["approval_token"]), "FAMILY_LIMIT")
        self.assert_unchanged(before)
        queue = self.ledger.ok({"op": "get"})["data"]["queue"]
        self.assertEqual(queue[-1]["status"], "AWAITING_REVIEW")
        self.ok("policy_put", policy=read_ledger(self.root)["data"]["policy"])


class IntentTest(LedgerCase):
    def setUp(self):
        super().setUp()
        write_ledger(self.root, fresh_mail(new_data()))

    def queued(self, action="AUTO_REPLY", payload=None):
        if payload is None:
            payload = {"text": "On my way"} if action in ("AUTO_REPLY", "WRITE_EMAIL") else {}
        return self.ok("queue", action=action, payload=payload, account_id="acc1", message_id="m1")["queued"]

    @staticmethod
    def immutable(action="reply", **changes):
        plan = {"account_id": "acc1", "message_id": "m1", "scope": "scope-1", "device_id": OWNER, "action": action,
                "payload": {"text": "On my way", "recipient": "r@x.test"}, "owner_hash": "owner-hash",
                "fixture_mode": True}
        plan.update(changes)
        return plan

    @staticmethod
    def intent(plan, **changes):
        intent = {"id": json_digest(plan), "plan_hash": json_digest(plan), "state": "PLANNED", "immutable": plan}
        intent.update(changes)
        return intent

    def bind(self, job, intent):
        return self.ledger.call({"call": "queue_intent", "id": job["id"], "intent": intent})

    def test_an_intent_binds_only_to_its_own_job(self):
        job = self.queued()
        plan = self.immutable()
        before = read_bytes(self.root)
        cases = [
            ("state", self.intent(plan, state="APPROVED"), "FAMILY_INTENT_BINDING"),
            ("plan hash", self.intent(plan, plan_hash="0" * 64), "FAMILY_INTENT_BINDING"),
            ("id not the digest", self.intent(plan, id="1" * 64, plan_hash="1" * 64), "FAMILY_INTENT_BINDING"),
            ("another device", self.intent(self.immutable(device_id="dev-other")), "FAMILY_INTENT_BINDING"),
            ("another message", self.intent(self.immutable(message_id="m2")), "FAMILY_INTENT_BINDING"),
            ("another scope", self.intent(self.immutable(scope="scope-2")), "FAMILY_INTENT_BINDING"),
            ("another action", self.intent(self.immutable(action="move_junk")), "FAMILY_INTENT_BINDING"),
            ("another text", self.intent(self.immutable(payload={"text": "No", "recipient": "r@x.test"})),
             "FAMILY_INTENT_BINDING"),
            ("another recipient", self.intent(self.immutable(payload={"text": "On my way", "recipient": "o@x"})),
             "FAMILY_INTENT_BINDING"),
        ]
        for name, intent, code in cases:
            with self.subTest(name):
                self.assertEqual(self.bind(job, intent), ("rejected", code))
                self.assert_unchanged(before)
        self.assertEqual(self.ledger.code({"call": "queue_intent", "id": "nothing", "intent": self.intent(plan)}),
                         "FAMILY_JOB")
        blacklist = self.queued("BLACKLIST")
        self.assertEqual(self.bind(blacklist, self.intent(plan)), ("rejected", "FAMILY_ACTION"))

    def approved_with_intent(self, action="AUTO_REPLY", hub_action="reply"):
        job = self.queued(action)
        plan = self.immutable(hub_action)
        kind, reply = self.bind(job, self.intent(plan))
        self.assertEqual(kind, "resolved", reply)
        bound = reply["queued"]
        self.assertEqual(bound, reply["data"]["queue"][-1])
        self.assertEqual((bound["intent_id"], bound["plan_hash"], bound["review_plan"]),
                         (json_digest(plan), json_digest(plan), plan))
        self.assertNotEqual(bound["approval_token"], job["approval_token"])
        self.assertEqual(bound["approval_token"], approval_token(bound))
        self.assertEqual(self.refused("approve", id=job["id"], token=job["approval_token"]), "FAMILY_REVIEW_CHANGED")
        self.ok("approve", id=job["id"], token=bound["approval_token"])
        return bound, plan

    def completed(self, bound, plan, **execution_changes):
        execution = {"schema": "velko.norvi.mail-execution-receipt.v1", "approval_id": "ap-1",
                     "plan_hash": bound["intent_id"], "device_id": OWNER, "action": plan["action"],
                     "fixture_mode": True, "status": "SUCCEEDED",
                     "result": {"delivered": True} if plan["action"] == "reply" else {"moved": True}}
        execution.update(execution_changes)
        body = {"schema": "velko.norvi.mail-tarve-receipt.v1", "approval_id": "ap-1", "plan_hash": bound["intent_id"],
                "device_id": OWNER, "owner_hash": "owner-hash", "account_id": "acc1", "action": plan["action"],
                "fixture_mode": True, "execution_receipt": {"body": execution}}
        return {"id": bound["intent_id"], "plan_hash": bound["plan_hash"], "state": "COMPLETED", "immutable": plan,
                "last_code": "DONE", "approval": {"body": {"approval_id": "ap-1"}},
                "receipt": {"body": body, "signature": "sig"}}

    def apply(self, bound, result):
        return self.ledger.call({"call": "apply_execution_result", "id": bound["id"], "result": result})

    def test_execution_results(self):
        bound, plan = self.approved_with_intent()
        held = self.apply(bound, {"ok": False, "error": "TARVE_OFFLINE: down"})[1]["data"]["queue"][0]
        self.assertEqual((held["execution_status"], held["retry_available"], held["last_code"], held["status"]),
                         ("HOLD", False, "TARVE_OFFLINE: down", "APPROVED_NEEDS_CONNECTOR"))
        self.assertEqual(self.refused("retry", id=bound["id"]), "FAMILY_RETRY_HELD")
        pending = dict(self.completed(bound, plan), state="RECEIPT_PENDING", last_code=None)
        job = self.apply(bound, {"ok": True, "intent": pending})[1]["data"]["queue"][0]
        self.assertEqual((job["execution_status"], job["retry_available"]), ("RECEIPT_PENDING", True))
        gen = self.gen()
        retry = self.ok("retry", id=bound["id"])
        self.assertEqual((retry["retry"], retry["data"]["generation"], self.gen()), (job, gen, gen))
        failed = dict(self.completed(bound, plan), state="FAILED")
        self.assertFalse(self.apply(bound, {"ok": True, "intent": failed})[1]["data"]["queue"][0]["retry_available"])
        before = read_bytes(self.root)
        for name, intent, code in [
            ("not succeeded", self.completed(bound, plan, status="FAILED"), "FAMILY_RECEIPT_BINDING"),
            ("result with an extra key", self.completed(bound, plan, result={"delivered": True, "x": 1}),
             "FAMILY_RECEIPT_BINDING"),
            ("another device", self.completed(bound, plan, device_id="dev-other"), "FAMILY_RECEIPT_BINDING"),
            ("no receipt", dict(self.completed(bound, plan), receipt=None), "FAMILY_RECEIPT_REQUIRED"),
            ("another plan", dict(self.completed(bound, plan), immutable=dict(plan, scope="x")),
             "FAMILY_INTENT_BINDING"),
            ("state not a text", dict(self.completed(bound, plan), state=1), "FAMILY_RESULT_STATE"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.apply(bound, {"ok": True, "intent": intent}), ("rejected", code))
                self.assert_unchanged(before)
        done = self.apply(bound, {"ok": True, "intent": self.completed(bound, plan)})[1]["data"]["queue"][0]
        self.assertEqual((done["status"], done["execution_status"], done["retry_available"], done["last_code"]),
                         ("COMPLETED_MARLIT", "COMPLETED", False, "DONE"))
        self.assertEqual(done["receipt"]["signature"], "sig")
        self.assertEqual(self.apply(bound, {"ok": False, "error": "x"}), ("rejected", "FAMILY_JOB_STATE"))

    def test_a_junk_receipt_reports_a_move(self):
        bound, plan = self.approved_with_intent("JUNK", "move_junk")
        self.assertEqual(self.ledger.code({"call": "verify_execution_receipt", "plan": plan,
                                           "intent": self.completed(bound, plan, result={"delivered": True})}),
                         "FAMILY_RECEIPT_BINDING")
        self.assertEqual(self.ledger.ok({"call": "verify_execution_receipt", "plan": plan,
                                         "intent": self.completed(bound, plan)})["signature"], "sig")

    def test_cancel(self):
        job = self.queued("JUNK")
        cancel = {"op": "cancel", "id": job["id"], "expected_generation": self.gen()}
        before = read_bytes(self.root)
        for request, hub, code in [
            (cancel, {"error": "TARVE_OFFLINE: hub unreachable"}, "TARVE_OFFLINE: hub unreachable"),
            (dict(cancel, op="approve"), {}, "FAMILY_OP"),
            (dict(cancel, expected_generation=0), {}, "FAMILY_STALE_GENERATION"),
            (dict(cancel, token="t"), {}, "FAMILY_UNKNOWN_FIELD"),
            (dict(cancel, id="nothing"), {}, "FAMILY_JOB"),
        ]:
            with self.subTest(request=request, hub=hub):
                self.assertEqual(self.ledger.code({"call": "cancel_job", "request": request, "hub": hub}), code)
                self.assert_unchanged(before)
        reply = self.ledger.ok({"call": "cancel_job", "request": cancel, "hub": {}})
        self.assertEqual((reply["data"]["queue"][0]["status"], reply["data"]["queue"][0]["retry_available"]),
                         ("CANCELLED", False))
        cancel["expected_generation"] += 1
        self.assertEqual(self.ledger.code({"call": "cancel_job", "request": cancel, "hub": {}}), "FAMILY_JOB_STATE")


def main():
    program = os.path.abspath(sys.argv.pop(1))
    globals()["PROGRAM"] = program
    LedgerCase.program = program
    unittest.main(verbosity=1)


if __name__ == "__main__":
    main()
