#!/usr/bin/env python3
"""Routing commands through the test door, against the fake hub program.

usage: routing_door_test.py DOOR FAKE_TARVE SEED_FILE
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, compact, fake_hub_failed, own_network_namespace  # noqa: E402

DOOR = FAKE = SEED = None
IDENTIFIER = "org.velko.norvi.lite"
REPLY_KEYS = ["status", "value", "tarve_state", "tarve_receipts", "local_receipts", "failure_code", "safe_detail",
              "retry_allowed"]
UNAVAILABLE = "Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks."


class Hub:
    """The fake_tarve program with a script folder and a request log."""

    def __init__(self, port=0):
        self.dir = tempfile.mkdtemp(prefix="norvi-hub-")
        self.script = os.path.join(self.dir, "script")
        os.mkdir(self.script)
        self.log = os.path.join(self.dir, "log.jsonl")
        self.proc = subprocess.Popen([FAKE, "--listen", "127.0.0.1:%d" % port, "--seed-file", SEED, "--script", self.script,
                                      "--log", self.log], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            subprocess.run(["rm", "-rf", self.dir])
            if port == 7433:
                fake_hub_failed("fake hub did not start on port %d" % port)
            raise OSError("fake hub did not start on port %d" % port)
        self.url = "http://127.0.0.1:%d" % int(line.split()[1])

    def call(self, method, path, body=None):
        data = compact(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + "/desktop/v1" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=5) as res:
            return json.loads(res.read().decode())

    def hello(self):
        return self.call("GET", "/hello?challenge=" + os.urandom(24).hex())

    def routing_requests(self):
        out = []
        if not os.path.exists(self.log):
            return out
        with open(self.log) as f:
            for line in f:
                entry = json.loads(line)
                if entry["endpoint"] == "routing":
                    out.append(json.loads(entry["body"]))
        return out

    def script_routing(self, **settings):
        with open(os.path.join(self.script, "routing.json"), "w") as f:
            json.dump(settings, f)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])


def load(path):
    with open(path) as f:
        return json.load(f)


def pair_directly(home, hub):
    """Pairs the device minted in `home` with `hub` without the page: the device record gets the hub's pins and a
    credential the hub issued for the device's own key."""
    path = os.path.join(home, ".local", "share", IDENTIFIER, "device.json")
    with open(path) as f:
        record = json.load(f)
    seed = base64.b64decode(record["device_secret_b64"])[:32]
    pk = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    pk_b64 = base64.b64encode(pk).decode()
    pairing = hub.call("POST", "/session/pair", {"device_id": record["device_id"], "device_name": "door",
                                                 "device_pubkey": pk_b64})
    with open(os.path.join(hub.script, "pairing.json"), "w") as f:
        json.dump({"decision": "APPROVED"}, f)
    credential = hub.call("GET", "/session/pair/" + pairing["pairing_id"])["credential"]
    hello = hub.hello()
    record.update({"tarve_url": hub.url, "tarve_id": hello["tarve_id"], "tarve_pubkey_b64": hello["tarve_pubkey"],
                   "credential": credential, "pairing_id": None, "approval_code": None})
    text = json.dumps(record, indent=2)
    fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode())
    os.close(fd)
    os.rename(path + ".new", path)


def routes_dir(home):
    state = os.path.join(home, ".local", "state", "velko-norvi")
    for root, dirs, _ in os.walk(state):
        if os.path.basename(root) == "route-receipts":
            return root
    raise AssertionError("no route-receipts folder under " + state)


