"""Sending from the Transmit window through the test door, end to end: the outgoing requests' strict check, the
journal and legacy reads of a fresh computer, and, with one account connected through the fake Google program and
the fake browser against a real gnome-keyring (run inside tests/rigs/keyring.sh), blobs, prepare and confirm, the
status, saved drafts and exports, and sends interrupted by a killed door.

Usage: gmail_send_door_test.py DOOR FAKE_GOOGLE FAKE_BROWSER [unittest arguments]
"""
import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, Door, complete_core  # noqa: E402
from fake_google_client import (CLIENT_ID, FakeGoogle, account_id, connect_account, full_message, inline_part,  # noqa: E402
                                wait_until)

DOOR = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
FAKE_BROWSER = os.path.abspath(sys.argv.pop(1))

REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}' % CLIENT_ID
ADDRESS = "owner@example.com"
HEX = "a" * 64
HELD = "TRANSMIT_OUTGOING_REQUEST_HELD"


GOOGLE = None


def setUpModule():
    global GOOGLE
    GOOGLE = FakeGoogle(FAKE_GOOGLE)


def tearDownModule():
    GOOGLE.close()


def draft(to=("bob@example.com",), kind="COMPOSE", body="Hello Bob.\nSee you.", blobs=(), subject="Plans"):
    return {"kind": kind, "to": list(to), "cc": [], "bcc": [], "subject": subject, "body": body,
            "blob_ids": list(blobs)}


