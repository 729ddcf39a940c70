// The live transport's HTTP operations against the fake Google over loopback TLS: what each request carries, the
// answers it refuses, and the mailbox operations that have no caller yet (inbox previews, folder pages, send).
#include <gtest/gtest.h>

#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/src/gmail/gmail_google_rig.hpp"

namespace {

using namespace gmail_oauth;
using gmail_test::google;
using norvi::Json;

// Each test starts from a freshly reset fake and one valid access token. TearDown resets the fake
// again, so knobs set by one test do not reach whatever uses the shared fake next.
class LiveTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google().reset();
    token_ = fresh_access_token("owner@example.com");
    // Getting the token is itself a request to the fake. Clearing the log afterwards lets the
    // tests read log()[0], front() and count() as their own traffic.
    google().clear_log();
  }
  void TearDown() override { google().reset(); }

  // Runs a real refresh exchange through the transport under test. On failure it records the error
  // and returns an empty string, because a function that returns a value cannot use the fatal
  // ASSERT macros.
  std::string fresh_access_token(const std::string& address) {
    const std::string refresh = google().grant_refresh_token(address);
    auto grant = live_.refresh_access_token(gmail_test::registration(), refresh);
    EXPECT_TRUE(grant.ok()) << grant.status().text();
    return grant.ok() ? std::string(grant->access_token.view()) : std::string();
  }

  // Builds a message with two traps for the parser: the header name is "SUBJECT" in capitals, so
  // the lookup has to ignore case, and the snippet holds a control character that must be gone
  // from the preview ("Hello there").
  static Json message(const std::string& id, Json labels = Json::array({"INBOX"}), std::string subject = "Hi") {
    return {{"id", id},
            {"labelIds", std::move(labels)},
            {"snippet", "Hello\u0007 there"},
            {"payload",
             {{"headers",
               {{{"name", "SUBJECT"}, {"value", std::move(subject)}},
                {{"name", "From"}, {"value", "Ana <ana@example.com>"}},
                {{"name", "Date"}, {"value", "Mon, 7 Dec 2026 10:00:00 +0000"}}}}}}};
  }

  // Must stay declared before live_, whose initializer reads dir_.path(): members are built in
  // declaration order and destroyed in reverse, so the folder also outlives the transport.
  test_support::TempDir dir_;
  LiveGmailTransport live_{dir_.path(), gmail_test::google_endpoints_of_fake()};
  std::string token_;
};

TEST_F(LiveTransportTest, TheTokenEndpointGetsItsFormAndItsAnswerIsChecked) {
  // A code answer without a refresh token fails the token check itself, before any completion step.
  const std::string redirect = "http://127.0.0.1:5000/";
  // authorize() gets only the challenge derived from this verifier, while exchange_code sends the
  // verifier itself.
  const std::string verifier(43, 'v');
  google().set_knobs({{"token_code", {{"drop", {"refresh_token"}}}}});
  const std::string code = google().authorize(gmail_test::kClientId, redirect, code_challenge_for(verifier),
                                              "owner@example.com");
  auto exchanged = live_.exchange_code(gmail_test::registration(), code, verifier, redirect);
  ASSERT_FALSE(exchanged.ok());
  EXPECT_EQ(exchanged.status().text(), kTokenUnusableText);
  // A copy of the log entry, so the requests made later in this test cannot invalidate it.
  const auto sent = google().log().back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.form) keys.push_back(k);
  // Comparing vectors pins the order of the form fields as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "client_id", "code", "code_verifier", "redirect_uri",
                                            "client_secret"}));
  EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");

  // A refresh answer without scope is accepted; a registration without a secret sends none.
  google().set_knobs({{"token_refresh", {{"drop", {"scope"}}}}});
  // A local copy: dropping the secret here leaves the shared fixture registration as it was.
  auto registration = gmail_test::registration();
  registration.client_secret.reset();
  auto refreshed = live_.refresh_access_token(registration, google().grant_refresh_token("owner@example.com"));
  ASSERT_TRUE(refreshed.ok());
  // The missing scope is reported to the caller through this flag instead of failing the refresh.
  EXPECT_FALSE(refreshed->scope_present);
  keys.clear();
  const auto refresh = google().log().back();
  for (const auto& [k, v] : refresh.form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "client_id", "refresh_token"}));
}

