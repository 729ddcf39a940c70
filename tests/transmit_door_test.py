"""The Transmit window's command through the test door, end to end: the read road's gate, the empty view of a
computer with no Gmail account, and, with one account connected through the fake Google program and the fake
browser against a real gnome-keyring (run inside tests/rigs/keyring.sh), the mailbox, a message, and a reply draft
saved, listed and discarded in its private store. One class runs beside the fake hub on 127.0.0.1:7433: mailbox
reads wait behind a slow hub body while the core setup status answers at once.

Usage: transmit_door_test.py DOOR FAKE_GOOGLE FAKE_BROWSER FAKE_TARVE SEED_FILE [unittest arguments]
"""
import base64
import email.utils
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, Door, complete_core, fake_hub_failed, own_network_namespace  # noqa: E402
from fake_google_client import (CLIENT_ID, FakeGoogle, account_id, b64url, connect_account, full_message,  # noqa: E402
                                served_part, wait_until)

# Its hub plays on 127.0.0.1:7433 in a network namespace of its own (before the arguments are taken: as root the test
# runs itself again there).
own_network_namespace()

DOOR = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
FAKE_BROWSER = os.path.abspath(sys.argv.pop(1))
FAKE_TARVE = sys.argv.pop(1)
SEED = sys.argv.pop(1)

REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}' % CLIENT_ID
ADDRESS = "owner@example.com"
HEX = "a" * 64
MAIL_ID = "mail-" + HEX
HUB_URL = "http://127.0.0.1:7433"


def local_id(account, gmail_id):
    return "mail-" + hashlib.sha256(("VELKO.NORVI/LOCAL_GMAIL/message/v1|%s|%s" % (account, gmail_id)).encode()).hexdigest()


GOOGLE = None


def setUpModule():
    global GOOGLE
    GOOGLE = FakeGoogle(FAKE_GOOGLE)


def tearDownModule():
    GOOGLE.close()


class TransmitCase(unittest.TestCase):
    options = ()
    complete = True
    registration = True

    def setUp(self):
        GOOGLE.call("/__test/reset", {})
        self.dir = tempfile.mkdtemp(prefix="norvi-transmit-door-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.browser = os.path.join(self.dir, "browser")
        os.mkdir(self.browser)
        home = os.path.join(self.dir, "home")
        self.data = os.path.join(home, ".local", "share", IDENTIFIER)
        self.gmail_dir = os.path.join(self.data, "gmail")
        os.makedirs(self.gmail_dir, mode=0o700)
        for d in (home, os.path.dirname(os.path.dirname(self.data)), os.path.dirname(self.data), self.data,
                  self.gmail_dir):
            os.chmod(d, 0o700)
        if self.registration:
            path = os.path.join(self.gmail_dir, "google-desktop-client.json")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(REGISTRATION)
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": self.browser, "FAKE_BROWSER_MODE": "follow",
               "FAKE_GOOGLE_ORIGIN": GOOGLE.origin, "FAKE_GOOGLE_CA": GOOGLE.ca,
               "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        options = ("--google-token-url", GOOGLE.origin + "/token", "--google-gmail-origin", GOOGLE.origin,
                   "--google-ca", GOOGLE.ca, *self.options)
        self.door = Door(DOOR, env=env, options=options, home=home)
        self.addCleanup(self.door.close)
        if self.complete:
            complete_core(self.door)

    def transmit(self, request, window="main"):
        _, answer = self.door.call("norvi_transmit", {"request": request}, window)
        return answer

    def ok(self, request):
        kind, value = self.transmit(request)
        self.assertEqual(kind, "resolved", value)
        return value

    def refused(self, request, **kw):
        kind, value = self.transmit(request, **kw)
        self.assertEqual(kind, "rejected", value)
        return value

    def session(self):
        _, (kind, value) = self.door.call("door:transmit_session")
        self.assertEqual(kind, "resolved")
        return value

    def gmail(self, request):
        _, answer = self.door.call("norvi_gmail", {"request": request})
        return answer

    def connect(self, address):
        connect_account(self, self.gmail, address)


