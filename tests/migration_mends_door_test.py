"""Every kind of entry at every place the move looks, in each of Norvi's states, and every mend a start tells followed
word for word, through the test door.

The places are generated: every file and folder of the Free installation that build/tests/free_installation makes
(its data folder and state folder themselves, the mail stores and the settings stores, their records and lock files,
the hub client's lock files and owner record); on Norvi's side its data folder and state folder themselves and every
entry at their top in any of the states below, but those a move carries there from the Free folders' top (the
owner's own once carried): the move's lock file, its receipt and the records of a finished move, the spool, the
recovered mail, the records root and the folders a start makes; and the names of the Free data folder's empty records
(the hub client's lock files, which it keeps in Norvi's data folder too).

The kinds of entry put at a place: a link to a file (where a Free file holds bytes, that file itself moved out and
linked back; else a file of the owner's); a link to a folder (at a folder, the folder itself moved out and linked back;
else a folder of the owner's); a link to nothing (what stood there moved to a disk that is not mounted); a FIFO; a
socket; a folder holding a file (at a folder: a folder of photos a person left in it); another user's file (the file
given to the administrator, its mode kept; at a folder: a file of the administrator's left in it); another user's
folder (the folder, with a folder of photos in it, as the administrator's copy made with sudo leaves it: root's,
folders 0755 and files 0644); a wrong mode (open to others); bytes in a record that must be empty (a lock file); and a
failing read (strace fails every read and listing of the entry with EIO, until someone who can help mends the disk).
What stood at a place a kind replaces is kept outside the folders, as it was; a kind that takes a Free file from its
place costs the mail that needs it, counted before anything runs. A place that is not there in a state is given the
kinds that make an entry there.

Norvi's states: no Free edition (Norvi set up, no move), a first move, a move under way (a first start the Free side
stopped, core setup completed meanwhile), and after a finished move. The Free places are crossed with the first move
and the move under way, the states in which the move reads them; Norvi's places with all four.

Each cell starts Norvi and does what each start tells, word for word: the command of a start-up stop's line or of the
page's note is run in bash as the owner (the administrator's as root, "sudo" being root's already); "move it out"
moves exactly what is named out of the folder; "remove it" removes it; "bring it back" mounts the disk; words that ask
for nothing but a new start are followed by a start. A cell passes when, within a few starts, the move has ended and
the start after it is silent, and:
- every mail item has moved once, or each one left behind lies in what a stop told the owner to move out saying that
  its mail stays behind; MOVED never counts an item that is not in place, nor leaves one behind that no stop named;
  a settings store is never left behind in a folder the owner was told to move out for something else in it;
- no start is silent while the Free edition's mail waits, and a finished move keeps every recovered item once;
- every file of the owner's (everything in the home but Norvi's own files, and what the kind put in Norvi's folders)
  holds its bytes where it was, or where a stop or a told command put it; no bytes of theirs are gone; and nothing
  that lay outside Norvi's folders is moved into them;
- no start changes the Free folders; a mend followed is never told again the same; and a stop that asks for someone
  who can help comes only of a failing read.
A cell whose end is kept for good, or where no move runs, by design is listed in KEPT_FOR_GOOD or NO_MOVE with its
reason; one where a link where Norvi keeps a folder leads to a folder of the owner's, which the mend puts in the link's
place as it would Norvi's own folder moved out, in PUT_BACK.

Run with --sample for a fixed, varied part of the table (one cell of each kind at each role of place on each side,
the states taken in turn); --only TEXT for the cells whose name holds TEXT (none selected fails). The cells need root
(they give entries to the administrator and run the administrator's commands): without it the test is skipped, and
fails under CI=true."""
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import traceback
import unittest

import migration_door_test as mig
import migration_sweep_door_test as sweep
from door_client import Door, cell_workers, complete_core, make_socket_file, needs_root, ordinary_user, \
    rig_missing, see_move, test_jobs
from migration_door_test import APP_STATE, FAILED, LIST_RECOVERED, Home, read_bytes, strace_works, tree_state
from migration_entries_door_test import late_ground

check = unittest.TestCase()
check.maxDiff = None

# Another user: the administrator, whose copy made with sudo leaves folders 0755 and files 0644.
OTHER_USER = 0
# Starts a cell may make before it must have ended (moved, or silent with nothing waiting, or stopped for good).
ROUNDS = 6

KINDS = ("link to a file", "link to a folder", "link to nothing", "FIFO", "socket", "folder holding a file",
         "another user's file", "another user's folder", "wrong mode", "bytes in an empty record", "failing read")
STATES = ("no Free edition", "first move", "move under way", "finished move")
# The states in which the move reads each side's places.
SIDE_STATES = {"free": ("first move", "move under way"), "lite": STATES}
# Every read and listing of the entry, failed while the disk fails.
FAILING_CALLS = "read,pread64,readv,preadv,preadv2,getdents64"


