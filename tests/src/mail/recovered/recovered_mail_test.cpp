// The recovery root and the import over spools written by the transfer itself: prepare and adopt, the refusals of
// a folder that is not this job's, the checks of a changed root, resumption from a stage file written before its
// intent, and the terminal receipt.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/recovered/recovered_mail_summary.hpp"
#include "mail/recovered/recovered_mail_ui.hpp"
#include "migration/typed_mail_job.hpp"
#include "tests/src/mail/transfer/transfer_fixture.hpp"

namespace format = mail_transfer_format;
using norvi::Json;
using transfer_test::code_of;
using transfer_test::make_private_dir;
using transfer_test::tree_record;
using test_support::exists;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;

namespace {

constexpr const char* kHeader = "00000000000000000000000000000000.json";
constexpr const char* kLedger = "11111111111111111111111111111111.json";

// A data home whose free channel holds `tarve` state drafts (none: no store at all), a written and verified spool,
// and the lite root where the recovery root goes.
struct Recovering {
  explicit Recovering(int tarve = 3, bool empty_store = false) {
    c.capture();
    if (tarve > 0 || empty_store) c.write_state_store(rows(tarve));
    make_private_dir(c.lite_root + "/.channel-upgrade-v1");
    spool_dir = c.lite_root + "/.channel-upgrade-v1/mail";
    auto r = c.roots();
    EXPECT_TRUE(r.ok()) << code_of(r);
    roots.emplace(std::move(*r));
    auto summary = mail_transfer::write_spool(c.free_root, *c.free_owner, *roots, spool_dir, c.guards());
    EXPECT_TRUE(summary.ok()) << code_of(summary);
    auto read = mail_transfer::read_spool(spool_dir, summary->manifest_sha256, *roots);
    EXPECT_TRUE(read.ok()) << code_of(read);
    spool.emplace(std::move(*read));
    dir = c.lite_root + "/recovered-mail-v1";
  }
  static Json::array_t rows(int n) {
    Json::array_t out;
    for (int i = 0; i < n; ++i) out.push_back(transfer_test::tarve_row(i));
    return out;
  }

  norvi::Result<recovered_mail::RecoveryRoot> prepare() {
    return recovered_mail::prepare_destination_root(c.lite_root, *c.lite_owner, *roots, *spool);
  }
  norvi::Result<recovered_mail::RecoveryRoot> open() {
    return recovered_mail::open_recovery_root(c.lite_root, *c.lite_owner);
  }
  norvi::Result<recovered_mail::ImportRun> import(const recovered_mail::RecoveryRoot& root) {
    return recovered_mail::import_spool(root, *spool, *roots, c.guards(), progress);
  }
  // Prepared and imported to the end.
  recovered_mail::RecoveryRoot imported() {
    auto root = prepare();
    EXPECT_TRUE(root.ok()) << code_of(root);
    auto run = import(*root);
    EXPECT_TRUE(run.ok()) << code_of(run);
    return std::move(*root);
  }
  // Imported to the end, then opened afresh with the import's receipt, as start-up checks it.
  std::pair<recovered_mail::RecoveryRoot, Json> opened_with_receipt() {
    imported();
    auto root = open();
    EXPECT_TRUE(root.ok()) << code_of(root);
    auto result = recovered_mail::import_result(*root);
    EXPECT_TRUE(result.ok()) << code_of(result);
    auto receipt = recovered_mail::import_result_json(*result);
    EXPECT_TRUE(receipt.ok());
    return {std::move(*root), std::move(*receipt)};
  }
  std::string spool_item_bytes(std::size_t i) { return slurp(spool_dir + "/" + spool->manifest.items[i].filename); }
  std::string target_of(std::size_t i) {
    return dir + "/" + recovered_mail::item_file_names(spool->manifest.items[i].recovery_id).target;
  }
  std::string stage_of(std::size_t i) {
    return dir + "/" + recovered_mail::item_file_names(spool->manifest.items[i].recovery_id).stage;
  }