TEST_F(LiveTransportTest, ProfileAnswersAreJudgedInOrder) {
  const std::string connection = kGoogleConnectionText;
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"profile", {{"status", 302}}}}, kGoogleReconnectText},
      {{{"profile", {{"status", 401}}}}, connection},
      {{{"profile", {{"status", 500}, {"body", "not json"}}}}, connection},
      {{{"profile", {{"drop_connection", true}}}}, kGoogleUnreadText},
      {{{"profile", {{"body", "{\"emailAddress\":"}}}}, kGoogleUnsupportedText},
      {{{"profile", {{"pad_to", 16385}}}}, kGoogleTooMuchText},
      {{{"profile", {{"drop", {"emailAddress"}}}}}, kProfileUnidentifiedText},
      {{{"profile", {{"merge", {{"emailAddress", 7}}}}}}, kProfileUnidentifiedText},
      {{{"profile", {{"pad_to", 16384}, {"merge", {{"emailAddress", " Owner@Example.COM"}}}}}}, ""},
  };
  for (const auto& [knobs, text] : cases) {
    google().set_knobs(knobs);
    auto address = live_.fetch_profile_address(token_);
    if (text.empty()) {
      ASSERT_TRUE(address.ok()) << knobs.dump() << address.status().text();
      EXPECT_EQ(*address, "owner@example.com");
    } else {
      ASSERT_FALSE(address.ok()) << knobs.dump();
      EXPECT_EQ(address.status().text(), text) << knobs.dump();
    }
  }
  // The first logged request belongs to the first row, since SetUp emptied the log.
  EXPECT_EQ(google().log().front().header("Authorization"), "Bearer " + token_);
  // The last row's knobs are still set and let a good token through, so this refusal comes from
  // the token alone.
  EXPECT_EQ(live_.fetch_profile_address("not-a-token").status().text(), connection);
}

TEST_F(LiveTransportTest, GoogleIsReachedOnlyOverVerifiedHttpsAndThroughTheEnvironmentsProxy) {
  auto endpoints = gmail_test::google_endpoints_of_fake();
  // Takes the endpoints by value and builds a new transport for each call, so each variation
  // stands alone and is made under the environment as it is at that moment. The result is folded
  // into one string, "ok" or the error text.
  const auto profile_with = [&](GoogleEndpoints e) {
    LiveGmailTransport other(dir_.path(), std::move(e));
    auto r = other.fetch_profile_address(token_);
    return r.ok() ? std::string("ok") : r.status().text();
  };
  const std::string connection = kGoogleConnectionText;
  // The baseline: with unchanged endpoints the call succeeds, so each failure below is due to the
  // one thing changed before it.
  EXPECT_EQ(profile_with(endpoints), "ok");
  auto untrusted = endpoints;
  untrusted.ca_file.clear();  // the system's trust store does not know the fake's CA
  EXPECT_EQ(profile_with(untrusted), connection);
  auto plain = endpoints;
  // Replaces the five characters of "https" with "http" and keeps the host and port, so only the
  // scheme differs.
  plain.gmail_origin.replace(0, 5, "http");
  EXPECT_EQ(profile_with(plain), connection);
  // A proxy the environment names is used (here one that is not there), unless no_proxy exempts the host.
  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  // Had the proxy setting been ignored, the direct connection would have answered "ok" as in the
  // baseline.
  EXPECT_EQ(profile_with(endpoints), connection);
  ::setenv("no_proxy", "127.0.0.1", 1);
  // https_proxy is still set here, so success shows that the exemption was honoured.
  EXPECT_EQ(profile_with(endpoints), "ok");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}

