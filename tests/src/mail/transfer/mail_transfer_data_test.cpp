/*
 * Checks the validator for recovered mail data against one valid object of each variant, built by
 * build_recovered_mail_data from a row, a draft or an authored message. run_cases first proves
 * that object valid, then hands a fresh copy to each case's change and compares the returned code.
 * The codes name the layer that refused: the passive wrapper, the variant, or one group of rules
 * inside "data". Cases that expect OK sit beside refused ones to pin down a limit. The size test
 * at the end works on whole attachments rather than single fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mail/transfer/mail_transfer.hpp"
#include "platform/crypto.hpp"
#include "tests/src/mail/transfer/transfer_fixture.hpp"

namespace format = mail_transfer_format;
using norvi::Json;
using transfer_test::code_of;
using transfer_test::hex64;

namespace {

// The base64 text and the digest come from the same bytes, so they agree until a case changes one
// of them. The id also gives the filename, so "blob-1" becomes "blob-1.bin", which the preview in
// outgoing_data repeats.
Json attachment(const std::string& id, const std::string& content) {
  return Json{{"origin_blob_id", id},
              {"filename", id + ".bin"},
              {"media_type", "application/octet-stream"},
              {"data_base64", norvi::crypto::base64_encode(content)},
              {"sha256", norvi::crypto::sha256_hex(content)}};
}

// A valid authored message: SENT, one attachment, non-ASCII text.
Json outgoing_data() {
  // Ends in a character of three UTF-8 bytes: the preview's "size" is therefore 12, a count of
  // bytes and not of the 10 characters.
  const std::string content = "attached ✓";
  // Several fields depend on each other: origin_blob_ids must name the same set as the
  // attachments, and a SENT state needs its provider ids. A case that changes one side alone is
  // refused for the mismatch.
  return Json{{"origin_operation_id", std::string(32, 'f')},
              {"kind", "COMPOSE"},
              {"to", Json::array({"b@example.com"})},
              {"cc", Json::array()},
              {"bcc", Json::array()},
              {"subject", "Grüße"},
              {"text", "Hallo\tWelt\n"},
              {"origin_blob_ids", Json::array({"blob-1"})},
              {"account_history",
               Json{{"id", "acct-1"}, {"address", "a@example.com"}, {"connected_at", 1700000000},
                    {"generation", hex64('0')}}},
              {"source_history", nullptr},
              {"attachments", Json::array({attachment("blob-1", content)})},
              {"saved_preview",
               Json{{"kind", "COMPOSE"},
                    {"from", "a@example.com"},
                    {"to", Json::array({"b@example.com"})},
                    {"cc", Json::array()},
                    {"bcc", Json::array()},
                    {"subject", "Grüße"},
                    {"body", "Hallo\tWelt\n"},
                    {"attachments", Json::array({Json{{"id", "blob-1"},
                                                      {"filename", "blob-1.bin"},
                                                      {"media_type", "application/octet-stream"},
                                                      {"size", content.size()},
                                                      {"sha256", norvi::crypto::sha256_hex(content)}}})}}},
              {"eml", "From: a@example.com\r\n\r\nHallo\r\n"},
              {"created_at", 1700000000},
              {"source_delivery_state", "SENT"},
              {"source_reason", nullptr},
              {"source_provider_message_id", "m-1"},
              {"source_provider_thread_id", "t-1"}};
}

// The message an authored mail answers. outgoing_data leaves this null, so the context cases put
// it in first and then damage it if they need to. The references entry keeps its angle brackets,
// which the rules ask for.
Json source_history() {
  return Json{{"provider_id", "p-1"},       {"thread_id", "t-1"},
              {"source_revision", hex64('e')}, {"sender", "Sender <s@example.com>"},
              {"reply_to", "s@example.com"}, {"message_id", "<x@example.com>"},
              {"references", Json::array({"<x@example.com>"})}, {"subject", "Hello"},
              {"body", "Earlier\nmessage"}};
}

using Change = std::function<void(Json&)>;
// The change receives the wrapper, not the inner object, so a case for a variant's own field has
// to go through v["data"].
struct Case {
  const char* what;
  Change change;  // applied to the whole object
  const char* code;
};

// Runs the cases on copies, so no change carries over to the next case and their order does not
// matter. A failed case is reported under its "what" text and the loop goes on.
void run_cases(const Json& valid, const std::vector<Case>& cases) {
  // If the starting object were already invalid, refusals below could come from that and prove
  // nothing. A failed ASSERT returns from this helper only; the calling test continues after it.
  ASSERT_EQ(code_of(format::validate_recovered_mail_data(valid)), "OK");
  for (const Case& c : cases) {
    Json v = valid;
    c.change(v);
    const std::string expected = std::string(c.code) == "OK" ? "OK" : c.code;
    EXPECT_EQ(code_of(format::validate_recovered_mail_data(v)), expected) << c.what;
  }
}

}  // namespace

// The row inside stays valid here; the changes touch the wrapper alone. Flags must be real
// booleans of the expected value: the text "false" is refused just like a wrong boolean. An
// unknown variant and a variant that is no text share one code, separate from the shape code.
TEST(RecoveredMailData, PassiveFlagsAndVariant) {
  const Json valid = format::build_recovered_mail_data("TARVE_REPLY", transfer_test::tarve_row(1));
  run_cases(valid, {
      {"fresh review false", [](Json& v) { v["requires_fresh_review"] = false; }, "MAIL_TRANSFER_PASSIVE_SHAPE"},
      {"delivery as text", [](Json& v) { v["delivery_available"] = "false"; }, "MAIL_TRANSFER_PASSIVE_SHAPE"},
      {"extra top key", [](Json& v) { v["note"] = 1; }, "MAIL_TRANSFER_PASSIVE_SHAPE"},
      {"schema", [](Json& v) { v["schema"] = "V2"; }, "MAIL_TRANSFER_PASSIVE_SHAPE"},
      {"variant", [](Json& v) { v["variant"] = "DRAFT"; }, "MAIL_TRANSFER_VARIANT"},
      {"variant not text", [](Json& v) { v["variant"] = 1; }, "MAIL_TRANSFER_VARIANT"},
  });
  // The helpers below are called directly, without the validator in front, so they have to cope
  // with unknown variants and incomplete data themselves.
  EXPECT_EQ(code_of(format::origin_key_of("DRAFT", transfer_test::tarve_row(1))), "MAIL_TRANSFER_VARIANT");
  // An empty object is enough: the state of this variant does not depend on a field of the data.
  EXPECT_EQ(format::source_state_of("NATIVE_GMAIL_REPLY", Json::object()), "UNSENT");
  // A state that is not text gives an empty string instead of an exception or an error result.
  EXPECT_EQ(format::source_state_of("OUTGOING_AUTHORED", Json{{"source_delivery_state", 1}}), "");
  // The key has a fixed number of places, so the absent second field is written as null and the
  // key does not shrink to ["x"].
  EXPECT_EQ(*format::origin_key_of("NATIVE_GMAIL_REPLY", Json{{"id", "x"}}), "[\"x\",null]");
}

// Subject and text follow different rules: TAB passes in the text but not in the subject. The
// bytes C2 85 are the UTF-8 form of the control character U+0085, refused even in the text. The
// subject limit is inclusive, with 512 accepted and 513 refused. received_at may be free text such
// as "Mon", but not null.
TEST(RecoveredMailData, TarveRowRules) {
  const Json valid = format::build_recovered_mail_data("TARVE_REPLY", transfer_test::tarve_row(1));
  run_cases(valid, {
      {"extra data key", [](Json& v) { v["data"]["extra"] = 1; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"received_at text", [](Json& v) { v["data"]["received_at"] = "Mon"; }, "OK"},
      {"received_at null", [](Json& v) { v["data"]["received_at"] = nullptr; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"blank text", [](Json& v) { v["data"]["text"] = "  \n \n"; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"subject with TAB", [](Json& v) { v["data"]["subject"] = "a\tb"; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"text with TAB", [](Json& v) { v["data"]["text"] = "a\tb"; }, "OK"},
      {"text with C1", [](Json& v) { v["data"]["text"] = "a\xC2\x85"; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"empty account", [](Json& v) { v["data"]["account_id"] = ""; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"upper-case digest", [](Json& v) { v["data"]["generation"] = hex64('A'); }, "MAIL_TRANSFER_TARVE_ROW"},
      {"delivery true", [](Json& v) { v["data"]["delivery_available"] = true; }, "MAIL_TRANSFER_TARVE_ROW"},
      {"subject of 512", [](Json& v) { v["data"]["subject"] = std::string(512, 'x'); }, "OK"},
      {"subject of 513", [](Json& v) { v["data"]["subject"] = std::string(513, 'x'); }, "MAIL_TRANSFER_TARVE_ROW"},
  });
}

// The expected code has no MAIL_TRANSFER prefix: the draft check's own code comes through
// unchanged. A rewording there therefore shows up here.
TEST(RecoveredMailData, NativeDraftIsTheDraftStoresCheck) {
  const Json valid = format::build_recovered_mail_data("NATIVE_GMAIL_REPLY", transfer_test::native_draft(1));
  run_cases(valid, {
      {"id of another message", [](Json& v) { v["data"]["provider_message_id"] = "other"; },
       "TRANSMIT_STORED_DRAFT_HELD"},
  });
}

// Each group of fields has its own code, so a case also proves which check refused. Where a state
// rule is tested, the provider ids and the reason are set together, because the state decides
// which of them may be present.
TEST(RecoveredMailData, OutgoingAuthoredRules) {
  const Json valid = format::build_recovered_mail_data("OUTGOING_AUTHORED", outgoing_data());
  // Numbers the addresses from r0 upwards so that they differ from each other. With repeated
  // addresses the 101 case could be refused as a duplicate and would say nothing about the limit.
  auto recipients = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back("r" + std::to_string(i) + "@example.com");
    return list;
  };
  run_cases(valid, {
      {"extra key", [](Json& v) { v["data"]["x"] = 1; }, "MAIL_TRANSFER_OUTGOING_DATA"},
      {"operation id", [](Json& v) { v["data"]["origin_operation_id"] = std::string(31, 'f'); },
       "MAIL_TRANSFER_OUTGOING_DATA"},
      {"blank text", [](Json& v) { v["data"]["text"] = " \n "; }, "MAIL_TRANSFER_OUTGOING_DATA"},
      {"created_at last second", [](Json& v) { v["data"]["created_at"] = 253402300799ULL; }, "OK"},
      {"created_at after", [](Json& v) { v["data"]["created_at"] = 253402300800ULL; }, "MAIL_TRANSFER_OUTGOING_DATA"},
      {"created_at -1", [](Json& v) { v["data"]["created_at"] = -1; }, "MAIL_TRANSFER_OUTGOING_DATA"},
      {"created_at 1.5", [](Json& v) { v["data"]["created_at"] = 1.5; }, "MAIL_TRANSFER_OUTGOING_DATA"},
      {"account address", [](Json& v) { v["data"]["account_history"]["address"] = "nobody"; },
       "MAIL_TRANSFER_OUTGOING_HISTORY"},
      {"100 recipients", [&](Json& v) { v["data"]["to"] = recipients(100); }, "OK"},
      {"101 recipients", [&](Json& v) { v["data"]["to"] = recipients(101); }, "MAIL_TRANSFER_RECIPIENTS"},
      {"none", [](Json& v) { v["data"]["to"] = Json::array(); }, "MAIL_TRANSFER_RECIPIENTS"},
      {"to and cc by case", [](Json& v) { v["data"]["cc"] = Json::array({"B@Example.com"}); },
       "MAIL_TRANSFER_RECIPIENTS"},
      {"context", [](Json& v) { v["data"]["source_history"] = source_history(); }, "OK"},
      {"context references", [](Json& v) {
         // Starts from the context the case before accepts, so the reference without angle
         // brackets is the one thing left to refuse.
         v["data"]["source_history"] = source_history();
         v["data"]["source_history"]["references"] = Json::array({"x@example.com"});
       }, "MAIL_TRANSFER_OUTGOING_CONTEXT"},
      {"blob id twice", [](Json& v) { v["data"]["origin_blob_ids"] = Json::array({"blob-1", "blob-1"}); },
       "MAIL_TRANSFER_ATTACHMENTS"},
      {"blob ids other set", [](Json& v) { v["data"]["origin_blob_ids"] = Json::array({"blob-2"}); },
       "MAIL_TRANSFER_ATTACHMENTS"},
      {"unpadded base64", [](Json& v) { v["data"]["attachments"][0]["data_base64"] = "YQ"; },
       "MAIL_TRANSFER_ATTACHMENTS"},
      {"digest", [](Json& v) { v["data"]["attachments"][0]["sha256"] = hex64('0'); }, "MAIL_TRANSFER_ATTACHMENTS"},
      {"preview", [](Json& v) { v["data"]["saved_preview"].erase("body"); }, "MAIL_TRANSFER_PREVIEW"},
      {"SENT without ids", [](Json& v) {
         // Clears both ids together. Losing the thread id alone is a case of its own further down.
         v["data"]["source_provider_message_id"] = nullptr;
         v["data"]["source_provider_thread_id"] = nullptr;
       }, "MAIL_TRANSFER_HISTORICAL_STATE"},
      {"UNKNOWN without reason", [](Json& v) { v["data"]["source_delivery_state"] = "UNKNOWN"; },
       "MAIL_TRANSFER_HISTORICAL_STATE"},
      {"UNKNOWN with reason", [](Json& v) {
         // The ids "m-1" and "t-1" stay in place: with a reason given, UNKNOWN is accepted
         // although they are present.
         v["data"]["source_delivery_state"] = "UNKNOWN";
         v["data"]["source_reason"] = "TRANSPORT_AMBIGUOUS";
       }, "OK"},
      {"PREPARED with reason", [](Json& v) {
         // The ids are cleared as well, so that leftovers of the SENT message cannot be what gets
         // this refused.
         v["data"]["source_delivery_state"] = "PREPARED";
         v["data"]["source_reason"] = "INTERRUPTED";
         v["data"]["source_provider_message_id"] = nullptr;
         v["data"]["source_provider_thread_id"] = nullptr;
       }, "MAIL_TRANSFER_HISTORICAL_STATE"},
      {"message id, null thread", [](Json& v) { v["data"]["source_provider_thread_id"] = nullptr; },
       "MAIL_TRANSFER_HISTORICAL_STATE"},
      {"empty message id", [](Json& v) { v["data"]["source_provider_message_id"] = ""; },
       "MAIL_TRANSFER_HISTORICAL_STATE"},
  });
}

// Tests the limit for one attachment and the limit for their sum, both on decoded bytes; the
// base64 text is about a third longer.
TEST(RecoveredMailData, AttachmentSizeBounds) {
  const std::string eight_mib(8388608, 'x');
  const Json a = attachment("a", eight_mib);
  // Copying avoids encoding and hashing 8 MiB again. Only the id has to differ, since a repeated
  // blob id is refused under the same code as a size.
  Json b = a;
  b["origin_blob_id"] = "b";
  // Derives origin_blob_ids from the given list, so the two agree and a refusal does not come from
  // the id check.
  auto with = [&](std::vector<Json> list) {
    Json v = format::build_recovered_mail_data("OUTGOING_AUTHORED", outgoing_data());
    Json ids = Json::array();
    // This loop's "a" hides the 8 MiB attachment of the same name outside the lambda.
    for (const Json& a : list) ids.push_back(a["origin_blob_id"]);
    v["data"]["attachments"] = list;
    v["data"]["origin_blob_ids"] = ids;
    return code_of(format::validate_recovered_mail_data(v));
  };
  // Exactly 8388608 bytes pass; the next line adds one byte and is refused.
  EXPECT_EQ(with({a}), "OK");
  EXPECT_EQ(with({attachment("a", eight_mib + "y")}), "MAIL_TRANSFER_ATTACHMENTS");
  // Two of 8 MiB make the 16 MiB total; a third of one byte passes it.
  EXPECT_EQ(with({a, b, attachment("c", "z")}), "MAIL_TRANSFER_ATTACHMENTS");
}
