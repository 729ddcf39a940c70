/*
 * Drives a draft store that keeps one JSON document in a private folder beside a lock file, and
 * judges it by status codes, file names and file bytes. The central path is load, take the digest
 * of the loaded bytes, and hand that digest back as the token of the next save. A save with a
 * stale token is refused, and so is one whose guard callback returns an error. The remaining tests
 * spoil the folder, the lock file, the document or the temporary names one at a time, and check
 * that the store refuses without altering the saved document.
 */
#include "mail/draft_store/transmit_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mail/draft_store/transmit_store_owner.hpp"
#include "tests/src/mail/draft_store/store_fixture.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/rig.hpp"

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

// A guard that agrees to everything, so the outcome of a save depends on the store's own checks.
norvi::Status pass() { return norvi::Status(); }

// A bound document of exactly `size` bytes (the bound check ignores keys besides its four).
std::string document_of_size(const std::string& owner, std::size_t size) {
  // The four checked keys hold valid values, so the size alone can decide the result. The pad
  // starts empty to measure everything around it.
  Json doc{{"drafts", Json::array()}, {"generation", hex64('0')}, {"owner", owner},
           {"schema", store::kSchema}, {"pad", ""}};
  const std::size_t bare = norvi::dump_compact(doc).size();
  // The letter p needs no JSON escape, so each one adds exactly one byte: with 250 bare bytes and
  // a size of 1000, the pad is 750 letters. The size must not be below the bare size, because the
  // unsigned subtraction would wrap.
  doc["pad"] = std::string(size - bare, 'p');
  return norvi::dump_compact(doc);
}

}  // namespace

TEST_F(StoreFolder, MissingOrLooseFolderIsCustodyAndNeverCreated) {
  const std::string missing = t / "absent/transmit-native-drafts";
  EXPECT_EQ(code_of(store::read_bound_store(missing, owner)), "TRANSMIT_STORAGE_CUSTODY");
  EXPECT_EQ(code_of(store::write_store(missing, owner, make_document(0), std::nullopt, pass)),
            "TRANSMIT_STORAGE_CUSTODY");
  // The parent must be absent too: a refused save leaves no directories behind.
  EXPECT_FALSE(exists(t / "absent"));

  // The link leads to the same folder that reads well at the end of this test, so the refusal
  // comes from the form of the path and not from what it reaches.
  ASSERT_EQ(::symlink(folder.c_str(), (t / "link").c_str()), 0);
  for (const std::string& bad : {t / "link", t.path() + "/./transmit-native-drafts", std::string("relative")}) {
    EXPECT_EQ(code_of(store::read_bound_store(bad, owner)), "TRANSMIT_STORAGE_CUSTODY") << bad;
  }
  // 0710 adds just the group search bit to a private folder, and that is already too loose.
  ASSERT_EQ(::chmod(folder.c_str(), 0710), 0);
  EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_CUSTODY");
  // Putting the mode back makes the same read succeed, which shows that the mode was the cause.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_TRUE(store::read_bound_store(folder, owner).ok());
}

