// The mail record codecs: both record forms, required and optional fields, the native blob, the label id check
// and the file sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/mail_record_codecs.hpp"

namespace mail_record_codecs {
namespace {

// Drives the two decoders at their own levels: decode_bundle takes the text wrapped in
// "installed", decode_installed takes the inner record alone. Both the object form and the array
// form are read.
TEST(MailRecordCodecs, InstalledWithOnlyClientIdDecodesAndTheRestIsNone) {
  auto bundle = decode_bundle(R"({"installed":{"client_id":"id-1"}})");
  ASSERT_TRUE(bundle.ok()) << bundle.status().text();
  const Installed& in = bundle->installed;
  EXPECT_EQ(in.client_id, "id-1");
  // Joining the optional fields with || tests whether each is present, not what it holds, so one
  // field wrongly filled in is enough to fail.
  EXPECT_FALSE(in.project_id || in.auth_uri || in.token_uri || in.auth_provider_x509_cert_url || in.client_secret ||
               in.redirect_uris);
  // Encoding leaves absent fields out instead of writing null, so a record with one field comes
  // back as the very text it was read from.
  EXPECT_EQ(norvi::dump_compact(mail_record_codecs::encode_bundle(*bundle)), R"({"installed":{"client_id":"id-1"}})");

  auto full = decode_installed(
      R"({"client_id":"c","project_id":"p","auth_uri":"a","token_uri":"t","auth_provider_x509_cert_url":"x",)"
      R"("client_secret":null,"redirect_uris":["http://127.0.0.1"]})");
  ASSERT_TRUE(full.ok()) << full.status().text();
  EXPECT_FALSE(full->client_secret) << "null is none";
  EXPECT_EQ(*full->redirect_uris, std::vector<std::string>{"http://127.0.0.1"});

  // Array form: one element holds only client_id; a present null is none; the eighth element is refused.
  auto one = decode_installed(R"(["c"])");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->client_id, "c");
  // Fields go by position in the array form. The nulls fill places two to five, so "s3cret" lands
  // in the sixth, client_secret.
  auto secret = decode_installed(R"(["c",null,null,null,null,"s3cret"])");
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*secret->client_secret, "s3cret");
  // The first seven places are filled acceptably here, the seventh with an empty redirect_uris
  // list, so the trailing 1 is the only reason to refuse. The empty array on the next line fails
  // for want of client_id.
  EXPECT_FALSE(decode_installed(R"(["c",null,null,null,null,null,[],1])").ok());
  EXPECT_FALSE(decode_installed(R"([])").ok());
}

TEST(MailRecordCodecs, RecordsAreRefusedForKeysFieldsAndNumbers) {
  // Apart from the final empty array, each text is one step away from a record that would decode,
  // so a wrongly accepted one points to the rule that was lost.
  const std::vector<std::string> refused_bundles{
      R"({"installed":{"project_id":"p"}})",                 // no client_id
      R"({"installed":{"client_id":"c"},"extra":1})",        // a key besides "installed"
      R"({"installed":{"client_id":"a","client_id":"b"}})",  // client_id twice
      R"({"installed":{"Client_id":"c"}})",                  // keys compared byte for byte
      R"({"installed":{"client_id":"c","redirect_uris":["a",1]}})",
      R"([])",
  };
  for (const auto& text : refused_bundles) EXPECT_FALSE(decode_bundle(text).ok()) << text;
  // The forms nest: the outer array is the bundle, its single element is the installed record, and
  // that record is itself in array form.
  EXPECT_TRUE(decode_bundle(R"([["c"]])").ok());

  // Left open after "connected_at": so that each case adds only a number and the closing brace.
  const std::string account = R"({"id":"i","address":"a@b","name":"n","category":"home","connected_at":)";
  EXPECT_TRUE(decode_account(account + "1700000000}").ok());
  // This is 2^64 - 1, the largest value the field can hold. Comparing it exactly also catches a
  // detour through a double, which would round it.
  EXPECT_EQ(decode_account(account + "18446744073709551615}")->connected_at, 18446744073709551615ull);
  // The written form counts as well as the value: 1e3 is a whole number and is still refused. The
  // last entry is 2^64, one past the largest value accepted above.
  for (const char* bad : {"1.5", "-1", "1e3", "\"1\"", "null", "18446744073709551616"}) {
    EXPECT_FALSE(decode_account(account + bad + "}").ok()) << bad;
  }
  EXPECT_FALSE(decode_account(R"({"id":"i","address":"a@b","name":"n","connected_at":1})").ok()) << "no category";
  // A null category is refused just like a missing one, unlike client_secret, where null means
  // none.
  EXPECT_FALSE(decode_account(R"({"id":"i","address":"a@b","name":"n","category":null,"connected_at":1})").ok());

  // The array form needs exactly five elements here: the next two lines try six and four, and both
  // are refused.
  EXPECT_TRUE(decode_attachment_preview(R"(["i","f.txt","text/plain",3,"d"])").ok());
  EXPECT_FALSE(decode_attachment_preview(R"(["i","f.txt","text/plain",3,"d","x"])").ok());
  EXPECT_FALSE(decode_attachment_preview(R"(["i","f.txt","text/plain",3])").ok());
}

TEST(MailRecordCodecs, NativeBlobIsCanonicalBase64WithinItsLimit) {
  // The text is pasted into the JSON source unescaped, so a backslash sequence in a case is read
  // by the JSON parser: "QQ==\\n" reaches the base64 check as QQ== followed by a real newline.
  const auto blob = [](const std::string& bytes_text) {
    return decode_blob_data(R"({"account_fingerprint":"f","id":"i","filename":"n","media_type":"m","bytes":")" +
                            bytes_text + R"(","sha256":"s"})");
  };
  ASSERT_TRUE(blob("QQ==").ok());
  EXPECT_EQ(blob("QQ==")->bytes, "A");
  EXPECT_EQ(blob("")->bytes, "");
  // QR== has the right length and alphabet but is not canonical. Q is 010000 and R is 010001, so
  // after the eight bits of "A" the four left over are 0001 and not zero. The others have wrong
  // padding, a space, a trailing newline or NUL, or the URL-safe alphabet.
  for (const char* bad : {"QQ", "QR==", "QQ=", "QQ===", "Q Q==", "QQ==\\n", "-_8=", "QUJD\\u0000"}) {
    auto r = blob(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().text(), kBlobEncoding) << bad;
  }

  // 8 MiB of bytes is exactly the largest text; one character more is refused before decoding.
  const std::string eight_mib(8u * 1024 * 1024, '\x5a');
  const std::string largest = native_blob_text(eight_mib);
  // Base64 writes four characters for every three bytes begun: 8,388,608 bytes make 2,796,203
  // groups, so the limit is 11,184,812 characters.
  ASSERT_EQ(largest.size(), kMaxNativeBlobText);
  auto accepted = native_blob_of(norvi::Json(largest));
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, eight_mib);
  // The extra character also breaks the base64 grouping, so getting the size text and not the
  // encoding text shows that the length is checked first.
  auto too_long = native_blob_of(norvi::Json(largest + "A"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.status().text(), kBlobSizeLimit);
  EXPECT_FALSE(native_blob_of(norvi::Json(7)).ok());
}