class RoutingDoorTest(unittest.TestCase):
    def test_window_and_input_refusals(self):
        door = Door(DOOR)
        try:
            _, (kind, value) = door.call("norvi_routing_consent_set",
                                         {"input": {"choice": "LOCAL_PRIVATE"}}, window="transmit")
            self.assertEqual(kind, "rejected")
            self.assertEqual(value, {"code": "OWNER_WINDOW_REQUIRED",
                                     "message": "Routing controls are available only in the main Norvi window.",
                                     "outcome_ambiguous": False, "retry_allowed": False})
            _, (kind, value) = door.call("norvi_routing_consent_set", {"input": {"choice": "THIS_SESSION"}})
            self.assertEqual((kind, value["code"], value["message"]),
                             ("rejected", "INVALID_INPUT", "Unknown consent choice."))
            _, (kind, value) = door.call("norvi_turn_status_get", {})
            self.assertEqual((kind, value["message"]), ("rejected", "Routing input must be an object."))
        finally:
            door.close()

    def test_unpaired_device_holds_with_its_sentence(self):
        door = Door(DOOR)
        try:
            _, (kind, value) = door.call("norvi_routing_state_get", {"input": {}})
            self.assertEqual(kind, "resolved", value)
            self.assertEqual(list(value.keys()), REPLY_KEYS)
            self.assertEqual(value["status"], "HELD")
            self.assertEqual(value["failure_code"], "TARVE_UNAVAILABLE")
            self.assertEqual(value["safe_detail"], UNAVAILABLE)
            self.assertTrue(value["retry_allowed"])
            self.assertEqual(value["value"]["current_consent"], "CONSENT_HOLD")
            # Without a paired hub the conversation cannot be named, so a turn naming one is refused first.
            _, (kind, value) = door.call("norvi_turn_send",
                                         {"input": {"thread_id": "t-1", "client_message_id": "m1", "payload": "hi"}})
            self.assertEqual(kind, "rejected")
            self.assertEqual(value, {"code": "JOURNAL_ID_UNAVAILABLE",
                                     "message": "The selected conversation could not be verified. Your draft stays here.",
                                     "outcome_ambiguous": False, "retry_allowed": False})
        finally:
            door.close()

    def test_grant_send_resend_revoke_against_the_fake_hub(self):
        # The device pins only the local hub address, so the fake hub takes the local hub's port.
        hub = Hub(7433)
        home = tempfile.mkdtemp(prefix="norvi-door-")
        os.chmod(home, 0o700)
        try:
            first = DoorAt(DOOR, home)
            first.close(keep=True)
            pair_directly(home, hub)
            door = DoorAt(DOOR, home)
            try:
                _, (kind, state) = door.call("norvi_routing_state_get", {"input": {}})
                self.assertEqual(kind, "resolved", state)
                self.assertEqual(state["status"], "OK")
                thread_id = state["value"]["thread_id"]
                self.assertTrue(thread_id.startswith("tarve-journal-"), thread_id)
                route = state["tarve_state"]["active_route"]

                # A grant answered for another route stays pending on disk and holds consent.
                hub.script_routing(faults=["grant_other_route"])
                _, (kind, value) = door.call("norvi_routing_consent_set",
                                             {"input": {"choice": "FOREVER", "expected_route": route}})
                self.assertEqual((kind, value["code"]), ("rejected", "CONSENT_ACK_MISSING"), value)
                owner = load(os.path.join(routes_dir(home), "routing_owner_v1.json"))
                self.assertEqual([g["status"] for g in owner["grants"]], ["PENDING"])
                _, (kind, state) = door.call("norvi_routing_state_get", {"input": {}})
                self.assertEqual(state["value"]["pending_revocation"]["reason"], "GRANT_PENDING")
                self.assertTrue(state["value"]["consent_hold"])

                # The owner settles it with a new grant.
                hub.script_routing(faults=[])
                _, (kind, value) = door.call("norvi_routing_consent_set",
                                             {"input": {"choice": "FOREVER", "expected_route": route}})
                self.assertEqual(kind, "resolved", value)
                self.assertEqual(value["value"]["current_consent"], "FOREVER")
                owner = load(os.path.join(routes_dir(home), "routing_owner_v1.json"))
                self.assertEqual([g["status"] for g in owner["grants"]], ["ACTIVE"])

                send = {"input": {"thread_id": thread_id, "client_message_id": "msg-1", "payload": "Hello, Tarve"}}
                _, (kind, value) = door.call("norvi_turn_send", send)
                self.assertEqual(kind, "resolved", value)
                self.assertEqual(list(value.keys()), REPLY_KEYS)
                self.assertEqual(value["status"], "TERMINAL")
                self.assertEqual(value["value"]["client_message_id"], "msg-1")
                turns = load(os.path.join(routes_dir(home), "routing_turns_v1.json"))
                self.assertEqual([t["client_message_id"] for t in turns["turns"]], ["msg-1"])

                _, (kind, again) = door.call("norvi_turn_send", send)
                self.assertEqual(kind, "resolved", again)
                kinds = [r["schema"] for r in hub.routing_requests()]
                self.assertEqual(kinds.count("RC_SEND_TURN_V1"), 1, kinds)
                self.assertEqual(kinds[-1], "RC_TURN_STATUS_V1")

                _, (kind, value) = door.call("norvi_turn_send",
                                             {"input": {"thread_id": thread_id, "client_message_id": "msg-1",
                                                        "payload": "Other text"}})
                self.assertEqual((kind, value["code"]), ("rejected", "INVALID_INPUT"))

                _, (kind, value) = door.call("norvi_routing_consent_revoke",
                                             {"input": {"scope": "FOREVER", "expected_route": route}})
                self.assertEqual(kind, "resolved", value)
                self.assertEqual(value["value"]["current_consent"], "NONE")
                _, (kind, value) = door.call("norvi_turn_send",
                                             {"input": {"thread_id": thread_id, "client_message_id": "msg-2",
                                                        "payload": "After revoke"}})
                self.assertEqual(kind, "rejected")
                self.assertEqual(value["message"], "Choose where this turn may go. Nothing was sent.")
            finally:
                door.close(keep=True)

            # The hub goes away: the state holds with the unavailable sentence.
            hub.stop()
            hub = None
            door = DoorAt(DOOR, home)
            try:
                _, (kind, value) = door.call("norvi_routing_state_get", {"input": {}})
                self.assertEqual((kind, value["status"], value["failure_code"]), ("resolved", "HELD",
                                                                                 "TARVE_UNAVAILABLE"))
                self.assertEqual(value["safe_detail"], UNAVAILABLE)
                self.assertEqual([b["client_message_id"] for b in value["value"]["turn_bindings"]], ["msg-1"])
            finally:
                door.close(keep=True)
        finally:
            if hub:
                hub.stop()
            subprocess.run(["rm", "-rf", home])