class GateTest(TransmitCase):
    complete = False

    def test_requests_are_checked_before_core_setup(self):
        self.assertEqual(self.refused({"action": "folders"}, window="aux"), "TRANSMIT_MAIN_WINDOW_REQUIRED")
        held = [{"action": "inbox", "offset": 41},
                {"action": "inbox", "cursor": "cursor-" + HEX},
                {"action": "inbox", "cursor": "cursor-" + HEX, "generation": HEX, "offset": 0},
                {"action": "inbox", "folder": "inbox"},
                {"action": "drafts", "x": 1},
                {"action": "search", "q": "   "},
                {"request": "inbox"},
                {},
                {"action": 3},
                {"action": "outgoing"},
                {"action": "outgoing-status"},
                {"action": "inbox", "offset": 100040}]
        for request in held:
            self.assertEqual(self.refused(request), "TRANSMIT_REQUEST_HELD", request)
        for request in [{"action": "inbox", "offset": 100000}, {"action": "folders"}]:
            self.assertEqual(self.refused(request), "TRANSMIT_SETUP_REQUIRED", request)
        # The outgoing road checks its request first, then the owner (core setup is part of the owner's standing).
        self.assertEqual(self.refused({"action": "outgoing_status", "x": 1}), "TRANSMIT_OUTGOING_REQUEST_HELD")
        self.assertEqual(self.refused({"action": "outgoing_status"}), "TRANSMIT_OWNER_WINDOW_CHANGED")
        self.assertEqual(self.session()["session_generation"], 0)


class EmptyMailboxTest(TransmitCase):
    def test_the_view_of_a_computer_without_an_account(self):
        before = int(time.time())
        view = self.ok({"action": "inbox"})
        self.assertEqual(sorted(view), sorted([
            "schema", "ok", "status", "authority", "send_default", "source", "tarve_admitted", "delivery_available",
            "drafts_available", "full_messages_available", "provider_paging_available", "provider_search_available",
            "provider_folders_available", "outgoing_available", "folders", "generation", "observed_at", "inventory",
            "messages", "pagination", "coverage"]))
        fixed = {"schema": "NORVI_TRANSMIT_MAIL_V1", "ok": True, "status": "PARTIAL", "authority": "READ_ONLY",
                 "send_default": "OWNER_REVIEW_REQUIRED", "source": "LOCAL_GMAIL", "tarve_admitted": False,
                 "delivery_available": False, "drafts_available": True, "full_messages_available": True,
                 "provider_paging_available": True, "provider_search_available": True,
                 "provider_folders_available": True, "outgoing_available": True, "folders": [], "inventory": [],
                 "messages": [], "coverage": {"complete": False, "reason": "BOUNDED_GMAIL_PREVIEWS_ONLY"}}
        self.assertEqual({k: view[k] for k in fixed}, fixed)
        self.assertIsInstance(view["observed_at"], int)
        self.assertLessEqual(abs(view["observed_at"] - before), 5)
        self.assertRegex(view["generation"], "^[0-9a-f]{64}$")
        self.assertEqual(view["pagination"]["next_cursor"], None)
        # The raw reply keeps its members in byte order.
        self.assertEqual(list(view), sorted(view))

        drafts = self.ok({"action": "drafts"})
        self.assertEqual(drafts, {"ok": True, "drafts": [], "gone_drafts": [], "delivery_available": False,
                                  "drafts_available": True, "generation": view["generation"], "source": "LOCAL_GMAIL"})
        # A draft whose message the read did not gather: the read answers first.
        self.assertEqual(self.refused({"action": "draft_discard", "id": MAIL_ID}), "TRANSMIT_SOURCE_CHANGED")
        self.assertEqual(self.session()["session_generation"], 1)

    def test_a_device_record_that_no_longer_verifies_changes_the_profile(self):
        self.ok({"action": "folders"})
        record = os.path.join(self.data, "device.json")
        os.rename(record, record + ".away")
        self.assertEqual(self.refused({"action": "folders"}), "TRANSMIT_NATIVE_PROFILE_CHANGED")
        os.rename(record + ".away", record)
        self.ok({"action": "folders"})


class HiddenWindowTest(TransmitCase):
    options = ("--window-hidden",)

    def test_a_hidden_window_reads_nothing(self):
        self.assertEqual(self.refused({"action": "inbox"}), "TRANSMIT_WINDOW_HIDDEN")
        self.assertEqual(self.refused({"action": "drafts"}), "TRANSMIT_WINDOW_HIDDEN")
        # The refusal is the owner check's after the read: the session it began in still stands.
        self.assertEqual(self.session()["session_generation"], 0)