# ---- the homes ---------------------------------------------------------------------------------------------------

def folders(h):
    """The four folders the places lie in, by side and name."""
    return {("free", "data"): h.free, ("free", "state"): sweep.free_state(h),
            ("lite", "data"): h.lite, ("lite", "state"): sweep.lite_state(h)}


def started_once(h, *, core):
    """One start of home `h`, which must answer, the page having had the note of a finished move in view; core setup
    completed in it when `core`."""
    door = h.door()
    try:
        see_move(door)
        if core:
            complete_core(door)
    finally:
        err = door.close(timeout=300)
    check.assertEqual(door.proc.returncode, 0, err)


def templates(user):
    """The homes every cell copies, one per state."""
    first = Home(free=False, uid=user)
    out = subprocess.run([*first.wrapper, mig.FIXTURE, first.share, *sweep.FIXTURE_ARGS, "--state-home", first.state],
                         capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    late = sweep.clone(first)
    late_ground(late)
    finished = sweep.clone(first)
    started_once(finished, core=True)
    check.assertEqual(finished.read_receipt()["status"], "COMPLETE")
    none = Home(free=False, uid=user)
    started_once(none, core=True)
    return {"no Free edition": none, "first move": first, "move under way": late, "finished move": finished}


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
    folders' top (the owner's own, once carried), and the names of the Free data folder's empty records, which the hub
    client keeps in Norvi's data folder too."""
    found = [("free", folder, rel) for folder, rel, _ in sweep.listing(homes["first move"])]
    free = homes["first move"]
    carried = {(folder, name) for (side, folder), top in folders(free).items() if side == "free"
               for name in os.listdir(top)}
    lite = {("lite", "data", ""), ("lite", "state", "")}
    for h in homes.values():
        for (side, folder), top in folders(h).items():
            if side == "lite" and os.path.isdir(top):
                lite |= {("lite", folder, name) for name in os.listdir(top) if (folder, name) not in carried}
    for name in os.listdir(free.free):
        path = os.path.join(free.free, name)
        if form_of(path) == "file" and os.path.getsize(path) == 0:
            lite.add(("lite", "data", name))
    return found + sorted(lite)


def empty_record(homes, place):
    """Whether the place is a record that must be empty (a lock file): an empty regular file wherever it is there; a
    name of Norvi's that no state holds, as the Free data folder holds it."""
    side, folder, rel = place
    if not rel:
        return False
    seen = [os.path.join(folders(h)[side, folder], rel) for h in homes.values()]
    forms = [(form_of(p), p) for p in seen if form_of(p) is not None]
    if not forms and side == "lite" and folder == "data":
        return empty_record(homes, ("free", "data", rel))
    return bool(forms) and all(f == "file" and os.path.getsize(p) == 0 for f, p in forms)


def fits(kind, form, empty, size):
    """Whether `kind` fits a place holding a `form` entry (None: nothing there) of `size` bytes; `empty`: a record that
    must be empty."""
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
            path = os.path.join(folders(homes[state])[side, folder], rel)
            form = form_of(path)
            size = os.path.getsize(path) if form == "file" else 0
            for kind in KINDS:
                if fits(kind, form, empty, size):
                    cells.append((side, folder, rel, kind, state))
    return cells


def cell_name(cell):
    side, folder, rel, kind, state = cell
    where = "Free" if side == "free" else "Norvi's"
    return "%s %s folder %s: %s, %s" % (where, folder, rel or "(itself)", kind, state)


def role(cell, homes):
    """What a place is, for the sample: one of the folders itself, a folder, a record that must be empty, or another
    file."""
    side, folder, rel, _, _ = cell
    if not rel:
        return "itself"
    if empty_record(homes, (side, folder, rel)):
        return "empty record"
    forms = {form_of(os.path.join(folders(h)[side, folder], rel)) for h in homes.values()} - {None}
    return "folder" if "folder" in forms else "file"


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


