// The migration journal's file operations and the receipt's document operations.
#include "twin_local/twin_local_journal.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace {

using test_support::TempDir;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;
using twin_test::code_of;

// These exact bytes serve two purposes: a freshly saved receipt must equal them, and other tests
// parse them as input. Keys stand in byte order without whitespace, so a reordered key or an added
// space here breaks the comparison even though the JSON means the same.
const char* kNewReceipt =
    "{\"files\":0,\"from\":\"org.velko.norvi.free\",\"phases\":[],\"rebind\":{},"
    "\"schema\":\"NORVI_CHANNEL_MIGRATION_V2\",\"status\":\"IN_PROGRESS\",\"to\":\"org.velko.norvi.lite\"}";

// Builds documents without going through parse_receipt, so the filter and comparison tests do not
// depend on that function's own rules.
norvi::Json json(const std::string& text) { return norvi::Json::parse(text); }

}  // namespace

TEST(MigrationJournal, ReadsOnlyPrivateSingleLinkFilesUpToFourMegabytes) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  auto lease = twin_local::take_migration_lease(root);
  ASSERT_TRUE(lease.ok());
  const std::string receipt = root + "/migrated-from-free.json";

  // A missing file is a successful read that holds no value, so callers must check has_value() as
  // well as ok().
  auto absent = twin_local::read_journal_file(*lease, "migrated-from-free.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // 4194304 is 4 * 1024 * 1024, the largest size still accepted. Spaces will do because the read
  // returns bytes and does not parse them.
  write_file(receipt, std::string(4194304, ' '));
  auto full = twin_local::read_journal_file(*lease, "migrated-from-free.json");
  ASSERT_TRUE(full.ok() && full->has_value()) << code_of(full);
  EXPECT_EQ((*full)->size(), 4194304u);
  ::unlink(receipt.c_str());

  // One byte more, the owner's alone as it must be: told as too large, not as unsafe.
  write_file(receipt, std::string(4194305, ' '));
  EXPECT_EQ(code_of(twin_local::read_journal_file(*lease, "migrated-from-free.json")),
            "TWIN_MIGRATION_JOURNAL_TOO_LARGE");
  ::unlink(receipt.c_str());

  // Each builder puts one unacceptable object at the receipt path. The first is both too large and
  // readable by others, and must be told as unsafe, so the mode outranks the size. The symbolic
  // link points to a file that would be accepted under its own name, which leaves the link itself
  // as the reason for refusal.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"one byte over, mode 0644", [&] { write_file(receipt, std::string(4194305, ' '), 0644); }},
      {"mode 0644", [&] { write_file(receipt, "{}", 0644); }},
      {"two links",
       [&] {
         write_file(receipt, "{}");
         ::link(receipt.c_str(), (root + "/second").c_str());
       }},
      {"symbolic link to a private file",
       [&] {
         write_file(root + "/real", "{}");
         ::symlink("real", receipt.c_str());
       }},
      {"fifo", [&] { twin_test::make_fifo(receipt); }},
      {"directory", [&] { ::mkdir(receipt.c_str(), 0700); }},
  };
  for (const auto& [label, make] : cases) {
    make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(twin_local::read_journal_file(*lease, "migrated-from-free.json")),
              "TWIN_MIGRATION_JOURNAL_UNSAFE")
        << label;
    // An open that waited on the FIFO among the cases would wait for a writer that never comes: the bound only
    // catches that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << label;
    // The builders do not check their own system calls, so a leftover would make the next mkdir,
    // link or symlink fail unnoticed and the wrong object would be tested. The -r is needed for
    // the directory case, and the extra names clear the second link and the link's target.
    twin_test::run("rm -rf '" + receipt + "' '" + root + "/second' '" + root + "/real'");
  }
  write_file(receipt, "{}");
  // Runs only where the file can be given away, which needs root; elsewhere this check is passed
  // over and the test goes on. The content is the harmless "{}", so ownership is what the read has
  // to object to.
  if (twin_test::give_to_other_user(receipt)) {
    EXPECT_EQ(code_of(twin_local::read_journal_file(*lease, "migrated-from-free.json")),
              "TWIN_MIGRATION_JOURNAL_UNSAFE");
  }
  // The explicit length 3 keeps the NUL inside the name. Built from the literal alone, the string
  // would end at "a" and ask for a different, merely absent file.
  EXPECT_EQ(code_of(twin_local::read_journal_file(*lease, std::string("a\0b", 3))), "TWIN_MIGRATION_JOURNAL_UNSAFE");

  // The lease is verified around the read.
  ::unlink((root + "/.channel-migration-v1.lock").c_str());
  // The lock path exists again but is now a different file from the one the lease was taken on.
  // The name read next is absent, which would otherwise be a success without a value, so the error
  // can only come from the lease check. This stays last because the lease is no longer usable.
  write_file(root + "/.channel-migration-v1.lock", "");
  EXPECT_EQ(code_of(twin_local::read_journal_file(*lease, "migrated-from-free.done")),
            "TWIN_MIGRATION_LEASE_CHANGED");
}