  transfer_test::Channels c;
  std::optional<mail_transfer::TransferRoots> roots;
  std::optional<mail_transfer::VerifiedSpool> spool;
  std::string spool_dir;
  std::string dir;
  std::vector<std::pair<std::size_t, std::size_t>> told;
  recovered_mail::ImportProgress progress = [this](std::size_t done, std::size_t total) {
    told.emplace_back(done, total);
  };
};

void touch(const std::string& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(RecoveredRoot, PrepareMakesAPrivateRootAndAdoptsItAgain) {
  Recovering r;
  auto root = r.prepare();
  ASSERT_TRUE(root.ok()) << code_of(root);
  EXPECT_EQ(mode_of(r.dir), 0700u);
  std::vector<std::string> names = names_in(r.dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".outgoing.lock", kHeader, kLedger}));
  for (const auto& n : names) EXPECT_EQ(mode_of(r.dir + "/" + n), 0600u) << n;
  auto header = recovered_mail::parse_header(slurp(r.dir + "/" + kHeader));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->owner, twin_local::recovered_mail_owner_key(*r.c.lite_owner));
  EXPECT_EQ(header->manifest_sha256, r.spool->manifest_sha256);
  auto ledger = recovered_mail::parse_ledger(slurp(r.dir + "/" + kLedger));
  ASSERT_TRUE(ledger.ok());
  EXPECT_TRUE(ledger->entries.empty());

  const auto before = tree_record(r.dir);
  auto again = r.prepare();
  ASSERT_TRUE(again.ok()) << code_of(again);
  EXPECT_EQ(tree_record(r.dir), before);
  auto opened = r.open();
  EXPECT_TRUE(opened.ok()) << code_of(opened);
}

// What a root keeps of records it has read (the header's parse, the ledger's check, the last view) serves only the
// same bytes under the same stamps: a record edited in place to bytes of the same length is read afresh and
// refused, by a root opened before the edit as well, and a ledger with a new stamp gives a new view.
TEST(RecoveredRoot, RememberedRecordsNeverHideAChange) {
  Recovering r(2);
  { auto made = r.imported(); }
  auto first = r.open();
  ASSERT_TRUE(first.ok()) << code_of(first);
  auto view = recovered_mail::current_view(*first);
  ASSERT_TRUE(view.ok()) << code_of(view);
  EXPECT_EQ(view->total, 2u);

  touch(r.dir + "/" + kLedger);
  auto moved = recovered_mail::current_view(*first);
  ASSERT_TRUE(moved.ok()) << code_of(moved);
  EXPECT_NE(moved->revision, view->revision);
  auto second = r.open();
  ASSERT_TRUE(second.ok()) << code_of(second);
  auto seen = recovered_mail::current_view(*second);
  ASSERT_TRUE(seen.ok()) << code_of(seen);
  EXPECT_EQ(seen->revision, moved->revision);

  const std::string ledger = slurp(r.dir + "/" + kLedger);
  std::string edited = ledger;
  ASSERT_NE(edited.find("\"links\":1"), std::string::npos);
  edited.replace(edited.find("\"links\":1"), 9, "\"links\":2");
  write_file(r.dir + "/" + kLedger, edited);
  EXPECT_EQ(code_of(recovered_mail::current_view(*first)), "MAIL_TRANSFER_RECOVERY_LEDGER");
  EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_RECOVERY_LEDGER");
  write_file(r.dir + "/" + kLedger, ledger);
  ASSERT_TRUE(r.open().ok());

  std::string header = slurp(r.dir + "/" + kHeader);
  const std::size_t digest = header.rfind("\"manifest_sha256\":\"");
  ASSERT_NE(digest, std::string::npos);
  char& c = header[digest + 19];
  c = c == '0' ? '1' : '0';
  write_file(r.dir + "/" + kHeader, header);
  EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_RECOVERY_HEADER");
}

