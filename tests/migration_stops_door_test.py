"""The move's own bookkeeping through the test door: its lock file, its receipt and the record of a finished move,
stops recorded and told again, failures met once or again, a disk that refuses every sync, and what the owner makes
while a move waits. Homes are made by build/tests/free_installation, as in migration_door_test.py."""
import fcntl
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import sys
import time
import unittest

import migration_door_test as mig
from door_client import Door, complete_core, make_socket_file, needs_root, ordinary_user, rig_missing
from migration_door_test import (APP_STATE, LIST_RECOVERED, OWNER_SAVES, PAGE, as_told, bound_any, compact, folder_of,
                                 names_under, page_texts, read_bytes, stop_line, strace_works, tree_state,
                                 write_private)
from migration_entries_door_test import late_ground
from told_commands import follow, given_back, link_aside, moved_aside, owner_chmod, told_command
from told_words_door_test import in_language

CORE_STATUS = ("norvi_core_request", {"request": {"action": "status"}})
# A Free installation whose move carries 7 mail items and 3 settings.
SEVEN_AND_THREE = ("--stores", "--tarve", "2", "--native", "2", "--outgoing", "3")


class MigrationStops(mig.MigrationCase):
    def test_a_held_lease_stops_a_second_start_at_once(self):
        h = self.home()
        os.makedirs(h.lite, mode=0o700)
        lease = os.path.join(h.lite, ".channel-migration-v1.lock")
        fd = os.open(lease, os.O_CREAT | os.O_WRONLY, 0o600)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        began = time.monotonic()
        self.stopped(h, "TWIN_MIGRATION_BUSY")
        self.assertLess(time.monotonic() - began, 10)  # the door's own start-up included; the lease never waits

    def test_recorded_stops_let_start_up_go_on(self):
        # Norvi's data folder replaced by a copy of itself is the folder the move began in (it holds the move's record
        # and the same identity record): the move goes on and finishes (migration_binding_door_test.py tells the
        # cases that truly differ).
        cases = {
            "photos": ("TYPED_STORE_IMPORT_REQUIRED", "RECOVERY_REQUIRED"),
            "route-receipts": ("TYPED_STORE_IMPORT_REQUIRED", "RECOVERY_REQUIRED"),
            "free removed": ("SOURCE_CHANNEL_UNAVAILABLE", "RECOVERY_REQUIRED"),
            "lite replaced": (None, "COMPLETE"),
        }
        for case, (reason, status) in cases.items():
            with self.subTest(case):
                h = self.home("--outgoing", "2")
                if case == "photos":
                    os.mkdir(os.path.join(h.free, "photos"), 0o700)
                    write_private(os.path.join(h.free, "photos", "p.jpg"), b"jpg")
                elif case == "route-receipts":
                    folder = os.path.join(h.state, "velko-norvi", "free", "route-receipts")
                    os.makedirs(folder, mode=0o700)
                    with open(os.path.join(folder, "r1.json"), "w") as f:
                        f.write("{}")
                else:
                    # An unfinished run first: the free outgoing journal's lock held, so the mail job stops.
                    self.unfinished_run(h)
                    if case == "free removed":
                        shutil.rmtree(h.free)
                    else:
                        copy = h.lite + ".copy"
                        shutil.copytree(h.lite, copy, symlinks=True)
                        shutil.rmtree(h.lite)
                        os.rename(copy, h.lite)
                        os.chmod(h.lite, 0o700)
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual((receipt["status"], receipt.get("recovery_reason")), (status, reason))

    def test_a_move_under_way_that_found_the_free_folder_gone_goes_on_once_it_is_back(self):
        """A move under way (the Free outgoing journal busy at its first start), then one start that does not find the
        Free edition's data folder where it began: the folder moved away for a while, or Norvi's data folder moved to
        another disk and reached by XDG_DATA_HOME, as a stop for a link there tells. That start records the folder as
        gone; with the folder back (or the variable unset and Norvi's folder put back), the next start finishes the
        move with every mail item."""
        for case in ("the Free folder moved away", "Norvi's data folder reached by XDG_DATA_HOME"):
            with self.subTest(case):
                h = self.home("--outgoing", "3", "--native", "2")
                self.unfinished_run(h)
                elsewhere = tempfile.mkdtemp(prefix="norvi-elsewhere-")
                self.addCleanup(shutil.rmtree, elsewhere, True)
                env = None
                if case == "the Free folder moved away":
                    away, back = h.free, os.path.join(elsewhere, os.path.basename(h.free))
                else:
                    away, back = h.lite, os.path.join(elsewhere, os.path.basename(h.lite))
                    env = {"XDG_DATA_HOME": elsewhere}
                os.rename(away, back)
                self.started(h, env=env)
                self.assertEqual((self.app_state["migration"]["outcome"], self.app_state["migration"]["reason"]),
                                 ("STOPPED", "SOURCE_CHANNEL_UNAVAILABLE"), self.app_state)
                os.rename(back, away)
                self.started(h)
                migration = self.app_state["migration"]
                self.assertEqual((migration["outcome"], migration.get("mail_items")), ("MOVED", 5), migration)

    def test_norvis_data_folder_linked_back_while_a_move_is_under_way_is_never_told_with_a_variable_that_hides_free(
            self):
        """A move under way, then Norvi's data folder moved to another folder and linked back in its place: the stop
        for the link, and once the told command set the link aside, the stop for the link set aside, never tell
        XDG_DATA_HOME (which would hide the Free edition's folder beside the link, and the move would not go on);
        each followed as told (the link set aside, the folder put back by the owner's own hand), the move finishes
        with every mail item."""
        h = self.home("--outgoing", "3", "--native", "2")
        self.unfinished_run(h)
        elsewhere = tempfile.mkdtemp(prefix="norvi-elsewhere-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        moved = os.path.join(elsewhere, os.path.basename(h.lite))
        os.rename(h.lite, moved)
        os.symlink(moved, h.lite)
        lines = []
        for _ in range(4):
            answers, err, rc = h.start(commands=(APP_STATE,))
            if rc == 0:
                break
            lines.append(stop_line(err))
            put_back = re.search(r"put it back yourself: move (.+?) to (.+?), then start Norvi again", lines[-1])
            if put_back:
                os.rename(shlex.split(put_back.group(1))[0], shlex.split(put_back.group(2))[0])
                continue
            command, admin = told_command(lines[-1])
            self.assertIsNotNone(command, lines[-1])
            self.assertEqual(follow(command, admin, None).returncode, 0, command)
        self.assertEqual([line for line in lines if "XDG_DATA_HOME" in line], [], lines)
        migration = answers[0][1]["migration"]
        self.assertEqual((migration["outcome"], migration.get("mail_items")), ("MOVED", 5), (migration, lines))

    def test_a_failure_that_comes_back_at_the_next_start_is_told_as_a_stop_there(self):
        """Failures the owner has no words of their own to act on: the records component's tree changed (its
        preflight refuses), and a Free records store the component cannot read (its database cut in half). The
        first start that meets one may say the move goes on next time: the next start might finish. The next start
        that meets it again tells it as a stop, the page asking for help with the details (the code, the Free
        folder), never that the move goes on; and so at every start while it lasts. Mended, the move finishes."""
        resources = self.resources_copy()
        extra = os.path.join(resources, "local-records", "extra.py")

        def cut_records(h):
            store = os.path.join(h.free, "local-records-v1", "records.sqlite3")
            data = read_bytes(store)
            with open(store, "r+b") as f:
                f.truncate(len(data) // 2)

        cases = {
            "the records component's tree changed": (lambda h: open(extra, "w").close(), lambda h: os.remove(extra),
                                                     "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"),
            "a Free records store cut in half": (cut_records, None, "TYPED_STORE_IMPORT_REQUIRED"),
        }
        for case, (cause, mend, reason) in cases.items():
            with self.subTest(case):
                h = self.home("--records", "2", "--outgoing", "2")
                cause(h)
                told = []
                for _ in range(3):
                    self.started(h, options=["--resources", resources])
                    told.append(self.app_state["migration"])
                first, *again = told
                self.assertEqual((first["outcome"], first["reason"], first["owner_can_fix"]),
                                 ("UNFINISHED", reason, False), first)
                self.assertNotIn("repeated", first)
                for later in again:
                    self.assertEqual(later, as_told(h, dict(first, outcome="STOPPED", repeated=True)))
                lines = page_texts(again[0])
                self.assertNotIn(PAGE["UNFINISHED"][1], lines["texts"])
                self.assertIn(PAGE["AGAIN"]["help"], lines["texts"])
                self.assertEqual(lines["details"], [reason])
                if mend is not None:
                    mend(h)
                    self.started(h, options=["--resources", resources])
                    self.assertEqual(self.app_state["migration"]["outcome"], "MOVED")

    def test_a_failure_is_told_as_come_back_only_when_the_start_just_before_met_it(self):
        """Two failures the owner has no words of their own to act on, met in turn: the records component's tree
        with a file too many (A), then with a byte changed (B), then A again. Each start knows only what the start
        just before it met, so none of the three is "the same as last time"; A met once more at the next start is."""
        resources = self.resources_copy()
        extra = os.path.join(resources, "local-records", "extra.py")
        script = os.path.join(resources, "local-records", "records_upgrade.py")
        original = read_bytes(script)

        def a():
            with open(script, "wb") as f:
                f.write(original)
            open(extra, "w").close()

        def b():
            os.remove(extra)
            with open(script, "wb") as f:
                f.write(original[:-1] + bytes([original[-1] ^ 1]))

        h = self.home("--records", "2", "--outgoing", "2")
        told = []
        for cause, reason in [(a, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"), (b, "TWIN_TYPED_RESOURCE_BYTES_CHANGED"),
                              (a, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"), (a, "TWIN_TYPED_RESOURCE_EXTRA_ENTRY")]:
            cause()
            self.started(h, options=["--resources", resources])
            told.append(self.app_state["migration"])
            self.assertEqual(told[-1]["reason"], reason, told[-1])
        self.assertEqual([(t["outcome"], t.get("repeated", False)) for t in told],
                         [("UNFINISHED", False)] * 3 + [("STOPPED", True)], told)

    def test_a_lease_that_cannot_be_taken_tells_the_move_from_its_receipt_and_start_up_goes_on(self):
        """The move's lock file cannot be synced (a failing disk; a failure to create or lock it is told alike), so
        no command of the owner's mends it. Where a move has a receipt to go on from, every start answers app_state
        from that receipt, naming Norvi's lock file, never the Free folder: the first that meets the failure may say
        the move goes on next time; the next that meets it again tells a stop that needs help. Where the failure
        cannot be kept for the next start to see, it is a stop at once. Mended, the move finishes and the kept
        failure is gone, and so are the temporaries that a write of each of the move's records seen meanwhile (the
        kept failure among them) leaves when its start is cut short. Without a receipt (a first move) start-up
        stops, as anything made here meanwhile would keep the move out for good."""
        kept_name = "migrated-from-free.lease-failed"
        lock = ".channel-migration-v1.lock"

        cases = {
            "the failure kept": (lambda h: None, ["UNFINISHED", "STOPPED", "STOPPED"]),
            "the failure cannot be kept": (lambda h: os.mkdir(os.path.join(h.lite, kept_name), 0o700),
                                           ["STOPPED", "STOPPED", "STOPPED"]),
        }
        for case, (unkeepable, outcomes) in cases.items():
            with self.subTest(case):
                h = self.home("--records", "2", "--outgoing", "2")
                before = self.unfinished_run(h)
                unkeepable(h)
                free_before = tree_state(h.free)
                told = []
                journal = set()
                for _ in outcomes:
                    answers, err, rc = self.start_failing(h, "fsync", "EIO", ["/" + lock])
                    self.assertEqual((rc, answers[0][0]), (0, "resolved"), err)
                    told.append(answers[0][1]["migration"])
                    journal |= {n for n in os.listdir(h.lite) if n.startswith("migrated-from-free.")
                                and os.path.isfile(os.path.join(h.lite, n))}
                # Read, never written: the receipt and the Free folder are as the run before left them.
                self.assertEqual(h.read_receipt(), before)
                self.assertEqual(tree_state(h.free), free_before)
                self.assertEqual([t["outcome"] for t in told], outcomes, told)
                for t in told:
                    self.assertEqual((t["reason"], t["entry"], t["owner_can_fix"], t["recovery_required"]),
                                     ("TWIN_MIGRATION_LEASE_UNSAFE", None, False, False), t)
                    self.assertEqual(t["lock_file"], os.path.join(h.lite, lock), t)
                    self.assertNotIn("free_folder", t)
                    lines = page_texts(t)
                    self.assertEqual(PAGE["AGAIN"]["help"] in lines["texts"], t["outcome"] == "STOPPED", lines)
                    self.assertEqual(PAGE["UNFINISHED"][1] in lines["texts"], t["outcome"] == "UNFINISHED", lines)
                    self.assertEqual(lines["details"], ["TWIN_MIGRATION_LEASE_UNSAFE", os.path.join(h.lite, lock)]
                                     if t["outcome"] == "STOPPED" else None)
                    self.assertNotIn(h.free, lines["named"])
                    # "The same happened last time" only where a start before did meet it.
                    self.assertEqual(t.get("repeated", False), case == "the failure kept" and t is not told[0])
                    self.assertEqual(PAGE["AGAIN"]["same"] in lines["texts"], t.get("repeated", False))
                if case != "the failure kept":
                    os.rmdir(os.path.join(h.lite, kept_name))
                self.started(h)
                self.assertEqual(self.app_state["migration"]["outcome"], "MOVED", self.app_state["migration"])
                self.assertFalse(os.path.lexists(os.path.join(h.lite, kept_name)))
                # What a write of each of those records leaves when its start is cut short before the rename goes
                # at the next start, whichever process made it.
                self.assertEqual(kept_name in journal, case == "the failure kept", journal)
                leftovers = [".mig-%s-%d-%d" % (name, 4000000000 + i, i) for i, name in enumerate(sorted(journal))]
                for name in leftovers:
                    write_private(os.path.join(h.lite, name), b"cut short")
                self.started(h)
                self.assertEqual([n for n in leftovers if os.path.lexists(os.path.join(h.lite, n))], [])
        with self.subTest("a first move"):
            h = self.home("--records", "2")
            os.makedirs(h.lite, mode=0o700)
            write_private(os.path.join(h.lite, lock), b"")
            _, err, rc = self.start_failing(h, "fsync", "EIO", ["/" + lock], commands=())
            self.assertNotEqual(rc, 0)
            self.assertIn("(TWIN_MIGRATION_LEASE_UNSAFE): %s. To mend it: " % h.lite, stop_line(err))
            self.assertFalse(os.path.lexists(h.receipt))
            self.started(h)
            self.assertEqual(self.app_state["migration"]["outcome"], "MOVED")

    def test_a_lock_file_that_is_not_empty_is_told_with_the_command_that_mends_it(self):
        """The move's lock file holding a byte, which may be anyone's (Norvi never writes into it). Without a Free
        edition and after a finished move, start-up stops with one line in words that names the lock file and ends
        with the command that moves it aside; run as bash reads it, the byte is kept beside it and the next start
        answers. With a move under way, the page names Norvi's lock file and the command (never the Free folder) as
        a stop the owner ends; run, the move finishes. Nowhere is the byte said to be nothing of the owner's."""
        lock = lambda h: os.path.join(h.lite, ".channel-migration-v1.lock")  # noqa: E731
        aside = lambda h: moved_aside(lock(h), lock(h) + ".aside")  # noqa: E731

        def run(command):
            ran = subprocess.run(["bash", "-c", command], capture_output=True, text=True, cwd="/")
            self.assertEqual(ran.returncode, 0, ran.stderr)

        def finished(h):
            self.started(h)
            self.assertEqual(h.read_receipt()["status"], "COMPLETE")

        for case, fixture, make in [("no Free edition", None, self.started), ("a finished move", ("--records", "2"),
                                                                             finished)]:
            with self.subTest(case):
                h = self.home(*(fixture or ()), free=fixture is not None)
                make(h)
                write_private(lock(h), b"x")
                line = stop_line(self.stopped(h, "TWIN_MIGRATION_LEASE_UNSAFE"))
                self.assertIn("%s holds 1 byte where Norvi keeps an empty file of its own" % lock(h), line)
                self.assertNotIn("nothing of yours", line)
                self.assertTrue(line.endswith("To mend it: " + aside(h)), line)
                run(line.split(". To mend it: ", 1)[1])
                self.started(h)
                self.assertEqual(os.path.getsize(lock(h)), 0)
                self.assertEqual(read_bytes(lock(h) + ".aside"), b"x")
        with self.subTest("a move under way"):
            h = self.home("--records", "2", "--outgoing", "2")
            before = self.unfinished_run(h)
            write_private(lock(h), b"x")
            self.started(h)
            told = self.app_state["migration"]
            self.assertEqual((told["outcome"], told["owner_can_fix"], told["lock_file"], told["lock_command"]),
                             ("STOPPED", True, lock(h), aside(h)), told)
            self.assertNotIn("free_folder", told)
            self.assertEqual(h.read_receipt(), before)
            lines = page_texts(told)
            self.assertIn(PAGE["LOCK"]["what"], lines["texts"])
            self.assertNotIn("nothing of yours", " ".join(lines["texts"]))
            self.assertEqual((lines["named"], lines["commands"]), ([lock(h)], [aside(h)]), lines)
            self.assertIsNone(lines["details"])
            # Started on a desktop that speaks Spanish, the page's note tells the same command with its own words in
            # Spanish (as the Spanish pack words them): the page starts in the desktop's language.
            self.started(h, env={"LANG": "es_MX.UTF-8"})
            self.assertEqual(self.app_state["migration"]["lock_command"], in_language(aside(h), "es"))
            run(told["lock_command"])
            self.started(h)
            self.assertEqual(self.app_state["migration"]["outcome"], "MOVED", self.app_state["migration"])
            self.assertEqual(read_bytes(lock(h) + ".aside"), b"x")

    def test_what_stands_where_norvi_keeps_a_folder_at_a_first_move_is_told_and_set_aside(self):
        """At a first move, whatever stands where Norvi keeps a folder of its own and is not what Norvi makes there (a
        pipe, a file, a folder holding the owner's photo) keeps no start silent: each start that stops names it, with
        the command that sets it aside as it is; run, the next start moves the Free edition's mail, as many items as
        a move into a Norvi with nothing in its way, and the photo keeps its bytes beside Norvi's name. The places are
        the folders a finished move leaves in Norvi's two folders that it did not carry from the Free folders' top."""
        control = self.home("--outgoing", "2")
        self.started(control)
        self.assertEqual(self.app_state["migration"]["outcome"], "MOVED", self.app_state["migration"])
        items = self.app_state["migration"]["mail_items"]
        lite_state = os.path.join(control.state, "velko-norvi", "lite")
        free_state = os.path.join(control.state, "velko-norvi", "free")
        carried = set(os.listdir(control.free)) | set(os.listdir(free_state) if os.path.isdir(free_state) else ())
        places = [(top, name) for top in (control.lite, lite_state) for name in sorted(os.listdir(top))
                  if os.path.isdir(os.path.join(top, name)) and not os.path.islink(os.path.join(top, name))
                  and name not in carried]
        self.assertTrue(places)
        photo = b"the owner's photo"

        def put(path, kind):
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            if kind == "a pipe":
                os.mkfifo(path, 0o600)
            elif kind == "a file":
                write_private(path, photo)
            else:
                write_private(os.path.join(path, "photos", "p.jpg"), photo)

        for top, name in places:
            for kind in ("a pipe", "a file", "a folder holding a photo"):
                with self.subTest(place=name, kind=kind):
                    h = self.home("--outgoing", "2")
                    path = os.path.join(h.lite if top == control.lite else os.path.join(h.state, "velko-norvi",
                                                                                         "lite"), name)
                    put(path, kind)
                    told = []
                    for _ in range(3):
                        _, err, rc = h.start()
                        if rc == 0:
                            break
                        line = stop_line(err)
                        self.assertIn(": %s " % path, line)
                        told.append(line.split(". To mend it: ", 1)[1])
                        ran = subprocess.run(["bash", "-c", told[-1]], capture_output=True, text=True, cwd="/")
                        self.assertEqual(ran.returncode, 0, line + ran.stderr)
                    self.started(h)
                    migration = self.app_state["migration"]
                    self.assertEqual((migration["outcome"], migration["mail_items"]), ("MOVED", items), (told, migration))
                    if kind != "a pipe":
                        kept = [os.path.join(d, f) for d, _, files in os.walk(h.home) for f in files
                                if os.path.join(d, f).startswith(path) and f in ("p.jpg", name + ".aside", name)]
                        self.assertIn(photo, [read_bytes(k) for k in kept], (told, kept))

    def test_a_record_of_a_finished_move_that_cannot_be_read_is_taken_from_its_copy(self):
        """After a finished move, a read that fails (EIO) on the receipt or on its copy, the done marker: the start
        goes on from the other and answers, and the one that reads is left as it was. Where neither reads, the stop
        says the record cannot be read (not that it is unsafe) and what to do; done, the next start answers."""
        h = self.home("--records", "2", "--outgoing", "2")
        self.started(h)
        receipt, marker = read_bytes(h.receipt), read_bytes(h.marker)
        self.assertEqual(receipt, marker)
        for failed in (["/migrated-from-free.json"], ["/migrated-from-free.done"]):
            with self.subTest(failed[0]):
                answers, err, rc = self.start_failing(h, "read", "EIO", failed)
                self.assertEqual((rc, answers[0][0]), (0, "resolved"), err)
                self.assertEqual((read_bytes(h.receipt), read_bytes(h.marker)), (receipt, marker))
        with self.subTest("neither"):
            _, err, rc = self.start_failing(h, "read", "EIO", ["/migrated-from-free.json", "/migrated-from-free.done"],
                                            commands=())
            self.assertNotEqual(rc, 0)
            line = stop_line(err)
            self.assertIn("cannot be read", line)
            self.assertNotIn("unsafe", line.split(" (", 1)[0])
            self.assertIn("(TWIN_MIGRATION_JOURNAL_UNREADABLE): %s. To mend it: " % h.receipt, line)
            self.assertIn("move the file aside (add .unreadable to its name)", line)
            os.rename(h.receipt, h.receipt + ".unreadable")
            self.started(h)

    def test_a_late_move_that_keeps_many_of_the_owners_files_is_read_by_every_later_start(self):
        """A late move that keeps 21,000 files of the owner's own, each named by 197 bytes, the same names in the
        Free data folder and in Norvi's. Every record it writes stays within what the next start reads (4 MiB):
        that start answers and, the move told once, tells nothing more. The account names the first of those files
        in name order and says how many more there are, as the page tells it; none of them is moved or changed."""
        h, _ = self.late_move_ground()
        many = 21000
        names = [("z%05d-" % i).ljust(197, "n") for i in range(many)]
        for name in names:
            write_private(os.path.join(h.free, name), b"the Free edition's")
            write_private(os.path.join(h.lite, name), b"the owner's own")
        self.started(h)
        told = self.app_state["migration"]
        self.assertEqual(told["outcome"], "MOVED", {k: v for k, v in told.items() if k != "not_moved"})
        named = told["not_moved"]
        others = [n for n in named if not n.startswith("z")]
        self.assertEqual(named, sorted(named))
        self.assertEqual(named[len(others):], names[:len(named) - len(others)])
        self.assertGreater(told.get("not_moved_more", 0), 0, "every name told")
        self.assertEqual(len(named) + told["not_moved_more"], many + len(others))
        lines = page_texts(told)
        self.assertEqual(lines["lists"][0], named)
        self.assertIn(mig.PAGE["TOGETHER"]["more"], lines["texts"])
        for record in ("migrated-from-free.json", "migrated-from-free.done", "migrated-from-free.told"):
            self.assertLessEqual(os.path.getsize(os.path.join(h.lite, record)), 4 * 1024 * 1024, record)
        for _ in range(2):
            self.started(h)
            self.assertNotIn("migration", self.app_state)
        for name in names:
            self.assertEqual(read_bytes(os.path.join(h.lite, name)), b"the owner's own", name)

    def test_a_record_larger_than_the_journal_reads_is_told_as_such_and_its_copy_stands_in(self):
        """After a finished move, its copy, the done marker, then its record grown past what the journal reads
        (4 MiB), as an earlier version could write them: the start goes on from the other (a marker is written again
        from the record). Where both are, the stop says the record is too large (not that it is unsafe) and what to
        do; done word for word, the next start answers."""
        h = self.home("--records", "2", "--outgoing", "2")
        self.started(h)
        kept = read_bytes(h.receipt)
        grown = compact(dict(h.read_receipt(), grown="x" * (4 * 1024 * 1024))).encode()
        for files in ([h.marker], [h.receipt], [h.receipt, h.marker]):
            with self.subTest([os.path.basename(f) for f in files]):
                for path in files:
                    write_private(path, grown)
                if len(files) == 1:
                    self.started(h)
                    self.assertNotIn("migration", self.app_state)
                    # The one that reads is as it was; a marker is written again from the record.
                    self.assertEqual(read_bytes(h.marker), kept)
                    continue
                _, err, rc = h.start()
                self.assertNotEqual(rc, 0)
                line = stop_line(err)
                self.assertIn("larger than Norvi reads", line)
                self.assertNotIn("yours alone", line)
                self.assertIn("(TWIN_MIGRATION_JOURNAL_TOO_LARGE): %s. To mend it: " % h.receipt, line)
                self.assertIn("move the file aside (add .too-large to its name)", line)
                os.rename(h.receipt, h.receipt + ".too-large")
                self.started(h)
                self.assertNotIn("migration", self.app_state)

    def test_a_disk_that_fails_every_sync_is_told_in_words_with_the_folder(self):
        """Every sync failing from the first save of the move's receipt on (a failing disk): the stop says in words
        that the disk refused to write into Norvi's data folder, names it and says what to do; once the disk holds,
        the next start moves everything."""
        h = self.home("--records", "2", "--outgoing", "2")
        _, err, rc = self.start_failing(h, "fsync", "EIO", [".mig-migrated-from-free.json-"], every_after=True,
                                        commands=())
        self.assertNotEqual(rc, 0)
        line = stop_line(err)
        self.assertIn("Norvi could not write its files into its folder: the disk refused the write "
                      "(TWIN_MIGRATION_SAVE_FAILED): %s. To mend it: " % h.lite, line)
        self.started(h)
        self.assertEqual(self.app_state["migration"]["outcome"], "MOVED", self.app_state["migration"])

    def test_what_the_owner_makes_while_a_move_waits_stays_theirs(self):
        """A first move left unfinished before it bound the settings stores, in a start that let start-up go on, each
        way a start can: the records component refused its resources, a save failed, the lease could not be taken
        with a receipt there, the Free folder could not be read with a run under way. Meanwhile the owner completes
        core setup, saves a name, a family policy and a profile choice, and has a file of their own under every name
        the move carries. The start that finishes the move keeps each of them as it is, in use, names them as kept,
        and sets nothing aside."""
        fixture = ("--stores", "--outgoing", "2")
        table = self.carried_by_a_first_move(fixture)
        self.assertLessEqual({("data", rel) for rel in OWNER_SAVES}, set(table), table)
        self.assertIn(("state", "window.json"), table)
        refusing = self.resources_copy()
        open(os.path.join(refusing, "local-records", "extra.py"), "w").close()
        lease = lambda h: os.path.join(h.lite, ".channel-migration-v1.lock")

        def waiting_home():
            h = self.home(*fixture)
            write_private(os.path.join(folder_of(h, "state", "free"), "window.json"), b'{"free":1}')
            return h

        def under_way(h):
            """A first run the records component refused: under way, nothing of the owner's there yet."""
            self.started(h, options=["--resources", refusing])
            self.assertEqual(self.app_state["migration"]["outcome"], "UNFINISHED", self.app_state["migration"])

        def resources_refused():
            h = waiting_home()
            return h, h.door(options=["--resources", refusing]), lambda: None

        def save_failed():
            # The first fsync of start-up whose failure leaves the move under way before its stores and lets
            # start-up go on: the n-th on the start-up thread (strace without -f), tried in turn on fresh homes.
            if not strace_works():
                rig_missing("strace cannot trace processes here")
            for n in range(1, 100):
                h = waiting_home()
                door = Door(mig.DOOR, env={"HOME": h.home}, home=h.home, wrapper=(
                    "strace", "-qq", "-o", os.devnull, "-e", "trace=fsync",
                    "-e", "inject=fsync:error=EIO:when=%d" % n))
                try:
                    _, (kind, state) = door.call("app_state", {})
                    told = state.get("migration") or {}
                    if (kind, told.get("reason")) == ("resolved", "TWIN_MIGRATION_SAVE_FAILED") and \
                            not bound_any(h.read_receipt()):
                        return h, door, lambda: None
                except RuntimeError:
                    pass  # start-up stopped: no receipt yet
                door.close(timeout=300)
                h.remove()
            self.fail("no failed fsync left the move under way before its stores")

        def lease_refused():
            h = waiting_home()
            under_way(h)
            write_private(lease(h), b"x")
            return h, h.door(), lambda: open(lease(h), "wb").close()

        def free_unreadable():
            h = waiting_home()
            under_way(h)
            os.chmod(h.free, 0)
            return h, h.door(), lambda: os.chmod(h.free, 0o700)

        ways = {"the records component refused its resources": resources_refused, "a save failed": save_failed,
                "the lease could not be taken": lease_refused, "the Free folder could not be read": free_unreadable}
        for way, wait in ways.items():
            with self.subTest(way):
                h, door, mend = wait()
                # The start that lets the owner in: the move is under way, no store of it bound.
                _, (kind, state) = door.call("app_state", {})
                self.assertEqual(kind, "resolved", state)
                self.assertIn(state["migration"]["outcome"], ("UNFINISHED", "STOPPED"), state["migration"])
                receipt = h.read_receipt()
                self.assertEqual(receipt["status"], "IN_PROGRESS")
                self.assertFalse(bound_any(receipt), receipt)
                complete_core(door)
                for cmd, request in OWNER_SAVES.values():
                    _, (kind, saved) = door.call(cmd, {"request": request})
                    self.assertEqual((kind, saved.get("ok")), ("resolved", True), (cmd, saved))
                in_use = {cmd: door.call(cmd, {"request": {"op": "get"}})[1] for cmd, _ in OWNER_SAVES.values()}
                door.close(timeout=300)
                self.assertEqual(in_use["norvi_onboarding"][1]["data"]["preferences"]["norvi_name"], "Oslo")
                for folder, rel in table:
                    path = os.path.join(folder_of(h, folder, "lite"), rel)
                    if not os.path.lexists(path):
                        write_private(path, b"the owner's own " + rel.encode())
                owners = {(folder, rel): read_bytes(os.path.join(folder_of(h, folder, "lite"), rel))
                          for folder, rel in table}
                mend()
                # Read once the Free folder is mended: an ordinary user cannot read it at mode 000.
                for (folder, rel), data in owners.items():
                    self.assertNotEqual(data, read_bytes(os.path.join(folder_of(h, folder, "free"), rel)), rel)
                answers, err, rc = h.start(commands=[APP_STATE] + [(cmd, {"request": {"op": "get"}})
                                                                   for cmd, _ in OWNER_SAVES.values()])
                self.assertEqual(rc, 0, err)
                receipt = h.read_receipt()
                self.assertEqual(receipt["status"], "COMPLETE")
                self.assertEqual(receipt["rebind"], {"family": "present", "onboarding": "present",
                                                     "profile": "present"})
                self.assertNotIn("quarantined", receipt)
                items = receipt["typed_mail"]["terminal_receipt"]["items"]
                self.assertGreaterEqual(items, 2)
                migration = answers[0][1]["migration"]
                self.assertEqual((migration["outcome"], migration["mail_items"], migration["settings"]),
                                 ("MOVED", items, 0), migration)
                for folder, key in (("data", "not_moved"), ("state", "not_moved_state")):
                    self.assertEqual(sorted(migration.get(key, [])), sorted(rel for f, rel in table if f == folder))
                for path_key, data in owners.items():
                    self.assertEqual(read_bytes(os.path.join(folder_of(h, path_key[0], "lite"), path_key[1])), data,
                                     path_key)
                self.assertEqual(dict(zip(in_use, answers[1:])), in_use)
                for top in (h.lite, folder_of(h, "state", "lite")):
                    self.assertEqual([n for n in names_under(top) if ".premig-" in n], [], top)


class OwnPlaces(mig.MigrationCase):
    """What stands where Norvi and the Free edition keep their own records, as the ordinary user an owner is, each
    told mend followed word for word (the administrator's as root) for up to four starts."""

    def follow_stops(self, h, uid, commands=(APP_STATE,), starts=4, own_hand=None):
        """Starts home `h` until one answers, following each start-up stop's told command: (the answers of the start
        that answered, [(each stop line, its command, whether it was root's)]). `own_hand`, where given, does what the
        words of a stop line ask of the owner's own hand instead, where it does anything (true)."""
        told = []
        for _ in range(starts):
            answers, err, rc = h.start(commands=commands)
            if rc == 0:
                self.assertEqual(answers[0][0], "resolved", err)
                return answers, told
            line = stop_line(err)
            command, admin = told_command(line)
            self.assertIsNotNone(command, line)
            told.append((line, command, admin))
            if own_hand and own_hand(line):
                continue
            ran = follow(command, admin, uid)
            self.assertEqual(ran.returncode, 0, "%s: %s" % (command, ran.stderr))
        self.fail("still stopped after %d starts: %s" % (starts, told))

    def test_what_stands_at_a_stores_name_at_a_first_move_is_told_unless_it_is_that_store(self):
        """At a first move, Norvi's data folder holds at the name of one of its stores (family.json, onboarding-v1,
        local-profile-v1) something that is not that store: a link to a file or folder of the owner's,
        a pipe, a socket, a folder where a file goes or a file where a folder goes, another user's file or folder, a
        store folder whose record is a pipe or a link, or that holds a photo beside its lock file. Each start names
        it, with the command that sets it aside as it is; followed word for word, the next start moves the 7 mail
        items and 3 settings, and what a link led to and the photo keep their bytes. A store folder holding only its
        lock file and what a told command set aside beside it, and what a told command set aside beside a store's
        name, are passed over: the move goes on without a word. A store of the owner's as it keeps it (the file, or
        the folder holding its record) keeps the move away, and nothing is told."""
        uid = ordinary_user()
        if uid is None:
            needs_root("another user's file at a store's name needs root")
        photo = b"the owner's photo"
        mine = b"the owner's diary"
        # The hub client's drafts.json is told by start-up itself, before the move looks.
        record = {"family.json": "", "onboarding-v1": "preferences.json", "local-profile-v1": "profile.json"}
        lock = {"onboarding-v1": ".onboarding.lock", "local-profile-v1": ".profile.lock"}

        def own(*paths):
            for path in paths:
                os.lchown(path, uid, uid)

        def folder(path, mode=0o700):
            os.mkdir(path, mode)
            os.chmod(path, mode)
            own(path)

        def file(path, data, mode=0o600):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "wb") as f:
                f.write(data)
            os.chmod(path, mode)
            own(path)

        def photos(path):
            folder(path)
            file(os.path.join(path, "p.jpg"), photo)

        def link(target):
            def put(h, path):
                os.symlink(target(h), path)
                own(path)
            return put

        def special(kind):
            def put(h, path):
                os.mkfifo(path, 0o600) if kind == "fifo" else make_socket_file(path)
                own(path)
            return put

        def another_users(h, path):
            if record[os.path.basename(path)]:
                photos(path)
                subprocess.run(["chown", "-R", "-h", "0:0", path], check=True)
                subprocess.run(["chmod", "-R", "u=rwX,go=rX", path], check=True)
            else:
                file(path, b"a file of the administrator's", 0o644)
                os.lchown(path, 0, 0)

        def inside(put_record):
            def put(h, path):
                name = os.path.basename(path)
                folder(path)
                file(os.path.join(path, lock[name]), b"")
                put_record(h, os.path.join(path, record[name]))
            return put

        def beside_lock(h, path):
            inside(lambda h, at: None)(h, path)
            file(os.path.join(path, "p.jpg"), photo)

        def only_lock(h, path):
            inside(lambda h, at: None)(h, path)
            special("fifo")(h, os.path.join(path, lock[os.path.basename(path)] + ".aside"))

        def left_beside(h, path):
            special("fifo")(h, path + ".aside")
            file(path + ".broken", b"not JSON")

        def genuine(h, path):
            name = os.path.basename(path)
            if record[name]:
                inside(lambda h, at: file(at, b'{"kept": "by the owner"}'))(h, path)
            else:
                file(path, b'{"kept": "by the owner"}')

        to_mine = link(lambda h: os.path.join(h.home, "mine.txt"))
        to_photos = link(lambda h: os.path.join(h.home, "Photos"))
        told_kinds = {
            "a link to the owner's file": (to_mine, record),
            "a link to the owner's photos": (to_photos, record),
            "a pipe": (special("fifo"), record),
            "a socket": (special("socket"), record),
            "a folder holding a photo, where a file goes": (lambda h, path: photos(path), ("family.json",)),
            "a file, where a folder goes": (lambda h, path: file(path, mine), lock),
            "another user's entry": (another_users, record),
            "its record a pipe": (inside(special("fifo")), lock),
            "its record a link to the owner's file": (inside(to_mine), lock),
            "a photo beside its lock file": (beside_lock, lock),
        }
        passed_kinds = {
            "only its lock file and one set aside": (only_lock, lock),
            "what told commands set aside beside its name": (left_beside, record),
        }
        cases = [(name, kind, put, "told") for kind, (put, names) in told_kinds.items() for name in names]
        cases += [(name, kind, put, "passed") for kind, (put, names) in passed_kinds.items() for name in names]
        cases += [(name, "the store as it keeps it", genuine, "kept away") for name in record]
        self.assertTrue(cases)
        for name, kind, put, end in cases:
            with self.subTest(store=name, kind=kind):
                h = self.home(*SEVEN_AND_THREE, uid=uid)
                file(os.path.join(h.home, "mine.txt"), mine, 0o644)
                photos(os.path.join(h.home, "Photos"))
                folder(h.lite)
                path = os.path.join(h.lite, name)
                put(h, path)
                free = tree_state(h.free)
                answers, told = self.follow_stops(h, uid)
                migration = answers[0][1].get("migration")
                if end == "kept away":
                    self.assertEqual((told, migration), ([], None))
                    self.assertFalse(os.path.lexists(h.receipt))
                    self.assertEqual(tree_state(h.free), free)
                    continue
                self.assertEqual((migration or {}).get("outcome"), "MOVED", (told, migration))
                self.assertEqual((migration["mail_items"], migration["settings"]), (7, 3), (told, migration))
                if end == "passed":
                    self.assertEqual(told, [])
                    continue
                self.assertTrue(told, "nothing told of %s" % path)
                for line, command, admin in told:
                    self.assertIn("(TWIN_MIGRATION_DESTINATION_TAKEN): %s " % path, line)
                    self.assertIn(".aside", command)
                    self.assertFalse(admin, line)
                self.assertEqual(read_bytes(os.path.join(h.home, "mine.txt")), mine)
                self.assertEqual(os.stat(os.path.join(h.home, "mine.txt")).st_mode & 0o777, 0o644)
                self.assertEqual(read_bytes(os.path.join(h.home, "Photos", "p.jpg")), photo)
                kept = [os.path.join(d, f) for d, _, files in os.walk(h.lite) for f in files if f == "p.jpg"]
                if kind.startswith("a folder holding") or kind.endswith("lock file") or kind.startswith("another") \
                        and record[name]:
                    self.assertIn(photo, [read_bytes(k) for k in kept], (told, kept))

    def test_norvis_state_folder_holding_what_norvi_never_put_there_at_a_first_move_is_told_and_set_aside(self):
        """At a first move, Norvi's state folder holds a photo of the owner's, or is another user's folder holding
        photos (as a copy made with sudo leaves it): the start names the state folder as a place taken, with the
        command that sets it aside whole (root's giving it back first, for another user's); followed word for word,
        the next start moves the 7 mail items and 3 settings, and the photo keeps its bytes."""
        uid = ordinary_user()
        if uid is None:
            needs_root("another user's state folder needs root")
        photo = b"the owner's photo"
        for case in ("a photo of the owner's", "another user's folder holding photos"):
            with self.subTest(case):
                h = self.home(*SEVEN_AND_THREE, uid=uid)
                state = os.path.join(h.state, "velko-norvi", "lite")
                at = os.path.join(state, "photos", "p.jpg") if case.startswith("another") else os.path.join(state,
                                                                                                       "p.jpg")
                write_private(at, photo)
                subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), h.state], check=True)
                if case.startswith("another"):
                    subprocess.run(["chown", "-R", "0:0", state], check=True)
                    subprocess.run(["chmod", "-R", "u=rwX,go=rX", state], check=True)
                answers, told = self.follow_stops(h, uid)
                migration = answers[0][1].get("migration") or {}
                self.assertEqual((migration.get("outcome"), migration.get("mail_items"), migration.get("settings")),
                                 ("MOVED", 7, 3), (told, migration))
                self.assertIn("(TWIN_MIGRATION_DESTINATION_TAKEN): %s holds what Norvi did not put there" % state,
                              told[-1][0])
                self.assertEqual(told[-1][1], moved_aside(state, state + ".aside"), told)
                self.assertEqual(read_bytes(os.path.join(state + ".aside", os.path.relpath(at, state))), photo)

    def test_what_the_owner_put_in_norvis_data_folder_at_a_first_move_is_named_for_them_to_move_out(self):
        """At a first move, Norvi's data folder holds, under names Norvi never uses, a photo of the owner's, or a folder
        of photos (one the owner cannot look into, or holding a private folder of another user's, with a program in
        it): the start names the first of them in words alone (no command moves, re-owns or re-modes what only the
        owner knows), and once the owner moved it out the next start names the next, then moves the 7 mail items and
        3 settings; what was moved out keeps its modes and owners. Beside a store of the owner's, the move stays away
        and nothing is named."""
        uid = ordinary_user()
        photo = b"the owner's photo"
        for case in ("a photo", "a folder of photos and a photo", "a photo beside the owner's family ledger",
                     "a folder of photos shut to the owner and a photo",
                     "a folder of photos holding another user's private folder and a photo"):
            with self.subTest(case):
                if "another user's" in case and uid is None:
                    continue  # only root makes a folder of another user's
                h = self.home(*SEVEN_AND_THREE, uid=uid)
                os.makedirs(h.lite, 0o700, exist_ok=True)
                strays = {"p.jpg": os.path.join(h.lite, "p.jpg")}
                write_private(strays["p.jpg"], photo)
                if "folder" in case:
                    strays["Photos"] = os.path.join(h.lite, "Photos")
                    write_private(os.path.join(strays["Photos"], "q.jpg"), photo)
                beside = "ledger" in case
                if beside:
                    write_private(os.path.join(h.lite, "family.json"), b'{"members": []}')
                if uid is not None:
                    subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), h.lite], check=True)
                if "another user's" in case:
                    private = os.path.join(strays["Photos"], "private")
                    write_private(os.path.join(private, "show.sh"), b"#!/bin/sh\necho slides\n")
                    os.chmod(os.path.join(private, "show.sh"), 0o755)
                if "shut" in case:
                    os.chmod(strays["Photos"], 0o300)
                kept = {os.path.relpath(path, h.lite): (st.st_mode, st.st_uid) for path, st in (
                    (p, os.lstat(p)) for top in strays.values() for p in [top] + [
                        os.path.join(f, n) for f, ds, fs in os.walk(top) for n in ds + fs])}
                named, moved_out = [], os.path.join(h.home, "moved-out")
                os.mkdir(moved_out, 0o700)
                if uid is not None:
                    os.chown(moved_out, uid, uid)
                answers = None
                for _ in range(len(strays) + 1):
                    answers, err, rc = h.start(commands=(APP_STATE,))
                    if rc == 0:
                        break
                    line = stop_line(err)
                    self.assertIn("(TWIN_MIGRATION_DESTINATION_STRAY): ", line)
                    self.assertIsNone(told_command(line)[0], line)
                    path = line.split("(TWIN_MIGRATION_DESTINATION_STRAY): ", 1)[1].split(". To mend it: ", 1)[0]
                    self.assertIn("move it out of Norvi's data folder", line)
                    named.append(path)
                    os.rename(path, os.path.join(moved_out, os.path.basename(path)))
                migration = answers[0][1].get("migration") or {}
                if beside:
                    self.assertEqual((named, migration.get("outcome")), ([], None), migration)
                    self.assertEqual(read_bytes(strays["p.jpg"]), photo)
                    continue
                self.assertEqual(named, sorted(strays.values()))
                self.assertEqual((migration.get("outcome"), migration.get("mail_items"), migration.get("settings")),
                                 ("MOVED", 7, 3), migration)
                self.assertEqual(read_bytes(os.path.join(moved_out, "p.jpg")), photo)
                self.assertEqual({rel: (os.lstat(os.path.join(moved_out, rel)).st_mode,
                                        os.lstat(os.path.join(moved_out, rel)).st_uid) for rel in kept}, kept)

    def test_norvis_core_not_as_it_keeps_it_is_told_as_its_own_and_a_first_move_never_goes_into_it(self):
        """Core setup completed, then a Free edition appears, and Norvi's core folder is shut to its owner (mode 0600
        or 0000), another user's, or moved elsewhere and linked back: the start tells the core folder as Norvi's own
        with the mend that lets it be looked into (its mode, root's giving it back; for the link, where it leads, which
        may be Norvi's own, to be moved back by the owner's own hand), never as something Norvi did not make to be set
        aside. Followed word for word (the owner knowing the core moved elsewhere for theirs), core setup is still
        complete, no move went into this Norvi, and the Free folders are as they were."""
        uid = ordinary_user()

        def another_users(h, core):
            subprocess.run(["chown", "-R", "0:0", core], check=True)

        def linked_back(h, core):
            # Moved out under its own name, as Norvi's own is only known by it, and linked back.
            elsewhere = os.path.join(h.home, "elsewhere")
            os.mkdir(elsewhere, 0o700)
            if uid is not None:
                os.chown(elsewhere, uid, uid)
            os.rename(core, os.path.join(elsewhere, "core"))
            os.symlink(os.path.join(elsewhere, "core"), core)
            if uid is not None:
                os.lchown(core, uid, uid)

        def put_back(h, core):
            """The owner's own hand, where the words say what the link leads to may be Norvi's own: it is theirs."""
            def hand(line):
                if "%s is Norvi's own, moved there by you, " % os.path.join(h.home, "elsewhere", "core") not in line:
                    return False
                os.remove(core)
                os.rename(os.path.join(h.home, "elsewhere", "core"), core)
                return True
            return hand

        me = pwd.getpwuid(os.geteuid() if uid is None else uid).pw_name
        ids = (os.geteuid(), os.getegid()) if uid is None else (uid, uid)
        cases = {
            "mode 0600": (lambda h, core: os.chmod(core, 0o600), lambda core: owner_chmod(core, "700"), False),
            "mode 0000": (lambda h, core: os.chmod(core, 0), lambda core: owner_chmod(core, "700"), False),
            "another user's": (another_users, lambda core: given_back(core, me, True, "-R u=rw,go=,u+X", *ids), True),
            "moved elsewhere and linked back": (linked_back, link_aside, False),
        }
        for case, (change, command_of, admin) in cases.items():
            with self.subTest(case):
                if admin and uid is None:
                    needs_root("giving Norvi's core folder to another user needs root")
                h = self.home(free=False, uid=uid)
                door = h.door()
                try:
                    complete_core(door)
                finally:
                    door.close(timeout=300)
                out = subprocess.run([*h.wrapper, mig.FIXTURE, h.share, "--outgoing", "2"], capture_output=True,
                                     text=True)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                core = os.path.join(h.lite, "core")
                record = read_bytes(os.path.join(core, "state.json"))
                free = tree_state(h.free)
                change(h, core)
                answers, told = self.follow_stops(h, uid, commands=(APP_STATE, CORE_STATUS), own_hand=put_back(h, core))
                # Nothing moved into this Norvi, whose core setup is as complete as it was.
                self.assertIsNone(answers[0][1].get("migration"), (answers[0][1], told))
                kind, status = answers[1]
                self.assertEqual((kind, status.get("ok"), (status.get("core") or {}).get("phase")),
                                 ("resolved", True, "COMPLETE"), (status, told))
                self.assertEqual(read_bytes(os.path.join(core, "state.json")), record)
                self.assertFalse(os.path.lexists(h.receipt))
                self.assertFalse(os.path.lexists(os.path.join(h.lite, mig.ROOT_NAME)))
                self.assertEqual(tree_state(h.free), free)
                # Told as Norvi's own, with the mend that lets it be looked into.
                self.assertTrue(told, "no start told the core folder")
                for line, command, was_admin in told:
                    self.assertIn("(TWIN_MIGRATION_DESTINATION_UNREADABLE): %s " % core, line)
                self.assertEqual(told[0][1], command_of(core), told)
                self.assertEqual(told[0][2], admin, told)

    def follow_words(self, h, uid, commands=(APP_STATE,), starts=5, linked_away="back"):
        """Starts home `h` until one answers, doing what each stop tells, word for word: its command (root's as root),
        something of the owner's named in Norvi's data folder moved out into a folder of theirs, and a folder of
        Norvi's whose set-aside link leads to Norvi's own put back by hand (`linked_away` "back") or, taken for not
        Norvi's, the set-aside link moved out ("out"). (the answers of the start that answered, [each stop line])."""
        told = []
        moved_out = os.path.join(h.home, "moved-out")
        for _ in range(starts):
            answers, err, rc = h.start(commands=commands)
            if rc == 0:
                self.assertEqual(answers[0][0], "resolved", err)
                return answers, told
            line = stop_line(err)
            told.append(line)
            command, admin = told_command(line)
            if not os.path.isdir(moved_out):
                os.mkdir(moved_out, 0o700)
                if uid is not None:
                    os.chown(moved_out, uid, uid)
            if command is not None:
                ran = follow(command, admin, uid)
                self.assertEqual(ran.returncode, 0, "%s: %s" % (command, ran.stderr))
            elif "(TWIN_MIGRATION_DESTINATION_STRAY): " in line:
                self.assertIn("move it out of Norvi's data folder", line)
                path = line.split("(TWIN_MIGRATION_DESTINATION_STRAY): ", 1)[1].split(". To mend it: ", 1)[0]
                os.rename(path, os.path.join(moved_out, os.path.basename(path)))
            elif "(TWIN_OWN_FOLDER_LINK_SET_ASIDE): " in line:
                back = PUT_BACK.search(line)
                self.assertIsNotNone(back, line)
                if linked_away == "back":
                    os.rename(shlex.split(back.group(1))[0], shlex.split(back.group(2))[0])
                else:
                    link = shlex.split(LINK_OUT.search(line).group(1))[0]
                    os.rename(link, os.path.join(moved_out, os.path.basename(link)))
            else:
                self.fail("a stop that tells nothing to do: " + line)
        self.fail("still stopped after %d starts: %s" % (starts, told))

    def test_what_keeps_a_first_move_away_alone_in_norvis_data_folder_is_never_silent(self):
        """At a first move, Norvi's data folder holds only a file manager's hidden .directory, a copy of the Free
        edition's notes.txt or of its family ledger or preferences made by hand, a notes.txt of other bytes, or a
        hidden folder of the owner's: no start is silent about it. Beside the hidden file and the copies the move goes
        on, and what they hold stays in Norvi's data folder (a copied store beside the one the move puts in its
        place); anything else is named for the owner to move out. Followed word for word, the move ends with the 7
        mail items and the 3 settings."""
        uid = ordinary_user()
        kept = b"[Desktop Entry]\nIcon=folder-blue\n"

        def hidden_file(h):
            write_private(os.path.join(h.lite, ".directory"), kept)
            return [kept]

        def free_copy(rel):
            def put(h):
                data = read_bytes(os.path.join(h.free, rel))
                write_private(os.path.join(h.lite, rel), data)
                return [data]
            return put

        def other_notes(h):
            write_private(os.path.join(h.lite, "notes.txt"), b"the owner's own notes")
            return []

        def hidden_folder(h):
            write_private(os.path.join(h.lite, ".Trash-1000", "files", "old.txt"), b"thrown away")
            return []

        def held(h):
            return [read_bytes(os.path.join(d, f)) for d, _, files in os.walk(h.lite) for f in files]

        for case, put in {"a file manager's .directory": hidden_file, "a copy of a Free file": free_copy("notes.txt"),
                          "a copy of the Free edition's family ledger": free_copy("family.json"),
                          "a copy of the Free edition's preferences":
                              free_copy(os.path.join("onboarding-v1", "preferences.json")),
                          "a file of the Free file's name with other bytes": other_notes,
                          "a hidden folder of the owner's": hidden_folder}.items():
            with self.subTest(case):
                h = self.home(*SEVEN_AND_THREE, uid=uid)
                os.makedirs(h.lite, 0o700, exist_ok=True)
                stays = put(h)
                if uid is not None:
                    subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), h.lite], check=True)
                free = tree_state(h.free)
                answers, told = self.follow_words(h, uid)
                migration = answers[0][1].get("migration") or {}
                self.assertEqual((migration.get("outcome"), migration.get("mail_items"), migration.get("settings")),
                                 ("MOVED", 7, 3), (told, migration))
                self.assertEqual(told == [], bool(stays), told)
                for data in stays:
                    self.assertIn(data, held(h))
                self.assertEqual(tree_state(h.free), free)

    def test_norvis_core_holding_only_its_lock_file_takes_a_first_move_without_a_word(self):
        """Core setup's status asked once (its folder then holds only its empty lock file), then a Free edition
        appears: the next start moves the 7 mail items and the 3 settings and tells no stop, and core setup reads as
        it did."""
        uid = ordinary_user()
        h = self.home(free=False, uid=uid)
        door = h.door()
        try:
            _, (kind, status) = door.call(*CORE_STATUS)
        finally:
            door.close(timeout=300)
        self.assertEqual((kind, status.get("ok")), ("resolved", True), status)
        self.assertEqual(os.listdir(os.path.join(h.lite, "core")), ["state.lock"])
        out = subprocess.run([*h.wrapper, mig.FIXTURE, h.share, *SEVEN_AND_THREE], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        answers, err, rc = h.start(commands=(APP_STATE, CORE_STATUS))
        self.assertEqual(rc, 0, err)
        migration = answers[0][1].get("migration") or {}
        self.assertEqual((migration.get("outcome"), migration.get("mail_items"), migration.get("settings")),
                         ("MOVED", 7, 3), migration)
        self.assertEqual(answers[1][1]["core"]["phase"], status["core"]["phase"], answers[1])

    def test_a_core_folder_moved_and_linked_back_is_never_made_afresh_while_its_set_aside_link_leads_to_it(self):
        """Core setup completed, then a Free edition appears, and Norvi's core folder is moved elsewhere under another
        name and linked back: the link is told and set aside alone, and no start makes a fresh core (core setup back
        at WELCOME) or moves the Free edition into this Norvi while the set-aside link leads to it; put back by hand
        as told, core setup is complete and nothing moved in. Taken by the owner for not Norvi's (the set-aside link
        moved out as told), Norvi starts afresh and the move goes on, what the link led to as it was. A link to a
        folder of the owner's holding a state.json of their own holds nothing of Norvi's: once it is set aside the
        move goes on, the owner's folder as it was."""
        uid = ordinary_user()

        def as_owner(*paths):
            for path in paths:
                if uid is not None:
                    os.lchown(path, uid, uid)

        for case in ("Norvi's core", "Norvi's core, taken for not Norvi's", "a folder of the owner's"):
            with self.subTest(case):
                h = self.home(free=False, uid=uid)
                core = os.path.join(h.lite, "core")
                elsewhere = os.path.join(h.home, "elsewhere")
                os.mkdir(elsewhere, 0o700)
                as_owner(elsewhere)
                target = os.path.join(elsewhere, "norvi-core")
                if case.startswith("Norvi's core"):
                    door = h.door()
                    try:
                        complete_core(door)
                    finally:
                        door.close(timeout=300)
                    record = read_bytes(os.path.join(core, "state.json"))
                    os.rename(core, target)
                else:
                    h.start(commands=(APP_STATE,))
                    target = os.path.join(elsewhere, "game", "core-saves")
                    write_private(os.path.join(target, "state.json"), b'{"level": 3}')
                    if uid is not None:
                        subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), elsewhere], check=True)
                    game = tree_state(target)
                os.symlink(target, core)
                as_owner(core)
                out = subprocess.run([*h.wrapper, mig.FIXTURE, h.share, *SEVEN_AND_THREE], capture_output=True,
                                     text=True)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                free = tree_state(h.free)
                if case.startswith("Norvi's core"):
                    norvis = tree_state(target)
                answers, told = self.follow_words(h, uid, commands=(APP_STATE, CORE_STATUS),
                                                  linked_away="back" if case == "Norvi's core" else "out")
                stopped = [line for line in told if "(TWIN_OWN_FOLDER_LINK_SET_ASIDE): " in line]
                self.assertEqual(bool(stopped), case.startswith("Norvi's core"), told)
                migration = answers[0][1].get("migration")
                phase = answers[1][1]["core"]["phase"]
                if case == "Norvi's core":
                    self.assertEqual((migration, phase), (None, "COMPLETE"), told)
                    self.assertEqual(read_bytes(os.path.join(core, "state.json")), record)
                    self.assertFalse(os.path.lexists(h.receipt))
                    self.assertEqual(tree_state(h.free), free)
                else:
                    self.assertEqual(((migration or {}).get("mail_items"), phase), (7, "WELCOME"), (told, migration))
                    self.assertEqual(tree_state(target), game if case == "a folder of the owner's" else norvis)

    def test_a_folder_of_norvis_own_shut_to_its_owner_before_a_first_move_is_told_as_norvis_with_its_mode(self):
        """Before a first move, a folder of Norvi's own that its owner cannot look into (its routing receipts' folder
        at mode 0000, which start-up takes as private): the start tells that folder as Norvi's own with the chmod that
        opens it, never as one of the Free edition's folders; followed word for word, the next start moves."""
        uid = ordinary_user()
        h = self.home("--outgoing", "2", uid=uid)
        folder = os.path.join(h.state, "velko-norvi", "lite", "route-receipts")
        os.makedirs(folder)
        for made in (os.path.join(h.state), os.path.join(h.state, "velko-norvi"), os.path.dirname(folder), folder):
            os.chmod(made, 0o700)
            if uid is not None:
                os.chown(made, uid, uid)
        os.chmod(folder, 0)
        answers, told = self.follow_stops(h, uid)
        self.assertEqual([(command, admin) for _, command, admin in told], [(owner_chmod(folder, "700"), False)], told)
        self.assertIn("(TWIN_MIGRATION_DESTINATION_UNREADABLE): %s has mode 0000" % folder, told[0][0])
        self.assertEqual(answers[0][1]["migration"]["outcome"], "MOVED", answers[0][1])

    def test_what_took_the_free_owner_records_place_at_one_start_keeps_nothing_from_moving_once_it_is_back(self):
        """The Free edition's owner record, device.json, taken from its place at one start (a socket in its place, a
        folder, or nothing there), at a first move and at a move after a stop: that start names the record as what
        stands there, with the record to be put back, and lets start-up go on; never a stop for good. The genuine
        record back in its place before the next start, that start moves the 7 mail items and the 3 settings, and the
        start after it tells nothing more."""
        uid = ordinary_user()
        record_out = PAGE_OWNER_RECORD_OUT
        ways = {
            "a socket in its place": ("special", lambda path: make_socket_file(path), os.remove, record_out),
            "a folder in its place": ("folder", lambda path: os.mkdir(path, 0o700), os.rmdir, record_out),
            "moved away": ("missing", lambda path: None, lambda path: None, PAGE_OWNER_RECORD_BACK),
        }
        for move in ("first", "late"):
            for way, (kind, put, take, advice) in ways.items():
                with self.subTest(way=way, move=move):
                    h = self.home(*SEVEN_AND_THREE, uid=uid)
                    if move == "late":
                        late_ground(h)
                    record = os.path.join(h.free, "device.json")
                    away = os.path.join(h.home, "device.json.away")
                    os.rename(record, away)
                    put(record)
                    if uid is not None and os.path.lexists(record):
                        os.lchown(record, uid, uid)
                    self.started(h)
                    told = self.app_state["migration"]
                    self.assertEqual(tuple(told.get(key) for key in ("outcome", "owner_can_fix", "recovery_required",
                                                                     "entry", "entry_folder", "entry_kind")),
                                     ("STOPPED", True, False, "device.json", "data", kind), told)
                    self.assertEqual(page_texts(told)["texts"][-1], advice)
                    self.assertNotEqual(h.read_receipt()["status"], "RECOVERY_REQUIRED")
                    # The genuine record, byte for byte, back where it was.
                    take(record)
                    os.rename(away, record)
                    answers, err, rc = h.start(commands=[APP_STATE, LIST_RECOVERED])
                    self.assertEqual((rc, answers[0][0]), (0, "resolved"), err)
                    self.assertEqual(answers[0][1]["migration"], {"outcome": "MOVED", "mail_items": 7,
                                                                  "saved_conversations": 0, "settings": 3})
                    if move == "late" or answers[1][1].get("ok"):
                        self.assertEqual(answers[1][1]["total"], 7, answers[1])
                    self.started(h)
                    self.assertIsNone(self.app_state.get("migration"), self.app_state)
        # A receipt an earlier version left stopped for good for the owner record, as it wrote it: once the record is
        # back, the move goes on from it.
        for reason in ("TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED", "TWIN_SOURCE_OWNER_UNSAFE",
                       "TWIN_SOURCE_OWNER_INVALID"):
            with self.subTest(kept_for_good_before=reason):
                h = self.home(*SEVEN_AND_THREE, uid=uid)
                record = os.path.join(h.free, "device.json")
                away = os.path.join(h.home, "device.json.away")
                os.rename(record, away)
                self.started(h)
                earlier = h.read_receipt()
                for key in ("recovery_entry", "recovery_detail", "recovery_met"):
                    earlier.pop(key, None)
                earlier.update(status="RECOVERY_REQUIRED", recovery_reason=reason)
                h.write_receipt(earlier)
                if uid is not None:
                    os.chown(h.receipt, uid, uid)
                os.rename(away, record)
                self.started(h)
                self.assertEqual(self.app_state["migration"], {"outcome": "MOVED", "mail_items": 7,
                                                               "saved_conversations": 0, "settings": 3})

    def test_a_socket_where_the_move_keeps_its_record_is_told_as_what_stands_there_with_its_mend_at_once(self):
        """A socket in the place of the move's record, migrated-from-free.json, with a move under way and after a
        finished move: the first start that meets it tells it as something in the record's place, never as a record
        that cannot be read, with the command that sets it aside; followed word for word, the next start goes on (the
        move under way finishes) and nothing is said of it again."""
        uid = ordinary_user()
        for state in ("a move under way", "a finished move"):
            with self.subTest(state):
                h = self.home("--outgoing", "2", uid=uid)
                if state == "a move under way":
                    self.unfinished_run(h)
                else:
                    self.started(h)
                    self.assertEqual(h.read_receipt()["status"], "COMPLETE")
                os.rename(h.receipt, os.path.join(h.home, "receipt.was"))
                make_socket_file(h.receipt)
                if uid is not None:
                    os.lchown(h.receipt, uid, uid)
                _, err, rc = h.start(commands=())
                self.assertNotEqual(rc, 0)
                line = stop_line(err)
                self.assertNotIn("cannot be read", line)
                self.assertIn("(TWIN_MIGRATION_JOURNAL_UNSAFE): %s is not a regular file" % h.receipt, line)
                command, admin = told_command(line)
                self.assertFalse(admin, line)
                ran = follow(command, admin, uid)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertFalse(os.path.lexists(h.receipt))
                self.started(h)
                told = self.app_state.get("migration")
                if state == "a move under way":
                    self.assertEqual((told["outcome"], told["mail_items"]), ("MOVED", 2), told)
                    self.started(h)
                    told = self.app_state.get("migration")
                self.assertIsNone(told, told)


# What a stop for a folder of Norvi's whose set-aside link leads to Norvi's own tells the owner to do: put it back by
# hand, or, where it is not Norvi's, move the link out.
PUT_BACK = re.compile(r"put it back yourself: move (.+?) to (.+?), then start Norvi again")
LINK_OUT = re.compile(r"If it is not Norvi's, move the link (.+?) out of ")

# What the page tells the owner to do about the Free edition's owner record.
PAGE_OWNER_RECORD_BACK = ("Put the Free edition's own device.json back in its place (from where it went, or from a "
                          "backup), then start Norvi again: without it, Norvi cannot tell that the Free edition's mail "
                          "and settings are yours.")
PAGE_OWNER_RECORD_OUT = ("Move it out of the Free edition's data folder and put the Free edition's own device.json "
                         "back in its place (from where it went, or from a backup), then start Norvi again: without "
                         "it, Norvi cannot tell that the Free edition's mail and settings are yours.")


if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES", "RACE_POINT"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
