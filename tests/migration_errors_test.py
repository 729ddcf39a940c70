"""The migration with one system call failed, at every point of a start and with every error that call can meet.

For each call S that the move's failures reach (the durable calls the crash matrix kills at, writes into files, opens
that create and opens of what exists, reads of files, folder listings, lock requests, changes of mode and closes of
files, each of start-up's own and each of the records component it starts, "records:S"), N = 1, 2, ... up to the
number of S calls of an uninjected start, and each error E the call can meet (the table in tests/kill_point.c,
which `migration_step --errors` writes out), start-up's migration step (build/tests/migration_step) runs on a fresh
copy of a free installation with `--fail-at S:N:E`: its interposer makes the N-th S (of its start-up thread, or of
the records component's main thread, counted on across its runs) return -1 with E instead of making the call, once.
At each point:

- the failed start answers app_state (the step ends and writes what the page's first app_state gets of the move)
  and changes nothing in the Free folders; what it tells is the move MOVED (complete then and there, but for the
  done marker, which the receipt may leave to the next start), a stop the owner can end (owner_can_fix, naming an
  entry or the folder short of room), or that it goes on next time. Only a failure met before the move began
  (start-up's own steps before the move's first call on its lock file: the layout's folders, the hub client's
  identity and its locks; and the move's looks at the hub client's lock files in the lite data folder; at a first or
  a late move, told by the failed call's place among the calls that very start made, which every start with a
  failure writes) or, at a first move, before the move has a receipt (its first decisions), or the move's own lock
  or record the system would not let it read stops start-up: told in words (what is wrong, then the code in
  brackets), the receipt as it was, nothing carried (StoppedBeforeTheMove); so does the move's lock refused as held
  elsewhere (another start moving right now);
- the next start, the failure gone, ends MOVED and complete: every mail item there once, every record and store,
  the Free folders byte for byte as they were, no temporary of any store left, the move told as an uninjected
  start tells it, and the start after that tells nothing;
- kept: where the failed start said the move goes on next time, the fault stays (the same failed start on a home
  of its own, then starts with the same failure): each answers app_state and changes nothing in the Free folders,
  or, where the call it failed is one of start-up's own before the move began, stops start-up as a failed start may
  there; one that meets the failure the start before it told does not say it goes on next time, and within
  KEPT_STARTS starts one tells a stop or MOVED (complete).

An ordinary user's start walks its folders from "/" again where a folder of another user above the home (a shared
temporary folder, which changes whenever anyone makes or removes an entry in it) changed since it last looked: on a
busy machine it would open more folders at some moments, and a point at such an open would name a call another start
does not make. So the step sees the folders of other users as they were when it first looked at them
(tests/kill_point.h): its walks, and the calls the points name, are the same however busy the machine is (--churn runs
the matrix beside a program that makes and removes folders beside the homes, the counted start's calls twice alike).
Each point is aimed besides: one that is no open of a folder at which call it is among the counted start's calls of
its kind but the opens of folders, and an open of a folder at its folder once
the start has made as many calls but the opens of folders as the counted start had there (the same call whatever the
walks did before it); every start with a failure writes its places, the call it failed marked, and is judged by that
call itself: the first start from the fixture again as a failed start, one that never came to that call as a start
without the failure, a stop of start-up by the failed call's place among that start's own calls. A failed start that
failed another call than the one aimed at, or none, fails its point; the account of the run says how many landed.

    migration_errors_test.py DOOR MIGRATION_STEP FREE_INSTALLATION [--late] [--realistic]
                             [--sample | --in-turn | --every K | --stride K | --points S:N:E,...]
                             [--calls S,S,...] [--share I/K] [--at NAME,... [--every-error]] [--walks K]
                             [--churn]

Which points run: the uninjected start counted also writes where each call is made (`--places`: the file or folder it
concerns). A call whose place is the move's own (in the home: the Free folders, the lite ones, their state folders; or a
folder on the way to it) runs at every point with every error. The rest, the thousands of reads, listings, opens and
closes of the program's own resources (the records component's files, verified before and after each of its runs), of
its interpreter's library and of system files, alike from one to the next, run at every K-th point of each call
(--stride, default STRIDE), each call's errors taken in turn. The small installation runs so at a first move and, with
--late, at the move that comes after a stop (as migration_crash_test.py --late makes it); --realistic takes hundreds of
mail items and 200 records; --sample runs a fixed, varied handful of points: each call the start makes (the program's
and the records component's) at a point spread over its calls (over those at the move's places where it has some), its
errors taken in turn, so that every error of the table is met, and each kind of call the matrix did not reach first (a
read, a listing, an open of what exists, a lock, a mode, a close) with each of its errors, at the program's call of that
kind or the records component's; --in-turn every point once, each call's errors taken in turn from point to point (and
its points again where it has fewer than errors), so that each call meets each of its errors; --every K every K-th point
of each call, wherever it is made, each with every error; --share I/K, of the points selected taken call by call and
error by error, the I-th and every K-th after it (K runs, I = 0 .. K-1, make the whole, one after another or on several
machines); --at NAME,... every point of the calls at a file of one of those names, the errors in turn from point to
point (with --every-error, each error at every such point); --walks K K points spread over the move's own opens of
the folders on the way to the lite data folder (the data folder among them), after the move began, the errors in turn
(the walks start-up made just before cannot fail so but for the system's own reasons); --churn runs it all beside
another program that makes and removes folders in the folder above the homes, and counts the uninjected start twice,
its calls and their aims alike both times (an ordinary user's run: root's walks look at none of it); --points
S:N:E,... the points
named, as a failure is printed (the N-th S of the counted start, aimed as the run aims it; the N of a point holds for
homes under the same folder: the folders on the way to the home are opened call by call). The points
run side by side at a lower priority, one per job the test may run (door_client.test_jobs; the sample at most four),
in homes in the temporary folder the run names (TMPDIR), else on a memory file system when there is one. The end
prints the failed points grouped by what went wrong."""
import argparse
import collections
import concurrent.futures
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import cell_workers, needs_ordinary_user, test_jobs  # noqa: E402
from migration_door_test import FAILED  # noqa: E402
from migration_crash_test import (LITE, check_complete, env_of, expected_counts, expected_told,  # noqa: E402
                                  free_folders, make_template, owner_state, told_of)

