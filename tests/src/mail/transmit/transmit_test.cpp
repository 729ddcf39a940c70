// The Transmit window back end: the request shapes, the preview ids a read may be keyed by, and (over scripted
// read snapshots) the session, the mailbox view and the reply drafts.
#include "mail/transmit/transmit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/draft_store/transmit_store.hpp"
#include "tests/src/mail/draft_store/store_fixture.hpp"

namespace {

using norvi::Json;
using norvi::Status;
using store_test::code_of;
using store_test::make_draft;

// Any 64 hexadecimal digits will do where a request wants a digest. A run of one letter also keeps
// the expected values below easy to tell apart: 'a' here, 'e' for the read's generation, 'b' for a
// source revision.
const std::string kHex(64, 'a');
const std::string kMail = "mail-" + kHex;

// Each row is one request and whether parse_request takes it. Limits are tested from both sides
// where it matters: an account id of 128 characters passes and one of 129 is refused, offset
// 100000 passes and 100040 is refused. A change to a limit or to the permitted keys of an action
// should come with a changed row here.
TEST(TransmitRequest, ShapesAndFieldRules) {
  struct Case {
    const char* what;
    Json request;
    bool accepted;
  };
  // Upper-case digits, used in an accepted cursor and an accepted source revision, so the digest
  // check must not insist on lower case.
  const std::string upper(64, 'F');
  // An offset has to be an integer, a multiple of 40 and at most 100000. 100000 is 40 * 2500 and
  // passes. 100040 is 40 * 2501, so it fails on the limit alone, and 41 fails on the step alone.
  // 40.0 equals 40 in value but is a floating-point JSON number, so it is refused like the text
  // "40". A cursor replaces the offset: it needs its generation beside it and refuses even offset
  // 0.
  const std::vector<Case> cases = {
      {"a bare inbox", {{"action", "inbox"}}, true},
      {"inbox with an account, an offset and a folder",
       {{"action", "inbox"}, {"account_id", "gmail-1"}, {"offset", 80}, {"folder", "SENT"}}, true},
      {"inbox with a cursor and its generation",
       {{"action", "inbox"}, {"cursor", "cursor-" + upper}, {"generation", kHex}}, true},
      {"offset 0", {{"action", "inbox"}, {"offset", 0}}, true},
      {"offset 100000", {{"action", "inbox"}, {"offset", 100000}}, true},
      {"offset 100040", {{"action", "inbox"}, {"offset", 100040}}, false},
      {"offset 41", {{"action", "inbox"}, {"offset", 41}}, false},
      {"offset -40", {{"action", "inbox"}, {"offset", -40}}, false},
      {"offset 40.0", {{"action", "inbox"}, {"offset", 40.0}}, false},
      {"offset as text", {{"action", "inbox"}, {"offset", "40"}}, false},
      {"a cursor without generation", {{"action", "inbox"}, {"cursor", "cursor-" + kHex}}, false},
      {"a generation without cursor", {{"action", "inbox"}, {"generation", kHex}}, false},
      {"a cursor with an offset",
       {{"action", "inbox"}, {"cursor", "cursor-" + kHex}, {"generation", kHex}, {"offset", 0}}, false},
      {"a cursor of 63 digits", {{"action", "inbox"}, {"cursor", "cursor-" + kHex.substr(1)}, {"generation", kHex}},
       false},
      {"folder inbox in lower case", {{"action", "inbox"}, {"folder", "inbox"}}, false},
      {"folder PROVIDER_DRAFTS", {{"action", "inbox"}, {"folder", "PROVIDER_DRAFTS"}}, true},
      {"an account id of 128 characters", {{"action", "inbox"}, {"account_id", std::string(128, 'x')}}, true},
      {"an account id of 129 characters", {{"action", "inbox"}, {"account_id", std::string(129, 'x')}}, false},
      {"an empty account id", {{"action", "folders"}, {"account_id", ""}}, false},
      {"an account id with a DEL", {{"action", "folders"}, {"account_id", "a\x7f"}}, false},
      {"an account id null", {{"action", "folders"}, {"account_id", nullptr}}, false},
      {"drafts with another key", {{"action", "drafts"}, {"x", 1}}, false},
      {"drafts alone", {{"action", "drafts"}}, true},
      {"search for a word", {{"action", "search"}, {"q", "\u00c9T\u00c9"}}, true},
      {"search without q", {{"action", "search"}}, false},
      {"search for spaces", {{"action", "search"}, {"q", "   "}}, false},
      {"search for ideographic space", {{"action", "search"}, {"q", "\u3000"}}, false},
      {"search with a tab", {{"action", "search"}, {"q", "a\tb"}}, false},
      {"search of 2049 characters", {{"action", "search"}, {"q", std::string(2049, 'q')}}, false},
      {"the request under another name", {{"request", "inbox"}}, false},
      {"no action", Json::object(), false},
      {"a numeric action", {{"action", 1}}, false},
      {"outgoing", {{"action", "outgoing"}}, false},
      {"outgoing-status", {{"action", "outgoing-status"}}, false},
      {"not an object", Json::array({"inbox"}), false},
      {"message in full", {{"action", "message"}, {"account_id", "a"}, {"id", kMail}, {"generation", kHex},
                           {"source_revision", upper}}, true},
      {"message without account", {{"action", "message"}, {"id", kMail}, {"generation", kHex},
                                   {"source_revision", kHex}}, false},
      {"message with an id of another kind", {{"action", "message"}, {"account_id", "a"}, {"id", "msg-" + kHex},
                                              {"generation", kHex}, {"source_revision", kHex}}, false},
      {"attachment in full", {{"action", "attachment"}, {"account_id", "a"}, {"id", kMail}, {"generation", kHex},
                              {"source_revision", kHex}, {"attachment_id", "attachment-" + kHex},
                              {"attachment_revision", kHex}}, true},
      {"draft_save in full", {{"action", "draft_save"}, {"id", kMail}, {"generation", kHex},
                              {"source_revision", kHex}, {"subject", ""}, {"text", "Thanks,\n\tsee you"}}, true},
      {"draft_save of blank text", {{"action", "draft_save"}, {"id", kMail}, {"generation", kHex},
                                    {"source_revision", kHex}, {"subject", "Re"}, {"text", " \n "}}, false},
      {"draft_save with a subject line break", {{"action", "draft_save"}, {"id", kMail}, {"generation", kHex},
                                                {"source_revision", kHex}, {"subject", "a\nb"}, {"text", "x"}}, false},
      {"draft_save with an account", {{"action", "draft_save"}, {"account_id", "a"}, {"id", kMail},
                                      {"generation", kHex}, {"source_revision", kHex}, {"subject", ""}, {"text", "x"}},
       false},
      {"draft_discard", {{"action", "draft_discard"}, {"id", kMail}}, true},
      {"draft_discard without id", {{"action", "draft_discard"}}, false},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failed row, and c.what names the row in
  // the output.
  for (const Case& c : cases) {
    const norvi::Status s = transmit::parse_request(c.request);
    EXPECT_EQ(s.ok(), c.accepted) << c.what;
    // Every refusal carries the same code, whichever rule was broken, so a caller can't learn the
    // rule from it.
    if (!s.ok()) {
      EXPECT_EQ(s.code(), "TRANSMIT_REQUEST_HELD") << c.what;
    }
  }
}

// The caller owns the set of seen ids and hands the same one to each page; that is how a repeat is
// caught across pages and not just within one.
TEST(TransmitRequest, PreviewIdsAreUniqueAndSafeAcrossPages) {
  std::set<std::string> seen;
  auto first = transmit::unique_preview_ids(Json::array({{{"id", "mail-1"}}, {{"id", "a_B-9"}}}), seen);
  ASSERT_TRUE(first.ok());
  // The ids come back in the order of the rows, which a set alone would lose.
  EXPECT_EQ(*first, (std::vector<std::string>{"mail-1", "a_B-9"}));
  // A later page repeating an id of an earlier page is held; the ids before it stay seen.
  auto second = transmit::unique_preview_ids(Json::array({{{"id", "new"}}, {{"id", "mail-1"}}}), seen);
  EXPECT_EQ(second.status().code(), "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD");
  // The failed page is not rolled back: "new" was added before "mail-1" was found to be a repeat.
  // A caller that wants to try a page again therefore can't reuse this set as it stands.
  EXPECT_EQ(seen.count("new"), 1u);

  // In turn: empty, one character over the limit, a dot, a letter outside ASCII, a number, no id
  // member, a row that is plain text and a null row. Together with the accepted "a_B-9" they mark
  // out the permitted characters.
  for (const Json& bad : {Json{{"id", ""}}, Json{{"id", std::string(129, 'a')}}, Json{{"id", "a.b"}},
                          Json{{"id", "\u00e9"}}, Json{{"id", 7}}, Json{{"other", "x"}}, Json("mail-1"), Json()}) {
    // A new set per row, so that a refusal can only come from the id itself and not from an id
    // left by an earlier row.
    std::set<std::string> fresh;
    EXPECT_EQ(transmit::unique_preview_ids(Json::array({bad}), fresh).status().code(),
              "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD")
        << bad.dump();
  }
  std::set<std::string> fresh;
  // 128 characters is the longest id accepted, the other side of the 129 refused above.
  EXPECT_TRUE(transmit::unique_preview_ids(Json::array({{{"id", std::string(128, 'z')}}}), fresh).ok());
  // The outer value must be an array; an empty object is an error and not an empty page.
  EXPECT_FALSE(transmit::unique_preview_ids(Json::object(), fresh).ok());
}

TEST(TransmitRequest, StoreOwnerIdIsTheDigestOfTheLabel) {
  // python3: hashlib.sha256(b"VELKO.NORVI/transmit/v1\0LOCAL_GMAIL|abc").hexdigest()
  const transmit::StoreBinding b = transmit::store_owner_binding("/d/transmit-native-drafts", "LOCAL_GMAIL|abc");
  // The folder comes back as it was given; just the owner id is derived from the label.
  EXPECT_EQ(b.folder, "/d/transmit-native-drafts");
  // The expected digest is a literal worked out outside this program. Comparing with a second call
  // of the same function would not notice a change to the prefix or to the zero byte between
  // prefix and label, and either change would give the same label another owner id.
  EXPECT_EQ(b.owner_id, "cd478fbbbc1a5b02225ed3be7c47c9853023b7b2540e93c36827901b748ed4ec");
}


// ---- The request handler over scripted reads ---------------------------------------------------------------------

constexpr double kNow = 1'800'000'000;
// The generation every scripted read reports unless a test edits it. Draft requests must name the
// same value to be accepted.
const std::string kGeneration(64, 'e');

// The draft store behind a scripted read: one document, its digest as the compare value of a save.
struct FakeStore {
  // Empty until a save succeeds or a test puts a document here directly, which is how odd and
  // pre-filled stores are set up.
  std::optional<Json> document;
  // Counts accepted saves only; a refused one leaves it alone, so 0 means that nothing was
  // written.
  int saves = 0;
  Status refuse;  // a save answered with this code instead
  // The digest covers the whole stored document, including the schema and owner added by the save.
  // With no document there is no digest, so a first save has to expect nullopt.
  std::optional<std::string> digest() const {
    if (!document) return std::nullopt;
    return transmit_store::sha256_hex(norvi::dump_compact(*document));
  }
  // Needs a document that is an object with a "drafts" array. The tests that store other shapes
  // don't call it.
  std::vector<Json> drafts() const { return document ? (*document)["drafts"].get<std::vector<Json>>() : std::vector<Json>{}; }
};

// One Gmail read as a script: what it gathered, and the answers of its binding.
struct Script {
  transmit::ReadSnapshot::Contents contents;
  // A default Status counts as success, so a script that sets neither this nor verify describes a
  // read that went well.
  Status take;    // the snapshot's own code (used, another request, configuration moved)
  Status verify;  // the configuration check after the read
  std::optional<std::string> label;
  // Not owned. With no store, load_drafts answers an empty result; a script used for saving must
  // have one set.
  FakeStore* store = nullptr;
};

// Stands in for the Gmail read at the interface the handler works with. The script is copied into
// the snapshot, but the store is reached by pointer, so a draft saved through one snapshot is
// there for the next request's snapshot.
class ScriptedSnapshot final : public transmit::ReadSnapshot {
 public:
  explicit ScriptedSnapshot(Script script) : s_(std::move(script)) {}
  norvi::Result<Contents> take(const Json&) override {
    // The request is ignored; whether the snapshot fits it is decided by the script. A refusal
    // comes before the contents, so the handler gets no rows from a refused read.
    if (!s_.take.ok()) return s_.take;
    return s_.contents;
  }
  Status verify_current() override { return s_.verify; }
  norvi::Result<Drafts> load_drafts() override {
    if (!s_.store) return Drafts{};
    // Document and digest are handed out together, and the digest is what a later save must
    // present as the expected value.
    return Drafts{s_.store->document, s_.store->digest()};
  }
  Status save_drafts(const Json& document, const std::optional<std::string>& expected) override {
    // The scripted refusal is tested first, so it wins even when the digest would not match
    // either.
    if (!s_.store->refuse.ok()) return s_.store->refuse;
    // Compare and swap: a save based on anything but the current document is refused. A handler
    // that saved without loading first would fail here as soon as a document exists.
    if (expected != s_.store->digest()) return Status::Error("TRANSMIT_STORAGE_CHANGED");
    // The stored form gains a schema and an owner that the caller's document need not have. Its
    // digest therefore differs from that of the document passed in, and the next save must load
    // again instead of hashing what it last sent.
    Json stored = document;
    stored["schema"] = "NORVI_TRANSMIT_DRAFT_STORE_V1";
    stored["owner"] = std::string(64, '0');
    s_.store->document = stored;
    s_.store->saves += 1;
    return Status::Ok();
  }
  std::optional<std::string> principal_label() const override { return s_.label; }

 private:
  Script s_;
};

// A read message of the account "acct-1" as the full read gives it: what a draft of it is made from.
Json message_row(int i) {
  // Built from the stored draft of the same number, so id, sender and the other shared members
  // agree. That is why make_draft(7) in a store belongs to message_row(7), and why changing one
  // member is enough to break the match.
  Json m = make_draft(i);
  // These four belong to a draft and not to a read message, so they are taken off before the
  // message members are put on.
  for (const char* k : {"generation", "state", "delivery_available", "send_default"}) m.erase(k);
  m["reply_eligible"] = true;
  // A digit of its own, so mixing up message_revision and source_revision would show: the save
  // requests name 'b'.
  m["message_revision"] = std::string(64, 'd');
  m["attachments"] = Json::array();
  m["attachments_available"] = true;
  m["body_omitted_attachment_count"] = 0;
  return m;
}
// A preview of a folder page.
Json preview_row(int i, const std::string& subject = "Hello", const std::string& account = "acct-1") {
  char id[16];
  // Zero-padded to four digits, so row 80 becomes "mail-0080": nine characters and the terminator,
  // within the 16 of the buffer.
  std::snprintf(id, sizeof id, "mail-%04d", i);
  return Json{{"id", id},          {"account_id", account},     {"sender", "Ann <ann@example.com>"},
              {"subject", subject}, {"text", "snippet"},        {"reply_eligible", false},
              {"body_available", false}, {"source_revision", std::string(64, 'b')}};
}

// State and store live as long as one test and are shared by its calls to ask, so later requests
// see the session, the held rows and the drafts that earlier ones left.
class TransmitHandler : public ::testing::Test {
 protected:
  // The folder does not exist on purpose: drafts are loaded and saved through the scripted
  // snapshot, so these tests need nothing on disk.
  TransmitHandler() : state(transmit::new_transmit_state("/nonexistent/transmit-native-drafts", "label")) {}

  // One request answered from a read of `rows`, made in the current session at `now`.
  norvi::Result<Json> ask(const Json& request, std::vector<Json> rows, std::function<void(Script&)> edit = {},
                          double now = kNow) {
    Script script;
    script.contents.generation = kGeneration;
    // Taken from kNow and not from the now parameter, so a test can age a read either by editing
    // this or by passing another time.
    script.contents.observed_at = static_cast<std::uint64_t>(kNow);
    script.contents.previews = std::move(rows);
    script.store = &store;
    // The edit runs last, so it can override every default above, and it runs before the handler,
    // so it can also set up the store for this one request.
    if (edit) edit(script);
    // The session generation is read at the moment of the call, so the read counts as made in the
    // current session. A test of an overlapped read has to call handle_request itself with an
    // older number.
    return transmit::handle_request(state, request, std::make_unique<ScriptedSnapshot>(script),
                                    state.session_generation, now);
  }
  // Matches message_row(i) in id, generation and source revision; the refusal tests change one
  // side of that match at a time.
  Json save_request(int i, const std::string& text = "Thank you") const {
    return Json{{"action", "draft_save"}, {"id", message_row(i)["id"]}, {"generation", kGeneration},
                {"source_revision", std::string(64, 'b')}, {"subject", "Re: Hello"}, {"text", text}};
  }
  Json discard_request(int i) const { return Json{{"action", "draft_discard"}, {"id", message_row(i)["id"]}}; }

  transmit::TransmitState state;
  FakeStore store;
};

TEST_F(TransmitHandler, PagesOfFortyWithTheNextOffset) {
  std::vector<Json> rows;
  // 85 rows make two full pages and one of five: 0 to 39, 40 to 79 and 80 to 84.
  for (int i = 0; i < 85; ++i) rows.push_back(preview_row(i));
  rows.push_back(preview_row(900, "Hello", "acct-2"));  // another account's, left out when one is named
  auto last = ask({{"action", "inbox"}, {"account_id", "acct-1"}, {"offset", 80}}, rows);
  ASSERT_TRUE(last.ok()) << last.status().code();
  EXPECT_EQ((*last)["messages"].size(), 5u);
  EXPECT_EQ((*last)["messages"][0]["id"], "mail-0080");
  // The page ends at row 85 of 85, so next_offset is null. The total counts the named account's
  // rows and not all 86 gathered.
  EXPECT_EQ((*last)["pagination"], (Json{{"account_id", "acct-1"}, {"offset", 80}, {"limit", 40},
                                         {"next_offset", nullptr}, {"total_cached", 85}}));
  auto middle = ask({{"action", "inbox"}, {"account_id", "acct-1"}, {"offset", 40}}, rows);
  EXPECT_EQ((*middle)["messages"].size(), 40u);
  // 40 + 40 = 80 is still below 85, so another page follows.
  EXPECT_EQ((*middle)["pagination"]["next_offset"], 80);
  auto all = ask({{"action", "inbox"}}, rows);
  EXPECT_EQ((*all)["pagination"]["account_id"], nullptr);
  // With no account named, the row of "acct-2" counts too: 85 + 1.
  EXPECT_EQ((*all)["pagination"]["total_cached"], 86);
}

TEST_F(TransmitHandler, SearchLowersEachCharacterAndGmailsOwnPagesPassUnfiltered) {
  const std::vector<Json> rows = {preview_row(1, "Fin de l\u2019\u00e9t\u00e9"), preview_row(2, "Winter"),
                                  preview_row(3, "x", "acct-2")};
  // The query is upper case with accents and the subject has the same word in lower case. Lowering
  // ASCII letters alone would leave the two accented letters different and find nothing.
  auto found = ask({{"action", "search"}, {"q", "\u00c9T\u00c9"}}, rows);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ((*found)["messages"].size(), 1u);
  EXPECT_EQ((*found)["messages"][0]["id"], "mail-0001");
  // Gmail searched already: every preview of the account, and Gmail's page object as it came.
  const Json page = {{"provider_paged", true}, {"next_cursor", nullptr}, {"folder", "ALL"}};
  // No row contains "nothing", so a local filter would give an empty page. With a pagination
  // object in the contents the text is not filtered again, yet the account still is: two rows come
  // back and the one of "acct-2" stays out.
  auto paged = ask({{"action", "search"}, {"q", "nothing"}, {"account_id", "acct-1"}}, rows,
                   [&](Script& s) { s.contents.pagination = page; });
  EXPECT_EQ((*paged)["messages"].size(), 2u);
  EXPECT_EQ((*paged)["pagination"], page);

  // An empty query matches even a row without members.
  EXPECT_TRUE(transmit::matches_query(false, "", Json::object()));
  // Members that are not text are passed over as no match, neither converted nor treated as an
  // error.
  EXPECT_FALSE(transmit::matches_query(false, "ann", Json{{"sender", 5}, {"subject", nullptr}}));
  // The match may lie inside a word: "ann" is found in "Joanne".
  EXPECT_TRUE(transmit::matches_query(false, "ann", Json{{"text", "Joanne"}}));
}

TEST_F(TransmitHandler, TheViewHasItsTwentyOneMembers) {
  auto view = ask({{"action", "inbox"}}, {}, [](Script& s) {
    s.contents.folders = {Json{{"id", "INBOX"}}};
    s.contents.inventory = {Json{{"account_id", "acct-1"}}};
    s.label = "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|dev-1";
  });
  ASSERT_TRUE(view.ok());
  // The whole object is written out, so a member added to the view fails this test just as a
  // dropped one does. The label set above opens outgoing_available, while delivery_available stays
  // false.
  const Json expected = {{"schema", "NORVI_TRANSMIT_MAIL_V1"}, {"ok", true}, {"status", "PARTIAL"},
                         {"authority", "READ_ONLY"}, {"send_default", "OWNER_REVIEW_REQUIRED"},
                         {"source", "LOCAL_GMAIL"}, {"tarve_admitted", false}, {"delivery_available", false},
                         {"drafts_available", true}, {"full_messages_available", true},
                         {"provider_paging_available", true}, {"provider_search_available", true},
                         {"provider_folders_available", true}, {"outgoing_available", true},
                         {"folders", {{{"id", "INBOX"}}}}, {"generation", kGeneration},
                         {"observed_at", static_cast<std::uint64_t>(kNow)}, {"inventory", {{{"account_id", "acct-1"}}}},
                         {"messages", Json::array()},
                         {"pagination", {{"account_id", nullptr}, {"offset", 0}, {"limit", 40},
                                         {"next_offset", nullptr}, {"total_cached", 0}}},
                         {"coverage", {{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}}};
  EXPECT_TRUE(norvi::strict_equal(*view, expected)) << view->dump();
  // The outgoing road is open only with a label the owner-bound save accepts.
  for (const std::optional<std::string>& label :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("a\nb"),
        std::optional<std::string>(std::string(513, 'k'))}) {
    // No label, an empty one, one with a line break and one of 513 characters. Each turns the flag
    // off, but the request itself still succeeds.
    auto v = ask({{"action", "folders"}}, {}, [&](Script& s) { s.label = label; });
    EXPECT_EQ((*v)["outgoing_available"], false);
  }
}

TEST_F(TransmitHandler, StaleReadsEndTheSessionOnceAndOnlyTheirOwn) {
  const Json inbox = {{"action", "inbox"}};
  auto aged = [&](double age) {
    return ask(inbox, {}, [&](Script& s) { s.contents.observed_at = static_cast<std::uint64_t>(kNow - age); });
  };
  // The edges of the accepted window: a read may be 60 seconds old or lie 30 seconds ahead of the
  // clock, and both leave the session number at 0.
  EXPECT_TRUE(aged(60).ok());
  EXPECT_TRUE(aged(-30).ok());
  EXPECT_EQ(state.session_generation, 0u);
  EXPECT_EQ(code_of(aged(61)), "TRANSMIT_STALE_READ");
  EXPECT_EQ(state.session_generation, 1u);
  // The atomic counter moves together with the plain number; code that ends a session has to
  // advance both.
  EXPECT_EQ(state.session_counter->load(), 1u);
  EXPECT_EQ(code_of(aged(-31)), "TRANSMIT_STALE_READ");
  EXPECT_EQ(state.session_generation, 2u);
  // Comparisons with NaN are false, so a check written as "refuse if older than 60" would let this
  // through. The age has to be shown to lie inside the window, not merely not outside it.
  EXPECT_EQ(code_of(ask(inbox, {}, {}, std::nan(""))), "TRANSMIT_STALE_READ");
  EXPECT_EQ(state.session_generation, 3u);

  // A read that began before a reset: stale, and the newer session stands.
  ASSERT_TRUE(ask(inbox, {preview_row(1)}).ok());
  // Kept from before the reset, as a read that was already under way would have it. It is 3 here,
  // and the reset makes the session 4.
  const std::uint64_t before = state.session_generation;
  transmit::reset_session(state);
  Script script;
  script.contents.generation = kGeneration;
  script.contents.observed_at = static_cast<std::uint64_t>(kNow);
  auto overlapped = transmit::handle_request(state, inbox, std::make_unique<ScriptedSnapshot>(script), before, kNow);
  EXPECT_EQ(code_of(overlapped), "TRANSMIT_STALE_READ");
  // Still one more than before: the late read was refused without ending the session that had
  // replaced its own. Otherwise each slow read would throw out the session after it.
  EXPECT_EQ(state.session_generation, before + 1);

  // A snapshot taken before (or made for another request) answers its own code after a reset.
  auto used = ask(inbox, {}, [](Script& s) { s.take = Status::Error("TRANSMIT_LOCAL_GMAIL_SNAPSHOT_USED"); });
  EXPECT_EQ(code_of(used), "TRANSMIT_LOCAL_GMAIL_SNAPSHOT_USED");
  // This refusal does end the session, since the read was made in the current one, and the view
  // goes with it. The snapshot's own code is reported and not the general stale one.
  EXPECT_EQ(state.session_generation, before + 2);
  EXPECT_TRUE(state.view_generation.empty());
  // A request that fails its parse changes nothing.
  EXPECT_EQ(code_of(ask({{"action", "inbox"}, {"offset", 41}}, {})), "TRANSMIT_REQUEST_HELD");
  // The parse comes ahead of anything that touches the session, so a malformed request can't be
  // used to drop the view.
  EXPECT_EQ(state.session_generation, before + 2);
}

TEST_F(TransmitHandler, AFinishedReplyComesBackWhileItsConfigurationHolds) {
  const Json attachment = {{"schema", "NORVI_TRANSMIT_ATTACHMENT_V1"}, {"ok", true}};
  const Json request = {{"action", "attachment"}, {"account_id", "acct-1"}, {"id", kMail}, {"generation", kHex},
                        {"source_revision", kHex}, {"attachment_id", "attachment-" + kHex},
                        {"attachment_revision", kHex}};
  // Fills the view first, so that there is something for the finished reply to leave alone.
  ASSERT_TRUE(ask({{"action", "inbox"}}, {preview_row(1)}).ok());
  // No rows come with this read. Had it been treated as a page, the held preview would be gone.
  auto reply = ask(request, {}, [&](Script& s) { s.contents.finished_reply = attachment; });
  EXPECT_EQ(*reply, attachment);
  EXPECT_EQ(state.held_previews.count("mail-0001"), 1u);  // a finished reply leaves the view as it was
  // The same finished reply, but the check after the read fails, so the error is answered in its
  // place. Being finished does not spare a reply that check.
  auto moved = ask(request, {}, [&](Script& s) {
    s.contents.finished_reply = attachment;
    s.verify = Status::Error("TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED");
  });
  EXPECT_EQ(code_of(moved), "TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED");
  // Another configuration's read empties what was held.
  ASSERT_TRUE(ask({{"action", "folders"}}, {}, [](Script& s) { s.contents.generation = std::string(64, 'f'); }).ok());
  // The reads before this one reported kGeneration, so the new value is what marks the
  // configuration as another.
  EXPECT_EQ(state.view_generation, std::string(64, 'f'));
  EXPECT_TRUE(state.held_previews.empty());
}

TEST_F(TransmitHandler, ADraftIsSavedListedAndDiscardedForAHeldMessage) {
  auto saved = ask(save_request(1), {message_row(1)});
  ASSERT_TRUE(saved.ok()) << saved.status().code();
  // A reference into the result held by saved, valid because saved lives to the end of the test.
  const Json& draft = (*saved)["draft"];
  EXPECT_EQ(draft["state"], "UNSENT");
  EXPECT_EQ(draft["generation"], kGeneration);
  EXPECT_EQ(draft["subject"], "Re: Hello");
  EXPECT_EQ(draft["text"], "Thank you");
  // The draft is made from the message row, but members that only describe the read message must
  // be left out. The stored-draft check below would see the final shape, not the row.
  EXPECT_FALSE(draft.contains("reply_eligible"));
  EXPECT_FALSE(draft.contains("attachments"));
  EXPECT_TRUE(transmit::validate_stored_draft(draft).ok());
  EXPECT_EQ((*saved)["delivery_available"], false);
  ASSERT_EQ(store.drafts().size(), 1u);
  // The caller is given exactly what was written, so the answer can be shown without another load.
  EXPECT_EQ(store.drafts()[0], draft);
  EXPECT_EQ((*store.document)["generation"], kGeneration);

  // The row is passed again because a listing shows the drafts of messages gathered by its own
  // read.
  auto listed = ask({{"action", "drafts"}}, {message_row(1)});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["drafts"], Json::array({draft}));
  EXPECT_EQ((*listed)["source"], "LOCAL_GMAIL");
  // A stored draft of a message this read did not gather is kept but not shown.
  EXPECT_EQ((*ask({{"action", "drafts"}}, {message_row(2)}))["drafts"], Json::array());

  // Also proves that the listing for message 2 removed nothing: the draft of message 1 is still
  // there to discard.
  auto discarded = ask(discard_request(1), {message_row(1)});
  ASSERT_TRUE(discarded.ok());
  EXPECT_EQ(*discarded, (Json{{"ok", true}, {"delivery_available", false}, {"drafts_available", true}}));
  EXPECT_TRUE(store.drafts().empty());
}

TEST_F(TransmitHandler, DraftRefusalsWriteNothing) {
  // Each changed row breaks one condition of a save and leaves the rest right, so a refusal points
  // to that condition.
  Json ineligible = message_row(1);
  ineligible["reply_eligible"] = false;
  Json summary_only = message_row(1);
  summary_only["body_available"] = false;
  Json revised = message_row(1);
  revised["source_revision"] = std::string(64, 'c');
  struct Case {
    const char* what;
    Json request;
    std::vector<Json> rows;
    const char* code;
  };
  Json other_generation = save_request(1);
  other_generation["generation"] = std::string(64, '9');
  // Two codes are kept apart. A message that was read but no longer fits the request answers
  // SOURCE_CHANGED; a message or draft that can't be found at all answers REQUEST_HELD.
  const std::vector<Case> cases = {
      {"not reply-eligible", save_request(1), {ineligible}, "TRANSMIT_SOURCE_CHANGED"},
      {"body not available", save_request(1), {summary_only}, "TRANSMIT_SOURCE_CHANGED"},
      {"another revision", save_request(1), {revised}, "TRANSMIT_SOURCE_CHANGED"},
      {"another generation", other_generation, {message_row(1)}, "TRANSMIT_SOURCE_CHANGED"},
      {"a message not read", save_request(2), {message_row(1)}, "TRANSMIT_REQUEST_HELD"},
      {"discarding a draft that is not held", discard_request(1), {message_row(1)}, "TRANSMIT_REQUEST_HELD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(ask(c.request, c.rows)), c.code) << c.what;
    EXPECT_EQ(store.saves, 0) << c.what;
  }
  // A message whose read members would not make a valid stored draft is not written either.
  Json odd = message_row(1);
  // A plain text in cc passes the checks on the message but not those on a stored draft, so the
  // finished draft has to be validated before it is handed to the store.
  odd["cc"] = "someone";
  EXPECT_EQ(code_of(ask(save_request(1), {odd})), "TRANSMIT_STORED_DRAFT_HELD");
  // The store's own refusal is the answer, and nothing is held.
  store.refuse = Status::Error("TRANSMIT_STORAGE_BUSY");
  EXPECT_EQ(code_of(ask(save_request(1), {message_row(1)})), "TRANSMIT_STORAGE_BUSY");
  // A draft may be held in the state only after the store took it. Holding it earlier would list a
  // draft that was never written.
  EXPECT_TRUE(state.held_drafts.empty());
  EXPECT_FALSE(store.document.has_value());
}

TEST_F(TransmitHandler, FiftyStoredDraftsTakeNoNewOneButAreReplaced) {
  // Numbers 0 to 49 fill the store to its limit, so 50 is new and 7 is already present.
  Json list = Json::array();
  for (int i = 0; i < 50; ++i) list.push_back(make_draft(i));
  // The generation is deliberately not that of the read: drafts stored under an earlier generation
  // still count towards the limit and can still be replaced.
  store.document = Json{{"drafts", list}, {"generation", std::string(64, '1')}, {"owner", std::string(64, '0')},
                        {"schema", "NORVI_TRANSMIT_DRAFT_STORE_V1"}};
  EXPECT_EQ(code_of(ask(save_request(50), {message_row(50)})), "TRANSMIT_REQUEST_HELD");
  EXPECT_EQ(store.saves, 0);
  auto resaved = ask(save_request(7, "Second thoughts"), {message_row(7)});
  ASSERT_TRUE(resaved.ok()) << resaved.status().code();
  // The count is unchanged, and exactly one draft has the new text, so number 7 was replaced in
  // the list and not added beside its old version.
  EXPECT_EQ(store.drafts().size(), 50u);
  int found = 0;
  for (const Json& d : store.drafts()) found += d["text"] == "Second thoughts";
  EXPECT_EQ(found, 1);
}

TEST_F(TransmitHandler, AStoredDraftOfAnotherSenderHoldsEveryDraftRequestOfTheView) {
  // Same id as message 1 but another sender, so the stored draft can't be one made from that
  // message.
  Json foreign = make_draft(1);
  foreign["sender"] = "mallory@example.com";
  store.document = Json{{"drafts", {foreign}}, {"generation", std::string(64, '1')}};
  // Saving and discarding are refused too. Overwriting or removing the mismatched draft would be a
  // way around the binding check, so it comes before every kind of draft request.
  for (const Json& request : {Json{{"action", "drafts"}}, save_request(1), discard_request(1)}) {
    EXPECT_EQ(code_of(ask(request, {message_row(1)})), "TRANSMIT_STORED_DRAFT_BINDING") << request.dump();
  }
  EXPECT_EQ(store.saves, 0);
  // The same draft beside a message the view does not hold is left alone.
  EXPECT_TRUE(ask({{"action", "drafts"}}, {message_row(2)}).ok());
}

TEST_F(TransmitHandler, OddRowsAndStoredDraftsNeverBreakTheSession) {
  // JSON nested 10,000 deep.
  Json deep = 1;
  // Each turn wraps the value in one more array by moving it. Copying instead would walk the whole
  // nest on every turn.
  for (int i = 0; i < 10000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const double huge = std::numeric_limits<double>::max();
  Json odd_draft = make_draft(1);
  odd_draft["references"] = deep;
  struct Case {
    const char* what;
    Json request;
    std::function<void(Script&)> edit;
    std::vector<Json> rows;
    const char* code;
  };
  // A null code means the request must succeed despite the odd values: a row whose account_id is a
  // number simply does not belong to "acct-1", and odd folders are passed along. The edits write
  // to the fixture's store from inside ask, just before the request is handled.
  const std::vector<Case> cases = {
      {"rows that are not objects", {{"action", "inbox"}}, {}, {Json("x"), Json(7), Json()},
       "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD"},
      {"a row with a numeric id", {{"action", "inbox"}}, {}, {Json{{"id", huge}}}, "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD"},
      {"rows of huge numbers and deep members", {{"action", "search"}, {"q", "x"}, {"account_id", "acct-1"}},
       {}, {Json{{"id", "a"}, {"account_id", huge}, {"sender", deep}, {"subject", UINT64_MAX}, {"text", -huge}}},
       nullptr},
      {"a stored draft 10,000 deep", {{"action", "drafts"}},
       [&](Script&) { store.document = Json{{"drafts", {odd_draft}}, {"generation", kGeneration}}; },
       {message_row(1)}, "TRANSMIT_STORED_DRAFT_HELD"},
      {"drafts that are not an array", {{"action", "drafts"}},
       [&](Script&) { store.document = Json{{"drafts", deep}, {"generation", kGeneration}}; }, {},
       "TRANSMIT_STORED_DRAFT_HELD"},
      {"a document that is not an object", {{"action", "drafts"}}, [&](Script&) { store.document = deep; }, {},
       "TRANSMIT_STORED_DRAFT_HELD"},
      {"a stored draft twice", {{"action", "drafts"}},
       [&](Script&) { store.document = Json{{"drafts", {make_draft(1), make_draft(1)}}, {"generation", kGeneration}}; },
       {}, "TRANSMIT_STORED_DRAFT_HELD"},
      {"folders and inventory of odd shapes", {{"action", "folders"}},
       [&](Script& s) {
         store.document.reset();
         s.contents.folders = {deep, Json(huge)};
         s.contents.inventory = {Json(), Json::array()};
       },
       {}, nullptr},
      {"a message row of odd members", save_request(1), {},
       {Json{{"id", message_row(1)["id"]}, {"source_revision", deep}, {"reply_eligible", "yes"}}},
       "TRANSMIT_SOURCE_CHANGED"},
  };
  for (const Case& c : cases) {
    // If ask throws, nothing is assigned and this code remains, so the comparison below fails as
    // well and can't pass on an earlier result.
    norvi::Result<Json> r = Status::Error("NOT_RUN");
    EXPECT_NO_THROW(r = ask(c.request, c.rows, c.edit)) << c.what;
    EXPECT_EQ(code_of(r), c.code ? c.code : "OK") << c.what;
    // The next request is answered as ever.
    store.document.reset();
    // An ordinary save is the probe because it goes through session, view and store in one
    // request. The store is emptied first, as the odd document would otherwise be refused again
    // and hide whether the session had survived.
    auto next = ask(save_request(1), {message_row(1)});
    EXPECT_TRUE(next.ok()) << c.what << ": " << code_of(next);
    // The probe left a draft behind; it is removed so that the next row starts with an empty
    // store.
    store.document.reset();
  }
}

}  // namespace
