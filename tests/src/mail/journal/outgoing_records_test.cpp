/*
 * Pins the rules of the outgoing mail records: what the constructors refuse, the exact text a
 * record is encoded to, and what the readers accept. A record goes from a constructor or fixture
 * through encode_record to text, through parsed() to a JSON value, and through its reader back to
 * an equal record. An account's fingerprint is the SHA-256 of that text, so a change in member
 * order or escaping moves it too. Several limits are tested in pairs, the largest value that
 * passes beside the first that fails.
 */
#include "mail/journal/outgoing_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "tests/src/mail/journal/outgoing_fixture.hpp"

namespace {

using namespace outgoing_test;
using norvi::Json;

// The count is of repeats, not bytes: 998 repeats of a two-byte character give 1,996 bytes.
std::string repeated(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Takes the result without checking it, so it is for text that is known to parse; malformed values
// are made by changing the parsed tree.
Json parsed(const std::string& text) { return *norvi::parse_strict(text); }

}  // namespace

// The expected text is written out by hand, because comparing the encoder with itself would not
// notice members changing places.
TEST(OutgoingRecords, AccountEncodingIsFourMembersInOrderAndEveryFieldMovesTheFingerprint) {
  const types::AccountData a = account();
  EXPECT_EQ(*types::encode_record(a), "{\"id\":\"acct-1\",\"address\":\"a@example.com\",\"connected_at\":1700000000,"
                                      "\"generation\":\"" + std::string(64, '0') + "\"}");
  EXPECT_EQ(types::account_fingerprint(a), norvi::crypto::sha256_hex(*types::encode_record(a)));
  // One second more in connected_at is enough for another fingerprint.
  types::AccountData later = a;
  later.connected_at += 1;
  EXPECT_NE(types::account_fingerprint(later), types::account_fingerprint(a));
  types::ContextData c = context();
  types::ContextData one_more = c;
  // Lists count as well: a reference added at the end must change the context's fingerprint.
  one_more.references.push_back("<m2@example.com>");
  EXPECT_NE(types::context_fingerprint(one_more), types::context_fingerprint(c));
}

TEST(OutgoingRecords, ConstructorsRefuseEachMalformedField) {
  const std::string hex64(64, 'a');
  // Each refused row departs from the valid one in the field its label names, and the label is
  // printed when the row fails.
  struct Row {
    const char* what;
    std::string id, address, generation;
    bool ok;
  } rows[] = {
      {"valid", "acct-1", "a@example.com", hex64, true},
      {"empty id", "", "a@example.com", hex64, false},
      {"id with a dot", "a.b", "a@example.com", hex64, false},
      {"no domain dot", "acct", "a@example", hex64, false},
      {"upper-case generation", "acct", "a@example.com", std::string(63, 'a') + "A", false},
      {"short generation", "acct", "a@example.com", std::string(63, 'a'), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(outgoing_test::code_of(types::new_native_account(r.id, r.address, 1, r.generation)),
              r.ok ? "OK" : "INVALID_NATIVE_ACCOUNT")
        << r.what;
  }

  const types::AccountData a = account();
  // The account, message id, thread id and digest are fixed and valid, so a refusal can come only
  // from the six values passed in.
  auto make = [&](std::string sender, std::optional<std::string> reply_to, std::optional<std::string> message_id,
                  std::vector<std::string> refs, std::string subject, std::string body) {
    return outgoing_test::code_of(types::new_reply_context(a, "msg-1", "thread-1", hex64, std::move(sender), std::move(reply_to),
                                            std::move(message_id), std::move(refs), std::move(subject),
                                            std::move(body)));
  };
  // 50 message ids of 82 and 81 bytes adding up to exactly 4096.
  std::vector<std::string> refs;
  // An id is 1 + 40 + 3 + 37 + 1 = 82 bytes, or 81 with 36 letters at the end. 46 * 82 + 4 * 81 =
  // 3,772 + 324 = 4,096.
  for (int i = 0; i < 50; ++i) refs.push_back("<" + repeated("a", 40) + "@b." + repeated("c", i < 46 ? 37 : 36) + ">");
  std::vector<std::string> refs51 = refs;
  refs51.push_back("<x@y.z>");
  std::vector<std::string> refs4097 = refs;
  // An 82-byte id takes the place of the last 81-byte one, which makes 4,097 bytes while the count
  // stays at 50. Only the byte limit can refuse this list.
  refs4097.back() = refs.front();
  // Two bytes but one character, so the 998 and 999 rows show that the sender limit counts
  // characters.
  const std::string e_acute = "\xC3\xA9";
  // The results are computed while the table is being built; the loop below only compares them.
  struct ContextRow {
    const char* what;
    std::string result;
    const char* expected;
  } context_rows[] = {
      {"998 two-byte characters", make(repeated(e_acute, 998), "", "", {}, "", ""), "OK"},
      {"999 characters", make(repeated(e_acute, 999), "", "", {}, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"empty sender", make("", "", "", {}, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"absent reply-to and message id", make("s", std::nullopt, std::nullopt, {}, "", ""), "OK"},
      {"bad reply-to", make("s", "not-an-address", "", {}, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"message id without brackets", make("s", "", "m@example.com", {}, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"50 references of 4096 bytes", make("s", "", "", refs, "", ""), "OK"},
      {"51 references", make("s", "", "", refs51, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"4097 bytes of references", make("s", "", "", refs4097, "", ""), "INVALID_NATIVE_CONTEXT"},
      {"subject with a TAB", make("s", "", "", {}, "a\tb", ""), "INVALID_NATIVE_CONTEXT"},
      {"body with TAB, LF and CR", make("s", "", "", {}, "", "a\tb\nc\r\n"), "OK"},
      {"body with a C1 control", make("s", "", "", {}, "", "a\xC2\x85"), "INVALID_NATIVE_CONTEXT"},
      {"body of 262,144 bytes", make("s", "", "", {}, "", std::string(262144, 'x')), "OK"},
      {"body of 262,145 bytes", make("s", "", "", {}, "", std::string(262145, 'x')), "INVALID_NATIVE_CONTEXT"},
  };
  for (const ContextRow& r : context_rows) EXPECT_EQ(r.result, r.expected) << r.what;
  // An absent reply-to is stored as an empty string, so a reader of the record cannot tell it from
  // one given as empty.
  auto made = types::new_reply_context(a, "msg-1", "thread-1", hex64, "s", std::nullopt, std::nullopt, {}, "", "");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->account_fingerprint, types::account_fingerprint(a));
  EXPECT_EQ(made->reply_to, "");
}

TEST(OutgoingRecords, FileNamesAndMediaTypesFollowTheirRules) {
  // Device names match on the whole stem before the dot, in either case and with trailing spaces
  // ignored: "Con .txt" is refused, "console.txt" is not. COM0 passes, while a superscript one
  // after COM counts as a digit. The literal with the direction override is split in two because
  // "b" is a hex digit and would otherwise be read into the escape before it.
  struct Row {
    std::string name;
    bool ok;
  } names[] = {
      {"report.pdf", true},        {"COM0.txt", true},          {"console.txt", true},
      {"conin", true},             {"con.txt", false},          {"LPT9", false},
      {"clock$", false},           {"Con .txt", false},         {"COM\xC2\xB9.log", false},
      {"conout$.x", false},        {" lead.txt", false},        {"trail.txt ", false},
      {"dot.", false},             {"a\xE2\x80\xAE" "b", false}, {"a:b", false},
      {"a\"b", false},             {"\xC3\xA9t\xC3\xA9.txt", true}, {std::string(180, 'n'), true},
      {std::string(181, 'n'), false}, {"", false},              {"bad\xFF.txt", false},
  };
  for (const Row& r : names) EXPECT_EQ(types::is_valid_filename(r.name), r.ok) << r.name;
  // "a/" with 98 letters is 100 bytes and passes; with 99 letters it is 101 and fails. Parameters
  // such as a charset are not part of a media type here.
  struct MediaRow {
    std::string type;
    bool ok;
  } media[] = {
      {"text/plain", true},       {"application/vnd.ms-excel", true}, {"text/", false},
      {"/plain", false},          {"text/plain;charset=x", false},    {"text/plain/x", false},
      {"text plain", false},      {"a/" + std::string(99, 'b'), false}, {"a/" + std::string(98, 'b'), true},
  };
  for (const MediaRow& r : media) EXPECT_EQ(types::is_valid_media_type(r.type), r.ok) << r.type;
}

TEST(OutgoingRecords, BlobsAreBoundToTheirBytesAndSize) {
  const types::AccountData a = account();
  auto make = [&](std::string bytes, std::string digest) {
    return outgoing_test::code_of(gmail_outgoing::new_blob_data(a, "b1", "f.bin", "application/octet-stream", std::move(bytes),
                                                 std::move(digest)));
  };
  // 8 * 1024 * 1024 bytes, the largest blob that is accepted.
  const std::string eight(8388608, 'z');
  EXPECT_EQ(make(eight, norvi::crypto::sha256_hex(eight)), "OK");
  // The digest fits the longer bytes, so the size alone is what gets this blob refused.
  EXPECT_EQ(make(eight + "z", norvi::crypto::sha256_hex(eight + "z")), "INVALID_NATIVE_BLOB");
  // An empty blob is valid as long as its digest is that of zero bytes.
  EXPECT_EQ(make("", norvi::crypto::sha256_hex("")), "OK");
  std::string upper = norvi::crypto::sha256_hex("x");
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // digest still names the right bytes, so the next check shows that upper-case hex is refused in
  // itself.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(make("x", upper), "INVALID_NATIVE_BLOB");
  EXPECT_EQ(make("x", norvi::crypto::sha256_hex("y")), "INVALID_NATIVE_BLOB");
  EXPECT_EQ(types::check_blob(blob("b1", "x")).ok(), true);
  EXPECT_EQ(blob("b1", "x").account_fingerprint, types::account_fingerprint(a));
}

TEST(OutgoingRecords, EncodingEscapesOnlyQuotesBackslashesAndControls) {
  types::AccountData a = account();
  // Set directly on the struct, since the constructor would not take such an id. The slash, the
  // 0x7f byte and the two-byte letter must come out unescaped.
  a.id = std::string("q\"b\\/\b\t\n\f\r\x01\x7f") + "\xC3\xA9";
  const std::string expected_id = "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\"";
  // The text before the value, {"id":, is six characters long, so the quoted id starts at offset
  // 6.
  EXPECT_EQ(types::encode_record(a)->substr(6, expected_id.size()), expected_id);
  // 0xFF occurs nowhere in UTF-8. The encoder then returns nothing, and the fingerprint built on
  // it is an empty string, not the hash of some partial text.
  a.id = "bad\xFF";
  EXPECT_FALSE(types::encode_record(a).has_value());
  EXPECT_EQ(types::account_fingerprint(a), "");
}

TEST(OutgoingRecords, RecordsReadBackEqualAndReadersAreStrict) {
  // The 0xFF byte is no UTF-8, so the bytes can travel in JSON only as base64, while the accented
  // file name is written as it is.
  const types::BlobData b = blob("b1", "Hello, blob\xFF\x00", "r\xC3\xA9sum\xC3\xA9.pdf");
  const types::ContextData c = context();
  types::DraftInput d = reply();
  d.blob_ids = {"b1"};
  EXPECT_EQ(*types::read_blob(parsed(*types::encode_record(b))), b);
  EXPECT_EQ(*types::read_context(parsed(*types::encode_record(c))), c);
  EXPECT_EQ(*types::read_draft(parsed(*types::encode_record(d))), d);
  EXPECT_EQ(*types::read_account(parsed(*types::encode_record(account()))), account());
  // The reply needs its context, and the blob carries the id the draft lists.
  auto frozen = build(d, c, {b});
  ASSERT_TRUE(frozen.ok()) << outgoing_test::code_of(frozen);
  EXPECT_EQ(*types::read_preview(parsed(*types::encode_record(frozen->preview))), frozen->preview);

  Json account_value = parsed(*types::encode_record(account()));
  Json extra = account_value;
  extra["x"] = 1;
  Json missing = account_value;
  missing.erase("generation");
  Json negative = account_value;
  negative["connected_at"] = -1;
  // Parsed from text so that 1.0 arrives as a floating-point number; the reader wants an integer
  // even where the value is whole.
  Json fraction = parsed("{\"id\":\"a\",\"address\":\"a@b.c\",\"connected_at\":1.0,\"generation\":\"\"}");
  for (const Json* bad : {&extra, &missing, &negative, &fraction}) EXPECT_FALSE(types::read_account(*bad).ok());
  Json draft_value = parsed(*types::encode_record(d));
  draft_value["kind"] = "reply";
  EXPECT_FALSE(types::read_draft(draft_value).ok());
  // The kind is put back first, so the refusal that follows comes from the number in the recipient
  // list.
  draft_value["kind"] = "REPLY";
  draft_value["to"] = Json::array({1});
  EXPECT_FALSE(types::read_draft(draft_value).ok());

  Json blob_value = parsed(*types::encode_record(blob("b1", "ab")));  // "YWI="
  struct Row {
    const char* what;
    std::string bytes;
    const char* message;
  } rows[] = {
      {"no padding", "YWI", types::kBlobEncoding},
      {"a line break", "YW\nI=", types::kBlobEncoding},
      {"non-zero trailing bits", "YWJ=", types::kBlobEncoding},
      {"url-safe alphabet", "-_8=", types::kBlobEncoding},
      {"longer than 8 MiB of base64", std::string(types::kMaxBlobBase64 + 1, 'A'), types::kBlobSizeLimit},
  };
  for (const Row& r : rows) {
    Json v = blob_value;
    v["bytes"] = r.bytes;
    auto read = types::read_blob(v);
    ASSERT_FALSE(read.ok()) << r.what;
    EXPECT_EQ(read.status().code(), r.message) << r.what;
  }
}

TEST(OutgoingRecords, ValueTreesKeepTheKeysSortedAndReadBack) {
  types::DraftInput d = compose();
  d.blob_ids = {"b1"};
  auto frozen = build(d, std::nullopt, {blob("b1", "x")});
  ASSERT_TRUE(frozen.ok()) << outgoing_test::code_of(frozen);
  const Json tree = types::serialize_preview(frozen->preview);
  // rfind with position 0 can match only at the start, so this is a prefix test. Sorted keys put
  // "filename" before "id".
  EXPECT_EQ(norvi::dump_compact(tree).rfind("{\"attachments\":[{\"filename\":\"report.pdf\",\"id\":\"b1\",", 0), 0u);
  EXPECT_EQ(*types::deserialize_preview(tree), frozen->preview);
  EXPECT_EQ(types::serialize_draft_input(d)["kind"], "COMPOSE");
  EXPECT_EQ(*types::deserialize_kind(types::kind_value(types::Kind::FORWARD)), types::Kind::FORWARD);
  Json bad = tree;
  // A number written as a string is refused, not converted.
  bad["attachments"][0]["size"] = "1";
  EXPECT_FALSE(types::deserialize_preview(bad).ok());
}
