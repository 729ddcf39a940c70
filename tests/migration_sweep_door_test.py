"""Every entry of a Free installation changed in every way that fits it, through the test door. The table is the
installation's own listing: each file and folder that build/tests/free_installation makes in the Free data folder
and the Free state folder, the two folders themselves included, crossed with each change that fits it (a value
changed so that it stays strict JSON, cut in half, emptied, mode 000 or a folder's 0600 (and 0300 for the two
folders themselves), given to another user,
replaced by a link to a copy, a file replaced by a folder or a folder by a file, a second name, removed), at a
first move and at a late one (the first start stopped, core setup completed, then the move); the two folders
themselves also for an owner who set up Norvi before the Free edition appeared, whom no move touches. Besides,
each folder of the listing (the two folders, the mail stores and `state/` among them) is given a stray file and a
stray folder under each name of STRAY_NAMES (bytes outside UTF-8, 255 bytes, both at once, a newline, names of the
program's own temporaries and others a person or a program may leave).

Every start answers app_state and changes nothing in the Free folders. A cell ends MOVED with every mail item,
or stops naming an entry, its folder and what is wrong with it (a stray: itself, or what it holds); the test then
does what the page's own sentence for that stop says (as the owner, or as root where the sentence asks the
administrator), and the next start moves every mail item whose files were left in place, the plain files byte for
byte, a stray carried under its own name as it is or passed over; the start after that tells nothing more, keeps the
receipt and the recovered mail as they were, and removes or changes nothing the move carried (a stray named like
one of the program's temporaries among them). What the cell may lose is counted from its change
alone before anything runs: a mode, a link to a copy, a second name, a folder of another user and a stray cost
nothing, a damaged, replaced or removed file only the items that need it; a mend that takes more fails the cell. No
stop is kept for good: where the Free edition's owner record is not what its stores were written for, the page asks
for the record put back, which the test does from the installation as it was made.

Each cell's home is a copy of one of three made once (the installation; the same after the stopped first start and
core setup; a lite channel set up before the installation appeared), so the starts that lead up to a cell are
shared, and the cells run side by side on the cores the run gives them.

Run with --sample for a fixed, varied part of the table (one cell of each change at each role of entry it fits);
with --only TEXT for the cells whose name holds TEXT (none selected fails). Without root, the cells that need it
(another user's entries; modes that keep the test's own look out) are skipped with their reason, and fail under
CI=true."""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import migration_door_test as mig
from door_client import cell_workers, complete_core, ordinary_user, rig_missing, test_jobs
from migration_door_test import APP_STATE, LIST_RECOVERED, Home, names_under, read_bytes, tree_state
from migration_crash_test import scratch_parent
from migration_entries_door_test import late_ground

check = unittest.TestCase()
check.maxDiff = None

FIXTURE_ARGS = ("--stores", "--tarve", "2", "--native", "2", "--outgoing", "3")
OTHER_USER = 65534
FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend")

# The move's mail stores, in the Free data folder: the files whose mail items they hold, and the files the items
# need beside them (the store's owner records). Locks hold no mail.
STATE_DRAFTS = "state/transmit-drafts-v1.json"
NATIVE = "gmail/transmit-native-drafts"
OUTGOING = "gmail/outgoing-v1"
# The stores the move binds to this computer's owner (counted as "settings").
REBOUND = ("family.json", "onboarding-v1/preferences.json", "local-profile-v1/profile.json")
# The Free edition's owner record: every store is bound to it.
OWNER_RECORD = "device.json"

# Cells whose stop waits for the Free edition's owner record put back: it holds no owner any more (its bytes damaged,
# a folder in its place, or removed) or another owner than its stores were written for (a value changed), so nothing
# bound to the owner moves until the record is back. Never a stop for good: the sample takes every one of them.
RECORD_PUT_BACK = {("data", OWNER_RECORD, change) for change in ("half", "emptied", "to folder", "removed", "value")}


# ---- the homes ---------------------------------------------------------------------------------------------------

def free_state(h):
    return os.path.join(h.state, "velko-norvi", "free")


def lite_state(h):
    return os.path.join(h.state, "velko-norvi", "lite")


def root_of(h, folder):
    return h.free if folder == "data" else free_state(h)


def outside(h):
    """Where the test keeps what it moves out of the Free folders: copies, second names, what the owner moved out."""
    return os.path.join(h.home, "outside")


def clone(template):
    """A home whose files are a copy of `template`'s (cp -a: modes, owners and times kept)."""
    h = Home.__new__(Home)
    h.__dict__.update(template.__dict__)
    h.home = tempfile.mkdtemp(prefix="norvi-sweep-")
    os.rmdir(h.home)
    subprocess.run(["cp", "-a", template.home, h.home], check=True)
    for name in ("share", "state", "free", "lite", "receipt", "marker"):
        setattr(h, name, h.home + getattr(template, name)[len(template.home):])
    return h


def started(h, commands=()):
    """One start, which must answer app_state: (the migration told, the other answers)."""
    answers, err, rc = h.start(commands=[APP_STATE, *commands])
    check.assertEqual((rc, answers and answers[0][0]), (0, "resolved"), err)
    return answers[0][1].get("migration"), answers[1:]


