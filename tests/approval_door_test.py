#!/usr/bin/env python3
"""The decision commands through the test door, against the fake hub program on 127.0.0.1:7433: the open-proposal
queue, refusals, the focus script and the local approval hand-off (fake "tarve-approval" programs beside a copy of
the door in a temporary folder).

usage: approval_door_test.py DOOR FAKE_TARVE SEED_FILE
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_door_test  # noqa: E402
from door_client import Door, fake_hub_failed  # noqa: E402
from hub_door_test import complete_core, compact, own_network_namespace  # noqa: E402

DOOR = None
HUB_URL = "http://127.0.0.1:7433"
IDENTIFIER = "org.velko.norvi.lite"
RIGHT_PANE = "Your Tarve needs the right-pane update before it can record decision context. Nothing ran."
HELD = {"code": "ROUTING_CONTINUATION_UNAVAILABLE",
        "error": "Approval is held until Tarve can bind the continuation to Routing & Consent. Nothing was approved.",
        "ok": False}
OWNER_KEY = {"error": "Owner key required. This action cannot be decided here.", "ok": False}
NOT_PENDING = "This approval window opens only for a pending pairing with the local ULVAN Tarve."
NOT_INSTALLED = "ULVAN's local approval app is not installed on this device."
DID_NOT_OPEN = "ULVAN approval did not open. Check that the Tarve approval app is available on this desktop."
NOT_ACCEPTED = "ULVAN approval did not accept the pending code."


class Hub(hub_door_test.Hub):
    """The fake hub program on the loopback hub port, with extra program options."""

    def __init__(self, *options):
        self.dir = tempfile.mkdtemp(prefix="norvi-hub-")
        self.script = os.path.join(self.dir, "script")
        os.mkdir(self.script)
        self.log = os.path.join(self.dir, "log.jsonl")
        self.proc = subprocess.Popen([hub_door_test.FAKE, "--listen", "127.0.0.1:7433", "--seed-file",
                                      hub_door_test.SEED, "--script", self.script, "--log", self.log, *options],
                                     stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("READY "):
            self.proc.wait(timeout=10)
            self.proc.stdout.close()
            shutil.rmtree(self.dir)
            fake_hub_failed("fake hub did not start on 127.0.0.1:7433")


def sha(value):
    return hashlib.sha256(compact(value).encode()).hexdigest()


def created(pid, payload, seq):
    return {"seq": seq, "type": "marlit.proposal.created", "proposal_id": pid, "payload": payload}


class DecisionCase(unittest.TestCase):
    options = ()
    hub_options = ()

    def setUp(self):
        self.hub = Hub(*self.hub_options)
        self.addCleanup(self.hub.stop)
        self.door = Door(DOOR, options=self.options)
        self.addCleanup(self.door.close)

    def call(self, cmd, args=None, window="main"):
        events, answer = self.door.call(cmd, args, window)
        return events, answer

    def a(self, cmd, args=None, window="main"):
        events, (kind, value) = self.door.call(cmd, args, window)
        self.assertEqual((kind, events), ("resolved", []), (cmd, value))
        return value

    def pair(self):
        complete_core(self.door)
        fp = self.a("ask_tarve", {"url": HUB_URL})["fingerprint"]
        self.a("pair", {"url": HUB_URL, "fingerprint": fp})
        self.hub.write("pairing.json", {"decision": "APPROVED"})
        self.assertEqual(self.a("poll_pairing"), {"conn": "Connected", "ok": True})
        self.hub.remove("pairing.json")


class QueueAndDecisionTest(DecisionCase):
    def test_other_windows_reach_nothing(self):
        self.pair()
        mark = self.hub.mark()
        for window in ["other", "Main", ""]:
            self.assertEqual(self.a("approval_state", None, window),
                             {"error": "Approval queue is unavailable in this window.", "ok": False})
            self.assertEqual(self.a("approval_decide", {"proposal": {"proposal_id": "p"}, "approve": True}, window),
                             {"error": "Decision refused outside the main app.", "ok": False})
            self.assertEqual(self.a("open_marlit_approval", {"proposalId": "p"}, window),
                             {"error": "Only the main Norvi window may open the approval surface.", "ok": False})
            self.assertEqual(self.a("open_ulvan_approval", None, window),
                             {"error": "This command is available only in the main Norvi window.", "ok": False})
        self.assertEqual(self.hub.since(mark), [])

    def test_queue_from_the_journal(self):
        self.pair()
        events = [created("p1", {"action": "archive"}, 1),
                  {"seq": 2, "type": "marlit.proposal.refused", "proposal_id": "p1"},
                  created("p2", {"a": 1}, 3), created("p2", {"a": 1}, 4), created("p3", "x", 5),
                  created("p4", {"a": 1}, 6), created("p4", {"a": 2}, 7),
                  {"seq": 8, "type": "desktop.route.consent", "route": "local"},
                  {"seq": 9, "type": "user.message.committed", "text": "hello"}, 42]
        self.hub.write("journal.json", events)
        mark = self.hub.mark()
        state = self.a("approval_state")
        self.assertEqual(state, {"events": events[:8], "ok": True, "queue": {
            "proposals": [{"payload": {"a": 1}, "payload_sha256": hashlib.sha256(b'{"a":1}').hexdigest(),
                           "proposal_id": "p2"}],
            "schema": "velko.norvi.desktop.open-proposals.v1"}})
        sent = self.hub.since(mark)
        self.assertEqual([(r["endpoint"], r["target"]) for r in sent],
                         [("hello", sent[0]["target"]), ("thread", "/desktop/v1/norvi/thread?since=0")])
        # A journal the reader refuses is a hub failure, and the lock stays good.
        self.hub.write("thread.json", {"status": 200, "nest_depth": 10000})
        failed = self.a("approval_state")
        self.assertEqual((failed["ok"], failed["conn"]), (False, "Degraded"))
        self.assertTrue(failed["error"].startswith("PROTOCOL: "))
        self.hub.remove("thread.json")
        self.assertTrue(self.a("approval_state")["ok"])

    def test_unpaired_device(self):
        self.assertEqual(self.a("approval_state"),
                         {"conn": "Degraded", "error": "LOCAL: device not paired", "ok": False})
        self.assertEqual(self.hub.requests(), [])

    def test_refusals_and_what_the_hub_gets(self):
        self.pair()
        proposal = {"proposal_id": "p-7", "payload": {"action": "archive", "n": 1}, "payload_sha256": "x"}
        mark = self.hub.mark()
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": True}), HELD)
        self.assertEqual(self.a("approval_decide", {"proposal": "malformed", "approve": True}), HELD)
        for action in ["Restore mail", "grant-access", "KILL_switch"]:
            p = dict(proposal, payload={"action": action})
            self.assertEqual(self.a("approval_decide", {"proposal": p, "approve": False}), OWNER_KEY, action)
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": False, "tovuNote": "n" * 281}),
                         {"error": "Note is too long.", "ok": False})
        self.assertEqual(self.a("approval_decide", {"proposal": 5, "approve": False}),
                         {"conn": "Degraded", "error": "PROTOCOL: no proposal_id", "ok": False})
        self.assertEqual(self.hub.since(mark), [])

        # Whole words only: these pass, and the hub gets exactly the refusal, never a route token.
        for action in ["killer", "coldstart", "regrant"]:
            p = dict(proposal, payload={"action": action})
            self.assertEqual(self.a("approval_decide", {"proposal": p, "approve": False, "routeToken": "rt-1"}),
                             {"ok": True, "state": None}, action)
        note = "é" * 280
        mark = self.hub.mark()
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": False, "tovuNote": note}),
                         {"ok": True, "state": None})
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": False, "tovuNote": None}),
                         {"ok": True, "state": None})
        sent = self.hub.since(mark)
        self.assertEqual([r["endpoint"] for r in sent], ["hello", "status", "hello", "decision"] * 2)
        decisions = [r for r in sent if r["endpoint"] == "decision"]
        digest = sha(proposal["payload"])
        self.assertEqual(json.loads(decisions[0]["body"]), {"decision": "refuse", "payload_sha256": digest,
                                                             "surface": "right-pane", "tovu_note": note})
        self.assertEqual(decisions[1]["body"], compact({"decision": "refuse", "payload_sha256": digest,
                                                        "surface": "right-pane", "tovu_note": ""}))
        self.assertEqual(decisions[0]["target"], "/desktop/v1/marlit/proposals/p-7/decision")
        self.assertTrue(all(r["sig"] == "ok" for r in sent if r["endpoint"] != "hello"))
        self.assertFalse(any("turn_route_token" in r["body"] for r in self.hub.requests()))

        # The hub's answer "state" is passed on.
        self.hub.write("decision.json", {"json": {"state": "REFUSED"}})
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": False}),
                         {"ok": True, "state": "REFUSED"})
        # A hub without the right-pane decision context: no decision request.
        self.hub.write("status.json", {"json": {"brain": {}}})
        mark = self.hub.mark()
        self.assertEqual(self.a("approval_decide", {"proposal": proposal, "approve": False}),
                         {"conn": "Degraded", "error": "REFUSED: " + RIGHT_PANE, "ok": False})
        self.assertEqual([r["endpoint"] for r in self.hub.since(mark)], ["hello", "status"])
        # A null proposal decodes, asks the hub, and is refused for want of an id.
        self.hub.remove("status.json")
        mark = self.hub.mark()
        self.assertEqual(self.a("approval_decide", {"proposal": None, "approve": False}),
                         {"conn": "Degraded", "error": "PROTOCOL: no proposal_id", "ok": False})
        self.assertEqual([r["endpoint"] for r in self.hub.since(mark)], ["hello", "status"])
        _, (kind, value) = self.call("approval_decide", {"approve": False})
        self.assertEqual(kind, "rejected")
        self.assertIn("proposal", value)


class ClosingHubTest(DecisionCase):
    hub_options = ("--close-on-decision",)

    def test_a_refused_proposal_leaves_the_queue(self):
        self.pair()
        self.hub.write("journal.json", [created("p-1", {"title": "One"}, 1), created("p-2", {"title": "Two"}, 2)])
        queue = self.a("approval_state")["queue"]["proposals"]
        self.assertEqual([p["proposal_id"] for p in queue], ["p-1", "p-2"])
        self.assertEqual(self.a("approval_decide", {"proposal": queue[0], "approve": False, "tovuNote": "not now"}),
                         {"ok": True, "state": None})
        state = self.a("approval_state")
        self.assertEqual([p["proposal_id"] for p in state["queue"]["proposals"]], ["p-2"])
        self.assertEqual(state["events"][-1]["type"], "marlit.proposal.refused")
        self.assertEqual((state["events"][-1]["proposal_id"], state["events"][-1]["tovu_note"]), ("p-1", "not now"))


class FocusScriptTest(DecisionCase):
    def test_the_script_names_the_proposal_as_a_json_string(self):
        events, answer = self.call("open_marlit_approval", {"proposalId": 'a"b\\c'})
        self.assertEqual(answer, ("resolved", {"ok": True}))
        self.assertEqual(events, [{"event": "door:eval",
                                   "payload": 'window.__focusProposal && window.__focusProposal("a\\"b\\\\c")'}])
        for args in [{}, {"proposalId": None}]:
            events, answer = self.call("open_marlit_approval", args)
            self.assertEqual(answer, ("resolved", {"ok": True}))
            self.assertEqual(events[0]["payload"], "window.__focusProposal && window.__focusProposal(null)")
        self.assertEqual(self.hub.requests(), [])


class FailingScriptTest(DecisionCase):
    options = ("--eval-fails",)

    def test_a_failed_evaluation_rejects_with_null(self):
        events, answer = self.call("open_marlit_approval", {"proposalId": "p"})
        self.assertEqual(answer, ("rejected", None))
        self.assertEqual(len(events), 1)


# ---- local approval hand-off ----

READY_STAYS = r"""#!/bin/sh
read -r line
printf '%s\n' "$line" > "$(dirname "$0")/stdin.txt"
echo $$ > "$(dirname "$0")/pid.txt"
ls -l /proc/$$/fd > "$(dirname "$0")/fds.txt"
printf '%s\n' "$@" > "$(dirname "$0")/args.txt"
printf 'READY\n'
exec sleep 30
"""
SCRIPTS = {
    "ready_stays": READY_STAYS,
    "ready_crlf": "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nprintf 'READY\\r\\n'\nexec sleep 30\n",
    "silence": "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nexec sleep 300\n",
    "ready_then_exit": "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nprintf 'READY'\nexit 0\n",
    "silence_with_helper": "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nsleep 300\n",
    "closes_stdin": "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid.txt\"\nexec 0<&-\nexec sleep 30\n",
}


# The hand-off waits this long for the program's READY line; an answer before it was not a wait for it.
READY_DEADLINE = 4.0


def gone(pid, timeout=30.0):
    """True once the process no longer exists: ended and reaped (a zombie still has its /proc entry)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not os.path.exists("/proc/%d" % pid):
            return True
        time.sleep(0.02)
    return False


