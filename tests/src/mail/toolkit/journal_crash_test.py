"""Crash injection for the outgoing journal toolkit: the driver killed at the entry of each file-changing system call
of a commit, a publication and an export; failed calls; the order of a commit's calls; a writer that ignores the
lock while a commit that expects absence is about to rename."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "support"))
import crash_rig as rig  # noqa: E402

DRIVER = rig.Driver(sys.argv.pop(1))
RECORD = "0123456789abcdef0123456789abcdef.json"
STAGE = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json"
TARGET = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.json"
OLD = b'{"state":"PREPARED"}'
NEW = b'{"state":"SENDING","padding":"' + b"x" * 5000 + b'"}'


class JournalCrashTest(unittest.TestCase):
    def setUp(self):
        self.scratch = rig.Scratch()
        self.base = self.scratch.__enter__()
        self.old_file = os.path.join(self.base, "old.bin")
        self.new_file = os.path.join(self.base, "new.bin")
        rig.write_private(self.old_file, OLD)
        rig.write_private(self.new_file, NEW)
        self.count = 0

    def tearDown(self):
        self.scratch.__exit__(None, None, None)

    def journal_with_old_record(self):
        """A fresh journal folder holding the old record (and its lock file)."""
        self.count += 1
        root = rig.private_folder(self.base, f"journal-{self.count}")
        reply, _ = DRIVER.run("cas", root, RECORD, "absent", self.old_file)
        self.assertEqual(reply, {"ok": True})
        return root

    def commit_args(self, root):
        return ["cas", root, RECORD, rig.sha256_hex(OLD), self.new_file]

    def commit_calls(self):
        """The file-changing calls of a clean commit, found by a dry run."""
        root = self.journal_with_old_record()
        reply, calls = rig.dry_run(DRIVER, self.commit_args(root), os.path.join(self.base, "dry.log"))
        self.assertEqual(reply, {"ok": True})
        self.assertEqual(rig.read(os.path.join(root, RECORD)), NEW)
        temp = [c for c in calls if c.name == "openat" and ".tmp-" in c.text and "O_CREAT" in c.text]
        self.assertEqual(len(temp), 1, calls)
        rest = calls[calls.index(temp[0]) + 1:]
        writes = [c for c in rest if c.name == "write" and ".tmp-" in c.text]
        syncs = [c for c in rest if c.name == "fsync"]
        renames = [c for c in rest if c.name.startswith("rename") and ".tmp-" in c.text]
        self.assertEqual(len(renames), 1, calls)
        return root, calls, {"temp create": temp[0], "write": writes[0], "file fsync": syncs[0],
                             "second fsync": syncs[1], "rename": renames[0], "folder fsync": syncs[2]}

    def assert_settled(self, root, allowed=(OLD, NEW)):
        """Custody, old or new bytes complete, only .tmp- strays, and the next commit against what is read."""
        target = os.path.join(root, RECORD)
        self.assertTrue(rig.in_custody(target))
        content = rig.read(target)
        self.assertIn(content, allowed)
        for name in os.listdir(root):
            self.assertTrue(name in (RECORD, ".outgoing.lock") or rig.TMP_NAME.match(name), name)
        reply, _ = DRIVER.run("read", root, RECORD)
        self.assertEqual(reply, {"ok": True, "digest": rig.sha256_hex(content)})
        reply, _ = DRIVER.run("cas", root, RECORD, reply["digest"], self.old_file)
        self.assertEqual(reply, {"ok": True})
        self.assertEqual(rig.read(target), OLD)
        # A listing skips the strays.
        return content

    def test_commit_order_is_temp_write_two_syncs_rename_folder_sync(self):
        root, calls, points = self.commit_calls()
        order = [points[k] for k in ("temp create", "write", "file fsync", "second fsync", "rename", "folder fsync")]
        positions = [calls.index(c) for c in order]
        self.assertEqual(positions, sorted(positions))
        temp_fd = re.search(r"= (\d+)<", points["temp create"].text).group(1)
        self.assertIn(f"fsync({temp_fd}<", points["file fsync"].text)
        self.assertIn(f"fsync({temp_fd}<", points["second fsync"].text)
        self.assertIn(f"<{root}>", points["folder fsync"].text)
        self.assertIn("O_EXCL", points["temp create"].text)
        # Nothing else changes a file in between (reads and locks aside).
        between = calls[positions[0]:positions[-1] + 1]
        self.assertFalse([c for c in between if c.name in ("unlink", "unlinkat", "link", "linkat")])

    def test_killed_at_each_file_changing_call_leaves_old_or_new_bytes(self):
        _, _, points = self.commit_calls()
        for what, call in points.items():
            with self.subTest(what):
                root = self.journal_with_old_record()
                reply, code = rig.kill_at(DRIVER, self.commit_args(root), call)
                self.assertIsNone(reply)
                self.assertNotEqual(code, 0)
                content = self.assert_settled(root)
                # The rename is the moment of truth: before it the old bytes, after it the new ones.
                self.assertEqual(content, NEW if what == "folder fsync" else OLD, what)

    def test_failed_folder_sync_is_reported_with_the_new_bytes_in_place(self):
        _, _, points = self.commit_calls()
        root = self.journal_with_old_record()
        reply, _ = rig.fail_at(DRIVER, self.commit_args(root), points["folder fsync"])
        self.assertEqual(reply, {"code": "JOURNAL_DIRECTORY_SYNC_FAILED"})
        self.assertEqual(rig.read(os.path.join(root, RECORD)), NEW)
        for failing, code in (("file fsync", "JOURNAL_SYNC_FAILED"), ("second fsync", "JOURNAL_SYNC_FAILED"),
                              ("write", "JOURNAL_WRITE_FAILED")):
            with self.subTest(failing):
                root = self.journal_with_old_record()
                reply, _ = rig.fail_at(DRIVER, self.commit_args(root), points[failing])
                self.assertEqual(reply, {"code": code})
                self.assertEqual(rig.read(os.path.join(root, RECORD)), OLD)
                self.assertEqual(sorted(os.listdir(root)), sorted([RECORD, ".outgoing.lock"]))

    def test_stale_digest_creates_nothing(self):
        root = self.journal_with_old_record()
        log = os.path.join(self.base, "stale.log")
        reply, _ = DRIVER.run("cas", root, RECORD, rig.sha256_hex(OLD + b" "), self.new_file,
                              strace=["trace=openat"], log=log)
        self.assertEqual(reply, {"code": "JOURNAL_CAS_CONFLICT"})
        self.assertFalse([c for c in rig.parse_log(log) if ".tmp-" in c.text])
        self.assertEqual(sorted(os.listdir(root)), sorted([RECORD, ".outgoing.lock"]))

    def test_dot_pieces_are_refused_before_anything_is_opened(self):
        root = self.journal_with_old_record()
        for path, code in ((root + "/./x", "INVALID_PRIVATE_ROOT"), (root + "/../x", "INVALID_PRIVATE_ROOT"),
                           ("/" + root.replace("/", "//"), None)):
            with self.subTest(path):
                log = os.path.join(self.base, "walk.log")
                reply, _ = DRIVER.run("open-root", path, strace=["trace=openat"], log=log)
                walked = [c for c in rig.parse_log(log) if "O_DIRECTORY" in c.text]
                if code:
                    self.assertEqual(reply, {"code": code})
                    self.assertEqual(walked, [])
                else:
                    self.assertEqual(reply, {"ok": True})
                    self.assertTrue(walked)

    def test_writer_ignoring_the_lock_before_an_absent_rename_keeps_its_file(self):
        """A commit that expects absence never replaces: the rename itself refuses an existing target."""
        root = rig.private_folder(self.base, "race")
        log = os.path.join(self.base, "race.log")
        proc = DRIVER.start("cas", root, RECORD, "absent", self.new_file,
                            strace=["trace=rename,renameat,renameat2",
                                    "inject=rename,renameat,renameat2:delay_enter=500000"], log=log)
        # strace prints the call at its entry, before the delay.
        self.assertTrue(rig.wait_for(lambda: "rename" in rig.text(log)))
        stranger = os.path.join(root, RECORD)
        fd = os.open(stranger, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"another writer")
        os.close(fd)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(out.decode().strip(), '{"code":"JOURNAL_CAS_CONFLICT"}')
        self.assertIn("RENAME_NOREPLACE) = -1 EEXIST", rig.text(log))
        self.assertEqual(rig.read(stranger), b"another writer")
        self.assertEqual(sorted(os.listdir(root)), sorted([RECORD, ".outgoing.lock"]))

    def test_source_file_swapped_between_its_two_opens_is_a_change(self):
        root = rig.private_folder(self.base, "source")
        rig.write_private(os.path.join(root, ".transmit.lock"), b"")
        source = os.path.join(root, "transmit-drafts-v1.json")
        rig.write_private(source, b"0123456789")
        args = ["read-source", root, "transmit-drafts-v1.json", "100"]
        dry = os.path.join(self.base, "source-dry.log")
        reply, calls = rig.dry_run(DRIVER, args, dry)
        self.assertEqual(reply, {"ok": True, "bytes": 10})
        opens = [c for c in calls if c.name == "openat" and '"transmit-drafts-v1.json"' in c.text]
        self.assertEqual(len(opens), 2)
        log = os.path.join(self.base, "source.log")
        proc = DRIVER.start(*args, strace=["trace=openat", f"inject=openat:delay_enter=500000:when={opens[1].index}"],
                            log=log)
        self.assertTrue(rig.wait_for(
            lambda: rig.text(log).count('"transmit-drafts-v1.json"') == 2))
        swapped = os.path.join(root, "swap")
        rig.write_private(swapped, b"0123456789")
        os.rename(swapped, source)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(out.decode().strip(), '{"code":"SOURCE_READ_CHANGED"}')

        # Over the cap: refused from the stamp, the file never read.
        log = os.path.join(self.base, "cap.log")
        reply, _ = DRIVER.run("read-source", root, "transmit-drafts-v1.json", "9", strace=["trace=read"], log=log)
        self.assertEqual(reply, {"code": "SOURCE_SIZE_LIMIT"})
        self.assertNotIn("transmit-drafts-v1.json", rig.text(log))

    def staged(self):
        self.count += 1
        root = rig.private_folder(self.base, f"spool-{self.count}")
        reply, _ = DRIVER.run("stage", root, STAGE, self.new_file)
        self.assertTrue(reply["ok"], reply)
        return root, rig.json.dumps(reply["stamp"], separators=(",", ":")), reply["digest"]

    def test_publication_killed_at_its_link_or_unlink_ends_published_when_run_again(self):
        root, stamp, digest = self.staged()
        self.assertEqual(digest, rig.sha256_hex(NEW))
        reply, calls = rig.dry_run(DRIVER, ["publish", root, STAGE, TARGET, stamp, digest],
                                   os.path.join(self.base, "publish.log"))
        self.assertTrue(reply["ok"], reply)
        first_stamp = reply["stamp"]
        again, _ = DRIVER.run("publish", root, STAGE, TARGET, stamp, digest)
        self.assertEqual(again, reply, "publishing twice returns the same stamp")
        points = [c for c in calls if c.name in ("link", "linkat", "unlink", "unlinkat")]
        self.assertEqual([c.name for c in points], ["linkat", "unlinkat"])
        for call in points:
            with self.subTest(call.name):
                root, stamp, digest = self.staged()
                args = ["publish", root, STAGE, TARGET, stamp, digest]
                reply, _ = rig.kill_at(DRIVER, args, call)
                self.assertIsNone(reply)
                reply, _ = DRIVER.run(*args)
                self.assertTrue(reply["ok"], reply)
                self.assertEqual({k: reply["stamp"][k] for k in ("links", "bytes", "mode")},
                                 {k: first_stamp[k] for k in ("links", "bytes", "mode")})
                self.assertEqual(rig.read(os.path.join(root, TARGET)), NEW)
                self.assertTrue(rig.in_custody(os.path.join(root, TARGET)))
                self.assertFalse(os.path.exists(os.path.join(root, STAGE)))

    def test_export_killed_at_any_step_never_shows_a_partial_file(self):
        self.count += 1
        root = rig.private_folder(self.base, "exports-dry")
        reply, calls = rig.dry_run(DRIVER, ["export", root, "mail.eml", self.new_file],
                                   os.path.join(self.base, "export.log"))
        self.assertEqual(reply, {"ok": True})
        self.assertTrue(rig.in_custody(os.path.join(root, "mail.eml")))
        create = [c for c in calls if c.name == "openat" and "O_CREAT" in c.text]
        self.assertEqual(len(create), 1)
        points = create + [c for c in calls[calls.index(create[0]):] if c.name in ("write", "fsync", "linkat",
                                                                                   "unlinkat")]
        self.assertEqual([c.name for c in points],
                         ["openat", "write", "fsync", "linkat", "fsync", "unlinkat", "fsync", "write"])
        for call in points:
            with self.subTest(call.text):
                self.count += 1
                root = rig.private_folder(self.base, f"exports-{self.count}")
                reply, _ = rig.kill_at(DRIVER, ["export", root, "mail.eml", self.new_file], call)
                self.assertIsNone(reply)
                exported = os.path.join(root, "mail.eml")
                if os.path.exists(exported):
                    self.assertEqual(rig.read(exported), NEW)
                for name in os.listdir(root):
                    self.assertTrue(name == "mail.eml" or
                                    re.match(r"^\.recovered-mail-export-[0-9a-f]{32}\.tmp$", name), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
