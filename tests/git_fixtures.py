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
