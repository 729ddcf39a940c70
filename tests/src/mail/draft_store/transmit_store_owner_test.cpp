/*
 * Tests who may use a draft store that was written before owners were recorded. A label leads to a
 * principal, and a record beside the document names that principal, the store's owner and the
 * digests of the approved content. Loading reports whether the current document is approved;
 * approving writes the record; an owner-bound save checks the digest its caller last saw, then
 * updates the record and the document together. The tests therefore save, take the digest and pass
 * it on to the next call, and they read the files back to see that a refusal left them alone.
 */
#include "mail/draft_store/transmit_store_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/src/mail/draft_store/store_fixture.hpp"

using norvi::Json;
using store_test::code_of;
using store_test::hex64;
using store_test::make_document;
using store_test::StoreFolder;
using test_support::exists;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;
namespace store = transmit_store;

namespace {

// Stands in for the caller's ownership guard and agrees each time; the last test puts a guard with
// a side effect in its place.
norvi::Status owner_pass() { return norvi::Status(); }

Json record_of(const std::string& bytes) { return *norvi::parse_strict(bytes); }

// The approved value is passed as JSON, so a row can give an empty list or three digests, forms
// that the saves in these tests don't write.
std::string principal_record(const std::string& principal, const std::string& store_owner, const Json& approved) {
  return norvi::dump_compact(Json{{"schema", store::kPrincipalSchema},
                                  {"principal", principal},
                                  {"store_owner", store_owner},
                                  {"approved_sha256", approved}});
}

}  // namespace

TEST_F(StoreFolder, LegacyStoreIsHeldUntilApprovedOnce) {
  // A store with drafts written without any principal record: legacy for a caller with a label.
  ASSERT_TRUE(store::write_store(folder, owner, make_document(2), std::nullopt, owner_pass).ok());
  const std::string digest = document_digest();
  // Loading succeeds without a record: the drafts can be read, and the flag alone says that they
  // are not approved yet.
  auto before = store::load_store(folder, label, owner_pass);
  ASSERT_TRUE(before.ok()) << code_of(before);
  EXPECT_FALSE(before->approved);
  EXPECT_EQ(before->digest, digest);
  // The digest is the right one, so the refusal comes from the missing approval of a store that
  // already holds drafts.
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(1), digest, label, owner_pass)),
            "TRANSMIT_LEGACY_IMPORT_REQUIRED");

  // An approval names the exact content it is for, so a digest other than the current one is
  // refused and no record is written for it.
  EXPECT_EQ(code_of(store::approve_legacy_store(folder, label, hex64('0'), owner_pass)), "TRANSMIT_STORAGE_CHANGED");
  ASSERT_TRUE(store::approve_legacy_store(folder, label, digest, owner_pass).ok());
  const Json record = record_of(slurp(at(store::kPrincipalName)));
  EXPECT_EQ(record["approved_sha256"], Json::array({digest}));
  EXPECT_EQ(record["principal"], store::legacy_principal_id(label));
  EXPECT_EQ(record["store_owner"], owner);
  // Checks the raw bytes: the keys are written in sorted order, which puts approved_sha256 first.
  EXPECT_EQ(slurp(at(store::kPrincipalName)).rfind("{\"approved_sha256\":[", 0), 0u);
  EXPECT_EQ(test_support::mode_of(at(store::kPrincipalName)), 0600u);
  auto after = store::load_store(folder, label, owner_pass);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->approved);
  // Approving again writes nothing.
  const std::string record_bytes = slurp(at(store::kPrincipalName));
  // Comparing the bytes shows that repeating the approval adds no second copy of the digest to the
  // list.
  ASSERT_TRUE(store::approve_legacy_store(folder, label, digest, owner_pass).ok());
  EXPECT_EQ(slurp(at(store::kPrincipalName)), record_bytes);
  // The record belongs to another principal: the owner is held.
  EXPECT_EQ(code_of(store::load_store(folder, "LOCAL_GMAIL|other", owner_pass)), "TRANSMIT_LEGACY_OWNER_HELD");
}