TEST_F(LiveTransportTest, InboxPreviewsAreRowsOrNothing) {
  const std::string hex = "18c2f4a9b0d1e3f5";
  // The second id is in upper case and shorter, which shows that neither the letter case nor one
  // fixed length is demanded of an id.
  google().set_knobs({{"mailbox", {message(hex), message("ABCDEF0123")}}});
  auto rows = live_.list_inbox_previews(token_);
  ASSERT_TRUE(rows.ok()) << rows.status().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (InboxPreview{hex, "Hi", "Ana <ana@example.com>", "Mon, 7 Dec 2026 10:00:00 +0000",
                                      "Hello there"}));
  // The log order follows the calls: the list request comes first, then a metadata request for a
  // listed message.
  const auto list = google().log()[0];
  EXPECT_EQ(list.path, "/gmail/v1/users/me/messages");
  EXPECT_EQ(list.query, (std::vector<std::pair<std::string, std::string>>{{"maxResults", "20"},
                                                                         {"labelIds", "INBOX"}}));
  // metadataHeaders is repeated once for each header, so the query is compared as an ordered list
  // of pairs; a map would collapse the three into one.
  EXPECT_EQ(google().log()[1].query,
            (std::vector<std::pair<std::string, std::string>>{
                {"format", "metadata"}, {"metadataHeaders", "From"}, {"metadataHeaders", "Subject"},
                {"metadataHeaders", "Date"}}));

  // Twenty-one entries in one list answer (the fake itself pages at the 20 asked for).
  Json many = Json::array();
  // The ids run from "a10" to "a30", all valid hexadecimal, so nothing but the count of 21 can
  // cause the refusal.
  for (int i = 0; i < 21; ++i) many.push_back({{"id", "a" + std::to_string(10 + i)}, {"threadId", "t"}});
  // One bad element refuses the whole listing. The rows cover too many entries, a list that is not
  // an array, an id of 65 characters, an id that is not hexadecimal, an answer whose id "abc" is
  // not the one asked for, and a message without its payload.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"messages", {{"merge", {{"messages", many}}}}}}, kInboxUnsupportedText},
      {{{"messages", {{"merge", {{"messages", "x"}}}}}}, kInboxUnsupportedText},
      {{{"mailbox", {message(std::string(65, 'a'))}}}, kInboxIdText},
      {{{"mailbox", {message("x1")}}}, kInboxIdText},
      {{{"mailbox", {message(hex)}}, {"message", {{"merge", {{"id", "abc"}}}}}}, kInboxOtherMessageText},
      {{{"mailbox", {message(hex)}}, {"message", {{"drop", {"payload"}}}}}, kInboxDetailsText},
  };
  for (const auto& [knobs, text] : refused) {
    google().set_knobs(knobs);
    auto r = live_.list_inbox_previews(token_);
    ASSERT_FALSE(r.ok()) << knobs.dump();
    EXPECT_EQ(r.status().text(), text) << knobs.dump();
  }
  // An empty object drops the last row's knobs, mailbox included. An empty inbox is a success with
  // no rows, not an error.
  google().set_knobs(Json::object());
  auto empty = live_.list_inbox_previews(token_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(LiveTransportTest, FolderPagesMapTheFolderAndRefuseALoopingCursor) {
  // Folder pages take ids that inbox previews refuse: this one has 65 characters, and "s1" below
  // is not hexadecimal.
  const std::string long_id(65, 'b');
  google().set_knobs({{"mailbox", {message(long_id, {"SPAM"}), message("s1", {"INBOX"})}},
                      {"messages", {{"merge", {{"nextPageToken", "next"}}}}}});
  struct Case {
    const char* folder;
    const char* search;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> ids;
  };
  // ARCHIVE has no label of its own, so it becomes a search that excludes inbox, spam and trash.
  // The user's "a b" is put in parentheses so that the exclusions apply to the whole search. SPAM
  // needs includeSpamTrash to show its messages; ALL is sent without it, so just "s1" comes back.
  const std::vector<Case> cases = {
      {"SPAM", "", {{"maxResults", "20"}, {"labelIds", "SPAM"}, {"includeSpamTrash", "true"}}, {long_id}},
      {"INBOX", "ana", {{"maxResults", "20"}, {"labelIds", "INBOX"}, {"q", "ana"}}, {"s1"}},
      {"PROVIDER_DRAFTS", "", {{"maxResults", "20"}, {"labelIds", "DRAFT"}}, {}},
      {"ARCHIVE", "", {{"maxResults", "20"}, {"q", "-in:inbox -in:spam -in:trash"}}, {}},
      {"ARCHIVE", "a b", {{"maxResults", "20"}, {"q", "(a b) -in:inbox -in:spam -in:trash"}}, {}},
      {"ALL", "", {{"maxResults", "20"}}, {"s1"}},
  };
  for (const Case& c : cases) {
    google().clear_log();
    // std::nullopt asks for the first page, and the empty last argument means there is no check to
    // run.
    auto page = live_.list_folder_page(token_, c.search, c.folder, std::nullopt, {});
    ASSERT_TRUE(page.ok()) << c.folder << page.status().text();
    EXPECT_EQ(google().log().front().query, c.query) << c.folder;
    std::vector<std::string> ids;
    for (const auto& row : page->rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids) << c.folder;
    EXPECT_EQ(page->next_page_token, "next");
  }
  google().clear_log();
  // The fake still answers with "next" as the following cursor. Asking with "next" would then lead
  // back to the same page for ever, so the page is held.
  EXPECT_EQ(live_.list_folder_page(token_, "", "INBOX", "next", {}).status().text(), kCursorHeld);
  EXPECT_EQ(live_.list_folder_page(token_, "", "Label_7", std::nullopt, {}).status().text(), kFoldersHeld);
  // A check that fails stops the page before the next request.
  google().clear_log();
  int calls = 0;
  // The first call passes and the second fails, so the page is stopped after its list request; the
  // count of 1 below confirms it.
  auto stop_second = [&] { return ++calls >= 2 ? norvi::Status::Error("TRANSMIT_SOURCE_CHANGED") : norvi::Status::Ok(); };
  EXPECT_EQ(live_.list_folder_page(token_, "", "INBOX", std::nullopt, stop_second).status().text(),
            "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(google().count("/gmail/v1/users/me/messages"), 1u);
}

TEST_F(LiveTransportTest, SendPostsTheRawMessageOrNothing) {
  // The refused inputs are an empty message, a thread id with a dot, a thread id that is present
  // but empty (unlike std::nullopt, which means no thread), and one of 129 characters.
  for (const auto& [raw, thread] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"", std::nullopt}, {"Subject: x\r\n\r\nbody", std::string("a.b")}, {"x", std::string()},
           {"x", std::string(129, 't')}}) {
    auto sent = live_.send_raw_message(token_, raw, thread);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.status().text(), kSendPayloadHeld);
  }
  // The refusals happen before any request is made, so a held message cannot have been sent.
  EXPECT_EQ(google().count("/gmail/v1/users/me/messages/send"), 0u);

  // The headers take 15 bytes, so the last three bytes, FB FF 3F, form a base64 group of their
  // own. Its values 62, 63, 60, 63 give "-_8_" in the URL-safe alphabet and "+/8/" in the standard
  // one.
  const std::string raw = "Subject: hi\r\n\r\n\xFB\xFF?";
  auto sent = live_.send_raw_message(token_, raw, std::string("thread_1-A"));
  ASSERT_TRUE(sent.ok()) << sent.status().text();
  EXPECT_EQ((*sent)["id"].get<std::string>().rfind("sent", 0), 0u);
  const auto request = google().log().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The body is compared as exact text, which fixes the key order and the absence of spaces.
  EXPECT_EQ(request.body, "{\"raw\":\"" + norvi::crypto::base64url_encode(raw) + "\",\"threadId\":\"thread_1-A\"}");
  EXPECT_EQ(request.body.find('='), std::string::npos);
  EXPECT_NE(request.body.find("-_8_"), std::string::npos);  // the URL-safe alphabet
  google().set_knobs({{"send", {{"pad_to", 32769}}}});
  EXPECT_EQ(live_.send_raw_message(token_, "x", std::nullopt).status().text(), kGoogleTooMuchText);
}

