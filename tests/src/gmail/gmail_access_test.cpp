// Account access against the fake Google: a fresh token per call proven against the saved address, the
// configuration re-checked under the setup lock afterwards, and a rotated refresh token kept whenever dropping it
// could lose the only valid credential.
#include <gtest/gtest.h>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_connect.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/src/gmail/gmail_google_rig.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::google;
using norvi::Status;

// Runs with_account_access end to end against a fake Google and a keyring held in memory, then
// looks at what was left behind. The fixture saves two accounts, each as an entry in the accounts
// document plus a credential in the keyring. It shares its transport with the setup object, so a
// test can read or replace credentials while an access is running. The fake Google outlives a
// single test, which is why it is reset before and after each one. A knob set on it stays on for
// the rest of the test.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google().reset();
    transport_ = std::make_shared<gmail_test::MemoryKeyringTransport>(folder_.folder());
    setup_ = GmailSetup::create(folder_.folder(), std::nullopt, transport_);
    owner_ = save("owner@example.com");
    other_ = save("other@example.com");
    // Cleared last, so a test counts its own requests from zero, such as the two to /token.
    google().clear_log();
  }
  void TearDown() override { google().reset(); }

  // A saved account with a credential whose refresh token Google issued for `signed_in`.
  Account save(const std::string& address, const std::string& signed_in = "") {
    Account a = gmail_test::account_for(address);
    // Loading first and saving under the loaded digest appends to the list, so the second account
    // does not replace the first.
    auto loaded = load_accounts(folder_.folder(), gmail_test::registration());
    EXPECT_TRUE(loaded.ok());
    loaded->document.accounts.push_back(a);
    EXPECT_TRUE(save_accounts(folder_.folder(), loaded->document, loaded->digest, {}).ok());
    store(a, google().grant_refresh_token(signed_in.empty() ? address : signed_in));
    return a;
  }
  // Writes the transport's item map directly, so a test can swap a credential in the middle of an
  // access. It returns void because ASSERT_TRUE needs that.
  void store(const Account& a, const std::string& refresh_token) {
    auto record = encode_refresh_record(gmail_test::kClientId, a, refresh_token);
    ASSERT_TRUE(record.ok());
    transport_->items[credential_name_for(a)] = std::string(record->view());
  }
  // The refresh token the keyring holds for the account.
  std::string held_token(const Account& a) {
    auto item = transport_->item(credential_name_for(a));
    // A missing item and an undecodable record both read as an empty string.
    if (!item) return {};
    auto token = decode_refresh_record(*item, gmail_test::kClientId, a);
    return token.ok() ? std::string(token->view()) : std::string();
  }
  std::string last_refresh_token_sent() {
    const auto log = google().log();
    // Walks back from the newest request and skips those without the field, so the latest refresh
    // decides the result.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      for (const auto& [k, v] : it->form) {
        if (k == "refresh_token") return v;
      }
    }
    return {};
  }
  bool proven(const Account& a) {
    auto guard = lock_setup(*setup_);
    return guard.ok() && (**guard).proven_accounts.count(a.id) == 1;
  }
  gmail_delivery::TransmitRequestContext owner_context() {
    return {"main-w1-s1", [] { return Status::Ok(); }};
  }

  // Declared before the transport and the setup that use the folder, so it is destroyed after
  // them.
  gmail_test::SetupFolder folder_;
  std::shared_ptr<gmail_test::MemoryKeyringTransport> transport_;
  std::shared_ptr<GmailSetup> setup_;
  Account owner_, other_;
};

TEST_F(AccessTest, AFreshTokenPerCallProvenAgainstTheSavedAddress) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto labels = with_account_access_value<norvi::Json>(*setup_, owner_.id, {}, [&](std::string_view token) {
      tokens.emplace_back(token);
      return transport_->list_labels(token, {});
    });
    ASSERT_TRUE(labels.ok()) << labels.status().text();
    EXPECT_EQ(labels->first.id, owner_.id);
    EXPECT_TRUE(labels->second.contains("labels"));
  }
  // Two calls give two tokens and two token requests: an access token is not reused from one call
  // to the next.
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_TRUE(proven(owner_));
  EXPECT_FALSE(proven(other_));
  EXPECT_EQ(google().count("/token"), 2u);
}

TEST_F(AccessTest, AnUnsavedIdTouchesNeitherTheKeyringNorGoogle) {
  const int before = transport_->traffic();
  // The id is well formed but absent from the accounts document, so the lookup has to fail before
  // a credential is read.
  auto r = with_account_access(*setup_, gmail_test::account_for("nobody@example.com").id, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kConnectFirstText);
  EXPECT_EQ(transport_->traffic(), before);
  EXPECT_TRUE(google().log().empty());
}

