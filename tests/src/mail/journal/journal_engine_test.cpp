/*
 * Runs the journal engine against real files in a temporary Gmail setup folder and checks both the
 * code it answers and the bytes, modes and names it leaves on disk. A test opens a journal for an
 * owner text, prepares an operation to get its id, preview digest and token, then confirms, reads,
 * resumes or abandons it. Records are also seeded or altered directly on disk, behind the engine.
 * Time is passed in as a number and authority comes from the fixture's counting fake, so expiry
 * and withdrawal need no waiting. Opening a folder again stands for a new run and replaces the
 * session of the earlier one.
 */
#include "mail/journal/journal_engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/src/mail/journal/journal_engine_fixture.hpp"
#include "tests/support/flock_holder.hpp"

namespace {

using namespace engine_test;
using test_support::mode_of;
using test_support::names_in;
using test_support::slurp;

// Every file of a folder with its bytes.
std::map<std::string, std::string> contents_of(const std::string& folder) {
  // An ordered map makes two snapshots compare equal whatever order the names were listed in.
  // Comparing them catches a file added, removed or rewritten, but not a changed mode.
  std::map<std::string, std::string> out;
  for (const std::string& name : names_in(folder)) out[name] = slurp(folder + "/" + name);
  return out;
}

// Gives a token that differs in its last place only: one ending in 7 ends in 0, one ending in 0
// ends in 1. Length and alphabet stay right, so the token gets past the format check and fails on
// its value. The token must not be empty, since back() needs a character.
std::string last_digit_changed(std::string token) {
  token.back() = token.back() == '0' ? '1' : '0';
  return token;
}

}  // namespace

TEST_F(EngineTest, OpeningBindsTheOwnerAndTakesTheSessionOver) {
  core::OpenJournal first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(journal_path), 0700u);
  // SHA-256 of "NORVI_OUTGOING_OWNER_V1|owner-a", computed by python's hashlib.
  EXPECT_EQ(slurp(journal_path + "/.outgoing-owner-v1"),
            "e112857235ff96d29cc41b0f588fca48e39d4aefbc0a7de4483d516a7e00b405");
  EXPECT_EQ(mode_of(journal_path + "/.outgoing-owner-v1"), 0600u);
  const std::string session = slurp(journal_path + "/.outgoing-session-v1");
  EXPECT_TRUE(types::is_lower_hex(session, 32)) << session;
  // The session on disk and the one the journal object holds must agree here; the second open
  // below breaks that agreement for the first object.
  EXPECT_EQ(session, first->session_id());

  // Prepared before the takeover, so that there is a record and a token of the earlier session to
  // look at afterwards.
  auto prepared = prepare(*first);
  ASSERT_TRUE(prepared.ok()) << code_of(prepared);
  core::OpenJournal second = open();  // another run of the application
  ASSERT_TRUE(second);
  EXPECT_NE(slurp(journal_path + "/.outgoing-session-v1"), session);
  // The first object is still alive but its session is no longer the one in the folder, so it
  // can't prepare any more. The record it wrote earlier stays PREPARED.
  EXPECT_EQ(code_of(prepare(*first)), "ENGINE_SESSION_REPLACED");
  EXPECT_EQ(stored(prepared->operation_id).state, DeliveryState::PREPARED);
  // The earlier run's token died with its session and key.
  EXPECT_EQ(code_of(core::confirm_operation(*second, prepared->operation_id, prepared->preview_sha256,
                                            prepared->confirm_token, binding(), kNow, authority)),
            "CONFIRMATION_BINDING_OR_EXPIRY");
}

TEST_F(EngineTest, AnotherOwnerIsRefusedForTheWholeRunAndNothingChanges) {
  ASSERT_TRUE(open("owner-a"));
  // Taken after the first owner's open, so the refused open must leave the owner and session files
  // byte for byte as they were.
  const auto before = contents_of(journal_path);
  auto setup = gmail_oauth::GmailSetup::create(setup_folder, std::string("owner-b"));
  const std::string changed = "TRANSMIT_OUTGOING_JOURNAL_OWNER_CHANGED";
  EXPECT_EQ(code_of(gmail_outgoing::outgoing_journal(*setup)), changed);
  EXPECT_EQ(contents_of(journal_path), before);
  // The cell keeps the first outcome: even with the owner file gone, the run does not open again.
  ASSERT_EQ(::unlink((journal_path + "/.outgoing-owner-v1").c_str()), 0);
  EXPECT_EQ(code_of(gmail_outgoing::outgoing_journal(*setup)), changed);

  auto without_owner = gmail_oauth::GmailSetup::create(setup_folder, std::nullopt);
  // Asked twice, because a setup without an owner text must get the same refusal on a repeated
  // request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(code_of(gmail_outgoing::outgoing_journal(*without_owner)), "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED");
  }
}

