"""Every kind of entry at every place the move and Norvi's stores look, in each of Norvi's states, and every mend a
start or a store tells followed word for word, through the test door, each judged by one property.

The places are generated: every file and folder of the Free installation that build/tests/free_installation makes
(its data folder and state folder themselves, the mail stores and the settings stores, their records and lock files,
the hub client's lock files and owner record); on Norvi's side its data folder and state folder themselves and every
entry at their top in any of the states below (names the Free folders also hold, such as `device.json` and `gmail`,
among them, but not what a move carries there that Norvi never makes itself: the owner's own once carried), the names
of the Free data folder's empty records (the hub client's lock files, which it keeps in Norvi's data folder too),
every lock and record each of Norvi's stores uses when the page asks it (found by tracing the asks: core setup's
status, the family ledger, onboarding, the local profile, the Gmail outgoing journal), and every name a first move's
start looks for at their top, whether anything stands there or not (`drafts.json` among them, and the names of what a
first move carries there); and above Norvi's
folders, every folder of the home on the way to what a start uses (~/.local, ~/.local/share, ~/.local/state,
~/.config...), HOME itself and the folder it lies in, and the folder of other programs' executables (~/.local/bin).

The kinds of entry put at a place: a link to the entry itself moved out (a second disk, a dotfiles manager); a link to
a text file of the owner's, to a JSON file of the owner's, to a folder of the owner's photos, and to a folder of the
owner's that bears the place's own name; links to what only looks like Norvi's: a file of the owner's bearing the
record's own name and shape (JSON with the record's members, as another identity or another program keeps it), a
folder of the owner's named as Norvi's folder is (`core`, `lite`, `gmail`...) holding files named as its records, and
the Free edition's own entry of the same name; a link to nothing (what stood there moved to a disk that is not
mounted); a FIFO; a FIFO with a link to nothing at each name a set-aside takes (NAME.aside, .moving, .copy, .broken);
a socket; a folder holding a file (at a folder: a folder of photos a person left in it); a file of the owner's in a
folder, and a file manager's hidden `.directory` in it (the folder made, holding only that, where the state has
none); another user's file (the file given to the administrator, its mode kept; at a folder: a file of the
administrator's left in it); another user's folder (the folder, with a folder of photos in it, as the administrator's
copy made with sudo leaves it: root's, folders 0755 and files 0644); a wrong mode (open to others; a folder made so
where the state has none); bytes in a record that must be empty (a lock file); Norvi's record cut in half (what was
whole kept, as a backup holds it); a file touched (the same bytes, new times); and a failing read (strace fails every
read and listing of the entry with EIO, until someone who can help mends the disk). Above Norvi's folders: links to
the folder itself moved out, or to nothing, and the folder made root's and shut to others (0700), what other programs
keep in it (their executables, 0755) as it was; HOME is reached through a link in a folder of root's, or given with a
trailing slash (a settings store given to root, so that root's command is told). What stood at a place a kind
replaces is kept outside the folders, as it was; a kind that takes a Free file from its place costs the mail that
needs it, counted before anything runs, until the owner puts it back. A place that is not there in a state is given
the kinds that make an entry there.

Norvi's states: no Free edition (Norvi set up, the owner's data in its stores: an account in the family ledger, their
onboarding and profile choices, a message prepared in the Gmail outgoing journal), a first move, a late move (a first
start the Free side stopped before the move began, core setup completed meanwhile), a move begun (the Free outgoing
journal busy at the first start: the move bound both editions' identities in its record and stopped, to go on at the
next start; made in each cell's own home, whose files the binding names), and after a finished move (the owner's data
added to what it carried). The Free places are crossed with the three states in which the move reads them; Norvi's
places and those above them with all five. The kinds that only look like Norvi's, the files left in Norvi's folders
and the FIFO with its aside names taken are put at Norvi's folders themselves and every place its stores use, and at
one place of each other role in each state; a move begun takes every kind at what its binding names (both identity
records and both editions' folders, its record) and one place of each role otherwise.

Each cell starts Norvi, asks every store as the page does, and does what each start and store tells, word for word:
the command of a start-up stop's line, of the page's note or of a store's refusal is run in bash as the owner (the
administrator's as root, "sudo" being root's already, and pasted first after the entry it names, and each folder on
its way, was swapped for a link: once to a root-only file or folder, once to a file or folder the owner shares, open
to others); "move it out" moves exactly what is named out of the folder; "remove it" removes it; "bring it back"
mounts the disk; "set VARIABLE to FOLDER" starts Norvi so; what is told to come back from a backup is put back from
where the kind took it; a folder of Norvi's told to be put back by hand is moved where the words say (or, where what
its set-aside link leads to is not what the kind took from there, the link moved out); a store's stray, named alone,
is moved out; words that ask for nothing but a new start are followed by a start. A store's refusal names
its entry and the command that mends it ("entry", "mend", and "mend_admin" where it is the administrator's), which the
page shows word for word: the command is run while Norvi runs and the stores are asked again in the same start, as the
page says ("then try again").

The property, judged as the cell runs (mends_property.py):
- after every told command (and each of root's pastes after a swap), nothing outside the entries the command names
  changed, anywhere in the home, the Free folders or root's folders: type, bytes, mode, owner, place. What a command
  names is its paths and the names it gives within the folder it pins; an entry of Norvi's (or, for a Free entry's
  telling, of the Free folders) with all it holds, and what it sets aside under a name of its own; a folder on the way
  to them, itself alone;
- a start changes nothing outside Norvi's own folders, but makes the folders on the way to them;
- the next start is no further from running than the one before: no stop at start-up where the one before ran, no
  stop for good where it had none, no store refusing that answered, nothing gone from what a store lists (there, or in
  the cell's state before its kind was put there, but what the kind itself took from a store's place).
Besides, a cell passes when, within a few starts, the move has ended, every store answers as it does in a home
nothing happened to, and the start after it is silent with every store answering anew, and:
- every mail item has moved once, or each one left behind lies in what a stop told the owner to move out saying that
  its mail stays behind; MOVED never counts an item that is not in place, nor leaves one behind that no stop named;
  a settings store is never left behind in a folder the owner was told to move out for something else in it;
- no start is silent while the Free edition's mail waits, and a finished move keeps every recovered item once;
- every file of the owner's (everything in the home but Norvi's own files, and what the kind put in Norvi's folders)
  holds its bytes where it was, or where a stop or a told command put it; no bytes of theirs are gone; nothing that
  lay outside Norvi's folders is moved into them by the owner's hands doing what a stop said;
- no start changes the Free folders, their times included; a mend followed is never told again the same; and a stop
  that asks for someone who can help comes only of a failing read.

Run with --sample for a fixed, varied part of the table (one cell of each kind at each role of place on each side,
the states taken in turn, and each state at each role); --only TEXT for the cells whose name holds TEXT (none selected
fails); with NORVI_SWEEP_TRACE set, every cell's account is printed, not only a failed one's. The cells need root (they
give entries to the administrator and run the administrator's commands): without it the test is skipped, and fails
under CI=true.

The table and the homes are made in mends_table.py, the kinds in mends_kinds.py, the stores' asks in mends_stores.py,
root's pastes after a swap in mends_root_swaps.py and the property in mends_property.py."""
import collections
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import traceback
import unittest

