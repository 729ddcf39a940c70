"""A home restored from a backup, through the test door. Every store is filled the way an owner fills it: core setup,
the pairing with the fake hub and a hub draft, one Gmail account connected through the fake Google (a reply draft,
one record sent and one waiting for confirmation), the family ledger, the clocks module, the local profile,
onboarding and a records store. That home is the backup. It is then restored the ways an owner restores a data home,
each giving the same bytes in new inodes: rsync -a, cp -r (new times too), tar out and in, and the lite data folder
alone replaced by a cp -a copy of itself. After each restore every store reads as it did before.

The checks against tampering stay: one changed byte in a restored store file is still refused with its store's code.
The Gmail keyring item stays bound to the folder it was written from: after a restore the state the Mail view reads
names the account and the item's label once, and once the owner has removed that item, disconnected the account and
connected it again, the mailbox, the reply drafts and the outgoing records read.

Usage (inside tests/rigs/keyring.sh; as root the test enters a network namespace of its own for the hub's port):
restored_home_door_test.py DOOR FAKE_GOOGLE FAKE_BROWSER FAKE_TARVE SEED_FILE [unittest arguments]
"""
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records_rig  # noqa: E402
from door_client import IDENTIFIER, Door, complete_core, fake_hub_failed, own_network_namespace, rig_missing  # noqa: E402
from fake_google_client import (CLIENT_ID, FakeGoogle, account_id, connect_account, full_message,  # noqa: E402
                                inline_part, wait_until)

HUB_URL = "http://127.0.0.1:7433"
ADDRESS = "owner@example.com"
ACCOUNT = account_id(ADDRESS)
ITEM = "VELKO.NORVI.Gmail.v1 gmail-oauth-v1-" + ACCOUNT
BOUND_ELSEWHERE = "Mac Gmail credential role or binding needs review."
REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}' % CLIENT_ID
COMPOSE = {"kind": "COMPOSE", "to": ["bob@example.com"], "cc": [], "bcc": [], "subject": "Plans", "body": "Hello Bob.",
           "blob_ids": []}
NOTES = "Notes about me\n\n# Owner Name: Ada Lovelace\ninterest: Choir\nfamily: Ana | sister\n"
CONVERSATIONS = records_rig.sample_conversations(3)

DOOR = FAKE_GOOGLE = FAKE_BROWSER = FAKE_TARVE = SEED = None
GOOGLE = None


def run(*argv):
    subprocess.run(argv, check=True)


# ---- The restores: each takes the backup to `home`, which does not exist before ----

def rsync_back(backup, home):
    run("rsync", "-a", backup + "/", home + "/")


def cp_r_back(backup, home):
    run("cp", "-r", backup, home)