// Unlike the test before, where only the owner file goes and the refusal stays, here the whole
// journal folder is moved away, and the same setup object then opens a new one.
TEST_F(EngineTest, AnotherOwnersJournalSetAsideByTheToldCommandIsOpenedAnewByTheNextRequest) {
  ASSERT_TRUE(open("owner-a"));
  auto setup = gmail_oauth::GmailSetup::create(setup_folder, std::string("owner-b"));
  auto refused = gmail_outgoing::outgoing_journal(*setup);
  EXPECT_EQ(code_of(refused), "TRANSMIT_OUTGOING_JOURNAL_OWNER_CHANGED");
  ASSERT_TRUE(refused.status().about().has_value());
  // The refusal carries the path to move aside. For a change of owner that is the journal folder,
  // not the owner file in it.
  EXPECT_EQ(refused.status().about()->path, journal_path);
  // The folder set aside as it is, what it holds kept there: the next request makes the journal anew, this owner's.
  const auto held = contents_of(journal_path);
  ASSERT_EQ(::rename(journal_path.c_str(), (journal_path + ".aside").c_str()), 0);
  auto opened = gmail_outgoing::outgoing_journal(*setup);
  ASSERT_TRUE(opened.ok()) << code_of(opened);
  EXPECT_EQ(slurp(journal_path + "/.outgoing-owner-v1"), (*opened)->owner_binding());
  EXPECT_EQ(contents_of(journal_path + ".aside"), held);
  EXPECT_EQ((*gmail_outgoing::outgoing_journal(*setup)).get(), opened->get());  // kept from now on
}

TEST_F(EngineTest, ASessionFileThatHoldsNoSessionIsToldByItsPath) {
  ASSERT_TRUE(open("owner-a"));
  const std::string session = journal_path + "/.outgoing-session-v1";
  test_support::write_file(session, "a file of someone's\n");
  // The mode is set to 0600, the mode a private file should have, so that the content is what gets
  // refused: 20 bytes of text where 32 lower-case hex digits belong.
  ASSERT_EQ(::chmod(session.c_str(), 0600), 0);
  auto setup = gmail_oauth::GmailSetup::create(setup_folder, std::string("owner-a"));
  auto refused = gmail_outgoing::outgoing_journal(*setup);
  EXPECT_EQ(code_of(refused), "TRANSMIT_OUTGOING_JOURNAL_SESSION_CUSTODY");
  ASSERT_TRUE(refused.status().about().has_value());
  EXPECT_EQ(refused.status().about()->path, session);
  ASSERT_TRUE(refused.status().entry().has_value());
  EXPECT_EQ(refused.status().entry()->kind, "damaged");
  // The refusal must not overwrite the file, since its bytes may belong to someone. Only after the
  // rename does the same setup write a new session at that path.
  EXPECT_EQ(slurp(session), "a file of someone's\n");
  ASSERT_EQ(::rename(session.c_str(), (session + ".aside").c_str()), 0);
  auto opened = gmail_outgoing::outgoing_journal(*setup);
  ASSERT_TRUE(opened.ok()) << code_of(opened);
  EXPECT_EQ(slurp(session), (*opened)->session_id());
}