TEST_F(LiveTransportTest, LabelsMessagesAndAttachmentsCheckTheirIds) {
  // The one call in this first part that reaches the fake; the log size of 1 below shows that the
  // four bad ids after it sent nothing.
  EXPECT_TRUE(live_.list_labels(token_, {}).ok());
  EXPECT_EQ(live_.fetch_message(token_, "a.b").status().text(), kMessageHeld);
  EXPECT_EQ(live_.fetch_message(token_, std::string(129, 'a')).status().text(), kMessageHeld);
  EXPECT_EQ(live_.fetch_attachment(token_, "m1", std::string(1025, 'a'), {}).status().text(), kAttachmentHeld);
  // A slash inside an id could add a segment to the request path, so it is refused along with ids
  // that are too long.
  EXPECT_EQ(live_.fetch_attachment(token_, "m/1", "a1", {}).status().text(), kAttachmentHeld);
  EXPECT_EQ(google().log().size(), 1u);
  // A check failing after the attachment's answer replaces it.
  int calls = 0;
  // Passes before the request and fails on the second call, once the answer is in. The log grows
  // to 2, yet the caller gets the check's error instead of the attachment. The id of 1024
  // characters is the longest accepted, as 1025 was held above.
  auto late = [&] { return ++calls == 2 ? norvi::Status::Error("TRANSMIT_SOURCE_CHANGED") : norvi::Status::Ok(); };
  EXPECT_EQ(live_.fetch_attachment(token_, "m1", std::string(1024, 'a'), late).status().text(),
            "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(google().log().size(), 2u);
}

}  // namespace
