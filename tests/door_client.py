"""Drives build/tests/door: one JSON invocation a line in, events and the answer out."""
import atexit
import base64
import concurrent.futures
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

IDENTIFIER = "org.velko.norvi.lite"


def compact(value):
    """Compact JSON with sorted keys, UTF-8 as is: the form stored documents and their digests use."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def json_digest(value):
    return hashlib.sha256(compact(value).encode()).hexdigest()


def under_ci():
    """Whether this is a CI run (CI=true), where a rig that did not come up is a failure."""
    return os.environ.get("CI") == "true"


def test_jobs():
    """How many processes of its own a test may run at once: NORVI_TEST_JOBS where the cores are shared with other
    work (./scripts/test gives each lane its share), else one per core this process may use."""
    given = os.environ.get("NORVI_TEST_JOBS", "")
    return max(1, int(given)) if given.isdigit() else max(1, len(os.sched_getaffinity(0)))


def cell_workers():
    """How many cells a door test of many cells runs side by side: up to four, within its share of the cores (its
    ctest entry asks ctest for four job slots, so ctest starts fewer other tests beside it)."""
    return min(4, test_jobs())


def run_point_table(plan, one, shown_what, nothing):
    """Runs each point of `plan` through `one` side by side (cell_workers at once). `one` answers (what went wrong,
    or None; whether the point showed what the table is for). Prints how many points showed it and each failure,
    and fails where none did (`nothing` says so: the table selects nothing). Returns the exit status."""
    failures, shown = [], 0
    with concurrent.futures.ThreadPoolExecutor(cell_workers()) as pool:
        for failure, showed in pool.map(one, plan):
            shown += bool(showed)
            if failure:
                failures.append(failure)
    print("%d points, %d %s" % (len(plan), shown, shown_what))
    for failure in failures:
        print("FAIL " + failure)
    if not shown:
        print("FAIL " + nothing)
        return 1
    return 1 if failures else 0


def note_skipped(reason):
    """Adds the running case and its reason to the run's list of skipped cases (NORVI_SKIPPED_LOG, which
    ./scripts/test sets and names in its summary)."""
    log = os.environ.get("NORVI_SKIPPED_LOG")
    if not log:
        return
    frame, case = sys._getframe(1), os.path.basename(sys.argv[0])
    while frame is not None:
        owner = frame.f_locals.get("self", frame.f_locals.get("cls"))
        if isinstance(owner, unittest.TestCase):
            case = owner.id()
            break
        if isinstance(owner, type) and issubclass(owner, unittest.TestCase):
            case = "%s.%s" % (owner.__module__, owner.__qualname__)
            break
        frame = frame.f_back
    try:
        with open(log, "a") as f:
            f.write("%s: %s\n" % (case, reason))
    except OSError:
        pass


def rig_missing(reason):
    """A case whose rig did not come up: skipped on a developer's machine, a failure under CI."""
    if under_ci():
        raise AssertionError("rig not up under CI: " + reason)
    note_skipped(reason)
    raise unittest.SkipTest(reason)


def needs_root(reason):
    """A case that needs root, run as an ordinary user: skipped with its reason on a developer's machine, a failure
    under CI, where every case runs."""
    if os.geteuid() == 0:
        return
    if under_ci():
        raise AssertionError("needs root, and a run under CI runs every case: " + reason)
    note_skipped(reason)
    raise unittest.SkipTest(reason)


def needs_ordinary_user(reason):
    """A case that only an ordinary user can run (root passes every permission bit, and module services never run as
    root), run as root: skipped with its reason, listed. A run as root gives such cases to the ordinary user nvtest
    (the permission stage, the weather tests' own re-run), so under CI too this is no failure."""
    if os.geteuid() != 0:
        return
    note_skipped(reason)
    raise unittest.SkipTest(reason)


