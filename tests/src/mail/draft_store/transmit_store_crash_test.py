"""Crash injection for the Transmit draft store: a plain save and an owner-bound save killed at the entry of each
file-changing system call, and a stray temporary file of a crashed run whose process id comes round again."""
import hashlib
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "support"))
import crash_rig as rig  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", ".."))
from door_client import needs_root  # noqa: E402

DRIVER = rig.Driver(sys.argv.pop(1))
DOCUMENT = "transmit-drafts-v1.json"
PRINCIPAL = ".legacy-principal-v1"
LABEL = "LOCAL_GMAIL|setup-1"
OWNER = hashlib.sha256(b"VELKO.NORVI/transmit/v1\0" + LABEL.encode()).hexdigest()
# The driver runs as pid 2 of a fresh pid namespace (strace is pid 1), every time: process ids that repeat.
SAME_PID = ["/usr/bin/unshare", "--pid", "--fork"]


def draft(i, text):
    account, message = "acct-1", f"msg{i}"
    digest = hashlib.sha256(f"VELKO.NORVI/LOCAL_GMAIL/message/v1|{account}|{message}".encode()).hexdigest()
    return {"id": "mail-" + digest, "source_ref": f"local-gmail-message:{account}:{message}", "account_id": account,
            "account_address": "owner@example.com", "connected_at": 1700000000, "provider_message_id": message,
            "thread_id": f"thread{i}", "generation": "a" * 64, "source_revision": "b" * 64, "body_sha256": "c" * 64,
            "projection_sha256": digest, "sender": "sender@example.com", "received_at": "", "subject": "Hello",
            "text": text, "recipient": "owner@example.com", "message_id_header": "<m1@example.com>",
            "references": "", "content_kind": "GMAIL_FULL_TEXT", "body_available": True, "state": "UNSENT",
            "delivery_available": False, "send_default": "OWNER_REVIEW_REQUIRED"}


def document(drafts, generation):
    return {"drafts": [draft(i, f"reply {i} of generation {generation}") for i in range(drafts)],
            "generation": generation * 64}


