"""The weather module end to end through the test door: the weather service (the test variant, sealed into the test
catalogue) runs supervised as an ordinary user and asks the fake weather provider on 127.0.0.1.

As root the test enters a network namespace of its own (loopback only: no other network exists there) and runs as
the user nvtest, because services never run as root."""
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from door_client import Door, children_named, hand_back_temporary_folder, needs_ordinary_user, rig_missing, under_ci

EVENT = {"event": "norvi-modules-changed", "payload": None}
WEATHER = "norvi.weather"
OSLO = {"action": "set", "label": "Oslo", "latitude": 59.9139, "longitude": 10.7522, "units": "celsius",
        "consent": True}
OWN_NETNS = os.environ.get("NORVI_OWN_NETNS") == "1"


def place(n, units="celsius"):
    """A distinct place for each attempt that must reach the provider (one attempt an hour for one place)."""
    return {"action": "set", "label": "Place %d" % n, "latitude": 10 + n * 0.5, "longitude": 20 - n * 0.25,
            "units": units, "consent": True}


class FakeProvider:
    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port, self.drop_port = (int(p) for p in self.proc.stdout.readline().split())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def queries(self):
        return json.loads(self.command("queries"))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class WeatherDoor:
    def __init__(self, door_path, catalogue):
        self.door = Door(door_path, options=["--module-catalogue", catalogue] if catalogue else [])
        self.data = os.path.join(self.door.home, ".local", "share", "org.velko.norvi.lite")
        self.state = os.path.join(self.data, "brackenfold")
        self.service_home = os.path.join(self.state, "modules", WEATHER, "norvi")

    def call(self, cmd, args=None):
        return self.door.call(cmd, args)

    def weather(self, request):
        return self.door.call("norvi_weather", {"request": request})

    def complete_core_setup(self):
        for req in [{"action": "check_machine"}, {"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []},
                    {"action": "prepare_bundled"}, {"action": "accept_disclosures", "acknowledged": True},
                    {"action": "complete"}]:
            _, (kind, value) = self.call("norvi_core_request", {"request": req})
            assert kind == "resolved" and value.get("ok") is True, (req, value)

    def point_at(self, origin, budget_ms=None):
        """Writes the test variant's provider origin into the service's folder (created as the service keeps it)."""
        path = self.service_home
        for part in [os.path.join(self.state, "modules", WEATHER), path]:
            os.makedirs(part, mode=0o700, exist_ok=True)
            os.chmod(part, 0o700)
        target = os.path.join(path, "test-provider-origin")
        if os.path.exists(target):
            os.unlink(target)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (origin + "\n" + ("%d\n" % budget_ms if budget_ms else "")).encode())
        os.close(fd)

    def row(self):
        _, (_, listing) = self.call("norvi_modules_list")
        return next(r for r in listing["modules"] if r["module_id"] == WEATHER)

    def receipts(self):
        with open(os.path.join(self.state, "receipts.jsonl")) as f:
            return [json.loads(line) for line in f if json.loads(line)["module_id"] == WEATHER]

    def service_file(self, name):
        with open(os.path.join(self.service_home, name)) as f:
            return json.load(f)

    def close(self):
        return self.door.close()


class WeatherDoorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_ordinary_user("services never run as root")
        cls.provider = FakeProvider(FAKE)

    @classmethod
    def tearDownClass(cls):
        cls.provider.close()

    def setUp(self):
        self.provider.command("mode ok")
        self.provider.command("temperature 21.5")
        self.w = WeatherDoor(DOOR, CATALOGUE)
        self.w.complete_core_setup()
        self.w.point_at("http://127.0.0.1:%d" % self.provider.port)

    def tearDown(self):
        self.assertEqual(self.w.close(), "")

    def ok(self, request):
        events, (kind, value) = self.w.weather(request)
        self.assertEqual((events, kind), ([EVENT], "resolved"), value)
        return value

    def refused(self, request):
        events, (kind, value) = self.w.weather(request)
        self.assertEqual((events, kind), ([EVENT], "rejected"), value)
        return value

    def test_set_refresh_and_off_through_the_running_service(self):
        # Started from the module list, the module is READY: its service answers locally, the network waits.
        events, (kind, listing) = self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "READY"})
        self.assertEqual((events, kind), ([EVENT], "resolved"))
        before = len(self.provider.queries())
        self.assertEqual(self.ok({"action": "state"}), {"enabled": False, "status": "off"})
        self.assertEqual(self.refused({"action": "refresh"}), "MODULE_NETWORK_INACTIVE")
        self.assertEqual(len(self.provider.queries()), before)

        reply = self.ok(OSLO)
        self.assertEqual((reply["enabled"], reply["status"]), (True, "loading"))
        self.assertEqual(reply["place"], {"label": "Oslo", "latitude": 59.9139, "longitude": 10.7522,
                                          "units": "celsius"})
        row = self.w.row()
        self.assertEqual((row["state"], row["health"]), ("ACTIVE", "RUNNING"))
        self.assertIsInstance(row["service_pid"], int)
        with open("/proc/%d/status" % row["service_pid"]) as f:
            uid = re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1)
        self.assertEqual(int(uid), os.geteuid())

        reply = self.ok({"action": "refresh"})
        self.assertEqual(reply["status"], "current")
        self.assertEqual(reply["snapshot"]["temp"], 21.5)
        self.assertEqual(reply["snapshot"]["cond"], {"kind": "partly_cloudy", "label": "Partly cloudy", "night": False})
        self.assertEqual((reply["snapshot"]["high"], reply["snapshot"]["low"]), (24.5, 15.5))
        self.assertEqual(len(reply["snapshot"]["hours"]), 24)
        self.assertEqual(len(reply["snapshot"]["days"]), 7)
        self.assertLessEqual(abs(reply["snapshot"]["fetched_at"] - time.time()), 60)
        queries = self.provider.queries()[before:]
        self.assertEqual(len(queries), 1)
        path, query = queries[0].split("?", 1)
        params = urllib.parse.parse_qs(query)
        self.assertEqual(path, "/v1/forecast")
        # Of the owner's place only the rounded coordinates, the units and an automatic time zone are sent.
        self.assertEqual((params["latitude"], params["longitude"]), (["59.91"], ["10.75"]))
        self.assertEqual((params["temperature_unit"], params["timezone"]), (["celsius"], ["auto"]))
        self.assertEqual(set(params), {"latitude", "longitude", "temperature_unit", "timezone", "current", "hourly",
                                       "daily", "forecast_days", "forecast_hours"})
        self.assertNotIn("Oslo", queries[0])

        # Within the hour a refresh sends nothing and answers from the last observation.
        self.provider.command("temperature 5")
        again = self.ok({"action": "refresh"})
        self.assertEqual((again["status"], again["snapshot"]), ("current", reply["snapshot"]))
        self.assertEqual(len(self.provider.queries()), before + 1)
        self.assertEqual(self.ok({"action": "state"})["snapshot"], reply["snapshot"])

        # The service's files: private, whole.
        for name in ["weather-profile.json", "weather-last.json"]:
            self.assertEqual(os.stat(os.path.join(self.w.service_home, name)).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(self.w.service_home).st_mode & 0o7777, 0o700)
        self.assertEqual(self.w.service_file("weather-profile.json")["place"]["label"], "Oslo")

        off = self.ok({"action": "off"})
        self.assertEqual((off["enabled"], off["status"]), (False, "off"))
        self.assertEqual(self.w.row()["state"], "QUIET")
        self.assertEqual(self.ok({"action": "off"})["status"], "off")
        self.assertEqual(self.w.row()["state"], "QUIET")
        self.assertEqual(self.refused({"action": "refresh"}), "MODULE_NETWORK_INACTIVE")
        self.assertEqual([r["event"] for r in self.w.receipts()],
                         ["INSTALL", "AWAIT_PERMISSIONS", "BIND", "TRANSITION", "TRANSITION", "TRANSITION"])
        self.assertEqual([r["state"] for r in self.w.receipts()][-3:], ["READY", "ACTIVE", "QUIET"])

        # Set again brings it back; forget removes both files and leaves weather off.
        self.ok(OSLO)
        self.assertEqual(self.w.row()["state"], "ACTIVE")
        forgotten = self.ok({"action": "forget"})
        self.assertEqual((forgotten["enabled"], forgotten["forgotten"]), (False, True))
        self.assertEqual(os.listdir(self.w.service_home), ["test-provider-origin"])
        self.assertEqual(self.w.row()["state"], "QUIET")

        # Disconnected, the module answers nothing until it is reinstalled.
        events, (kind, _) = self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "DISCONNECTED"})
        self.assertEqual((events, kind), ([EVENT], "resolved"))
        for request in [{"action": "state"}, {"action": "off"}, OSLO]:
            self.assertEqual(self.refused(request), "Weather module is unavailable.")
        self.assertEqual(self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "READY"}),
                         ([], ("rejected", "Reinstall the module before activating it.")))
        events, (kind, listing) = self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "REINSTALL"})
        self.assertEqual((events, kind), ([EVENT], "resolved"))
        self.assertEqual(self.w.row()["state"], "READY")
        self.assertEqual([r["event"] for r in self.w.receipts()][-5:],
                         ["REMOVE", "INSTALL", "AWAIT_PERMISSIONS", "BIND", "TRANSITION"])

    def test_provider_failures_are_kept_with_their_reason(self):
        n = 0

        def attempt(mode, origin=None, budget=None):
            nonlocal n
            n += 1
            self.provider.command("mode " + mode)
            if origin:
                self.w.point_at(origin, budget)
            self.ok(place(n))
            start = time.monotonic()
            reply = self.ok({"action": "refresh"})
            return reply, time.monotonic() - start

        reply, _ = attempt("500")
        self.assertEqual((reply["status"], reply["last_error"]), ("unavailable", "status:500"))
        self.assertAlmostEqual(reply["next_attempt_at"], time.time() + 3600, delta=60)
        self.assertNotIn("snapshot", reply)
        # The next refresh within the hour asks nothing and waits.
        count = len(self.provider.queries())
        waiting = self.ok({"action": "refresh"})
        self.assertEqual((waiting["status"], waiting["last_error"]), ("waiting", "status:500"))
        self.assertEqual(len(self.provider.queries()), count)

        reply, _ = attempt("garbage")
        self.assertEqual(reply["last_error"], "response")
        reply, _ = attempt("chunked")
        self.assertEqual((reply["status"], reply["snapshot"]["temp"]), ("current", 21.5))
        reply, _ = attempt("ok", "http://127.0.0.1:%d" % self.provider.drop_port)
        self.assertEqual((reply["status"], reply["last_error"]), ("unavailable", "request"))
        # The provider answers after 5 s, inside the release budget (8 s): a failed attempt shows the 1.2 s budget
        # ended it.
        self.provider.command("slow 5000")
        reply, _ = attempt("slow", "http://127.0.0.1:%d" % self.provider.port, 1200)
        self.assertEqual(reply["last_error"], "request")
        self.w.point_at("http://127.0.0.1:%d" % self.provider.port)

        # An hour later the attempt is made again; a failure keeps the last observation.
        reply, _ = attempt("ok")
        self.assertEqual(reply["status"], "current")
        last_path = os.path.join(self.w.service_home, "weather-last.json")
        last = self.w.service_file("weather-last.json")
        last["attempted_at"] -= 7200
        with open(last_path, "w") as f:
            json.dump(last, f)
        self.provider.command("mode 500")
        kept = self.ok({"action": "refresh"})
        self.assertEqual((kept["status"], kept["last_error"], kept["snapshot"]),
                         ("last_known", "status:500", reply["snapshot"]))

        # A file the service did not write as its own is refused, never repaired.
        os.chmod(last_path, 0o644)
        self.assertEqual(self.ok({"action": "state"})["last_error"], "storage")
        self.assertEqual(os.stat(last_path).st_mode & 0o777, 0o644)

    def test_an_active_module_with_a_running_service_is_held_while_core_setup_is_not_complete(self):
        self.ok(OSLO)
        running = self.w.row()
        self.assertEqual(running["state"], "ACTIVE")
        self.assertIsInstance(running["service_pid"], int)
        core_state = os.path.join(self.w.data, "core", "state.json")
        os.rename(core_state, core_state + ".away")
        held = self.w.row()
        self.assertEqual({k: held.get(k) for k in ["state", "hold_reason", "lifecycle_state", "permissions_bound",
                                                   "service_pid"]},
                         {"state": "HOLD", "hold_reason": "CORE_SETUP_INCOMPLETE", "lifecycle_state": "ACTIVE",
                          "permissions_bound": False, "service_pid": None})
        # Listing changes nothing: the service runs on and the row reads as before once the record is back.
        self.assertEqual(service_pids(self.w.door.proc.pid), [running["service_pid"]])
        os.rename(core_state + ".away", core_state)
        self.assertEqual(self.w.row(), running)

    def test_a_changed_review_keeps_weather_off_but_lets_the_owner_turn_it_off(self):
        self.ok(OSLO)
        self.assertEqual(self.w.row()["state"], "ACTIVE")
        core_state = os.path.join(self.w.data, "core", "state.json")
        with open(core_state) as f:
            doc = json.load(f)
        entry = next(e for e in doc["bundled"] if e["module_id"] == WEATHER)
        entry["asset_count"] += 1
        with open(core_state, "w") as f:
            f.write(json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        self.assertEqual(self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "READY"}),
                         ([], ("rejected", "CORE_BUNDLED_REVIEW_CHANGED")))
        for request in [{"action": "state"}, {"action": "refresh"}, OSLO]:
            self.assertEqual(self.refused(request), "CORE_BUNDLED_REVIEW_CHANGED")
        self.assertEqual(self.ok({"action": "off"})["status"], "off")
        self.assertEqual(self.w.row()["state"], "QUIET")

    def test_a_service_killed_during_a_burst_of_places_keeps_a_whole_profile(self):
        self.ok(OSLO)
        door_pid = self.w.door.proc.pid
        kills = []

        def kill_services():
            for pid in service_pids(door_pid):
                try:
                    os.kill(pid, 9)
                    kills.append(pid)
                except ProcessLookupError:
                    pass

        outcomes = []
        for i in range(60):
            # Every third request has its service killed at some point of its work (or just after it); the others
            # run undisturbed, however slow the machine is.
            timer = threading.Timer(random.uniform(0.0, 0.08), kill_services) if i % 3 == 0 else None
            if timer:
                timer.start()
            _, (kind, value) = self.w.weather(place(i % 2))
            if timer:
                timer.join()
            outcomes.append(value if kind == "rejected" else "ok")
        self.assertTrue(kills)
        self.assertIn("ok", outcomes)
        self.assertTrue(set(o for o in outcomes if o != "ok") <= {"MODULE_SERVICE_CRASHED", "MODULE_REPLY_INVALID",
                                                                   "MODULE_SERVICE_SPAWN_FAILED"}, outcomes)
        profile = self.w.service_file("weather-profile.json")
        self.assertIn(profile["place"]["label"], ["Place 0", "Place 1"])
        # Started again from the module list, the service shows what the file holds.
        events, (kind, _) = self.w.call("norvi_module_transition", {"moduleId": WEATHER, "state": "READY"})
        self.assertEqual((events, kind), ([EVENT], "resolved"))
        state = self.ok({"action": "state"})
        self.assertEqual((state["enabled"], state["place"]), (True, profile["place"]))
        # A write cut short left at most its temporary file, which the new service cleared away.
        self.assertEqual(sorted(os.listdir(self.w.service_home)), ["test-provider-origin", "weather-profile.json"])


    def test_a_provider_whose_certificate_does_not_verify_is_not_the_provider(self):
        work = tempfile.mkdtemp(prefix="norvi-tls-")
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=" + "127.0.0.1"], check=True, capture_output=True)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        server = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % port, "-cert", cert,
                                   "-key", key, "-www"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        break
                time.sleep(0.05)
            self.w.point_at("https://127.0.0.1:%d" % port)
            self.ok(OSLO)
            reply = self.ok({"action": "refresh"})
            self.assertEqual((reply["status"], reply["last_error"]), ("unavailable", "host"))
        finally:
            server.kill()
            server.wait()
            subprocess.run(["rm", "-rf", work])