import migration_door_test as mig
import migration_sweep_door_test as sweep
from door_client import Door, cell_workers, needs_root, ordinary_user, rig_missing, test_jobs
from migration_door_test import APP_STATE, FAILED, LIST_RECOVERED, strace_works, tree_state
from mends_kinds import CellFailed, PlacedKind, regular_files
from mends_property import Property
from mends_root_swaps import paste_after_swaps
from mends_stores import STORE_ASKS, ask_all, refusal, told_of
from mends_table import DAMAGED, LEARNT, cell_name, cell_table, learn, sample, templates, under
from told_commands import SUDO_AS_ROOT, as_root

# Starts a cell may make before it must have ended (moved, or silent with nothing waiting).
ROUNDS = 8
# Seconds a start may take to answer, on a machine loaded several times over.
START_BOUND = 600
# Every read and listing of the entry, failed while the disk fails.
FAILING_CALLS = "read,pread64,readv,preadv,preadv2,getdents64"
# Where each store keeps what it lists, in Norvi's data folder.
STORE_DATA = {"core setup's status": "core/state.json", "the family ledger": "family.json",
              "onboarding": "onboarding-v1/preferences.json", "the local profile": "local-profile-v1/profile.json",
              "the Gmail outgoing journal": "gmail/outgoing-v1"}


# ---- the sentences --------------------------------------------------------------------------------------------------

# The commands the system tells: a told mend whose words end in one of these is run as it is.
COMMAND_WORDS = ("test", "mv", "rm", "rmdir", "chmod", "chown", "truncate", "cp", "mkdir", "ln", "touch", "sudo", "su",
                 "cd", "runuser")