TEST(MigrationJournal, CreatesOnlyNewFilesDirectlyInTheLeasedRoot) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  auto lease = twin_local::take_migration_lease(root);
  ASSERT_TRUE(lease.ok());
  // corrupt_copy_name() gives a bare name, while create_journal_file takes a full path, unlike
  // read_journal_file, which takes a name within the root.
  const std::string copy = root + "/" + twin_local::corrupt_copy_name();
  EXPECT_EQ(copy.find(root + "/migrated-from-free.json.corrupt-"), 0u);
  ASSERT_TRUE(twin_local::create_journal_file(*lease, copy, "not json").ok());
  EXPECT_EQ(slurp(copy), "not json");
  EXPECT_EQ(mode_of(copy), 0600u);

  // An existing file is refused even for the lease holder, and the next check shows that its
  // content was not truncated or overwritten on the way.
  EXPECT_EQ(code_of(twin_local::create_journal_file(*lease, copy, "other")), "TWIN_MIGRATION_JOURNAL_UNSAFE");
  EXPECT_EQ(slurp(copy), "not json");
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0700), 0);
  // Being below the root is not enough: the parent must be the root itself. The following call
  // tries the folder above it, and the two checks after that show that neither refusal left a file
  // behind.
  EXPECT_EQ(code_of(twin_local::create_journal_file(*lease, root + "/sub/x", "b")), "TWIN_MIGRATION_JOURNAL_UNSAFE");
  EXPECT_EQ(code_of(twin_local::create_journal_file(*lease, t / "x", "b")), "TWIN_MIGRATION_JOURNAL_UNSAFE");
  EXPECT_TRUE(names_in(root + "/sub").empty());
  EXPECT_FALSE(test_support::exists(t / "x"));
  // The root spelt with a doubled "/" is the same root.
  EXPECT_TRUE(twin_local::create_journal_file(*lease, t.path() + "//" + velko_norvi::channel_ids::kLiteAppId +
                                                          "//y", "b").ok());
}

TEST(MigrationJournal, ReplaceWritesThroughTheFolderOpenedWithoutLinks) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  const std::string target = root + "/migrated-from-free.json";
  ASSERT_TRUE(twin_local::replace_file(target, "one").ok());
  ASSERT_TRUE(twin_local::replace_file(target, "two").ok());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(mode_of(target), 0600u);
  // Directory listings come in no fixed order, so the names are sorted before they are compared
  // with the expected list.
  auto names = names_in(root);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"device.json", "migrated-from-free.json"}));  // no temporary left

  // A name that is not UTF-8, or no name at all: nothing is created.
  const auto before = names_in(root);
  // The byte 0xFF never occurs in UTF-8. The next two paths fail for their shape: one ends in "/"
  // and so has an empty last part, the other has no folder part.
  EXPECT_EQ(code_of(twin_local::replace_file(root + "/bad\xFF", "x")), "TWIN_MIGRATION_PATH");
  EXPECT_EQ(code_of(twin_local::replace_file(root + "/", "x")), "TWIN_MIGRATION_PATH");
  EXPECT_EQ(code_of(twin_local::replace_file("no-parent", "x")), "TWIN_MIGRATION_PATH");
  EXPECT_EQ(names_in(root), before);

  // A folder reached through a link is not written into.
  ASSERT_EQ(::symlink(root.c_str(), (t / "linked").c_str()), 0);
  // The link leads to the very root that was written to above, so only the way of reaching it
  // differs. The path is well formed, hence a failed save and not TWIN_MIGRATION_PATH.
  EXPECT_EQ(code_of(twin_local::replace_file(t / "linked/migrated-from-free.json", "three")),
            "TWIN_MIGRATION_SAVE_FAILED");
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(names_in(root), before);

  // Each temporary name takes its own counter value.
  const std::uint64_t a = twin_local::next_migration_counter();
  const std::string first = twin_local::migration_temp_name("x");
  const std::string second = twin_local::migration_temp_name("x");
  EXPECT_NE(first, second);
  // The counter is shared by the whole process. If the direct call returned 7, the first name ends
  // in 8 and the second in 9; another draw in between would break this equality.
  EXPECT_EQ(first, ".mig-x-" + std::to_string(::getpid()) + "-" + std::to_string(a + 1));
}

