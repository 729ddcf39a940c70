// Address normalization, account ids, and "accounts.json": loading against the registration, saving with its
// digest comparisons and the caller's check.
#include <gtest/gtest.h>

#include "tests/src/gmail/gmail_fixtures.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::account_for;
using gmail_test::kClientId;
using gmail_test::kOtherClientId;
using gmail_test::registration;
using gmail_test::SetupFolder;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;

// Checks how addresses become ids and how the account list survives a trip through its file. A
// save works as a compare and swap: load_accounts returns the digest of the bytes it read, and
// save_accounts goes ahead only if the file still matches that digest, or is still absent when
// none is given. The caller's check runs between those steps, and the tests use it both to cancel
// a save and to play a second writer. Each fixture test starts with a folder of its own and no
// accounts file.
TEST(GmailAddressTest, NormalizesAndRefusesByRule) {
  // Unicode spaces, here U+00A0 and U+2003, are trimmed like plain ones, and letters are lowered.
  // The dot and the +tag stay, so they still tell two addresses apart.
  EXPECT_EQ(*normalize_email_address("\u00a0 Owner.Name+Tag@Example.COM \u2003"), "owner.name+tag@example.com");
  const std::string local64(64, 'a'), local65(65, 'a');
  // Gives 185 letters, so that 64 + 1 + 185 + 4 makes exactly 254 bytes; the refused variant with
  // one more b has 255.
  const std::string domain_fill(254 - 64 - 1 - 4, 'b');
  EXPECT_TRUE(normalize_email_address(local64 + "@x.com").ok());
  EXPECT_TRUE(normalize_email_address(local64 + "@" + domain_fill + ".com").ok());  // 254 bytes
  // Apart from the two length cases, these break the form: a missing or second @, an empty part, a
  // domain without a dot or with an empty label, an underscore, an inner space, or letters outside
  // ASCII.
  for (const std::string& refused :
       {local65 + "@x.com", local64 + "@" + domain_fill + "b.com", std::string("no-at.example.com"),
        std::string("a@localhost"), std::string("a@.example.com"), std::string("a@example..com"),
        std::string("a@exa_mple.com"), std::string("a@example.com."), std::string("@example.com"), std::string("a@"),
        std::string("é@example.com"), std::string("a@exämple.com"), std::string("a b@example.com"),
        std::string("a@b@example.com")}) {
    auto n = normalize_email_address(refused);
    EXPECT_FALSE(n.ok()) << refused;
    if (!n.ok()) {
      EXPECT_EQ(n.status().text(), kInvalidAddressText);
    }
  }
}

TEST(GmailAddressTest, TheSameAddressUnderTwoRegistrationsHasTwoIds) {
  const std::string a = account_id_for(registration(kClientId), "a@example.com");
  const std::string b = account_id_for(registration(kOtherClientId), "a@example.com");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, "gmail-" + sha256_hex(kClientId + "|a@example.com"));
  // Six characters of "gmail-" plus 64 hex digits.
  EXPECT_EQ(a.size(), 70u);
}

