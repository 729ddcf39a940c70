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

import migration_door_test as mig
from door_client import cell_workers
from migration_door_test import APP_STATE, Home, read_bytes, tree_state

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


if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