TEST_F(StoreFolder, SaveAndLoadRoundTripWithTheStoresOwnSchemaAndOwner) {
  // A private folder without a document is a successful read holding an empty optional, not an
  // error.
  auto empty = store::read_bound_store(folder, owner);
  ASSERT_TRUE(empty.ok()) << code_of(empty);
  EXPECT_FALSE(empty->has_value());
  // With no document on disk the right token is nullopt. A digest claims that something was
  // loaded, so it counts as a change.
  EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(1), hex64('0'), pass)),
            "TRANSMIT_STORAGE_CHANGED");
  EXPECT_FALSE(exists(at(store::kDocumentName)));

  Json mine = make_document(2);
  // The caller's schema and owner are deliberately wrong. The save still succeeds, and the
  // comparison after the load expects the store's own values in their place.
  mine["schema"] = "SOMETHING_ELSE";
  mine["owner"] = hex64('9');
  ASSERT_TRUE(store::write_store(folder, owner, mine, std::nullopt, pass).ok());
  const std::string bytes = document_bytes();
  EXPECT_EQ(bytes.rfind("{\"drafts\":[{", 0), 0u) << "compact, keys in byte order";
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(test_support::mode_of(at(store::kDocumentName)), 0600u);
  // The listing order is not relied on, so both orders pass. Exactly two names also means that the
  // temporary file of the save is gone.
  EXPECT_TRUE(names_in(folder) == (std::vector<std::string>{".transmit.lock", store::kDocumentName}) ||
              names_in(folder) == (std::vector<std::string>{store::kDocumentName, ".transmit.lock"}));

  auto loaded = store::read_bound_store(folder, owner);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << code_of(loaded);
  // The digest covers the raw bytes of the file, not the parsed document.
  EXPECT_EQ((*loaded)->digest, store::sha256_hex(bytes));
  Json expected = make_document(2);
  expected["schema"] = store::kSchema;
  expected["owner"] = owner;
  EXPECT_TRUE(norvi::strict_equal((*loaded)->document, expected));
  EXPECT_TRUE(store::check_store_document(bytes).ok());

  // The load's digest is the token of the next save; anything else is a change.
  EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(1), std::nullopt, pass)),
            "TRANSMIT_STORAGE_CHANGED");
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1, '2'), (*loaded)->digest, pass).ok());
  // A document that belongs to another owner key is reported as a binding error, not as an empty
  // store.
  EXPECT_EQ(code_of(store::read_bound_store(folder, hex64('e'))), "TRANSMIT_STORAGE_BINDING");

  // A guard's own error comes back unchanged and nothing is written.
  const std::string before = document_bytes();
  // The token is current here, so the guard is the only thing that can stop this save.
  EXPECT_EQ(store::write_store(folder, owner, make_document(0), document_digest(),
                               [] { return norvi::Status::Error("TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED", "why"); })
                .message(),
            "why");
  EXPECT_EQ(document_bytes(), before);
  // Still just the document and the lock file: a save refused by its guard leaves no temporary
  // behind.
  EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(StoreFolder, DocumentReplacedBetweenLoadAndSaveIsAChangeAndTheNewerStays) {
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1), std::nullopt, pass).ok());
  auto loaded = store::read_bound_store(folder, owner);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // Another writer saves in between.
  ASSERT_TRUE(store::write_store(folder, owner, make_document(2, '3'), (*loaded)->digest, pass).ok());
  const std::string newer = document_bytes();
  // The token names the one-draft document, but the file now holds the two-draft one. Writing
  // anyway would lose the other writer's save.
  EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(0, '4'), (*loaded)->digest, pass)),
            "TRANSMIT_STORAGE_CHANGED");
  EXPECT_EQ(document_bytes(), newer);
}

TEST_F(StoreFolder, ReadsAreBoundedToFourMebibytes) {
  // The limit is inclusive: a document of exactly kStoreLimit bytes loads, and one byte more is
  // refused further down.
  write_file(at(store::kDocumentName), document_of_size(owner, store::kStoreLimit), 0600);
  auto read = store::read_bound_store(folder, owner);
  ASSERT_TRUE(read.ok() && read->has_value()) << code_of(read);
  // A document at the limit can still be replaced, with its digest as the token.
  EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(0), (*read)->digest, pass)), "OK");
  write_file(at(store::kDocumentName), document_of_size(owner, store::kStoreLimit + 1), 0600);
  EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_CUSTODY");
}

