"""A start that stops on one of the owner's files or folders names it and the mend, through the test door.

Two homes are made by starting the door on them: a paired one with hub drafts and a routing record, and one after a
move from the Free edition (build/tests/free_installation). Every file and folder of the channel's folders, and the
folders above them, is then changed in each way the owner's system can change it: group and other bits, unreadable,
another owner (root only), moved and linked back (by its full path, and by its name alone as `ln -s NAME` makes it),
a second name (files), content that is not JSON (".json" files). Each cell starts the door once on a copy of its
home: it stops with one line on standard error, "VELKO.NORVI failed to start: " and the step's text, that names the
changed file or folder by its path with the command that mends it; or it starts, where MAY_START lists it with the
reason. The files and folders the issue names must stop. A link told is mended by running the told command as bash
reads it: the next start starts, on the owner's own data.

As root the cells run as an ordinary user (nvtest where it exists), since root opens any file whatever its mode.

usage: startup_stops_door_test.py DOOR FREE_INSTALLATION [unittest arguments]
"""
import concurrent.futures
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, Door, cell_workers, ordinary_user, see_move  # noqa: E402
from told_commands import (AS_ROOT, copy_back, follow, home_state, link_aside, lost, moved_aside,  # noqa: E402
                           owner_chmod, pinned, rewritten_by_a_start, subtree, told_command)

DOOR = FREE_INSTALLATION = None
PREFIX = "VELKO.NORVI failed to start: "
DATA = os.path.join(".local", "share", IDENTIFIER)
# The channel's folders under HOME: their whole content is crossed with the changes.
CHANNEL = [DATA, os.path.join(".local", "share", "velko-norvi"), os.path.join(".local", "state", "velko-norvi"),
           os.path.join(".cache", "velko-norvi")]
HUB_KEY = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"


def as_user(user):
    return () if user is None else ("setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups")


def start(home, user):
    """One start answering app_state: (started, standard error, the app state or None)."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}
    p = subprocess.run([*as_user(user), DOOR], input='{"cmd": "app_state", "args": {}, "window": "main"}\n',
                       capture_output=True, text=True, env=env, timeout=180)
    started = p.returncode == 0 and p.stdout.startswith('{"resolved"')
    return started, p.stderr, json.loads(p.stdout)["resolved"] if started else None


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def make_home(user, kind):
    """A home as the owner has it after some use, made by starting the door on it."""
    home = tempfile.mkdtemp(prefix="norvi-stops-")
    os.chmod(home, 0o700)
    if kind == "moved":
        share = os.path.join(home, ".local", "share")
        os.makedirs(share)
        out = subprocess.run([FREE_INSTALLATION, share], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
    if user is not None:
        subprocess.run(["chown", "-R", "%d:%d" % (user, user), home], check=True)
    # The first start, whose page shows the owner what moved (and so records it told).
    door = Door(DOOR, home=home, wrapper=as_user(user))
    try:
        see_move(door)
    finally:
        err = door.close(timeout=180)
    assert door.proc.returncode == 0, err
    if kind == "paired":
        data = os.path.join(home, DATA)
        with open(os.path.join(data, "device.json")) as f:
            record = json.load(f)
        record.update(tarve_url="http://127.0.0.1:7433", tarve_id="tarve-1", tarve_pubkey_b64=HUB_KEY)
        write_private(os.path.join(data, "device.json"), json.dumps(record))
        write_private(os.path.join(data, "drafts.json"), "[]")
        write_private(os.path.join(data, "route_forever.json"), "{}")
        if user is not None:
            subprocess.run(["chown", "-R", "%d:%d" % (user, user), data], check=True)
        started, err, _ = start(home, user)  # pins the hub's key in the shared folder
        assert started, err
    return home


def entries(home):
    """Every file and folder of the channel's folders, and the folders above them, relative to HOME."""
    found = set()
    for top in CHANNEL:
        parts = top.split(os.sep)
        for i in range(1, len(parts) + 1):
            if os.path.isdir(os.path.join(home, *parts[:i])):
                found.add(os.path.join(*parts[:i]))
        for root, dirs, files in os.walk(os.path.join(home, top)):
            for name in dirs + files:
                found.add(os.path.relpath(os.path.join(root, name), home))
    return sorted(found)


