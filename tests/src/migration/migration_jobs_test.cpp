// The migration's middle steps on temporary channel roots: the completion's receipt forms, the records job's
// dispatch, the mail job's guards, and the store re-binding's outcomes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "desktop/tarve-client/src/unix_private.hpp"
#include "family/store.hpp"
#include "migration/channel_migration.hpp"
#include "migration/lite_own_names.hpp"
#include "migration/migration_report.hpp"
#include "migration/migration_temporaries.hpp"
#include "migration/migration_run.hpp"
#include "migration/source_stops.hpp"
#include "migration/move_room.hpp"
#include "migration/store_rebinding.hpp"
#include "migration/typed_completion.hpp"
#include "migration/typed_mail_job.hpp"
#include "migration/typed_records_job.hpp"
#include "migration/typed_upgrade_binding.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/canonical_records_roots.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner_guard.hpp"
#include "twin_local/twin_local_receipt.hpp"
#include "twin_local/twin_local.hpp"

namespace {

using norvi::Json;
using twin_test::code_of;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

const std::string kDigest(64, 'a');

Json imported_records() {
  return Json{{"state", "IMPORTED"}, {"manifest_sha256", kDigest}, {"snapshot_sha256", kDigest},
              {"records", 5},        {"payload_bytes", 100},       {"imported", 3},
              {"existing", 2}};
}

TEST(TypedCompletionForms, PhasesRebindAndJobs) {
  EXPECT_TRUE(twin_local::completion_phases_valid(Json{"archive", "state", "records", "bound"}));
  EXPECT_FALSE(twin_local::completion_phases_valid(Json{"bound", "bound", "state", "archive"}));
  EXPECT_FALSE(twin_local::completion_phases_valid(Json{"bound", "records", "state", "archive", "extra"}));
  EXPECT_TRUE(twin_local::completion_rebind_valid(
      Json{{"family", "present"}, {"onboarding", "absent"}, {"profile", "imported"}}));
  EXPECT_FALSE(twin_local::completion_rebind_valid(
      Json{{"family", "present"}, {"onboarding", "absent"}, {"profile", "imported"}, {"x", "absent"}}));
  EXPECT_FALSE(twin_local::completion_rebind_valid(
      Json{{"family", "bound"}, {"onboarding", "absent"}, {"profile", "imported"}}));

  EXPECT_TRUE(twin_local::records_job_final(imported_records()));
  EXPECT_TRUE(twin_local::records_job_final(Json{{"state", "ABSENT"}}));
  struct Case {
    const char* what;
    const char* key;
    Json value;
  };
  for (const Case& c : {Case{"eighth key", "extra", Json(1)}, Case{"records over", "records", Json(10001)},
                        Case{"payload over", "payload_bytes", Json(67108865)},
                        Case{"upper-case digest", "manifest_sha256", Json(std::string(64, 'A'))},
                        Case{"sum differs", "existing", Json(3)}, Case{"float", "records", Json(5.0)}}) {
    Json job = imported_records();
    job[c.key] = c.value;
    EXPECT_FALSE(twin_local::records_job_final(job)) << c.what;
  }
  EXPECT_FALSE(twin_local::records_job_final(Json{{"state", "ABSENT"}, {"records", 0}}));

  const Json terminal{{"outcome", "IMPORTED"}, {"items", 3}};
  EXPECT_TRUE(twin_local::mail_job_final(Json{{"state", "IMPORTED"}, {"terminal_receipt", terminal}}));
  EXPECT_FALSE(twin_local::mail_job_final(
      Json{{"state", "IMPORTED"}, {"terminal_receipt", Json{{"outcome", "ABSENT"}}}}));
  EXPECT_FALSE(twin_local::mail_job_final(Json{{"state", "IMPORTED"}, {"terminal_receipt", terminal}, {"x", 1}}));
}

// A data home holding both channel roots (the domain not split) with their owner records, and the lease.
struct Channels {
  test_support::TempDir t;
  std::string home = [this] {
    const std::string h = t / "share";
    ::mkdir(h.c_str(), 0755);
    return h;
  }();
  std::string free_root = make(kFreeAppId, "dev-free");
  std::string lite_root = make(kLiteAppId, "dev-lite");
  std::string receipt_path = lite_root + "/migrated-from-free.json";

