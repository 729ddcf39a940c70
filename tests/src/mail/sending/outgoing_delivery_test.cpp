// The outgoing requests' check and the dispatch's first refusals, without a journal or Google: the key sets and
// field forms of every action, the window text refused before the owner check runs, and no native owner key
// refusing every action, the read-only ones included. The legacy export's byte limit, which no valid draft store
// can reach through the door.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/sending/outgoing_dispatch.hpp"
#include "mail/sending/outgoing_operations.hpp"
#include "mail/sending/outgoing_requests.hpp"
#include "platform/crypto.hpp"

namespace {

using gmail_delivery::decode_request;
using norvi::Json;

const std::string kHex(64, 'a');

Json draft(Json to = Json::array({"bob@example.com"})) {
  return Json{{"kind", "COMPOSE"}, {"to", to}, {"cc", Json::array()}, {"bcc", Json::array()},
              {"subject", "Plans"}, {"body", "Hello."}, {"blob_ids", Json::array()}};
}

Json prepare(Json d) {
  return Json{{"action", "outgoing_prepare"}, {"account_id", "a"}, {"generation", kHex}, {"draft", std::move(d)}};
}

Json blob(std::string filename, std::string mime, std::string data) {
  return Json{{"action", "outgoing_blob"}, {"account_id", "a"},     {"generation", kHex},
              {"filename", filename},      {"mime_type", mime},     {"data_base64", data}};
}

TEST(OutgoingDecode, EveryDefectIsHeldAndTheEdgesPass) {
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back("t" + std::to_string(i) + "@example.com");
  Json hundred = draft(many);
  hundred["cc"] = many;
  hundred["bcc"] = Json(std::vector<std::string>(many.begin(), many.begin() + 20));
  Json over = hundred;
  over["bcc"].push_back("one@example.com");
  Json tab_subject = draft();
  tab_subject["subject"] = "a\tb";
  Json blank_body = draft();
  blank_body["body"] = " \n\t\u3000";
  Json body_controls = draft();
  body_controls["body"] = "a\tb\r\nc";
  Json twice = draft();
  twice["blob_ids"] = Json::array({"blob-" + kHex, "blob-" + kHex});
  Json seventeen = draft();
  seventeen["blob_ids"] = Json(std::vector<std::string>(17, "blob-" + kHex));
  Json reply = draft();
  reply["kind"] = "REPLY";
  Json source = {{"id", "mail-" + kHex}, {"source_revision", kHex}};
  Json reply_with_source = prepare(reply);
  reply_with_source["source"] = source;
  Json compose_with_source = prepare(draft());
  compose_with_source["source"] = source;
  Json resume = prepare(draft());
  resume["resume_operation_id"] = std::string(32, 'b');
  Json resume_with_source = resume;
  resume_with_source["source"] = source;
  const std::string five_mib(6990508, 'Q');

  struct Case {
    Json request;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"action", "outgoing_status"}}, true},
      {{{"action", "outgoing_status"}, {"account_id", std::string(128, 'x')}}, true},
      {{{"action", "outgoing_status"}, {"account_id", std::string(129, 'x')}}, false},
      {{{"action", "outgoing_status"}, {"account_id", "a\u0085b"}}, false},
      {{{"action", "outgoing_status"}, {"x", 1}}, false},
      {{{"action", "outgoing_status"}, {"operation_id", std::string(31, 'a')}}, false},
      {{{"action", "outgoing_status"}, {"operation_id", std::string(32, 'A')}}, false},
      {{{"action", "outgoing_legacy_drafts"}, {"account_id", "a"}}, true},
      {{{"action", "outgoing_draft_export"}, {"operation_id", std::string(32, 'a')}, {"format", "eml"}}, false},
      {{{"action", "outgoing_draft_export"}, {"operation_id", std::string(32, 'a')}, {"format", "EML"}}, true},
      {{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex}, {"format", "JSON"}}, true},
      {{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex}, {"format", "EML"}}, false},
      {{{"action", "outgoing_legacy_recovery_prepare"}, {"x", nullptr}}, false},
      {{{"action", "outgoing_legacy_recovery_confirm"}, {"handle", "legacy-import-" + kHex}, {"sha256", kHex},
        {"confirm_token", kHex}}, true},
      {{{"action", "outgoing_nothing"}}, false},
      {{{"action", 3}}, false},
      {Json::array(), false},
      {prepare(draft()), true},
      {prepare(hundred), true},
      {prepare(over), false},
      {prepare(Json::object()), false},
      {prepare(tab_subject), false},
      {prepare(blank_body), false},
      {prepare(body_controls), true},
      {prepare(twice), true},
      {prepare(seventeen), false},
      {prepare(draft(Json::array())), true},
      {prepare(reply), false},
      {reply_with_source, true},
      {compose_with_source, false},
      {resume, true},
      {resume_with_source, false},
      {blob("a.svg", "image/svg+xml", "QQ=="), true},
      {blob("a.txt", "text/plain; charset=utf-8", "QQ=="), false},
      {blob("a.txt", "a/b/c", "QQ=="), false},
      {blob("a.txt", "/plain", "QQ=="), false},
      {blob([] { std::string n; for (int i = 0; i < 90; ++i) n += "\xc3\xa9"; return n + "a"; }(), "text/plain",
            "QQ=="), false},
      {blob(std::string(176, 'x') + ".txt", "text/plain", "QQ=="), true},
      {blob(std::string(177, 'x') + ".txt", "text/plain", "QQ=="), false},
      {blob("a.txt", "text/plain", five_mib), true},
      {blob("a.txt", "text/plain", five_mib + "Q"), false},
      {blob("a.txt", "text/plain", "Q\xc3\xa9=="), false},
  };
  for (const auto& c : cases) {
    const norvi::Status s = decode_request(c.request);
    EXPECT_EQ(s.ok(), c.ok) << c.request.dump().substr(0, 200);
    if (!c.ok) EXPECT_EQ(s.text(), gmail_delivery::kRequestHeld);
  }
}

