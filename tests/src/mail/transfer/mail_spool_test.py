#!/usr/bin/python3
"""The spool's test programs end to end: free_installation makes a free channel, mail_spool writes and reads its
spool. Every digest, name and item file is checked against python's own reading of the spool format (json,
hashlib), and the free root must come out of every run exactly as it went in."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

FREE_INSTALLATION = sys.argv[1]
MAIL_SPOOL = sys.argv[2]
FREE = "org.velko.norvi.free"
LITE = "org.velko.norvi.lite"
MANIFEST = "00000000000000000000000000000000.json"


def line(value):
    """A compact JSON line as the transfer writes it: keys sorted, nothing escaped but what must be."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True) + "\n"


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def tree(root):
    """Every entry under root: type and mode, owner, size, times (no access time), inode and content digest."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in [""] + dirs + files:
            path = os.path.join(folder, name) if name else folder
            st = os.lstat(path)
            entry = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    entry += (sha(f.read()),)
            out[os.path.relpath(path, root)] = entry
    return out


class SpoolPrograms(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        self.free = os.path.join(self.home, FREE)
        self.spool = os.path.join(self.home, LITE, ".channel-upgrade-v1", "mail")

    def tearDown(self):
        self.tmp.cleanup()

    def install(self, *args):
        run = subprocess.run([FREE_INSTALLATION, self.home, *args], capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def spool_cmd(self, *args):
        run = subprocess.run([MAIL_SPOOL, *args], capture_output=True, text=True, timeout=120)
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 1, run.stdout + run.stderr)
        return run.returncode, lines[0]

    def write(self):
        before = tree(self.free)
        code, out = self.spool_cmd("write", self.home)
        self.assertEqual(tree(self.free), before)
        return code, out

    def check_spool(self, summary):
        """The spool as python reads the format: digests, derived names, compact items, the file set."""
        with open(os.path.join(self.spool, MANIFEST), "rb") as f:
            raw = f.read()
        self.assertEqual(sha(raw), summary["manifest_sha256"])
        manifest = json.loads(raw)
        self.assertEqual(manifest["job_id"], sha("NORVI_TYPED_MAIL_JOB_V1|null"))
        cut = sha(json.dumps(manifest["proofs"], separators=(",", ":"), ensure_ascii=False) + "\n")
        self.assertEqual(cut, manifest["source_cut_sha256"])
        self.assertEqual(cut, summary["source_cut_sha256"])
        names = {MANIFEST, ".outgoing.lock"}
        for item in manifest["items"]:
            rid = sha(line(["NORVI_RECOVERED_MAIL_ID_V1", manifest["job_id"], cut, item["variant"],
                            item["origin_key"], item["payload_sha256"]]))
            self.assertEqual(rid, item["recovery_id"])
            self.assertEqual(sha(line(["NORVI_RECOVERED_MAIL_PAYLOAD_V1", rid]))[:32] + ".json", item["filename"])
            with open(os.path.join(self.spool, item["filename"]), "rb") as f:
                payload = f.read()
            self.assertEqual(sha(payload), item["payload_sha256"])
            data = json.loads(payload)
            self.assertEqual(line(data).encode(), payload)
            self.assertEqual((data["variant"], data["requires_fresh_review"], data["delivery_available"]),
                             (item["variant"], True, False))
            names.add(item["filename"])
        self.assertEqual(set(os.listdir(self.spool)), names)
        for name in names:
            self.assertEqual(os.stat(os.path.join(self.spool, name)).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(self.spool).st_mode & 0o777, 0o700)
        return manifest

    def test_an_empty_free_channel_and_a_second_write(self):
        self.install()
        code, out = self.write()
        self.assertEqual(code, 0, out)
        summary = json.loads(out)
        self.assertEqual(list(summary), ["manifest_sha256", "source_cut_sha256", "items", "source_bytes",
                                         "payload_bytes"])
        self.assertEqual((summary["items"], summary["source_bytes"], summary["payload_bytes"]), (0, 0, 0))
        self.check_spool(summary)
        self.assertEqual(self.spool_cmd("read", self.home, summary["manifest_sha256"]), (0, out))
        self.assertEqual(self.write(), (1, '{"error":"MAIL_TRANSFER_SPOOL_EXISTS"}'))
        self.assertEqual(self.spool_cmd("read", self.home, "0" * 64),
                         (1, '{"error":"MAIL_TRANSFER_MANIFEST_CHANGED"}'))

    def test_drafts_and_records_in_every_delivery_state(self):
        self.install("--tarve", "2", "--native", "2", "--outgoing", "5", "--text", "Gleicher Text ✓")
        code, out = self.write()
        self.assertEqual(code, 0, out)
        summary = json.loads(out)
        self.assertEqual(summary["items"], 9)
        manifest = self.check_spool(summary)
        self.assertEqual([i["variant"] for i in manifest["items"]],
                         ["TARVE_REPLY"] * 2 + ["NATIVE_GMAIL_REPLY"] * 2 + ["OUTGOING_AUTHORED"] * 5)
        self.assertEqual(sorted(i["source_state"] for i in manifest["items"][4:]),
                         ["ABANDONED", "PREPARED", "SENDING", "SENT", "UNKNOWN"])
        for item in manifest["items"]:
            with open(os.path.join(self.spool, item["filename"]), "rb") as f:
                self.assertEqual(json.loads(f.read())["data"]["text"], "Gleicher Text ✓")
        self.assertEqual(self.spool_cmd("read", self.home, summary["manifest_sha256"]), (0, out))

    def test_the_summary_counts_tarve_and_outgoing_items(self):
        self.install("--tarve", "2", "--outgoing", "3")
        code, out = self.write()
        self.assertEqual(code, 0, out)
        self.assertEqual(json.loads(out)["items"], 5)

    def test_a_store_locked_by_the_running_free_installation(self):
        self.install("--tarve", "1")
        lock = os.path.join(self.free, "state", ".transmit.lock")
        holder = subprocess.Popen(["flock", "-x", "-o", lock, "-c", "echo held; exec sleep 30"],
                                  stdout=subprocess.PIPE, start_new_session=True)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assertEqual(self.write(), (1, '{"error":"MAIL_TRANSFER_SOURCE_BUSY"}'))
            self.assertFalse(os.path.exists(self.spool))
        finally:
            os.killpg(holder.pid, 15)
            holder.wait()
            holder.stdout.close()
        code, out = self.write()
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