// An interrupted prepare: nothing, or only the empty lock file, in the folder is finished as a fresh root; lock and
// header without ledger get an empty ledger; anything more is refused.
TEST(RecoveredRoot, PrepareFinishesOnlyItsOwnInterruptedCreation) {
  struct Case {
    const char* name;
    std::function<void(Recovering&)> leave;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](Recovering& r) { make_private_dir(r.dir); }, "OK"},
      {"lock file only",
       [](Recovering& r) {
         make_private_dir(r.dir);
         write_file(r.dir + "/.outgoing.lock", "");
       },
       "OK"},
      {"lock and a commit leftover",
       [](Recovering& r) {
         make_private_dir(r.dir);
         write_file(r.dir + "/.outgoing.lock", "");
         write_file(r.dir + "/.tmp-" + std::string(32, 'c'), "{");
       },
       "OK"},
      {"lock file with bytes",
       [](Recovering& r) {
         make_private_dir(r.dir);
         write_file(r.dir + "/.outgoing.lock", "x");
       },
       "MAIL_TRANSFER_SOURCE_LOCK_CUSTODY"},
      {"lock and header without ledger", [](Recovering& r) { ::unlink((r.dir + "/" + kLedger).c_str()); }, "OK"},
      {"lock, header and a stray file",
       [](Recovering& r) {
         ::unlink((r.dir + "/" + kLedger).c_str());
         write_file(r.dir + "/stray", "");
       },
       "MAIL_TRANSFER_RECOVERY_INCOMPLETE_UNKNOWN"},
  };
  for (const Case& k : cases) {
    Recovering r(1);
    if (std::string(k.name).find("header") != std::string::npos) {
      ASSERT_TRUE(r.prepare().ok());
    }
    k.leave(r);
    auto root = r.prepare();
    EXPECT_EQ(code_of(root), k.code) << k.name;
    if (k.code != "OK") continue;
    auto ledger = recovered_mail::parse_ledger(slurp(r.dir + "/" + kLedger));
    EXPECT_TRUE(ledger.ok() && ledger->entries.empty()) << k.name;
    auto run = r.import(*root);
    EXPECT_TRUE(run.ok() && run->imported == 1) << k.name << " " << code_of(run);
  }
}

TEST(RecoveredRoot, AnotherJobOwnerOrFolderIsRefused) {
  {  // another job: the header names another manifest digest
    Recovering r(1);
    ASSERT_TRUE(r.prepare().ok());
    std::string header = slurp(r.dir + "/" + kHeader);
    const auto at = header.rfind(r.spool->manifest_sha256);
    header.replace(at, 64, std::string(64, 'e'));
    write_file(r.dir + "/" + kHeader, header);
    EXPECT_EQ(code_of(r.prepare()), "MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER");
  }
  {  // another owner key
    Recovering r(1);
    ASSERT_TRUE(r.prepare().ok());
    std::string header = slurp(r.dir + "/" + kHeader);
    const std::string owner = twin_local::recovered_mail_owner_key(*r.c.lite_owner);
    header.replace(header.find(owner), 64, std::string(64, 'f'));
    write_file(r.dir + "/" + kHeader, header);
    EXPECT_EQ(code_of(r.prepare()), "MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER");
    EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_RECOVERY_HEADER");
  }
  {  // the folder made again with a copy of its files (a new inode), as Norvi's data folder put back from another
     // disk leaves it: the same job's store, followed by the import that adopts it, and then opened
    Recovering r(1);
    ASSERT_TRUE(r.prepare().ok());
    ASSERT_EQ(::rename(r.dir.c_str(), (r.dir + ".old").c_str()), 0);
    make_private_dir(r.dir);
    for (const std::string& n : names_in(r.dir + ".old")) write_file(r.dir + "/" + n, slurp(r.dir + ".old/" + n));
    EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_RECOVERY_ROOT");
    auto adopted = r.prepare();
    EXPECT_EQ(code_of(adopted), "OK");
    if (adopted.ok()) {
      auto run = r.import(*adopted);
      EXPECT_TRUE(run.ok() && run->imported == 1) << code_of(run);
    }
    EXPECT_EQ(code_of(r.open()), "OK");
  }
  {  // the same with another job's header in it: refused, the header left as it was
    Recovering r(1);
    ASSERT_TRUE(r.prepare().ok());
    ASSERT_EQ(::rename(r.dir.c_str(), (r.dir + ".old").c_str()), 0);
    make_private_dir(r.dir);
    for (const std::string& n : names_in(r.dir + ".old")) write_file(r.dir + "/" + n, slurp(r.dir + ".old/" + n));
    std::string header = slurp(r.dir + "/" + kHeader);
    header.replace(header.rfind(r.spool->manifest_sha256), 64, std::string(64, 'e'));
    write_file(r.dir + "/" + kHeader, header);
    EXPECT_EQ(code_of(r.prepare()), "MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER");
    EXPECT_EQ(slurp(r.dir + "/" + kHeader), header);
  }
  {  // two recovery ids equal in their first 31 characters: refused before anything is written
    Recovering r(2);
    mail_transfer::VerifiedSpool twisted = *r.spool;
    twisted.manifest.items[1].recovery_id =
        twisted.manifest.items[0].recovery_id.substr(0, 31) + std::string(33, '0');
    EXPECT_EQ(code_of(recovered_mail::prepare_destination_root(r.c.lite_root, *r.c.lite_owner, *r.roots, twisted)),
              "MAIL_TRANSFER_RECOVERY_ID_COLLISION");
    EXPECT_FALSE(exists(r.dir));
  }
  {  // a header listing 1,125 items
    Recovering r(1);
    ASSERT_TRUE(r.prepare().ok());
    auto header = recovered_mail::parse_header(slurp(r.dir + "/" + kHeader));
    ASSERT_TRUE(header.ok());
    while (header->manifest.items.size() < 1125) header->manifest.items.push_back(header->manifest.items[0]);
    write_file(r.dir + "/" + kHeader, *recovered_mail::encode_header(*header));
    EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_RECOVERY_HEADER");
  }
}