class ComposerContractTest(unittest.TestCase):
    """What the page's composer relies on: a saved draft's client_msg_id is the turn's client_message_id; Keep on
    this computer answers BLOCKED with the draft retained (and sends nothing); an accepted turn's draft can then
    be discarded; a resend of an ambiguous turn after a restart asks after the one turn instead of sending again."""

    def call(self, door, cmd, args=None):
        _, (kind, value) = door.call(cmd, args)
        return kind, value

    def resolved(self, door, cmd, args=None):
        kind, value = self.call(door, cmd, args)
        self.assertEqual(kind, "resolved", (cmd, value))
        return value

    def draft_ids(self, door):
        return [d["client_msg_id"] for d in self.resolved(door, "app_state")["drafts"]]

    def save(self, door, text):
        saved = self.resolved(door, "save_draft", {"text": text})
        self.assertTrue(saved["ok"], saved)
        return saved["drafts"][-1]["client_msg_id"]

    def paired_home(self):
        """A home whose device is paired with a fake hub on the local hub port (both removed after the test)."""
        hub = Hub(7433)
        self.addCleanup(hub.stop)
        home = tempfile.mkdtemp(prefix="norvi-door-")
        self.addCleanup(subprocess.run, ["rm", "-rf", home])
        os.chmod(home, 0o700)
        DoorAt(DOOR, home).close(keep=True)
        pair_directly(home, hub)
        return hub, home

    def test_drafts_travel_as_turns_under_their_own_id(self):
        hub, home = self.paired_home()

        door = DoorAt(DOOR, home)
        try:
            state = self.resolved(door, "norvi_routing_state_get", {"input": {}})
            thread_id, route = state["value"]["thread_id"], state["tarve_state"]["active_route"]
            self.resolved(door, "norvi_routing_consent_set", {"input": {"choice": "LOCAL_PRIVATE"}})
            kept = self.save(door, "Keep me here")
            blocked = self.resolved(door, "norvi_turn_send", {"input": {"thread_id": thread_id,
                                                                        "client_message_id": kept,
                                                                        "payload": "Keep me here"}})
            self.assertEqual((blocked["status"], blocked["failure_code"]), ("BLOCKED", "LOCAL_PRIVATE"))
            self.assertTrue(blocked["value"]["draft_retained"])
            self.assertNotIn("RC_SEND_TURN_V1", [r["schema"] for r in hub.routing_requests()])
        finally:
            door.close(keep=True)

        door = DoorAt(DOOR, home)
        try:
            self.assertEqual(self.draft_ids(door), [kept])  # the draft outlives the restart
            self.resolved(door, "norvi_routing_consent_set", {"input": {"choice": "FOREVER", "expected_route": route}})
            sent = self.save(door, "Hello, Tarve")
            answer = self.resolved(door, "norvi_turn_send", {"input": {"thread_id": thread_id,
                                                                       "client_message_id": sent,
                                                                       "payload": "Hello, Tarve"}})
            self.assertEqual(answer["status"], "TERMINAL")
            sends = [r for r in hub.routing_requests() if r["schema"] == "RC_SEND_TURN_V1"]
            self.assertEqual([r["client_message_id"] for r in sends], [sent])
            self.assertTrue(self.resolved(door, "discard_draft", {"draftId": sent})["removed"])
            self.assertEqual(self.draft_ids(door), [kept])

            # A send whose outcome cannot be settled stays ambiguous, and its draft stays.
            hub.script_routing(faults=["intent_only"])
            unsure = self.save(door, "Did this arrive?")
            kind, value = self.call(door, "norvi_turn_send", {"input": {"thread_id": thread_id,
                                                                        "client_message_id": unsure,
                                                                        "payload": "Did this arrive?"}})
            self.assertEqual(kind, "rejected", value)
            self.assertTrue(value["outcome_ambiguous"], value)
        finally:
            door.close(keep=True)

        door = DoorAt(DOOR, home)
        try:
            self.assertEqual(self.draft_ids(door), [kept, unsure])
            kind, value = self.call(door, "norvi_turn_send", {"input": {"thread_id": thread_id,
                                                                        "client_message_id": unsure,
                                                                        "payload": "Did this arrive?"}})
            self.assertEqual(kind, "rejected", value)
            requests = hub.routing_requests()
            sends = [r for r in requests if r["schema"] == "RC_SEND_TURN_V1"]
            self.assertEqual([r["client_message_id"] for r in sends], [sent, unsure])
            self.assertEqual(requests[-1]["schema"], "RC_TURN_STATUS_V1")
            self.assertEqual(requests[-1]["turn_id"], sends[-1]["turn_id"])
            turns = load(os.path.join(routes_dir(home), "routing_turns_v1.json"))["turns"]
            self.assertEqual([t["client_message_id"] for t in turns].count(unsure), 1)
        finally:
            door.close(keep=True)


class DoorAt(Door):
    """A door on an existing home folder, which it leaves in place when closed with keep=True."""

    def __init__(self, door_path, home):
        base = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}
        self.home = home
        self.proc = subprocess.Popen([door_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=base, text=True)

    def close(self, keep=False):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if not keep:
            subprocess.run(["rm", "-rf", self.home])
        return err


if __name__ == "__main__":
    own_network_namespace()
    DOOR, FAKE, SEED = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]])
