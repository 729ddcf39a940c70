#!/usr/bin/env python3
"""The local profile through the test door: consent, picking files and folders under HOME, refreshes of small
fixture trees made in fresh temporary folders, the limits, a FIFO that must not stall a refresh, the store document
checked apart from the program, and the command's window and hub-lock refusals.

usage: local_profile_door_test.py DOOR
"""
import hashlib
import json
import os
import stat
import sys
import tempfile
import threading
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, DeviceHome, compact, complete_core, json_digest  # noqa: E402

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
DEVICE = "dev-0123456789abcdef"
ACK = "READ_SELECTED_LOCAL_PROFILE_SOURCES"
HELD = "Native routing state is held. Your draft stays here."
EMPTY_FACTS = {"name": None, "place": None, "family": [], "interests": [], "payments": [], "events": [],
               "projects": [], "timezones": []}
NEW_PROFILE = {"schema": "velko.norvi.local-profile.v1", "generation": 0, "permission": "UNSET",
               "permission_version": "local-profile-consent-v1", "sources": [], "profile": EMPTY_FACTS,
               "last_refresh": None}

NOTES = "Notes about me\n\n# Owner Name: Ada Lovelace\ninterest: Choir\nfamily: Ana | sister\n"
ICS = ("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Dentist\r\nDTSTART:20250502T093000Z\r\nEND:VEVENT\r\n"
       "BEGIN:VEVENT\r\nSUMMARY:Garden day\r\nDTSTART:20250610\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
CSV = "title,due_date,amount,currency\nRent,2024-02-29,12.5,EUR\n"
JSON_DOC = json.dumps([{"kind": "project", "title": "Shed", "next_step": "order timber", "status": "ACTIVE"},
                       {"kind": "timezone", "zone": "Europe/Berlin", "country": "DE"}])


def restamped(value, observed_at):
    """`value` with every "observed_at" member set to `observed_at`."""
    if isinstance(value, dict):
        return {k: observed_at if k == "observed_at" else restamped(v, observed_at) for k, v in value.items()}
    if isinstance(value, list):
        return [restamped(v, observed_at) for v in value]
    return value


def write(path, text, mode=0o600):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(text)


class Device(DeviceHome):
    """A home whose data root holds the device record of `device_id`."""

    def __init__(self, device_id=DEVICE):
        super().__init__(DOOR, "norvi-profile-", device_id)
        self.root = os.path.join(self.data, "local-profile-v1")
        self.doc = os.path.join(self.root, "profile.json")

    def folder(self, name):
        """A fresh fixture folder under HOME."""
        path = tempfile.mkdtemp(prefix=name + "-", dir=self.home)
        os.chmod(path, 0o700)
        return path


class LocalProfileDoorTest(unittest.TestCase):
    def setUp(self):
        self.device = Device()
        self.door = self.device.door()
        self.generation = 0

    def tearDown(self):
        self.assertEqual(self.door.close(timeout=60), "")
        self.device.remove()

    def ask(self, request, window="main", timeout=60):
        # A watchdog: a refresh that stalls fails the test instead of hanging it.
        timer = threading.Timer(timeout, self.door.proc.kill)
        timer.start()
        try:
            events, answer = self.door.call("norvi_local_profile", {"request": request}, window)
        finally:
            timer.cancel()
        self.assertEqual(events, [])
        return answer

    def ok(self, request):
        kind, value = self.ask(request)
        self.assertEqual(kind, "resolved", (request, value))
        self.generation = value["data"]["generation"]
        return value

    def refused(self, request):
        """The text of a rejection; one about a file or folder of the store names it and what mends it, in an object
        whose "error" is that text (store_mends_door_test.py follows the command)."""
        kind, value = self.ask(request)
        self.assertEqual(kind, "rejected", (request, value))
        if isinstance(value, dict):
            self.assertTrue(value.get("entry", "").startswith(self.device.home), value)
            return value["error"]
        return value

    def op(self, name, **extra):
        return dict(op=name, expected_generation=self.generation, **extra)

    def allow(self):
        return self.ok(self.op("allow", acknowledgement=ACK))

    def test_a_new_store_answers_the_new_profile_and_makes_only_its_folder_and_lock(self):
        self.assertEqual(self.ask({"op": "get"}), ("resolved", {"authority": "LOCAL_READ_ONLY",
                                                                "connection_status": "LOCAL_ONLY",
                                                                "data": NEW_PROFILE, "ok": True}))
        self.assertEqual(os.listdir(self.device.root), [".profile.lock"])
        self.assertEqual(stat.S_IMODE(os.lstat(self.device.root).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.device.root, ".profile.lock")).st_mode), 0o600)
        cases = [
            ({"op": "get", "expected_generation": 0}, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"),
            (self.op("select_source", path=self.device.home), "LOCAL_PROFILE_PERMISSION_REQUIRED"),
            (self.op("allow", acknowledgement=ACK.lower()), "LOCAL_PROFILE_ACKNOWLEDGEMENT_REQUIRED"),
            (dict(self.op("allow", acknowledgement=ACK), expected_generation="0"), "LOCAL_PROFILE_STALE_GENERATION"),
            (dict(self.op("allow", acknowledgement=ACK), expected_generation=0.5), "LOCAL_PROFILE_STALE_GENERATION"),
            ({"op": "burn"}, "LOCAL_PROFILE_OP_INVALID"),
            ("get", "LOCAL_PROFILE_OP_REQUIRED"),
        ]
        for request, code in cases:
            self.assertEqual(self.refused(request), code, request)
        self.assertFalse(os.path.exists(self.device.doc))

    def test_other_windows_are_refused_and_touch_nothing(self):
        self.assertEqual(self.ask({"op": "get"}, "aux"), ("rejected", "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED"))
        self.assertFalse(os.path.exists(self.device.root))

    def test_a_folder_under_home_is_read_into_facts_with_their_provenance(self):
        folder = self.device.folder("life")
        write(os.path.join(folder, "notes.md"), NOTES)
        write(os.path.join(folder, "calendar.ics"), ICS)
        write(os.path.join(folder, "bills.csv"), CSV)
        write(os.path.join(folder, "plans.json"), JSON_DOC)
        self.allow()
        picked = self.ok(self.op("select_source", path=folder))["data"]["sources"]
        self.assertEqual(len(picked), 1)
        st = os.stat(folder)
        binding = {"dev": st.st_dev, "ino": st.st_ino, "uid": st.st_uid}
        source_id = json_digest(["velko.norvi.local-profile.v1", folder, binding])
        self.assertEqual(picked[0], {"enabled": True, "id": source_id, "kind": "directory",
                                     "label": os.path.basename(folder), "observations": [], "path": folder})

        reply = self.ok(self.op("refresh"))
        data = reply["data"]
        self.assertTrue(all("binding" not in s for s in data["sources"]))
        facts = data["profile"]
        with open(os.path.join(folder, "notes.md"), "rb") as f:
            notes_sha = hashlib.sha256(f.read()).hexdigest()
        name = facts["name"]
        self.assertEqual(name["status"], "DERIVED")
        self.assertEqual(name["value"], "Ada Lovelace")
        self.assertEqual(name["provenance"], [{"observed_at": data["last_refresh"]["observed_at"],
                                               "parser": "labeled-text-v1", "record_ref": "notes.md#line/3",
                                               "source_id": source_id, "source_sha256": notes_sha}])
        self.assertEqual(name["id"], json_digest(["velko.norvi.local-profile.v1", source_id, notes_sha,
                                                  "notes.md#line/3", "labeled-text-v1", "Ada Lovelace"]))
        self.assertEqual([e["value"]["title"] for e in facts["events"]], ["Dentist", "Garden day"])
        self.assertEqual(facts["payments"][0]["value"], {"amount": "12.5", "currency": "EUR", "due_date": "2024-02-29",
                                                         "status": "RECORDED", "title": "Rent"})
        self.assertEqual(facts["payments"][0]["provenance"][0]["record_ref"], "bills.csv#row/2")
        self.assertEqual(facts["projects"][0]["provenance"][0]["record_ref"], "plans.json#/0")
        self.assertEqual(facts["timezones"][0]["value"], {"country": "DE", "label": "", "zone": "Europe/Berlin"})
        self.assertEqual(facts["interests"][0]["value"], {"label": "Choir", "topic": "Choir"})
        self.assertEqual([o["record_ref"] for o in data["sources"][0]["observations"]],
                         ["bills.csv", "calendar.ics", "notes.md", "plans.json"])
        last = data["last_refresh"]
        self.assertEqual((last["status"], last["files_read"], last["skipped"], last["limits"]), ("READY", 4, 0, []))
        self.assertEqual(last["records_read"], 8)

        again = self.ok(self.op("refresh"))["data"]
        # A refresh stamps what it reads with its own second; apart from that it finds the same.
        stamp = again["last_refresh"]["observed_at"]
        self.assertEqual(again["profile"], restamped(facts, stamp), "the same facts in the same order")
        self.assertEqual(again["sources"][0]["observations"], restamped(data["sources"][0]["observations"], stamp))

        # The document, checked apart from the program: compact, keys sorted, bound to this device.
        with open(self.device.doc, "rb") as f:
            raw = f.read()
        stored = json.loads(raw)
        machine_id = json_digest(["velko.norvi.local-profile.owner.v1", DEVICE])
        self.assertEqual(stored["machine_id"], machine_id)
        self.assertEqual(stored["schema"], "velko.norvi.local-profile-store.v1")
        self.assertEqual(stored["checksum"],
                         json_digest(["velko.norvi.local-profile.storage.v1", machine_id, stored["data"]]))
        self.assertEqual(raw, compact(stored).encode())
        self.assertEqual(stored["data"]["sources"][0]["binding"], binding)
        self.assertEqual(sorted(os.listdir(self.device.root)), [".profile.lock", "profile.json"])

        # Removing the source empties the facts.
        gone = self.ok(self.op("remove_source", id=source_id))["data"]
        self.assertEqual((gone["sources"], gone["profile"], gone["last_refresh"]), ([], EMPTY_FACTS, None))

    def test_picking_refuses_what_custody_does_not_allow(self):
        folder = self.device.folder("pick")
        write(os.path.join(folder, "notes.md"), NOTES)
        write(os.path.join(folder, "x.pdf"), "%PDF")
        write(os.path.join(folder, "big.md"), "a" * 2097153)
        write(os.path.join(folder, "twice.md"), "x")
        os.link(os.path.join(folder, "twice.md"), os.path.join(folder, "twice-again.md"))
        os.symlink(os.path.join(folder, "notes.md"), os.path.join(folder, "link.md"))
        os.mkdir(os.path.join(folder, ".config"), 0o700)
        write(os.path.join(folder, ".config", "plain.md"), "x")
        os.mkdir(os.path.join(folder, "Secrets"), 0o700)
        write(os.path.join(folder, "Secrets", "plain.md"), "x")
        write(os.path.join(folder, "x.DB"), "x")
        write(os.path.join(folder, "theirs.md"), "x")
        self.allow()
        cases = [
            ("notes.md", "LOCAL_PROFILE_PATH_INVALID"),
            (folder + "/../" + os.path.basename(folder) + "/notes.md", "LOCAL_PROFILE_PATH_INVALID"),
            ("/" + "a" * 4096, "LOCAL_PROFILE_PATH_INVALID"),
            (os.path.join(folder, ".config", "plain.md"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"),
            (os.path.join(folder, "Secrets", "plain.md"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"),
            (os.path.join(folder, "x.DB"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"),
            # A credential marker is refused by the path's own text rule, before custody looks at it.
            (os.path.join(folder, "ghp_notes.md"), "LOCAL_PROFILE_PATH_INVALID"),
            (os.path.join(folder, "link.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
            (os.path.join(folder, "twice.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
            (os.path.join(folder, "big.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
            (os.path.join(folder, "x.pdf"), "LOCAL_PROFILE_FORMAT_UNSUPPORTED"),
        ]
        if os.geteuid() == 0:
            os.chown(os.path.join(folder, "theirs.md"), 65534, 65534)
            cases.append((os.path.join(folder, "theirs.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"))
        for path, code in cases:
            self.assertEqual(self.refused(self.op("select_source", path=path)), code, path[:120])

        notes = os.path.join(folder, "notes.md")
        first = self.ok(self.op("select_source", path=notes))["data"]["sources"][0]["id"]
        os.rename(notes, os.path.join(folder, "old.txt"))
        write(notes, NOTES)
        self.assertEqual(self.refused(self.op("refresh")), "LOCAL_PROFILE_SOURCE_CHANGED")
        second = self.ok(self.op("select_source", path=notes))["data"]["sources"]
        self.assertEqual(len(second), 2)
        self.assertNotEqual(second[1]["id"], first, "the same path after a replacement is another source")

    def test_a_path_out_of_reach_is_refused_as_one_that_cannot_be_reached(self):
        # With core setup complete, as the owner meets the life profile: a mistyped name, a name under a folder that
        # is not there or under a file, is a path that cannot be reached, never told as a link or another's file; a
        # link on the way or at the end still is one.
        complete_core(self.door)
        folder = self.device.folder("reach")
        write(os.path.join(folder, "notes.md"), NOTES)
        os.mkdir(os.path.join(folder, "life"), 0o700)
        os.symlink(os.path.join(folder, "life"), os.path.join(folder, "linked"))
        os.symlink(os.path.join(folder, "nowhere.md"), os.path.join(folder, "dangling.md"))
        self.allow()
        cases = [
            (os.path.join(folder, "nots.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"),
            (os.path.join(folder, "lfie"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"),
            (os.path.join(folder, "lfie", "notes.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"),
            (os.path.join(folder, "notes.md", "more.md"), "LOCAL_PROFILE_SOURCE_UNAVAILABLE"),
            (os.path.join(folder, "linked", "notes.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
            (os.path.join(folder, "linked"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
            (os.path.join(folder, "dangling.md"), "LOCAL_PROFILE_UNSAFE_SOURCE"),
        ]
        for path, code in cases:
            self.assertEqual(self.refused(self.op("select_source", path=path)), code, path)
        self.assertEqual(self.ok({"op": "get"})["data"]["sources"], [])

    def test_a_folder_named_in_spaces_alone_is_added_with_its_own_name(self):
        # Every character that is white space, from the character data: a folder named by one of them, or by three,
        # is the owner's folder like any other. It is added with its own name as its label, or, where the name holds
        # a control character, refused as a path Norvi cannot take; never told as a saved profile that cannot be
        # read, and the saved profile reads as before.
        spaces = [c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace() or unicodedata.category(c) == "Zs"]
        self.assertIn("\u3000", spaces)
        parent = self.device.folder("spaces")
        self.allow()
        added = []
        for c in spaces:
            for name in (c, c * 3):
                path = os.path.join(parent, name)
                os.mkdir(path, 0o700)
                kind, value = self.ask(self.op("select_source", path=path))
                where = "U+%04X x%d" % (ord(c), len(name))
                if unicodedata.category(c) == "Cc":
                    self.assertEqual((kind, value), ("rejected", "LOCAL_PROFILE_PATH_INVALID"), where)
                    continue
                self.assertEqual(kind, "resolved", (where, value))
                self.generation = value["data"]["generation"]
                source = value["data"]["sources"][-1]
                self.assertEqual((source["path"], source["label"]), (path, name), where)
                added.append(name)
        self.assertGreater(len(added), 0)
        listed = self.ok({"op": "get"})["data"]["sources"]
        self.assertEqual([s["label"] for s in listed], added)

    def test_limits_are_recorded_once_and_a_fifo_never_stalls_a_refresh(self):
        many = self.device.folder("many")
        for i in range(5000):
            write(os.path.join(many, "f%04d.bin" % i), "")
        deep = self.device.folder("deep")
        level = deep
        for i in range(1, 10):
            level = os.path.join(level, "d%d" % i)
            os.mkdir(level, 0o700)
        write(os.path.join(level, "n.md"), "interest: Depth\n")
        files = self.device.folder("files")
        for i in range(257):
            write(os.path.join(files, "f%03d.txt" % i), "interest: Topic %d\n" % i)
        piped = self.device.folder("piped")
        os.mkfifo(os.path.join(piped, "notes.md"), 0o600)
        write(os.path.join(piped, "plain.md"), NOTES)
        if os.geteuid() == 0:
            write(os.path.join(piped, "theirs.md"), "interest: Theirs\n")
            os.chown(os.path.join(piped, "theirs.md"), 65534, 65534)

        for folder, limits, files_read in [(many, ["ENTRY_LIMIT"], 0), (deep, ["DEPTH_LIMIT"], 0),
                                           (files, ["FILE_LIMIT"], 256)]:
            self.ok(self.op("forget"))
            self.allow()
            self.ok(self.op("select_source", path=folder))
            last = self.ok(self.op("refresh"))["data"]["last_refresh"]
            self.assertEqual((last["status"], last["limits"], last["files_read"]), ("PARTIAL", limits, files_read),
                             folder)

        self.ok(self.op("forget"))
        self.allow()
        self.ok(self.op("select_source", path=piped))
        data = self.ok(self.op("refresh"))["data"]
        self.assertEqual(data["profile"]["name"]["value"], "Ada Lovelace")
        self.assertEqual(data["last_refresh"]["files_read"], 1)
        self.assertEqual(data["last_refresh"]["skipped"], 2 if os.geteuid() == 0 else 1)
        self.assertEqual(self.refused(self.op("select_source", path=os.path.join(piped, "notes.md"))),
                         "LOCAL_PROFILE_UNSAFE_SOURCE")

    def test_deny_and_forget_clear_the_facts(self):
        folder = self.device.folder("life")
        write(os.path.join(folder, "notes.md"), NOTES)
        self.allow()
        self.ok(self.op("select_source", path=folder))
        self.assertIsNotNone(self.ok(self.op("refresh"))["data"]["profile"]["name"])
        denied = self.ok(self.op("deny"))["data"]
        self.assertEqual((denied["permission"], denied["profile"], denied["last_refresh"]), ("DENY", EMPTY_FACTS, None))
        self.assertEqual([(s["enabled"], s["observations"]) for s in denied["sources"]], [(False, [])])
        self.assertEqual(self.refused(self.op("refresh")), "LOCAL_PROFILE_PERMISSION_REQUIRED")
        allowed = self.allow()["data"]
        self.assertEqual([s["enabled"] for s in allowed["sources"]], [True])
        forgotten = self.ok(self.op("forget"))["data"]
        self.assertEqual((forgotten["permission"], forgotten["sources"], forgotten["profile"]),
                         ("DENY", [], EMPTY_FACTS))
        self.assertEqual(forgotten["generation"], 6)


class LocalProfileDoorIdentityTest(unittest.TestCase):
    def run_door(self, device, requests, options=()):
        door = device.door(options)
        answers = [door.call(cmd, args)[1] for cmd, args in requests]
        return answers, door.close(timeout=60)

    def test_a_device_id_that_cannot_bind_the_store_is_refused_before_any_folder_exists(self):
        for device_id in ["d" * 257, "dev-01\n23"]:
            device = Device(device_id)
            try:
                answers, _ = self.run_door(device, [("norvi_local_profile", {"request": {"op": "get"}})])
                self.assertEqual(answers[0], ("rejected", "LOCAL_PROFILE_IDENTITY_INVALID"))
                self.assertFalse(os.path.exists(device.root))
            finally:
                device.remove()

    def test_a_poisoned_hub_lock_holds_the_profile(self):
        device = Device()
        try:
            answers, _ = self.run_door(device, [("norvi_family", {"request": {}}),
                                                ("norvi_local_profile", {"request": {"op": "get"}})],
                                       options=("--fault-in", "norvi_family"))
            self.assertEqual(answers[0], ("rejected", "FAMILY_REQUEST_FAILED"))
            self.assertEqual(answers[1], ("rejected", HELD))
            self.assertFalse(os.path.exists(device.root))
        finally:
            device.remove()


if __name__ == "__main__":
    unittest.main()