# What cannot end in a move by design, and why: (place, kinds, states, why). A stop kept for good:
REPLACING = ("link to a folder", "FIFO", "socket", "folder holding a file", "another user's folder")
KEPT_FOR_GOOD = [
    (("free", "data", "device.json"), REPLACING, ("first move", "move under way"),
     "the Free edition's owner record taken from its place (something else stands there): nothing of the Free "
     "edition can be proven its owner's, so nothing bound to the owner moves, and nothing tells where the record went"),
]
# A start silent while the Free edition's mail is not in Norvi:
NO_MOVE = [
    (("lite", "data", ""), ("link to a file", "FIFO", "socket"), ("finished move",),
     "Norvi's data folder, with the recovered mail and the record of the finished move, taken from its place: Norvi's "
     "state folder still holds what the move carried there, Norvi's data of its own, so no move runs again"),
    (("lite", "data", ""), ("link to a folder", "folder holding a file", "another user's folder"), ("first move",),
     "Norvi's data folder holding a folder of the owner's photos before any move (put there, given back by root's "
     "command, or put in the link's place as told): a Norvi that holds data of the owner's is one in use, and a first "
     "move never goes into it; nothing of the owner's or of the Free edition's is changed"),
    (("lite", "state", ""), ("link to a folder", "folder holding a file", "another user's folder"), ("first move",),
     "Norvi's state folder holding a folder of the owner's photos before any move: as for its data folder"),
]
# A link where Norvi keeps a folder, leading to a folder: Norvi cannot tell its own folder moved elsewhere and linked
# back, which the told mend rightly puts back, from a folder of the owner's, so the mend puts what the link leads to in
# its place, whole; a start after it tells it set aside as it is where it holds what Norvi did not put there.
PUT_BACK = [
    (("lite", "data", ""), ("link to a folder",), ("first move",), "a link to a folder at Norvi's data folder"),
    (("lite", "state", ""), ("link to a folder",), ("first move",), "a link to a folder at Norvi's state folder"),
    (("lite", "state", "logs"), ("link to a folder",), ("first move",), "a link to a folder at Norvi's logs"),
    (("lite", "state", "experiments"), ("link to a folder",), ("first move",), "a link to a folder at experiments"),
    (("lite", "state", "route-receipts"), ("link to a folder",), ("first move",),
     "a link to a folder at route-receipts"),
    (("lite", "data", "local-records-v1"), ("link to a folder",), ("move under way",),
     "a link to a folder at Norvi's records root"),
]


def by_design(table, cell):
    side, folder, rel, kind, state = cell
    for place, kinds, states, why in table:
        if place == (side, folder, rel) and kind in kinds and state in states:
            return why
    return None


# ---- the sentences --------------------------------------------------------------------------------------------------

# The commands the system tells: a told mend whose words end in one of these is run as it is.
COMMAND_WORDS = ("test", "mv", "rm", "rmdir", "chmod", "chown", "truncate", "cp", "mkdir", "ln", "touch", "sudo", "su",
                 "cd")


# Where a stop line's mend begins: "To mend it: COMMAND", or "To mend it, as root (how a root shell is had): COMMAND"
# for the administrator's.
MEND = re.compile(r"\. To mend it(, as root \([^)]*\))?: ")


def told_command(tail):
    """(words, command) of the text after "To mend it: ": the command is the first part, after the words and ": ",
    that begins with a command; None where there is none."""
    parts = tail.split(": ")
    for i in range(len(parts)):
        rest = ": ".join(parts[i:])
        first = rest.split(" ", 1)[0]
        if first in COMMAND_WORDS:
            return ": ".join(parts[:i]), rest
    return tail, None


def sha(data):
    return hashlib.sha256(data).hexdigest()


def regular_files(top):
    """Every regular file under `top` (links not followed): path -> digest of its bytes."""
    found = {}
    for folder, dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                found[path] = sha(read_bytes(path))
    return found


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


class CellFailed(AssertionError):
    pass


# ---- one cell --------------------------------------------------------------------------------------------------------

