"""The real records component of the build tree's resources, checked against its built-in manifest: preflight,
export and import between two channel roots through build/tests/typed_upgrade_probe, interrupted exports and
imports, and the archive reader over the imported store through the door."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import records_rig as rig
from door_client import Door

PROBE, DOOR, RESOURCES = (sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)) if len(sys.argv) > 3 else (
    "build/tests/typed_upgrade_probe", "build/tests/door", "build/src/resources")
RESOURCES = os.path.abspath(RESOURCES)
SCRIPT = os.path.join(RESOURCES, "local-records/records_upgrade.py")
INTERPRETER = os.path.join(RESOURCES, "local-records", rig.INTERPRETER)


def file_state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns


def rows_of(path):
    """The store's conversations; opening it rolls a journal left by a killed writer back."""
    db = sqlite3.connect(path)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'conversations'").fetchone():
            return []
        return db.execute("SELECT conversation_id, start_utc, text, sha256 FROM conversations "
                          "ORDER BY conversation_id").fetchall()
    finally:
        db.close()


class ComponentTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="norvi-component-")
        os.chmod(self.work, 0o755)
        self.free, self.lite = rig.channel_roots(os.path.join(self.work, "data"))
        self.free_store = os.path.join(self.free, "local-records-v1")
        self.lite_store = os.path.join(self.lite, "local-records-v1", "records.sqlite3")
        self.spool = os.path.join(self.lite, ".channel-upgrade-v1", "records")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def probe(self, *args):
        out = subprocess.run([PROBE, "--resources", RESOURCES, *args], capture_output=True, text=True, timeout=180)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def export(self):
        result = self.probe("export", self.free, self.lite)
        self.assertIn("ok", result, result)
        return result["ok"]

    def import_(self, digest):
        return self.probe("import", self.free, self.lite, digest)

    def direct(self, action, digest=None):
        """The component started as the runner starts it, for a test that must kill it midway."""
        argv = [INTERPRETER, "-I", "-B", "-X", "utf8", SCRIPT, "--action", action, "--free-app", self.free,
                "--lite-app", self.lite] + (["--manifest-sha256", digest] if digest else [])
        return subprocess.Popen(argv, env={"PATH": "/usr/bin:/bin"}, cwd="/", stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    def test_the_built_tree_verifies_against_the_built_in_manifest(self):
        self.assertEqual(self.probe("verify"), {"ok": True})
        self.assertEqual(self.probe("interpreter"), {"ok": os.path.realpath(INTERPRETER)})
        st = os.lstat(INTERPRETER)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_nlink), (0o755, 1))

    def test_export_then_import_round_trip(self):
        convs = rig.sample_conversations(25, 400)
        rig.make_store(self.free_store, convs)
        before = file_state(os.path.join(self.free_store, "records.sqlite3"))
        self.assertEqual(self.probe("preflight", self.free, self.lite), {"ok": True})

        exported = self.export()
        self.assertEqual(exported["records"], 25)
        self.assertEqual(file_state(os.path.join(self.free_store, "records.sqlite3")), before,
                         "the free store is only read")
        for folder in (os.path.dirname(self.spool), self.spool):
            self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        for name in os.listdir(self.spool):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.spool, name)).st_mode), 0o600)
        with open(os.path.join(self.spool, "manifest.json"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), exported["manifest_sha256"])
        self.assertEqual(sum(os.path.getsize(os.path.join(self.spool, n)) for n in os.listdir(self.spool)
                             if n != "manifest.json"), exported["payload_bytes"])

        first = self.import_(exported["manifest_sha256"])
        self.assertEqual(first, {"ok": {"snapshot_sha256": exported["snapshot_sha256"], "imported": 25, "existing": 0}})
        again = self.import_(exported["manifest_sha256"])
        self.assertEqual(again, {"ok": {"snapshot_sha256": exported["snapshot_sha256"], "imported": 0, "existing": 25}})
        self.assertEqual(rows_of(self.lite_store), rows_of(os.path.join(self.free_store, "records.sqlite3")))
        self.assertEqual(stat.S_IMODE(os.lstat(self.lite_store).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.dirname(self.lite_store)).st_mode), 0o700)

        # The archive reader over the lite store gives the page's keys.
        door = Door(DOOR, env={"NORVI_LOCAL_RECORDS_STORE": os.path.dirname(self.lite_store)})
        try:
            _, (kind, cat) = door.call("norvi_local_records_catalog", {})
            self.assertEqual(kind, "resolved", cat)
            self.assertEqual(set(cat), {"snapshot_id", "catalog_sha256", "captured_at_utc", "conversations"})
            self.assertEqual(len(cat["conversations"]), 25)
            self.assertEqual(set(cat["conversations"][0]), {"conversation_id", "start_utc"})
            _, (kind, page) = door.call("norvi_local_records_list", {"limit": 10, "after": None})
            self.assertEqual(len(page["conversations"]), 10)
            first_id = page["conversations"][0]["conversation_id"]
            _, (kind, part) = door.call("norvi_local_records_read", {"conversationId": first_id, "offset": 0,
                                                                     "limit": 262144})
            self.assertEqual(set(part), {"conversation_id", "text", "offset", "end_offset", "next_offset", "eof",
                                         "source_pointer"})
            self.assertTrue(part["eof"])
            self.assertEqual(part["text"], dict((i, t) for i, _, t in convs)[first_id])
        finally:
            self.assertEqual(door.close(), "")

    def test_import_refusals(self):
        convs = rig.sample_conversations(4)
        rig.make_store(self.free_store, convs)
        exported = self.export()
        self.assertEqual(self.import_("0" * 64), {"error": "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"})
        # A record already in the lite store under the same id with other text refuses the whole import.
        lite_folder = os.path.dirname(self.lite_store)
        rig.make_store(lite_folder, [(convs[2][0], convs[2][1], "another text")])
        before = rows_of(self.lite_store)
        self.assertEqual(self.import_(exported["manifest_sha256"]), {"error": "TWIN_TYPED_RECORDS_UPGRADE_REFUSED"})
        self.assertEqual(rows_of(self.lite_store), before, "nothing of a refused import stays")
        os.chmod(self.lite_store, 0o644)
        self.assertEqual(self.import_(exported["manifest_sha256"]), {"error": "TWIN_TYPED_DESTINATION_STORE_UNSAFE"})

    def test_a_free_channel_without_records_exports_none(self):
        exported = self.export()
        self.assertEqual(exported["records"], 0)
        self.assertEqual(self.import_(exported["manifest_sha256"])["ok"]["imported"], 0)

    def test_an_interrupted_export_runs_again_to_its_end(self):
        rig.make_store(self.free_store, rig.sample_conversations(3000, 2000))
        # Killed while it writes its spool (a first export, then one replacing a spool), then run again: the
        # export completes and no temporary folder is left.
        upgrade = os.path.dirname(self.spool)
        for round_ in range(2):
            with self.subTest(round=round_):
                proc = self.direct("export")
                caught = False
                while proc.poll() is None and not caught:
                    if os.path.isdir(upgrade) and any(n.startswith(".records-") for n in os.listdir(upgrade)):
                        proc.send_signal(signal.SIGKILL)
                        caught = proc.wait() == -signal.SIGKILL
                    time.sleep(0.001)
                proc.wait()
                proc.stdout.close()
                exported = self.export()
                self.assertEqual(exported["records"], 3000)
                self.assertEqual(sorted(os.listdir(upgrade)), ["records"], "no temporary folder is left")
        # A spool of an earlier, different snapshot is replaced.
        shutil.rmtree(self.free_store)
        rig.make_store(self.free_store, rig.sample_conversations(5))
        exported = self.export()
        self.assertEqual(exported["records"], 5)
        self.assertEqual(self.import_(exported["manifest_sha256"])["ok"]["imported"], 5)
        # Something that is not our spool folder is never removed.
        shutil.rmtree(self.spool)
        with open(self.spool, "w") as f:
            f.write("not a spool")
        self.assertEqual(self.probe("export", self.free, self.lite), {"error": "TWIN_TYPED_EXPORT_SPOOL_ALREADY_EXISTS"})

    def test_an_import_killed_midway_leaves_all_or_none_of_its_rows(self):
        n = 10000
        rig.make_store(self.free_store, rig.sample_conversations(n, 1500))
        exported = self.export()
        journal = self.lite_store + "-journal"
        killed_in_transaction = False
        for _ in range(5):
            # Killed as soon as its transaction has begun (the rollback journal exists only inside it).
            proc = self.direct("import", exported["manifest_sha256"])
            while proc.poll() is None:
                if os.path.exists(journal):
                    proc.send_signal(signal.SIGKILL)
                    killed_in_transaction = proc.wait() == -signal.SIGKILL
                    break
                time.sleep(0.001)
            proc.wait()
            proc.stdout.close()
            count = len(rows_of(self.lite_store))
            self.assertIn(count, (0, n), "a killed import leaves all or none of its rows")
            if killed_in_transaction:
                self.assertEqual(count, 0)
                break
            shutil.rmtree(os.path.dirname(self.lite_store))
        self.assertTrue(killed_in_transaction, "no kill landed inside the import's transaction")
        result = self.import_(exported["manifest_sha256"])["ok"]
        self.assertEqual(result["imported"] + result["existing"], n)
        self.assertEqual(len(rows_of(self.lite_store)), n)

if __name__ == "__main__":
    unittest.main()
