/*
 * Checks how mail from the free installation's three stores (state drafts, native drafts and the
 * outgoing journal) is written to a spool folder and read back by the digest of its manifest. A
 * test arranges stores on disk, writes through the Spooling helper, and compares the error code,
 * the manifest and a record of the free root taken before and after. Tests that use the channels
 * call capture() before they arrange a store or write. Hooks at the points "planned" and "written"
 * let a test alter the sources in the middle of a write. The reader is tested by altering a good
 * spool and handing over the digest to expect. The tests on disk space mount a small tmpfs and
 * need a mount namespace of their own.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mail/transfer/mail_transfer.hpp"
#include "tests/src/mail/free_channel.hpp"
#include "tests/src/mail/transfer/transfer_fixture.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/rig.hpp"

namespace format = mail_transfer_format;
using norvi::Json;
using transfer_test::Channels;
using transfer_test::code_of;
using transfer_test::make_private_dir;
using transfer_test::tree_record;
using test_support::exists;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;
using test_support::write_file;

namespace {

// Both channels and the spool's place in the lite root; each a fresh data home.
struct Spooling {
  // Creates the spool's parent but not the spool itself: the writer makes that folder and refuses
  // a path where something already stands.
  Spooling() {
    spool_parent = c.lite_root + "/.channel-upgrade-v1";
    spool = spool_parent + "/mail";
    make_private_dir(spool_parent);
  }

  // The free channel's journal folder with its three fixed files, as the journal leaves them.
  void write_outgoing_fixed() {
    make_private_dir(c.free_root + "/gmail");
    make_private_dir(c.outgoing_dir());
    // The bare key without a line feed. One byte more is refused with
    // MAIL_TRANSFER_SOURCE_SIZE_LIMIT, as a case in the refusal table shows. free_owner is
    // dereferenced here, so it must be set before this runs.
    write_file(c.outgoing_dir() + "/.outgoing-owner-v1", twin_local::outgoing_owner_key(*c.free_owner));
    // 32 hex digits, the form the writer accepts. Another digit repeated 32 times gives a file of
    // the same size with other content, which the final checks below make use of.
    write_file(c.outgoing_dir() + "/.outgoing-session-v1", std::string(32, '7'));
    // The lock file must be empty: a single byte in it is refused with
    // MAIL_TRANSFER_SOURCE_LOCK_CUSTODY.
    write_file(c.outgoing_dir() + "/.outgoing.lock", "");
  }

  // An empty spool_dir stands for the default spool. Default hooks leave the write undisturbed,
  // and the progress callback is always passed, so each write adds to `told`.
  norvi::Result<mail_transfer::SpoolSummary> write(const mail_transfer::SpoolHooks& hooks = {},
                                                   const std::string& spool_dir = "") {
    // Roots are resolved afresh on each call, and a failure there comes back as the result of the
    // write, so a test sees its code through code_of like any other refusal.
    auto roots = c.roots();
    if (!roots) return roots.status();
    return mail_transfer::write_spool(c.free_root, *c.free_owner, *roots, spool_dir.empty() ? spool : spool_dir,
                                      c.guards(), progress, hooks);
  }
  // Reads from the default spool whatever folder an earlier write used. The digest comes from the
  // caller, not from the spool, so a manifest replaced on disk no longer matches it.
  norvi::Result<mail_transfer::VerifiedSpool> read(const std::string& digest) {
    auto roots = c.roots();
    if (!roots) return roots.status();
    return mail_transfer::read_spool(spool, digest, *roots);
  }

  // Writes a spool that must succeed and reads it back; the free root stays as it was.
  mail_transfer::VerifiedSpool write_and_read() {
    // Taken before the write and compared before the first read, so a difference points at the
    // writer and not at the reader.
    const auto before = tree_record(c.free_root);
    auto summary = write();
    EXPECT_TRUE(summary.ok()) << code_of(summary);
    // The failure is already recorded by the EXPECT above. The ASSERT macros can't be used in a
    // function that returns a value, so an empty spool is returned and the caller's own checks go
    // on with that.
    if (!summary) return {};
    EXPECT_EQ(tree_record(c.free_root), before);
    // Read twice, to show that reading leaves the spool as it was and gives the same result again.
    auto first = read(summary->manifest_sha256);
    auto second = read(summary->manifest_sha256);
    EXPECT_TRUE(first.ok() && second.ok()) << code_of(first);
    if (!first || !second) return {};
    // Comparing the encoded text covers each field the manifest's encoding carries, without naming
    // them one by one.
    EXPECT_EQ(*format::encode_manifest(first->manifest), *format::encode_manifest(second->manifest));
    EXPECT_EQ(first->manifest.items.size(), summary->items);
    EXPECT_EQ(first->manifest.source_cut_sha256, summary->source_cut_sha256);
    EXPECT_EQ(first->manifest.payload_bytes, summary->payload_bytes);
    EXPECT_EQ(mode_of(spool), 0700u);
    // Names from the folder listing include the lock and the manifest, so those must be private to
    // their owner as well as the payloads.
    for (const std::string& name : names_in(spool)) EXPECT_EQ(mode_of(spool + "/" + name), 0600u) << name;
    return std::move(*first);
  }

  // A refused write leaves no spool and the free root as it was.
  void expect_refused(const std::string& code, const std::string& spool_dir = "", bool spool_absent = true) {
    // `spool_absent` is false for cases that place something at the spool's path themselves.
    // Otherwise the check below would fail on the test's own link.
    const auto before = tree_record(c.free_root);
    EXPECT_EQ(code_of(write({}, spool_dir)), code);
    if (spool_absent) {
      EXPECT_FALSE(exists(spool)) << code;
    }
    EXPECT_EQ(tree_record(c.free_root), before) << code;
  }

  Channels c;
  std::string spool_parent;
  std::string spool;
  // Pairs of items written and items planned, in call order. Nothing clears the list, so tests
  // look at it after a single write.
  std::vector<std::pair<std::size_t, std::size_t>> told;
  // The callback holds `this`, so a copied Spooling would still append to the list of the first
  // one. It is therefore passed by reference throughout.
  mail_transfer::SpoolProgress progress = [this](std::size_t written, std::size_t planned) {
    told.emplace_back(written, planned);
  };
};

// Inheriting from Spooling lets a test body use `c`, `spool` and `write` directly. Table tests use
// plain TEST and make one Spooling per case instead, since a fixture would give them a single
// shared object.
class SpoolTest : public ::testing::Test, public Spooling {};

// Rows `from` up to `from + n - 1`: tarve_rows(51) gives rows 0 to 50, and tarve_rows(2, 3) gives
// rows 3 and 4.
Json::array_t tarve_rows(int n, int from = 0) {
  Json::array_t rows;
  for (int i = from; i < from + n; ++i) rows.push_back(transfer_test::tarve_row(i));
  return rows;
}

Json::array_t native_drafts(int n) {
  Json::array_t drafts;
  for (int i = 0; i < n; ++i) drafts.push_back(transfer_test::native_draft(i));
  return drafts;
}

// Keeps the manifest's order, because the order of the items is part of what is tested.
std::vector<std::string> variants_of(const format::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& item : m.items) out.push_back(item.variant);
  return out;
}

}  // namespace

// With none of the three stores on disk, each still gets a proof, marked ABSENT, and the spool is
// complete with just its lock and manifest.
TEST_F(SpoolTest, OnlyTheOwnerFileGivesAnEmptySpool) {
  c.capture();
  auto spool_read = write_and_read();
  std::vector<std::string> names = names_in(spool);
  // Sorted so that the comparison doesn't depend on the order in which the folder lists its names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".outgoing.lock", format::kManifestName}));
  const format::Manifest& m = spool_read.manifest;
  ASSERT_EQ(m.proofs.size(), 3u);
  for (const auto& p : m.proofs) {
    EXPECT_EQ(p.status, "ABSENT");
    EXPECT_TRUE(p.files.empty());
  }
  EXPECT_TRUE(m.items.empty());
  EXPECT_EQ(m.source_bytes, 0u);
  EXPECT_EQ(m.payload_bytes, 0u);
  // With no items the callback isn't called at all, not even with 0 of 0.
  EXPECT_TRUE(told.empty());
  // Nothing in the spool is ever rewritten: a second write stops at the path.
  EXPECT_EQ(code_of(write()), "MAIL_TRANSFER_SPOOL_EXISTS");
}

TEST_F(SpoolTest, StateWithoutDraftStoreIsAbsentUnderEitherLock) {
  c.capture();
  make_private_dir(c.state_dir());
  // A foreign file in the state folder is ignored. In the native and journal folders such a file
  // is refused as an unknown entry.
  write_file(c.state_dir() + "/unrelated.json", "{}");
  // Neither file: the folder itself is locked for their absence.
  EXPECT_EQ(write_and_read().manifest.proofs[0].status, "ABSENT");
  // The first spool has to go before the second write, which would otherwise stop with
  // MAIL_TRANSFER_SPOOL_EXISTS.
  ASSERT_EQ(std::system(("rm -rf '" + spool + "'").c_str()), 0);
  // Only ".transmit.lock": held, and still ABSENT with no files.
  write_file(c.state_dir() + "/.transmit.lock", "");
  const auto m = write_and_read().manifest;
  EXPECT_EQ(m.proofs[0].status, "ABSENT");
  EXPECT_TRUE(m.proofs[0].files.empty());
}

TEST_F(SpoolTest, DraftsAndJournalComeOutInSourceOrder) {
  c.capture();
  // 50 rows still pass; the refusal table shows that a state store of 51 is turned down with
  // MAIL_TRANSFER_ITEM_LIMIT.
  c.write_state_store(tarve_rows(50));
  c.write_native_store(native_drafts(50));
  ASSERT_EQ(code_of(free_channel::write_outgoing(c.free_root, *c.free_owner, 200)), "OK");
  const auto m = write_and_read().manifest;
  ASSERT_EQ(m.items.size(), 300u);
  // Items follow the order of the proofs: 0 to 49 from the state store, 50 to 99 from the native
  // store, 100 to 299 from the journal.
  std::vector<std::string> expected(50, "TARVE_REPLY");
  expected.insert(expected.end(), 50, "NATIVE_GMAIL_REPLY");
  expected.insert(expected.end(), 200, "OUTGOING_AUTHORED");
  EXPECT_EQ(variants_of(m), expected);
  for (int i = 0; i < 50; ++i) {
    // Equal origin keys, index by index, show that the rows also keep their order within the
    // store.
    EXPECT_EQ(m.items[i].origin_key, *format::origin_key_of("TARVE_REPLY", transfer_test::tarve_row(i)));
  }
  EXPECT_EQ(m.proofs[0].files.size(), 1u);
  EXPECT_EQ(m.proofs[1].files[0].name, "transmit-drafts-v1.json");
  EXPECT_EQ(m.proofs[1].files[1].name, ".legacy-principal-v1");
  // The journal's owner and session files, then its records in ascending name order, in source order.
  const auto& journal = m.proofs[2].files;
  // 200 records plus the owner and session files. The lock file isn't listed in the proof.
  ASSERT_EQ(journal.size(), 202u);
  EXPECT_EQ(journal[0].name, ".outgoing-owner-v1");
  EXPECT_EQ(journal[1].name, ".outgoing-session-v1");
  // Starts with the sizes of the two draft store documents. The native store's principal file,
  // files[1] of its proof, is left out because source_bytes doesn't count it.
  std::uint64_t source_bytes = m.proofs[0].files[0].generation.bytes + m.proofs[1].files[0].generation.bytes;
  for (std::size_t i = 2; i < journal.size(); ++i) {
    // The first record, at index 2, has no record before it to compare with, only the session
    // file.
    if (i > 2) {
      EXPECT_LT(journal[i - 1].name, journal[i].name);
    }
    // A record's origin key is a JSON list holding the 32 characters of its name before ".json".
    // Its item sits 98 places further on: journal[2] belongs to items[100], journal[201] to
    // items[299].
    EXPECT_EQ("[\"" + journal[i].name.substr(0, 32) + "\"]", m.items[100 + i - 2].origin_key);
    source_bytes += journal[i].generation.bytes;
  }
  // The draft stores count once per draft proof, the journal's records but not its fixed files.
  EXPECT_EQ(m.source_bytes, source_bytes);
  std::set<std::string> states;
  // Starts at 100 to leave out the drafts, whose states are not journal states. The 200 records
  // must cover the five states between them.
  for (std::size_t i = 100; i < m.items.size(); ++i) states.insert(m.items[i].source_state);
  EXPECT_EQ(states, (std::set<std::string>{"PREPARED", "SENDING", "SENT", "UNKNOWN", "ABANDONED"}));
  // One call per item, and the last one reports the whole plan as done.
  ASSERT_EQ(told.size(), 300u);
  EXPECT_EQ(told.back(), (std::pair<std::size_t, std::size_t>{300, 300}));
}

TEST_F(SpoolTest, AJournalWithOnlyItsFixedFiles) {
  c.capture();
  write_outgoing_fixed();
  const auto m = write_and_read().manifest;
  // An empty journal counts as present: its proof is VERIFIED and lists the owner and session
  // files, where a missing folder gives ABSENT and no files. Neither of those files adds to
  // source_bytes.
  EXPECT_EQ(m.proofs[2].status, "VERIFIED");
  EXPECT_EQ(m.proofs[2].files.size(), 2u);
  EXPECT_TRUE(m.items.empty());
  EXPECT_EQ(m.source_bytes, 0u);
}

// The first record of the journal, by name.
std::string first_record(const Channels& c) {
  std::vector<std::string> names = names_in(c.outgoing_dir());
  // Sorted so that separate calls on the same folder pick the same record: one call chooses the
  // file to damage, a later one works out the name the refusal should give.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // 37 characters are 32 for the record's name and 5 for ".json", which passes over the
    // journal's fixed files. Without a record the result is an empty string.
    if (name.size() == 37 && name.substr(32) == ".json") return name;
  }
  return std::string();
}

// The journal written with three records: the path of its first.
std::string journal_record(Spooling& s) {
  // Writes the journal as well as returning a path, so each case calls it once; first_record alone
  // is used to look the name up again later.
  EXPECT_EQ(code_of(free_channel::write_outgoing(s.c.free_root, *s.c.free_owner, 3)), "OK");
  return s.c.outgoing_dir() + "/" + first_record(s.c);
}

// `path` still one strict JSON value, its member `key` (a text) with its last character changed.
void change_text(const std::string& path, const char* key) {
  // The file must already be strict JSON and `key` a text that isn't empty, since the gate's
  // result is dereferenced and the last character is read without a check.
  Json doc = *mail_transfer::strict_json_gate(slurp(path));
  std::string text = doc[key].get<std::string>();
  // Always a different character, and the length stays the same: "a0" becomes "a1" and "af"
  // becomes "a0". A hex text stays hex, so the refusal can't come from its form.
  text.back() = text.back() == '0' ? '1' : '0';
  doc[key] = text;
  write_file(path, doc.dump());
}

// Every refusal of a free file names the file it came from, relative to the free data root, with what is wrong
// with it; a store that is not whole without a file it lacks names its folder. Nothing is created.
TEST(SpoolRefusals, CreateNothingAndNameTheFileTheyCameFrom) {
  const std::string state = "state/transmit-drafts-v1.json";
  // Ends in "/" because a file name is always added to it. `journal` has no "/" at its end, since
  // the folder itself is the expected entry when a fixed file is missing.
  const std::string native = "gmail/transmit-native-drafts/";
  const std::string journal = "gmail/outgoing-v1";
  // A function and not a string: the record's name is known only after `arrange` has written the
  // journal.
  const auto record = [&](Spooling& s) { return journal + "/" + first_record(s.c); };
  struct Case {
    const char* what;
    std::function<void(Spooling&)> arrange;
    const char* code;
    std::function<std::string(Spooling&)> entry;  // empty: none
    const char* kind;
  } cases[] = {
      {"51 drafts", [](Spooling& s) {
         // A valid store of one row is written first and its list then swapped for 51 rows, so the
         // document's other members keep the values the helper gave them and the count alone is
         // out of bounds.
         s.c.write_state_store(tarve_rows(1));
         Json doc = *mail_transfer::strict_json_gate(slurp(s.c.state_dir() + "/transmit-drafts-v1.json"));
         doc["drafts"] = tarve_rows(51);
         write_file(s.c.state_dir() + "/transmit-drafts-v1.json", doc.dump());
       }, "MAIL_TRANSFER_ITEM_LIMIT", [&](Spooling&) { return state; }, "damaged"},
      {"one origin key twice", [](Spooling& s) {
         Json twin = transfer_test::tarve_row(0);
         // The subject isn't part of the origin key, so two rows that differ in nothing else share
         // one key and are refused.
         twin["subject"] = "Another subject";
         s.c.write_state_store({transfer_test::tarve_row(0), twin});
       }, "MAIL_TRANSFER_ITEM_IDENTITY", [&](Spooling&) { return state; }, "damaged"},
      {"an invalid row", [](Spooling& s) {
         Json row = transfer_test::tarve_row(0);
         row["received_at"] = nullptr;
         s.c.write_state_store({row});
       }, "MAIL_TRANSFER_TARVE_ROW", [&](Spooling&) { return state; }, "damaged"},
      {"the state store's owner changed by one character", [](Spooling& s) {
         s.c.write_state_store(tarve_rows(2));
         change_text(s.c.state_dir() + "/transmit-drafts-v1.json", "owner");
       }, "TRANSMIT_STORAGE_BINDING", [&](Spooling&) { return state; }, "damaged"},
      {"the state store cut in half", [](Spooling& s) {
         s.c.write_state_store(tarve_rows(2));
         const std::string bytes = slurp(s.c.state_dir() + "/transmit-drafts-v1.json");
         // The first half of a JSON document is never a whole value, so parsing fails before the
         // owner or the rows can be looked at.
         write_file(s.c.state_dir() + "/transmit-drafts-v1.json", bytes.substr(0, bytes.size() / 2));
       }, "MAIL_TRANSFER_STRICT_JSON", [&](Spooling&) { return state; }, "damaged"},
      {"foreign file among native drafts", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         write_file(s.c.native_dir() + "/notes.txt", "x");
       }, "MAIL_TRANSFER_NATIVE_UNKNOWN_ENTRY", [&](Spooling&) { return native + "notes.txt"; }, "unknown"},
      {"native store without its principal", [](Spooling& s) {
         // The refusal names the document that is still there, not the principal that is gone,
         // although the principal is what the store lacks.
         s.c.write_native_store(native_drafts(1));
         ::unlink((s.c.native_dir() + "/.legacy-principal-v1").c_str());
       }, "TRANSMIT_LEGACY_IMPORT_REQUIRED",
       [&](Spooling&) { return native + "transmit-drafts-v1.json"; }, "damaged"},
      {"native store changed by one character", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         change_text(s.c.native_dir() + "/transmit-drafts-v1.json", "generation");
       }, "TRANSMIT_LEGACY_IMPORT_REQUIRED",
       [&](Spooling&) { return native + "transmit-drafts-v1.json"; }, "damaged"},
      // Which of the two a refused approval comes from: the one written last (a document written with its record
      // counts as the document's).
      {"native principal's approval changed by one character after the document", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         const std::string principal = s.c.native_dir() + "/.legacy-principal-v1";
         Json doc = *mail_transfer::strict_json_gate(slurp(principal));
         // A reference into `doc`, so the change below lands in the document itself. change_text
         // can't be used because the text sits in a list and not directly under a key.
         std::string& approved = doc["approved_sha256"][0].get_ref<std::string&>();
         approved.back() = approved.back() == '0' ? '1' : '0';
         write_file(principal, doc.dump());
         struct stat document{};
         ASSERT_EQ(::stat((s.c.native_dir() + "/transmit-drafts-v1.json").c_str(), &document), 0);
         // Puts the principal exactly one second after the document, so it is the later of the two
         // however coarse the clock is: a document at 100.25 gives a principal at 101.25.
         // UTIME_OMIT leaves the access time alone.
         const struct timespec later[2] = {{0, UTIME_OMIT}, {document.st_mtim.tv_sec + 1, document.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, principal.c_str(), later, 0), 0);
       }, "TRANSMIT_LEGACY_IMPORT_REQUIRED",
       [&](Spooling&) { return native + ".legacy-principal-v1"; }, "damaged"},
      {"native principal's approval changed, with the document's time to the second as a restore leaves it",
       [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         const std::string principal = s.c.native_dir() + "/.legacy-principal-v1";
         const std::string document = s.c.native_dir() + "/transmit-drafts-v1.json";
         Json doc = *mail_transfer::strict_json_gate(slurp(principal));
         std::string& approved = doc["approved_sha256"][0].get_ref<std::string&>();
         approved.back() = approved.back() == '0' ? '1' : '0';
         write_file(principal, doc.dump());
         struct stat written{};
         ASSERT_EQ(::stat(principal.c_str(), &written), 0);
         // Drops the part below a second: a principal written at 100.7 puts both files at 100.0.
         // With equal times neither is the later one, and the refusal then names the document.
         const struct timespec second[2] = {{0, UTIME_OMIT}, {written.st_mtim.tv_sec, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, principal.c_str(), second, 0), 0);
         ASSERT_EQ(::utimensat(AT_FDCWD, document.c_str(), second, 0), 0);
       }, "TRANSMIT_LEGACY_IMPORT_REQUIRED",
       [&](Spooling&) { return native + "transmit-drafts-v1.json"; }, "damaged"},
      {"native principal changed by one character", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         // A changed owner gives a code of its own, unlike a changed approval, which is refused
         // with MAIL_TRANSFER's neighbour code TRANSMIT_LEGACY_IMPORT_REQUIRED.
         change_text(s.c.native_dir() + "/.legacy-principal-v1", "store_owner");
       }, "TRANSMIT_LEGACY_OWNER_HELD",
       [&](Spooling&) { return native + ".legacy-principal-v1"; }, "damaged"},
      {"native principal cut in half", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         const std::string bytes = slurp(s.c.native_dir() + "/.legacy-principal-v1");
         write_file(s.c.native_dir() + "/.legacy-principal-v1", bytes.substr(0, bytes.size() / 2));
       }, "MAIL_TRANSFER_STRICT_JSON", [&](Spooling&) { return native + ".legacy-principal-v1"; }, "damaged"},
      {"owner file with a line feed", [](Spooling& s) {
         s.write_outgoing_fixed();
         write_file(s.c.outgoing_dir() + "/.outgoing-owner-v1",
                    twin_local::outgoing_owner_key(*s.c.free_owner) + "\n");
       }, "MAIL_TRANSFER_SOURCE_SIZE_LIMIT", [&](Spooling&) { return journal + "/.outgoing-owner-v1"; }, "too_large"},
      {"another owner", [](Spooling& s) {
         s.write_outgoing_fixed();
         // Short enough to pass the size limit, so the refusal comes from comparing the owner.
         write_file(s.c.outgoing_dir() + "/.outgoing-owner-v1", std::string(64, '0'));
       }, "MAIL_TRANSFER_OUTGOING_OWNER", [&](Spooling&) { return journal + "/.outgoing-owner-v1"; }, "damaged"},
      {"no owner file", [](Spooling& s) {
         s.write_outgoing_fixed();
         ::unlink((s.c.outgoing_dir() + "/.outgoing-owner-v1").c_str());
       }, "MAIL_TRANSFER_OUTGOING_OWNER_MISSING", [&](Spooling&) { return journal; }, "damaged"},
      {"session not hex", [](Spooling& s) {
         s.write_outgoing_fixed();
         // The right length, but "G" is not a hex digit.
         write_file(s.c.outgoing_dir() + "/.outgoing-session-v1", std::string(32, 'G'));
       }, "MAIL_TRANSFER_OUTGOING_SESSION", [&](Spooling&) { return journal + "/.outgoing-session-v1"; }, "damaged"},
      {"no session file", [](Spooling& s) {
         s.write_outgoing_fixed();
         ::unlink((s.c.outgoing_dir() + "/.outgoing-session-v1").c_str());
       }, "MAIL_TRANSFER_OUTGOING_SESSION_MISSING", [&](Spooling&) { return journal; }, "damaged"},
      {"a stray name in the journal", [](Spooling& s) {
         s.write_outgoing_fixed();
         // The ".json" ending isn't enough: a record's name also needs its 32 characters in front.
         write_file(s.c.outgoing_dir() + "/notes.json", "{}");
       }, "MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY", [&](Spooling&) { return journal + "/notes.json"; }, "unknown"},
      {"a temporary name that is a folder", [](Spooling& s) {
         s.write_outgoing_fixed();
         // The name has the right form for a temporary file, and an ordinary file of that form is
         // passed over. Being a folder is what makes it unknown here.
         make_private_dir(s.c.outgoing_dir() + "/.tmp-" + std::string(32, 'a'));
       }, "MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY",
       [&](Spooling&) { return journal + "/.tmp-" + std::string(32, 'a'); }, "folder"},
      {"a temporary name of the wrong form", [](Spooling& s) {
         s.write_outgoing_fixed();
         // 31 characters after ".tmp-" where a leftover of the journal has 32, so the name isn't
         // recognised and the file isn't passed over.
         write_file(s.c.outgoing_dir() + "/.tmp-" + std::string(31, 'a'), "");
       }, "MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY",
       [&](Spooling&) { return journal + "/.tmp-" + std::string(31, 'a'); }, "unknown"},
      {"a native leftover that is a link", [](Spooling& s) {
         s.c.write_native_store(native_drafts(1));
         // As an ordinary file this name would be passed over as a leftover of the store. A link
         // is refused even though its target is a valid file in the same folder.
         ASSERT_EQ(::symlink("transmit-drafts-v1.json", (s.c.native_dir() + "/.transmit-12-3").c_str()), 0);
       }, "MAIL_TRANSFER_NATIVE_UNKNOWN_ENTRY", [&](Spooling&) { return native + ".transmit-12-3"; }, "link"},
      {"a record's owner changed by one character", [](Spooling& s) { change_text(journal_record(s), "owner"); },
       "MAIL_TRANSFER_JOURNAL_RECORD_BINDING", record, "damaged"},
      {"a strict JSON value that is no record under a record's name", [](Spooling& s) {
         // Strict JSON and within the size limit for a record, so it passes both of those checks
         // and fails because it isn't a record.
         write_file(journal_record(s), "{\"note\":\"" + std::string(100000, 'x') + "\"}");
       }, "MAIL_TRANSFER_JOURNAL_RECORD_INVALID", record, "damaged"},
      {"a record emptied", [](Spooling& s) { write_file(journal_record(s), ""); }, "MAIL_TRANSFER_STRICT_JSON",
       record, "damaged"},
      {"a record readable by others", [](Spooling& s) { ASSERT_EQ(::chmod(journal_record(s).c_str(), 0640), 0); },
       "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY", record, "unreadable"},
      {"a lock file that holds bytes", [](Spooling& s) {
         s.write_outgoing_fixed();
         write_file(s.c.outgoing_dir() + "/.outgoing.lock", "x");
       }, "MAIL_TRANSFER_SOURCE_LOCK_CUSTODY", [&](Spooling&) { return journal + "/.outgoing.lock"; }, "unknown"},
      {"a journal folder that others may open", [](Spooling& s) {
         s.write_outgoing_fixed();
         ASSERT_EQ(::chmod(s.c.outgoing_dir().c_str(), 0750), 0);
       }, "MAIL_TRANSFER_PRIVATE_ROOT_CUSTODY", nullptr, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Spooling fresh;
    fresh.c.capture();
    k.arrange(fresh);
    // Recorded after `arrange`, so the damage is part of the starting state and only changes made
    // by the writer would show.
    const auto before = tree_record(fresh.c.free_root);
    auto written = fresh.write();
    EXPECT_EQ(code_of(written), k.code);
    EXPECT_FALSE(exists(fresh.spool));
    EXPECT_EQ(tree_record(fresh.c.free_root), before);
    const auto& entry = written.status().entry();
    // Only the case of the open journal folder has no function here. Its refusal concerns the
    // custody of a folder and carries no entry at all.
    if (!k.entry) {
      EXPECT_FALSE(entry.has_value());
      continue;
    }
    ASSERT_TRUE(entry.has_value());
    // Worked out after the write, which is sound for records because the free root was just shown
    // to be unchanged.
    EXPECT_EQ(entry->path, k.entry(fresh));
    EXPECT_EQ(entry->kind, k.kind);
  }
}

// What a store of the free installation no longer holds reads as a store that never had it, without writing into
// the free installation: a draft store file moved out leaves no drafts, a lock file moved out leaves the store held
// by a lock on its folder. A lock file or draft store that appears while the spool is written is still refused.
TEST(SpoolWithout, AMissingLockOrDraftStoreIsReadAsNeverThere) {
  struct Case {
    const char* what;
    std::function<void(Spooling&)> arrange;
    std::vector<std::size_t> items;  // per kind
    std::function<void(Spooling&)> between;  // after planning, before the spool is made; or none
    const char* code;
  } cases[] = {
      {"native folder with only its lock", [](Spooling& s) {
         make_private_dir(s.c.free_root + "/gmail");
         make_private_dir(s.c.native_dir());
         write_file(s.c.native_dir() + "/.transmit.lock", "");
       }, {0, 0, 0}, nullptr, "OK"},
      {"native store moved out, its principal left", [](Spooling& s) {
         // A principal without its document reads as no drafts. The reverse, a document without
         // its principal, is refused in the table above.
         s.c.write_native_store(native_drafts(2));
         ::unlink((s.c.native_dir() + "/transmit-drafts-v1.json").c_str());
       }, {0, 0, 0}, nullptr, "OK"},
      {"native lock moved out", [](Spooling& s) {
         s.c.write_native_store(native_drafts(2));
         ::unlink((s.c.native_dir() + "/.transmit.lock").c_str());
       }, {0, 2, 0}, nullptr, "OK"},
      {"state lock moved out", [](Spooling& s) {
         s.c.write_state_store(tarve_rows(3));
         ::unlink((s.c.state_dir() + "/.transmit.lock").c_str());
       }, {3, 0, 0}, nullptr, "OK"},
      {"journal lock moved out", [](Spooling& s) {
         ASSERT_EQ(code_of(free_channel::write_outgoing(s.c.free_root, *s.c.free_owner, 4)), "OK");
         ::unlink((s.c.outgoing_dir() + "/.outgoing.lock").c_str());
       }, {0, 0, 4}, nullptr, "OK"},
      {"journal lock back while the spool is written", [](Spooling& s) {
         // Without a lock file the writer locks the folder instead. Another process could lock a
         // file that appears later without ever meeting that folder lock, so the write is refused.
         ASSERT_EQ(code_of(free_channel::write_outgoing(s.c.free_root, *s.c.free_owner, 4)), "OK");
         ::unlink((s.c.outgoing_dir() + "/.outgoing.lock").c_str());
       }, {}, [](Spooling& s) { write_file(s.c.outgoing_dir() + "/.outgoing.lock", ""); },
       "MAIL_TRANSFER_SOURCE_LOCK_REPLACED"},
      {"native store back while the spool is written", [](Spooling& s) {
         s.c.write_native_store(native_drafts(2));
         // Moved to a place beside the free root, so it is out of the store while the plan is made
         // and can be put back by a second rename.
         ASSERT_EQ(::rename((s.c.native_dir() + "/transmit-drafts-v1.json").c_str(),
                            (s.c.free_root + "/../aside.json").c_str()), 0);
       }, {}, [](Spooling& s) {
         // The document comes back with the same content and is still refused, because the plan
         // had recorded a store without drafts.
         ASSERT_EQ(::rename((s.c.free_root + "/../aside.json").c_str(),
                            (s.c.native_dir() + "/transmit-drafts-v1.json").c_str()), 0);
       }, "MAIL_TRANSFER_SOURCE_CHANGED"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Spooling fresh;
    fresh.c.capture();
    k.arrange(fresh);
    const auto before = tree_record(fresh.c.free_root);
    mail_transfer::SpoolHooks hooks;
    // The hook stays unset for cases that change nothing in between. at_point is called with the
    // name of each point, and just "planned" acts here.
    if (k.between) {
      hooks.at_point = [&](std::string_view point) {
        if (point == "planned") k.between(fresh);
      };
    }
    auto written = fresh.write(hooks);
    EXPECT_EQ(code_of(written), k.code);
    // Left out when `between` runs, since the test itself then changes the free root during the
    // write.
    if (!k.between) {
      EXPECT_EQ(tree_record(fresh.c.free_root), before);
    }
    // A refused write has no manifest to read, so `items` stays empty in those cases and is never
    // compared.
    if (!written) continue;
    auto spool = fresh.read(written->manifest_sha256);
    ASSERT_TRUE(spool.ok()) << code_of(spool);
    std::vector<std::size_t> items(3, 0);
    for (const auto& item : spool->manifest.items) {
      // The comparison counts as 0 or 1, so an item raises the count of its own kind: three state
      // drafts give {3, 0, 0}.
      for (std::size_t kind = 0; kind < 3; ++kind) items[kind] += item.variant == format::kVariants[kind];
    }
    EXPECT_EQ(items, k.items);
  }
}

TEST_F(SpoolTest, AStoreHeldByTheFreeInstallationIsBusy) {
  c.capture();
  write_outgoing_fixed();
  // Keeps the lock until the end of the test, so the writer meets it held. It gives up with a code
  // and doesn't wait for the lock.
  test_support::FlockHolder holder(c.outgoing_dir() + "/.outgoing.lock");
  ASSERT_TRUE(holder.held());
  expect_refused("MAIL_TRANSFER_SOURCE_BUSY");
}

TEST_F(SpoolTest, TheStoresOwnLeftoversArePassedOver) {
  c.capture();
  c.write_native_store(native_drafts(2));
  write_outgoing_fixed();
  // Contents that aren't JSON show that a leftover is skipped by its name: if the writer parsed
  // it, the strict JSON gate would refuse it.
  write_file(c.outgoing_dir() + "/.tmp-" + std::string(32, 'c'), "half a record");
  write_file(c.native_dir() + "/.transmit-123-4", "half a store");
  write_file(c.native_dir() + "/.transmit-owned-123-5", "half a record");
  const auto m = write_and_read().manifest;
  EXPECT_EQ(m.items.size(), 2u);
  for (const auto& p : m.proofs) {
    for (const auto& f : p.files) EXPECT_NE(f.name.substr(0, 5), ".tmp-");
  }
  // The native store's document and principal. This count is what shows that the two ".transmit-"
  // leftovers were not listed, as the loop above looks for ".tmp-" alone.
  EXPECT_EQ(m.proofs[1].files.size(), 2u);
  EXPECT_EQ(m.proofs[2].files.size(), 2u);
}

TEST_F(SpoolTest, SpoolPathRefusals) {
  c.capture();
  c.write_state_store(tarve_rows(1));
  const std::string target = c.home + "/elsewhere";
  make_private_dir(target);
  // A link to an empty private folder. Following it would find a usable place, so the refusal and
  // the folder that stays empty show that the link itself counts as something existing.
  ASSERT_EQ(::symlink(target.c_str(), spool.c_str()), 0);
  expect_refused("MAIL_TRANSFER_SPOOL_EXISTS", "", false);
  EXPECT_TRUE(names_in(target).empty());
  ASSERT_EQ(::unlink(spool.c_str()), 0);
  // The link's target doesn't exist, so a check that follows links would find nothing at the path.
  // It must be refused all the same, and the target must not be created.
  ASSERT_EQ(::symlink((c.home + "/nowhere").c_str(), spool.c_str()), 0);
  expect_refused("MAIL_TRANSFER_SPOOL_EXISTS", "", false);
  EXPECT_FALSE(exists(c.home + "/nowhere"));
  // Removed because the refusals below check that nothing stands at the default spool path.
  ASSERT_EQ(::unlink(spool.c_str()), 0);
  // Inside the free root, spelled with repeated and trailing "/".
  const std::string respelled = c.home + "//" + velko_norvi::channel_ids::kFreeAppId + "/state//mail/";
  expect_refused("MAIL_TRANSFER_SPOOL_IN_SOURCE", respelled);
  // The free root itself counts as inside the source, not just the folders below it.
  expect_refused("MAIL_TRANSFER_SPOOL_IN_SOURCE", c.free_root + "/");
  expect_refused("MAIL_TRANSFER_SPOOL_PATH", "relative/mail");
  // Refused for the ".." in its spelling, although it would lead to an ordinary place in the lite
  // root.
  expect_refused("MAIL_TRANSFER_SPOOL_PATH", spool_parent + "/../mail");
}

TEST_F(SpoolTest, ADraftChangedBetweenThePassesLeavesAnUnfinishedSpool) {
  c.capture();
  c.write_state_store(tarve_rows(3));
  // Filled in by the hook after its own edit, so the comparison at the end shows changes by the
  // writer and not the one made here.
  std::map<std::string, std::string> changed;
  mail_transfer::SpoolHooks hooks;
  hooks.at_point = [&](std::string_view point) {
    if (point != "planned") return;
    // The same three drafts, the second with another text, written past the held lock.
    Json doc = *mail_transfer::strict_json_gate(slurp(c.state_dir() + "/transmit-drafts-v1.json"));
    // The second of three drafts changes, so the first payload has already been written when the
    // difference is found. That is why an unfinished spool remains.
    doc["drafts"][1]["text"] = "Changed meanwhile";
    // The store's lock is advisory: it keeps out those who ask for it, and a plain write goes
    // through.
    write_file(c.state_dir() + "/transmit-drafts-v1.json", doc.dump());
    changed = tree_record(c.free_root);
  };
  EXPECT_EQ(code_of(write(hooks)), "MAIL_TRANSFER_SOURCE_CHANGED");
  std::vector<std::string> left = names_in(spool);
  EXPECT_EQ(left.size(), 2u);  // the lock and the first payload; no manifest
  EXPECT_FALSE(exists(spool + "/" + format::kManifestName));
  // An unfinished spool is neither continued nor replaced. The next write stops at the path like
  // at a finished one.
  EXPECT_EQ(code_of(write()), "MAIL_TRANSFER_SPOOL_EXISTS");
  EXPECT_EQ(tree_record(c.free_root), changed);
}

TEST_F(SpoolTest, AProvenRecordThatGrewFailsAtItsSizeLimit) {
  c.capture();
  ASSERT_EQ(code_of(free_channel::write_outgoing(c.free_root, *c.free_owner, 2)), "OK");
  std::map<std::string, std::string> grown;
  mail_transfer::SpoolHooks hooks;
  hooks.at_point = [&](std::string_view point) {
    if (point != "written") return;
    std::vector<std::string> names = names_in(c.outgoing_dir());
    std::sort(names.begin(), names.end());
    // The names that start with "." sort before hex digits, so the last name is a record and not
    // one of the fixed files.
    const std::string path = c.outgoing_dir() + "/" + names.back();  // a record
    // One byte more than was proven. The later check reads with the proven size as its limit, so
    // the longer file gives the size code and not MAIL_TRANSFER_SOURCE_CHANGED.
    write_file(path, slurp(path) + " ");
    grown = tree_record(c.free_root);
  };
  EXPECT_EQ(code_of(write(hooks)), "MAIL_TRANSFER_SOURCE_SIZE_LIMIT");
  EXPECT_EQ(names_in(spool).size(), 3u);  // the lock and both payloads; no manifest
  EXPECT_EQ(tree_record(c.free_root), grown);
}

// What changes under the held locks after the second pass (written past them) stops the manifest.
TEST(SpoolFinalChecks, SeeWhatChangedUnderTheLocks) {
  struct Case {
    const char* what;
    std::function<void(Spooling&)> arrange;
    std::function<void(Spooling&)> change;
    const char* code;
  } cases[] = {
      {"a missing source folder appeared", [](Spooling&) {},
       [](Spooling& s) { make_private_dir(s.c.free_root + "/gmail"); }, "MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED"},
      {"a draft store appeared under the folder lock", [](Spooling& s) { make_private_dir(s.c.state_dir()); },
       [](Spooling& s) { write_file(s.c.state_dir() + "/transmit-drafts-v1.json", "{}"); },
       "MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED"},
      {"a draft store appeared beside its lock", [](Spooling& s) {
         make_private_dir(s.c.state_dir());
         // With the lock file present the store is held by that file, where the case above has
         // only the folder to lock. The late draft store must be noticed either way.
         write_file(s.c.state_dir() + "/.transmit.lock", "");
       },
       [](Spooling& s) { write_file(s.c.state_dir() + "/transmit-drafts-v1.json", "{}"); },
       "MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED"},
      {"a record added to the journal", [](Spooling& s) { s.write_outgoing_fixed(); },
       [](Spooling& s) { write_file(s.c.outgoing_dir() + "/" + std::string(32, 'a') + ".json", "{}"); },
       "MAIL_TRANSFER_SOURCE_FILESET_CHANGED"},
      {"the session file rewritten, same size", [](Spooling& s) { s.write_outgoing_fixed(); },
       [](Spooling& s) { write_file(s.c.outgoing_dir() + "/.outgoing-session-v1", std::string(32, '8')); },
       "MAIL_TRANSFER_SOURCE_CHANGED"},
      {"the native principal removed", [](Spooling& s) { s.c.write_native_store(native_drafts(1)); },
       [](Spooling& s) { ::unlink((s.c.native_dir() + "/.legacy-principal-v1").c_str()); },
       "MAIL_TRANSFER_SOURCE_CHANGED"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Spooling s;
    s.c.capture();
    k.arrange(s);
    mail_transfer::SpoolHooks hooks;
    // At "written" the payloads are in place and the manifest is not, so this is the last moment
    // at which a change can still keep the spool unfinished.
    hooks.at_point = [&](std::string_view point) {
      if (point == "written") k.change(s);
    };
    EXPECT_EQ(code_of(s.write(hooks)), k.code);
    // The manifest is what completes a spool: the reader refuses a folder without one, so payloads
    // left behind can't be taken for a finished transfer.
    EXPECT_FALSE(exists(s.spool + "/" + format::kManifestName));
  }
  // The free root given must be the one the roots were resolved for.
  Spooling s;
  s.c.capture();
  auto roots = s.c.roots();
  ASSERT_TRUE(roots.ok());
  // Ends in the same application folder, so the two paths differ only in what comes before it.
  roots->free_root = s.c.home + "/other/" + velko_norvi::channel_ids::kFreeAppId;
  // Called directly because Spooling::write resolves the roots itself, and they would then always
  // agree with the free root.
  EXPECT_EQ(code_of(mail_transfer::write_spool(s.c.free_root, *s.c.free_owner, *roots, s.spool, s.c.guards())),
            "MAIL_TRANSFER_SOURCE_JOB_BINDING");
}

TEST_F(SpoolTest, ReaderRefusesEveryTamperedSpool) {
  c.capture();
  c.write_state_store(tarve_rows(2));
  // Gives the spool a VERIFIED journal without records beside the state drafts. One case below
  // turns that proof into an ABSENT one.
  write_outgoing_fixed();
  auto summary = write();
  ASSERT_TRUE(summary.ok()) << code_of(summary);
  const std::string manifest_path = spool + "/" + format::kManifestName;
  const std::string manifest_bytes = slurp(manifest_path);
  const format::Manifest manifest = *format::parse_manifest(manifest_bytes);
  const std::string item_path = spool + "/" + manifest.items[0].filename;
  const std::string item_bytes = slurp(item_path);

  // Each tamper returns the digest to expect; the spool is restored after every case.
  struct Case {
    const char* what;
    std::function<std::string()> tamper;
    const char* code;
  } cases[] = {
      {"manifest re-encoded", [&] {
         // The same JSON value with other white space. The digest is taken over the bytes, so
         // equal content isn't enough.
         write_file(manifest_path, Json::parse(manifest_bytes).dump(1));
         return summary->manifest_sha256;
       }, "MAIL_TRANSFER_MANIFEST_CHANGED"},
      {"a stray file", [&] {
         // A leftover of this form is passed over in the journal, but a spool must hold exactly
         // the files its manifest names.
         write_file(spool + "/.tmp-" + std::string(32, '1'), "");
         return summary->manifest_sha256;
       }, "MAIL_TRANSFER_SPOOL_FILESET"},
      {"one item byte", [&] {
         std::string b = item_bytes;
         // Flips one bit and keeps the size, so a comparison of lengths alone wouldn't notice it.
         b[b.size() - 3] ^= 1;
         write_file(item_path, b);
         return summary->manifest_sha256;
       }, "MAIL_TRANSFER_ITEM_CHANGED"},
      {"an item missing", [&] {
         ::unlink(item_path.c_str());
         return summary->manifest_sha256;
       }, "MAIL_TRANSFER_ITEM_MISSING"},
      {"manifest missing", [&] {
         ::unlink(manifest_path.c_str());
         return summary->manifest_sha256;
       }, "MAIL_TRANSFER_MANIFEST_MISSING"},
      {"digest not hex", [&] { return std::string(64, 'X'); }, "MAIL_TRANSFER_SPOOL_BINDING"},
      {"a source binding of another device", [&] {
         // This case and those below encode the altered manifest again and return its new digest.
         // The digest check then passes, and the refusal has to come from the manifest's content.
         format::Manifest m = manifest;
         m.source_binding["tarve_owner_sha256"] = std::string(64, 'e');
         const std::string bytes = *format::encode_manifest(m);
         write_file(manifest_path, bytes);
         return mail_transfer::sha256_hex(bytes);
       }, "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"source bytes", [&] {
         format::Manifest m = manifest;
         // The total must agree with the sizes recorded in the proofs, which stay as they were.
         m.source_bytes += 1;
         const std::string bytes = *format::encode_manifest(m);
         write_file(manifest_path, bytes);
         return mail_transfer::sha256_hex(bytes);
       }, "MAIL_TRANSFER_SOURCE_PROOF"},
      {"payload bytes one too many", [&] {
         format::Manifest m = manifest;
         // The total must equal the sum of the items' sizes; even one byte more is refused, with
         // the code for limits.
         m.payload_bytes += 1;
         const std::string bytes = *format::encode_manifest(m);
         write_file(manifest_path, bytes);
         return mail_transfer::sha256_hex(bytes);
       }, "MAIL_TRANSFER_ITEM_LIMIT"},
      {"an item whose data names another variant", [&] {
         // A valid native draft's object in the place of the first TARVE_REPLY item, renamed to match.
         const Json object = format::build_recovered_mail_data("NATIVE_GMAIL_REPLY", transfer_test::native_draft(1));
         // The digest, size, total, id and file name are brought into line with the new bytes
         // below. What remains wrong is that the item says TARVE_REPLY and its data says
         // NATIVE_GMAIL_REPLY.
         const std::string bytes = *format::encode_value(object);
         format::Manifest m = manifest;
         format::Item& item = m.items[0];
         item.payload_sha256 = mail_transfer::sha256_hex(bytes);
         item.bytes = bytes.size();
         // Takes the old item out of the total and puts the new one in: with a total of 1000,
         // replacing 300 bytes by 420 gives 1120.
         m.payload_bytes = m.payload_bytes - manifest.items[0].bytes + bytes.size();
         // The id is derived from the payload's digest among other things, and the file name from
         // the id, so both must be worked out again, in this order.
         item.recovery_id = *format::recovery_id_of(m.job_id, m.source_cut_sha256, item.variant, item.origin_key,
                                                    item.payload_sha256);
         item.filename = *format::payload_file_name(item.recovery_id);
         ::unlink(item_path.c_str());
         write_file(spool + "/" + item.filename, bytes);
         const std::string manifest_text = *format::encode_manifest(m);
         write_file(manifest_path, manifest_text);
         return mail_transfer::sha256_hex(manifest_text);
       }, "MAIL_TRANSFER_ITEM_BINDING"},
      {"an outgoing item under an ABSENT proof", [&] {
         format::Manifest m = manifest;
         m.proofs[2] = {"OUTGOING_AUTHORED", "ABSENT", {}};
         // The source cut is computed from the proofs, so it has to follow the changed one.
         // source_bytes can stay, as the journal's fixed files never counted towards it.
         m.source_cut_sha256 = *format::source_cut_sha256(m.proofs);
         format::Item item = m.items[0];
         item.variant = "OUTGOING_AUTHORED";
         item.origin_key = "[\"" + std::string(32, 'a') + "\"]";
         item.source_state = "SENT";
         m.items = {item};
         m.payload_bytes = item.bytes;
         const std::string bytes = *format::encode_manifest(m);
         write_file(manifest_path, bytes);
         return mail_transfer::sha256_hex(bytes);
       }, "MAIL_TRANSFER_ITEM_SHAPE"},
      {"51 TARVE_REPLY items", [&] {
         format::Manifest m = manifest;
         m.items.clear();
         m.payload_bytes = 0;
         for (int i = 0; i < 51; ++i) {
           // The 51 items agree with their ids, names and total (510 bytes), but no payload files
           // are written for them. The limit on their number is reported before any file is found
           // missing.
           format::Item item{"", "", "TARVE_REPLY", *format::origin_key_of("TARVE_REPLY", transfer_test::tarve_row(i)),
                             std::string(64, 'd'), 10, "UNSENT"};
           item.recovery_id = *format::recovery_id_of(m.job_id, m.source_cut_sha256, item.variant, item.origin_key,
                                                      item.payload_sha256);
           item.filename = *format::payload_file_name(item.recovery_id);
           m.items.push_back(item);
           m.payload_bytes += 10;
         }
         const std::string bytes = *format::encode_manifest(m);
         write_file(manifest_path, bytes);
         return mail_transfer::sha256_hex(bytes);
       }, "MAIL_TRANSFER_ITEM_LIMIT"},
  };
  // Every file but the lock as written, to put the spool back after each case.
  std::map<std::string, std::string> files;
  for (const std::string& name : names_in(spool)) {
    // The lock stays in place throughout, so it is neither saved here nor deleted below.
    if (name != ".outgoing.lock") files[name] = slurp(spool + "/" + name);
  }
  const auto free_before = tree_record(c.free_root);
  for (const auto& k : cases) {
    const std::string digest = k.tamper();
    EXPECT_EQ(code_of(read(digest)), k.code) << k.what;
    // Empties the folder but keeps the folder itself. Writing the saved files back wouldn't be
    // enough, since some cases add or rename files and those would spoil the next case.
    ASSERT_EQ(std::system(("find '" + spool + "' -mindepth 1 ! -name .outgoing.lock -delete").c_str()), 0);
    for (const auto& [name, bytes] : files) write_file(spool + "/" + name, bytes);
    // Shows that the spool is whole again. An ASSERT, because the cases after a failed restore
    // would be refused for the wrong reason.
    ASSERT_EQ(code_of(read(summary->manifest_sha256)), "OK") << "after " << k.what;
  }
  EXPECT_EQ(tree_record(c.free_root), free_before);
  // A ".." anywhere in the path is refused before anything is opened.
  auto roots = c.roots();
  EXPECT_EQ(code_of(mail_transfer::read_spool(spool_parent + "/../missing/mail", summary->manifest_sha256, *roots)),
            "MAIL_TRANSFER_SPOOL_BINDING");
}

namespace {

// Mounts a tmpfs of `size` bytes (mode 0700) on an existing folder. Only in a mount namespace of the test's own,
// apart from its parent's (ctest runs these cases under unshare -m as root): never in the machine's.
bool mount_small_tmpfs(const std::string& dir, const std::string& size) {
  // False here or after a failed mount tells the caller that the rig is missing, not that the
  // tested code failed.
  if (!test_support::in_own_mount_namespace()) return false;
  // The mounted root hides the mode of the folder beneath, and a tmpfs is open to others unless
  // told otherwise. A private root must be 0700, so the mode is given with the mount.
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
}

}  // namespace

TEST(SpoolSpace, EstimateOnFourKibFragments) {
  test_support::TempDir t;
  const std::string dir = t / "small";
  make_private_dir(dir);
  if (!mount_small_tmpfs(dir, "1m")) NORVI_RIG_MISSING("needs root in a mount namespace of its own");
  auto root = gmail_outgoing::journal::open_private_root(dir);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*mail_transfer::estimate_space(*root, std::vector<format::Item>{}, 1000), 69536u);
  format::Item one;
  one.bytes = 1;
  // A single byte adds 40960, which is ten fragments of 4096 bytes: an item costs whole fragments
  // however small it is.
  EXPECT_EQ(*mail_transfer::estimate_space(*root, std::vector<format::Item>{one}, 1000), 69536u + 40960u);
  // The overload that takes pointers must give the same figure as the one that takes the items
  // themselves.
  EXPECT_EQ(*mail_transfer::estimate_space(*root, std::vector<const format::Item*>{&one}, 1000), 69536u + 40960u);
  // The number is 2 to the power 62. An estimate that large must end in an error and not in a
  // figure, through either overload.
  EXPECT_EQ(code_of(mail_transfer::estimate_space(*root, std::vector<const format::Item*>{}, 4611686018427387904ULL)),
            "MAIL_TRANSFER_BUDGET");
  EXPECT_EQ(code_of(mail_transfer::estimate_space(*root, std::vector<format::Item>{}, 4611686018427387904ULL)),
            "MAIL_TRANSFER_BUDGET");
  // The empty file system has 1 MiB, 1048576 bytes. A need of exactly that passes, and one byte
  // more is refused.
  EXPECT_EQ(code_of(mail_transfer::check_free_space(*root, 1048576)), "OK");
  EXPECT_EQ(code_of(mail_transfer::check_free_space(*root, 1048577)), "MAIL_TRANSFER_INSUFFICIENT_SPACE");
  // The refusal's figures are values beside its code: the room the rest needs (never less than the check's own
  // need) and the room there was. An adapter that prefixes a code keeps them.
  for (const auto& [need, told, needed] : {std::tuple{1048577u, 2000000u, 2000000u}, {1048577u, 0u, 1048577u}}) {
    const norvi::Status refused = mail_transfer::check_free_space(*root, need, told);
    ASSERT_TRUE(refused.no_room().has_value());
    EXPECT_TRUE(refused.no_room()->measured);
    // The larger of the two figures is reported: a need of 1048577 with 2000000 told gives
    // 2000000, and with 0 told it gives 1048577.
    EXPECT_EQ(refused.no_room()->needed, needed);
    EXPECT_EQ(refused.no_room()->available, 1048576u);
  }
  const norvi::Status kept = mail_transfer::prefixed(norvi::Status::Error("X").with_no_room(norvi::NoRoom{true, 5, 3}));
  ASSERT_TRUE(kept.no_room().has_value());
  EXPECT_EQ(kept.no_room()->needed, 5u);
  // A check that passes carries no figures, so their presence marks a refusal.
  EXPECT_FALSE(mail_transfer::check_free_space(*root, 1048576).no_room().has_value());
}

TEST(SpoolSpace, TheLiteRootMustHaveRoomToo) {
  for (const char* size : {"64k", "1m"}) {
    SCOPED_TRACE(size);
    Spooling s;
    // The lite root on a small file system of its own; the spool's parent stays on the large one.
    const std::string device = slurp(s.c.lite_root + "/device.json");
    if (!mount_small_tmpfs(s.c.lite_root, size)) NORVI_RIG_MISSING("needs root in a mount namespace of its own");
    write_file(s.c.lite_root + "/device.json", device);
    s.c.capture();
    s.c.write_state_store(tarve_rows(1));
    // The default spool can't be used here: its parent was made in the lite root before the mount
    // and is now hidden. This place lies outside the small file system, so a lack of space can
    // come from the lite root alone.
    const std::string spool = s.c.home + "/spool-parent/mail";
    make_private_dir(s.c.home + "/spool-parent");
    const auto before = tree_record(s.c.free_root);
    auto written = s.write({}, spool);
    // The same single draft is refused with 64 KiB in the lite root and written with 1 MiB,
    // although the spool itself goes elsewhere.
    EXPECT_EQ(code_of(written), std::string(size) == "64k" ? "MAIL_TRANSFER_INSUFFICIENT_SPACE" : "OK");
    // The folder exists exactly when the write succeeded, so the lack of room is found before the
    // spool is made.
    EXPECT_EQ(exists(spool), written.ok());
    EXPECT_EQ(tree_record(s.c.free_root), before);
    ::umount2(s.c.lite_root.c_str(), MNT_DETACH);
  }
}
