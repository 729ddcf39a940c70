"""The migration killed at every durable system call of a start, then started again.

For each durable call S (fsync, fdatasync, rename, renameat, renameat2, link, linkat, unlink, unlinkat, mkdir,
mkdirat) and N = 1, 2, ... up to the number of S calls of an uninjected start, start-up's migration step
(build/tests/migration_step: the program's own steps up to the migration's end, without a window) runs on a fresh
copy of a free installation with `--kill-at S:N`: its own interposer (tests/kill_point.c) kills it with SIGKILL on
entry to the N-th S of its start-up thread, as `strace -e inject=S:signal=KILL:when=N` without -f would, but
without stopping the program at each of its system calls. The step ends as the page's first app_state would
have it: it writes what that answer tells of the migration, then records a finished move as told, so the record's
durable calls are points too. Every point must kill. After each kill: no records component is left running, the
next start, uninjected, ends "COMPLETE" with every mail item, record and store in place (each mail item once), the
marker equal to the receipt, the free side byte for byte as it was, and no temporary of any store left; and the move is told exactly once: the killed start and the
next one tell the same account of it, with the counts and kept names of an uninjected start, at least once (a
start killed after its answer but before its record tells it again, which the page takes for told), and the start
after those tells nothing. One uninjected start, counted by the interposer (`--counts`), gives the points, what a
complete move holds and how it is told. For the small
installation its counts must equal `strace -c`'s for the same start (the interposer sees every call strace
sees), and one clean start of the whole program (the test door) must move the same.

    migration_crash_test.py DOOR MIGRATION_STEP FREE_INSTALLATION [--realistic] [--restored | --late] [--every K]
                            [--calls S,S,...]

The small installation (one of each store, 3 mail items, 2 records) is killed at every point; --realistic takes
hundreds of mail items and 200 records, at every K-th point (default 1: every point). With --restored the start
killed is the one after a finished move whose data home was restored from a backup (copied away and back as cp -r
does: new inodes and times, the same bytes): the start that re-binds what the restore moved, after which the
next start must also have every pin naming the folder there now and the recovered mail not held; the move, told
before the backup was made, is told by none of them. --late kills the
move that comes after a stop: the first start found the free data folder unreadable, and at that start (the test
door) the owner completed core setup and set a preference of their own, then put a file of their own in the lite
data folder and one in the lite state folder; the folder mended, the killed start is the late move, and the next
start must finish it with the owner's preference and files kept as they were, named in the receipt, and nothing
moved aside. The points run side by side,
one per job the test may run (door_client.test_jobs). The homes live in the temporary folder the run names (TMPDIR),
else on a memory file system when /dev/shm is one: a kill leaves the page cache as it was, so a disk's fsync adds time
and nothing the matrix checks."""
import argparse
import concurrent.futures
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import Door, complete_core, test_jobs, under_ci  # noqa: E402
from migration_door_test import FREE, LITE, tree_state, write_private  # noqa: E402

CALLS = ["fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir",
         "mkdirat"]


# The memory file system a matrix keeps its homes on where the run names no temporary folder.
MEMORY = "/dev/shm"


def scratch_parent():
    """Where the homes of a matrix live: the run's temporary folder where the run names one (TMPDIR: the run keeps to
    the places it was given), else /dev/shm when it is a memory file system with room to spare, else the usual
    temporary folder. None stands for the temporary folder, as tempfile takes it."""
    if os.environ.get("TMPDIR"):
        return None
    try:
        with open("/proc/mounts") as f:
            memory = any(line.split()[1:3] == [MEMORY, "tmpfs"] for line in f)
        room = os.statvfs(MEMORY)
        if memory and room.f_bavail * room.f_frsize >= 1 << 30 and os.access(MEMORY, os.W_OK):
            # By its path with no link, as the temporary folder is taken (door_client).
            return os.path.realpath(MEMORY)
    except OSError:
        pass
    return None


# What the owner has in the lite channel before a late move, relative to the home: kept as it is by the move.
OWNER_FILES = {
    os.path.join(".local", "share", LITE, "notes.txt"): b"the owner's own notes",
    os.path.join(".local", "state", "velko-norvi", "lite", "window.json"): b'{"lite":1}',
}
LATE_KEPT = {"kept": ["notes.txt", "onboarding-v1/preferences.json"], "kept_state": ["window.json"]}


