"""Crash matrix of the outgoing journal engine: journal_driver, single-threaded, sends through the live transport to
the fake Google (a program of its own here) and is killed by strace at the entry of each file-changing system call
of a clean prepare -> confirm -> send, or at the named points of the open, the abandon and the archive, or sees an
fsync fail, or is killed while the fake holds its Gmail request. After every row the journal must open, every record
must verify, Gmail must have seen each operation at most once and exactly the frozen message, an earlier run's token
must be refused, and the only strays may be ".tmp-<32 hex>" files.

Runs as root (label crash): strace needs to trace the driver."""
import email
import email.policy
import hashlib
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "support"))
import crash_rig as rig  # noqa: E402

DRIVER = sys.argv.pop(1)
FAKE_GOOGLE = sys.argv.pop(1)
OWNER = "owner-a"
ACCOUNT = {"id": "acct-1", "address": "a@example.com", "connected_at": 1700000000, "generation": "0" * 64}
DRAFT = {"kind": "COMPOSE", "to": ["b@example.com"], "cc": [], "bcc": [], "subject": "Crash", "body": "Hello",
         "blob_ids": []}
TRACED = "openat,write,fsync,rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat"
RECORD = re.compile(r"^[0-9a-f]{32}\.json$")
KEEP = {".outgoing.lock", ".outgoing-owner-v1", ".outgoing-session-v1"}
REFUSED_TOKEN = {"CONFIRMATION_BINDING_OR_EXPIRY", "OPERATION_NOT_PREPARED"}


class Google:
    """The fake Google program and its control endpoints."""

    def __init__(self, base):
        pki = os.path.join(base, "pki")
        os.mkdir(pki)
        self.proc = subprocess.Popen([FAKE_GOOGLE, "--pki", pki], stdout=subprocess.PIPE)
        ready = self.proc.stdout.readline().decode().split()
        assert ready and ready[0] == "READY", ready
        self.port, self.ca = int(ready[1]), ready[2]
        self.origin = f"https://127.0.0.1:{self.port}"
        self.context = ssl.create_default_context(cafile=self.ca)

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method="POST" if data is not None else "GET")
        with urllib.request.urlopen(req, context=self.context, timeout=20) as answer:
            return json.loads(answer.read() or b"{}")

    def reset(self):
        self.call("/__test/reset", {})

    def grant(self, address):
        return self.call("/__test/grant", {"address": address})["refresh_token"]

    def knobs(self, knobs):
        self.call("/__test/knobs", knobs)

    def held(self):
        return self.call("/__test/held")["held"]

    def release(self):
        self.call("/__test/release", {})

    def sends(self):
        return self.call("/__test/sends")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def run(*args, strace=None, log=os.devnull, timeout=60):
    """Runs the driver (under strace when asked); answers (the JSON lines it printed, its exit code). The seccomp
    filter stops the driver only at the traced calls: a journal's reads make many others."""
    argv = [DRIVER, *args]
    if strace is not None:
        argv = [rig.STRACE, "--seccomp-bpf", "-f", "-qq", "-y", "-o", log] + \
               [x for e in strace for x in ("-e", e)] + argv
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()], proc.returncode


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def preview_sha256_of(frozen):
    """The preview digest recomputed by python from a stored frozen message (its records keep their stored order,
    which is the declared one)."""
    context = frozen["context"]
    fingerprint = hashlib.sha256(compact(context).encode()).hexdigest() if context is not None else None
    obj = ["NORVI_OUTGOING_PREVIEW_V1", frozen["operation_id"], frozen["created_at"], frozen["account"], fingerprint,
           frozen["preview"], hashlib.sha256(frozen["mime"].encode()).hexdigest()]
    return hashlib.sha256(compact(obj).encode()).hexdigest()