class GmailAccountsTest : public ::testing::Test {
 protected:
  Accounts document(std::vector<Account> accounts) {
    Accounts d;
    // Stamped with the default registration, because a document made for another client would not
    // load in these tests.
    d.client_fingerprint = client_fingerprint(registration());
    d.accounts = std::move(accounts);
    return d;
  }
  std::string path() const { return s.file(kAccountsFileName); }
  // Lists temporaries that a save left behind; an empty result means the file was either renamed
  // into place or removed.
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    for (const auto& n : names_in(s.folder())) {
      if (n.rfind(kAccountsTempPrefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  SetupFolder s;
};

TEST_F(GmailAccountsTest, NoFileIsAnEmptyListWithoutDigest) {
  auto loaded = load_accounts(s.folder(), registration());
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_TRUE(loaded->document.accounts.empty());
  // The fingerprint is filled in even without a file, so the empty document already belongs to
  // this registration.
  EXPECT_EQ(loaded->document.client_fingerprint, sha256_hex(kClientId));
  // No digest means no file was seen. Passed back to save_accounts, it asks for a first creation.
  EXPECT_FALSE(loaded->digest.has_value());
}

TEST_F(GmailAccountsTest, SaveCreatesCompactPrivateFileAndRefusesAStaleView) {
  const Accounts doc = document({account_for("a@example.com")});
  ASSERT_TRUE(save_accounts(s.folder(), doc, std::nullopt, nullptr).ok());
  const std::string bytes = slurp(path());
  // Compared byte for byte, because the digest is taken over these bytes: a change of key order or
  // spacing changes it too.
  EXPECT_EQ(bytes,
            R"({"schema":"NORVI_GMAIL_ACCOUNTS_V1","client_fingerprint":")" + sha256_hex(kClientId) +
                R"(","accounts":[{"id":")" + doc.accounts[0].id +
                R"(","address":"a@example.com","name":"Work mail","category":"WORK","connected_at":1700000000}]})");
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(test_support::mode_of(path()), 0600u);
  auto loaded = load_accounts(s.folder(), registration());
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ(loaded->document, doc);
  EXPECT_EQ(loaded->digest, sha256_hex(bytes));

  // Another writer got there first: a save that expected no file changes nothing.
  EXPECT_EQ(save_accounts(s.folder(), document({}), std::nullopt, nullptr).text(), kSaveStaleText);
  EXPECT_EQ(save_accounts(s.folder(), document({}), sha256_hex("other"), nullptr).text(), kSaveStaleText);
  EXPECT_EQ(slurp(path()), bytes);
  ASSERT_TRUE(save_accounts(s.folder(), document({}), loaded->digest, nullptr).ok());
  EXPECT_TRUE(load_accounts(s.folder(), registration())->document.accounts.empty());
  EXPECT_TRUE(temps().empty());
}

TEST_F(GmailAccountsTest, ACallerCheckFailingLateLeavesTheFileAndNoTemporary) {
  const Accounts first = document({account_for("a@example.com")});
  ASSERT_TRUE(save_accounts(s.folder(), first, std::nullopt, nullptr).ok());
  const std::string bytes = slurp(path());
  const auto digest = load_accounts(s.folder(), registration())->digest;
  // A full save runs the check three times, so each run gets its turn to fail.
  for (int failing_run : {1, 2, 3}) {
    SCOPED_TRACE(failing_run);
    int runs = 0;
    auto check = [&]() -> norvi::Status {
      return ++runs == failing_run ? norvi::Status::Error("Gmail setup canceled or expired.") : norvi::Status::Ok();
    };
    EXPECT_EQ(save_accounts(s.folder(), document({}), digest, check).text(), "Gmail setup canceled or expired.");
    // Equal counts show that the save stops at the first failure and does not ask again.
    EXPECT_EQ(runs, failing_run);
    EXPECT_EQ(slurp(path()), bytes);
    EXPECT_TRUE(temps().empty());
  }
  int runs = 0;
  ASSERT_TRUE(save_accounts(s.folder(), document({}), digest, [&] {
                ++runs;
                return norvi::Status::Ok();
              }).ok());
  // Pins the number of runs that the loop above covers; if save_accounts gains another run, the
  // loop needs it too.
  EXPECT_EQ(runs, 3);
}

TEST_F(GmailAccountsTest, AChangeJustBeforeTheRenameStopsTheSave) {
  int runs = 0;
  // The second run of the check stands in for another writer landing between the two digest comparisons.
  auto check = [&]() -> norvi::Status {
    // No file exists at the first comparison, so it passes; the second finds "{}" and reports a
    // change, not a stale view.
    if (++runs == 2) write_file(path(), "{}");
    return norvi::Status::Ok();
  };
  EXPECT_EQ(save_accounts(s.folder(), document({}), std::nullopt, check).text(), kSaveChangedText);
  // The other writer's content wins and is not overwritten.
  EXPECT_EQ(slurp(path()), "{}");
  EXPECT_TRUE(temps().empty());
}

TEST_F(GmailAccountsTest, LoadRefusesDocumentsThatDoNotMatchOrAreNotStrict) {
  // The extra text lands between the account list and the closing brace, so it must bring its own
  // leading comma.
  auto write_doc = [&](const std::string& accounts_json, const std::string& extra = "") {
    write_file(path(), R"({"schema":"NORVI_GMAIL_ACCOUNTS_V1","client_fingerprint":")" + sha256_hex(kClientId) +
                           R"(","accounts":)" + accounts_json + extra + "}");
  };
  // Uses the real encoder, so a case built from it departs from a loadable entry just in what was
  // altered.
  auto account_json = [](const Account& a) { return norvi::dump_compact(encode_account(a)); };
  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i) {
    twenty_one += (i ? "," : "") + account_json(account_for("user" + std::to_string(i) + "@example.com"));
  }
  twenty_one += "]";
  Account capitals = account_for("a@example.com");
  // Changed after the id was computed, so the id still belongs to the lowercase form and the
  // stored address is no longer normalized.
  capitals.address = "A@example.com";
  const Account lower_work = account_for("a@example.com", kClientId, "Work", "work");
  const Account once = account_for("a@example.com");
  const Account long_name = account_for("a@example.com", kClientId, std::string(101, 'n'));
  // Its id was hashed with the other client id, so it cannot match this registration even though
  // the address is fine.
  const Account other_registration = account_for("a@example.com", kOtherClientId);
  // Two refusals are told apart: a well-formed document whose content breaks a rule is a mismatch,
  // while an unknown key, a fraction or a negative time is a matter for review. The review rows
  // also carry a bogus id and address, so they show that the shape is judged first.
  const struct {
    std::string accounts;
    std::string extra;
    const char* text;
  } cases[] = {
      {twenty_one, "", kAccountsMismatchText},
      {"[" + account_json(capitals) + "]", "", kAccountsMismatchText},
      {"[" + account_json(lower_work) + "]", "", kAccountsMismatchText},
      {"[" + account_json(once) + "," + account_json(once) + "]", "", kAccountsMismatchText},
      {"[" + account_json(long_name) + "]", "", kAccountsMismatchText},
      {"[" + account_json(other_registration) + "]", "", kAccountsMismatchText},
      {R"([{"id":"i","address":"a","name":"n","category":"WORK","connected_at":1,"email":"a"}])", "",
       kAccountsReviewText},
      {R"([{"id":"i","address":"a","name":"n","category":"WORK","connected_at":1.5}])", "", kAccountsReviewText},
      {R"([{"id":"i","address":"a","name":"n","category":"WORK","connected_at":-1}])", "", kAccountsReviewText},
      {"[]", R"(,"extra":1)", kAccountsReviewText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts + c.extra);
    write_doc(c.accounts, c.extra);
    EXPECT_EQ(load_accounts(s.folder(), registration()).status().text(), c.text);
  }
  write_file(path(), R"({"schema":"NORVI_GMAIL_ACCOUNTS_V2","client_fingerprint":")" + sha256_hex(kClientId) +
                         R"(","accounts":[]})");
  EXPECT_EQ(load_accounts(s.folder(), registration()).status().text(), kAccountsMismatchText);
  write_file(path(), "not json");
  EXPECT_EQ(load_accounts(s.folder(), registration()).status().text(), kAccountsReviewText);
  // Twenty in any key order load.
  write_file(path(), R"({"accounts":[],"client_fingerprint":")" + sha256_hex(kClientId) +
                         R"(","schema":"NORVI_GMAIL_ACCOUNTS_V1"})");
  // The keys stand in a different order from the one save_accounts writes, and the list is empty;
  // order does not matter when loading.
  EXPECT_TRUE(load_accounts(s.folder(), registration()).ok());
}

TEST_F(GmailAccountsTest, LookupsFindByIdAndAddress) {
  std::vector<Account> list = {account_for("a@example.com"), account_for("b@example.com")};
  EXPECT_TRUE(accounts_contain_id(list, list[1].id));
  EXPECT_FALSE(accounts_contain_id(list, "gmail-none"));
  EXPECT_TRUE(accounts_contain_address(list, "b@example.com"));
  // Lookups compare exactly, so an address has to be normalized before it is searched for.
  EXPECT_FALSE(accounts_contain_address(list, "B@example.com"));
  // The result points into the list, so the edit shows up in the element itself; growing the
  // vector could leave such a pointer dangling.
  find_account_by_id(list, list[0].id)->name = "Renamed";
  EXPECT_EQ(list[0].name, "Renamed");
}

}  // namespace