TEST(RecoveredRoot, AFinishedStoreCopiedIsFollowedWhereItNowLies) {
  // The folder replaced by a copy of itself: every file written again (new inodes and times, the same bytes), then
  // `change`. The header follows the new folder only where it proves, the store is finished and the migration's
  // terminal receipt (`terminal`, from the receipt the import proved) names it; whatever does not prove keeps the
  // open's or the read's own refusal.
  struct Case {
    const char* name;
    bool finished;
    std::function<void(Recovering&)> change;
    std::string open_code;
    std::string read_code;
    std::function<Json(const Json&)> terminal = [](const Json& receipt) { return receipt; };
  };
  // What a receipt names of a store that never finished: its job, manifest and item count.
  const auto named = [](Recovering& r) {
    return Json{{"job_id", r.spool->manifest.job_id},
                {"manifest_sha256", r.spool->manifest_sha256},
                {"items", r.spool->manifest.items.size()}};
  };
  const std::vector<Case> cases = {
      {"finished", true, [](Recovering&) {}, "OK", "OK"},
      {"not finished", false, [](Recovering&) {}, "MAIL_TRANSFER_RECOVERY_ROOT", ""},
      {"a ledger of another job",
       true,
       [](Recovering& r) {
         std::string ledger = slurp(r.dir + "/" + kLedger);
         const auto at = ledger.find(r.spool->manifest.job_id);
         ledger.replace(at, 64, std::string(64, 'e'));
         write_file(r.dir + "/" + kLedger, ledger);
       },
       "MAIL_TRANSFER_RECOVERY_LEDGER", ""},
      {"a data file with one byte changed",
       true,
       [](Recovering& r) {
         std::string data = slurp(r.target_of(0));
         data[data.size() / 2] ^= 0x01;
         write_file(r.target_of(0), data);
       },
       "OK", "MAIL_TRANSFER_RECOVERY_DATA_CHANGED"},
      {"no terminal receipt", true, [](Recovering&) {}, "MAIL_TRANSFER_RECOVERY_ROOT", "",
       [](const Json&) { return Json(); }},
      {"a terminal receipt of another job", true, [](Recovering&) {}, "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH", "",
       [](const Json& receipt) {
         Json other = receipt;
         other["job_id"] = std::string(64, 'e');
         return other;
       }},
      {"a terminal receipt of another item count", true, [](Recovering&) {},
       "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH", "",
       [](const Json& receipt) {
         Json other = receipt;
         other["items"] = 3;
         return other;
       }},
  };
  for (const Case& k : cases) {
    Recovering r(2);
    Json receipt;
    if (k.finished) {
      receipt = r.opened_with_receipt().second;
    } else {
      ASSERT_TRUE(r.prepare().ok());
      receipt = named(r);
    }
    const Json terminal = k.terminal(receipt);
    ASSERT_EQ(::rename(r.dir.c_str(), (r.dir + ".old").c_str()), 0);
    make_private_dir(r.dir);
    for (const std::string& n : names_in(r.dir + ".old")) write_file(r.dir + "/" + n, slurp(r.dir + ".old/" + n));
    k.change(r);
    const std::string header = slurp(r.dir + "/" + kHeader);
    auto root = recovered_mail::open_followed_root(r.c.lite_root, *r.c.lite_owner, terminal);
    EXPECT_EQ(code_of(root), k.open_code) << k.name;
    if (!root.ok()) {
      EXPECT_EQ(slurp(r.dir + "/" + kHeader), header) << k.name;
      continue;
    }
    struct stat folder {};
    ASSERT_EQ(::lstat(r.dir.c_str(), &folder), 0);
    EXPECT_EQ(root->header.inode, folder.st_ino) << k.name;
    ASSERT_TRUE(recovered_mail::follow_unchanged_files(*root).ok()) << k.name;
    auto result = recovered_mail::import_result(*root);
    EXPECT_EQ(code_of(result), k.read_code) << k.name;
    if (!result.ok()) continue;
    // The same receipt but for the folder's new inode; followed once, a second open rewrites nothing.
    EXPECT_EQ(result->root_inode, folder.st_ino);
    Json moved = *recovered_mail::import_result_json(*result);
    EXPECT_NE(moved, receipt);
    moved["passive_store_binding"]["root_inode"] = receipt["passive_store_binding"]["root_inode"];
    EXPECT_EQ(moved, receipt);
    const std::string followed = slurp(r.dir + "/" + kHeader);
    EXPECT_TRUE(recovered_mail::open_followed_root(r.c.lite_root, *r.c.lite_owner, terminal).ok());
    EXPECT_EQ(slurp(r.dir + "/" + kHeader), followed);
  }
}

