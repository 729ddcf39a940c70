"""Reading a connected mailbox through "norvi_transmit", end to end: a real gnome-keyring (run inside
tests/rigs/keyring.sh), the fake Google program over loopback TLS and the fake browser for the connects. Core setup
is completed first and accounts are connected as the owner would.

Usage: gmail_read_door_test.py build/tests/door build/tests/fake_google/fake_google tests/fake_browser/fake_browser.py
       [unittest arguments]
"""
import base64
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, compact, complete_core  # noqa: E402
from fake_google_client import CLIENT_ID, FakeGoogle, account_id, b64url  # noqa: E402

DOOR = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
FAKE_BROWSER = os.path.abspath(sys.argv.pop(1))

SECRET = "GOCSPX-abcdefghijklmnopqrstuvwxyz01"
REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"%s"}}' % (CLIENT_ID, SECRET)
SECRET_MARKS = ("ya29.", "1//", "4/code-", SECRET)
OWNER, OTHER, THIRD = "owner@example.com", "other@example.com", "third@example.com"
DATE = "Mon, 7 Dec 2026 10:00:00 +0000"


def sha256(text):
    return hashlib.sha256(text if isinstance(text, bytes) else text.encode()).hexdigest()


def scope(accounts_digest, generation):
    place = "None" if accounts_digest is None else 'Some("%s")' % accounts_digest
    return sha256("VELKO.NORVI/LOCAL_GMAIL/scope/v1|%s|%s|%d" % (sha256(CLIENT_ID), place, generation))


def message_digest(account, gmail_id):
    return sha256("VELKO.NORVI/LOCAL_GMAIL/message/v1|%s|%s" % (account, gmail_id))


def preview_revision(gmail_id, subject, sender, date, snippet):
    # The compact preview text in its own member order.
    text = json.dumps({"id": gmail_id, "subject": subject, "from": sender, "date": date, "snippet": snippet},
                      separators=(",", ":"), ensure_ascii=False)
    return sha256(text)


def header(name, value):
    return {"name": name, "value": value}


def full_message(gmail_id, subject="Hello", text="Body text", parts=(), labels=("INBOX",)):
    """One message as Gmail answers it in format "full": a plain text body, then the given parts."""
    body = {"mimeType": "text/plain", "filename": "", "headers": [header("Content-Type", "text/plain; charset=UTF-8")],
            "body": {"size": len(text.encode()), "data": b64url(text.encode())}}
    return {"id": gmail_id, "threadId": "t-" + gmail_id, "labelIds": list(labels), "snippet": text[:40],
            "payload": {"mimeType": "multipart/mixed", "filename": "",
                        "headers": [header("From", "Ann <Ann@Example.com>"), header("Subject", subject),
                                    header("Date", DATE), header("Message-ID", "<%s@mail.example.com>" % gmail_id)],
                        "body": {"size": 0}, "parts": [body, *parts]}}


def attachment_part(filename, size, attachment):
    return {"mimeType": "application/pdf", "filename": filename,
            "headers": [header("Content-Disposition", 'attachment; filename="%s"' % filename)],
            "body": {"size": size, "attachmentId": attachment}}


GOOGLE = None


def setUpModule():
    global GOOGLE
    GOOGLE = FakeGoogle(FAKE_GOOGLE)


def tearDownModule():
    GOOGLE.close()


