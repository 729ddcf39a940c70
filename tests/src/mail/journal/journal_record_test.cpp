/*
 * Builds outgoing records from frozen messages, breaks them one detail at a time, and checks the
 * code that verification, parsing or export answers. Verification ties a record to its owner and
 * file name, rebuilds the message from its frozen input to compare the two, and holds each
 * delivery state to the receipt ids and reason it may carry. Serializing a parsed record must give
 * the same bytes again, and the authored export runs on stored bytes with the same owner and name
 * checks.
 */
#include "mail/journal/journal_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mail/journal/journal_export.hpp"
#include "tests/src/mail/journal/outgoing_fixture.hpp"

namespace {

using namespace outgoing_test;
namespace core = gmail_outgoing::core;
using core::DeliveryReason;
using core::DeliveryState;
using norvi::Json;

const std::string kOwner(64, 'b');
// The file name is part of a record's binding: verification compares it with the operation id
// inside.
const std::string kName = std::string(kOperationId) + ".json";

// Fills in what verification needs around a frozen message: an expiry at the latest accepted
// point, created_at + 300, and a window without a dot. For the records here, created at 1000, that
// is 1300. SENT and UNKNOWN still need ids or a reason, which the caller adds.
core::Record record_of(mime::FrozenData frozen, DeliveryState state = DeliveryState::PREPARED) {
  core::Record r;
  r.owner = kOwner;
  r.frozen = std::move(frozen);
  r.session = std::string(32, '1');
  r.nonce = std::string(32, '2');
  r.window = "scope-1";
  r.expires_at = r.frozen.created_at + 300;
  r.state = state;
  return r;
}

core::Record compose_record(DeliveryState state = DeliveryState::PREPARED) {
  return record_of(*build(compose(), std::nullopt, {}, mime::kPrepareBudget, 1000), state);
}

// A compose with two attachments, the second long enough for several blocks of base64 lines.
core::Record attached_record() {
  types::DraftInput d = compose();
  // The draft's order is a then b, while the blobs below are supplied b first, so the build has to
  // follow the ids and not the order of supply.
  d.blob_ids = {"blob-a", "blob-b"};
  std::string long_bytes;
  // The bytes repeat only after 251 values, which does not line up with the 57 bytes held by one
  // base64 line; 40,000 bytes take 702 such lines.
  for (int i = 0; i < 40000; ++i) long_bytes += static_cast<char>(i * 7 % 251);
  return record_of(*build(d, std::nullopt, {blob("blob-b", long_bytes, "b.pdf"), blob("blob-a", "first", "a.pdf")},
                          mime::kPrepareBudget, 1000));
}

core::Record reply_record() { return record_of(*build(reply(), context(), {}, mime::kPrepareBudget, 1000)); }

}  // namespace

