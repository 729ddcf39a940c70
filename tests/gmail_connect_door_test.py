"""Connecting a Gmail account through the test door, end to end: a real gnome-keyring (run inside
tests/rigs/keyring.sh), the fake Google program over loopback TLS, and the fake browser started by xdg-open (no
display here, so xdg-open runs BROWSER). Core setup is completed first, as the owner would.

Usage: gmail_connect_door_test.py build/tests/door build/tests/fake_google/fake_google tests/fake_browser/fake_browser.py
       [unittest arguments, e.g. -k Locked]
"""
import hashlib
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, complete_core, rig_missing  # noqa: E402
from fake_google_client import CLIENT_ID, FakeGoogle, account_id  # noqa: E402

DOOR = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
FAKE_BROWSER = os.path.abspath(sys.argv.pop(1))

SECRET = "GOCSPX-abcdefghijklmnopqrstuvwxyz01"
REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"%s"}}' % (CLIENT_ID, SECRET)
READONLY = "https://www.googleapis.com/auth/gmail.readonly"
SEND = "https://www.googleapis.com/auth/gmail.send"
KEYS = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method", "state",
        "access_type", "prompt", "login_hint"]

WAITING_TEXT = "Finish Google sign-in in your browser, then return here."
CONNECTED_TEXT = "Gmail connected on this computer. You can read its inbox when you choose."
REFUSED_TEXT = "This account return could not be accepted. Use the Google sign-in opened by Norvi."
RECEIVED_TEXT = "Google account setup received. Return to Norvi."
HEADERS = ["Content-Type: text/plain; charset=utf-8", "Connection: close", "Cache-Control: no-store",
           "Referrer-Policy: no-referrer", "X-Content-Type-Options: nosniff",
           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'"]
UNUSABLE = "Google did not return a usable Gmail read and send connection. Try reconnecting."


GOOGLE = None


def setUpModule():
    global GOOGLE
    GOOGLE = FakeGoogle(FAKE_GOOGLE)


def tearDownModule():
    GOOGLE.close()


def keyring_accounts():
    """The account names of our service's items in the keyring, as another client sees them."""
    out = subprocess.run(["secret-tool", "search", "--all", "service", "VELKO.NORVI.Gmail.v1"], capture_output=True,
                         timeout=20)
    text = (out.stdout + out.stderr).decode("utf-8", "replace")
    return sorted(line.split("=", 1)[1].strip() for line in text.splitlines() if line.startswith("attribute.account"))


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


class GmailCase(unittest.TestCase):
    door_options = ()
    complete = True
    mode = "follow"

    def setUp(self):
        GOOGLE.call("/__test/reset", {})
        self.dir = tempfile.mkdtemp(prefix="norvi-gmail-connect-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.browser = os.path.join(self.dir, "browser")
        os.mkdir(self.browser)
        self.mode_file = os.path.join(self.dir, "mode")
        self.set_mode(self.mode)
        self.door = self.start()
        if self.complete:
            complete_core(self.door)

    def start(self, options=None, search_path=None, home=None, wrapper=None):
        """A door on a fresh home, or restarted on `home`; `wrapper` is a command it runs under, given the Gmail
        setup folder (strace, for a fault at a system call)."""
        fresh = home is None
        if fresh:
            home = tempfile.mkdtemp(prefix="norvi-door-", dir=self.dir)
            os.chmod(home, 0o700)
        data = os.path.join(home, ".local", "share", "org.velko.norvi.lite")
        self.gmail_dir = os.path.join(data, "gmail")
        if fresh:
            os.makedirs(self.gmail_dir, mode=0o700)
            for d in (os.path.join(home, ".local"), os.path.join(home, ".local", "share"), data, self.gmail_dir):
                os.chmod(d, 0o700)
            path = os.path.join(self.gmail_dir, "google-desktop-client.json")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(REGISTRATION)
        env = {"BROWSER": FAKE_BROWSER, "FAKE_BROWSER_DIR": self.browser, "FAKE_BROWSER_MODE_FILE": self.mode_file,
               "FAKE_GOOGLE_ORIGIN": GOOGLE.origin, "FAKE_GOOGLE_CA": GOOGLE.ca,
               "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
               "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", "")}
        if search_path is not None:
            env["PATH"] = search_path
        opts = ("--google-token-url", GOOGLE.origin + "/token", "--google-gmail-origin", GOOGLE.origin,
                "--google-ca", GOOGLE.ca, *(self.door_options if options is None else options))
        door = Door(DOOR, env=env, options=opts, home=home, wrapper=wrapper(self.gmail_dir) if wrapper else ())
        self.addCleanup(self.close_door, door)
        return door

    def close_door(self, door):
        self.stderr = door.close()
        # No token, code or client secret ever reaches standard error, whatever the test did.
        for secret in ("ya29.", "1//", "4/code-", SECRET):
            self.assertNotIn(secret, self.stderr or "")

    def set_mode(self, mode):
        with open(self.mode_file, "w") as f:
            f.write(mode)
        for name in ("url.txt", "replies.jsonl", "checks.json"):
            try:
                os.unlink(os.path.join(self.browser, name))
            except FileNotFoundError:
                pass

    def gmail(self, request, window="main", door=None):
        _, answer = (door or self.door).call("norvi_gmail", {"request": request}, window)
        return answer

    def ok(self, request, **kw):
        kind, value = self.gmail(request, **kw)
        self.assertEqual(kind, "resolved", value)
        return value

    def refused(self, request, **kw):
        kind, value = self.gmail(request, **kw)
        self.assertEqual(kind, "rejected", value)
        return value

    def connect(self, address, name="Home", category="PERSONAL"):
        return self.ok({"action": "connect", "address": address, "name": name, "category": category})

    def state(self):
        return self.ok({"action": "state"})

    def wait_flow(self, *states, timeout=90):
        end = time.monotonic() + timeout
        while True:
            flow = self.state()["flow"]
            if flow and flow["state"] in states:
                return flow
            if time.monotonic() > end:
                self.fail("flow never reached %s: %s" % (states, flow))
            time.sleep(0.05)

    def url_params(self, timeout=60):
        path = os.path.join(self.browser, "url.txt")
        end = time.monotonic() + timeout
        while not os.path.exists(path) or os.path.getsize(path) == 0:
            if time.monotonic() > end:
                self.fail("the browser was never started")
            time.sleep(0.02)
        with open(path) as f:
            url = f.read()
        base, _, query = url.partition("?")
        return base, urllib.parse.parse_qsl(query, keep_blank_values=True)

    def port(self):
        _, pairs = self.url_params()
        return urllib.parse.urlsplit(dict(pairs)["redirect_uri"]).port

    def replies(self, count=1, timeout=60):
        path = os.path.join(self.browser, "replies.jsonl")
        end = time.monotonic() + timeout
        while True:
            lines = []
            if os.path.exists(path):
                with open(path) as f:
                    lines = f.read().splitlines()
            if len(lines) >= count:
                return [json.loads(x) for x in lines]
            if time.monotonic() > end:
                self.fail("only %d replies" % len(lines))
            time.sleep(0.02)

    def saved(self):
        path = os.path.join(self.gmail_dir, "accounts.json")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return json.load(f)["accounts"]

    def port_closed(self, port, within=10):
        """True once connections to the port are refused, polling for `within` seconds: the close is awaited, and
        the bound only tells a port closed at once from one left open until the flow's five minutes are up."""
        end = time.monotonic() + within
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            except socket.timeout:
                pass
            except OSError:
                return True
            if time.monotonic() > end:
                return False
            time.sleep(0.005)


class ConnectTest(GmailCase):
    def test_a_connect_reaches_connected_with_one_credential_and_no_secret_shown(self):
        summary = self.connect(" Owner@Example.COM ")
        flow = summary["flow"]
        self.assertEqual((flow["state"], flow["message"], flow["address"]), ("WAITING", WAITING_TEXT,
                                                                            "owner@example.com"))
        self.assertEqual(len(flow["id"]), 43)
        self.assertIn(flow["expires_in_seconds"], (299, 300))
        flow = self.wait_flow("CONNECTED", "FAILED")
        self.assertEqual((flow["state"], flow["message"], flow["expires_in_seconds"]), ("CONNECTED", CONNECTED_TEXT, 0))
        summary = self.state()
        self.assertEqual([(a["address"], a["name"], a["category"], a["state"]) for a in summary["accounts"]],
                         [("owner@example.com", "Home", "PERSONAL", "CONNECTED")])
        self.assertEqual([a["id"] for a in self.saved()], [account_id("owner@example.com")])
        # One credential item, no probe item left behind.
        self.assertEqual(keyring_accounts(), ["gmail-oauth-v1-" + account_id("owner@example.com")])
        self.ok({"action": "disconnect", "account_id": account_id("owner@example.com")})
        self.assertEqual(keyring_accounts(), [])

        # The URL: the ten keys in order, the challenge of the verifier the exchange sent.
        base, pairs = self.url_params()
        self.assertEqual(base, "https://accounts.google.com/o/oauth2/v2/auth")
        self.assertEqual([k for k, _ in pairs], KEYS)
        params = dict(pairs)
        self.assertEqual(params["login_hint"], "owner@example.com")
        self.assertEqual(params["scope"], READONLY + " " + SEND)
        exchange = [r for r in GOOGLE.log() if r["path"] == "/token"]
        self.assertEqual(len(exchange), 1)
        form = exchange[0]["form"]
        self.assertEqual([k for k, _ in form],
                         ["grant_type", "client_id", "code", "code_verifier", "redirect_uri", "client_secret"])
        form = dict(form)
        self.assertEqual(form["grant_type"], "authorization_code")
        self.assertEqual(form["redirect_uri"], params["redirect_uri"])
        self.assertEqual(s256(form["code_verifier"]), params["code_challenge"])
        # The browser's reply.
        reply = self.replies()[0]
        self.assertEqual((reply["status"], reply["body"]), (200, RECEIVED_TEXT))
        head = reply["head"].split("\r\n")
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        self.assertEqual([h for h in head[1:] if not h.startswith("Content-Length")], HEADERS)
        self.assertIn("Content-Length: %d" % len(RECEIVED_TEXT.encode()), head)
        # No code, verifier, secret or token ever reaches a reply or standard error.
        bearer = [dict(r["headers"]).get("Authorization", "") for r in GOOGLE.log() if r["path"].endswith("/profile")]
        out = json.dumps(summary)
        err = self.door.close()
        for secret in [form["code"], form["code_verifier"], SECRET, params["state"], bearer[0][len("Bearer "):]]:
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, err)

    def test_the_owner_can_decline(self):
        self.set_mode("deny")
        self.connect("decline@example.com")
        flow = self.wait_flow("DENIED", "FAILED")
        self.assertEqual((flow["state"], flow["message"]),
                         ("DENIED", "Google account access was declined. You can connect again when you choose."))
        reply = self.replies()[0]
        self.assertEqual((reply["status"], reply["body"]), (200, "Google account setup canceled. Return to Norvi."))
        self.assertEqual(self.saved(), [])

    def test_bad_returns_get_400_and_the_flow_keeps_waiting(self):
        q = "{QUERY}"
        variants = {
            "host by name": "GET /?%s HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n" % q,
            "HTTP/1.0": "GET /?%s HTTP/1.0\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "two spaces": "GET  /?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "a body": "GET /?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\nbody" % q,
            "transfer-encoding": "GET /?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nTransfer-Encoding: chunked\r\n\r\n" % q,
            "content-length 1": "GET /?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: 1\r\n\r\n" % q,
            "path /x": "GET /x?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "a #": "GET /?%s#f HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "bad %": "GET /?%s&hd=%%4 HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "unknown name": "GET /?%s&extra=1 HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "state twice": "GET /?%s&state={STATE} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "wrong state": "GET /?state=x{STATE}&code={CODE} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n",
            "code and error": "GET /?%s&error=access_denied HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
            "other error": "GET /?state={STATE}&error=server_error HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n",
            "two hosts": "GET /?%s HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nHost: 127.0.0.1:{PORT}\r\n\r\n" % q,
        }
        raw = os.path.join(self.dir, "raw.json")
        with open(raw, "w") as f:
            json.dump(list(variants.values()), f)
        self.set_mode("raw:" + raw)
        self.connect("variants@example.com")
        replies = self.replies(len(variants))
        for name, reply in zip(variants, replies):
            self.assertEqual((reply["status"], reply["body"]), (400, REFUSED_TEXT), name)
            self.assertTrue(reply["head"].startswith("HTTP/1.1 400 Bad Request\r\n"), name)
        flow = self.state()["flow"]
        self.assertEqual(flow["state"], "WAITING")
        self.ok({"action": "cancel", "flow_id": flow["id"]})

    def test_the_64th_bad_request_fails_the_flow(self):
        self.set_mode("flood")
        self.connect("flood@example.com")
        flow = self.wait_flow("FAILED", "CONNECTED")
        self.assertEqual(flow["message"], "Account setup could not be accepted. Try connecting again.")
        self.assertEqual(len(self.replies(64)), 64)

    def test_a_second_connect_waits_its_turn_and_cancel_closes_the_port(self):
        self.set_mode("silent")
        first = self.connect("first@example.com")["flow"]
        port = self.port()
        self.assertEqual(self.refused({"action": "connect", "address": "second@example.com", "name": "Work",
                                       "category": "WORK"}), "Finish or cancel the current Gmail setup first.")
        # The refusal leaves the pending flow as it was.
        time.sleep(0.3)
        self.assertEqual(self.state()["flow"]["state"], "WAITING")
        answer = self.ok({"action": "cancel", "flow_id": first["id"]})
        self.assertEqual(json.dumps(answer, separators=(",", ":")),
                         '{"ok":true,"owner_state":"CURRENT","schema":"NORVI_GMAIL_CANCEL_V1"}')
        self.assertTrue(self.port_closed(port))
        self.assertEqual(self.refused({"action": "cancel", "flow_id": first["id"]}),
                         "That account setup is no longer waiting.")
        flow = self.state()["flow"]
        self.assertEqual((flow["state"], flow["message"], flow["expires_in_seconds"]),
                         ("CANCELLED", "Account setup canceled.", 0))
        # A final flow does not refuse the next connect.
        self.assertEqual(self.connect("second@example.com")["flow"]["state"], "WAITING")
        self.assertNotEqual(self.state()["flow"]["id"], first["id"])

    def test_a_change_elsewhere_withdraws_a_waiting_flow_and_state_does_not(self):
        self.set_mode("silent")
        self.connect("pending@example.com")
        for _ in range(3):
            self.state()
        time.sleep(0.1)
        self.assertEqual(self.state()["flow"]["state"], "WAITING")
        # Another window is refused before it could start a new session.
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("nobody@example.com")},
                                      window="approval"),
                         "Gmail setup is available only in the main Norvi window.")
        time.sleep(0.1)
        self.assertEqual(self.state()["flow"]["state"], "WAITING")
        # A disconnect starts a new Transmit session, even one refused: the pending flow's authority is gone.
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("nobody@example.com")}),
                         "That Gmail connection is no longer saved.")
        flow = self.wait_flow("FAILED", "CONNECTED")
        self.assertEqual(flow["message"], "Gmail setup authority changed. Start again when ready.")

    def test_another_signed_in_account_saves_nothing(self):
        GOOGLE.knobs({"signed_in": "someone.else@example.com"})
        self.connect("mine@example.com")
        flow = self.wait_flow("FAILED", "CONNECTED")
        self.assertEqual(flow["message"],
                         "Google signed in a different account. Connect again and choose the email address you entered.")
        self.assertEqual(self.saved(), [])
        self.assertEqual(keyring_accounts(), [])

    def test_google_answers_that_end_the_flow(self):
        cases = [
            ({"token_code": {"status": 302}}, "Google account access could not be completed. Reconnect the account."),
            ({"token_code": {"status": 401}},
             "Google account access could not be completed. Check your connection, or reconnect the account."),
            ({"token_code": {"merge": {"expires_in": 0}}}, UNUSABLE),
            ({"token_code": {"merge": {"expires_in": 86401}}}, UNUSABLE),
            ({"token_code": {"merge": {"scope": READONLY}}}, UNUSABLE),
            ({"token_code": {"drop": ["scope"]}}, UNUSABLE),
            ({"token_code": {"drop": ["refresh_token"]}}, UNUSABLE),
            ({"profile": {"pad_to": 16385}}, "Google returned too much account data."),
        ]
        for knobs, text in cases:
            with self.subTest(knobs=knobs):
                GOOGLE.knobs(knobs)
                self.set_mode("follow")
                self.connect("answers@example.com")
                flow = self.wait_flow("FAILED", "CONNECTED")
                self.assertEqual(flow["message"], text)
        self.assertEqual(self.saved(), [])
        self.assertEqual(keyring_accounts(), [])
        # A profile of exactly 16384 bytes is read.
        GOOGLE.knobs({"profile": {"pad_to": 16384}})
        self.set_mode("follow")
        self.connect("answers@example.com")
        self.assertEqual(self.wait_flow("FAILED", "CONNECTED")["state"], "CONNECTED")
        self.ok({"action": "disconnect", "account_id": account_id("answers@example.com")})

    def test_disconnect_removes_the_item_and_cancels_a_flow_of_that_address(self):
        self.connect("leaving@example.com")
        self.wait_flow("CONNECTED", "FAILED")
        self.assertEqual(len(keyring_accounts()), 1)
        # Reconnecting the same address, the owner changes their mind and disconnects it.
        self.set_mode("silent")
        self.connect("leaving@example.com")
        port = self.port()
        summary = self.ok({"action": "disconnect", "account_id": account_id("leaving@example.com")})
        self.assertEqual(summary["accounts"], [])
        self.assertEqual((summary["flow"]["state"], summary["flow"]["message"]),
                         ("CANCELLED", "Account setup canceled."))
        self.assertTrue(self.port_closed(port))
        self.assertEqual(keyring_accounts(), [])
        self.assertEqual(self.saved(), [])
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("leaving@example.com")}),
                         "That Gmail connection is no longer saved.")

    def test_twenty_accounts_and_a_reconnect_in_place(self):
        self.connect("kept@example.com", name="First")
        self.wait_flow("CONNECTED", "FAILED")
        # Nineteen more saved by hand around it (they have no credential; only the count matters here).
        path = os.path.join(self.gmail_dir, "accounts.json")
        with open(path) as f:
            doc = json.load(f)
        others = [{"id": account_id(a), "address": a, "name": "N", "category": "OTHER", "connected_at": 1700000000}
                  for a in ("other%02d@example.com" % i for i in range(19))]
        doc["accounts"] = others[:9] + doc["accounts"] + others[9:]
        with open(path, "w") as f:
            f.write(json.dumps(doc, separators=(",", ":")))
        before = [a["address"] for a in self.saved()]
        self.assertEqual(len(before), 20)
        self.assertEqual(self.refused({"action": "connect", "address": "new@example.com", "name": "N",
                                       "category": "WORK"}),
                         "You can connect up to twenty Gmail accounts on this computer.")
        self.connect("kept@example.com", name="Renamed", category="WORK")
        self.assertEqual(self.wait_flow("CONNECTED", "FAILED")["state"], "CONNECTED")
        after = self.saved()
        self.assertEqual([a["address"] for a in after], before)
        kept = after[before.index("kept@example.com")]
        self.assertEqual((kept["name"], kept["category"]), ("Renamed", "WORK"))
        self.ok({"action": "disconnect", "account_id": account_id("kept@example.com")})