def state_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class HandoffDoor(Door):
    """The door run from a copy beside which the fake approval programs are put; `home` may be kept."""

    def __init__(self, folder, home=None, options=()):
        self.copy = os.path.join(folder, "door")
        if not os.path.exists(self.copy):
            try:
                os.link(DOOR, self.copy)
            except OSError:
                shutil.copy2(DOOR, self.copy)
        if home is None:
            super().__init__(self.copy, options=options)
            return
        self.home = home
        self.proc = subprocess.Popen([self.copy, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env={"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"})

    def close(self, keep_home=False):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if not keep_home:
            subprocess.run(["rm", "-rf", self.home])


class HandoffTest(unittest.TestCase):
    options = ()

    def setUp(self):
        self.hub = Hub()
        self.addCleanup(self.hub.stop)
        self.folder = tempfile.mkdtemp(prefix="norvi-handoff-", dir=os.path.dirname(DOOR))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.program = os.path.join(self.folder, "tarve-approval")
        self.door = HandoffDoor(self.folder, options=self.options)
        self.addCleanup(self.close_door)
        self.pids = []
        self.addCleanup(self.kill_leftovers)

    def close_door(self):
        if self.door:
            self.door.close()

    def kill_leftovers(self):
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def a(self, cmd, args=None):
        events, (kind, value) = self.door.call(cmd, args)
        self.assertEqual((kind, events), ("resolved", []), (cmd, value))
        return value

    def install(self, name, mode=0o755):
        for leftover in ["pid.txt", "stdin.txt", "fds.txt", "args.txt"]:
            path = os.path.join(self.folder, leftover)
            if os.path.exists(path):
                os.unlink(path)
        if os.path.lexists(self.program):
            if os.path.isdir(self.program) and not os.path.islink(self.program):
                os.rmdir(self.program)
            else:
                os.unlink(self.program)
        with open(self.program, "w") as f:
            f.write(SCRIPTS[name])
        os.chmod(self.program, mode)

    def read(self, name):
        with open(os.path.join(self.folder, name)) as f:
            return f.read()

    def program_pid(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                pid = int(self.read("pid.txt"))
                self.pids.append(pid)
                return pid
            except (OSError, ValueError):
                time.sleep(0.02)
        self.fail("the program did not record its pid")

    def begin_pairing(self):
        complete_core(self.door)
        fp = self.a("ask_tarve", {"url": HUB_URL})["fingerprint"]
        self.assertEqual(self.a("pair", {"url": HUB_URL, "fingerprint": fp})["approval_code"], "428913")

    def handoff(self):
        start = time.monotonic()
        answer = self.a("open_ulvan_approval")
        return answer, time.monotonic() - start


class HandoffPendingTest(HandoffTest):
    def test_ready_program_gets_the_code_and_stays(self):
        self.begin_pairing()
        self.install("ready_stays")
        answer, took = self.handoff()
        self.assertEqual(answer, {"ok": True})
        self.assertLess(took, READY_DEADLINE)
        self.assertEqual(self.read("stdin.txt"), '{"code":"428913"}\n')
        self.assertEqual(self.read("args.txt"), "--handoff\n")
        pid = self.program_pid()
        self.assertIn(state_of(pid), "SR")  # still running after the answer
        # It inherits only its pipes and our standard error: nothing of the door's data folder (no store lock).
        fds = self.read("fds.txt")
        self.assertNotIn(self.door.home, fds)
        self.assertNotIn(".lock", fds)
        self.assertNotIn("device.json", fds)
        targets = [line.split(" -> ")[1] for line in fds.splitlines() if " -> " in line]
        self.assertTrue(targets)
        for target in targets:
            self.assertTrue(target.startswith("pipe:") or target.startswith(self.folder + "/"), fds)
        # Once it ends it is reaped: no zombie is left in the door.
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(gone(pid), "the approval app was left a zombie")
        self.assertTrue(self.a("app_state")["conn"] == "Pairing")

    def test_programs_that_do_not_open_are_killed_and_reaped(self):
        self.begin_pairing()
        # A refused READY line is answered before the deadline; a silent program is killed at it, well before its
        # own end (300 s), and with the helper that holds its output: the upper bound of those only catches a wait
        # for that end.
        for name, least, most in [("ready_crlf", 0, READY_DEADLINE), ("ready_then_exit", 0, READY_DEADLINE),
                                  ("silence", 3.5, 10 * READY_DEADLINE),
                                  ("silence_with_helper", 3.5, 10 * READY_DEADLINE)]:
            self.install(name)
            answer, took = self.handoff()
            self.assertEqual(answer, {"error": DID_NOT_OPEN, "ok": False}, name)
            self.assertGreaterEqual(took, least, name)
            self.assertLess(took, most, name)
            self.assertTrue(gone(self.program_pid()), name)

    def test_which_programs_are_trusted(self):
        self.begin_pairing()
        mark = self.hub.mark()
        self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_INSTALLED, "ok": False})
        for mode in [0o775, 0o757, 0o777]:
            self.install("ready_stays", mode)
            self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_INSTALLED, "ok": False}, oct(mode))
            self.assertFalse(os.path.exists(os.path.join(self.folder, "stdin.txt")))
        if os.geteuid() == 0:  # only root can hand the file to another user
            self.install("ready_stays")
            os.chown(self.program, 65534, 65534)
            self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_INSTALLED, "ok": False})
        os.unlink(self.program)
        os.mkdir(self.program)
        self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_INSTALLED, "ok": False})
        os.rmdir(self.program)
        # A link is followed to the file it names.
        target = os.path.join(self.folder, "real-approval")
        with open(target, "w") as f:
            f.write(SCRIPTS["ready_stays"])
        os.chmod(target, 0o755)
        os.symlink(target, self.program)
        self.assertEqual(self.a("open_ulvan_approval"), {"ok": True})
        self.program_pid()
        # A trusted file that cannot be run: the system's reason.
        self.install("ready_stays", 0o644)
        self.assertEqual(self.a("open_ulvan_approval"),
                         {"error": "ULVAN approval could not open: Permission denied", "ok": False})
        self.assertEqual(self.hub.since(mark), [])