TEST(RecoveredRoot, ChecksFindAChangedRoot) {
  struct Case {
    const char* name;
    std::function<void(Recovering&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"header touched", [](Recovering& r) { touch(r.dir + "/" + kHeader); },
       "MAIL_TRANSFER_RECOVERY_HEADER_CHANGED"},
      {"header 0644", [](Recovering& r) { ::chmod((r.dir + "/" + kHeader).c_str(), 0644); },
       "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY"},
      {"stray file", [](Recovering& r) { write_file(r.dir + "/b" + std::string(31, '0') + ".json", "{}"); },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"stage beside a committed entry", [](Recovering& r) { write_file(r.stage_of(0), r.spool_item_bytes(0)); },
       "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE"},
      {"commit leftover", [](Recovering& r) { write_file(r.dir + "/.tmp-" + std::string(32, 'a'), "x"); }, "OK"},
  };
  for (const Case& k : cases) {
    Recovering r(1);
    auto root = r.imported();
    k.change(r);
    EXPECT_EQ(code_of(recovered_mail::verify_recovery_root(root)), k.code) << k.name;
  }
  // Ledger entries out of the item's custody: two links, another mode, another byte count.
  const std::vector<std::pair<std::string, std::string>> ledger_cases = {
      {"\"links\":1", "\"links\":2"}, {"\"mode\":33152", "\"mode\":33188"}, {"\"bytes\":", "\"bytes\":1"}};
  for (const auto& [from, to] : ledger_cases) {
    Recovering r(1);
    auto root = r.imported();
    std::string ledger = slurp(r.dir + "/" + kLedger);
    ASSERT_NE(ledger.find(from), std::string::npos) << from;
    ledger.replace(ledger.find(from), from.size(), to);
    write_file(r.dir + "/" + kLedger, ledger);
    EXPECT_EQ(code_of(recovered_mail::verify_recovery_root(root)), "MAIL_TRANSFER_RECOVERY_LEDGER") << to;
  }
}

