// The local Gmail binding: the scope digest's exact text, the snapshot taken once by the very request it answered,
// and every change of the recorded configuration making a binding stale.
#include "gmail/local_gmail_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gmail/gmail_registration.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"

namespace {

using namespace gmail_oauth;
using norvi::Json;
using norvi::Status;

// python3: hashlib.sha256(b"VELKO.NORVI/LOCAL_GMAIL/scope/v1|" + fp + b"|None|0").hexdigest(), and with
// b'|Some("' + b"ab" * 32 + b'")|7', fp the SHA-256 hex of the test client id.
const char kFingerprint[] = "9d79a73c9ed2a9953d6b90bb2980573a9569fb1e4c9ca00c58dd3626c34cb256";
const char kScopeNone0[] = "62188d45f92a25e64ca41ee41bb16255b4380eae877e57921b5e0dcda50016fa";
const char kScopeSome7[] = "37e7cf66e46c9ab343dabb14284a91f0a80da00f33b87f84c76954599b6b4150";

// Every test starts from a new folder with the setup created and two accounts saved; bind()
// records that state and the helpers then move it on.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = GmailSetup::create(folder_.folder(), std::nullopt);
    save({"owner@example.com", "other@example.com"});
  }

  // Replaces the whole account list. The file is loaded first because save_accounts is handed the
  // digest of the content being replaced. Takes no setup lock here, which lets disconnect() call
  // it while holding one. A failed ASSERT leaves only this helper, not the calling test.
  void save(const std::vector<std::string>& addresses) {
    auto loaded = load_accounts(folder_.folder(), gmail_test::registration());
    ASSERT_TRUE(loaded.ok());
    loaded->document.accounts.clear();
    for (const auto& a : addresses) loaded->document.accounts.push_back(gmail_test::account_for(a));
    ASSERT_TRUE(save_accounts(folder_.folder(), loaded->document, loaded->digest, {}).ok());
  }

  // A binding of the configuration as it stands, as a read makes it.
  std::unique_ptr<LocalGmailBinding> bind(Json request = Json{{"action", "inbox"}}) {
    auto b = std::make_unique<LocalGmailBinding>();
    // Held until return, so the registration reading, the accounts digest and the generation all
    // belong to one locked state. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto guard = lock_setup(*setup_);
    EXPECT_TRUE(guard.ok());
    auto contents = read_setup_file(folder_.file(kRegistrationFileName), kRegistrationLimit);
    EXPECT_TRUE(contents.ok());
    auto accounts = load_accounts(folder_.folder(), gmail_test::registration());
    EXPECT_TRUE(accounts.ok());
    b->registration_reading = contents->reading;
    b->client_fingerprint = client_fingerprint(gmail_test::registration());
    b->accounts_digest = accounts->digest;
    b->gmail_setup = setup_;
    b->generation = (**guard).generation;
    b->request = std::move(request);
    b->created_at = 1700000000;
    return b;
  }

  // What a disconnect does: the accounts file rewritten and the generation advanced in one locked step.
  void disconnect(const std::string& keep) {
    // The guard must outlive both steps: released between them, the lock would let a reader see
    // the new accounts with the old generation.
    auto guard = lock_setup(*setup_);
    ASSERT_TRUE(guard.ok());
    save({keep});
    (**guard).advance_generation();
  }

  // The registration file replaced by a copy of the same bytes (a new file, new stamps).
  void replace_registration() {
    // Writing beside the target and renaming over it gives the path a different file; writing in
    // place would keep the same one. The rename also leaves no moment without a file.
    const std::string path = folder_.file(kRegistrationFileName);
    test_support::write_file(path + ".new", test_support::slurp(path));
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  }

  // Declared before setup_, so it is destroyed after it and the folder outlives the fixture's hold
  // on the setup.
  gmail_test::SetupFolder folder_;
  std::shared_ptr<GmailSetup> setup_;
};

TEST(ScopeDigestTest, TheAccountsDigestIsRenderedAsItWasAlwaysHashed) {
  EXPECT_EQ(sha256_hex(gmail_test::kClientId), kFingerprint);
  EXPECT_EQ(scope_digest_of(kFingerprint, std::nullopt, 0), kScopeNone0);
  std::string digest;
  // 32 pairs give 64 characters, the length of a SHA-256 in hex, matching the Python line above
  // kFingerprint.
  for (int i = 0; i < 32; ++i) digest += "ab";
  EXPECT_EQ(scope_digest_of(kFingerprint, digest, 7), kScopeSome7);
}