def ordinary_user():
    """The user a test's permission cases run as: an ordinary one (nvtest where it exists, else nobody), since root
    opens any file whatever its mode; None when this process is not root (it runs them itself, and gives no file to
    another user)."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam("nvtest").pw_uid
    except KeyError:
        return 65534


def physical_temporary_folder():
    """The run's temporary folder (tempfile's, from TMPDIR) taken by its path with no link, for this process and the
    programs it starts: TMPDIR may be a link to an open folder (as some systems and users set it), and Norvi refuses a
    folder of its own that is reached through a link, so every home made under the link would be refused. Done once,
    at import, by every test that makes homes or scratch folders (they import this module)."""
    folder = tempfile.gettempdir()
    physical = os.path.realpath(folder)
    if physical != folder:
        tempfile.tempdir = physical
        if os.environ.get("TMPDIR"):
            os.environ["TMPDIR"] = physical


physical_temporary_folder()


# Where a test run as root gives homes to the ordinary user and the run's temporary folder is closed to that user (a
# TMPDIR of mode 0700, as `mktemp -d` makes it and Debian's libpam-tmpdir gives every login): a folder of the run's
# own that the user can enter, made in the machine's shared temporary folder for files kept on disk, sticky and open to
# all as /tmp is, and removed with what is in it when the test ends (./scripts/test makes one so for its whole run).
SHARED_TEMPORARY = "/var/tmp"
_run_scratch = _given_tmpdir = None


def user_may_use(uid, folder):
    """Whether user `uid` may enter `folder` and make entries in it, as the system judges it (every folder above
    it, access lists included)."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--",
                           "test", "-d", folder, "-a", "-w", folder, "-a", "-x", folder],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def _remove_run_scratch(folder, owner):
    if os.getpid() == owner:  # not a child that forked and returned
        subprocess.run(["chmod", "-R", "u+rwX", folder], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


def temporary_folder_for_the_ordinary_user():
    """As root, where the ordinary user (ordinary_user) cannot use the temporary folder, makes the run's own scratch
    folder (in SHARED_TEMPORARY) this process's and its children's temporary folder (tempfile and TMPDIR); it is
    removed when this process ends. Made once, at import."""
    global _run_scratch, _given_tmpdir
    user = ordinary_user()
    if user is None or _run_scratch is not None or user_may_use(user, tempfile.gettempdir()):
        return
    folder = tempfile.mkdtemp(prefix="norvi-run-", dir=os.path.realpath(SHARED_TEMPORARY))
    os.chmod(folder, 0o1777)
    atexit.register(_remove_run_scratch, folder, os.getpid())
    _run_scratch, _given_tmpdir = folder, os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = folder
    tempfile.tempdir = folder


def hand_back_temporary_folder():
    """Before this process runs another program in its place (exec), which ends no process and so would leave the
    run's own scratch folder behind: the folder is removed and the temporary folder given back as it was; the
    program that follows makes a folder of its own where it needs one."""
    global _run_scratch
    if _run_scratch is None:
        return
    _remove_run_scratch(_run_scratch, os.getpid())
    _run_scratch = None
    tempfile.tempdir = None
    if _given_tmpdir is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = _given_tmpdir


temporary_folder_for_the_ordinary_user()


CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
HUB_PORT = ("127.0.0.1", 7433)


def _unshare_as_this_user():
    """Moves this process into a user namespace that maps only its own user and group (it stays who it is to every
    file, permission and peer) and a network namespace of its own, its loopback up. Raises OSError where the kernel
    allows no such namespace (it must then be tried in a child first: a half-made move cannot be undone)."""
    uid, gid = os.geteuid(), os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)), ("gid_map", "%d %d 1" % (gid, gid))):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        # struct ifreq: the name, then the flags at the head of a 24-byte union.
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sh22x", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))


def own_network_namespace():
    """Moves this test into a network namespace of its own, so that its hub on 127.0.0.1:7433 meets no other run's
    and no program of the machine's own there (the owner's Tarve, say). A keyring rig's session bus and the display
    are paths, reached from any network namespace. As root it re-runs itself under `unshare --net`; as an ordinary
    user it moves into a user namespace that maps only itself, with a network namespace of its own. Where neither
    can be had it stays, and a case whose fake hub then finds the port held skips (fake_hub_failed)."""
    if os.environ.get("NORVI_OWN_NETNS") == "1":
        return
    if os.geteuid() != 0:
        child = os.fork()
        if child == 0:
            try:
                _unshare_as_this_user()
                os._exit(0)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(child, 0)
        if status == 0:
            _unshare_as_this_user()
            os.environ["NORVI_OWN_NETNS"] = "1"
        return
    if subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return
    os.environ["NORVI_OWN_NETNS"] = "1"
    hand_back_temporary_folder()
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          sys.executable, *sys.argv])


