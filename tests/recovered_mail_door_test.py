"""Recovered mail through the test door, end to end: roots made by the test programs free_installation and
mail_spool (write, then import), or moved there by the door's own start from a free installation, in the data home
of a door's device record, then "norvi_recovered_mail" requests from the page's side: the gate (a core setup state
that cannot be read too, beside the mailbox's), the absent root and the request parser, paging, reads, exports, and
a store that changes under the page.

Usage: recovered_mail_door_test.py DOOR FREE_INSTALLATION MAIL_SPOOL [unittest arguments]
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import DeviceHome, complete_core  # noqa: E402

DOOR = sys.argv.pop(1)
FREE_INSTALLATION = sys.argv.pop(1)
MAIL_SPOOL = sys.argv.pop(1)

SCHEMA = "NORVI_RECOVERED_MAIL_VIEW_V1"
FIXED = {"schema": SCHEMA, "ok": True, "source": "RECOVERED_LOCAL", "passive": True,
         "source_current_verified": False, "delivery_available": False, "retry_available": False,
         "active_conversion_available": False, "requires_fresh_review": True}
MESSAGES = {
    "RECOVERED_REQUEST_REFUSED": "The recovered mail request was refused.",
    "RECOVERED_VIEW_CHANGED": "Recovered mail changed. Refresh the list before continuing.",
    "RECOVERED_CUSTODY_HELD": "Recovered mail custody is held.",
    "CORE_SETUP_INCOMPLETE": "Finish Core setup before opening recovered mail.",
    "CORE_STATE_CUSTODY": "Recovered mail stays closed because Norvi\u2019s setup folder is not private to you.",
    "CORE_STATE_CORRUPT": "Recovered mail stays closed because Norvi\u2019s saved setup state is damaged, so Norvi cannot "
                          "tell whether setup is complete. Your recovered mail is not affected.",
}
DIGEST = "d" * 64


def refusal(code):
    return {"schema": SCHEMA, "ok": False, "code": code, "message": MESSAGES[code]}


def listing(offset=0, view=None):
    return {"action": "list", "offset": offset, "expected_view": view, "selector": None}


def run_json(*args):
    out = subprocess.run(list(args), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, (args, out.stdout, out.stderr)
    return json.loads(out.stdout) if out.stdout.strip() else None


def make_free(home, **counts):
    """A free installation beside the device's data root; its data home."""
    data_home = os.path.dirname(home.data)
    args = [FREE_INSTALLATION, data_home]
    for flag, value in counts.items():
        args += ["--" + flag.replace("_", "-"), str(value)]
    run_json(*args)
    return data_home


def make_recovered(home, **counts):
    """A free installation beside the device's data root, its spool written and imported."""
    data_home = make_free(home, **counts)
    summary = run_json(MAIL_SPOOL, "write", data_home)
    return run_json(MAIL_SPOOL, "import", data_home, summary["manifest_sha256"])


def tree(path):
    """Every entry below `path`: mode, size, inode, times and the digest of a file's bytes."""
    out = {}
    for base, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(base, name)
            st = os.lstat(full)
            digest = ""
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(full, path)] = (st.st_mode, st.st_size, st.st_ino, st.st_mtime_ns, st.st_ctime_ns, digest)
    return out


def touch(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000))


class Session:
    """A door on a device home whose core setup is complete. `moved`: the recovered mail is not imported by the test
    program but carried over by the door's own start, the one-time move from the free installation, which keeps the
    move's receipt. Every session's device is the same, so its stores are under the same owner key."""

    def __init__(self, prefix, options=(), complete=True, moved=False, data_home=None, **counts):
        self.home = DeviceHome(DOOR, prefix, "dev-recovered", data_home)
        self.receipt = None
        if moved:
            make_free(self.home, **counts)
        elif counts:
            self.receipt = make_recovered(self.home, **counts)
        self.root = os.path.join(self.home.data, "recovered-mail-v1")
        self.exports = os.path.join(self.home.data, "recovered-mail-exports-v1")
        self.door = self.home.door(options=options)
        if complete:
            complete_core(self.door)

    def ask(self, request, window="main"):
        _, (kind, value) = self.door.call("norvi_recovered_mail", {"request": request}, window=window)
        assert kind == "resolved", value
        return value

    def close(self):
        self.door.close()
        self.home.remove()


