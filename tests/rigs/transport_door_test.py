#!/usr/bin/env python3
"""The hub port over SSH through the test door, in the two-namespace rig (tests/rigs/ssh-netns.sh): as nvtest in
the rig's nv-desk namespace (its folder named by NORVI_SSH_RIG), with the real sshd and the fake hub in its nv-hub.
The door's own watcher and the pair and ask commands bring the forward up; the hub's request log shows what reached
it.

usage: transport_door_test.py DOOR FAKE_TARVE   (exits 77, skipped, outside the rig; 1 under CI)
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from door_client import Door, children_named, complete_core, rig_missing  # noqa: E402

DOOR = FAKE = None
# The rig this run entered (tests/rigs/ssh-netns.sh exec NAME sets it).
RIG = os.environ.get("NORVI_SSH_RIG", "")
HUB_URL = "http://127.0.0.1:7433"
IDENTIFIER = "org.velko.norvi.lite"
OTHER_SEED = "11" * 32


def in_rig():
    if not RIG:
        return False
    try:
        with socket.socket() as s:
            s.bind(("10.200.0.1", 0))
        return os.path.exists(RIG + "/hub.json")
    except OSError:
        return False


def hub_identity():
    with open(RIG + "/hub.json") as f:
        return json.load(f)


def config_value(**changes):
    hub = hub_identity()
    value = {"schema": "NORVI_MAC_TARVE_TRANSPORT_V1", "tarve_id": hub["tarve_id"],
             "tarve_pubkey_b64": hub["tarve_pubkey_b64"], "ssh_host": "10.200.0.2", "ssh_user": "nvtest",
             "ssh_port": 2222}
    value.update(changes)
    return value


def config_folder(home):
    return os.path.join(home, ".config", "velko-norvi", "native-tarve", "lite")


def write_config(home, **changes):
    folder = config_folder(home)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    path = os.path.join(folder, "mac-tarve-transport-v1.json")
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(config_value(**changes), f, indent=1)
    os.chmod(tmp, 0o600)
    os.rename(tmp, path)
    return path


def ssh_children(pid):
    """The ssh processes whose parent is `pid`."""
    return children_named(pid, "ssh")


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", 7433), timeout=0.15):
            return True
    except OSError:
        return False


def wait_for(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class RigHub:
    """The rig's fake hub: its script folder and its request log."""

    def requests(self):
        try:
            with open(RIG + "/hub/log.jsonl") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def mark(self):
        return len(self.requests())

    def since(self, mark):
        return self.requests()[mark:]

    def write(self, name, value):
        with open(os.path.join(RIG, "hub", "script", name), "w") as f:
            json.dump(value, f)

    def remove(self, name):
        try:
            os.unlink(os.path.join(RIG, "hub", "script", name))
        except FileNotFoundError:
            pass


class LocalHub:
    """Another fake hub (another key) on nv-desk's own 127.0.0.1:7433."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvi-other-hub-")
        seed = os.path.join(self.dir, "seed")
        with open(seed, "w") as f:
            f.write(OTHER_SEED)
        self.proc = subprocess.Popen([FAKE, "--listen", "127.0.0.1:7433", "--seed-file", seed, "--log",
                                      os.path.join(self.dir, "log.jsonl")], stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("READY "):
            raise OSError("the other hub did not start")

    def requests(self):
        try:
            with open(os.path.join(self.dir, "log.jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])


class TransportDoorCase(unittest.TestCase):
    def setUp(self):
        if not in_rig():
            rig_missing("runs as nvtest in nv-desk with the rig up")
        self.hub = RigHub()
        self.homes = []
        self.doors = []
        self.assertFalse(port_open(), "a forward is left over")

    def tearDown(self):
        for door in self.doors:
            door.close()
        for home in self.homes:
            subprocess.run(["rm", "-rf", home])
        self.hub.remove("pairing.json")

    def new_home(self, configured=True):
        home = tempfile.mkdtemp(prefix="norvi-transport-")
        os.chmod(home, 0o700)
        self.homes.append(home)
        if configured:
            write_config(home)
        return home

    def start(self, home, env=None):
        door = Door(DOOR, env=env, home=home, stderr_file=os.path.join(home, "door-stderr"))
        self.doors.append(door)
        return door

    def stop(self, door):
        """Closes the door's input: the watcher and any ssh end with it. Gives its standard error."""
        self.doors.remove(door)
        return door.close()

    def a(self, door, cmd, args=None):
        events, (kind, value) = door.call(cmd, args)
        self.assertEqual(kind, "resolved", (cmd, value))
        return value

    def record(self, home):
        with open(os.path.join(home, ".local", "share", IDENTIFIER, "device.json")) as f:
            return json.load(f)

    def pair(self, door):
        """Asks, pairs and approves; gives the fingerprint."""
        complete_core(door)
        asked = self.a(door, "ask_tarve", {"url": HUB_URL})
        self.assertEqual(asked["ok"], True, asked)
        paired = self.a(door, "pair", {"url": HUB_URL, "fingerprint": asked["fingerprint"]})
        self.assertEqual(paired["ok"], True, paired)
        return asked["fingerprint"]

    def approve(self, door):
        self.hub.write("pairing.json", {"decision": "APPROVED"})
        self.assertEqual(self.a(door, "poll_pairing"), {"conn": "Connected", "ok": True})
        self.hub.remove("pairing.json")


