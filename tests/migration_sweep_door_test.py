"""Every entry of a Free installation changed in every way that fits it, through the test door. The table is the
installation's own listing: each file and folder that build/tests/free_installation makes in the Free data folder
and the Free state folder, the two folders themselves included, crossed with each change that fits it (a value
changed so that it stays strict JSON, cut in half, emptied, mode 000 or a folder's 0600 (and 0300 for the two
folders themselves), given to another user,
replaced by a link to a copy, a file replaced by a folder or a folder by a file, a second name, removed), at a
first move and at a late one (the first start stopped, core setup completed, then the move); the two folders
themselves also for an owner who set up Norvi before the Free edition appeared, whom no move touches.

Every start answers app_state and changes nothing in the Free folders. A cell ends MOVED with every mail item,
or stops naming an entry, its folder and what is wrong with it; the test then does what the page's own sentence
for that stop says (as the owner, or as root where the sentence asks the administrator), and the next start
moves every mail item whose files were left in place, the plain files byte for byte. A cell where a stop is kept
for good is listed below with its reason.

Each cell's home is a copy of one of three made once (the installation; the same after the stopped first start and
core setup; a lite channel set up before the installation appeared), so the starts that lead up to a cell are
shared, and the cells run side by side on the cores the run gives them.

Run with --sample for a fixed, varied part of the table; with --only TEXT for the cells whose name holds TEXT."""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import migration_door_test as mig
from door_client import cell_workers, complete_core, ordinary_user, test_jobs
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

# Cells where the move keeps a stop for good: (folder, entry, change) -> why.
KEPT_FOR_GOOD = {
    ("data", OWNER_RECORD, change): "the Free edition's owner record holds no owner any more (its bytes damaged, a "
                                    "folder in its place, or removed) or another owner than its stores were written "
                                    "for (a value changed): no store of the Free edition can be proven its owner's, "
                                    "so nothing bound to the owner is moved from it"
    for change in ("half", "emptied", "to folder", "removed", "value")}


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
    """The fixture's mail items by the files they need: [(items, (data folder paths))]."""
    def drafts(rel):
        with open(os.path.join(h.free, rel)) as f:
            return len(json.load(f)["drafts"])
    groups = [(drafts(STATE_DRAFTS), (STATE_DRAFTS,))]
    native = NATIVE + "/transmit-drafts-v1.json"
    groups.append((drafts(native), (native, NATIVE + "/.legacy-principal-v1")))
    for name in sorted(os.listdir(os.path.join(h.free, OUTGOING))):
        if name.endswith(".json"):
            groups.append((1, (OUTGOING + "/" + name, OUTGOING + "/.outgoing-owner-v1")))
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

def fits(change, kind, data, top):
    """Whether `change` fits an entry of `kind` ("file"/"folder") holding `data` (a file's bytes); `top`: one of
    the two Free folders themselves."""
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
           "to folder", "to file", "second name", "removed")
ROOT_CHANGES = tuple(c for c in CHANGES if fits(c, "folder", b"", True))


def cell_table(h):
    """Every (folder, entry, kind, change, move) of the fixture in `h`."""
    cells = []
    for folder, rel, kind in listing(h):
        data = read_bytes(os.path.join(root_of(h, folder), rel)) if kind == "file" else b""
        for change in CHANGES:
            if fits(change, kind, data, rel == ""):
                cells += [(folder, rel, kind, change, move) for move in ("first", "late")]
                if rel == "":
                    cells.append((folder, rel, kind, change, "before"))
    return cells


