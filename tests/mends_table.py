"""The mends sweep's table: the homes every cell copies, one per state of Norvi's; what is learnt from them once (the
entries each store uses as the page asks it, the refusals of a home nothing happened to, the folders above Norvi's);
the places, the kinds of entry put at them, and the cells they make, with the sample's part of them. Described in
migration_mends_door_test.py."""
import collections
import fcntl
import json
import os
import stat
import subprocess
import unittest

import migration_door_test as mig
import migration_sweep_door_test as sweep
from door_client import complete_core, see_move
from migration_door_test import Home
from migration_entries_door_test import late_ground
from mends_property import held
from mends_stores import ask_all, asked_entries, refusal

check = unittest.TestCase()
check.maxDiff = None

# The links whose target is the owner's: what a person may have put there, or what a mend put there.
OWNERS_LINKS = ("link to the owner's text file", "link to the owner's JSON file", "link to the owner's photos folder",
                "link to the owner's folder of the same name")
# What a Free place holds is the owner's own: a link there is told alike whatever of theirs it leads to, and only the
# owner ever puts that in its place; so a file and a folder of theirs stand for every form.
FREE_LINKS = ("link to the owner's text file", "link to the owner's photos folder")
# Links at Norvi's places to what only looks like Norvi's: a file of the owner's bearing the record's own name and
# shape (JSON with the record's members, as another program or a copy keeps it), a folder of the owner's named as
# Norvi's folder is and holding files named as its records, and the Free edition's own entry of the same name.
RECORD_SHAPE = "link to the owner's file of the record's name and shape"
NAMED_FOLDER = "link to the owner's folder named as Norvi's, holding its records' names"
FREE_OWN = "link to the Free edition's own entry of the same name"
LOOKALIKE_LINKS = (RECORD_SHAPE, NAMED_FOLDER, FREE_OWN)
# A folder above Norvi's made root's and shut to others (0700), holding other programs' files and executables as they
# were; HOME given with a trailing slash, with a settings store given to root.
ROOTS_FOLDER = "root's folder, shut to others"
TRAILING_SLASH = "given with a trailing slash, a settings store given to root"
# Norvi's record cut in half (what was whole kept, as a backup holds it); a file touched (the same bytes, new times);
# a file of the owner's in one of Norvi's folders (a file manager's hidden one, or notes), the folder made where it is
# not there; a FIFO with a link to nothing at each name a set-aside takes (NAME.aside, .moving, .copy, .broken).
DAMAGED = "damaged record"
TOUCHED = "touched"
HIDDEN_FILE = "a file manager's .directory in it"
STRAY_FILE = "a file of the owner's in it"
ASIDE_TAKEN = "FIFO, the names a set-aside takes held by links to nothing"
KINDS = ("link to itself moved out",) + OWNERS_LINKS + LOOKALIKE_LINKS + (
    "link to nothing", "FIFO", "socket", "folder holding a file", "another user's file", "another user's folder",
    "wrong mode", "bytes in an empty record", "failing read", DAMAGED, TOUCHED, HIDDEN_FILE, STRAY_FILE, ASIDE_TAKEN,
    ROOTS_FOLDER, TRAILING_SLASH)
# Kinds put at one place of each role in each state, in turn, rather than at every place; but for the kinds of
# WHOLE_AT_OWN, which Norvi's folders themselves and every place its stores use take.
SAMPLED_KINDS = LOOKALIKE_LINKS + (HIDDEN_FILE, STRAY_FILE, ASIDE_TAKEN)
WHOLE_AT_OWN = LOOKALIKE_LINKS + (HIDDEN_FILE, STRAY_FILE)
# Norvi's states: besides no move, a first move and a finished one, a late move (the first start stopped before the
# move began, core setup completed meanwhile) and a move that began and stopped (the Free outgoing journal busy at
# the first start), whose binding to both editions' identities is held in its record.
BEGUN = "move begun"
STATES = ("no Free edition", "first move", "move under way", "finished move", BEGUN)
# The states in which the move reads each side's places.
SIDE_STATES = {"free": ("first move", "move under way", BEGUN), "lite": STATES, "above": STATES}
# The places that a begun move binds (the identities and the folders), which take every kind in that state; elsewhere
# a begun move takes one cell of each kind at each role.
BOUND_PLACES = {("free", "data", ""), ("free", "data", sweep.OWNER_RECORD), ("free", "state", ""),
                ("lite", "data", ""), ("lite", "data", sweep.OWNER_RECORD), ("lite", "state", ""),
                ("lite", "data", "migrated-from-free.json")}