# The starts a kept failure is followed through: each new failure it meets may go on next time, one met again may not.
# A start that meets another failure has gone further than the one before (the N-th call is then a later one), and
# a late move may take five starts so; eight leave room.
KEPT_STARTS = 8

# Away from the move's own places, every STRIDE-th point of a call runs: reads, listings, opens and closes of the
# program's resources, thousands a start, each like the one before.
STRIDE = 100

# The kinds of call the matrix reached first (the durable ones, writes, opens that create): the sample takes each at
# one point, the errors in turn. Every other kind it takes with each of its errors.
FIRST_REACHED = ("fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat",
                 "mkdir", "mkdirat", "write", "open", "openat")


# Beside a matrix run with --churn: another program that makes and removes folders in the folder above the homes,
# as another run making its homes there does, at moments of its own.
CHURN = """
import os, random, sys, tempfile, time
while True:
    made = tempfile.mkdtemp(prefix=sys.argv[2], dir=sys.argv[1])
    time.sleep(random.uniform(0, 0.02))
    os.rmdir(made)
    time.sleep(random.uniform(0, 0.02))
"""


def start_churn(folder):
    """Starts the program of CHURN in `folder`; answers a function that ends it and removes what it left there."""
    prefix = "norvi-churn-%d-" % os.getpid()
    churn = subprocess.Popen([sys.executable, "-c", CHURN, folder, prefix])

    def end():
        churn.kill()
        churn.wait()
        for name in os.listdir(folder):
            if name.startswith(prefix):
                shutil.rmtree(os.path.join(folder, name), ignore_errors=True)
    return end


def aimed_calls(places, order, probe):
    """A start's calls in order, each with how it is aimed (aims_of), its home and the random part of a temporary's
    name left out: what two starts on the same fixture must have alike for a point to name one call in both."""
    aims = aims_of(places, order)
    unnamed = lambda place: re.sub(r"[0-9a-f]{32}", "*", place.replace(probe, "HOME"))
    return [(point[0], ("on", unnamed(aims[point][1]), aims[point][2]) if isinstance(aims[point], tuple)
             else aims[point]) for point in sorted(places, key=order.get)]