TEST_F(AccessTest, ACredentialOfAnotherGoogleAccountIsRefusedAndNothingStored) {
  const Account mixed = save("mixed@example.com", "someone.else@example.com");
  // With rotation on, Google offers a replacement token here too, which would be stored if the
  // address were compared too late.
  google().set_knobs({{"rotate", true}});
  const std::string before = held_token(mixed);
  // The counter would show even a rewrite of the same value, which comparing held_token alone
  // would miss.
  const int stores = transport_->stores;
  bool ran = false;
  auto r = with_account_access(*setup_, mixed.id, {}, [&](std::string_view) {
    ran = true;
    return Status::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kOtherAccountText);
  EXPECT_FALSE(ran);
  EXPECT_EQ(transport_->stores, stores);
  EXPECT_EQ(held_token(mixed), before);
  EXPECT_FALSE(proven(mixed));
}

TEST_F(AccessTest, ARotatedTokenIsStoredAndUsedNext) {
  google().set_knobs({{"rotate", true}});
  const std::string first = held_token(owner_);
  ASSERT_TRUE(with_account_access(*setup_, owner_.id, {}, {}).ok());
  const std::string rotated = held_token(owner_);
  EXPECT_NE(rotated, first);
  EXPECT_EQ(rotated.rfind("1//rotated-", 0), 0u);
  // Rotation is still on, so this access can replace the stored token again; the comparison below
  // therefore uses the copy taken before it.
  ASSERT_TRUE(with_account_access(*setup_, owner_.id, {}, {}).ok());
  EXPECT_EQ(last_refresh_token_sent(), rotated);
}

TEST_F(AccessTest, AChangeMeanwhileFailsTheAccessButKeepsARotatedToken) {
  google().set_knobs({{"rotate", true}});
  struct Case {
    const char* what;
    std::function<Status()> operation;
    std::string text;
  };
  // The first operation succeeds but alters the configuration, so the check afterwards fails the
  // access. The second fails by itself, and its own text must reach the caller.
  const std::vector<Case> cases = {
      {"another account disconnected",
       [&] {
         EXPECT_TRUE(disconnect_account(*setup_, other_.id, owner_context()).ok());
         return Status::Ok();
       },
       kConnectionChangedText},
      {"the operation fails", [] { return Status::Error("TRANSMIT_FOLDERS_HELD"); }, "TRANSMIT_FOLDERS_HELD"},
  };
  for (const Case& c : cases) {
    const std::string before = held_token(owner_);
    auto r = with_account_access(*setup_, owner_.id, {}, [&](std::string_view) { return c.operation(); });
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().text(), c.text) << c.what;
    EXPECT_FALSE(proven(owner_)) << c.what;
    // The refresh spent the old token's turn: the rotated one is what the next access needs.
    EXPECT_NE(held_token(owner_), before) << c.what;
    EXPECT_EQ(held_token(owner_).rfind("1//rotated-", 0), 0u) << c.what;
  }
  // A later check failing keeps it too.
  int calls = 0;
  const std::string before = held_token(owner_);
  // The caller's check passes three times and fails on the fourth. The changed token shows that
  // rotation had already happened by then, and the count that nothing asked again.
  auto late = [&] { return ++calls == 4 ? Status::Error("TRANSMIT_SOURCE_CHANGED") : Status::Ok(); };
  EXPECT_EQ(with_account_access(*setup_, owner_.id, late, {}).status().text(), "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(calls, 4);
  EXPECT_NE(held_token(owner_), before);
}

TEST_F(AccessTest, ARotatedTokenOfAnAccountRemovedMeanwhileIsNotWrittenBack) {
  google().set_knobs({{"rotate", true}});
  auto r = with_account_access(*setup_, owner_.id, {}, [&](std::string_view) {
    EXPECT_TRUE(disconnect_account(*setup_, owner_.id, owner_context()).ok());
    return Status::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kConnectionChangedText);
  // Writing the rotated token back here would bring a credential back for an account that is no
  // longer saved.
  EXPECT_FALSE(transport_->item(credential_name_for(owner_)).has_value());
  // Nor one whose credential a reconnect replaced meanwhile.
  const std::string replaced = google().grant_refresh_token("other@example.com");
  r = with_account_access(*setup_, other_.id, {}, [&](std::string_view) {
    // The keyring now holds a newer credential than the one this access started from, so its
    // rotated token must give way.
    store(other_, replaced);
    return Status::Error("TRANSMIT_FOLDERS_HELD");
  });
  EXPECT_EQ(r.status().text(), "TRANSMIT_FOLDERS_HELD");
  EXPECT_EQ(held_token(other_), replaced);
}

}  // namespace