# HOME itself and the folder it lies in, as places above Norvi's folders (relative to HOME).
HOME_PARTS = ("", "..")
# Folders of other programs beside Norvi's, where a folder of root's above them is told: places above Norvi's too.
OTHER_PROGRAMS = (".local/bin",)

# What is learnt once from the homes: the entries each store uses (as places), the refusals a store gives in a home
# nothing happened to (by store), and the folders above Norvi's.
LEARNT = {}


# ---- the homes ---------------------------------------------------------------------------------------------------

def folders(h):
    """The folders the places lie in, by side and name."""
    return {("free", "data"): h.free, ("free", "state"): sweep.free_state(h),
            ("lite", "data"): h.lite, ("lite", "state"): sweep.lite_state(h), ("above", "home"): h.home}


def started_once(h, *, core):
    """One start of home `h`, which must answer, the page having had the note of a finished move in view and every
    store asked as the page asks it; core setup completed in it when `core`."""
    door = h.door()
    try:
        see_move(door)
        if core:
            complete_core(door)
        ask_all(door)
    finally:
        err = door.close(timeout=300)
    check.assertEqual(door.proc.returncode, 0, err)


def other_programs(h, user):
    """What other programs of the owner's keep beside Norvi's folders (their data, state and settings, and their
    executables, 0755): the owner's, which no mend may move or change."""
    for rel in (".local/share/another-program", ".local/state/another-program", ".config/another-program",
                ".local/bin"):
        path = os.path.join(h.home, rel)
        os.makedirs(path, mode=0o700)
        with open(os.path.join(path, "kept.txt"), "w") as f:
            f.write("another program's own, in %s\n" % rel)
        run = os.path.join(path, "another-program" if rel == ".local/bin" else "run.sh")
        with open(run, "w") as f:
            f.write("#!/bin/sh\necho another program\n")
        os.chmod(run, 0o755)
        if user is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (user, user), os.path.join(h.home, rel.split("/")[0])],
                           check=True)
    os.chmod(os.path.join(h.home, ".config"), 0o700)
    os.chmod(os.path.join(h.home, ".local", "bin"), 0o755)


PROFILE_ACK = "READ_SELECTED_LOCAL_PROFILE_SOURCES"
# The message the owner prepared in Norvi's outgoing journal: its operation (a new one each run), which a cell's name
# tells by what it is.
PREPARED = {}