class TransmitStoreCrashTest(unittest.TestCase):
    def setUp(self):
        self.scratch = rig.Scratch()
        self.base = self.scratch.__enter__()
        self.files = {}
        for name, doc in (("old", document(1, "1")), ("new", document(3, "2")), ("next", document(2, "3"))):
            path = os.path.join(self.base, name + ".json")
            rig.write_private(path, json.dumps(doc).encode())
            self.files[name] = path
        self.count = 0

    def tearDown(self):
        self.scratch.__exit__(None, None, None)

    def store_with(self, op):
        """A fresh store folder holding the old document, written by `op` (draft-save or owner-save)."""
        self.count += 1
        folder = rig.private_folder(self.base, f"store-{self.count}")
        extra = [LABEL] if op == "owner-save" else []
        reply, _ = DRIVER.run(op, folder, OWNER, self.files["old"], "none", *extra)
        self.assertEqual(reply, {"ok": True})
        return folder

    def digest_of(self, folder):
        return rig.sha256_hex(rig.read(os.path.join(folder, DOCUMENT)))

    def save_points(self, op, args_of):
        folder = self.store_with(op)
        reply, calls = rig.dry_run(DRIVER, args_of(folder), os.path.join(self.base, f"{op}.log"))
        self.assertEqual(reply, {"ok": True})
        first = [c for c in calls if c.name == "openat" and "O_CREAT" in c.text and "/.transmit-" in c.text]
        self.assertTrue(first, calls)
        return [c for c in calls[calls.index(first[0]):]
                if (c.name == "openat" and "O_CREAT" in c.text) or (c.name == "write" and "/.transmit-" in c.text) or
                c.name == "fsync" or c.name.startswith("rename")]

    def assert_strays(self, folder):
        for name in os.listdir(folder):
            self.assertTrue(name in (DOCUMENT, PRINCIPAL, ".transmit.lock") or
                            re.match(r"^\.transmit-(owned-)?\d+-\d+$", name), name)

    def test_plain_save_killed_at_each_file_changing_call(self):
        args_of = lambda folder: ["draft-save", folder, OWNER, self.files["new"], self.digest_of(folder)]  # noqa
        points = self.save_points("draft-save", args_of)
        names = [c.name for c in points]
        self.assertEqual([n for n in names if not n.startswith("rename")], ["openat", "write", "fsync", "fsync"])
        rename = [i for i, n in enumerate(names) if n.startswith("rename")]
        self.assertEqual(rename, [3], "temporary file, write, sync, rename, folder sync")
        for position, call in enumerate(points):
            with self.subTest(call.text):
                folder = self.store_with("draft-save")
                old = rig.read(os.path.join(folder, DOCUMENT))
                reply, _ = rig.kill_at(DRIVER, args_of(folder), call)
                self.assertIsNone(reply)
                now = rig.read(os.path.join(folder, DOCUMENT))
                # Killed before the rename ran: the old document, byte for byte; after it: the new one.
                if position <= rename[0]:
                    self.assertEqual(now, old)
                else:
                    self.assertEqual(json.loads(now)["generation"], "2" * 64)
                self.assertTrue(rig.in_custody(os.path.join(folder, DOCUMENT)))
                self.assert_strays(folder)
                loaded, _ = DRIVER.run("draft-load", folder, OWNER)
                self.assertEqual(loaded, {"ok": True, "digest": rig.sha256_hex(now)})
                reply, _ = DRIVER.run("draft-save", folder, OWNER, self.files["next"], loaded["digest"])
                self.assertEqual(reply, {"ok": True})

    def test_owner_bound_save_keeps_the_document_in_place_approved_at_every_kill(self):
        args_of = lambda folder: ["owner-save", folder, OWNER, self.files["new"], self.digest_of(folder), LABEL]  # noqa
        points = self.save_points("owner-save", args_of)
        renames = [c for c in points if c.name.startswith("rename")]
        self.assertEqual(len(renames), 2, "the record first, then the document")
        self.assertIn(PRINCIPAL, renames[0].text)
        self.assertIn(DOCUMENT, renames[1].text)
        for call in points:
            with self.subTest(call.text):
                folder = self.store_with("owner-save")
                old_digest = self.digest_of(folder)
                reply, _ = rig.kill_at(DRIVER, args_of(folder), call)
                self.assertIsNone(reply)
                self.assert_strays(folder)
                loaded, _ = DRIVER.run("legacy-load", folder, LABEL)
                self.assertTrue(loaded["ok"] and loaded["approved"], loaded)
                self.assertEqual(loaded["digest"], self.digest_of(folder))
                if call is renames[1]:
                    # Killed between the two publishes: the old document, approved by a record naming both.
                    self.assertEqual(loaded["digest"], old_digest)
                    record = json.loads(rig.read(os.path.join(folder, PRINCIPAL)))
                    self.assertEqual(len(record["approved_sha256"]), 2)
                    self.assertEqual(record["approved_sha256"][0], old_digest)
                reply, _ = DRIVER.run("owner-save", folder, OWNER, self.files["next"], loaded["digest"], LABEL)
                self.assertEqual(reply, {"ok": True})

    def test_stray_of_a_crashed_run_with_the_same_process_id_does_not_fail_the_next_save(self):
        needs_root("a fresh pid namespace needs root")
        folder = self.store_with("draft-save")
        args = ["draft-save", folder, OWNER, self.files["new"], self.digest_of(folder)]
        _, calls = rig.dry_run(DRIVER, args, os.path.join(self.base, "pid.log"))
        rename = [c for c in calls if c.name.startswith("rename") and DOCUMENT in c.text][0]
        folder = self.store_with("draft-save")
        args = ["draft-save", folder, OWNER, self.files["new"], self.digest_of(folder)]
        reply, _ = rig.kill_at(DRIVER, args, rename, prefix=SAME_PID)
        self.assertIsNone(reply)
        strays = [n for n in os.listdir(folder) if n.startswith(".transmit-") and n != ".transmit.lock"]
        self.assertEqual(len(strays), 1)
        self.assertRegex(strays[0], r"^\.transmit-\d+-0$")
        # The store's own leftover goes at the next lock of the store, read or write, before anything else.
        loaded, _ = DRIVER.run("draft-load", folder, OWNER)
        self.assertTrue(loaded["ok"], loaded)
        self.assertFalse(os.path.lexists(os.path.join(folder, strays[0])))
        # One that is no longer of the form the store writes (its mode changed) stays, and still takes its name.
        reply, _ = rig.kill_at(DRIVER, ["draft-save", folder, OWNER, self.files["new"], self.digest_of(folder)],
                               rename, prefix=SAME_PID)
        self.assertIsNone(reply)
        os.chmod(os.path.join(folder, strays[0]), 0o400)
        args = ["draft-save", folder, OWNER, self.files["new"], self.digest_of(folder)]
        stray_bytes = rig.read(os.path.join(folder, strays[0]))
        # The next run has the same process id and starts its counter at 0 again: its first name is taken.
        log = os.path.join(self.base, "again.log")
        reply, _ = DRIVER.run(*args, strace=["trace=openat"], log=log, prefix=SAME_PID)
        self.assertEqual(reply, {"ok": True})
        tries = [c.text for c in rig.parse_log(log) if re.search(r', "\.transmit-\d+-\d+", O_WRONLY', c.text)]
        self.assertEqual(len(tries), 2, tries)
        self.assertIn(f'"{strays[0]}"', tries[0])
        self.assertIn("EEXIST", tries[0])
        self.assertIn(f'"{strays[0][:-1]}1"', tries[1])
        self.assertEqual(json.loads(rig.read(os.path.join(folder, DOCUMENT)))["generation"], "2" * 64)
        self.assertEqual(rig.read(os.path.join(folder, strays[0])), stray_bytes)


if __name__ == "__main__":
    unittest.main(verbosity=2)