def moved_away(p):
    """Where an entry moved to another disk is kept, under its own name: a folder beside its own folder."""
    return os.path.join(os.path.dirname(p) + ".away", os.path.basename(p))


def move_away(p):
    away = os.path.dirname(moved_away(p))
    if not os.path.isdir(away):
        # The owner's, as the folder it is beside.
        st = os.lstat(os.path.dirname(p))
        os.mkdir(away, 0o700)
        os.chown(away, st.st_uid, st.st_gid)
    os.rename(p, moved_away(p))


def moved_back(p):
    move_away(p)
    os.symlink(moved_away(p), p)


def moved_back_by_name(p):
    """As `ln -s ../FOLDER.away/NAME` leaves it: the link relative to its own folder."""
    move_away(p)
    os.symlink(os.path.join("..", os.path.basename(os.path.dirname(p)) + ".away", os.path.basename(p)), p)


def linked_nowhere(p):
    """Moved to another disk and linked back, the disk then not mounted: the link leads nowhere."""
    moved_back(p)
    os.rename(moved_away(p), moved_away(p) + ".unmounted")


def bad_json(p):
    with open(p, "w") as f:
        f.write('{"cut short": ')


def aside(p, suffix=".aside"):
    """What a told command says to move aside, to a name of its own beside it, never onto one that is taken when it
    runs."""
    return moved_aside(p, p + suffix)


def linked(p, form, to=None):
    """A link told: above Norvi's folders, the variable that leads past it; anywhere else, the link itself set aside
    (what it leads to stays where it is), and where what it leads to may be Norvi's own (Norvi's own, moved out under
    its own name, is what each change made), the words that say so and that the owner's own hand moves it back."""
    rel = os.path.relpath(p, "HOME")
    if rel in ABOVE:
        variable, rest = ABOVE[rel]
        return "set %s to %s, where it leads, then start Norvi again" % (variable, moved_away(p) + rest)
    if form == "empty":
        return link_aside(p)
    return ["; Norvi follows no link to its files. To mend it: if %s is Norvi's own, moved there by you, " %
            moved_away(p), "move it back to %s yourself, then start Norvi again; if it is not, set the link alone "
            "aside, and what it leads to stays where it is, as it is: " % p + link_aside(p)]


def linked_by_name(p, form):
    return linked(p, form)


def chmod(p, form):
    """The owner's chmod: of the entry itself to its mode, or of a folder on the way that shuts them out, opened to
    them alone (u+rwx)."""
    if form != "folder":
        return owner_chmod(p, "600")
    return (owner_chmod(p, "700"), owner_chmod(p, "u+rwx"))


def given_back(p, form):
    """Root's command: a folder Norvi names as its own given back whole, a folder on the way alone, a file alone."""
    folder = os.path.dirname(p)
    head = AS_ROOT + pinned(folder) + " && chown "
    return (head + "-R -h ", head + "-h ") if form == "folder" else head + "-h "


# Each change: whether it applies to an entry of a form ("folder", "file", or "empty": a file a start leaves empty),
# how it is made, and the mend the stop must give for it.
CHANGES = {
    "group and other bits": (lambda form, rel: True,
                             lambda p, form: os.chmod(p, 0o755 if form == "folder" else 0o644), chmod),
    "unreadable": (lambda form, rel: True, lambda p, form: os.chmod(p, 0), chmod),
    "another owner": (lambda form, rel: os.geteuid() == 0, lambda p, form: os.lchown(p, 0, 0), given_back),
    "moved and linked back": (lambda form, rel: True, lambda p, form: moved_back(p), linked),
    "moved and linked back by name": (lambda form, rel: True, lambda p, form: moved_back_by_name(p), linked_by_name),
    "linked to where nothing is": (lambda form, rel: True, lambda p, form: linked_nowhere(p),
                                   lambda p, form: linked(p, form) if form == "empty" else
                                   "bring %s back" % moved_away(p)),
    "a second name": (lambda form, rel: form != "folder", lambda p, form: os.link(p, p + ".second"),
                      lambda p, form: copy_back(p)),
    "not JSON": (lambda form, rel: form == "file" and rel.endswith(".json"), lambda p, form: bad_json(p),
                 lambda p, form: "put it back from a backup" if p.endswith("/" + IDENTITY) else aside(p, ".broken")),
}
# This computer's identity, which Norvi never makes anew beside what is bound to it: only a backup mends it.
IDENTITY = "device.json"
# How a mend that is a command begins (else it is words alone).
COMMANDS = ("mv ", "cp ", "chmod ", "test ", "cd ", AS_ROOT)
LINK_CHANGES = ("moved and linked back", "moved and linked back by name", "linked to where nothing is")