class Cell:
    def __init__(self, cell, homes, user):
        self.side, self.folder, self.rel, self.kind, self.state = cell
        self.key = cell
        self.user = user
        self.empty = empty_record(homes, cell[:3])
        self.template = homes["first move"]
        self.h = sweep.clone(homes[self.state])
        self.outside = os.path.join(self.h.home, "outside")
        os.makedirs(self.outside)
        self.own(self.outside)
        self.top = folders(self.h)[self.side, self.folder]
        self.path = os.path.join(self.top, self.rel) if self.rel else self.top
        self.trace = []  # what each start told and what was done, for a failure's account
        self.lost = set()  # Free files, as (folder, path), that the kind itself took from their place
        self.recovered_lost = False  # Norvi's recovered mail taken from its place by the kind
        self.norvi_data_taken = False  # Norvi's data folder itself taken from its place by the kind
        self.failing = None  # the entry whose reads fail, while the disk fails
        self.unmounted = None  # (where a link's target waits, where the link leads): the disk not mounted
        self.moved_out = []  # (what the owner was told to move out, where it went, whether its mail was said to stay)
        self.removed = []  # what the owner was told to remove
        self.commands = []  # every command the owner or the administrator ran as told
        self.fault_bytes = None  # the bytes the kind wrote into a record that must be empty
        self.advice = ""  # the page's closing sentence being followed
        self.owner_made = set()  # the files of the owner's the kind made
        self.relocated = []  # (from, to): what the kind moved

    # The owner's and the administrator's hands.
    def own(self, path):
        if self.user is not None:
            os.lchown(path, self.user, self.user)

    def as_owner(self, *argv):
        kwargs = {} if self.user is None else {"user": self.user, "group": self.user, "extra_groups": []}
        out = subprocess.run(argv, capture_output=True, text=True, cwd="/", **kwargs)
        if out.returncode != 0:
            raise CellFailed("the owner cannot: %s: %s" % (shlex.join(argv), out.stderr.strip()))

    def aside(self, name):
        n = 0
        while os.path.lexists(os.path.join(self.outside, "%s-%d" % (name, n))):
            n += 1
        return os.path.join(self.outside, "%s-%d" % (name, n))

    def owner_file(self, path, label, mode=0o600, data=None, fault=False):
        """A file of the owner's (unique bytes, unless `data`); `fault`: one that is only the kind's fault (a lock file
        of a wrong mode, or holding bytes), nothing of theirs."""
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "wb") as f:
            f.write(data if data is not None else ("the owner's own %s, %s\n" % (label, path)).encode())
        os.chmod(path, mode)
        self.own(path)
        if not fault:
            self.owner_made.add(path)

    def rename(self, src, dst):
        """What stands at `src` moved to `dst` by the kind: what the owner had there is theirs at `dst`."""
        os.rename(src, dst)
        self.relocated.append((src, dst))

    def photos_at(self, path, form):
        """A folder of the owner's photos: inside the folder at `path`, or in place of what stood there."""
        if form == "folder":
            self.owner_folder(os.path.join(path, "photos"))
        else:
            self.take_away()
            self.owner_folder(path)

    def owner_folder(self, path, mode=0o700):
        os.mkdir(path, mode)
        os.chmod(path, mode)
        self.own(path)
        self.owner_file(os.path.join(path, "p.jpg"), "photo")

    # The kind, put at the place.
    def take_away(self):
        """What stands at the place, moved outside the folders as it is (what the owner had): the Free files under it
        are lost to the move."""
        if not os.path.lexists(self.path):
            return
        if self.side == "free":
            root = self.h.free if self.folder == "data" else sweep.free_state(self.h)
            for f, rel, kind in sweep.listing(self.h):
                full = os.path.join(root, rel) if rel else root
                if f == self.folder and kind == "file" and under(full, self.path):
                    self.lost.add((f, rel))
        elif self.folder == "data" and (not self.rel or self.rel.split("/")[0] == mig.ROOT_NAME):
            self.recovered_lost = True
            self.norvi_data_taken = not self.rel
        self.rename(self.path, self.aside("was"))

    def parent(self):
        """The folder the place lies in made, where the state has none yet (Norvi's, before its first start)."""
        parent = os.path.dirname(self.path)
        if not os.path.isdir(parent):
            os.makedirs(parent, mode=0o700)
            for made in (self.top, parent):
                if os.path.isdir(made):
                    os.chmod(made, 0o700)
                    self.own(made)

    def cause(self):
        path, kind = self.path, self.kind
        form = form_of(path)
        self.parent()
        if kind == "link to a file":
            target = self.aside("target")
            if form == "file" and self.side == "free" and os.path.getsize(path) > 0:
                self.rename(path, target)  # the Free record itself, moved and linked back
            else:
                self.take_away()
                self.owner_file(target, "file")
            self.link(target)
        elif kind == "link to a folder":
            target = self.aside("album")
            if form == "folder":
                self.rename(path, target)  # the folder itself, moved and linked back
            else:
                self.take_away()
                self.owner_folder(target)
            self.link(target)
        elif kind == "link to nothing":
            # Moved to a disk that is not mounted now: the link leads to where it will be once mounted.
            disk = self.aside("disk")
            os.makedirs(os.path.join(disk, "unmounted"))
            os.makedirs(os.path.join(disk, "mnt"))
            for made in (disk, os.path.join(disk, "unmounted"), os.path.join(disk, "mnt")):
                self.own(made)
            waiting = os.path.join(disk, "unmounted", "entry")
            if form is not None:
                self.rename(path, waiting)
            else:
                self.owner_file(waiting, "file")
            self.unmounted = (waiting, os.path.join(disk, "mnt", "entry"))
            self.link(self.unmounted[1])
        elif kind in ("FIFO", "socket"):
            self.take_away()
            if kind == "FIFO":
                os.mkfifo(path, 0o600)
            else:
                make_socket_file(path)
            self.own(path)
        elif kind == "folder holding a file":
            self.photos_at(path, form)
        elif kind == "another user's file":
            if form == "file":
                os.lchown(path, OTHER_USER, OTHER_USER)
            else:
                at = os.path.join(path, "notes-of-another-user.txt") if form == "folder" else path
                # At a name Norvi keeps for a file of its own, what stands there is no file of the owner's.
                self.owner_file(at, "file of another user", data=b"" if form is None and self.empty else None,
                                fault=form is None and self.side == "lite")
                os.lchown(at, OTHER_USER, OTHER_USER)
        elif kind == "another user's folder":
            self.photos_at(path, form)
            subprocess.run(["chown", "-R", "-h", "%d:%d" % (OTHER_USER, OTHER_USER), path], check=True)
            subprocess.run(["find", path, "-type", "d", "-exec", "chmod", "755", "{}", "+", "-o", "-type", "f", "-exec",
                            "chmod", "644", "{}", "+"], check=True)
        elif kind == "wrong mode":
            if form is None:
                self.owner_file(path, "lock", mode=0o644, data=b"", fault=True)
            else:
                os.chmod(path, 0o755 if form == "folder" else 0o644)
        elif kind == "bytes in an empty record":
            self.fault_bytes = b"x"
            if form is None:
                self.owner_file(path, "lock", data=self.fault_bytes, fault=True)
            else:
                with open(path, "wb") as f:
                    f.write(self.fault_bytes)
        elif kind == "failing read":
            self.failing = path
        else:
            raise AssertionError("no such kind: " + kind)

    def link(self, target):
        os.symlink(target, self.path)
        self.own(self.path)

    # What the owner holds: every file outside Norvi's folders, where the kind left it, and the files of the owner's
    # it made.
    def norvi_folders(self):
        return [self.h.lite, sweep.lite_state(self.h)]

    def in_norvi(self, path):
        return any(under(path, top) for top in self.norvi_folders())

    def owner_files(self, before):
        now = regular_files(self.h.home)
        files = {}
        for path in list(before) + sorted(self.owner_made):
            if path in before and self.in_norvi(path):
                continue  # Norvi's own, wherever the kind put it
            for src, dst in self.relocated:
                if under(path, src):
                    path = dst + path[len(src):]
            if path in now and not (self.fault_bytes is not None and path == self.path):
                files[path] = now[path]
        return files

    # A start, and what it tells.
    def door_start(self):
        """One start answering app_state and the recovered mail's list, the page having had the note of a finished
        move in view: (exit status, standard error, answers). A start that stops is asked nothing more."""
        h = self.h
        wrapper = h.wrapper
        if self.failing:
            wrapper = ("strace", "-f", "-qq", "-o", os.devnull, "-P", self.failing, "-e", "trace=" + FAILING_CALLS,
                       "-e", "inject=%s:error=EIO" % FAILING_CALLS) + wrapper
        err_file = h.home + ".stderr"
        answers = []
        try:
            door = Door(mig.DOOR, env={"HOME": h.home}, home=h.home, wrapper=wrapper, stderr_file=err_file)
            try:
                for cmd, args in (APP_STATE, LIST_RECOVERED):
                    answers.append(door.call(cmd, args)[1])
                    if cmd == APP_STATE[0] and answers[-1][0] == "resolved":
                        told = answers[-1][1].get("migration")
                        if isinstance(told, dict) and told.get("outcome") == "MOVED":
                            door.call("app_state", {"moveSeen": told})
            except (RuntimeError, BrokenPipeError):
                pass  # the door ended: start-up stopped
            err = door.close(timeout=300)
        finally:
            if os.path.exists(err_file):
                os.remove(err_file)
        return door.proc.returncode, err, answers

    def start(self):
        h = self.h
        free = (tree_state(h.free) if os.path.isdir(h.free) else None,
                tree_state(sweep.free_state(h)) if os.path.isdir(sweep.free_state(h)) else None)
        rc, err, answers = self.door_start()
        after = (tree_state(h.free) if os.path.isdir(h.free) else None,
                 tree_state(sweep.free_state(h)) if os.path.isdir(sweep.free_state(h)) else None)
        if after != free:
            raise CellFailed("a start changed the Free folders")
        stops = [line for line in err.splitlines() if line.startswith(FAILED)]
        if rc != 0:
            if len(stops) != 1:
                raise CellFailed("a start ended (status %s) without one stop line: %r" % (rc, err))
            self.trace.append("stopped: " + stops[0])
            return ("line", stops[0]), None
        if stops or len(answers) != 2 or answers[0][0] != "resolved":
            raise CellFailed("a start that went on told a stop or did not answer: %r %r" % (answers, err))
        migration = answers[0][1].get("migration")
        self.trace.append("told " + json.dumps(migration, sort_keys=True))
        return ("page", migration), answers[1:]

    # What each sentence asks, done as the owner does it.
    def run_told(self, command, administrator):
        self.commands.append(command)
        self.trace.append("ran%s: %s" % (" as root" if administrator else "", command))
        if administrator:
            shim = tempfile.mkdtemp(prefix="norvi-sudo-")
            try:
                with open(os.path.join(shim, "sudo"), "w") as f:
                    f.write('#!/bin/sh\nexec "$@"\n')
                os.chmod(os.path.join(shim, "sudo"), 0o755)
                out = subprocess.run(["bash", "-c", command], capture_output=True, text=True, cwd="/",
                                     env={"PATH": shim + ":/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
            finally:
                shutil.rmtree(shim, ignore_errors=True)
            if out.returncode != 0:
                raise CellFailed("the administrator's command failed: %s: %s" % (command, out.stderr.strip()))
        else:
            self.as_owner("env", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + self.h.home, "bash", "-c", command)

    def move_out(self, path, mail_said=False):
        where = self.aside("moved-out")
        self.trace.append("moved out: " + path)
        self.as_owner("mv", path, where)
        self.moved_out.append((path, where, mail_said))

    def replace_link(self, path):
        """What the link leads to put in its place; where it leads nowhere, the other way the sentence offers: the
        link moved out (its mail said to stay behind) or removed."""
        target = os.path.join(os.path.dirname(path), os.readlink(path))
        if os.path.lexists(target):
            self.trace.append("put what the link leads to in its place: " + path)
            self.as_owner("rm", path)
            self.as_owner("mv", target, path)
            self.moved_out.append((target, path, False))
        elif self.advice in MAIL_STAYS:
            self.move_out(path, True)
        elif " or remove it" in self.advice:
            self.trace.append("removed the link, which leads nowhere: " + path)
            self.as_owner("rm", path)
        else:
            raise CellFailed("told to put what a link leads to in its place, where it leads nowhere and nothing says "
                             "so")

    def remove_other_name(self, path):
        raise CellFailed("told to remove another name of %s, which has none" % path)

    def mount(self):
        if self.unmounted is None:
            raise CellFailed("told to bring back what a link leads to, where nothing of it waits")
        waiting, where = self.unmounted
        self.trace.append("mounted the disk")
        os.rename(waiting, where)
        self.moved_out.append((waiting, where, False))
        self.unmounted = None

    def named_path(self, migration):
        entry = sweep.unescaped(migration["entry"])
        if entry.startswith("/"):
            return entry
        top = {"data": self.h.free, "state": sweep.free_state(self.h),
               "lite": migration.get("lite_folder") or self.h.lite}[migration.get("entry_folder", "data")]
        return os.path.join(top, entry)

    def follow_line(self, line):
        """A start-up stop's line: its command run, or its words done."""
        mend = MEND.search(line)
        if mend is None:
            raise CellFailed("a stop line without a mend: " + line)
        words, command = told_command(line[mend.end():])
        if command is not None:
            if self.failing:
                raise CellFailed("a failing read told with a command that changes what cannot be read: " + line)
            self.run_told(command, bool(mend.group(1)) or command.startswith("sudo ") or "administrator" in words
                          or "as root" in words)
            return True
        if "bring " in words and " back" in words and self.unmounted:
            self.mount()
            return True
        if "move it out" in words:
            named = shlex.split(line.split("): ", 1)[1][:MEND.search(line).start()])[0]
            self.move_out(named)
            return True
        return False  # words that ask for nothing but a new start

    def follow_page(self, migration):
        """A stop the page tells the owner to end: its commands run (as root where the administrator is asked),
        then what its closing sentence asks."""
        lines = sweep.page_lines(migration)
        texts = [line["text"] for line in lines if "text" in line and not ({"entry", "count", "number", "bytes",
                                                                                "command"} & set(line))]
        commands = [line["command"] for line in lines if "command" in line]
        advice = texts[-1]
        path = self.named_path(migration) if migration.get("entry") else self.h.free
        if self.failing:
            raise CellFailed("a failing read told as the owner's to mend: " + advice)
        action = sweep.ADVICE.get(advice)
        mail_said = advice in MAIL_STAYS
        self.advice = advice
        self.trace.append("did: " + advice)
        if commands:
            administrator = any("administrator" in text for text in texts)
            for command in commands:
                self.run_told(command, administrator)
            if action is sweep.administrator_then_move_out:
                self.move_out(path, mail_said)
            return
        if action is None:
            raise CellFailed("the page's advice is not one the test knows: %s" % texts)
        if action in (sweep.move_out, sweep.move_folder_out):
            self.move_out(path if action is sweep.move_out else os.path.dirname(path), mail_said)
            return
        if action is sweep.remove:
            self.removed.append(path)
        action(self, path, migration, lines)

    # The loop.
    def run(self):
        h = self.h
        before = regular_files(h.home)
        self.cause()
        self.protected = self.owner_files(before)
        self.groups = sweep.mail_groups(self.template) if self.state != "no Free edition" else []
        last = None
        for _ in range(ROUNDS):
            (where, told), rest = self.start()
            if where == "page" and told is None:
                self.silent(rest)
                return self.judge()
            if where == "page" and told.get("outcome") == "MOVED":
                self.moved(told, rest)
                return self.judge()
            if told == last:
                if self.failing:
                    self.trace.append("the disk mended by someone who can help")
                    self.failing = None
                    last = None
                    continue
                raise CellFailed("told the same again after doing what it said")
            last = told
            if where == "line":
                self.follow_line(told)
                continue
            if told.get("recovery_required") is True:
                why = by_design(KEPT_FOR_GOOD, self.key)
                if why is None:
                    raise CellFailed("a stop for good: %s" % json.dumps(told))
                (_, again), _ = self.start()
                if again != told:
                    raise CellFailed("a stop for good told otherwise at the next start: %s" % json.dumps(again))
                self.trace.append("kept for good: " + why)
                return self.judge()
            if told.get("outcome") == "STOPPED" and told.get("owner_can_fix") is True:
                self.follow_page(told)
            elif told.get("outcome") == "STOPPED":
                # A stop someone who can help must end: the disk that fails, mended; anything else is not the owner's
                # to end.
                if not self.failing:
                    raise CellFailed("a stop the owner is not told how to end")
                self.trace.append("the disk mended by someone who can help")
                self.failing = None
            # Else a run that goes on next time: the next start goes on.
        raise CellFailed("no end within %d starts" % ROUNDS)

    def in_place(self, folder, rel):
        root = self.h.free if folder == "data" else sweep.free_state(self.h)
        path = os.path.join(root, rel)
        return os.path.isfile(path) and not os.path.islink(path)

    def moved_before(self):
        """Whether the state's move had finished, and the kind left Norvi's data folder, which records it, in place."""
        return self.state == "finished move" and not self.norvi_data_taken

    def waiting(self):
        """The Free mail items whose files are all in place, where no move has taken them yet."""
        if self.moved_before():
            return 0
        return sum(n for n, files in self.groups if all(self.in_place("data", f) for f in files))

    def silent(self, rest):
        if self.waiting() and by_design(NO_MOVE, self.key):
            self.trace.append("no move, by design: " + by_design(NO_MOVE, self.key))
        elif self.waiting():
            raise CellFailed("a start said nothing while %d mail items of the Free edition wait" % self.waiting())
        self.ended(rest)

    def moved(self, migration, rest):
        if self.moved_before():
            # The account of the finished move told again: nothing moves again, and the next start is silent.
            self.trace.append("the finished move told again")
            self.ended(rest)
            return
        items = self.waiting()
        if migration.get("mail_items") != items:
            raise CellFailed("MOVED with %s mail items, where %d are in place" % (migration.get("mail_items"), items))
        behind = []
        for n, files in self.groups:
            gone = [f for f in files if not self.in_place("data", f)]
            if gone and not any(("data", f) in self.lost for f in gone) and not self.said_to_stay(gone):
                behind.append((n, gone))
        if behind:
            raise CellFailed("MOVED, with mail left behind that no stop said would stay: %s" % behind)
        settings = [rel for rel in sweep.REBOUND if self.in_place("data", rel) and
                    self.in_place("data", sweep.OWNER_RECORD)]
        if migration.get("settings") != len(settings):
            raise CellFailed("MOVED with %s settings, where %d are in place" % (migration.get("settings"),
                                                                              len(settings)))
        # A store of settings left behind in what the owner moved out, but for one that was itself what a stop named.
        free = self.h.free
        kept = [rel for rel in sweep.REBOUND if not self.in_place("data", rel) and ("data", rel) not in self.lost and
                any(under(os.path.join(free, rel), out) and out != os.path.join(free, rel) for out, _, _ in
                    self.moved_out)]
        if kept:
            raise CellFailed("MOVED, with settings left behind in a folder the owner was told to move out: %s" % kept)
        receipt = self.h.read_receipt()
        if (receipt["status"], receipt["typed_mail"]["state"]) != ("COMPLETE", "IMPORTED"):
            raise CellFailed("MOVED, and the receipt says otherwise: %s" % receipt)
        self.listed(rest, items)
        self.trace.append("moved %d" % items)
        (_, again), after = self.start()
        if again is not None:
            raise CellFailed("the start after the move told: %s" % json.dumps(again))
        self.listed(after, items)

    def said_to_stay(self, files):
        root = self.h.free
        return all(any(mail and under(os.path.join(root, f), out) for out, _, mail in self.moved_out) for f in files)

    def recovered_expected(self):
        """The recovered items a finished move lists, where the kind left them in place."""
        return sum(n for n, _ in self.groups) if self.moved_before() and not self.recovered_lost else None

    def ended(self, rest):
        """Silent: the next start too, and the recovered mail of a finished move, each item once."""
        expected = self.recovered_expected()
        self.listed(rest, expected)
        (where, again), after = self.start()
        if where != "page" or again is not None:
            raise CellFailed("the start after the end told: %s" % again)
        self.listed(after, expected)

    def listed(self, rest, items):
        """The recovered mail lists `items` items, each once (None: as it may)."""
        kind, page = rest[0]
        if items is None or not (kind == "resolved" and page.get("ok")):
            return
        ids = [row["recovery_id"] for row in page["items"]]
        if (page["total"], len(set(ids))) != (items, items):
            raise CellFailed("the recovered mail lists %d items (%d different), not %d" %
                             (page["total"], len(set(ids)), items))

    def judge(self):
        """Every file of the owner's holds its bytes where it was, or where the owner was told to put it (a stop that
        named it to move out, or a told command that moved it or its folder); no bytes of theirs are gone; and what
        lay outside Norvi's folders is not moved into them."""
        now = regular_files(self.h.home)
        where = collections.defaultdict(list)
        for path, digest in now.items():
            where[digest].append(path)
        had = collections.Counter(self.protected.values())
        wrong, gone, taken = [], [], []
        for path, digest in sorted(self.protected.items()):
            if len(where[digest]) < had[digest]:
                gone.append(path)
            if now.get(path) == digest:
                continue
            named = any(under(path, out) for out, _, _ in self.moved_out) or path in self.removed or \
                any(under(path, word) for word in self.named_by_commands())
            if not named:
                wrong.append(path)
            elif not self.in_norvi(path) and all(self.in_norvi(p) for p in where[digest]):
                taken.append(path)
        if gone:
            raise CellFailed("the bytes of files of the owner's are gone from the home: %s" % gone)
        if wrong:
            raise CellFailed("files of the owner's changed or gone, though no stop named them to move: %s" % wrong)
        if taken and by_design(PUT_BACK, self.key):
            self.trace.append("put in the link's place, by design: " + by_design(PUT_BACK, self.key))
        elif taken:
            raise CellFailed("files of the owner's moved into Norvi's folders as a told mend: %s" % taken)

    def named_by_commands(self):
        """Every path a told command names."""
        return {word for command in self.commands for word in shlex.split(command) if word.startswith("/")}

    def remove(self):
        subprocess.run(["chmod", "-R", "u+rwX", self.h.home], capture_output=True)
        self.h.remove()


MAIL_STAYS = set()  # the page's sentences that say the mail in what the owner moves out stays behind


def run_cell(cell, homes, user):
    c = Cell(cell, homes, user)
    try:
        c.run()
    except CellFailed as e:
        return "%s\n  %s\n  %s" % (cell_name(cell), "\n  ".join(c.trace), e)
    except Exception:
        return "%s\n  %s\n  %s" % (cell_name(cell), "\n  ".join(c.trace), traceback.format_exc())
    finally:
        c.remove()
    return None


class Mends(unittest.TestCase):
    sample_only = False
    only = None

    def test_every_kind_at_every_place_mended_as_told_ends_with_the_mail_moved_and_nothing_of_the_owners_lost(self):
        needs_root("the cells give entries to another user and run the administrator's commands")
        if not strace_works():
            rig_missing("strace cannot trace processes here")
        tables, advice = sweep.page_sentences()
        sweep.PAGE.update(tables)
        sweep.ADVICE.update(advice)
        MAIL_STAYS.update(text for text in advice if "stays behind" in text and "mail" in text)
        self.assertTrue(MAIL_STAYS)
        user = ordinary_user()
        homes = templates(user)
        try:
            cells = cell_table(homes)
            for place, kinds, states, why in KEPT_FOR_GOOD + NO_MOVE + PUT_BACK:
                self.assertTrue(any(c[:3] == place and c[3] in kinds and c[4] in states for c in cells),
                                "a row of KEPT_FOR_GOOD, NO_MOVE or PUT_BACK selects no cell: " + why)
            if self.sample_only:
                cells = sample(cells, homes)
            if self.only:
                cells = [c for c in cells if self.only in cell_name(c)]
            self.assertTrue(cells, "no cell of the table is selected")
            workers = cell_workers() if self.sample_only else test_jobs()
            failed = []
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = [pool.submit(run_cell, c, homes, user) for c in cells]
                # Each failure as its cell ends, whole: a run cut short still shows what failed.
                for future in concurrent.futures.as_completed(futures):
                    failure = future.result()
                    if failure:
                        failed.append(failure)
                        print("FAIL " + failure, file=sys.stderr, flush=True)
            print("\n%d cells, %d failed" % (len(cells), len(failed)), file=sys.stderr)
            self.assertEqual(len(failed), 0, "%d of %d cells failed" % (len(failed), len(cells)))
        finally:
            sweep.PAGE_NOTES.close()
            for h in homes.values():
                subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
                h.remove()


if __name__ == "__main__":
    sweep.main(Mends)