TEST_F(EngineTest, OwnerTextsAndFolderModesAreChecked) {
  struct Row {
    const char* what;
    std::string owner;
    const char* code;
  } rows[] = {
      {"512 characters", std::string(512, 'o'), "OK"},
      {"513 characters", std::string(513, 'o'), "TRANSMIT_OUTGOING_INVALID_NATIVE_OWNER"},
      {"empty", "", "TRANSMIT_OUTGOING_INVALID_NATIVE_OWNER"},
      {"a tab", "owner\ta", "TRANSMIT_OUTGOING_INVALID_NATIVE_OWNER"},
  };
  // The owner file is removed after each row because the row that passes binds the journal to its
  // 512-character owner. Left there, it would make the later open for owner-a fail on the owner
  // instead of on the folder mode.
  for (const Row& r : rows) {
    EXPECT_EQ(code_of(gmail_outgoing::transmit_outgoing_storage_init(setup_folder, r.owner)), r.code) << r.what;
    ::unlink((journal_path + "/.outgoing-owner-v1").c_str());
  }
  // The folder exists by now because the first row opened it. Group access is enough for a
  // refusal.
  ASSERT_EQ(::chmod(journal_path.c_str(), 0750), 0);
  EXPECT_EQ(code_of(gmail_outgoing::transmit_outgoing_storage_init(setup_folder, std::string("owner-a"))),
            "Your Gmail setup folder must be private to your account.");
  // The open refuses a folder that is too open and leaves its mode as found; it does not tighten
  // it to 0700.
  EXPECT_EQ(mode_of(journal_path), 0750u);
}

TEST_F(EngineTest, AJournalFoundBusyIsOpenedByTheNextRequest) {
  // The folder is made by hand so that there is something to lock before the journal has ever been
  // opened.
  ASSERT_EQ(::mkdir(journal_path.c_str(), 0700), 0);
  auto setup = gmail_oauth::GmailSetup::create(setup_folder, std::string("owner-a"));
  {
    // The lock lasts for this block only. The request after it uses the same setup, which shows
    // that a busy outcome is not kept, while a change of owner is.
    test_support::FlockHolder holder(journal_path, 30);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(code_of(gmail_outgoing::outgoing_journal(*setup)), "TRANSMIT_OUTGOING_JOURNAL_BUSY");
  }
  auto opened = gmail_outgoing::outgoing_journal(*setup);
  ASSERT_TRUE(opened.ok()) << code_of(opened);
  EXPECT_EQ((*gmail_outgoing::outgoing_journal(*setup)).get(), opened->get());  // kept from now on
}

TEST_F(EngineTest, AFileTheOwnerSetsAsideByTheToldCommandIsOpenedAgainByTheNextRequest) {
  ASSERT_TRUE(open("owner-a"));
  // A folder where the session file belongs: the refusal names it, and the command moves it aside.
  const std::string session = journal_path + "/.outgoing-session-v1";
  ASSERT_EQ(::unlink(session.c_str()), 0);
  // A folder can't be read or replaced as a session file, so the open has to stop and name the
  // path.
  ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
  auto setup = gmail_oauth::GmailSetup::create(setup_folder, std::string("owner-a"));
  auto refused = gmail_outgoing::outgoing_journal(*setup);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.status().about().has_value()) << code_of(refused);
  EXPECT_EQ(refused.status().about()->path, session);
  ASSERT_EQ(::rename(session.c_str(), (session + ".aside").c_str()), 0);
  auto opened = gmail_outgoing::outgoing_journal(*setup);
  ASSERT_TRUE(opened.ok()) << code_of(opened);
  EXPECT_TRUE(types::is_lower_hex(slurp(session), 32));
}

