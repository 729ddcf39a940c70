#!/usr/bin/env python3
"""The stores of Norvi's and its identity, asked through the test door as the page asks them (the homes, stores and
asks of store_mends_door_test.py).

Stores bound to Norvi's identity on this computer: every store the page asks, written as the page writes it (each
alone, and all at once), with the identity record then damaged, gone, or another identity's in its place. Which
stores are bound is found from that last: a store that answers otherwise under another identity is bound to it. A
damaged or missing record beside a bound store is never made anew: it is told to come back, and put back, every store
answers as it did. Under another identity each bound store is refused by its own entry, with the owner's command and
the words for a store of another identity; followed word for word, what it held is kept beside it as it was and the
store answers anew.

A stray in a store's folder: every folder of every store (the Gmail outgoing journal's holding a prepared message of
the owner's) given a file, a folder holding a file, a link to the owner's file or a FIFO under a name the store never
uses. Each ask works with the stray left as it is, or is refused naming the stray alone (never the folder), for the
owner to move out; moved out, the store answers as it did, the prepared message with it.

usage: store_bindings_door_test.py DOOR FREE_INSTALLATION JOURNAL_DRIVER [unittest arguments]
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_mends_door_test as stores  # noqa: E402
from store_mends_door_test import (FOLDER, MINE, STORES, Home, as_user, ask, cell_workers, chown,  # noqa: E402
                                   follow, found_places, give_gmail_accounts, guarded, home_state, lost,
                                   ordinary_user, owned, prepared, refusal, untested, worked, written)
from told_commands import told_command  # noqa: E402


def identity_record(device_id):
    """An identity record of Norvi's as the hub client writes one, unpaired, for `device_id`."""
    import base64
    return json.dumps({"device_id": device_id, "device_secret_b64": base64.b64encode(bytes(range(32))).decode(),
                       "tarve_url": None, "tarve_id": None, "tarve_pubkey_b64": None, "credential": None,
                       "pairing_id": None, "approval_code": None, "revoked": False}, indent=2).encode()


def store_cells():
    """Each store the page asks, alone, and every store at once: (cell name, what is given before the writes, the
    writes, the stores asked)."""
    cells = [(store, given, writes, [store]) for store, (_, given, writes, _) in STORES.items()]
    # At once: the Gmail folder with its accounts (core setup completed on the way), then every other store's writes.
    cells.append(("every store", give_gmail_accounts,
                  [w for store, (_, _, writes, _) in STORES.items() if store != "core setup" for w in writes],
                  list(STORES)))
    return cells


def copy_home(h):
    """A copy of home `h`, as its owner keeps it."""
    copy = Home(h.uid)
    shutil.rmtree(copy.home)
    subprocess.run(["cp", "-a", h.home, copy.home], check=True)
    return copy


def start_told(h):
    """A start of home `h` that stops: its stop line ("" where it started)."""
    door = h.door()
    try:
        door.call("app_state", {})
    except RuntimeError as e:
        door.close(timeout=300)
        return str(e).split("door ended: ", 1)[-1].strip().splitlines()[0]
    door.close(timeout=300)
    return ""


def answers_of(h, stores):
    door = h.door()
    try:
        return {store: ask(door, STORES[store][0]) for store in stores}
    finally:
        door.close(timeout=300)


def identity_cell(uid, name, given, writes, stores):
    """What went wrong in one cell (or None), and the stores found bound to the identity."""
    return guarded(one_identity_cell, uid, name, given, writes, stores, nothing=set())