TEST_F(StoreFolder, OwnerBoundSaveCarriesTheApprovalToItsNewContent) {
  // No document yet: the first owner-bound save approves its own content.
  ASSERT_TRUE(transmit_store_owner::bind_store_owner(folder, owner, make_document(1), std::nullopt, label, owner_pass).ok());
  const std::string first = document_digest();
  EXPECT_EQ(record_of(slurp(at(store::kPrincipalName)))["approved_sha256"], Json::array({first}));

  ASSERT_TRUE(
      transmit_store_owner::bind_store_owner(folder, owner, make_document(2, '2'), first, label, owner_pass).ok());
  const std::string second = document_digest();
  // The list holds the content being replaced and the new content, so whichever of the two
  // documents is on disk counts as approved.
  EXPECT_EQ(record_of(slurp(at(store::kPrincipalName)))["approved_sha256"], Json::array({first, second}));
  auto loaded = store::load_store(folder, label, owner_pass);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->approved);

  // The same content again: one digest.
  ASSERT_TRUE(
      transmit_store_owner::bind_store_owner(folder, owner, make_document(2, '2'), second, label, owner_pass).ok());
  EXPECT_EQ(document_digest(), second);
  // Old and new are the same digest here, and the list keeps it once and drops first, which is no
  // longer on disk or about to be.
  EXPECT_EQ(record_of(slurp(at(store::kPrincipalName)))["approved_sha256"], Json::array({second}));

  // The stored document is the caller's with the store's schema and owner; drafts are checked strictly.
  Json bad = make_document(1, '3');
  // A TAB is allowed in a draft's text but not in its subject, so this one character makes the
  // whole save fail.
  bad["drafts"][0]["subject"] = "a\tb";
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, bad, second, label, owner_pass)),
            "TRANSMIT_STORED_DRAFT_HELD");
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, Json::array(), second, label, owner_pass)),
            "TRANSMIT_STORAGE_BINDING");
  // The owner passed here is not the one that the label gives, which is a binding error even
  // though the document itself is well formed.
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, hex64('e'), make_document(0), second, label,
                                                           owner_pass)),
            "TRANSMIT_STORAGE_BINDING");
  // A caller that still holds first has missed a save. Refusing it keeps that caller from
  // overwriting the second document.
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(0), first, label, owner_pass)),
            "TRANSMIT_STORAGE_CHANGED");
  // One look after four refusals covers them all: the document is as it was, and no temporary file
  // with the .transmit-owned- prefix is left behind.
  EXPECT_EQ(document_digest(), second);
  for (const std::string& n : names_in(folder)) EXPECT_EQ(n.rfind(".transmit-owned-", 0), std::string::npos) << n;
}

TEST_F(StoreFolder, LabelsOutsideTheirFormAreRefusedBeforeAnyWrite) {
  ASSERT_TRUE(transmit_store_owner::bind_store_owner(folder, owner, make_document(1), std::nullopt, label, owner_pass).ok());
  const std::string digest = document_digest();
  const std::string record = slurp(at(store::kPrincipalName));
  // In order: one byte too long, empty, a control character, U+0085 encoded as two bytes, and a
  // lone lead byte that is not valid UTF-8.
  for (const std::string& bad : {std::string(513, 'l'), std::string(), std::string("LOCAL\tGMAIL"),
                                 std::string("a\xC2\x85"), std::string("\xC3")}) {
    EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(0), digest, bad, owner_pass)),
              "TRANSMIT_LEGACY_OWNER_HELD");
    EXPECT_EQ(document_digest(), digest);
    EXPECT_EQ(slurp(at(store::kPrincipalName)), record);
    // The count stays at three names, the document and the principal record among them, so a
    // refusal adds no temporary file either.
    EXPECT_EQ(names_in(folder).size(), 3u);
  }
  // 512 bytes is a label.
  const std::string long_label(512, 'l');
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(0), digest, long_label,
                                                           owner_pass)),
            "TRANSMIT_LEGACY_OWNER_HELD")
      << "the record names another principal";
}

TEST_F(StoreFolder, EmptyLegacyStoreIsSavedWithoutApproval) {
  ASSERT_TRUE(store::write_store(folder, owner, make_document(0), std::nullopt, owner_pass).ok());
  const std::string digest = document_digest();
  // With no drafts in the old document there is nothing to approve, so the save goes ahead where
  // the same call on a store with drafts would be refused.
  ASSERT_TRUE(transmit_store_owner::bind_store_owner(folder, owner, make_document(1), digest, label, owner_pass).ok());
  EXPECT_EQ(record_of(slurp(at(store::kPrincipalName)))["approved_sha256"],
            Json::array({digest, document_digest()}));
}