# Where a stop line's mend begins: "To mend it: COMMAND", or "To mend it, as root (how a root shell is had): COMMAND"
# for the administrator's.
MEND = re.compile(r"\. To mend it(, as root \([^)]*\))?: ")
# Words that lead Norvi elsewhere: "set VARIABLE to ...".
SET_VARIABLE = re.compile(r"\bset (HOME|XDG_[A-Z]+_HOME) to ")
# A folder of Norvi's own that a set-aside link leads to, to put back by hand.
PUT_BACK = re.compile(r"put it back yourself: move (.+?) to (.+?), then start Norvi again")
LINK_OUT = re.compile(r"If it is not Norvi's, move the link (.+?) out of ")


# Faults the property finds that are known and not yet mended: a cell that fails so is printed with its reason and
# does not fail the sweep; any other failure does. Each names the cells by their names' form.
KNOWN_OPEN = [(re.compile(pattern), why) for pattern, why in [
    (r"^Norvi's data folder [^:]+: link to (itself moved out|nothing), (no Free edition|finished move)$",
     "a store's refusal sets aside a link that leads to what may be Norvi's own, or nowhere, and the store starts "
     "anew without what it held: it should tell the link in words (bring it back, or move it back) and stay refused"),
    (r"^Norvi's data folder (drafts\.json|route_forever\.json): another user's file, first move$",
     "the identity's stop is told again after root's command gave the file back"),
    (r"^Norvi's data folder (gmail|gmail/outgoing-v1|local-profile-v1|onboarding-v1): link to the owner's folder "
     r"named as Norvi's, holding its records' names, first move$",
     "told the same again after its command set the link aside"),
    (r"^Norvi's data folder gmail/outgoing-v1/\(the prepared message\)\.json: (damaged record, (no Free edition|"
     r"finished move)|another user's file, move under way)$",
     "the outgoing journal refuses a record it cannot read without naming the record"),
    (r"^Free data folder \(itself\): (FIFO|socket), move begun$",
     "once removed as told, a move begun ends in a stop for good"),
    (r"^Norvi's data folder notes\.txt: another user's folder, first move$",
     "the owner is told to move out a folder of another user's, which they cannot"),
]]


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


# ---- one cell --------------------------------------------------------------------------------------------------------