  std::string make(const char* app, const std::string& id) {
    const std::string root = home + "/" + app;
    ::mkdir(root.c_str(), 0700);
    ::chmod(root.c_str(), 0700);
    if (!id.empty()) test_support::write_file(root + "/device.json", twin_test::device_json(id));
    return root;
  }
};

TEST(TypedCompletionForms, ARestoredPairStandsForTheBindingsOwn) {
  Channels c;
  auto captured = twin_local::capture_saved_owner(c.lite_root);
  ASSERT_TRUE(captured.ok() && captured->has_value());
  const twin_local::SavedOwner& owner = **captured;
  const Json terminal{{"outcome", "ABSENT"}};
  const Json finished{
      {"schema", "NORVI_CHANNEL_MIGRATION_V2"},
      {"from", kFreeAppId},
      {"to", kLiteAppId},
      {"files", 0},
      {"phases", Json{"bound", "records", "state", "archive"}},
      {"rebind", Json{{"family", "absent"}, {"onboarding", "absent"}, {"profile", "absent"}}},
      {"typed_binding",
       Json{{"type", "NORVI_TYPED_CHANNEL_UPGRADE_BINDING_V1"},
            {"destination_device", 1},
            {"destination_inode", 2},
            {"destination_identity_sha256", twin_local::sha256_hex("dev-lite")},
            {"destination_owner", Json{{"type", "NORVI_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1"},
                                       {"recovered_mail_owner_sha256", twin_local::recovered_mail_owner_key(owner)}}}}},
      {"typed_records", Json{{"state", "ABSENT"}}},
      {"typed_mail", Json{{"state", "ABSENT"}, {"terminal_receipt", terminal}}}};
  EXPECT_EQ(twin_test::code_of(twin_local::typed_content_holds(finished, "dev-lite", owner)), "ok");
  EXPECT_EQ(twin_local::recorded_destination(finished), (twin_local::DestinationPin{1, 2}));
  Json restored = finished;
  restored["typed_binding_restored"] = Json{{"destination_device", 3}, {"destination_inode", 4}};
  EXPECT_EQ(twin_test::code_of(twin_local::typed_content_holds(restored, "dev-lite", owner)), "ok");
  EXPECT_EQ(twin_local::recorded_destination(restored), (twin_local::DestinationPin{3, 4}));
  // The restored pair is part of what receipt and marker must agree on.
  EXPECT_FALSE(twin_local::same_migration(finished, restored));

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"restored pair with a third key",
       [](Json& r) { r["typed_binding_restored"]["x"] = 1; }, "TWIN_TYPED_COMPLETION_BINDING_INVALID"},
      {"restored inode a float", [](Json& r) { r["typed_binding_restored"]["destination_inode"] = 4.0; },
       "TWIN_TYPED_COMPLETION_BINDING_INVALID"},
      {"another device id's digest",
       [](Json& r) { r["typed_binding"]["destination_identity_sha256"] = twin_local::sha256_hex("dev-other"); },
       "TWIN_TYPED_COMPLETION_BINDING_CHANGED"},
      {"another owner key",
       [](Json& r) { r["typed_binding"]["destination_owner"]["recovered_mail_owner_sha256"] = kDigest; },
       "TWIN_TYPED_COMPLETION_BINDING_CHANGED"},
      {"a phase twice", [](Json& r) { r["phases"] = Json{"bound", "bound", "state", "archive"}; },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"mail job not final", [](Json& r) { r["typed_mail"] = Json{{"state", "IMPORTING"}}; },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
  };
  for (const Case& k : cases) {
    Json changed = restored;
    k.change(changed);
    EXPECT_EQ(twin_test::code_of(twin_local::typed_content_holds(changed, "dev-lite", owner)), k.code) << k.what;
  }
}

