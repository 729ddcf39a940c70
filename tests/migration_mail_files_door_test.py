"""Every file of the Free edition's mail stores, through the test door: each file the fixture's stores hold, as
listed from the fixture itself, changed so that its bytes stay strict JSON (or its text stays text), moved out of
the Free folder, given to another user, or made unreadable. Every start answers app_state; a refusal that comes
from one file names that file (or the store's folder where the store is not whole without it), its kind and the
Free folder, the same at the next start; the mend the page's sentence gives for that entry is then done word for
word, and the next start moves every mail item whose files were left in place, with no start changing the Free
folders but for the owner's own mend."""
import concurrent.futures
import json
import os
import pwd
import stat
import sys
import unittest

import migration_door_test as mig
import migration_entries_door_test as entries
from door_client import cell_workers, needs_root, ordinary_user
from migration_door_test import APP_STATE, Home, tree_state
from told_commands import given_back

check = unittest.TestCase()
check.maxDiff = None

FIXTURE_ARGS = ("--tarve", "2", "--native", "2", "--outgoing", "3")
TARVE, NATIVE = 2, 2
STORES = ("state", "gmail/transmit-native-drafts", "gmail/outgoing-v1")
# As the page reads an entry: a store's lock file holds no mail and is removed; a file that binds its whole store
# takes the store's folder out with it; any other file moves out alone.
LOCK_FILES = ("state/.transmit.lock", "gmail/transmit-native-drafts/.transmit.lock", "gmail/outgoing-v1/.outgoing.lock")
BINDING_FILES = ("gmail/transmit-native-drafts/.legacy-principal-v1", "gmail/outgoing-v1/.outgoing-owner-v1",
                 "gmail/outgoing-v1/.outgoing-session-v1")
CHANGES = ("changed", "moved out", "another user's", "mode 000")
# The changes whose cells need root: the test gives a file to another user, or reads a file it made mode 000 itself
# before and after each start.
ROOT_ONLY = {"another user's": "giving a file to another user needs root",
             "mode 000": "reading a file made mode 000 before and after each start needs root"}


def store_files():
    """Every file of the fixture's mail stores, relative to the Free data folder, from a fixture made here; an
    outgoing record, whose name each installation draws afresh, by its place among the records ("record 1")."""
    h = Home(*FIXTURE_ARGS)
    try:
        files = []
        for store in STORES:
            names = sorted(os.listdir(os.path.join(h.free, store)))
            records = [n for n in names if n.endswith(".json") and store == "gmail/outgoing-v1"]
            files += [os.path.join(store, "record %d" % (records.index(n) + 1) if n in records else n) for n in names]
        return files
    finally:
        h.remove()