class SendCase(unittest.TestCase):
    connected = False

    def setUp(self):
        GOOGLE.call("/__test/reset", {})
        self.dir = tempfile.mkdtemp(prefix="norvi-send-door-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.browser = os.path.join(self.dir, "browser")
        os.mkdir(self.browser)
        self.home = os.path.join(self.dir, "home")
        self.data = os.path.join(self.home, ".local", "share", IDENTIFIER)
        self.gmail_dir = os.path.join(self.data, "gmail")
        os.makedirs(self.gmail_dir, mode=0o700)
        for d in (self.home, os.path.dirname(os.path.dirname(self.data)), os.path.dirname(self.data), self.data,
                  self.gmail_dir):
            os.chmod(d, 0o700)
        path = os.path.join(self.gmail_dir, "google-desktop-client.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(REGISTRATION)
        self.stderr_path = os.path.join(self.dir, "stderr-%d.txt")
        self.replies = []
        self.doors = 0
        self.start_door()
        complete_core(self.door)
        self.account = account_id(ADDRESS)
        if self.connected:
            GOOGLE.knobs(self.mailbox_knobs())
            self.connect(ADDRESS)
            self.generation = self.ok({"action": "inbox"})["generation"]

    def mailbox_knobs(self):
        return {"mailbox": [full_message("m1", "Dinner on Friday?", "Are you free on Friday?",
                                         [inline_part("notes.txt", b"Bring the blue folder.")], to=ADDRESS)]}

    def start_door(self):
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": self.browser, "FAKE_BROWSER_MODE": "follow",
               "FAKE_GOOGLE_ORIGIN": GOOGLE.origin, "FAKE_GOOGLE_CA": GOOGLE.ca,
               "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        options = ("--google-token-url", GOOGLE.origin + "/token", "--google-gmail-origin", GOOGLE.origin,
                   "--google-ca", GOOGLE.ca)
        self.doors += 1
        self.door = Door(DOOR, env=env, options=options, home=self.home,
                         stderr_file=self.stderr_path % self.doors)
        if self.doors == 1:
            self.addCleanup(lambda: self.door.close())

    def kill_and_restart(self):
        self.door.proc.kill()
        self.door.proc.wait(timeout=10)
        self.door.close()
        self.start_door()

    def transmit(self, request, window="main"):
        _, answer = self.door.call("norvi_transmit", {"request": request}, window)
        self.replies.append(json.dumps(answer))
        return answer

    def ok(self, request):
        kind, value = self.transmit(request)
        self.assertEqual(kind, "resolved", (request.get("action"), value))
        return value

    def refused(self, request):
        kind, value = self.transmit(request)
        self.assertEqual(kind, "rejected", value)
        return value

    def gmail(self, request):
        _, answer = self.door.call("norvi_gmail", {"request": request})
        return answer

    def connect(self, address):
        connect_account(self, self.gmail, address)

    def journal(self):
        return os.path.join(self.gmail_dir, "outgoing-v1")

    def record(self, operation_id):
        with open(os.path.join(self.journal(), operation_id + ".json")) as f:
            return json.load(f)

    def blob(self, data, filename="notes.txt", mime="text/plain"):
        return self.transmit({"action": "outgoing_blob", "account_id": self.account, "generation": self.generation,
                              "filename": filename, "mime_type": mime,
                              "data_base64": base64.b64encode(data).decode()})

    def prepare(self, d, **extra):
        request = {"action": "outgoing_prepare", "account_id": self.account, "generation": self.generation,
                   "draft": d}
        request.update(extra)
        return self.transmit(request)

    def confirm(self, prepared):
        return self.transmit({"action": "outgoing_confirm", "account_id": self.account,
                              "generation": self.generation, "operation_id": prepared["operation_id"],
                              "preview_sha256": prepared["preview_sha256"],
                              "confirm_token": prepared["confirm_token"]})

    def assert_no_secrets(self):
        """No access or refresh token of the fake in a reply, a journal file or a line the door wrote to stderr."""
        paths = [self.stderr_path % i for i in range(1, self.doors + 1)]
        paths += [os.path.join(self.journal(), name) for name in os.listdir(self.journal())]
        texts = list(self.replies)
        for path in paths:
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    texts.append(f.read())
        for text in texts:
            self.assertNotIn("ya29.", text)
            self.assertNotIn("1//refresh-", text)


class DecodeTest(SendCase):
    def test_every_defect_is_one_code_before_anything_is_looked_at(self):
        draft_ok = draft()
        held = [
            {"action": "outgoing_status", "x": 1},
            {"action": "outgoing_status", "operation_id": "a" * 31},
            {"action": "outgoing_status", "operation_id": "A" * 32},
            {"action": "outgoing_status", "account_id": "a" * 129},
            {"action": "outgoing_status", "account_id": "a\u0085b"},
            {"action": "outgoing_status", "account_id": "a\tb"},
            {"action": "outgoing_draft_export", "operation_id": "a" * 32, "format": "eml"},
            {"action": "outgoing_legacy_recovery_prepare", "x": None},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX, "draft": draft_ok,
             "source": {"id": "mail-" + HEX, "source_revision": HEX}},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX, "draft": draft(kind="REPLY")},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX, "draft": draft_ok,
             "resume_operation_id": "b" * 32, "source": {"id": "mail-" + HEX, "source_revision": HEX}},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX,
             "draft": draft(to=["x%d@example.com" % i for i in range(101)])},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX,
             "draft": draft(blobs=["blob-" + HEX] * 17)},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX, "draft": draft(subject="a\tb")},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX, "draft": draft(body=" \n\t ")},
            {"action": "outgoing_blob", "account_id": "a", "generation": HEX, "filename": "a.txt",
             "mime_type": "text/plain; charset=utf-8", "data_base64": "QQ=="},
            {"action": "outgoing_blob", "account_id": "a", "generation": HEX, "filename": "a.txt",
             "mime_type": "a/b/c", "data_base64": "QQ=="},
            {"action": "outgoing_blob", "account_id": "a", "generation": HEX, "filename": "é" * 90 + "a",
             "mime_type": "text/plain", "data_base64": "QQ=="},
            {"action": "outgoing_blob", "account_id": "a", "generation": HEX, "filename": "a.txt",
             "mime_type": "text/plain", "data_base64": "Q" * 6990509},
            {"action": "outgoing_nothing"},
        ]
        for request in held:
            self.assertEqual(self.refused(request), HELD, str(request)[:200])
        accepted = [
            {"action": "outgoing_blob", "account_id": "a", "generation": HEX, "filename": "a.svg",
             "mime_type": "image/svg+xml", "data_base64": "QQ=="},
            {"action": "outgoing_prepare", "account_id": "a", "generation": HEX,
             "draft": dict(draft(to=["t%d@example.com" % i for i in range(40)]),
                           cc=["c%d@example.com" % i for i in range(40)],
                           bcc=["b%d@example.com" % i for i in range(20)],
                           blob_ids=["blob-" + HEX, "blob-" + HEX])},
        ]
        for request in accepted:
            # Past the check: the account is the next thing looked at.
            self.assertEqual(self.refused(request), "TRANSMIT_SOURCE_CHANGED", request["action"])