// A file of the channels written anew with `bytes` (mode 0600), as a copy put in its place is: a new inode and times.
void write_anew(const std::string& path, const std::string& bytes) {
  test_support::write_file(path + ".new", bytes);
  ::chmod((path + ".new").c_str(), 0600);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// A data root replaced by a copy of itself (a new directory holding the same files).
void folder_copied(const std::string& root) {
  namespace fs = std::filesystem;
  fs::copy(root, root + ".copy", fs::copy_options::recursive);
  ::chmod((root + ".copy").c_str(), 0700);
  fs::remove_all(root);
  fs::rename(root + ".copy", root);
}

// The typed binding as a run takes it on the channels, with `device_id` as the lite device id start-up hands over,
// and the identity digests kept beside it.
struct Taken {
  Json binding;
  Json keys;
};
Taken binding_now(const Channels& c, const std::string& device_id) {
  auto free_owner = twin_local::capture_saved_owner(c.free_root);
  auto lite_owner = twin_local::capture_saved_owner(c.lite_root);
  EXPECT_TRUE(free_owner.ok() && lite_owner.ok() && lite_owner->has_value());
  if (!free_owner.ok() || !lite_owner.ok() || !lite_owner->has_value()) return {};
  auto binding = twin_local::bind_typed_upgrade(c.free_root, c.lite_root, device_id, *free_owner, *lite_owner);
  EXPECT_TRUE(binding.ok());
  return {binding.ok() ? *binding : Json(), twin_local::binding_identity_keys(*free_owner, **lite_owner)};
}

std::optional<std::string> change_since(const Taken& stored, const Taken& now) {
  return twin_local::binding_change(stored.binding, now.binding, stored.keys, now.keys);
}

// A device record as the hub client writes it: pretty-printed, its device key, and a pairing under way.
std::string paired_record(const std::string& id, const std::string& secret) {
  return "{\n  \"device_id\": \"" + id + "\",\n  \"device_secret_b64\": \"" + secret +
         "\",\n  \"tarve_url\": \"http://127.0.0.1:9\",\n  \"tarve_id\": null,\n  \"tarve_pubkey_b64\": null,\n"
         "  \"credential\": null,\n  \"pairing_id\": \"p-1\",\n  \"approval_code\": \"1234\",\n  \"revoked\": false\n}";
}

std::string keyed_record(const std::string& id, const std::string& secret) {
  return "{\"device_id\":\"" + id + "\",\"device_secret_b64\":\"" + secret + "\"}";
}

// The binding a move stored, against the one taken after each way a record is written back as it was, written anew
// naming the same device and key, or a folder replaced by a copy of itself (the same identity), and after each thing
// that truly differs (what the stop tells).
TEST(TypedBinding, OnlyWhatTrulyDiffersEndsTheSameIdentity) {
  struct Case {
    const char* what;
    std::function<void(Channels&)> change;
    const char* device_id;
    std::optional<std::string> differs;
  };
  const std::string free_record = "/device.json";
  const std::string key = std::string(43, 'A') + "=";
  const std::string other_key = std::string(43, 'B') + "=";
  const std::vector<Case> cases = {
      {"nothing", [](Channels&) {}, "dev-lite", std::nullopt},
      {"the Free record's times touched",
       [&](Channels& c) { ASSERT_EQ(::utimensat(AT_FDCWD, (c.free_root + free_record).c_str(), nullptr, 0), 0); },
       "dev-lite", std::nullopt},
      {"Norvi's record put back from a copy",
       [&](Channels& c) { write_anew(c.lite_root + free_record, keyed_record("dev-lite", key)); }, "dev-lite",
       std::nullopt},
      {"the Free record made 0600 again",
       [&](Channels& c) {
         ::chmod((c.free_root + free_record).c_str(), 0644);
         ::chmod((c.free_root + free_record).c_str(), 0600);
       },
       "dev-lite", std::nullopt},
      {"the Free record's second name removed",
       [&](Channels& c) {
         ASSERT_EQ(::link((c.free_root + free_record).c_str(), (c.home + "/second").c_str()), 0);
         ASSERT_EQ(::unlink((c.home + "/second").c_str()), 0);
       },
       "dev-lite", std::nullopt},
      {"Norvi's data folder replaced by a copy of itself", [](Channels& c) { folder_copied(c.lite_root); },
       "dev-lite", std::nullopt},
      {"the Free data folder replaced by a copy of itself", [](Channels& c) { folder_copied(c.free_root); },
       "dev-lite", std::nullopt},
      {"Norvi's record of other bytes naming the same device and key",
       [&](Channels& c) { write_anew(c.lite_root + free_record, keyed_record("dev-lite", key) + "\n"); },
       "dev-lite", std::nullopt},
      {"Norvi's record paired with a Tarve",
       [&](Channels& c) { write_anew(c.lite_root + free_record, paired_record("dev-lite", key)); }, "dev-lite",
       std::nullopt},
      {"the Free record of other bytes naming the same device",
       [&](Channels& c) { write_anew(c.free_root + free_record, twin_test::device_json("dev-free") + "\n"); },
       "dev-lite", std::nullopt},
      {"the Free record with a field of its own added",
       [&](Channels& c) {
         write_anew(c.free_root + free_record, "{\"device_id\":\"dev-free\",\"paired\":true}");
       },
       "dev-lite", std::nullopt},
      {"another lite device id", [](Channels&) {}, "dev-other", twin_local::kChangeOwnDevice},
      {"Norvi's record of another device",
       [&](Channels& c) { write_anew(c.lite_root + free_record, keyed_record("dev-other", key)); }, "dev-other",
       twin_local::kChangeOwnDevice},
      {"Norvi's record of another device key",
       [&](Channels& c) { write_anew(c.lite_root + free_record, paired_record("dev-lite", other_key)); },
       "dev-lite", twin_local::kChangeOwnRecord},
      {"Norvi's record without its device key",
       [&](Channels& c) { write_anew(c.lite_root + free_record, twin_test::device_json("dev-lite")); }, "dev-lite",
       twin_local::kChangeOwnRecord},
      {"the Free record of another device",
       [&](Channels& c) { write_anew(c.free_root + free_record, twin_test::device_json("dev-other")); }, "dev-lite",
       twin_local::kChangeFreeDevice},
      {"the Free record given a device key it had not",
       [&](Channels& c) { write_anew(c.free_root + free_record, keyed_record("dev-free", other_key)); }, "dev-lite",
       twin_local::kChangeFreeRecord},
      {"the Free record gone", [&](Channels& c) { ::unlink((c.free_root + free_record).c_str()); }, "dev-lite",
       twin_local::kChangeFreeGone},
  };
  for (const Case& k : cases) {
    Channels c;
    write_anew(c.lite_root + free_record, keyed_record("dev-lite", key));
    const Taken stored = binding_now(c, "dev-lite");
    k.change(c);
    EXPECT_EQ(change_since(stored, binding_now(c, k.device_id)), k.differs) << k.what;
  }
  // A move kept without identity digests (begun by an earlier version): a record of other bytes is not proven to
  // name the same device key; the same bytes are.
  {
    Channels c;
    Taken stored = binding_now(c, "dev-lite");
    stored.keys = Json();
    ::utimensat(AT_FDCWD, (c.lite_root + free_record).c_str(), nullptr, 0);
    EXPECT_EQ(change_since(stored, binding_now(c, "dev-lite")), std::nullopt);
    write_anew(c.lite_root + free_record, twin_test::device_json("dev-lite") + "\n");
    EXPECT_EQ(change_since(stored, binding_now(c, "dev-lite")), twin_local::kChangeOwnRecord);
    write_anew(c.free_root + free_record, twin_test::device_json("dev-free") + "\n");
    stored.binding["destination_owner"] = binding_now(c, "dev-lite").binding["destination_owner"];
    EXPECT_EQ(change_since(stored, binding_now(c, "dev-lite")), twin_local::kChangeFreeRecord);
  }
  // Stored without a Free record: one there now is new, and a folder no record proves is the same only by its
  // device and inode.
  {
    Channels c;
    ::unlink((c.free_root + free_record).c_str());
    const Taken stored = binding_now(c, "dev-lite");
    folder_copied(c.free_root);
    EXPECT_EQ(change_since(stored, binding_now(c, "dev-lite")), twin_local::kChangeFolders);
    test_support::write_file(c.free_root + free_record, twin_test::device_json("dev-free"));
    ::chmod((c.free_root + free_record).c_str(), 0600);
    EXPECT_EQ(change_since(stored, binding_now(c, "dev-lite")), twin_local::kChangeFreeNew);
  }
  // A records domain recorded with the binding must be the same.
  {
    Channels c;
    Taken stored = binding_now(c, "dev-lite");
    stored.binding["records_domain"] = Json{{"schema", "x"}};
    Taken now = stored;
    now.binding["records_domain"]["schema"] = "y";
    EXPECT_EQ(change_since(stored, now), twin_local::kChangeRecords);
  }
}

TEST(TypedRecordsJob, UnknownStateIsRecordedAndAbsentRecordsNeedNoComponent) {
  Channels c;
  auto binding = canonical_records_roots::bind_records_root(c.free_root, c.lite_root,
                                                            c.lite_root + "/local-records-v1", nullptr);
  ASSERT_TRUE(binding.ok()) << twin_test::code_of(binding);
  Json receipt{{"typed_records", {{"state", "SOMETHING"}, {"keep", 1}}}};
  auto stopped = twin_local::run_typed_records_job(c.receipt_path, receipt, "/nonexistent", *binding);
  ASSERT_TRUE(stopped.ok()) << twin_test::code_of(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(receipt["recovery_reason"], "TYPED_RECORDS_JOB_RECOVERY_REQUIRED");
  EXPECT_EQ(receipt["typed_records"], (Json{{"state", "SOMETHING"}, {"keep", 1}}));

  // No records: ABSENT, without the component (whose resources do not even exist here).
  Json fresh{{"typed_records", {{"state", "NOT_STARTED"}}}};
  auto absent = twin_local::run_typed_records_job(c.receipt_path, fresh, "/nonexistent", *binding);
  ASSERT_TRUE(absent.ok()) << twin_test::code_of(absent);
  EXPECT_TRUE(*absent);
  EXPECT_EQ(fresh["typed_records"], (Json{{"state", "ABSENT"}}));
  Json exported{{"typed_records", {{"state", "EXPORTED"}, {"manifest_sha256", kDigest}}}};
  EXPECT_EQ(twin_test::code_of(twin_local::run_typed_records_job(c.receipt_path, exported, "/nonexistent", *binding)),
            "TWIN_TYPED_JOB_INVALID");
}

// A stand-in records component whose import answers the counts in a file beside it: a sum that differs from the
// exported records leaves the job IMPORTING with the reason, a matching one finishes it.
TEST(TypedRecordsJob, ImportedCountsMustAddUpToTheExportedRecords) {
  Channels c;
  auto binding = canonical_records_roots::bind_records_root(c.free_root, c.lite_root,
                                                            c.lite_root + "/local-records-v1", nullptr);
  ASSERT_TRUE(binding.ok()) << twin_test::code_of(binding);
  const std::string snapshot(64, 'c');
  const std::string counts = c.t / "counts.json";
  const std::string script = c.t / "records_upgrade.py";
  test_support::write_file(script,
                           "import json, sys\n"
                           "counts = json.load(open(" + Json(counts).dump() + "))\n"
                           "print(json.dumps({'type': 'NORVI_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1', "
                           "'snapshot_sha256': '" + snapshot + "', 'imported': counts[0], 'existing': counts[1], "
                           "'source_authority_imported': False}))\n",
                           0644);
  const std::string tree = c.t / "tree";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" NORVI_SOURCE_DIR "/tests/records_rig.py' tree '" + tree + "' '" +
                         script + "'").c_str()),
            0);
  typed_upgrade::ComponentOptions options;
  {
    std::ifstream m(tree + "/manifest.json", std::ios::binary), p(tree + "/paths.txt");
    options.manifest.text.assign(std::istreambuf_iterator<char>(m), std::istreambuf_iterator<char>());
    options.manifest.paths.clear();
    for (std::string line; std::getline(p, line);) options.manifest.paths.push_back(line);
  }
  struct Case {
    int imported, existing;
    const char* state;
    const char* reason;  // nullptr: none recorded
    bool finished;
  };
  for (const Case& k : {Case{3, 2, "IMPORTING", typed_upgrade::kMetadataInvalid, false},
                        Case{4, 2, "IMPORTED", nullptr, true}}) {
    test_support::write_file(counts, Json::array({k.imported, k.existing}).dump(), 0644);
    Json receipt{{"typed_records",
                  {{"state", "EXPORTED"}, {"manifest_sha256", kDigest}, {"snapshot_sha256", snapshot},
                   {"records", 6}, {"payload_bytes", 100}}}};
    auto ran = twin_local::run_typed_records_job(c.receipt_path, receipt, tree + "/resources", *binding, options);
    ASSERT_TRUE(ran.ok()) << twin_test::code_of(ran);
    EXPECT_EQ(*ran, k.finished) << k.imported;
    EXPECT_EQ(receipt["typed_records"]["state"], k.state) << receipt.dump();
    if (k.reason) {
      EXPECT_EQ(receipt["recovery_reason"], k.reason) << receipt.dump();
    } else {
      EXPECT_FALSE(receipt.contains("recovery_reason")) << receipt.dump();
      EXPECT_EQ(receipt["typed_records"]["imported"], k.imported);
      EXPECT_EQ(receipt["typed_records"]["existing"], k.existing);
    }
  }
}

