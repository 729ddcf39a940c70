#!/usr/bin/env python3
"""Whatever stands where a store of Norvi's keeps a file or folder, asked through the test door as the page asks it:
every folder, lock file and record of every store (core setup, the family ledger, onboarding, the local profile, the
Gmail outgoing journal, the Gmail accounts, the recovered mail after a finished move that recovered mail, the module
registry), found by what exists: what the store's asks, as the page asks them, make and open below Norvi's data folder
(watched while they run), the folders on the way, and all a folder where the store locks holds. What each store is known
to keep must be found; what is found and no cell can test is named with its reason. Each way something can stand there
(a link to a file of the owner's, a link to the owner's own file or folder of its name and shape, a FIFO, a folder
holding a file, a link to nothing, what stood there having moved to a disk that is not mounted, and for a lock file,
bytes in it; at a folder, the links to theirs and to nothing). The refusal names the entry and the command that mends
it; the command, followed word for word as the owner (tests/told_commands.py), keeps what stood there beside it as it
was, changes nothing else of the home and leaves the owner's files as they were (bytes and mode, in their place); and
the next ask, in the same run, works. Run as root, the homes and the doors are the ordinary user's.

Also core setup's damaged state: damaged twice, the told command followed word for word each time ends it each
time, each under a name of its own; a name it makes, taken between the telling and the running, is left as it is.

usage: store_mends_door_test.py DOOR FREE_INSTALLATION [unittest arguments]
"""
import concurrent.futures
import ctypes
import fnmatch
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, Door, cell_workers, complete_core, ordinary_user  # noqa: E402
from fake_google_client import CLIENT_ID  # noqa: E402
from told_commands import as_user, follow, home_state, lost  # noqa: E402

DOOR = FREE_INSTALLATION = None
# What a store keeps at a place: a lock file, a record, or a folder of its own.
LOCK, RECORD, FOLDER = "lock file", "record", "folder"
DATA = os.path.join(".local", "share", IDENTIFIER)
# A file of the owner's in their home, which a link in Norvi's folders may lead to, and its mode.
MINE, MINE_BYTES, MINE_MODE = os.path.join("Documents", "shared-notes.txt"), b"the owner's notes\n", 0o644
PROFILE_ACK = "READ_SELECTED_LOCAL_PROFILE_SOURCES"
REGISTRATION = '{"installed":{"client_id":"%s","client_secret":"GOCSPX-abcdefghijklmnopqrstuvwxyz01"}}' % CLIENT_ID


def core(action, **fields):
    return ("norvi_core_request", {"request": dict(action=action, **fields)})


def family(op, **fields):
    return ("norvi_family", {"request": dict(op=op, **fields)})


def onboarding(op, **fields):
    return ("norvi_onboarding", {"request": dict(op=op, **fields)})


def profile(op, **fields):
    return ("norvi_local_profile", {"request": dict(op=op, **fields)})


def transmit(action):
    return ("norvi_transmit", {"request": {"action": action}})


def worked(answer):
    """Whether an answer is no refusal: resolved, and not {"ok": false, ...}."""
    kind, value = answer
    return kind == "resolved" and not (isinstance(value, dict) and value.get("ok") is False)


def refusal(answer):
    """The refusal object of an answer (a reply {"ok": false, ...} or a rejection that tells a file), else None."""
    kind, value = answer
    return value if isinstance(value, dict) and (kind == "rejected" or value.get("ok") is False) else None


def give_core(door):
    complete_core(door)