TEST_F(EngineTest, OpeningSettlesWhatTheLastRunLeft) {
  core::OpenJournal journal = open();
  const std::string binding_text = journal->owner_binding();
  // The three records are written straight into the folder, bound to this journal's owner, so the
  // next open finds them as a previous run would have left them.
  const std::string sending = seed_record(journal_path, binding_text, 1, DeliveryState::SENDING, 500);
  const std::string prepared = seed_record(journal_path, binding_text, 2, DeliveryState::PREPARED, 500);
  const std::string sent = seed_record(journal_path, binding_text, 3, DeliveryState::SENT, 500);
  const std::string prepared_bytes = slurp(record_path(prepared));
  const std::string sent_bytes = slurp(record_path(sent));
  // A terminal record stored with white space is re-committed in its canonical form.
  test_support::write_file(record_path(sent), norvi::parse_strict(sent_bytes)->dump(2));
  // A commit cut short with its run left its temporary: the open removes it.
  const std::string leftover = journal_path + "/.tmp-0123456789abcdef0123456789abcdef";
  test_support::write_file(leftover, "half a record");
  // The new journal is opened while the old object is still held, since the assignment drops the
  // old one only afterwards.
  journal = open();
  ASSERT_TRUE(journal);
  EXPECT_EQ(::access(leftover.c_str(), F_OK), -1);
  core::Record interrupted = stored(sending);
  // A run that ended while SENDING can't tell whether the message went out, so the record becomes
  // UNKNOWN with a reason, not SENT and not PREPARED again. No provider id is made up for it.
  EXPECT_EQ(interrupted.state, DeliveryState::UNKNOWN);
  EXPECT_EQ(interrupted.reason, DeliveryReason::INTERRUPTED);
  EXPECT_FALSE(interrupted.provider_message_id.has_value());
  EXPECT_EQ(slurp(record_path(prepared)), prepared_bytes);
  // The indented copy is gone: the file is back to the exact bytes the serializer gave for the
  // same record.
  EXPECT_EQ(slurp(record_path(sent)), sent_bytes);

  // A record that fails its check stops the open, and the journal stays unopened.
  test_support::write_file(record_path(sent), "{}");
  // The storage function is called directly because the fixture's open() reports a test failure
  // whenever the open is refused.
  EXPECT_EQ(code_of(gmail_outgoing::transmit_outgoing_storage_init(setup_folder, std::string("owner-a"))),
            "TRANSMIT_OUTGOING_JOURNAL_RECORD_INVALID");
}

TEST_F(EngineTest, PrepareAndConfirmRefuseWhatTheyCannotBind) {
  core::OpenJournal journal = open();
  struct PrepareRow {
    const char* what;
    std::uint64_t now, expiry;
    std::string scope;
    const char* code;
  } prepares[] = {
      {"expiry 0", kNow, 0, "scope-1", "INVALID_CONFIRMATION_SCOPE"},
      {"expiry 301", kNow, 301, "scope-1", "INVALID_CONFIRMATION_SCOPE"},
      {"scope with a dot", kNow, 300, "scope.1", "INVALID_CONFIRMATION_SCOPE"},
      {"scope of 129", kNow, 300, std::string(129, 's'), "INVALID_CONFIRMATION_SCOPE"},
      {"expiry past 64 bits", UINT64_MAX - 10, 300, "scope-1", "INVALID_EXPIRY"},
  };
  // The allowed expiry is 1 to 300 seconds. In the last row the expiry itself is allowed, but
  // UINT64_MAX - 10 + 300 would wrap round to 289, so the sum is refused instead of giving a time
  // long past.
  for (const PrepareRow& r : prepares) {
    EXPECT_EQ(code_of(prepare(*journal, compose(), std::nullopt, {}, r.now, r.expiry, r.scope)), r.code) << r.what;
  }
  EXPECT_EQ(names_in(journal_path).size(), 3u);  // nothing written: lock, owner and session files

  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok()) << code_of(p);
  // The confirmation window includes created_at and excludes expires_at. With kNow at 1000000 it
  // ends at 1000300: the rows below pass at 1000299 and are refused at 1000300 and at 999999.
  EXPECT_EQ(p->expires_at, kNow + 300);
  EXPECT_EQ(*core::verify_prepared(*journal, *p, binding(), kNow, authority), p->confirm_token);
  std::string upper = p->confirm_token;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  core::ConfirmationBinding other_scope = binding();
  other_scope.scope = "scope-2";
  core::ConfirmationBinding other_account = binding();
  // Only the connection time differs, by one. The same address connected anew is another binding,
  // so an earlier confirmation does not carry over.
  other_account.account.connected_at += 1;
  struct ConfirmRow {
    const char* what;
    std::string operation_id, token;
    std::uint64_t now;
    core::ConfirmationBinding binding;
    const char* code;
  } confirms[] = {
      {"the owner's confirmation", p->operation_id, p->confirm_token, kNow + 299, binding(), "OK"},
      {"at expires_at", p->operation_id, p->confirm_token, kNow + 300, binding(), "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"before created_at", p->operation_id, p->confirm_token, kNow - 1, binding(), "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"another scope", p->operation_id, p->confirm_token, kNow, other_scope, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"another connection", p->operation_id, p->confirm_token, kNow, other_account,
       "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"a context for a compose", p->operation_id, p->confirm_token, kNow, binding(context()),
       "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"upper-case token", p->operation_id, upper, kNow, binding(), "INVALID_CONFIRMATION_FORMAT"},
      {"last digit changed", p->operation_id, last_digit_changed(p->confirm_token), kNow, binding(),
       "INVALID_CONFIRMATION_TOKEN"},
      {"unknown operation", std::string(32, 'f'), p->confirm_token, kNow, binding(), "OPERATION_NOT_FOUND"},
      {"malformed operation id", "F" + std::string(31, 'f'), p->confirm_token, kNow, binding(),
       "INVALID_OPERATION_ID"},
  };
  // All rows use the one prepared operation, and the row that passes comes first. The code tells
  // which check refused: a malformed token or id is told apart from a well-formed one that doesn't
  // match.
  for (const ConfirmRow& r : confirms) {
    EXPECT_EQ(code_of(core::confirm_operation(*journal, r.operation_id, p->preview_sha256, r.token, r.binding, r.now,
                                              authority)),
              r.code)
        << r.what;
  }
  // This digest has the right length and alphabet but isn't the preview's, so it is refused as a
  // binding and not as a format.
  EXPECT_EQ(code_of(core::confirm_operation(*journal, p->operation_id, std::string(64, 'a'), p->confirm_token,
                                            binding(), kNow, authority)),
            "CONFIRMATION_BINDING_OR_EXPIRY");
}

