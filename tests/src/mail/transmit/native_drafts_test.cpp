// The native drafts store of the local Gmail source: its private folder made on first use, saves bound to the
// digest their load returned, documents of another shape held, legacy stores held under a native owner key, and
// the draft reads that re-read each draft's source message.
#include "mail/transmit/native_drafts.hpp"

#include <gtest/gtest.h>

#include "mail/draft_store/transmit_store.hpp"
#include "tests/src/mail/reading/gmail_read_fixture.hpp"

namespace {

using namespace gmail_oauth;
using gmail_read_test::full_message;
using norvi::Json;

class NativeDraftsTest : public gmail_read_test::ReadTest {
 protected:
  void SetUp() override {
    ReadTest::SetUp();
    account_ = save("owner@example.com");
    serve("Hello");
  }
  void serve(const std::string& subject) {
    mailboxes({{"owner@example.com", Json::array({full_message("m1", subject, "Body")})}});
  }
  std::string root() const { return folder_.file(kNativeDraftsFolder); }
  std::string store_file() const { return root() + "/" + transmit_store::kDocumentName; }
  std::string owner_id() const {
    return transmit::store_owner_binding(root(), kNativeOwnerLabelPrefix + sha256_hex(gmail_test::kClientId)).owner_id;
  }

  std::unique_ptr<LocalGmailBinding> snapshot(const Json& request = Json{{"action", "folders"}}) {
    auto r = read(request);
    EXPECT_TRUE(r.ok()) << r.status().text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  // The full message m1 as the page reads it: an inbox page, then the message by its preview revision.
  Json full() {
    auto inbox = snapshot(Json{{"action", "inbox"}});
    const Json& row = inbox->messages.at(0);
    auto m = snapshot(Json{{"action", "message"}, {"account_id", account_.id}, {"id", row["id"]},
                           {"generation", scope_digest(*inbox)}, {"source_revision", row["source_revision"]}});
    return m->messages.at(0);
  }

  // A stored reply draft of a full message.
  static Json draft_of(const Json& m, const std::string& generation) {
    Json d = Json::object();
    for (const char* key : {"id", "source_ref", "account_id", "account_address", "connected_at", "provider_message_id",
                            "thread_id", "source_revision", "body_sha256", "projection_sha256", "sender", "received_at",
                            "subject", "recipient", "message_id_header", "references", "content_kind",
                            "body_available"}) {
      d[key] = m[key];
    }
    d["generation"] = generation;
    d["text"] = "Thanks, see you then.";
    d["state"] = "UNSENT";
    d["delivery_available"] = false;
    d["send_default"] = "OWNER_REVIEW_REQUIRED";
    return d;
  }

  Account account_;
};

TEST_F(NativeDraftsTest, FirstUseMakesThePrivateFolderAndASaveIsBoundToItsLoad) {
  auto snap = snapshot();
  ASSERT_FALSE(test_support::exists(root()));
  auto empty = load_native_drafts(*snap);
  ASSERT_TRUE(empty.ok()) << empty.status().text();
  EXPECT_EQ(test_support::mode_of(root()), 0700u);
  EXPECT_FALSE(empty->document.has_value());
  EXPECT_FALSE(empty->digest.has_value());

  const Json message = full();
  const std::string generation = scope_digest(*snap);
  const Json document = {{"generation", generation}, {"drafts", Json::array({draft_of(message, generation)})}};
  ASSERT_TRUE(save_native_draft(*snap, document, std::nullopt).ok());
  auto loaded = load_native_drafts(*snap);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ((*loaded->document)["drafts"].size(), 1u);
  EXPECT_EQ((*loaded->document)["owner"], owner_id());
  EXPECT_EQ(loaded->digest, sha256_hex(test_support::slurp(store_file())));

  // A save whose expected digest is from before the last save writes nothing.
  const std::string bytes = test_support::slurp(store_file());
  EXPECT_EQ(save_native_draft(*snap, Json{{"generation", generation}, {"drafts", Json::array()}}, std::nullopt).text(),
            kStorageChanged);
  EXPECT_EQ(test_support::slurp(store_file()), bytes);

  // The drafts read gathers the draft's source message; a discard names it.
  auto drafts = snapshot(Json{{"action", "drafts"}});
  ASSERT_EQ(drafts->messages.size(), 1u);
  EXPECT_EQ(drafts->messages[0]["id"], message["id"]);
  EXPECT_EQ(outcome(Json{{"action", "draft_discard"}, {"id", message["id"]}}), "ok");
  // Once the source message changed, it is no longer gathered and a discard of its draft is refused.
  serve("Hello again");
  EXPECT_TRUE(snapshot(Json{{"action", "drafts"}})->messages.empty());
  EXPECT_EQ(outcome(Json{{"action", "draft_discard"}, {"id", message["id"]}}), "TRANSMIT_SOURCE_CHANGED");
}

TEST_F(NativeDraftsTest, DocumentsOfAnotherShapeAreHeld) {
  auto snap = snapshot();
  ASSERT_TRUE(load_native_drafts(*snap).ok());  // makes the folder
  auto with = [&](const std::string& generation, bool fifth_key) {
    Json doc = {{"schema", transmit_store::kSchema}, {"owner", owner_id()}, {"generation", generation},
                {"drafts", Json::array()}};
    if (fifth_key) doc["note"] = "x";
    test_support::write_file(store_file(), doc.dump());
    auto r = load_native_drafts(*snap);
    return r.ok() ? std::string("ok") : r.status().text();
  };
  EXPECT_EQ(with(std::string(64, 'A'), false), "ok");  // upper-case hex digits are accepted
  EXPECT_EQ(with(std::string(64, 'a'), true), kStoredDraftHeld);
  EXPECT_EQ(with(std::string(63, 'a') + "g", false), kStoredDraftHeld);
  // A generation of 63 characters is already refused by the store's own bound read.
  EXPECT_EQ(with(std::string(63, 'a'), false), "TRANSMIT_STORAGE_BINDING");

  // Stored drafts are checked before their sources are read.
  Json doc = {{"schema", transmit_store::kSchema}, {"owner", owner_id()}, {"generation", std::string(64, 'a')},
              {"drafts", Json::array({Json{{"id", "x"}}})}};
  test_support::write_file(store_file(), doc.dump());
  EXPECT_EQ(outcome(Json{{"action", "drafts"}}), kStoredDraftHeld);
}

TEST_F(NativeDraftsTest, AFileWhereTheFolderBelongsIsRefused) {
  test_support::write_file(root(), "");
  auto snap = snapshot();
  EXPECT_EQ(load_native_drafts(*snap).status().text(), kFolderNotDirectoryText);
}

class NativeOwnerDraftsTest : public NativeDraftsTest {
 protected:
  NativeOwnerDraftsTest() { native_key_ = "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|device-1"; }
};

TEST_F(NativeOwnerDraftsTest, ALegacyStoreWithDraftsIsHeldAndOneWithoutIsTakenOver) {
  auto snap = snapshot();
  ASSERT_TRUE(load_native_drafts(*snap).ok());
  const std::string generation = scope_digest(*snap);
  // A store written before stores had owners' approval: bound to the owner id, no principal record.
  const Json draft = draft_of(full(), generation);
  ASSERT_TRUE(transmit_store::write_store(root(), owner_id(), Json{{"generation", generation}, {"drafts", Json::array({draft})}},
                                          std::nullopt, {})
                  .ok());
  EXPECT_EQ(load_native_drafts(*snap).status().text(), kLegacyImportRequired);
  EXPECT_EQ(outcome(Json{{"action", "drafts"}}), kLegacyImportRequired);
  // One without drafts loads as it is.
  auto held = transmit_store::read_bound_store(root(), owner_id());
  ASSERT_TRUE(held.ok() && held->has_value());
  ASSERT_TRUE(transmit_store::write_store(root(), owner_id(), Json{{"generation", generation}, {"drafts", Json::array()}},
                                          (*held)->digest, {})
                  .ok());
  auto loaded = load_native_drafts(*snap);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  // A save with the owner key approves what it writes, so the draft loads afterwards.
  ASSERT_TRUE(save_native_draft(*snap, Json{{"generation", generation}, {"drafts", Json::array({draft})}}, loaded->digest)
                  .ok());
  auto again = load_native_drafts(*snap);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_EQ((*again->document)["drafts"].size(), 1u);
}

}  // namespace
