"""Strays of the Free edition, many at once, through the test door.

Every folder of both Free folders (listed from a fixture made here) is given three stray files, or three stray
folders each holding a file: a start either moves everything (the strays carried or passed over), or names all three
together in one stop, with the page's words for entries told together; moved out as the page says, the next start
moves every mail item.

Each folder of the Free edition's mail (listed from the same fixture: "state" and the Gmail stores' folders) is filled
with strays to each count of entries at which its reading changes, up to the most a listing takes: the strays are named
together, never the folder as a whole, and moved out as the page says, every mail item moves. Each is also given
5,000 strays, or 5,000 files shaped like its store's own leftovers of writes cut short: a folder of more entries than
the move reads is named itself with its count against that limit, its strays by name and its leftovers by how many
they are and how their names begin; the page's advice, followed word for word, lets the next start move every mail
item. Every start answers app_state and changes nothing in the Free folders but for the owner's mend."""
import concurrent.futures
import os
import sys
import unittest

import migration_door_test as mig
from door_client import cell_workers
from migration_door_test import APP_STATE, page_texts, tree_state
# The fixture's Free edition (stores, 2 Tarve, 2 native and 3 outgoing mail items) and its folders.
from migration_names_door_test import folders, new_home, roots

check = unittest.TestCase()
check.maxDiff = None

MAIL_ITEMS = 7
MANY = 5000
LIMIT = 4096
# The names the stores' own writers leave when a write is cut short, by the store's folder.
LEFTOVER_NAMES = {"gmail/outgoing-v1": lambda i: ".tmp-%032x" % i,
                  "gmail/transmit-native-drafts": lambda i: ".transmit-%d-%d" % (4242, i),
                  "state": lambda i: ".transmit-%d-%d" % (4242, i)}


def mail_folders():
    """The folders of the fixture's mail stores, relative to the Free data folder: each one whose files its stores
    are made of ("state" with its draft store, the Gmail stores' folders)."""
    return sorted(rel for folder, rel in folders() if folder == "data" and rel in LEFTOVER_NAMES)


def write_file(path, data=b"x"):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data)
    os.close(fd)


class Cell:
    def __init__(self):
        self.h = new_home()
        self.aside = os.path.join(self.h.home, "moved-out")
        os.mkdir(self.aside)

    def start(self):
        """One start, which answers app_state and changes nothing in the Free folders: what it told of the move."""
        h = self.h
        before = {folder: tree_state(top) for folder, top in roots(h).items()}
        answers, err, rc = h.start(commands=[APP_STATE])
        check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
        check.assertEqual({folder: tree_state(top) for folder, top in roots(h).items()}, before,
                          "a start changed the Free folders")
        return answers[0][1].get("migration")

    def move_out(self, path):
        os.rename(path, os.path.join(self.aside, os.path.relpath(path, self.h.home).replace("/", "_")))

    def mend(self, told):
        """What the page's advice for `told` says, word for word: the entries it names moved out, and the files whose
        names begin as it tells moved out of the folder it names."""
        page = page_texts(told)
        tables = mig.PAGE
        top = roots(self.h)[told["entry_folder"]]
        advice = page["texts"][-1]
        over = tables["OVER_FULL"]["advice"]
        strays = advice in (tables["TOGETHER"]["mail"][1], tables["TOGETHER"]["other"][1], over["strays"],
                            over["both"])
        leftovers = advice in (over["leftovers"], over["both"])
        check.assertTrue(strays or leftovers, "advice the test does not know: %s" % page["texts"])
        check.assertNotIn(tables["TOGETHER"]["more"], page["texts"], "entries left unnamed")
        if strays:
            check.assertEqual(len(page["lists"]), 1, page)
            for entry in page["lists"][0]:
                self.move_out(os.path.join(top, entry))
        if leftovers:
            prefix = page["named"][-1]  # the last line that names anything: how the leftovers' names begin
            folder = os.path.join(top, told["entry"])
            for name in os.listdir(folder):
                if name.startswith(prefix):
                    self.move_out(os.path.join(folder, name))

    def moved(self, told):
        check.assertEqual(told, {"outcome": "MOVED", "mail_items": MAIL_ITEMS, "saved_conversations": 0,
                                 "settings": 3})
        check.assertEqual(self.h.read_receipt()["status"], "COMPLETE")


