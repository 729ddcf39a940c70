"""git fixtures: real repositories with fixed names, dates and subjects, built under a test's HOME.

Every git call runs with GIT_CONFIG_GLOBAL=/dev/null and GIT_CONFIG_NOSYSTEM=1, so the machine's configuration
never leaks in. Usable as a module (make_repo, write_config) or as a program for the window test:
    git_fixtures.py window HOME     the repositories of the work board's window test
"""
import json
import os
import subprocess
import sys

AUTHOR = "Ada Lovelace"
EMAIL = "ada@example.invalid"


def git_env(home):
    return {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "GIT_CONFIG_GLOBAL": "/dev/null",
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": AUTHOR, "GIT_AUTHOR_EMAIL": EMAIL,
            "GIT_COMMITTER_NAME": AUTHOR, "GIT_COMMITTER_EMAIL": EMAIL}


def git(path, *args, env=None, home=None):
    subprocess.run(["git", "-C", path, *args], check=True, env=env or git_env(home or path),
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_repo(path, commits=(), branch="main", author=AUTHOR):
    """A repository at `path` with one empty commit per (subject, unix time), oldest first."""
    os.makedirs(path, exist_ok=True)
    git(path, "init", "-q", "-b", branch)
    for subject, at in commits:
        env = git_env(path)
        env.update({"GIT_AUTHOR_DATE": "@%d +0000" % at, "GIT_COMMITTER_DATE": "@%d +0000" % at,
                    "GIT_AUTHOR_NAME": author})
        msg = os.path.join(path, ".git", "fixture-message")
        with open(msg, "w", encoding="utf-8") as f:
            f.write(subject)
        git(path, "commit", "-q", "--allow-empty", "--cleanup=verbatim", "-F", msg, env=env)
        os.remove(msg)
    return path


def git_output(path, *args, stdin=b""):
    return subprocess.run(["git", "-C", path, *args], check=True, env=git_env(path), input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.strip()


def make_raw_repo(path, commits, branch=b"main"):
    """A repository at `path` whose commits are written byte for byte as given, oldest first: each a dict with
    subject, at, and optionally author and email (bytes), as another tool or an imported history may have written
    them (git commit itself rewrites a message that is not UTF-8). `branch` (bytes) is checked out. Gives the full
    hashes, oldest first."""
    os.makedirs(path, exist_ok=True)
    git(path, "init", "-q", "-b", "main")
    tree = git_output(path, "mktree")
    hashes = []
    for c in commits:
        who = b"%s <%s> %d +0000" % (c.get("author", AUTHOR.encode()), c.get("email", EMAIL.encode()), c["at"])
        body = b"tree " + tree + b"\n"
        if hashes:
            body += b"parent " + hashes[-1] + b"\n"
        body += b"author " + who + b"\ncommitter " + who + b"\n\n" + c["subject"] + b"\n"
        hashes.append(git_output(path, "hash-object", "--literally", "-t", "commit", "-w", "--stdin", stdin=body))
    ref = b"refs/heads/" + branch
    if hashes:
        git(path, "update-ref", ref, hashes[-1])
    git(path, "symbolic-ref", "HEAD", ref)
    return [h.decode() for h in hashes]


def write_config(home, value):
    """.config/velko-norvi/commit-repos.json: a JSON value, or raw text when given a str."""
    folder = os.path.join(home, ".config", "velko-norvi")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "commit-repos.json"), "w", encoding="utf-8") as f:
        f.write(value if isinstance(value, str) else json.dumps(value))


def window_repos(home):
    """Two repositories for the window test: norvi-app on main, velko-site on a feature branch."""
    make_repo(os.path.join(home, "norvi-app"), [("Start the work board", 1700000000),
                                                ("Show commit lines", 1700000600)])
    make_repo(os.path.join(home, "velko-site"), [("Add the project cards", 1700000300)], branch="cards")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "window":
        window_repos(sys.argv[2])
    else:
        sys.exit("usage: git_fixtures.py window HOME")