// The read-back after a prepare answers the record just written only while the file holds exactly its bytes: any
// other bytes found there are parsed and checked as every read does.
TEST_F(EngineTest, TheReadBackAfterAPrepareSeesAChangedRecord) {
  core::OpenJournal journal = open();
  const struct {
    const char* what;
    std::string from, to;
    const char* code;
  } changes[] = {
      {"another window", "\"window\":\"scope-1\"", "\"window\":\"scope-2\"", "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"another message", "Subject: ", "Subject:  ", "CORRUPT_FROZEN_MESSAGE"},
      {"the same record written otherwise", "\"schema\"", "\"schema\" ", "OK"},
  };
  // Each change gets an operation of its own, so the engine has just written the record whose file
  // is then replaced.
  for (const auto& c : changes) {
    auto p = prepare(*journal);
    ASSERT_TRUE(p.ok()) << code_of(p);
    const std::string file = journal_path + "/" + p->operation_id + ".json";
    std::string bytes = slurp(file);
    const std::size_t at = bytes.find(c.from);
    // Without this check a missing text would make replace() throw out_of_range on npos.
    ASSERT_NE(at, std::string::npos) << c.what;
    bytes.replace(at, c.from.size(), c.to);
    test_support::write_file(journal_path + "/changed", bytes);
    // The rename swaps the whole file in one step and uses up the helper file, so no stray name
    // stays in the journal folder.
    ASSERT_EQ(::rename((journal_path + "/changed").c_str(), file.c_str()), 0);
    // An extra space in the subject still parses, but the frozen message no longer checks out. A
    // space between a key and its colon means nothing in JSON, so that record reads the same
    // although its bytes differ.
    EXPECT_EQ(code_of(core::verify_prepared(*journal, *p, binding(), kNow, authority)), c.code) << c.what;
  }
}

// A write right after a prepare expects the digest its read of the record gives: that of the bytes the prepare wrote,
// or, when other bytes stand there meanwhile, that of those bytes, read in full.
TEST_F(EngineTest, AnAbandonRightAfterAPrepareCommitsAgainstTheBytesWritten) {
  core::OpenJournal journal = open();
  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok()) << code_of(p);
  auto abandoned = core::abandon_operation(*journal, p->operation_id, account(), authority);
  ASSERT_TRUE(abandoned.ok()) << code_of(abandoned);
  EXPECT_EQ(stored(p->operation_id).state, DeliveryState::ABANDONED);

  auto q = prepare(*journal);
  ASSERT_TRUE(q.ok()) << code_of(q);
  const std::string file = journal_path + "/" + q->operation_id + ".json";
  std::string bytes = slurp(file);
  // The 8 characters replaced are the word schema with its two quotes. The added space changes the
  // file's digest but not the record, so an abandon still expecting the digest of the prepared
  // bytes would not match.
  bytes.replace(bytes.find("\"schema\""), 8, "\"schema\" ");
  test_support::write_file(journal_path + "/changed", bytes);
  ASSERT_EQ(::rename((journal_path + "/changed").c_str(), file.c_str()), 0);
  abandoned = core::abandon_operation(*journal, q->operation_id, account(), authority);
  ASSERT_TRUE(abandoned.ok()) << code_of(abandoned);
  EXPECT_EQ(stored(q->operation_id).state, DeliveryState::ABANDONED);
}