TEST_F(StoreFolder, DocumentChecksTable) {
  // Starts from a document that passes all three checks and applies one change, so a row's codes
  // can be traced to that change.
  auto doc_with = [&](const std::function<void(Json&)>& change) {
    Json doc = make_document(1);
    doc["schema"] = store::kSchema;
    doc["owner"] = owner;
    change(doc);
    return norvi::dump_compact(doc);
  };
  // The three codes belong to check_bound_document, check_store_document and
  // check_store_document_strict. Only the first is given an owner. The last two differ just for
  // bytes that do not parse: custody from the full check, held from the strict one.
  struct Case {
    const char* what;
    std::string bytes;
    const char* bound;
    const char* full;
    const char* strict;
  };
  // The bound check looks at the generation's length in bytes, not its alphabet: 64 times z
  // passes, while 63 letters plus é, which takes two bytes in UTF-8, make 65 and fail. The row
  // with a duplicate key is spelled out by hand because a Json object cannot hold one key twice.
  const std::vector<Case> cases = {
      {"as written", doc_with([](Json&) {}), "OK", "OK", "OK"},
      {"50 drafts", doc_with([](Json& d) { d["drafts"] = make_document(50)["drafts"]; }), "OK", "OK", "OK"},
      {"51 drafts", doc_with([](Json& d) { d["drafts"] = make_document(51)["drafts"]; }),
       "TRANSMIT_STORAGE_BINDING", "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORED_DRAFT_HELD"},
      {"generation of 64 letters", doc_with([](Json& d) { d["generation"] = hex64('z'); }), "OK",
       "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORED_DRAFT_HELD"},
      {"generation of 64 characters in 65 bytes",
       doc_with([](Json& d) { d["generation"] = std::string(63, 'a') + "\u00e9"; }), "TRANSMIT_STORAGE_BINDING",
       "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORED_DRAFT_HELD"},
      {"upper-case owner", doc_with([&](Json& d) {
         // The owner comparison is sensitive to case. The two checks that get no owner accept the
         // upper-case form.
         std::string upper = owner;
         // The cast to unsigned char is needed because toupper is undefined for negative char
         // values.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["owner"] = upper;
       }),
       "TRANSMIT_STORAGE_BINDING", "OK", "OK"},
      {"a fifth key", doc_with([](Json& d) { d["extra"] = true; }), "OK", "TRANSMIT_STORED_DRAFT_HELD",
       "TRANSMIT_STORED_DRAFT_HELD"},
      {"another schema", doc_with([](Json& d) { d["schema"] = "V2"; }), "TRANSMIT_STORAGE_BINDING",
       "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORED_DRAFT_HELD"},
      {"an invalid draft", doc_with([](Json& d) { d["drafts"][0]["text"] = " "; }), "OK",
       "TRANSMIT_STORED_DRAFT_HELD", "TRANSMIT_STORED_DRAFT_HELD"},
      {"not JSON", "{\"drafts\":", "TRANSMIT_STORAGE_CORRUPT", "TRANSMIT_STORAGE_CUSTODY",
       "TRANSMIT_STORED_DRAFT_HELD"},
      {"a duplicate key",
       "{\"drafts\":[],\"drafts\":[],\"generation\":\"" + hex64('0') + "\",\"owner\":\"" + owner +
           "\",\"schema\":\"NORVI_TRANSMIT_DRAFT_STORE_V1\"}",
       "TRANSMIT_STORAGE_CORRUPT", "TRANSMIT_STORAGE_CUSTODY", "TRANSMIT_STORED_DRAFT_HELD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(store::check_bound_document(c.bytes, owner)), c.bound) << c.what;
    EXPECT_EQ(code_of(store::check_store_document(c.bytes)), c.full) << c.what;
    EXPECT_EQ(code_of(store::check_store_document_strict(c.bytes)), c.strict) << c.what;
  }
}

TEST_F(StoreFolder, HeldLockFileIsBusyAndAnUnsafeOneIsCustody) {
  // The lock file is made by hand because no save has run yet, and the holder needs a file to
  // lock.
  write_file(at(store::kLockName), "", 0600);
  {
    test_support::FlockHolder holder(at(store::kLockName), 60);
    EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_BUSY");
  }
  {
    // Here the lock is held on the folder itself and the lock file is free, yet the save is busy
    // as well. Each holder lives in its own block so that its lock ends before the next step.
    test_support::FlockHolder holder(folder, 60);
    EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(0), std::nullopt, pass)),
              "TRANSMIT_STORAGE_BUSY");
  }
  // Succeeds only once both holders have let go, and provides a current digest for the refusals
  // below.
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1), std::nullopt, pass).ok());
  const std::string digest = document_digest();

  // A second link or group bits: every operation fails when it takes the lock.
  for (int spoil = 0; spoil < 2; ++spoil) {
    // The end of each round removes the second link and restores 0600, so the second round tests
    // the mode alone.
    if (spoil == 0) {
      ASSERT_EQ(::link(at(store::kLockName).c_str(), (t / "second").c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(at(store::kLockName).c_str(), 0640), 0);
    }
    EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_CUSTODY");
    // The digest is still current, so the refusal comes from the lock file and not from a stale
    // token.
    EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(0), digest, pass)),
              "TRANSMIT_STORAGE_CUSTODY");
    EXPECT_EQ(code_of(store::load_store(folder, label, pass)), "TRANSMIT_STORAGE_CUSTODY");
    ::unlink((t / "second").c_str());
    ::chmod(at(store::kLockName).c_str(), 0600);
  }

  // Content in the lock file: the plain write and the bound read still work; every stable read does not.
  write_file(at(store::kLockName), "x", 0600);
  EXPECT_TRUE(store::read_bound_store(folder, owner).ok());
  // The digest from before the spoiled rounds is still accepted, which shows that the refused
  // saves left the document alone.
  ASSERT_TRUE(store::write_store(folder, owner, make_document(2), digest, pass).ok());
  EXPECT_EQ(code_of(store::load_store(folder, label, pass)), "TRANSMIT_STORAGE_CUSTODY");
  // The digest is read afresh after the last save, so a stale token cannot explain the refusal.
  EXPECT_EQ(code_of(store::approve_legacy_store(folder, label, document_digest(), pass)),
            "TRANSMIT_STORAGE_CUSTODY");
  EXPECT_EQ(code_of(transmit_store_owner::bind_store_owner(folder, owner, make_document(0), document_digest(),
                                                           label, pass)),
            "TRANSMIT_STORAGE_CUSTODY");
}