class AccountTest(TransmitCase):
    def setUp(self):
        super().setUp()
        self.account = account_id(ADDRESS)
        notes = b"Bring the blue folder.\nSee you at ten."
        mailbox = [full_message("m%03d" % i, "Note %d" % i, "Plain text %d" % i) for i in range(1, 4)]
        mailbox.append(full_message("reply1", "Dinner on Friday?", "Are you free on Friday evening?",
                                    [served_part("notes.txt", "text/plain", "att-notes", notes)]))
        GOOGLE.knobs({"mailbox": mailbox, "attachments": {"att-notes": b64url(notes)}})
        self.notes = notes
        self.connect(ADDRESS)

    def store_path(self):
        return os.path.join(self.gmail_dir, "transmit-native-drafts", "transmit-drafts-v1.json")

    def stored(self):
        with open(self.store_path()) as f:
            return json.load(f)["drafts"]

    def test_a_reply_draft_is_saved_listed_and_discarded(self):
        view = self.ok({"action": "inbox"})
        ids = [m["id"] for m in view["messages"]]
        self.assertEqual(sorted(ids), sorted(local_id(self.account, g) for g in ("m001", "m002", "m003", "reply1")))
        self.assertEqual([i["account_id"] for i in view["inventory"]], [self.account])
        preview = next(m for m in view["messages"] if m["subject"] == "Dinner on Friday?")
        generation = view["generation"]

        opened = self.ok({"action": "message", "account_id": self.account, "id": preview["id"],
                          "generation": generation, "source_revision": preview["source_revision"]})
        [message] = opened["messages"]
        self.assertTrue(message["reply_eligible"])
        [attachment] = message["attachments"]
        self.assertEqual((attachment["filename"], attachment["mime_type"], attachment["size"]),
                         ("notes.txt", "text/plain", len(self.notes)))
        read = self.ok({"action": "attachment", "account_id": self.account, "id": message["id"],
                        "generation": generation, "source_revision": message["source_revision"],
                        "attachment_id": attachment["id"], "attachment_revision": attachment["source_revision"]})
        self.assertEqual(base64.b64decode(read["attachment"]["data_base64"]), self.notes)
        self.assertEqual(read["attachment"]["sha256"], hashlib.sha256(self.notes).hexdigest())

        save = {"action": "draft_save", "id": message["id"], "generation": generation,
                "source_revision": message["source_revision"], "subject": "Re: Dinner on Friday?",
                "text": "Yes, Friday works.\nSee you then."}
        draft = self.ok(save)["draft"]
        self.assertEqual((draft["state"], draft["generation"], draft["subject"], draft["text"]),
                         ("UNSENT", generation, save["subject"], save["text"]))
        self.assertEqual((draft["id"], draft["recipient"], draft["delivery_available"]),
                         (message["id"], "ann@example.com", False))
        self.assertEqual(self.stored(), [draft])
        folder = os.path.dirname(self.store_path())
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.store_path()).st_mode), 0o600)

        listed = self.ok({"action": "drafts"})
        self.assertEqual((listed["drafts"], listed["gone_drafts"]), ([draft], []))
        self.assertEqual(self.ok({"action": "draft_discard", "id": draft["id"]}),
                         {"ok": True, "delivery_available": False, "drafts_available": True})
        self.assertEqual(self.stored(), [])
        self.assertEqual(self.ok({"action": "drafts"})["drafts"], [])

    def test_a_draft_whose_message_was_deleted_at_gmail_is_listed_apart_and_discarded(self):
        view = self.ok({"action": "inbox"})
        preview = next(m for m in view["messages"] if m["subject"] == "Dinner on Friday?")
        kept = next(m for m in view["messages"] if m["subject"] == "Note 1")
        drafts = []
        for p, text in ((preview, "Yes, Friday works."), (kept, "Noted.")):
            opened = self.ok({"action": "message", "account_id": self.account, "id": p["id"],
                              "generation": view["generation"], "source_revision": p["source_revision"]})
            [message] = opened["messages"]
            drafts.append(self.ok({"action": "draft_save", "id": message["id"], "generation": view["generation"],
                                   "source_revision": message["source_revision"], "subject": "Re: " + p["subject"],
                                   "text": text})["draft"])
        gone, live = drafts
        # The message is deleted at Gmail: Gmail answers 404 for it.
        GOOGLE.knobs({"mailbox": [full_message("m%03d" % i, "Note %d" % i, "Plain text %d" % i) for i in range(1, 4)]})
        listed = self.ok({"action": "drafts"})
        self.assertEqual([d["id"] for d in listed["drafts"]], [live["id"]])
        self.assertEqual([(d["id"], d["subject"], d["text"]) for d in listed["gone_drafts"]],
                         [(gone["id"], gone["subject"], gone["text"])])
        self.assertEqual(self.ok({"action": "draft_discard", "id": gone["id"]}),
                         {"ok": True, "delivery_available": False, "drafts_available": True})
        self.assertEqual([d["id"] for d in self.stored()], [live["id"]])
        listed = self.ok({"action": "drafts"})
        self.assertEqual(([d["id"] for d in listed["drafts"]], listed["gone_drafts"]), ([live["id"]], []))
        # Gone once discarded: a second discard of it is refused as a draft that is not held.
        self.assertEqual(self.refused({"action": "draft_discard", "id": gone["id"]}), "TRANSMIT_SOURCE_CHANGED")

    def test_rows_come_newest_first_by_their_date_header_on_every_page(self):
        # Gmail's own order is not the dates' order; one row carries no readable date, two share an instant.
        dated = []
        for i in range(30):
            day, hour = 1 + (i * 7) % 28, (i * 5) % 24
            dated.append(("d%03d" % i, "Mon, %d Nov 2026 %02d:00:00 +0000" % (day, hour)))
        dated[3] = ("d003", "not a date")
        dated[10] = ("d010", "Sat, 31 Oct 2026 23:00:00 -0100")  # the instant of d000, in another zone
        GOOGLE.knobs({"mailbox": [full_message(g, "Note " + g, "Text " + g, date=d) for g, d in dated]})
        epoch = {g: (None if d == "not a date" else email.utils.mktime_tz(email.utils.parsedate_tz(d)))
                 for g, d in dated}
        self.assertEqual(epoch["d010"], epoch["d000"])
        ids = {local_id(self.account, g): g for g, _ in dated}

        def expected(gmail_ids):
            return sorted(gmail_ids, key=lambda g: (epoch[g] is None, -(epoch[g] or 0),
                                                    local_id(self.account, g)))
        first = self.ok({"action": "inbox"})
        page1 = [ids[m["id"]] for m in first["messages"]]
        self.assertEqual(len(page1), 20)
        self.assertEqual(page1, expected(page1))
        second = self.ok({"action": "inbox", "cursor": first["pagination"]["next_cursor"],
                          "generation": first["generation"]})
        page2 = [ids[m["id"]] for m in second["messages"]]
        self.assertEqual(sorted(page1 + page2), sorted(g for g, _ in dated))
        self.assertEqual(page2, expected(page2))
        # The same read again gives the same page.
        again = self.ok({"action": "inbox"})
        self.assertEqual([ids[m["id"]] for m in again["messages"]], page1)

    def test_a_read_overtaken_by_a_new_session_is_refused_without_a_second_reset(self):
        GOOGLE.knobs({"mailbox": [full_message("slow1", "Slow", "Slow text")], "messages": {"delay_ms": 1500}})
        before = self.session()["session_generation"]
        self.door.send("read", "norvi_transmit", {"request": {"action": "inbox"}})
        wait_until(lambda: any(r["path"].endswith("/messages") for r in GOOGLE.log()), "the read reaches Gmail")
        # A cancel starts a new session whatever it finds to cancel.
        self.assertEqual(self.gmail({"action": "cancel", "flow_id": "x" * 43}),
                         ("rejected", "That account setup is no longer waiting."))
        self.assertEqual(self.door.answer("read"), ("rejected", "TRANSMIT_OWNER_WINDOW_CHANGED"))
        session = self.session()
        self.assertEqual((session["session_generation"], session["session_counter"]), (before + 1, before + 1))


