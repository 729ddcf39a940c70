"""Core setup through the test door: the request command, its event, the state folder and the completion walk."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from door_client import Door, rig_missing

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
EVENT = {"event": "norvi-modules-changed", "payload": None}
WELCOME = {"array": {"devices": [], "mode": "LOCAL_ONLY"}, "bundled": [], "complete": False, "machine": None,
           "phase": "WELCOME", "schema": "NORVI_CORE_ONBOARDING_V1"}


def core_dir(door):
    return os.path.join(door.home, ".local", "share", "org.velko.norvi.lite", "core")


def request(door, req, window="main"):
    return door.call("norvi_core_request", {"request": req}, window)


def mode_of(path):
    return os.stat(path, follow_symlinks=False).st_mode & 0o7777


class CoreSetupDoorTest(unittest.TestCase):
    def setUp(self):
        self.door = Door(DOOR)

    def tearDown(self):
        err = self.door.close()
        self.assertEqual(err, "")

    def ok(self, req):
        events, (kind, value) = request(self.door, req)
        self.assertEqual((kind, value.get("ok")), ("resolved", True), (req, value))
        self.assertEqual(events, [EVENT])
        return value["core"]

    def refused(self, req):
        events, (kind, value) = request(self.door, req)
        self.assertEqual(kind, "resolved")
        self.assertEqual(events, [EVENT], "one event before the reply, also for a refusal")
        self.assertIs(value["ok"], False)
        # A state the owner mends by hand names the folder to mend, the real one, and the file it refused with the
        # command that mends it (store_mends_door_test.py follows such commands).
        if value["error"] in ("CORE_STATE_CUSTODY", "CORE_STATE_CORRUPT"):
            self.assertEqual(value.pop("folder"), core_dir(self.door))
            self.assertEqual(value.pop("entry"), os.path.join(core_dir(self.door), "state.json"))
            self.assertIsInstance(value.pop("mend"), str)
        self.assertEqual(set(value), {"ok", "error"})
        return value["error"]

    def bundles_or_skip(self):
        events, (_, value) = request(self.door, {"action": "prepare_bundled"})
        if value.get("error") == "CORE_BUNDLES_UNAVAILABLE":
            rig_missing("this build registers no module host, so no built-in module can be reviewed")
        self.assertTrue(value.get("ok"), value)
        return value["core"]

    def test_status_on_an_empty_data_directory(self):
        self.assertEqual(self.ok({"action": "status"}), WELCOME)
        self.assertEqual(mode_of(core_dir(self.door)), 0o700)
        self.assertEqual(mode_of(os.path.join(core_dir(self.door), "state.lock")), 0o600)
        self.assertFalse(os.path.exists(os.path.join(core_dir(self.door), "state.json")))
        self.assertEqual(self.ok(["status"]), WELCOME)

    def test_other_windows_touch_nothing_and_send_no_event(self):
        for window in ["other", "Main", ""]:
            events, answer = request(self.door, {"action": "check_machine"}, window)
            self.assertEqual(answer, ("resolved", {"error": "CORE_OWNER_WINDOW_REQUIRED", "ok": False}))
            self.assertEqual(events, [])
        self.assertFalse(os.path.exists(core_dir(self.door)))

    def test_refusals_before_completion(self):
        cases = [
            ({"action": "status", "extra": 1}, "CORE_REQUEST_INVALID"),
            ({"action": "nope"}, "CORE_REQUEST_INVALID"),
            ([], "CORE_REQUEST_INVALID"),
            ("status", "CORE_REQUEST_INVALID"),
            ({"action": "accept_disclosures", "acknowledged": False}, "CORE_DISCLOSURES_REQUIRED"),
            ({"action": "complete"}, "CORE_PHASE_REQUIRED"),
            ({"action": "refresh_machine"}, "CORE_PHASE_REQUIRED"),
            ({"action": "configure_array", "mode": "LOCAL_ONLY", "devices": [["router", "r", ""]]},
             "CORE_PHASE_REQUIRED"),
        ]
        for req, code in cases:
            self.assertEqual(self.refused(req), code, req)
        self.assertFalse(os.path.exists(os.path.join(core_dir(self.door), "state.json")))

        machine = self.ok({"action": "check_machine"})["machine"]
        self.assertEqual(machine["os"], "linux")
        # The reply names the distribution for the page; the stored record keeps its own fields.
        with open("/etc/os-release", encoding="utf-8") as f:
            names = [l.split("=", 1)[1].strip().strip('"') for l in f if l.startswith("NAME=")]
        self.assertEqual(machine.get("os_name"), names[0])
        with open(os.path.join(core_dir(self.door), "state.json"), encoding="utf-8") as f:
            self.assertNotIn("os_name", f.read())
        self.assertEqual(self.refused({"action": "complete"}), "CORE_PHASE_REQUIRED")
        # Over 32,768 bytes in compact form: invalid, not judged as a plan; one event before the reply.
        devices = [["router", "r", "a" * 200] for _ in range(200)]
        self.assertEqual(self.refused({"action": "configure_array", "mode": "PLAN_REMOTE", "devices": devices}),
                         "CORE_REQUEST_INVALID")
        self.assertEqual(self.refused({"action": "configure_array", "mode": "PLAN_REMOTE",
                                       "devices": [["router", " ", ""]]}), "CORE_ARRAY_INVALID")
        view = self.ok({"action": "configure_array", "mode": {"PLAN_REMOTE": None},
                        "devices": [{"kind": "router", "label": "Hall router", "address": "10.0.0.1"}]})
        self.assertEqual(view["phase"], "ARRAY_REVIEWED")
        self.assertEqual(view["array"], {"devices": [{"address": "10.0.0.1", "kind": "router", "label": "Hall router"}],
                                         "mode": "PLAN_REMOTE"})
        self.assertEqual(self.refused({"action": "accept_disclosures", "acknowledged": True}),
                         "CORE_BUNDLE_VERIFICATION_REQUIRED")

    def test_full_walk_to_complete(self):
        self.ok({"action": "check_machine"})
        self.ok({"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []})
        bundled = self.bundles_or_skip()["bundled"]
        self.assertGreaterEqual(len(bundled), 1)
        self.assertEqual(self.ok({"action": "accept_disclosures", "acknowledged": True})["phase"],
                         "DISCLOSURES_ACCEPTED")
        self.assertEqual(self.refused({"action": "preview_additions"}), "CORE_PHASE_REQUIRED")
        view = self.ok({"action": "complete"})
        self.assertEqual((view["phase"], view["complete"]), ("COMPLETE", True))
        with open(os.path.join(core_dir(self.door), "state.json"), "rb") as f:
            text = f.read().decode()
        doc = json.loads(text)
        self.assertEqual(text, json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        self.assertEqual(list(doc), ["array", "bundled", "machine", "phase", "schema"])
        self.assertEqual(self.refused({"action": "configure_array", "mode": "PLAN_REMOTE", "devices": []}),
                         "CORE_PHASE_LOCKED")
        self.ok({"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []})
        preview = self.ok({"action": "preview_additions"})
        self.assertEqual((preview["additions"], preview["permission_changes"]), ([], []))

    def test_custody_of_the_state_file(self):
        self.ok({"action": "check_machine"})
        path = os.path.join(core_dir(self.door), "state.json")
        with open(path, "rb") as f:
            good = f.read()

        os.chmod(path, 0o644)
        self.assertEqual(self.refused({"action": "status"}), "CORE_STATE_CUSTODY")
        os.chmod(path, 0o600)

        other = os.path.join(self.door.home, "second")
        os.link(path, other)
        self.assertEqual(self.refused({"action": "status"}), "CORE_STATE_CUSTODY")
        os.unlink(other)

        real = os.path.join(self.door.home, "real.json")
        shutil.copyfile(path, real)
        os.chmod(real, 0o600)
        os.unlink(path)
        os.symlink(real, path)
        self.assertEqual(self.refused({"action": "status"}), "CORE_STATE_CUSTODY")
        os.unlink(path)

        padded = good[:-1] + b" " * (131072 - len(good) + 1) + b"}"
        self.assertEqual(len(padded), 131073)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, padded)
        os.close(fd)
        self.assertEqual(self.refused({"action": "status"}), "CORE_STATE_CUSTODY")
        with open(path, "wb") as f:
            f.write(padded[:-2] + b"}")
        self.assertEqual(self.ok({"action": "status"})["phase"], "DEVICE_CHECKED")

    def test_lock_held_by_another_process(self):
        self.ok({"action": "status"})
        lock = os.path.join(core_dir(self.door), "state.lock")
        holder = subprocess.Popen(["flock", "-x", lock, "sh", "-c", "echo held; exec sleep 30"],
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            start = time.monotonic()
            self.assertEqual(self.refused({"action": "check_machine"}), "CORE_BUSY")
            self.assertGreaterEqual(time.monotonic() - start, 1.9)
            self.assertFalse(os.path.exists(os.path.join(core_dir(self.door), "state.json")))
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()
        self.assertEqual(self.ok({"action": "check_machine"})["phase"], "DEVICE_CHECKED")

    def test_an_older_record_is_read_and_replaced_by_a_fresh_probe(self):
        self.ok({"action": "check_machine"})
        path = os.path.join(core_dir(self.door), "state.json")
        with open(path) as f:
            doc = json.load(f)
        doc["machine"]["gpus"] = [
            {"vendor": "nvidia", "vendor_id": "10de", "device_id": "2204", "name": "RTX", "driver": "nvidia",
             "memory_kind": "dedicated", "vram_bytes": 8589934592, "vram_source": "driver"},
            {"vendor": "nvidia", "vendor_id": "10de", "device_id": "2204", "name": "RTX", "driver": "nvidia",
             "memory_kind": "dedicated", "vram_bytes": 8589934592, "vram_source": "driver"}]
        doc["machine"]["gpu_strength"] = {"tier": "capable", "basis": "dedicated_vram", "gpu_index": 1,
                                          "ruled": False}
        with open(path, "w") as f:
            json.dump(doc, f)
        machine = self.ok({"action": "status"})["machine"]
        self.assertEqual(machine["gpu_observation_status"], "LEGACY_UNVERIFIED_REFRESH_REQUIRED")
        self.assertEqual([g["vendor"] for g in machine["gpus"]], ["nvidia", "nvidia"])
        machine = self.ok({"action": "refresh_machine"})["machine"]
        self.assertNotIn("gpu_observation_status", machine)
        with open(path) as f:
            self.assertNotIn("gpu_strength", json.load(f)["machine"])

        doc["machine"]["gpu_strength"]["gpu_index"] = 0
        with open(path, "w") as f:
            json.dump(doc, f)
        self.assertEqual(self.refused({"action": "status"}), "CORE_STATE_CORRUPT")


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free display number")


class ProbeDisplayTest(unittest.TestCase):
    """The machine record under an X server and without a display."""

    def probe(self, env):
        door = Door(DOOR, env)
        try:
            request(door, {"action": "check_machine"})
            return request(door, {"action": "status"})[1][1]["core"]["machine"]
        finally:
            self.assertEqual(door.close(), "")

    def test_without_a_display(self):
        machine = self.probe({})
        self.assertEqual((machine["display_available"], machine["display_backend"]), (False, "none"))

    def test_under_xvfb(self):
        if not shutil.which("Xvfb"):
            rig_missing("needs Xvfb")
        n = free_display()
        server = subprocess.Popen(["Xvfb", ":%d" % n, "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect("/tmp/.X11-unix/X%d" % n)
                    break
                except OSError:
                    time.sleep(0.05)
            machine = self.probe({"DISPLAY": ":%d" % n})
            self.assertEqual((machine["display_available"], machine["display_backend"]), (True, "x11"))
            self.assertEqual(machine["os"], "linux")
            self.assertLessEqual(len(machine["gpus"]), 8)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    unittest.main()
