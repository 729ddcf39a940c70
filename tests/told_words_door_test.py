#!/usr/bin/env python3
"""The words a told command says itself are said in the language it was told in. A store's refusal asked through the
test door by a page in each of its five languages (the language tag the page's bridge sends with the invocation)
tells the command that sets the store's lock aside; the aside name taken between the telling and the running, the
command, run by bash, stops and says so on standard error in the page's language, as the page's pack for that
language words the line (frontend/locales), and leaves everything where it was. A stop line of start-up is English,
its command's words with it, whatever the desktop's language; what start-up tells the page's note of the move is said
in the desktop's language.

usage: told_words_door_test.py DOOR [unittest arguments]
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from door_client import IDENTIFIER, Door  # noqa: E402
from told_commands import follow, told_command  # noqa: E402

DOOR = None
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend", "locales")
# The line, as the English source words it; the packs word it in the other languages.
TAKEN = "Stopped: {name} is taken; move it out of the way, then paste this again"
# The page's languages by the tags it sets on its document (norvi-i18n.js), and the desktop's locale for each.
TAGS = {"en": "en", "zh": "zh-Hans", "hi": "hi", "es": "es", "ar": "ar"}
LOCALE_NAMES = {"en": "en_US.UTF-8", "zh": "zh_CN.UTF-8", "hi": "hi_IN.UTF-8", "es": "es_MX.UTF-8", "ar": "ar_SA.UTF-8"}


# What a guard says where what it names is no longer the link it was told for, and where the folder it pins leads
# through a link to the folder the shell stands in ("{place}").
NO_LINK = "Stopped: {name} is no longer a symbolic link; start Norvi again, which tells what to do now"
ELSEWHERE = "Stopped: {name} leads through a symbolic link to {place}; start Norvi again, which tells what to do now"


def pack_wording(code, line=TAKEN):
    """The pack of `code`'s wording of `line` (the line itself for English)."""
    if code == "en":
        return line
    with open(os.path.join(LOCALES, "norvi-locale-%s.js" % code), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^\s*%s: (\".*\"),?$" % re.escape(json.dumps(line, ensure_ascii=False)), text, re.M)
    assert found, "the %s pack words %r" % (code, line)
    return json.loads(found.group(1))


# Every sentence a guard of a told command can say, as the English source words it.
GUARDS = (TAKEN, NO_LINK, "Stopped: {name} is a symbolic link now; start Norvi again, which tells what to do now",
          "Stopped: {name} is no longer a file; start Norvi again, which tells what to do now", ELSEWHERE)


def guard_words(line):
    """How a told command writes `line` around the name: what comes after "echo " and before the name, and what
    comes after the name and before " >&2", each part in single quotes, the folder the shell stands in as "$PWD"."""
    def quoted(words):
        return "'" + words.replace("'", "'\\''") + "'" if words else ""
    before, after = line.split("{name}")
    head = quoted(before.rstrip(" ")) + (" " if before.endswith(" ") else "")
    spaced, after = after.startswith(" "), after[1:] if after.startswith(" ") else after
    tail = quoted(after)
    if "{place}" in after:
        left, right = after.split("{place}")
        tail = quoted(left) + '"$PWD"' + quoted(right)
    return "echo " + head, (" " if spaced else "") + tail + " >&2"


def in_language(command, code):
    """The told command `command`, made for English, as it is told in the language `code`: every guard's words in
    that pack's wording."""
    for line in GUARDS:
        for english, there in zip(guard_words(line), guard_words(pack_wording(code, line))):
            command = command.replace(english, there)
    return command


def said(code, name, line=TAKEN, place=None):
    """What the command says on standard error where a guard stops it at `name`: the pack's line, the name in its place
    (echo parts the words from the name with one space)."""
    words = pack_wording(code, line).replace("{name}", name)
    return (words.replace("{place}", place) if place is not None else words) + "\n"


class ToldWords(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="norvi-told-words-")
        os.chmod(self.home, 0o700)
        self.core = os.path.join(self.home, ".local", "share", IDENTIFIER, "core")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def core_lock(self, door):
        """Core setup's lock file, made with its folder by the first ask as the page asks it."""
        door.call("app_state", {})
        _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "status"}})
        self.assertEqual((kind, value.get("ok")), ("resolved", True), value)
        return os.path.join(self.core, "state.lock")

    def test_a_stores_told_command_says_a_taken_name_in_the_pages_language(self):
        door = Door(DOOR, home=self.home)
        try:
            lock = self.core_lock(door)
            for code, tag in TAGS.items():
                with self.subTest(language=code):
                    if os.path.lexists(lock):
                        os.remove(lock)
                    os.mkfifo(lock, 0o600)
                    _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "status"}}, lang=tag)
                    command = value.get("mend") if isinstance(value, dict) else None
                    self.assertTrue(command, (kind, value))
                    # The name the command sets the lock aside to (one that nothing held when told), taken before it
                    # runs.
                    named = re.search(re.escape(lock) + r"\.aside(-[0-9]+)?(?= )", command)
                    self.assertTrue(named, command)
                    aside = named.group(0)
                    self.assertFalse(os.path.lexists(aside))
                    with open(aside, "w") as f:
                        f.write("the owner's own\n")
                    ran = follow(command, False, None)
                    self.assertNotEqual(ran.returncode, 0, command)
                    self.assertEqual(ran.stderr, said(code, aside), command)
                    # Nothing moved: the lock where it was, the taken name as it was.
                    self.assertTrue(stat.S_ISFIFO(os.lstat(lock).st_mode))
                    with open(aside) as f:
                        self.assertEqual(f.read(), "the owner's own\n")
                    os.remove(aside)
                    # Followed with the name free, the command ends the stop and the store answers.
                    self.assertEqual(follow(command, False, None).returncode, 0, command)
                    _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "status"}}, lang=tag)
                    self.assertEqual((kind, value.get("ok")), ("resolved", True), value)
                    os.remove(aside)
        finally:
            door.close(timeout=120)

    def test_a_guard_that_stops_a_stores_told_command_says_what_it_found_in_the_pages_language(self):
        door = Door(DOOR, home=self.home)
        outside = tempfile.mkdtemp(prefix="norvi-told-words-outside-")
        try:
            lock = self.core_lock(door)
            for code, tag in TAGS.items():
                with self.subTest(language=code):
                    os.remove(lock)
                    os.symlink(os.path.join(outside, "gone"), lock)
                    _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "status"}}, lang=tag)
                    command = value.get("mend") if isinstance(value, dict) else None
                    self.assertTrue(command, (kind, value))
                    # The link the command was told for is a file of the owner's by the time it runs.
                    os.remove(lock)
                    with open(lock, "w") as f:
                        f.write("the owner's own\n")
                    ran = follow(command, False, None)
                    self.assertNotEqual(ran.returncode, 0, command)
                    self.assertEqual(ran.stderr, said(code, lock, NO_LINK), command)
                    # The folder the command pins swapped for a link to a folder of the owner's.
                    os.remove(lock)
                    os.symlink(os.path.join(outside, "gone"), lock)
                    moved = self.core + ".owners"
                    os.rename(self.core, moved)
                    shared = os.path.join(outside, "shared")
                    shutil.copytree(moved, shared, symlinks=True)
                    os.symlink(shared, self.core)
                    ran = follow(command, False, None)
                    os.remove(self.core)
                    os.rename(moved, self.core)
                    self.assertNotEqual(ran.returncode, 0, command)
                    self.assertEqual(ran.stderr, said(code, self.core, ELSEWHERE, place=os.path.realpath(shared)), command)
                    self.assertTrue(os.path.islink(os.path.join(shared, "state.lock")))
                    shutil.rmtree(shared)
                    # Followed as told, the command ends the stop and the store answers.
                    self.assertEqual(follow(command, False, None).returncode, 0, command)
                    _, (kind, value) = door.call("norvi_core_request", {"request": {"action": "status"}}, lang=tag)
                    self.assertEqual((kind, value.get("ok")), ("resolved", True), value)
                    for name in os.listdir(self.core):
                        if name.startswith("state.lock.aside"):
                            os.remove(os.path.join(self.core, name))
        finally:
            door.close(timeout=120)
            shutil.rmtree(outside, ignore_errors=True)

    def test_a_stop_line_of_start_up_is_english_and_the_move_is_told_in_the_desktops_language(self):
        # The identity's lock a FIFO: start-up stops, and its line tells the command that sets the FIFO aside.
        data = os.path.join(self.home, ".local", "share", IDENTIFIER)
        door = Door(DOOR, home=self.home)
        door.call("app_state", {})
        self.assertEqual(door.close(timeout=120), "")
        lock = os.path.join(data, ".device.lock")
        os.remove(lock)
        os.mkfifo(lock, 0o600)
        for code, locale in LOCALE_NAMES.items():
            with self.subTest(desktop=code):
                start = subprocess.run([DOOR], input='{"cmd": "app_state", "args": {}, "window": "main"}\n',
                                       capture_output=True, text=True, timeout=180,
                                       env={"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": locale})
                self.assertNotEqual(start.returncode, 0, start.stdout)
                line = start.stderr.strip().splitlines()[-1]
                command, admin = told_command(line)
                self.assertTrue(command and not admin, line)
                with open(lock + ".aside", "w") as f:
                    f.write("the owner's own\n")
                ran = follow(command, admin, None)
                os.remove(lock + ".aside")
                self.assertNotEqual(ran.returncode, 0, command)
                self.assertEqual(ran.stderr, said("en", lock + ".aside"), line)


def main():
    global DOOR
    DOOR = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
