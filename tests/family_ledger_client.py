"""Drives build/tests/family_ledger ROOT OWNER (one request a line in, one answer a line out) and makes ledger
fixtures whose owner tags and digests are computed here, with hashlib, never by the program under test."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

OWNER = "dev-0123456789abcdef"
MAX_BYTES = 4 * 1024 * 1024


def compact(value):
    """Compact JSON with sorted keys, UTF-8 as is: the form the ledger and its digests use."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def sha256_hex(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def json_digest(value):
    return sha256_hex(compact(value))


def owner_tag(identity=OWNER):
    return sha256_hex(b"VELKO.NORVI/family/v1\x00" + identity.encode())


def approval_token(job, identity=OWNER):
    bare = {k: v for k, v in job.items() if k != "approval_token"}
    return json_digest(["family-review-v1", owner_tag(identity), bare])


def new_data():
    return {
        "accounts": [], "events": [], "generation": 0, "interests": [], "mail_observed_at": None,
        "mail_scope": None, "memories": [], "messages": [], "mobile": [], "plugins": [],
        "policy": {"auto_junk": False, "auto_memory": True, "auto_reply": False, "blacklist": [],
                   "calendar_sync": False, "mobile_sync": False, "reply_template": ""},
        "products": [], "projects": [], "queue": [], "schema": "velko.norvi.family.v1",
    }


def fresh_mail(data, scope="scope-1", age=10, messages=None):
    """Observed mail `age` seconds old with one message m1 of account acc1 (recipient r@x.test)."""
    data["mail_scope"] = scope
    data["mail_observed_at"] = int(time.time()) - age
    data["messages"] = messages if messages is not None else [
        {"id": "m1", "source_account": "acc1", "digest": "digest-1", "recipient": "r@x.test",
         "sender": "s@x.test", "preview": "hello"}]
    return data


def ledger_path(root):
    return os.path.join(root, "family.json")


def write_raw(root, data_bytes, mode=0o600):
    path = ledger_path(root)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    os.write(fd, data_bytes)
    os.fchmod(fd, mode)
    os.close(fd)


def write_ledger(root, data, identity=OWNER, extra=None):
    doc = {"data": data, "owner": owner_tag(identity)}
    doc.update(extra or {})
    write_raw(root, compact(doc).encode())


def read_bytes(root):
    with open(ledger_path(root), "rb") as f:
        return f.read()


def read_ledger(root):
    return json.loads(read_bytes(root))


def private_dir(prefix="norvi-family-"):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o700)
    return path


class Ledger:
    """One running test program on ROOT; call() gives ("resolved", reply) or ("rejected", code)."""

    def __init__(self, program, root, identity=OWNER, wrap=()):
        self.proc = subprocess.Popen([*wrap, program, root, identity], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def send(self, request):
        line = request if isinstance(request, str) else json.dumps(request, ensure_ascii=False)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self):
        out = self.proc.stdout.readline()
        if not out:
            raise EOFError("the test program ended")
        msg = json.loads(out)
        kind = "resolved" if "resolved" in msg else "rejected"
        return kind, msg[kind]

    def call(self, request):
        self.send(request)
        return self.answer()

    def ok(self, request):
        kind, value = self.call(request)
        if kind != "resolved":
            raise AssertionError("refused %s: %s" % (value, request))
        return value

    def code(self, request):
        kind, value = self.call(request)
        if kind != "rejected":
            raise AssertionError("expected a refusal, got a reply for %s" % (request,))
        return value

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        return self.proc.returncode


def run_once(program, root, request, identity=OWNER):
    """Runs one request in a program of its own."""
    ledger = Ledger(program, root, identity)
    try:
        return ledger.call(request)
    finally:
        ledger.close()


class LedgerCase(unittest.TestCase):
    """A fresh private folder and one running test program per test; set LedgerCase.program first."""

    program = None

    def setUp(self):
        self.root = private_dir()
        self.ledger = Ledger(self.program, self.root)

    def tearDown(self):
        self.ledger.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def restart(self):
        self.ledger.close()
        self.ledger = Ledger(self.program, self.root)

    def gen(self):
        return self.ledger.ok({"op": "get"})["data"]["generation"]

    def op(self, op, **fields):
        request = {"op": op, "expected_generation": self.gen()}
        request.update(fields)
        return self.ledger.call(request)

    def ok(self, op, **fields):
        kind, value = self.op(op, **fields)
        self.assertEqual(kind, "resolved", "%s refused: %.200s" % (op, value))
        return value

    def refused(self, op, **fields):
        kind, value = self.op(op, **fields)
        self.assertEqual(kind, "rejected", "%s answered %.200s" % (op, value))
        return value

    def assert_unchanged(self, before):
        self.assertEqual(read_bytes(self.root), before)