class HandoffClosedStdinTest(HandoffTest):
    options = ("--handoff-after-stdin-closed",)

    def test_a_closed_stdin_is_refused_and_the_door_lives_on(self):
        self.begin_pairing()
        self.install("closes_stdin")
        answer, _ = self.handoff()
        self.assertEqual(answer, {"error": NOT_ACCEPTED, "ok": False})
        self.assertTrue(gone(self.program_pid()))
        self.assertEqual(self.door.proc.poll(), None)
        self.assertEqual(self.a("app_state")["conn"], "Pairing")


class HandoffPreconditionTest(HandoffTest):
    def record_path(self, home):
        return os.path.join(home, ".local", "share", IDENTIFIER, "device.json")

    def restart_with(self, change):
        """Closes the door, changes its device record (as the pairing left it) in place, and starts it again on
        the same home."""
        home = self.door.home
        self.door.close(keep_home=True)
        path = self.record_path(home)
        if not hasattr(self, "paired_record"):
            with open(path) as f:
                self.paired_record = json.load(f)
        record = json.loads(json.dumps(self.paired_record))
        change(record)
        with open(path, "w") as f:
            f.write(json.dumps(record, indent=2))
        self.door = HandoffDoor(self.folder, home=home)

    def test_only_a_pending_local_pairing(self):
        self.install("ready_stays")
        self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_PENDING, "ok": False})
        self.begin_pairing()
        mark = self.hub.mark()
        # Start-up pins only a record that names a hub, its id and its key, and refuses any address but the
        # loopback one then: the other addresses are tried on a record without the hub's id.
        for change in [lambda r: r.update(tarve_url=HUB_URL + "/", tarve_id=None),
                       lambda r: r.update(tarve_url="https://127.0.0.1:7433", tarve_id=None),
                       lambda r: r.update(tarve_url="http://127.0.0.1:7434", tarve_id=None),
                       lambda r: r.update(approval_code="42891"),
                       lambda r: r.update(approval_code="4289134"),
                       lambda r: r.update(approval_code="42891a"),
                       lambda r: r.update(approval_code="42891 "),
                       lambda r: r.update(pairing_id=None),
                       lambda r: r.update(revoked=True),
                       lambda r: r.update(credential={"body": {}, "tarve_sig": "x"})]:
            self.restart_with(change)
            self.assertEqual(self.a("open_ulvan_approval"), {"error": NOT_PENDING, "ok": False})
            self.assertFalse(os.path.exists(os.path.join(self.folder, "stdin.txt")))
        self.restart_with(lambda r: r.update(tarve_id=None))
        self.assertEqual(self.a("open_ulvan_approval"), {"ok": True})
        self.program_pid()
        self.assertEqual(self.hub.since(mark), [])


if __name__ == "__main__":
    own_network_namespace()
    DOOR, hub_door_test.FAKE, hub_door_test.SEED = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main()