TEST(JournalRecord, VerifyRefusesEachBrokenBindingStateAndMessage) {
  // A row changes a copy of its base record and names the first code verification gives. Rows
  // leave out name and base when a compose record filed under its own id will do.
  struct Row {
    const char* what;
    std::function<void(core::Record&)> change;
    const char* code;
    std::string name = kName;
    core::Record base = compose_record();
  };
  // A null argument leaves that id unset, so one helper gives the state without a receipt, with
  // half of one and with a whole one.
  auto sent = [](const char* message_id, const char* thread_id) {
    return [=](core::Record& r) {
      r.state = DeliveryState::SENT;
      if (message_id) r.provider_message_id = message_id;
      if (thread_id) r.provider_thread_id = thread_id;
    };
  };
  // Expiry must lie from 1 to 300 seconds after creation: 1000 is refused, 1001 accepted and 1301
  // refused. Where a row has two faults, the code shows which check comes first: the malformed
  // operation id wins over the wrong file name. The blob rows matter because a changed order or an
  // extra blob leaves the stored message untouched, yet its input no longer gives that record.
  std::vector<Row> rows = {
      {"intact", [](core::Record&) {}, "OK"},
      {"expiry at creation", [](core::Record& r) { r.expires_at = r.frozen.created_at; }, "JOURNAL_RECORD_BINDING"},
      {"expiry 301 s", [](core::Record& r) { r.expires_at = r.frozen.created_at + 301; }, "JOURNAL_RECORD_BINDING"},
      {"expiry 1 s", [](core::Record& r) { r.expires_at = r.frozen.created_at + 1; }, "OK"},
      {"another owner", [](core::Record& r) { r.owner = std::string(64, 'c'); }, "JOURNAL_RECORD_BINDING"},
      {"another schema", [](core::Record& r) { r.schema = "NORVI_OUTGOING_JOURNAL_V2"; }, "JOURNAL_RECORD_BINDING"},
      {"filed under another name", [](core::Record&) {}, "JOURNAL_RECORD_BINDING",
       std::string(32, 'f') + ".json"},
      {"upper-case operation id before the name",
       [](core::Record& r) { r.frozen.operation_id = "0123456789ABCDEF0123456789abcdef"; }, "INVALID_OPERATION_ID",
       std::string(32, 'f') + ".json"},
      {"window with a dot", [](core::Record& r) { r.window = "a.b"; }, "JOURNAL_RECORD_BINDING"},
      {"short nonce", [](core::Record& r) { r.nonce = "12"; }, "JOURNAL_RECORD_BINDING"},
      {"one byte of mime", [](core::Record& r) { r.frozen.mime[r.frozen.mime.size() - 3] = 'X'; },
       "CORRUPT_FROZEN_MESSAGE"},
      {"the preview", [](core::Record& r) { r.frozen.preview.body = "Ho"; }, "CORRUPT_FROZEN_MESSAGE"},
      {"the digest", [](core::Record& r) { r.frozen.preview_sha256[0] ^= 1; }, "CORRUPT_FROZEN_MESSAGE"},
      {"attachments intact", [](core::Record&) {}, "OK", kName, attached_record()},
      {"a byte added after the message", [](core::Record& r) { r.frozen.mime += "\r\n"; }, "CORRUPT_FROZEN_MESSAGE",
       kName, attached_record()},
      {"the message cut short", [](core::Record& r) { r.frozen.mime.resize(r.frozen.mime.size() - 1); },
       "CORRUPT_FROZEN_MESSAGE", kName, attached_record()},
      {"a byte of an attachment's lines", [](core::Record& r) { r.frozen.mime[r.frozen.mime.size() / 2] ^= 1; },
       "CORRUPT_FROZEN_MESSAGE", kName, attached_record()},
      {"the blobs in another order",
       [](core::Record& r) { std::swap(r.frozen.blobs[0], r.frozen.blobs[1]); }, "CORRUPT_FROZEN_MESSAGE", kName,
       attached_record()},
      {"a blob the draft does not name",
       [](core::Record& r) { r.frozen.blobs.push_back(blob("blob-c", "third", "c.pdf")); }, "CORRUPT_FROZEN_MESSAGE",
       kName, attached_record()},
      {"a frozen input the builder refuses", [](core::Record& r) { r.frozen.draft.to = {}; },
       "INVALID_AUTHORED_CONTENT"},
      {"SENT without ids", sent(nullptr, nullptr), "INVALID_STORED_STATE"},
      {"only the message id", sent("m1", nullptr), "INVALID_STORED_RECEIPT"},
      {"only the thread id", sent(nullptr, "t1"), "INVALID_STORED_RECEIPT"},
      {"a malformed id", sent("m.1", "t1"), "INVALID_STORED_RECEIPT"},
      {"a compose SENT in any thread", sent("m1", "t-any"), "OK"},
      {"a reply SENT in another thread", sent("m1", "thread-2"), "INVALID_STORED_THREAD", kName, reply_record()},
      {"a reply SENT in its thread", sent("m1", "thread-1"), "OK", kName, reply_record()},
      {"SENT with a reason",
       [&](core::Record& r) {
         sent("m1", "t1")(r);
         r.reason = DeliveryReason::INTERRUPTED;
       },
       "INVALID_STORED_STATE"},
      {"UNKNOWN without reason", [](core::Record& r) { r.state = DeliveryState::UNKNOWN; }, "INVALID_STORED_STATE"},
      {"UNKNOWN with ids and reason",
       [](core::Record& r) {
         // UNKNOWN may hold a receipt: Gmail can have answered while the final write to the
         // journal failed.
         r.state = DeliveryState::UNKNOWN;
         r.provider_message_id = "m1";
         r.provider_thread_id = "t1";
         r.reason = DeliveryReason::PERSISTENCE_UNCERTAIN;
       },
       "OK"},
      {"ABANDONED with a reason",
       [](core::Record& r) {
         r.state = DeliveryState::ABANDONED;
         r.reason = DeliveryReason::INTERRUPTED;
       },
       "INVALID_STORED_STATE"},
      {"SENDING with ids",
       [&](core::Record& r) {
         sent("m1", "t1")(r);
         // Set after the helper, which makes the state SENT.
         r.state = DeliveryState::SENDING;
       },
       "INVALID_STORED_STATE"},
  };
  for (Row& row : rows) {
    core::Record r = row.base;
    row.change(r);
    EXPECT_EQ(outgoing_test::code_of(core::verify_record(r, kOwner, row.name)), row.code) << row.what;
  }
}