TEST_F(EngineTest, AuthorityWithdrawnBeforeOrAfterThePrepareWrite) {
  core::OpenJournal journal = open();
  authority.live_fail_at = 1;
  EXPECT_EQ(code_of(prepare(*journal)), "LIVE_AUTHORITY_WITHDRAWN");
  EXPECT_EQ(names_in(journal_path).size(), 3u);
  // Check 1 precedes the commit, 2 to 4 are the commit's guard; the 5th, after the write, fails.
  authority.live_calls = 0;
  // The fake fails from its Nth call on and never resets its own count, which is why the count is
  // set back to zero before a new N is chosen.
  authority.live_fail_at = 5;
  EXPECT_EQ(code_of(prepare(*journal)), "LIVE_AUTHORITY_WITHDRAWN");
  // Three files of the journal itself and one record: the caller gets an error, yet the record
  // already written stays.
  ASSERT_EQ(names_in(journal_path).size(), 4u);
  for (const std::string& name : names_in(journal_path)) {
    // A record's name is 32 digits plus the 5 characters of .json, which makes 37; this picks it
    // out from the journal's own files.
    if (name.size() == 37) {
      EXPECT_EQ(stored(name.substr(0, 32)).state, DeliveryState::PREPARED);
    }
  }
}

TEST_F(EngineTest, ALimitOfRecordsArchivesSettledOnesAndNeverDrafts) {
  core::OpenJournal journal = open();
  const std::string owner = journal->owner_binding();
  // Seeded as files with numbers 0 to 1022, so that the next prepare is the one that reaches the
  // limit.
  for (unsigned i = 0; i < 1023; ++i) seed_record(journal_path, owner, i, DeliveryState::PREPARED, 100);
  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok()) << code_of(p);  // 1023 found: the 1024th is written
  EXPECT_EQ(code_of(prepare(*journal)), "JOURNAL_OPERATION_LIMIT");  // 1024 drafts: nothing can move
  // A refusal for lack of anything to move must not leave an empty archive folder behind.
  EXPECT_FALSE(test_support::exists(setup_folder + "/outgoing-archive-v1"));

  // 1024 records of which 300 settled: the 256 oldest settled move, bytes unchanged; drafts and UNKNOWN stay.
  for (unsigned i = 0; i < 1023; ++i) ::unlink(record_path(operation_id_of(i)).c_str());
  ::unlink(record_path(p->operation_id).c_str());
  std::map<std::string, std::string> settled;
  // This gives 150 SENT, 150 ABANDONED, 100 UNKNOWN and 624 PREPARED. The earlier records had to
  // go first, or the prepared one would have been the 1025th.
  for (unsigned i = 0; i < 1024; ++i) {
    const DeliveryState state = i < 150 ? DeliveryState::SENT
                                : i < 300 ? DeliveryState::ABANDONED
                                : i < 400 ? DeliveryState::UNKNOWN
                                          : DeliveryState::PREPARED;
    // The settled ones in reverse age: the highest numbers are the oldest.
    const std::string id = seed_record(journal_path, owner, i, state, state == DeliveryState::PREPARED ? 1 : 1000 - i);
    // Number 299 is created at 701 and number 44 at 956, so 44 to 299 are the 256 oldest settled
    // ones. The UNKNOWN records (601 to 700) and the drafts (1) are older still, so choosing by
    // age alone would move the wrong ones.
    if (i < 300) settled[id] = slurp(record_path(id));
  }
  auto after = prepare(*journal);
  ASSERT_TRUE(after.ok()) << code_of(after);
  const std::string archive = setup_folder + "/outgoing-archive-v1";
  EXPECT_EQ(mode_of(archive), 0700u);
  const auto moved = contents_of(archive);
  ASSERT_EQ(moved.size(), 256u);
  for (const auto& [name, bytes] : moved) {
    const std::string id = name.substr(0, 32);
    ASSERT_TRUE(settled.count(id)) << name;
    EXPECT_EQ(bytes, settled[id]);
    EXPECT_FALSE(test_support::exists(record_path(id)));
    // Together with the lookup in settled, which holds numbers below 300 only, this leaves exactly
    // 256 possible ids for the 256 files moved.
    EXPECT_GE(std::stoul(id, nullptr, 16), 300u - 256u);  // the oldest: numbers 44 to 299
  }
  // 1024 less 256 leaves 768; then come the newly prepared record and the journal's lock, owner
  // and session files.
  EXPECT_EQ(names_in(journal_path).size(), 768u + 1 + 3);
}