def tar_back(backup, home):
    os.mkdir(home)
    out = subprocess.Popen(["tar", "-C", backup, "-cf", "-", "."], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-C", home, "-xpf", "-"], stdin=out.stdout, check=True)
    out.stdout.close()
    assert out.wait() == 0


def lite_folder_copied(backup, home):
    """The home itself as it was; only the lite data folder is replaced by a cp -a copy of itself. The folder it
    replaces is kept aside (as in a trash) until the end: a folder removed outright frees its inode number, which
    the file system may hand to a folder made later, the keyring item's folder to a restored one."""
    os.rename(backup, home)
    lite = os.path.join(home, ".local", "share", IDENTIFIER)
    run("cp", "-a", lite, lite + ".copy")
    os.rename(lite, tempfile.mkdtemp(prefix="replaced-", dir=os.path.dirname(backup)) + "/" + IDENTIFIER)
    os.rename(lite + ".copy", lite)


RESTORES = [("rsync -a", rsync_back), ("cp -r", cp_r_back), ("tar", tar_back),
            ("the lite folder alone by cp -a", lite_folder_copied)]


class Hub:
    """The fake hub on 127.0.0.1:7433 with a script folder."""

    def __init__(self, base):
        self.script = os.path.join(base, "hub-script")
        os.mkdir(self.script)
        self.proc = subprocess.Popen([FAKE_TARVE, "--listen", "127.0.0.1:7433", "--seed-file", SEED, "--script",
                                      self.script, "--log", os.path.join(base, "hub-log.jsonl")],
                                     stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("READY "):
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            fake_hub_failed("the fake hub did not start on 127.0.0.1:7433")

    def approve(self):
        with open(os.path.join(self.script, "pairing.json"), "w") as f:
            json.dump({"decision": "APPROVED"}, f)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Session:
    """One door on a home, with the requests the checks make."""

    def __init__(self, base, home):
        self.base = base
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": os.path.join(base, "browser"),
               "FAKE_BROWSER_MODE": "follow", "FAKE_GOOGLE_ORIGIN": GOOGLE.origin, "FAKE_GOOGLE_CA": GOOGLE.ca,
               "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        options = ("--google-token-url", GOOGLE.origin + "/token", "--google-gmail-origin", GOOGLE.origin,
                   "--google-ca", GOOGLE.ca)
        self.door = Door(DOOR, env=env, options=options, home=home,
                         stderr_file=os.path.join(base, "door-stderr.txt"))

    def call(self, cmd, args=None):
        return self.door.call(cmd, args)[1]

    def gmail(self, request):
        return self.call("norvi_gmail", {"request": request})

    def transmit(self, request):
        return self.call("norvi_transmit", {"request": request})

    def family(self, request):
        return self.call("norvi_family", {"request": request})

    def profile(self, request):
        return self.call("norvi_local_profile", {"request": request})

    def onboarding(self, request):
        return self.call("norvi_onboarding", {"request": request})

    def close(self):
        return self.door.close()


def answered(reply):
    """The value of a resolved reply; a rejection as ("rejected", value)."""
    kind, value = reply
    return value if kind == "resolved" else ("rejected", value)


def pick(reply, part):
    """`part` of a resolved reply's value; a rejection as ("rejected", value)."""
    kind, value = reply
    return part(value) if kind == "resolved" else ("rejected", value)


# What each store reads, as the owner's data (times and values of this run left out).
def reads(s):
    state = s.call("app_state")
    read = s.call("norvi_local_records_read", {"conversationId": CONVERSATIONS[1][0], "offset": 0, "limit": 64})
    return {
        "device record": pick(state, lambda v: (v["device_id"], v["conn"])),
        "hub drafts": pick(state, lambda v: [d["text"] for d in v["drafts"]]),
        "core setup": pick(s.call("norvi_core_request", {"request": {"action": "status"}}),
                           lambda v: v["core"]["phase"]),
        "family ledger": answered(s.family({"op": "get"})),
        "module registry": pick(s.call("norvi_modules_list"), lambda v: [
            (m["module_id"], m["state"], m.get("sequence"), m.get("receipt_sha256")) for m in v["modules"]]),
        "local profile": answered(s.profile({"op": "get"})),
        "onboarding": answered(s.onboarding({"op": "get"})),
        "routing": pick(s.call("norvi_routing_state_get", {"input": {}}), lambda v: v["status"]),
        "outgoing journal": pick(s.transmit({"action": "outgoing_status"}), lambda v: [
            (o["operation_id"], o["state"], o["subject"]) for o in v["operations"]]),
        "outgoing drafts": pick(s.transmit({"action": "outgoing_drafts"}),
                                lambda v: [d["operation_id"] for d in v["drafts"]]),
        # The reply drafts as the drafts store holds them (the mailbox shows them only with the account's access).
        "reply drafts": pick(s.transmit({"action": "outgoing_legacy_drafts"}),
                             lambda v: [d["text"] for d in v["drafts"]]),
        "saved conversations": (pick(s.call("norvi_local_records_list", {"limit": 10, "after": None}),
                                     lambda v: [c["conversation_id"] for c in v["conversations"]]), answered(read)),
        "gmail accounts": pick(s.gmail({"action": "state"}), lambda v: [(a["id"], a["state"]) for a in v["accounts"]]),
    }


def fill(s, hub, base):
    """Puts the owner's data in every store through `s`; answers the reply draft it saved."""
    complete_core(s.door)
    fingerprint = answered(s.call("ask_tarve", {"url": HUB_URL}))["fingerprint"]
    assert answered(s.call("pair", {"url": HUB_URL, "fingerprint": fingerprint}))["ok"]
    hub.approve()
    assert answered(s.call("poll_pairing")) == {"conn": "Connected", "ok": True}
    assert answered(s.call("save_draft", {"text": "kept for later"}))["ok"]

    connect_account(Quiet(unittest.TestCase()), s.gmail, ADDRESS)
    view = answered(s.transmit({"action": "inbox"}))
    generation = view["generation"]
    [preview] = view["messages"]
    [message] = answered(s.transmit({"action": "message", "account_id": ACCOUNT, "id": preview["id"],
                                     "generation": generation,
                                     "source_revision": preview["source_revision"]}))["messages"]
    reply = answered(s.transmit({"action": "draft_save", "id": message["id"], "generation": generation,
                                 "source_revision": message["source_revision"], "subject": "Re: Dinner",
                                 "text": "Yes, Friday works."}))["draft"]
    sent = answered(s.transmit({"action": "outgoing_prepare", "account_id": ACCOUNT, "generation": generation,
                                "draft": COMPOSE}))
    confirmed = answered(s.transmit({"action": "outgoing_confirm", "account_id": ACCOUNT, "generation": generation,
                                     "operation_id": sent["operation_id"], "preview_sha256": sent["preview_sha256"],
                                     "confirm_token": sent["confirm_token"]}))
    assert confirmed["receipt"]["state"] == "SENT", confirmed
    assert s.transmit({"action": "outgoing_prepare", "account_id": ACCOUNT, "generation": generation,
                       "draft": dict(COMPOSE, subject="Waiting")})[0] == "resolved"

    assert answered(s.family({"op": "account_put", "expected_generation": 0, "account": {
        "address": "kim@example.test", "category": "PERSONAL", "name": "Kim", "provider": "Gmail"}}))["ok"]
    assert answered(s.call("norvi_module_transition", {"moduleId": "norvi.clocks", "state": "READY"}))
    generation = answered(s.profile({"op": "get"}))["data"]["generation"]
    generation = answered(s.profile({"op": "allow", "expected_generation": generation,
                                     "acknowledgement": "READ_SELECTED_LOCAL_PROFILE_SOURCES"}))["data"]["generation"]
    notes = os.path.join(base, "notes")
    os.mkdir(notes, 0o700)
    with open(os.path.join(notes, "about-me.md"), "w") as f:
        f.write(NOTES)
    generation = answered(s.profile({"op": "select_source", "expected_generation": generation,
                                     "path": notes}))["data"]["generation"]
    assert answered(s.profile({"op": "refresh", "expected_generation": generation}))["data"]["profile"]["name"]
    assert answered(s.onboarding({"op": "save", "expected_generation": 0, "phase": "you", "sub": "main",
                                  "preferences": {"norvi_name": "Iris"}}))["ok"]
    return reply


class RestoredHomeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            rig_missing("no session bus: run inside tests/rigs/keyring.sh")
        cls.base = tempfile.mkdtemp(prefix="norvi-restored-")
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.base])
        os.mkdir(os.path.join(cls.base, "browser"))
        cls.backup = os.path.join(cls.base, "backup")
        home = os.path.join(cls.base, "home")
        data = os.path.join(home, ".local", "share", IDENTIFIER)
        os.makedirs(os.path.join(data, "gmail"))
        for d in (home, os.path.join(home, ".local"), os.path.dirname(data), data, os.path.join(data, "gmail")):
            os.chmod(d, 0o700)
        with open(os.open(os.path.join(data, "gmail", "google-desktop-client.json"),
                          os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(REGISTRATION)
        records_rig.make_store(os.path.join(data, "local-records-v1"), CONVERSATIONS)
        GOOGLE.call("/__test/reset", {})
        GOOGLE.knobs({"mailbox": [full_message("m1", "Dinner on Friday?", "Are you free on Friday?",
                                               [inline_part("notes.txt", b"Bring the blue folder.")], to=ADDRESS)]})
        hub = Hub(cls.base)
        s = Session(cls.base, home)
        try:
            cls.reply_draft = fill(s, hub, cls.base)
        finally:
            s.close()
            hub.stop()
        # What every store reads on the home as it was made: a start of its own, as after each restore.
        s = Session(cls.base, home)
        try:
            cls.before = reads(s)
        finally:
            s.close()
        os.rename(home, cls.backup)

    @contextlib.contextmanager
    def restored(self, restore=rsync_back):
        """A door started on the backup restored by `restore`, and the restored data folder; afterwards the door is
        closed and the restored home put aside until the end, so that no inode number of its folders comes back in
        a later restore (or, where it was the backup itself, taken back)."""
        home = os.path.join(self.base, "home")
        restore(self.backup, home)
        s = Session(self.base, home)
        try:
            yield s, os.path.join(home, ".local", "share", IDENTIFIER)
        finally:
            s.close()
            if restore is lite_folder_copied:
                os.rename(home, self.backup)
            else:
                os.rename(home, tempfile.mkdtemp(prefix="restored-", dir=self.base) + "/home")

    def test_every_store_reads_after_each_restore(self):
        self.assertNotIn("rejected", json.dumps(self.before))
        self.assertEqual(self.before["reply drafts"], [self.reply_draft["text"]])
        self.assertEqual(sorted((state, subject) for _, state, subject in self.before["outgoing journal"]),
                         [("PREPARED", "Waiting"), ("SENT", "Plans")])
        for name, restore in RESTORES:
            with self.subTest(restore=name), self.restored(restore) as (s, _):
                after = reads(s)
                for store in self.before:
                    self.assertEqual(after[store], self.before[store], "%s after %s" % (store, name))
                # The first Gmail request found the account's keyring item bound to the folder before the restore.
                [account] = answered(s.gmail({"action": "state"}))["accounts"]
                self.assertEqual(account.get("keyring_item"), ITEM)
                self.assertEqual(s.close(), "")

    def test_one_changed_byte_in_a_restored_store_is_still_refused(self):
        def outgoing_record(data):
            folder = os.path.join(data, "gmail", "outgoing-v1")
            return os.path.join("gmail", "outgoing-v1", min(n for n in os.listdir(folder) if n.endswith(".json")))
        # (the file, the byte changed: the first one after these bytes, the read, what the read answers)
        cases = [
            ("family.json", b'"owner":"', lambda s: s.family({"op": "get"}), ("rejected", "FAMILY_OWNER_OR_SCHEMA")),
            (outgoing_record, b"Hello", lambda s: s.transmit({"action": "outgoing_status"}),
             ("rejected", "TRANSMIT_OUTGOING_CORRUPT_FROZEN_MESSAGE")),
            ("gmail/transmit-native-drafts/transmit-drafts-v1.json", b"Friday",
             lambda s: s.transmit({"action": "outgoing_legacy_drafts"}),
             ("rejected", "TRANSMIT_LEGACY_IMPORT_REQUIRED")),
            ("local-profile-v1/profile.json", b"Ada", lambda s: s.profile({"op": "get"}),
             ("rejected", "LOCAL_PROFILE_STORE_BINDING_INVALID")),
            ("onboarding-v1/preferences.json", b"Ir", lambda s: s.onboarding({"op": "get"}),
             ("rejected", "ONBOARDING_STORE_BINDING_INVALID")),
            ("core/state.json", b"LOCAL_ON",
             lambda s: s.call("norvi_core_request", {"request": {"action": "status"}})[1].get("error"),
             "CORE_STATE_CORRUPT"),
            ("brackenfold/receipts.jsonl", b"REA", lambda s: s.call("norvi_modules_list")[1].get("error"),
             "JOURNAL_INVALID"),
            # One conversation's text: that one is refused, the others read.
            ("local-records-v1/records.sqlite3", b"garden",
             lambda s: sorted(s.call("norvi_local_records_read", {"conversationId": c[0], "offset": 0,
                                                                   "limit": 64})[0] for c in CONVERSATIONS),
             ["rejected", "resolved", "resolved"]),
        ]
        with self.restored() as (s, data):
            self.assertEqual(reads(s), self.before)
            for name, after, read, refused in cases:
                path = os.path.join(data, name(data) if callable(name) else name)
                with self.subTest(store=path[len(data) + 1:]):
                    with open(path, "rb") as f:
                        intact = f.read()
                    at = intact.index(after) + len(after)
                    with open(path, "r+b") as f:
                        f.seek(at)
                        f.write(bytes([intact[at] ^ 1]))
                    try:
                        got = read(s)
                        if isinstance(got, tuple) and isinstance(got[1], dict):
                            # A refusal that names the file: the file changed, with a command that keeps it.
                            self.assertEqual(got[1].get("entry"), path)
                            self.assertTrue(got[1].get("mend"), got[1])
                            got = (got[0], got[1].get("error"))
                        self.assertEqual(got, refused)
                    finally:
                        with open(path, "r+b") as f:
                            f.write(intact)
            # The intact bytes read again.
            self.assertEqual(reads(s), self.before)

    def test_the_gmail_account_is_named_once_with_its_keyring_item_and_connects_again(self):
        with self.restored() as (s, _):
            self.named_once_then_connected_again(s)

    def named_once_then_connected_again(self, s):
        # The item belongs to the folder before the restore: never used, and named once for the owner.
        self.assertEqual(s.transmit({"action": "inbox"}), ("rejected", BOUND_ELSEWHERE))
        state = answered(s.gmail({"action": "state"}))
        [account] = state["accounts"]
        self.assertEqual((account["id"], account["address"], account["state"], account["keyring_item"]),
                         (ACCOUNT, ADDRESS, "SAVED", ITEM))
        self.assertEqual(json.dumps(state).count(ITEM), 1)
        self.assertIsNone(state["flow"])
        # Nor does a connect touch it: it ends with the store's refusal, the account still naming its item.
        connect_failed(self, s)
        state = answered(s.gmail({"action": "state"}))
        self.assertEqual(json.dumps(state).count(ITEM), 1)
        self.assertEqual(s.gmail({"action": "disconnect", "account_id": ACCOUNT}), ("rejected", BOUND_ELSEWHERE))

        # What the window tells the owner to do: remove the item, disconnect, connect again.
        subprocess.run(["secret-tool", "clear", "service", "VELKO.NORVI.Gmail.v1", "account", ITEM.split(" ")[1]],
                       check=True)
        self.assertEqual(answered(s.gmail({"action": "disconnect", "account_id": ACCOUNT}))["accounts"], [])
        connect_account(Quiet(self), s.gmail, ADDRESS)
        state = answered(s.gmail({"action": "state"}))
        self.assertNotIn("keyring_item", json.dumps(state))
        view = answered(s.transmit({"action": "inbox"}))
        self.assertEqual([m["subject"] for m in view["messages"]], ["Dinner on Friday?"])
        # A reply draft of the earlier connection is kept and read among the earlier drafts.
        earlier = answered(s.transmit({"action": "outgoing_legacy_drafts"}))
        self.assertEqual([d["text"] for d in earlier["drafts"]], [self.reply_draft["text"]], earlier)
        self.assertEqual(reads(s)["outgoing journal"], self.before["outgoing journal"])
        self.assertEqual(s.close(), "")


class Quiet:
    """A test case as connect_account sees it, without the disconnect it would leave for the end of the test (the
    door is gone by then)."""

    def __init__(self, case):
        self.assertEqual = case.assertEqual

    def addCleanup(self, *args):
        pass


def connect_failed(case, s):
    """A connect of the saved account that ends FAILED with the credential store's refusal."""
    case.assertEqual(s.gmail({"action": "connect", "address": ADDRESS, "name": "Home", "category": "PERSONAL"})[0],
                     "resolved")

    def ended():
        flow = answered(s.gmail({"action": "state"}))["flow"]
        return flow and flow["state"] in ("CONNECTED", "FAILED") and flow
    flow = wait_until(ended, "the connect ends")
    case.assertEqual((flow["state"], flow["message"]), ("FAILED", BOUND_ELSEWHERE))


def setUpModule():
    global GOOGLE
    GOOGLE = FakeGoogle(FAKE_GOOGLE)


def tearDownModule():
    GOOGLE.close()


if __name__ == "__main__":
    own_network_namespace()
    DOOR, FAKE_GOOGLE, FAKE_BROWSER, FAKE_TARVE, SEED = sys.argv[1:6]
    FAKE_BROWSER = os.path.abspath(FAKE_BROWSER)
    del sys.argv[1:6]
    unittest.main()