TEST(TypedMailJob, GuardsBeforeAnyWrite) {
  Channels c;
  auto lease = twin_local::take_migration_lease(c.lite_root);
  ASSERT_TRUE(lease.ok()) << twin_test::code_of(lease);
  auto lite = twin_local::require_destination_owner(c.lite_root, "dev-lite");
  ASSERT_TRUE(lite.ok()) << twin_test::code_of(lite);
  Json receipt{{"typed_binding", {{"type", "x"}}}, {"typed_mail", {{"state", "PENDING_COMPONENT"}}}};
  const std::optional<twin_local::SavedOwner> none;
  EXPECT_EQ(twin_test::code_of(twin_local::run_typed_mail_job(c.receipt_path, receipt, *lease, c.free_root, c.lite_root, none,
                                                   *lite)),
            "TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED");
  EXPECT_FALSE(test_support::exists(c.receipt_path));

  auto free_owner = twin_local::capture_saved_owner(c.free_root);
  ASSERT_TRUE(free_owner.ok() && free_owner->has_value());
  const std::optional<twin_local::SavedOwner> source = std::move(**free_owner);
  receipt["typed_mail"] = Json{{"state", "EXPORTED"}, {"job_id", std::string(64, '0')}, {"manifest_sha256", kDigest},
                               {"snapshot_sha256", kDigest}, {"items", 1}};
  EXPECT_EQ(twin_test::code_of(twin_local::run_typed_mail_job(c.receipt_path, receipt, *lease, c.free_root, c.lite_root, source,
                                                   *lite)),
            "TWIN_TYPED_MAIL_JOB_CHANGED");
  EXPECT_FALSE(test_support::exists(c.receipt_path));
  receipt["typed_mail"] = Json{{"state", "ELSEWHERE"}};
  EXPECT_EQ(twin_test::code_of(twin_local::run_typed_mail_job(c.receipt_path, receipt, *lease, c.free_root, c.lite_root, source,
                                                   *lite)),
            "TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED");
}