TEST(MailRecordCodecs, ListsDecodeInOrderAndTheFirstBadEntryRefusesThem) {
  // One list may mix both record forms: the first entry is an array, the second an object.
  auto previews = attachment_previews_of(norvi::Json::parse(
      R"([["a","1","t",1,"d"],{"id":"b","filename":"2","media_type":"t","size":2,"sha256":"d"}])"));
  ASSERT_TRUE(previews.ok());
  ASSERT_EQ(previews->size(), 2u);
  EXPECT_EQ((*previews)[1].id, "b");
  // The first entry is good, yet the whole list is refused; no partial result is handed back.
  EXPECT_FALSE(attachment_previews_of(norvi::Json::parse(R"([["a","1","t",1,"d"],["b"]])")).ok());
  EXPECT_FALSE(attachment_previews_of(norvi::Json::parse(R"({})")).ok());
  EXPECT_TRUE(blobs_of(norvi::Json::array()).ok());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. An empty text is kept as an entry, while the null on the next line refuses the list.
  EXPECT_EQ(*texts_of(norvi::Json::parse(R"(["x",""])")), (std::vector<std::string>{"x", ""}));
  EXPECT_FALSE(texts_of(norvi::Json::parse(R"(["x",null])")).ok());
}

TEST(MailRecordCodecs, WritersKeepKeysInByteOrder) {
  routing::Proof proof{norvi::Json{{"scope", "ONCE"}}, "ACTIVE"};
  EXPECT_EQ(norvi::dump_compact(encode_proof(proof)), R"({"context":{"scope":"ONCE"},"status":"ACTIVE"})");
  Installed in;
  in.client_id = "c";
  in.client_secret.emplace(std::string_view("s"));
  in.redirect_uris = std::vector<std::string>{"u"};
  // Fields never set, such as project_id, do not appear in the output at all.
  EXPECT_EQ(norvi::dump_compact(mail_record_codecs::encode_bundle(Bundle{in})),
            R"({"installed":{"client_id":"c","client_secret":"s","redirect_uris":["u"]}})");
}