def one_identity_cell(uid, name, given, writes, stores):
    h = Home(uid)
    written(h, given, writes).close()
    homes = [h]
    try:
        record = os.path.join(h.data, "device.json")
        with open(record, "rb") as f:
            identity = f.read()
        # The stores that answer as the home is (the Gmail accounts' saved file, written by hand, asks for review).
        was = {store: answer for store, answer in answers_of(h, stores).items() if worked(answer)}
        stores = list(was)
        if not stores:
            return None, set()
        # Another identity in the record's place: which stores are bound to it, and each refused by its entry with
        # the command that keeps what it held.
        other = copy_home(h)
        homes.append(other)
        with open(os.path.join(other.data, "device.json"), "wb") as f:
            f.write(identity_record("dev-0123456789abcdef"))
        bound = set()
        door = other.door()
        try:
            for store in stores:
                answer = ask(door, STORES[store][0])
                if answer == was[store]:
                    continue
                bound.add(store)
                told = refusal(answer)
                if told is None or not told.get("entry", "").startswith(other.data + "/"):
                    return "%s answers otherwise under another identity, naming no entry of its own: %r" % (
                        store, answer), bound
                if told.get("entry_kind") != "another_identity" or not told.get("mend") or told.get("mend_admin"):
                    return "%s is not told as another identity's with the owner's command: %r" % (store, told), bound
                named = os.path.relpath(told["entry"], other.home)
                before = home_state(other.home)
                out = follow(told["mend"], False, uid)
                if out.returncode != 0:
                    return "the told command failed: %r %s" % (told["mend"], out.stderr), bound
                gone = lost(before, home_state(other.home), named)
                if gone:
                    return "the command for %s lost %s" % (store, gone), bound
                again = ask(door, STORES[store][0])
                if not worked(again):
                    return "%s does not answer anew once set aside: %r" % (store, again), bound
        finally:
            door.close(timeout=300)
        # Damaged, or gone from its place: told to come back, never made anew beside a store bound to it; put back,
        # every store answers as it did.
        for harm in ("damaged", "gone"):
            harmed = copy_home(h)
            homes.append(harmed)
            path = os.path.join(harmed.data, "device.json")
            backup = os.path.join(harmed.home, "device-backup.json")
            os.rename(path, backup)
            if harm == "damaged":
                with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                    f.write(b"{damaged")
                owned(path, harmed)
            line = start_told(harmed)
            if not bound:
                continue
            if not line or path not in line or told_command(line)[0] is not None or "put it back from" not in line:
                return "%s identity record beside %s is not told to come back: %r" % (harm, sorted(bound), line), bound
            if os.path.lexists(path) and harm == "damaged":
                os.rename(path, path + ".was")
            if os.path.lexists(path):
                return "a new identity was made beside %s" % sorted(bound), bound
            os.rename(backup, path)
            now = answers_of(harmed, stores)
            if now != was:
                return "the record put back, the stores answer otherwise: %r" % (now,), bound
        return None, bound
    finally:
        for home in homes:
            home.remove()


class IdentityBoundStores(unittest.TestCase):
    def test_stores_bound_to_the_identity_keep_it_from_being_made_anew_and_are_told_under_another(self):
        uid = ordinary_user()
        cells = store_cells()
        bound = set()
        with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
            futures = {c[0]: pool.submit(identity_cell, uid, *c) for c in cells}
            for name, future in futures.items():
                failure, found = future.result()
                bound |= found
                with self.subTest(stores=name):
                    self.assertIsNone(failure)
        # The table finds stores bound to the identity.
        self.assertTrue(bound, "no store found bound to the identity")
        print("bound to the identity: %s" % ", ".join(sorted(bound)))


# ---- Strays in a store's folder ----

JOURNAL_DRIVER = None
OUTGOING_OWNER = "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|"


def seed_prepared(h):
    """One message of the owner's prepared in the outgoing journal, as the journal writes its records."""
    with open(os.path.join(h.data, "device.json")) as f:
        device = json.load(f)["device_id"]
    out = subprocess.run([*as_user(h.uid), JOURNAL_DRIVER, "seed", os.path.join(h.data, "gmail", "outgoing-v1"),
                          OUTGOING_OWNER + device, "0", "1", "PREPARED"], capture_output=True, text=True)
    assert out.returncode == 0 and '"ok":true' in out.stdout, out.stdout + out.stderr


def stray_file(path, home, uid):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(b"the owner's notes")
    chown(path, uid)