TEST_F(EngineTest, AbandonAndResumeWorkOnAnyPreparedOperationOfTheAccount) {
  core::OpenJournal journal = open();
  types::DraftInput d = compose();
  d.blob_ids = {"b1"};
  auto p = prepare(*journal, d, std::nullopt, {blob("b1", "attached")});
  ASSERT_TRUE(p.ok()) << code_of(p);
  // Reopening replaces the session, so the token from the prepare is of no use now. Resume, read
  // and abandon take no token, which is why they still work.
  journal = open();  // an earlier run's operation, expired by now
  types::AccountData other_generation = account();
  other_generation.generation = std::string(64, '7');
  // The address is the same but the generation differs. Resume accepts that and binds the returned
  // attachments to the account passed in, not to the one that prepared them.
  auto blobs = core::resume_prepared_operation(*journal, p->operation_id, other_generation, authority);
  ASSERT_TRUE(blobs.ok()) << code_of(blobs);
  EXPECT_EQ((*blobs)[0].account_fingerprint, types::account_fingerprint(other_generation));
  EXPECT_EQ((*blobs)[0].bytes, "attached");
  auto draft = core::read_prepared_operation(*journal, p->operation_id, account(), authority);
  ASSERT_TRUE(draft.ok());
  EXPECT_FALSE(draft->source.has_value());
  EXPECT_TRUE(draft->requires_fresh_review);

  types::AccountData moved = account();
  moved.address = "other@example.com";
  // A different address is another identity and is refused, unlike a different generation. A
  // malformed generation gets a code of its own below.
  EXPECT_EQ(code_of(core::abandon_operation(*journal, p->operation_id, moved, authority)), "ACCOUNT_IDENTITY_CHANGED");
  types::AccountData broken = account();
  broken.generation = "G";
  EXPECT_EQ(code_of(core::abandon_operation(*journal, p->operation_id, broken, authority)), "INVALID_NATIVE_ACCOUNT");
  // The count is not reset here: with 1 as the limit, every owner check from now on fails, however
  // many came before. Zero turns the failure off again.
  authority.owner_fail_at = 1;
  EXPECT_EQ(code_of(core::abandon_operation(*journal, p->operation_id, account(), authority)),
            "OWNER_AUTHORITY_WITHDRAWN");
  authority.owner_fail_at = 0;
  // This passes only because the three refused attempts above left the record PREPARED.
  auto abandoned = core::abandon_operation(*journal, p->operation_id, account(), authority);
  ASSERT_TRUE(abandoned.ok()) << code_of(abandoned);
  EXPECT_EQ(abandoned->state, DeliveryState::ABANDONED);
  EXPECT_EQ(stored(p->operation_id).state, DeliveryState::ABANDONED);
  // Abandoning is final: a second abandon and a read both find an operation that is no longer
  // PREPARED.
  EXPECT_EQ(code_of(core::abandon_operation(*journal, p->operation_id, account(), authority)),
            "OPERATION_NOT_PREPARED");
  EXPECT_EQ(code_of(core::read_prepared_operation(*journal, p->operation_id, account(), authority)),
            "OPERATION_NOT_PREPARED");
}