class Hub:
    """The fake_tarve program on the loopback hub port, with a script folder and a request log."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvi-hub-")
        self.script = os.path.join(self.dir, "script")
        os.mkdir(self.script)
        self.log = os.path.join(self.dir, "log.jsonl")
        self.proc = subprocess.Popen([FAKE_TARVE, "--listen", "127.0.0.1:7433", "--seed-file", SEED, "--script",
                                      self.script, "--log", self.log], stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("READY "):
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            shutil.rmtree(self.dir)
            fake_hub_failed("fake hub did not start on 127.0.0.1:7433")

    def write(self, name, value):
        with open(os.path.join(self.script, name), "w") as f:
            json.dump(value, f)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SlowHubTest(TransmitCase):
    def test_mail_reads_wait_behind_a_slow_hub_body_while_core_status_answers(self):
        hub = Hub()
        self.addCleanup(hub.stop)
        hub.write("hello.json", {"delay_ms": 3000})
        # The hub body holds the hub client's lock while the hub takes its time.
        self.door.send("hub", "ask_tarve", {"url": HUB_URL})
        wait_until(lambda: hub.requests(), "the hub body reaches the hub")
        for i in range(8):
            self.door.send("read%d" % i, "norvi_transmit", {"request": {"action": "inbox"}})
        _, (kind, status) = self.door.call("norvi_core_request", {"request": {"action": "status"}})
        self.assertEqual((kind, status["ok"]), ("resolved", True))
        # Answered before the hub body ended: no read had its answer yet, and none was lost.
        self.assertEqual(self.door.tagged, {})
        self.assertEqual(self.door.answer("hub")[0], "resolved")
        for i in range(8):
            kind, view = self.door.answer("read%d" % i)
            self.assertEqual((kind, view["schema"]), ("resolved", "NORVI_TRANSMIT_MAIL_V1"))


if __name__ == "__main__":
    unittest.main()