def fake_hub_failed(message):
    """Where a fake hub did not start on 127.0.0.1:7433: when another program holds the port (this run could not
    have a network namespace of its own) the case skips with that reason, listed (a failure under CI); else it fails
    with `message`."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(HUB_PORT)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                rig_missing("another program holds the local hub port 127.0.0.1:7433 and this run could not have a "
                            "network namespace of its own")
    raise OSError(message)


def make_socket_file(path):
    """Leaves a socket file at `path`. It is bound by its name within its folder, reached through the folder's
    descriptor, so that the folder's path may be of any length (a socket's address holds at most 107 bytes)."""
    folder = os.open(os.path.dirname(path) or ".", os.O_PATH | os.O_DIRECTORY)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind("/proc/self/fd/%d/%s" % (folder, os.path.basename(path)))
    finally:
        os.close(folder)


def complete_core(door):
    """Takes core setup to COMPLETE through norvi_core_request (skips the test when no module host is built,
    fails it under CI)."""
    for req in [{"action": "check_machine"}, {"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []},
                {"action": "prepare_bundled"}, {"action": "accept_disclosures", "acknowledged": True},
                {"action": "complete"}]:
        _, (kind, value) = door.call("norvi_core_request", {"request": req})
        if value.get("error") == "CORE_BUNDLES_UNAVAILABLE":
            rig_missing("this build registers no module host, so core setup cannot complete")
        assert kind == "resolved" and value.get("ok") is True, (req, value)


def see_move(door):
    """What the page does at a start: asks app_state and, when it holds the account of a finished move, tells the
    back end (app_state's "moveSeen") that the owner has had the note in view. Returns the first app state."""
    _, (kind, state) = door.call("app_state", {})
    assert kind == "resolved", state
    migration = state.get("migration") if isinstance(state, dict) else None
    if isinstance(migration, dict) and migration.get("outcome") == "MOVED":
        _, (kind, again) = door.call("app_state", {"moveSeen": migration})
        assert kind == "resolved", again
    return state


def children_named(parent, comm):
    """The processes whose parent is `parent` and whose command name, as the kernel keeps it (at most 15
    characters), is `comm`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == comm and ppid == parent:
            found.append(int(entry))
    return found


class Door:
    """`home`: start on an existing home (a restart), which close() then leaves in place. `wrapper`: a command
    the door runs under (strace, for a fault at a system call). `stderr_file`: the door's standard error goes to
    this file (readable while the door runs) instead of a pipe."""

    def __init__(self, door_path, env=None, options=(), home=None, wrapper=(), stderr_file=None):
        self.own_home = home is None
        self.home = tempfile.mkdtemp(prefix="norvi-door-") if home is None else home
        os.chmod(self.home, 0o700)
        base = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        base.update(env or {})
        self.stderr_file = stderr_file
        err = open(stderr_file, "w") if stderr_file else subprocess.PIPE
        self.proc = subprocess.Popen([*wrapper, door_path, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=err, env=base, text=True)
        if stderr_file:
            err.close()
        self.tagged = {}  # answers of sent invocations that came while another one was awaited

    def stderr_text(self):
        """What the door has written to standard error so far (with `stderr_file`)."""
        with open(self.stderr_file) as f:
            return f.read()

    def call(self, cmd, args=None, window="main", lang=None):
        """Returns (events, answer) where answer is ("resolved"|"rejected", value). `lang`: the page's language tag,
        as the page's bridge sends it with the invocation."""
        line = {"cmd": cmd, "window": window}
        if args is not None:
            line["args"] = args
        if lang is not None:
            line["lang"] = lang
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        events = []
        while True:
            msg = self._read_line()
            if "event" in msg:
                events.append(msg)
                continue
            if "tag" in msg:
                self.tagged[msg["tag"]] = msg
                continue
            kind = "resolved" if "resolved" in msg else "rejected"
            return events, (kind, msg[kind])

    def _read_line(self):
        out = self.proc.stdout.readline()
        if not out:
            raise RuntimeError("door ended: " + (self.stderr_text() if self.stderr_file else self.proc.stderr.read()))
        return json.loads(out)

    def send(self, tag, cmd, args=None, window="main"):
        """Starts an invocation without waiting for it; its answer is taken with answer(tag)."""
        line = {"cmd": cmd, "window": window, "tag": tag}
        if args is not None:
            line["args"] = args
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def answer(self, tag):
        """The answer of a sent invocation, ("resolved"|"rejected", value), waiting for it when it has not come."""
        while tag not in self.tagged:
            msg = self._read_line()
            if "tag" in msg:
                self.tagged[msg["tag"]] = msg
        msg = self.tagged.pop(tag)
        kind = "resolved" if "resolved" in msg else "rejected"
        return kind, msg[kind]

    def close(self, timeout=30):
        """Ends the door (a killed one too) and answers what it wrote to standard error."""
        if self.proc.stdout.closed:
            return ""  # closed already
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass  # the door was stopped
        self.proc.wait(timeout=timeout)
        if self.stderr_file:
            err = self.stderr_text()
        else:
            err = self.proc.stderr.read()
            self.proc.stderr.close()
        self.proc.stdout.close()
        if self.own_home:
            subprocess.run(["rm", "-rf", self.home])
        return err


class DeviceHome:
    """A fresh home (named after `prefix`) whose data root holds the unpaired device record of `device_id`, for
    doors started on it one after another. `data_home`: a folder of the home, by its name, given to the doors as
    XDG_DATA_HOME (the data root is then under it rather than under ~/.local/share)."""

    def __init__(self, door_path, prefix, device_id, data_home=None):
        self.door_path = door_path
        self.home = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.home, 0o700)
        self.env = {"HOME": self.home}
        share = os.path.join(self.home, ".local", "share")
        if data_home is not None:
            share = os.path.join(self.home, data_home)
            self.env["XDG_DATA_HOME"] = share
        self.data = os.path.join(share, IDENTIFIER)
        os.makedirs(self.data, mode=0o700)
        os.chmod(self.data, 0o700)
        record = {"device_id": device_id, "device_secret_b64": base64.b64encode(bytes(range(32))).decode(),
                  "tarve_url": None, "tarve_id": None, "tarve_pubkey_b64": None, "credential": None,
                  "pairing_id": None, "approval_code": None, "revoked": False}
        path = os.path.join(self.data, "device.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(json.dumps(record, indent=2))

    def door(self, options=(), wrapper=()):
        return Door(self.door_path, env=self.env, options=options, wrapper=wrapper)

    def remove(self):
        shutil.rmtree(self.home, ignore_errors=True)