class ShortFlowTest(GmailCase):
    """The door's Gmail clock jumps past the deadline: whichever of the listener's checks sees it first, the flow
    ends EXPIRED."""
    door_options = ("--gmail-movable-clock",)
    mode = "silent"

    def test_a_flow_without_a_return_expires_and_its_port_closes(self):
        flow = self.connect("late@example.com")["flow"]
        self.assertEqual(flow["state"], "WAITING")
        self.assertIn(flow["expires_in_seconds"], (299, 300))
        port = self.port()
        _, (kind, _) = self.door.call("door:gmail_advance_clock", {"ms": 290000})
        self.assertEqual(kind, "resolved")
        flow = self.state()["flow"]
        self.assertEqual(flow["state"], "WAITING")
        self.assertIn(flow["expires_in_seconds"], range(1, 11))
        self.door.call("door:gmail_advance_clock", {"ms": 10000})
        flow = self.wait_flow("EXPIRED", "FAILED", timeout=60)
        self.assertEqual((flow["state"], flow["message"], flow["expires_in_seconds"]),
                         ("EXPIRED", "Account setup expired. Connect again when you are ready.", 0))
        self.assertTrue(self.port_closed(port))


class ListenerFailsTest(GmailCase):
    door_options = ("--gmail-listener-fails",)
    mode = "silent"

    def test_a_listener_that_cannot_start_ends_the_flow_and_closes_the_port(self):
        flow = self.connect("nothread@example.com")["flow"]
        self.assertEqual((flow["state"], flow["message"]),
                         ("FAILED", "Gmail setup closed before completion. Start again when ready."))
        self.assertTrue(self.port_closed(self.port()))