class ReadCase(unittest.TestCase):
    connected = ()
    mailboxes = {}
    attachments = {}

    def setUp(self):
        # Credentials an earlier case left in the rig's keyring would make its connects ask for a review.
        subprocess.run(["secret-tool", "clear", "service", "VELKO.NORVI.Gmail.v1"], capture_output=True, timeout=20)
        GOOGLE.call("/__test/reset", {})
        self.mailboxes = copy.deepcopy(type(self).mailboxes)
        self.extra_knobs = {}
        self.set_knobs()
        self.dir = tempfile.mkdtemp(prefix="norvi-gmail-read-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        browser = os.path.join(self.dir, "browser")
        os.mkdir(browser)
        home = os.path.join(self.dir, "home")
        data = os.path.join(home, ".local", "share", "org.velko.norvi.lite")
        self.gmail_dir = os.path.join(data, "gmail")
        os.makedirs(self.gmail_dir, mode=0o700)
        for d in (home, os.path.join(home, ".local"), os.path.join(home, ".local", "share"), data, self.gmail_dir):
            os.chmod(d, 0o700)
        path = os.path.join(self.gmail_dir, "google-desktop-client.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(REGISTRATION)
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": browser, "FAKE_GOOGLE_ORIGIN": GOOGLE.origin,
               "FAKE_GOOGLE_CA": GOOGLE.ca, "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        self.replies = []
        self.door = Door(DOOR, env=env, home=home,
                         options=("--google-token-url", GOOGLE.origin + "/token", "--google-gmail-origin",
                                  GOOGLE.origin, "--google-ca", GOOGLE.ca))
        self.addCleanup(self.close_door)
        complete_core(self.door)
        for address in self.connected:
            self.connect(address)

    def close_door(self):
        stderr = self.door.close() or ""
        # No token, code or client secret in any reply, refusal or line of standard error.
        for secret in SECRET_MARKS:
            self.assertNotIn(secret, stderr)
            for reply in self.replies:
                self.assertNotIn(secret, reply)

    def set_knobs(self, **extra):
        self.extra_knobs.update(extra)
        GOOGLE.call("/__test/knobs", {"mailboxes": self.mailboxes, "attachments": self.attachments,
                                      **self.extra_knobs})

    def call(self, cmd, request):
        _, (kind, value) = self.door.call(cmd, {"request": request})
        self.replies.append(json.dumps(value))
        return kind, value

    def connect(self, address):
        kind, value = self.call("norvi_gmail", {"action": "connect", "address": address, "name": "Mail",
                                                "category": "PERSONAL"})
        self.assertEqual(kind, "resolved", value)
        end = time.monotonic() + 20
        while True:
            _, state = self.call("norvi_gmail", {"action": "state"})
            flow = state.get("flow")
            if flow and flow["state"] not in ("WAITING", "CONNECTING"):
                self.assertEqual(flow["state"], "CONNECTED", flow)
                return
            self.assertLess(time.monotonic(), end, "the connect never finished")
            time.sleep(0.05)

    def read(self, request):
        kind, value = self.call("norvi_transmit", request)
        self.assertEqual(kind, "resolved", (request, value))
        return value

    def refused(self, request):
        kind, value = self.call("norvi_transmit", request)
        self.assertEqual(kind, "rejected", (request, value))
        return value

    def accounts_digest(self):
        with open(os.path.join(self.gmail_dir, "accounts.json"), "rb") as f:
            return sha256(f.read())


class EmptySourceTest(ReadCase):
    def test_without_accounts_the_mailbox_is_empty_and_cursors_are_judged(self):
        view = self.read({"action": "inbox"})
        self.assertEqual(view["schema"], "NORVI_TRANSMIT_MAIL_V1")
        self.assertEqual((view["inventory"], view["messages"]), ([], []))
        page = view["pagination"]
        self.assertEqual((page["total_cached"], page["next_cursor"], page["limit"]), (0, None, 40))
        generation = scope(None, 0)
        self.assertEqual(view["generation"], generation)
        self.assertEqual(self.read({"action": "folders"})["folders"], [])
        self.assertEqual(self.refused({"action": "inbox", "offset": 40}), "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS")
        cursor = "cursor-" + "a" * 64
        self.assertEqual(self.refused({"action": "inbox", "cursor": cursor, "generation": "b" * 64}),
                         "TRANSMIT_SOURCE_CHANGED")
        self.assertEqual(self.refused({"action": "inbox", "cursor": cursor, "generation": generation}),
                         "TRANSMIT_CURSOR_HELD")
        for request in ({"action": "inbox", "account_id": account_id(OWNER)},
                        {"action": "folders", "account_id": account_id(OWNER)}):
            self.assertEqual(self.refused(request), "TRANSMIT_ACCOUNT_UNAVAILABLE")


class TwoAccountTest(ReadCase):
    connected = (OWNER, OTHER)
    mailboxes = {OWNER: [full_message("own%d" % (100 + i)) for i in range(25)],
                 OTHER: [full_message("oth%d" % (100 + i), labels=("INBOX", "IMPORTANT")) for i in range(3)]}

    def test_two_accounts_are_paged_together_and_a_cursor_serves_only_its_own_request(self):
        view = self.read({"action": "inbox"})
        generation = scope(self.accounts_digest(), 2)
        self.assertEqual(view["generation"], generation)
        self.assertEqual([(e["account_id"], e["coverage"]["reason"], e["coverage"]["message_count"])
                          for e in view["inventory"]],
                         [(account_id(OWNER), "BOUNDED_GMAIL_PREVIEWS_ONLY", 20),
                          (account_id(OTHER), "BOUNDED_GMAIL_PREVIEWS_ONLY", 3)])
        self.assertEqual(len(view["messages"]), 23)
        rows = {row["source_ref"]: row for row in view["messages"]}
        row = rows["local-gmail-preview:%s:own100" % account_id(OWNER)]
        revision = preview_revision("own100", "Hello", "Ann <Ann@Example.com>", DATE, "Body text")
        self.assertEqual(
            (row["id"], row["content_kind"], row["body_available"], row["reply_eligible"], row["recipient"],
             row["source_revision"], row["message_revision"]),
            ("mail-" + message_digest(account_id(OWNER), "own100"), "GMAIL_PREVIEW_SNIPPET", False, False, "",
             revision, revision))
        page = view["pagination"]
        self.assertEqual((page["provider_paged"], page["total_is_exact"], page["has_more"]), (True, False, True))
        cursor = page["next_cursor"]

        # The next page reads only the account that had a next page token.
        view = self.read({"action": "inbox", "cursor": cursor, "generation": generation})
        self.assertEqual([e["coverage"]["reason"] for e in view["inventory"]],
                         ["BOUNDED_GMAIL_PREVIEWS_ONLY", "NOT_FETCHED_IN_THIS_READ"])
        self.assertEqual(len(view["messages"]), 5)
        self.assertEqual((view["pagination"]["page_index"], view["pagination"]["next_cursor"]), (1, None))
        for request in ({"action": "inbox", "cursor": cursor, "generation": generation, "folder": "SENT"},
                        {"action": "search", "q": "Body", "cursor": cursor, "generation": generation},
                        {"action": "inbox", "cursor": cursor, "generation": generation,
                         "account_id": account_id(OWNER)}):
            self.assertEqual(self.refused(request), "TRANSMIT_CURSOR_HELD", request)

        # A search in the archive: Google is asked without a label and with the archive's words around the query.
        seen = len(GOOGLE.call("/__test/log"))
        self.read({"action": "search", "q": "x", "folder": "ARCHIVE", "account_id": account_id(OWNER)})
        lists = [dict(r["query"]) for r in GOOGLE.call("/__test/log")[seen:] if r["path"].endswith("/messages")]
        self.assertEqual(lists, [{"maxResults": "20", "q": "(x) -in:inbox -in:spam -in:trash"}])

        # After a later connect (the owner's account again, in place) the cursor is gone.
        live = self.read({"action": "inbox"})["pagination"]["next_cursor"]
        self.connect(OWNER)
        later = self.read({"action": "folders"})["generation"]
        self.assertEqual(later, scope(self.accounts_digest(), 3))
        self.assertEqual(self.refused({"action": "inbox", "cursor": live, "generation": generation}),
                         "TRANSMIT_SOURCE_CHANGED")
        self.assertEqual(self.refused({"action": "inbox", "cursor": live, "generation": later}), "TRANSMIT_CURSOR_HELD")
        # Three accounts are read together only when one is named.
        self.connect(THIRD)
        self.assertEqual(self.refused({"action": "inbox"}), "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED")
        named = self.read({"action": "inbox", "account_id": account_id(OTHER)})
        self.assertEqual(len(named["messages"]), 3)
        self.assertEqual(self.refused({"action": "inbox", "account_id": account_id("nobody@example.com")}),
                         "TRANSMIT_ACCOUNT_UNAVAILABLE")

    def test_folders_are_the_system_labels_and_the_two_read_categories(self):
        view = self.read({"action": "folders", "account_id": account_id(OWNER)})
        self.assertEqual([(f["id"], f["name"], f["source"]) for f in view["folders"]],
                         [("INBOX", "Inbox", "GOOGLE_SYSTEM_LABEL"), ("SENT", "Sent", "GOOGLE_SYSTEM_LABEL"),
                          ("SPAM", "Spam", "GOOGLE_SYSTEM_LABEL"), ("TRASH", "Trash", "GOOGLE_SYSTEM_LABEL"),
                          ("STARRED", "Starred", "GOOGLE_SYSTEM_LABEL"),
                          ("IMPORTANT", "Important", "GOOGLE_SYSTEM_LABEL"),
                          ("PROVIDER_DRAFTS", "Gmail drafts", "GOOGLE_SYSTEM_LABEL"),
                          ("ALL", "All mail", "NATIVE_READ_CATEGORY"), ("ARCHIVE", "Archive", "NATIVE_READ_CATEGORY")])
        self.assertEqual(len(self.read({"action": "folders"})["folders"]), 18)
        self.set_knobs(labels={"json": {"labels": [{"id": "INBOX", "name": "INBOX", "type": "user"}]}})
        self.assertEqual(self.refused({"action": "folders"}), "TRANSMIT_FOLDERS_HELD")


BYTES = b"%PDF-1.4 \x00\x01\xff attachment bytes"


class MessageTest(ReadCase):
    connected = (OWNER,)
    mailboxes = {OWNER: [full_message("m1", parts=[attachment_part("a.pdf", len(BYTES), "att1"),
                                                   attachment_part("big.pdf", 5242881, "att2"),
                                                   attachment_part("odd.pdf", 10, "att3")])]}
    attachments = {"att1": b64url(BYTES), "att3": b64url(b"0123")}

    def test_a_message_is_read_by_either_revision_with_its_attachments_and_reply_drafts(self):
        owner = account_id(OWNER)
        view = self.read({"action": "inbox"})
        generation, row = view["generation"], view["messages"][0]
        by_preview = {"action": "message", "account_id": owner, "id": row["id"], "generation": generation,
                      "source_revision": row["source_revision"]}
        message = self.read(by_preview)["messages"][0]
        self.assertEqual(len(message), 24)
        self.assertEqual((message["id"], message["content_kind"], message["body_available"], message["source_ref"]),
                         (row["id"], "GMAIL_FULL_TEXT", True, "local-gmail-message:%s:m1" % owner))
        self.assertEqual((message["recipient"], message["reply_eligible"]), ("ann@example.com", True))
        bare = {k: v for k, v in message.items() if k not in ("source_revision", "message_revision")}
        bare["attachments"] = [{k: v for k, v in a.items() if k != "source_revision"} for a in message["attachments"]]
        self.assertEqual(message["source_revision"], sha256(compact(bare)))
        self.assertEqual(message["message_revision"], message["source_revision"])
        by_full = dict(by_preview, source_revision=message["source_revision"])
        self.assertEqual(self.read(by_full)["messages"][0], message)

        # Attachments, named by the id and revision the message gave them.
        def attachment(a):
            return {"action": "attachment", "account_id": owner, "id": message["id"], "generation": generation,
                    "source_revision": message["source_revision"], "attachment_id": a["id"],
                    "attachment_revision": a["source_revision"]}
        first, big, odd = message["attachments"]
        result = self.read(attachment(first))
        self.assertEqual(result["schema"], "NORVI_TRANSMIT_ATTACHMENT_V1")
        self.assertEqual(result["attachment"]["sha256"], sha256(BYTES))
        self.assertEqual(result["attachment"]["data_base64"], base64.b64encode(BYTES).decode())
        self.assertEqual((big["size"], big["read_available"]), (5242881, False))
        self.assertEqual(self.refused(attachment(big)), "TRANSMIT_ATTACHMENT_HELD")
        self.assertEqual(self.refused(attachment(odd)), "TRANSMIT_ATTACHMENT_SIZE_CHANGED")

        # Reply drafts: the store's folder is made private on first use; a saved draft is listed.
        self.assertEqual(self.read({"action": "drafts"})["drafts"], [])
        drafts_dir = os.path.join(self.gmail_dir, "transmit-native-drafts")
        self.assertEqual(os.stat(drafts_dir).st_mode & 0o777, 0o700)
        self.read(by_preview)
        saved = self.read({"action": "draft_save", "id": message["id"], "generation": generation,
                           "source_revision": message["source_revision"], "subject": "Re: Hello",
                           "text": "Thanks, see you then."})
        self.assertTrue(saved["ok"])
        listed = self.read({"action": "drafts"})["drafts"]
        self.assertEqual([(d["id"], d["text"]) for d in listed], [(message["id"], "Thanks, see you then.")])

        # The store document as the drafts read judges it: exactly four keys, a generation of 64 hex digits.
        store = os.path.join(drafts_dir, "transmit-drafts-v1.json")
        with open(store, "rb") as f:
            original = f.read()
        document = json.loads(original)

        def rewrite(data):
            with open(os.open(store, os.O_WRONLY | os.O_TRUNC), "wb") as f:
                f.write(data)
        rewrite(json.dumps(dict(document, note="x")).encode())
        self.assertEqual(self.refused({"action": "drafts"}), "TRANSMIT_STORED_DRAFT_HELD")
        rewrite(json.dumps(dict(document, generation="g" * 64)).encode())
        self.assertEqual(self.refused({"action": "drafts"}), "TRANSMIT_STORED_DRAFT_HELD")
        rewrite(original)
        self.assertEqual(len(self.read({"action": "drafts"})["drafts"]), 1)

        # Once the source message changed, its draft can no longer be discarded by that message.
        self.mailboxes[OWNER][0]["payload"]["headers"][1]["value"] = "Hello again"
        self.set_knobs()
        self.assertEqual(self.refused({"action": "draft_discard", "id": message["id"]}), "TRANSMIT_SOURCE_CHANGED")


if __name__ == "__main__":
    unittest.main()