def change_value(path):
    """One character of the file changed so that it stays what it was: strict JSON (the first text member of the
    object that names an owner: "owner", or "store_owner"), a text of hex digits, or an empty lock given a byte."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        data = b"x"
    elif data.startswith(b"{"):
        doc = json.loads(data)
        key = "owner" if "owner" in doc else "store_owner"
        doc[key] = doc[key][:-1] + ("1" if doc[key][-1] == "0" else "0")
        data = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
    else:
        data = data[:-1] + (b"1" if data[-1:] == b"0" else b"0")
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


class Cell(entries.Cell):
    """One home, one file of its mail stores and one change of it."""

    def __init__(self, entry, change, user):
        self.change, self.user = change, user
        self.h = Home(free=False, uid=user)
        out = mig.subprocess.run([*self.h.wrapper, mig.FIXTURE, self.h.share, *FIXTURE_ARGS,
                                  "--state-home", self.h.state], capture_output=True, text=True)
        check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        store, name = os.path.split(entry)
        if name.startswith("record "):
            records = sorted(n for n in os.listdir(self.free(store)) if n.endswith(".json"))
            name = records[int(name.split()[1]) - 1]
        self.entry = os.path.join(store, name)
        self.aside = os.path.join(self.h.home, "moved-out")
        os.mkdir(self.aside)
        if user is not None:
            os.chown(self.aside, user, user)

    def free(self, entry):
        return os.path.join(self.h.free, entry)

    def move_out(self, entry):
        os.rename(self.free(entry), os.path.join(self.aside, entry.replace("/", "_")))

    def cause(self):
        path = self.free(self.entry)
        if self.change == "changed":
            change_value(path)
        elif self.change == "moved out":
            self.move_out(self.entry)
        elif self.change == "another user's":
            os.chown(path, 0, 0)
        else:
            os.chmod(path, 0)

    def mend(self, entry):
        """What the page's sentence for a stop naming `entry` says, word for word, without making anything the
        owner's again: a lock removed, the folder of a file that binds its store moved out, anything else moved out."""
        if entry in LOCK_FILES:
            os.unlink(self.free(entry))
        elif entry in BINDING_FILES:
            self.move_out(os.path.dirname(entry))
        else:
            self.move_out(entry)

    def expected_items(self):
        """The mail items whose files the owner left in place."""
        def present(entry):
            return os.path.lexists(self.free(entry))
        items = TARVE if present("state/transmit-drafts-v1.json") else 0
        native = "gmail/transmit-native-drafts/"
        if present(native + "transmit-drafts-v1.json") and present(native + ".legacy-principal-v1"):
            items += NATIVE
        outgoing = self.free("gmail/outgoing-v1")
        if os.path.isdir(outgoing):
            items += sum(1 for name in os.listdir(outgoing) if name.endswith(".json") and not name.startswith("."))
        return items

    def expected_stop(self):
        """(entry, kind) of the stop the change meets, or None where the move goes on without the file: a draft
        store or a record moved out leaves its mail behind, a lock moved out leaves its store held by its folder.
        A file that binds its store, moved out, leaves the store that needs it to be named."""
        if self.change == "changed":
            if self.entry.endswith(".outgoing-session-v1"):
                return None  # any 32 hex digits are a session: the journal stays whole
            return self.entry, "unknown" if self.entry in LOCK_FILES else "damaged"
        if self.change == "another user's":
            return self.entry, "other_owner"
        if self.change == "mode 000":
            return self.entry, "unreadable"
        if self.entry == "gmail/transmit-native-drafts/.legacy-principal-v1":
            return "gmail/transmit-native-drafts/transmit-drafts-v1.json", "damaged"
        if self.entry in BINDING_FILES:
            return "gmail/outgoing-v1", "damaged"
        return None

    def run(self):
        h = self.h
        self.cause()
        stop = self.expected_stop()
        if stop is not None:
            entry, kind = stop
            told = []
            expected = {"outcome": "STOPPED", "entry": entry, "entry_folder": "data", "entry_kind": kind,
                        "owner_can_fix": True, "recovery_required": False, "free_folder": h.free}
            if kind == "other_owner":
                # Root's command gives the file back: in the folder told, reached through no link, by its name alone;
                # then the owner's own step makes it theirs alone where it is not.
                where = self.free(entry)
                me = os.geteuid() if self.user is None else self.user
                expected["entry_owner"] = "root"
                expected["entry_command"] = given_back(where, pwd.getpwuid(me).pw_name, False,
                                                       "600" if stat.S_IMODE(os.stat(where).st_mode) != 0o600 else None,
                                                       me, me)
            for _ in range(2):  # the same at every start until it is mended
                migration, _ = self.start(())
                told.append(migration)
                check.assertEqual({k: v for k, v in migration.items() if k != "reason"}, expected)
            check.assertEqual(told[0], told[1])
            self.mend(entry)
        migration, _ = self.start(())
        check.assertEqual(migration, {"outcome": "MOVED", "mail_items": self.expected_items(),
                                      "saved_conversations": 0, "settings": 0})
        receipt = h.read_receipt()
        check.assertEqual((receipt["status"], sorted(receipt["phases"])),
                          ("COMPLETE", ["archive", "bound", "records", "state"]))
        check.assertEqual(mig.read_bytes(os.path.join(h.lite, "notes.txt")),
                          mig.read_bytes(os.path.join(h.free, "notes.txt")))


def run_cell(entry, change, user):
    cell = Cell(entry, change, user)
    try:
        cell.run()
    finally:
        cell.remove()


class MailFileTable(unittest.TestCase):
    def test_every_mail_file_changed_or_moved_out_is_named_and_the_pages_mend_moves_every_intact_item(self):
        user = ordinary_user()
        files = store_files()
        # The fixture's stores: each draft store with its lock (the native one with its principal), the journal's
        # owner, session and lock files and its records.
        self.assertEqual(len(files), 11, files)
        cells = [(entry, change) for entry in files for change in CHANGES]
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run_cell, *cell, user) for cell in cells
                       if os.geteuid() == 0 or cell[1] not in ROOT_ONLY}
            for entry, change in cells:
                with self.subTest(entry=entry, change=change):
                    if change in ROOT_ONLY:
                        needs_root(ROOT_ONLY[change])
                    futures[entry, change].result()


if __name__ == "__main__":
    for name in ("DOOR", "FIXTURE", "RESOURCES"):
        if len(sys.argv) > 1:
            setattr(mig, name, sys.argv.pop(1))
    unittest.main()