TEST(MigrationReceipt, NewReceiptSavesExactly) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  const std::string path = root + "/migrated-from-free.json";
  ASSERT_TRUE(twin_local::save_receipt(path, twin_local::new_receipt()).ok());
  EXPECT_EQ(slurp(path), kNewReceipt);
  EXPECT_EQ(mode_of(path), 0600u);
  // Unknown keys survive a round trip, in byte order.
  norvi::Json receipt = *twin_local::parse_receipt(std::string(kNewReceipt));
  // The inner keys go in as b, a and must be saved as a, b, so sorting applies to nested objects
  // too.
  receipt["zz_future"] = {{"b", 1}, {"a", 2}};
  receipt["Aa"] = true;
  ASSERT_TRUE(twin_local::mark_phase(path, receipt, "bound").ok());
  // Marking the same phase twice succeeds and leaves one entry. The call changes the receipt in
  // memory as well as the file, which is why both are checked below.
  ASSERT_TRUE(twin_local::mark_phase(path, receipt, "bound").ok());
  EXPECT_EQ(receipt["phases"], json("[\"bound\"]"));
  // Uppercase "A" (0x41) sorts before "f" (0x66), so the added key comes first; the 17 characters
  // run exactly to the end of "files".
  EXPECT_EQ(slurp(path).substr(0, 17), "{\"Aa\":true,\"files");
  EXPECT_NE(slurp(path).find("\"zz_future\":{\"a\":2,\"b\":1}}"), std::string::npos);
  EXPECT_TRUE(twin_local::phase_done(receipt, "bound"));
  EXPECT_FALSE(twin_local::phase_done(receipt, "records"));
}

TEST(MigrationReceipt, ParseAndFilters) {
  // nested(2) gives "[[]]". Depth 128 is the last one accepted, and the result also shows that
  // parsing does not demand an object; keep_current_receipt refuses arrays later.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(twin_local::parse_receipt(nested(128)).has_value());
  EXPECT_FALSE(twin_local::parse_receipt(nested(129)).has_value());
  EXPECT_TRUE(twin_local::parse_receipt(" \n{}\t").has_value());
  // Whitespace around one document is fine, but a second document, a byte order mark, a missing
  // brace or a repeated key is not, even when both values of the key agree.
  for (const std::string& bad : {std::string("{} {}"), std::string("\xEF\xBB\xBF{}"), std::string("{"),
                                 std::string("{\"a\":1,\"a\":1}"), std::string("")}) {
    EXPECT_FALSE(twin_local::parse_receipt(bad).has_value()) << bad;
  }
  const norvi::Json current = json(kNewReceipt);
  EXPECT_TRUE(twin_local::keep_current_receipt(current).has_value());
  EXPECT_FALSE(twin_local::keep_current_receipt(json("{\"schema\":\"NORVI_CHANNEL_MIGRATION_V1\"}")).has_value());
  EXPECT_FALSE(twin_local::keep_current_receipt(json("[\"NORVI_CHANNEL_MIGRATION_V2\"]")).has_value());
  EXPECT_FALSE(twin_local::keep_current_receipt(std::nullopt).has_value());
  EXPECT_FALSE(twin_local::keep_complete_receipt(current).has_value());
  norvi::Json complete = current;
  complete["status"] = "COMPLETE";
  EXPECT_TRUE(twin_local::keep_complete_receipt(complete).has_value());
  EXPECT_TRUE(twin_local::is_complete_receipt(complete));

  EXPECT_FALSE(twin_local::has_typed_state(current));
  // Presence of the key decides, so a null value still counts as typed state.
  EXPECT_TRUE(twin_local::has_typed_state(json("{\"typed_mail\":null}")));
  EXPECT_TRUE(twin_local::has_foreign_typed_state(json("{\"typed_mail\":{}}")));
  // Typed state is foreign unless the schema is the current string: a missing schema and the
  // number 2 both count as foreign.
  EXPECT_TRUE(twin_local::has_foreign_typed_state(json("{\"typed_binding\":{},\"schema\":2}")));
  EXPECT_FALSE(twin_local::has_foreign_typed_state(json("{\"typed_records\":{},\"schema\":\"NORVI_CHANNEL_MIGRATION_V2\"}")));
}