TEST_F(BindingTest, ASnapshotIsTakenOnceAndOnlyByTheRequestItAnswered) {
  auto request = norvi::parse_strict(R"({"action":"inbox","offset":0,"folder":"INBOX"})");
  ASSERT_TRUE(request.ok());
  {
    auto b = bind(*request);
    b->messages = {Json{{"id", "mail-1"}}};
    b->pagination = Json{{"limit", 40}};
    // Key order alone is the same request.
    auto same = norvi::parse_strict(R"({"folder":"INBOX","offset":0,"action":"inbox"})");
    auto taken = check_snapshot_request(*b, *same);
    ASSERT_TRUE(taken.ok()) << taken.status().text();
    // The snapshot's generation is the scope digest text, not the counter stored in the binding's
    // field of the same name.
    EXPECT_EQ(taken->generation, scope_digest(*b));
    EXPECT_EQ(taken->messages, b->messages);
    EXPECT_EQ(taken->pagination, b->pagination);
    EXPECT_EQ(taken->created_at, 1700000000u);
    EXPECT_EQ(check_snapshot_request(*b, *request).status().text(), kSnapshotUsed);
  }
  {
    // 0 and 0.0 are different requests; the failed attempt used the snapshot up as well.
    auto b = bind(*request);
    auto as_float = norvi::parse_strict(R"({"action":"inbox","offset":0.0,"folder":"INBOX"})");
    EXPECT_EQ(check_snapshot_request(*b, *as_float).status().text(), kRequestChanged);
    EXPECT_EQ(check_snapshot_request(*b, *request).status().text(), kSnapshotUsed);
  }
  {
    // Of eight concurrent takers exactly one gets it.
    auto b = bind(*request);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The lambdas borrow b, request and taken by reference, so the joins below must finish
      // before the block ends and before the count is read.
      threads.emplace_back([&] {
        if (check_snapshot_request(*b, *request).ok()) ++taken;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

TEST_F(BindingTest, EveryChangeOfTheRecordedConfigurationMakesTheBindingStale) {
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::string text;
  };
  // The cases run in this order on one fixture, and each starts from what the last one left. After
  // the disconnect only one account remains, so the two-address list of the third case is a real
  // change.
  const std::vector<Case> cases = {
      {"registration replaced by an identical copy", [&] { replace_registration(); }, kReadingChangedText},
      {"another account disconnected", [&] { disconnect("owner@example.com"); }, kSourceChanged},
      {"accounts file rewritten", [&] { save({"owner@example.com", "third@example.com"}); }, kSourceChanged},
  };
  for (const Case& c : cases) {
    auto b = bind();
    // Shows that the new binding matches the configuration before the change, so a stale answer
    // afterwards can only come from apply().
    ASSERT_TRUE(verify_binding_current(*b).ok()) << c.change;
    c.apply();
    EXPECT_EQ(verify_binding_current(*b).text(), c.text) << c.change;
    // A used snapshot keeps answering the same.
    EXPECT_EQ(check_snapshot_request(*b, b->request).status().text(), c.text) << c.change;
    EXPECT_EQ(verify_binding_current(*b).text(), c.text) << c.change;
  }
}

TEST_F(BindingTest, TheBindingDigestFollowsTheRegistrationFilesStampsAndTheScopeDigestDoesNot) {
  auto before = bind();
  auto digest = current_binding_digest(*setup_);
  ASSERT_TRUE(digest.ok()) << digest.status().text();
  // The scope digest covers the client fingerprint, the accounts digest and the generation; the
  // binding digest adds the registration file's reading.
  EXPECT_EQ(*digest, binding_digest_of(scope_digest(*before), before->registration_reading));
  replace_registration();
  auto after = bind();
  auto moved = current_binding_digest(*setup_);
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(*moved, *digest);
  EXPECT_EQ(scope_digest(*after), scope_digest(*before));

  // Kept last, since the registration cannot be parsed from here on.
  test_support::write_file(folder_.file(kRegistrationFileName), "{not json");
  EXPECT_EQ(current_binding_digest(*setup_).status().text(), kConfigHeld);
}

TEST_F(BindingTest, TheOwnerIsAskedBeforeAndAfterTheComparison) {
  auto b = bind();
  int calls = 0;
  bool withdrawn = false;
  // Captures by reference, so setting withdrawn later changes what the installed callback answers.
  b->owner_authority = gmail_delivery::TransmitRequestContext{"main-w1-s1", [&] {
                                                                ++calls;
                                                                return withdrawn ? Status::Error("TRANSMIT_WINDOW_HIDDEN")
                                                                                 : Status::Ok();
                                                              }};
  EXPECT_TRUE(verify_binding_current(*b).ok());
  EXPECT_EQ(calls, 2);
  withdrawn = true;
  EXPECT_EQ(verify_binding_current(*b).text(), "TRANSMIT_WINDOW_HIDDEN");
  // The first refusal ends the check: 2 calls from the success plus 1, not 4 in all. Its text
  // comes back unchanged.
  EXPECT_EQ(calls, 3);
}

}  // namespace