def service_pids(parent):
    """The weather services whose parent is `parent` (the kernel keeps the first 15 characters of the name)."""
    return children_named(parent, "norvi-weather-s")


class WithoutNetworkTest(unittest.TestCase):
    """No test origin: the service speaks https to the provider host, whose name cannot be resolved here."""

    def setUp(self):
        needs_ordinary_user("services never run as root")
        if not OWN_NETNS:
            rig_missing("needs a network namespace of its own (run as root)")

    def test_local_requests_answer_and_a_refresh_ends_within_its_bound(self):
        # How fast the local requests answer is measured by bench/weather_bench.
        w = WeatherDoor(DOOR, CATALOGUE)
        try:
            w.complete_core_setup()
            for request in [OSLO, {"action": "state"}]:
                events, (kind, value) = w.weather(request)
                self.assertEqual((events, kind), ([EVENT], "resolved"), value)
            # Resolved rather than MODULE_SERVICE_TIMEOUT: the attempt ended within the registry's deadline. The
            # bound only catches a wait far past it (a name lookup here fails in milliseconds).
            start = time.monotonic()
            events, (kind, value) = w.weather({"action": "refresh"})
            took = time.monotonic() - start
            self.assertEqual((events, kind), ([EVENT], "resolved"), value)
            self.assertEqual((value["status"], value["last_error"]), ("unavailable", "request"))
            self.assertLess(took, 10.0)
            self.assertEqual(w.row()["state"], "ACTIVE")
            events, (kind, value) = w.weather({"action": "off"})
            self.assertEqual((kind, value["status"]), ("resolved", "off"))
        finally:
            self.assertEqual(w.close(), "")

    def test_the_release_service_reads_no_test_origin(self):
        provider = FakeProvider(FAKE)
        w = WeatherDoor(DOOR, None)
        try:
            w.complete_core_setup()
            w.point_at("http://127.0.0.1:%d" % provider.port)
            events, (kind, value) = w.weather(OSLO)
            self.assertEqual(kind, "resolved", value)
            _, (kind, value) = w.weather({"action": "refresh"})
            self.assertEqual((kind, value["last_error"]), ("resolved", "request"))
            self.assertEqual(provider.queries(), [])
        finally:
            self.assertEqual(w.close(), "")
            provider.close()


def own_network_namespace():
    """As root, re-runs this test as nvtest in a network namespace with only its loopback interface. (An ordinary
    user's own user namespace will not do: the supervisor cannot start a service in it.)"""
    if os.geteuid() != 0 or OWN_NETNS:
        return
    try:
        unshared = subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        unshared = False
    if not unshared:
        # Staying root skips every case; under CI that is a failed run, not a passed one.
        if under_ci():
            sys.exit("unshare --net failed: the weather cases need a network namespace of their own")
        return
    if subprocess.run(["id", "nvtest"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["useradd", "-m", "nvtest"], check=True)
    os.environ["NORVI_OWN_NETNS"] = "1"
    hand_back_temporary_folder()
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c",
                          'ip link set lo up && exec runuser -u nvtest -- "$@"', "sh",
                          "/usr/bin/python3", os.path.abspath(sys.argv[0]), *sys.argv[1:]])


if __name__ == "__main__":
    own_network_namespace()
    DOOR, CATALOGUE, FAKE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
