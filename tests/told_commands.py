"""Following what a start that stopped told, as the owner does: the command read out of the stop line (the owner's, or
the administrator's after "as root"), run as bash reads it, and what the home held before and after, compared by
what the owner would lose. Shared by the door tests that follow told mends."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile

import door_client  # noqa: F401  (the run's temporary folder by its path with no link)

TO_MEND = ". To mend it: "
# What comes between "To mend it" and the administrator's command.
AS_ROOT = ". To mend it, as root (su -, or sudo -i where you have sudo): "
# The names a told command gives what it moves aside or copies beside what it mends.
LEFTOVER = re.compile(r"^(?P<base>.+)\.(aside|moving|copy|broken)(-([2-9]|[1-9][0-9]{1,2}))?$")
# A shell for the administrator's command: root's, with no sudo on its way.
ROOT_SHELL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


# The forms a told command takes, as the back end writes them for a path of printable ASCII (tests that pin a command's
# exact text): each pins the folder that holds the entry, then acts on the entry's name alone.
PLAIN = re.compile(r"^[A-Za-z0-9_./:@%+=,-]+$")
AGAIN = " start Norvi again, which tells what to do now'"


def shell_word(text):
    return text if PLAIN.match(text) else "'" + text.replace("'", "'\\''") + "'"


def stopped(path, said):
    """The sentence a guard says where it stops a command: `said` the words after the path, as the shell reads them."""
    return "{ echo 'Stopped:' %s %s >&2; false; }" % (shell_word(path), said)


def pinned(folder):
    word = shell_word(folder)
    return 'cd -P -- %s && { test "$PWD" = %s || %s; }' % (
        word, word, stopped(folder, "'leads through a symbolic link to '\"$PWD\"';" + AGAIN))


def guarded(test, folder, name, said):
    return "{ test %s %s || %s; }" % (test, shell_word(name), stopped(os.path.join(folder, name), said))


def moved_aside(path, to):
    """What stands at `path` moved to `to` beside it, never onto a name taken when it runs."""
    folder, name = os.path.split(path)
    word = shell_word(name)
    return "%s && mv -n -T -- %s %s && { test ! -e %s && test ! -L %s || %s; }" % (
        pinned(folder), word, shell_word(os.path.basename(to)), word, word,
        stopped(to, "'is taken; move it out of the way, then paste this again'"))


def link_aside(path, to=None):
    folder, name = os.path.split(path)
    moved = moved_aside(path, to or path + ".aside")
    return moved.replace(" && mv -n -T", " && " + guarded("-L", folder, name, "'is no longer a symbolic link;" + AGAIN) +
                         " && mv -n -T", 1)


def chmod_step(folder, name, modes, run_as=""):
    return "%s && %schmod %s -- %s" % (guarded("! -L", folder, name, "'is a symbolic link now;" + AGAIN), run_as, modes,
                                       shell_word(name))


def owner_chmod(path, modes):
    folder, name = os.path.split(path)
    return "%s && %s" % (pinned(folder), chmod_step(folder, name, modes))


def copy_back(path):
    """The record at `path` replaced by a copy of itself, where it has more than one name."""
    folder, name = os.path.split(path)
    word, copy = shell_word(name), shell_word(name + ".copy")
    return ("%s && { test -f %s && test ! -L %s || %s; } && cp -n -p -- %s %s && { cmp -s -- %s %s || %s; } && "
            "mv -T -- %s %s" % (pinned(folder), word, word, stopped(path, "'is no longer a file;" + AGAIN), word, copy,
                                word, copy, stopped(path + ".copy", "'is taken; move it out of the way, then paste this "
                                                                    "again'"), copy, word))


def given_back(path, me, tree, modes=None, uid=None, gid=None):
    """Root's command that gives `path` to the user `me` (with all it holds for a `tree`), the owner's chmod after."""
    folder, name = os.path.split(path)
    command = "%s && chown %s-h %s -- %s" % (pinned(folder), "-R " if tree else "", shell_word(me + ":"), shell_word(name))
    if modes:
        command += " && " + chmod_step(folder, name, modes, "setpriv --reuid=%d --regid=%d --clear-groups " % (
            os.geteuid() if uid is None else uid, os.getegid() if gid is None else gid))
    return command


def as_user(uid):
    return () if uid is None else ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups")


# How a told command begins, after the words that may come before it.
COMMAND = re.compile(r"(?:^|: )((?:mv|cp|chmod|chown|test|cd) .*)$")


def told_command(line):
    """(the command a stop line ends with, whether it is the administrator's), or (None, False) for words alone."""
    if AS_ROOT in line:
        return line.split(AS_ROOT, 1)[1], True
    command = COMMAND.search(line.split(TO_MEND, 1)[1])
    return (command.group(1) if command else None), False


def follow(command, admin, uid):
    """Runs a told command as bash reads it: the owner's as the owner, the administrator's as root in a shell where
    sudo is not to be had (as on a system installed with a root password): root's command must be root's as it is."""
    if not admin:
        return subprocess.run([*as_user(uid), "bash", "-c", command], capture_output=True, text=True, cwd="/",
                              env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    return as_root(command, "#!/bin/sh\necho 'sudo: command not found' >&2\nexit 127\n")


# What sudo does in root's shell: root's own already (a system with sudo), or not there (installed with a root password).
SUDO_AS_ROOT = '#!/bin/sh\nexec "$@"\n'


def as_root(command, sudo):
    """Root's paste of `command` into bash, with `sudo` the script that stands for sudo in root's shell."""
    shim = tempfile.mkdtemp(prefix="norvi-sudo-")
    try:
        with open(os.path.join(shim, "sudo"), "w") as f:
            f.write(sudo)
        os.chmod(os.path.join(shim, "sudo"), 0o755)
        return subprocess.run(["bash", "-c", command], capture_output=True, text=True, cwd="/",
                              env={"PATH": shim + ":" + ROOT_SHELL_PATH, "LANG": "C.UTF-8"})
    finally:
        shutil.rmtree(shim, ignore_errors=True)


def home_state(top):
    """Every entry under `top` by its path relative to it: its type, and a file's digest, a link's target (and where it
    leads inside `top`, relative to it), a FIFO's or folder's presence. Nothing of times, inodes, owners or modes:
    what the owner would lose, not what a mend changes."""
    state = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(path)
                led = os.path.normpath(os.path.join(folder, target))
                inside = os.path.relpath(led, top) if under(led, top) and led != top else None
                what = ("link", target, inside)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = ("file", hashlib.sha256(f.read()).hexdigest())
            elif stat.S_ISDIR(st.st_mode):
                what = ("folder", None)
            else:
                what = ("other", stat.S_IFMT(st.st_mode))
            state[os.path.relpath(path, top)] = what
    return state


def under(rel, top):
    return rel == top or rel.startswith(top.rstrip("/") + "/")


def lost(before, after, named, rewritten=lambda rel: False, norvis_own=False):
    """What of `before` (home_state) is not in `after` as it was. Every entry but the one `named` and what is below it
    must be there unchanged (but those `rewritten` says a start writes again). The named one, with all it
    held, must be there itself, or beside it under a name a told command made of it. A link named there may instead
    have been replaced by what it led to in the home only where that was Norvi's own moved out and linked back
    (`norvis_own`, as the change that made the link knows), moved back by the owner's own hand as the words say: then
    it is found in the link's place and not where it was. Anything else a link led to must stay where it was."""
    link = before.get(named)
    moved_in = link[2] if norvis_own and link and link[0] == "link" and link[2] and not under(link[2], named) \
        else None

    def in_place(rel):
        if moved_in is None or not under(rel, moved_in):
            return False
        there = named + rel[len(moved_in):]
        return after.get(there) == before[rel] or rewritten(there)

    gone = [rel for rel, what in before.items()
            if not under(rel, named) and not rewritten(rel) and after.get(rel) != what and not in_place(rel)]
    held = {rel[len(named):]: what for rel, what in before.items() if under(rel, named)}
    folder, base = os.path.split(named)

    def holds(at):
        return all(after.get(at + rest) == what or rewritten(at + rest) for rest, what in held.items())

    beside = [os.path.join(folder, n) for n in {os.path.basename(r) for r in after if os.path.dirname(r) == folder}
              if LEFTOVER.match(n) and LEFTOVER.match(n).group("base") == base]
    replaced = moved_in is not None and all(in_place(rel) for rel in before if under(rel, moved_in))
    if held and not holds(named) and not any(holds(at) for at in beside) and not replaced:
        gone.append(named)
    return gone


# Norvi's own records of the move, and the recovered mail's headers, which a start writes again: after the move, and on
# a copy of a home (a backup put back), whose first start binds them to the copy's folders again.
MOVE_RECORDS = {"migrated-from-free.json", "migrated-from-free.done", "migrated-from-free.told",
                "migrated-from-free.lease-failed"}


def rewritten_by_a_start(rel):
    name = os.path.basename(rel)
    return name in MOVE_RECORDS or (os.path.basename(os.path.dirname(rel)).startswith("recovered-mail-v1") and
                                    re.fullmatch(r"[0-9a-f]{32}\.json", name) is not None)


def subtree(state, top):
    """The entries of a home_state at and below `top`, by their path relative to it, without those a start writes
    again."""
    return {rel[len(top):]: what for rel, what in state.items() if under(rel, top) and not rewritten_by_a_start(rel)}