class FreshDoorTest(SendCase):
    def test_a_fresh_journal_has_no_operations_and_its_owner_file(self):
        status = self.ok({"action": "outgoing_status"})
        self.assertEqual(status, {"schema": "NORVI_TRANSMIT_OUTGOING_V1", "ok": True, "source": "LOCAL_GMAIL",
                                  "action": "outgoing_status", "operations": [], "delivery_available": False})
        self.assertEqual(list(status), sorted(status))
        with open(os.path.join(self.data, "device.json")) as f:
            device_id = json.load(f)["device_id"]
        with open(os.path.join(self.journal(), ".outgoing-owner-v1")) as f:
            owner = f.read()
        self.assertEqual(owner, hashlib.sha256(("NORVI_OUTGOING_OWNER_V1|VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|"
                                                "lite|" + device_id).encode()).hexdigest())
        drafts = self.ok({"action": "outgoing_drafts"})
        self.assertEqual((drafts["drafts"], drafts["owner_local"], drafts["delivery_available"]), ([], True, False))
        self.assertEqual(self.refused({"action": "outgoing_draft_read", "operation_id": "0" * 32}),
                         "TRANSMIT_OUTGOING_OPERATION_NOT_FOUND")
        self.assertEqual(self.ok({"action": "outgoing_legacy_drafts"})["drafts"], [])
        self.assertEqual(self.refused({"action": "outgoing_legacy_recovery_prepare"}),
                         "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED")
        self.assertEqual(self.refused({"action": "outgoing_legacy_recovery_confirm", "handle": "legacy-import-" + HEX,
                                       "sha256": HEX, "confirm_token": HEX}), "TRANSMIT_LEGACY_CONFIRM_HELD")


