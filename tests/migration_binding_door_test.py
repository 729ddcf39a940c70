"""A move under way and what it is bound to, through the test door: homes made by build/tests/free_installation with 7
mail items and 3 settings to move, started as an ordinary user where the test runs as root.

- Each way either edition's identity record, device.json, is written back as it was while a move is under way: its
  times touched, the record replaced by a copy of itself, and each fault a start tells for it (mode 0644, a second
  name, another user's, gone with a copy kept) mended as the start tells it (the command run as told, the
  administrator's as root; the words done as they say). The move under way two ways: the Free edition's outgoing
  journal busy at the first start, core setup completed meanwhile; and a first start killed in the middle of the mail's
  import (build/tests/migration_step), its spool and half its mail written under the records as they were. The move
  ends MOVED with the 7 mail items, each once, and the record says what it said. After a finished move the same
  leaves the next start going on, with the 7 items.
- Norvi's data folder moved to another disk and linked back, and the whole data home so, while a move is under way
  (the journal busy, or the import cut at each step of one item's commit, so that the recovered mail's own folder and
  files moved with it): mended as the start tells it (the folder put back by hand; XDG_DATA_HOME set to where the link
  leads), the move ends MOVED with the 7, each once.
- Either edition's record written anew naming the same device and key with fields of its own besides (Norvi's saved
  with a pairing with a Tarve under way, as the hub client writes it; the Free edition's with a field added) while a
  move is under way: the move ends MOVED with the 7 mail items, each once.
- What truly differs stops the move, told with what differs: another device or another device key in either
  edition's record. Once what the move began with is back, the next start goes on, and the move
  ends MOVED with the 7.

usage: migration_binding_door_test.py DOOR FREE_INSTALLATION MIGRATION_STEP [unittest arguments]
"""
import base64
import concurrent.futures
import fcntl
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import migration_door_test as mig  # noqa: E402
from door_client import cell_workers, complete_core, ordinary_user, rig_missing  # noqa: E402
from migration_door_test import APP_STATE, LIST_RECOVERED, Home, page_texts, stop_line  # noqa: E402
from told_commands import as_user, follow, told_command  # noqa: E402

STEP = None
# A Free installation whose move carries 7 mail items and 3 settings.
SEVEN_AND_THREE = ("--stores", "--tarve", "2", "--native", "2", "--outgoing", "3")
MOVED = {"outcome": "MOVED", "mail_items": 7, "saved_conversations": 0, "settings": 3}
RECORD = "device.json"


def owner_run(uid, *argv):
    """A command run as the owner."""
    out = subprocess.run([*as_user(uid), *argv], capture_output=True, text=True)
    assert out.returncode == 0, (argv, out.stdout + out.stderr)