# What must stop, by home: the files and folders start-up opens and cannot go on without.
MUST_STOP = {
    "paired": [(os.path.join(DATA, name), change)
               for name in ["device.json", "drafts.json", ".device.lock", ".drafts.lock"]
               for change in ["group and other bits", "another owner", *LINK_CHANGES, "a second name"]] +
              [(os.path.join(DATA, n), "not JSON") for n in ["device.json", "drafts.json"]] +
              [(DATA, c) for c in ["group and other bits", "unreadable", "another owner", *LINK_CHANGES]] +
              [(os.path.join(".local", "share", "velko-norvi", "shared", "tarve-authority-v1.json"), "not JSON")],
    "moved": [(os.path.join(DATA, "migrated-from-free.json"), "group and other bits")] +
             [(DATA, c) for c in LINK_CHANGES],
}

# What may start, and why: (homes, entries (patterns relative to HOME), changes, reason). Any other cell must stop,
# and every row must select a cell.
ANY = tuple(CHANGES)
SHARE, STATE, CACHE = os.path.join(".local", "share"), os.path.join(".local", "state"), ".cache"
EDITIONS = [os.path.join(SHARE, "velko-norvi"), os.path.join(STATE, "velko-norvi"), os.path.join(CACHE, "velko-norvi")]
MAY_START = [
    (("paired", "moved"), [".local", SHARE, STATE, CACHE, *EDITIONS], ("group and other bits",),
     "a folder above Norvi's own, shared with the Free edition or the whole home's, may be open to others: only "
     "Norvi's own folders below it must be the owner's alone, and they are checked themselves"),
    (("moved",), [".local", SHARE], ("another owner",),
     "a folder above Norvi's own, of another user (the administrator's), that lets the owner through; on a paired "
     "computer the hub's pin, whose path is checked from the root, stops on it"),
    (("paired", "moved"), [os.path.join(CACHE, "velko-norvi", "lite"), os.path.join(STATE, "velko-norvi", "lite", "*")],
     ("unreadable",),
     "the cache, logs, experiments and route receipts folders are only made private at start-up (mode 0000 gives no "
     "one else a way in); nothing is read from them until the feature that uses them runs, and that one says so"),
    (("moved",), [os.path.join(SHARE, "velko-norvi", "shared")], ("unreadable",),
     "the hub's pin lives there, and a computer never paired pins no hub at start-up"),
    (("paired", "moved"), [os.path.join(DATA, "brackenfold"), os.path.join(DATA, "brackenfold", "*")], ANY,
     "the module registry: the module host keeps the failure of its opening in its state, and the modules board "
     "tells it"),
    (("paired", "moved"), [os.path.join(DATA, "gmail")], ANY,
     "the Gmail folder: the Gmail setup keeps its custody failure in its state, and the Mail view tells it"),
    (("paired",), [os.path.join(DATA, "route_forever.json")], ("not JSON",),
     "a routing store: the routing state keeps the failure of its loading, and the routing commands report it"),
    (("moved",), [os.path.join(DATA, "local-records-v1")], ANY,
     "the saved conversations are opened when the archive is asked, and its commands report it"),
    (("moved",), [os.path.join(DATA, "recovered-mail-v1"), os.path.join(DATA, "recovered-mail-v1", "*")], ANY,
     "recovered mail that no longer proves itself is held at start-up, and Recovered mail tells it"),
    (("moved",), [os.path.join(DATA, ".channel-upgrade-v1"), os.path.join(DATA, ".channel-upgrade-v1", "*")], ANY,
     "the finished move's mail spool, which no start reads once the move is complete"),
    (("moved",), [os.path.join(DATA, "migrated-from-free.json")], ("not JSON",),
     "a damaged record of the move is kept as a corrupt copy and taken again from its done marker"),
    (("moved",), [os.path.join(DATA, "migrated-from-free.told")], ANY,
     "the record that the move was told: one that cannot be used only makes the move told again"),
    (("moved",), [os.path.join(DATA, "notes.txt")], ANY,
     "a file of the owner's that the move carried over: Norvi never reads it"),
]