TEST(JournalRecord, ReadsBackWhatItWritesAndNothingElse) {
  core::Record r = reply_record();
  // A reply with a receipt and a reason fills the context, both ids and the reason, so the round
  // trip cannot lose one of them unnoticed.
  r.state = DeliveryState::UNKNOWN;
  r.provider_message_id = "m1";
  r.provider_thread_id = "thread-1";
  r.reason = DeliveryReason::TRANSPORT_AMBIGUOUS;
  const std::string bytes = *core::serialize_record(r);
  EXPECT_EQ(bytes.rfind("{\"schema\":\"NORVI_OUTGOING_JOURNAL_V1\",\"owner\":\"", 0), 0u);
  EXPECT_NE(bytes.find(",\"state\":\"UNKNOWN\",\"provider_message_id\":\"m1\",\"provider_thread_id\":\"thread-1\","
                       "\"reason\":\"TRANSPORT_AMBIGUOUS\"}"),
            std::string::npos);
  auto back = core::parse_record(bytes);
  ASSERT_TRUE(back.ok()) << back.status().code();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(*core::serialize_record(*back), bytes);

  // White space between keys, absent optional keys and a null context read as written.
  core::Record c = compose_record();
  Json value = *norvi::parse_strict(*core::serialize_record(c));
  // The compose record is PREPARED, so these three hold nothing; without them the text must read
  // back equal to the record that had them empty.
  value.erase("provider_message_id");
  value.erase("provider_thread_id");
  value.erase("reason");
  auto spaced = core::parse_record(value.dump(1));
  ASSERT_TRUE(spaced.ok()) << spaced.status().code();
  EXPECT_EQ(*spaced, c);
  EXPECT_TRUE(core::verify_record(*spaced, kOwner, kName).ok());

  // Each bad copy starts from the value that was just accepted and differs in one point: an
  // unknown key, a state in lower case, a missing frozen field.
  Json unknown = value;
  unknown["extra"] = 1;
  Json lower = value;
  lower["state"] = "prepared";
  Json no_frozen_mime = value;
  no_frozen_mime["frozen"].erase("mime");
  for (const Json* bad : {&unknown, &lower, &no_frozen_mime}) EXPECT_FALSE(core::parse_record(bad->dump()).ok());
  // substr(1) drops the opening brace, so the text has two state keys; the parser must refuse it
  // and not pick one.
  const std::string twice = "{\"state\":\"SENT\"," + bytes.substr(1);
  EXPECT_FALSE(core::parse_record(twice).ok());
  EXPECT_FALSE(core::parse_record("[]").ok());
}

TEST(JournalRecord, AuthoredExportCarriesTheWholeOperation) {
  core::Record compose = compose_record(DeliveryState::UNKNOWN);
  // UNKNOWN without a reason would fail verification, and the export with it.
  compose.reason = DeliveryReason::INTERRUPTED;
  auto out = core::export_authored_record(*core::serialize_record(compose), kOwner, kName);
  ASSERT_TRUE(out.ok()) << out.status().code();
  EXPECT_TRUE(out->at("source_history").is_null());
  EXPECT_EQ(out->at("source_reason"), "INTERRUPTED");
  EXPECT_EQ(out->at("source_delivery_state"), "UNKNOWN");
  EXPECT_EQ(out->at("eml"), compose.frozen.mime);
  EXPECT_EQ(out->at("text"), "Hi");
  EXPECT_EQ(out->at("created_at"), 1000);
  const std::string text = norvi::dump_compact(*out);
  EXPECT_EQ(text.rfind("{\"account_history\":{\"address\":\"a@example.com\",\"connected_at\":1700000000,", 0), 0u);

  types::DraftInput d = reply();
  d.blob_ids = {"b1"};
  core::Record r = record_of(*build(d, context(), {blob("b1", "pdf")}, mime::kPrepareBudget, 1000),
                             DeliveryState::SENT);
  r.provider_message_id = "m1";
  // The receipt must name the thread of the context, or verification gives INVALID_STORED_THREAD.
  r.provider_thread_id = "thread-1";
  out = core::export_authored_record(*core::serialize_record(r), kOwner, kName);
  ASSERT_TRUE(out.ok()) << out.status().code();
  // The history keeps the context's references as stored; the source's own id, m1, is added only
  // in the message header.
  EXPECT_EQ(out->at("source_history").at("references"), Json::array({"<m0@example.com>"}));
  EXPECT_EQ(out->at("source_history").size(), 9u);
  EXPECT_EQ(out->at("attachments").at(0).at("data_base64"), "cGRm");
  EXPECT_EQ(out->at("source_provider_thread_id"), "thread-1");
  EXPECT_EQ(out->at("saved_preview"), types::serialize_preview(r.frozen.preview));

  EXPECT_EQ(outgoing_test::code_of(core::export_authored_record(*core::serialize_record(r), kOwner, std::string(32, 'f') + ".json")),
            "JOURNAL_RECORD_BINDING");
  EXPECT_EQ(outgoing_test::code_of(core::export_authored_record("{}", kOwner, kName)), "JOURNAL_RECORD_INVALID");
}
