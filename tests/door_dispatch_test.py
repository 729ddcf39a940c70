"""Dispatch through the test door: names, the window rule of every command, decoding order, page permissions."""
import sys
import unittest

from door_client import Door

DOOR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/door"

STD = "This command is available only in the main Norvi window."
ROUTING_REFUSAL = {"code": "OWNER_WINDOW_REQUIRED",
                   "message": "Routing controls are available only in the main Norvi window.",
                   "outcome_ambiguous": False, "retry_allowed": False}

# Every command with complete arguments, and what a window other than "main" gets.
REFUSALS = [
    ("pair", {"url": "u", "fingerprint": "f"}, ("resolved", {"error": STD, "ok": False})),
    ("poll", {"since": 0}, ("resolved", {"error": STD, "ok": False})),
    ("app_state", {}, ("resolved", {"error": STD, "ok": False})),
    ("ask_tarve", {"url": "u"}, ("resolved", {"error": STD, "ok": False})),
    ("velko_kill", {}, ("rejected", "Owner stop is available only in the main window.")),
    ("velko_kill_ready", {}, ("resolved", None)),
    ("save_draft", {"text": "t"}, ("resolved", {"error": STD, "ok": False})),
    ("discard_draft", {"draftId": "d"}, ("resolved", {"error": STD, "ok": False})),
    ("tarve_brain", {}, ("resolved", {"error": "Brain view unavailable in this window.", "ok": False})),
    ("thread_page", {"threadId": "t", "limit": 50}, ("resolved", {"error": STD, "ok": False})),
    ("poll_pairing", {}, ("resolved", {"error": STD, "ok": False})),
    ("approval_state", {}, ("resolved", {"error": "Approval queue is unavailable in this window.", "ok": False})),
    ("approval_decide", {"proposal": {}, "approve": False},
     ("resolved", {"error": "Decision refused outside the main app.", "ok": False})),
    ("open_ulvan_approval", {}, ("resolved", {"error": STD, "ok": False})),
    ("open_marlit_approval", {},
     ("resolved", {"error": "Only the main Norvi window may open the approval surface.", "ok": False})),
    ("workspace_snapshot", {}, ("resolved", {"error": STD, "ok": False})),
    ("norvi_recent_commits", {}, ("rejected", "Commits are available only in the main Norvi window.")),
    ("norvi_project_explorer", {}, ("rejected", "The project explorer is available only in the main Norvi window.")),
    ("norvi_owner_display_name", {}, ("rejected", "The owner name is available only in the main Norvi window.")),
    ("norvi_local_records_catalog", {}, ("rejected", "RECORDS is available only in the main Norvi window.")),
    ("norvi_local_records_list", {"limit": 1}, ("rejected", "RECORDS is available only in the main Norvi window.")),
    ("norvi_local_records_read", {"conversationId": "c", "offset": 0, "limit": 1},
     ("rejected", "RECORDS is available only in the main Norvi window.")),
    ("norvi_office", {"request": {}}, ("rejected", "Office is available only in the main Norvi window.")),
    ("norvi_core_request", {"request": {}}, ("resolved", {"error": "CORE_OWNER_WINDOW_REQUIRED", "ok": False})),
    ("norvi_onboarding", {"request": {}}, ("rejected", "ONBOARDING_OWNER_WINDOW_REQUIRED")),
    ("norvi_local_profile", {"request": {}}, ("rejected", "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED")),
    ("norvi_turn_send", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_turn_status_get", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_routing_state_get", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_routing_consent_set", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_routing_consent_revoke", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_session_end", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_brain_rotate", {}, ("rejected", ROUTING_REFUSAL)),
    ("norvi_gmail", {"request": {}}, ("rejected", "Gmail setup is available only in the main Norvi window.")),
    ("norvi_transmit", {"request": {}}, ("rejected", "TRANSMIT_MAIN_WINDOW_REQUIRED")),
    ("norvi_family", {"request": {}}, ("rejected", "FAMILY_OWNER_WINDOW_REQUIRED")),
    ("norvi_modules_list", {}, ("rejected", "Modules are available only in the main Norvi window.")),
    ("norvi_module_transition", {"moduleId": "m", "state": "s"},
     ("rejected", "Modules are available only in the main Norvi window.")),
    ("norvi_weather", {"request": {}}, ("rejected", "Weather is available only in the main Norvi window.")),
]


class DispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.door = Door(DOOR)

    @classmethod
    def tearDownClass(cls):
        err = cls.door.close()
        assert err == "", err

    def test_unknown_names_are_rejected_with_the_exact_name(self):
        for name in ["nope", "App_state", "app_state ", " app_state", "velko_kill_ready\t", ""]:
            _, answer = self.door.call(name)
            self.assertEqual(answer, ("rejected", "Command %s not found" % name))

    def test_every_command_refuses_other_windows_with_its_own_answer(self):
        self.assertEqual(len(REFUSALS), 39)  # all forty but norvi_recovered_mail, which binds to the epoch
        for window in ["other", "Main", "main2", ""]:
            for cmd, args, expected in REFUSALS:
                events, answer = self.door.call(cmd, args, window)
                self.assertEqual(answer, expected, (cmd, window))
                self.assertEqual(events, [], cmd)

    def test_stop_readiness_answers_any_window(self):
        for window in ["main", "other"]:
            self.assertEqual(self.door.call("velko_kill_ready", None, window)[1], ("resolved", None))

    def test_decoding_runs_before_the_window_check(self):
        _, (kind, text) = self.door.call("pair", {"url": "x"}, "other")
        self.assertEqual(kind, "rejected")
        self.assertIn("fingerprint", text)
        self.assertIn("pair", text)
        _, (kind, text) = self.door.call("poll", {"since": -1}, "main")
        self.assertEqual(kind, "rejected")
        self.assertIn("since", text)

    def test_page_permissions(self):
        self.assertEqual(self.door.call("plugin:window|title")[1], ("resolved", "Norvi · Lite"))
        self.assertEqual(self.door.call("plugin:window|set_title", {"title": "x"})[1],
                         ("rejected", "plugin:window|set_title not allowed"))
        self.assertEqual(self.door.call("plugin:window|title", None, "other")[1],
                         ("rejected", "plugin:window|title not allowed"))


class HubLockTest(unittest.TestCase):
    def test_a_body_failing_under_the_hub_lock_poisons_it_for_good(self):
        door = Door(DOOR, options=["--fault-in", "save_draft"])
        try:
            events, (kind, value) = door.call("app_state")
            self.assertEqual(kind, "resolved")
            self.assertEqual(value["conn"], "Unpaired")
            self.assertEqual(sorted(value), ["approval_code", "client", "conn", "core_build", "device_id", "drafts",
                                             "tarve_fingerprint", "tarve_id", "tarve_url"])
            self.assertRegex(value["device_id"], r"^dev-[0-9a-f]{16}$")

            _, (kind, value) = door.call("save_draft", {"text": "hello"})
            self.assertEqual(kind, "resolved")
            self.assertEqual(value["ok"], False)
            self.assertRegex(value["error"], r'^task [0-9]+ panicked with message "fault injected')

            poisoned = {"code": "LOCAL_STATE_POISONED",
                        "error": "Native routing state is held. Your draft stays here.", "ok": False}
            for _ in range(2):
                self.assertEqual(door.call("app_state")[1], ("resolved", poisoned))
        finally:
            door.close()


if __name__ == "__main__":
    unittest.main()
