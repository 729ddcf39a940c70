"""Drives build/tests/door: one JSON invocation a line in, events and the answer out."""
import json
import os
import subprocess
import tempfile
import unittest


def complete_core(door):
    """Takes core setup to COMPLETE through norvi_core_request (skips the test when no module host is built)."""
    for req in [{"action": "check_machine"}, {"action": "configure_array", "mode": "LOCAL_ONLY", "devices": []},
                {"action": "prepare_bundled"}, {"action": "accept_disclosures", "acknowledged": True},
                {"action": "complete"}]:
        _, (kind, value) = door.call("norvi_core_request", {"request": req})
        if value.get("error") == "CORE_BUNDLES_UNAVAILABLE":
            raise unittest.SkipTest("this build registers no module host, so core setup cannot complete")
        assert kind == "resolved" and value.get("ok") is True, (req, value)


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

    def stderr_text(self):
        """What the door has written to standard error so far (with `stderr_file`)."""
        with open(self.stderr_file) as f:
            return f.read()

    def call(self, cmd, args=None, window="main"):
        """Returns (events, answer) where answer is ("resolved"|"rejected", value)."""
        line = {"cmd": cmd, "window": window}
        if args is not None:
            line["args"] = args
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()
        events = []
        while True:
            out = self.proc.stdout.readline()
            if not out:
                raise RuntimeError("door ended: " + (self.stderr_text() if self.stderr_file else self.proc.stderr.read()))
            msg = json.loads(out)
            if "event" in msg:
                events.append(msg)
                continue
            kind = "resolved" if "resolved" in msg else "rejected"
            return events, (kind, msg[kind])

    def close(self):
        if self.proc.stdout.closed:
            return ""  # closed already
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass  # the door was stopped
        self.proc.wait(timeout=30)
        if self.stderr_file:
            err = self.stderr_text()
        else:
            err = self.proc.stderr.read()
            self.proc.stderr.close()
        self.proc.stdout.close()
        if self.own_home:
            subprocess.run(["rm", "-rf", self.home])
        return err