def error_table(step):
    """Each call the interposer fails, with its errors, in the order the points are listed."""
    out = subprocess.run([step, "--errors"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def read_places(places_file):
    """The places a start wrote (`--places`): {(call, n): place}, their order, {(call, n): position}, and the call
    its fault met (the interposer writes it with a "!" before its name), None where it met none."""
    places, order, hit = {}, {}, None
    with open(places_file, encoding="utf-8", errors="surrogateescape") as f:
        for position, line in enumerate(f):
            call, n, place = line.rstrip("\n").split(" ", 2)
            if call.startswith("!"):
                call = call[1:]
                hit = (call, int(n))
            places[(call, int(n))] = place
            order[(call, int(n))] = position
    return places, order, hit


def count_points(step, home):
    """An uninjected start on `home`, counted: how many times it makes each call, the place of each
    ({(call, n): place}), their order (the places are written as the calls are made: {(call, n): position}) and what
    it told of the move."""
    counts_file, places_file = home + "-counts.json", home + "-places.txt"
    proc = subprocess.run([step, "--counts", counts_file, "--places", places_file], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env_of(home), timeout=600)
    assert proc.returncode == 0, proc.stderr
    with open(counts_file) as f:
        counts = json.load(f)
    places, order, _ = read_places(places_file)
    os.remove(counts_file)
    os.remove(places_file)
    assert len(places) == sum(counts.values()), ("places written", len(places), "calls counted", counts)
    return counts, places, order, told_of(proc.stdout)


def the_moves(place, home):
    """Whether a call's place (a path, or "FROM -> TO") is the move's own: in `home` or a folder on the way to it."""
    for path in place.split(" -> "):
        path = os.path.normpath(path) if path else ""
        if path and (path == home or path.startswith(home + "/") or (home + "/").startswith(path.rstrip("/") + "/")):
            return True
    return False


def of_a_folder(place):
    """Whether a call was an open of a folder (kill_point.h writes its place with a "/" at its end)."""
    return place.endswith("/")


def file_ordinals(places, order):
    """For each point ((call, n)) of a start's places that is no open of a folder, which of that start's CALLs but
    the opens of folders it was: {(call, n): k}."""
    ordinals, seen = {}, collections.Counter()
    for point in sorted(places, key=order.get):
        if not of_a_folder(places[point]):
            seen[point[0]] += 1
            ordinals[point] = seen[point[0]]
    return ordinals


def side_of(call):
    """Whose call it is: the records component's ("records:read") or the program's own."""
    return call.rpartition(":")[0]


def aims_of(places, order):
    """How each point of a start's places is aimed, the same call on any machine whatever walks the start made: a
    point that is no open of a folder by which of the start's CALLs but the opens of folders it is (an int, `--files`);
    an open of a folder by its place and how many calls of any kind but the opens of folders its side had made before
    it, ("on", place, k) (`--on`: the first open of that folder from there)."""
    aims = file_ordinals(places, order)
    made = collections.Counter()
    for point in sorted(places, key=order.get):
        if of_a_folder(places[point]):
            aims[point] = ("on", places[point], made[side_of(point[0])])
        else:
            made[side_of(point[0])] += 1
    return aims


def aimed_in(aim, probe, home):
    """An aim of the counted start on `probe` (aims_of) for a start on `home`."""
    return ("on", aim[1].replace(probe, home), aim[2]) if isinstance(aim, tuple) else aim


def start(step, home, fault=None, aim=None, met_by=None):
    """(exit status, standard error, what the start told of the move: a list of at most one account). `met_by`, for
    a start with a fault, receives what it did with the call it failed: (that call's place, whether it came before the
    move began, whether it is the call aimed at, the call and its number (call, n), how that call is aimed (aims_of)),
    None where it made no such call.

    How many calls a start makes would depend on the machine, where an ordinary user's start walks its folders from
    "/" again wherever a folder of another user above the home changed since it last looked, did the step not see
    those folders as it first saw them (tests/kill_point.h). The walks open folders only, and the aims hold besides:
    a fault with its `aim` (aims_of the counted start) fails
    the k-th CALL but the opens of folders (`--files`), or an open of a folder by its place once its side has made as
    many calls but the opens of folders as the counted start had there (`--on`), the same call whatever the walks did
    before it; and a start asked what it did with the call it failed writes its places with that call marked, so that
    it is judged by that call itself, and is known to have landed on the call aimed at or not."""
    argv = [step]
    places_file = home + "-places.txt"
    judged = fault is not None and met_by is not None
    if fault:
        call, n, error = fault
        if isinstance(aim, tuple):
            argv += ["--fail-at", "%s:%d:%s" % (call, aim[2], error), "--on", aim[1]]
        elif aim:
            argv += ["--fail-at", "%s:%d:%s" % (call, aim, error), "--files"]
        else:
            argv += ["--fail-at", "%s:%d:%s" % fault]
    if judged:
        argv += ["--places", places_file]
    try:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env_of(home),
                              timeout=600)
        met = None
        if judged:
            places, order, hit = read_places(places_file)
            if hit:
                # Where it landed: the call aimed at is the one of the start's own calls the aim names.
                named = aims_of(places, order).get(hit)
                landed = hit[0] == call and (named == aim if aim else hit[1] == n)
                met = (places[hit], hit in before_the_move(order, places, home), landed, hit, named)
            met_by.append(met)
    finally:
        if judged and os.path.exists(places_file):
            os.remove(places_file)
    return proc.returncode, proc.stderr, told_of(proc.stdout)


class Failed(Exception):
    """A point that went wrong: `cause` groups it with others, `detail` is its own."""

    def __init__(self, cause, detail=""):
        super().__init__(cause)
        self.cause = cause
        self.detail = detail


def receipt_of(home):
    """The move's receipt as bytes, None when there is none."""
    try:
        with open(os.path.join(home, ".local", "share", LITE, "migrated-from-free.json"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# The move's first call: on its lock file in the lite data folder, as it takes its lease.
LEASE = ".channel-migration-v1.lock"
# The hub client's lock files, which start-up takes and the move looks at before it works in a data folder.
HUB_LOCKS = (".device.lock", ".drafts.lock")

# A stop told in words: what is wrong in a sentence, then in brackets the code (or the hub client's own "LOCAL: ..."
# text) for whoever helps; never a bare code or the system's text first.
IN_WORDS = re.compile(r"[A-Z][a-z]*(?:'[a-z]+)?(?: [^ ()]+)+ \(([A-Z][A-Z0-9_]{2,})[:)]")


def before_the_move(order, places, home):
    """The points ((call, n)) a start on `home` made before the move began, by the places it wrote: start-up's own
    steps (the layout's folders, the hub client's identity and its locks) before the move's first call on its lock
    file (every call, in a start that made none), and the move's own looks at the hub client's lock files in the lite
    data folder (which it only opens and reads; a stop there that left the receipt as it was is one before the move
    wrote anything)."""
    lite = os.path.join(home, ".local", "share", LITE)
    lease = os.path.join(lite, LEASE)
    begins = min((order[point] for point, place in places.items() if lease in place.split(" -> ")), default=None)
    hub_locks = {os.path.join(lite, name) for name in HUB_LOCKS}
    looks = {point for point, place in places.items() if hub_locks & set(place.split(" -> "))}
    return {point for point, position in order.items() if begins is None or position < begins} | looks


def check_before_the_move(order, places, probe):
    """before_the_move of the uninjected start on `probe`, which must have begun the move and looked at the hub
    client's lock files."""
    lite = os.path.join(probe, ".local", "share", LITE)
    assert any(os.path.join(lite, LEASE) in place.split(" -> ") for place in places.values()), \
        "an uninjected start made no call on the move's lock file"
    hub_locks = {os.path.join(lite, name) for name in HUB_LOCKS}
    assert any(hub_locks & set(place.split(" -> ")) for place in places.values()), \
        "an uninjected start made no call on the hub client's lock files"
    return before_the_move(order, places, probe)


class StoppedBeforeTheMove(Exception):
    """Start-up stopped at a failure met before the move began (start-up's own steps before it: a failure of the
    layout or of the hub client stops start-up, told in words), or, at a first move, before it had a receipt (its
    first decisions), with nothing carried: going on would let what the owner makes meanwhile pass for a channel
    with data of its own, which is never moved into. `args[0]` says which, for the account of the run."""


def stop_line(err):
    """The line a start that stopped wrote, without its "failed to start" head; None where it wrote not one."""
    lines = [line for line in err.splitlines() if line.startswith(FAILED)]
    return lines[0].removeprefix(FAILED) if len(lines) == 1 else None


def answered(step, home, fault, which, stops=None, met_by=None, aim=None):
    """A start that must answer app_state: what it told (None for nothing). `stops`: the stops of start-up accepted,
    told in words with the receipt as it was, each by the call the start failed itself, which raise
    StoppedBeforeTheMove instead of failing the point: for a failed start ("failed"), one at a call before the move
    began, or at a first move before the move had a receipt, or over the move's lock held elsewhere or its own lock
    or record it could not read; for a later start with the failure kept ("kept"), one at a call before the move
    began, as a failed start may stop there. `met_by`, where given, receives what the start did with the call it
    failed (start). `aim`: the call the fault is aimed at (start)."""
    receipt = receipt_of(home)
    met_by = [] if met_by is None else met_by
    rc, err, told = start(step, home, fault, aim, met_by)
    met = met_by[-1] if fault else None
    if rc == 0:
        return told[0] if told else None
    line = stop_line(err)
    words = line is not None and IN_WORDS.match(line)
    untouched = receipt_of(home) == receipt
    if stops is not None and words and untouched:
        if met is not None and met[1]:
            raise StoppedBeforeTheMove("start-up stopped before the move began")
    if stops == "failed" and words and untouched:
        # The move's lock refused as held elsewhere (a lock request failed with EWOULDBLOCK): another start is
        # moving right now, and start-up stops until it has; at a late move too, the receipt as it was.
        if met is not None and kind_of_call(fault[0]) == "flock" and fault[2] == "EWOULDBLOCK" and \
                words.group(1) == "TWIN_MIGRATION_BUSY":
            raise StoppedBeforeTheMove("start-up stopped: the move's lock held elsewhere")
        if receipt is None:
            raise StoppedBeforeTheMove("start-up stopped before the move had a receipt")
        # The move's own lock or record that the system would not let it open or read (and, for the record, no copy
        # that reads): until it has read its record the move can record nothing, so start-up stops, told in words.
        if words.group(1) in ("TWIN_MIGRATION_LEASE_UNREADABLE", "TWIN_MIGRATION_JOURNAL_UNREADABLE"):
            raise StoppedBeforeTheMove("start-up stopped: the move's own lock or record could not be read")
    # The code groups alike stops; the rest of the line (paths, numbers) is the point's own. A stop that left the
    # receipt as it was (at a late move, the earlier stop's) is grouped apart from one after the move wrote it, and
    # a stop not told in words apart from both.
    if line is None:
        shown, code = (err.strip().splitlines() or ["exit status %d" % rc])[-1], "no stop line"
    else:
        shown, code = line, words.group(1) if words else "not in words"
    if fault:
        shown += " -- the call it failed: %s" % (met[0] if met else "none, the start made fewer")
    raise Failed("%s: start-up stopped%s: %s" % (which, ", the receipt as it was" if untouched else "", code), shown)


def kind_of(told):
    """What a told account asks of the owner, for grouping: its outcome, reason and whether an entry is named."""
    if told is None:
        return "nothing"
    parts = [str(told.get("outcome"))]
    if told.get("outcome") != "MOVED":
        parts.append(str(told.get("reason")))
        parts.append("entry named" if told.get("entry") else "no entry")
    return " ".join(parts)


def told_fits(told, which, fault):
    """The failed start's account: MOVED, a stop the owner can end, or that the move goes on next time. A lock that
    another process held at that moment (a lock request failed with EWOULDBLOCK) may be told as the Free edition
    busy, which the owner ends by closing it."""
    if told is None:
        raise Failed("%s told nothing of the move" % which)
    outcome = told.get("outcome")
    if outcome in ("MOVED", "UNFINISHED"):
        return
    if outcome == "STOPPED" and told.get("owner_can_fix") is True and (told.get("entry") or told.get("space_folder")):
        return
    if (outcome == "STOPPED" and told.get("owner_can_fix") is True and told.get("reason") == "MAIL_TRANSFER_SOURCE_BUSY"
            and kind_of_call(fault[0]) == "flock" and fault[2] == "EWOULDBLOCK"):
        return
    raise Failed("%s told a stop the owner cannot end: %s" % (which, kind_of(told)), json.dumps(told, sort_keys=True))


def checked(what, check, *args):
    """Runs one of the crash matrix's checks; its failure's first words group it."""
    try:
        check(*args)
    except (AssertionError, OSError, KeyError, ValueError) as e:
        first = e.args[0] if e.args else e
        head = repr(first) if isinstance(first, tuple) else str(first).split(":")[0]
        raise Failed("%s: %s" % (what, head[:120]), str(e)) from None


def missed(point, aim, place, met):
    """What a failed start that failed another call than the one aimed at did, in a line: the call aimed at, by the
    count it was aimed at, and the one it failed, by its own (met, start); the place once where both are one."""
    call, n, _ = point

    def counted(aimed, which, at, number):
        if isinstance(aimed, tuple):
            return "the first %s of %s once %d calls but the opens of folders were made" % (which, at, aimed[2])
        if aimed:
            return "the %s %s but the opens of folders (%s)" % (ordinal(aimed), which, at)
        return "the %s %s (%s)" % (ordinal(number), which, at)
    aimed = counted(aim, call, place, n)
    if met is None:
        return "aimed at %s, failed no call: the start made fewer" % aimed
    failed_place, _, _, (failed_call, failed_n), named = met
    if isinstance(aim, tuple) and isinstance(named, tuple) and failed_call == call and failed_place == place:
        return "aimed at %s, failed the one once %d were made" % (aimed, named[2])
    return "aimed at %s, failed %s" % (aimed, counted(named if aim else None, failed_call, failed_place, failed_n))


def ordinal(n):
    return "%d%s" % (n, "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th"))


def one_point(ground, point, told, met):
    """Runs one point: None when all is well, else its Failed. `told` receives what the failed start and the start
    failed again told (kind_of), for the account of the run; `met`, what the failed start did with the call it failed
    (start): whether it landed on the call aimed at."""
    step, template, top, expect, told_in, late, counted, aims, probe = ground
    call, n, error = point
    aim = aims.get((call, n))
    fault = (call, n, error)
    home = os.path.join(top, "run-%s-%d-%s" % (call.replace(":", "-"), n, error))
    kept = home + "-kept"
    expect_told = told_in(home)
    shutil.copytree(template, home, symlinks=True)
    try:
        free_before = free_folders(home)
        owner_before = owner_state(home) if late else None
        # The failed start.
        stopped_before = False
        failed_at = []
        try:
            first = answered(step, home, fault, "the failed start", "failed", failed_at, aimed_in(aim, probe, home))
            told.append(kind_of(first))
        except StoppedBeforeTheMove as stopped:
            stopped_before = True
            # Nothing told: the next start, the failure gone, must move everything.
            first = {"outcome": "STOPPED BEFORE THE MOVE"}
            told.append(stopped.args[0])
        # Whether the failed start failed the call aimed at: a point that landed elsewhere, or on no call, tested
        # something else than its point, and counts against the run.
        if failed_at:
            met.append(failed_at[0])
            if failed_at[0] is None or not failed_at[0][2]:
                raise Failed("the failed start failed another call than the one aimed at",
                             missed(point, aim, counted.get((call, n), "?").replace(probe, home), failed_at[0]))
        if free_folders(home) != free_before:
            raise Failed("the failed start changed the Free folders")
        if not stopped_before:
            told_fits(first, "the failed start", fault)
        if first["outcome"] == "MOVED":
            checked("MOVED told, the move not complete", check_complete, home, free_before, expect, owner_before,
                    True)
            if first != expect_told:
                raise Failed("MOVED told otherwise", "told %s, not %s" % (first, expect_told))
        # The next start, the failure gone, finishes.
        nxt = answered(step, home, None, "the next start")
        if nxt is None and first["outcome"] != "MOVED":
            raise Failed("the next start told nothing")
        if nxt is not None and nxt != expect_told:
            raise Failed("the next start told %s" % kind_of(nxt), json.dumps(nxt, sort_keys=True))
        checked("the next start did not complete the move", check_complete, home, free_before, expect, owner_before)
        later = answered(step, home, None, "the start after")
        if later is not None:
            raise Failed("the move told again", json.dumps(later, sort_keys=True))
        if first["outcome"] != "UNFINISHED":
            return None
        # Where it said the move goes on next time, the fault kept: every start fails its N-th call again. A start
        # that meets the failure the start before it told is told a stop, never "goes on next time" again; the
        # N-th call of a later start may be another call (the move has gone further), which is another failure and
        # may go on next time, but the starts end in a stop or the move complete within a few. A home of its own
        # goes through the same failed start first (a copy of the home would be another folder to the move's pins).
        # Each start is judged by the call it failed itself: the first, again from the fixture, as a failed start
        # (its N-th call may be another than the first's: the walks a start makes depend on the machine, see start),
        # the later ones by the call they failed, one of start-up's own before the move began stopping start-up as a
        # failed start may there; one that failed no call is a start without the failure, which finishes the move.
        shutil.copytree(template, kept, symlinks=True)
        kept_before = free_folders(kept)
        before = None
        met_kept = []
        for start_number in range(1, KEPT_STARTS + 1):
            which = "start %d with the failure kept" % start_number if start_number > 1 else \
                "the failed start, again from the fixture"
            try:
                again = answered(step, kept, fault, which, "failed" if start_number == 1 else "kept", None,
                                 aimed_in(aim, probe, kept))
            except StoppedBeforeTheMove as stopped:
                told.append(stopped.args[0])
                return None
            if start_number > 1:
                told.append(kind_of(again))
            if free_folders(kept) != kept_before:
                raise Failed("%s changed the Free folders" % which)
            if again is None:
                raise Failed("%s told nothing" % which)
            if start_number == 1:
                told_fits(again, which, fault)
            if again.get("outcome") == "MOVED":
                if again != told_in(kept):
                    raise Failed("a start with the failure kept told MOVED otherwise", json.dumps(again, sort_keys=True))
                checked("a start with the failure kept told MOVED, the move not complete", check_complete, kept,
                        kept_before, expect, owner_before, True)
                return None
            if again.get("outcome") == "STOPPED":
                return None
            if before is not None and \
                    (again.get("reason"), again.get("entry")) == (before.get("reason"), before.get("entry")):
                raise Failed("a start meeting the failure the start before told said it goes on next time",
                             json.dumps(again, sort_keys=True))
            before = again
            met_kept.append(again)
        raise Failed("%d starts with the failure kept each said the move goes on next time" % KEPT_STARTS,
                     "; ".join("%s %s" % (m.get("reason"), m.get("entry")) for m in met_kept))
    except Failed as failed:
        return failed
    finally:
        for path in (home, kept):
            subprocess.run(["chmod", "-R", "u+rwX", path], capture_output=True)
            shutil.rmtree(path, ignore_errors=True)


def all_points(counts, errors, calls, every):
    return [(call, n, error) for call in calls for n in range(1, counts[call] + 1, every) for error in errors[call]]


def planned_points(counts, errors, calls, moves, stride):
    """Every point at the move's places (`moves`: the set of them, (call, n)) with every error; of each call's other
    points every `stride`-th, from its first, its errors taken in turn."""
    plan = []
    for call in calls:
        elsewhere = 0
        for n in range(1, counts[call] + 1):
            if (call, n) in moves:
                plan += [(call, n, error) for error in errors[call]]
                continue
            if elsewhere % stride == 0:
                plan.append((call, n, errors[call][(elsewhere // stride) % len(errors[call])]))
            elsewhere += 1
    return plan


def points_in_turn(counts, errors, calls):
    """Every point of each call, with the call's errors taken in turn; a call with fewer points than errors has its
    points taken again until each of its errors is met."""
    plan = []
    for call in calls:
        if counts[call]:
            plan += [(call, k % counts[call] + 1, errors[call][k % len(errors[call])])
                     for k in range(max(counts[call], len(errors[call])))]
    return plan


def points_at(places, errors, calls, names, every_error=False):
    """Every point of each call whose place is a file of one of `names` (its last component), the call's errors taken
    in turn from point to point, or each of them at every point."""
    plan = []
    for call in calls:
        mine = sorted(n for (c, n), place in places.items()
                      if c == call and os.path.basename(os.path.normpath(place.split(" -> ")[-1])) in names)
        if every_error:
            plan += [(call, n, error) for n in mine for error in errors[call]]
        else:
            plan += [(call, n, errors[call][k % len(errors[call])]) for k, n in enumerate(mine)]
    return plan


def points_on_the_way(places, errors, before_move, probe, wanted):
    """`wanted` of the move's own opens of a folder on the way to the lite data folder (or of the folder itself),
    after the move began, spread evenly over them, the errors taken in turn."""
    lite = os.path.join(probe, ".local", "share", LITE)
    on_the_way = lambda place: place == "/" or (lite + "/").startswith(place.rstrip("/") + "/")
    mine = sorted(n for (c, n), place in places.items()
                  if c == "openat_existing" and (c, n) not in before_move and on_the_way(os.path.normpath(place)))
    assert mine, "the move opened no folder on the way to its data folder"
    picked = sorted({mine[(k * len(mine)) // wanted] for k in range(min(wanted, len(mine)))})
    return [("openat_existing", n, errors["openat_existing"][k % len(errors["openat_existing"])])
            for k, n in enumerate(picked)]


def kind_of_call(call):
    """A call's kind: the records component's "records:read" is a read as the program's own "read" is."""
    return call.rpartition(":")[2]


def sample_points(counts, errors, calls, moves):
    """Each call the start makes once (the program's and the records component's), at a point spread over its calls
    (over those at the move's places, `moves`, where it has some), its errors taken in turn; then, for each kind of
    call the matrix did not reach first, a point for each of its errors that neither side's call of that kind has
    met; then a point for each error no call has met yet."""
    made = [call for call in calls if counts[call] > 0]
    points = []
    met = set()
    met_by_kind = collections.defaultdict(set)

    def spread(call, k):
        mine = [n for n in range(1, counts[call] + 1) if (call, n) in moves] or list(range(1, counts[call] + 1))
        return mine[k % len(mine)]

    def take(call, k, error):
        points.append((call, spread(call, k), error))
        met.add(error)
        met_by_kind[kind_of_call(call)].add(error)

    for i, call in enumerate(made):
        seen = met if kind_of_call(call) in FIRST_REACHED else met_by_kind[kind_of_call(call)]
        fresh = [e for e in errors[call] if e not in seen] or errors[call]
        take(call, i * 37 + 11, fresh[i % len(fresh)])
    for j, call in enumerate(c for c in made if kind_of_call(c) not in FIRST_REACHED):
        for k, error in enumerate(errors[call]):
            if error not in met_by_kind[kind_of_call(call)]:
                take(call, j * 29 + k * 13 + 7, error)
    wanted = [e for call in made for e in errors[call]]
    for j, error in enumerate(e for e in dict.fromkeys(wanted) if e not in met):
        call = [c for c in made if error in errors[c]][j % len([c for c in made if error in errors[c]])]
        take(call, j * 53 + 5, error)
    return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("door")
    parser.add_argument("step")
    parser.add_argument("fixture")
    parser.add_argument("--realistic", action="store_true")
    parser.add_argument("--late", action="store_true")
    parser.add_argument("--sample", action="store_true")
    parser.add_argument("--in-turn", action="store_true")
    parser.add_argument("--every", type=int, default=None)
    parser.add_argument("--stride", type=int, default=STRIDE)
    parser.add_argument("--calls", default=None)
    parser.add_argument("--share", default=None)
    parser.add_argument("--points", default=None)
    parser.add_argument("--at", default=None)
    parser.add_argument("--every-error", action="store_true")
    parser.add_argument("--walks", type=int, default=None)
    parser.add_argument("--churn", action="store_true")
    args = parser.parse_args()
    if args.churn:
        # Only an ordinary user's walks look at whether a folder of another user changed (root's are all its own).
        try:
            needs_ordinary_user("a folder of another user above the homes changes only an ordinary user's walks")
        except unittest.SkipTest as e:
            print("skipped: %s" % e)
            return 0
    errors = error_table(args.step)
    calls = args.calls.split(",") if args.calls else list(errors)
    unknown = [call for call in calls if call not in errors]
    if unknown:
        sys.exit("calls the interposer does not know: %s" % unknown)
    began = time.monotonic()
    try:
        top, template = make_template(args.fixture, args.realistic, (args.door, args.step) if args.late else None)
    except unittest.SkipTest as e:  # no module host in this build, so core setup cannot complete (a failure under CI)
        print("skipped: %s" % e)
        return 0
    failures = []
    end_churn = start_churn(os.path.dirname(top)) if args.churn else None
    try:
        probe = os.path.join(top, "count")
        shutil.copytree(template, probe, symlinks=True)
        counts, places, order, told = count_points(args.step, probe)
        if args.churn:
            # Counted again while the folder above the homes changes: the same calls, aimed alike.
            again = os.path.join(top, "count-again")
            shutil.copytree(template, again, symlinks=True)
            _, places_again, order_again, _ = count_points(args.step, again)
            shutil.rmtree(again)
            first, second = aimed_calls(places, order, probe), aimed_calls(places_again, order_again, again)
            if first != second:
                at = next((i for i, pair in enumerate(zip(first, second)) if pair[0] != pair[1]), min(len(first),
                                                                                                     len(second)))
                print("FAIL the calls of a start changed with what another program did in %s: %d calls, then %d;"
                      " the first that differs, the %s: %s, then %s" % (
                          os.path.dirname(top), len(first), len(second), ordinal(at + 1),
                          first[at] if at < len(first) else "none", second[at] if at < len(second) else "none"),
                      flush=True)
                return 1
        moves = {point for point, place in places.items() if the_moves(place, probe)}
        before_move = check_before_the_move(order, places, probe)
        expect = expected_counts(probe)
        shutil.rmtree(probe)
        # The account a home's finished move is told by (a late move names the home's Free folders).
        told_in = lambda home: expected_told(expect, args.late, home)
        assert told == [told_in(probe)], ("an uninjected start told", told)
        if args.points:
            # Points named as the failed ones are printed (CALL:N:ERRNO, the call's name may hold a colon).
            plan = [(call, int(n), error) for call, n, error in (p.rsplit(":", 2) for p in args.points.split(","))]
            assert all(call in errors and error in errors[call] for call, _, error in plan), "an unknown point"
        elif args.at:
            plan = points_at(places, errors, calls, set(args.at.split(",")), args.every_error)
        elif args.walks:
            plan = points_on_the_way(places, errors, before_move, probe, args.walks)
        elif args.sample:
            plan = sample_points(counts, errors, calls, moves)
        elif args.in_turn:
            plan = points_in_turn(counts, errors, calls)
        elif args.every:
            plan = all_points(counts, errors, calls, args.every)
        else:
            plan = planned_points(counts, errors, calls, moves, args.stride)
        if args.share:
            # One share of the plan: taken call by call and error by error, its I-th point and every K-th after it,
            # so that each share meets each error of each call at points spread over the start, and K runs make the
            # whole.
            i, k = (int(x) for x in args.share.split("/"))
            plan = sorted(plan, key=lambda p: (calls.index(p[0]), errors[p[0]].index(p[2]), p[1]))[i::k]
        assert plan, "no point selected"
        for call in calls:
            mine = [p for p in plan if p[0] == call]
            at_moves = sum(1 for n in range(1, counts[call] + 1) if (call, n) in moves)
            print("%s: %d calls, %d at the move's places, %d points (%s)" % (
                call, counts[call], at_moves, len(mine), ", ".join(errors[call])), flush=True)
        # The latest points first, so that the last round is short.
        plan.sort(key=lambda point: -point[1] / counts[point[0]])
        # Each point aimed at its call whatever walks a start makes (start).
        aims = aims_of(places, order)
        ground = (args.step, template, top, expect, told_in, args.late, places, aims, probe)
        # The sample runs beside the other door tests, with at most four.
        os.nice(10)
        with concurrent.futures.ThreadPoolExecutor(cell_workers() if args.sample else test_jobs()) as pool:
            told = {point: [] for point in plan}
            met = {point: [] for point in plan}
            for point, failed in zip(plan, pool.map(lambda point: one_point(ground, point, told[point], met[point]),
                                                    plan)):
                if failed:
                    failures.append((point, failed))
                    print("FAIL %s:%d:%s (%s): %s%s" % (*point, places.get(point[:2], "?"), failed.cause,
                                                        " -- " + failed.detail if failed.detail else ""), flush=True)
    finally:
        if end_churn:
            end_churn()
        shutil.rmtree(top, ignore_errors=True)
    print("what the failed start told, then the start failed again:")
    for pair, count in sorted(collections.Counter(" / ".join(t) for t in told.values() if t).items(),
                              key=lambda item: -item[1]):
        print("%5d  %s" % (count, pair))
    # How many points landed: their failed start failed the call aimed at (judged by the call it failed, start); a
    # point that landed elsewhere is among the failures.
    reached = [m[0] for m in met.values() if m]
    landed = sum(1 for m in reached if m and m[2])
    print("%d of %d points landed on the call aimed at (%d failed another call, %d none), as %s" % (
        landed, len(reached), sum(1 for m in reached if m and not m[2]), sum(1 for m in reached if m is None),
        "root" if os.geteuid() == 0 else "user %s" % pwd.getpwuid(os.geteuid()).pw_name))
    causes = collections.Counter(failed.cause for _, failed in failures)
    for cause, count in causes.most_common():
        calls_of = collections.Counter(point[0] for point, failed in failures if failed.cause == cause)
        print("%5d  %s  [%s]" % (count, cause, ", ".join("%s %d" % c for c in sorted(calls_of.items()))))
    print("%d points, %d failures, %.0f s" % (len(plan), len(failures), time.monotonic() - began))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