TEST(OutgoingDispatch, TheWindowTextIsHeldBeforeTheOwnerCheck) {
  auto setup = gmail_oauth::GmailSetup::create("/nonexistent-gmail", std::string("VELKO.NORVI/x"));
  int calls = 0;
  gmail_delivery::TransmitRequestContext context{std::string(129, 'w'), [&calls] {
                                                   ++calls;
                                                   return norvi::Status::Error("TRANSMIT_WINDOW_HIDDEN");
                                                 }};
  const Json status = {{"action", "outgoing_status"}};
  EXPECT_EQ(gmail_delivery::handle_request(setup, status, context).status().text(), gmail_delivery::kWindowHeld);
  context.window = "main-w1\x01-s0";
  EXPECT_EQ(gmail_delivery::handle_request(setup, status, context).status().text(), gmail_delivery::kWindowHeld);
  EXPECT_EQ(calls, 0);
  // A refused request is answered before the window text is looked at.
  EXPECT_EQ(gmail_delivery::handle_request(setup, {{"action", "outgoing_status"}, {"x", 1}}, context).status().text(),
            gmail_delivery::kRequestHeld);
  context.window = std::string(128, 'w');
  EXPECT_EQ(gmail_delivery::handle_request(setup, status, context).status().text(), "TRANSMIT_WINDOW_HIDDEN");
  EXPECT_EQ(calls, 1);
}

TEST(OutgoingDispatch, NoNativeOwnerKeyRefusesEveryAction) {
  auto setup = gmail_oauth::GmailSetup::create("/nonexistent-gmail", std::nullopt);
  const gmail_delivery::TransmitRequestContext context{"main-w0-s0", [] { return norvi::Status::Ok(); }};
  const std::string op(32, 'a');
  const std::vector<Json> requests = {
      {{"action", "outgoing_status"}},
      {{"action", "outgoing_drafts"}},
      {{"action", "outgoing_draft_read"}, {"operation_id", op}},
      {{"action", "outgoing_draft_export"}, {"operation_id", op}, {"format", "TEXT"}},
      {{"action", "outgoing_abandon"}, {"account_id", "a"}, {"operation_id", op}},
      prepare(draft()),
      {{"action", "outgoing_confirm"}, {"account_id", "a"}, {"generation", kHex}, {"operation_id", op},
       {"preview_sha256", kHex}, {"confirm_token", kHex}},
      blob("a.txt", "text/plain", "QQ=="),
      {{"action", "outgoing_blob_import"}, {"account_id", "a"}, {"generation", kHex}, {"id", "mail-" + kHex},
       {"source_revision", kHex}, {"attachment_id", "attachment-" + kHex}, {"attachment_revision", kHex}},
      {{"action", "outgoing_legacy_read"}, {"draft_id", "legacy-" + kHex}},
      {{"action", "outgoing_legacy_drafts"}},
      {{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex}, {"format", "TEXT"}},
      {{"action", "outgoing_legacy_recovery_prepare"}},
      {{"action", "outgoing_legacy_recovery_confirm"}, {"handle", "legacy-import-" + kHex}, {"sha256", kHex},
       {"confirm_token", kHex}},
  };
  for (const Json& request : requests) {
    ASSERT_TRUE(decode_request(request).ok()) << request.dump();
    EXPECT_EQ(gmail_delivery::handle_request(setup, request, context).status().text(),
              gmail_delivery::kNativeOwnerRequired)
        << request["action"];
  }
}

TEST(OutgoingLegacy, TheExportStopsAtOneMebibyte) {
  Json handle = {{"draft_id", "legacy-" + kHex}, {"text", std::string(1048576, 'x')}};
  auto exported = gmail_delivery::legacy_export(handle, "TEXT");
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ((*exported)["size"], 1048576);
  EXPECT_EQ((*exported)["filename"], "legacy-" + kHex + ".txt");
  handle["text"] = std::string(1048577, 'x');
  EXPECT_EQ(gmail_delivery::legacy_export(handle, "TEXT").status().text(), gmail_delivery::kLegacyExportTooLarge);
  auto json = gmail_delivery::legacy_export({{"draft_id", "legacy-" + kHex}, {"text", "a"}}, "JSON");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["mime_type"], "application/json");
  EXPECT_EQ((*json)["data_base64"], norvi::crypto::base64_encode("{\n  \"draft_id\": \"legacy-" + kHex +
                                                                 "\",\n  \"text\": \"a\"\n}"));
}

}  // namespace
