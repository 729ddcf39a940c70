#!/usr/bin/env python3
"""Hub-side commands through the test door, against the fake hub program on 127.0.0.1:7433.

usage: hub_door_test.py DOOR FAKE_TARVE SEED_FILE JOURNAL_FIXTURE
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, compact, complete_core, fake_hub_failed, own_network_namespace  # noqa: E402

DOOR = FAKE = SEED = JOURNAL = None
IDENTIFIER = "org.velko.norvi.lite"
HUB_URL = "http://127.0.0.1:7433"
STD = "This command is available only in the main Norvi window."
POISONED = {"code": "LOCAL_STATE_POISONED", "error": "Native routing state is held. Your draft stays here.",
            "ok": False}
OTHER_SEED = "11" * 32
U64_MAX = 18446744073709551615
LIFE = {"alerts": [], "projects": [], "reminders": [], "todos": []}


def fingerprint(key_b64):
    h = hashlib.sha256(key_b64.encode()).hexdigest()[:16]
    return "-".join(h[i:i + 4] for i in range(0, 16, 4))


def thread_id_for(tarve_id, key_b64):
    return "tarve-journal-" + hashlib.sha256(
        compact(["velko.norvi.tarve-journal.v1", tarve_id, key_b64]).encode()).hexdigest()


class Hub:
    """The fake_tarve program on the loopback hub port, with a script folder and a request log."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvi-hub-")
        self.script = os.path.join(self.dir, "script")
        os.mkdir(self.script)
        self.log = os.path.join(self.dir, "log.jsonl")
        self.proc = subprocess.Popen([FAKE, "--listen", "127.0.0.1:7433", "--seed-file", SEED, "--script",
                                      self.script, "--log", self.log], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            shutil.rmtree(self.dir)
            fake_hub_failed("fake hub did not start on 127.0.0.1:7433")

    def write(self, name, value):
        with open(os.path.join(self.script, name), "w") as f:
            json.dump(value, f)

    def remove(self, name):
        path = os.path.join(self.script, name)
        if os.path.exists(path):
            os.unlink(path)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def mark(self):
        return len(self.requests())

    def since(self, mark):
        return self.requests()[mark:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])


class HubDoorCase(unittest.TestCase):
    env = {}
    options = ()

    def setUp(self):
        self.hub = Hub()
        self.addCleanup(self.hub.stop)
        self.door = Door(DOOR, env=self.env, options=self.options)
        self.addCleanup(self.door.close)

    def a(self, cmd, args=None, window="main"):
        """A style A command: it resolves; gives the value."""
        events, (kind, value) = self.door.call(cmd, args, window)
        self.assertEqual((kind, events), ("resolved", []), (cmd, value))
        return value

    def record(self):
        path = os.path.join(self.door.home, ".local", "share", IDENTIFIER, "device.json")
        with open(path) as f:
            return json.load(f)

    def hello_key(self):
        """The hub key and id as the hub presents them (read from the door's own record after pairing)."""
        r = self.record()
        return r["tarve_id"], r["tarve_pubkey_b64"]

    def pair(self):
        complete_core(self.door)
        fp = self.a("ask_tarve", {"url": HUB_URL})["fingerprint"]
        self.assertEqual(self.a("pair", {"url": HUB_URL, "fingerprint": fp})["ok"], True)
        self.hub.write("pairing.json", {"decision": "APPROVED"})
        self.assertEqual(self.a("poll_pairing"), {"conn": "Connected", "ok": True})
        self.hub.remove("pairing.json")
        return thread_id_for(*self.hello_key())