class Cell:
    """One home with a move under way, its starts, and what a cell found wrong."""

    def __init__(self, uid, state, env=None):
        self.uid = uid
        self.h = Home(*SEVEN_AND_THREE, uid=uid)
        self.env = dict(env or {})
        self.wrong = []
        self.core_done = False
        if state == "journal busy":
            self.journal_busy()
        elif state == "finished":
            answers, err, rc = self.h.start(commands=[APP_STATE])
            assert rc == 0 and answers[0][1].get("migration") == MOVED, err
        else:
            self.import_cut(CUT_POINTS[state])

    def journal_busy(self):
        """The first start while the Free edition holds its outgoing journal, core setup completed meanwhile."""
        fd = os.open(os.path.join(self.h.free, "gmail", "outgoing-v1", ".outgoing.lock"), os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            door = self.h.door()
            try:
                _, (kind, state) = door.call("app_state", {})
                assert kind == "resolved", state
                complete_core(door)
            finally:
                door.close(timeout=300)
        finally:
            os.close(fd)
        self.core_done = True
        self.under_way("EXPORTING")

    def import_cut(self, step):
        """The first start killed in the middle of the mail's import, about half the items committed, at the `step`-th
        sync of the recovered-mail folder after the middle one (one item's commit syncs it at each of its steps)."""
        env = {"HOME": self.h.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        out = subprocess.run([*self.h.wrapper, STEP, "--kill-at", "fsync:%d" % IMPORT_CUT.point(step)], env=env,
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == -9, "the start was not killed: " + out.stdout + out.stderr
        self.under_way("IMPORTING")

    def under_way(self, mail_state):
        receipt = self.h.read_receipt()
        assert (receipt["status"], receipt["typed_mail"]["state"]) == ("IN_PROGRESS", mail_state), receipt

    def start(self):
        """One start: (exit status, the stop line or "", the migration report or None)."""
        answers, err, rc = self.h.start(env=self.env, commands=[APP_STATE])
        if rc != 0:
            return rc, stop_line(err), None
        if answers[0][0] != "resolved":
            return 1, err, None
        return 0, "", answers[0][1].get("migration")

    def until_moved(self, mend_words, starts=4, finished=False):
        """Starts until the move ends, each stop mended as told: a command run as told (the administrator's as
        root), words done by `mend_words(text)` (which answers whether it knew them). Whether it ended MOVED with
        the 7; with `finished` (a move that finished before), whether a start went on with nothing to tell."""
        for _ in range(starts):
            rc, line, report = self.start()
            if rc != 0:
                command, admin = told_command(line)
                if command is None and not mend_words(line):
                    self.wrong.append("a stop told no mend this cell knows: " + line)
                    return False
            elif report is None:
                if not finished:
                    self.wrong.append("the move was not told")
                return finished
            elif finished:
                self.wrong.append("a finished move told again: %r" % report)
                return False
            elif report.get("outcome") == "MOVED":
                if report != MOVED:
                    self.wrong.append("moved otherwise than 7 mail items and 3 settings: %r" % report)
                return report == MOVED
            elif report.get("owner_can_fix") is not True:
                self.wrong.append("a stop the owner cannot mend: %r %r" % (report, page_texts(report)["texts"]))
                return False
            else:
                texts = page_texts(report)
                command, admin = report.get("entry_command"), report.get("entry_kind") == "other_owner"
                if not command and texts["commands"]:
                    command = texts["commands"][0]
                if command is None and not mend_words(" ".join(texts["texts"])):
                    self.wrong.append("a stop told no mend this cell knows: %r" % texts["texts"])
                    return False
            if command is not None:
                done = follow(command, admin, self.uid)
                if done.returncode != 0:
                    self.wrong.append("the told command failed: %s: %s" % (command, done.stderr))
                    return False
        self.wrong.append("not moved after %d starts" % starts)
        return False

    def each_item_once(self):
        """The recovered mail holds the 7 items, each once."""
        door = self.h.door(env=self.env)
        try:
            _, (kind, state) = door.call("app_state", {})
            assert kind == "resolved", state
            if not self.core_done:
                complete_core(door)
            _, (kind, listed) = door.call(*LIST_RECOVERED)
        finally:
            door.close(timeout=300)
        ids = [item["recovery_id"] for item in listed.get("items", [])]
        if (kind, listed.get("total"), len(set(ids))) != ("resolved", 7, 7):
            self.wrong.append("the recovered mail is not the 7 items, each once: %r" % (listed,))


class ImportCut:
    """The points a first start of the fixture is killed at in the middle of its mail's import: the syncs of the
    recovered-mail folder from the middle one on, in an uninjected start (counted by build/tests/migration_step), found
    once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.found = None

    def point(self, step):
        with self.lock:
            if self.found is None:
                probe = Home(*SEVEN_AND_THREE, uid=ordinary_user())
                places = probe.home + ".places"
                try:
                    env = {"HOME": probe.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
                    out = subprocess.run([*probe.wrapper, STEP, "--places", places], env=env, capture_output=True,
                                         text=True, timeout=300)
                    assert out.returncode == 0, out.stdout + out.stderr
                    folder = os.path.join(probe.lite, "recovered-mail-v1")
                    with open(places) as f:
                        calls = [line.rstrip("\n").split(" ", 2) for line in f]
                    self.found = [int(n) for call, n, place in calls if call == "fsync" and place == folder]
                finally:
                    probe.remove()
                    if os.path.exists(places):
                        os.remove(places)
            at = len(self.found) // 2 + step
            assert at < len(self.found), self.found
            return self.found[at]


IMPORT_CUT = ImportCut()
# The moves under way: the Free edition's journal busy at the first start, or that start killed in its mail's import
# at each step of one item's commit (its stage written, recorded, linked under its name, unlinked, recorded
# committed).
CUT_POINTS = {"import cut at step %d" % step: step for step in range(5)}
STATES = ("journal busy", "import cut at step 0")


def record_of(h, side):
    return os.path.join(h.free if side == "free" else h.lite, RECORD)


def touched(cell, path):
    owner_run(cell.uid, "touch", path)


def copied_over(cell, path):
    owner_run(cell.uid, "cp", "-p", path, path + ".copy")
    owner_run(cell.uid, "mv", "-T", path + ".copy", path)


def opened_to_others(cell, path):
    owner_run(cell.uid, "chmod", "644", path)


def second_name(cell, path):
    owner_run(cell.uid, "ln", path, os.path.join(cell.h.home, "second-name.json"))


def another_users(cell, path):
    os.chown(path, 65534, 65534)


def gone_with_a_copy(cell, path):
    owner_run(cell.uid, "cp", "-p", path, os.path.join(cell.h.home, "device.json.backup"))
    os.remove(path)


def mend_words(cell, path):
    """What the owner does for the words a stop about the record tells (no command): the record made theirs alone,
    its second name removed, or put back from the copy they kept."""
    def done(text):
        second = os.path.join(cell.h.home, "second-name.json")
        backup = os.path.join(cell.h.home, "device.json.backup")
        if "second name" in text and os.path.exists(second):
            os.remove(second)
        elif ("back" in text) and os.path.exists(backup):
            owner_run(cell.uid, "cp", "-p", backup, path)
        elif "by you alone" in text:
            owner_run(cell.uid, "chmod", "600", path)
        else:
            return False
        return True
    return done


# Each way the record is written back as it was: (whether it needs root, the change, whether a start tells a stop for
# it first).
WRITTEN_BACK = {
    "touched": (False, touched, False),
    "replaced by a copy of itself": (False, copied_over, False),
    "mode 0644, mended as told": (False, opened_to_others, True),
    "a second name, mended as told": (False, second_name, True),
    "another user's, given back as told (chown -h as root)": (True, another_users, True),
    "gone, put back from a copy as told": (False, gone_with_a_copy, True),
}


def written_back_cell(uid, state, side, way):
    cell = Cell(uid, state)
    try:
        path = record_of(cell.h, side)
        with open(path, "rb") as f:
            before = f.read()
        WRITTEN_BACK[way][1](cell, path)
        if cell.until_moved(mend_words(cell, path), finished=state == "finished"):
            cell.each_item_once()
        with open(path, "rb") as f:
            if f.read() != before:
                cell.wrong.append("the record does not say what it said")
        return cell.wrong
    finally:
        cell.h.remove()


class WrittenBack(unittest.TestCase):
    def test_a_record_written_back_as_it_was_never_ends_a_move_under_way(self):
        """And after a finished move, whose completion is proven again at every start: the next start goes on."""
        uid = ordinary_user()
        # After a finished move nothing of the Free edition's is read again: its record gone is nothing to tell.
        cells = [(state, side, way) for state in (*STATES, "finished") for side in ("free", "lite")
                 for way, (root, _, _) in WRITTEN_BACK.items() if not root or uid is not None
                 if (state, side, WRITTEN_BACK[way][1]) != ("finished", "free", gone_with_a_copy)]
        self.assertTrue(any(told for _, _, told in WRITTEN_BACK.values()))
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {c: pool.submit(written_back_cell, uid, *c) for c in cells}
            for (state, side, way), future in futures.items():
                with self.subTest(state=state, record=side, way=way):
                    self.assertEqual(future.result(), [])


def written_anew(cell, path, record):
    """The record written anew in its place as a program writes it: a new file, 0600, the owner's, renamed over it."""
    with open(path + ".new", "w", encoding="utf-8") as f:
        f.write(record)
    os.chmod(path + ".new", 0o600)
    if cell.uid is not None:
        os.chown(path + ".new", cell.uid, cell.uid)
    os.replace(path + ".new", path)


def paired_with_a_tarve(cell, path):
    """Norvi's record saved with a pairing under way beside its device id and key, as the hub client writes it:
    every field in its order, pretty-printed with two-space indentation, no newline at the end."""
    with open(path, encoding="utf-8") as f:
        kept = json.load(f)
    record = {"device_id": kept["device_id"], "device_secret_b64": kept["device_secret_b64"],
              "tarve_url": "http://127.0.0.1:9", "tarve_id": "tarve-home", "tarve_pubkey_b64": None,
              "credential": None, "pairing_id": "pairing-1", "approval_code": "428913", "revoked": False}
    written_anew(cell, path, json.dumps(record, indent=2, ensure_ascii=False))


def a_field_added(cell, path):
    """The Free edition's record written anew by the Free edition with a field of its own besides its device id."""
    with open(path, encoding="utf-8") as f:
        record = json.load(f)
    record["paired_at"] = "2026-12-18T10:00:00Z"
    written_anew(cell, path, json.dumps(record))


# Each record written anew naming the same device (and key) with fields of its own besides: (its side, the change).
SAME_IDENTITY = {
    "Norvi's record paired with a Tarve": ("lite", paired_with_a_tarve),
    "the Free edition's record with a field added": ("free", a_field_added),
}


def same_identity_cell(uid, state, way):
    side, change = SAME_IDENTITY[way]
    cell = Cell(uid, state)
    try:
        path = record_of(cell.h, side)
        change(cell, path)
        with open(path, "rb") as f:
            written = f.read()
        if cell.until_moved(lambda text: False):
            cell.each_item_once()
        with open(path, "rb") as f:
            if f.read() != written:
                cell.wrong.append("the record does not say what it was written to say")
        return cell.wrong
    finally:
        cell.h.remove()


class SameIdentity(unittest.TestCase):
    def test_a_record_written_anew_naming_the_same_device_and_key_never_ends_a_move_under_way(self):
        uid = ordinary_user()
        cells = [(state, way) for state in STATES for way in SAME_IDENTITY]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {c: pool.submit(same_identity_cell, uid, *c) for c in cells}
            for (state, way), future in futures.items():
                with self.subTest(state=state, written=way):
                    self.assertEqual(future.result(), [])


def other_disk(uid):
    """A folder of the owner's on another file system than the homes (a memory file system), else on the same one:
    what is moved there and back is a copy either way, with new inodes."""
    home_device = os.stat(tempfile.gettempdir()).st_dev
    parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != home_device else None
    folder = tempfile.mkdtemp(prefix="norvi-other-disk-", dir=parent)
    if uid is not None:
        os.chown(folder, uid, uid)
    return folder


# "put it back yourself: move FROM to TO": what a stop tells of Norvi's data folder whose link, set aside by the
# command told before, leads to it.
PUT_BACK = re.compile(r"put it back yourself: move (.+?) to (.+?), then start Norvi again")


def data_folder_linked_back(cell, other):
    """Norvi's data folder moved to the other disk and linked back; once the told command set the link aside, the
    owner puts the folder back by hand, as the words say."""
    owner_run(cell.uid, "mv", cell.h.lite, other)
    owner_run(cell.uid, "ln", "-s", os.path.join(other, mig.LITE), cell.h.lite)

    def mend(text):
        back = PUT_BACK.search(text)
        if not back:
            return False
        src, dst = shlex.split(back.group(1))[0], shlex.split(back.group(2))[0]
        if (src, dst) != (os.path.join(other, mig.LITE), cell.h.lite):
            return False
        owner_run(cell.uid, "mv", "-T", src, dst)
        return True
    return mend


def data_home_linked_back(cell, other):
    """The whole data home moved to the other disk and linked back; the owner sets XDG_DATA_HOME where it leads."""
    owner_run(cell.uid, "mv", cell.h.share, other)
    owner_run(cell.uid, "ln", "-s", os.path.join(other, "share"), cell.h.share)

    def mend(text):
        if "XDG_DATA_HOME" not in text:
            return False
        cell.env["XDG_DATA_HOME"] = os.path.join(other, "share")
        return True
    return mend


MOVED_AWAY = {"Norvi's data folder": data_folder_linked_back, "the data home": data_home_linked_back}


def moved_away_cell(uid, way, state):
    cell = Cell(uid, state)
    other = other_disk(uid)
    try:
        if cell.until_moved(MOVED_AWAY[way](cell, other)):
            cell.each_item_once()
        return cell.wrong
    finally:
        cell.h.remove()
        shutil.rmtree(other, ignore_errors=True)


class MovedAway(unittest.TestCase):
    def test_a_folder_moved_to_another_disk_while_a_move_is_under_way_goes_on_once_mended(self):
        uid = ordinary_user()
        cells = [(way, state) for way in MOVED_AWAY for state in ("journal busy", *CUT_POINTS)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(moved_away_cell, uid, *cell) for cell in cells}
            for (way, state), future in futures.items():
                with self.subTest(moved=way, state=state):
                    self.assertEqual(future.result(), [])


# The ways the words name to keep Norvi's data folder where the owner moved it: a variable that reaches it, or putting
# it back by hand (as a link at it is first told, and as its set-aside link is told).
KEEP_BY_VARIABLE = re.compile(r"(?:keep it there by setting|to keep it where it is, set) (XDG_[A-Z_]+) to (.+?), "
                              r"(?:which|where Norvi) reaches it with no link")
MOVE_BACK = re.compile(r"move it back to (.+?) yourself")


def first_move_into_a_linked_back_folder(uid):
    """Norvi started once before the Free edition appeared beside it (core setup's status asked); its data folder
    then moved to another disk and linked back. Each start's stop followed word for word by the owner who moved it
    there: the variable where the words offer one that keeps it there, else putting it back by hand, else the
    command told. Whether the first move ended MOVED with the 7 mail items and 3 settings, and what was wrong."""
    h = Home(free=False, uid=uid)
    other = other_disk(uid)
    env = {}
    wrong = []
    try:
        door = h.door()
        try:
            _, (kind, status) = door.call("norvi_core_request", {"request": {"action": "status"}})
            assert kind == "resolved", status
        finally:
            door.close(timeout=300)
        owner_run(uid, mig.FIXTURE, h.share, *SEVEN_AND_THREE)
        owner_run(uid, "mv", h.lite, other)
        owner_run(uid, "ln", "-s", os.path.join(other, mig.LITE), h.lite)
        for _ in range(5):
            answers, err, rc = h.start(env=env, commands=[APP_STATE])
            if rc == 0 and answers[0][0] == "resolved":
                report = answers[0][1].get("migration")
                if report != MOVED:
                    wrong.append("the move did not end MOVED with 7 and 3 (%r) after %r" % (report, env))
                return wrong
            text = stop_line(err) if rc != 0 else " ".join(page_texts(answers[0][1].get("migration") or {})["texts"])
            variable, back = KEEP_BY_VARIABLE.search(text), MOVE_BACK.search(text) or PUT_BACK.search(text)
            if variable:
                env[variable.group(1)] = shlex.split(variable.group(2))[0]
            elif back:
                src = os.path.join(other, mig.LITE)
                dst = shlex.split(back.group(back.lastindex))[0]
                if os.path.islink(dst):
                    os.remove(dst)
                owner_run(uid, "mv", "-T", src, dst)
            else:
                command, admin = told_command(text)
                if command is None:
                    wrong.append("a stop told no mend: " + text)
                    return wrong
                done = follow(command, admin, uid)
                if done.returncode != 0:
                    wrong.append("the told command failed: %s: %s" % (command, done.stderr))
                    return wrong
        wrong.append("not moved after 5 starts")
        return wrong
    finally:
        h.remove()
        shutil.rmtree(other, ignore_errors=True)


class FirstMoveLinkedBack(unittest.TestCase):
    def test_the_words_that_keep_a_linked_back_data_folder_there_leave_the_free_edition_reachable(self):
        """The Free edition's data folder lies beside Norvi's in the data home, not where Norvi's was moved: the
        words offer no variable that would leave it behind, and followed, the first move ends MOVED."""
        self.assertEqual(first_move_into_a_linked_back_folder(ordinary_user()), [])


def another_device_for_norvi(cell, path):
    """Norvi's record replaced by the record of another computer's Norvi."""
    other = Home(free=False, uid=cell.uid)
    try:
        answers, err, rc = other.start(commands=[APP_STATE])
        assert rc == 0, err
        owner_run(cell.uid, "cp", os.path.join(other.lite, RECORD), path)
    finally:
        other.remove()


def another_free_edition(cell, path):
    """The Free edition's data folder replaced by another Free installation's, of another device."""
    other = tempfile.mkdtemp(prefix="norvi-other-free-")
    try:
        if cell.uid is not None:
            os.chown(other, cell.uid, cell.uid)
        owner_run(cell.uid, mig.FIXTURE, other, *SEVEN_AND_THREE, "--device", "dev-other")
        owner_run(cell.uid, "mv", "-T", cell.h.free, cell.h.free + ".kept")
        owner_run(cell.uid, "mv", "-T", os.path.join(other, mig.FREE), cell.h.free)
    finally:
        shutil.rmtree(other, ignore_errors=True)


def another_device_key(cell, path):
    """The record naming the same device with another device key (the Free edition's, one it had not)."""
    with open(path) as f:
        record = json.load(f)
    record["device_secret_b64"] = base64.b64encode(bytes(range(32))).decode()
    written_anew(cell, path, json.dumps(record))


def free_record_gone(cell, path):
    os.remove(path)


# What truly differs: (the record it is about, the change, what the stop tells differs).
DIFFERS = {
    "Norvi's record of another device": ("lite", another_device_for_norvi, "own_device"),
    "the Free edition's folder of another device": ("free", another_free_edition, "free_device"),
    "Norvi's record of another device key": ("lite", another_device_key, "own_record"),
    "the Free edition's record with another device key": ("free", another_device_key, "free_record"),
}


def differs_cell(uid, way):
    side, change, told = DIFFERS[way]
    cell = Cell(uid, "journal busy")
    try:
        path = record_of(cell.h, side)
        kept = os.path.join(cell.h.home, "kept-" + RECORD)
        owner_run(cell.uid, "cp", "-p", path, kept)
        change(cell, path)
        rc, line, report = cell.start()
        expected = {"outcome": "STOPPED", "reason": "TYPED_CHANNEL_BINDING_CHANGED", "binding_change": told,
                    "entry": RECORD, "entry_folder": "lite" if side == "lite" else "data", "owner_can_fix": False,
                    "recovery_required": True}
        if rc != 0 or report is None:
            cell.wrong.append("not told on the page: " + line)
            return cell.wrong
        if {key: report.get(key) for key in expected} != expected:
            cell.wrong.append("told otherwise: %r" % report)
        texts = page_texts(report)["texts"]
        page = mig.PAGE
        if page["BINDING_CHANGES"][told] not in [t.replace("The rest was not moved: ", "Your data from the Free "
                                                           "edition was not moved: ") for t in texts] or \
                page["BINDING_BACK"] not in texts:
            cell.wrong.append("the page does not say what differs: %r" % texts)
        # What the move began with put back: the next start goes on.
        if side == "free" and os.path.exists(cell.h.free + ".kept"):
            owner_run(cell.uid, "mv", "-T", cell.h.free, cell.h.free + ".other")
            owner_run(cell.uid, "mv", "-T", cell.h.free + ".kept", cell.h.free)
        else:
            owner_run(cell.uid, "cp", "-p", kept, path)
        if cell.until_moved(lambda text: False):
            cell.each_item_once()
        return cell.wrong
    finally:
        cell.h.remove()


class TrulyDiffers(unittest.TestCase):
    def test_what_truly_differs_is_told_and_the_move_goes_on_once_it_is_back(self):
        uid = ordinary_user()
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {way: pool.submit(differs_cell, uid, way) for way in DIFFERS}
            for way, future in futures.items():
                with self.subTest(differs=way):
                    self.assertEqual(future.result(), [])


if __name__ == "__main__":
    DOOR, FIXTURE, STEP = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    mig.DOOR, mig.FIXTURE = DOOR, FIXTURE
    unittest.main()
