"""The office request and the owner's name through the test door.

The office cases run over a test root standing for "/" (office_fixtures.py: LibreOffice and Firefox ESR as copies
of the fake office, with dpkg records) and XDG folders of their own, so GIO sees only the fixture applications.
They need root: the package database and the browser must be owned by user 0."""
import json
import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest
from urllib.parse import urlparse

from door_client import Door, complete_core, needs_root
import office_fixtures as of

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"
FAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/fake_office"
OPENED = {"document_or_license_sent": False, "opened_by_owner_request": True, "requested": True}
NOT_UNDERSTOOD = "Office request not understood."
SETUP_FIRST = "Finish your local Norvi setup before opening Office."
UNTRUSTED = "Office application is untrusted or changed; review its official installation."
ALL_TRUE = {"excel": True, "powerpoint": True, "word": True}
ALL_FALSE = {"excel": False, "powerpoint": False, "word": False}


def text_of(path):
    with open(path) as f:
        return f.read()


class OfficeCase(unittest.TestCase):
    door_options = ()
    omit = ()
    defaults = None  # {type: desktop id}; None: the other office handles everything
    complete = True

    def setUp(self):
        needs_root("the package database and the browser must be owned by user 0")
        self.dir = tempfile.mkdtemp(prefix="norvi-office-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        of.build_root(self.root, FAKE)
        self.data_home = os.path.join(self.dir, "data")
        self.config_home = os.path.join(self.dir, "config")
        of.desktop_files(self.data_home, self.root, omit=self.omit)
        of.mimeapps(self.config_home, self.defaults if self.defaults is not None else {t: of.OTHER for t in of.ALL})
        self.env = {"XDG_DATA_HOME": self.data_home, "XDG_CONFIG_HOME": self.config_home,
                    "XDG_DATA_DIRS": of.data_dirs(os.path.join(self.dir, "system")),
                    "XDG_STATE_HOME": os.path.join(self.dir, "state"), "XDG_CACHE_HOME": os.path.join(self.dir, "cache")}
        self.door = self.start()
        if self.complete:
            complete_core(self.door)

    def start(self, env=None, options=None):
        door = Door(DOOR, env=dict(self.env, **(env or {})),
                    options=("--office-root", self.root, *(self.door_options if options is None else options)))
        self.addCleanup(door.close)
        return door

    def office(self, request, window="main", door=None):
        events, answer = (door or self.door).call("norvi_office", {"request": request}, window)
        self.assertEqual(events, [])
        return answer

    def rejected(self, request, door=None):
        kind, value = self.office(request, door=door)
        self.assertEqual(kind, "rejected", value)
        return value

    def backups(self, home=None):
        home = home or self.door.home
        return sorted(f for f in os.listdir(home) if f.startswith(".norvi-office-defaults-before-"))

    def log(self):
        path = os.path.join(self.door.home, "fake-office.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]


class OfficeRequestTest(OfficeCase):
    complete = False

    def test_malformed_requests_are_not_understood(self):
        for request in [{"action": "state", "extra": 1}, {"action": "open"}, {"action": "open", "suite": "word"},
                        {"action": "OPEN", "suite": "writer"}, "state", ["open"], ["state", 1], [], None, 3,
                        {"suite": "writer"}, {"action": ["open"], "suite": "writer"},
                        {"action": "open", "suite": {"writer": 1}}, {"action": "open", "suite": {"writer": None, "calc": None}}]:
            self.assertEqual(self.rejected(request), NOT_UNDERSTOOD, request)

    def test_state_answers_before_setup_and_the_rest_waits_for_it(self):
        kind, state = self.office({"action": "state"})
        self.assertEqual(kind, "resolved")
        self.assertEqual(state, {"authority_effect": "NONE", "defaults": ALL_FALSE,
                                 "libreoffice": {"installed": True, "launch_verified": True},
                                 "microsoft": {"launch_verified": True, "mode": "WEB_ACCOUNT"}, "platform": "macos",
                                 "provider_credentials_collected": False, "schema": "NORVI_OFFICE_LOCAL_V1"})
        self.assertEqual(self.office(["state"]), ("resolved", state))
        for request in [{"action": "defaults"}, ["defaults"], {"action": "open", "suite": "writer"}, ["open", "calc"],
                        {"suite": {"calc": {}}, "action": "open"}, {"action": "open", "suite": {"impress": None}}]:
            self.assertEqual(self.rejected(request), SETUP_FIRST, request)
        self.assertEqual(self.log(), [])
        self.assertEqual(self.backups(), [])

    def test_other_windows_are_refused(self):
        for window in ["aux", "Main", ""]:
            self.assertEqual(self.office({"action": "state"}, window),
                             ("rejected", "Office is available only in the main Norvi window."))


class VerificationTest(OfficeCase):
    def open_writer(self):
        return self.office({"action": "open", "suite": "writer"})

    def test_each_custody_and_provenance_fault_has_its_sentence(self):
        office = os.path.join(self.root, of.OFFICE)
        oosplash = os.path.join(self.root, of.OOSPLASH)
        elsewhere = os.path.join(self.dir, "elsewhere")

        def linked_bundle():
            shutil.move(office, elsewhere)
            os.symlink(elsewhere, office)

        def undo_linked_bundle():
            os.remove(office)
            shutil.move(elsewhere, office)

        def linked_program():
            shutil.move(os.path.join(office, "program"), elsewhere)
            os.symlink(elsewhere, os.path.join(office, "program"))

        def undo_linked_program():
            os.remove(os.path.join(office, "program"))
            shutil.move(elsewhere, os.path.join(office, "program"))

        saved = os.path.join(self.dir, "saved-oosplash")

        def script():
            shutil.copyfile(oosplash, saved)
            with open(oosplash, "wb") as f:
                f.write(b"#!/bin/sh\nexit 0\n")
            of.write_dpkg(self.root, {"libreoffice-core": ["/" + of.OOSPLASH], "firefox-esr": ["/" + of.FIREFOX]})

        def undo_script():
            shutil.copyfile(saved, oosplash)
            of.write_dpkg(self.root, {"libreoffice-core": ["/" + of.OOSPLASH], "firefox-esr": ["/" + of.FIREFOX]})

        status = os.path.join(self.root, "var/lib/dpkg/status")
        sums = {"/" + of.OOSPLASH: "0" * 32}
        cases = [
            (linked_bundle, undo_linked_bundle, "Office application path needs review."),
            (linked_program, undo_linked_program, "Office application executable needs review."),
            (lambda: os.chmod(office, 0o775), lambda: os.chmod(office, 0o755), "Office application custody is invalid."),
            (lambda: os.chown(office, 65534, 65534), lambda: os.chown(office, 0, 0), "Office application custody is invalid."),
            (script, undo_script, "Office executable is not a native application."),
            (lambda: os.chmod(oosplash, 0o757), lambda: os.chmod(oosplash, 0o755), "Office file custody is invalid."),
            (lambda: os.chmod(oosplash, 0o644), lambda: os.chmod(oosplash, 0o755), "Office executable custody is invalid."),
            (lambda: of.write_dpkg(self.root, {"libreoffice-core": ["/" + of.OOSPLASH], "firefox-esr": ["/" + of.FIREFOX]}, sums),
             lambda: of.write_dpkg(self.root, {"libreoffice-core": ["/" + of.OOSPLASH], "firefox-esr": ["/" + of.FIREFOX]}),
             UNTRUSTED),
            (lambda: of.write_dpkg(self.root, {"firefox-esr": ["/" + of.FIREFOX]}),
             lambda: of.write_dpkg(self.root, {"libreoffice-core": ["/" + of.OOSPLASH], "firefox-esr": ["/" + of.FIREFOX]}),
             UNTRUSTED),
            (lambda: os.rename(status, status + ".away"), lambda: os.rename(status + ".away", status),
             "Office application signature is unavailable."),
            (lambda: os.chmod(status, 0o666), lambda: os.chmod(status, 0o644), "Office application signature is unavailable."),
            (lambda: shutil.move(office, elsewhere), lambda: shutil.move(elsewhere, office), "Office application is not installed."),
        ]
        for fault, undo, sentence in cases:
            fault()
            try:
                self.assertEqual(self.open_writer(), ("rejected", sentence), sentence)
                kind, state = self.office({"action": "state"})
                self.assertFalse(state["libreoffice"]["launch_verified"], sentence)
            finally:
                undo()
            self.assertEqual(self.open_writer(), ("resolved", OPENED), "after undoing: " + sentence)
        self.assertEqual(len(self.log()), len(cases))

    def test_the_browser_must_be_root_owned_and_verified(self):
        firefox = os.path.join(self.root, "usr/lib/firefox-esr")
        os.chown(firefox, 65534, 65534)
        kind, state = self.office({"action": "state"})
        self.assertFalse(state["microsoft"]["launch_verified"])
        self.assertEqual(self.office({"action": "open", "suite": "microsoft"}),
                         ("rejected", "The trusted system Safari application is unavailable."))
        os.chown(firefox, 0, 0)
        self.assertTrue(self.office({"action": "state"})[1]["microsoft"]["launch_verified"])


class LaunchTest(OfficeCase):
    def test_components_settle_and_run_the_verified_file(self):
        self.env["DISPLAY"] = ":77"
        self.env["XAUTHORITY"] = "/tmp/xauthority-fixture"
        self.env["NOT_PASSED"] = "secret"
        door = self.start()
        complete_core(door)
        # Writer answers when it ends at once, before the two-second settle; Calc, still running, at the settle;
        # Impress when it fails after a second. Past the settle, the bounds only catch a wait for a program's own
        # end (Calc's is 300 s on).
        for suite, answer, low, high in [("writer", ("resolved", OPENED), 0, 1.95),
                                         ("calc", ("resolved", OPENED), 1.95, 30),
                                         ("impress", ("rejected", "Your Office application could not be opened."), 0.95, 30)]:
            start = time.monotonic()
            self.assertEqual(self.office({"action": "open", "suite": suite}, door=door), answer, suite)
            took = time.monotonic() - start
            self.assertTrue(low <= took < high, (suite, took))
        with open(os.path.join(door.home, "fake-office.log")) as f:
            log = [json.loads(line) for line in f]
        self.assertEqual([e["argv"][1:] for e in log], [["--writer"], ["--calc"], ["--impress"]])
        os.kill(log[1]["pid"], signal.SIGKILL)
        oosplash = os.stat(os.path.join(self.root, of.OOSPLASH))
        for e in log:
            self.assertEqual(e["argv"][0], os.path.join(self.root, of.OOSPLASH))
            self.assertEqual(e["env"], ["PATH=/usr/bin:/bin", "HOME=" + door.home, "LANG=C.UTF-8", "DISPLAY=:77",
                                        "XAUTHORITY=/tmp/xauthority-fixture"])
            self.assertEqual((e["exe_dev"], e["exe_ino"]), (oosplash.st_dev, oosplash.st_ino))
            self.assertEqual(e["cwd"], "/")
            self.assertEqual(e["fds"], [0, 1, 2], "no descriptor of ours reaches the office")

    def test_web_pages_open_in_the_verified_browser(self):
        # A browser is released at once: each page's log line is awaited before the next request.
        for n, suite in enumerate(["microsoft_license", "microsoft", "libreoffice_download"], start=1):
            self.assertEqual(self.office({"action": "open", "suite": suite}), ("resolved", OPENED))
            deadline = time.monotonic() + 10
            while len(self.log()) < n and time.monotonic() < deadline:
                time.sleep(0.05)
        log = self.log()
        self.assertEqual([e["argv"][0] for e in log], [os.path.join(self.root, of.FIREFOX)] * 3)
        urls = [e["argv"][1:] for e in log]
        self.assertTrue(all(len(u) == 1 for u in urls), urls)
        self.assertEqual([(urlparse(u[0]).scheme, urlparse(u[0]).path) for u in urls],
                         [("https", "/setup"), ("https", "/"), ("https", "/download/download-libreoffice/")])
        firefox = os.stat(os.path.join(self.root, of.FIREFOX))
        self.assertTrue(all((e["exe_ino"], e["fds"]) == (firefox.st_ino, [0, 1, 2]) for e in log))


class DefaultsTest(OfficeCase):
    def test_apply_makes_libreoffice_the_default_after_a_backup(self):
        kind, reply = self.office({"action": "defaults"})
        self.assertEqual(kind, "resolved", reply)
        self.assertEqual(reply, {"already_configured": False, "applied": True, "backup_retained": True,
                                 "defaults": ALL_TRUE, "mechanism": "MACOS_LAUNCH_SERVICES"})
        self.assertEqual(of.read_defaults(self.config_home), {t: of.lo_id(t) for t in of.ALL})
        (name,) = self.backups()
        self.assertRegex(name, r"^\.norvi-office-defaults-before-\d+-\d+\.json$")
        path = os.path.join(self.door.home, name)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            text = f.read()
        doc = json.loads(text)
        self.assertEqual(text, json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False))
        self.assertEqual(doc["schema"], "NORVI_MACOS_OFFICE_DEFAULTS_BACKUP_V1")
        self.assertEqual(len(doc["handlers"]), 18)
        self.assertEqual([h["content_type"] for h in doc["handlers"]], sorted(h["content_type"] for h in doc["handlers"]))
        self.assertTrue(all(h["bundle_id"] == of.OTHER and h["role"] == 2 for h in doc["handlers"]))
        self.assertEqual({h["content_type"].lower() for h in doc["handlers"]}, {t.lower() for t in of.ALL})
        # Again: nothing left to change, and no second backup.
        self.assertEqual(self.office({"action": "defaults"}),
                         ("resolved", {"already_configured": True, "applied": False, "backup_retained": False,
                                       "defaults": ALL_TRUE, "mechanism": "MACOS_LAUNCH_SERVICES"}))
        self.assertEqual(len(self.backups()), 1)
        self.assertEqual(self.office({"action": "state"})[1]["defaults"], ALL_TRUE)


class AlreadyLibreOfficeTest(OfficeCase):
    defaults = {t: of.lo_id(t) for t in of.ALL}

    def test_nothing_to_change_writes_no_backup(self):
        self.assertEqual(self.office({"action": "defaults"}),
                         ("resolved", {"already_configured": True, "applied": False, "backup_retained": False,
                                       "defaults": ALL_TRUE, "mechanism": "MACOS_LAUNCH_SERVICES"}))
        self.assertEqual(self.backups(), [])


class NoHandlerTest(OfficeCase):
    omit = (of.ALL[-1],)  # application/vnd.oasis.opendocument.presentation
    defaults = {t: of.OTHER for t in of.ALL[:-1]}

    def test_a_type_without_handler_cannot_be_backed_up(self):
        before = text_of(os.path.join(self.config_home, "mimeapps.list"))
        self.assertEqual(self.rejected({"action": "defaults"}),
                         "An Office default cannot be backed up safely; use Finder Get Info to choose its application.")
        self.assertEqual(text_of(os.path.join(self.config_home, "mimeapps.list")), before)
        self.assertEqual(self.backups(), [])


class ChangedDuringReviewTest(OfficeCase):
    door_options = ("--office-after-review", "application/msword=third-office.desktop")

    def test_a_handler_moved_after_the_review_stops_the_change(self):
        self.assertEqual(self.rejected({"action": "defaults"}), "Office defaults changed during review; no changes applied.")
        want = {t: of.OTHER for t in of.ALL}
        want["application/msword"] = "third-office.desktop"
        self.assertEqual(of.read_defaults(self.config_home), want)
        self.assertEqual(len(self.backups()), 1)


class RefusedSettingTest(OfficeCase):
    door_options = ("--office-refuse-set", "5")

    def test_a_refused_setting_restores_the_saved_handlers(self):
        self.assertEqual(self.rejected({"action": "defaults"}),
                         "Office defaults were not applied; saved handler IDs restored and backup retained.")
        self.assertEqual(of.read_defaults(self.config_home), {t: of.OTHER for t in of.ALL})
        self.assertEqual(len(self.backups()), 1)
        self.assertEqual(self.office({"action": "state"})[1]["defaults"], ALL_FALSE)


class HomeCustodyTest(OfficeCase):
    def test_a_linked_or_group_writable_home_changes_nothing(self):
        real = os.path.join(self.dir, "real-home")
        os.makedirs(real, mode=0o700)
        link = os.path.join(self.dir, "home-link")
        os.symlink(real, link)
        mimeapps = os.path.join(self.config_home, "mimeapps.list")
        before = text_of(mimeapps)
        linked = self.start(env={"HOME": link})
        complete_core(linked)
        self.assertEqual(self.rejected({"action": "defaults"}, door=linked), "Your home settings custody needs review.")
        os.chmod(self.door.home, 0o770)
        self.assertEqual(self.rejected({"action": "defaults"}), "Your home settings custody needs review.")
        os.chmod(self.door.home, 0o700)
        self.assertEqual(text_of(mimeapps), before)
        self.assertEqual(self.backups(real) + self.backups(), [])


class DisplayNameTest(unittest.TestCase):
    def setUp(self):
        self.door = Door(DOOR)
        self.addCleanup(self.door.close)
        self.folder = os.path.join(self.door.home, ".local", "share", "norvi")
        os.makedirs(self.folder, exist_ok=True)
        self.path = os.path.join(self.folder, "owner-profile.json")

    def name(self, door=None):
        events, answer = (door or self.door).call("norvi_owner_display_name", {})
        self.assertEqual(events, [])
        self.assertEqual(answer[0], "resolved")
        return answer[1]["display_name"]

    def write(self, content, mode=0o644, path=None):
        path = path or self.path
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        os.chmod(path, mode)

    def test_names_that_are_accepted_and_refused(self):
        cases = [("Ada Lovelace", "Ada Lovelace"), ("\u00c5" * 64, "\u00c5" * 64), ("a" * 65, None),
                 ("Ada ", None), (" Ada", None), ("Ada\u00a0", None), ("A\tda", None), ("Ada <x>", None),
                 ("Ada>", None), ("A\u0085da", None), ("", None), (7, None)]
        self.assertIsNone(self.name())
        for value, want in cases:
            self.write({"display_name": value, "other": [1, 2]})
            self.assertEqual(self.name(), want, value)
        for raw in ["not json", "[]", '{"display_name": "A", "display_name": "B"}', "{}"]:
            self.write(raw)
            self.assertIsNone(self.name(), raw)

    def test_file_size_custody_and_links(self):
        body = json.dumps({"display_name": "Ada"})
        self.write(body + " " * (4096 - len(body)))
        self.assertEqual(self.name(), "Ada")
        self.write(body + " " * (4097 - len(body)))
        self.assertIsNone(self.name())
        self.write(body, mode=0o664)
        self.assertIsNone(self.name())
        self.write(body, mode=0o646)
        self.assertIsNone(self.name())
        target = os.path.join(self.door.home, "profile-elsewhere.json")
        self.write(body, path=target)
        os.remove(self.path)
        os.symlink(target, self.path)
        self.assertEqual(self.name(), "Ada")

    def test_data_home_from_its_variable(self):
        # A relative XDG_DATA_HOME stops the door's own start-up, so that case is a library test.
        elsewhere = os.path.join(self.door.home, "xdg-data")
        os.makedirs(os.path.join(elsewhere, "norvi"))
        self.write({"display_name": "Mary Somerville"}, path=os.path.join(elsewhere, "norvi", "owner-profile.json"))
        other = Door(DOOR, env={"XDG_DATA_HOME": elsewhere})
        self.addCleanup(other.close)
        self.assertEqual(self.name(other), "Mary Somerville")

    def test_other_windows_are_refused(self):
        self.assertEqual(self.door.call("norvi_owner_display_name", {}, "aux"),
                         ([], ("rejected", "The owner name is available only in the main Norvi window.")))


if __name__ == "__main__":
    unittest.main()
