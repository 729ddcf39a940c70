/*
 * Seeds journal records in five delivery states, prepares one more through the engine, and checks
 * which of them the read calls return or refuse. The reads take the open journal and the fixture's
 * authority, whose counters the second test sets to withdraw ownership at a chosen check. That
 * test then files a copy of a record under a wrong name, to show that listings fail as a whole
 * while a lookup by id still answers for its own id.
 */
#include "mail/journal/journal_reads.hpp"

#include <gtest/gtest.h>

#include "tests/src/mail/journal/journal_engine_fixture.hpp"

namespace {

using namespace engine_test;

std::vector<std::string> ids_of(const std::vector<core::PreparedOperation>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.operation_id);
  return out;
}

}  // namespace

TEST_F(EngineTest, SavedDraftsArePreparedOperationsOnly) {
  core::OpenJournal journal = open();
  EXPECT_TRUE(core::list_operations(*journal, std::nullopt, authority)->empty());
  EXPECT_TRUE(core::list_drafts(*journal, std::nullopt, authority)->empty());

  // Seeded records must carry this journal's own owner binding, since a record with another owner
  // fails verification with JOURNAL_RECORD_BINDING.
  const std::string owner = journal->owner_binding();
  const std::string expired = seed_record(journal_path, owner, 1, DeliveryState::PREPARED, 10);
  const std::string sent = seed_record(journal_path, owner, 2, DeliveryState::SENT, 10);
  seed_record(journal_path, owner, 3, DeliveryState::UNKNOWN, 10);
  seed_record(journal_path, owner, 4, DeliveryState::ABANDONED, 10);
  seed_record(journal_path, owner, 5, DeliveryState::SENDING, 10);
  types::DraftInput body = compose({"b@example.com"}, "");
  // 16,384 characters of four bytes each put the body at the authored limit in characters and at
  // the text export limit in bytes at once.
  for (int i = 0; i < 16384; ++i) body.body += "\xF0\x9F\x98\x80";  // 65,536 bytes, the largest text export
  auto fresh = prepare(*journal, body);
  ASSERT_TRUE(fresh.ok()) << code_of(fresh);

  auto drafts = core::list_drafts(*journal, std::nullopt, authority);
  ASSERT_TRUE(drafts.ok()) << code_of(drafts);
  EXPECT_EQ(ids_of(*drafts), (std::vector<std::string>{expired, fresh->operation_id}));
  EXPECT_TRUE(core::list_drafts(*journal, std::string("acct-2"), authority)->empty());
  EXPECT_EQ(core::list_drafts(*journal, std::string("acct-1"), authority)->size(), 2u);
  auto all = core::list_operations(*journal, account(), authority);
  ASSERT_TRUE(all.ok());
  // Five seeded records and the fresh one make six; position 1 below is the second record seeded.
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->at(1).state, DeliveryState::SENT);
  EXPECT_EQ(all->at(1).provider_message_id, "m2");
  types::AccountData other = account();
  // A different connected_at under the same account id matches no record, which gives an empty
  // list; a malformed generation is an error instead.
  other.connected_at = 1;
  EXPECT_TRUE(core::list_operations(*journal, other, authority)->empty());
  other.generation = "x";
  EXPECT_EQ(code_of(core::list_operations(*journal, other, authority)), "INVALID_NATIVE_ACCOUNT");

  EXPECT_EQ(code_of(core::read_draft(*journal, sent, authority)), "OPERATION_NOT_PREPARED");
  EXPECT_EQ(code_of(core::export_draft(*journal, sent, true, authority)), "OPERATION_NOT_PREPARED");
  EXPECT_EQ(code_of(core::read_draft(*journal, "nope", authority)), "INVALID_OPERATION_ID");
  EXPECT_EQ(core::read_draft(*journal, expired, authority)->authored, compose());
  auto text = core::export_draft(*journal, fresh->operation_id, false, authority);
  ASSERT_TRUE(text.ok()) << code_of(text);
  EXPECT_EQ(text->size(), 65536u);
  EXPECT_EQ(*core::export_draft(*journal, fresh->operation_id, true, authority), stored(fresh->operation_id).frozen.mime);
  // Both limits are inclusive, 65,536 bytes for text and 33,554,432 (32 MiB) for the whole
  // message. The check takes only a size, so no message that large has to be built.
  EXPECT_EQ(code_of(core::check_export_size(65536, false)), "OK");
  EXPECT_EQ(code_of(core::check_export_size(65537, false)), "EXPORT_TOO_LARGE");
  EXPECT_EQ(code_of(core::check_export_size(33554432, true)), "OK");
  EXPECT_EQ(code_of(core::check_export_size(33554433, true)), "EXPORT_TOO_LARGE");
  EXPECT_TRUE(core::recheck_custody(*journal, authority).ok());
}

TEST_F(EngineTest, ReadsNeedTheOwnerAndEveryRecordIntact) {
  core::OpenJournal journal = open();
  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok());
  // Before the read, and after it (the reads make two owner checks).
  for (int fail_at : {1, 2}) {
    // The count restarts before each call, so that owner_fail_at means the first or second check
    // of that call alone.
    authority.owner_calls = 0;
    authority.owner_fail_at = fail_at;
    EXPECT_EQ(code_of(core::list_operations(*journal, std::nullopt, authority)), "OWNER_AUTHORITY_WITHDRAWN");
    authority.owner_calls = 0;
    EXPECT_EQ(code_of(core::operation_status(*journal, p->operation_id, authority)), "OWNER_AUTHORITY_WITHDRAWN");
    authority.owner_calls = 0;
    EXPECT_EQ(code_of(core::export_draft(*journal, p->operation_id, false, authority)), "OWNER_AUTHORITY_WITHDRAWN");
  }
  authority.owner_fail_at = 0;
  EXPECT_EQ(core::operation_status(*journal, p->operation_id, authority)->state, DeliveryState::PREPARED);
  // One record filed under another operation's name makes every listing fail with its code.
  test_support::write_file(journal_path + "/" + std::string(32, 'f') + ".json",
                           test_support::slurp(record_path(p->operation_id)));
  EXPECT_EQ(code_of(core::list_operations(*journal, std::nullopt, authority)), "JOURNAL_RECORD_BINDING");
  EXPECT_EQ(code_of(core::list_drafts(*journal, std::nullopt, authority)), "JOURNAL_RECORD_BINDING");
  EXPECT_EQ(code_of(core::operation_status(*journal, std::string(32, 'e'), authority)), "OPERATION_NOT_FOUND");
}