TEST(RecoveredImport, ImportsEveryItemOnceAndProvesItsReceipt) {
  Recovering r(3);
  auto root = r.prepare();
  ASSERT_TRUE(root.ok());
  auto run = r.import(*root);
  ASSERT_TRUE(run.ok()) << code_of(run);
  EXPECT_EQ(run->imported, 3u);
  EXPECT_EQ(run->already_committed, 0u);
  EXPECT_EQ(run->source_cut_sha256, r.spool->manifest.source_cut_sha256);
  EXPECT_EQ(r.told, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(slurp(r.target_of(i)), r.spool_item_bytes(i));
  EXPECT_EQ(run->result.outcome, "IMPORTED");
  EXPECT_EQ(run->result.items, 3u);
  EXPECT_EQ(run->result.verified_items, 3u);
  auto receipt = recovered_mail::import_result_json(run->result);
  ASSERT_TRUE(receipt.ok());

  // The ledger the import kept member by member is the record's one encoding, and so is every change of it.
  {
    const std::string written = slurp(r.dir + "/" + kLedger);
    auto parsed = recovered_mail::parse_ledger(written);
    ASSERT_TRUE(parsed.ok());
    auto encoded = recovered_mail::encode_ledger(*parsed);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, written);
    recovered_mail::Ledger changed = *parsed;
    recovered_mail::LedgerText text(recovered_mail::Ledger{parsed->schema, parsed->job_id, parsed->source_cut_sha256, {}});
    for (const auto& [id, intent] : parsed->entries) text.set(id, intent);
    EXPECT_EQ(text.bytes().ok() ? *text.bytes() : "", written);
    auto& first = changed.entries.begin()->second;
    first.state = "PREPARED";
    first.stamp.modified += 1;
    text.set(changed.entries.begin()->first, first);
    auto expected = recovered_mail::encode_ledger(changed);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(text.bytes().ok() ? *text.bytes() : "", *expected);
  }

  // A second import writes nothing.
  const auto before = tree_record(r.dir);
  auto second = r.import(*root);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->imported, 0u);
  EXPECT_EQ(second->already_committed, 3u);
  EXPECT_EQ(tree_record(r.dir), before);

  // The receipt is compared as a value: members in another order match; another count, device or inode does not.
  auto reopened = r.open();
  ASSERT_TRUE(reopened.ok());
  std::string text = norvi::dump_compact(*receipt);
  auto reordered = norvi::parse_strict_ordered(text);
  ASSERT_TRUE(reordered.ok());
  norvi::OrderedJson backwards;
  for (auto it = reordered->rbegin(); it != reordered->rend(); ++it) backwards[it.key()] = it.value();
  auto stored = norvi::parse_strict(norvi::dump_compact(backwards));
  EXPECT_TRUE(recovered_mail::verify_terminal_receipt(*reopened, *stored).ok());
  for (const auto& change : std::vector<std::function<void(Json&)>>{
           [](Json& v) { v["verified_items"] = 2; },
           [](Json& v) { v["destination_binding"]["lite_root_device"] = 1; },
           [](Json& v) { v["passive_store_binding"]["root_inode"] = 1; }}) {
    Json altered = *receipt;
    change(altered);
    EXPECT_EQ(code_of(recovered_mail::verify_terminal_receipt(*reopened, altered)),
              "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH");
  }

  // Reads: a committed item, one whose intent is PREPARED, an unknown id, a changed data file.
  const std::string id = r.spool->manifest.items[0].recovery_id;
  auto data = recovered_mail::read_recovered_item(*reopened, id);
  ASSERT_TRUE(data.ok()) << code_of(data);
  EXPECT_EQ(norvi::dump_compact(*data) + "\n", r.spool_item_bytes(0));
  EXPECT_EQ(code_of(recovered_mail::read_recovered_item(*reopened, std::string(64, '9'))),
            "MAIL_TRANSFER_RECOVERY_NOT_FOUND");
  touch(r.target_of(1));
  EXPECT_EQ(code_of(recovered_mail::read_recovered_item(*reopened, r.spool->manifest.items[1].recovery_id)),
            "MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
  EXPECT_EQ(code_of(recovered_mail::verify_terminal_receipt(*reopened, *receipt)),
            "MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
  std::string ledger = slurp(r.dir + "/" + kLedger);
  ledger.replace(ledger.find("COMMITTED"), 9, "PREPARED");
  write_file(r.dir + "/" + kLedger, ledger);
  auto pending = r.open();
  ASSERT_TRUE(pending.ok()) << code_of(pending);
  const std::string first = recovered_mail::parse_ledger(ledger)->entries.begin()->first;
  EXPECT_EQ(code_of(recovered_mail::read_recovered_item(*pending, first)), "MAIL_TRANSFER_RECOVERY_PENDING");
}

TEST(RecoveredRoot, ReadsUnderACallersHoldStayFreshAndKeepWritersOut) {
  Recovering r(3);
  auto [opened, receipt_json] = r.opened_with_receipt();
  auto* root = &opened;
  const Json* receipt = &receipt_json;
  {
    auto lock = recovered_mail::hold_recovery_root(*root);
    ASSERT_TRUE(lock.ok()) << code_of(lock);
    root->held_lock = &*lock;
    EXPECT_TRUE(recovered_mail::verify_terminal_receipt(*root, *receipt).ok());
    // The folder's writer waits for the hold; every read under it still reads the data files afresh.
    EXPECT_EQ(code_of(recovered_mail::follow_unchanged_files(*root)), "MAIL_TRANSFER_JOURNAL_BUSY");
    touch(r.target_of(1));
    EXPECT_EQ(code_of(recovered_mail::verify_terminal_receipt(*root, *receipt)),
              "MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
    root->held_lock = nullptr;
  }
  // Released: the writer follows the touched file's new status and the proof holds again.
  EXPECT_TRUE(recovered_mail::follow_unchanged_files(*root).ok());
  EXPECT_TRUE(recovered_mail::verify_terminal_receipt(*root, *receipt).ok());
}

TEST(RecoveredMailHold, ALaterProofWithinTheHoldChecksTheRootAfresh) {
  Recovering r(3);
  auto [opened, receipt_json] = r.opened_with_receipt();
  const Json* receipt = &receipt_json;
  Json altered = *receipt;
  altered["verified_items"] = 2;
  const std::string stray = r.dir + "/b" + std::string(31, '0') + ".json";
  {
    twin_local::RecoveredMailHold hold;
    ASSERT_TRUE(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt).ok());
    // Held for readers: another reader of the store is busy until the hold goes.
    EXPECT_EQ(code_of(r.open()), "MAIL_TRANSFER_SOURCE_BUSY");
    EXPECT_TRUE(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt).ok());
    EXPECT_EQ(code_of(hold.verify(r.c.lite_root, *r.c.lite_owner, altered)),
              "MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH");
    ASSERT_TRUE(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt).ok());
    // The listing and the ledger are read again within the hold.
    write_file(stray, "{}");
    EXPECT_EQ(code_of(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt)), "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE");
    ASSERT_EQ(::unlink(stray.c_str()), 0);
    ASSERT_TRUE(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt).ok());
    std::string ledger = slurp(r.dir + "/" + kLedger);
    ledger.replace(ledger.find("COMMITTED"), 9, "PREPARED");
    write_file(r.dir + "/" + kLedger, ledger);
    EXPECT_EQ(code_of(hold.verify(r.c.lite_root, *r.c.lite_owner, *receipt)), "MAIL_TRANSFER_IMPORT_NOT_TERMINAL");
  }
  EXPECT_TRUE(r.open().ok());
}