def listening_ports(pid):
    """The TCP ports a process listens on: its socket descriptors matched against the kernel's table."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = []
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class BrowserUnavailableTest(GmailCase):
    """The browser launcher cannot be started: the connect is refused and leaves nothing behind."""

    def test_a_launcher_that_cannot_start_refuses_the_connect_and_leaves_nothing_waiting(self):
        missing = os.path.join(self.dir, "bin-without-launcher")
        os.mkdir(missing)
        broken = os.path.join(self.dir, "bin-with-broken-launcher")
        os.mkdir(broken)
        # Executable, but neither a program nor a script the kernel can run.
        with open(os.path.join(broken, "xdg-open"), "w") as f:
            f.write("not a program\n")
        os.chmod(os.path.join(broken, "xdg-open"), 0o755)
        for name, path in (("not on PATH", missing), ("not runnable", broken)):
            with self.subTest(name):
                door = self.start(search_path=path)
                complete_core(door)
                request = {"action": "connect", "address": "nobrowser@example.com", "name": "Home",
                           "category": "PERSONAL"}
                self.assertEqual(self.refused(request, door=door), "Google account setup could not be opened.")
                # No flow stored, no return path left open, no probe item left in the keyring.
                self.assertIsNone(self.ok({"action": "state"}, door=door)["flow"])
                self.assertEqual(listening_ports(door.proc.pid), [])
                self.assertEqual(keyring_accounts(), [])
                # Nothing waits: the next connect is refused for the same reason, not for a pending setup.
                self.assertEqual(self.refused(request, door=door), "Google account setup could not be opened.")
                self.assertEqual(self.saved(), [])
        self.assertFalse(os.path.exists(os.path.join(self.browser, "url.txt")))
        # Where the launcher starts, the same look finds the waiting flow's return port.
        self.set_mode("silent")
        flow = self.connect("nobrowser@example.com")["flow"]
        self.assertEqual(listening_ports(self.door.proc.pid), [self.port()])
        self.ok({"action": "cancel", "flow_id": flow["id"]})


def keyring_secret(name):
    """The stored value of one of our items, as another client reads it."""
    out = subprocess.run(["secret-tool", "lookup", "service", "VELKO.NORVI.Gmail.v1", "account", name],
                         capture_output=True, timeout=20)
    return out.stdout


class UnconfirmedWriteTest(GmailCase):
    """A first door connects an account; the door restarted on the same home then runs under strace, which fails
    every flush of the Gmail setup folder (fsync on the folder's own descriptor, and only there): each write of
    "accounts.json" is renamed into place but cannot be confirmed."""

    UNCONFIRMED = "Gmail connection settings could not be confirmed."

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            rig_missing("strace is not installed")
        # The credentials left here are bound to this test's folder: no later test may meet them.
        self.addCleanup(subprocess.run, ["secret-tool", "clear", "service", "VELKO.NORVI.Gmail.v1"],
                        capture_output=True, timeout=20)
        self.connect("first@example.com")
        flow = self.wait_flow("CONNECTED", "FAILED")
        self.assertEqual(flow["state"], "CONNECTED", flow["message"])
        self.first_item = "gmail-oauth-v1-" + account_id("first@example.com")
        self.first_record = keyring_secret(self.first_item)
        home = self.door.home
        self.close_door(self.door)
        self.door = self.start(home=home, wrapper=lambda folder: [
            "strace", "-f", "-qq", "-o", os.devnull, "-P", folder, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO"])

    def leftovers(self):
        return [n for n in os.listdir(self.gmail_dir) if n.startswith(".accounts-")]

    def test_a_connect_whose_write_is_unconfirmed_fails_but_keeps_the_connection(self):
        # A new account, then a reconnect of the saved one.
        for address in ("owner@example.com", "first@example.com"):
            self.connect(address)
            flow = self.wait_flow("CONNECTED", "FAILED", "EXPIRED", timeout=120)
            self.assertEqual((flow["state"], flow["message"]), ("FAILED", self.UNCONFIRMED), address)
        # The file in place names both accounts, each keeps the credential of its last connect, and both count as
        # proven in this run.
        self.assertEqual([a["id"] for a in self.saved()],
                         [account_id("first@example.com"), account_id("owner@example.com")])
        self.assertEqual(keyring_accounts(), sorted([self.first_item,
                                                     "gmail-oauth-v1-" + account_id("owner@example.com")]))
        self.assertNotEqual(keyring_secret(self.first_item), self.first_record)
        self.assertEqual([(a["address"], a["state"]) for a in self.state()["accounts"]],
                         [("first@example.com", "CONNECTED"), ("owner@example.com", "CONNECTED")])
        self.assertEqual(self.leftovers(), [])

    def test_a_disconnect_whose_write_is_unconfirmed_has_removed_the_account(self):
        # Not yet proven in this run; a reconnect of it waits in the browser when the owner disconnects it.
        self.assertEqual([a["state"] for a in self.state()["accounts"]], ["SAVED"])
        self.set_mode("silent")
        self.connect("first@example.com")
        port = self.port()
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("first@example.com")}),
                         self.UNCONFIRMED)
        self.assertEqual(self.saved(), [])
        self.assertEqual(keyring_accounts(), [])
        self.assertEqual(self.leftovers(), [])
        summary = self.state()
        self.assertEqual(summary["accounts"], [])
        self.assertEqual((summary["flow"]["state"], summary["flow"]["message"]),
                         ("CANCELLED", "Account setup canceled."))
        self.assertTrue(self.port_closed(port))
        # Nothing is left to retry.
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("first@example.com")}),
                         "That Gmail connection is no longer saved.")


class KilledConnectTest(GmailCase):
    """A connect killed at the rename of "accounts.json" (strace kills the door on entry to the call, so the call
    never runs): its credential is in the keyring, no saved account names it, and the account list it was writing
    is left in the folder. The next run removes both, each at its own time."""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            rig_missing("strace is not installed")
        self.addCleanup(subprocess.run, ["secret-tool", "clear", "service", "VELKO.NORVI.Gmail.v1"],
                        capture_output=True, timeout=20)

    def leftovers(self):
        return [n for n in os.listdir(self.gmail_dir) if n.startswith(".accounts-")]

    def test_the_next_run_removes_the_credential_and_a_new_connect_of_the_address_works(self):
        home = self.door.home
        self.close_door(self.door)
        calls = "rename,renameat,renameat2"
        door = self.start(home=home, wrapper=lambda folder: [
            "strace", "-f", "-qq", "-o", os.devnull, "-P", folder, "-e", "trace=" + calls,
            "-e", "inject=" + calls + ":signal=KILL"])
        door.send("connect", "norvi_gmail", {"request": {"action": "connect", "address": "killed@example.com",
                                                         "name": "Home", "category": "PERSONAL"}})
        door.proc.wait(timeout=60)
        item = "gmail-oauth-v1-" + account_id("killed@example.com")
        self.assertEqual(keyring_accounts(), [item])
        self.assertEqual(self.saved(), [])
        self.assertEqual(len(self.leftovers()), 1)

        # The next run's first Gmail request removes the credential (and nothing else: the leftover waits for the
        # next save).
        self.door = self.start(home=home)
        summary = self.state()
        self.assertEqual((summary["accounts"], summary["flow"]), ([], None))
        self.assertEqual(keyring_accounts(), [])
        self.assertEqual(len(self.leftovers()), 1)
        # A new connect of the same address works, and its save removes the leftover.
        self.connect("killed@example.com")
        flow = self.wait_flow("CONNECTED", "FAILED", "EXPIRED")
        self.assertEqual((flow["state"], flow["message"]), ("CONNECTED", CONNECTED_TEXT))
        self.assertEqual([a["id"] for a in self.saved()], [account_id("killed@example.com")])
        self.assertEqual(keyring_accounts(), [item])
        self.assertEqual(self.leftovers(), [])
        self.ok({"action": "disconnect", "account_id": account_id("killed@example.com")})
        self.assertEqual(keyring_accounts(), [])


class OwnerProfileTest(GmailCase):
    """The owner check's hold on the native profile: the device record and the hub client's lock."""
    door_options = ("--fault-in", "save_draft")
    mode = "silent"
    AUTHORITY = "Gmail setup authority changed. Start again when ready."

    def door_flow(self, *states, timeout=60):
        """The pending flow as the door itself reads it (the page's "state" is refused here)."""
        end = time.monotonic() + timeout
        while True:
            _, (kind, summary) = self.door.call("door:gmail_state")
            self.assertEqual(kind, "resolved", summary)
            if summary["flow"]["state"] in states or time.monotonic() > end:
                return summary["flow"]
            time.sleep(0.05)

    def test_a_device_record_that_no_longer_verifies_withdraws_the_owner(self):
        self.connect("profile@example.com")
        record = os.path.join(os.path.dirname(self.gmail_dir), "device.json")
        os.rename(record, record + ".away")
        self.assertEqual(self.refused({"action": "state"}), "TRANSMIT_NATIVE_PROFILE_CHANGED")
        flow = self.door_flow("FAILED", "CONNECTED")
        self.assertEqual((flow["state"], flow["message"]), ("FAILED", self.AUTHORITY))
        # The cancel still answers, and says the owner is gone.
        self.assertEqual(self.ok({"action": "cancel", "flow_id": flow["id"]})["owner_state"], "WITHDRAWN")
        # The same record back in place: the same owner again.
        os.rename(record + ".away", record)
        self.assertEqual(self.state()["flow"]["state"], "CANCELLED")

    def test_a_broken_hub_lock_makes_the_profile_unavailable(self):
        self.connect("profile@example.com")
        _, (kind, value) = self.door.call("save_draft", {"text": "hello"})
        self.assertEqual((kind, value["ok"]), ("resolved", False))
        self.assertEqual(self.refused({"action": "state"}), "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE")
        flow = self.door_flow("FAILED", "CONNECTED")
        self.assertEqual((flow["state"], flow["message"]), ("FAILED", self.AUTHORITY))


class CommandGateTest(GmailCase):
    complete = False

    def test_requests_the_body_does_not_understand(self):
        for request in [{"action": "inbox"}, {"action": "import_existing"}, {"action": "state", "extra": 1},
                        {"action": "connect", "address": "a@example.com", "name": 7, "category": "WORK"},
                        {"action": "connect", "address": "a@example.com", "name": "A"}, ["state"], {"action": 1},
                        {}]:
            with self.subTest(request=request):
                self.assertEqual(self.refused(request), "Gmail request not understood.")

    def test_other_windows_core_setup_and_cancel(self):
        self.assertEqual(self.refused({"action": "state"}, window="approval"),
                         "Gmail setup is available only in the main Norvi window.")
        self.assertEqual(self.refused({"action": "connect", "address": "a@example.com", "name": "A",
                                       "category": "WORK"}),
                         "Finish your local Norvi setup before connecting Gmail.")
        self.assertEqual(self.refused({"action": "disconnect", "account_id": account_id("a@example.com")}),
                         "Finish your local Norvi setup before connecting Gmail.")
        # The summary is there before core setup.
        summary = self.ok({"action": "state"})
        self.assertEqual((summary["schema"], summary["state"], summary["accounts"], summary["flow"]),
                         ("NORVI_GMAIL_LOCAL_V1", "READY", [], None))
        # A cancel is answered before core setup (there is nothing to cancel).
        self.assertEqual(self.refused({"action": "cancel", "flow_id": "x" * 43}),
                         "That account setup is no longer waiting.")
        self.assertFalse(os.path.exists(os.path.join(self.browser, "url.txt")))


class HiddenWindowTest(GmailCase):
    door_options = ("--window-hidden",)

    def test_a_hidden_window_is_refused_and_cancel_still_answers(self):
        self.assertEqual(self.refused({"action": "state"}), "TRANSMIT_WINDOW_HIDDEN")
        self.assertEqual(self.refused({"action": "connect", "address": "a@example.com", "name": "A",
                                       "category": "WORK"}), "TRANSMIT_WINDOW_HIDDEN")
        self.assertEqual(self.refused({"action": "cancel", "flow_id": "x" * 43}),
                         "That account setup is no longer waiting.")


class LockedKeyringTest(GmailCase):
    def test_a_locked_keyring_is_held_and_no_browser_starts(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"], check=True, capture_output=True,
                       timeout=20)
        self.assertEqual(self.refused({"action": "connect", "address": "held@example.com", "name": "A",
                                       "category": "WORK"}),
                         "Mac Gmail Keychain access held (status -25308). Existing connections are preserved.")
        time.sleep(0.3)
        self.assertFalse(os.path.exists(os.path.join(self.browser, "url.txt")))
        self.assertIsNone(self.state()["flow"])


if __name__ == "__main__":
    unittest.main()
