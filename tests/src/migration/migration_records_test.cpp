// The records a start of the move writes into Norvi's data folder, each at the worst its writers make, against what
// the next start's reader takes.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration/late_move.hpp"
#include "migration/migration_report.hpp"
#include "migration/migration_temporaries.hpp"
#include "migration/move_told.hpp"
#include "migration/named_list.hpp"
#include "migration/source_stops.hpp"
#include "tests/src/twin_local/twin_local_fixtures.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_receipt.hpp"

namespace {

using norvi::Json;


constexpr std::size_t kMany = 20000;  // far past what any list keeps

// A name of the longest a folder holds (255 bytes) that takes the most room in the receipt's text: control
// characters, six bytes each there, after its number.
std::string worst_name(std::size_t i) {
  char number[16];
  std::snprintf(number, sizeof number, "%08zx", i);
  return number + std::string(255 - 8, '\x01');
}

std::vector<std::string> worst_names(const char* prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kMany; ++i) out.push_back(prefix + worst_name(i).substr(std::string(prefix).size()));
  return out;
}

// The deepest entry a stop names: 32 folders of 255 bytes, as deep as the move looks.
std::string deepest_entry(char fill) {
  std::string entry;
  for (int depth = 0; depth < 32; ++depth) entry += (entry.empty() ? "" : "/") + std::string(255, fill);
  return entry;
}

// How many names a told list holds in all: those named and those counted past them.
std::uint64_t told_count(const Json& names, const Json& more) {
  const twin_local::NamedList list = twin_local::named_list_of(names, more);
  return list.names.size() + list.more;
}

// Every member of the receipt that grows with what the folders hold, filled through its own writer far past its
// bound; the stop told last names the strays of one folder.
Json worst_receipt() {
  Json receipt = twin_local::new_receipt();
  twin_local::start_late_move(receipt);
  receipt["status"] = "COMPLETE";
  // The files a late move keeps: the stores, then each copy phase's, as the carry-over notes them.
  const std::vector<std::string> data = worst_names("d");
  twin_local::note_kept(receipt, twin_local::kKeptFiles, {"family.json", "onboarding-v1/preferences.json"});
  twin_local::note_kept(receipt, twin_local::kKeptFiles, data);
  twin_local::note_kept(receipt, twin_local::kKeptState, worst_names("s"));
  // The files moved aside, in the order moved.
  const twin_local::NamedList aside = twin_local::first_names(worst_names("q"));
  receipt["quarantined"] = aside.names;
  receipt["quarantined_more"] = aside.more;
  // The runs that wrote, and the failures the run met, each naming the deepest entry.
  for (std::uint64_t pid = 1; pid <= 40; ++pid) receipt[twin_local::kWriters].push_back(pid);
  twin_local::note_writer(receipt);
  for (int failure = 0; failure < 40; ++failure) {
    twin_local::SourceStop stop{"TWIN_MIGRATION_READ_FAILED_" + std::to_string(failure),
                                deepest_entry(static_cast<char>(1 + failure % 30)), twin_local::kEntryUnreadable};
    twin_local::set_recovery_reason(receipt, stop);
  }
  twin_local::SourceStop strays{"MAIL_TRANSFER_SOURCE_ENTRY_LIMIT", "gmail/outgoing-v1", twin_local::kEntryOverFull};
  strays.strays = worst_names("t");
  strays.strays_total = kMany;
  strays.count = kMany;
  twin_local::set_recovery_reason(receipt, strays);
  return receipt;
}

// What the next start reads of each record holds every name it was given, named or counted.
void expect_every_name_told(const std::string& record, const Json& read) {
  if (record == twin_local::kToldName) {
    EXPECT_EQ(read.value("outcome", ""), "MOVED");
    EXPECT_EQ(told_count(read["not_moved"], read.value("not_moved_more", Json())), kMany + 2);
    EXPECT_EQ(told_count(read["not_moved_state"], read.value("not_moved_state_more", Json())), kMany);
    return;
  }
  const Json& late = read[twin_local::kLateMove];
  EXPECT_EQ(told_count(late[twin_local::kKeptFiles], late.value("kept_more", Json())), kMany + 2);
  EXPECT_EQ(told_count(late[twin_local::kKeptState], late.value("kept_state_more", Json())), kMany);
  EXPECT_EQ(told_count(read["quarantined"], read["quarantined_more"]), kMany);
  const Json& detail = read[twin_local::kRecoveryDetail];
  EXPECT_EQ(detail.value(twin_local::kDetailEntriesTotal, 0u), kMany);
  EXPECT_FALSE(detail[twin_local::kDetailEntries].empty());
  EXPECT_EQ(read[twin_local::kWriters].size(), twin_local::kWritersKept);
  EXPECT_EQ(read[twin_local::kRecoveryMet].size(), twin_local::kFailuresKept);
}

