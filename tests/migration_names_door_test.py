"""Every name the file system allows, in every folder of a Free installation, through the test door.

The table crosses each folder that build/tests/free_installation makes in the Free data folder and the Free state
folder (the two folders themselves included, listed from a fixture made here) with a stray file and a stray folder
under the names of NAMES: bytes outside UTF-8, 255 bytes, 255 bytes of which some are outside UTF-8, a newline
(a folder under the first).
A name is one name like any other: each cell must be told exactly as the same stray under a plain name is told in
that folder (REFERENCE), apart from the name itself. So in a folder where the move carries its plain files the
stray is carried, byte for byte, with every other plain file of both Free folders (those listed after it too); in
a folder where a stray is named (a mail store's folder among them), it is named, by its name written out as the
page shows names, with the same kind and "owner_can_fix" true, at two starts in a row; moved out of the Free
folder, as the page says, the next start moves everything else, every mail item with it. Every start answers
app_state and changes nothing in the Free folders."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import unittest

import migration_crash_test as crash
import migration_door_test as mig
from door_client import cell_workers, complete_core
from migration_door_test import APP_STATE, Home, read_bytes, tree_state
from migration_entries_door_test import late_ground

check = unittest.TestCase()
check.maxDiff = None

FIXTURE_ARGS = ("--stores", "--tarve", "2", "--native", "2", "--outgoing", "3")
MAIL_ITEMS = 7
REFERENCE = b"stray.txt"
NAMES = {
    "outside UTF-8": b"caf\xe9.txt",
    "100 bytes 0xFF": b"\xff" * 100,
    "255 bytes": b"L" * 251 + b".txt",
    "255 bytes, some outside UTF-8": b"\xe9" * 20 + b"L" * 231 + b".txt",
    "a newline": b"two\nlines.txt",
}
KINDS = ("file", "folder")
FOLDER_NAMES = ("outside UTF-8",)


def free_state(h):
    return os.path.join(h.state, "velko-norvi", "free")


def lite_state(h):
    return os.path.join(h.state, "velko-norvi", "lite")


def roots(h):
    return {"data": h.free, "state": free_state(h)}


def written_out(name):
    """A name as the page is told it: each byte outside UTF-8 as \\xHH, a backslash doubled, the rest as it is."""
    out = []
    text = name.decode("utf-8", "surrogateescape")
    for ch in text:
        if "\udc80" <= ch <= "\udcff":
            out.append("\\x%02X" % (ord(ch) - 0xDC00))
        elif ch == "\\":
            out.append("\\\\")
        else:
            out.append(ch)
    return "".join(out)


def new_home():
    h = Home(free=False)
    out = subprocess.run([mig.FIXTURE, h.share, *FIXTURE_ARGS, "--state-home", h.state], capture_output=True,
                         text=True)
    check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    return h


def folders():
    """Every folder of the fixture's two Free folders, as (free folder, path relative to it; "" for itself)."""
    h = new_home()
    try:
        found = []
        for folder, top in roots(h).items():
            for here, dirs, _ in os.walk(top):
                found.append((folder, os.path.relpath(here, top) if here != top else ""))
        return sorted(found)
    finally:
        h.remove()


def plain_files(h):
    """The regular files directly in both Free folders, as (free folder, name), by bytes."""
    files = {}
    for folder, top in roots(h).items():
        for name in os.listdir(top.encode()):
            path = os.path.join(top.encode(), name)
            if os.path.isfile(path) and not os.path.islink(path):
                files[(folder, name)] = read_bytes(path)
    return files


def start(h):
    """One start, which answers app_state and changes nothing in the Free folders: what it told of the move."""
    before = {folder: tree_state(top.encode()) for folder, top in roots(h).items()}
    answers, err, rc = h.start(commands=[APP_STATE])
    check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
    check.assertEqual({folder: tree_state(top.encode()) for folder, top in roots(h).items()}, before,
                      "a start changed the Free folders")
    return answers[0][1].get("migration")


