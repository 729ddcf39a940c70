"""Crash injection for the private-file stores: runs the single-threaded journal_driver under strace 6.1, which
kills it at the entry of the N-th call of a system call (the call never runs) or makes that call fail, and finds N
by a dry run of the same operation on the same kind of folder."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import door_client  # noqa: E402,F401  (the run's temporary folder by its path with no link)

STRACE = "/usr/bin/strace"
# The system calls that change files, in the order a commit makes them.
FILE_CALLS = "openat,write,fsync,rename,renameat,renameat2,link,linkat,unlink,unlinkat"
TMP_NAME = re.compile(r"^\.tmp-[0-9a-f]{32}$")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


class Driver:
    def __init__(self, path):
        self.path = path

    def run(self, *args, strace=None, log=None, timeout=60, prefix=()):
        """Runs one operation. Returns (reply or None, returncode). `strace` is a list of -e expressions; `prefix`
        runs the whole (strace included) under another command, such as a fresh pid namespace."""
        argv = [self.path, *args]
        if strace is not None:
            argv = [STRACE, "-f", "-qq", "-y", "-o", log or os.devnull] + \
                   [x for e in strace for x in ("-e", e)] + argv
        argv = [*prefix, *argv]
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        line = proc.stdout.decode().strip()
        return (json.loads(line) if line else None), proc.returncode

    def start(self, *args, strace, log):
        argv = [STRACE, "-f", "-qq", "-y", "-o", log] + [x for e in strace for x in ("-e", e)] + [self.path, *args]
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Call:
    def __init__(self, name, text, index):
        self.name = name    # the system call
        self.text = text    # the whole strace line
        self.index = index  # 1-based among the calls of the same name

    def __repr__(self):
        return f"{self.name}#{self.index}: {self.text}"


def parse_log(path, names=None):
    """The calls of a strace log, with their per-name index."""
    calls, counts = [], {}
    with open(path, errors="replace") as f:
        for raw in f:
            m = re.match(r"^\d+\s+(\w+)\(", raw)
            if not m:
                continue
            name = m.group(1)
            counts[name] = counts.get(name, 0) + 1
            if names is None or name in names:
                calls.append(Call(name, raw.rstrip("\n"), counts[name]))
    return calls


def dry_run(driver, args, log):
    """Runs the operation once, tracing every file-changing call; answers (reply, calls)."""
    reply, _ = driver.run(*args, strace=["trace=" + FILE_CALLS], log=log)
    return reply, parse_log(log)


def kill_at(driver, args, call, log=os.devnull, prefix=()):
    """Runs the operation and kills it at the entry of `call` (as found by a dry run)."""
    return driver.run(*args, strace=[f"trace={call.name}", f"inject={call.name}:signal=KILL:when={call.index}"],
                      log=log, prefix=prefix)


def fail_at(driver, args, call, error="EIO"):
    return driver.run(*args, strace=[f"trace={call.name}", f"inject={call.name}:error={error}:when={call.index}"])


def wait_for(predicate, timeout=10.0, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return False


def private_folder(parent, name):
    path = os.path.join(parent, name)
    os.mkdir(path, 0o700)
    os.chmod(path, 0o700)
    return path


def write_private(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, mode)
    os.write(fd, data)
    os.fchmod(fd, mode)
    os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def text(path):
    """A log's text so far ("" while it does not exist)."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def in_custody(path):
    st = os.lstat(path)
    return (st.st_mode & 0o170000) == 0o100000 and (st.st_mode & 0o7777) == 0o600 and st.st_nlink == 1 \
        and st.st_uid == os.geteuid()


class Scratch:
    """A fresh temporary folder, removed afterwards."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="norvi-crash-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