def give_gmail(door):
    """Core setup complete and the Gmail folder with its registration, as the outgoing journal needs them."""
    complete_core(door)
    gmail = os.path.join(door.home, DATA, "gmail")
    os.makedirs(gmail, mode=0o700, exist_ok=True)
    owned(gmail, door)
    path = os.path.join(gmail, "google-desktop-client.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(REGISTRATION)
    owned(path, door)


def owned(path, door):
    """`path`, made by this test, given to the user whose home the door runs in."""
    owner = os.stat(door.home).st_uid
    os.lchown(path, owner, owner)


def give_gmail_accounts(door):
    """The Gmail folder as the outgoing journal needs it, with "accounts.json" where a connect writes it (what it
    holds does not matter: each way something else stands there takes its place)."""
    give_gmail(door)
    path = os.path.join(door.home, DATA, "gmail", "accounts.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("{}")
    owned(path, door)


def recovered(door):
    """Core setup complete, after the start moved the Free edition's mail (made by `moved_from_free`)."""
    complete_core(door)


def moved_from_free(home, uid):
    """A Free edition beside Norvi's data folder, with mail to move, as its user makes it: the first start moves it, and
    its mail reads under Recovered mail."""
    local = os.path.join(home.home, ".local")
    os.makedirs(local, mode=0o700, exist_ok=True)
    chown(local, uid)
    out = subprocess.run([*as_user(uid), FREE_INSTALLATION, os.path.dirname(home.data), "--tarve", "3"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def recovered_items(answer):
    """How many recovered items a list answers: none for a refusal."""
    kind, value = answer
    return len(value.get("items") or []) if kind == "resolved" and isinstance(value, dict) and value.get("ok") else 0


def modules_listed(answer):
    """How many modules the registry's list answers: none for its error form or a refusal."""
    kind, value = answer
    if kind != "resolved" or not isinstance(value, dict) or "error" in value:
        return 0
    return len(value.get("modules") or [])


LIST_RECOVERED = ("norvi_recovered_mail", {"request": {"action": "list", "offset": 0, "expected_view": None,
                                                       "selector": None}})

# Each store: (the ask, as the page asks it; what makes its files: steps before the ask, then asks that write
# them; folders and files relative to Norvi's data folder, (path, LOCK, RECORD or FOLDER), that its asks must be found
# to make or open: the cells come from what they are found to make and open).
STORES = {
    "core setup": (core("status"), None, [core("check_machine")],
                   [("core", FOLDER), ("core/state.lock", LOCK), ("core/state.json", RECORD)]),
    "family ledger": (family("get"), None,
                      [family("account_put", expected_generation=0, account={
                          "address": "kim@example.test", "category": "PERSONAL", "name": "Kim", "provider": "Gmail"})],
                      [(".family.lock", LOCK), ("family.json", RECORD)]),
    "onboarding": (onboarding("get"), None,
                   [onboarding("save", expected_generation=0, phase="you", sub="main",
                               preferences={"norvi_name": "Iris"})],
                   [("onboarding-v1", FOLDER), ("onboarding-v1/.onboarding.lock", LOCK),
                    ("onboarding-v1/preferences.json", RECORD)]),
    "local profile": (profile("get"), None, [profile("allow", expected_generation=0, acknowledgement=PROFILE_ACK)],
                      [("local-profile-v1", FOLDER), ("local-profile-v1/.profile.lock", LOCK),
                       ("local-profile-v1/profile.json", RECORD)]),
    "Gmail outgoing journal": (transmit("outgoing_status"), give_gmail, [transmit("outgoing_status")],
                               [("gmail", FOLDER), ("gmail/outgoing-v1", FOLDER),
                                ("gmail/outgoing-v1/.outgoing.lock", LOCK),
                                ("gmail/outgoing-v1/.outgoing-owner-v1", RECORD),
                                ("gmail/outgoing-v1/.outgoing-session-v1", RECORD)]),
    "Gmail accounts": (("norvi_gmail", {"request": {"action": "state"}}), give_gmail_accounts, [],
                       [("gmail/accounts.json", RECORD)]),
    # Read only: its lock file is made anew.
    "recovered mail": (LIST_RECOVERED, recovered, [], [("recovered-mail-v1/.outgoing.lock", LOCK)]),
    "module registry": (("norvi_modules_list", {}), None, [],
                        [("brackenfold", FOLDER), ("brackenfold/registry.lock", LOCK), ("brackenfold/leases", FOLDER),
                         ("brackenfold/modules", FOLDER)]),
}
# What a store's asks make or open that no cell can put something in the place of, and why: {(store, or None for
# every store; a path, shell pattern allowed): the reason}.
UNTESTED = {
    (None, "device.json"): "the identity record: a start reads it and stops, telling it, before any store is asked "
                           "(the cases of stores bound to the identity below)",
    ("recovered mail", "recovered-mail-v1"): "holds what the move recovered, which nothing makes again",
    ("recovered mail", "recovered-mail-v1/*.json"): "holds what the move recovered, which nothing makes again",
    ("Gmail accounts", "gmail/google-desktop-client.json"): "the Gmail app registration the owner imports: an "
                                                            "unusable one is answered as held for review, in words, "
                                                            "and imported again; no store refuses for it",
    # Not yet told by its entry: the page says the registry is unavailable, with no entry and no mend.
    ("module registry", "brackenfold/registry.identity"): "the registry's journal, whose records prove one another: "
                                                          "one set aside alone leaves the journal refused, and no "
                                                          "command sets the journal aside whole",
    ("module registry", "brackenfold/receipts.jsonl"): "the registry's journal (as registry.identity)",
    ("module registry", "brackenfold/receipt-head.json"): "the registry's journal (as registry.identity)",
}
# Core setup's own, which the Gmail stores and recovered mail read to know setup is complete, is asked as core setup:
# whatever stands in its place, its mend leaves setup to be done again, which these stores then wait for.
UNTESTED.update({(store, pattern): "core setup's own, asked as core setup; its mend leaves setup to be done again"
                 for store in ("Gmail outgoing journal", "Gmail accounts", "recovered mail")
                 for pattern in ("core", "core/*")})


def untested(store, rel):
    """The reason `rel` of `store` is in no cell, or None."""
    return next((why for (who, pattern), why in UNTESTED.items() if who in (None, store) and fnmatch.fnmatchcase(
        rel, pattern)), None)


# What a store must hold before the first start of its home (the move runs at a start), by the home's user.
FIRST = {"recovered mail": moved_from_free}
# What a store's answer holds that the owner reads (the recovered items, the modules): the next ask after the mend
# holds as much as the ask before anything stood in the way.
HOLDS = {"recovered mail": recovered_items, "module registry": modules_listed}


def chown(path, uid):
    if uid is not None:
        os.lchown(path, uid, uid)


def link_to_mine(path, home, uid):
    os.remove(path)
    os.symlink(os.path.join(home, MINE), path)
    chown(path, uid)


def fifo(path, home, uid):
    os.remove(path)
    os.mkfifo(path, 0o600)
    chown(path, uid)


def folder_holding_a_file(path, home, uid):
    os.remove(path)
    os.mkdir(path, 0o700)
    chown(path, uid)
    notes = os.path.join(path, "notes.txt")
    with open(os.open(notes, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(b"kept")
    chown(notes, uid)


# Where the owner keeps files of their own that bear the names of Norvi's (a project's, a backup's), open to others.
THEIRS = "Projects"


def link_to_theirs_of_its_name(path, home, uid):
    """A link in place of Norvi's entry at `path` to the owner's own bearing its name, in HOME/Projects: for a folder,
    a folder (0755) holding a JSON file of each record name Norvi keeps in folders (0644); else a JSON file (0644)
    holding members Norvi's records hold."""
    at = os.path.join(home, THEIRS, os.path.basename(path))
    os.makedirs(os.path.dirname(at), 0o755, exist_ok=True)
    if os.path.isdir(path) and not os.path.islink(path):
        os.mkdir(at, 0o755)
        for name in ("state.json", "preferences.json", "profile.json", ".outgoing-owner-v1"):
            with open(os.path.join(at, name), "w") as f:
                f.write('{"schema": "the owner\'s own", "generation": 4}')
            os.chmod(os.path.join(at, name), 0o644)
        shutil.rmtree(path)
    else:
        with open(at, "w") as f:
            f.write('{"schema": "the owner\'s own", "generation": 4, "machine_id": "theirs"}')
        os.chmod(at, 0o644)
        os.remove(path)
    if uid is not None:
        subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), os.path.join(home, THEIRS)], check=True)
    os.symlink(at, path)
    chown(path, uid)


def link_to_nothing(path, home, uid):
    """What stood there moved to a disk that is not mounted, a link to where it went left in its place."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)
    os.symlink(os.path.join(home, "unmounted-disk", os.path.basename(path)), path)
    chown(path, uid)


def holding_bytes(path, home, uid):
    with open(path, "ab") as f:
        f.write(b"the owner's line\n")


# Each way something stands where a store keeps a file or folder: (where the store keeps what, the change).
KINDS = {
    "a link to a file of the owner's": ((LOCK, RECORD), link_to_mine),
    "a link to the owner's own of its name and shape": ((LOCK, RECORD, FOLDER), link_to_theirs_of_its_name),
    "a FIFO": ((LOCK, RECORD), fifo),
    "a folder holding a file": ((LOCK, RECORD), folder_holding_a_file),
    "a link to nothing": ((LOCK, RECORD, FOLDER), link_to_nothing),
    "bytes": ((LOCK,), holding_bytes),
}


class Home:
    """A fresh home of the user `uid` (None: this process's), with the owner's file in it, for doors started on it
    one after another as that user."""

    def __init__(self, uid):
        self.uid = uid
        self.home = tempfile.mkdtemp(prefix="norvi-store-mends-")
        os.chmod(self.home, 0o700)
        mine = os.path.join(self.home, MINE)
        os.mkdir(os.path.dirname(mine), 0o755)
        with open(mine, "wb") as f:
            f.write(MINE_BYTES)
        os.chmod(mine, MINE_MODE)
        if uid is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), self.home], check=True)
        self.data = os.path.join(self.home, DATA)

    def door(self):
        return Door(DOOR, home=self.home, wrapper=as_user(self.uid))

    def mine(self):
        """The owner's file as it is now: its bytes and mode; None where it is no longer in its place."""
        path = os.path.join(self.home, MINE)
        if not os.path.isfile(path) or os.path.islink(path):
            return None
        with open(path, "rb") as f:
            return f.read(), stat.S_IMODE(os.lstat(path).st_mode)

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)


def held_modes(top):
    """Every entry at and below `top` (links not followed) with its kind, mode and bytes; empty where it is not there."""
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            if name == "" and folder != top:
                continue
            at = os.path.join(folder, name) if name else folder
            st = os.lstat(at)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(at, "rb") as f:
                    data = f.read()
            out[os.path.relpath(at, top)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), data)
    return out


def ask(door, request):
    return door.call(*request)[1]


def prepared(uid, store):
    """A home whose store has its files, made by its own asks as the page makes them; and what its first ask holds
    (HOLDS), where the store is read for what it holds."""
    request, given, writes, _ = STORES[store]
    h = Home(uid)
    if store in FIRST:
        FIRST[store](h, uid)
    held = None
    door = written(h, given, writes)
    try:
        if store in HOLDS:
            held = HOLDS[store](ask(door, request))
            assert held, (store, "holds nothing to keep")
    finally:
        door.close()
    return h, held


def written(h, given, writes):
    """Home `h`'s door once `given` and the page's `writes` went through it (each must work), still open."""
    door = h.door()
    try:
        if given:
            given(door)
        for request in writes:
            answer = ask(door, request)
            assert worked(answer), (request, answer)
    except BaseException:
        door.close()
        raise
    return door


# ---- Where each store keeps its files, found by what its asks make and open ----

# inotify, through libc: what the door opens and makes below Norvi's data folder while a store is asked.
IN_OPEN, IN_MOVED_TO, IN_CREATE, IN_Q_OVERFLOW = 0x20, 0x80, 0x100, 0x4000
EVENT = struct.Struct("iIII")


class Watch:
    """Every folder at and below `top` watched for what is opened, made or moved into it, from now on."""

    def __init__(self, top):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.top, self.folders = top, {}
        for folder, dirs, _ in os.walk(top):
            wd = self.libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_OPEN | IN_CREATE | IN_MOVED_TO)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch " + folder)
            self.folders[wd] = os.path.relpath(folder, top)

    def touched(self):
        """Every entry opened, made or moved in since the watch began, relative to `top` (the watch ends)."""
        seen = set()
        try:
            while True:
                try:
                    data = os.read(self.fd, 65536)
                except BlockingIOError:
                    break
                at = 0
                while at < len(data):
                    wd, mask, _, size = EVENT.unpack_from(data, at)
                    name = data[at + EVENT.size:at + EVENT.size + size].rstrip(b"\0")
                    at += EVENT.size + size
                    if mask & IN_Q_OVERFLOW:
                        raise RuntimeError("the watch of %s overflowed" % self.top)
                    if wd in self.folders:
                        seen.add(os.path.normpath(os.path.join(self.folders[wd], os.fsdecode(name))))
        finally:
            os.close(self.fd)
        return seen


def entries(top):
    """Every entry below `top` (links not followed), relative to it."""
    return {os.path.relpath(os.path.join(folder, name), top)
            for folder, dirs, files in os.walk(top) for name in dirs + files}


def started(door):
    """Waits until the door's start is over: it answers a line only once it reads them."""
    door.proc.stdin.write("{}\n")
    door.proc.stdin.flush()
    door._read_line()


def role_of(path):
    """What a store keeps at `path`, by what stands there: a folder, a lock file (".lock"), else a record."""
    if os.path.isdir(path) and not os.path.islink(path):
        return FOLDER
    return LOCK if path.endswith(".lock") else RECORD


def discover(uid, store):
    """The places of `store`: every entry below Norvi's data folder that its asks (its writes, then its ask as the
    page asks it) made or opened, with every folder on the way to one, each with its role."""
    request, given, writes, _ = STORES[store]
    h = Home(uid)
    try:
        if store in FIRST:
            FIRST[store](h, uid)
        door = h.door()
        try:
            started(door)
            if given:
                given(door)
            before = entries(h.data)
            watch = Watch(h.data)
            for step in writes:
                answer = ask(door, step)
                assert worked(answer), (step, answer)
            ask(door, request)
            touched = watch.touched()
        finally:
            door.close()
        after = entries(h.data)
        # A folder only opened is not counted: Norvi's own work lists its folders at any moment, asked or not.
        found = {rel for rel in after - before} | {rel for rel in touched & after if not os.path.isdir(
            os.path.join(h.data, rel)) or os.path.islink(os.path.join(h.data, rel))}
        for rel in list(found):
            while os.path.dirname(rel):
                rel = os.path.dirname(rel)
                found.add(rel)
        # A folder where the store locks is its own, and all it holds (some of it reached without an open a watch
        # sees); Norvi's data folder itself is every store's.
        own = {os.path.dirname(rel) for rel in found if role_of(os.path.join(h.data, rel)) == LOCK} - {""}
        found |= {rel for rel in after if any(rel.startswith(folder + "/") for folder in own)}
        return {rel: role_of(os.path.join(h.data, rel)) for rel in found}
    finally:
        h.remove()


_found = {}


def found_places(uid):
    """Each store's places found by discover (once for the run), {store: {path: role}}."""
    if not _found:
        with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
            futures = {store: pool.submit(discover, uid, store) for store in STORES}
            _found.update({store: future.result() for store, future in futures.items()})
    return _found


def guarded(one, *args, nothing=False):
    """What a cell `one(*args)` answers: what went wrong, or None, and what it found; a cell that could not be run is
    a failure of its own, told with the others (and `nothing` found)."""
    try:
        return one(*args)
    except Exception as e:
        return "the cell could not run: %r" % (e,), nothing


def cell(uid, store, rel, change):
    """What went wrong in one cell, or None; and whether the ask was refused (a cell of bytes in a lock file that the
    store takes as it is is asked all the same, and must work and leave the bytes where they were)."""
    return guarded(one_cell, uid, store, rel, change)


def one_cell(uid, store, rel, change):
    request = STORES[store][0]
    h, held = prepared(uid, store)
    try:
        path = os.path.join(h.data, rel)
        change(path, h.home, uid)
        named = os.path.join(DATA, rel)
        stood = {k: v for k, v in home_state(h.home).items() if k == named or k.startswith(named + "/")}
        theirs = held_modes(os.path.join(h.home, THEIRS))
        door = h.door()
        try:
            answer = ask(door, request)
            told = refusal(answer)
            before = home_state(h.home)
            if told is None:
                if not worked(answer):
                    return "neither worked nor told a file: %r" % (answer,), False
            else:
                if told.get("entry") != path:
                    return "the refusal does not name %s: %r" % (path, told), True
                if not isinstance(told.get("mend"), str) or told.get("mend_admin"):
                    return "no command of the owner's mends it: %r" % (told,), True
                out = follow(told["mend"], False, uid)
                if out.returncode != 0:
                    return "the told command failed: %r %s" % (told["mend"], out.stderr), True
            after = home_state(h.home)
            # Nothing else of the home changed by the command, and what stood there, as it stood before the door
            # started, is in its place or beside it.
            gone = lost(before, after, named) + lost(stood, after, named)
            if gone:
                return "the command lost %s: %r" % (gone, told), told is not None
            if h.mine() != (MINE_BYTES, MINE_MODE):
                return "the owner's file changed: %r" % (h.mine(),), told is not None
            if held_modes(os.path.join(h.home, THEIRS)) != theirs:
                return "the owner's own of its name changed: %r" % (told,), told is not None
            again = ask(door, request)
            if not worked(again):
                return "the next ask did not work: %r (told %r)" % (again, told), told is not None
            if held is not None and HOLDS[store](again) != held:
                return "the next ask holds %d where the store held %d: %r" % (HOLDS[store](again), held, again), \
                    told is not None
            return None, told is not None
        finally:
            door.close()
    finally:
        h.remove()


class EveryStoreFile(unittest.TestCase):
    def test_whatever_stands_where_a_store_keeps_a_file_is_told_by_its_entry_with_a_mend_that_works(self):
        uid = ordinary_user()
        found = found_places(uid)
        for store, (_, _, _, files) in STORES.items():
            with self.subTest(store=store):
                # What the store is known to keep is found where it is, as what it is.
                self.assertEqual([(rel, found[store].get(rel)) for rel, _ in files], files)
                print("%s: %d places found (%d untested), %d known" % (store, len(found[store]), sum(
                    1 for rel in found[store] if untested(store, rel)), len(files)))
        cells = [(store, rel, kind) for store, places in found.items() for rel, role in sorted(places.items())
                 if not untested(store, rel) for kind, (roles, _) in KINDS.items() if role in roles]
        self.assertTrue(cells, "no place of any store found")
        untold = []
        with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
            futures = {c: pool.submit(cell, uid, c[0], c[1], KINDS[c[2]][1]) for c in cells}
            for (store, rel, kind), future in futures.items():
                failure, refused = future.result()
                if not refused and kind != "bytes":
                    untold.append("%s: %s, %s" % (store, rel, kind))
                with self.subTest(store=store, entry=rel, kind=kind):
                    self.assertIsNone(failure)
        print("%d cells, %d told" % (len(cells), len(cells) - len(untold)))
        # Every cell but one of bytes in a lock file is refused and told.
        self.assertEqual(untold, [])


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class CoreSetupAsTheMailAsks(unittest.TestCase):
    """Core setup's own files, as the mail's roads read them to know setup is complete: whatever stands in their
    place is told by its entry with the mend core setup itself tells, never as a changed window or a bare code."""

    def test_core_setups_file_not_as_norvi_keeps_it_is_told_by_the_mail_as_core_setup_tells_it(self):
        uid = ordinary_user()
        asks = {"the outgoing mail": transmit("outgoing_status"),
                "the mailbox": ("norvi_transmit", {"request": {"action": "folders"}})}
        cells = [("core/state.json", kind) for kind in ("a FIFO", "a folder holding a file",
                                                         "a link to a file of the owner's")]
        self.assertTrue(cells)
        for rel, kind in cells:
            with self.subTest(entry=rel, kind=kind):
                h = Home(uid)
                try:
                    door = h.door()
                    try:
                        give_gmail(door)
                        KINDS[kind][1](os.path.join(h.data, rel), h.home, uid)
                        setup = refusal(ask(door, core("status")))
                        self.assertIsNotNone(setup)
                        self.assertEqual(setup.get("entry"), os.path.join(door.home, DATA, rel), setup)
                        for name, request in asks.items():
                            told = refusal(ask(door, request))
                            self.assertIsNotNone(told, name)
                            self.assertEqual((told.get("entry"), told.get("mend")),
                                             (setup["entry"], setup.get("mend")), "%s: %r" % (name, told))
                    finally:
                        door.close()
                finally:
                    h.remove()


class DamagedSetupState(unittest.TestCase):
    def setUp(self):
        self.uid = ordinary_user()
        self.h = Home(self.uid)
        self.addCleanup(self.h.remove)
        self.door = self.h.door()
        self.addCleanup(self.door.close)
        self.state = os.path.join(self.h.data, "core", "state.json")

    def damage(self, text):
        self.assertTrue(worked(ask(self.door, core("check_machine"))))
        with open(self.state, "w") as f:
            f.write(text)
        answer = ask(self.door, core("status"))
        told = refusal(answer)
        self.assertEqual((told or {}).get("error"), "CORE_STATE_CORRUPT", answer)
        self.assertEqual(told["entry"], self.state, told)
        return told["mend"]

    def test_the_state_damaged_twice_is_ended_each_time_by_the_told_command(self):
        kept = []
        for text in ("{not json", '{"schema": "NORVI_CORE_ONBOARDING_V1"}'):
            command = self.damage(text)
            out = follow(command, False, self.uid)
            self.assertEqual(out.returncode, 0, (command, out.stderr))
            self.assertFalse(os.path.lexists(self.state))
            self.assertEqual(ask(self.door, core("status"))[1]["core"]["phase"], "WELCOME")
            kept.append(sorted(n for n in os.listdir(os.path.dirname(self.state)) if n != "state.lock"))
        # Each damaged file kept beside, under a name of its own, as it was.
        aside = kept[-1]
        self.assertEqual(len(aside), 2, aside)
        texts = set()
        for name in aside:
            with open(os.path.join(os.path.dirname(self.state), name)) as f:
                texts.add(f.read())
        self.assertEqual(texts, {"{not json", '{"schema": "NORVI_CORE_ONBOARDING_V1"}'})

    def test_a_name_taken_between_the_telling_and_the_running_is_left_as_it_is(self):
        command = self.damage("{not json")
        folder = os.path.dirname(self.state)
        before = set(os.listdir(folder))
        # Whatever name the command makes beside the state: each free name of the form it makes, taken now.
        taken = []
        for suffix in [".aside"] + [".aside-%d" % n for n in range(2, 4)]:
            path = self.state + suffix
            if os.path.basename(path) not in before and path in command:
                with open(path, "w") as f:
                    f.write("the owner's own\n")
                if self.uid is not None:
                    os.chown(path, self.uid, self.uid)
                taken.append((path, digest(path)))
        self.assertTrue(taken, command)
        state = digest(self.state)
        out = follow(command, False, self.uid)
        self.assertNotEqual(out.returncode, 0, command)
        self.assertEqual([(p, digest(p)) for p, _ in taken], taken)
        self.assertEqual(digest(self.state), state)
        # What the command met is said: the shell prints a sentence.
        self.assertTrue((out.stdout + out.stderr).strip(), command)


# ---- Stores bound to the identity ----


if __name__ == "__main__":
    DOOR = sys.argv.pop(1)
    FREE_INSTALLATION = sys.argv.pop(1)
    unittest.main()