TEST_F(StoreFolder, PrincipalRecordFormIsChecked) {
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1), std::nullopt, owner_pass).ok());
  const std::string digest = document_digest();
  const std::string principal = store::legacy_principal_id(label);
  struct Case {
    const char* what;
    std::string record;
    const char* check;
  };
  // The upper-case digest has the same value in other letters. The comparison is exact, so the
  // record is accepted in form but approves nothing.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A record that is well formed but lists other content gives "not approved", while a wrong
  // owner, a wrong principal or a list of none or three digests is an error. One or two digests is
  // what a save writes.
  const std::vector<Case> cases = {
      {"approving", principal_record(principal, owner, Json::array({digest})), "approved"},
      {"three digests", principal_record(principal, owner, Json::array({digest, digest, digest})),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"no digest", principal_record(principal, owner, Json::array()), "TRANSMIT_LEGACY_OWNER_HELD"},
      {"upper-case digest", principal_record(principal, owner, Json::array({upper})), "not approved"},
      {"another owner", principal_record(principal, hex64('e'), Json::array({digest})),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"another principal", principal_record(hex64('d'), owner, Json::array({digest})),
       "TRANSMIT_LEGACY_OWNER_HELD"},
      {"not JSON", "{", "TRANSMIT_STORAGE_CUSTODY"},
  };
  for (const Case& c : cases) {
    write_file(at(store::kPrincipalName), c.record, 0600);
    auto loaded = store::load_store(folder, label, owner_pass);
    const std::string seen = !loaded.ok() ? code_of(loaded) : loaded->approved ? "approved" : "not approved";
    EXPECT_EQ(seen, c.check) << c.what;
    // The same record goes straight to the checking function as well, so both ways in must agree
    // on each row.
    auto checked = store::check_legacy_principal(c.record, principal, owner, digest);
    const std::string direct = !checked.ok() ? code_of(checked) : *checked ? "approved" : "not approved";
    EXPECT_EQ(direct, c.check) << c.what;
  }
  // The owner-bound save reads an unparsable record as a held owner, not as custody.
  write_file(at(store::kPrincipalName), "{", 0600);
  // The same bytes gave TRANSMIT_STORAGE_CUSTODY when loaded above, so callers can't expect one
  // code from both paths.
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(0), digest, label, owner_pass)),
            "TRANSMIT_LEGACY_OWNER_HELD");
}

TEST_F(StoreFolder, TransferCheckWantsAnApprovalOnlyForNativeReplies) {
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1), std::nullopt, owner_pass).ok());
  const std::string bytes = document_bytes();
  const std::string principal = store::legacy_principal_id(label);
  // Passing a principal asks for proof of approval, and without a record there is none. With no
  // principal, as in the next call, the document's owner is compared instead.
  EXPECT_EQ(code_of(store::verify_store_for_transfer(bytes, owner, principal, std::nullopt)),
            "TRANSMIT_LEGACY_IMPORT_REQUIRED");
  EXPECT_TRUE(store::verify_store_for_transfer(bytes, owner, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(code_of(store::verify_store_for_transfer(bytes, hex64('e'), std::nullopt, std::nullopt)),
            "TRANSMIT_STORAGE_BINDING");
  // The record approves the digest of these very bytes, so it would not serve for a document that
  // had changed since.
  const std::string record = principal_record(principal, owner, Json::array({store::sha256_hex(bytes)}));
  // With a principal, the record's store owner vouches for the document's owner.
  EXPECT_TRUE(store::verify_store_for_transfer(bytes, hex64('e'), principal, record).ok());
}

// Covers a writer that ignores the lock. The first digest check passes, so the change can be found
// only by looking at the document again before it is replaced.
TEST_F(StoreFolder, ChangesThatBypassTheLockAreCaughtBeforeAndAfterEachPublish) {
  ASSERT_TRUE(transmit_store_owner::bind_store_owner(folder, owner, make_document(1), std::nullopt, label, owner_pass).ok());
  const std::string digest = document_digest();
  // The guard runs inside each owner-bound write; at its second call (inside the write of the principal record)
  // another program rewrites the document without taking the lock.
  auto calls = std::make_shared<int>(0);
  // One trailing space keeps the JSON valid and changes the digest, so it is the comparison of
  // content and not the parser that must notice.
  const std::string sneaked = slurp(at(store::kDocumentName)) + " ";
  auto guard = [&, calls] {
    if (++*calls == 2) write_file(at(store::kDocumentName), sneaked, 0600);
    return norvi::Status();
  };
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(2), digest, label, guard)),
            "TRANSMIT_STORAGE_CHANGED");
  // The other program's bytes are still there: the save gave up instead of publishing its two
  // drafts over them.
  EXPECT_EQ(slurp(at(store::kDocumentName)), sneaked);
  for (const std::string& n : names_in(folder)) EXPECT_EQ(n.rfind(".transmit-owned-", 0), std::string::npos) << n;
}