def kill_at(args, call, log):
    """Runs the driver and kills it at the entry of `call` (as found by a traced run): strace holds that call at its
    entry and the driver is killed there, so the call never runs. (Under the seccomp filter strace delivers no
    injected signal; a held entry and a kill from outside are the same crash.)"""
    argv = [rig.STRACE, "--seccomp-bpf", "-f", "-qq", "-o", log, "-e", f"trace={call.name}",
            "-e", f"inject={call.name}:delay_enter=60s:when={call.index}", DRIVER, *args]
    if os.path.exists(log):
        os.unlink(log)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    entries = re.compile(rf"^(\d+)\s+{call.name}\(", re.M)
    reached = lambda: len(entries.findall(rig.text(log))) >= call.index  # noqa: E731
    rig.wait_for(lambda: reached() or proc.poll() is not None, timeout=60)
    killed = reached()
    if killed:
        os.kill(int(entries.findall(rig.text(log))[call.index - 1]), signal.SIGKILL)
        proc.kill()  # strace itself would wait out the delay of a tracee that is gone
    out, _ = proc.communicate(timeout=60)
    return [json.loads(line) for line in out.decode().splitlines() if line.strip()], -9 if killed else proc.returncode


def commits(calls, folder):
    """The commits of a traced run: the temporary file's creation, its fsyncs, the rename and the folder fsync."""
    out = []
    for i, call in enumerate(calls):
        if not call.name.startswith("rename") or ".tmp-" not in call.text or f"<{folder}>" not in call.text:
            continue
        temp = re.search(r'"(\.tmp-[0-9a-f]{32})"', call.text).group(1)
        target = re.findall(r'"([^"]+)"', call.text)[-1]
        created = [j for j in range(i) if calls[j].name == "openat" and temp in calls[j].text and
                   "O_CREAT" in calls[j].text]
        syncs = [j for j in range(created[0], i) if calls[j].name == "fsync" and temp in calls[j].text]
        after = [j for j in range(i + 1, len(calls)) if calls[j].name == "fsync" and f"<{folder}>" in calls[j].text]
        out.append({"target": target, "create": created[0], "temp_syncs": syncs, "rename": i,
                    "folder_sync": after[0] if after else None})
    return out


class EngineCrashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = rig.Scratch()
        cls.base = cls.scratch.__enter__()
        cls.google = Google(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.google.stop()
        cls.scratch.__exit__(None, None, None)

    def setUp(self):
        self.count = 0
        self.kill_log = os.path.join(self.base, "kill.log")

    # ---- fixtures ----

    def fresh(self, draft=DRAFT, **extra):
        """A fresh Gmail setup folder and scenario; the fake reset and a refresh token granted for the account."""
        self.count += 1
        self.google.reset()
        setup = rig.private_folder(self.base, f"{self._testMethodName}-{self.count}")
        scenario = {"google": {"token_url": self.google.origin + "/token", "gmail_origin": self.google.origin,
                               "ca_file": self.google.ca},
                    "refresh_token": self.google.grant("a@example.com"), "account": ACCOUNT, "context": None,
                    "draft": draft, "blobs": [], "scope": "scope-1", **extra}
        path = os.path.join(setup + ".scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        return setup, path

    def journal(self, setup):
        return os.path.join(setup, "outgoing-v1")

    def records(self, setup):
        folder = self.journal(setup)
        out = {}
        for name in os.listdir(folder):
            if RECORD.match(name):
                with open(os.path.join(folder, name), "rb") as f:
                    out[name[:32]] = json.loads(f.read())
        return out

    def status(self, setup, scenario):
        """The next run's open and full listing (every record read and verified)."""
        lines, _ = run("status", setup, OWNER, scenario)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].get("ok"), lines)
        return {s["operation_id"]: s for s in lines[0]["operations"]}

    def assert_invariants(self, setup, scenario, prepared=None, seeded=()):
        """After a row: the journal opens and verifies, Gmail saw each operation at most once and exactly its frozen
        message, an earlier run's token is refused, and the strays are temporary files only. Records seeded as SENT
        went out in no run of this test."""
        listed = self.status(setup, scenario)
        sends = self.google.sends()
        records = self.records(setup)
        self.assertEqual(set(listed), set(records))
        for op, messages in sends.items():
            self.assertEqual(len(messages), 1, op)
            self.assertIn(op, records, "a message went out for an operation the journal does not hold")
            self.assertIn(listed[op]["state"], ("SENT", "UNKNOWN"), op)
            self.assertEqual(messages[0], records[op]["frozen"]["mime"])
            parsed = email.message_from_bytes(messages[0].encode(), policy=email.policy.default)
            self.assertEqual(parsed["Message-ID"], f"<{op}@outgoing.velko-norvi.invalid>")
            self.assertEqual(parsed.get_content(), records[op]["frozen"]["draft"]["body"])
        for op, record in records.items():
            self.assertEqual(preview_sha256_of(record["frozen"]), record["frozen"]["preview_sha256"], op)
        for op, summary in listed.items():
            self.assertNotIn(summary["state"], ("SENDING",), op)
            if summary["state"] == "SENT" and op not in seeded:
                self.assertIn(op, sends, "SENT without its send")
                self.assertTrue(summary["provider_message_id"].startswith("sent"))
                self.assertTrue(summary["provider_thread_id"].startswith("thread"))
        for name in os.listdir(self.journal(setup)):
            self.assertTrue(name in KEEP or RECORD.match(name) or rig.TMP_NAME.match(name), name)
            if not rig.TMP_NAME.match(name) and name != ".outgoing.lock":
                self.assertTrue(rig.in_custody(os.path.join(self.journal(setup), name)), name)
        if prepared:
            lines, _ = run("confirm", setup, OWNER, scenario, prepared["operation_id"], prepared["preview_sha256"],
                           prepared["confirm_token"])
            self.assertIn(lines[-1].get("code"), REFUSED_TOKEN, lines)
            self.assertEqual(self.google.sends(), sends)
        return listed

    def prepared_of(self, lines):
        return next((line["prepared"] for line in lines if "prepared" in line), None)

    def dry_send(self):
        """A clean send traced: its answer, the calls and the commits of the journal folder."""
        setup, scenario = self.fresh()
        log = os.path.join(self.base, "dry.log")
        lines, code = run("send", setup, OWNER, scenario, strace=["trace=" + TRACED], log=log)
        self.assertEqual(code, 0)
        self.assertEqual(lines[-1]["summary"]["state"], "SENT", lines)
        calls = rig.parse_log(log)
        return setup, calls, commits(calls, self.journal(setup))

    # ---- the clean send, killed at each file-changing call ----

    def test_every_commit_syncs_its_file_renames_and_syncs_the_folder(self):
        setup, calls, found = self.dry_send()
        targets = [c["target"] for c in found]
        op = next(t for t in targets if RECORD.match(t))
        self.assertEqual(targets, [".outgoing-owner-v1", ".outgoing-session-v1", op, op, op])
        for c in found:
            self.assertEqual(len(c["temp_syncs"]), 2, c)
            self.assertLess(c["create"], c["temp_syncs"][0])
            self.assertLess(c["temp_syncs"][-1], c["rename"])
            self.assertLess(c["rename"], c["folder_sync"])
        # The journal folder is created in the setup folder, and the setup folder synced right after.
        made = [i for i, c in enumerate(calls) if c.name == "mkdirat" and '"outgoing-v1"' in c.text]
        self.assertEqual(len(made), 1)
        self.assertEqual(calls[made[0] + 1].name, "fsync")
        self.assertIn(f"<{setup}>", calls[made[0] + 1].text)

    def test_killed_at_each_file_changing_call_no_send_is_lost_or_doubled(self):
        _, calls, found = self.dry_send()
        journal_path = re.compile(r"<[^>]*/outgoing-v1(/[^>]*)?>|\"outgoing-v1\"")
        points = [c for c in calls
                  if journal_path.search(c.text) and (
                      c.name in ("mkdirat", "fsync", "renameat", "renameat2", "unlinkat", "linkat") or
                      (c.name == "write" and ".tmp-" in c.text) or
                      (c.name == "openat" and "O_CREAT" in c.text))]
        # The setup folder's sync after the journal folder is made.
        points += [c for c in calls if c.name == "fsync" and c.index == 1]
        self.assertGreater(len(points), 30)
        by_index = {calls.index(c): c for c in points}
        create, sending, final = [c for c in found if RECORD.match(c["target"])]
        labels = {create["rename"]: "P1", create["folder_sync"]: "P2", sending["rename"]: "S1",
                  sending["folder_sync"]: "S2", final["rename"]: "S5", final["folder_sync"]: "S6"}
        for position in sorted(by_index):
            call = by_index[position]
            label = labels.get(position, "")
            with self.subTest(f"{label} {call.name}#{call.index}"):
                setup, scenario = self.fresh()
                lines, code = kill_at(["send", setup, OWNER, scenario], call, self.kill_log)
                self.assertNotEqual(code, 0)
                prepared = self.prepared_of(lines)
                on_disk = self.records(setup) if os.path.isdir(self.journal(setup)) else {}
                if label == "P1":
                    self.assertEqual(on_disk, {})
                    self.assertEqual(len([n for n in os.listdir(self.journal(setup)) if rig.TMP_NAME.match(n)]), 1)
                if label in ("P2", "S1"):
                    self.assertEqual([r["state"] for r in on_disk.values()], ["PREPARED"])
                if label in ("S2", "S5"):
                    self.assertEqual([r["state"] for r in on_disk.values()], ["SENDING"])
                if label == "S6":
                    self.assertEqual([r["state"] for r in on_disk.values()], ["SENT"])
                    final_bytes = rig.read(os.path.join(self.journal(setup), next(iter(on_disk)) + ".json"))
                listed = self.assert_invariants(setup, scenario, prepared)
                sends = self.google.sends()
                if label == "P1":
                    self.assertEqual(listed, {})
                if label in ("P2", "S1"):
                    (op, summary), = listed.items()
                    self.assertEqual(summary["state"], "PREPARED")
                    lines, _ = run("drafts", setup, OWNER, scenario)
                    self.assertEqual(lines[0]["drafts"], [op])
                    lines, _ = run("abandon", setup, OWNER, scenario, op)
                    self.assertEqual(lines[0]["summary"]["state"], "ABANDONED")
                if label in ("S2", "S5"):
                    (op, summary), = listed.items()
                    self.assertEqual((summary["state"], summary["reason"], summary["provider_message_id"]),
                                     ("UNKNOWN", "INTERRUPTED", None))
                    self.assertEqual(len(sends), 1 if label == "S5" else 0)
                if label == "S6":
                    (op, summary), = listed.items()
                    self.assertEqual((summary["state"], summary["durable"]), ("SENT", True))
                    self.assertEqual(rig.read(os.path.join(self.journal(setup), op + ".json")), final_bytes)

    # ---- the open ----

    def test_open_killed_at_its_owner_session_conversion_and_recommit_writes(self):
        # O1: the first open killed at the owner file's rename: the next open writes it.
        setup, scenario = self.fresh()
        log = os.path.join(self.base, "open.log")
        lines, _ = run("outgoing-init", setup, OWNER, strace=["trace=" + TRACED], log=log)
        self.assertEqual(lines, [{"ok": True}])
        found = commits(rig.parse_log(log), self.journal(setup))
        owner_rename = rig.parse_log(log)[found[0]["rename"]]
        setup, scenario = self.fresh()
        kill_at(["outgoing-init", setup, OWNER], owner_rename, self.kill_log)
        self.assertFalse(os.path.exists(os.path.join(self.journal(setup), ".outgoing-owner-v1")))
        self.assertEqual(run("outgoing-init", setup, OWNER)[0], [{"ok": True}])
        self.assert_invariants(setup, scenario)

        # O2, O3, O4: an open of a journal holding a SENDING and a SENT record, killed at each of its commits.
        def journal_with_leftovers():
            setup, scenario = self.fresh()
            self.assertEqual(run("outgoing-init", setup, OWNER)[0], [{"ok": True}])
            self.assertEqual(run("seed", self.journal(setup), OWNER, "1", "1", "SENDING")[0], [{"ok": True}])
            self.assertEqual(run("seed", self.journal(setup), OWNER, "2", "1", "SENT")[0], [{"ok": True}])
            return setup, scenario

        setup, scenario = journal_with_leftovers()
        session_before = rig.read(os.path.join(self.journal(setup), ".outgoing-session-v1"))
        lines, _ = run("outgoing-init", setup, OWNER, strace=["trace=" + TRACED], log=log)
        calls = rig.parse_log(log)
        found = commits(calls, self.journal(setup))
        self.assertEqual([c["target"][:32] for c in found][:2], ["%032x" % 1, "%032x" % 2])
        rows = [("O2 before the rename", found[0]["rename"], "SENDING"), ("O2 after it", found[0]["folder_sync"],
                                                                          "UNKNOWN"),
                ("O3", found[1]["rename"], None), ("O4", found[2]["rename"], None)]
        for what, position, sending_state in rows:
            with self.subTest(what):
                setup, scenario = journal_with_leftovers()
                sent_path = os.path.join(self.journal(setup), "%032x.json" % 2)
                sent_bytes = rig.read(sent_path)
                session_before = rig.read(os.path.join(self.journal(setup), ".outgoing-session-v1"))
                call = calls[position]
                kill_at(["outgoing-init", setup, OWNER], call, self.kill_log)
                if sending_state:
                    self.assertEqual(self.records(setup)["%032x" % 1]["state"], sending_state)
                self.assertEqual(rig.read(sent_path), sent_bytes)  # canonical bytes, digest unchanged
                if what == "O4":
                    self.assertEqual(rig.read(os.path.join(self.journal(setup), ".outgoing-session-v1")),
                                     session_before)
                listed = self.assert_invariants(setup, scenario, seeded={"%032x" % 2})
                self.assertEqual(listed["%032x" % 1]["reason"], "INTERRUPTED")
                self.assertNotEqual(rig.read(os.path.join(self.journal(setup), ".outgoing-session-v1")),
                                    session_before)

    # ---- Gmail holding the request ----

    def killed_while_held(self, endpoint):
        setup, scenario = self.fresh()
        self.google.knobs({endpoint: {"hold": True}})
        proc = subprocess.Popen([DRIVER, "send", setup, OWNER, scenario], stdout=subprocess.PIPE)
        self.assertTrue(rig.wait_for(lambda: self.google.held() == 1, timeout=30))
        proc.kill()
        out, _ = proc.communicate()
        self.google.knobs({})
        self.google.release()
        prepared = self.prepared_of([json.loads(x) for x in out.decode().splitlines() if x.strip()])
        (op, record), = self.records(setup).items()
        self.assertEqual(record["state"], "SENDING")
        listed = self.assert_invariants(setup, scenario, prepared)
        self.assertEqual((listed[op]["state"], listed[op]["reason"]), ("UNKNOWN", "INTERRUPTED"))
        return op

    def test_killed_while_gmail_holds_the_profile_or_the_send(self):
        op = self.killed_while_held("profile")  # S3
        self.assertEqual(self.google.sends(), {})
        op = self.killed_while_held("send")  # S4
        self.assertEqual(list(self.google.sends()), [op])

    # ---- failed syncs ----

    def test_a_failed_sync_of_the_final_write_is_told_truthfully(self):
        _, calls, found = self.dry_send()
        final = found[-1]
        temp_sync = calls[final["temp_syncs"][0]]
        folder_sync = calls[final["folder_sync"]]
        rows = [("F1", f"fsync:error=EIO:when={folder_sync.index}", True, "UNKNOWN"),
                ("F2", f"fsync:error=EIO:when={temp_sync.index}", True, "UNKNOWN"),
                ("F3", f"fsync:error=EIO:when={temp_sync.index}+", False, "SENDING")]
        for what, inject, durable, on_disk in rows:
            with self.subTest(what):
                setup, scenario = self.fresh()
                lines, code = run("send", setup, OWNER, scenario, strace=["trace=fsync", "inject=" + inject])
                self.assertEqual(code, 0)
                summary, status = lines[-1]["summary"], lines[-1]["status"]
                self.assertEqual((summary["state"], summary["reason"], summary["durable"]),
                                 ("UNKNOWN", "PERSISTENCE_UNCERTAIN", durable))
                self.assertTrue(summary["provider_message_id"].startswith("sent"))
                self.assertEqual(status, summary)  # the same for the rest of the run
                (op, record), = self.records(setup).items()
                self.assertEqual(record["state"], on_disk)
                if durable:
                    self.assertEqual(record["provider_message_id"], summary["provider_message_id"])
                listed = self.assert_invariants(setup, scenario)
                self.assertEqual(listed[op]["reason"], "PERSISTENCE_UNCERTAIN" if durable else "INTERRUPTED")

    # ---- another run between prepare and send ----

    def test_another_run_opening_before_the_send_stops_it(self):
        setup, scenario = self.fresh()
        self.google.knobs({"token_refresh": {"hold": True}})
        proc = subprocess.Popen([DRIVER, "send", setup, OWNER, scenario], stdout=subprocess.PIPE)
        self.assertTrue(rig.wait_for(lambda: self.google.held() == 1, timeout=30))
        self.assertEqual(run("outgoing-init", setup, OWNER)[0], [{"ok": True}])  # F4
        self.google.knobs({})
        self.google.release()
        out, _ = proc.communicate(timeout=60)
        lines = [json.loads(x) for x in out.decode().splitlines() if x.strip()]
        self.assertEqual(lines[-1], {"code": "ENGINE_SESSION_REPLACED"})
        self.assertEqual(self.google.sends(), {})
        (op, record), = self.records(setup).items()
        self.assertEqual(record["state"], "PREPARED")
        self.assert_invariants(setup, scenario, self.prepared_of(lines))

    # ---- abandon ----

    def test_abandon_killed_at_its_write_leaves_prepared_or_abandoned(self):
        setup, scenario = self.fresh()
        lines, _ = run("prepare", setup, OWNER, scenario)
        op = lines[0]["operation_id"]
        log = os.path.join(self.base, "abandon.log")
        run("abandon", setup, OWNER, scenario, op, strace=["trace=" + TRACED], log=log)
        calls = rig.parse_log(log)
        commit = commits(calls, self.journal(setup))[-1]
        for position, state in ((commit["rename"], "PREPARED"), (commit["folder_sync"], "ABANDONED")):
            with self.subTest(state):
                setup, scenario = self.fresh()
                op = run("prepare", setup, OWNER, scenario)[0][0]["operation_id"]
                call = calls[position]
                kill_at(["abandon", setup, OWNER, scenario, op], call, self.kill_log)
                self.assertEqual(self.records(setup)[op]["state"], state)
                self.assert_invariants(setup, scenario)

    # ---- the archive of settled records ----

    def test_killed_while_archiving_every_record_is_in_exactly_one_folder(self):
        def full_journal():
            setup, scenario = self.fresh()
            self.assertEqual(run("outgoing-init", setup, OWNER)[0], [{"ok": True}])
            run("seed", self.journal(setup), OWNER, "0", "3", "SENT")
            run("seed", self.journal(setup), OWNER, "3", "1021", "PREPARED")
            return setup, scenario

        setup, scenario = full_journal()
        everything = set(self.records(setup))
        self.assertEqual(len(everything), 1024)
        log = os.path.join(self.base, "archive.log")
        lines, _ = run("prepare", setup, OWNER, scenario, strace=["trace=" + TRACED], log=log)
        self.assertTrue(lines[0].get("ok"), lines)
        calls = rig.parse_log(log)
        moves = [c for c in calls if c.name.startswith("rename") and "outgoing-archive-v1" in c.text]
        self.assertEqual(len(moves), 3)
        archive_made = [c for c in calls if c.name == "mkdirat" and "outgoing-archive-v1" in c.text]
        self.assertEqual(len(archive_made), 1)
        for call in moves + archive_made:
            with self.subTest(f"{call.name}#{call.index}"):
                setup, scenario = full_journal()
                kill_at(["prepare", setup, OWNER, scenario], call, self.kill_log)
                archive = os.path.join(setup, "outgoing-archive-v1")
                archived = {n[:32] for n in os.listdir(archive)} if os.path.isdir(archive) else set()
                kept = set(self.records(setup))
                self.assertEqual(archived | kept, everything)
                self.assertEqual(archived & kept, set())
                # The restart prepares (moving what it still must) and still loses and doubles nothing.
                lines, _ = run("prepare", setup, OWNER, scenario)
                self.assertTrue(lines[0].get("ok"), lines)
                archived = {n[:32] for n in os.listdir(archive)}
                kept = set(self.records(setup))
                self.assertEqual(archived | kept, everything | {lines[0]["operation_id"]})
                self.assertEqual(archived & kept, set())
                self.assert_invariants(setup, scenario, seeded={"%032x" % i for i in range(3)})


if __name__ == "__main__":
    unittest.main()
