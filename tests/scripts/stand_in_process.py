"""A stand-in for a process of a test run (tests/scripts/test_run_test.py): a ctest, a test it runs, an X server, a
transport rig's daemon. It tells the test over its socket (an abstract Unix socket, SOCKET without its leading NUL)
that it started: one JSON line with its pid, start time, process group, role, its command's words and TMPDIR. Told
to end (SIGTERM), it tells the test so and ends only once the test has answered, so that the test looks at the run
while it still runs; a stubborn one does not end on SIGTERM at all.

    stand_in_process.py SOCKET ROLE [WORD...]

ROLE "ctest": WORDs are ctest's arguments. Where the results file it is given (--output-junit) names one of the
stages in STAND_IN_WAITING (comma-separated, e.g. "crash,library"), it runs the stage's tests: a test process, a
stubborn one and a daemon (one that leaves its parent and its session, as a rig's or a keyring's daemon does), and
waits; any other ctest passes at once. ROLE "daemon": leaves its parent and session first. ROLE "rig-down": tells the
test the rig WORD was taken down, and ends. Any other role runs until it is told to end.
"""
import json
import os
import signal
import socket
import subprocess
import sys

SOCKET, ROLE, WORDS = sys.argv[1], sys.argv[2], sys.argv[3:]


def started_at(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(") ", 1)[1].split()[19]


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("\0" + SOCKET)
    return s


def tell(s, event, **more):
    s.sendall((json.dumps(dict(more, event=event, pid=os.getpid(), since=started_at(os.getpid()), role=ROLE,
                               words=WORDS, tmpdir=os.environ.get("TMPDIR"))) + "\n").encode())


def stage_of(words):
    """The stage a ctest runs, by the results file its stage gives it (Testing/results-STAGE.xml)."""
    for i, word in enumerate(words[:-1]):
        if word == "--output-junit":
            return os.path.basename(words[i + 1]).removeprefix("results-").removesuffix(".xml")
    return None


def main():
    group = os.getpgid(0)
    if ROLE == "daemon":
        # Away from its parent and its session, as a daemon goes: the parent ends, the child leads a session of its
        # own, its child stays.
        if os.fork():
            os._exit(0)
        os.setsid()
        if os.fork():
            os._exit(0)
        # Nor does it keep its parent's output open.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
    s = connect()
    stubborn = ROLE == "stubborn"
    if stubborn:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        def ending(*_):
            tell(s, "ending")
            s.recv(1)  # the test's word
            os._exit(0)
        signal.signal(signal.SIGTERM, ending)
    stage = stage_of(WORDS) if ROLE == "ctest" else None
    tell(s, "started", group=group, stage=stage)
    if ROLE == "rig-down":
        return
    if ROLE == "ctest":
        blocking = [b for b in os.environ.get("STAND_IN_WAITING", "").split(",") if b]
        if stage not in blocking:
            return
        for role in ("test", "stubborn", "daemon"):
            subprocess.Popen([sys.executable, os.path.abspath(__file__), SOCKET, role, stage])
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