class GateAndPairingTest(HubDoorCase):
    env = {"HOSTNAME": "door-host"}
    options = ("--log-focus",)

    def test_windows_and_the_core_gate(self):
        for window in ["other", "Main", "main2", ""]:
            for cmd, args in [("pair", {"url": HUB_URL, "fingerprint": "x"}), ("ask_tarve", {"url": HUB_URL}),
                              ("poll_pairing", None), ("poll", {"since": 0}),
                              ("thread_page", {"threadId": "t", "limit": 5}), ("save_draft", {"text": "x"}),
                              ("discard_draft", {"draftId": "x"}), ("workspace_snapshot", None)]:
                self.assertEqual(self.a(cmd, args, window), {"error": STD, "ok": False}, (cmd, window))
            self.assertEqual(self.a("tarve_brain", None, window),
                             {"error": "Brain view unavailable in this window.", "ok": False})
        # Before core setup is complete the gated commands answer the gate, whatever the address.
        for cmd, args in [("pair", {"url": HUB_URL, "fingerprint": "x"}), ("ask_tarve", {"url": "https://x/"}),
                          ("ask_tarve", {"url": HUB_URL}), ("poll_pairing", None)]:
            self.assertEqual(self.a(cmd, args), {"error": "CORE_SETUP_INCOMPLETE", "ok": False}, cmd)
        # Decoding comes before everything.
        _, (kind, value) = self.door.call("pair", {"url": "x"})
        self.assertEqual(kind, "rejected")
        self.assertIn("fingerprint", value)
        self.assertEqual(self.hub.requests(), [])

        complete_core(self.door)
        for url in [HUB_URL + "/", "http://localhost:7433", "https://127.0.0.1:7433", "http://127.0.0.1:7434"]:
            self.assertEqual(self.a("ask_tarve", {"url": url}), {"error": "TWIN_LOCAL_TARVE_REQUIRED", "ok": False})
            self.assertEqual(self.a("pair", {"url": url, "fingerprint": "x"}),
                             {"error": "TWIN_LOCAL_TARVE_REQUIRED", "ok": False})
        self.assertEqual(self.hub.requests(), [])
        # No pairing pending: the client's own refusal, and nothing is sent.
        self.assertEqual(self.a("poll_pairing"), {"conn": "Degraded", "error": "LOCAL: not pairing", "ok": False})
        self.assertEqual(self.hub.requests(), [])

    def test_pairing_end_to_end(self):
        complete_core(self.door)
        asked = self.a("ask_tarve", {"url": HUB_URL})
        hello = self.hub.requests()
        self.assertEqual([r["endpoint"] for r in hello], ["hello"])
        self.assertEqual(set(asked), {"fingerprint", "ok", "tarve_id"})
        self.assertEqual((asked["ok"], asked["tarve_id"]), (True, "tarve-test-hub"))
        self.assertFalse(os.path.exists(os.path.join(self.door.home, ".local", "share", "velko-norvi", "shared",
                                                     "tarve-authority-v1.json")))
        self.assertIsNone(self.record().get("tarve_id"))

        mark = self.hub.mark()
        paired = self.a("pair", {"url": HUB_URL, "fingerprint": asked["fingerprint"]})
        self.assertEqual(paired, {"approval_code": "428913", "ok": True, "pairing_id": "pair-0001",
                                  "status": "PENDING"})
        sent = self.hub.since(mark)
        self.assertEqual([r["endpoint"] for r in sent], ["hello", "hello", "pair"])
        for r in sent[:2]:
            challenge = r["target"].split("challenge=", 1)[1]
            self.assertRegex(challenge, r"^[0-9a-f]{48}$")
            self.assertEqual(r["sig"], "none")
        post = sent[2]
        self.assertEqual((post["method"], post["target"], post["sig"]), ("POST", "/desktop/v1/session/pair", "none"))
        body = json.loads(post["body"])
        self.assertEqual(post["body"], compact(body))
        record = self.record()
        self.assertEqual(body, {"device_id": record["device_id"], "device_name": "door-host",
                                "device_pubkey": body["device_pubkey"]})
        self.assertEqual(len(body["device_pubkey"]), 44)
        self.assertFalse(any(h[0].lower().startswith("x-velko") for h in post["headers"]))
        tarve_id, key = self.hello_key()
        self.assertEqual(asked["fingerprint"], fingerprint(key))
        pin_path = os.path.join(self.door.home, ".local", "share", "velko-norvi", "shared", "tarve-authority-v1.json")
        with open(pin_path) as f:
            pin = f.read()
        self.assertIn(hashlib.sha256(key.encode()).hexdigest(), pin)
        self.assertIn(tarve_id, pin)

        state = self.a("app_state")
        self.assertEqual((state["conn"], state["approval_code"], state["tarve_url"], state["tarve_fingerprint"]),
                         ("Pairing", "428913", HUB_URL, asked["fingerprint"]))
        self.assertEqual(self.a("poll_pairing"), {"conn": "Pairing", "ok": True})
        self.hub.write("pairing.json", {"decision": "SOMETHING_ELSE"})
        self.assertEqual(self.a("poll_pairing"), {"conn": "Pairing", "ok": True})
        self.hub.write("pairing.json", {"decision": "APPROVED"})
        # A confirmed pairing asks the shell to focus the calling window, once; a pending one does not.
        events, answer = self.door.call("poll_pairing")
        self.assertEqual(answer, ("resolved", {"conn": "Connected", "ok": True}))
        self.assertEqual(events, [{"event": "door:focus", "payload": "main"}])
        polls = [r for r in self.hub.requests() if r["endpoint"] == "pair_poll"]
        self.assertEqual({r["target"] for r in polls}, {"/desktop/v1/session/pair/pair-0001"})
        self.assertTrue(all(r["sig"] == "none" for r in polls))
        state = self.a("app_state")
        self.assertEqual((state["conn"], state["approval_code"]), ("Connected", None))
        # The device now makes signed calls that verify on the hub's side.
        self.assertTrue(self.a("poll", {"since": U64_MAX})["ok"])
        signed = [r for r in self.hub.requests() if r["endpoint"] in ("status", "thread")]
        self.assertEqual([r["sig"] for r in signed], ["ok", "ok"])

    def test_refused_pairing(self):
        complete_core(self.door)
        fp = self.a("ask_tarve", {"url": HUB_URL})["fingerprint"]
        self.a("pair", {"url": HUB_URL, "fingerprint": fp})
        self.hub.write("pairing.json", {"decision": "REFUSED"})
        self.assertEqual(self.a("poll_pairing"),
                         {"conn": "Degraded", "error": "REFUSED: The owner refused this device", "ok": False})
        self.assertEqual(self.a("app_state")["conn"], "Unpaired")
        mark = self.hub.mark()
        self.assertEqual(self.a("poll_pairing"), {"conn": "Degraded", "error": "LOCAL: not pairing", "ok": False})
        self.assertEqual(self.hub.since(mark), [])

    def test_a_fingerprint_the_owner_did_not_confirm(self):
        complete_core(self.door)
        fp = self.a("ask_tarve", {"url": HUB_URL})["fingerprint"]
        wrong = "0000-0000-0000-0000"
        self.assertEqual(self.a("pair", {"url": HUB_URL, "fingerprint": wrong}),
                         {"error": "TWIN_TARVE_FINGERPRINT_MISMATCH", "ok": False})
        self.assertEqual(self.a("pair", {"url": HUB_URL, "fingerprint": fp.upper()}),
                         {"error": "TWIN_TARVE_FINGERPRINT_MISMATCH", "ok": False})
        # The hub presents the confirmed key first and another one on the pairing's own hello.
        self.hub.write("hello.json", [{}, {"sign_seed": OTHER_SEED}])
        answer = self.a("pair", {"url": HUB_URL, "fingerprint": fp})
        self.assertEqual((answer["ok"], answer["conn"]), (False, "FakeTarve"))
        self.assertTrue(answer["error"].startswith("FAKE_TARVE: "), answer)
        self.assertNotIn("pair", [r["endpoint"] for r in self.hub.requests()])
        self.assertEqual(self.a("app_state")["conn"], "Unpaired")


