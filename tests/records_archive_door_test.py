"""The records archive commands through the test door: the bounds checked before any child, the store and the
resource tree, the real reader over fixture stores, and fake readers (one small tree and manifest each) for the
output cap, the exit status, the deadline, grandchildren and the fixed command line."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import records_rig as rig
from door_client import Door

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"

WINDOW = "RECORDS is available only in the main Norvi window."
PAGE_LIMIT = "Invalid RECORDS index page limit."
BOUNDED = "Invalid bounded RECORDS read."
UNAVAILABLE = "RECORDS archive is unavailable. Configure an existing finalized local store."
TIMED_OUT = "RECORDS read timed out or failed."
OUTPUT_TIMED_OUT = "RECORDS reader output timed out or failed."
TOO_LARGE = "RECORDS index exceeds the bounded reader limit."
HELD = "RECORDS archive integrity or availability check held."
INVALID = "Invalid RECORDS reader result."

ID = rig.conversation_id(1)

# A fake reader: notes that it ran, then does what `body` says.
FAKE = """import json, os, subprocess, sys, time
with open({mark!r}, "a") as f:
    f.write("ran\\n")
{body}
"""


def catalog(door, window="main"):
    return door.call("norvi_local_records_catalog", {}, window)[1]


def listing(door, limit=100, after=None, window="main"):
    return door.call("norvi_local_records_list", {"limit": limit, "after": after}, window)[1]


def read(door, conversation_id=ID, offset=0, limit=64, window="main"):
    return door.call("norvi_local_records_read", {"conversationId": conversation_id, "offset": offset,
                                                  "limit": limit}, window)[1]


def file_state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_mtime_ns, st.st_size


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="norvi-archive-")
        os.chmod(self.work, 0o755)
        self.store = os.path.join(self.work, "store")
        self.mark = os.path.join(self.work, "ran")
        self.doors, self.trees = [], []

    def tearDown(self):
        for d in self.doors:
            self.assertEqual(d.close(), "")
        for t in self.trees:
            t.remove()
        shutil.rmtree(self.work, ignore_errors=True)

    def door(self, tree=None, store=None, env=None):
        e = {"NORVI_LOCAL_RECORDS_STORE": store if store is not None else self.store}
        e.update(env or {})
        d = Door(DOOR, env=e, options=tree.door_options() if tree else ())
        self.doors.append(d)
        return d

    def fake(self, body):
        t = rig.Tree({"records_store.py": FAKE.format(mark=self.mark, body=body), "records_upgrade.py": "\n"})
        self.trees.append(t)
        return t

    def ran(self):
        return os.path.exists(self.mark)

    # ---- Bounds, window and store, before any child ----

    def test_bounds_and_window_are_refused_before_any_child(self):
        rig.make_store(self.store, rig.sample_conversations(2))
        d = self.door(self.fake("print('{}')"))
        bad_ids = ["recc1-" + "A" * 64, "recc1-" + "a" * 63, "recc1-" + "a" * 65, "recc2-" + "a" * 64,
                   "RECC1-" + "a" * 64, "recc1-" + "g" * 64, "recc1_" + "a" * 64]
        cases = [(listing(d, 0), PAGE_LIMIT), (listing(d, 101), PAGE_LIMIT)]
        cases += [(listing(d, 10, bad), BOUNDED) for bad in bad_ids]
        cases += [(read(d, bad), BOUNDED) for bad in bad_ids]
        cases += [(read(d, ID, 20971521, 4), BOUNDED), (read(d, ID, 0, 3), BOUNDED), (read(d, ID, 0, 262145), BOUNDED)]
        cases += [(catalog(d, "aux"), WINDOW), (listing(d, 10, None, "aux"), WINDOW), (read(d, window="aux"), WINDOW)]
        for got, text in cases:
            self.assertEqual(got, ("rejected", text))
        self.assertFalse(self.ran(), "no child for a refused question")
        self.assertEqual(read(d, ID, 20971520, 4), ("resolved", {}))
        self.assertEqual(listing(d, 1), ("resolved", {}))
        self.assertEqual(listing(d, 100, "recc1-" + "f" * 64), ("resolved", {}))
        self.assertTrue(self.ran())

    def test_without_a_store_every_command_says_unavailable(self):
        os.makedirs(self.store)
        d = self.door(self.fake("print('{}')"))
        for got in (catalog(d), listing(d, 10), read(d)):
            self.assertEqual(got, ("rejected", UNAVAILABLE))
        self.assertFalse(self.ran())

    def test_a_relative_store_setting_is_ignored(self):
        d = self.door(store="relative/store")
        lite_records = os.path.join(d.home, ".local/share", rig.LITE_APP_ID, "local-records-v1")
        self.assertEqual(catalog(d), ("rejected", UNAVAILABLE))
        rig.make_store(lite_records, rig.sample_conversations(3))
        kind, value = catalog(d)
        self.assertEqual(kind, "resolved")
        self.assertEqual(len(value["conversations"]), 3)

    def test_a_body_that_does_not_complete_answers_with_the_task_failure_text(self):
        rig.make_store(self.store, [])
        for command, text in (("norvi_local_records_catalog", "Record read failed."),
                              ("norvi_local_records_list", "RECORDS index read failed."),
                              ("norvi_local_records_read", "Record read failed.")):
            with self.subTest(command):
                d = Door(DOOR, env={"NORVI_LOCAL_RECORDS_STORE": self.store}, options=["--fault-in", command])
                self.doors.append(d)
                args = {"catalog": {}, "list": {"limit": 10, "after": None},
                        "read": {"conversationId": ID, "offset": 0, "limit": 4}}[command.rsplit("_", 1)[1]]
                self.assertEqual(d.call(command, args)[1], ("rejected", text))

    def test_resource_tree_refusals_reach_the_page_unchanged(self):
        rig.make_store(self.store, rig.sample_conversations(1))
        t = self.fake("print('{}')")
        with open(os.path.join(t.top, "extra.py"), "w") as f:
            f.write("")
        d = self.door(t)
        self.assertEqual(catalog(d), ("rejected", "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"))
        os.unlink(os.path.join(t.top, "extra.py"))
        os.chmod(os.path.join(t.top, "records_store.py"), 0o664)
        self.assertEqual(catalog(d), ("rejected", "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"))
        os.chmod(os.path.join(t.top, "records_store.py"), 0o644)
        with open(os.path.join(t.top, "records_store.py"), "a") as f:
            f.write("#")
        self.assertEqual(catalog(d), ("rejected", "TWIN_TYPED_RESOURCE_BYTES_CHANGED"))
        self.assertFalse(self.ran())

    # ---- Fake readers ----

    def test_reader_output_and_exit_status(self):
        rig.make_store(self.store, [])
        two_mib = 2097152
        cases = [
            ("sys.stdout.write('\"' + 'a' * %d + '\"')" % (two_mib - 2), ("resolved", "a" * (two_mib - 2))),
            ("sys.stdout.write('\"' + 'a' * %d + '\"')" % (two_mib - 1), ("rejected", TOO_LARGE)),
            ("sys.stdout.write('x' * %d)\nsys.exit(1)" % (two_mib + 10), ("rejected", TOO_LARGE)),
            ("print('{\"conversations\": []}')\nsys.exit(1)", ("rejected", HELD)),
            ("os.kill(os.getpid(), 9)", ("rejected", HELD)),
            ("print('\"just text\"')", ("resolved", "just text")),
            ("print('42')", ("resolved", 42)),
            ("print('{} {}')", ("rejected", INVALID)),
            ("print('')", ("rejected", INVALID)),
            ("print('[' * 100000 + ']' * 100000)", ("rejected", INVALID)),
        ]
        for body, want in cases:
            with self.subTest(body[:50]):
                d = self.door(self.fake(body))
                self.assertEqual(catalog(d), want)

    def test_command_line_environment_folder_and_group(self):
        rig.make_store(self.store, [])
        body = ("cmd = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]\n"
                "env = open('/proc/self/environ', 'rb').read().split(b'\\0')[:-1]\n"
                "print(json.dumps({'argv': [a.decode() for a in cmd], 'env': [e.decode() for e in env],"
                " 'cwd': os.getcwd(), 'pgid_is_pid': os.getpgid(0) == os.getpid()}))")
        t = self.fake(body)
        d = self.door(t)
        kind, out = listing(d, 100)
        self.assertEqual(kind, "resolved", out)
        script = os.path.join(t.resources, "local-records/records_store.py")
        self.assertEqual(out["argv"], [os.path.join(t.top, rig.INTERPRETER), "-I", "-B", script, "--store",
                                       self.store, "list", "--limit", "100"])
        self.assertEqual(out["env"], ["PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"])
        self.assertEqual(out["cwd"], "/")
        self.assertTrue(out["pgid_is_pid"])
        kind, out = read(d, ID, 7, 9)
        self.assertEqual(out["argv"][4:], ["--store", self.store, "read", "--conversation-id", ID, "--offset", "7",
                                           "--limit", "9"])
        self.assertEqual(listing(d, 5, ID)[1]["argv"][6:], ["list", "--limit", "5", "--after", ID])

    def test_deadline_and_grandchildren(self):
        """Both take the full 10 seconds, so they run side by side."""
        rig.make_store(self.store, [])
        cases = {
            "sleeps for 11 seconds": ("g = subprocess.Popen(['sleep', '600'])\nopen({pid!r}, 'w').write(str(g.pid))\n"
                                      "time.sleep(11)", TIMED_OUT),
            "exits while its grandchild holds the output": (
                "g = subprocess.Popen(['sleep', '600'])\nopen({pid!r}, 'w').write(str(g.pid))\nprint('{{}}')",
                OUTPUT_TIMED_OUT),
        }
        results = {}

        def run(name, body):
            pid_file = os.path.join(self.work, name.replace(" ", "-"))
            d = self.door(self.fake(body.format(pid=pid_file)))
            started = time.monotonic()
            results[name] = (catalog(d), time.monotonic() - started, pid_file)

        threads = [threading.Thread(target=run, args=(name, body)) for name, (body, _) in cases.items()]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        for name, (_, text) in cases.items():
            with self.subTest(name):
                got, took, pid_file = results[name]
                self.assertEqual(got, ("rejected", text))
                self.assertGreater(took, 9.5)
                # The grandchild sleeps for ten minutes: a wait that ended well before it was ended by the deadline.
                self.assertLess(took, 100)
                with open(pid_file) as f:
                    grandchild = int(f.read())
                self.assertTrue(rig.gone_soon(grandchild), "the group kill reaches the grandchild")

    # ---- The real reader ----

    def test_real_reader_pages_and_reads_slices_without_splitting_characters(self):
        convs = rig.sample_conversations(6, 700)
        mixed = rig.conversation_id("mixed")
        convs.append((mixed, "2026-10-20T08:00:00Z", "a\u00e9\u65e5\U0001F331b\u65e5\U0001F331\u00e9" * 3))
        rig.make_store(self.store, convs)
        before = file_state(os.path.join(self.store, "records.sqlite3"))
        d = self.door()

        kind, cat = catalog(d)
        self.assertEqual(kind, "resolved")
        ids = sorted(c[0] for c in convs)
        self.assertEqual([c["conversation_id"] for c in cat["conversations"]], ids)
        rows = [{"conversation_id": i, "start_utc": s} for i, s, _ in sorted(convs)]
        self.assertEqual(cat["catalog_sha256"], hashlib.sha256(
            json.dumps(rows, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()).hexdigest())
        self.assertEqual((cat["snapshot_id"], cat["captured_at_utc"]), ("snap-1", "2026-10-14T09:30:00Z"))

        paged, after = [], None
        while True:
            kind, page = listing(d, 3, after)
            self.assertEqual(kind, "resolved")
            self.assertLessEqual(len(page["conversations"]), 3)
            paged += page["conversations"]
            if not page["has_more"]:
                break
            after = page["conversations"][-1]["conversation_id"]
        self.assertEqual([{k: r[k] for k in ("conversation_id", "start_utc")} for r in paged], rows)
        self.assertEqual([r["title"][:40] for r in paged], [t[:40] for _, _, t in sorted(convs)])

        data = dict((i, t) for i, _, t in convs)[mixed].encode("utf-8")
        for limit in (4, 5, 6, 7, 64):
            with self.subTest(limit=limit):
                got, offset = b"", 0
                while True:
                    kind, part = read(d, mixed, offset, limit)
                    self.assertEqual(kind, "resolved", part)
                    self.assertEqual(part["offset"], offset)
                    piece = part["text"].encode("utf-8")
                    self.assertEqual(piece, data[part["offset"]:part["end_offset"]])
                    self.assertLessEqual(len(piece), limit)
                    self.assertGreater(len(piece), 0)
                    got += piece
                    offset = part["next_offset"]
                    if part["eof"]:
                        break
                self.assertEqual(got, data)
        kind, part = read(d, mixed, 0, 4)
        self.assertEqual(part["source_pointer"], {"conversation_id": mixed,
                                                  "sha256": hashlib.sha256(data).hexdigest()})
        # An offset inside a character starts at the next one.
        inside = data.index("\u00e9".encode()) + 1
        kind, part = read(d, mixed, inside, 16)
        self.assertEqual(part["offset"], inside + 1)
        self.assertEqual(read(d, mixed, 20971520, 4)[1]["eof"], True)
        self.assertEqual(read(d, rig.conversation_id(999)), ("rejected", HELD))
        self.assertEqual(file_state(os.path.join(self.store, "records.sqlite3")), before,
                         "reading never changes the store")
        self.assertEqual(sorted(os.listdir(self.store)), ["records.sqlite3"])

    def test_real_reader_titles_each_row_by_its_first_line(self):
        long_line = "\u65e5" * 500  # three bytes a character: the first 1,024 bytes end inside one
        cases = [  # (text, title)
            ("Garden lights at dusk\nsecond line", "Garden lights at dusk"),
            ("\n  \t\n   The   dentist,\tat 16:00  \nmore", "The dentist, at 16:00"),
            ("bell\x07 and escape\x1b[31m red", "bell and escape [31m red"),
            ("x" * 80, "x" * 80),
            ("y" * 81, "y" * 79 + "\u2026"),
            ("word " * 30, ("word " * 16).strip() + "\u2026"),
            (long_line, "\u65e5" * 79 + "\u2026"),
            (" " * 2000 + "late words", ""),
            ("", ""),
        ]
        convs = [(rig.conversation_id("title-%d" % n), "2026-10-01T08:00:00Z", text) for n, (text, _) in enumerate(cases)]
        rig.make_store(self.store, convs)
        # A value that is not text at all: listed with no title, refused when read.
        import sqlite3
        odd = rig.conversation_id("not-text")
        db = sqlite3.connect(os.path.join(self.store, "records.sqlite3"))
        db.execute("INSERT INTO conversations VALUES (?, ?, X'FFFE00', ?)", (odd, "2026-10-02T08:00:00Z", "0" * 64))
        db.commit()
        db.close()
        d = self.door()
        kind, page = listing(d, 100)
        self.assertEqual(kind, "resolved", page)
        titles = {r["conversation_id"]: r["title"] for r in page["conversations"]}
        for (conversation_id, _, text), (_, title) in zip(convs, cases):
            with self.subTest(text=text[:30]):
                self.assertEqual(titles[conversation_id], title)
        self.assertEqual(titles[odd], "")
        self.assertEqual(read(d, odd), ("rejected", HELD))
        # The title does not stand in for the text's check: a changed text still lists, and its read is refused.
        db = sqlite3.connect(os.path.join(self.store, "records.sqlite3"))
        db.execute("UPDATE conversations SET text = 'Changed first line' WHERE conversation_id = ?", (convs[0][0],))
        db.commit()
        db.close()
        titles = {r["conversation_id"]: r["title"] for r in listing(d, 100)[1]["conversations"]}
        self.assertEqual(titles[convs[0][0]], "Changed first line")
        self.assertEqual(read(d, convs[0][0]), ("rejected", HELD))

    def test_real_reader_refuses_stores_it_cannot_read(self):
        d = self.door()
        os.makedirs(self.store)
        path = os.path.join(self.store, "records.sqlite3")
        with open(path, "wb") as f:
            f.write(b"not a database" * 100)
        self.assertEqual(catalog(d), ("rejected", HELD))
        os.unlink(path)
        import sqlite3
        sqlite3.connect(path).execute("CREATE TABLE other (x)").connection.commit()
        self.assertEqual(catalog(d), ("rejected", HELD))
        self.assertEqual(listing(d, 10), ("rejected", HELD))
        os.unlink(path)
        convs = rig.sample_conversations(2)
        rig.make_store(self.store, convs)
        db = sqlite3.connect(path)
        db.execute("UPDATE conversations SET text = 'changed' WHERE conversation_id = ?", (convs[0][0],))
        db.commit()
        db.close()
        self.assertEqual(read(d, convs[0][0]), ("rejected", HELD), "a text that fails its digest")
        self.assertEqual(read(d, convs[1][0])[0], "resolved")

    def test_store_folder_names_never_turn_into_uri_parameters(self):
        for name in ("st?mode=rwc", "st#x", "st%3Fmode=rw", "st'; DROP TABLE conversations; --"):
            with self.subTest(name):
                store = os.path.join(self.work, name)
                rig.make_store(store, rig.sample_conversations(2))
                before = file_state(os.path.join(store, "records.sqlite3"))
                d = self.door(store=store)
                kind, value = catalog(d)
                self.assertEqual(kind, "resolved", value)
                self.assertEqual(len(value["conversations"]), 2)
                self.assertEqual(file_state(os.path.join(store, "records.sqlite3")), before)


if __name__ == "__main__":
    unittest.main()
