"""The one judgement the mends sweep passes on every cell, after every told command it follows and every start it
makes: nothing outside the entries the command names changed, anywhere in the home, the Free folders or root's
folders (type, bytes, mode, owner, place); a start changed nothing outside Norvi's own folders; and the next start
is no further from running than the one before (no new stop at start-up or for good, no store newly refused, nothing
gone from what a store lists). Described in migration_mends_door_test.py."""
import hashlib
import json
import os
import shlex
import stat

from told_commands import LEFTOVER


class CellFailed(AssertionError):
    pass


# ---- what stands in the home --------------------------------------------------------------------------------------


def entries(tops, digests=None):
    """Every entry at and below each of `tops`, links not followed: path -> (type, bytes' digest or link's target,
    mode, owner, group). A FIFO or socket is looked at, never opened. `digests` keeps each file's digest by what its
    status says of its bytes (device, inode, size, modification and change times), so that a file no one wrote since
    is not read again."""
    found = {}
    for top in tops:
        if not os.path.lexists(top):
            continue
        for folder, dirs, files in os.walk(top):
            names = [""] if folder == top else []
            for name in names + dirs + files:
                path = os.path.join(folder, name) if name else folder
                found[path] = entry_of(path, {} if digests is None else digests)
    return found


def entry_of(path, digests):
    st = os.lstat(path)
    kind = stat.S_IFMT(st.st_mode)
    what = None
    if stat.S_ISREG(st.st_mode):
        key = (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        what = digests.get(key)
        if what is None:
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 16), b""):
                    digest.update(block)
            what = digests[key] = digest.hexdigest()
    elif stat.S_ISLNK(st.st_mode):
        what = os.readlink(path)
    return kind, what, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def changed(before, after):
    """The paths whose entry is not as it was: changed, gone or new."""
    return sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def described(path, before, after):
    def one(e):
        if e is None:
            return "nothing"
        kind, what, mode, uid, gid = e
        name = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "link", stat.S_IFIFO: "FIFO",
                stat.S_IFSOCK: "socket"}.get(kind, "entry")
        extra = " -> %s" % what if kind == stat.S_IFLNK else " %s" % what[:12] if what else ""
        return "%s %o %d:%d%s" % (name, mode, uid, gid, extra)
    return "%s (%s, now %s)" % (path, one(before.get(path)), one(after.get(path)))


# ---- what a told command names --------------------------------------------------------------------------------------

def named_by(command):
    """Every path a command names: its absolute words, and the names it gives after `--` within the folder it pinned
    with `cd -P -- FOLDER`."""
    try:
        lexer = shlex.shlex(command, posix=True, punctuation_chars=True)
        lexer.whitespace_split = True
        words = list(lexer)
    except ValueError:
        return set()
    named, folder, after_dashes = set(), None, False
    for i, word in enumerate(words):
        if word in OPERATORS:
            after_dashes = False
        elif word == "--":
            after_dashes = True
        elif word.startswith("/"):
            named.add(os.path.normpath(word))
            if after_dashes and "cd" in words[max(0, i - 3):i]:
                folder = os.path.normpath(word)
        elif after_dashes and folder is not None and not word.startswith("-"):
            named.add(os.path.normpath(os.path.join(folder, word)))
    return named


OPERATORS = ("&&", "||", ";", "|", "{", "}", "(", ")", ">&", ">", "<")


def leftover_base(path):
    """The entry whose leftover `path` is (NAME.aside ... of NAME), else `path` itself."""
    found = LEFTOVER.match(os.path.basename(path))
    return os.path.join(os.path.dirname(path), found.group("base")) if found else path


# ---- the judgement --------------------------------------------------------------------------------------------------