TEST(StoreRebinding, OutcomesQuarantineAndTheBoundPhase) {
  for (bool owned : {true, false}) {
    Channels c;
    if (!owned) ::unlink((c.free_root + "/device.json").c_str());
    {
      auto lock = family::lock_ledger(c.free_root);
      ASSERT_TRUE(lock.ok());
      ASSERT_TRUE(family::save_ledger(*lock, "dev-free", family::new_ledger()).ok());
    }
    test_support::write_file(c.lite_root + "/family.json", "{\"other\":true}");
    auto lease = twin_local::take_migration_lease(c.lite_root);
    ASSERT_TRUE(lease.ok());
    auto lite = twin_local::require_destination_owner(c.lite_root, "dev-lite");
    ASSERT_TRUE(lite.ok());
    std::optional<twin_local::SavedOwner> source;
    if (owned) source = std::move(**twin_local::capture_saved_owner(c.free_root));
    Json receipt{{"rebind", Json::object()}, {"phases", Json::array()}, {"files", 0}};
    twin_local::MigrationRun run{*lease,     c.receipt_path, receipt, c.free_root, c.lite_root,
                                 c.t / "state-lite", "dev-lite", true,    source,      *lite};
    ASSERT_TRUE(twin_local::run_carry_over(run, true).ok());
    EXPECT_EQ(receipt["rebind"]["onboarding"], "absent");
    if (owned) {
      EXPECT_EQ(receipt["rebind"]["family"], "imported");
      EXPECT_EQ(run.quarantine, std::vector<std::string>{"family.json"});
      EXPECT_EQ(receipt["phases"][0], "bound");
      bool quarantined = false;
      for (const std::string& name : test_support::names_in(c.lite_root)) {
        quarantined |= name.rfind("family.json.premig-", 0) == 0;
      }
      EXPECT_TRUE(quarantined);
    } else {
      EXPECT_EQ(receipt["rebind"]["family"], "ownership_unverified");
      EXPECT_TRUE(run.unfinished);
      for (const Json& phase : receipt["phases"]) EXPECT_NE(phase, "bound");
    }
  }
}

// A store whose file is not what the store writes for the free device (its device changed by one character) is
// named with its path and "damaged" until it is mended or moved out; moved out, it is absent and the run goes on.
TEST(StoreRebinding, ARefusedStoreIsNamedUntilItIsMovedOut) {
  Channels c;
  {
    auto lock = family::lock_ledger(c.free_root);
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(family::save_ledger(*lock, "dev-frea", family::new_ledger()).ok());
  }
  auto lease = twin_local::take_migration_lease(c.lite_root);
  ASSERT_TRUE(lease.ok());
  auto lite = twin_local::require_destination_owner(c.lite_root, "dev-lite");
  ASSERT_TRUE(lite.ok());
  std::optional<twin_local::SavedOwner> source = std::move(**twin_local::capture_saved_owner(c.free_root));
  Json receipt{{"rebind", Json::object()}, {"phases", Json::array()}, {"files", 0}, {"status", "IN_PROGRESS"}};
  twin_local::MigrationRun run{*lease,     c.receipt_path, receipt, c.free_root, c.lite_root,
                               c.t / "state-lite", "dev-lite", true,    source,      *lite};
  ASSERT_TRUE(twin_local::run_carry_over(run, true).ok());
  EXPECT_EQ(receipt["rebind"]["family"], "binding_refused");
  const Json told = twin_local::describe_run("IN_PROGRESS", receipt);
  EXPECT_EQ(told["outcome"], "STOPPED");
  EXPECT_EQ(told["entry"], "family.json");
  EXPECT_EQ(told["entry_kind"], "damaged");
  EXPECT_EQ(told["owner_can_fix"], true);

  ASSERT_EQ(::rename((c.free_root + "/family.json").c_str(), (c.t / "family.json").c_str()), 0);
  twin_local::clear_recovery_reason(receipt);
  twin_local::MigrationRun again{*lease,     c.receipt_path, receipt, c.free_root, c.lite_root,
                                 c.t / "state-lite", "dev-lite", true,    source,      *lite};
  ASSERT_TRUE(twin_local::run_carry_over(again, true).ok());
  EXPECT_EQ(receipt["rebind"]["family"], "absent");
  EXPECT_FALSE(receipt.contains("recovery_reason"));
}

std::uint64_t fragment_of(const std::string& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return st.f_frsize;
}