def stray_folder(path, home, uid):
    os.mkdir(path, 0o700)
    chown(path, uid)
    stray_file(os.path.join(path, "inside.txt"), home, uid)


def stray_link(path, home, uid):
    os.symlink(os.path.join(home, MINE), path)
    chown(path, uid)


def stray_fifo(path, home, uid):
    os.mkfifo(path, 0o600)
    chown(path, uid)


STRAYS = {"a file": stray_file, "a folder holding a file": stray_folder, "a link to the owner's file": stray_link,
          "a FIFO": stray_fifo}


def stray_cell(uid, store, rel, kind):
    return guarded(one_stray_cell, uid, store, rel, kind)


def one_stray_cell(uid, store, rel, kind):
    request = STORES[store][0]
    h, _ = prepared(uid, store)
    try:
        if rel == os.path.join("gmail", "outgoing-v1"):
            seed_prepared(h)
        door = h.door()
        try:
            was = ask(door, request)
            if not worked(was):
                return "the store did not answer before the stray: %r" % (was,), False
            stray = os.path.join(h.data, rel, "notes.txt")
            STRAYS[kind](stray, h.home, uid)
            before = home_state(h.home)
            answer = ask(door, request)
            told = refusal(answer)
            if told is None:
                if answer != was or home_state(h.home) != before:
                    return "the store answers otherwise beside the stray, or changed it: %r" % (answer,), False
                return None, False
            if (told.get("entry"), told.get("entry_kind"), told.get("mend")) != (stray, "stray", None):
                return "the stray is not named alone for the owner to move out: %r" % (told,), True
            # Moved out as the page says, into a folder of the owner's.
            aside = os.path.join(h.home, "moved-out")
            os.mkdir(aside, 0o700)
            chown(aside, uid)
            os.rename(stray, os.path.join(aside, "notes.txt"))
            # Nothing else of the home changed, and the stray is where the owner put it, as it was.
            named = os.path.relpath(stray, h.home)
            after = home_state(h.home)
            moved = {"moved-out/notes.txt" + rel[len(named):]: what for rel, what in before.items()
                     if rel == named or rel.startswith(named + "/")}
            expected = {rel: what for rel, what in before.items() if not (rel == named or rel.startswith(named + "/"))}
            expected.update(moved)
            expected["moved-out"] = ("folder", None)
            if after != expected:
                return "the home changed beyond the stray moved out: %r" % (
                    sorted(set(after.items()) ^ set(expected.items())),), True
            again = ask(door, request)
            if again != was:
                return "moved out, the store answers otherwise: %r (before: %r)" % (again, was), True
            return None, True
        finally:
            door.close(timeout=300)
    finally:
        h.remove()


class StraysInStoreFolders(unittest.TestCase):
    def test_a_stray_in_a_stores_folder_is_named_alone_and_what_the_store_keeps_stays(self):
        uid = ordinary_user()
        # Each folder once, in the first store that keeps it.
        folders = {}
        for store, places in found_places(uid).items():
            for rel, role in sorted(places.items()):
                if role == FOLDER and not untested(store, rel):
                    folders.setdefault(rel, store)
        cells = [(store, rel, kind) for rel, store in folders.items() for kind in STRAYS]
        self.assertIn(("Gmail outgoing journal", os.path.join("gmail", "outgoing-v1"), "a file"), cells)
        named = set()
        with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
            futures = {c: pool.submit(stray_cell, uid, *c) for c in cells}
            for (store, rel, kind), future in futures.items():
                failure, refused = future.result()
                if refused:
                    named.add(rel)
                with self.subTest(store=store, folder=rel, stray=kind):
                    self.assertIsNone(failure)
        print("folders that name a stray: %s" % ", ".join(sorted(named)))


if __name__ == "__main__":
    stores.DOOR = sys.argv.pop(1)
    stores.FREE_INSTALLATION = sys.argv.pop(1)
    JOURNAL_DRIVER = sys.argv.pop(1)
    unittest.main()
