// Local drafts in "drafts.json".
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace tarve_client {
namespace {

using test_support::slurp;

// Replaces a record the way another writer would: a new 0600 file renamed over it.
void replace_record(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << bytes;
  }
  ::chmod(tmp.c_str(), 0600);
  std::filesystem::rename(tmp, path);
}

class DraftsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(norvi::crypto::init()); }

  void SetUp() override {
    std::string tmpl = test_support::temporary_folder() + "/norvi-drafts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/device";
    auto d = Desktop::open(dir_);
    ASSERT_TRUE(d.ok()) << d.status().text();
    desktop_.emplace(std::move(*d));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Desktop& d() { return *desktop_; }
  std::string file() const { return dir_ + "/drafts.json"; }

  std::string root_;
  std::string dir_;
  std::optional<Desktop> desktop_;
};

TEST_F(DraftsTest, SaveListAndDiscard) {
  auto empty = d().drafts();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  const std::uint64_t before = now();
  ASSERT_TRUE(d().save_draft("first \"draft\"\n\xC3\xA9").ok());
  ASSERT_TRUE(d().save_draft("second").ok());
  auto list = d().drafts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  const norvi::Json& first = (*list)[0];
  EXPECT_EQ(first["text"], "first \"draft\"\n\xC3\xA9");
  EXPECT_EQ(first["state"], "LOCAL_DRAFT_NOT_SENT");
  EXPECT_TRUE(std::regex_match(first["client_msg_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_GE(first["saved_at"].get<std::uint64_t>(), before);
  EXPECT_NE(first["client_msg_id"], (*list)[1]["client_msg_id"]);

  // Pretty-printed with two spaces, members in key order, no final newline, owner-private.
  const std::string text = slurp(file());
  EXPECT_EQ(text.rfind("[\n  {\n    \"client_msg_id\": \"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string unknown_before = slurp(file());
  auto none = d().discard_draft("0000000000000000");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(slurp(file()), unknown_before);

  auto removed = d().discard_draft(first["client_msg_id"].get<std::string>());
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  list = d().drafts();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["text"], "second");
  ASSERT_TRUE(d().discard_draft((*list)[0]["client_msg_id"].get<std::string>()).ok());
  EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(DraftsTest, DuplicateIdsAndOtherMembers) {
  replace_record(file(),
                 R"([{"client_msg_id":"aaaaaaaaaaaaaaaa","text":"one","extra":1},)"
                 R"({"client_msg_id":"aaaaaaaaaaaaaaaa","text":"two"},7])");
  auto removed = d().discard_draft("aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(removed.ok()) << removed.status().text();
  EXPECT_TRUE(*removed);
  auto list = d().drafts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["text"], "two");
  EXPECT_EQ((*list)[1], 7);  // a record of another shape stays untouched
  ASSERT_TRUE(d().save_draft("three").ok());
  EXPECT_EQ(d().drafts()->size(), 3u);
}

// A drafts file that cannot be read is reported, never shown as an empty list, and nothing is written.
TEST_F(DraftsTest, UnreadableFileIsAnErrorNotAnEmptyList) {
  ASSERT_TRUE(d().save_draft("kept").ok());
  for (const char* bad : {"{\"text\":\"an object\"}", "[1,", "[{\"a\":1,\"a\":2}]"}) {
    replace_record(file(), bad);
    auto list = d().drafts();
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_EQ(TarveError::from(list.status()).text().rfind("LOCAL: invalid drafts.json: ", 0), 0u)
        << list.status().text();
    EXPECT_FALSE(d().save_draft("x").ok());
    EXPECT_FALSE(d().discard_draft("aaaaaaaaaaaaaaaa").ok());
    EXPECT_EQ(slurp(file()), bad);
  }
  // A record that is not owner-private is the private store's refusal.
  replace_record(file(), "[]");
  ::chmod(file().c_str(), 0644);
  auto list = d().drafts();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(TarveError::from(list.status()).kind(), TarveError::Kind::Local);
  EXPECT_NE(list.status().text().find("private record"), std::string::npos) << list.status().text();
}

// The bound is on the text written: a save whose pretty-printed list would be one byte past 64 MiB is refused with
// the file unchanged (its strings alone are under the bound, so only the written size can tell), and one that comes
// to exactly 64 MiB is written and reads back.
TEST_F(DraftsTest, ASaveIsRefusedOneBytePastTheBoundAndWrittenAtIt) {
  // The file's one draft with a text of `text_bytes` bytes, written out around a mark rather than through the
  // encoder (the file is the store's own form either way).
  const norvi::Json large = norvi::Json::array({{{"client_msg_id", "00112233445566aa"}, {"saved_at", 1},
                                                 {"state", "LOCAL_DRAFT_NOT_SENT"}, {"text", "@"}}});
  const std::string form = large.dump(2);
  const std::size_t mark = form.find("\"@\"") + 1;
  auto write_large = [&](std::size_t text_bytes) {
    replace_record(file(), form.substr(0, mark) + std::string(text_bytes, 'x') + form.substr(mark + 1));
  };
  // The saved draft's id and time have fixed widths, so the list's size grows with the large text byte for byte.
  norvi::Json both = large;
  both[0]["text"] = "";
  both.push_back({{"client_msg_id", std::string(16, '0')}, {"saved_at", now()}, {"state", "LOCAL_DRAFT_NOT_SENT"},
                  {"text", "y"}});
  const std::size_t rest = both.dump(2).size();
  const std::size_t limit = unix_private::kReadLimit;
  auto form_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return std::make_tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };

  write_large(limit + 1 - rest);
  const auto before = form_of();
  auto refused = d().save_draft("y");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(TarveError::from(refused).text(),
            "LOCAL: drafts.json would pass its 64 MiB limit; this draft was not saved");
  EXPECT_EQ(form_of(), before);

  write_large(limit - rest);
  ASSERT_TRUE(d().save_draft("y").ok());
  EXPECT_EQ(std::filesystem::file_size(file()), limit);
  auto list = d().drafts();
  ASSERT_TRUE(list.ok()) << list.status().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]["text"], "y");
}

// A publication killed before its rename leaves its temporary file (which holds draft text or the device key).
// The next write that holds both of the directory's locks removes it; while another writer holds the other lock
// the leftovers wait, and the write itself goes ahead.
TEST_F(DraftsTest, LeftoversOfKilledWritesGoWithTheNextWrite) {
  const std::string leftover = dir_ + "/.norvi-private-00112233445566778899aabbccddeeff.tmp";
  auto leave = [&] {
    std::ofstream(leftover) << "[{\"text\":\"half a draft\"}]";
    ::chmod(leftover.c_str(), 0600);
  };
  leave();
  {
    auto busy = unix_private::acquire_lock(d().directory(), kDeviceLock, unix_private::kLockTimeout);
    ASSERT_TRUE(busy.ok());
    ASSERT_TRUE(d().save_draft("while the device record is being written").ok());
    EXPECT_TRUE(std::filesystem::exists(leftover));
  }
  ASSERT_TRUE(d().save_draft("next").ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  leave();
  auto list = d().drafts();
  ASSERT_TRUE(d().discard_draft((*list)[0]["client_msg_id"].get<std::string>()).ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  leave();
  ASSERT_TRUE(d().save().ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  leave();
  desktop_.reset();
  ASSERT_TRUE(Desktop::open(dir_).ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace tarve_client
