// The Transmit window back end: the request shapes, the preview ids a read may be keyed by, and (over scripted
// read snapshots) the session, the mailbox view and the reply drafts.
#include "mail/transmit.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using norvi::Json;

// Sixty-four hex digits, the length of a SHA-256 digest in hex. It stands in the table for
// generations and revisions, and for the digits after a prefix such as "cursor-".
const std::string kHex(64, 'a');
// Built from kHex, so it has to stay below it: objects at namespace scope in one file are
// initialised in the order they are defined.
const std::string kMail = "mail-" + kHex;

// Each row is one whole request with the verdict expected for it. Only the status of the parse is
// checked, not the fields it reads out, so a wrongly read value would not show here.
TEST(TransmitRequest, ShapesAndFieldRules) {
  struct Case {
    // Printed when the row fails, the only thing that tells one row from another in the output.
    const char* what;
    Json request;
    bool accepted;
  };
  // Upper-case digits, used in rows that must pass: a cursor and a source revision are taken in
  // either case.
  const std::string upper(64, 'F');
  // Refused rows mostly break one rule, so a failure points at that rule. The offsets show the
  // pattern: 0, 80 and 100000 pass, and all are multiples of 40. 41 is off that step, while 100040
  // is 40 * 2501 and so can fail only for lying past 100000. 40.0 has the right value but is a
  // float in JSON, and "40" is text. A cursor and its generation must come together and exclude an
  // offset, even offset 0. In draft_save the subject may be empty, but the text may not be blank.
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
  for (const Case& c : cases) {
    const norvi::Status s = transmit::parse_request(c.request);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(s.ok(), c.accepted) << c.what;
    if (!s.ok()) {
      // Every refusal carries this same code, whichever rule was broken, so a caller cannot tell
      // the rules apart by it.
      EXPECT_EQ(s.code(), "TRANSMIT_REQUEST_HELD") << c.what;
    }
  }
}

// The function returns the ids of one page in their order and adds them to a set the caller owns.
// Repeats across pages are found only because the caller passes the same set again.
TEST(TransmitRequest, PreviewIdsAreUniqueAndSafeAcrossPages) {
  std::set<std::string> seen;
  // Between them the two ids use small and capital letters, digits, a hyphen and an underscore.
  auto first = transmit::unique_preview_ids(Json::array({{{"id", "mail-1"}}, {{"id", "a_B-9"}}}), seen);
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (std::vector<std::string>{"mail-1", "a_B-9"}));
  // A later page repeating an id of an earlier page is held; the ids before it stay seen.
  auto second = transmit::unique_preview_ids(Json::array({{{"id", "new"}}, {{"id", "mail-1"}}}), seen);
  EXPECT_EQ(second.status().code(), "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD");
  // A held page is not rolled back: "new" was added before "mail-1" was refused. Passing the same
  // page again with this set would therefore be refused at "new" already.
  EXPECT_EQ(seen.count("new"), 1u);

  // One fault each: empty, one character too long, a dot, a letter outside ASCII, a number, no id
  // key, and two entries that are not objects at all.
  for (const Json& bad : {Json{{"id", ""}}, Json{{"id", std::string(129, 'a')}}, Json{{"id", "a.b"}},
                          Json{{"id", "\u00e9"}}, Json{{"id", 7}}, Json{{"other", "x"}}, Json("mail-1"), Json()}) {
    // A new set for each entry, so a refusal can come only from the entry itself and never from an
    // id left by an earlier round.
    std::set<std::string> fresh;
    EXPECT_EQ(transmit::unique_preview_ids(Json::array({bad}), fresh).status().code(),
              "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD")
        << bad.dump();
  }
  std::set<std::string> fresh;
  // The other side of the length limit: 128 characters pass, where 129 were refused above.
  EXPECT_TRUE(transmit::unique_preview_ids(Json::array({{{"id", std::string(128, 'z')}}}), fresh).ok());
  // The page itself must be an array. An empty object is refused although it holds no bad entry.
  EXPECT_FALSE(transmit::unique_preview_ids(Json::object(), fresh).ok());
}

// Checks against a digest worked out by another SHA-256 implementation, so an error in the C++
// input cannot cancel itself out. The hashed bytes are a fixed prefix, a zero byte and then the
// label; changing any of them changes the owner id of every label.
TEST(TransmitRequest, StoreOwnerIdIsTheDigestOfTheLabel) {
  // python3: hashlib.sha256(b"VELKO.NORVI/transmit/v1\0LOCAL_GMAIL|abc").hexdigest()
  const transmit::StoreBinding b = transmit::store_owner_binding("/d/transmit-native-drafts", "LOCAL_GMAIL|abc");
  // The folder is handed back as given and takes no part in the digest.
  EXPECT_EQ(b.folder, "/d/transmit-native-drafts");
  EXPECT_EQ(b.owner_id, "cd478fbbbc1a5b02225ed3be7c47c9853023b7b2540e93c36827901b748ed4ec");
}

}  // namespace
