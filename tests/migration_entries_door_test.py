"""One entry of the Free edition that the move cannot simply take, through the test door: each kind of entry (a
pipe, a socket, a link, a link to a folder, a file of another user, a file with a second name, a file or a folder that cannot be read, a
folder holding data, an empty folder) in each place the move reads (the Free data folder's top, its "state" folder, its two
mail stores, the Free state folder), at a first move and at a late move. Every start answers app_state; a stop
names its entry, the Free folder it lies in and what is wrong with it; mended as the owner is told, the next start
moves everything else, and no start changes the Free folders. On Norvi's side, what stands where a late move puts the
settings stores."""
import concurrent.futures
import os
import pwd
import subprocess
import sys
import unittest

import migration_door_test as mig
from door_client import cell_workers, complete_core, make_socket_file, needs_root, ordinary_user
from told_commands import given_back
from migration_door_test import (APP_STATE, LIST_RECOVERED, Home, as_administrator, as_told, names_under,
                                 read_bytes, tree_state)

# The checks of a cell, which runs on a thread of its own.
check = unittest.TestCase()
check.maxDiff = None

# The fixture every cell starts from: drafts in "state" and in the native store, records in the outgoing journal,
# the plain file "notes.txt", and "window.json" in the Free state folder. Every item of it moves in the end.
FIXTURE_ARGS = ("--tarve", "2", "--native", "2", "--outgoing", "3")
MAIL_ITEMS = 7

KINDS = ("pipe", "socket", "link", "folder link", "other_owner", "hard_link", "unreadable", "unreadable folder", "folder",
         "empty folder")
MAIL_STORES = ("state", "outgoing", "native drafts")
PLACES = ("top",) + MAIL_STORES + ("free state",)
# The kinds whose cells need root: the test gives a file to another user, or reads and moves out (as the owner is
# told) what it made mode 000 itself, as only root can.
ROOT_ONLY = {"other_owner": "giving a file to another user needs root",
             "unreadable": "reading a file made mode 000 before and after each start needs root",
             "unreadable folder": "moving out a folder made mode 000 needs root"}


def free_state(h):
    return os.path.join(h.state, "velko-norvi", "free")


def place_folder(h, place):
    return {"top": h.free, "state": os.path.join(h.free, "state"),
            "outgoing": os.path.join(h.free, "gmail", "outgoing-v1"),
            "native drafts": os.path.join(h.free, "gmail", "transmit-native-drafts"),
            "free state": free_state(h)}[place]


def place_prefix(place):
    """How an entry of the place is named, relative to the Free folder it lies in."""
    return {"top": "", "state": "state/", "outgoing": "gmail/outgoing-v1/",
            "native drafts": "gmail/transmit-native-drafts/", "free state": ""}[place]


def place_file(h, place):
    """A file of the place that the move carries: the plain file, a store's drafts, the first outgoing record."""
    if place == "outgoing":
        return sorted(n for n in os.listdir(place_folder(h, place)) if n.endswith(".json"))[0]
    return {"top": "notes.txt", "state": "transmit-drafts-v1.json", "native drafts": "transmit-drafts-v1.json",
            "free state": "window.json"}[place]


def entry_name(kind):
    return {"pipe": "free.pipe", "socket": "free.sock", "link": "free.link", "folder link": "album",
            "unreadable folder": "locked", "folder": "photos", "empty folder": "empty"}[kind]


