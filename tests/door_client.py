"""Drives build/tests/door: one JSON invocation a line in, events and the answer out."""
import json
import os
import subprocess
import tempfile


class Door:
    """`home`: start on an existing home (a restart), which close() then leaves in place. `wrapper`: a command
    the door runs under (strace, for a fault at a system call)."""

    def __init__(self, door_path, env=None, options=(), home=None, wrapper=()):
        self.own_home = home is None
        self.home = tempfile.mkdtemp(prefix="norvi-door-") if home is None else home
        os.chmod(self.home, 0o700)
        base = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C.UTF-8"}
        base.update(env or {})
        self.proc = subprocess.Popen([*wrapper, door_path, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=base, text=True)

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
                raise RuntimeError("door ended: " + self.proc.stderr.read())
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
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.own_home:
            subprocess.run(["rm", "-rf", self.home])
        return err