def run_cell(folder, rel, name, kind):
    """The cell's story: what each start told, the stray's name as told replaced by "<stray>", and which plain files
    of the Free folders the lite channel holds byte for byte once the move finished."""
    h = new_home()
    try:
        top = roots(h)[folder]
        place = os.path.join(top.encode(), rel.encode()) if rel else top.encode()
        stray = os.path.join(place, name)
        if kind == "file":
            fd = os.open(stray, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, b"the stray's own bytes " + name)
            os.close(fd)
        else:
            os.mkdir(stray, 0o700)
            fd = os.open(os.path.join(stray, b"inside.txt"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, b"inside")
            os.close(fd)
        entry = os.path.join(rel, written_out(name)) if rel else written_out(name)
        story = []
        for _ in range(3):
            told = start(h)
            if told is None or told.get("outcome") == "MOVED":
                story.append(told)
                break
            # A stop names the stray: by its name written out, in its Free folder, whose path is told once.
            check.assertEqual((told.get("entry"), told.get("entry_folder"), told.get("free_folder")),
                              (entry, folder, roots(h)[folder]), told)
            again = start(h)
            check.assertEqual(again, told, "the same at the next start")
            story.append(dict(told, entry="<stray>", free_folder="<folder>"))
            # As the page says: moved out of the Free folder.
            aside = os.path.join(h.home.encode(), b"moved-out")
            os.makedirs(aside, exist_ok=True)
            os.rename(stray, os.path.join(aside, name))
        receipt = h.read_receipt()
        check.assertEqual((receipt["status"], sorted(receipt["phases"])),
                          ("COMPLETE", ["archive", "bound", "records", "state"]))
        carried = sorted((f, n) for (f, n), data in plain_files(h).items()
                         if os.path.isfile(os.path.join((h.lite if f == "data" else lite_state(h)).encode(), n)) and
                         read_bytes(os.path.join((h.lite if f == "data" else lite_state(h)).encode(), n)) == data)
        return story, sorted((f, "<stray>" if n == name else n.decode("utf-8", "surrogateescape")) for f, n in carried)
    finally:
        h.remove()


class NameTable(unittest.TestCase):
    def test_every_name_in_every_free_folder_is_told_as_a_plain_name_is(self):
        places = folders()
        # The fixture's folders: both Free folders, the mail stores' and the settings stores'.
        for must in [("data", ""), ("state", ""), ("data", "gmail/outgoing-v1"), ("data", "gmail/transmit-native-drafts"),
                     ("data", "state")]:
            self.assertIn(must, places)
        cells = [(folder, rel, kind) for folder, rel in places for kind in KINDS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            reference = {cell: pool.submit(run_cell, cell[0], cell[1], REFERENCE, cell[2]) for cell in cells}
            # A stray folder under the first name only: the others are names like it.
            named = {(cell, label): pool.submit(run_cell, cell[0], cell[1], name, cell[2])
                     for cell in cells for label, name in NAMES.items()
                     if cell[2] == "file" or label in FOLDER_NAMES}
            for (cell, label), future in named.items():
                with self.subTest(folder=cell[0], place=cell[1], kind=cell[2], name=label):
                    story, carried = future.result()
                    want_story, want_carried = reference[cell].result()
                    # Told as the plain name is, but for the code of a name the mail stores' listing refuses.
                    self.assertEqual([{k: v for k, v in (s or {}).items() if k != "reason"} for s in story],
                                     [{k: v for k, v in (s or {}).items() if k != "reason"} for s in want_story])
                    self.assertEqual(carried, want_carried)
                    # Everything moved in the end, the mail with it.
                    self.assertEqual(story[-1], {"outcome": "MOVED", "mail_items": MAIL_ITEMS,
                                                 "saved_conversations": 0, "settings": 3})
        # A stray file directly in either Free folder is carried; one in a mail store's folder is named.
        for folder in ("data", "state"):
            self.assertIn((folder, "<stray>"), reference[(folder, "", "file")].result()[1])
        for store in ("gmail/outgoing-v1", "gmail/transmit-native-drafts"):
            told = reference[("data", store, "file")].result()[0][0]
            self.assertEqual((told["outcome"], told["entry_kind"], told["owner_can_fix"]), ("STOPPED", "unknown", True))


# ---- Norvi's own names ---------------------------------------------------------------------------------------------

# One name of each form the program's writers give what they leave while they write (the stores' temporaries,
# TEMPORARIES in migration_crash_test.py, the draft stores' and the module registry's too), and the move's copy of a
# damaged receipt. A Free file under any of them at the top of a Free folder is never carried where a writer of the
# lite channel would take it for its own leftover.
TEMPORARY_NAMES = {
    "the move's": b".mig-notes.txt-4242-7",
    "the move's copy of a damaged receipt": b"migrated-from-free.json.corrupt-1700000000-3",
    "a commit's (mail journal, recovered mail, spool, settings stores)": b".tmp-" + b"0123456789abcdef" * 2,
    "the hub client's": b".norvi-private-" + b"0123456789abcdef" * 2 + b".tmp",
    "core setup's": b".state-4242-1700000000000000000-" + b"0123456789abcdef" * 2 + b".tmp",
    "the family ledger's": b"family-write-" + b"0123456789abcdef" * 3,
    "recovered mail's exports'": b".recovered-mail-export-" + b"0123456789abcdef" * 2 + b".tmp",
    "the Gmail accounts'": b".accounts-" + b"A" * 43,
    "the Gmail registration's": b".google-desktop-client.json.provision-4242-1700000000",
    "the records component's": b".records-tmp-4242",
    "the draft stores'": b".transmit-4242-7",
    "the module registry's": b".registry.0123456789abcdef0123456789abcdef.next",
    "an export's spool set aside": b"mail.stale-1700000000-3",
}
STRAY_BYTES = b"a file of the owner's under a name Norvi keeps for itself\n"


def lite_root_of(h, folder):
    return h.lite if folder == "data" else lite_state(h)


def start_told(h):
    """One start: (what it told of the move, None), or (None, the line it stopped start-up with)."""
    door = h.door()
    try:
        kind, state = door.call("app_state", {})[1]
    except RuntimeError as e:
        door.close(timeout=300)
        return None, str(e)
    check.assertEqual(kind, "resolved", state)
    told = state.get("migration")
    if isinstance(told, dict) and told.get("outcome") == "MOVED":
        door.call("app_state", {"moveSeen": told})
    door.close(timeout=300)
    return told, None


def until_moved(h, folder, name):
    """Starts until the move ends: a stop must name the stray `name` of Free folder `folder` for the owner to move
    out, which the test then does, as the page says. The stops told, each with the name as "<stray>"."""
    stops = []
    for _ in range(4):
        told, stopped = start_told(h)
        if stopped is not None:
            # A stop at start-up that tells its command: run as told (the Free edition's own records folder, say).
            check.assertIn("To mend it: ", stopped)
            command = stopped.split("To mend it: ", 1)[1].strip().splitlines()[0]
            out = subprocess.run(["bash", "-c", command], capture_output=True, text=True)
            check.assertEqual(out.returncode, 0, command + ": " + out.stderr)
            stops.append({"start-up": "<command>"})
            continue
        if told is None or told.get("outcome") == "MOVED":
            return told, stops
        check.assertEqual((told.get("entry"), told.get("entry_folder"), told.get("owner_can_fix")),
                          (written_out(name), folder, True), told)
        stops.append(dict(told, entry="<stray>"))
        aside = os.path.join(h.home.encode(), b"moved-out")
        os.makedirs(aside, exist_ok=True)
        os.rename(os.path.join(roots(h)[folder].encode(), name), os.path.join(aside, name))
    raise AssertionError("no end after %d starts: %s" % (len(stops), stops))


def own_names():
    """The names Norvi made at the top of the lite data folder and the lite state folder once a move finished and a
    recovered mail item was exported: every entry there that is not an entry of the same Free folder, as
    (folder, name, whether Norvi made a folder of it)."""
    h = new_home()
    try:
        told, stops = until_moved(h, "data", b"-")
        check.assertEqual((told or {}).get("outcome"), "MOVED", (told, stops))
        door = h.door()
        try:
            complete_core(door)

            def recovered(request):
                kind, value = door.call("norvi_recovered_mail", {"request": request})[1]
                check.assertEqual(kind, "resolved", value)
                return value
            view = recovered({"action": "list", "offset": 0, "expected_view": None, "selector": None})["view_revision"]
            first = recovered({"action": "list", "offset": 0, "expected_view": view, "selector": None})["items"][0]
            recovered({"action": "export", "recovery_id": first["recovery_id"], "expected_view": view, "part": "TEXT"})
        finally:
            door.close()
        found = []
        for folder, top in roots(h).items():
            lite = lite_root_of(h, folder).encode()
            free = set(os.listdir(top.encode()))
            for name in sorted(set(os.listdir(lite)) - free):
                path = os.path.join(lite, name)
                found.append((folder, name, os.path.isdir(path) and not os.path.islink(path)))
        return found
    finally:
        h.remove()


def held_as(h, folder, name):
    """What the lite folder holds under `name`: "absent", "folder", "the stray" (the Free file's bytes) or "other"."""
    there = os.path.join(lite_root_of(h, folder).encode(), name)
    if not os.path.lexists(there):
        return "absent"
    if os.path.isdir(there) and not os.path.islink(there):
        return "folder"
    return "the stray" if os.path.isfile(there) and read_bytes(there) == STRAY_BYTES else "other"


def own_name_cell(folder, name, late=False):
    """A plain file named `name` at the top of Free folder `folder` (at a late move when `late`): the stops told, and
    what the lite folder holds under that name once the move finished and after the start that follows."""
    h = new_home()
    try:
        if late:
            late_ground(h)
        path = os.path.join(roots(h)[folder].encode(), name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, STRAY_BYTES)
        os.close(fd)
        told, stops = until_moved(h, folder, name)
        check.assertEqual((told or {}).get("outcome"), "MOVED", (told, stops))
        check.assertEqual(told["mail_items"], MAIL_ITEMS, told)
        at_move = held_as(h, folder, name)
        # The start after the move opens as every later one does.
        start(h)
        check.assertEqual(h.read_receipt()["status"], "COMPLETE")
        return stops, at_move, held_as(h, folder, name)
    finally:
        h.remove()


def owner_file_cell(folder, name):
    """A late move with a file of the owner's named like one of the program's temporaries at the top of lite folder
    `folder`: whether it is there, as it was, once the move finished and after one more start."""
    h = new_home()
    try:
        late_ground(h)
        path = os.path.join(lite_root_of(h, folder).encode(), name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, STRAY_BYTES)
        os.close(fd)
        told, stops = until_moved(h, folder, name)
        check.assertEqual((told or {}).get("outcome"), "MOVED", (told, stops))
        start(h)
        return os.path.isfile(path) and read_bytes(path) == STRAY_BYTES
    finally:
        h.remove()


class OwnNames(unittest.TestCase):
    def test_a_free_file_under_a_name_norvi_keeps_for_itself_never_takes_its_place(self):
        """Every name Norvi made in its folders, as a plain file at the top of the same Free folder: the move names
        it for the owner to move out, or passes it over; either way every mail item moves, the start after opens,
        and the lite folder holds its own entry under that name, never the Free file."""
        # Every form the crash matrices know the program's temporaries by has its name in the table.
        for pattern, store in crash.TEMPORARIES:
            self.assertTrue(any(pattern.match(os.fsdecode(n)) for n in TEMPORARY_NAMES.values()), store)
        names = own_names()
        made = {(folder, name) for folder, name, _ in names}
        # The fixture's move makes the recovered mail and the mail job's work folder, and the layout its folders.
        for must in [("data", b"recovered-mail-v1"), ("data", b".channel-upgrade-v1"),
                     ("data", b"recovered-mail-exports-v1"), ("state", b"route-receipts")]:
            self.assertIn(must, made)
        cells = [(folder, name) for folder, name, _ in names] + \
                [(folder, name) for name in TEMPORARY_NAMES.values() for folder in ("data", "state")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            results = {cell: pool.submit(own_name_cell, *cell) for cell in cells}
            for (folder, name), future in results.items():
                with self.subTest(folder=folder, name=written_out(name)):
                    stops, at_move, after = future.result()
                    if (folder, name) in made:
                        # Norvi's own entry stays its own: a folder it made stays a folder.
                        self.assertNotEqual(at_move, "the stray")
                        if [f for g, n, f in names if (g, n) == (folder, name)][0]:
                            self.assertIn(at_move, ("folder", "absent"))
                    # A file carried is the owner's from then on: no later start takes it for a leftover.
                    if at_move == "the stray":
                        self.assertEqual(after, "the stray")
                    # A stop names the file as one that is not part of the data Norvi moves (or, for one where
                    # the Free edition keeps a store of its own, is told at start-up with the command that mends it).
                    for told in stops:
                        if "start-up" not in told:
                            self.assertEqual(told.get("entry_kind"), "unknown", told)

    def test_a_file_of_the_owners_named_like_a_temporary_of_the_move_stays(self):
        """At a late move, a file of the owner's at the top of either lite folder under the name of a temporary the
        move's copy of a Free file would make (the Free data folder holds notes.txt): the move and the start after
        leave it as it is, and the Free file of that name, carried by a late move only where the owner has none,
        never takes its place."""
        name = TEMPORARY_NAMES["the move's"]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            results = {folder: pool.submit(owner_file_cell, folder, name) for folder in ("data", "state")}
            for folder, future in results.items():
                with self.subTest(folder=folder):
                    self.assertTrue(future.result(), "the owner's file was removed or changed")
        # A late move with the same name at the top of the Free folder: a carried file would stay the owner's.
        stops, at_move, after = own_name_cell("data", name, late=True)
        if at_move == "the stray":
            self.assertEqual(after, "the stray")


if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