# Folders Norvi keeps nothing in always (its cache, logs, experiments and route receipts, and the folder shared with
# the Free edition): one moved out and linked back, its link set aside as told, is made anew at the next start; any
# other is moved back by the owner's own hand, as the words say.
SHOWS_NOTHING = [os.path.join(CACHE, "velko-norvi", "lite"), os.path.join(SHARE, "velko-norvi", "shared")] + \
    [os.path.join(STATE, "velko-norvi", "lite", name) for name in ("logs", "experiments", "route-receipts")]
# Folders above Norvi's, the owner's: a link there is told with the variable that leads past it (the first of
# Norvi's folders start-up makes below it being in that variable's home), set to where it leads.
ABOVE = {".local": ("XDG_STATE_HOME", "/state"), SHARE: ("XDG_DATA_HOME", ""), STATE: ("XDG_STATE_HOME", ""),
         CACHE: ("XDG_CACHE_HOME", "")}


def may_start(cell):
    """The reason `cell` (home, entry, change) may start, or None."""
    kind, rel, change = cell
    for homes, patterns, changes, reason in MAY_START:
        if kind in homes and change in changes and any(fnmatch.fnmatchcase(rel, p) for p in patterns):
            return reason
    return None


def form_of(path):
    if os.path.isdir(path) and not os.path.islink(path):
        return "folder"
    return "empty" if os.path.isfile(path) and os.path.getsize(path) == 0 else "file"


def run_cell(base, rel, change, user):
    """(started, standard error, mend, what following it did) for one change of one entry on a copy of `base`. A stop
    told with a command is followed word for word (the owner's as the user, the administrator's as root, without
    sudo), a link that leads nowhere once its target is back, and the next start judged: (the told command's exit
    status and standard error, what of the home is lost or changed (told_commands.lost), whether the named entry
    held again what `base` held, that start's (started, standard error, app state)); None when nothing was told to
    run."""
    home = tempfile.mkdtemp(prefix="norvi-stop-cell-")
    try:
        subprocess.run(["cp", "-a", base + "/.", home], check=True)
        path = os.path.join(home, rel)
        form = form_of(path)
        CHANGES[change][1](path, form)
        before = home_state(home)
        started, err, _ = start(home, user)
        mended = None
        told = [line for line in err.splitlines() if ". To mend it" in line]
        if not started and change == "linked to where nothing is" and form != "empty" and len(told) == 1:
            # Told to bring the target back, the owner does (mounts the disk): the next start tells what to run.
            os.rename(moved_away(path) + ".unmounted", moved_away(path))
            before = home_state(home)
            _, again, _ = start(home, user)
            told = [line for line in again.splitlines() if ". To mend it" in line]
        command, admin = told_command(told[0]) if not started and len(told) == 1 else (None, False)
        if command is not None:
            ran = follow(command, admin, user)
            if change in LINK_CHANGES and form != "empty" and rel not in SHOWS_NOTHING and ran.returncode == 0:
                # The link set aside, what it led to is Norvi's own (the change moved it there): the owner's own hand
                # moves it back, as the words say.
                os.rename(moved_away(path), path)
            after = start(home, user)
            same = subtree(home_state(home), rel) == subtree(home_state(base), rel)
            # Every link a change makes leads to the entry itself moved out: Norvi's own, which a mend may put back.
            gone = lost(before, home_state(home), rel, rewritten_by_a_start, norvis_own=change in LINK_CHANGES)
            mended = (ran.returncode, ran.stderr, gone, same) + after
        return started, err.replace(home, "HOME"), CHANGES[change][2](os.path.join("HOME", rel), form), mended
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", home], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(home + ".away", ignore_errors=True)  # what a folder at the top of the home was moved to


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
# Where the codes start-up can stop with are made: every "TWIN_" code of the channel twin, of the move and of the
# records component's binding (start-up stops with any code they return); and every code the steps of start-up make
# themselves, or name by a constant, in the files of those steps (the shell's data and resource folders and its
# window, the hub client's opening, the hub port's configuration folder and its watcher, the window).
TWIN_SOURCES = ["src/twin_local", "src/migration", "src/workspace/typed_upgrade.hpp"]
STEP_SOURCES = ["src/main.cpp", "src/run.cpp", "src/migration/startup_migration.cpp", "platform/app_host.cpp",
                "platform/shell/gtk_shell.cpp", "src/hub/mac_tarve_transport_config.cpp",
                "src/hub/mac_tarve_transport_watcher.cpp"]
