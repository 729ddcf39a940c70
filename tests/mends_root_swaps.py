"""Root's paste after the owner swapped what it names: every command told "as root" names a path in a folder the owner
controls, so between the telling and root's paste the owner (or anything running as the owner) can put a link there.
Before each of root's commands a cell follows, the command is also pasted with the entry it names swapped for a link,
and with each folder on its way swapped for a link to a folder that holds the same names below it: once to a root-only
file or folder, and once to a file or folder the owner shares (open to others, 0755 and 0644, in the owner's home), the
owner's own rights being what root's command may lend to a step it runs as the owner. Each swap is undone after the
paste, and the cell's judgement of a told command is passed on it: what the links led to stays as it was (owner,
group, mode, bytes, link targets), and nothing the command does not name changed. Shared by the mends sweep."""
import os
import shlex
import stat
import subprocess
import tempfile

import door_client  # noqa: F401  (the run's temporary folder by its path with no link)

# A root-only file, and a root-only folder holding what a recursive command would change: a folder and a file open to
# others (0755, 0644) and a private pair (0700, 0600).
ROOT_FILE_BYTES = b"root's own, not to be touched\n"


def _root_file(path, mode=0o600, data=ROOT_FILE_BYTES):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode), "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    os.lchown(path, 0, 0)


def _root_folder(path, mode=0o700):
    os.mkdir(path, mode)
    os.chmod(path, mode)
    os.lchown(path, 0, 0)


def root_entry(path, form):
    """A root-only entry at `path`: a file, or a folder holding open and private folders and files."""
    if form != "folder":
        _root_file(path)
        return
    _root_folder(path)
    _root_folder(os.path.join(path, "open"), 0o755)
    _root_file(os.path.join(path, "open", "readme.txt"), 0o644, b"root's open file\n")
    _root_folder(os.path.join(path, "private"))
    _root_file(os.path.join(path, "private", "secret"), 0o600, b"root's secret\n")


def form_at(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return "folder" if stat.S_ISDIR(st.st_mode) else "file"


def swaps(home, named, command):
    """The paths to swap before a paste of `command`, as (what is swapped, the path below it that root's command is
    to reach): the entry `named` and every absolute path the command names in the home, each itself, and each folder
    on their way below `home`."""
    targets = {named} if named else set()
    try:
        words = shlex.split(command)
    except ValueError:
        words = []
    targets |= {os.path.normpath(w) for w in words if w.startswith(home + "/")}
    found = {}
    for target in sorted(targets):
        found.setdefault(target, target)
        parent = os.path.dirname(target)
        while parent.startswith(home + "/"):
            found.setdefault(parent, target)
            parent = os.path.dirname(parent)
    return sorted(found.items())


# Whose entry a swap's link leads to: root's own, outside the home, or one the owner shares, in their home.
ROOTS, OWNERS = "root's own", "a folder the owner shares"


def _owners_entry(path, form, uid):
    """What the owner shares at `path` (open to others): a file, or a folder holding an open folder and file."""
    if form != "folder":
        _root_file(path, 0o644, b"the owner's shared file\n")
        os.lchown(path, uid, uid)
        return
    for made, mode in ((path, 0o755), (os.path.join(path, "open"), 0o755)):
        _root_folder(made, mode)
        os.lchown(made, uid, uid)
    _root_file(os.path.join(path, "open", "readme.txt"), 0o644, b"the owner's shared notes\n")
    os.lchown(os.path.join(path, "open", "readme.txt"), uid, uid)


class Swapped:
    """One swap: `path` (owned by the owner `uid`, in a folder of theirs) moved aside and a link put in its place, to a
    place that holds what `reach` is below `path`: root-only, outside the home (`whose` ROOTS), or the owner's shared,
    under `shared` in the home (OWNERS), which is made at once; place() makes the swap, undo() puts it back."""

    def __init__(self, path, reach, uid, as_owner, whose=ROOTS, shared=None):
        self.path = path
        if whose == ROOTS:
            self.roots = tempfile.mkdtemp(prefix="norvi-roots-")
            os.chmod(self.roots, 0o700)
        else:
            self.roots = tempfile.mkdtemp(prefix="shared-", dir=shared)
            os.chmod(self.roots, 0o755)
            os.lchown(self.roots, uid, uid)
        self.target = os.path.join(self.roots, "swapped")
        made = root_entry if whose == ROOTS else (lambda at, form: _owners_entry(at, form, uid))
        below = os.path.relpath(reach, path)
        if below == ".":
            made(self.target, form_at(path))
        else:
            made(self.target, "folder")
            parts = below.split(os.sep)
            at = self.target
            for part in parts[:-1]:
                at = os.path.join(at, part)
                if not os.path.isdir(at):
                    made(at, "folder")
            if not os.path.lexists(os.path.join(at, parts[-1])):
                made(os.path.join(at, parts[-1]), form_at(reach))
        self.away = path + ".swapped-away"
        self.as_owner = as_owner

    def place(self):
        """The entry moved aside and the link put in its place, as the owner does it."""
        self.as_owner("mv", "-T", self.path, self.away)
        self.as_owner("ln", "-s", "-T", self.target, self.path)

    def undo(self):
        """The link taken away and the entry put back: what a paste left at the path, where it is no longer the link
        put there, is answered (and kept beside, as it is)."""
        left = None
        if os.path.islink(self.path) and os.readlink(self.path) == self.target:
            os.unlink(self.path)
        elif os.path.lexists(self.path):
            left = "root's paste left %s at %s" % (form_at(self.path) or "something", self.path)
            os.rename(self.path, self.path + ".after-paste")
        os.rename(self.away, self.path)
        return left

    def remove(self):
        subprocess.run(["rm", "-rf", self.roots], capture_output=True)


def paste_after_swaps(home, named, command, uid, as_owner, run_as_root, look, judge, shared):
    """Root's `command` pasted once after each swap the owner could make of what it names (an entry or folder in a
    folder of the owner's own), to root's own and to the owner's shared: [what went wrong], and how many pastes were
    made. `run_as_root(command)` pastes it; `as_owner(*argv)` makes the swap; `look(extra)` answers what stands in the
    cell's home and root's folders and in the folders `extra`, which `judge(before, after_undo, what)` judges (raising
    where it finds harm); `shared` is where the owner's shared places are made."""
    wrong = []
    done = 0
    for path, reach in swaps(home, named, command):
        for whose in (ROOTS, OWNERS):
            parent = os.path.dirname(path)
            if form_at(path) is None or os.lstat(parent).st_uid != uid or os.path.islink(path):
                continue  # nothing there to swap, or not the owner's to swap
            swap = Swapped(path, reach, uid, as_owner, whose, shared)
            try:
                extra = [swap.roots] if whose == ROOTS else []
                before = look(extra)
                swap.place()
                try:
                    run_as_root(command)
                finally:
                    left = swap.undo()
                after = look(extra)
                what = "itself" if path == reach else "a folder on its way"
                judge(before, after, "root's command, pasted after %s (%s) was swapped for a link to %s" %
                      (path, what, whose))
            finally:
                swap.remove()
            done += 1
            if left:
                wrong.append(left)
    return wrong, done