TEST(MailRecordCodecs, LabelIdsArePrintableTextsOfAtMost128Bytes) {
  const std::string b128(128, 'L');
  // Each entry pairs an input with whether it passes. The 128-byte text sits exactly on the limit
  // and the one with another "L" is one over. U+009F is the last control character of its block,
  // so U+00A0 right after it passes.
  const std::vector<std::pair<norvi::Json, bool>> cases{
      {norvi::Json::array({"", "INBOX", b128}), true},
      {norvi::Json::array({"caf\xc3\xa9", "\xe6\x97\xa5"}), true},
      {norvi::Json::array({b128 + "L"}), false},
      {norvi::Json::array({"a\tb"}), false},
      {norvi::Json::array({"a\x7f"}), false},
      {norvi::Json::array({"a\xc2\x85"}), false},  // U+0085
      {norvi::Json::array({"a\xc2\x9f"}), false},  // U+009F
      {norvi::Json::array({"a\xc2\xa0"}), true},   // U+00A0
      {norvi::Json::array({"INBOX", 3}), false},
      {norvi::Json::object(), false},
  };
  for (const auto& [ids, passes] : cases) {
    auto r = check_label_ids(ids);
    EXPECT_EQ(r.ok(), passes) << ids.dump();
    // Every refusal carries the same code, whether the fault is a long text, a control character,
    // a number among the texts or a value that is no array.
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), kFoldersHeld);
    }
  }
  // The ids come back in the order given, not sorted.
  EXPECT_EQ(*check_label_ids(norvi::Json::array({"b", "a"})), (std::vector<std::string>{"b", "a"}));
}

TEST(MailRecordCodecs, FileSequenceReadsInOrderAndStopsAtTheFirstFailure) {
  struct Reading {
    std::string path;
    std::size_t limit;
  };
  // Records every path the reader is asked for, which is how the test sees where a sequence
  // stopped.
  std::vector<std::string> asked;
  // Stands in for the real file reader: it echoes the path and limit it was given, and fails for
  // names ending in ".missing".
  SetupFileReader<Reading> reader = [&](const std::string& path, std::size_t limit) -> Result<SetupFileRead<Reading>> {
    asked.push_back(path);
    if (path.ends_with(".missing")) return norvi::Status::Error("READ", "cannot read " + path);
    return SetupFileRead<Reading>{Reading{path, limit}, norvi::crypto::SecretBytes(std::string_view("owner-key"))};
  };
  // Each file carries its own limit, and zero is passed on like any other.
  const std::vector<FileLimit> journal{{".outgoing-owner-v1", 64}, {".outgoing-session-v1", 32}, {".outgoing.lock", 0}};
  auto readings = read_file_sequence<Reading>("/d/outgoing-v1", journal, reader);
  ASSERT_TRUE(readings.ok());
  ASSERT_EQ(readings->size(), 3u);
  EXPECT_EQ((*readings)[0].path, "/d/outgoing-v1/.outgoing-owner-v1");
  EXPECT_EQ((*readings)[1].limit, 32u);
  EXPECT_EQ((*readings)[2].path, "/d/outgoing-v1/.outgoing.lock");

  // The first sequence left its three paths here; without clearing, the comparison below would
  // include them.
  asked.clear();
  auto failed = read_file_sequence<Reading>("/d", {{"a", 1}, {"b.missing", 1}, {"c", 1}}, reader);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().text(), "cannot read /d/b.missing");
  // "c" is absent because nothing is read after the failure, and the caller gets the reader's own
  // error text.
  EXPECT_EQ(asked, (std::vector<std::string>{"/d/a", "/d/b.missing"}));
}

}  // namespace
}  // namespace mail_record_codecs