# Codes made in those files that never stop start-up, and why.
NOT_STOPS = {
    "MONITOR": "a monitor that cannot be read gives the window its fallback size",
    "SCRIPT_FAILED": "a script the page runs once the window is open",
    "WINDOW_GONE": "a window asked for once start-up has ended",
    "WINDOW_VISIBILITY": "a window asked for once start-up has ended",
    "MAC_TARVE_CONFIG_INVALID": "the hub port's configuration file, read once the watcher runs, which keeps its "
                                "refusal for the pairing view",
    "MAC_TARVE_CONFIG_UNSAFE": "the hub port's configuration file, read once the watcher runs, which keeps its "
                               "refusal for the pairing view",
}


def source_files(paths):
    for path in paths:
        full = os.path.join(ROOT, path)
        if os.path.isfile(full):
            yield full
            continue
        for folder, _, names in os.walk(full):
            yield from (os.path.join(folder, n) for n in sorted(names) if n.endswith((".cpp", ".hpp")))


def stop_codes():
    """Every code a step of start-up can stop with, as the sources spell them."""
    def read(f):
        with open(f, encoding="utf-8") as text:
            return text.read()

    codes = set()
    for f in source_files(TWIN_SOURCES):
        codes |= set(re.findall(r'"(TWIN_[A-Z0-9_]*[A-Z0-9])"', read(f)))
    constants = {}
    for f in source_files(["src", "platform", "desktop"]):
        if f.endswith(".hpp"):
            constants.update(re.findall(r'\b(k[A-Za-z0-9]+)(?:\[\])? = "([A-Z][A-Z0-9_]+)"', read(f)))
    for f in source_files(STEP_SOURCES):
        text = read(f)
        codes |= set(re.findall(r'Status::Error\("([A-Z][A-Z0-9_]+)"', text))
        codes |= {constants[k] for k in re.findall(r'Status::Error\((k[A-Za-z0-9]+)', text) if k in constants}
    return codes