class DeviceNameTest(unittest.TestCase):
    def sent_name(self, env):
        hub = Hub()
        door = Door(DOOR, env=env)
        try:
            complete_core(door)
            _, (_, asked) = door.call("ask_tarve", {"url": HUB_URL})
            door.call("pair", {"url": HUB_URL, "fingerprint": asked["fingerprint"]})
            posts = [r for r in hub.requests() if r["endpoint"] == "pair"]
            return json.loads(posts[0]["body"])["device_name"]
        finally:
            door.close()
            hub.stop()

    def test_device_name_sources(self):
        self.assertEqual(self.sent_name({"HOSTNAME": ""}), "")
        self.assertEqual(self.sent_name({"HOSTNAME": " spaced\n"}), " spaced\n")
        try:
            with open("/etc/hostname", encoding="utf-8") as f:
                expected = f.read().strip()
        except (OSError, UnicodeDecodeError):
            expected = "ubuntu-desktop"
        self.assertEqual(self.sent_name({}), expected)


class PagesTest(HubDoorCase):
    def events_fixture(self):
        with open(JOURNAL) as f:
            return json.load(f)

    def test_unpaired_device_sends_nothing(self):
        for cmd, args in [("poll", {"since": 0}), ("thread_page", {"threadId": "t", "limit": 5}),
                          ("workspace_snapshot", None)]:
            self.assertEqual(self.a(cmd, args), {"conn": "Unpaired", "ok": False}, cmd)
        self.assertEqual(self.a("tarve_brain"),
                         {"conn": "Degraded", "error": "LOCAL: device not paired", "ok": False})
        self.assertEqual(self.hub.requests(), [])
        # Drafts work whatever the pairing.
        self.assertTrue(self.a("save_draft", {"text": "offline"})["ok"])

    def test_poll(self):
        thread = self.pair()
        journal = self.events_fixture()
        self.hub.write("journal.json", journal)
        mark = self.hub.mark()
        polled = self.a("poll", {"since": 0})
        self.assertEqual(set(polled), {"conn", "events", "head", "ok", "status", "subscription_id"})
        self.assertEqual((polled["ok"], polled["conn"], polled["head"], polled["subscription_id"]),
                         (True, "Connected", 5, "norvi-desktop-local-v1"))
        self.assertEqual(polled["status"]["brain"]["model"], "tarve-local-8b")
        self.assertEqual(polled["events"], [dict(e, stream_seq=e["seq"], thread_id=thread) for e in journal])
        # The status is read first, then the thread, each signed after a hello.
        self.assertEqual([r["endpoint"] for r in self.hub.since(mark)], ["hello", "status", "hello", "thread"])
        self.assertEqual(self.hub.since(mark)[3]["target"], "/desktop/v1/norvi/thread?since=0")
        tail = self.a("poll", {"since": U64_MAX})
        self.assertEqual((tail["ok"], tail["events"], tail["head"]), (True, [], 5))
        self.assertEqual(self.hub.requests()[-1]["target"], "/desktop/v1/norvi/thread?since=%d" % U64_MAX)

        # The head is the larger of the hub's head and the stamped events; foreign thread ids are replaced, odd
        # events pass through, and the next command still works.
        odd = [{"seq": 6, "thread_id": "other"}, {"seq": 7, "type": "x"}, {"stream_seq": 9}, 5, "text", None, [1],
               {"seq": -2}]
        self.hub.write("thread.json", {"json": {"head": 5, "events": odd}})
        polled = self.a("poll", {"since": 5})
        self.assertEqual(polled["head"], 9)
        self.assertEqual(polled["events"], [
            {"seq": 6, "stream_seq": 6, "thread_id": thread}, {"seq": 7, "stream_seq": 7, "thread_id": thread,
                                                               "type": "x"},
            {"stream_seq": 9, "thread_id": thread}, 5, "text", {"thread_id": thread}, [1],
            {"seq": -2, "thread_id": thread}])
        self.hub.write("thread.json", {"json": {"head": "7", "events": {"not": "a list"}}})
        self.assertEqual(self.a("poll", {"since": 0})["head"], 0)
        self.assertEqual(self.a("poll", {"since": 0})["events"], [])
        self.hub.write("thread.json", {"json": [1, 2]})
        self.assertEqual((self.a("poll", {"since": 0})["events"]), [])
        self.assertEqual(self.a("app_state")["conn"], "Connected")

        # Decoding of since.
        for since in [-1, 1.5, 1e3, "1", None]:
            _, (kind, value) = self.door.call("poll", {"since": since})
            self.assertEqual(kind, "rejected", since)
            self.assertIn("since", value)

    def test_hub_failures(self):
        self.pair()
        self.hub.write("status.json", {"status": 500, "body": "hub trouble", "content_type": "text/plain"})
        self.assertEqual(self.a("poll", {"since": 0}),
                         {"conn": "Degraded", "error": "REFUSED: 500 hub trouble", "ok": False})
        self.hub.write("status.json", {"status": 200, "body": "not json"})
        answer = self.a("workspace_snapshot")
        self.assertEqual((answer["conn"], answer["error"].split(":")[0]), ("Degraded", "PROTOCOL"))
        self.hub.write("status.json", {"status": 200, "nest_depth": 10000})
        answer = self.a("poll", {"since": 0})
        self.assertEqual((answer["ok"], answer["conn"]), (False, "Degraded"))
        self.hub.write("status.json", {"status": 500, "body": "x" * 5000, "content_type": "text/plain"})
        answer = self.a("tarve_brain")
        self.assertLess(len(answer["error"].encode()), 600)
        self.assertTrue(answer["error"].endswith("…"))
        self.hub.remove("status.json")
        self.assertTrue(self.a("poll", {"since": 0})["ok"])
        self.hub.stop()
        answer = self.a("poll", {"since": 0})
        self.assertEqual((answer["ok"], answer["conn"]), (False, "Offline"))
        self.assertTrue(answer["error"].startswith("TARVE_OFFLINE: "))

    def test_revoked_device(self):
        self.pair()
        self.hub.write("status.json", {"status": 401, "json": {"error": "REVOKED"}})
        self.assertEqual(self.a("poll", {"since": 0}), {"conn": "Revoked", "error": "REVOKED", "ok": False})
        self.assertTrue(self.record()["revoked"])
        mark = self.hub.mark()
        for cmd, args in [("poll", {"since": 0}), ("thread_page", {"threadId": "t", "limit": 5}),
                          ("workspace_snapshot", None)]:
            self.assertEqual(self.a(cmd, args), {"conn": "Revoked", "ok": False}, cmd)
        self.assertEqual(self.a("tarve_brain"), {"conn": "Revoked", "error": "REVOKED", "ok": False})
        self.assertEqual(self.hub.since(mark), [])
        self.assertEqual(self.a("app_state")["conn"], "Revoked")
        saved = self.a("save_draft", {"text": "still here"})
        self.assertEqual((saved["ok"], saved["drafts"][-1]["text"]), (True, "still here"))

    def test_thread_pages(self):
        thread = self.pair()
        journal = [{"seq": n, "type": "owner_message", "at": 1700000000 + n, "text": "m%d" % n}
                   for n in range(1, 61)]
        journal.insert(10, {"type": "no seq"})
        journal.insert(20, 7)
        self.hub.write("journal.json", journal)
        seqs = lambda page: [e["seq"] for e in page["events"]]  # noqa: E731

        def page(**args):
            answer = self.a("thread_page", dict({"threadId": thread}, **args))
            self.assertEqual(set(answer), {"ok", "page"})
            self.assertEqual(set(answer["page"]), {"events", "has_more", "schema", "thread_id"})
            self.assertEqual((answer["ok"], answer["page"]["schema"], answer["page"]["thread_id"]),
                             (True, "velko.norvi.desktop.thread-page.v1", thread))
            return answer["page"]

        newest = page(limit=500)
        self.assertEqual((seqs(newest), newest["has_more"]), (list(range(11, 61)), True))
        self.assertEqual(newest["events"][0], {"at": 1700000011, "seq": 11, "stream_seq": 11, "text": "m11",
                                               "thread_id": thread, "type": "owner_message"})
        self.assertEqual(seqs(page(limit=0)), [60])
        self.assertEqual(seqs(page(limit=3, before=None)), [58, 59, 60])
        older = page(limit=5, before=4)
        self.assertEqual((seqs(older), older["has_more"]), ([1, 2, 3], False))
        self.assertEqual(page(limit=5, before=1), {"events": [], "has_more": False,
                                                    "schema": "velko.norvi.desktop.thread-page.v1",
                                                    "thread_id": thread})
        self.assertEqual(page(limit=2, before=3)["has_more"], False)
        self.assertEqual(page(limit=1, before=3)["has_more"], True)
        self.assertEqual(self.hub.requests()[-1]["target"], "/desktop/v1/norvi/thread?since=0")

        mark = self.hub.mark()
        foreign = self.a("thread_page", {"threadId": thread + "x", "limit": 5})
        self.assertEqual(foreign, {"ok": True, "page": {"events": [], "has_more": False,
                                                         "schema": "velko.norvi.desktop.thread-page.v1",
                                                         "thread_id": thread + "x"}})
        self.assertEqual(self.hub.since(mark), [])
        for limit in [65536, -1, 1.5]:
            _, (kind, value) = self.door.call("thread_page", {"threadId": thread, "limit": limit})
            self.assertEqual(kind, "rejected")
            self.assertIn("limit", value)
        _, (kind, _) = self.door.call("thread_page", {"threadId": thread, "limit": 65535})
        self.assertEqual(kind, "resolved")

    def test_brain(self):
        self.pair()
        self.assertEqual(self.a("tarve_brain"), {"brain": {
            "active": "local", "effort": "balanced", "fallback": None, "model": "tarve-local-8b",
            "lease": {"active": "local", "age_days": 1.5, "expires_at": 1700086400, "flips": 2,
                      "since": 1700000000}}, "ok": True})

    def test_workspace_snapshot(self):
        thread = self.pair()
        _, key = self.hello_key()
        events = [{"seq": 1, "type": "user.message.committed", "at": 10},
                  {"seq": 2, "type": "norvi.response.committed", "at": 11},
                  {"seq": 3, "type": "user.message.committed"},
                  {"seq": 4, "type": "other", "at": 12}, 7,
                  {"seq": 5, "type": "user.message.committedx", "at": 1700000123}]
        self.hub.write("journal.json", events)
        self.hub.write("status.json", {"json": {"marlit_detail": {"open_proposals": 3}}})
        snap = self.a("workspace_snapshot")
        self.assertEqual(snap, {"ok": True, "workspace": {
            "authorization_set_digest": fingerprint(key), "availability": "READY", "counts": {"needs_you": 3},
            "generation": "journal-5", "journal_seq": 5, "life": {"home": LIFE, "work": LIFE},
            "policy_version": "norvi-tarve/v1", "schema": "velko.norvi.desktop.workspace.v1", "stream_seq": 5,
            "subscription_id": "norvi-desktop-local-v1",
            "thread_heads": [{"context": "norvi", "id": thread, "last_sequence": 5, "message_count": 3,
                              "title": "Norvi", "updated_at": 1700000123.0}]}})

        def head(journal_answer, status=None):
            self.hub.write("thread.json", {"json": journal_answer})
            self.hub.write("status.json", {"json": status if status is not None else {}})
            w = self.a("workspace_snapshot")["workspace"]
            return w, w["thread_heads"][0]

        w, h = head({"head": 4, "events": [{"at": 5.25}]}, {"marlit_detail": {"open_proposals": -1}})
        self.assertEqual((h["updated_at"], w["counts"]["needs_you"], w["generation"]), (5.25, 0, "journal-4"))
        w, h = head({"events": [{"seq": 9, "at": 1}]}, {"marlit_detail": {"open_proposals": 1.5}})
        self.assertEqual((w["stream_seq"], h["last_sequence"], w["counts"]["needs_you"]), (0, 0, 0))
        import time
        before = time.time()
        w, h = head({"head": 0, "events": [{"at": 1}, {"at": "12"}]}, [])
        self.assertGreaterEqual(h["updated_at"], before - 1)
        w, h = head({"head": 0, "events": []}, {"marlit_detail": "x"})
        self.assertEqual((w["generation"], h["message_count"]), ("journal-0", 0))
        self.assertGreaterEqual(h["updated_at"], before - 1)

    def test_drafts(self):
        saved = self.a("save_draft", {"text": "same"})
        self.assertEqual(saved["ok"], True)
        again = self.a("save_draft", {"text": "same"})
        self.assertEqual(len(again["drafts"]), 2)
        first, second = again["drafts"]
        self.assertEqual(set(second), {"client_msg_id", "saved_at", "state", "text"})
        self.assertEqual((second["text"], second["state"]), ("same", "LOCAL_DRAFT_NOT_SENT"))
        self.assertRegex(second["client_msg_id"], r"^[0-9a-f]{16}$")
        self.assertNotEqual(first["client_msg_id"], second["client_msg_id"])
        self.assertEqual(self.a("save_draft", {"text": ""})["drafts"][-1]["text"], "")
        drafts = self.a("app_state")["drafts"]
        self.assertEqual(len(drafts), 3)
        self.assertEqual(self.a("discard_draft", {"draftId": "nope"}), {"drafts": drafts, "ok": True,
                                                                        "removed": False})
        gone = self.a("discard_draft", {"draftId": first["client_msg_id"]})
        self.assertEqual(gone, {"drafts": drafts[1:], "ok": True, "removed": True})
        self.assertEqual(self.hub.requests(), [])
        # A drafts file that cannot be read is an error, not an empty list.
        path = os.path.join(self.door.home, ".local", "share", IDENTIFIER, "drafts.json")
        with open(path, "w") as f:
            f.write("{broken")
        answer = self.a("save_draft", {"text": "x"})
        self.assertEqual((answer["ok"], answer["conn"]), (False, "Degraded"))
        self.assertTrue(answer["error"].startswith("LOCAL: "), answer)
        self.assertEqual(self.a("discard_draft", {"draftId": "x"})["ok"], False)
        self.assertEqual(self.a("app_state")["ok"], False)
        with open(path) as f:
            self.assertEqual(f.read(), "{broken")
        for cmd, key in [("save_draft", "text"), ("discard_draft", "draftId")]:
            _, (kind, value) = self.door.call(cmd, {key: 5})
            self.assertEqual(kind, "rejected")
            self.assertIn(key, value)

    def test_owner_stop(self):
        _, answer = self.door.call("velko_kill")
        self.assertEqual(answer, ("rejected", "Local stop route requires Linux systemd."))
        for window in ["other", "Main"]:
            _, answer = self.door.call("velko_kill", None, window)
            self.assertEqual(answer, ("rejected", "Owner stop is available only in the main window."))
        self.assertEqual(self.hub.requests(), [])


