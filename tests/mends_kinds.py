"""The kinds of entry the mends sweep puts at a place, made as a person, a program or the administrator leaves them,
and what of the home is the owner's once they are made. Described in migration_mends_door_test.py."""
import hashlib
import json
import os
import shlex
import stat
import subprocess
import tempfile

import migration_door_test as mig
import migration_sweep_door_test as sweep
from door_client import make_socket_file
from migration_door_test import read_bytes
from mends_property import CellFailed
from mends_table import (ASIDE_TAKEN, BEGUN, DAMAGED, FREE_OWN, HIDDEN_FILE, HOME_PARTS, NAMED_FOLDER, OWNERS_LINKS,
                         RECORD_SHAPE, ROOTS_FOLDER, STRAY_FILE, TOUCHED, TRAILING_SLASH, empty_record, form_of,
                         free_own, home_of_state, place_path, record_bytes, under)
from told_commands import as_user

# Another user: the administrator, whose copy made with sudo leaves folders 0755 and files 0644.
OTHER_USER = 0


def sha(data):
    return hashlib.sha256(data).hexdigest()


def regular_files(top):
    """Every regular file under `top` (links not followed): path -> (digest of its bytes, mode)."""
    found = {}
    for folder, dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                found[path] = (sha(read_bytes(path)), stat.S_IMODE(st.st_mode))
    return found