def told_stop(kind, place, h):
    """(reason, entry, kind told) of the stop this cell meets, or None where the move takes it as it is: a pipe, a
    socket or an empty folder outside the mail stores holds no data."""
    plain = place in ("top", "free state")
    if kind in ("other_owner", "hard_link", "unreadable"):
        return ("TWIN_MIGRATION_UNSAFE" if plain else "SOURCE_ENTRY_UNREADABLE",
                place_prefix(place) + place_file(h, place), kind)
    if plain and kind in ("pipe", "socket", "empty folder"):
        return None
    if kind == "folder link" and plain:
        # A link to a folder outside the mail stores stands for the folder: moved out, it ends the stop.
        return "TYPED_STORE_IMPORT_REQUIRED", place_prefix(place) + entry_name(kind), "folder"
    if kind in ("link", "folder link") and place != "state":
        return "SOURCE_ENTRY_LINK", place_prefix(place) + entry_name(kind), None  # told by its reason alone
    # The data folder's "state" is a store the scan reads as a whole; the Gmail stores must be exact.
    reason = "SOURCE_ENTRY_UNREADABLE" if place in ("outgoing", "native drafts") else "TYPED_STORE_IMPORT_REQUIRED"
    told_kind = {"pipe": "special", "socket": "special", "link": "link", "folder link": "link"}.get(kind, "folder")
    return reason, place_prefix(place) + entry_name(kind), told_kind


def late_ground(h):
    """A first move the Free side stopped (its data folder unreadable), core setup completed meanwhile, and the data
    folder mended: the next start on home `h` moves late."""
    os.chmod(h.free, 0)
    door = h.door()
    try:
        _, (kind, state) = door.call("app_state", {})
        check.assertEqual((kind, state["migration"]["reason"]), ("resolved", "SOURCE_CHANNEL_UNREADABLE"))
        complete_core(door)
    finally:
        door.close(timeout=120)
    os.chmod(h.free, 0o700)


