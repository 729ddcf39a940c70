"""The fake Google program for the Gmail door tests, and what those tests share about the Google side: the desktop
client they register, account ids, URL-safe base64 and waiting for a condition."""
import base64
import hashlib
import json
import shutil
import ssl
import subprocess
import tempfile
import time
import urllib.request

import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

CLIENT_ID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com"


def account_id(address):
    return "gmail-" + hashlib.sha256((CLIENT_ID + "|" + address).encode()).hexdigest()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def wait_until(condition, what, timeout=20):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("never happened: " + what)
        time.sleep(0.02)


def connect_account(case, gmail, address):
    """Connects `address` through `gmail` (a call of the door's "norvi_gmail", answering (kind, value)) and waits
    for the flow to end CONNECTED. The keyring rig outlives the door, so the account is disconnected again when the
    test `case` ends."""
    kind, value = gmail({"action": "connect", "address": address, "name": "Home", "category": "PERSONAL"})
    case.assertEqual(kind, "resolved", value)

    def ended():
        flow = gmail({"action": "state"})[1]["flow"]
        return flow and flow["state"] in ("CONNECTED", "FAILED") and flow
    flow = wait_until(ended, "the connect ends")
    case.assertEqual(flow["state"], "CONNECTED", flow)
    case.addCleanup(gmail, {"action": "disconnect", "account_id": account_id(address)})


def full_message(gmail_id, subject, text, parts=(), to=None, date="Mon, 7 Dec 2026 10:00:00 +0000"):
    """One message as Gmail answers it in format "full": a text body, then `parts` (`served_part`, `inline_part`)."""
    body = {"mimeType": "text/plain", "filename": "", "headers": [{"name": "Content-Type", "value": "text/plain"}],
            "body": {"size": len(text.encode()), "data": b64url(text.encode())}}
    headers = [{"name": "From", "value": "Ann <ann@example.com>"}]
    if to is not None:
        headers.append({"name": "To", "value": to})
    headers += [{"name": "Subject", "value": subject}, {"name": "Date", "value": date},
                {"name": "Message-ID", "value": "<%s@mail.example.com>" % gmail_id}]
    return {"id": gmail_id, "threadId": "t-" + gmail_id, "labelIds": ["INBOX"], "snippet": text[:40],
            "payload": {"mimeType": "multipart/mixed", "filename": "", "headers": headers, "body": {"size": 0},
                        "parts": [body, *parts]}}


def attachment_part(name, mime, body):
    return {"mimeType": mime, "filename": name,
            "headers": [{"name": "Content-Disposition", "value": 'attachment; filename="%s"' % name}], "body": body}


def served_part(name, mime, attachment_id, data):
    """An attachment Gmail serves apart under `attachment_id` (its bytes go to the fake's "attachments")."""
    return attachment_part(name, mime, {"size": len(data), "attachmentId": attachment_id})


def inline_part(name, data):
    """A text attachment whose bytes come inside the message."""
    return attachment_part(name, "text/plain", {"size": len(data), "data": b64url(data)})


class FakeGoogle:
    """The fake Google program (`program`), once for a whole test module: its test endpoints under "/__test"."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="norvi-fake-google-")
        self.proc = subprocess.Popen([program, "--pki", self.dir], stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "READY", ready
        self.port, self.ca = int(ready[1]), ready[2]
        self.origin = "https://127.0.0.1:%d" % self.port
        self.context = ssl.create_default_context(cafile=self.ca)

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method="POST" if data is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.context, timeout=30) as r:
            return json.loads(r.read())

    def knobs(self, knobs):
        self.call("/__test/knobs", knobs)

    def log(self):
        return self.call("/__test/log")

    def sends(self):
        return self.call("/__test/sends")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)
