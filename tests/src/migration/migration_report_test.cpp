// What a start tells the owner of the move, from the receipt as the run left it.
#include <gtest/gtest.h>

#include "migration/migration_report.hpp"

namespace {

using norvi::Json;

// A receipt of a run that has carried mail, saved conversations and two settings stores so far.
Json carried(Json receipt) {
  receipt["typed_mail"] = Json{{"state", "IMPORTED"}, {"terminal_receipt", Json{{"items", 3}}}};
  receipt["typed_records"] = Json{{"state", "IMPORTED"}, {"records", 5}};
  receipt["rebind"] = Json{{"family", "imported"}, {"onboarding", "present"}, {"profile", "imported"}};
  return receipt;
}

TEST(MigrationReport, AStopTellsWhatHasMovedBeforeIt) {
  const Json unsafe{{"status", "IN_PROGRESS"},
                    {"recovery_reason", "TWIN_MIGRATION_UNSAFE"},
                    {"recovery_entry", "extra-notes.txt"},
                    {"recovery_detail", Json{{"folder", "data"}, {"kind", "other_owner"}}}};
  const Json unreadable{{"status", "RECOVERY_REQUIRED"}, {"recovery_reason", "SOURCE_CHANNEL_UNREADABLE"}};
  const Json settings_only{{"status", "IN_PROGRESS"},
                           {"recovery_reason", "TWIN_MIGRATION_SAVE_FAILED"},
                           {"typed_records", Json{{"state", "NOT_STARTED"}}},
                           {"typed_mail", Json{{"state", "PENDING_COMPONENT"}}},
                           {"rebind", Json{{"family", "absent"}, {"onboarding", "imported"}, {"profile", "present"}}}};
  struct Case {
    const char* what;
    Json receipt;
    Json told;
  };
  const Case cases[] = {
      {"a stop after the mail, the conversations and two settings moved", carried(unsafe),
       Json{{"outcome", "STOPPED"}, {"reason", "TWIN_MIGRATION_UNSAFE"}, {"entry", "extra-notes.txt"},
            {"entry_folder", "data"}, {"entry_kind", "other_owner"}, {"owner_can_fix", true},
            {"recovery_required", false}, {"mail_items", 3}, {"saved_conversations", 5}, {"settings", 2}}},
      {"a stop before anything moved names no count", unreadable,
       Json{{"outcome", "STOPPED"}, {"reason", "SOURCE_CHANNEL_UNREADABLE"}, {"entry", nullptr},
            {"owner_can_fix", true}, {"recovery_required", false}}},
      {"a final stop after the move began", carried(Json{{"status", "RECOVERY_REQUIRED"},
                                                          {"recovery_reason", "SOURCE_CHANNEL_UNAVAILABLE"}}),
       Json{{"outcome", "STOPPED"}, {"reason", "SOURCE_CHANNEL_UNAVAILABLE"}, {"entry", nullptr},
            {"owner_can_fix", false}, {"recovery_required", true}, {"mail_items", 3}, {"saved_conversations", 5},
            {"settings", 2}}},
      {"a folder of another user, with its owner and the administrator's command",
       Json{{"status", "IN_PROGRESS"},
            {"recovery_reason", "SOURCE_ENTRY_UNREADABLE"},
            {"recovery_entry", "gmail/outgoing-v1"},
            {"recovery_detail", Json{{"folder", "data"}, {"kind", "other_owner"}, {"owner", "nobody"},
                                     {"command", "sudo chown -R -h owner: /f/gmail/outgoing-v1"}}}},
       Json{{"outcome", "STOPPED"}, {"reason", "SOURCE_ENTRY_UNREADABLE"}, {"entry", "gmail/outgoing-v1"},
            {"entry_folder", "data"}, {"entry_kind", "other_owner"}, {"entry_owner", "nobody"},
            {"entry_command", "sudo chown -R -h owner: /f/gmail/outgoing-v1"}, {"owner_can_fix", true},
            {"recovery_required", false}}},
      {"the free state folder itself, by its path",
       Json{{"status", "RECOVERY_REQUIRED"},
            {"recovery_reason", "SOURCE_ENTRY_UNREADABLE"},
            {"recovery_entry", "/h/.local/state/velko-norvi/free"},
            {"recovery_detail", Json{{"folder", "state"}, {"kind", "unreadable"}}}},
       Json{{"outcome", "STOPPED"}, {"reason", "SOURCE_ENTRY_UNREADABLE"}, {"entry", "/h/.local/state/velko-norvi/free"},
            {"entry_folder", "state"}, {"entry_kind", "unreadable"}, {"owner_can_fix", true},
            {"recovery_required", false}}},
      {"an unfinished run with one settings store moved", settings_only,
       Json{{"outcome", "UNFINISHED"}, {"reason", "TWIN_MIGRATION_SAVE_FAILED"}, {"entry", nullptr},
            {"owner_can_fix", false}, {"recovery_required", false}, {"settings", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(twin_local::describe_run("IN_PROGRESS", c.receipt), c.told) << c.what;
}

}  // namespace