def sample(cells):
    """A fixed, varied part of the table: for each change and move, one entry, a different one for each pair; and
    every cell whose stop is kept for good, which must never end start-up."""
    chosen = [c for c in cells if (c[0], c[1], c[3]) in KEPT_FOR_GOOD]
    seen = {}
    for cell in cells:
        key = (cell[3], cell[4])
        seen.setdefault(key, []).append(cell)
    for n, key in enumerate(sorted(seen)):
        pick = seen[key][(n * 7) % len(seen[key])]
        if pick not in chosen:
            chosen.append(pick)
    return chosen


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
        n = 0
        while os.path.lexists(os.path.join(outside(self.h), "%s.%d" % (name, n))):
            n += 1
        return os.path.join(outside(self.h), "%s.%d" % (name, n))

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
        entry = migration["entry"]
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
            kept = KEPT_FOR_GOOD.get((self.folder, self.rel, self.change))
            if kept is not None and migration is not None and migration.get("outcome") == "STOPPED":
                check.assertEqual(migration.get("recovery_required"), True, migration)
                again, _ = self.start()
                check.assertEqual(again, migration)
                return
            check.assertIsNone(stopped, "a second stop after the first was mended as told: %s, then %s" %
                               (stopped, migration))
            check.assertIsNotNone(migration, "nothing told")
            check.assertEqual((migration.get("outcome"), migration.get("owner_can_fix")), ("STOPPED", True), migration)
            check.assertTrue(migration.get("entry"), migration)
            check.assertIn(migration.get("entry_folder"), ("data", "state"), migration)
            check.assertTrue(migration.get("entry_kind") or migration.get("reason") in KIND_BY_REASON, migration)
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
        # The plain files, byte for byte where the Free folders still hold them.
        for folder, rel in PLAIN:
            lite = os.path.join(h.lite if folder == "data" else lite_state(h), rel)
            if self.in_place(folder, rel):
                check.assertEqual(read_bytes(lite), read_bytes(os.path.join(root_of(h, folder), rel)), rel)
            else:
                check.assertFalse(os.path.lexists(lite), rel)
        for top in (h.lite, lite_state(h)):
            check.assertEqual([n for n in names_under(top) if ".premig-" in n or ".mig-" in n], [], top)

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
    command = [line["entry"] for line in lines if line.get("text") == PAGE["ADMIN"]["command"]]
    check.assertEqual(len(command), 1, lines)
    out = subprocess.run(["sh", "-c", command[0].removeprefix("sudo ")], capture_output=True, text=True)
    check.assertEqual(out.returncode, 0, command[0] + ": " + out.stderr)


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
    "ADMIN.advice": administrator,
    "BUSY": nothing_open,
    "SPACE.advice": no_disk_fills,
    "SPACE.quotaAdvice": no_disk_fills,
}

# Every closing sentence the page can give for a stop the owner can end: its note for every kind of entry in every
# place (each mail store folder, lock and binding file, a file of a store, the hub client's owner record and locks,
# a file outside them, one of the two folders itself, in either folder), with and without the administrator's
# command, for every reason it tells by its own words, and for a full disk or quota in either folder.
PAGE_SCRIPT = r"""
const w = require(process.argv[1]);
const kinds = [...new Set([...Object.keys(w.ENTRY_KINDS), ...Object.keys(w.ITSELF_KINDS), ...Object.keys(w.MAIL_KINDS),
                           ...Object.keys(w.MAIL_FOLDER_KINDS), ...Object.keys(w.BINDING_KINDS)]), undefined];
const reasons = [...Object.keys(w.SOURCE_STOPS), 'MAIL_TRANSFER_SOURCE_BUSY', 'ANY_OTHER'];
const entries = [null, 'notes.txt', 'state/x.json', 'gmail/outgoing-v1/x.json', '/home/h/.local/share/free',
                 w.OWNER_RECORD, ...w.HUB_LOCKS, ...w.MAIL_FOLDERS, ...w.LOCK_FILES, ...w.BINDING_FILES];
const spaces = [{}];
for (const space_in of ['data', 'state']) for (const space_quota of [true, false])
  spaces.push({space_in, space_quota, space_folder: '/home/h/lite', space_needed: 1, space_free: 0});
const closing = new Set();
for (const reason of reasons) for (const entry_kind of kinds) for (const entry of entries)
  for (const entry_folder of ['data', 'state']) for (const entry_command of [undefined, 'sudo chown h: /x'])
    for (const space of spaces) {
      const m = Object.assign({outcome: 'STOPPED', owner_can_fix: true, reason, entry, entry_folder, entry_kind,
                               entry_command}, space);
      const lines = w.migrationNote({migration: m}).lines;
      closing.add(lines[lines.length - 1].text);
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
        return plain
    finally:
        h.remove()


def run_cell(cell_key, homes, user):
    cell = Cell(cell_key, homes, user)
    cell.template = homes["first"]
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
            PLAIN[:] = reference_move(homes["first"], homes["before"])
            cells = cell_table(homes["first"])
            if user is None:  # giving a file to another user needs root
                cells = [c for c in cells if c[3] != "other owner"]
            if self.sample_only:
                cells = sample(cells)
            if self.only:
                cells = [c for c in cells if self.only in cell_name(c)]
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


if __name__ == "__main__":
    args = sys.argv[1:]
    if "--sample" in args:
        args.remove("--sample")
        Sweep.sample_only = True
    if "--only" in args:
        at = args.index("--only")
        Sweep.only = args[at + 1]
        del args[at:at + 2]
    for name in ("DOOR", "FIXTURE"):
        if args:
            setattr(mig, name, args.pop(0))
    sys.argv = sys.argv[:1] + args
    # The homes live on a memory file system where there is one: a start's syncs cost nothing there.
    tempfile.tempdir = scratch_parent()
    unittest.main()