class GateTest(unittest.TestCase):
    def test_window_and_core_setup_come_first(self):
        s = Session("norvi-rm-gate-", complete=False)
        try:
            self.assertEqual(s.ask(listing(), window="aux"), refusal("RECOVERED_CUSTODY_HELD"))
            self.assertEqual(s.ask(listing()), refusal("CORE_SETUP_INCOMPLETE"))
            complete_core(s.door)
            self.assertEqual(s.ask(listing(), window="aux"), refusal("RECOVERED_CUSTODY_HELD"))
            self.assertEqual(s.ask(listing())["status"], "ABSENT")
        finally:
            s.close()

    def test_a_setup_state_that_cannot_be_read_is_told_as_it_is(self):
        # After core setup, its state made 0644 or cut short: every view gated by core setup names the state's own
        # fault, never unfinished setup; recovered mail and core setup name the folder to mend as it really is (under
        # XDG_DATA_HOME when that is set, here a folder whose name has a space), and the advice the page gives there,
        # followed, opens them again.
        def cut_short(path):
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) // 2)

        def move_aside_and_set_up_again(s, path):
            os.rename(path, os.path.join(s.home.home, "norvi-setup-state.damaged.json"))
            complete_core(s.door)

        def answer(s, cmd, request):
            _, reply = s.door.call(cmd, {"request": request})
            return reply

        def mailbox(s):
            return answer(s, "norvi_transmit", {"action": "folders"})

        def weather(s):
            return answer(s, "norvi_weather", {"action": "state"})

        connect = {"action": "connect", "address": "owner@example.com", "name": "Home", "category": "PERSONAL"}
        cases = [("made 0644", lambda path: os.chmod(path, 0o644), "CORE_STATE_CUSTODY",
                  lambda s, path: os.chmod(path, 0o600), "my data"),
                 ("cut short", cut_short, "CORE_STATE_CORRUPT", move_aside_and_set_up_again, None)]
        for label, fault, code, mend, data_home in cases:
            with self.subTest(label):
                s = Session("norvi-rm-core-", data_home=data_home)
                try:
                    folder = os.path.join(s.home.data, "core")
                    if data_home:
                        self.assertEqual(folder, os.path.join(s.home.home, data_home, "org.velko.norvi.lite", "core"))
                    state = os.path.join(folder, "state.json")
                    fault(state)
                    # Told by the record refused and the command that mends it, beside the folder.
                    def told(reply):
                        self.assertEqual(reply.pop("entry", None), state, reply)
                        self.assertIsInstance(reply.pop("mend", None), str, reply)
                        return reply
                    for _ in range(2):
                        self.assertEqual(told(s.ask(listing())), dict(refusal(code), folder=folder))
                        kind, core = answer(s, "norvi_core_request", {"action": "status"})
                        self.assertEqual((kind, told(core)), ("resolved", {"ok": False, "error": code, "folder": folder}))
                        kind, read = mailbox(s)
                        self.assertEqual((kind, told(read)), ("rejected", {"error": code}))
                        kind, gmail = answer(s, "norvi_gmail", connect)
                        self.assertEqual((kind, told(gmail)), ("rejected", {"error": code}))
                        self.assertEqual(answer(s, "norvi_office", {"action": "defaults"}), ("rejected", code))
                        kind, held = weather(s)
                        self.assertEqual((kind, held.get("core_setup_required"), held.get("hold_reason")),
                                         ("resolved", True, code))
                    mend(s, state)
                    self.assertEqual(s.ask(listing())["status"], "ABSENT")
                    self.assertNotIn(mailbox(s)[1], (code, "TRANSMIT_SETUP_REQUIRED"))
                    self.assertNotIn("hold_reason", weather(s)[1])
                finally:
                    s.close()

    def test_the_exports_folder_is_named_as_names_from_the_disk_are(self):
        # A data folder under XDG_DATA_HOME whose name holds a backslash: the exports folder is named escaped (the
        # backslash doubled), as every name from the disk is, so the page shows it exactly.
        s = Session("norvi-rm-named-", data_home="back\\x41slash", tarve=1)
        try:
            page = s.ask(listing())
            e = s.ask({"action": "export", "recovery_id": page["items"][0]["recovery_id"],
                       "expected_view": page["view_revision"], "part": "TEXT"})
            self.assertTrue(os.path.isdir(s.exports))
            self.assertIn("\\x41", s.exports)
            self.assertEqual(e["exports_folder"], s.exports.replace("\\", "\\\\"))
        finally:
            s.close()

    def test_a_hidden_main_window_holds_custody(self):
        s = Session("norvi-rm-hidden-", options=("--window-hidden",))
        try:
            self.assertEqual(s.ask(listing()), refusal("RECOVERED_CUSTODY_HELD"))
        finally:
            s.close()


class AbsentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Session("norvi-rm-absent-")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_the_first_page_of_no_root(self):
        want = dict(FIXED, action="list", status="ABSENT", view_revision=None, total=0, offset=0, limit=20,
                    next_offset=None, items=[])
        self.assertEqual(self.s.ask(listing()), want)
        self.assertEqual(self.s.ask(listing(20)), refusal("RECOVERED_REQUEST_REFUSED"))
        self.assertEqual(self.s.ask({"action": "read", "recovery_id": DIGEST, "expected_view": DIGEST}),
                         refusal("RECOVERED_VIEW_CHANGED"))
        self.assertFalse(os.path.exists(self.s.root))

    def test_the_request_parser(self):
        # Past the parser, a request on an absent root other than the first page is a changed view.
        self.assertEqual(self.s.ask(listing(1124, DIGEST)), refusal("RECOVERED_VIEW_CHANGED"))
        refused = [
            listing(1125, DIGEST), listing(-1, DIGEST), listing(1.5, DIGEST), listing("0"),
            {"action": "list", "offset": 0, "expected_view": None},
            {"action": "list", "offset": 0, "expected_view": None, "selector": {}},
            dict(listing(), extra=1),
            listing(0, "D" * 64), listing(0, "d" * 63),
            {"action": "read", "recovery_id": DIGEST, "expected_view": DIGEST, "pad": "x" * 4100},
            {"action": "export", "recovery_id": DIGEST, "expected_view": DIGEST, "part": "PDF"},
            {"action": "export", "recovery_id": DIGEST, "expected_view": DIGEST,
             "part": {"kind": "ATTACHMENT", "attachment_id": "x"}},
            {"action": "delete"}, {"offset": 0}, [], "list", None,
        ]
        for request in refused:
            self.assertEqual(self.s.ask(request), refusal("RECOVERED_REQUEST_REFUSED"), request)