def together_cell(folder, rel, kind):
    cell = Cell()
    try:
        place = os.path.join(roots(cell.h)[folder], rel)
        strays = []
        for i in range(3):
            stray = os.path.join(place, "stray-%d" % i + (".txt" if kind == "file" else ""))
            if kind == "file":
                write_file(stray)
            else:
                os.mkdir(stray, 0o700)
                write_file(os.path.join(stray, "inside.txt"))
            strays.append(os.path.relpath(stray, roots(cell.h)[folder]))
        told = cell.start()
        if told.get("outcome") != "MOVED":
            # All three at once, with the words for entries told together.
            check.assertEqual((told.get("outcome"), told.get("owner_can_fix"), told.get("entry_folder")),
                              ("STOPPED", True, folder), told)
            check.assertEqual((told.get("entries"), told.get("entries_more")), (strays, None), told)
            check.assertIn(told["entry"], strays)
            check.assertEqual(cell.start(), told, "the same at the next start")
            cell.mend(told)
            told = cell.start()
        cell.moved(told)
    finally:
        cell.h.remove()


def over_full_cell(rel, fill):
    cell = Cell()
    try:
        folder = os.path.join(cell.h.free, rel)
        own = len(os.listdir(folder))
        name = LEFTOVER_NAMES[rel] if fill == "leftovers" else (lambda i: "stray-%05d.txt" % i)
        for i in range(MANY):
            write_file(os.path.join(folder, name(i)))
        told = cell.start()
        if told.get("outcome") != "MOVED":
            expected = {"outcome": "STOPPED", "owner_can_fix": True, "recovery_required": False,
                        "entry_folder": "data", "free_folder": cell.h.free}
            check.assertEqual({k: told.get(k) for k in expected}, expected, told)
            if own + MANY > LIMIT and rel != "state":
                # The folder itself, its count against the limit, and what in it is no part of its mail.
                check.assertEqual((told["entry"], told["entry_kind"], told["entry_count"], told["entry_limit"]),
                                  (rel, "over_full", own + MANY, LIMIT), told)
                check.assertEqual(told["entry_leftovers"], MANY if fill == "leftovers" else 0, told)
            if fill == "strays":
                check.assertEqual(told.get("entries"), [os.path.join(rel, name(i)) for i in range(MANY)])
            check.assertEqual(cell.start(), told, "the same at the next start")
            cell.mend(told)
            told = cell.start()
        cell.moved(told)
    finally:
        cell.h.remove()


# The counts of entries at which a mail folder's reading changes: the most entries the outgoing journal's folder
# holds (its records, its owner, session and lock files), one more, and the most a folder's listing takes.
BOUNDS = (1027, 1028, LIMIT)


def bound_cell(rel, total):
    """A mail folder holding `total` entries, its own and strays: the strays named together, every one of them,
    never the folder to move out whole; moved out as the page says, every mail item moves."""
    cell = Cell()
    try:
        folder = os.path.join(cell.h.free, rel)
        own = len(os.listdir(folder))
        strays = [os.path.join(rel, "stray-%05d.txt" % i) for i in range(total - own)]
        for stray in strays:
            write_file(os.path.join(cell.h.free, stray))
        told = cell.start()
        expected = {"outcome": "STOPPED", "owner_can_fix": True, "entry_folder": "data", "entries": strays}
        check.assertEqual({k: told.get(k) for k in expected}, expected,
                          {k: v for k, v in told.items() if k != "entries"})
        check.assertIn(told["entry"], strays)
        check.assertNotIn("entries_more", told)
        cell.mend(told)
        cell.moved(cell.start())
    finally:
        cell.h.remove()


class Strays(unittest.TestCase):
    def run_cells(self, cells, run):
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run, *cell) for cell in cells}
            for cell in cells:
                with self.subTest(cell=cell):
                    futures[cell].result()

    def test_strays_of_one_folder_are_named_together_in_one_start(self):
        found = folders()
        self.assertIn(("data", "state"), found)
        self.run_cells([(folder, rel, kind) for folder, rel in found for kind in ("file", "folder")], together_cell)

    def test_a_mail_folder_over_the_entries_the_move_reads_is_named_with_advice_that_lets_the_mail_move(self):
        stores = mail_folders()
        self.assertEqual(stores, sorted(LEFTOVER_NAMES), "the fixture's mail folders")
        self.run_cells([(rel, fill) for rel in stores for fill in ("strays", "leftovers")], over_full_cell)


    def test_a_mail_folder_at_each_bound_of_its_reading_names_its_strays(self):
        stores = mail_folders()
        self.assertEqual(stores, sorted(LEFTOVER_NAMES), "the fixture's mail folders")
        self.run_cells([(rel, total) for rel in stores for total in BOUNDS], bound_cell)


if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
