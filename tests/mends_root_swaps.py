"""Root's paste after the owner swapped what it names: every command told "as root" names a path in a folder the owner
controls, so between the telling and root's paste the owner (or anything running as the owner) can put a link there.
Before each of root's commands a cell follows, the command is also pasted with the entry it names swapped for a link
to a root-only file or folder, and with each folder on its way swapped for a link to a root-only folder that holds
the same names below it; each swap is undone after the paste, and what the links led to must stay as it was (owner,
group, mode, bytes, link targets). Shared by the mends sweep."""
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


def snapshot(top):
    """Everything at and below `top`, links not followed: owner, group, mode, a file's bytes, a link's target."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for path in ([folder] if folder == top else []) + [os.path.join(folder, n) for n in dirs + files]:
            st = os.lstat(path)
            what = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            elif stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            found[os.path.relpath(path, top)] = (st.st_uid, st.st_gid, st.st_mode, what)
    return found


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


class Swapped:
    """One swap: `path` (owned by the owner `uid`, in a folder of theirs) moved aside and a link put in its place, to a
    root-only place outside the home that holds what `reach` is below `path`. undo() puts it back; harmed() answers
    what of root's changed."""

    def __init__(self, path, reach, uid, as_owner):
        self.path = path
        self.roots = tempfile.mkdtemp(prefix="norvi-roots-")
        os.chmod(self.roots, 0o700)
        self.target = os.path.join(self.roots, "swapped")
        below = os.path.relpath(reach, path)
        if below == ".":
            root_entry(self.target, form_at(path))
        else:
            _root_folder(self.target)
            parts = below.split(os.sep)
            at = self.target
            for part in parts[:-1]:
                at = os.path.join(at, part)
                _root_folder(at)
            root_entry(os.path.join(at, parts[-1]), form_at(reach))
        self.before = snapshot(self.roots)
        self.away = path + ".swapped-away"
        as_owner("mv", "-T", path, self.away)
        as_owner("ln", "-s", "-T", self.target, path)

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

    def harmed(self):
        """What of the root-only place changed: [(path relative to it, before, after)]."""
        now = snapshot(self.roots)
        return [(rel, self.before.get(rel), now.get(rel)) for rel in sorted(set(self.before) | set(now))
                if self.before.get(rel) != now.get(rel)]

    def remove(self):
        subprocess.run(["rm", "-rf", self.roots], capture_output=True)


def paste_after_swaps(home, named, command, uid, as_owner, run_as_root):
    """Root's `command` pasted once after each swap the owner could make of what it names (an entry or folder in a
    folder of the owner's own): [what went wrong]. `run_as_root(command)` pastes it; `as_owner(*argv)` makes the
    swap."""
    wrong = []
    done = 0
    for path, reach in swaps(home, named, command):
        parent = os.path.dirname(path)
        if form_at(path) is None or os.lstat(parent).st_uid != uid or os.path.islink(path):
            continue  # nothing there to swap, or not the owner's to swap
        swap = Swapped(path, reach, uid, as_owner)
        try:
            run_as_root(command)
        finally:
            left = swap.undo()
            harmed = swap.harmed()
            swap.remove()
        done += 1
        what = "itself" if path == reach else "a folder on its way"
        if harmed:
            wrong.append("root's command, pasted after %s (%s) was swapped for a link to root's own, changed root's: "
                         "%s" % (path, what, harmed[:4]))
        if left:
            wrong.append(left)
    return wrong, done