TEST(MigrationReceipt, SameMigrationComparesOnlyTheMigrationsOwnKeysStrictly) {
  const norvi::Json base = json(
      "{\"files\":1,\"from\":\"f\",\"phases\":[\"bound\"],\"rebind\":{\"family\":\"absent\"},\"schema\":\"s\","
      "\"status\":\"IN_PROGRESS\",\"to\":\"t\",\"typed_mail\":{\"state\":\"PENDING_COMPONENT\"}}");
  // These keys may differ between two saves of one migration, so changing or adding them must not
  // make it look like another.
  norvi::Json loose = base;
  loose["status"] = "COMPLETE";
  loose["at"] = 5;
  loose["quarantined"] = json("[\"x\"]");
  loose["recovered_corrupt"] = true;
  loose["completion_pending"] = false;
  loose["recovery_reason"] = "WHY";
  EXPECT_TRUE(twin_local::same_migration(base, loose));
  // Each change is applied alone to a fresh copy of base. "files 1.0" guards against numeric
  // equality, under which 1 and 1.0 would match, and an added empty typed_binding must differ from
  // none at all.
  const std::vector<std::pair<const char*, std::function<void(norvi::Json&)>>> differ = {
      {"files 1.0", [](norvi::Json& j) { j["files"] = 1.0; }},
      {"files 2", [](norvi::Json& j) { j["files"] = 2; }},
      {"phases", [](norvi::Json& j) { j["phases"].push_back("records"); }},
      {"rebind", [](norvi::Json& j) { j["rebind"]["family"] = "imported"; }},
      {"typed_mail missing", [](norvi::Json& j) { j.erase("typed_mail"); }},
      {"typed_binding added", [](norvi::Json& j) { j["typed_binding"] = norvi::Json::object(); }},
      {"schema", [](norvi::Json& j) { j["schema"] = "other"; }},
  };
  for (const auto& [label, change] : differ) {
    norvi::Json other = base;
    change(other);
    EXPECT_FALSE(twin_local::same_migration(base, other)) << label;
  }
}

TEST(MigrationReceipt, CompletionRecordsAFailedMarkerAndFinishesNextTime) {
  TempDir t;
  const std::string root = twin_test::lite_root(t);
  const std::string receipt_path = root + "/migrated-from-free.json";
  const std::string marker_path = root + "/migrated-from-free.done";
  norvi::Json receipt = twin_local::new_receipt();
  ASSERT_TRUE(twin_local::save_receipt(receipt_path, receipt).ok());

  // A regular file cannot be renamed over a directory, so the marker cannot be put in place
  // although the root is writable.
  ASSERT_EQ(::mkdir(marker_path.c_str(), 0700), 0);  // a folder in the marker's place
  // The call still reports success: the failed marker shows only in the saved receipt, which stays
  // IN_PROGRESS with completion_pending set.
  ASSERT_TRUE(twin_local::write_migration_receipt(receipt_path, marker_path, receipt).ok());
  auto saved = twin_local::parse_receipt(slurp(receipt_path));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["status"], "IN_PROGRESS");
  EXPECT_EQ((*saved)["completion_pending"], true);
  // rfind with position 0 matches only at the start of the name, so this finds any temporary left
  // by the failed marker write.
  for (const std::string& name : names_in(root)) EXPECT_NE(name.rfind(".mig-", 0), 0u) << name;

  ASSERT_EQ(::rmdir(marker_path.c_str()), 0);
  // Repeating the same call once the obstacle is gone finishes the job. Receipt and marker then
  // hold identical bytes, and completion_pending remains as false instead of being removed.
  ASSERT_TRUE(twin_local::write_migration_receipt(receipt_path, marker_path, receipt).ok());
  EXPECT_EQ(slurp(receipt_path), slurp(marker_path));
  auto done = twin_local::parse_receipt(slurp(marker_path));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["status"], "COMPLETE");
  EXPECT_EQ((*done)["completion_pending"], false);
  EXPECT_TRUE(twin_local::is_complete_receipt(*done));
}