TEST(RecoveredImport, ReceiptOfASpoolWithoutItems) {
  {
    Recovering r(0);
    auto root = r.imported();
    auto result = recovered_mail::import_result(root);
    ASSERT_TRUE(result.ok()) << code_of(result);
    EXPECT_EQ(result->outcome, "ABSENT");
    EXPECT_EQ(result->items, 0u);
  }
  {
    Recovering r(0, true);  // a draft store without rows: one VERIFIED proof
    auto root = r.imported();
    auto result = recovered_mail::import_result(root);
    ASSERT_TRUE(result.ok()) << code_of(result);
    EXPECT_EQ(result->outcome, "IMPORTED");
    EXPECT_EQ(result->items, 0u);
  }
}

// A stage file written by an import that stopped before its PREPARED intent is taken over when it holds exactly
// the item's payload; any other bytes under that name are refused.
TEST(RecoveredImport, AStageWrittenBeforeItsIntentIsResumed) {
  {
    Recovering r(2);
    ASSERT_TRUE(r.prepare().ok());
    write_file(r.stage_of(1), r.spool_item_bytes(1));
    auto root = r.prepare();
    ASSERT_TRUE(root.ok()) << code_of(root);
    auto run = r.import(*root);
    ASSERT_TRUE(run.ok()) << code_of(run);
    EXPECT_EQ(run->imported, 2u);
    EXPECT_FALSE(exists(r.stage_of(1)));
    EXPECT_EQ(slurp(r.target_of(1)), r.spool_item_bytes(1));
  }
  {
    Recovering r(2);
    ASSERT_TRUE(r.prepare().ok());
    write_file(r.stage_of(1), r.spool_item_bytes(0));
    EXPECT_EQ(code_of(r.prepare()), "MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE");
  }
}

