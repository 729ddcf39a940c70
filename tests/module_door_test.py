"""The module commands through the test door, without running any service: the list and its hold before core setup
is COMPLETE, the weather command's decoding and checks, the transitions of the clocks module (which has no service
program), a changed review, a registry that could not open, and a broken module host lock."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from door_client import Door, needs_root

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
EVENT = {"event": "norvi-modules-changed", "payload": None}
NOT_UNDERSTOOD = "Weather request not understood."
INVALID_PLACE = "Weather needs a valid place and explicit owner consent."
MODULES_WINDOW = "Modules are available only in the main Norvi window."
WEATHER_WINDOW = "Weather is available only in the main Norvi window."


def data_root(door):
    return os.path.join(door.home, ".local", "share", "org.velko.norvi.lite")


def state_root(door):
    return os.path.join(data_root(door), "brackenfold")


def receipts(door, module_id=None):
    with open(os.path.join(state_root(door), "receipts.jsonl")) as f:
        rows = [json.loads(line) for line in f]
    return [r for r in rows if module_id is None or r["module_id"] == module_id]


def complete_core_setup(door):
    for req in [{"action": "check_machine"}, {"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []},
                {"action": "prepare_bundled"}, {"action": "accept_disclosures", "acknowledged": True},
                {"action": "complete"}]:
        _, (kind, value) = door.call("norvi_core_request", {"request": req})
        assert kind == "resolved" and value.get("ok") is True, (req, value)


def row(listing, module_id):
    return next(r for r in listing["modules"] if r["module_id"] == module_id)


class ModuleDoorTest(unittest.TestCase):
    def setUp(self):
        self.door = Door(DOOR)

    def tearDown(self):
        self.assertEqual(self.door.close(), "")

    def weather(self, request, window="main"):
        return self.door.call("norvi_weather", {"request": request}, window)

    def transition(self, module_id, state):
        return self.door.call("norvi_module_transition", {"moduleId": module_id, "state": state})

    def listing(self):
        events, (kind, value) = self.door.call("norvi_modules_list")
        self.assertEqual((kind, events), ("resolved", []))
        return value

    def test_before_core_setup_every_module_is_held(self):
        listing = self.listing()
        self.assertEqual([r["module_id"] for r in listing["modules"]], ["norvi.clocks", "norvi.weather"])
        for r in listing["modules"]:
            self.assertEqual((r["state"], r["hold_reason"], r["lifecycle_state"]),
                             ("HOLD", "CORE_SETUP_INCOMPLETE", "AVAILABLE"))
            self.assertIs(r["permissions_bound"], False)
            self.assertIsNone(r["service_pid"])
            self.assertIs(r["hash_verified"], True)

        self.assertEqual(self.weather({"action": "state", "extra": [1, 2]}),
                         ([EVENT], ("resolved", {"core_setup_required": True, "enabled": False,
                                                 "module_running": False, "unavailable": True})))
        place = {"action": "set", "label": "Oslo", "latitude": 59.91, "longitude": 10.75, "units": "celsius",
                 "consent": True}
        self.assertEqual(self.weather(place), ([EVENT], ("rejected", "CORE_SETUP_INCOMPLETE")))
        self.assertEqual(self.weather({"action": "refresh"}), ([EVENT], ("rejected", "CORE_SETUP_INCOMPLETE")))
        retained = {"core_setup_required": True, "enabled": False, "profile_retained": True, "unavailable": True}
        self.assertEqual(self.weather({"action": "off"}), ([EVENT], ("resolved", retained)))
        self.assertEqual(self.weather({"action": "forget"}), ([EVENT], ("resolved", retained)))

        # Activating targets wait for core setup; turning off a module never installed hands back its row.
        for target in ["READY", "ACTIVE", "REINSTALL"]:
            self.assertEqual(self.transition("norvi.clocks", target), ([], ("rejected", "CORE_SETUP_INCOMPLETE")))
        events, (kind, value) = self.transition("norvi.clocks", "QUIET")
        self.assertEqual((events, kind, value["state"], value["module_id"]), ([EVENT], "resolved", "AVAILABLE",
                                                                              "norvi.clocks"))
        self.assertFalse(os.path.exists(os.path.join(state_root(self.door), "receipts.jsonl")) and
                         receipts(self.door))

        # Other windows are refused before anything else, without an event.
        self.assertEqual(self.door.call("norvi_modules_list", None, "aux"), ([], ("rejected", MODULES_WINDOW)))
        self.assertEqual(self.door.call("norvi_module_transition", {"moduleId": "norvi.clocks", "state": "READY"},
                                        "aux"), ([], ("rejected", MODULES_WINDOW)))
        self.assertEqual(self.weather({"action": "state"}, "aux"), ([], ("rejected", WEATHER_WINDOW)))

    def test_weather_requests_are_decoded_and_checked_first(self):
        good = {"action": "set", "label": "Oslo", "latitude": 59.91, "longitude": 10.75, "units": "celsius",
                "consent": True}
        not_understood = ["State", "refresh ", "state", 7, None, [], {}, {"action": None},
                          dict(good, extra=1), {k: v for k, v in good.items() if k != "units"},
                          dict(good, latitude="59.91"), dict(good, consent="true"), dict(good, label=3)]
        for request in not_understood:
            self.assertEqual(self.weather(request), ([EVENT], ("rejected", NOT_UNDERSTOOD)), request)
        invalid = [dict(good, latitude=90.5), dict(good, latitude=-90.01), dict(good, longitude=180.5),
                   dict(good, consent=False), dict(good, units="Celsius"), dict(good, units="kelvin"),
                   dict(good, label="x" * 41), dict(good, label=" Oslo"), dict(good, label="Oslo "),
                   dict(good, label="Os\tlo"), dict(good, label="Oslo <b>"), dict(good, label="a>b"),
                   dict(good, label="Oslo\u00a0"), dict(good, label="Os\u0085lo"), dict(good, label="Os\u007flo")]
        for request in invalid:
            self.assertEqual(self.weather(request), ([EVENT], ("rejected", INVALID_PLACE)), request)
        # These pass the checks and stop only at the gate.
        passing = [dict(good, latitude=90, longitude=-180), dict(good, latitude=-90, longitude=180),
                   dict(good, label="\u6771" * 40), dict(good, label="\U0001F600" * 40), dict(good, label=""),
                   dict(good, label=None), {k: v for k, v in good.items() if k != "label"},
                   dict(good, units="fahrenheit", latitude=0, longitude=0)]
        for request in passing:
            self.assertEqual(self.weather(request), ([EVENT], ("rejected", "CORE_SETUP_INCOMPLETE")), request)
        self.assertEqual(self.weather(good, "aux"), ([], ("rejected", WEATHER_WINDOW)))

    def test_transitions_of_a_module_without_a_service(self):
        complete_core_setup(self.door)
        events, (kind, listing) = self.transition("norvi.clocks", "READY")
        self.assertEqual((events, kind), ([EVENT], "resolved"))
        clocks = row(listing, "norvi.clocks")
        self.assertEqual((clocks["state"], clocks["health"]), ("READY", "RUNNING"))
        self.assertIsNone(clocks["service_pid"])
        self.assertIs(clocks["permissions_bound"], True)
        self.assertNotIn("hold_reason", clocks)
        self.assertEqual([r["event"] for r in receipts(self.door, "norvi.clocks")],
                         ["INSTALL", "AWAIT_PERMISSIONS", "BIND", "TRANSITION"])
        self.assertEqual(row(self.listing(), "norvi.weather")["permissions_bound"], False)

        self.assertEqual(self.transition("norvi.clocks", "REINSTALL"),
                         ([], ("rejected", "Disconnect the module before reinstalling it.")))
        self.assertEqual(self.transition("norvi.clocks", "ACTIVE"),
                         ([], ("rejected", "Owner enablement is required before activation.")))
        self.assertEqual(self.transition("norvi.clocks", "Ready"),
                         ([], ("rejected", "Owner enablement is required before activation.")))
        self.assertEqual(self.transition("norvi.unknown", "READY"), ([], ("rejected", "MODULE_UNKNOWN")))
        # READY on a READY module starts it again.
        events, (kind, value) = self.transition("norvi.clocks", "READY")
        self.assertEqual((events, kind, value["event"], value["state"]), ([EVENT], "resolved", "RECOVER", "READY"))
        # QUIET is not a step from READY once core setup is COMPLETE.
        self.assertEqual(self.transition("norvi.clocks", "QUIET"),
                         ([], ("rejected", "LIFECYCLE_TRANSITION_INVALID")))

        # With core setup's record out of the way, QUIET turns the module off by removing it.
        core_state = os.path.join(data_root(self.door), "core", "state.json")
        os.rename(core_state, core_state + ".away")
        events, (kind, value) = self.transition("norvi.clocks", "QUIET")
        self.assertEqual((events, kind, value["state"], value["removed"]), ([EVENT], "resolved", "DISCONNECTED", True))
        os.rename(core_state + ".away", core_state)

        self.assertEqual(self.transition("norvi.clocks", "READY"),
                         ([], ("rejected", "Reinstall the module before activating it.")))
        events, (kind, listing) = self.transition("norvi.clocks", "REINSTALL")
        self.assertEqual((events, kind, row(listing, "norvi.clocks")["state"]), ([EVENT], "resolved", "READY"))
        self.assertEqual([r["event"] for r in receipts(self.door, "norvi.clocks")][-5:],
                         ["REMOVE", "INSTALL", "AWAIT_PERMISSIONS", "BIND", "TRANSITION"])

        # The weather module is installed by nothing yet: state answers for itself, refresh is refused.
        self.assertEqual(self.weather({"action": "state"}),
                         ([EVENT], ("resolved", {"enabled": False, "module_running": False, "unavailable": True})))
        self.assertEqual(self.weather({"action": "refresh"}), ([EVENT], ("rejected", "Weather module is unavailable.")))

    def test_as_root_a_service_start_says_services_never_run_as_root(self):
        needs_root("the supervisor's refusal of a service that would run as root is met only as root")
        # The supervisor refuses a service child that would run as root: the module stays BOUND and the refusal
        # names that reason, not a failed spawn.
        complete_core_setup(self.door)
        self.assertEqual(self.transition("norvi.weather", "READY"), ([], ("rejected", "MODULE_SERVICE_AS_ROOT")))
        weather = row(self.listing(), "norvi.weather")
        self.assertEqual((weather["state"], weather["service_pid"]), ("BOUND", None))
        # A module without a service still starts.
        events, (kind, _) = self.transition("norvi.clocks", "READY")
        self.assertEqual((events, kind), ([EVENT], "resolved"))

    def test_an_installed_module_is_held_while_core_setup_is_not_complete(self):
        complete_core_setup(self.door)
        self.assertEqual(self.transition("norvi.clocks", "READY")[1][0], "resolved")
        core_state = os.path.join(data_root(self.door), "core", "state.json")
        with open(core_state, "rb") as f:
            kept = f.read()

        def moved_aside():
            os.rename(core_state, core_state + ".away")

        def unreadable():
            with open(core_state, "w") as f:
                f.write("{")

        for change, reason in [(moved_aside, "CORE_SETUP_INCOMPLETE"), (unreadable, "CORE_STATE_CORRUPT")]:
            with self.subTest(reason=reason):
                change()
                clocks = row(self.listing(), "norvi.clocks")
                self.assertEqual({k: clocks.get(k) for k in ["state", "hold_reason", "lifecycle_state",
                                                             "permissions_bound", "service_pid", "hash_verified"]},
                                 {"state": "HOLD", "hold_reason": reason, "lifecycle_state": "READY",
                                  "permissions_bound": False, "service_pid": None, "hash_verified": True})
                self.assertEqual(row(self.listing(), "norvi.weather")["lifecycle_state"], "AVAILABLE")
                self.assertEqual(self.transition("norvi.clocks", "ACTIVE"), ([], ("rejected", reason)))
                # The hold is a view of the list: with the record back the module reads as it was.
                if os.path.exists(core_state + ".away"):
                    os.rename(core_state + ".away", core_state)
                else:
                    with open(core_state, "wb") as f:
                        f.write(kept)
                clocks = row(self.listing(), "norvi.clocks")
                self.assertEqual((clocks["state"], clocks["permissions_bound"]), ("READY", True))
                self.assertNotIn("hold_reason", clocks)
                self.assertNotIn("lifecycle_state", clocks)

    def test_a_changed_review_keeps_the_module_off(self):
        complete_core_setup(self.door)
        core_state = os.path.join(data_root(self.door), "core", "state.json")
        with open(core_state) as f:
            doc = json.load(f)
        for entry in doc["bundled"]:
            entry["asset_count"] += 1
        with open(core_state, "w") as f:
            f.write(json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        self.assertEqual(self.transition("norvi.clocks", "READY"), ([], ("rejected", "CORE_BUNDLED_REVIEW_CHANGED")))
        for action in ["state", "refresh"]:
            self.assertEqual(self.weather({"action": action}), ([EVENT], ("rejected", "CORE_BUNDLED_REVIEW_CHANGED")))
        self.assertEqual(self.weather({"action": "set", "latitude": 1, "longitude": 2, "units": "celsius",
                                       "consent": True}), ([EVENT], ("rejected", "CORE_BUNDLED_REVIEW_CHANGED")))


class RegistryLockTest(unittest.TestCase):
    """The registry's lock file not as Norvi keeps it while Norvi runs (a FIFO, a link, a folder): the list's error form
    and a step's refusal name it with the command that mends it, and nothing says a module could not be changed; the
    command followed, the same run lists the modules and starts one."""

    def test_the_lock_file_is_told_and_the_told_command_brings_the_modules_back(self):
        def fifo(path):
            os.mkfifo(path, 0o600)

        def link(path):
            os.symlink("/etc/hostname", path)

        def folder(path):
            os.mkdir(path, 0o700)

        for change in (fifo, link, folder):
            with self.subTest(change.__name__):
                door = Door(DOOR)
                try:
                    complete_core_setup(door)
                    _, (_, before) = door.call("norvi_modules_list")
                    self.assertTrue(before["modules"], before)
                    lock = os.path.join(state_root(door), "registry.lock")
                    os.remove(lock)
                    change(lock)
                    _, (kind, listed) = door.call("norvi_modules_list")
                    self.assertEqual((kind, listed.get("error"), listed.get("modules"), listed.get("entry")),
                                     ("resolved", "JOURNAL_INVALID", [], lock), listed)
                    _, (kind, step) = self.transition_of(door)
                    self.assertEqual((kind, step.get("error"), step.get("entry"), step.get("mend")),
                                     ("rejected", "JOURNAL_INVALID", lock, listed["mend"]), step)
                    out = subprocess.run(["bash", "-c", listed["mend"]], capture_output=True, text=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    _, (kind, again) = door.call("norvi_modules_list")
                    self.assertEqual((kind, "error" in again, [m["module_id"] for m in again["modules"]]),
                                     ("resolved", False, [m["module_id"] for m in before["modules"]]), again)
                    _, (kind, started) = self.transition_of(door)
                    self.assertEqual(kind, "resolved", started)
                    self.assertEqual(row(started, "norvi.clocks")["state"], "READY")
                finally:
                    self.assertEqual(door.close(), "")

    @staticmethod
    def transition_of(door):
        return door.call("norvi_module_transition", {"moduleId": "norvi.clocks", "state": "READY"})


class HostFailureTest(unittest.TestCase):
    def test_a_registry_locked_at_start_up_answers_journal_busy_until_it_opens(self):
        # Hold "registry.lock" before the program starts: the registry waits 5 s for it, then gives up, and each
        # module command tries to open it again; once the lock is free, the next one opens it.
        home = tempfile.mkdtemp(prefix="norvi-door-")
        os.chmod(home, 0o700)
        root = os.path.join(home, ".local", "share", "org.velko.norvi.lite", "brackenfold")
        os.makedirs(root, mode=0o700)
        for d in [os.path.join(home, ".local"), os.path.join(home, ".local", "share"), os.path.dirname(root), root]:
            os.chmod(d, 0o700)
        lock = os.path.join(root, "registry.lock")
        fd = os.open(lock, os.O_CREAT | os.O_WRONLY, 0o600)
        os.close(fd)
        holder = subprocess.Popen(["flock", "-x", lock, "sh", "-c", "echo held; exec sleep 60"],
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            door = Door(DOOR, {"HOME": home})
            own_home, door.home = door.home, home
            try:
                self.assertEqual(door.call("norvi_modules_list"), ([], ("rejected", "JOURNAL_BUSY")))
                self.assertEqual(door.call("norvi_module_transition", {"moduleId": "norvi.clocks", "state": "READY"}),
                                 ([], ("rejected", "JOURNAL_BUSY")))
                self.assertEqual(door.call("norvi_weather", {"request": {"action": "state"}}),
                                 ([EVENT], ("rejected", "JOURNAL_BUSY")))
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
                # The lock free, the next command opens the registry.
                _, (kind, value) = door.call("norvi_modules_list")
                self.assertEqual(kind, "resolved", value)
                self.assertTrue(value["modules"], value)
                _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "prepare_bundled"}})
                self.assertNotEqual(value.get("error"), "JOURNAL_BUSY", value)
            finally:
                self.assertEqual(door.close(), "")
                subprocess.run(["rm", "-rf", own_home])
        finally:
            if holder.poll() is None:
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
            holder.stdout.close()

    def test_a_broken_module_host_lock_refuses_every_module_command(self):
        door = Door(DOOR, options=["--poison-modules"])
        try:
            failed = "Module registry lock failed."
            self.assertEqual(door.call("norvi_modules_list"), ([], ("rejected", failed)))
            self.assertEqual(door.call("norvi_module_transition", {"moduleId": "norvi.clocks", "state": "QUIET"}),
                             ([], ("rejected", failed)))
            self.assertEqual(door.call("norvi_weather", {"request": {"action": "off"}}), ([EVENT], ("rejected", failed)))
            _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "prepare_bundled"}})
            self.assertEqual(value, {"error": failed, "ok": False})
        finally:
            self.assertEqual(door.close(), "")


if __name__ == "__main__":
    unittest.main()
