// What a start tells the owner of the move, from the receipt as the run left it.
#include <gtest/gtest.h>

#include "migration/late_move.hpp"
#include "migration/migration_report.hpp"
#include "migration/source_stops.hpp"

namespace {

using norvi::Json;

// A receipt of a run that has carried mail, saved conversations and two settings stores so far.
Json carried(Json receipt) {
  // The totals told to the owner come from here: `items` under `terminal_receipt` becomes
  // `mail_items` 3, and `records` becomes `saved_conversations` 5.
  receipt["typed_mail"] = Json{{"state", "IMPORTED"}, {"terminal_receipt", Json{{"items", 3}}}};
  receipt["typed_records"] = Json{{"state", "IMPORTED"}, {"records", 5}};
  // Only stores marked `imported` are counted. Family and profile are, while onboarding was
  // already `present`, so the told `settings` is 2 and not 3.
  receipt["rebind"] = Json{{"family", "imported"}, {"onboarding", "present"}, {"profile", "imported"}};
  return receipt;
}

// Each row is compared as a whole JSON object, so a key that is missing, added or renamed in the
// told run fails the test just as a wrong value does.
TEST(MigrationReport, AStopTellsWhatHasMovedBeforeIt) {
  // The status is still IN_PROGRESS, yet this must be told as STOPPED: the detail names a kind of
  // entry that the owner can put right.
  const Json unsafe{{"status", "IN_PROGRESS"},
                    {"recovery_reason", "TWIN_MIGRATION_UNSAFE"},
                    {"recovery_entry", "extra-notes.txt"},
                    {"recovery_detail", Json{{"folder", "data"}, {"kind", "other_owner"}}}};
  // RECOVERY_REQUIRED in the receipt is not passed on as it stands. For this reason the owner is
  // told `recovery_required` false and `owner_can_fix` true, while SOURCE_CHANNEL_UNAVAILABLE
  // below gives the opposite pair.
  const Json unreadable{{"status", "RECOVERY_REQUIRED"}, {"recovery_reason", "SOURCE_CHANNEL_UNREADABLE"}};
  // Mail and conversations are listed here but neither is IMPORTED, so their counts must be left
  // out and not told as 0. Onboarding alone is `imported`, which gives `settings` 1.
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
  // `entry` is present in each expected answer, as null when the receipt names none, whereas
  // counts and the `entry_` details appear only when there is something to tell.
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
                                     {"command", "chown -R -h owner: /f/gmail/outgoing-v1 && chmod -R u=rw,go=,u+X /f/gmail/outgoing-v1"}}}},
       Json{{"outcome", "STOPPED"}, {"reason", "SOURCE_ENTRY_UNREADABLE"}, {"entry", "gmail/outgoing-v1"},
            {"entry_folder", "data"}, {"entry_kind", "other_owner"}, {"entry_owner", "nobody"},
            {"entry_command", "chown -R -h owner: /f/gmail/outgoing-v1 && chmod -R u=rw,go=,u+X /f/gmail/outgoing-v1"}, {"owner_can_fix", true},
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
  // This form of `describe_run` gets a status and no folders, so no row expects a `free_folder`.
  // The status passed is IN_PROGRESS even for receipts that say RECOVERY_REQUIRED themselves.
  for (const Case& c : cases) EXPECT_EQ(twin_local::describe_run("IN_PROGRESS", c.receipt), c.told) << c.what;
}

}  // namespace