TEST(RecoveredUi, LabelsAttachmentIdsAndTheWindowChecks) {
  const std::vector<std::pair<std::string, bool>> labels = {
      {"Ada", true},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
      {" Ada", false},        {"Ada\u00a0", false},         {"A\tda", false},              {"A\u0085da", false},
      {"<b>", false},         {"caf\u00e9 \u4e2d", true},   {std::string(64, '\0') , false},
      {std::string("\xff", 1), false}};
  for (const auto& [text, ok] : labels) {
    const auto cleaned = recovered_mail_ui::clean_label(text);
    EXPECT_EQ(cleaned.has_value(), ok) << text;
    if (cleaned) {
      EXPECT_EQ(*cleaned, text);
    }
  }
  // 64 characters of two bytes each pass: the count is of characters, not bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u00e9";
  EXPECT_TRUE(recovered_mail_ui::clean_label(wide).has_value());

  const std::string id(64, '4');
  const std::string sha(64, '5');
  EXPECT_EQ(recovered_mail_ui::attachment_view_id(id, 1, sha) + "\n",
            transfer_test::python3("import hashlib\nprint(hashlib.sha256(('NORVI_RECOVERED_ATTACHMENT_VIEW_V1|' + '" +
                                   id + "' + '|1|' + '" + sha + "').encode()).hexdigest())\n"));

  // The window checks in their order: the label before core setup, the device id, then core setup.
  recovered_mail::RecoveredWindowContext context;
  context.core.core_dir = "/nonexistent/core";
  context.epoch = std::make_shared<velko_norvi::MailWindowEpoch>();
  context.window_visible = [] { return true; };
  context.window = "aux";
  context.device_id = "dev";
  EXPECT_EQ(code_of(recovered_mail_ui::require_custody(context)), "RECOVERED_CUSTODY_HELD");
  context.window = "main";
  EXPECT_EQ(code_of(recovered_mail_ui::require_custody(context)), "CORE_SETUP_INCOMPLETE");
  context.device_id.clear();
  EXPECT_EQ(code_of(recovered_mail_ui::require_custody(context)), "RECOVERED_CUSTODY_HELD");
}

TEST(RecoveredExports, TheAuthoredExportObject) {
  Recovering r(1);
  auto root = r.imported();
  auto data = recovered_mail::read_recovered_item(root, r.spool->manifest.items[0].recovery_id);
  ASSERT_TRUE(data.ok());
  auto exported = recovered_mail::authored_export(*data);
  ASSERT_TRUE(exported.ok()) << code_of(exported);
  EXPECT_EQ(exported->size(), 17u);
  EXPECT_EQ((*exported)["historical_to"].size(), 1u);
  EXPECT_EQ((*exported)["saved_preview_text"], nullptr);
  auto line = format::encode_value(*exported);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->rfind("{\"active_conversion_available\":false,", 0), 0u);
  EXPECT_EQ(line->back(), '\n');
}

// What tells list rows apart, by variant: the party a written message went to is its first recipient of To, then
// Cc, then Bcc, with the count of the others; a reply's party is the sender it answers, with its recorded arrival.
TEST(RecoveredItemSummary, PartyAndDateByVariant) {
  const Json outgoing_cc{{"to", Json::array()}, {"cc", {"cc@example.com", "c2@example.com"}}, {"bcc", {"b@example.com"}},
                         {"subject", "Plan"}, {"created_at", 1700000000}};
  const struct {
    const char* variant;
    Json data;
    Json want;
  } cases[] = {
      {format::kOutgoingAuthored, outgoing_cc,
       {{"subject", "Plan"}, {"party", "cc@example.com"}, {"others", 2}, {"written_at", 1700000000}, {"received_at", nullptr}}},
      {format::kOutgoingAuthored, Json{{"to", {"a@example.com"}}, {"cc", Json::array()}, {"bcc", Json::array()}, {"subject", ""}},
       {{"subject", ""}, {"party", "a@example.com"}, {"others", 0}, {"written_at", nullptr}, {"received_at", nullptr}}},
      {format::kNativeGmailReply, Json{{"subject", "Re: x"}, {"sender", "s@example.com"}, {"received_at", "Mon, 1 Jan 2024"}},
       {{"subject", "Re: x"}, {"party", "s@example.com"}, {"others", 0}, {"written_at", nullptr},
        {"received_at", "Mon, 1 Jan 2024"}}},
      {format::kTarveReply, Json{{"subject", "Hi"}, {"sender", ""}},
       {{"subject", "Hi"}, {"party", nullptr}, {"others", 0}, {"written_at", nullptr}, {"received_at", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovered_mail::item_summary(Json{{"variant", c.variant}, {"data", c.data}}), c.want) << c.data.dump();
  }
}