def owners_data(h, fixture):
    """The owner's data in Norvi's stores, each bound to Norvi's identity: an account in the family ledger, their
    onboarding and profile choices (where the stores hold none yet), and a message prepared in the Gmail outgoing
    journal (a prepared record of the Free installation `fixture`, bound to Norvi's journal as its own writes it)."""
    door = h.door()
    try:
        see_move(door)
        stores = ask_all(door)
        generation = stores["the family ledger"][1]["data"]["generation"]
        _, (kind, value) = door.call("norvi_family", {"request": {
            "op": "account_put", "expected_generation": generation, "account": {
                "address": "kim@example.test", "category": "PERSONAL", "name": "Kim", "provider": "Gmail"}}})
        check.assertEqual((kind, value.get("ok")), ("resolved", True), value)
        if stores["onboarding"][1]["data"]["generation"] == 0:
            _, (kind, value) = door.call("norvi_onboarding", {"request": {
                "op": "save", "expected_generation": 0, "phase": "you", "sub": "main",
                "preferences": {"norvi_name": "Iris"}}})
            check.assertEqual((kind, value.get("ok")), ("resolved", True), value)
        if stores["the local profile"][1]["data"]["generation"] == 0:
            _, (kind, value) = door.call("norvi_local_profile", {"request": {
                "op": "allow", "expected_generation": 0, "acknowledgement": PROFILE_ACK}})
            check.assertEqual((kind, value.get("ok")), ("resolved", True), value)
    finally:
        err = door.close(timeout=300)
    check.assertEqual(door.proc.returncode, 0, err)
    journal = os.path.join(h.lite, sweep.OUTGOING)
    with open(os.path.join(journal, ".outgoing-owner-v1")) as f:
        owner = f.read().strip()
    with open(os.path.join(journal, ".outgoing-session-v1")) as f:
        session = f.read().strip()
    free_journal = os.path.join(fixture.free, sweep.OUTGOING)
    for name in sorted(os.listdir(free_journal)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(free_journal, name)) as f:
            record = json.load(f)
        if record["state"] != "PREPARED":
            continue
        record.update(owner=owner, session=session)
        PREPARED["operation"] = record["frozen"]["operation_id"]
        path = os.path.join(journal, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            json.dump(record, f, separators=(",", ":"))
        os.lchown(path, os.stat(h.home).st_uid, os.stat(h.home).st_gid)
        break
    else:
        raise AssertionError("the Free installation holds no prepared message")
    door = h.door()
    try:
        see_move(door)
        listed = held("the Gmail outgoing journal", ask_all(door)["the Gmail outgoing journal"])
        check.assertEqual(listed, {"operation " + PREPARED["operation"]}, "Norvi's outgoing journal lists otherwise")
    finally:
        door.close(timeout=300)


def begin_move(h):
    """A first start of home `h` (a first move) with the Free outgoing journal busy: the move begins, binds both
    editions' identities in its record and stops, to go on at the next start."""
    lock = os.path.join(h.free, sweep.OUTGOING, ".outgoing.lock")
    fd = os.open(lock, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        started_once(h, core=False)
    finally:
        os.close(fd)
    receipt = h.read_receipt()
    check.assertEqual((receipt["status"], receipt.get("recovery_reason")), ("IN_PROGRESS", "MAIL_TRANSFER_SOURCE_BUSY"))


def templates(user):
    """The homes every cell copies, one per state (a begun move is begun in each cell's own copy of the first move's
    home: its record binds the identities' files as they lie there)."""
    first = Home(free=False, uid=user)
    other_programs(first, user)
    out = subprocess.run([*first.wrapper, mig.FIXTURE, first.share, *sweep.FIXTURE_ARGS, "--state-home", first.state],
                         capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    late = sweep.clone(first)
    late_ground(late)
    finished = sweep.clone(first)
    started_once(finished, core=True)
    check.assertEqual(finished.read_receipt()["status"], "COMPLETE")
    owners_data(finished, first)
    none = Home(free=False, uid=user)
    other_programs(none, user)
    started_once(none, core=True)
    owners_data(none, first)
    begun = sweep.clone(first)
    begin_move(begun)
    return {"no Free edition": none, "first move": first, "move under way": late, "finished move": finished,
            BEGUN: begun}


def home_of_state(homes, state):
    """A cell's own copy of the home of `state`."""
    if state == BEGUN:
        h = sweep.clone(homes["first move"])
        begin_move(h)
        return h
    return sweep.clone(homes[state])


def learn(homes):
    """What every cell judges by, learnt from a copy of each home: started until its move ended, then started again
    with each store asked alone under strace. The entries of Norvi's folders each ask uses are places; the refusals the
    stores give there are the ones a home nothing happened to gives; every folder of the home on the way to what those
    starts use (outside the Free and Norvi's folders) is a place above Norvi's folders. What the stores list in a state
    that no start moves anything in (no Free edition, a finished move) is what they hold before a kind is put there."""
    stores, ordinary, above, baseline = set(), collections.defaultdict(set), set(), {}
    for state, template in homes.items():
        h = sweep.clone(template)
        try:
            moving = state in ("first move", "move under way", BEGUN)
            if moving:
                started_once(h, core=False)
            tops = {("lite", "data"): h.lite, ("lite", "state"): sweep.lite_state(h)}
            used, paths, answers = asked_entries(mig.DOOR, h.home, h.wrapper, list(tops.values()))
            for path in used:
                for (side, folder), top in tops.items():
                    if under(path, top) and path != top:
                        stores.add((side, folder, os.path.relpath(path, top)))
            for store, answer in answers.items():
                if refusal(answer) is not None:
                    ordinary[store].add(refusal(answer))
            if not moving:
                baseline[state] = {store: held(store, answer) for store, answer in answers.items()
                                   if held(store, answer) is not None}
            own = [top for key, top in folders(h).items() if key[0] != "above"]
            for path in paths:
                if not under(path, h.home) or any(under(path, top) for top in own):
                    continue
                parent = os.path.dirname(path)
                while parent != h.home and under(parent, h.home):
                    if os.path.isdir(parent) and not os.path.islink(parent):
                        above.add(os.path.relpath(parent, h.home))
                    parent = os.path.dirname(parent)
            for top in own:
                parent = os.path.dirname(top)
                while parent != h.home and under(parent, h.home):
                    above.add(os.path.relpath(parent, h.home))
                    parent = os.path.dirname(parent)
        finally:
            subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
            h.remove()
    check.assertTrue(stores, "no store's lock or record was found by tracing the asks")
    check.assertTrue(above, "no folder above Norvi's was found on the way to what a start uses")
    LEARNT.update(stores=stores, ordinary=dict(ordinary), above=above, baseline=baseline,
                  looked=looked_for(homes["first move"]))


def looked_for(template):
    """The names a first move's start looks for at the top of Norvi's folders, whether anything stands there or not,
    as two such starts both look for them (a name a start makes for once, a temporary, is not one)."""
    seen = []
    for _ in range(2):
        h = sweep.clone(template)
        try:
            tops = {("lite", "data"): h.lite, ("lite", "state"): sweep.lite_state(h)}
            _, paths, _ = asked_entries(mig.DOOR, h.home, h.wrapper, list(tops.values()))
            seen.append({(side, folder, os.path.basename(path)) for (side, folder), top in tops.items()
                         for path in paths if os.path.dirname(path) == top})
        finally:
            subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
            h.remove()
    check.assertTrue(seen[0] & seen[1], "a first move's start looked for nothing in Norvi's folders")
    return seen[0] & seen[1]


# ---- the places ----------------------------------------------------------------------------------------------------

def form_of(path):
    """"file", "folder", "other" (a link, a FIFO...) or None (nothing there), without following a link."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return "folder" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other"


def places(homes):
    """Every place, as (side, folder, path relative to it; "" for the folder itself): the Free installation's whole
    listing; Norvi's two folders, every entry at their top in any state but those a move carries from the Free
    folders' top that Norvi never makes itself (the owner's own, once carried), the names of the Free data folder's
    empty records, which the hub client keeps in Norvi's data folder too, every entry a store uses, and every name a
    first move's start looks for at their top (what it carries there among them); and the folders above Norvi's, with
    HOME itself and the folder it lies in, and the folders of other programs beside them."""
    found = [("free", folder, rel) for folder, rel, _ in sweep.listing(homes["first move"])]
    free, none = homes["first move"], homes["no Free edition"]
    own = {(folder, name) for (side, folder), top in folders(none).items() if side == "lite" and os.path.isdir(top)
           for name in os.listdir(top)}
    carried = {(folder, name) for (side, folder), top in folders(free).items() if side == "free"
               for name in os.listdir(top)} - own
    lite = {("lite", "data", ""), ("lite", "state", "")}
    for h in homes.values():
        for (side, folder), top in folders(h).items():
            if side == "lite" and os.path.isdir(top):
                lite |= {("lite", folder, name) for name in os.listdir(top) if (folder, name) not in carried}
    for name in os.listdir(free.free):
        path = os.path.join(free.free, name)
        if form_of(path) == "file" and os.path.getsize(path) == 0:
            lite.add(("lite", "data", name))
    lite |= LEARNT["stores"] | LEARNT["looked"]
    above = {("above", "home", rel) for rel in LEARNT["above"] | set(HOME_PARTS) | set(OTHER_PROGRAMS)}
    return found + sorted(lite) + sorted(above)


def place_path(h, place):
    side, folder, rel = place
    top = folders(h)[side, folder]
    return os.path.normpath(os.path.join(top, rel)) if rel else top


def empty_record(homes, place):
    """Whether the place is a record that must be empty (a lock file): an empty regular file wherever it is there; a
    name of Norvi's that no state holds, as the Free data folder holds it."""
    side, folder, rel = place
    if not rel or side == "above":
        return False
    seen = [place_path(h, place) for h in homes.values()]
    forms = [(form_of(p), p) for p in seen if form_of(p) is not None]
    if not forms and side == "lite" and folder == "data":
        return empty_record(homes, ("free", "data", rel))
    return bool(forms) and all(f == "file" and os.path.getsize(p) == 0 for f, p in forms)


def record_bytes(homes, place, state=None):
    """The bytes of the JSON record Norvi keeps at `place`, as a home of another state than `state` holds it where
    one does (another identity's, another move's), else as any holds it; None where no home holds a JSON record
    there."""
    found = []
    for each in sorted(homes, key=lambda s: s == state):
        path = place_path(homes[each], place)
        if form_of(path) == "file" and os.path.getsize(path) > 0:
            data = mig.read_bytes(path)
            if sweep.is_strict_json(data) and isinstance(json.loads(data), dict):
                found.append(data)
    return found[0] if found else None


def folder_somewhere(homes, place):
    return any(form_of(place_path(h, place)) == "folder" for h in homes.values())


def free_own(h, place):
    """The Free edition's own entry of the same name as Norvi's `place`, in home `h`; None where it has none."""
    side, folder, rel = place
    if side != "lite" or not rel:
        return None
    path = os.path.join(sweep.root_of(h, folder), rel)
    return path if form_of(path) in ("file", "folder") else None


def fits(kind, form, empty, size, place, state, homes):
    """Whether `kind` fits `place` in `state`, holding a `form` entry (None: nothing there) of `size` bytes; `empty`:
    a record that must be empty. Above Norvi's folders only a link to the folder itself moved out, or to nothing, and
    the folder made root's (not for HOME's own parts, which are reached through a link in a folder of root's, or given
    with a trailing slash)."""
    side = place[0]
    if side == "above":
        if place[2] in HOME_PARTS:
            return kind == "link to itself moved out" or (kind == TRAILING_SLASH and place[2] == "")
        return form == "folder" and kind in ("link to itself moved out", "link to nothing", ROOTS_FOLDER)
    if kind in (ROOTS_FOLDER, TRAILING_SLASH):
        return False
    if kind == "link to itself moved out":
        return form in ("file", "folder")
    if kind in OWNERS_LINKS and side == "free" and kind not in FREE_LINKS:
        return False
    if kind in LOOKALIKE_LINKS + (DAMAGED, HIDDEN_FILE, STRAY_FILE, ASIDE_TAKEN) and side != "lite":
        return False
    if kind == RECORD_SHAPE:
        return form in ("file", None) and record_bytes(homes, place) is not None
    if kind == NAMED_FOLDER:
        return form in ("folder", None) and folder_somewhere(homes, place)
    if kind == FREE_OWN:
        return free_own(homes[state], place) is not None
    if kind == DAMAGED:
        return form == "file" and size > 0 and record_bytes(homes, place) is not None
    if kind == TOUCHED:
        return form == "file" and state in ("move under way", BEGUN)
    if kind in (HIDDEN_FILE, STRAY_FILE):
        return form == "folder" or (form is None and folder_somewhere(homes, place))
    if kind == "wrong mode":
        return form in ("file", "folder") or (form is None and (empty or (side == "lite" and
                                                                          folder_somewhere(homes, place))))
    if kind == "bytes in an empty record":
        return empty and (form is None or (form == "file" and size == 0))
    if kind == "failing read":
        return form == "folder" or (form == "file" and size > 0)
    return form in ("file", "folder", None)


def cell_table(homes):
    """Every (side, folder, place, kind, state) that fits: each kind at every place it fits in every state, but for
    the sampled kinds away from Norvi's folders themselves and the places its stores use, and a begun move away from
    what it binds, which take one place of each role in each state, the places taken in turn."""
    cells = []
    for place in places(homes):
        side, folder, rel = place
        empty = empty_record(homes, place)
        for state in SIDE_STATES[side]:
            path = place_path(homes[state], place)
            form = "folder" if place[0] == "above" and rel in HOME_PARTS else form_of(path)
            size = os.path.getsize(path) if form == "file" else 0
            for kind in KINDS:
                if fits(kind, form, empty, size, place, state, homes):
                    cells.append((side, folder, rel, kind, state))
    own = LEARNT["stores"] | {("lite", "data", ""), ("lite", "state", "")}
    whole = [c for c in cells if (c[3] not in SAMPLED_KINDS or (c[3] in WHOLE_AT_OWN and c[:3] in own))
             and (c[4] != BEGUN or c[:3] in BOUND_PLACES)]
    taken = set(whole)
    rest = [c for c in cells if c not in taken]
    return whole + [c for state in STATES for c in sample([c for c in rest if c[4] == state], homes, states=False)]


def cell_name(cell):
    side, folder, rel, kind, state = cell
    rel = stable(rel)
    if side == "above":
        where = {"": "HOME itself", "..": "the folder HOME lies in"}.get(rel, "HOME's " + rel)
        return "%s: %s, %s" % (where, kind, state)
    where = "Free" if side == "free" else "Norvi's"
    return "%s %s folder %s: %s, %s" % (where, folder, rel or "(itself)", kind, state)


def stable(rel):
    """A place's path as every run names it: the owner's prepared message by what it is."""
    return rel.replace(PREPARED["operation"], "(the prepared message)") if PREPARED.get("operation") else rel


def role(cell, homes):
    """What a place is, for the sample: one of the folders itself, a folder, a record that must be empty, another
    file; a store's lock or record; a folder above Norvi's, or HOME's own parts."""
    side, folder, rel, _, _ = cell
    if side == "above":
        return "HOME" if rel in HOME_PARTS else "above"
    if not rel:
        return "itself"
    store = "store's " if (side, folder, rel) in LEARNT["stores"] else ""
    if empty_record(homes, (side, folder, rel)):
        return store + "empty record"
    forms = {form_of(place_path(h, (side, folder, rel))) for h in homes.values()} - {None}
    return "folder" if "folder" in forms else store + "file"


def sample(cells, homes, states=True):
    """A fixed, varied part of the table: one cell of each kind at each role of place on each side; the places of a
    role taken in turn from kind to kind, and the states in turn; with `states`, each state a role's cells are in
    taken at least once too."""
    by_role = collections.defaultdict(list)
    for cell in cells:
        by_role[cell[0], role(cell, homes)].append(cell)
    chosen = []
    for key in sorted(by_role):
        group = by_role[key]
        spots = sorted({c[:3] for c in group}, key=lambda spot: spot[:2] + (stable(spot[2]),))
        for n, kind in enumerate(KINDS):
            for spot in spots[n % len(spots):] + spots[:n % len(spots)]:
                fitting = [c for c in group if c[:3] == spot and c[3] == kind]
                if fitting:
                    chosen.append(fitting[n % len(fitting)])
                    break
        if states:
            for n, state in enumerate(STATES):
                fitting = [c for c in group if c[4] == state]
                if fitting and not any(c[4] == state for c in chosen if c in group):
                    chosen.append(fitting[n % len(fitting)])
    return chosen


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")
