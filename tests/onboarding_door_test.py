#!/usr/bin/env python3
"""Onboarding preferences through the test door: the machine-bound store on a device of a known id, the requests,
the store's refusals, a held lock, a poisoned hub lock, and a crash before the rename.

usage: onboarding_door_test.py DOOR
"""
import copy
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, DeviceHome, compact, json_digest, rig_missing  # noqa: E402

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
DEVICE = "dev-0123456789abcdef"
MACHINE_ID = "6654073fd817a449f5a25a7a53616780abe133713b04ced46e0e681362af71bf"
HELD = "Native routing state is held. Your draft stays here."
INITIAL_PREFERENCES = {
    "norvi_name": "Norvi", "pronouns": "THEY", "user_name": "", "location": "", "thinking": None, "sources": [],
    "active_source_ids": [], "route": "NORVI_CHOOSES", "plan": "BASIC", "workers": [],
    "limits": {"daily_budget": None, "workers": 1, "timeout_seconds": 30}, "mail": [], "family": [],
    "trust": "ASK", "plearn_teasers": False, "profile_permission": "UNSET", "human_intro": "UNSET",
    "user_identity": "", "user_age": None, "tech_comfort": None, "interests": []}
INITIAL = {"schema": "velko.norvi.onboarding.v1", "generation": 0, "phase": "machine", "sub": "identity",
           "completed": False, "completed_at_ms": None, "preferences": INITIAL_PREFERENCES}


def binding(device_id):
    return json_digest(["velko.norvi.onboarding.machine.v1", device_id])


def envelope(device_id, data):
    """The stored document as this test computes it, apart from the program."""
    machine = binding(device_id)
    return compact({"checksum": json_digest(["velko.norvi.onboarding.storage.v1", machine, data]), "data": data,
                    "machine_id": machine, "schema": "velko.norvi.onboarding-store.v1"}).encode()


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def save(generation, phase, sub, preferences):
    return {"op": "save", "expected_generation": generation, "phase": phase, "sub": sub, "preferences": preferences}


def complete(generation, acknowledgement="LOCAL_PREFERENCES_ONLY"):
    return {"op": "complete", "expected_generation": generation, "acknowledgement": acknowledgement}


def view(data):
    return {"authority": "NOT_GRANTED", "completion_scope": "LOCAL_PREFERENCES_ONLY",
            "connection_status": "NOT_CONNECTED", "data": data, "machine_id": MACHINE_ID, "ok": True,
            "protection": "UNVERIFIED", "protection_gate": "HOLD"}


