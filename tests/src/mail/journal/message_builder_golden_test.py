"""Golden messages of the message builder, through journal_driver's preview command, checked with python's own
json, hashlib, base64 and email: the exact text of a small compose, the preview digest recomputed from the records,
header folding and encoded words, attachment names, and the order of the builder's codes."""
import base64
import email
import email.policy
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

DRIVER = sys.argv.pop(1)
OP = "0123456789abcdef0123456789abcdef"
DOMAIN = "outgoing.velko-norvi.invalid"
ACCOUNT = {"id": "acct-1", "address": "a@example.com", "connected_at": 1700000000, "generation": "0" * 64}
PREPARE = {"max_count": 16, "max_each": 5242880, "max_total": 16777216}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def draft(to=("b@example.com",), body="Hi", subject="", kind="COMPOSE", cc=(), bcc=(), blob_ids=()):
    return {"kind": kind, "to": list(to), "cc": list(cc), "bcc": list(bcc), "subject": subject, "body": body,
            "blob_ids": list(blob_ids)}


def fingerprint(record):
    return sha256_hex(compact(record).encode())


def blob(blob_id, data, filename="report.pdf", media_type="application/pdf", account=ACCOUNT):
    return {"account_fingerprint": fingerprint(account), "id": blob_id, "filename": filename,
            "media_type": media_type, "bytes": base64.b64encode(data).decode(), "sha256": sha256_hex(data)}


class MessageBuilderGoldenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def preview(self, d, blobs=(), created_at=0, context=None, budget=PREPARE, account=ACCOUNT):
        path = os.path.join(self.dir.name, "input.json")
        with open(path, "w") as f:
            json.dump({"account": account, "context": context, "draft": d, "blobs": list(blobs), "budget": budget,
                       "operation_id": OP, "created_at": created_at}, f)
        out = subprocess.run([DRIVER, "preview", path], stdout=subprocess.PIPE, check=True).stdout
        return json.loads(out)

    def test_small_compose_is_exactly_its_golden_text_and_digest(self):
        reply = self.preview(draft())
        self.assertEqual(reply["mime"],
                         "From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
                         f"Message-ID: <{OP}@{DOMAIN}>\r\nSubject: \r\nMIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                         "SGk=\r\n")
        preview = {"kind": "COMPOSE", "from": "a@example.com", "to": ["b@example.com"], "cc": [], "bcc": [],
                   "subject": "", "body": "Hi", "attachments": []}
        obj = ["NORVI_OUTGOING_PREVIEW_V1", OP, 0, ACCOUNT, None, preview, sha256_hex(reply["mime"].encode())]
        self.assertEqual(reply["preview_sha256"], sha256_hex(compact(obj).encode()))
        self.assertEqual(self.preview(draft()), reply)

    def test_the_last_second_of_9999_is_the_last_date(self):
        self.assertIn("\r\nDate: Fri, 31 Dec 9999 23:59:59 +0000\r\n", self.preview(draft(), created_at=253402300799)["mime"])
        self.assertEqual(self.preview(draft(), created_at=253402300800), {"code": "INVALID_OPERATION"})

    def test_headers_fold_and_subjects_become_encoded_words(self):
        addresses = [f"u{i}" + "x" * 16 + "@example.com" for i in range(1, 5)]
        self.assertTrue(all(len(a) == 30 for a in addresses))
        mime = self.preview(draft(to=addresses, subject="A" * 43))["mime"]
        self.assertIn(f"\r\nTo: {addresses[0]}, {addresses[1]},\r\n {addresses[2]}, {addresses[3]}\r\n", mime)
        subject = mime.split("\r\nSubject: ", 1)[1].split("\r\nMIME-Version", 1)[0]
        words = subject.split("\r\n ")
        self.assertEqual(len(words), 2)
        self.assertEqual(len(words[0]), 68)
        parsed = email.message_from_bytes(mime.encode(), policy=email.policy.default)
        self.assertEqual(str(parsed["Subject"]), "A" * 43)

    def test_python_reads_back_the_body_and_the_attachments(self):
        pdf = bytes(range(256)) * 40
        mime = self.preview(draft(body="Grüße\n", blob_ids=["b1", "b2"]),
                            blobs=[blob("b1", pdf, "Résumé.pdf"), blob("b2", b"plain", "notes.txt", "text/plain")])["mime"]
        self.assertIn("filename*=UTF-8''R%C3%A9sum%C3%A9.pdf\r\n", mime)
        self.assertIn('filename="notes.txt"\r\n', mime)
        parsed = email.message_from_bytes(mime.encode(), policy=email.policy.default)
        parts = list(parsed.iter_parts())
        self.assertEqual(parts[0].get_content(), "Grüße\n")
        self.assertEqual(parts[1].get_filename(), "Résumé.pdf")
        self.assertEqual(parts[1].get_content(), pdf)
        self.assertEqual(parts[2].get_content_type(), "text/plain")
        self.assertEqual(parts[2].get_payload(decode=True), b"plain")

    def test_codes_come_in_the_builders_order(self):
        many = [f"r{i}@example.com" for i in range(100)] + ["not an address"]
        context = {"account_fingerprint": fingerprint(ACCOUNT), "provider_id": "msg-1", "thread_id": "thread-1",
                   "source_revision": "e" * 64, "sender": "c@example.com", "reply_to": "c@example.com",
                   "message_id": "<m1@example.com>", "references": [], "subject": "Hello", "body": "Text"}
        bad_bits = blob("b1", b"ab")
        bad_bits["bytes"] = "YWJ="
        rows = [
            ("101 recipients", dict(d=draft(to=many)), "INVALID_AUTHORED_CONTENT"),
            ("X@e.com and x@e.com", dict(d=draft(to=["X@e.com"], bcc=["x@e.com"])), "INVALID_RECIPIENT"),
            ("reply to another case", dict(d=draft(to=["C@example.com"], kind="REPLY"), context=context),
             "REPLY_TARGET_MISMATCH"),
            ("5,242,881 bytes", dict(d=draft(blob_ids=["b1"]), blobs=[blob("b1", b"x" * 5242881)]),
             "ATTACHMENT_LIMIT_OR_SCOPE"),
            ("Con .txt", dict(d=draft(blob_ids=["b1"]), blobs=[blob("b1", b"x", "Con .txt")]), "INVALID_NATIVE_BLOB"),
            ("non-zero trailing bits", dict(d=draft(blob_ids=["b1"]), blobs=[bad_bits]),
             "invalid native blob encoding"),
        ]
        for what, args, code in rows:
            with self.subTest(what):
                self.assertEqual(self.preview(args["d"], blobs=args.get("blobs", ()), context=args.get("context")),
                                 {"code": code})
        self.assertIn("ok", self.preview(draft(to=["c@example.com"], kind="REPLY"), context=context))
        self.assertIn("ok", self.preview(draft(blob_ids=["b1"]), blobs=[blob("b1", b"x", "COM0.txt")]))


if __name__ == "__main__":
    unittest.main()