def stop_then_set_up(door_program, step, home):
    """The late move's ground: a first start stopped by an unreadable free data folder, then a start of the whole
    program (the test door) at which the owner completes core setup and saves a preference of their own, then the
    owner's own files; the free folder mended last."""
    free = os.path.join(home, ".local", "share", FREE)
    os.chmod(free, 0)
    rc, err, _ = start(step, home)
    assert rc == 0, err
    door = Door(door_program, env={"HOME": home}, home=home)
    try:
        complete_core(door)
        _, (kind, saved) = door.call("norvi_onboarding", {"request": {
            "op": "save", "expected_generation": 0, "phase": "you", "sub": "main",
            "preferences": {"norvi_name": "Oslo"}}})
        assert kind == "resolved" and saved.get("ok") is True, saved
    finally:
        door.close(timeout=120)
    for name, data in OWNER_FILES.items():
        write_private(os.path.join(home, name), data)
    os.chmod(free, 0o700)
    with open(os.path.join(home, ".local", "share", LITE, "migrated-from-free.json")) as f:
        assert json.load(f)["recovery_reason"] == "SOURCE_CHANNEL_UNREADABLE", "the first start was not stopped"


def make_template(fixture, realistic, late=None):
    """`late`: (door, step) to make the ground of a late move."""
    top = tempfile.mkdtemp(prefix="norvi-crash-template-", dir=scratch_parent())
    home = os.path.join(top, "home")
    share = os.path.join(home, ".local", "share")
    os.makedirs(share)
    os.chmod(home, 0o700)
    os.chmod(os.path.join(home, ".local"), 0o755)
    os.chmod(share, 0o755)
    counts = ["--outgoing", "300", "--tarve", "40", "--native", "40", "--records", "200"] if realistic else \
        ["--outgoing", "3", "--records", "2"]
    out = subprocess.run([fixture, share, "--stores", "--state-home", os.path.join(home, ".local", "state"),
                          *counts], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("fixture: " + out.stdout + out.stderr)
    if late:
        stop_then_set_up(*late, home)
    return top, home


def restore_home(home):
    """The data home copied away and back as cp -r does: the same bytes and modes, new inodes and times."""
    share = os.path.join(home, ".local", "share")
    away = share + ".away"
    old = share + ".old"
    shutil.copytree(share, away, symlinks=True, copy_function=shutil.copy)
    # The old tree is kept until the copy is back, so that no inode of it can be given again to the copy.
    os.rename(share, old)
    shutil.copytree(away, share, symlinks=True, copy_function=shutil.copy)
    shutil.rmtree(old)
    shutil.rmtree(away)


def env_of(home):
    return {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"}


def components_of(home):
    """Processes whose command line names this home (a records component started for it)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if home.encode() in f.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def outliving(home, seconds=20):
    """The components of `home` still running `seconds` after the application's death. Its death only sends them
    their kill; one not yet scheduled on a busy machine still shows its command line for a moment, so each is
    awaited through a descriptor on it that becomes readable when it ends."""
    left = []
    for pid in components_of(home):
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            continue
        try:
            waiter = select.poll()
            waiter.register(fd, select.POLLIN)
            if not waiter.poll(seconds * 1000):
                left.append(pid)
        finally:
            os.close(fd)
    return left


def start(program, home, inject=None):
    """(exit status, standard error, what the start told of the migration: a list of at most one account)."""
    argv = [program]
    if inject:
        argv += ["--kill-at", "%s:%d" % inject]
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env_of(home),
                          timeout=600)
    return proc.returncode, proc.stderr, told_of(proc.stdout)


def told_of(out):
    """The accounts of the migration a start of the step wrote (its "null" lines are none)."""
    return [value for value in (json.loads(line) for line in out.splitlines() if line.strip()) if value is not None]


def count_calls(program, home, calls):
    """How many times an uninjected start makes each of `calls` on its start-up thread, as its interposer counts,
    and what it told of the migration."""
    summary = home + "-counts.json"
    proc = subprocess.run([program, "--counts", summary], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env_of(home), timeout=600)
    assert proc.returncode == 0, proc.stderr
    with open(summary) as f:
        counts = json.load(f)
    os.remove(summary)
    return {call: counts[call] for call in calls}, told_of(proc.stdout)


def strace_counts(program, home, calls):
    """The same counts as `strace -c` (no -f: the start-up thread) sees them; None when strace cannot run here."""
    try:
        usable = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0
    except OSError:
        usable = False
    if not usable:
        return None
    summary = home + "-strace.txt"
    proc = subprocess.run(["strace", "-qq", "-c", "-o", summary, "-e", "trace=" + ",".join(calls), program],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env_of(home), timeout=600)
    assert proc.returncode == 0, proc.stderr
    counts = dict.fromkeys(calls, 0)
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in counts:
                counts[parts[-1]] = int(parts[3])
    os.remove(summary)
    return counts


def expected_counts(home):
    with open(os.path.join(home, ".local", "share", LITE, "migrated-from-free.json")) as f:
        receipt = json.load(f)
    return {"records": receipt["typed_records"]["records"], "items": receipt["typed_mail"]["terminal_receipt"]["items"]}


def expected_told(expect, late, home):
    """How the finished move in `home` is told: its counts, and for a late move what stayed in the free folders and
    where they are."""
    told = {"outcome": "MOVED", "mail_items": expect["items"], "saved_conversations": expect["records"],
            "settings": 2 if late else 3}
    if late:
        told.update(not_moved=LATE_KEPT["kept"], not_moved_state=LATE_KEPT["kept_state"],
                    free_folder=os.path.join(home, ".local", "share", FREE),
                    free_state_folder=os.path.join(home, ".local", "state", "velko-norvi", "free"))
    return told


def check_told_once(told, later, expect_told):
    """`told`: what the killed start and the next one told; `later`: what the start after them told."""
    if expect_told is None:
        assert told == [], "told a move told before: %s" % told
    else:
        assert told and all(t == expect_told for t in told), "told %s, not once as %s" % (told, expect_told)
    assert later == [], "told again: %s" % later


def owner_state(home):
    """What the late move must keep: the owner's own files and preference, byte for byte."""
    names = [*OWNER_FILES, os.path.join(".local", "share", LITE, "onboarding-v1", "preferences.json")]
    state = {}
    for name in names:
        with open(os.path.join(home, name), "rb") as f:
            state[name] = f.read()
    return state


def free_folders(home):
    """The Free data folder and the Free state folder, entry by entry."""
    return (tree_state(os.path.join(home, ".local", "share", FREE)),
            tree_state(os.path.join(home, ".local", "state", "velko-norvi", "free")))


# The temporary names the program writes, by the store that writes them: after a start that ends well, none is left
# anywhere in the home, whatever an earlier start left when it was killed or a call failed.
TEMPORARIES = [
    (re.compile(r"\.mig-"), "the move's copies and its journal files"),
    (re.compile(r"\.tmp-"), "the mail journal's commits, the recovered mail, the onboarding and local profile stores"),
    (re.compile(r"\.norvi-private-.*\.tmp\Z", re.S), "private files, the hub client's among them"),
    (re.compile(r"\.state-"), "core setup"),
    (re.compile(r"family-write-"), "the family ledger"),
    (re.compile(r"\.recovered-mail-export-.*\.tmp\Z", re.S), "recovered mail's exports"),
    (re.compile(r"\.accounts-"), "the Gmail accounts"),
    (re.compile(r"\.google-desktop-client\.json\.provision-"), "the Gmail registration"),
    (re.compile(r"\.records-(tmp|old)-"), "the records component's exports"),
    (re.compile(r"mail\.stale-\d+-\d+\Z"), "the mail spools that exports cut short left, once the move has finished"),
]


def temporaries_left(home):
    """Every entry of the home named as one of the program's temporaries, with the store that writes it."""
    left = []
    for folder, dirs, files in os.walk(home):
        for name in dirs + files:
            for pattern, store in TEMPORARIES:
                if pattern.match(name):
                    left.append("%s (%s)" % (os.path.relpath(os.path.join(folder, name), home), store))
    return left


def mail_items_once(lite):
    """The recovered mail items the import committed, each one file in place: their count, and what is amiss."""
    root = os.path.join(lite, "recovered-mail-v1")
    with open(os.path.join(root, "11111111111111111111111111111111.json")) as f:
        entries = json.load(f)["entries"]
    targets = [entry.get("target") for entry in entries.values()]
    digests = [entry.get("payload_sha256") for entry in entries.values()]
    files = sorted(name for name in os.listdir(root) if re.fullmatch(r"[0-9a-f]{32}\.json", name)
                   and name not in ("00000000000000000000000000000000.json", "11111111111111111111111111111111.json"))
    amiss = []
    if any(entry.get("state") != "COMMITTED" for entry in entries.values()):
        amiss.append("an entry not committed")
    if len(set(digests)) != len(digests):
        amiss.append("an item twice")
    if sorted(targets) != files:
        amiss.append("item files %s, committed %s" % (files, sorted(targets)))
    return len(entries), amiss


def check_complete(home, free_before, expect, owner_before=None, pending=False):
    """`free_before`: the Free folders as they were (free_folders); `owner_before`: for a late move, the owner's
    files as they were before it; `pending`: a move whose last write (the done marker) may be left to the next
    start, which the receipt records."""
    share = os.path.join(home, ".local", "share")
    lite = os.path.join(share, LITE)
    with open(os.path.join(lite, "migrated-from-free.json"), "rb") as f:
        receipt_bytes = f.read()
    receipt = json.loads(receipt_bytes)
    if not (pending and receipt.get("completion_pending") is True and receipt["status"] == "IN_PROGRESS"):
        assert receipt["status"] == "COMPLETE", (receipt["status"], receipt.get("recovery_reason"))
        with open(os.path.join(lite, "migrated-from-free.done"), "rb") as f:
            assert f.read() == receipt_bytes, "the marker differs from the receipt"
    onboarding = "present" if owner_before else "imported"
    assert receipt["rebind"] == {"family": "imported", "onboarding": onboarding, "profile": "imported"}, \
        receipt["rebind"]
    if owner_before:
        # The order the move met them in is its own: the account names them in bytewise order.
        late_move = {key: sorted(value) if isinstance(value, list) else value
                     for key, value in receipt["late_move"].items()}
        assert late_move == LATE_KEPT, receipt["late_move"]
        assert owner_state(home) == owner_before, "the owner's own files changed"
        for top in (lite, os.path.join(home, ".local", "state")):
            for folder, dirs, files in os.walk(top):
                assert not [n for n in dirs + files if ".premig-" in n], "moved aside in " + folder
    records = receipt["typed_records"]
    assert records["state"] == "IMPORTED" and records["imported"] + records["existing"] == expect["records"], records
    terminal = receipt["typed_mail"]["terminal_receipt"]
    assert terminal["items"] == expect["items"] and terminal["verified_items"] == expect["items"], terminal
    for name in ("notes.txt", "family.json", "onboarding-v1/preferences.json", "local-profile-v1/profile.json"):
        assert os.path.isfile(os.path.join(lite, name)), name
    items, amiss = mail_items_once(lite)
    assert (items, amiss) == (expect["items"], []), ("recovered mail", items, amiss)
    assert free_folders(home) == free_before, "the free side changed"
    left = temporaries_left(home)
    assert not left, "temporaries left: %s" % left


def check_rebound(home, err):
    """After a restore: every pin names the folder there now, and the recovered mail is not held."""
    lite = os.path.join(home, ".local", "share", LITE)
    assert "Recovered mail is held" not in err, err
    with open(os.path.join(lite, "migrated-from-free.json")) as f:
        receipt = json.load(f)
    root = os.path.join(lite, "recovered-mail-v1")
    lite_st, root_st = os.lstat(lite), os.lstat(root)
    pin = receipt.get("typed_binding_restored", receipt["typed_binding"])
    assert (pin["destination_device"], pin["destination_inode"]) == (lite_st.st_dev, lite_st.st_ino), pin
    terminal = receipt["typed_mail"]["terminal_receipt"]
    assert terminal["destination_binding"]["lite_root_inode"] == lite_st.st_ino, terminal
    assert terminal["passive_store_binding"]["root_inode"] == root_st.st_ino, terminal
    with open(os.path.join(root, "00000000000000000000000000000000.json")) as f:
        assert json.load(f)["inode"] == root_st.st_ino, "the recovered-mail header names another folder"


def check_strace_counts(step, template, top, calls, counts):
    """The interposer sees every call strace sees: the same start, counted by both."""
    probe = os.path.join(top, "strace")
    shutil.copytree(template, probe, symlinks=True)
    traced = strace_counts(step, probe, calls)
    shutil.rmtree(probe)
    if traced is None:
        assert not under_ci(), "strace cannot run here, so the counts go unchecked"
        print("strace cannot run here: the counts are not checked against it", flush=True)
        return
    assert traced == counts, ("strace counts", traced, "interposer counts", counts)
    print("the counts equal strace's", flush=True)


def check_door_start(door, template, top, expect):
    """The step is start-up's own: one clean start of the whole program (the test door) moves the same."""
    probe = os.path.join(top, "probe")
    shutil.copytree(template, probe, symlinks=True)
    rc, err, _ = start(door, probe)
    assert rc == 0, err
    assert expected_counts(probe) == expect, (expected_counts(probe), expect)
    shutil.rmtree(probe)


def one_point(step, template, top, expect, expect_told, point, restored=False, late=False):
    """Kills a start at `point`, then starts again twice: None when all is well, else what went wrong. `expect_told`
    gives the account a home's move is told by (None: told before)."""
    call, n = point
    home = os.path.join(top, "run-%s-%d" % (call, n))
    shutil.copytree(template, home, symlinks=True)
    try:
        free_before = free_folders(home)
        owner_before = owner_state(home) if late else None
        rc, err, told = start(step, home, point)
        assert rc == -9, "the point did not kill (exit status %d): %s" % (rc, err)
        assert not outliving(home), "a records component outlived the application"
        rc, err, told_next = start(step, home)
        assert rc == 0, err
        check_complete(home, free_before, expect, owner_before)
        if restored:
            check_rebound(home, err)
        rc, err, later = start(step, home)
        assert rc == 0, err
        check_told_once(told + told_next, later, expect_told and expect_told(home))
        return None
    except (AssertionError, OSError, KeyError, ValueError) as e:
        return "%s#%d: %s" % (call, n, e)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("door")
    parser.add_argument("step")
    parser.add_argument("fixture")
    parser.add_argument("--realistic", action="store_true")
    parser.add_argument("--restored", action="store_true")
    parser.add_argument("--late", action="store_true")
    parser.add_argument("--every", type=int, default=None)
    parser.add_argument("--calls", default=",".join(CALLS))
    args = parser.parse_args()
    every = args.every or 1
    calls = args.calls.split(",")
    try:
        top, template = make_template(args.fixture, args.realistic, (args.door, args.step) if args.late else None)
    except unittest.SkipTest as e:  # no module host in this build, so core setup cannot complete (a failure under CI)
        print("skipped: %s" % e)
        return 0
    failures = []
    try:
        if args.restored:
            rc, err, _ = start(args.step, template)
            assert rc == 0, err
            restore_home(template)
        # One uninjected start of the step, counted: how far each call's points go, and what a complete move holds.
        probe = os.path.join(top, "count")
        shutil.copytree(template, probe, symlinks=True)
        counts, told = count_calls(args.step, probe, calls)
        expect = expected_counts(probe)
        shutil.rmtree(probe)
        # The move as an uninjected start tells it; after a restore it was told before the backup.
        expect_told = None if args.restored else lambda home: expected_told(expect, args.late, home)
        assert told == ([] if expect_told is None else [expect_told(probe)]), ("an uninjected start told", told)
        for call in calls:
            print("%s: %d calls, %d points" % (call, counts[call], len(range(1, counts[call] + 1, every))), flush=True)
        # The points that kill latest (the longest killed starts) go first, so that the last round is short.
        plan = [(call, n) for call in calls for n in range(1, counts[call] + 1, every)]
        plan.sort(key=lambda point: -point[1] / counts[point[0]])
        # Every point is independent: they run side by side, one home each, with the small installation's checks
        # beside them, at a lower priority, so that the tests run beside this one (windows, daemons, single chains
        # under strace, with tighter limits) keep their pace. ctest runs each matrix alone (RUN_SERIAL).
        os.nice(10)
        with concurrent.futures.ThreadPoolExecutor(test_jobs()) as pool:
            checks = [] if args.realistic else [
                pool.submit(check_strace_counts, args.step, template, top, calls, counts),
                pool.submit(check_door_start, args.door, template, top, expect)]
            for failure in pool.map(lambda point: one_point(args.step, template, top, expect, expect_told, point,
                                                            args.restored, args.late),
                                    plan):
                if failure:
                    failures.append(failure)
                    print("FAIL " + failure, flush=True)
            for check in checks:
                check.result()
    finally:
        shutil.rmtree(top, ignore_errors=True)
    print("%d points, %d failures" % (len(plan), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