class Device(DeviceHome):
    """A home whose data root holds the device record of DEVICE, for doors started one after another."""

    def __init__(self):
        super().__init__(DOOR, "norvi-onboarding-", DEVICE)
        self.root = os.path.join(self.data, "onboarding-v1")
        self.doc = os.path.join(self.root, "preferences.json")
        self.lock = os.path.join(self.root, ".onboarding.lock")

    def doc_bytes(self):
        with open(self.doc, "rb") as f:
            return f.read()

    def put_doc(self, data):
        fd = os.open(self.doc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        os.close(fd)
        os.chmod(self.doc, 0o600)


class OnboardingDoorTest(unittest.TestCase):
    def setUp(self):
        self.device = Device()
        self.door = self.device.door()

    def tearDown(self):
        self.assertEqual(self.door.close(), "")
        self.device.remove()

    def ask(self, request, window="main"):
        events, answer = self.door.call("norvi_onboarding", {"request": request}, window)
        self.assertEqual(events, [])
        return answer

    def ok(self, request):
        kind, value = self.ask(request)
        self.assertEqual(kind, "resolved", (request, value))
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

    def test_get_on_a_new_device(self):
        self.assertEqual(self.ok({"op": "get"}), view(INITIAL))
        self.assertEqual(mode_of(self.device.root), 0o700)
        self.assertEqual(mode_of(self.device.lock), 0o600)
        self.assertFalse(os.path.exists(self.device.doc))

    def test_other_windows_are_refused_and_touch_nothing(self):
        self.assertEqual(self.ask({"op": "get"}, "aux"), ("rejected", "ONBOARDING_OWNER_WINDOW_REQUIRED"))
        self.assertFalse(os.path.exists(self.device.root))

    def test_save_keeps_the_other_preferences_in_a_compact_bound_document(self):
        reply = self.ok(save(0, "you", "main", {"norvi_name": "Iris"}))
        expected = copy.deepcopy(INITIAL)
        expected.update(generation=1, phase="you", sub="main")
        expected["preferences"]["norvi_name"] = "Iris"
        self.assertEqual(reply, view(expected))
        self.assertEqual(mode_of(self.device.doc), 0o600)
        raw = self.device.doc_bytes()
        self.assertEqual(raw, envelope(DEVICE, expected), "compact, keys sorted, checksum over [tag, machine, data]")
        self.assertEqual(list(json.loads(raw)), ["checksum", "data", "machine_id", "schema"])
        self.assertEqual(sorted(os.listdir(self.device.root)), [".onboarding.lock", "preferences.json"])
        self.assertEqual(self.ok({"op": "get"}), view(expected))

    def test_requests_and_their_refusals(self):
        self.ok(save(0, "you", "main", {"pronouns": "HE"}))
        before = self.device.doc_bytes()
        big = save(1, "you", "main", {"location": ""})
        big["preferences"]["location"] = "x" * (2097153 - len(compact(big)))
        self.assertEqual(len(compact(big)), 2097153)
        cases = [
            ({"op": "get", "expected_generation": 1}, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"),
            ({"op": "save", "expected_generation": 1, "phase": "you", "preferences": {}},
             "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"),
            ({"op": "Get"}, "ONBOARDING_OP_INVALID"),
            ({"op": 1}, "ONBOARDING_OP_REQUIRED"),
            ("get", "ONBOARDING_OP_REQUIRED"),
            (save("1", "you", "main", {}), "ONBOARDING_STALE_GENERATION"),
            (save(1.0, "you", "main", {}), "ONBOARDING_STALE_GENERATION"),
            (save(0, "you", "main", {}), "ONBOARDING_STALE_GENERATION"),
            (save(1, "you", "main", {"nickname": "I"}), "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"),
            (big, "ONBOARDING_REQUEST_LIMIT"),
            (save(1, "you", "main", {"pronouns": "they"}), "ONBOARDING_INVALID_CHOICE"),
            (save(1, "you", "main", {"user_age": 121}), "ONBOARDING_INVALID_INTEGER"),
            (save(1, "you", "main", {"user_age": 30.0}), "ONBOARDING_INVALID_INTEGER"),
            (save(1, "you", "main", {"limits": {"daily_budget": 100000.5, "workers": 1, "timeout_seconds": 30}}),
             "ONBOARDING_INVALID_BUDGET"),
            (save(1, "mail", "main", {"mail": [{"id": "m1", "address": "a@b.c", "kind": "WORK"}]}),
             "ONBOARDING_INVALID_EMAIL"),
            (save(1, "you", "main", {"user_name": "Bearer abc"}), "ONBOARDING_CREDENTIAL_NOT_ALLOWED"),
            (save(1, "you", "about", {"human_intro": "NOT_NOW", "user_age": 40}),
             "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED"),
            (save(1, "intelligence", "I-07", {}), "ONBOARDING_INVALID_PHASE_SCREEN"),
            (complete(1, "local_preferences_only"), "ONBOARDING_ACKNOWLEDGEMENT_REQUIRED"),
            (complete(1), "ONBOARDING_REVIEW_REQUIRED"),
        ]
        for request, code in cases:
            self.assertEqual(self.refused(request), code, str(request)[:200])
            self.assertEqual(self.device.doc_bytes(), before)

        self.assertEqual(self.ok(save(1, "trust", "main", {}))["data"]["generation"], 2)
        self.assertEqual(self.refused(complete(2)), "ONBOARDING_REVIEW_REQUIRED")
        self.ok(save(2, "welcome", "review", {"mail": [{"id": "m1", "address": "a@b.co", "kind": "WORK"}]}))
        done = self.ok(complete(3))["data"]
        self.assertEqual((done["generation"], done["completed"]), (4, True))
        self.assertGreater(done["completed_at_ms"], 1700000000000)
        self.assertEqual(self.ok(complete(4))["data"], done, "a second complete keeps the generation")
        after = self.ok(save(4, "welcome", "review", {}))["data"]
        self.assertEqual((after["generation"], after["completed"], after["completed_at_ms"]), (5, False, None))
        self.assertEqual(after["preferences"]["mail"], [{"address": "a@b.co", "id": "m1", "kind": "WORK"}])

    def test_store_refusals_leave_the_document_unchanged(self):
        self.ok(save(0, "you", "main", {"norvi_name": "Iris"}))
        good = self.device.doc_bytes()
        data = json.loads(good)["data"]

        os.chmod(self.device.data, 0o755)
        self.assertEqual(self.refused({"op": "get"}), "ONBOARDING_UNSAFE_ROOT")
        os.chmod(self.device.data, 0o700)

        os.chmod(self.device.lock, 0o644)
        self.assertEqual(self.refused({"op": "get"}), "ONBOARDING_UNSAFE_FILE")
        self.assertEqual(mode_of(self.device.lock), 0o644, "never repaired")
        os.unlink(self.device.lock)
        os.symlink(self.device.doc, self.device.lock)
        self.assertEqual(self.refused({"op": "get"}), "ONBOARDING_UNSAFE_FILE")
        os.unlink(self.device.lock)

        edited = good.replace(b'"norvi_name":"Iris"', b'"norvi_name":"Eris"')
        other = envelope("dev-fedcba9876543210", data)
        limit = good + b" " * (2097152 - len(good))
        over = limit + b" "
        for raw, code in [(edited, "ONBOARDING_STORE_BINDING_INVALID"), (other, "ONBOARDING_STORE_BINDING_INVALID"),
                          (over, "ONBOARDING_STORE_LIMIT"), (b"{", "ONBOARDING_STORE_CORRUPT")]:
            self.device.put_doc(raw)
            self.assertEqual(self.refused(save(1, "you", "main", {})), code)
            self.assertEqual(self.device.doc_bytes(), raw)
        self.device.put_doc(limit)
        self.assertEqual(self.ok({"op": "get"})["data"], data, "exactly 2,097,152 bytes are read")

    def test_a_lock_held_by_another_process_is_busy_after_about_a_second(self):
        os.mkdir(self.device.root, 0o700)
        os.close(os.open(self.device.lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        # -o: the command does not inherit the locked descriptor, so stopping flock releases the lock.
        holder = subprocess.Popen(["flock", "-x", "-o", self.device.lock, "sleep", "30"], start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                probe = subprocess.run(["flock", "-n", "-x", self.device.lock, "true"])
                if probe.returncode != 0:
                    break
                time.sleep(0.01)
            start = time.monotonic()
            self.assertEqual(self.refused({"op": "get"}), "ONBOARDING_STORE_BUSY")
            waited = time.monotonic() - start
            # The refusal itself shows the wait gave up while the holder (30 s) still held the lock; the upper bound
            # only catches a wait far past its second, with room for a loaded machine's round trip through the door.
            self.assertGreaterEqual(waited, 0.9)
            self.assertLess(waited, 10.0)
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        self.assertEqual(self.ok({"op": "get"})["data"], INITIAL)


class OnboardingDoorProcessTest(unittest.TestCase):
    """Doors started one after another on one device: a poisoned hub lock, a crash, a failed sync."""

    def setUp(self):
        self.device = Device()

    def tearDown(self):
        self.device.remove()

    def run_door(self, requests, options=(), wrapper=()):
        door = self.device.door(options, wrapper)
        answers = []
        try:
            for cmd, args in requests:
                answers.append(door.call(cmd, args)[1])
        except RuntimeError as e:
            answers.append(("ended", str(e)))
        return answers, door.close()

    def test_a_poisoned_hub_lock_holds_onboarding(self):
        answers, err = self.run_door([("norvi_family", {"request": {}}),
                                      ("norvi_onboarding", {"request": {"op": "get"}})],
                                     options=("--fault-in", "norvi_family"))
        self.assertEqual(answers[0], ("rejected", "FAMILY_REQUEST_FAILED"))
        self.assertEqual(answers[1], ("rejected", HELD))
        self.assertFalse(os.path.exists(self.device.root))

    def strace_or_skip(self, calls, injection):
        """strace around the door, tampering with `calls` (traced into a log of its own)."""
        if not shutil.which("strace"):
            rig_missing("strace is not installed")
        log = os.path.join(self.device.home, "strace.log")
        return ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + calls, "-e", "inject=" + calls + ":" + injection]

    def test_killed_before_the_rename_the_old_record_stays_and_the_next_save_succeeds(self):
        answers, _ = self.run_door([("norvi_onboarding", {"request": save(0, "you", "main", {"norvi_name": "Iris"})})])
        self.assertEqual(answers[0][0], "resolved")
        old = self.device.doc_bytes()

        wrapper = self.strace_or_skip("rename,renameat,renameat2", "signal=KILL")
        answers, _ = self.run_door([("norvi_onboarding", {"request": save(1, "you", "main", {"norvi_name": "Oslo"})})],
                                   wrapper=wrapper)
        self.assertEqual(answers[0][0], "ended", "the door was killed at the rename")
        self.assertEqual(self.device.doc_bytes(), old)
        strays = [n for n in os.listdir(self.device.root) if n.startswith(".tmp-onboarding-")]
        self.assertEqual(len(strays), 1, "the temporary file was written before the rename")
        with open(os.path.join(self.device.root, strays[0]), "rb") as f:
            self.assertEqual(json.loads(f.read())["data"]["preferences"]["norvi_name"], "Oslo")

        answers, err = self.run_door([("norvi_onboarding", {"request": {"op": "get"}})])
        self.assertEqual(err, "")
        self.assertEqual(answers[0][0], "resolved")
        self.assertEqual(answers[0][1]["data"]["preferences"]["norvi_name"], "Iris")
        self.assertEqual(answers[0][1]["data"]["generation"], 1)
        # A plain get writes nothing and so removes nothing.
        self.assertIn(strays[0], os.listdir(self.device.root))
        answers, err = self.run_door([("norvi_onboarding", {"request": save(1, "you", "main", {"norvi_name": "Oslo"})})])
        self.assertEqual(err, "")
        self.assertEqual(answers[0][0], "resolved")
        self.assertEqual(answers[0][1]["data"]["generation"], 2)
        # The killed write's temporary file held the owner's preferences; the next write under the lock removed it.
        self.assertEqual(sorted(os.listdir(self.device.root)), [".onboarding.lock", "preferences.json"])

    def test_a_failed_sync_leaves_the_document_and_no_temporary_file(self):
        answers, _ = self.run_door([("norvi_onboarding", {"request": save(0, "you", "main", {"norvi_name": "Iris"})})])
        old = self.device.doc_bytes()
        if not shutil.which("strace"):
            rig_missing("strace is not installed")
        # The start syncs the migration lease, so strace joins the door once it has answered, and from then on
        # every sync fails.
        door = self.device.door()
        try:
            self.assertEqual(door.call("norvi_onboarding", {"request": {"op": "get"}})[1][0], "resolved")
            tracer = subprocess.Popen(["strace", "-f", "-o", os.devnull, "-p", str(door.proc.pid), "-e", "trace=fsync",
                                       "-e", "inject=fsync:error=EIO"], stderr=subprocess.PIPE, text=True)
            attached = tracer.stderr.readline()
            if "attached" not in attached:
                tracer.kill()
                rig_missing("strace could not join the door: " + attached.strip())
            answer = door.call("norvi_onboarding", {"request": save(1, "you", "main", {"norvi_name": "Oslo"})})[1]
            tracer.terminate()
            tracer.wait()
        finally:
            self.assertEqual(door.close(), "")
        self.assertEqual(answer, ("rejected", "ONBOARDING_FILE_SYNC_FAILED"))
        self.assertEqual(self.device.doc_bytes(), old)
        self.assertEqual(sorted(os.listdir(self.device.root)), [".onboarding.lock", "preferences.json"])


if __name__ == "__main__":
    unittest.main()