// What the carry-over still writes: a file whose copy is in place (a first move's own earlier copy, of the same
// size) or that would land on the owner's own (a late move) needs nothing; any other in whole fragments.
TEST(ShortOfRoom, TheCarryOverCountsOnlyWhatItStillWrites) {
  Channels c;
  const std::uint64_t f = fragment_of(c.lite_root);
  test_support::write_file(c.free_root + "/new.bin", std::string(f + 1, 'n'));
  test_support::write_file(c.free_root + "/copied.txt", "0123456789");
  test_support::write_file(c.lite_root + "/copied.txt", "9876543210");
  test_support::write_file(c.free_root + "/other.txt", std::string(100, 'o'));
  test_support::write_file(c.lite_root + "/other.txt", std::string(50, 'x'));
  const Json done = Json::array({"bound", "records", "state"});
  const struct {
    const char* name;
    Json receipt;
    std::uint64_t rest;
  } cases[] = {
      {"first move", Json{{"phases", Json::array()}}, 3 * f},
      {"late move", Json{{"phases", Json::array()}, {"late_move", Json::object()}}, 2 * f},
      {"phases done", Json{{"phases", done}}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(twin_local::carry_over_rest(c.free_root, c.lite_root, c.t / "state-lite", k.receipt, f), k.rest);
  }
}

// The mail move's refusal for want of room carries its figures as values: whatever its sentence says, the stop
// tells them, with the receipt and its marker on top; either reason with its figures is a stop the owner ends.
TEST(ShortOfRoom, TheMailRefusalsFiguresReachTheStopAsValues) {
  Channels c;
  auto lease = twin_local::take_migration_lease(c.lite_root);
  ASSERT_TRUE(lease.ok()) << twin_test::code_of(lease);
  const std::uint64_t f = fragment_of(c.lite_root);
  const norvi::Status refused = norvi::Status::Error("MAIL_TRANSFER_INSUFFICIENT_SPACE", "Not enough room.")
                                    .with_no_room(norvi::NoRoom{true, 700000, 1234});
  for (const char* reason : {twin_local::kMailInsufficientSpace, twin_local::kMigrationInsufficientSpace}) {
    SCOPED_TRACE(reason);
    Json receipt = twin_local::new_receipt();
    receipt["phases"] = Json::array({"bound", "records", "state", "archive"});
    twin_local::tell_short_of_room(twin_local::MoveScope{*lease, c.lite_root, c.t / "state-lite", "dev-lite"},
                                   receipt, reason, *refused.no_room());
    const Json told = twin_local::describe_run("IN_PROGRESS", receipt);
    EXPECT_EQ(told["outcome"], "STOPPED");
    EXPECT_EQ(told["reason"], reason);
    EXPECT_EQ(told["owner_can_fix"], true);
    EXPECT_EQ(told["space_free"], 1234);
    EXPECT_EQ(told["space_folder"], c.lite_root);
    const std::uint64_t journal = told["space_needed"].get<std::uint64_t>() - 700000;
    EXPECT_GT(journal, 0u);
    EXPECT_EQ(journal % (2 * f), 0u);
  }
  // Where the room cannot be counted (the mail's spool not as recorded, here) the stop still names the folder on
  // the disk to make room on, without figures; a quota is told as the owner's quota, never with the disk's free room.
  for (const bool quota : {false, true}) {
    SCOPED_TRACE(quota ? "quota" : "full disk");
    Json receipt = twin_local::new_receipt();
    receipt["typed_mail"] = Json{{"state", "EXPORTED"}};
    norvi::NoRoom refusal;
    refusal.quota = quota;
    twin_local::tell_short_of_room(twin_local::MoveScope{*lease, c.lite_root, c.t / "state-lite", "dev-lite"},
                                   receipt, twin_local::kMigrationInsufficientSpace, refusal);
    Json told = twin_local::describe_run("IN_PROGRESS", receipt);
    Json want{{"outcome", "STOPPED"}, {"reason", twin_local::kMigrationInsufficientSpace}, {"entry", nullptr},
              {"owner_can_fix", true},  {"recovery_required", false}, {"space_folder", c.lite_root},
              {"space_in", "data"}};
    if (quota) want["space_quota"] = true;
    EXPECT_EQ(told, want);
  }
}

// A write the owner's disk quota refused (EDQUOT, as the private-file layer classifies it) is told as that quota
// on the disk of the folder written into: the room the move needs where it can be counted, never the disk's free
// room, which says nothing of the quota. Nor does a full disk's refusal (ENOSPC) show free room that the disk
// plainly has for the move: that figure would contradict it (a disk out of file entries, say).
TEST(ShortOfRoom, AQuotaRefusalIsToldAsTheQuotaWithoutTheDisksFreeRoom) {
  Channels c;
  auto lease = twin_local::take_migration_lease(c.lite_root);
  ASSERT_TRUE(lease.ok()) << twin_test::code_of(lease);
  for (const int error : {EDQUOT, ENOSPC}) {
    SCOPED_TRACE(error);
    const norvi::Status refused = twin_local::save_failed(norvi::fs::from_errno(error), c.lite_root);
    ASSERT_TRUE(refused.no_room());
    EXPECT_EQ(refused.no_room()->quota, error == EDQUOT);
    EXPECT_EQ(refused.no_room()->folder, c.lite_root);
    Json receipt = twin_local::new_receipt();
    receipt["phases"] = Json::array({"bound", "records", "state", "archive"});
    receipt["typed_mail"] = Json{{"state", "IMPORTED"}};
    twin_local::tell_short_of_room(twin_local::MoveScope{*lease, c.lite_root, c.t / "state-lite", "dev-lite"},
                                   receipt, twin_local::kMigrationInsufficientSpace, *refused.no_room());
    const Json told = twin_local::describe_run("IN_PROGRESS", receipt);
    EXPECT_EQ(told["owner_can_fix"], true);
    EXPECT_EQ(told["space_folder"], c.lite_root);
    EXPECT_GT(told.value("space_needed", 0), 0);
    EXPECT_FALSE(told.contains("space_free"));
    EXPECT_EQ(told.contains("space_quota"), error == EDQUOT);
  }
}

// The move's cleaner takes only what a run of this program made: a journal file's temporary whoever made it, the
// temporary of a store or carried file only with the process id of a writer the receipt names, and only as a write
// makes it (regular, 0600, one link). Anything else of the form stays: another process's, another name's, the
// owner's own.
TEST(MigrationTemporaries, OnlyWhatARunOfThisProgramMadeIsRemoved) {
  test_support::TempDir t;
  const std::string dir = t / "root";
  ::mkdir(dir.c_str(), 0700);
  const std::uint64_t writer = 4000000001;  // no process has this id
  const std::string w = std::to_string(writer);
  const std::string long_name = std::string(251, 'L') + ".txt";
  const std::string wide_name(100, '\xFF');  // three bytes each once written as UTF-8: only its digest fits
  const std::string latin_name = "caf\xE9.txt";
  twin_local::MoveTemporaries own{{}, {}, {writer}};
  for (const char* journal : {twin_local::kReceiptName, twin_local::kMarkerName}) {
    for (std::string& stem : twin_local::migration_temp_stems(journal)) own.journal.push_back(stem);
  }
  for (const std::string& written : {std::string("notes.txt"), long_name, wide_name, latin_name}) {
    for (std::string& stem : twin_local::migration_temp_stems(written)) own.written.push_back(stem);
  }
  struct Row {
    std::string name;
    mode_t mode;
    bool removed;
  };
  const std::vector<Row> rows = {
      {".mig-migrated-from-free.json-12-3", 0600, true},  // the receipt's, by any process
      {".mig-migrated-from-free.done-" + w + "-4", 0600, true},
      {".mig-notes.txt-" + w + "-2", 0600, true},  // a carried file's, by a writer
      {".mig-" + norvi::crypto::sha256_hex(long_name) + "-" + w + "-5", 0600, true},
      {".mig-" + norvi::text::utf8_lossy(latin_name) + "-" + w + "-6", 0600, true},
      {".mig-" + norvi::crypto::sha256_hex(wide_name) + "-" + w + "-7", 0600, true},
      {".mig-notes.txt-4242-7", 0600, false},  // a carried file's name, by no writer: the owner's own
      {".mig-notes.txt-" + w + "0-7", 0600, false},
      {".mig-notes.txt-99999999999999999999999-7", 0600, false},
      {".mig-other.txt-" + w + "-2", 0600, false},  // a name no write takes
      {".mig-notes.txt-" + w + "-3", 0644, false},  // not as a write makes it
      {".mig-notes.txt-" + w + "-8", 0400, false},
      {".mig-a-12", 0600, false},  // not the form
      {".mig-c-x-2", 0600, false},
      {".mig--" + w + "-2", 0600, false},
      {"notes.txt", 0600, false},
  };
  for (const Row& row : rows) test_support::write_file(dir + "/" + row.name, "x", row.mode);
  ::link((dir + "/notes.txt").c_str(), (dir + "/.mig-notes.txt-" + w + "-9").c_str());  // a second name
  ::mkdir((dir + "/.mig-notes.txt-" + w + "-10").c_str(), 0700);                       // a folder
  ::symlink("notes.txt", (dir + "/.mig-notes.txt-" + w + "-11").c_str());              // a link
  twin_local::remove_migration_temporaries(dir, own);
  const auto names = test_support::names_in(dir);
  for (const Row& row : rows) {
    EXPECT_EQ(std::find(names.begin(), names.end(), row.name) == names.end(), row.removed) << row.name;
  }
  for (const char* kept : {"-9", "-10", "-11"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), ".mig-notes.txt-" + w + kept), names.end()) << kept;
  }
}