TEST(MigrationRecords, EveryRecordTheMoveWritesItsNextStartReadsWhole) {
  twin_test::TempDir t;
  const std::string root = twin_test::lite_root(t);
  auto lease = twin_local::take_migration_lease(root);
  ASSERT_TRUE(lease.ok()) << twin_test::code_of(lease);
  Json receipt = worst_receipt();
  const std::string receipt_path = twin_local::join_path(root, twin_local::kReceiptName);
  const std::string marker_path = twin_local::join_path(root, twin_local::kMarkerName);
  // The account of the finished move, with the Free folders at the longest paths a start is given.
  twin_local::RunBefore before;
  before.free_data = "/" + std::string(4000, '\x01');
  before.free_state = before.free_data + "-state";
  before.lite_data = root;

  // Each record the move writes into the data folder and the next start reads, by its writer.
  struct Record {
    const char* name;
    std::function<norvi::Status()> write;
  };
  const std::vector<Record> records = {
      {twin_local::kReceiptName, [&] { return twin_local::save_receipt(receipt_path, receipt); }},
      {twin_local::kMarkerName, [&] { return twin_local::write_migration_receipt(receipt_path, marker_path, receipt); }},
      {twin_local::kToldName,
       [&] { return twin_local::record_move_told(root, twin_local::describe_run(before, receipt)); }},
  };
  for (const Record& record : records) {
    SCOPED_TRACE(record.name);
    ASSERT_TRUE(record.write().ok());
    auto read = twin_local::read_journal_file(*lease, record.name);
    ASSERT_TRUE(read.ok() && read->has_value()) << twin_test::code_of(read);
    EXPECT_LE((*read)->size(), twin_local::kJournalMaxBytes);
    auto parsed = twin_local::parse_receipt(**read);
    ASSERT_TRUE(parsed.has_value());
    expect_every_name_told(record.name, *parsed);
  }
}

// A list keeps the first names in bytewise order, whatever order a listing met them in, and counts the rest.
TEST(MigrationRecords, AListKeepsTheFirstNamesInNameOrderAndCountsTheRest) {
  std::vector<std::string> names = worst_names("n");
  twin_local::NamedList forward;
  twin_local::add_names(forward, names);
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  twin_local::NamedList backward;
  twin_local::add_names(backward, reversed);
  EXPECT_EQ(forward.names, backward.names);
  EXPECT_EQ(forward.more, backward.more);
  ASSERT_FALSE(forward.names.empty());
  EXPECT_EQ(forward.names.front(), names.front());
  EXPECT_EQ(forward.names.size() + forward.more, kMany);
  std::size_t bytes = 0;
  for (const std::string& name : forward.names) bytes += twin_local::json_text_bytes(name);
  EXPECT_LE(bytes, twin_local::kNamedBytes);
  // Added again, the names kept are not counted twice.
  twin_local::add_names(forward, {names.front()});
  EXPECT_EQ(forward.names.size() + forward.more, kMany);
}

// A list keeps a name only where the whole of it fits within the bound: the names that fill it to the byte are all
// kept, and a name that would pass it by one byte is counted, never kept, whichever of the two writers adds it.
TEST(MigrationRecords, ANameThatWouldPassTheBoundByOneByteIsCountedNotKept) {
  // Names of 255 plain bytes take 258 in the receipt's text; the last name fills what they leave, or one byte more.
  std::vector<std::string> full;
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes + 258 <= twin_local::kNamedBytes; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08zu", i);
    full.push_back(number + std::string(255 - 8, 'x'));
    bytes += twin_local::json_text_bytes(full.back());
  }
  const std::size_t room = twin_local::kNamedBytes - bytes;
  ASSERT_GT(room, 3u);
  struct Writer {
    const char* name;
    std::function<twin_local::NamedList(const std::vector<std::string>&)> write;
  };
  const Writer writers[] = {
      {"first_names", [](const std::vector<std::string>& names) { return twin_local::first_names(names); }},
      {"add_names",
       [](const std::vector<std::string>& names) {
         twin_local::NamedList list;
         twin_local::add_names(list, names);
         return list;
       }},
  };
  struct Case {
    const char* label;
    std::size_t last_bytes;  // what the last name (the bytewise greatest) takes in the receipt's text
    bool kept;
  };
  const Case cases[] = {{"fills the bound to the byte", room, true}, {"passes it by one byte", room + 1, false}};
  for (const Writer& writer : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer.name) + ": " + c.label);
      std::vector<std::string> names = full;
      names.push_back(std::string(c.last_bytes - 3, 'z'));
      ASSERT_EQ(twin_local::json_text_bytes(names.back()), c.last_bytes);
      const twin_local::NamedList list = writer.write(names);
      EXPECT_EQ(list.names.size(), c.kept ? names.size() : names.size() - 1);
      EXPECT_EQ(list.more, c.kept ? 0u : 1u);
      EXPECT_EQ(!list.names.empty() && list.names.back() == names.back(), c.kept);
      std::size_t taken = 0;
      for (const std::string& name : list.names) taken += twin_local::json_text_bytes(name);
      EXPECT_LE(taken, twin_local::kNamedBytes);
    }
  }
}

}  // namespace