def stop_lines(codes, what="--stop-lines"):
    """The line each code alone is told by (or with "--stop-rows", the code of the row of words it is told by)."""
    out = subprocess.run([DOOR, what], input="".join(c + "\n" for c in codes), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")[:-1]
    assert len(lines) == len(codes), out.stdout
    return dict(zip(codes, lines))


def says_in_words(test, line, err=None):
    """A stop line that says what is wrong in words before any code, and what to do."""
    test.assertTrue(line.startswith(PREFIX), err or line)
    said = line[len(PREFIX):]
    test.assertIsNone(re.match(r"[A-Z][A-Z0-9]*(_[A-Z0-9]+)*(:|$| \()", said), "begins with a code: " + (err or line))
    test.assertRegex(said, r"^[A-Z][a-z']* ", err or line)
    test.assertRegex(said, r"\. To mend it(, as root \([^)]*\))?: \S", err or line)


def device_id(home):
    with open(os.path.join(home, DATA, "device.json")) as f:
        return json.load(f)["device_id"]


class StartupStops(unittest.TestCase):
    def test_every_stop_names_its_file_or_folder_and_the_mend(self):
        user = ordinary_user()
        bases = {kind: make_home(user, kind) for kind in ["paired", "moved"]}
        for base in bases.values():
            self.addCleanup(shutil.rmtree, base, True)
        cells = []
        for kind, base in bases.items():
            for rel in entries(base):
                form = form_of(os.path.join(base, rel))
                cells += [(kind, rel, change) for change, (applies, _, _) in CHANGES.items() if applies(form, rel)]
        must = {(kind, rel, change) for kind, listed in MUST_STOP.items() for rel, change in listed
                if change != "another owner" or os.geteuid() == 0}
        self.assertTrue(must <= set(cells), sorted(must - set(cells)))
        made = {change for _, _, change in cells}  # another owner only as root
        for homes, patterns, changes, reason in MAY_START:
            if not made & set(changes):
                continue
            self.assertTrue(any(kind in homes and change in changes and any(fnmatch.fnmatchcase(rel, p) for p in patterns)
                                for kind, rel, change in cells), "a row of MAY_START selects no cell: " + reason)
        stopped = set()
        with concurrent.futures.ThreadPoolExecutor(max_workers=cell_workers()) as pool:
            futures = {cell: pool.submit(run_cell, bases[cell[0]], cell[1], cell[2], user) for cell in cells}
            for cell, future in futures.items():
                kind, rel, change = cell
                with self.subTest(home=kind, entry=rel, change=change):
                    started, err, mend, mended = future.result()
                    if started:
                        self.assertIsNotNone(may_start(cell), "started, and MAY_START gives no reason why it may")
                        continue
                    stopped.add(cell)
                    lines = [line for line in err.splitlines() if not line.startswith("Moving data from the Free")]
                    self.assertEqual(len(lines), 1, err)
                    says_in_words(self, lines[0], err)
                    self.assertIn(os.path.join("HOME", rel), lines[0])
                    if isinstance(mend, tuple):
                        self.assertTrue(any(m in lines[0] for m in mend), (mend, lines[0]))
                    else:
                        for fragment in [mend] if isinstance(mend, str) else mend:
                            self.assertIn(fragment, lines[0])
                    self.assertNotIn("sudo ", told_command(lines[0])[0] or "")
                    if mended is None:
                        self.assertFalse(isinstance(mend, str) and mend.startswith(COMMANDS),
                                         "no command to follow: " + lines[0])
                        continue
                    # Followed word for word: it ran, nothing of the home is lost, and the next start starts.
                    rc, ran_err, gone, same, again, again_err, state = mended
                    self.assertEqual(rc, 0, "the told command failed: " + ran_err)
                    self.assertEqual(gone, [], "lost or changed by the told command")
                    self.assertTrue(again, "the start after the told command: " + again_err)
                    if change in LINK_CHANGES and form_of(os.path.join(bases[kind], rel)) != "empty" and \
                            rel not in SHOWS_NOTHING:
                        self.assertTrue(same, "the owner's own hand did not put the home back as it was")
                        self.assertEqual(state["device_id"], device_id(bases[kind]), "a start on another identity")
        self.assertEqual(sorted(must - stopped), [])

    def test_a_home_whose_path_holds_hidden_characters_is_told_in_one_line_that_bash_runs(self):
        """A home whose path holds a right-to-left override, an isolate, a line separator, a space and a quote, its
        data folder moved and linked back by name: the stop is one line in which nothing hides or reorders the path
        (every such character written out), and its command, run by bash in the C locale, sets the link aside; the
        folder moved back by the owner's hand, as the words say, the next start goes on with the same identity."""
        user = ordinary_user()
        parent = tempfile.mkdtemp(prefix="norvi-stops-odd-")
        self.addCleanup(shutil.rmtree, parent, True)
        os.chmod(parent, 0o755)
        home = os.path.join(parent, "o'brien \u202etxt.exe\u2066 \u2028home")
        os.mkdir(home, 0o700)
        if user is not None:
            os.chown(home, user, user)
        started, err, state = start(home, user)
        self.assertTrue(started, err)
        data = os.path.join(home, DATA)
        moved_back_by_name(data)
        started, err, _ = start(home, user)
        self.assertFalse(started)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith(PREFIX), err)
        self.assertIsNone(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]",
                                    err), ascii(err))
        command, _ = told_command(err.rstrip("\n"))
        ran = subprocess.run([*as_user(user), "env", "LC_ALL=C", "bash", "-c", command], capture_output=True, cwd="/")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertFalse(os.path.lexists(data))
        # The link set aside, the owner's own hand moves Norvi's folder back, as the words say.
        self.assertIn(" is Norvi's own, moved there by you, ", err)
        os.rename(moved_away(data), data)
        started, err, again = start(home, user)
        self.assertTrue(started, err)
        self.assertEqual(again["device_id"], state["device_id"])


    def test_every_code_start_up_can_stop_with_is_told_in_words(self):
        """Each code a step of start-up can stop with, found in the sources, is told by words of its own (its own
        row, never one of a code nobody foresaw nor a row for the codes it begins with), what is wrong and what to
        do, the code after the words."""
        codes = stop_codes()
        self.assertTrue({"TWIN_ABSOLUTE_PATH_REQUIRED", "TWIN_DIRECTORY_CREATE_FAILED", "TWIN_MIGRATION_LEASE_UNSAFE",
                         "TWIN_MIGRATION_SAVE_FAILED", "TARVE", "MAC_TARVE_CONFIG_PATH_REFUSED", "DATA_DIR"} <= codes,
                        sorted(codes))
        self.assertEqual(sorted(set(NOT_STOPS) - codes), [], "a code NOT_STOPS lists is made nowhere")
        codes = sorted(codes - set(NOT_STOPS))
        unknown = "NORVI_NO_SUCH_STOP"
        lines = stop_lines(codes + [unknown])
        rows = stop_lines(codes + [unknown], "--stop-rows")
        self.assertEqual(rows[unknown], "")
        words = lambda line: line[len(PREFIX):].split(" (", 1)[0]  # noqa: E731
        for code in codes:
            with self.subTest(code=code):
                says_in_words(self, lines[code])
                self.assertIn("(%s)" % code, lines[code])
                self.assertNotEqual(words(lines[code]), words(lines[unknown]), "told as a code nobody foresaw")
                self.assertEqual(rows[code], code, "told by the words of a row for other codes")
        says_in_words(self, lines[unknown])

    def test_stops_the_owner_met_are_told_in_words_with_what_mends_them(self):
        """A relative XDG_DATA_HOME (once a bare code), a folder that cannot be made where its parent does not let
        the owner make one (once a path alone), a data folder that is not open to its owner (once the hub client's
        "LOCAL: Permission denied (os error 13)" before the sentence): each is one line of words and the mend; the
        mend done, the next start starts."""
        user = ordinary_user()
        base = tempfile.mkdtemp(prefix="norvi-stops-words-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)

        def fresh():
            home = tempfile.mkdtemp(dir=base)
            os.chmod(home, 0o700)
            if user is not None:
                os.chown(home, user, user)
            started, err, _ = start(home, user)
            self.assertTrue(started, err)
            return home

        def run(command):
            ran = subprocess.run([*as_user(user), "bash", "-c", command], capture_output=True, text=True, cwd="/")
            self.assertEqual(ran.returncode, 0, ran.stderr)

        with self.subTest("a relative XDG_DATA_HOME"):
            home = fresh()
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "XDG_DATA_HOME": "relative/share"}
            p = subprocess.run([*as_user(user), DOOR], input="", capture_output=True, text=True, env=env, timeout=180)
            self.assertNotEqual(p.returncode, 0)
            says_in_words(self, p.stderr.rstrip("\n"), p.stderr)
            self.assertIn("XDG_DATA_HOME", p.stderr.split(" (", 1)[0])
            self.assertIn("To mend it: set XDG_DATA_HOME to an absolute path", p.stderr)
        with self.subTest("a folder its parent does not let the owner make"):
            home = fresh()
            state = os.path.join(home, ".local", "state")
            shutil.rmtree(os.path.join(state, "velko-norvi"))
            os.chmod(state, 0o500)
            started, err, _ = start(home, user)
            self.assertFalse(started)
            says_in_words(self, err.rstrip("\n"), err)
            self.assertIn("(TWIN_DIRECTORY_CREATE_FAILED): %s does not let you make anything in it" % state, err)
            run(err.rstrip("\n").split(". To mend it: ", 1)[1])
            started, err, _ = start(home, user)
            self.assertTrue(started, err)
        with self.subTest("a data folder shut to its owner"):
            home = fresh()
            data = os.path.join(home, DATA)
            os.chmod(data, 0)
            started, err, _ = start(home, user)
            self.assertFalse(started)
            says_in_words(self, err.rstrip("\n"), err)
            self.assertTrue(err.endswith("To mend it: %s\n" % owner_chmod(data, "700")), err)
            run(err.rstrip("\n").split(". To mend it: ", 1)[1])
            started, err, _ = start(home, user)
            self.assertTrue(started, err)


def main():
    global DOOR, FREE_INSTALLATION
    DOOR, FREE_INSTALLATION = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