class WatcherThroughTheForwardTest(TransportDoorCase):
    def test_pairing_rounds_edits_core_setup_and_shutdown(self):
        home = self.new_home()
        door = self.start(home)
        mark = self.hub.mark()
        self.pair(door)
        sent = [r["endpoint"] for r in self.hub.since(mark)]
        self.assertEqual(sent[:1], ["hello"])
        self.assertIn("pair", sent)
        # The pending pairing's lease keeps the forward although the rounds answer "not connected".
        held = ssh_children(door.proc.pid)
        self.assertEqual(len(held), 1)
        time.sleep(2.5)
        self.assertEqual(ssh_children(door.proc.pid), held)
        self.assertEqual(door.stderr_text(), "")

        self.approve(door)
        # Connected rounds: one line however many rounds, and each round's hello and signed status at the hub. The
        # waits below are bounds against a hang only, ten times what their events take (rounds 5 s apart).
        mark = self.hub.mark()
        self.assertTrue(wait_for(lambda: len([r for r in self.hub.since(mark) if r["endpoint"] == "status"]) >= 3,
                                 150), self.hub.since(mark))
        self.assertEqual(door.stderr_text(), "MAC_TARVE_CONNECTED\n")
        rounds = [r for r in self.hub.since(mark) if r["endpoint"] in ("hello", "status")]
        statuses = [r for r in rounds if r["endpoint"] == "status"]
        self.assertTrue(all(r["sig"] == "ok" for r in statuses))
        # A round: its own hello, then the guarded status call's hello and the status itself.
        first = [r["endpoint"] for r in rounds].index("status")
        self.assertEqual([r["endpoint"] for r in rounds[first + 1:first + 7]], ["hello", "hello", "status"] * 2)
        self.assertEqual(ssh_children(door.proc.pid), held)

        # A touch keeps the forward; an edited field takes it down within the upkeep's 250 ms.
        config = os.path.join(config_folder(home), "mac-tarve-transport-v1.json")
        os.utime(config, (1, 1))
        time.sleep(0.8)
        self.assertEqual(ssh_children(door.proc.pid), held)
        write_config(home, tarve_id="another-hub")
        self.assertTrue(wait_for(lambda: not ssh_children(door.proc.pid), 10))
        self.assertFalse(port_open())
        # Back as it was before the next round (up to 5 s later): that round starts a new forward and connects
        # again within the same connected period, so nothing more is written.
        write_config(home)
        mark = self.hub.mark()
        self.assertTrue(wait_for(lambda: len(ssh_children(door.proc.pid)) == 1, 60))
        self.assertTrue(wait_for(lambda: "status" in [r["endpoint"] for r in self.hub.since(mark)], 60))
        self.assertEqual(door.stderr_text(), "MAC_TARVE_CONNECTED\n")

        # Core setup no longer complete: the forward goes within 250 ms (plus ssh's own exit). A round that was
        # under way then fails with its code, which may be written as the first failure of the period.
        state = os.path.join(home, ".local", "share", IDENTIFIER, "core", "state.json")
        os.rename(state, state + ".aside")
        self.assertTrue(wait_for(lambda: not ssh_children(door.proc.pid), 10, step=0.01))
        os.rename(state + ".aside", state)
        child = wait_for(lambda: ssh_children(door.proc.pid), 60)
        self.assertEqual(len(child), 1)

        # Shutdown: the watcher and ssh end, nothing is left.
        err = self.stop(door)
        self.assertTrue(err.startswith("MAC_TARVE_CONNECTED\n"), err)
        self.assertFalse(os.path.exists("/proc/%d" % child[0]))
        self.assertFalse(port_open())

        # Another key behind the hub port: no ssh, the hello fails and is said once. The first round comes when the
        # start is over, however long that takes on a busy machine; each round after it sends one hello and is
        # over before the next round's (1 s, then 2 s later), so a third hello at the other hub shows the second
        # failed round said nothing more.
        other = LocalHub()
        try:
            door = self.start(home)
            self.assertTrue(wait_for(lambda: "MAC_TARVE_NOT_READY" in door.stderr_text(), 60))
            self.assertTrue(wait_for(lambda: [r["endpoint"] for r in other.requests()].count("hello") >= 3, 60),
                            other.requests())
            self.assertEqual(door.stderr_text(), "MAC_TARVE_NOT_READY MAC_TARVE_SIGNED_HELLO_UNAVAILABLE\n")
            self.assertEqual(ssh_children(door.proc.pid), [])
            self.assertEqual([r["endpoint"] for r in other.requests()][:1], ["hello"])
            self.assertNotIn("status", [r["endpoint"] for r in other.requests()])
            self.stop(door)
        finally:
            other.stop()


