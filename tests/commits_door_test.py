"""Commit history and the project explorer through the test door, over real git repositories with fixed dates
(git_fixtures.py) and, for the time limit and the exact command line, a fake git first on PATH."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from door_client import Door
import git_fixtures as gf

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
ARGS_AFTER_REPO = ["--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "log",
                   "-z", "-n", "4", "--no-color", "--no-show-signature", "--format=%H%x00%at%x00%an%x00%s"]


class CommitsDoorCase(unittest.TestCase):
    env = {}

    def setUp(self):
        self.door = Door(DOOR, env=self.env)
        self.addCleanup(self.door.close)
        self.home = self.door.home

    def value(self, cmd, window="main"):
        events, (kind, value) = self.door.call(cmd, {}, window)
        self.assertEqual(events, [])
        self.assertEqual(kind, "resolved", value)
        return value

    def commits(self):
        v = self.value("norvi_recent_commits")
        self.assertEqual(v["schema"], "velko.norvi.commits.v1")
        self.assertIsInstance(v["at"], int)
        return v

    def projects(self):
        v = self.value("norvi_project_explorer")
        self.assertEqual(v["schema"], "velko.norvi.project_explorer.v1")
        self.assertNotIn("repos", v)
        return v

    def repo(self, name, commits=((("one", 1700000000),)), **kw):
        return gf.make_repo(os.path.join(self.home, name), list(commits), **kw)


class RepositoryListTest(CommitsDoorCase):
    def test_home_scan_takes_norvi_and_velko_folders_with_git(self):
        for i, name in enumerate(["Norvi-App", "norvi-backup", "velko", "norvi2", "norv"]):
            self.repo(name, [("in " + name, 1700000000 + i)])
        os.makedirs(os.path.join(self.home, "norvi-plain"))            # no .git
        os.symlink(os.path.join(self.home, "velko"), os.path.join(self.home, "norvi-link"))  # a link
        v = self.commits()
        self.assertEqual((v["repos"], v["failed"]), (3, 0))
        self.assertEqual([c["repo"] for c in v["commits"]], ["norvi2", "velko", "Norvi-App"])
        c = v["commits"][0]
        self.assertEqual(sorted(c), ["at", "author", "hash", "repo", "subject"])
        self.assertEqual((c["at"], c["author"], c["subject"], len(c["hash"])), (1700000003, "Ada Lovelace", "in norvi2", 8))

    def test_configuration_that_is_not_an_array_lists_nothing_and_scans_nothing(self):
        self.repo("norvi-app")
        for config in [{}, "not json at all", "[" * 200 + "]" * 200, " " * (1024 * 1024 + 1) + "[]"]:
            gf.write_config(self.home, config)
            v = self.commits()
            self.assertEqual((v["repos"], v["failed"], v["commits"]), (0, 0, []), str(config)[:40])

    def test_configured_list_resolves_dedupes_keeps_inside_home_and_ten(self):
        repos = [self.repo("r%02d" % i, [("c%d" % i, 1700000000 + i)]) for i in range(12)]
        os.symlink(repos[0], os.path.join(self.home, "alias"))
        outside = gf.make_repo(tempfile.mkdtemp(prefix="norvi-outside-"), [("x", 1)])
        self.addCleanup(shutil.rmtree, outside)
        gf.write_config(self.home, [repos[0], os.path.join(self.home, "alias"), outside, 7, None,
                                    os.path.join(self.home, "missing")] + repos[1:])
        v = self.commits()
        self.assertEqual(v["repos"], 10)
        self.assertEqual(len(self.projects()["projects"]), 10)

    def test_symlinked_home_keeps_its_configured_repositories(self):
        real = tempfile.mkdtemp(prefix="norvi-real-home-")
        self.addCleanup(shutil.rmtree, real)
        repo = gf.make_repo(os.path.join(real, "work"), [("kept", 1700000000)])
        gf.write_config(real, [repo])
        link = os.path.join(self.home, "home-link")
        os.symlink(real, link)
        # The data folders lie elsewhere (the channel layout refuses a path through a link).
        xdg = {"XDG_%s_HOME" % k: os.path.join(self.home, "xdg-" + k.lower()) for k in ["DATA", "STATE", "CACHE", "CONFIG"]}
        door = Door(DOOR, env=dict(xdg, HOME=link))
        self.addCleanup(door.close)
        _, (kind, v) = door.call("norvi_recent_commits", {})
        self.assertEqual((kind, v["repos"], [c["subject"] for c in v["commits"]]), ("resolved", 1, ["kept"]))


class CommitPageTest(CommitsDoorCase):
    def test_five_repositories_give_the_twelve_newest_with_ties_in_list_order(self):
        for r in range(5):
            # Times 1000..1003 in every repository: equal times keep the repository order of the list.
            self.repo("norvi-r%d" % r, [("r%d-%d" % (r, k), 1000 + k) for k in range(4)])
        v = self.commits()
        self.assertEqual((v["repos"], v["failed"]), (5, 0))
        got = [c["subject"] for c in v["commits"]]
        want = ["r%d-3" % r for r in range(5)] + ["r%d-2" % r for r in range(5)] + ["r0-1", "r1-1"]
        self.assertEqual(got, want)

    def test_subjects_keep_control_characters_then_are_cut_and_trimmed(self):
        # A tab, an escape or a DEL inside a subject reaches the page, which shows it; nothing is dropped unsaid.
        self.repo("norvi-s", [("a\tb\x1bc\x7f", 1), ("x" * 139 + " " + "y" * 60, 2), (" \u00a0spaced\u3000 ", 3)])
        got = [c["subject"] for c in self.commits()["commits"]]
        self.assertEqual(got, ["spaced", "x" * 139, "a\tb\x1bc\x7f"])

    def test_a_subject_over_64_kib_is_read_while_git_runs(self):
        self.repo("norvi-big", [("small", 1), ("\u00e9" * 40000, 2)])
        v = self.commits()
        self.assertEqual(v["failed"], 0)
        self.assertEqual(v["commits"][0]["subject"], "\u00e9" * 140)

    def test_an_empty_repository_keeps_its_card_and_is_not_a_failure(self):
        self.repo("norvi-empty", [])
        self.assertEqual(self.commits()["failed"], 0)
        p = self.projects()
        self.assertEqual(p["failed"], 0)
        self.assertEqual([(c["repo"], c["latest"], c["commits"], c["branch"]) for c in p["projects"]],
                         [("norvi-empty", 0, [], "main")])

    def test_redirecting_git_variables_do_not_reach_git(self):
        target = self.repo("norvi-target", [("the right one", 5)])
        other = gf.make_repo(tempfile.mkdtemp(prefix="norvi-other-"), [("the wrong one", 9)])
        self.addCleanup(shutil.rmtree, other)
        door = Door(DOOR, env={"GIT_DIR": os.path.join(other, ".git"), "GIT_WORK_TREE": other,
                               "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "log.showRoot",
                               "GIT_CONFIG_VALUE_0": "maybe"})
        self.addCleanup(door.close)
        gf.make_repo(os.path.join(door.home, "norvi-target"), [("the right one", 5)])
        _, (_, v) = door.call("norvi_recent_commits", {})
        self.assertEqual(([c["subject"] for c in v["commits"]], v["failed"]), (["the right one"], 0))
        del target


class ProjectExplorerTest(CommitsDoorCase):
    def test_cards_carry_branch_latest_and_commits_newest_first(self):
        self.repo("norvi-old", [("o%d" % i, 100 + i) for i in range(10)])
        self.repo("velko-new", [("n", 500)], branch="feature/cards")
        p = self.projects()
        self.assertEqual(p["failed"], 0)
        new, old = p["projects"]
        self.assertEqual((new["repo"], new["branch"], new["latest"]), ("velko-new", "feature/cards", 500))
        self.assertEqual(new["path"], os.path.join(self.home, "velko-new"))
        self.assertEqual(sorted(new["commits"][0]), ["at", "author", "hash", "subject"])
        self.assertEqual([c["subject"] for c in old["commits"]], ["o%d" % i for i in range(9, 1, -1)])

    def test_a_folder_name_that_is_not_utf8_is_told_exactly(self):
        # The byte as \xHH and the backslash doubled, so the path shown is the one to look for.
        self.repo(os.fsdecode(b"velko-caf\xe9\\x"), [("n", 500)])
        (card,) = self.projects()["projects"]
        self.assertEqual(card["path"], os.path.join(self.home, "velko-caf\\xE9\\\\x"))

    def test_head_variants(self):
        repo = self.repo("norvi-head", [("c", 1)])
        head = os.path.join(repo, ".git", "HEAD")
        with open(head) as f:
            self.assertEqual(f.read(), "ref: refs/heads/main\n")
        commit = subprocess.run(["git", "-C", repo, "rev-parse", "HEAD"], capture_output=True, text=True,
                                check=True).stdout.strip()
        # A HEAD that git refuses leaves the repository unread: it is counted, and has no card.
        unread = object()
        cases = [("ref: refs/heads/main\n", "main"), ("ref: refs/heads/\n", None), (commit + "\n", None),
                 ("ref: refs/heads/" + "b" * 101 + "\n", None), ("ref: refs/heads/" + "b" * 100 + "\n", "b" * 100),
                 ("ref: refs/tags/v1\n", None), ("  ref: refs/heads/dev  \nmore\n", unread),
                 ("a" * 40 + "\n", unread)]
        for text, want in cases:
            with open(head, "w") as f:
                f.write(text)
            p = self.projects()
            if want is unread:
                self.assertEqual((p["failed"], p["projects"]), (1, []), text)
            else:
                self.assertEqual((p["failed"], p["projects"][0]["branch"]), (0, want), text)



# Bytes git lets a commit or a branch carry, each as written and as the board shows it. A NUL ends a subject where
# git reads it; in an author it would end the whole header line, so it is not among the author's rows.
FAULTS = {
    "not UTF-8": (b"caf\xe9-\xff", "caf\ufffd-\ufffd"),
    "a unit separator": (b"left\x1fright", "left\x1fright"),
    "100 KB": ("\u00e9".encode() * 51200, None),          # shown as its first characters
    "a NUL": (b"before\x00after", "before"),
}
SHOWN_CHARS = {"subject": 140, "author": 40}
# Where each field can carry which fault; a branch name is a file name, so only its bytes can be odd.
CELLS = [(field, fault) for field in ["subject", "author", "email"] for fault in FAULTS
         if not (fault == "a NUL" and field != "subject")] + [("branch", "not UTF-8")]


class FieldFaultTest(CommitsDoorCase):
    """Every field git lets carry odd bytes, crossed with each such fault, in the middle commit of three: the
    repository is read, the odd field is shown in its own place, and the commits before and after it are whole."""

    def test_every_repository_lists_its_commits_whatever_a_field_carries(self):
        for field, fault in CELLS:
            with self.subTest(field=field, fault=fault):
                raw, shown = FAULTS[fault]
                if shown is None:
                    shown = raw.decode()[:SHOWN_CHARS.get(field, 0)]
                odd = {"subject": b"the middle one", "at": 1700000200}
                if field in ("subject", "author", "email"):
                    odd[field] = raw
                path = os.path.join(self.home, "repo-%d" % CELLS.index((field, fault)))
                hashes = gf.make_raw_repo(path, [{"subject": b"the first one", "at": 1700000100}, odd,
                                                 {"subject": b"the last one", "at": 1700000300}],
                                          branch=raw if field == "branch" else b"main")
                gf.write_config(self.home, [path])
                want = [("the last one", gf.AUTHOR), ("the middle one", gf.AUTHOR), ("the first one", gf.AUTHOR)]
                if field == "subject":
                    want[1] = (shown, gf.AUTHOR)
                if field == "author":
                    want[1] = ("the middle one", shown)
                want = [(s, a, h[:8], at) for (s, a), h, at in
                        zip(want, reversed(hashes), [1700000300, 1700000200, 1700000100])]

                page = self.commits()
                self.assertEqual((page["repos"], page["failed"]), (1, 0))
                self.assertEqual([(c["subject"], c["author"], c["hash"], c["at"]) for c in page["commits"]], want)
                cards = self.projects()
                self.assertEqual(cards["failed"], 0)
                (card,) = cards["projects"]
                self.assertEqual([(c["subject"], c["author"], c["hash"], c["at"]) for c in card["commits"]], want)
                self.assertEqual((card["latest"], card["branch"]), (1700000300, shown if field == "branch" else "main"))


class UnreadableRepositoryTest(CommitsDoorCase):
    """A repository git cannot read is counted in "failed" and has no card; the others are read as before, and a
    branch without commits is read and lists nothing."""

    def test_each_unreadable_repository_is_counted_and_the_others_listed(self):
        def no_repository(path):
            shutil.rmtree(os.path.join(path, ".git"))
            os.makedirs(os.path.join(path, ".git"))

        def missing_commit(path):
            with open(os.path.join(path, ".git", "refs", "heads", "main"), "w") as f:
                f.write("0123456789abcdef0123456789abcdef01234567\n")
            packed = os.path.join(path, ".git", "packed-refs")
            if os.path.exists(packed):
                os.remove(packed)

        breaks = {"a .git folder that holds no repository": no_repository,
                  "a branch that names a commit the repository lacks": missing_commit}
        if os.geteuid() == 0:
            breaks["another user's repository"] = lambda path: subprocess.run(
                ["chown", "-R", "65534:65534", path], check=True)
        good = self.repo("norvi-good", [("kept", 5)])
        empty = self.repo("norvi-empty", [])
        for label, spoil in breaks.items():
            with self.subTest(label):
                bad = self.repo("norvi-bad-%d" % list(breaks).index(label), [("hidden", 9)])
                spoil(bad)
                gf.write_config(self.home, [bad, good, empty])
                page = self.commits()
                self.assertEqual((page["repos"], page["failed"], [c["subject"] for c in page["commits"]]),
                                 (3, 1, ["kept"]))
                cards = self.projects()
                self.assertEqual(cards["failed"], 1)
                self.assertEqual(sorted((c["repo"], c["latest"]) for c in cards["projects"]),
                                 [("norvi-empty", 0), ("norvi-good", 5)])


class FakeGitTest(unittest.TestCase):
    """A fake git first on PATH: a sleeper for the time limit, a dumper for the exact command line."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="norvi-fake-git-")
        self.addCleanup(shutil.rmtree, self.bin)

    def fake(self, body):
        path = os.path.join(self.bin, "git")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def door(self, extra=None):
        env = {"PATH": self.bin + ":/usr/bin:/bin", "GIT_DIR": "/nonexistent", "GIT_CONFIG_PARAMETERS": "'x.y'='z'"}
        env.update(extra or {})
        door = Door(DOOR, env=env)
        self.addCleanup(door.close)
        gf.make_repo(os.path.join(door.home, "norvi-a"), [("a", 1)])
        return door

    def test_git_that_runs_too_long_is_killed_and_counted(self):
        self.fake("sleep 300\n")
        door = self.door()
        start = time.monotonic()
        _, (kind, v) = door.call("norvi_recent_commits", {})
        took = time.monotonic() - start
        self.assertEqual((kind, v["repos"], v["failed"], v["commits"]), ("resolved", 1, 1, []))
        # Killed at the 2.5 s limit: the upper bound only catches a wait for the sleeper's own end.
        self.assertTrue(2.3 <= took < 25, took)

    def test_command_line_and_environment(self):
        self.fake('{ for a in "$@"; do printf "%s\\0" "$a"; done; } > "$(dirname "$0")/argv"\n'
                  'env -0 > "$(dirname "$0")/env"\n')
        door = self.door({"GIT_CONFIG_KEY_0": "core.pager", "GIT_CONFIG_VALUE_0": "x", "GIT_COMMON_DIR": "/x",
                          "GIT_INDEX_FILE": "/x", "GIT_OBJECT_DIRECTORY": "/x", "GIT_WORK_TREE": "/x",
                          "GIT_CONFIG_COUNT": "1", "KEEP_ME": "yes", "GIT_AUTHOR_NAME": "kept"})
        _, (kind, v) = door.call("norvi_recent_commits", {})
        self.assertEqual((kind, v["failed"], v["commits"]), ("resolved", 0, []))
        with open(os.path.join(self.bin, "argv"), "rb") as f:
            argv = f.read().decode().split("\0")[:-1]
        self.assertEqual(argv, ["-C", os.path.join(door.home, "norvi-a")] + ARGS_AFTER_REPO)
        with open(os.path.join(self.bin, "env"), "rb") as f:
            env = dict(e.split("=", 1) for e in f.read().decode().split("\0")[:-1])
        for name, value in [("GIT_TERMINAL_PROMPT", "0"), ("GIT_OPTIONAL_LOCKS", "0"), ("GIT_CONFIG_NOSYSTEM", "1"),
                            ("KEEP_ME", "yes"), ("GIT_AUTHOR_NAME", "kept"), ("HOME", door.home)]:
            self.assertEqual(env.get(name), value, name)
        for gone in ["GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                     "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"]:
            self.assertNotIn(gone, env)

    def test_other_windows_are_refused_before_git_runs(self):
        self.fake('touch "$(dirname "$0")/ran"\n')
        door = self.door()
        for cmd, text in [("norvi_recent_commits", "Commits are available only in the main Norvi window."),
                          ("norvi_project_explorer", "The project explorer is available only in the main Norvi window.")]:
            for window in ["aux", "Main", ""]:
                self.assertEqual(door.call(cmd, {}, window), ([], ("rejected", text)))
        self.assertFalse(os.path.exists(os.path.join(self.bin, "ran")))


if __name__ == "__main__":
    unittest.main()