class Cell:
    """One home, its cause and its mend. `user`: the uid the fixture and every start run as (None: this process's
    own), which owns every entry made here but the file given to another user."""

    def __init__(self, kind, place, move, user):
        self.kind, self.place, self.move, self.user = kind, place, move, user
        self.h = Home(free=False, uid=user)
        out = subprocess.run([*self.h.wrapper, mig.FIXTURE, self.h.share, *FIXTURE_ARGS, "--state-home", self.h.state],
                             capture_output=True, text=True)
        check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.aside = os.path.join(self.h.home, "moved-out")

    def own(self, path):
        if self.user is not None:
            os.lchown(path, self.user, self.user)

    def path(self, name):
        return os.path.join(place_folder(self.h, self.place), name)

    def cause(self):
        """Puts the entry in place; answers the owner's mend."""
        kind = self.kind
        if kind in ("other_owner", "hard_link", "unreadable"):
            path = self.path(place_file(self.h, self.place))
            if kind == "other_owner":
                os.chown(path, 0, 0)
                return lambda: os.chown(path, self.user, self.user)  # made the owner's again
            if kind == "hard_link":
                second = os.path.join(self.h.home, "second-name")
                os.link(path, second)
                return lambda: os.unlink(second)  # the other name removed
            mode = os.lstat(path).st_mode & 0o777
            os.chmod(path, 0)
            return lambda: os.chmod(path, mode)
        path = self.path(entry_name(kind))
        if kind == "pipe":
            os.mkfifo(path, 0o600)
        elif kind == "socket":
            make_socket_file(path)
        elif kind == "link":
            os.symlink(os.path.join(self.h.home, "elsewhere.txt"), path)
        elif kind == "folder link":
            album = os.path.join(self.h.home, "album")
            os.mkdir(album, 0o700)
            mig.write_private(os.path.join(album, "p.jpg"), b"a photo")
            for made in (album, os.path.join(album, "p.jpg")):
                self.own(made)
            os.symlink(album, path)
        else:
            os.mkdir(path, 0o700)
            inner = os.path.join(path, "2019" if kind == "empty folder" else "p.jpg")
            if kind == "empty folder":
                os.mkdir(inner, 0o700)
            else:
                with open(os.open(inner, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                    f.write(b"a photo")
            self.own(inner)
        self.own(path)
        if kind == "unreadable folder":
            os.chmod(path, 0)
        if kind in ("pipe", "socket", "link"):
            return lambda: os.unlink(path)
        return lambda: os.rename(path, self.aside)  # moved out of the Free folder

    def start(self, commands):
        """One start, which must answer; the Free folders stay as they were. Answers the app state and the rest."""
        h = self.h
        before = (tree_state(h.free), tree_state(free_state(h)))
        answers, err, rc = h.start(commands=[APP_STATE, *commands])
        check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
        check.assertEqual((tree_state(h.free), tree_state(free_state(h))), before, "a start changed the Free folders")
        return answers[0][1].get("migration"), answers[1:]

    def run(self):
        h = self.h
        if self.move == "late":
            late_ground(h)
        mend = self.cause()
        stop = told_stop(self.kind, self.place, h)
        if stop is not None:
            reason, entry, kind = stop
            told = {"outcome": "STOPPED", "reason": reason, "entry": entry,
                    "entry_folder": "state" if self.place == "free state" else "data",
                    "owner_can_fix": True, "recovery_required": False}
            if kind is not None:
                told["entry_kind"] = kind
            if reason == "TWIN_MIGRATION_UNSAFE":
                told["mail_items"] = MAIL_ITEMS  # the plain copy's stop: the mail has moved all the same
            if kind == "other_owner":
                # Root's command gives the file back: in the folder told, reached through no link, by its name alone.
                told["entry_owner"] = "root"
                told["entry_command"] = given_back(self.path(place_file(h, self.place)),
                                                   pwd.getpwuid(os.geteuid() if self.user is None else self.user).pw_name,
                                                   False)
            for _ in range(2):  # at every start until it is mended
                migration, _ = self.start(())
                check.assertEqual(migration, as_told(h, told))
            if kind == "other_owner":
                done = as_administrator(migration["entry_command"])
                check.assertEqual(done.returncode, 0, done.stderr)
            else:
                mend()
        late = self.move == "late"
        migration, rest = self.start([LIST_RECOVERED] if late else [])
        check.assertEqual(migration, {"outcome": "MOVED", "mail_items": MAIL_ITEMS, "saved_conversations": 0,
                                      "settings": 0})
        receipt = h.read_receipt()
        check.assertEqual((receipt["status"], sorted(receipt["phases"]), receipt["typed_mail"]["state"]),
                          ("COMPLETE", ["archive", "bound", "records", "state"], "IMPORTED"))
        for key in ("recovery_reason", "recovery_entry", "recovery_detail"):
            check.assertNotIn(key, receipt)
        if late:
            check.assertIn("late_move", receipt)
            # The recovered mail holds every item once.
            kind, page = rest[0]
            check.assertEqual((kind, page.get("ok")), ("resolved", True), page)
            ids = [row["recovery_id"] for row in page["items"]]
            check.assertEqual((page["total"], len(set(ids))), (MAIL_ITEMS, MAIL_ITEMS))
        # The plain files moved once, with their bytes; nothing else of the cause came along.
        lite_state = os.path.join(h.state, "velko-norvi", "lite")
        check.assertEqual(read_bytes(os.path.join(h.lite, "notes.txt")), read_bytes(os.path.join(h.free, "notes.txt")))
        check.assertEqual(read_bytes(os.path.join(lite_state, "window.json")),
                          read_bytes(os.path.join(free_state(h), "window.json")))
        for top in (h.lite, lite_state):
            names = names_under(top)
            check.assertEqual([n for n in names if ".premig-" in n or ".mig-" in n], [], top)
            if self.kind not in ("other_owner", "hard_link", "unreadable"):
                check.assertEqual([n for n in names if os.path.basename(n) == entry_name(self.kind)], [], top)

    def remove(self):
        subprocess.run(["chmod", "-R", "u+rwX", self.h.home], capture_output=True)
        self.h.remove()


def run_cell(kind, place, move, user):
    cell = Cell(kind, place, move, user)
    try:
        cell.run()
    finally:
        cell.remove()


class EntryTable(unittest.TestCase):
    def test_every_entry_in_every_place_starts_is_named_and_once_mended_moves_everything(self):
        user = ordinary_user()
        cells = [(kind, place, move) for move in ("first", "late") for place in PLACES for kind in KINDS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run_cell, *cell, user) for cell in cells
                       if os.geteuid() == 0 or cell[0] not in ROOT_ONLY}
            for kind, place, move in cells:
                with self.subTest(kind=kind, place=place, move=move):
                    if kind in ROOT_ONLY:
                        needs_root(ROOT_ONLY[kind])
                    futures[kind, place, move].result()


def is_record(rel):
    """An outgoing record of the Free journal: 32 hex digits and ".json" in "gmail/outgoing-v1"."""
    folder, name = os.path.split(rel)
    return folder == "gmail/outgoing-v1" and len(name) == 37 and name.endswith(".json")


class FolderTold(unittest.TestCase):
    def test_every_stop_names_its_free_folder_by_its_path_once(self):
        """Every file of the fixture's two Free folders (the hub client's and the mail stores' lock files among
        them), given to another user: the stop names it, and the Free folder it lies in by that folder's path; the
        page shows the path once, then the entry."""
        if os.geteuid() != 0:
            needs_root("giving a file to another user needs root")
        h = Home(free=False)
        out = subprocess.run([mig.FIXTURE, h.share, *FIXTURE_ARGS, "--state-home", h.state], capture_output=True,
                             text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        files = []
        for folder, top in (("data", h.free), ("state", free_state(h))):
            for here, _, names in os.walk(top):
                files += [(folder, os.path.relpath(os.path.join(here, n), top)) for n in sorted(names)]
        h.remove()
        # An outgoing record, whose name each installation draws afresh, by its place among the records.
        records = [rel for _, rel in files if is_record(rel)]
        files = [(folder, "record %d" % records.index(rel) if is_record(rel) else rel) for folder, rel in files]
        for must in [("data", ".device.lock"), ("data", ".drafts.lock"), ("data", "gmail/outgoing-v1/.outgoing.lock"),
                     ("data", "state/.transmit.lock"), ("state", "window.json")]:
            self.assertIn(must, files)

        def cell(folder, rel):
            h = Home(free=False)
            try:
                subprocess.run([mig.FIXTURE, h.share, *FIXTURE_ARGS, "--state-home", h.state], check=True,
                               capture_output=True)
                top = h.free if folder == "data" else free_state(h)
                if rel.startswith("record "):
                    outgoing = os.path.join(h.free, "gmail", "outgoing-v1")
                    names = sorted(n for n in os.listdir(outgoing) if is_record(os.path.join("gmail/outgoing-v1", n)))
                    rel = os.path.join("gmail/outgoing-v1", names[int(rel.split()[1])])
                os.chown(os.path.join(top, rel), 65534, 65534)
                answers, err, rc = h.start(commands=[APP_STATE])
                check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
                return top, answers[0][1]["migration"]
            finally:
                h.remove()

        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {(folder, rel): pool.submit(cell, folder, rel) for folder, rel in files}
            for (folder, rel), future in futures.items():
                with self.subTest(folder=folder, entry=rel):
                    top, told = future.result()
                    self.assertEqual((told["outcome"], told["owner_can_fix"], told["entry_folder"]),
                                     ("STOPPED", True, folder), told)
                    self.assertEqual(told["free_folder"], top, told)
                    named = mig.page_texts(told)["named"]
                    self.assertEqual(named.count(top), 1, named)
                    self.assertEqual(named[named.index(top) + 1], told["entry"], named)


class GivenBack(unittest.TestCase):
    def test_what_the_administrator_is_told_to_run_ends_the_stop_or_the_stop_says_what_follows(self):
        """Every folder of a Free installation (both Free folders themselves among them), its owner record, and a
        stray folder holding a file in each of those folders, given to another user two ways: as it is, and as a
        copy the administrator made (folders 0755, files 0644); and each of those folders given to another user with
        such a stray folder in it. A stop that names it tells the administrator's
        command; carried out as told (the command run as root, and whatever the page says follows it: the folder
        given back moved out, or only the stray inside it), the next start moves everything that is left, every
        mail item among it."""
        needs_root("giving a folder to another user needs root")
        user = ordinary_user()
        other = 0 if user == 65534 else 65534
        template = Home(free=False, uid=user)
        try:
            out = subprocess.run([*template.wrapper, mig.FIXTURE, template.share, *FIXTURE_ARGS, "--stores",
                                  "--state-home", template.state], capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            folders = []
            for folder, top in (("data", template.free), ("state", free_state(template))):
                for here, _, _ in os.walk(top):
                    folders.append((folder, os.path.relpath(here, top)))
        finally:
            template.remove()
        entries = folders + [("data", "device.json")] + [(folder, os.path.normpath(os.path.join(rel, "photos")))
                                                         for folder, rel in folders]
        for must in [("data", "."), ("state", "."), ("data", "gmail/outgoing-v1"), ("data", "onboarding-v1/photos")]:
            self.assertIn(must, entries)

        def cell(folder, rel, how):
            h = Home(free=False, uid=user)
            try:
                subprocess.run([*h.wrapper, mig.FIXTURE, h.share, *FIXTURE_ARGS, "--stores", "--state-home", h.state],
                               check=True, capture_output=True)
                path = os.path.normpath(os.path.join(h.free if folder == "data" else free_state(h), rel))
                photos = path if rel.endswith("photos") else os.path.join(path, "photos") \
                    if how.endswith("holding a stray folder") else None
                if photos:
                    os.mkdir(photos, 0o700)
                    mig.write_private(os.path.join(photos, "p.jpg"), b"a photo")
                subprocess.run(["chown", "-R", "-h", "%d:%d" % (other, other), path], check=True)
                if how.startswith("copied by the administrator"):
                    subprocess.run(["find", path, "-type", "d", "-exec", "chmod", "755", "{}", "+", "-o",
                                    "-type", "f", "-exec", "chmod", "644", "{}", "+"], check=True)
                told = []

                def move_out(entry):
                    named = entry if entry.startswith("/") else os.path.join(
                        h.free if migration["entry_folder"] == "data" else free_state(h), entry)
                    moved = subprocess.run(["mv", named, os.path.join(h.home, "moved-out-%d" % len(told))], user=user,
                                           group=user, extra_groups=[], capture_output=True, text=True)
                    check.assertEqual(moved.returncode, 0, moved.stderr)

                # Each stop done as the page says, within a few starts: the administrator's command and what follows
                # it, then what a stop of the owner's own says to move out.
                for start in range(4):
                    answers, err, rc = h.start(commands=[APP_STATE])
                    check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
                    migration = answers[0][1].get("migration")
                    told.append(migration)
                    if start == 3 or migration is None or migration.get("outcome") == "MOVED":
                        return told
                    check.assertEqual((migration["outcome"], migration["owner_can_fix"]), ("STOPPED", True),
                                      migration)
                    page = mig.page_texts(migration)
                    advice = page["texts"][-1]
                    if migration.get("entry_command") is None:
                        # Once given back, a folder the move cannot carry, named with the words that say so.
                        check.assertTrue(start > 0, migration)
                        check.assertEqual(advice, mig.PAGE["ENTRY_KINDS"]["folder"][1], page["texts"])
                        move_out(migration["entry"])
                        continue
                    # What the page says, done as it says: the command, then what follows it.
                    check.assertIn(mig.PAGE["ADMIN"]["command"], page["texts"], migration)
                    command = migration["entry_command"]
                    check.assertIn(command, page["commands"])
                    done = as_administrator(command)
                    check.assertEqual(done.returncode, 0, command + ": " + done.stderr)
                    if advice in (mig.PAGE["ADMIN"].get("thenFolder"), mig.PAGE["ADMIN"].get("thenEntry")):
                        # What the page names to move out: the folder given back, or what lies inside it.
                        inside = advice == mig.PAGE["ADMIN"]["thenEntry"]
                        entry = migration["entry_then_entry"] if inside else migration["entry"]
                        if inside:
                            check.assertIn(mig.PAGE["ADMIN"]["thenWhat"], page["texts"])
                            check.assertIn(entry, page["named"])
                        move_out(entry)
                    else:
                        check.assertEqual(advice, mig.PAGE["ADMIN"]["advice"], page["texts"])
                return told
            finally:
                subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
                h.remove()

        cells = [(folder, rel, how) for folder, rel in entries
                 for how in ("another user's", "copied by the administrator")]
        # Each folder given to another user with a stray folder the owner put in it before, both ways.
        cells += [(folder, rel, how + ", holding a stray folder") for folder, rel in folders
                  for how in ("another user's", "copied by the administrator")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {key: pool.submit(cell, *key) for key in cells}
            commands = 0
            for (folder, rel, how), future in futures.items():
                with self.subTest(folder=folder, entry=rel, how=how):
                    told = future.result()
                    self.assertEqual(told[-1] and told[-1].get("outcome"), "MOVED", told)
                    # Nothing the page told to move out held mail or settings: every item moved, and the three stores.
                    self.assertEqual((told[-1].get("mail_items"), told[-1].get("settings")), (MAIL_ITEMS, 3), told)
                    commands += len(told) > 1
        self.assertGreater(commands, 0, "no cell was told the administrator's command")


def photos(h):
    """A folder of photos in the Free data folder, which the plain copy cannot carry."""
    folder = os.path.join(h.free, "photos")
    os.mkdir(folder, 0o700)
    mig.write_private(os.path.join(folder, "p.jpg"), b"a photo")
    return folder


PHOTOS_TOLD = {"outcome": "STOPPED", "reason": "TYPED_STORE_IMPORT_REQUIRED", "entry": "photos", "entry_folder": "data",
               "entry_kind": "folder", "owner_can_fix": True, "recovery_required": False}


class ImportStops(unittest.TestCase):
    home = mig.MigrationTest.home
    started = mig.MigrationTest.started
    unfinished_run = mig.MigrationTest.unfinished_run

    def test_a_stop_recorded_without_its_entry_is_named_and_ends_once_the_entry_is_gone(self):
        """A stop for data that needs a typed import, as an earlier release recorded it (no entry): a first move's,
        and one of a run under way (its typed binding recorded). The next start names the folder; once it is moved
        out the move finishes: the first late, the run under way from where it was."""
        for case in ("first move", "run under way"):
            with self.subTest(case):
                h = self.home("--outgoing", "3")
                if case == "first move":
                    h.write_receipt({"schema": "NORVI_CHANNEL_MIGRATION_V2", "from": mig.FREE, "to": mig.LITE,
                                     "files": 0, "phases": [], "rebind": {}, "status": "RECOVERY_REQUIRED",
                                     "recovery_reason": "TYPED_STORE_IMPORT_REQUIRED"})
                else:
                    # A run held by the Free edition's outgoing journal, then stopped by the folder as that release did.
                    receipt = self.unfinished_run(h)
                    binding = receipt["typed_binding"]
                    receipt.update(status="RECOVERY_REQUIRED", recovery_reason="TYPED_STORE_IMPORT_REQUIRED")
                    for key in ("recovery_entry", "recovery_detail"):
                        receipt.pop(key, None)
                    h.write_receipt(receipt)
                folder = photos(h)
                self.started(h)
                self.assertEqual(self.app_state["migration"], as_told(h, PHOTOS_TOLD))
                os.rename(folder, os.path.join(h.home, "photos"))
                self.started(h)
                receipt = h.read_receipt()
                self.assertEqual((receipt["status"], sorted(receipt["phases"])),
                                 ("COMPLETE", ["archive", "bound", "records", "state"]))
                self.assertEqual(self.app_state["migration"]["mail_items"], 3)
                # Both after a start that let start-up go on: what the owner made meanwhile stays theirs.
                self.assertIn("late_move", receipt)
                if case == "run under way":
                    self.assertEqual(receipt["typed_binding"], binding)


# The three settings stores' files in Norvi's data folder, and the places a kind of folder takes (a store's own folder
# where it has one).
STORE_FILES = ("family.json", "onboarding-v1/preferences.json", "local-profile-v1/profile.json")
STORE_FOLDERS = ("family.json", "onboarding-v1", "local-profile-v1")


class NorviStorePlaces(unittest.TestCase):
    """What stands where a late move puts the Free edition's settings stores into Norvi's data folder."""

    def test_what_is_no_store_of_the_owners_at_a_stores_place_is_told_as_norvis_and_the_move_carries_the_store(self):
        """A late move (core setup completed meanwhile) that meets, where it puts each of the three settings stores,
        something that is no store of the owner's: a link (to a file or folder of the owner's, or to nothing), a FIFO,
        a socket, a folder, another user's file or folder, or a file of the owner's that holds no JSON. Each is told
        as the entry it is in Norvi's data folder, with what mends it (the page's command, root's where it says so, or
        where nothing is behind a link, what to bring back), never as the Free edition's store; done word for word,
        the move carries all three stores, and every file of the owner's keeps its bytes (what the links led to, in
        place). A JSON file of the owner's there is theirs: kept, and named as not moved."""
        uid = ordinary_user()
        other = 0 if uid is not None else None
        own_json = b'{"the owner\'s": 1}'
        rows = {"a link to the owner's text file": STORE_FILES,
                "a link to the owner's folder of the same name": STORE_FOLDERS,
                "a link to nothing": STORE_FOLDERS,
                "a FIFO": STORE_FILES,
                "a socket": STORE_FOLDERS,
                "a folder holding a photo": STORE_FILES,
                "another user's file": STORE_FILES,
                "another user's folder": STORE_FOLDERS,
                "a file of the owner's that holds no JSON": STORE_FILES,
                "the owner's own JSON file": STORE_FILES}

        def cell(kind, places):
            h = Home("--stores", *FIXTURE_ARGS, uid=uid)
            made = {}  # every file of the owner's the cell makes, and its bytes

            def mine(path):
                if uid is not None:
                    os.lchown(path, uid, uid)

            def folders(path):
                if not os.path.isdir(path):
                    folders(os.path.dirname(path))
                    os.mkdir(path, 0o700)
                    mine(path)

            def owners(path, data=None):
                folders(os.path.dirname(path))
                made[path] = data if data is not None else b"the owner's own " + os.fsencode(path)
                mig.write_private(path, made[path])
                mine(path)

            def photos_in(path, owner):
                owners(os.path.join(path, "photos", "p.jpg"))
                if owner is not None:
                    subprocess.run(["chown", "-R", "-h", "%d:%d" % (owner, owner), path], check=True)
                    for made_folder in (path, os.path.join(path, "photos")):
                        os.chmod(made_folder, 0o755)

            def put(path):
                elsewhere = os.path.join(h.home, "elsewhere", os.path.basename(os.path.dirname(path)))
                to = None
                if kind == "a link to the owner's text file":
                    to = os.path.join(elsewhere, "diary.txt")
                    owners(to)
                elif kind == "a link to the owner's folder of the same name":
                    to = os.path.join(elsewhere, os.path.basename(path))
                    photos_in(to, None)
                elif kind == "a link to nothing":
                    to = os.path.join(elsewhere, "unmounted", os.path.basename(path))
                elif kind == "a FIFO":
                    os.mkfifo(path, 0o600)
                elif kind == "a socket":
                    make_socket_file(path)
                elif kind == "a folder holding a photo":
                    photos_in(path, None)
                elif kind == "another user's folder":
                    photos_in(path, other)
                else:
                    owners(path, b"not JSON" if "no JSON" in kind else own_json if "JSON" in kind else None)
                    if kind == "another user's file":
                        os.chmod(path, 0o644)
                        os.lchown(path, other, other)
                if to is not None:
                    os.symlink(to, path)
                if kind in ("a FIFO", "a socket") or to is not None:
                    mine(path)

            try:
                late_ground(h)
                for rel in places:
                    path = os.path.join(h.lite, rel)
                    if os.path.lexists(path):
                        os.rename(path, os.path.join(h.home, "was-" + os.path.basename(rel)))
                    folders(os.path.dirname(path))
                    put(path)
                outside = {path for path in made if not path.startswith(h.lite + os.sep)}
                told = []
                for _ in range(3 * len(places) + 2):
                    answers, err, rc = h.start(commands=[APP_STATE])
                    check.assertEqual((rc, answers[0][0]), (0, "resolved"), err)
                    migration = answers[0][1].get("migration")
                    told.append(migration)
                    if migration is None or migration.get("outcome") == "MOVED":
                        break
                    # Named as Norvi's own entry, with what ends it.
                    check.assertEqual((migration["outcome"], migration.get("entry_folder"),
                                       migration["owner_can_fix"]), ("STOPPED", "lite", True), told)
                    check.assertTrue(any(rel == migration["entry"] or rel.startswith(migration["entry"] + "/")
                                         for rel in places), told)
                    page = mig.page_texts(migration)
                    if migration.get("entry_target"):
                        # Nothing is behind the link: what it leads to brought back, as the page says.
                        owners(migration["entry_target"])
                        outside.add(migration["entry_target"])
                        continue
                    command = migration["own_command"]
                    check.assertEqual(page["commands"], [command], page)
                    done = as_administrator(command) if migration.get("own_admin") else subprocess.run(
                        [*h.wrapper, "sh", "-c", command], capture_output=True, text=True, cwd="/")
                    check.assertEqual(done.returncode, 0, command + ": " + done.stderr)
                # Every file of the owner's keeps its bytes: what a link led to where it was, what stood in Norvi's
                # folder where the command set it.
                held = {read_bytes(os.path.join(h.home, rel)) for rel in mig.files_under(h.home)}
                for path, data in made.items():
                    if path in outside:
                        check.assertEqual(read_bytes(path), data, path)
                    check.assertIn(data, held, path)
                stores = [read_bytes(os.path.join(h.lite, rel)) if os.path.isfile(os.path.join(h.lite, rel)) else None
                          for rel in STORE_FILES]
                return told, stores
            finally:
                subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
                h.remove()

        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {kind: pool.submit(cell, kind, places) for kind, places in rows.items()
                       if other is not None or not kind.startswith("another user's")}
            for kind in rows:
                with self.subTest(kind):
                    if kind not in futures:
                        needs_root("giving an entry to another user needs root")
                    told, stores = futures[kind].result()
                    moved = told[-1]
                    self.assertEqual(moved and moved.get("outcome"), "MOVED", told)
                    if kind == "the owner's own JSON file":
                        self.assertEqual(len(told), 1, told)
                        self.assertEqual((moved.get("settings", 0), moved.get("not_moved")), (0, sorted(STORE_FILES)))
                        self.assertEqual(stores, [own_json] * 3)
                        continue
                    self.assertEqual((moved["mail_items"], moved["settings"], moved.get("not_moved")),
                                     (MAIL_ITEMS, 3, None), told)
                    # Each place named by itself, as Norvi's.
                    self.assertEqual({m["entry"] for m in told[:-1]}, set(rows[kind]), told)
                    self.assertTrue(all(store and store.startswith(b"{") for store in stores), stores)

if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