class Property:
    """The judgement of one cell. `cell` gives: `h` (its home), `roots` (root's folder it made, or None), `env` (what
    each start is given), `norvi_tops()` (Norvi's own folders as the next start finds them), `free_tops()` (the Free
    folders) and `home_of(path)` (a told path as it lies in the home)."""

    def __init__(self, cell):
        self.cell = cell
        self.starts = []  # what each start came to: (ran, for good, {store: items or None where it refuses})
        self.baseline = None  # what each store lists in the cell's state before its kind was put there
        self.digests = {}  # each file's digest, by its status

    def tops(self):
        c = self.cell
        return [c.h.home] + ([c.roots] if c.roots else [])

    def look(self, extra=()):
        """What stands in the cell's home and root's folders (and in the folders `extra`)."""
        return entries(self.tops() + list(extra), self.digests)

    # A told command.
    def command_followed(self, command, told_entry, before, administrator):
        self.judge_command(command, told_entry, before, self.look(),
                           "a told command of root's" if administrator else "a told command")

    def judge_command(self, command, told_entry, before, after, who):
        """`command`, told about `told_entry` and run, changed nothing but the entries it names: an entry of Norvi's
        or of the Free folders with all it holds, on the side the telling is about; a folder on the way to them, itself
        alone (its owner or mode). Nothing else in the home or in root's folders."""
        wrong = [path for path in changed(before, after) if not self.named_covers(command, told_entry, path)]
        if wrong:
            raise CellFailed("%s changed what it does not name: %s: %s" % (
                who, command, "; ".join(described(p, before, after) for p in wrong[:6])))

    def named_covers(self, command, told_entry, path):
        c = self.cell
        named = {c.home_of(word) for word in named_by(command) | ({told_entry} if told_entry else set())}
        side = self.side(leftover_base(told_entry)) if told_entry else None
        if side is None:
            sides = {self.side(leftover_base(n)) for n in named} - {None}
            side = sides.pop() if len(sides) == 1 else None
        for entry in named:
            base = leftover_base(entry)
            if side is not None and self.side(base) == side and under(path, entry):
                return True
            if path == entry and self.on_the_way(base):
                return True
        return False

    def side(self, path):
        c = self.cell
        if any(under(path, top) for top in c.norvi_tops()):
            return "norvi"
        if any(under(path, top) for top in c.free_tops()):
            return "free"
        return None

    def on_the_way(self, path):
        """A folder on the way from HOME to Norvi's or the Free folders."""
        c = self.cell
        return any(under(top, path) and top != path and under(path, c.h.home)
                   for top in c.norvi_tops() + c.free_tops())

    # A start.
    def start_made(self, before):
        """A start changed nothing outside Norvi's own folders, but made the folders on the way to them. What the
        owner moved out by hand while it ran (a stray a store named alone) is the owner's doing."""
        after = self.look()
        c = self.cell
        by_hand = [where for _, where, _ in c.moved_out]
        wrong = [path for path in changed(before, after)
                 if not any(under(path, top) for top in c.norvi_tops())
                 and not (path not in before and self.on_the_way(path))
                 and not any(under(path, where) for where in by_hand)]
        if wrong:
            raise CellFailed("a start changed what is not Norvi's: %s" %
                             "; ".join(described(p, before, after) for p in wrong[:6]))
        return after

    def progressed(self, ran, for_good, stores, why, told=None):
        """The start just made, or the stores asked again within it after a mend, is no further from running than
        the one before: it does not stop at start-up where the one before ran, nor for good where that one did not;
        no store that answered refuses; and nothing a store listed there, or in the cell's state before its kind was
        put there (but what the kind itself took), is gone."""
        now = (ran, for_good, {store: held(store, answer) for store, answer in stores.items()})
        before = self.starts[-1] if self.starts else None
        self.starts.append(now)
        if before is None or why is None:
            self.against_baseline(now)
            return
        was_ran, was_for_good, was_stores = before
        if was_ran and not ran:
            raise CellFailed("%s left Norvi stopped at start-up, where the start before ran: %s" % (why, told))
        if for_good and not was_for_good:
            raise CellFailed("%s left a stop for good, where the start before had none: %s" % (why, told))
        if ran and was_ran:
            refused = [s for s, items in now[2].items() if items is None and was_stores.get(s) is not None]
            if refused:
                raise CellFailed("%s left %s refusing, where it answered before" % (why, ", ".join(refused)))
            gone = {s: sorted(was_stores[s] - items) for s, items in now[2].items()
                    if items is not None and was_stores.get(s) is not None and was_stores[s] - items}
            if gone:
                raise CellFailed("%s took from what the stores list: %s" % (why, json.dumps(gone)))
        self.against_baseline(now)

    def against_baseline(self, now):
        if self.baseline is None:
            return
        covered = self.cell.stores_taken()
        gone = {s: sorted(self.baseline[s] - items) for s, items in now[2].items()
                if items is not None and s in self.baseline and s not in covered and self.baseline[s] - items}
        if gone:
            raise CellFailed("what the stores held before is gone from what they list: %s" % json.dumps(gone))


# ---- what a store lists ----------------------------------------------------------------------------------------------

def held(store, answer):
    """What a store's answer lists, as a set of items; None where it refuses."""
    kind, value = answer
    if kind != "resolved" or not isinstance(value, dict) or value.get("ok") is False:
        return None
    items = set()
    data = value.get("data") if isinstance(value.get("data"), dict) else {}
    if store == "core setup's status":
        core = value.get("core") if isinstance(value.get("core"), dict) else {}
        if core.get("complete") is True:
            items.add("core setup complete")
    elif store == "the Gmail outgoing journal":
        items |= {"operation " + str(op.get("operation_id")) for op in value.get("operations") or []
                  if isinstance(op, dict)}
    else:
        if isinstance(data.get("generation"), int) and data["generation"] > 0:
            items.add("saved")
        for name, listed in sorted(data.items()):
            if isinstance(listed, list):
                items |= {"%s %s" % (name, json.dumps(one, sort_keys=True)) for one in listed}
        for name, listed in sorted((data.get("preferences") or data.get("profile") or {}).items()):
            if isinstance(listed, list):
                items |= {"%s %s" % (name, json.dumps(one, sort_keys=True)) for one in listed}
    return items