namespace {

using norvi::Json;

// The receipt of a run that did not finish for `reason`, with the entry it names (none when empty), as a run records
// it: the failure also in the list of those it met.
Json unfinished(const std::string& reason, const std::string& entry = std::string(), const char* kind = nullptr) {
  Json receipt{{"status", "IN_PROGRESS"}};
  twin_local::SourceStop stop{reason, entry};
  // A null `kind` is not assigned, so the stop keeps the value it has by default.
  if (kind != nullptr) stop.kind = kind;
  twin_local::set_recovery_reason(receipt, stop);
  return receipt;
}

// A failure counts as repeated when the start before met the same reason on the same entry. It is
// then told as STOPPED with `repeated`, even though the owner cannot fix it.
TEST(MigrationReport, AFailureTheStartBeforeMetIsToldAsAStopWhateverItsCode) {
  twin_local::RunBefore before;
  before.free_data = "/h/.local/share/org.velko.norvi.free";
  before.free_state = "/h/.local/state/velko-norvi/free";
  // `before_met` goes through `take_failures_met` to become the history, and `now` is the receipt
  // described against that history.
  struct Case {
    const char* what;
    Json before_met;  // the receipt the start before left
    Json now;         // the receipt this start leaves
    const char* outcome;
    bool repeated;
  };
  // The pair differs in having an entry: this one is tied to notes.txt, so the same reason on
  // other.txt does not match it, while `preflight` matches on its reason with no entry.
  const Json save_failed = unfinished("TWIN_MIGRATION_SAVE_FAILED", "notes.txt");
  const Json preflight = unfinished("TWIN_TYPED_RESOURCE_EXTRA_ENTRY");
  const Case cases[] = {
      {"the first start that meets it may go on", Json::object(), preflight, "UNFINISHED", false},
      {"a code without words, without an entry", preflight, preflight, "STOPPED", true},
      {"a write that failed on the same entry", save_failed, save_failed, "STOPPED", true},
      {"the same code on another entry is another failure", unfinished("TWIN_MIGRATION_SAVE_FAILED", "other.txt"),
       save_failed, "UNFINISHED", false},
      {"met before beside the one told then", [] {
         // The second call makes the mail failure the one told by that receipt. The notes.txt
         // failure stays only in the list of those met, and it must still be found there.
         Json r = unfinished("TWIN_MIGRATION_SAVE_FAILED", "notes.txt");
         twin_local::set_recovery_reason(r, twin_local::SourceStop{"MAIL_TRANSFER_SOURCE_CHANGED"});
         return r;
       }(), save_failed, "STOPPED", true},
      // One the owner can end, or one kept for good, is told as it is.
      {"a named entry with its kind", unfinished("R", "gmail/outgoing-v1/x", "unknown"),
       unfinished("R", "gmail/outgoing-v1/x", "unknown"), "STOPPED", false},
  };
  for (const Case& c : cases) {
    // The table rows are const, so the failures are taken from a copy.
    Json left = c.before_met;
    // The history has to be in `before` ahead of the `describe_run` call, and it is replaced for
    // each row so that no row sees the failures of another.
    before.met = twin_local::take_failures_met(left);
    const Json told = twin_local::describe_run(before, c.now);
    EXPECT_EQ(told["outcome"], c.outcome) << c.what;
    EXPECT_EQ(told.contains("repeated"), c.repeated) << c.what;
    // `repeated` is left out when it does not apply, never told as false, so its value is read
    // only where the row expects it.
    if (c.repeated) EXPECT_EQ(told["repeated"], true) << c.what;
    // The row is picked by its label, so rewording that label in the table without changing it
    // here breaks this check.
    EXPECT_EQ(told["owner_can_fix"], std::string(c.what) == "a named entry with its kind") << c.what;
    EXPECT_EQ(told["recovery_required"], false) << c.what;
  }
}

TEST(MigrationReport, AStopTellsTheFreeFolderItLiesInOnceEscaped) {
  twin_local::RunBefore before;
  // The byte E9 alone is not valid UTF-8 and could not be written as JSON text. The told path
  // therefore holds four plain characters in its place: a backslash, x, E and 9.
  before.free_data = "/h/caf\xE9/org.velko.norvi.free";
  before.free_state = "/h/state/free";
  // A null result stands for "no folder told", since `value` falls back to an empty `Json` when
  // the key is absent.
  const auto folder_of = [&](Json receipt) { return twin_local::describe_run(before, receipt).value("free_folder", Json()); };
  Json data_entry = unfinished("R", "notes.txt", "hard_link");
  EXPECT_EQ(folder_of(data_entry), "/h/caf\\xE9/org.velko.norvi.free");
  Json state_entry{{"status", "IN_PROGRESS"}};
  // The fourth member, `state`, is what selects `free_state`. The entry above gives no folder and
  // is placed in `free_data`, as is a failure without any entry.
  twin_local::set_recovery_reason(state_entry, twin_local::SourceStop{"R", "window.json", "hard_link", "state"});
  EXPECT_EQ(folder_of(state_entry), "/h/state/free");
  EXPECT_EQ(folder_of(unfinished("R")), "/h/caf\\xE9/org.velko.norvi.free");
  // The folder itself named by its path is told once, as the entry; room on Norvi's own disk names Norvi's folder.
  Json itself{{"status", "RECOVERY_REQUIRED"}};
  twin_local::set_recovery_reason(itself, twin_local::SourceStop{"SOURCE_ENTRY_UNREADABLE", "/h/state/free", "unreadable", "state"});
  EXPECT_EQ(folder_of(itself), Json());
  Json space{{"status", "IN_PROGRESS"}};
  twin_local::set_recovery_reason(space, "TWIN_MIGRATION_INSUFFICIENT_SPACE",
                                  twin_local::SpaceShortfall{std::nullopt, std::nullopt, "/h/lite", false, false});
  EXPECT_EQ(folder_of(space), Json());
  // A finished move tells no folder.
  EXPECT_EQ(folder_of(Json{{"status", "COMPLETE"}}), Json());
}

TEST(MigrationReport, ALateMoveTellsWhereTheFilesItLeftAreEscaped) {
  twin_local::RunBefore before;
  // Here a real backslash follows the odd byte. It is told doubled, so a name that really contains
  // a backslash and an x cannot be mistaken for an escaped byte.
  before.free_data = "/h/caf\xE9\\x/org.velko.norvi.free";
  before.free_state = "/h/state/free";
  Json receipt{{"status", "COMPLETE"}};
  twin_local::start_late_move(receipt);
  twin_local::note_kept(receipt, twin_local::kKeptFiles, {"notes.txt"});
  // A COMPLETE receipt alone tells no folder. It does here because the late move noted a file it
  // left, and only the data folder is named until a state file is noted too.
  Json told = twin_local::describe_run(before, receipt);
  EXPECT_EQ(told["not_moved"], Json::array({"notes.txt"}));
  EXPECT_EQ(told.value("free_folder", Json()), "/h/caf\\xE9\\\\x/org.velko.norvi.free");
  EXPECT_FALSE(told.contains("free_state_folder")) << told.dump();
  twin_local::note_kept(receipt, twin_local::kKeptState, {"window.json"});
  told = twin_local::describe_run(before, receipt);
  EXPECT_EQ(told.value("free_state_folder", Json()), "/h/state/free");
}

TEST(MigrationReport, TheFolderOfADiskTooFullIsToldEscaped) {
  Json space{{"status", "IN_PROGRESS"}};
  twin_local::set_recovery_reason(space, "TWIN_MIGRATION_INSUFFICIENT_SPACE",
                                  twin_local::SpaceShortfall{std::nullopt, std::nullopt, "/h/caf\xE9\\x/lite", false, false});
  // The path comes from the shortfall in the receipt and not from a `RunBefore`, so the form
  // without folders is enough. It gets the same escaping as the free folders.
  EXPECT_EQ(twin_local::describe_run("IN_PROGRESS", space).value("space_folder", Json()), "/h/caf\\xE9\\\\x/lite");
}

}  // namespace
