/*
 * Builds messages through the fixture's build helper and checks the code for each refused input,
 * the header and MIME bytes of accepted ones, and the forms of the encoders beneath. Exact bytes
 * matter because stored operations are built again from their input and compared, so the same
 * input must give the same message. The operation id feeds both the Message-ID and the boundary,
 * which keeps the two the same from one build to the next.
 */
#include "mail/journal/message_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "tests/src/mail/journal/outgoing_fixture.hpp"

namespace {

using namespace outgoing_test;

// The 12 is the length of "@example.com": address_of(1, 30) is "u1", sixteen x and the domain. The
// length must leave room for "u", the number and the domain, or the unsigned subtraction wraps
// round to a huge count. A different n gives a different address.
std::string address_of(int n, std::size_t length) {
  std::string local = "u" + std::to_string(n);
  return local + std::string(length - local.size() - 12, 'x') + "@example.com";
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The + 2 keeps the line break of the last header, so a search for a whole header line with its
// ending finds that one too.
std::string header_block(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n") + 2); }

}  // namespace

TEST(MessageBuilder, MessageIdDomainNeverChanges) {
  // Every stored operation is rebuilt and compared byte for byte: a new domain would fail them all.
  EXPECT_STREQ(mime::kMessageIdDomain, "outgoing.velko-norvi.invalid");
  auto f = build(compose());
  ASSERT_TRUE(f.ok());
  EXPECT_NE(f->mime.find("\r\nMessage-ID: <0123456789abcdef0123456789abcdef@outgoing.velko-norvi.invalid>\r\n"),
            std::string::npos);
}

TEST(MessageBuilder, CodesComeInTheirOrder) {
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(address_of(i, 20));
  std::vector<std::string> hundred_one = hundred;
  // The 101st address is malformed as well, yet the expected code is the one for content and not
  // INVALID_RECIPIENT: the number of recipients is checked first.
  hundred_one.push_back("bad address");
  types::AccountData upper = account();
  upper.generation = std::string(63, '0') + "A";
  types::ContextData other_account = context(types::AccountData{"acct-2", "z@example.com", 1, std::string(64, '1')});
  types::ContextData no_reply_to = context();
  no_reply_to.reply_to = "";
  std::vector<types::BlobData> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(blob("b" + std::to_string(i), "x"));
  auto with_blobs = [](std::vector<std::string> ids) {
    types::DraftInput d = compose();
    d.blob_ids = std::move(ids);
    return d;
  };
  const std::string five_mib(5242880, 'a');
  const std::string four_mib(4194304, 'b');
  std::vector<types::BlobData> four_of_four;
  // Four files of 4 MiB make exactly 16 MiB, the total limit; the one-byte fifth file goes over it
  // while staying far under the 5 MiB limit for one file.
  for (int i = 0; i < 4; ++i) four_of_four.push_back(blob("q" + std::to_string(i), four_mib));
  std::vector<types::BlobData> five_after_four = four_of_four;
  five_after_four.push_back(blob("q4", "x"));
  types::BlobData foreign = blob("b1", "x", "f.txt", types::AccountData{"acct-2", "z@example.com", 1, std::string(64, '1')});
  types::BlobData broken = blob("b1", "x");
  broken.sha256 = std::string(64, '0');

  // Each result is computed as its row is added; the loop at the end only compares. An accepted
  // build reads as OK, so the values on both sides of a limit can sit in one table.
  struct Row {
    const char* what;
    norvi::Result<mime::FrozenData> result;
    const char* code;
  };
  std::vector<Row> rows;
  rows.push_back({"upper-case generation", build(compose(), std::nullopt, {}, mime::kPrepareBudget, 0, upper),
                  "INVALID_NATIVE_ACCOUNT"});
  rows.push_back({"created_at of the year 10000",
                  build(compose(), std::nullopt, {}, mime::kPrepareBudget, 253402300800), "INVALID_OPERATION"});
  rows.push_back({"last second of 9999", build(compose(), std::nullopt, {}, mime::kPrepareBudget, 253402300799),
                  "OK"});
  rows.push_back({"upper-case operation id",
                  mime::build_preview(account(), std::nullopt, compose(), {}, mime::kPrepareBudget,
                                      "0123456789ABCDEF0123456789abcdef", 0),
                  "INVALID_OPERATION"});
  rows.push_back({"100 recipients", build(compose(hundred)), "OK"});
  rows.push_back({"101 recipients, one malformed", build(compose(hundred_one)), "INVALID_AUTHORED_CONTENT"});
  rows.push_back({"no recipient", build(compose({})), "INVALID_AUTHORED_CONTENT"});
  // Space, line feed, TAB and U+3000, the ideographic space, are all white space, so a body of
  // these counts as blank.
  rows.push_back({"blank body", build(compose({"b@example.com"}, " \n\t\xE3\x80\x80")), "INVALID_AUTHORED_CONTENT"});
  rows.push_back({"body with TAB, LF and CR", build(compose({"b@example.com"}, "a\tb\r\nc")), "OK"});
  rows.push_back({"body with DEL", build(compose({"b@example.com"}, "a\x7f")), "INVALID_AUTHORED_CONTENT"});
  rows.push_back({"body of 16,385 characters", build(compose({"b@example.com"}, std::string(16385, 'a'))),
                  "INVALID_AUTHORED_CONTENT"});
  types::DraftInput subject512 = compose();
  for (int i = 0; i < 512; ++i) subject512.subject += "\xE2\x82\xAC";
  // The limit counts characters: 512 of three bytes each are 1,536 bytes and pass, while 513 plain
  // letters fail.
  rows.push_back({"subject of 512 three-byte characters", build(subject512), "OK"});
  types::DraftInput subject513 = compose();
  subject513.subject = std::string(513, 'a');
  rows.push_back({"subject of 513 characters", build(subject513), "INVALID_AUTHORED_CONTENT"});
  types::DraftInput subject_tab = compose();
  subject_tab.subject = "a\tb";
  rows.push_back({"subject with TAB", build(subject_tab), "INVALID_AUTHORED_CONTENT"});
  // The two addresses differ only in case and still count as one recipient given twice. A reply's
  // target, further down, must match in case as well.
  types::DraftInput twice = compose({"X@e.com"});
  twice.bcc = {"x@e.com"};
  rows.push_back({"same address in to and bcc", build(twice), "INVALID_RECIPIENT"});
  rows.push_back({"compose with a context", build(compose(), context()), "CONTEXT_REQUIRED_OR_UNEXPECTED"});
  rows.push_back({"reply without a context", build(reply()), "CONTEXT_REQUIRED_OR_UNEXPECTED"});
  types::ContextData bad_context = context();
  bad_context.sender = "";
  rows.push_back({"malformed context", build(reply(), bad_context), "INVALID_NATIVE_CONTEXT"});
  rows.push_back({"another account's context", build(reply(), other_account), "SOURCE_ACCOUNT_MISMATCH"});
  rows.push_back({"reply to another case", build(reply("C@example.com"), context()), "REPLY_TARGET_MISMATCH"});
  types::DraftInput reply_cc = reply();
  reply_cc.cc = {"d@example.com"};
  rows.push_back({"reply with cc", build(reply_cc, context()), "REPLY_TARGET_MISMATCH"});
  rows.push_back({"reply without reply-to", build(reply(), no_reply_to), "REPLY_TARGET_MISMATCH"});
  types::DraftInput forward = compose({"d@example.com", "e@example.com"});
  forward.kind = types::Kind::FORWARD;
  rows.push_back({"forward to anyone", build(forward, context()), "OK"});
  // The supplied blobs are counted even when the draft names none of them.
  rows.push_back({"seventeen blobs supplied, none named", build(compose(), std::nullopt, seventeen),
                  "ATTACHMENT_LIMIT"});
  // A budget of one file meets two ids. No blob is supplied either, so the limit code shows that
  // counting comes before the lookup.
  rows.push_back({"more ids than the budget", build(with_blobs({"a", "b"}), std::nullopt, {},
                                                    mime::AttachmentBudget{1, 10, 10}),
                  "ATTACHMENT_LIMIT"});
  rows.push_back({"one id twice", build(with_blobs({"b1", "b1"}), std::nullopt, {blob("b1", "x")}),
                  "INVALID_BLOB_REFERENCE"});
  rows.push_back({"malformed id", build(with_blobs({"b.1"}), std::nullopt, {}), "INVALID_BLOB_REFERENCE"});
  rows.push_back({"missing blob", build(with_blobs({"b1"}), std::nullopt, {}), "MISSING_NATIVE_BLOB"});
  rows.push_back({"two blobs of one id", build(with_blobs({"b1"}), std::nullopt, {blob("b1", "x"), blob("b1", "y")}),
                  "AMBIGUOUS_NATIVE_BLOB"});
  rows.push_back({"blob of wrong digest", build(with_blobs({"b1"}), std::nullopt, {broken}), "INVALID_NATIVE_BLOB"});
  rows.push_back({"another account's blob", build(with_blobs({"b1"}), std::nullopt, {foreign}),
                  "ATTACHMENT_LIMIT_OR_SCOPE"});
  rows.push_back({"5 MiB", build(with_blobs({"f"}), std::nullopt, {blob("f", five_mib)}), "OK"});
  rows.push_back({"5 MiB and a byte", build(with_blobs({"f"}), std::nullopt, {blob("f", five_mib + "a")}),
                  "ATTACHMENT_LIMIT_OR_SCOPE"});
  rows.push_back({"four of 4 MiB", build(with_blobs({"q0", "q1", "q2", "q3"}), std::nullopt, four_of_four), "OK"});
  rows.push_back({"a fifth byte past 16 MiB",
                  build(with_blobs({"q0", "q1", "q2", "q3", "q4"}), std::nullopt, five_after_four),
                  "ATTACHMENT_LIMIT_OR_SCOPE"});
  for (const Row& r : rows) EXPECT_EQ(outgoing_test::code_of(r.result), r.code) << r.what;
}

TEST(MessageBuilder, DateFieldsFollowTheCalendar) {
  // 2000 is a leap year because 400 divides it and 2100 is not, so one second after the end of 28
  // February 2100 is 1 March. The last row is the largest time a build accepts.
  struct Row {
    std::uint64_t t;
    const char* date;
  } rows[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 +0000"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 +0000"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 +0000"},
  };
  for (const Row& r : rows) EXPECT_EQ(mime::date_field(r.t), r.date) << r.t;
}

TEST(MessageBuilder, HeadersFoldAndEncodeWithinTheirColumns) {
  // "To: ", two addresses and their commas take 4 + 30 + 2 + 30 + 1 = 67 columns. A third address
  // would bring the line to at least 98, past the 78 allowed, so it starts a new line with a
  // space.
  types::DraftInput d = compose({address_of(1, 30), address_of(2, 30), address_of(3, 30), address_of(4, 30)});
  d.subject = std::string(43, 'A');
  auto f = build(d);
  ASSERT_TRUE(f.ok());
  const std::string head = header_block(f->mime);
  EXPECT_NE(head.find("\r\nTo: " + d.to[0] + ", " + d.to[1] + ",\r\n " + d.to[2] + ", " + d.to[3] + "\r\n"),
            std::string::npos);
  // 42 bytes become 56 base64 characters, and the twelve of the wrapper make 68; after "Subject: "
  // the line is 77 long. The 43rd A goes into a second word as QQ==.
  const std::string first_word = "=?UTF-8?B?" + norvi::crypto::base64_encode(std::string(42, 'A')) + "?=";
  EXPECT_EQ(first_word.size(), 68u);
  EXPECT_NE(head.find("\r\nSubject: " + first_word + "\r\n =?UTF-8?B?QQ==?=\r\n"), std::string::npos);
  for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
  }
  // Fourteen euro signs of three bytes are 42 bytes and just fill one word; the fifteenth needs a
  // second.
  std::string fourteen, fifteen;
  for (int i = 0; i < 14; ++i) fourteen += "\xE2\x82\xAC";
  fifteen = fourteen + "\xE2\x82\xAC";
  d.subject = fourteen;
  EXPECT_EQ(count_of(build(d)->mime, "=?UTF-8?B?"), 1u);
  d.subject = fifteen;
  EXPECT_EQ(count_of(build(d)->mime, "=?UTF-8?B?"), 2u);
  // No addresses means no header line at all, not an empty one.
  EXPECT_EQ(mime::fold_address_header("Cc", {}, ", "), "");
}

TEST(MessageBuilder, RepliesCarryTheirReferencesOnce) {
  types::ContextData c = context();
  auto f = build(reply(), c);
  ASSERT_TRUE(f.ok());
  EXPECT_NE(f->mime.find("\r\nIn-Reply-To: <m1@example.com>\r\nReferences: <m0@example.com> <m1@example.com>\r\n"
                         "MIME-Version: 1.0\r\n"),
            std::string::npos);
  // The source's id already ends the list, so it must not be added again.
  c.references = {"<m0@example.com>", "<m1@example.com>"};
  EXPECT_EQ(count_of(build(reply(), c)->mime, "<m1@example.com>"), 2u);  // In-Reply-To and one reference
  c.references = {};
  EXPECT_NE(build(reply(), c)->mime.find("\r\nReferences: <m1@example.com>\r\n"), std::string::npos);
  // A forward quotes its source in the body and has no reply headers.
  types::DraftInput forward = compose({"d@example.com"}, "See below");
  forward.kind = types::Kind::FORWARD;
  auto fw = build(forward, context());
  ASSERT_TRUE(fw.ok());
  EXPECT_EQ(fw->preview.body, "See below\r\n\r\n---------- Forwarded message ----------\r\nFrom: Carol <c@example.com>"
                              "\r\nSubject: Hello\r\n\r\nOriginal text");
  // The quote is in the preview; the draft keeps only what was written, so building from it again
  // quotes the source once.
  EXPECT_EQ(fw->draft.body, "See below");
  EXPECT_EQ(fw->mime.find("In-Reply-To"), std::string::npos);
}

TEST(MessageBuilder, AttachmentsAreSeparatedByOneBoundary) {
  types::DraftInput d = compose();
  // The draft's order decides: b2 comes first although b1 is supplied first, and b3, which no id
  // names, is left out without an error.
  d.blob_ids = {"b2", "b1"};
  auto f = build(d, std::nullopt, {blob("b1", "one", "R\xC3\xA9sum\xC3\xA9.pdf"), blob("b2", ""),
                                   blob("b3", "unused")});
  ASSERT_TRUE(f.ok()) << outgoing_test::code_of(f);
  ASSERT_EQ(f->blobs.size(), 2u);
  EXPECT_EQ(f->blobs[0].id, "b2");
  EXPECT_EQ(f->preview.attachments[1].filename, "R\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(f->preview.attachments[1].size, 3u);
  const std::string boundary = "norvi_" + std::string(kOperationId);
  EXPECT_EQ(count_of(f->mime, boundary), 5u);  // parameter, three parts, closing line
  EXPECT_NE(f->mime.find("filename*=UTF-8''R%C3%A9sum%C3%A9.pdf\r\n"), std::string::npos);
  EXPECT_NE(f->mime.find("filename=\"report.pdf\"\r\n"), std::string::npos);
  // The empty file's block is empty: its part header is followed directly by the next boundary.
  EXPECT_NE(f->mime.find("Content-Transfer-Encoding: base64\r\n\r\n--" + boundary + "\r\n"), std::string::npos);
  // Six more than the boundary: two dashes before it, two after it, and the line break.
  EXPECT_EQ(f->mime.substr(f->mime.size() - boundary.size() - 6), "--" + boundary + "--\r\n");
  EXPECT_EQ(build(compose())->mime.find("norvi_"), std::string::npos);

  auto again = build(d, std::nullopt, {blob("b1", "one", "R\xC3\xA9sum\xC3\xA9.pdf"), blob("b2", ""),
                                       blob("b3", "unused")});
  EXPECT_EQ(*again, *f);
  EXPECT_EQ(*mime::serialize_frozen(*again), *mime::serialize_frozen(*f));
}

TEST(MessageBuilder, EncodersHoldTheirForms) {
  EXPECT_EQ(mime::base64_lines(""), "");
  // 58 bytes give a line of 76 characters and one of 4, each with a two-byte line break, 84 in
  // all. 57 bytes fill one line exactly, and no empty line follows.
  const std::string lines = mime::base64_lines(std::string(58, 'x'));  // 80 base64 characters
  EXPECT_EQ(lines.find("\r\n"), 76u);
  EXPECT_EQ(lines.size(), 80u + 4u);
  EXPECT_EQ(mime::base64_lines(std::string(57, 'x')).size(), 78u);
  EXPECT_EQ(mime::percent_encode("a-b.c_d ~/\xC3\xA9"), "a-b.c_d%20%7E%2F%C3%A9");
  // C2 9F is U+009F, the last of the C1 controls, and 0B is the vertical tab; C2 A0, one past the
  // C1 range, is a no-break space and passes.
  EXPECT_TRUE(mime::has_disallowed_control("a\xC2\x9F"));
  EXPECT_TRUE(mime::has_disallowed_control("a\x0b"));
  EXPECT_FALSE(mime::has_disallowed_control("a\t\r\n\xC2\xA0"));
}