class RootTest(unittest.TestCase):
    """45 recovered items: 25 drafts for the Tarve, 10 Gmail reply drafts, 10 written messages whose every text is
    "hello" and whose every second message carries one attachment of two bytes."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session("norvi-rm-root-", tarve=25, native=10, outgoing=10, text="hello", attachment_bytes=2)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def first(self):
        page = self.s.ask(listing())
        self.assertEqual(page["status"], "READY")
        return page

    def all_items(self, view):
        items = []
        for offset in (0, 20, 40):
            items += self.s.ask(listing(offset, view))["items"]
        return items

    def test_pages_of_twenty(self):
        page = self.first()
        view = page["view_revision"]
        self.assertEqual((page["total"], len(page["items"]), page["next_offset"]), (45, 20, 20))
        for key, value in FIXED.items():
            self.assertEqual(page[key], value)
        last = self.s.ask(listing(40, view))
        self.assertEqual((len(last["items"]), last["next_offset"]), (5, None))
        end = self.s.ask(listing(45, view))
        self.assertEqual((end["status"], end["items"], end["next_offset"]), ("READY", [], None))
        self.assertEqual(self.s.ask(listing(46, view)), refusal("RECOVERED_REQUEST_REFUSED"))
        ids = [i["recovery_id"] for i in self.all_items(view)]
        self.assertEqual(len(set(ids)), 45)

    def test_rows_carry_what_tells_them_apart(self):
        # Beside the manifest's four members: the subject, the other party and the date, from each item's data.
        items = self.all_items(self.first()["view_revision"])
        by_variant = {}
        for i in items:
            by_variant.setdefault(i["variant"], []).append(i)
        tarve = by_variant["TARVE_REPLY"]
        self.assertEqual(sorted(i["subject"] for i in tarve), sorted("Antwort %d" % n for n in range(25)))
        for i in tarve:
            self.assertEqual((i["party"], i["others"], i["written_at"], i["received_at"], i["source_state"]),
                             ("Zo\u00eb <sender@example.com>", 0, None, None, "UNSENT"))
        for i in by_variant["NATIVE_GMAIL_REPLY"]:
            self.assertEqual((i["subject"], i["party"], i["written_at"], i["received_at"]),
                             ("Re: Gr\u00fc\u00dfe", "sender@example.com", None, "Mon, 1 Jan 2024 10:00:00 +0000"))
        written = sorted(by_variant["OUTGOING_AUTHORED"], key=lambda i: i["written_at"])
        self.assertEqual([i["subject"] for i in written], ["Nachricht %d \u2713" % n for n in range(10)])
        self.assertEqual([i["party"] for i in written],
                         ["zoe@example.com" if n % 3 == 1 else "friend%d@example.com" % n for n in range(10)])
        self.assertEqual({i["others"] for i in written} | {i["received_at"] for i in written}, {0, None})
        self.assertEqual([i["source_state"] for i in written],
                         ["PREPARED", "SENDING", "SENT", "UNKNOWN", "ABANDONED"] * 2)
        self.assertEqual(len({i["written_at"] for i in written}), 10)

    def test_reads_and_exports_leave_the_root_as_it_was(self):
        before = tree(self.s.root)
        view = self.first()["view_revision"]
        items = self.all_items(view)
        tarve = next(i for i in items if i["variant"] == "TARVE_REPLY")
        written = [i for i in items if i["variant"] == "OUTGOING_AUTHORED"]

        r = self.s.ask({"action": "read", "recovery_id": tarve["recovery_id"], "expected_view": view})
        self.assertEqual(r["view_revision"], view)
        item = r["item"]
        self.assertEqual(len(item["historical_to"]), 1)
        self.assertEqual((item["historical_cc"], item["historical_bcc"], item["saved_preview_text"],
                          item["attachments"], item["eml_available"]), ([], [], None, [], False))
        self.assertEqual(item["authored_text"], "hello")

        # TEXT: exactly the five bytes, in a private exports folder made by the first export.
        self.assertFalse(os.path.exists(self.s.exports))
        e = self.s.ask({"action": "export", "recovery_id": tarve["recovery_id"], "expected_view": view, "part": "TEXT"})
        artifact = e["artifact"]
        self.assertRegex(artifact["filename"], r"^recovered-mail-[0-9a-f]{32}\.txt$")
        with open(os.path.join(self.s.exports, artifact["filename"]), "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertEqual((artifact["bytes"], artifact["sha256"], artifact["location"]),
                         (5, hashlib.sha256(b"hello").hexdigest(), "NORVI_LOCAL_RECOVERY_EXPORTS"))
        self.assertEqual(e["exports_folder"], self.s.exports)
        self.assertEqual(stat.S_IMODE(os.stat(self.s.exports).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.s.exports, artifact["filename"])).st_mode), 0o600)

        j = self.s.ask({"action": "export", "recovery_id": tarve["recovery_id"], "expected_view": view,
                        "part": "AUTHORED_JSON"})["artifact"]
        with open(os.path.join(self.s.exports, j["filename"]), "rb") as f:
            body = f.read()
        self.assertTrue(body.startswith(b'{"active_conversion_available":false,') and body.endswith(b"}\n"), body)
        self.assertEqual(json.loads(body)["variant"], "TARVE_REPLY")
        self.assertEqual(self.s.ask({"action": "export", "recovery_id": tarve["recovery_id"], "expected_view": view,
                                     "part": "EML"}), refusal("RECOVERED_REQUEST_REFUSED"))

        # A written message with its attachment: the view id is the digest python computes; the export holds
        # the two bytes; its message file exports too.
        with_file = None
        for w in written:
            read = self.s.ask({"action": "read", "recovery_id": w["recovery_id"], "expected_view": view})["item"]
            if read["attachments"]:
                with_file = read
                break
        self.assertIsNotNone(with_file)
        self.assertTrue(with_file["eml_available"])
        a = with_file["attachments"][0]
        want_id = hashlib.sha256(("NORVI_RECOVERED_ATTACHMENT_VIEW_V1|%s|0|%s" % (
            with_file["recovery_id"], a["sha256"])).encode()).hexdigest()
        self.assertEqual((a["attachment_id"], a["bytes"]), (want_id, 2))
        b = self.s.ask({"action": "export", "recovery_id": with_file["recovery_id"], "expected_view": view,
                        "part": {"kind": "ATTACHMENT", "attachment_id": want_id}})["artifact"]
        self.assertRegex(b["filename"], r"\.bin$")
        with open(os.path.join(self.s.exports, b["filename"]), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), a["sha256"])
        self.assertEqual(b["bytes"], 2)
        self.assertEqual(self.s.ask({"action": "export", "recovery_id": with_file["recovery_id"],
                                     "expected_view": view, "part": {"kind": "ATTACHMENT", "attachment_id": DIGEST}}),
                         refusal("RECOVERED_REQUEST_REFUSED"))
        m = self.s.ask({"action": "export", "recovery_id": with_file["recovery_id"], "expected_view": view,
                        "part": "EML"})["artifact"]
        self.assertRegex(m["filename"], r"\.eml$")

        # An unknown id fails in the item reader.
        self.assertEqual(self.s.ask({"action": "read", "recovery_id": DIGEST, "expected_view": view}),
                         refusal("RECOVERED_CUSTODY_HELD"))
        self.assertEqual(tree(self.s.root), before)
        self.assertEqual(self.first()["view_revision"], view)


def follow(command):
    """A told command pasted into bash as it is told."""
    out = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, (command, out.stdout, out.stderr)


class StoreEntryTest(unittest.TestCase):
    """A file or folder of the recovered mail's own store that is not as Norvi keeps it, after a finished move: the
    refusal names it with the command that mends it, whether it stood there at the start or came while Norvi runs,
    and the command followed, the mail the move recovered reads again in the same run."""

    def lock_fifo(self, s):
        lock = os.path.join(s.root, ".outgoing.lock")
        os.remove(lock)
        os.mkfifo(lock, 0o600)
        return lock

    def lock_link(self, s):
        lock = os.path.join(s.root, ".outgoing.lock")
        os.remove(lock)
        os.symlink(os.path.join(s.home.home, "notes.txt"), lock)
        return lock

    def lock_folder(self, s):
        lock = os.path.join(s.root, ".outgoing.lock")
        os.remove(lock)
        os.mkdir(lock, 0o700)
        with open(os.path.join(lock, "kept.txt"), "w") as f:
            f.write("kept")
        return lock

    def root_link(self, s):
        # The folder moved aside by hand and linked back under its own name.
        moved = s.root + "-moved"
        os.rename(s.root, moved)
        os.symlink(moved, s.root)
        return s.root

    def test_each_entry_is_told_and_the_told_command_brings_the_mail_back(self):
        for change in (self.lock_fifo, self.lock_link, self.lock_folder, self.root_link):
            for at_start in (True, False):
                with self.subTest(change=change.__name__, at_start=at_start):
                    s = Session("norvi-rm-entry-", moved=True, tarve=3)
                    try:
                        with open(os.path.join(s.home.home, "notes.txt"), "w") as f:
                            f.write("the owner's notes\n")
                        before = s.ask(listing())
                        self.assertEqual(before.get("total"), 3, before)
                        if at_start:
                            s.door.close()
                            entry = change(s)
                            s.door = s.home.door()
                        else:
                            entry = change(s)
                        told = s.ask(listing())
                        self.assertEqual((told.get("ok"), told.get("code"), told.get("entry")),
                                         (False, "RECOVERED_CUSTODY_HELD", entry), told)
                        self.assertIsInstance(told.get("mend"), str, told)
                        follow(told["mend"])
                        again = s.ask(listing())
                        if again.get("ok") is not True and change == self.root_link:
                            # The link alone set aside, what it led to stays where it is: told by the folder's name,
                            # put back by the owner's own hand, as the words say.
                            self.assertEqual((again.get("code"), again.get("entry")), ("RECOVERED_CUSTODY_HELD", entry),
                                             again)
                            self.assertNotEqual(again.get("status"), "ABSENT", again)
                            os.rename(s.root + "-moved", s.root)
                            again = s.ask(listing())
                        self.assertEqual((again.get("status"), again.get("total")), ("READY", 3), again)
                        self.assertEqual([i["recovery_id"] for i in again["items"]],
                                         [i["recovery_id"] for i in before["items"]])
                        with open(os.path.join(s.home.home, "notes.txt")) as f:
                            self.assertEqual(f.read(), "the owner's notes\n")
                    finally:
                        s.close()

    def test_the_folder_gone_after_a_move_that_recovered_mail_is_told_never_read_as_none_recovered(self):
        s = Session("norvi-rm-gone-", moved=True, tarve=2)
        try:
            self.assertEqual(s.ask(listing()).get("total"), 2)
            shutil.rmtree(s.root)
            for _ in range(2):
                gone = s.ask(listing())
                self.assertEqual((gone.get("ok"), gone.get("code"), gone.get("entry")),
                                 (False, "RECOVERED_CUSTODY_HELD", s.root), gone)
                s.door.close()
                s.door = s.home.door()
        finally:
            s.close()


class ChangeTest(unittest.TestCase):
    def setUp(self):
        self.s = Session("norvi-rm-change-", moved=True, tarve=3)

    def tearDown(self):
        self.s.close()

    def test_a_touched_ledger_changes_the_view(self):
        page = self.s.ask(listing())
        ledger = os.path.join(self.s.root, "11111111111111111111111111111111.json")
        with open(ledger, "rb") as f:
            data = f.read()
        time.sleep(0.01)
        with open(ledger, "r+b") as f:
            f.write(data)
        request = {"action": "read", "recovery_id": page["items"][0]["recovery_id"],
                   "expected_view": page["view_revision"]}
        self.assertEqual(self.s.ask(request), refusal("RECOVERED_VIEW_CHANGED"))
        fresh = self.s.ask(listing())
        self.assertNotEqual(fresh["view_revision"], page["view_revision"])

    def use_everything(self, label):
        """A fresh list, an item read and an export all work."""
        page = self.s.ask(listing())
        self.assertEqual((page.get("status"), page.get("total")), ("READY", 3), (label, page))
        for item in page["items"]:
            request = {"recovery_id": item["recovery_id"], "expected_view": page["view_revision"]}
            read = self.s.ask(dict(request, action="read"))
            self.assertTrue(read.get("ok"), (label, read))
            export = self.s.ask(dict(request, action="export", part="TEXT"))
            self.assertTrue(export.get("ok"), (label, export))
        return page

    def test_owner_actions_that_keep_the_bytes_keep_the_mail(self):
        data = sorted(os.path.join(self.s.root, n) for n in os.listdir(self.s.root) if n.startswith("b"))
        self.assertEqual(len(data), 3)
        aside = os.path.join(self.s.home.data, "aside")

        def move_away_and_back(path):
            os.rename(path, aside)
            os.rename(aside, path)

        def restore_from_backup(path):
            with open(path, "rb") as f:
                saved = f.read()
            os.unlink(path)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, saved)
            os.close(fd)

        def private_again(path):
            for base, dirs, files in os.walk(os.path.join(self.s.home.home, ".local", "share")):
                for name in dirs + files:
                    full = os.path.join(base, name)
                    if not os.path.islink(full):
                        os.chmod(full, stat.S_IMODE(os.lstat(full).st_mode) & ~0o077)

        actions = [("touch", touch), ("chmod 600", lambda p: os.chmod(p, 0o600)),
                   ("move away and back", move_away_and_back), ("backup restored", restore_from_backup),
                   ("chmod -R go-rwx", private_again)]
        view = self.use_everything("before")["view_revision"]
        for label, action in actions:
            for path in data:
                action(path)
            if label == "touch":
                # A page still holding the old view is told to refresh; the fresh view then works.
                stale = {"action": "read", "recovery_id": self.s.ask(listing())["items"][0]["recovery_id"],
                         "expected_view": view}
                self.assertEqual(self.s.ask(stale), refusal("RECOVERED_VIEW_CHANGED"), label)
            view = self.use_everything(label)["view_revision"]
            # Followed once: the next list finds the same view.
            self.assertEqual(self.s.ask(listing())["view_revision"], view, label)
        # The whole folder replaced by a copy of itself (cp -a: a new folder, new inodes, the same bytes): the
        # header follows it, and everything reads where it now lies.
        copy = self.s.root + ".copy"
        subprocess.run(["cp", "-a", self.s.root, copy], check=True)
        shutil.rmtree(self.s.root)
        os.rename(copy, self.s.root)
        data = sorted(os.path.join(self.s.root, n) for n in os.listdir(self.s.root) if n.startswith("b"))
        view = self.use_everything("folder copied")["view_revision"]
        self.assertEqual(self.s.ask(listing())["view_revision"], view)
        with open(os.path.join(self.s.root, "00000000000000000000000000000000.json")) as f:
            self.assertEqual(json.load(f)["inode"], os.lstat(self.s.root).st_ino)

        # One changed byte (size and times kept) is still held by every request, again and again.
        first = self.s.ask(listing())["items"][0]["recovery_id"]
        with open(data[0], "rb") as f:
            body = bytearray(f.read())
        st = os.stat(data[0])
        body[len(body) // 2] ^= 0x01
        with open(data[0], "r+b") as f:
            f.write(body)
        os.utime(data[0], ns=(st.st_atime_ns, st.st_mtime_ns))
        ledger = os.path.join(self.s.root, "11111111111111111111111111111111.json")
        with open(ledger, "rb") as f:
            recorded = f.read()
        request = {"action": "read", "recovery_id": first, "expected_view": view}
        for _ in range(2):
            for r in (listing(), request):
                self.assertEqual(self.s.ask(r), refusal("RECOVERED_CUSTODY_HELD"))
        with open(ledger, "rb") as f:
            self.assertEqual(f.read(), recorded)

    def test_the_finished_store_of_another_move_is_not_followed(self):
        # Another copy of the same home, moved on its own: a finished store under the same owner key, of another job.
        other = Session("norvi-rm-other-", moved=True, complete=False, tarve=2)
        try:
            other.door.close(timeout=300)
            header = os.path.join(self.s.root, "00000000000000000000000000000000.json")
            page = self.s.ask(listing())
            self.assertEqual((page["status"], page["total"]), ("READY", 3))
            shutil.rmtree(self.s.root)
            subprocess.run(["cp", "-a", other.root, self.s.root], check=True)
            with open(header, "rb") as f:
                theirs = f.read()
            request = {"action": "read", "recovery_id": page["items"][0]["recovery_id"],
                       "expected_view": page["view_revision"]}
            for r in (listing(), request, listing()):
                self.assertEqual(self.s.ask(r), refusal("RECOVERED_CUSTODY_HELD"), r)
            with open(header, "rb") as f:
                self.assertEqual(f.read(), theirs)
            # The next start refuses it the same way, and leaves it as it is too.
            self.s.door.close()
            self.s.door = self.s.home.door()
            self.assertEqual(self.s.ask(listing()), refusal("RECOVERED_CUSTODY_HELD"))
            err = self.s.door.close()
            self.assertIn("Recovered mail is held: MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH\n", err)
            with open(header, "rb") as f:
                self.assertEqual(f.read(), theirs)
        finally:
            other.close()

    def test_an_exports_folder_that_links_into_the_root_is_refused(self):
        page = self.s.ask(listing())
        os.symlink(self.s.root, self.s.exports)
        before = tree(self.s.root)
        request = {"action": "export", "recovery_id": page["items"][0]["recovery_id"],
                   "expected_view": page["view_revision"], "part": "TEXT"}
        self.assertEqual(self.s.ask(request), refusal("RECOVERED_CUSTODY_HELD"))
        self.assertEqual(tree(self.s.root), before)
        self.assertTrue(os.path.islink(self.s.exports))


class EmptyTest(unittest.TestCase):
    def test_a_root_without_committed_items(self):
        s = Session("norvi-rm-empty-", tarve=0)
        try:
            self.assertEqual(s.receipt["result"]["outcome"], "ABSENT")
            page = s.ask(listing())
            self.assertEqual((page["status"], page["total"], page["items"], page["next_offset"]),
                             ("EMPTY", 0, [], None))
            self.assertRegex(page["view_revision"], r"^[0-9a-f]{64}$")
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main()