class BrokenLockTest(HubDoorCase):
    options = ("--fault-in", "save_draft")

    def test_a_broken_hub_lock_answers_poisoned(self):
        complete_core(self.door)
        _, (kind, value) = self.door.call("save_draft", {"text": "x"})
        self.assertEqual(kind, "resolved")
        self.assertRegex(value["error"], r"^task \d+ panicked")
        self.assertEqual(self.a("pair", {"url": "http://elsewhere", "fingerprint": "x"}), POISONED)
        for cmd, args in [("ask_tarve", {"url": HUB_URL}), ("poll_pairing", None), ("poll", {"since": 0}),
                          ("thread_page", {"threadId": "t", "limit": 1}), ("tarve_brain", None),
                          ("discard_draft", {"draftId": "x"}), ("workspace_snapshot", None), ("app_state", None)]:
            self.assertEqual(self.a(cmd, args), POISONED, cmd)
        # The layer's own refusals still come first.
        self.assertEqual(self.a("ask_tarve", {"url": "http://x"}), {"error": "TWIN_LOCAL_TARVE_REQUIRED", "ok": False})
        self.assertEqual(self.hub.requests(), [])


class BrokenTransportLockTest(HubDoorCase):
    options = ("--poison-transport",)

    def test_a_broken_transport_lock_refuses_pairing_before_the_hub_and_spares_the_hub_lock(self):
        self.assertEqual(self.a("ask_tarve", {"url": HUB_URL}), {"error": "CORE_SETUP_INCOMPLETE", "ok": False})
        complete_core(self.door)
        failed = {"error": "MAC_TARVE_LOCK_FAILED", "ok": False}
        for _ in range(2):
            self.assertEqual(self.a("ask_tarve", {"url": HUB_URL}), failed)
            self.assertEqual(self.a("pair", {"url": HUB_URL, "fingerprint": "0000-0000-0000-0000"}), failed)
        # The layer's own refusals still come first.
        self.assertEqual(self.a("pair", {"url": "http://x", "fingerprint": "x"}),
                         {"error": "TWIN_LOCAL_TARVE_REQUIRED", "ok": False})
        # Nothing reached the hub, no pin was written and no pairing began.
        self.assertEqual(self.hub.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.door.home, ".local", "share", "velko-norvi", "shared",
                                                     "tarve-authority-v1.json")))
        # The hub client's lock was released whole: the hub commands that take no transport step still answer.
        state = self.a("app_state")
        self.assertEqual((state["conn"], state["tarve_url"], state["approval_code"]), ("Unpaired", None, None))
        self.assertEqual(self.a("poll_pairing"), {"conn": "Degraded", "error": "LOCAL: not pairing", "ok": False})
        self.assertEqual(self.a("save_draft", {"text": "kept"})["ok"], True)


if __name__ == "__main__":
    own_network_namespace()
    DOOR, FAKE, SEED, JOURNAL = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