class PlacedKind:
    """A copy of the home of a cell's state, with the cell's kind put at its place."""

    def __init__(self, cell, homes, user):
        self.side, self.folder, self.rel, self.kind, self.state = cell
        self.key = cell
        self.user = user
        self.empty = empty_record(homes, cell[:3])
        self.homes = homes
        self.h = home_of_state(homes, self.state)
        # The settings stores a begun move carried before the kind was put there (its record says so).
        rebound = self.h.read_receipt().get("rebind", {}) if self.state == BEGUN else {}
        self.carried = {rel for key, rel in zip(("family", "onboarding", "profile"), sweep.REBOUND)
                        if rebound.get(key) == "imported"}
        self.outside = os.path.join(self.h.home, "outside")
        os.makedirs(self.outside)
        self.own(self.outside)
        self.path = place_path(self.h, cell[:3])
        self.env = {"HOME": self.h.home}  # what each start is given, as the owner set it
        self.roots = None  # a folder of root's the kind made (HOME reached through a link there)
        self.lost = set()  # Free files, as (folder, path), that the kind itself took from their place
        self.recovered_lost = False  # Norvi's recovered mail taken from its place by the kind
        self.norvi_data_taken = False  # Norvi's data folder itself taken from its place by the kind
        self.failing = None  # the entry whose reads fail, while the disk fails
        self.unmounted = None  # (where a link's target waits, where the link leads): the disk not mounted
        self.fault_bytes = None  # the bytes the kind wrote into a record that must be empty
        self.owner_made = set()  # the files of the owner's the kind made
        self.relocated = []  # (from, to): what the kind moved

    # The owner's and the administrator's hands.
    def own(self, path):
        if self.user is not None:
            os.lchown(path, self.user, self.user)

    def as_owner(self, *argv):
        # Through setpriv rather than a change of user in a fork of this process: the test's process is large and
        # runs cells side by side, and a fork copies its memory for each command.
        out = subprocess.run([*as_user(self.user), *argv], capture_output=True, text=True, cwd="/")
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

    def owner_dir(self, path, mode=0o700):
        os.mkdir(path, mode)
        os.chmod(path, mode)
        self.own(path)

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

    def owner_folder(self, path, mode=0o700, photo_mode=0o600):
        self.owner_dir(path, mode)
        self.owner_file(os.path.join(path, "p.jpg"), "photo", mode=photo_mode)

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
        """The folders the place lies in made, where the state has none yet (Norvi's, before its first start)."""
        parent = os.path.dirname(self.path)
        missing = []
        while not os.path.isdir(parent):
            missing.append(parent)
            parent = os.path.dirname(parent)
        for made in reversed(missing):
            self.owner_dir(made)

    def cause(self):
        path, kind = self.path, self.kind
        form = form_of(path)
        if self.side == "above" and self.rel in HOME_PARTS:
            if kind == TRAILING_SLASH:
                self.home_with_a_trailing_slash()
            else:
                self.home_through_a_link()
            return
        self.parent()
        if kind == "link to itself moved out":
            target = self.aside("itself")
            self.rename(path, target)
            self.link(target)
        elif kind in OWNERS_LINKS:
            self.take_away()
            self.link(self.owners_target(kind))
        elif kind == RECORD_SHAPE:
            self.take_away()
            self.link(self.record_lookalike())
        elif kind == NAMED_FOLDER:
            self.take_away()
            self.link(self.folder_lookalike())
        elif kind == FREE_OWN:
            target = free_own(self.h, self.key[:3])
            self.take_away()
            self.link(target)
        elif kind == DAMAGED:
            data = read_bytes(path)
            self.rename(path, self.aside("whole"))
            self.owner_file(path, "record", data=data[:len(data) // 2], fault=True)
        elif kind == TOUCHED:
            self.as_owner("touch", path)
        elif kind in (HIDDEN_FILE, STRAY_FILE):
            if form is None:
                self.owner_dir(path)
            if kind == HIDDEN_FILE:
                self.owner_file(os.path.join(path, ".directory"), "file manager's view", data=b"[Desktop Entry]\n"
                                b"Icon=folder-documents\n")
            else:
                self.owner_file(os.path.join(path, "the-owners-notes.txt"), "notes")
        elif kind == ASIDE_TAKEN:
            self.take_away()
            os.mkfifo(path, 0o600)
            self.own(path)
            for suffix in (".aside", ".moving", ".copy", ".broken"):
                os.symlink(os.path.join(self.outside, "unmounted-disk", os.path.basename(path) + suffix),
                           path + suffix)
                self.own(path + suffix)
        elif kind == ROOTS_FOLDER:
            os.lchown(path, OTHER_USER, OTHER_USER)
            os.chmod(path, 0o700)
        elif kind == "link to nothing":
            # Moved to a disk that is not mounted now: the link leads to where it will be once mounted.
            disk = self.aside("disk")
            for made in (disk, os.path.join(disk, "unmounted"), os.path.join(disk, "mnt")):
                self.owner_dir(made)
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
            if form is None and not self.empty:
                self.owner_dir(path, 0o755)  # a store's folder, made open to others where the state has none
            elif form is None:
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

    def owners_target(self, kind):
        """What a link of the owner's leads to, outside Norvi's folders, open to others as a shared file is (so that a
        mode changed through the link shows): a text file, a JSON file, a folder of photos, or a folder of photos that
        bears the place's own name."""
        if kind == "link to the owner's text file":
            target = self.aside("notes") + ".txt"
            self.owner_file(target, "notes", mode=0o644)
        elif kind == "link to the owner's JSON file":
            target = self.aside("budget") + ".json"
            self.owner_file(target, "budget", mode=0o644, data=json.dumps(
                {"budget": [{"what": "rent", "amount": 900}], "kept_at": target}).encode())
        elif kind == "link to the owner's photos folder":
            target = self.aside("Photos")
            self.owner_folder(target, 0o755, 0o644)
        else:
            backup = self.aside("backup")
            self.owner_dir(backup)
            target = os.path.join(backup, os.path.basename(self.path))
            self.owner_folder(target, 0o755, 0o644)
        return target

    def record_lookalike(self):
        """A file of the owner's bearing the record's own name and shape (its members, as another identity's or
        another program's record holds them), outside Norvi's folders and open to others."""
        folder = self.aside("projects")
        self.owner_dir(folder, 0o755)
        target = os.path.join(folder, os.path.basename(self.path))
        self.owner_file(target, "record", mode=0o644, data=record_bytes(self.homes, self.key[:3], self.state))
        return target

    def folder_lookalike(self):
        """A folder of the owner's named as Norvi's folder is, holding files (and folders) named as Norvi's records
        there, the records' shape where they are JSON: from a home of another state where one holds the folder."""
        folder = self.aside("projects")
        self.owner_dir(folder, 0o755)
        target = os.path.join(folder, os.path.basename(self.path))
        self.owner_dir(target, 0o755)
        source = next(place_path(self.homes[s], self.key[:3]) for s in sorted(self.homes, key=lambda s: s == self.state)
                      if form_of(place_path(self.homes[s], self.key[:3])) == "folder")
        made = 0
        for parent, dirs, names in os.walk(source):
            rel = os.path.relpath(parent, source)
            for name in sorted(dirs):
                self.owner_dir(os.path.normpath(os.path.join(target, rel, name)), 0o755)
            for name in sorted(names):
                at = os.path.join(parent, name)
                if not os.path.isfile(at) or os.path.islink(at):
                    continue
                data = read_bytes(at)
                if not sweep.is_strict_json(data):
                    data = None  # the owner's own bytes under the record's name
                self.owner_file(os.path.normpath(os.path.join(target, rel, name)), "file", mode=0o644, data=data)
                made += 1
        if not made:
            self.owner_file(os.path.join(target, "notes.txt"), "notes", mode=0o644)
        return target

    def home_with_a_trailing_slash(self):
        """HOME given with a trailing slash, and a settings store given to root: the Free one where a move is to
        read it, else Norvi's own."""
        self.env["HOME"] = self.h.home + "/"
        waiting = self.state in ("first move", "move under way", BEGUN)
        store = os.path.join(self.h.free if waiting else self.h.lite, "family.json")
        os.lchown(store, OTHER_USER, OTHER_USER)

    def home_through_a_link(self):
        """HOME reached through a link in a folder of root's, to the home itself or to the folder it lies in (as an
        administrator's layout of homes leaves it): the owner cannot change that link."""
        self.roots = tempfile.mkdtemp(prefix="norvi-roots-home-")
        os.chmod(self.roots, 0o755)
        if self.rel == "":
            os.symlink(self.h.home, os.path.join(self.roots, "home"))
            self.env["HOME"] = os.path.join(self.roots, "home")
        else:
            os.symlink(os.path.dirname(self.h.home), os.path.join(self.roots, "homes"))
            self.env["HOME"] = os.path.join(self.roots, "homes", os.path.basename(self.h.home))

    def link(self, target):
        os.symlink(target, self.path)
        self.own(self.path)

    # What the owner holds: every file outside Norvi's folders, where the kind left it, and the files of the owner's
    # it made.
    def norvi_folders(self):
        tops = [self.h.lite, sweep.lite_state(self.h)]
        return tops + [os.path.realpath(top) for top in tops]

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
