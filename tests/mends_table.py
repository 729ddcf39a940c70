"""The mends sweep's table: the homes every cell copies, one per state of Norvi's; what is learnt from them once (the
entries each store uses as the page asks it, the refusals of a home nothing happened to, the folders above Norvi's);
the places, the kinds of entry put at them, and the cells they make, with the sample's part of them. Described in
migration_mends_door_test.py."""
import collections
import os
import stat
import subprocess
import unittest

import migration_door_test as mig
import migration_sweep_door_test as sweep
from door_client import complete_core, see_move
from migration_door_test import Home
from migration_entries_door_test import late_ground
from mends_stores import ask_all, asked_entries, refusal

check = unittest.TestCase()
check.maxDiff = None

# The links whose target is the owner's: what a person may have put there, or what a mend put there.
OWNERS_LINKS = ("link to the owner's text file", "link to the owner's JSON file", "link to the owner's photos folder",
                "link to the owner's folder of the same name")
# What a Free place holds is the owner's own: a link there is told alike whatever of theirs it leads to, and only the
# owner ever puts that in its place; so a file and a folder of theirs stand for every form.
FREE_LINKS = ("link to the owner's text file", "link to the owner's photos folder")
KINDS = ("link to itself moved out",) + OWNERS_LINKS + (
    "link to nothing", "FIFO", "socket", "folder holding a file", "another user's file", "another user's folder",
    "wrong mode", "bytes in an empty record", "failing read")
STATES = ("no Free edition", "first move", "move under way", "finished move")
# The states in which the move reads each side's places.
SIDE_STATES = {"free": ("first move", "move under way"), "lite": STATES, "above": STATES}
# HOME itself and the folder it lies in, as places above Norvi's folders (relative to HOME).
HOME_PARTS = ("", "..")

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
    """What other programs of the owner's keep beside Norvi's folders (their data, state and settings): the owner's,
    which no mend may move or change."""
    for rel in (".local/share/another-program", ".local/state/another-program", ".config/another-program"):
        path = os.path.join(h.home, rel)
        os.makedirs(path, mode=0o700)
        with open(os.path.join(path, "kept.txt"), "w") as f:
            f.write("another program's own, in %s\n" % rel)
        if user is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (user, user), os.path.join(h.home, rel.split("/")[0])],
                           check=True)
    os.chmod(os.path.join(h.home, ".config"), 0o700)


def templates(user):
    """The homes every cell copies, one per state."""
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
    none = Home(free=False, uid=user)
    other_programs(none, user)
    started_once(none, core=True)
    return {"no Free edition": none, "first move": first, "move under way": late, "finished move": finished}


def learn(homes):
    """What every cell judges by, learnt from a copy of each home: started until its move ended, then started again
    with each store asked alone under strace. The entries of Norvi's folders each ask uses are places; the refusals the
    stores give there are the ones a home nothing happened to gives; every folder of the home on the way to what those
    starts use (outside the Free and Norvi's folders) is a place above Norvi's folders."""
    stores, ordinary, above = set(), collections.defaultdict(set), set()
    for state, template in homes.items():
        h = sweep.clone(template)
        try:
            if state in ("first move", "move under way"):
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
    LEARNT.update(stores=stores, ordinary=dict(ordinary), above=above)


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
    empty records, which the hub client keeps in Norvi's data folder too, and every entry a store uses; and the
    folders above Norvi's, with HOME itself and the folder it lies in."""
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
    lite |= LEARNT["stores"]
    above = {("above", "home", rel) for rel in LEARNT["above"] | set(HOME_PARTS)}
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


def fits(kind, form, empty, size, place):
    """Whether `kind` fits `place`, holding a `form` entry (None: nothing there) of `size` bytes; `empty`: a record
    that must be empty. Above Norvi's folders only a link to the folder itself moved out, or to nothing (not for HOME's
    own parts, which are reached through a link in a folder of root's)."""
    if place[0] == "above":
        if place[2] in HOME_PARTS:
            return kind == "link to itself moved out"
        return form == "folder" and kind in ("link to itself moved out", "link to nothing")
    if kind == "link to itself moved out":
        return form in ("file", "folder")
    if kind in OWNERS_LINKS and place[0] == "free" and kind not in FREE_LINKS:
        return False
    if kind == "wrong mode":
        return form in ("file", "folder") or (form is None and empty)
    if kind == "bytes in an empty record":
        return empty and (form is None or (form == "file" and size == 0))
    if kind == "failing read":
        return form == "folder" or (form == "file" and size > 0)
    return form in ("file", "folder", None)


def cell_table(homes):
    """Every (side, folder, place, kind, state) that fits."""
    cells = []
    for place in places(homes):
        side, folder, rel = place
        empty = empty_record(homes, place)
        for state in SIDE_STATES[side]:
            path = place_path(homes[state], place)
            form = "folder" if place[0] == "above" and rel in HOME_PARTS else form_of(path)
            size = os.path.getsize(path) if form == "file" else 0
            for kind in KINDS:
                if fits(kind, form, empty, size, place):
                    cells.append((side, folder, rel, kind, state))
    return cells


def cell_name(cell):
    side, folder, rel, kind, state = cell
    if side == "above":
        where = {"": "HOME itself", "..": "the folder HOME lies in"}.get(rel, "HOME's " + rel)
        return "%s: %s, %s" % (where, kind, state)
    where = "Free" if side == "free" else "Norvi's"
    return "%s %s folder %s: %s, %s" % (where, folder, rel or "(itself)", kind, state)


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


def sample(cells, homes):
    """A fixed, varied part of the table: one cell of each kind at each role of place on each side; the places of a
    role taken in turn from kind to kind, and the states in turn."""
    by_role = collections.defaultdict(list)
    for cell in cells:
        by_role[cell[0], role(cell, homes)].append(cell)
    chosen = []
    for key in sorted(by_role):
        group = by_role[key]
        spots = sorted({c[:3] for c in group})
        for n, kind in enumerate(KINDS):
            for spot in spots[n % len(spots):] + spots[:n % len(spots)]:
                fitting = [c for c in group if c[:3] == spot and c[3] == kind]
                if fitting:
                    chosen.append(fitting[n % len(fitting)])
                    break
    return chosen


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")