// Every writer that leaves temporaries at the top of the lite data folder or the lite state folder, where the move
// carries the Free folders' plain files and a late move keeps the owner's: its cleaner takes its own leftover as its
// writer makes it, and nothing else of that form (another mode, a second name, a folder, a link, a near name) nor any
// other writer's; and the move never carries a Free file under any of those names into that folder.
TEST(MigrationTemporaries, EveryCleanerOfTheLiteFoldersTakesOnlyWhatItsWriterLeaves) {
  namespace up = tarve_client::unix_private;
  const std::uint64_t self = ::getpid();
  struct Cleaner {
    const char* what;
    std::string leftover;  // a name its writer gives a temporary
    std::string near;      // a name of the same form its writer never gives one
    std::function<void(const std::string& dir)> clean;
    bool in_state;         // it cleans the lite state folder too
  };
  const std::vector<Cleaner> cleaners = {
      {"the hub client's publications", ".norvi-private-" + *norvi::fs::random_hex32() + ".tmp",
       ".norvi-private-0123456789ABCDEF0123456789ABCDEF.tmp",
       [](const std::string& dir) {
         auto handle = up::open_directory(dir, false);
         ASSERT_TRUE(handle.ok()) << handle.status().text();
         up::remove_leftover_temporaries(*handle);
       },
       false},
      {"the family ledger's saves", tarve_client::routing_wire::new_id(family::kTempPrefix),
       "family-write-0123456789abcdef",
       [](const std::string& dir) {
         auto lock = family::lock_ledger(dir);
         ASSERT_TRUE(lock.ok()) << lock.status().code();
         ASSERT_TRUE(family::save_ledger(*lock, "owner", family::new_ledger()).ok());
       },
       false},
      {"the move's copies", twin_local::migration_temp_name("notes.txt"), ".mig-notes.txt-4242-7",
       [self](const std::string& dir) {
         twin_local::MoveTemporaries own{{}, twin_local::migration_temp_stems("notes.txt"), {self}};
         twin_local::remove_migration_temporaries(dir, own);
       },
       true},
  };
  twin_local::TwinLayout layout;
  layout.data_root = "/lite";
  layout.state_dir = "/state/lite";
  layout.logs_dir = "/state/lite/logs";
  layout.route_receipts_dir = "/state/lite/route-receipts";
  layout.experiments_dir = "/state/lite/experiments";
  const twin_local::ReservedNames reserved = twin_local::lite_reserved_names(layout);
  for (const Cleaner& cleaner : cleaners) {
    SCOPED_TRACE(cleaner.what);
    EXPECT_TRUE(reserved.data(cleaner.leftover));
    EXPECT_EQ(reserved.state(cleaner.leftover), cleaner.in_state);
    test_support::TempDir t;
    const std::string dir = t / "lite";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> stay = {cleaner.near, cleaner.leftover + "x", "notes.txt"};
    for (const Cleaner& other : cleaners) {
      if (other.what != cleaner.what) stay.push_back(other.leftover);
    }
    for (const std::string& name : stay) test_support::write_file(dir + "/" + name, "the owner's");
    test_support::write_file(dir + "/" + cleaner.leftover, "left by a write cut short");
    cleaner.clean(dir);
    EXPECT_FALSE(test_support::exists(dir + "/" + cleaner.leftover));
    for (const std::string& name : stay) EXPECT_EQ(test_support::slurp(dir + "/" + name), "the owner's") << name;
    // Its own name, but not as its writer makes it: each stays.
    for (int form = 0; form < 4; ++form) {
      const std::string path = dir + "/" + cleaner.leftover;
      if (form == 0) test_support::write_file(path, "x", 0644);
      if (form == 1) ASSERT_EQ(::link((dir + "/notes.txt").c_str(), path.c_str()), 0);
      if (form == 2) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      if (form == 3) ASSERT_EQ(::symlink("notes.txt", path.c_str()), 0);
      cleaner.clean(dir);
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << form;
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
}

// What the receipt tells decides where a write may have been under way: a store not yet bound, a copy phase not yet
// done; the writers are this program's runs, this one added before its first write.
TEST(MigrationTemporaries, TheReceiptTellsWhichWritesLeftTheirs) {
  Channels c;
  const std::string state = c.t / "state-lite";
  ::mkdir(state.c_str(), 0700);
  const std::string free_state = c.t / "free";
  ::mkdir(free_state.c_str(), 0700);
  twin_local::TwinLayout layout;
  layout.data_root = c.lite_root;
  layout.state_dir = state;
  test_support::write_file(c.free_root + "/notes.txt", "free notes");
  test_support::write_file(free_state + "/window.json", "{}");
  ::mkdir((c.lite_root + "/onboarding-v1").c_str(), 0700);
  const std::uint64_t writer = 4000000002;
  const std::string w = std::to_string(writer);
  const std::vector<std::pair<std::string, std::string>> leftovers = {
      {c.lite_root, ".mig-notes.txt-" + w + "-1"},
      {state, ".mig-window.json-" + w + "-2"},
      {c.lite_root, ".mig-family.json-" + w + "-3"},
      {c.lite_root + "/onboarding-v1", ".mig-preferences.json-" + w + "-4"},
      {c.lite_root, ".mig-migrated-from-free.told-77-5"}};
  auto plant = [&] {
    for (const auto& [folder, name] : leftovers) test_support::write_file(folder + "/" + name, "x");
  };
  auto left = [&] {
    std::vector<std::string> out;
    for (const auto& [folder, name] : leftovers) {
      if (test_support::exists(folder + "/" + name)) out.push_back(name);
    }
    return out;
  };
  Json receipt = twin_local::new_receipt();
  receipt["writers"] = Json::array({writer});
  // A run under way, nothing bound or copied yet: every write's leftover goes.
  plant();
  twin_local::clear_temporaries(receipt, c.lite_root, c.free_root, layout);
  EXPECT_EQ(left(), std::vector<std::string>{});
  // Everything bound and copied: only the journal's go; the rest are no run's of this receipt.
  receipt["phases"] = Json::array({"bound", "records", "state"});
  receipt["rebind"] = Json{{"family", "imported"}, {"onboarding", "present"}, {"profile", "absent"}};
  plant();
  twin_local::clear_temporaries(receipt, c.lite_root, c.free_root, layout);
  EXPECT_EQ(left(), (std::vector<std::string>{".mig-notes.txt-" + w + "-1", ".mig-window.json-" + w + "-2",
                                             ".mig-family.json-" + w + "-3", ".mig-preferences.json-" + w + "-4"}));
  // Under way again, but the writer not named by the receipt: those stay too.
  for (const auto& [folder, name] : leftovers) ::unlink((folder + "/" + name).c_str());
  Json other = twin_local::new_receipt();
  plant();
  twin_local::clear_temporaries(other, c.lite_root, c.free_root, layout);
  EXPECT_EQ(left().size(), 4u);

  // This run joins the writers once, the oldest dropped beyond the number kept.
  Json many = twin_local::new_receipt();
  for (std::uint64_t pid = 1; pid <= twin_local::kWritersKept; ++pid) many["writers"].push_back(pid);
  EXPECT_TRUE(twin_local::note_writer(many));
  EXPECT_FALSE(twin_local::note_writer(many));
  ASSERT_EQ(many["writers"].size(), twin_local::kWritersKept);
  EXPECT_EQ(many["writers"].front(), 2);
  EXPECT_EQ(many["writers"].back(), static_cast<std::uint64_t>(::getpid()));
}

}  // namespace