class LegacyTest(SendCase):
    def write_store(self, drafts):
        folder = os.path.join(self.gmail_dir, "transmit-native-drafts")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        document = {"schema": "NORVI_TRANSMIT_DRAFT_STORE_V1", "owner": "b" * 64, "generation": "c" * 64,
                    "drafts": drafts}
        path = os.path.join(folder, "transmit-drafts-v1.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump(document, f)

    def stored_draft(self, text):
        account, provider = "gmail-" + HEX, "p1"
        digest = hashlib.sha256(("VELKO.NORVI/LOCAL_GMAIL/message/v1|%s|%s" % (account, provider)).encode()).hexdigest()
        return {"id": "mail-" + digest, "source_ref": "local-gmail-message:%s:%s" % (account, provider),
                "account_id": account, "account_address": "old@example.com", "connected_at": 1,
                "provider_message_id": provider, "thread_id": "t1", "generation": HEX, "source_revision": HEX,
                "body_sha256": HEX, "projection_sha256": digest, "sender": "ann@example.com", "received_at": "",
                "subject": "Re: Old", "text": text, "recipient": "ann@example.com",
                "message_id_header": "<p1@mail.example.com>", "references": "", "content_kind": "GMAIL_FULL_TEXT",
                "body_available": True, "state": "UNSENT", "delivery_available": False,
                "send_default": "OWNER_REVIEW_REQUIRED"}

    def test_an_unbound_store_is_recovered_in_two_steps(self):
        self.write_store([self.stored_draft("Yes, Friday works.")])
        self.assertEqual(self.refused({"action": "outgoing_legacy_drafts"}), "TRANSMIT_LEGACY_IMPORT_REQUIRED")
        first = self.ok({"action": "outgoing_legacy_recovery_prepare"})["recovery"]
        asked = int(time.time())
        second = self.ok({"action": "outgoing_legacy_recovery_prepare"})["recovery"]
        answered = int(time.time())
        self.assertEqual(first["count"], 1)
        # Two minutes from the second the door prepared it in, however long its answer took.
        self.assertGreaterEqual(second["expires_at"], asked + 120)
        self.assertLessEqual(second["expires_at"], answered + 120)
        confirm = {"action": "outgoing_legacy_recovery_confirm"}
        # Only the second is pending, and the first confirm consumes it.
        self.assertEqual(self.refused(dict(confirm, handle=first["handle"], sha256=first["sha256"],
                                           confirm_token=first["confirm_token"])), "TRANSMIT_LEGACY_CONFIRM_HELD")
        self.assertEqual(self.refused(dict(confirm, handle=second["handle"], sha256=second["sha256"],
                                           confirm_token=second["confirm_token"])), "TRANSMIT_LEGACY_CONFIRM_HELD")
        third = self.ok({"action": "outgoing_legacy_recovery_prepare"})["recovery"]
        request = dict(confirm, handle=third["handle"], sha256=third["sha256"], confirm_token=third["confirm_token"])
        self.assertTrue(self.ok(request)["imported"])
        self.assertEqual(self.refused(request), "TRANSMIT_LEGACY_CONFIRM_HELD")
        [handle] = self.ok({"action": "outgoing_legacy_drafts"})["drafts"]
        self.assertEqual((handle["state"], handle["requires_fresh_review"], handle["delivery_available"]),
                         ("HISTORICAL_LOCAL", True, False))
        self.assertEqual(self.ok({"action": "outgoing_legacy_read", "draft_id": handle["draft_id"]})["draft"], handle)
        exported = self.ok({"action": "outgoing_legacy_export", "draft_id": handle["draft_id"], "format": "TEXT"})
        self.assertEqual((exported["export"]["filename"], base64.b64decode(exported["export"]["data_base64"])),
                         (handle["draft_id"] + ".txt", b"Yes, Friday works."))
        self.assertEqual(self.refused({"action": "outgoing_legacy_read", "draft_id": "legacy-" + HEX}),
                         "TRANSMIT_LEGACY_DRAFT_HELD")


class BlobTest(SendCase):
    connected = True

    def test_blobs_are_canonical_bounded_and_counted(self):
        self.assertEqual(self.blob(b"A")[0], "resolved")
        kind, value = self.transmit({"action": "outgoing_blob", "account_id": self.account,
                                     "generation": self.generation, "filename": "a.txt", "mime_type": "text/plain",
                                     "data_base64": "QQ"})
        self.assertEqual((kind, value), ("rejected", HELD))
        kind, one = self.blob(b"A")
        self.assertEqual(kind, "resolved", one)
        self.assertRegex(one["blob"]["blob_id"], "^blob-[0-9a-f]{64}$")
        self.assertEqual((one["blob"]["size"], one["blob"]["sha256"]),
                         (1, "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"))
        self.assertEqual((one["generation"], one["account_id"], one["delivery_available"]),
                         (self.generation, self.account, True))
        for _ in range(14):
            self.assertEqual(self.blob(b"A")[0], "resolved")
        self.assertEqual(self.blob(b"A"), ("rejected", "TRANSMIT_OUTGOING_BLOB_LIMIT"))

    def test_the_sixteen_mebibyte_budget_is_exact(self):
        for _ in range(3):
            self.assertEqual(self.blob(b"\0" * 5242880)[0], "resolved")
        self.assertEqual(self.blob(b"\0" * 1048577), ("rejected", "TRANSMIT_OUTGOING_BLOB_LIMIT"))
        self.assertEqual(self.blob(b"\0" * 1048576)[0], "resolved")

    def test_a_blob_of_an_earlier_session_and_a_stale_generation_are_refused(self):
        kind, held = self.blob(b"notes")
        self.assertEqual(kind, "resolved", held)
        self.assertEqual(self.gmail({"action": "cancel", "flow_id": "x" * 43})[0], "rejected")
        self.assertEqual(self.prepare(draft(blobs=[held["blob"]["blob_id"]])),
                         ("rejected", "TRANSMIT_OUTGOING_BLOB_CHANGED"))
        request = {"action": "outgoing_prepare", "account_id": self.account, "generation": "b" * 64,
                   "draft": draft()}
        self.assertEqual(self.transmit(request), ("rejected", "TRANSMIT_SOURCE_CHANGED"))
        self.assertEqual(GOOGLE.sends(), {})

    def test_an_inline_attachment_is_imported_without_an_attachment_request(self):
        view = self.ok({"action": "inbox"})
        [preview] = view["messages"]
        message = self.ok({"action": "message", "account_id": self.account, "id": preview["id"],
                           "generation": self.generation, "source_revision": preview["source_revision"]})
        [message] = message["messages"]
        [attachment] = message["attachments"]
        request = {"action": "outgoing_blob_import", "account_id": self.account, "generation": self.generation,
                   "id": message["id"], "source_revision": message["source_revision"],
                   "attachment_id": attachment["id"], "attachment_revision": attachment["source_revision"]}
        imported = self.ok(request)
        self.assertEqual(imported["blob"]["sha256"], hashlib.sha256(b"Bring the blue folder.").hexdigest())
        self.assertFalse([r for r in GOOGLE.log() if "/attachments/" in r["path"]])
        # The message changed at Gmail: the import re-reads it and refuses.
        GOOGLE.knobs({"mailbox": [full_message("m1", "Dinner on Saturday?", "Are you free on Saturday?",
                                               [inline_part("notes.txt", b"Bring the blue folder.")], to=ADDRESS)]})
        self.assertEqual(self.transmit(request), ("rejected", "TRANSMIT_SOURCE_CHANGED"))


class SendTest(SendCase):
    connected = True

    def test_a_message_is_prepared_shown_and_sent_once(self):
        kind, held = self.blob(b"Bring the blue folder.")
        self.assertEqual(kind, "resolved", held)
        blob_id = held["blob"]["blob_id"]
        before = int(time.time())
        kind, prepared = self.prepare(draft(blobs=[blob_id]))
        self.assertEqual(kind, "resolved", prepared)
        self.assertEqual((prepared["schema"], prepared["requires_confirmation"]), ("NORVI_TRANSMIT_OUTGOING_V1", True))
        self.assertRegex(prepared["confirm_token"], "^[0-9a-f]{64}$")
        self.assertLessEqual(abs(prepared["expires_at"] - (before + 300)), 5)
        preview = prepared["preview"]
        self.assertEqual((preview["from"], preview["to"], preview["subject"]),
                         (ADDRESS, ["bob@example.com"], "Plans"))
        self.assertEqual([(a["filename"], a["size"], a["sha256"]) for a in preview["attachments"]],
                         [("notes.txt", 22, held["blob"]["sha256"])])
        operation = prepared["operation_id"]

        # Saved drafts and the message export of the prepared operation.
        [saved] = self.ok({"action": "outgoing_drafts"})["drafts"]
        self.assertEqual((saved["operation_id"], saved["source"]), (operation, None))
        exported = self.ok({"action": "outgoing_draft_export", "operation_id": operation, "format": "EML"})["export"]
        mime = self.record(operation)["frozen"]["mime"]
        self.assertEqual((exported["filename"], exported["mime_type"]), ("draft-%s.eml" % operation, "message/rfc822"))
        self.assertEqual(base64.b64decode(exported["data_base64"]).decode(), mime)
        self.assertEqual(exported["sha256"], hashlib.sha256(mime.encode()).hexdigest())

        kind, sent = self.confirm(prepared)
        self.assertEqual(kind, "resolved", sent)
        receipt = sent["receipt"]
        self.assertEqual((receipt["state"], receipt["reason"], receipt["durable"], sent["retry_available"]),
                         ("SENT", None, True, False))
        self.assertTrue(receipt["provider_message_id"] and receipt["provider_thread_id"])
        sends = GOOGLE.sends()
        self.assertEqual(list(sends), [operation])
        self.assertEqual(sends[operation], [mime])
        # A second confirm sends nothing.
        self.assertEqual(self.confirm(prepared), ("rejected", "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED"))
        self.assertEqual(len(GOOGLE.sends()[operation]), 1)

        [entry] = self.ok({"action": "outgoing_status", "account_id": self.account})["operations"]
        self.assertEqual((entry["operation_id"], entry["state"], entry["retry_available"], entry["kind"]),
                         (operation, "SENT", False, "COMPOSE"))
        # Added members: who the message went to and what it was about, from the journal record.
        self.assertEqual((entry["to"], entry["subject"]), (["bob@example.com"], "Plans"))
        self.assertEqual(self.ok({"action": "outgoing_status", "account_id": "gmail-other"})["operations"], [])
        self.assertEqual(self.refused({"action": "outgoing_status", "account_id": "gmail-other",
                                       "operation_id": operation}), "TRANSMIT_OUTGOING_ACCOUNT_CHANGED")
        self.assert_no_secrets()

    def test_a_reply_carries_its_thread_and_is_refused_once_the_source_changed(self):
        view = self.ok({"action": "inbox"})
        [preview] = view["messages"]
        opened = self.ok({"action": "message", "account_id": self.account, "id": preview["id"],
                          "generation": self.generation, "source_revision": preview["source_revision"]})
        [message] = opened["messages"]
        source = {"id": message["id"], "source_revision": message["source_revision"]}
        kind, prepared = self.prepare(draft(kind="REPLY", to=["ann@example.com"], subject="Re: Dinner on Friday?",
                                            body="Yes, Friday works."), source=source)
        self.assertEqual(kind, "resolved", prepared)
        kind, sent = self.confirm(prepared)
        self.assertEqual((kind, sent["receipt"]["state"]), ("resolved", "SENT"), sent)
        posts = [r for r in GOOGLE.log() if r["path"].endswith("/messages/send")]
        self.assertEqual(len(posts), 1)
        # The send went into the source's thread (the fake answers the thread it was given).
        self.assertEqual(sent["receipt"]["provider_thread_id"], "t-m1")

        # Another reply, then the message changes at Gmail before the confirm: nothing is sent.
        kind, second = self.prepare(draft(kind="REPLY", to=["ann@example.com"], subject="Re: Dinner", body="Or Saturday?"),
                                    source=source)
        self.assertEqual(kind, "resolved", second)
        GOOGLE.knobs({"mailbox": [full_message("m1", "Dinner on Saturday?", "Are you free on Saturday?", to=ADDRESS)]})
        self.assertEqual(self.confirm(second), ("rejected", "TRANSMIT_OUTGOING_SOURCE_CHANGED"))
        self.assertNotIn(second["operation_id"], GOOGLE.sends())

    def test_a_prepared_draft_is_abandoned(self):
        kind, prepared = self.prepare(draft())
        self.assertEqual(kind, "resolved", prepared)
        request = {"action": "outgoing_abandon", "account_id": self.account, "operation_id": prepared["operation_id"]}
        self.assertEqual(self.refused(dict(request, account_id="gmail-other")), "TRANSMIT_OUTGOING_ACCOUNT_CHANGED")
        abandoned = self.ok(request)
        self.assertEqual((abandoned["receipt"]["state"], abandoned["delivery_available"], abandoned["retry_available"]),
                         ("ABANDONED", True, False))
        self.assertEqual(self.ok({"action": "outgoing_drafts"})["drafts"], [])
        self.assertEqual(self.confirm(prepared), ("rejected", "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED"))
        [entry] = self.ok({"action": "outgoing_status"})["operations"]
        self.assertEqual((entry["state"], entry["to"], entry["subject"]), ("ABANDONED", ["bob@example.com"], "Plans"))


class CrashTest(SendCase):
    connected = True

    def status_of(self, operation):
        [entry] = self.ok({"action": "outgoing_status", "operation_id": operation})["operations"]
        return entry

    def test_a_send_killed_in_flight_is_unknown_after_restart(self):
        kind, prepared = self.prepare(draft())
        self.assertEqual(kind, "resolved", prepared)
        operation = prepared["operation_id"]
        GOOGLE.knobs(dict(self.mailbox_knobs(), send={"hold": True}))
        self.door.send("confirm", "norvi_transmit", {"request": {
            "action": "outgoing_confirm", "account_id": self.account, "generation": self.generation,
            "operation_id": operation, "preview_sha256": prepared["preview_sha256"],
            "confirm_token": prepared["confirm_token"]}})
        wait_until(lambda: GOOGLE.call("/__test/held")["held"] == 1, "the send is held")
        self.kill_and_restart()
        GOOGLE.knobs(self.mailbox_knobs())
        GOOGLE.call("/__test/release", {})
        entry = self.status_of(operation)
        self.generation = self.ok({"action": "inbox"})["generation"]
        self.assertEqual((entry["state"], entry["reason"], entry["provider_message_id"], entry["durable"]),
                         ("UNKNOWN", "INTERRUPTED", None, True))
        self.assertEqual(self.confirm(prepared)[1], "TRANSMIT_OUTGOING_OPERATION_NOT_PREPARED")
        self.assertEqual(len(GOOGLE.sends()[operation]), 1)
        self.assert_no_secrets()

    def test_a_send_killed_before_the_post_sends_nothing(self):
        kind, prepared = self.prepare(draft())
        self.assertEqual(kind, "resolved", prepared)
        operation = prepared["operation_id"]
        GOOGLE.knobs(dict(self.mailbox_knobs(), profile={"hold": True}))
        self.door.send("confirm", "norvi_transmit", {"request": {
            "action": "outgoing_confirm", "account_id": self.account, "generation": self.generation,
            "operation_id": operation, "preview_sha256": prepared["preview_sha256"],
            "confirm_token": prepared["confirm_token"]}})
        # The first held profile answer is the confirm's account access; the second the delivery step's.
        wait_until(lambda: GOOGLE.call("/__test/held")["held"] == 1, "the access is held")
        GOOGLE.call("/__test/release", {})
        wait_until(lambda: self.record(operation)["state"] == "SENDING", "the record is SENDING")
        wait_until(lambda: GOOGLE.call("/__test/held")["held"] == 1, "the delivery's profile is held")
        self.kill_and_restart()
        GOOGLE.knobs(self.mailbox_knobs())
        GOOGLE.call("/__test/release", {})
        entry = self.status_of(operation)
        self.assertEqual((entry["state"], entry["reason"]), ("UNKNOWN", "INTERRUPTED"))
        self.assertNotIn(operation, GOOGLE.sends())

    def test_a_connection_dropped_after_the_body_is_ambiguous(self):
        kind, prepared = self.prepare(draft())
        self.assertEqual(kind, "resolved", prepared)
        GOOGLE.knobs(dict(self.mailbox_knobs(), send={"drop_connection": True}))
        kind, sent = self.confirm(prepared)
        self.assertEqual(kind, "resolved", sent)
        self.assertEqual((sent["receipt"]["state"], sent["receipt"]["reason"], sent["retry_available"]),
                         ("UNKNOWN", "TRANSPORT_AMBIGUOUS", False))


if __name__ == "__main__":
    unittest.main()