class Cell(PlacedKind):
    """One cell: its kind put at its place, then each start's and store's telling followed, and the end judged."""

    def __init__(self, cell, homes, user):
        super().__init__(cell, homes, user)
        self.template = homes["first move"]
        self.trace = []  # what each start told and what was done, for a failure's account
        self.moved_out = []  # (what the owner was told to move out, where it went, whether its mail was said to stay)
        self.removed = []  # what the owner was told to remove
        self.commands = []  # every command the owner or the administrator ran as told
        self.named = set()  # every entry a stop or a store named
        self.advice = ""  # the page's closing sentence being followed
        self.swapped = 0  # root's pastes made after a swap
        self.put_back_done = False
        self.hung_start = False
        self.last_refused = None  # the stores' last refusal followed
        self.retried = False  # whether the last start's stores answered only when asked again after a mend
        self.free_before = None  # the Free folders as the running start is to leave them
        self.mends_in_start = 0  # the stores' mends followed while Norvi ran
        self.prop = Property(self)  # the judgement of every told command and every start
        self.prop.baseline = LEARNT["baseline"].get(self.state)
        self.since = 0  # where in the trace what was done since the last start begins

    # A start, and what it tells.
    def door_start(self, mend=True):
        """One start answering app_state, the recovered mail's list and every store's first ask, the page having had
        the note of a finished move in view: (exit status, standard error, answers, the stores' answers). A start that
        stops is asked nothing more. Where the start tells nothing and a store refuses, its mend is run while Norvi
        runs, as the page says, and the stores are asked again in the same start ("then try again")."""
        h = self.h
        wrapper = h.wrapper
        if self.failing:
            # Only the calls failed stop the door (seccomp): the rest of its start runs at its own pace.
            wrapper = ("strace", "--seccomp-bpf", "-f", "-qq", "-o", os.devnull, "-P", self.failing,
                       "-e", "trace=" + FAILING_CALLS, "-e", "inject=%s:error=EIO" % FAILING_CALLS) + wrapper
        err_file = h.home + ".stderr"
        answers, stores = [], {}
        self.retried = False
        try:
            door = Door(mig.DOOR, env=self.env, home=h.home, wrapper=wrapper, stderr_file=err_file)
            # A start that never answers (a store that waits on what stands in its place, say) is ended, and fails.
            watchdog = threading.Timer(START_BOUND, self.hung, (door,))
            watchdog.start()
            try:
                for cmd, args in (APP_STATE, LIST_RECOVERED):
                    answers.append(door.call(cmd, args)[1])
                    if cmd == APP_STATE[0] and answers[-1][0] == "resolved":
                        told = answers[-1][1].get("migration")
                        if isinstance(told, dict) and told.get("outcome") == "MOVED":
                            door.call("app_state", {"moveSeen": told})
                stores = ask_all(door)
                self.prop.progressed(True, self.for_good(answers[0]), stores, self.done_since(),
                                     json.dumps(answers[0][1].get("migration"), sort_keys=True))
                while mend and answers[0][0] == "resolved" and answers[0][1].get("migration") is None and \
                        self.mended_in_start(stores):
                    stores = ask_all(door)
                    self.retried = True
                    self.prop.progressed(True, False, stores, self.done_since())
            except (RuntimeError, BrokenPipeError):
                pass  # the door ended: start-up stopped
            finally:
                # Waited for as it ends, under the watchdog: a door that does not end is killed by it.
                err = door.close(timeout=None)
                watchdog.cancel()
        finally:
            if os.path.exists(err_file):
                os.remove(err_file)
        if self.hung_start:
            raise CellFailed("a start did not answer within %d s: %s" % (START_BOUND, err))
        return door.proc.returncode, err, answers, stores

    def for_good(self, answer):
        """Whether app_state's answer tells a stop for good: one the owner cannot end (but a failing disk, which
        someone who can help mends)."""
        told = answer[1].get("migration") if answer[0] == "resolved" and isinstance(answer[1], dict) else None
        return isinstance(told, dict) and (told.get("recovery_required") is True or (
            told.get("outcome") == "STOPPED" and told.get("owner_can_fix") is False and not self.failing))

    def done_since(self):
        """What was done since the start before (None at the first start), for the judgement of the next."""
        done = [line if len(line) < 240 else line[:240] + "..." for line in self.trace[self.since:]
                if not line.startswith(("told ", "stopped: "))]
        self.since = len(self.trace)
        if not self.prop.starts:
            return None
        return "what was done after the start before (%s)" % ("; ".join(done) or "nothing")

    # Where the judgement looks.
    def home_of(self, path):
        """A path as a start or a command was told it (by HOME as the start was given it) as it lies in the home."""
        given = os.path.normpath(self.env["HOME"])
        path = os.path.normpath(path)
        return self.h.home + path[len(given):] if given != self.h.home and under(path, given) else path

    def norvi_tops(self):
        """Norvi's own folders, as the next start finds them: plainly, as the variables it is given lead there, and
        where the kind moved them out and linked them back (what the link leads to being Norvi's own)."""
        h, env = self.h, self.env
        homes = {}
        for variable, rel in (("XDG_DATA_HOME", ".local/share"), ("XDG_STATE_HOME", ".local/state"),
                              ("XDG_CACHE_HOME", ".cache")):
            homes[variable] = {os.path.join(h.home, rel)}
            if variable in env:
                homes[variable].add(self.home_of(env[variable]))
        tops = {h.lite, sweep.lite_state(h)}
        tops |= {os.path.join(d, mig.LITE) for d in homes["XDG_DATA_HOME"]}
        tops |= {os.path.join(d, "velko-norvi", "shared") for d in homes["XDG_DATA_HOME"]}
        tops |= {os.path.join(d, "velko-norvi", "lite") for d in homes["XDG_STATE_HOME"] | homes["XDG_CACHE_HOME"]}
        if self.kind == "link to itself moved out" and self.side != "free":
            tops |= {os.path.realpath(top) for top in tops}
        return sorted(tops)

    def free_tops(self):
        tops = {self.h.free, sweep.free_state(self.h)}
        if self.kind == "link to itself moved out" and self.side != "lite":
            tops |= {os.path.realpath(top) for top in tops}
        return sorted(tops)

    def stores_taken(self):
        """The stores whose data the kind itself took from its place (or damaged), which may list less than before
        it."""
        if self.side == "free" or self.kind in ("link to itself moved out", "link to nothing"):
            return set()
        taken = [src for src, _ in self.relocated] + ([self.path] if self.kind == DAMAGED else [])
        return {store for store, rel in STORE_DATA.items()
                if any(under(os.path.join(self.h.lite, rel), p) or under(p, os.path.join(self.h.lite, rel))
                       for p in taken)}

    def mended_in_start(self, stores):
        """A store's refusal in a start that told nothing, followed while Norvi runs: whether the stores are to be
        asked again. Not while the disk fails: someone who can help mends it, and Norvi starts again."""
        refused = self.store_refusals(stores)
        if not refused or self.failing:
            return False
        self.mends_in_start += 1
        if self.mends_in_start > ROUNDS:
            raise CellFailed("the stores refused still after %d mends" % ROUNDS)
        if refused == self.last_refused:
            raise CellFailed("a store told the same again after doing what it said")
        self.last_refused = refused
        self.free_unchanged("a start")
        self.follow_store(*refused[0])
        self.free_before = self.free_folders()  # what the mend did there is the mend's
        return True

    def free_folders(self):
        h = self.h
        return (tree_state(h.free) if os.path.isdir(h.free) else None,
                tree_state(sweep.free_state(h)) if os.path.isdir(sweep.free_state(h)) else None)

    def free_unchanged(self, what):
        if self.free_folders() != self.free_before:
            raise CellFailed("%s changed the Free folders" % what)

    def hung(self, door):
        self.hung_start = True
        door.proc.kill()

    def start(self, mend=True):
        """One start: (("line", the stop line) or ("page", what the page is told), the other answers, the stores'
        answers)."""
        self.free_before = self.free_folders()
        before = self.prop.look()
        rc, err, answers, stores = self.door_start(mend)
        self.free_unchanged("a start")
        self.prop.start_made(before)
        stops = [line for line in err.splitlines() if line.startswith(FAILED)]
        if rc != 0:
            if len(stops) != 1:
                raise CellFailed("a start ended (status %s) without one stop line: %r" % (rc, err))
            self.prop.progressed(False, False, {}, self.done_since(), stops[0] if len(stops) == 1 else err)
            self.trace.append("stopped: " + stops[0])
            return ("line", stops[0]), None, {}
        if stops or len(answers) != 2 or answers[0][0] != "resolved" or len(stores) != len(STORE_ASKS):
            raise CellFailed("a start that went on told a stop or did not answer: %r %r" % (answers, err))
        migration = answers[0][1].get("migration")
        self.trace.append("told " + json.dumps(migration, sort_keys=True))
        return ("page", migration), answers[1:], stores

    # What each sentence asks, done as the owner does it.
    def paste_as_root(self, command):
        """Root's paste of `command` into bash, as root has it (sudo being root's already)."""
        return as_root(command, SUDO_AS_ROOT)

    def run_told(self, command, administrator, named=None):
        """A told command run as the owner, or pasted by root: first after each swap the owner could make of what it
        names, which must leave root's own as it was, then as told."""
        self.commands.append(command)
        self.trace.append("ran%s: %s" % (" as root" if administrator else "", command))
        told_entry = self.home_of(named) if named else None
        if administrator:
            wrong, done = paste_after_swaps(
                self.h.home, named, command, self.user, self.as_owner, self.paste_as_root, self.prop.look,
                lambda before, after, what: self.prop.judge_command(command, told_entry, before, after, what),
                self.outside)
            self.swapped += done
            if wrong:
                raise CellFailed("; ".join(wrong))
            before = self.prop.look()
            out = self.paste_as_root(command)
            if out.returncode != 0:
                raise CellFailed("the administrator's command failed: %s: %s" % (command, out.stderr.strip()))
        else:
            before = self.prop.look()
            self.as_owner("env", "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + self.env["HOME"], "bash", "-c",
                          command)
        self.prop.command_followed(command, told_entry, before, administrator)

    def move_out(self, path, mail_said=False):
        where = self.aside("moved-out")
        self.trace.append("moved out: " + path)
        self.as_owner("mv", path, where)
        self.moved_out.append((path, where, mail_said))

    def replace_link(self, path):
        """The real file or folder put in the link's place: what the link leads to, but where the kind took the real
        one away and the link leads elsewhere (to something of the owner's), the link moved out and the real one put
        back; where the link leads nowhere, the other way the sentence offers: the link moved out (its mail said to
        stay behind) or removed."""
        target = os.path.join(os.path.dirname(path), os.readlink(path))
        real = [dst for src, dst in self.relocated if src == path and os.path.lexists(dst)]
        if real and os.path.realpath(path) != os.path.realpath(real[0]):
            self.move_out(path)
            self.put_back()
        elif os.path.lexists(target):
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
        # What the kind took to the disk lies on it, mounted: what is told to come back from a backup comes from there.
        self.relocated = [(src, where if dst == waiting else dst) for src, dst in self.relocated]
        self.unmounted = None

    def put_back(self):
        """What the kind took from the place put back, as from a backup: whatever stands there now moved out as it is
        first. False where the kind took nothing that waits to come back."""
        waiting = [dst for src, dst in self.relocated if src == self.path and os.path.lexists(dst)]
        if not waiting or self.put_back_done:
            return False
        self.put_back_done = True
        if os.path.lexists(self.path):
            try:
                self.move_out(self.path)
            except CellFailed as e:
                raise CellFailed("told nothing that ends the stop, and what stands in the place is not the owner's to "
                                 "move out: %s" % e)
        self.trace.append("put back from where the kind took it: " + self.path)
        self.as_owner("mv", "-T", waiting[0], self.path)
        self.moved_out.append((waiting[0], self.path, False))
        return True

    def set_variable(self, words):
        """"set VARIABLE to ...": to the folder the words name, or unset where they offer it."""
        found = SET_VARIABLE.search(words)
        variable, rest = found.group(1), words[found.end():].split(", then start Norvi again")[0]
        try:
            named = [w for w in shlex.split(rest.replace(", ", " ")) if w.startswith("/")]
        except ValueError:
            named = []
        if named:
            self.trace.append("set %s to %s" % (variable, named[0]))
            self.env[variable] = named[0]
        elif "or unset it" in rest and variable in self.env:
            self.trace.append("unset " + variable)
            del self.env[variable]
        else:
            raise CellFailed("told to set %s, with no folder named to set it to: %s" % (variable, words))

    def named_path(self, migration):
        entry = sweep.unescaped(migration["entry"])
        if entry.startswith("/"):
            return entry
        top = {"data": self.h.free, "state": sweep.free_state(self.h),
               "lite": migration.get("lite_folder") or self.h.lite}[migration.get("entry_folder", "data")]
        return os.path.join(top, entry)

    def line_entry(self, line):
        """The entry a stop line names, or None."""
        try:
            rest = line.split("): ", 1)[1]
            return shlex.split(rest[:MEND.search(rest).start()])[0]
        except (IndexError, ValueError):
            return None

    def follow_line(self, line):
        """A start-up stop's line: its command run, or its words done."""
        mend = MEND.search(line)
        if mend is None:
            raise CellFailed("a stop line without a mend: " + line)
        words, command = told_command(line[mend.end():])
        named = self.line_entry(line)
        if named:
            self.named.add(named)
        if command is not None:
            if self.failing:
                raise CellFailed("a failing read told with a command that changes what cannot be read: " + line)
            self.run_told(command, bool(mend.group(1)) or command.startswith("sudo ") or "administrator" in words
                          or "as root" in words, named)
            return True
        if "bring " in words and " back" in words and self.unmounted:
            self.mount()
            return True
        if "move it out" in words:
            self.move_out(named)
            return True
        back = PUT_BACK.search(words)
        if back:
            # Put back where it is what the kind took from that place; anything else is not Norvi's, as the owner
            # knows: the set-aside link moved out, as the words offer.
            src, dst = shlex.split(back.group(1))[0], shlex.split(back.group(2))[0]
            own = [there for place, there in self.relocated
                   if place == dst and os.path.lexists(there) and os.path.realpath(there) == os.path.realpath(src)]
            if own:
                self.trace.append("put back by hand: %s to %s" % (src, dst))
                self.as_owner("mv", "-T", src, dst)
                self.moved_out.append((src, dst, False))
            else:
                self.move_out(shlex.split(LINK_OUT.search(words).group(1))[0])
            return True
        if SET_VARIABLE.search(words):
            self.set_variable(words)
            return True
        if "from a backup" in words:
            return self.put_back()
        return False  # words that ask for nothing but a new start

    def follow_page(self, migration):
        """A stop the page tells the owner to end: its commands run (as root where the administrator is asked),
        then what its closing sentence asks."""
        lines = sweep.page_lines(migration)
        texts = [line["text"] for line in lines if "text" in line and not ({"entry", "count", "number", "bytes",
                                                                                "command"} & set(line))]
        commands = [line["command"] for line in lines if "command" in line]
        advice = texts[-1]
        path = self.named_path(migration) if migration.get("entry") else \
            self.home_of(migration["lock_file"]) if migration.get("lock_file") else self.h.free
        self.named.add(path)
        if self.failing:
            raise CellFailed("a failing read told as the owner's to mend: " + advice)
        action = sweep.ADVICE.get(advice)
        mail_said = advice in MAIL_STAYS
        self.advice = advice
        self.trace.append("did: " + advice)
        if commands:
            administrator = any("administrator" in text for text in texts)
            for command in commands:
                self.run_told(command, administrator, path)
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

    def store_refusals(self, stores):
        """The stores that refuse otherwise than in a home nothing happened to: [(store, code, answer)]."""
        return [(store, refusal(answer), answer) for store, answer in stores.items()
                if refusal(answer) is not None and refusal(answer) not in LEARNT["ordinary"].get(store, ())]

    def follow_store(self, store, code, answer):
        """A store's refusal, as the page shows it: the entry it names, and its command run word for word (as root
        where it is the administrator's). While the disk fails, it tells no command, and someone who can help mends
        the disk."""
        told = told_of(answer)
        if self.failing:
            if told and told[1]:
                raise CellFailed("a failing read told by %s with a command: %s" % (store, json.dumps(answer)))
            self.trace.append("%s refused: %s; the disk mended by someone who can help" % (store, json.dumps(answer)))
            self.failing = None
            return
        if told is None:
            raise CellFailed("%s refuses (%s) naming no entry: %s" % (store, code, json.dumps(answer)))
        entry, command, administrator = told
        if under(entry, self.env["HOME"]):  # told by HOME as the start was given it
            entry = self.h.home + entry[len(self.env["HOME"].rstrip("/")):]
        if not self.in_norvi(entry):
            raise CellFailed("%s refuses (%s) naming an entry outside Norvi's folders: %s" % (store, code,
                                                                                            json.dumps(answer)))
        if command is None and isinstance(answer[1], dict) and answer[1].get("entry_kind") == "stray":
            # Something of the owner's in a store's folder, named alone: moved out as the page says.
            self.trace.append("%s refused: %s" % (store, json.dumps(answer, sort_keys=True)))
            self.named.add(entry)
            self.move_out(entry)
            return
        if command is None:
            raise CellFailed("%s refuses (%s) with nothing that mends it: %s" % (store, code, json.dumps(answer)))
        self.trace.append("%s refused: %s" % (store, json.dumps(answer, sort_keys=True)))
        self.named.add(entry)
        self.run_told(command, administrator, entry)

    # The loop.
    def run(self):
        h = self.h
        before = regular_files(h.home)
        self.cause()
        self.protected = self.owner_files(before)
        self.groups = sweep.mail_groups(self.template) if self.state != "no Free edition" else []
        last = None
        moved = None  # once a start told MOVED: the items the recovered mail is to list (None: as it may)
        for _ in range(ROUNDS):
            (where, told), rest, stores = self.start()
            if moved is not None and told is not None:
                raise CellFailed("the start after the move told: %s" % json.dumps(told))
            if where == "page" and told is None:
                refused = self.store_refusals(stores)
                if not refused:
                    if moved is not None:
                        self.listed(rest, moved[0])
                        if self.retried:
                            continue  # the stores answered after a mend: a start of their own answers too
                    elif self.retried and self.waiting():
                        continue  # the move goes on at the start after the one whose store was mended
                    else:
                        self.silent(rest)
                    return self.judge()
                if refused == self.last_refused:
                    raise CellFailed("a store told the same again after doing what it said")
                self.last_refused = refused
                self.follow_store(*refused[0])
                continue
            if where == "page" and told.get("outcome") == "MOVED":
                moved = (self.moved(told, rest),)
                continue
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
                # A stop for good: only where what caused it can come back, and once it is back the move goes on.
                if not self.put_back():
                    raise CellFailed("a stop for good: %s" % json.dumps(told))
                continue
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
        if self.waiting():
            raise CellFailed("a start said nothing while %d mail items of the Free edition wait" % self.waiting())
        self.ended(rest)

    def moved(self, migration, rest):
        """A start that told MOVED: what it counts is in place and nothing is left behind unsaid. Answers what the
        recovered mail is to list at the next start, which is to be silent."""
        if self.moved_before():
            # The account of the finished move told again: nothing moves again, and the next start is silent.
            self.trace.append("the finished move told again")
            self.listed(rest, self.recovered_expected())
            return self.recovered_expected()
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
        settings = [rel for rel in sweep.REBOUND if rel in self.carried or (
            self.in_place("data", rel) and self.in_place("data", sweep.OWNER_RECORD))]
        if migration.get("settings") != len(settings):
            raise CellFailed("MOVED with %s settings, where %d are in place or were carried" % (
                migration.get("settings"), len(settings)))
        # A store of settings left behind in what the owner moved out, but for one that was itself what a stop named.
        free = self.h.free
        kept = [rel for rel in sweep.REBOUND if not self.in_place("data", rel) and ("data", rel) not in self.lost and
                rel not in self.carried and
                any(under(os.path.join(free, rel), out) and out != os.path.join(free, rel) for out, _, _ in
                    self.moved_out)]
        if kept:
            raise CellFailed("MOVED, with settings left behind in a folder the owner was told to move out: %s" % kept)
        receipt = self.h.read_receipt()
        if (receipt["status"], receipt["typed_mail"]["state"]) != ("COMPLETE", "IMPORTED"):
            raise CellFailed("MOVED, and the receipt says otherwise: %s" % receipt)
        self.listed(rest, items)
        self.trace.append("moved %d" % items)
        return items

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
        (where, again), after, stores = self.start(mend=False)
        if where != "page" or again is not None:
            raise CellFailed("the start after the end told: %s" % again)
        if self.store_refusals(stores):
            raise CellFailed("at the start after the end a store refuses: %s" % json.dumps(self.store_refusals(stores)))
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
        lay outside Norvi's folders is not moved into them: only the owner's own hands, doing what a stop said, move
        it. (What a told command or a start changes outside what it may is judged as it runs.)"""
        now = regular_files(self.h.home)
        where = collections.defaultdict(list)
        for path, (digest, _) in now.items():
            where[digest].append(path)
        had = collections.Counter(digest for digest, _ in self.protected.values())
        wrong, gone, taken = [], [], []
        words = self.named_by_commands() | self.named
        for path, (digest, mode) in sorted(self.protected.items()):
            if len(where[digest]) < had[digest]:
                gone.append(path)
            by_hand = any(under(path, out) for out, _, _ in self.moved_out) or path in self.removed
            named = by_hand or any(under(path, word) for word in words)
            if now.get(path, (None,))[0] == digest:
                continue
            if not named:
                wrong.append(path)
            elif not self.in_norvi(path) and all(self.in_norvi(p) for p in where[digest]):
                taken.append(path)
        if gone:
            raise CellFailed("the bytes of files of the owner's are gone from the home: %s" % gone)
        if wrong:
            raise CellFailed("files of the owner's changed or gone, though no stop named them to move: %s" % wrong)
        if taken:
            raise CellFailed("files of the owner's moved into Norvi's folders as a told mend: %s" % taken)

    def named_by_commands(self):
        """Every path a told command names."""
        named = set()
        for command in self.commands:
            try:
                named |= {word for word in shlex.split(command) if word.startswith("/")}
            except ValueError:
                pass
        return named

    def remove(self):
        subprocess.run(["chmod", "-R", "u+rwX", self.h.home], capture_output=True)
        self.h.remove()
        if self.roots:
            shutil.rmtree(self.roots, ignore_errors=True)


MAIL_STAYS = set()  # the page's sentences that say the mail in what the owner moves out stays behind


def run_cell(cell, homes, user):
    """(what went wrong, or None; how many of root's pastes were made after a swap)."""
    c = Cell(cell, homes, user)
    try:
        c.run()
    except CellFailed as e:
        return "%s\n  %s\n  %s" % (cell_name(cell), "\n  ".join(c.trace), e), c.swapped
    except Exception:
        return "%s\n  %s\n  %s" % (cell_name(cell), "\n  ".join(c.trace), traceback.format_exc()), c.swapped
    finally:
        c.remove()
    if os.environ.get("NORVI_SWEEP_TRACE"):
        print("%s\n  %s" % (cell_name(cell), "\n  ".join(c.trace)), file=sys.stderr, flush=True)
    return None, c.swapped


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
            learn(homes)
            cells = cell_table(homes)
            if self.sample_only:
                cells = sample(cells, homes)
            if self.only:
                cells = [c for c in cells if self.only in cell_name(c)]
            self.assertTrue(cells, "no cell of the table is selected")
            workers = cell_workers() if self.sample_only else test_jobs()
            failed, swapped = [], 0
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = [pool.submit(run_cell, c, homes, user) for c in cells]
                # Each failure as its cell ends, whole: a run cut short still shows what failed.
                for future in concurrent.futures.as_completed(futures):
                    failure, done = future.result()
                    swapped += done
                    if failure:
                        failed.append(failure)
                        print("FAIL " + failure, file=sys.stderr, flush=True)
            known = {f: why for f in failed for pattern, why in KNOWN_OPEN if pattern.match(f.split("\n", 1)[0])}
            for f, why in sorted(known.items()):
                print("KNOWN %s -- %s" % (f.split("\n", 1)[0], why), file=sys.stderr)
            print("\n%d cells, %d failed (%d of them known and open); root pasted %d commands after a swap" % (
                len(cells), len(failed), len(known), swapped), file=sys.stderr)
            unknown = [f for f in failed if f not in known]
            self.assertEqual(len(unknown), 0, "%d of %d cells failed" % (len(unknown), len(cells)))
            if any(c[3] in ("another user's file", "another user's folder") for c in cells):
                self.assertGreater(swapped, 0, "no command of root's was pasted after a swap")
        finally:
            sweep.PAGE_NOTES.close()
            for h in homes.values():
                subprocess.run(["chmod", "-R", "u+rwX", h.home], capture_output=True)
                h.remove()


if __name__ == "__main__":
    sweep.main(Mends)