class CommandsTest(TransportDoorCase):
    def test_no_configuration_then_one_written(self):
        home = self.new_home(configured=False)
        door = self.start(home)
        complete_core(door)
        time.sleep(1.2)
        self.assertEqual(ssh_children(door.proc.pid), [])
        # Without a configuration there is no forward: the hub port in nv-desk is closed.
        answer = self.a(door, "ask_tarve", {"url": HUB_URL})
        self.assertEqual((answer["ok"], answer["conn"]), (False, "Offline"))
        # Written later, the ask command brings the forward up (no watcher runs until the next start).
        write_config(home)
        mark = self.hub.mark()
        asked = self.a(door, "ask_tarve", {"url": HUB_URL})
        self.assertEqual((asked["ok"], asked["tarve_id"]), (True, hub_identity()["tarve_id"]))
        self.assertEqual([r["endpoint"] for r in self.hub.since(mark)], ["hello"])
        self.assertEqual(len(ssh_children(door.proc.pid)), 1)
        self.assertEqual(self.record(home).get("tarve_id"), None)
        # Removed while the forward is held: refused, and the forward goes.
        os.unlink(os.path.join(config_folder(home), "mac-tarve-transport-v1.json"))
        mark = self.hub.mark()
        self.assertEqual(self.a(door, "ask_tarve", {"url": HUB_URL}),
                         {"error": "MAC_TARVE_CONFIG_REMOVED", "ok": False})
        self.assertEqual(self.hub.since(mark), [])
        self.assertEqual(ssh_children(door.proc.pid), [])
        self.assertEqual(self.stop(door), "")

    def test_refusals_before_the_hub_is_asked(self):
        home = self.new_home()
        door = self.start(home)
        complete_core(door)
        mark = self.hub.mark()
        # A fingerprint that is not the configured key's: the hub is not asked and no forward is started.
        self.assertEqual(self.a(door, "pair", {"url": HUB_URL, "fingerprint": "0000-0000-0000-0000"}),
                         {"error": "MAC_TARVE_REQUEST_REFUSED", "ok": False})
        self.assertEqual(self.hub.since(mark), [])
        self.assertEqual(ssh_children(door.proc.pid), [])
        # An invalid configuration is the reader's code.
        write_config(home, ssh_port=0)
        self.assertEqual(self.a(door, "ask_tarve", {"url": HUB_URL}),
                         {"error": "MAC_TARVE_CONFIG_INVALID", "ok": False})
        self.assertEqual(self.hub.since(mark), [])

    def test_another_key_behind_the_port(self):
        home = self.new_home(configured=False)
        door = self.start(home)  # no watcher: the commands alone
        complete_core(door)
        write_config(home)
        other = LocalHub()
        try:
            self.assertEqual(self.a(door, "ask_tarve", {"url": HUB_URL}),
                             {"error": "MAC_TARVE_CONFIGURED_PEER_MISMATCH", "ok": False})
            self.assertEqual(ssh_children(door.proc.pid), [])
            self.assertEqual([r["endpoint"] for r in other.requests()], ["hello"])
        finally:
            other.stop()

    def test_relative_configuration_home_stops_start_up(self):
        home = self.new_home(configured=False)
        err_path = os.path.join(home, "err")
        with open(err_path, "w") as err:
            proc = subprocess.run([DOOR], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                  env={"PATH": "/usr/bin:/bin", "HOME": home, "XDG_CONFIG_HOME": "rel"}, timeout=60)
        with open(err_path) as f:
            line = f.read()
        # one line, in words: what is wrong, its code for a helper, and what to do
        self.assertEqual(line.count("\n"), 1, line)
        self.assertTrue(line.startswith("VELKO.NORVI failed to start: Norvi cannot tell where to keep its files: "
                                        "XDG_CONFIG_HOME is not an absolute path"), line)
        self.assertIn("(MAC_TARVE_CONFIG_PATH_REFUSED)", line)
        self.assertIn("To mend it: set XDG_CONFIG_HOME to an absolute path", line)
        self.assertEqual(proc.returncode, 1)


if __name__ == "__main__":
    DOOR, FAKE = sys.argv[1:3]
    del sys.argv[1:3]
    if not in_rig():
        print("the transport rig is not up here")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    unittest.main()
