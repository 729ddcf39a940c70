// For window tests about something other than the hub: the page's four hub commands answer as a paired, quiet hub
// would, so the workspace shows without a hub running.
#pragma once

#include "app/command_layer.hpp"
#include "platform/json.hpp"

namespace gui_harness {

// Replaces the bodies of "app_state", "workspace_snapshot", "poll" and "approval_state" in the command table; the
// page sees them from its next load.
inline void answer_as_quiet_paired_hub() {
  using norvi::Json;
  using velko_norvi::BodyResult;
  using velko_norvi::CommandCall;
  velko_norvi::commands().set_body("app_state", [](const CommandCall&) {
    return BodyResult::resolve(Json::parse(R"({"approval_code":null,"client":{"channel":"lite"},"conn":"Connected",
      "core_build":false,"device_id":"dev-0123456789abcdef","drafts":[],"tarve_fingerprint":null,"tarve_id":"tarve-test",
      "tarve_url":"http://127.0.0.1:7433"})"));
  });
  velko_norvi::commands().set_body("workspace_snapshot", [](const CommandCall&) {
    return BodyResult::resolve(Json::parse(R"({"ok":true,"workspace":{"schema":"velko.norvi.desktop.workspace.v1",
      "generation":"journal-0","availability":"READY","subscription_id":"norvi-desktop-local-v1","stream_seq":0,
      "journal_seq":0,"policy_version":"norvi-tarve/v1","authorization_set_digest":"ab12-cd34-ef56-0789",
      "counts":{"needs_you":0},"thread_heads":[],"life":{"home":{"reminders":[],"todos":[],"alerts":[],"projects":[]},
      "work":{"reminders":[],"todos":[],"alerts":[],"projects":[]}}}})"));
  });
  velko_norvi::commands().set_body("poll", [](const CommandCall&) {
    return BodyResult::resolve(Json::parse(
        R"({"ok":true,"conn":"Connected","status":{},"subscription_id":"norvi-desktop-local-v1","head":0,"events":[]})"));
  });
  velko_norvi::commands().set_body("approval_state", [](const CommandCall&) {
    return BodyResult::resolve(Json::parse(
        R"({"ok":true,"events":[],"queue":{"schema":"velko.norvi.desktop.open-proposals.v1","proposals":[]}})"));
  });
}

}  // namespace gui_harness
