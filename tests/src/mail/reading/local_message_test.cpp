// Reading one local message: a malformed id reads nothing, handles carry the binding digest the read started from
// and are replaced as a whole, and a configuration that moved during the read leaves no trace in the table.
#include "mail/reading/local_message.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "gmail/gmail_registration.hpp"
#include "tests/src/mail/reading/gmail_read_fixture.hpp"

namespace {

using namespace gmail_oauth;
using gmail_read_test::full_message;
using gmail_read_test::separate_attachment;
using gmail_test::google;
using norvi::Json;

class LocalMessageTest : public gmail_read_test::ReadTest {
 protected:
  void SetUp() override {
    ReadTest::SetUp();
    account_ = save("owner@example.com");
  }
  void serve(Json attachments) {
    mailboxes({{"owner@example.com", Json::array({full_message("m1", "Hello", "Body", std::move(attachments))})}});
  }
  std::map<std::string, AttachmentHandle> handles() {
    auto guard = lock_setup(*setup_);
    EXPECT_TRUE(guard.ok());
    return (**guard).attachment_handles;
  }
  Account account_;
};

TEST_F(LocalMessageTest, AMalformedIdIsRefusedBeforeAnythingIsRead) {
  google().clear_log();
  for (const std::string id : {std::string(129, 'a'), std::string("a/b"), std::string()}) {
    EXPECT_EQ(read_local_message(*setup_, account_.id, id, {}).status().text(), kMessageHeld) << id;
  }
  EXPECT_TRUE(google().log().empty());
}

TEST_F(LocalMessageTest, HandlesCarryTheStartingBindingDigestAndAreReplacedWithTheirMessage) {
  serve(Json::array({separate_attachment("a.pdf", 10, "att1"), separate_attachment("big.pdf", 5242881, "att2")}));
  auto digest = current_binding_digest(*setup_);
  ASSERT_TRUE(digest.ok());
  auto message = read_local_message(*setup_, account_.id, "m1", {});
  ASSERT_TRUE(message.ok()) << message.status().text();
  auto held = handles();
  ASSERT_EQ(held.size(), 2u);
  for (const Json& a : (*message)["attachments"]) {
    const AttachmentHandle& h = held.at(a["id"]);
    EXPECT_EQ(h.binding_digest, *digest);  // what the attachment read compares with its snapshot's
    EXPECT_EQ(h.attachment_revision, a["source_revision"]);
    EXPECT_NE(h.attachment_revision, (*message)["source_revision"]);
    EXPECT_EQ(h.message_id, (*message)["id"]);
  }
  EXPECT_EQ(held.at((*message)["attachments"][1]["id"]).size, 5242881u);  // listed over 5 MiB, still held

  // Read again without attachments: the message's handles go.
  serve(Json::array());
  auto bare = read_local_message(*setup_, account_.id, "m1", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)["attachments"], Json::array());
  EXPECT_EQ((*bare)["attachments_available"], true);
  EXPECT_EQ((*bare)["body_omitted_attachment_count"], 0);
  EXPECT_TRUE(handles().empty());
}

TEST_F(LocalMessageTest, AConfigurationThatMovedDuringTheReadLeavesTheTableAsItWas) {
  serve(Json::array({separate_attachment("a.pdf", 10, "att1")}));
  ASSERT_TRUE(read_local_message(*setup_, account_.id, "m1", {}).ok());
  const auto before = handles();
  serve(Json::array({separate_attachment("b.pdf", 12, "att9")}));
  // The registration replaced by an identical copy while Google answers: the account access still passes (same
  // client, same accounts), the binding digest does not.
  transport_->before_message = [this] {
    const std::string path = folder_.file(kRegistrationFileName);
    test_support::write_file(path + ".new", test_support::slurp(path));
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  EXPECT_EQ(read_local_message(*setup_, account_.id, "m1", {}).status().text(), kSourceChanged);
  auto after = handles();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.begin()->first, before.begin()->first);
}

}  // namespace