def templates(user):
    """The homes every cell copies: a Free installation beside a lite channel that never started ("first"); the
    same after a first start that the Free side stopped and core setup completed ("late"); and a lite channel set
    up before the Free edition appeared ("before")."""
    first = Home(free=False, uid=user)
    out = subprocess.run([*first.wrapper, mig.FIXTURE, first.share, *FIXTURE_ARGS, "--state-home", first.state],
                         capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    late = clone(first)
    late_ground(late)

    before = Home(free=False, uid=user)
    door = before.door()
    try:
        complete_core(door)
    finally:
        door.close(timeout=120)
    out = subprocess.run([*before.wrapper, mig.FIXTURE, before.share, *FIXTURE_ARGS, "--state-home", before.state],
                         capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, out.stdout + out.stderr)
    return {"first": first, "late": late, "before": before}


# ---- what the fixture holds --------------------------------------------------------------------------------------

def listing(h):
    """Every entry of both Free folders as (folder, path relative to it, "file" or "folder"), the folders
    themselves first (path "")."""
    entries = []
    for folder in ("data", "state"):
        top = root_of(h, folder)
        entries.append((folder, "", "folder"))
        for parent, dirs, files in os.walk(top):
            for name in sorted(dirs):
                entries.append((folder, os.path.relpath(os.path.join(parent, name), top), "folder"))
            for name in sorted(files):
                entries.append((folder, os.path.relpath(os.path.join(parent, name), top), "file"))
    return entries


def mail_groups(h):
    """The fixture's mail items by the files they need (the store's own binding files among them):
    [(items, (data folder paths))]."""
    def drafts(rel):
        with open(os.path.join(h.free, rel)) as f:
            return len(json.load(f)["drafts"])
    groups = [(drafts(STATE_DRAFTS), (STATE_DRAFTS,))]
    native = NATIVE + "/transmit-drafts-v1.json"
    groups.append((drafts(native), (native, NATIVE + "/.legacy-principal-v1")))
    for name in sorted(os.listdir(os.path.join(h.free, OUTGOING))):
        if name.endswith(".json"):
            groups.append((1, (OUTGOING + "/" + name, OUTGOING + "/.outgoing-owner-v1",
                               OUTGOING + "/.outgoing-session-v1")))
    return [(n, files + (OWNER_RECORD,)) for n, files in groups]


def is_strict_json(data):
    try:
        json.loads(data.decode("utf-8"), parse_constant=lambda c: 1 / 0)
        return True
    except (ValueError, ZeroDivisionError):
        return False


def bump(c):
    """Another character of the same class: hex digits stay hex digits."""
    for first, last in (("0", "9"), ("a", "f"), ("g", "z"), ("A", "F"), ("G", "Z")):
        if first <= c <= last:
            return first if c == last else chr(ord(c) + 1)
    return None


def changed_value(data):
    """`data` (strict JSON) with one character of its first string or number value changed, so that it stays
    strict JSON; None when it holds no such value."""
    text = data.decode("utf-8")
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            start, i = i + 1, i + 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            end = i
            rest = text[i + 1:].lstrip()
            if not rest.startswith(":"):  # a value, not a key
                j = start
                while j < end:
                    if text[j] == "\\":
                        j += 2
                        continue
                    other = bump(text[j])
                    if other is not None:
                        return (text[:j] + other + text[j + 1:]).encode()
                    j += 1
        elif c.isdigit():
            return (text[:i] + bump(c) + text[i + 1:]).encode()
        i += 1
    return None


# ---- the changes ---------------------------------------------------------------------------------------------------

# Names a person or a program may leave in a folder, as the file system holds them (bytes): each is given to a stray
# file and to a stray folder (holding one file) in each folder of both Free folders. Names outside UTF-8, names as
# long as the file system allows, both at once, controls, names an option or a hidden file starts with, spaces where
# they hide, a backslash that reads as the page's own escape, characters beyond ASCII with one that reorders text,
# and names of the program's own temporaries and of what the move sets aside.
STRAY_NAMES = {
    "outside UTF-8": b"caf\xe9.txt",
    "only bytes outside UTF-8": b"\xff" * 100,
    "255 bytes": b"L" * 251 + b".txt",
    "255 bytes, some outside UTF-8": b"\xff" * 40 + b"L" * 211 + b".txt",
    "a newline": b"two\nlines.txt",
    "a leading dash": b"-rf",
    "a leading dot": b".hidden",
    "spaces": b" two  spaces .txt ",
    "a backslash escape": b"caf\\xE9.txt",
    "beyond ASCII, reordering": "caf\u00e9 \u202e\u4e2d.txt".encode(),
    "a temporary of the move": b".mig-notes.txt-4242-7",
    "a temporary of the mail stores": b".tmp-" + b"0123456789abcdef" * 2,
    "a temporary of the private files": b".norvi-private-" + b"0123456789abcdef" * 2 + b".tmp",
    "a name the move sets aside": b"notes.txt.premig-1700000000-3",
}
STRAYS = tuple("stray %s: %s" % (kind, label) for label in STRAY_NAMES for kind in ("file", "folder"))


def stray_of(change):
    """("file" or "folder", the name as the file system holds it) for a stray change, else None."""
    if not change.startswith("stray "):
        return None
    kind, label = change[len("stray "):].split(": ", 1)
    return kind, os.fsdecode(STRAY_NAMES[label])


def fits(change, kind, data, top):
    """Whether `change` fits an entry of `kind` ("file"/"folder") holding `data` (a file's bytes); `top`: one of
    the two Free folders themselves."""
    if change.startswith("stray "):
        return kind == "folder"
    if change == "value":
        return kind == "file" and is_strict_json(data) and changed_value(data) is not None
    if change in ("half", "emptied"):
        return kind == "file" and len(data) >= (2 if change == "half" else 1)
    if change in ("mode 0600",):
        return kind == "folder"
    if change == "mode 0300":
        return top  # a folder that can be entered but not listed
    if change in ("to folder", "second name"):
        return kind == "file"
    if change == "to file":
        return kind == "folder"
    return change in ("mode 000", "other owner", "link to a copy", "removed")


CHANGES = ("value", "half", "emptied", "mode 000", "mode 0600", "mode 0300", "other owner", "link to a copy",
           "to folder", "to file", "second name", "removed") + STRAYS
ROOT_CHANGES = tuple(c for c in CHANGES if fits(c, "folder", b"", True))

# What a change can cost: the changes that can take a file's own bytes away (damaged, emptied, given to another
# user the owner cannot take back from, replaced or removed), and those that take everything in a folder (replaced
# by a file, removed). A mode, a link to a copy, a second name, a folder of another user (the administrator gives it
# back) and a stray cost nothing: their mend keeps everything.
COSTS_THE_FILE = ("value", "half", "emptied", "other owner", "to folder", "removed")
COSTS_THE_FOLDER = ("to file", "removed")


def cell_table(h):
    """Every (folder, entry, kind, change, move) of the fixture in `h`."""
    cells = []
    for folder, rel, kind in listing(h):
        data = read_bytes(os.path.join(root_of(h, folder), rel)) if kind == "file" else b""
        for change in CHANGES:
            if fits(change, kind, data, rel == ""):
                # A stray is listed alike at a first and at a late move: it takes the first move alone.
                moves = ("first",) if change in STRAYS else ("first", "late")
                cells += [(folder, rel, kind, change, move) for move in moves]
                if rel == "" and change not in STRAYS:
                    cells.append((folder, rel, kind, change, "before"))
    return cells


def entry_role(folder, rel, kind):
    """What an entry is to the move, by the page's own tables of places (read from the page: a place it learns is
    a role here too) and the fixture's stores: one of the folders itself, a mail store's folder, lock, binding or
    file, the owner record, a hub lock, a settings store or its folder, a plain file, or another file or folder."""
    if rel == "":
        return folder + " folder itself"
    if folder == "data":
        if rel in PAGE["MAIL_FOLDERS"]:
            return "mail store folder"
        for role, table in (("mail lock", "LOCK_FILES"), ("mail binding", "BINDING_FILES"), ("hub lock", "HUB_LOCKS")):
            if rel in PAGE[table]:
                return role
        if rel == PAGE["OWNER_RECORD"]:
            return "owner record"
        if any(rel.startswith(top + "/") for top in PAGE["MAIL_FOLDERS"]):
            return "mail file"
        if rel in REBOUND:
            return "settings file"
        if any(store.startswith(rel + "/") for store in REBOUND):
            return "settings folder"
    if (folder, rel) in PLAIN:
        return "plain file"
    return "other " + kind


def change_family(change):
    """A stray's change without its name: the sample takes the names in turn."""
    return change.split(":")[0]


def sample(cells):
    """A fixed, varied part of the table, generated from it: one cell of each change (the strays' names taken in
    turn, so that each name is met) at each role of entry it fits, the moves alternating; every cell whose stop is
    waits for the owner record put back; and a cell for each change and move no pair took."""
    chosen = [c for c in cells if (c[0], c[1], c[3]) in RECORD_PUT_BACK]
    groups = {}
    for cell in cells:
        if cell[4] != "before":
            groups.setdefault((change_family(cell[3]), entry_role(cell[0], cell[1], cell[2])), []).append(cell)
    met = dict.fromkeys(STRAY_NAMES, 0)
    label = lambda change: change.split(": ", 1)[1]
    for n, key in enumerate(sorted(groups)):
        group = groups[key]
        if key[0].startswith("stray "):
            # The name met least so far.
            least = min({label(c[3]) for c in group}, key=lambda name: (met[name], list(STRAY_NAMES).index(name)))
            group = [c for c in group if label(c[3]) == least]
            met[least] += 1
        moves = sorted({c[4] for c in group})
        group = [c for c in group if c[4] == moves[n % len(moves)]]
        pick = group[(n * 7) % len(group)]
        if pick not in chosen:
            chosen.append(pick)
    for n, name in enumerate(name for name, times in met.items() if not times):
        with_name = [c for c in cells if c[3].startswith("stray ") and label(c[3]) == name]
        chosen.append(with_name[(n * 5) % len(with_name)])
    seen = {(c[3], c[4]) for c in chosen}
    for cell in cells:
        if (cell[3], cell[4]) not in seen and not cell[3].startswith("stray "):
            chosen.append(cell)
            seen.add((cell[3], cell[4]))
    return chosen


# ---- names as told ---------------------------------------------------------------------------------------------------

def escaped(name):
    """A name (str, bytes outside UTF-8 as the file system gives them) as a stop tells it: each byte outside a
    well-formed UTF-8 sequence as \\xHH, each backslash doubled."""
    raw = os.fsencode(name)
    out = []
    i = 0
    while i < len(raw):
        for n in range(1, 5):
            try:
                char = raw[i:i + n].decode("utf-8")
                break
            except UnicodeDecodeError:
                char = None
        if char is None:
            out.append("\\x%02X" % raw[i])
            i += 1
        else:
            out.append("\\\\" if char == "\\" else char)
            i += n
    return "".join(out)


def unescaped(told):
    """The name a stop tells, as the file system holds it (str, bytes outside UTF-8 as os.fsdecode gives them)."""
    raw = bytearray()
    i = 0
    while i < len(told):
        if told.startswith("\\\\", i):
            raw += b"\\"
            i += 2
        elif told.startswith("\\x", i) and re.fullmatch(r"[0-9A-F]{2}", told[i + 2:i + 4]):
            raw.append(int(told[i + 2:i + 4], 16))
            i += 4
        else:
            raw += told[i].encode("utf-8", "surrogatepass")
            i += 1
    return os.fsdecode(bytes(raw))


# ---- one cell -------------------------------------------------------------------------------------------------------

def snapshot(path):
    """What `path` is, without following a final link: None, a link's or file's status, or a folder's tree."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if os.path.isdir(path) and not os.path.islink(path):
        return tree_state(path)
    target = os.readlink(path) if os.path.islink(path) else None
    data = read_bytes(path) if os.path.isfile(path) and target is None else None
    return (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino, target, data)


class Page:
    """The page's note maker in one node process for the whole sweep, asked one migration a line at a time."""
    SCRIPT = ("const w = require(process.argv[1]);"
              "require('readline').createInterface({input: process.stdin}).on('line', (line) => process.stdout.write("
              "JSON.stringify(w.migrationNote({migration: JSON.parse(line)})) + '\\n'));")

    def __init__(self):
        self.lock = threading.Lock()
        self.proc = None

    def lines(self, migration):
        with self.lock:
            if self.proc is None:
                self.proc = subprocess.Popen(["node", "-e", self.SCRIPT, os.path.join(FRONTEND, "recovery-warning.js")],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.proc.stdin.write(json.dumps(migration) + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline()
        check.assertTrue(answer, "the page's note maker ended")
        note = json.loads(answer)
        check.assertIsNotNone(note, migration)
        return note["lines"]

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
            self.proc = None


PAGE_NOTES = Page()


def page_lines(migration):
    """The lines of the page's note for `migration`, as the page makes them."""
    return PAGE_NOTES.lines(migration)


def cell_name(cell_key):
    folder, rel, _, change, move = cell_key
    return "%s %s: %s, %s move" % (folder, rel or "(the folder itself)", change, move)


class Cell:
    def __init__(self, cell_key, homes, user):
        self.folder, self.rel, self.kind, self.change, self.move = cell_key
        self.user = user
        self.h = clone(homes[self.move])
        os.makedirs(outside(self.h))
        self.own(outside(self.h))
        self.path = os.path.join(root_of(self.h, self.folder), self.rel) if self.rel else root_of(self.h, self.folder)
        self.second = None  # the second name given to the entry
        self.trace = []  # what each start told and what the test did, for a failure's account
        self.stray = stray_of(self.change)  # ("file"/"folder", name) of a stray
        self.template = homes["first"]
        self.lost = self.may_lose(listing(self.template))

    def may_lose(self, entries):
        """The Free files, as (folder, path), whose items and bytes the cell may lose: counted from its change
        alone, before anything runs."""
        if self.change in COSTS_THE_FILE and self.kind == "file":
            return {(self.folder, self.rel)}
        if self.change in COSTS_THE_FOLDER and self.kind == "folder":
            under = self.rel + "/" if self.rel else ""
            return {(f, rel) for f, rel, kind in entries if f == self.folder and kind == "file" and rel.startswith(under)}
        return set()

    def stray_rel(self):
        return os.path.join(self.rel, self.stray[1]) if self.rel else self.stray[1]

    def name(self):
        return cell_name((self.folder, self.rel, self.kind, self.change, self.move))

    # The owner's and the administrator's hands.
    def own(self, path):
        if self.user is not None:
            os.lchown(path, self.user, self.user)

    def as_owner(self, *argv):
        """Runs a command as the owner, as the owner could type it; fails the cell when the owner cannot."""
        kwargs = {} if self.user is None else {"user": self.user, "group": self.user, "extra_groups": []}
        out = subprocess.run(argv, capture_output=True, text=True, **kwargs)
        check.assertEqual(out.returncode, 0, "the owner cannot: %s: %s" % (shlex.join(argv), out.stderr))

    def aside(self, name):
        """A new place outside the Free folders for what is moved there (numbered: a name may be as long as the
        file system allows)."""
        n = 0
        while os.path.lexists(os.path.join(outside(self.h), "aside-%d" % n)):
            n += 1
        return os.path.join(outside(self.h), "aside-%d" % n)

    def apply(self):
        path, change = self.path, self.change
        base = os.path.basename(path)
        is_folder = os.path.isdir(path)
        if change == "value":
            with open(path, "r+b") as f:
                data = changed_value(f.read())
                f.seek(0)
                f.write(data)
                f.truncate()
        elif change in ("half", "emptied"):
            os.truncate(path, os.path.getsize(path) // 2 if change == "half" else 0)
        elif change.startswith("mode "):
            os.chmod(path, int(change[5:], 8))
        elif change == "other owner":
            os.lchown(path, OTHER_USER, OTHER_USER)
        elif change == "link to a copy":
            copy = self.aside(base)
            subprocess.run(["cp", "-a", path, copy], check=True)
            subprocess.run(["rm", "-rf", path], check=True)
            os.symlink(copy, path)
            self.own(path)
        elif change == "to folder":
            os.unlink(path)
            os.mkdir(path, 0o700)
            self.own(path)
        elif change == "to file":
            shutil.rmtree(path)
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(b"a file where a folder was\n")
            self.own(path)
        elif change == "second name":
            self.second = self.aside(base)
            os.link(path, self.second)
        elif change == "removed":
            (shutil.rmtree if is_folder else os.unlink)(path)
        elif self.stray:
            stray = os.path.join(path, self.stray[1])
            if self.stray[0] == "folder":
                os.mkdir(stray, 0o700)
                self.own(stray)
                stray = os.path.join(stray, "inside.txt")
            with open(os.open(stray, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(b"left here by someone\n")
            self.own(stray)
        else:
            raise AssertionError("no such change: " + change)

    def free_state(self):
        h = self.h
        return snapshot(h.free), snapshot(free_state(h)), snapshot(outside(h))

    def start(self):
        before = self.free_state()
        migration, rest = started(self.h, [LIST_RECOVERED])
        self.trace.append("told %s" % json.dumps(migration, sort_keys=True))
        check.assertEqual(self.free_state(), before, "a start changed the Free folders")
        return migration, rest

    def entry_path(self, migration):
        entry = unescaped(migration["entry"])
        if entry.startswith("/"):
            return entry
        return os.path.join(root_of(self.h, migration["entry_folder"]), entry)

    # What the page's sentences ask, each as the owner does it (the administrator's as root).
    def move_out(self, path):
        self.as_owner("mv", path, self.aside(os.path.basename(path)))

    def replace_link(self, path):
        target = os.readlink(path)
        self.as_owner("rm", path)
        self.as_owner("mv", target, path)

    def remove_other_name(self, path):
        check.assertIsNotNone(self.second, "no second name to remove for " + path)
        self.as_owner("rm", self.second)

    def mend(self, migration):
        lines = page_lines(migration)
        texts = [line["text"] for line in lines if "text" in line and "entry" not in line and "count" not in line]
        path = self.entry_path(migration) if migration.get("entry") else self.h.free
        done = []
        for text in texts:
            action = ADVICE.get(text)
            if action is not None:
                done.append(text)
                self.trace.append("did: " + text)
                action(self, path, migration, lines)
        check.assertEqual(len(done), 1, "the page's advice is not one the test knows: %s" % texts)

    def run(self):
        self.apply()
        stopped = None
        for _ in range(3):
            migration, rest = self.start()
            if self.move == "before":
                check.assertIsNone(migration, "a move touched an owner set up before the Free edition")
                return
            if migration is None and not os.path.lexists(self.h.free):
                return  # no Free installation left, nothing to move
            if migration is not None and migration.get("outcome") == "MOVED":
                self.moved(migration, rest)
                return
            check.assertIsNone(stopped, "a second stop after the first was mended as told: %s, then %s" %
                               (stopped, migration))
            check.assertIsNotNone(migration, "nothing told")
            check.assertEqual((migration.get("outcome"), migration.get("owner_can_fix")), ("STOPPED", True), migration)
            check.assertTrue(migration.get("entry"), migration)
            check.assertIn(migration.get("entry_folder"), ("data", "state"), migration)
            check.assertTrue(migration.get("entry_kind") or migration.get("reason") in KIND_BY_REASON, migration)
            if self.stray:
                # The stray, or what it holds.
                named = (migration["entry_folder"], unescaped(migration["entry"]))
                check.assertTrue(named[0] == self.folder and (named[1] == self.stray_rel() or
                                                              named[1].startswith(self.stray_rel() + "/")),
                                 "a stop naming another entry than the stray %s: %s" % (escaped(self.stray_rel()),
                                                                                        migration))
            stopped = migration
            self.mend(migration)
        raise AssertionError("no end after a stop was mended")

    def in_place(self, folder, rel):
        path = os.path.join(root_of(self.h, folder), rel)
        return os.path.isfile(path) and not os.path.islink(path)

    def moved(self, migration, rest):
        h = self.h
        template = self.template
        items = sum(n for n, files in mail_groups(template) if all(self.in_place("data", f) for f in files))
        settings = sum(1 for rel in REBOUND if self.in_place("data", rel) and self.in_place("data", OWNER_RECORD))
        check.assertEqual(migration, {"outcome": "MOVED", "mail_items": items, "saved_conversations": 0,
                                      "settings": settings})
        receipt = h.read_receipt()
        check.assertEqual((receipt["status"], sorted(receipt["phases"]), receipt["typed_mail"]["state"]),
                          ("COMPLETE", ["archive", "bound", "records", "state"], "IMPORTED"))
        for key in ("recovery_reason", "recovery_entry", "recovery_detail"):
            check.assertNotIn(key, receipt)
        if self.move == "late":
            check.assertIn("late_move", receipt)
            kind, page = rest[0]
            check.assertEqual((kind, page.get("ok")), ("resolved", True), page)
            ids = [row["recovery_id"] for row in page["items"]]
            check.assertEqual((page["total"], len(set(ids))), (items, items))
        # Nothing the change alone does not cost, as counted before anything ran: a mend that takes more (a whole
        # store moved out where a chmod keeps it) fails the cell.
        must_items = sum(n for n, files in mail_groups(template) if not any(("data", f) in self.lost for f in files))
        must_settings = sum(1 for rel in REBOUND if not {("data", rel), ("data", OWNER_RECORD)} & self.lost)
        check.assertTrue(items >= must_items and settings >= must_settings,
                         "%d mail items and %d settings kept, where the change alone costs no more than %d and %d" %
                         (items, settings, must_items, must_settings))
        # The plain files, byte for byte where the Free folders still hold them; those the change cannot cost, as
        # the fixture made them.
        for folder, rel in PLAIN:
            lite = os.path.join(h.lite if folder == "data" else lite_state(h), rel)
            if self.in_place(folder, rel):
                check.assertEqual(read_bytes(lite), read_bytes(os.path.join(root_of(h, folder), rel)), rel)
            else:
                check.assertFalse(os.path.lexists(lite), rel)
            if (folder, rel) not in self.lost:
                check.assertTrue(self.in_place(folder, rel), "%s moved out, though its change costs nothing" % rel)
                check.assertEqual(read_bytes(lite), read_bytes(os.path.join(root_of(template, folder), rel)), rel)
        mine = (lambda n: n == self.stray_rel() or n.startswith(self.stray_rel() + "/")) if self.stray else None
        for top in (h.lite, lite_state(h)):
            check.assertEqual([n for n in names_under(top) if (".premig-" in n or ".mig-" in n) and not
                               (mine and mine(n))], [], top)
        if self.stray:
            self.stray_kept_or_passed()
        self.the_start_after(rest)

    def carried(self):
        """What the move carried as it is: each entry of the lite folders with a namesake in the Free folders (a
        plain file, a stray, whatever its name looks like), by (folder, path): a file's bytes, a link's target, or
        "folder"."""
        h = self.h
        found = {}
        for folder, free_top, lite_top in (("data", h.free, h.lite), ("state", free_state(h), lite_state(h))):
            for rel in names_under(lite_top):
                path = os.path.join(lite_top, rel)
                if not os.path.lexists(os.path.join(free_top, rel)):
                    continue
                found[(folder, escaped(rel))] = ("link", os.readlink(path)) if os.path.islink(path) else \
                    "folder" if is_folder(path) else read_bytes(path)
        return found

    def the_start_after(self, rest):
        """The start after the one that moved (its account seen, as the page says): it tells nothing more, keeps the
        receipt as it was, lists the same recovered mail, and leaves everything the move carried as it was."""
        h = self.h
        carried, receipt = self.carried(), read_bytes(h.receipt)
        # Before core setup is complete the list is refused, alike at both starts.
        listed = lambda answers: sorted(row["recovery_id"] for row in answers[0][1]["items"]) \
            if answers[0][1].get("ok") else answers[0]
        before = listed(rest)
        again, rest_after = self.start()
        check.assertIsNone(again, "the start after the move told it again")
        check.assertEqual(read_bytes(h.receipt), receipt, "the start after the move changed its receipt")
        check.assertEqual(listed(rest_after), before, "the start after the move listed other recovered mail")
        now = self.carried()
        check.assertEqual([key for key in carried if key not in now], [],
                          "the start after the move removed what the move carried")
        check.assertEqual({key: value for key, value in now.items() if key in carried}, carried,
                          "the start after the move changed what the move carried")

    def stray_kept_or_passed(self):
        """The stray carried under its own name, as it is, or passed over; nothing carried under another name."""
        h = self.h
        carried = os.path.join(h.lite if self.folder == "data" else lite_state(h), self.stray_rel())
        if os.path.lexists(carried):
            if self.stray[0] == "file":
                check.assertEqual(read_bytes(carried), b"left here by someone\n", escaped(self.stray_rel()))
            else:
                check.assertTrue(is_folder(carried), escaped(self.stray_rel()))
        for top, reference in zip((h.lite, lite_state(h)), LITE_TOPS[self.move]):
            new = sorted(set(os.listdir(top)) - reference - {self.stray[1]})
            check.assertEqual([escaped(n) for n in new], [], "carried under names of its own into " + top)

    def remove(self):
        subprocess.run(["chmod", "-R", "u+rwX", self.h.home], capture_output=True)
        self.h.remove()


KIND_BY_REASON = {"SOURCE_ENTRY_LINK": "link", "SOURCE_ENTRY_UNREADABLE": "unreadable"}


def is_folder(path):
    return os.path.isdir(path) and not os.path.islink(path)


def private(cell, path, migration, lines):
    """Readable and writable (a folder: openable) by the owner alone."""
    cell.as_owner("chmod", "700" if is_folder(path) else "600", path)


def readable(cell, path, migration, lines):
    """Readable by the owner, and nothing more: a folder is read by opening it."""
    cell.as_owner("chmod", "u+rx" if is_folder(path) else "u+r", path)


def move_out(cell, path, migration, lines):
    cell.move_out(path)


def move_folder_out(cell, path, migration, lines):
    """The folder that holds the named file, moved out as a whole."""
    cell.move_out(os.path.dirname(path))


def replace_link(cell, path, migration, lines):
    cell.replace_link(path)


def remove(cell, path, migration, lines):
    cell.as_owner("rm", "-f", path)


def remove_other_name(cell, path, migration, lines):
    cell.remove_other_name(path)


def administrator(cell, path, migration, lines):
    """Runs the command the page shows for the administrator, as root (sudo's part is root's already)."""
    command = [line["command"] for line in lines if line.get("text") == PAGE["ADMIN"]["command"]]
    check.assertEqual(len(command), 1, lines)
    out = mig.as_administrator(command[0])
    check.assertEqual(out.returncode, 0, command[0] + ": " + out.stderr)


def administrator_then_move_out(cell, path, migration, lines):
    """The administrator's command, then the folder it gave back moved out by the owner."""
    administrator(cell, path, migration, lines)
    cell.move_out(path)


def put_back(cell, path, migration, lines):
    """The Free edition's own owner record put back in its place, as the owner has it from where it went or from a
    backup (here the installation's own, as it was made), after what stands there is moved out as it is."""
    if os.path.lexists(path):
        cell.move_out(path)
    cell.as_owner("cp", "-p", os.path.join(cell.template.free, os.path.relpath(path, cell.h.free)), path)


def bring_back(cell, path, migration, lines):
    """What a link leads to, where nothing is, brought back where it was: the disk that holds it mounted."""
    cell.mount()


def nothing_open(cell, path, migration, lines):
    """Close the Free edition if it is open: no Free edition runs here."""


def no_disk_fills(cell, path, migration, lines):
    raise AssertionError("a space stop, though no disk here is full: %s" % migration)


# What the owner does on reading each closing sentence of the page's stops, by where the page keeps the sentence.
# Where it offers two ways, the test takes the one that keeps the mail when the owner can, else the other: the
# owner cannot make another user's file theirs, but can move it out.
ACTIONS = {
    "SOURCE_STOPS.SOURCE_CHANNEL_UNREADABLE": private,  # the folder, readable by you alone
    "SOURCE_STOPS.SOURCE_CHANNEL_LINK": replace_link,
    "SOURCE_STOPS.SOURCE_ENTRY_LINK": replace_link,
    "SOURCE_STOPS.SOURCE_ENTRY_UNREADABLE": private,
    "ENTRY_KINDS.special": remove,
    "ENTRY_KINDS.other_owner": move_out,
    "ENTRY_KINDS.hard_link": remove_other_name,
    "ENTRY_KINDS.too_large": move_out,
    "ENTRY_KINDS.unreadable": readable,
    "ENTRY_KINDS.folder": move_out,
    "ENTRY_KINDS.damaged": move_out,
    "ENTRY_KINDS.unknown": move_out,
    "MAIL_KINDS.special": remove,  # a lock file too: it holds no mail
    "MAIL_KINDS.link": replace_link,
    "MAIL_KINDS.other_owner": move_out,
    "MAIL_KINDS.hard_link": remove_other_name,
    "MAIL_KINDS.too_large": move_out,
    "MAIL_KINDS.unreadable": private,
    "MAIL_KINDS.unknown": move_out,
    "MAIL_KINDS.damaged": move_out,
    "MAIL_FOLDER_KINDS.other_owner": move_out,
    "MAIL_FOLDER_KINDS.unreadable": private,
    "BINDING_KINDS.other_owner": move_folder_out,
    "BINDING_KINDS.unreadable": private,
    "BINDING_KINDS.link": replace_link,
    "BINDING_KINDS.hard_link": remove_other_name,
    "BINDING_OTHER": move_folder_out,
    "ITSELF_KINDS.unreadable": private,  # chmod 700 on it
    "ITSELF_KINDS.unknown": move_out,
    "OWNER_RECORD_UNREADABLE": private,
    **{"OWNER_RECORD_KINDS." + kind: put_back
       for kind in ("missing", "special", "folder", "link", "too_large", "damaged", "other_record")},
    "ADMIN.advice": administrator,
    "ADMIN.thenFolder": administrator_then_move_out,
    "NOWHERE.advice": bring_back,
    "NOWHERE.ownerRecord": bring_back,
    "BUSY": nothing_open,
    "SPACE.advice": no_disk_fills,
    "SPACE.quotaAdvice": no_disk_fills,
}

# Every closing sentence the page can give for a stop the owner can end: its note for every kind of entry in every
# place (each mail store folder, lock and binding file, a file of a store, the hub client's owner record and locks,
# a file outside them, one of the two folders itself, in either folder), with and without the administrator's
# command (and with what is still to be done after it), for every reason it tells by its own words, and for a full
# disk or quota in either folder.
PAGE_SCRIPT = r"""
const w = require(process.argv[1]);
const kinds = [...new Set([...Object.keys(w.ENTRY_KINDS), ...Object.keys(w.ITSELF_KINDS), ...Object.keys(w.MAIL_KINDS),
                           ...Object.keys(w.MAIL_FOLDER_KINDS), ...Object.keys(w.BINDING_KINDS),
                           ...Object.keys(w.OWNER_RECORD_KINDS)]), undefined];
const reasons = [...Object.keys(w.SOURCE_STOPS), 'MAIL_TRANSFER_SOURCE_BUSY', 'ANY_OTHER'];
const entries = [null, 'notes.txt', 'state/x.json', 'gmail/outgoing-v1/x.json', '/home/h/.local/share/free',
                 w.OWNER_RECORD, ...w.HUB_LOCKS, ...w.MAIL_FOLDERS, ...w.LOCK_FILES, ...w.BINDING_FILES];
const spaces = [{}];
for (const space_in of ['data', 'state']) for (const space_quota of [true, false])
  spaces.push({space_in, space_quota, space_folder: '/home/h/lite', space_needed: 1, space_free: 0});
const closing = new Set();
for (const reason of reasons) for (const entry_kind of kinds) for (const entry of entries)
  for (const entry_folder of ['data', 'state'])
    for (const [entry_command, entry_then] of [[undefined, undefined], ['sudo chown h: /x', undefined],
                                               ['sudo chown h: /x', 'folder']])
    for (const space of spaces) {
      const m = Object.assign({outcome: 'STOPPED', owner_can_fix: true, reason, entry, entry_folder, entry_kind,
                               entry_command, entry_then}, space);
      const lines = w.migrationNote({migration: m}).lines;
      closing.add(lines.filter((l) => l.text).slice(-1)[0].text);  // a command may follow its sentence
    }
const tables = {};
for (const name of Object.keys(w)) if (typeof w[name] !== 'function') tables[name] = w[name];
process.stdout.write(JSON.stringify({closing: [...closing], tables}));
"""


def page_sentences():
    """The page's own tables, and the action for each closing sentence it can give; a sentence without an action,
    or a sentence two actions claim, fails the sweep before any cell runs."""
    out = subprocess.run(["node", "-e", PAGE_SCRIPT, os.path.join(FRONTEND, "recovery-warning.js")],
                         capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, out.stderr)
    page = json.loads(out.stdout)
    tables = page["tables"]
    advice = {}
    for where, action in ACTIONS.items():
        value = tables
        for key in where.split("."):
            value = value[key]
        text = value[1] if isinstance(value, list) else value  # a [what happened, what ends it] pair
        check.assertIsInstance(text, str, where)
        check.assertIn(advice.setdefault(text, action), (action,), "two actions for: " + text)
    # A stop the page cannot tell by its own words is told as one that did not finish or that is final: no
    # advice, which a cell meets as a failure.
    told_only = (tables["FINAL"][1], tables["UNFINISHED"][1])
    closing = [text for text in page["closing"] if text not in told_only]
    unknown = [text for text in closing if text not in advice]
    check.assertEqual(unknown, [], "closing sentences of the page that the sweep has no action for")
    return tables, advice


PAGE = {}  # the page's tables, as the page module exports them
ADVICE = {}  # each closing sentence of the page's stops: what the owner does on reading it


PLAIN = []  # the files the plain copy carries, as (folder, path), from a move of the whole fixture
LITE_TOPS = {}  # the names at the top of the lite data and state folders after a move of the fixture, by move


def lite_tops(h):
    return set(os.listdir(h.lite)), set(os.listdir(lite_state(h)))


def reference_move(template, own):
    """A move of the fixture as made: it moves everything; the files it carried as they are are the plain ones, but
    for those a lite channel makes by itself (as `own`, a lite channel that never moved, holds them)."""
    h = clone(template)
    try:
        migration, _ = started(h)
        items = sum(n for n, _ in mail_groups(template))
        check.assertEqual(migration, {"outcome": "MOVED", "mail_items": items, "saved_conversations": 0,
                                      "settings": len(REBOUND)})
        plain = []
        for folder, rel, kind in listing(template):
            if kind != "file":
                continue
            lite = os.path.join(h.lite if folder == "data" else lite_state(h), rel)
            made = os.path.join(own.lite if folder == "data" else lite_state(own), rel)
            if (os.path.isfile(lite) and read_bytes(lite) == read_bytes(os.path.join(root_of(template, folder), rel))
                    and not os.path.lexists(made)):
                plain.append((folder, rel))
        check.assertIn(("data", "notes.txt"), plain)
        check.assertIn(("state", "window.json"), plain)
        return plain, lite_tops(h)
    finally:
        h.remove()


def reference_tops(template):
    """The lite folders' top names after a move from `template` that nothing hindered."""
    h = clone(template)
    try:
        migration, _ = started(h)
        check.assertEqual(migration.get("outcome"), "MOVED", migration)
        return lite_tops(h)
    finally:
        h.remove()


def why_root(cell_key):
    """Why a cell needs root, or None: giving an entry to another user, and looking into what the owner cannot
    read (the test's own look at the Free folders reads every file and the status of every entry)."""
    _, _, kind, change, _ = cell_key
    if change == "other owner":
        return "giving an entry to another user needs root"
    if (change == "mode 000" and kind == "file") or change in ("mode 0600", "mode 0300"):
        return "the test reads the Free folders whole, which the owner cannot do at %s" % change
    return None


def run_cell(cell_key, homes, user):
    cell = Cell(cell_key, homes, user)
    try:
        cell.run()
    except Exception as e:
        raise AssertionError("%s\n  %s\n  %s" % (cell.name(), "\n  ".join(cell.trace), e)) from None
    finally:
        cell.remove()
    if os.environ.get("NORVI_SWEEP_TRACE"):
        print("%s\n  %s" % (cell.name(), "\n  ".join(cell.trace)), file=sys.stderr)


class Sweep(unittest.TestCase):
    sample_only = False
    only = None

    def test_every_entry_changed_every_way_starts_is_named_and_once_mended_as_told_moves_the_rest(self):
        tables, advice = page_sentences()
        PAGE.update(tables)
        ADVICE.update(advice)
        user = ordinary_user()
        homes = templates(user)
        try:
            PLAIN[:], LITE_TOPS["first"] = reference_move(homes["first"], homes["before"])
            LITE_TOPS["late"] = reference_tops(homes["late"])
            cells = cell_table(homes["first"])
            if self.sample_only:
                cells = sample(cells)
            if self.only:
                cells = [c for c in cells if self.only in cell_name(c)]
            self.assertTrue(cells, "no cell of the table is selected")
            # Without root the cells that need it are skipped, each with its reason (under CI they fail).
            unable = {c: why_root(c) for c in cells} if user is None else {}
            for c, why in unable.items():
                if why:
                    with self.subTest(cell_name(c)):
                        print("%s: skipped, %s" % (cell_name(c), why), file=sys.stderr)
                        rig_missing(why)
            cells = [c for c in cells if not unable.get(c)]
            # The cores the run gives it (NORVI_TEST_JOBS, else every core the process may use); the sample, which
            # runs beside the other door tests, at most four.
            workers = cell_workers() if self.sample_only else test_jobs()
            failed = []
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = {c: pool.submit(run_cell, c, homes, user) for c in cells}
                for c, future in futures.items():
                    with self.subTest(cell_name(c)):
                        try:
                            future.result()
                        except Exception:
                            failed.append(cell_name(c))
                            raise
            print("\n%d cells, %d failed" % (len(cells), len(failed)), file=sys.stderr)
        finally:
            PAGE_NOTES.close()
            for h in homes.values():
                subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
                h.remove()


def main(case):
    """Runs the test case `case` of a sweep of cells: DOOR FIXTURE [--sample] [--only TEXT] [unittest arguments]."""
    args = sys.argv[1:]
    if "--sample" in args:
        args.remove("--sample")
        case.sample_only = True
    if "--only" in args:
        at = args.index("--only")
        case.only = args[at + 1]
        del args[at:at + 2]
    for name in ("DOOR", "FIXTURE"):
        if args:
            setattr(mig, name, args.pop(0))
    sys.argv = sys.argv[:1] + args
    # The homes live in the temporary folder the run names (TMPDIR), else on a memory file system where there is one:
    # a start's syncs cost nothing there.
    tempfile.tempdir = scratch_parent()
    unittest.main(module=sys.modules[case.__module__])


if __name__ == "__main__":
    main(Sweep)