// A stray temporary of an earlier run whose process id repeats does not block the next save.
TEST_F(StoreFolder, StrayTemporaryNamesAreSkippedABoundedNumberOfTimes) {
  // Learn the counter: the guard runs again while the temporary file exists.
  std::set<std::string> planted;
  // Finds the temporary file now in the folder and passes over planted names, so that a stray is
  // not taken for the store's own file.
  auto temporary_now = [&] {
    for (const std::string& n : names_in(folder)) {
      if (n.rfind(".transmit-", 0) == 0 && n != ".transmit.lock" && !planted.count(n)) return n;
    }
    return std::string();
  };
  std::string seen;
  // Used as the guard of a save. Each call overwrites the name, so the last call has to fall while
  // the temporary exists, or an empty name would remain.
  auto observe = [&] {
    seen = temporary_now();
    return norvi::Status();
  };
  ASSERT_TRUE(store::write_store(folder, owner, make_document(0), std::nullopt, observe).ok());
  // Temporary names are the process id and then a counter: .transmit-4242-7 would give the prefix
  // .transmit-4242- and the counter 7.
  const std::string prefix = ".transmit-" + std::to_string(norvi::fs::process_id()) + "-";
  ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  const unsigned long long counter = std::stoull(seen.substr(prefix.size()));

  // The next ten names are taken by strays no longer of the form the store writes (their mode changed): the save
  // moves past them, and they stay.
  for (unsigned long long c = counter + 1; c <= counter + 10; ++c) {
    planted.insert(prefix + std::to_string(c));
    write_file(at(prefix + std::to_string(c)), "old", 0400);
  }
  ASSERT_TRUE(store::write_store(folder, owner, make_document(1), document_digest(), observe).ok());
  // Each taken name uses up one counter value. With a counter of 7, the strays hold 8 to 17 and
  // the save ends up with 18.
  EXPECT_EQ(seen, prefix + std::to_string(counter + 11));
  EXPECT_EQ(slurp(at(prefix + std::to_string(counter + 1))), "old");

  // Sixty-four taken in a row: the save gives up as custody rather than trying for ever.
  for (unsigned long long c = counter + 12; c < counter + 12 + 64; ++c) {
    // The last save used counter + 11, so the next attempt starts at counter + 12. With a counter
    // of 7, the names 19 to 82 are taken, which is 64 in a row.
    write_file(at(prefix + std::to_string(c)), "", 0400);
  }
  const std::string before = document_bytes();
  EXPECT_EQ(code_of(store::write_store(folder, owner, make_document(2), document_digest(), pass)),
            "TRANSMIT_STORAGE_CUSTODY");
  EXPECT_EQ(document_bytes(), before);
}

TEST_F(StoreFolder, LeftoversOfWritesCutShortGoAtTheNextLockAndNothingElseDoes) {
  ASSERT_TRUE(store::write_store(folder, owner, make_document(0), std::nullopt, pass).ok());
  // What a write killed before its rename leaves: the store's own names, private, one link.
  for (const char* left : {".transmit-4242-0", ".transmit-owned-4242-7"}) write_file(at(left), "partial");
  // Anything else stays: another form, another mode, a second name.
  write_file(at(".transmit-x-1"), "keep");
  write_file(at(".transmit-4242-1"), "keep", 0644);
  write_file(t / "elsewhere", "keep");
  // The link gives this file a second name outside the folder. Its name has the store's form, so
  // the link count is what keeps it.
  ASSERT_EQ(::link((t / "elsewhere").c_str(), at(".transmit-4242-2").c_str()), 0);
  // A plain read is enough to clear the leftovers, since it takes the lock too.
  auto loaded = store::read_bound_store(folder, owner);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << code_of(loaded);
  auto names = names_in(folder);
  // The expected list is in byte order: a hyphen (0x2D) sorts before a dot (0x2E), so the
  // .transmit- names come ahead of .transmit.lock.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".transmit-4242-1", ".transmit-4242-2", ".transmit-x-1",
                                             ".transmit.lock", store::kDocumentName}));
}

// Run as an unprivileged user: root opens folders whatever their permission bits.
TEST_F(StoreFolder, PermsUnsearchableParentIsCustody) {
  NORVI_NEEDS_ORDINARY_USER("root bypasses permission bits; run as an unprivileged user");
  // 0600 takes the search bit from the parent, so even its owner cannot reach the folder inside.
  ASSERT_EQ(::chmod(t.path().c_str(), 0600), 0);
  EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_CUSTODY");
  // The parent is restored first, so the next refusal can come only from the folder's own mode.
  ASSERT_EQ(::chmod(t.path().c_str(), 0700), 0);
  // Private by its bits, but not readable by its owner: the folder cannot be opened.
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  EXPECT_EQ(code_of(store::read_bound_store(folder, owner)), "TRANSMIT_STORAGE_CUSTODY");
  // Gives the read bit back, so that the folder can be listed again after the test.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}
