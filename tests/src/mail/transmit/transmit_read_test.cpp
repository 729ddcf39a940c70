// The Transmit mailbox reads against the fake Google: admission in its order, paged previews of one or two
// accounts with their cursors, folders, full messages by either revision, attachments, and the snapshot's time.
#include "mail/transmit/transmit_read.hpp"

#include <gtest/gtest.h>

#include "gmail/gmail_state.hpp"
#include "mail/reading/gmail_message.hpp"
#include "mail/transmit/native_drafts.hpp"
#include "mail/transmit/transmit.hpp"
#include "tests/src/mail/reading/gmail_read_fixture.hpp"

namespace {

using namespace gmail_oauth;
using gmail_read_test::full_message;
using gmail_read_test::separate_attachment;
using gmail_test::google;
using norvi::Json;
using norvi::Status;

// Sends mailbox requests to the Transmit read handler and checks the snapshots and refusal codes
// that come back. What one answer returns feeds the next request: an inbox page gives the
// generation, a cursor and rows with their revisions, a row opens the full message, and the
// message names its attachments. The tests steer this through the fake Google's knobs and the
// fixture's two clocks, one monotonic for cursor age and one wall clock for the snapshot's stamp.
// Advancing the generation makes ids, cursors and revisions from earlier answers unusable, so the
// tests that do it leave it until their other checks on those answers are done.
class TransmitReadTest : public gmail_read_test::ReadTest {
 protected:
  // Builds n full messages with ids counted from 100, so prefix a with n = 25 gives a100 to a124.
  // The paging test relies on a100 being the first row.
  static Json messages(const std::string& prefix, int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(full_message(prefix + std::to_string(100 + i)));
    return list;
  }
  static std::string reason(const Json& entry) { return entry["coverage"]["reason"]; }
};

// Each refused request breaks one thing and keeps the rest valid, so the code it gets back tells
// which check refused it.
TEST_F(TransmitReadTest, AdmissionRefusesInItsOrder) {
  save("owner@example.com");
  int owner_calls = 0;
  const Json inbox = {{"action", "inbox"}};
  // Calls the handler directly rather than through the fixture's read, because the window name,
  // the setup's completeness and the request context have to vary from case to case.
  auto refused = [&](std::string_view window, const Json& request, bool complete,
                     std::optional<gmail_delivery::TransmitRequestContext> context) {
    auto r = handle_transmit_read(setup_, window, request, complete, context);
    return r.ok() ? std::string("ok") : r.status().text();
  };
  // Takes the fixture's ordinary owner context and replaces just its window text. The counter
  // handed to owner shows whether the owner check ran at all.
  auto with_window = [&](std::string text) {
    auto c = owner(&owner_calls);
    c.window = std::move(text);
    return c;
  };
  // The window text is judged before its owner check runs: 1 to 128 bytes, no control character.
  EXPECT_EQ(refused("main", inbox, true, with_window(std::string(129, 'w'))), "TRANSMIT_OUTGOING_WINDOW_HELD");
  EXPECT_EQ(refused("main", inbox, true, with_window("")), "TRANSMIT_OUTGOING_WINDOW_HELD");
  EXPECT_EQ(refused("main", inbox, true, with_window("main-w1\n")), "TRANSMIT_OUTGOING_WINDOW_HELD");
  // The count is still zero after three malformed windows, which is what proves that the text is
  // judged first. The 128-byte window that follows must raise it.
  EXPECT_EQ(owner_calls, 0);
  EXPECT_EQ(refused("main", inbox, true, with_window(std::string(128, 'w'))), "ok");
  EXPECT_GT(owner_calls, 0);
  // The window text is well formed here, so the refusal comes from the check itself, and its code
  // reaches the caller unchanged.
  gmail_delivery::TransmitRequestContext hidden{"main-w1-s1", [] { return Status::Error("TRANSMIT_WINDOW_HIDDEN"); }};
  EXPECT_EQ(refused("main", inbox, true, hidden), "TRANSMIT_WINDOW_HIDDEN");
  EXPECT_EQ(refused("transmit", inbox, true, std::nullopt), "TRANSMIT_MAIN_WINDOW_REQUIRED");
  EXPECT_EQ(refused("main", Json{{"action", "inbox"}, {"extra", 1}}, true, std::nullopt), "TRANSMIT_REQUEST_HELD");
  EXPECT_EQ(refused("main", inbox, false, std::nullopt), "TRANSMIT_SETUP_REQUIRED");
  EXPECT_EQ(refused("main", Json{{"action", "folders"}, {"account_id", "gmail-unknown"}}, true, std::nullopt),
            "TRANSMIT_ACCOUNT_UNAVAILABLE");
  // This case stands last because the unreadable registration file stays in the folder and would
  // affect any request after it.
  test_support::write_file(folder_.file(kRegistrationFileName), "not json");
  EXPECT_EQ(refused("main", inbox, true, std::nullopt), kConfigHeld);
}

TEST_F(TransmitReadTest, WithoutAccountsAnInboxIsEmptyAndCursorsAreJudgedInOrder) {
  auto r = read(Json{{"action", "inbox"}});
  ASSERT_TRUE(r.ok()) << r.status().text();
  // python3: sha256(b"VELKO.NORVI/LOCAL_GMAIL/scope/v1|" + sha256(client id) + b"|None|0")
  EXPECT_EQ(scope_digest(**r), "62188d45f92a25e64ca41ee41bb16255b4380eae877e57921b5e0dcda50016fa");
  EXPECT_TRUE((*r)->inventory.empty());
  EXPECT_TRUE((*r)->messages.empty());
  const Json& page = *(*r)->pagination;
  EXPECT_EQ(page["total_cached"], 0);
  EXPECT_EQ(page["next_cursor"], nullptr);
  EXPECT_EQ(page["limit"], 40);
  EXPECT_EQ(page["has_more"], false);
  auto folders = read(Json{{"action", "folders"}});
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE((*folders)->folder_rows.empty());

  const std::string generation = scope_digest(**r);
  // The cursor has the right form but was not issued by any read. That lets the requests below
  // separate a refusal for the form of a request from one for an unknown cursor.
  const std::string cursor = "cursor-" + std::string(64, 'a');
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"offset", 0}}), "ok");
  // Offset 0 is accepted as the first page, while 40, one full page further on, is refused: later
  // pages are reached by cursor.
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"offset", 40}}), "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS");
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"offset", 0}, {"cursor", cursor}, {"generation", generation}}),
            "TRANSMIT_REQUEST_HELD");  // a cursor never comes with an offset
  // This request and the next carry the same unknown cursor. With a foreign generation the answer
  // is a changed source, and with the current one a held cursor, so the generation is compared
  // before the cursor is looked up.
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"cursor", cursor}, {"generation", std::string(64, 'b')}}),
            "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"cursor", cursor}, {"generation", generation}}), "TRANSMIT_CURSOR_HELD");
}

TEST_F(TransmitReadTest, TwoAccountsArePagedTogetherAndTheirCursorIsBoundToItsRequest) {
  const Account owner_account = save("owner@example.com");
  const Account other = save("other@example.com");
  // The first page takes at most 20 messages from an account, so 25 and 3 give 20 + 3 = 23 rows
  // and leave 5 for the second page.
  mailboxes({{"owner@example.com", messages("a", 25)}, {"other@example.com", messages("b", 3)}});
  auto first = read(Json{{"action", "inbox"}});
  ASSERT_TRUE(first.ok()) << first.status().text();
  const LocalGmailBinding& b = **first;
  ASSERT_EQ(b.inventory.size(), 2u);
  EXPECT_EQ(reason(b.inventory[0]), "BOUNDED_GMAIL_PREVIEWS_ONLY");
  EXPECT_EQ(b.inventory[0]["coverage"]["message_count"], 20);
  EXPECT_EQ(reason(b.inventory[1]), "BOUNDED_GMAIL_PREVIEWS_ONLY");
  ASSERT_EQ(b.messages.size(), 23u);
  const Json& row = b.messages[0];
  // The expected row is rebuilt from the preview's five fields. Its id comes from the account id
  // and the message id, while its revision hashes the serialized preview, so a changed snippet
  // alters the revision but not the id. Comparing the whole object also catches a key that was
  // added or lost.
  InboxPreview preview{"a100", "Hello", "Ann <Ann@Example.com>", "Mon, 7 Dec 2026 10:00:00 +0000", "Body text"};
  const std::string digest = gmail_message::message_digest(owner_account.id, "a100");
  EXPECT_EQ(row, (Json{{"id", "mail-" + digest},
                       {"account_id", owner_account.id},
                       {"sender", preview.from},
                       {"recipient", ""},
                       {"reply_eligible", false},
                       {"subject", "Hello"},
                       {"text", "Body text"},
                       {"received_at", preview.date},
                       {"source_ref", "local-gmail-preview:" + owner_account.id + ":a100"},
                       {"body_sha256", sha256_hex("Body text")},
                       {"projection_sha256", digest},
                       {"source_revision", sha256_hex(serialize_inbox_preview(preview))},
                       {"message_revision", sha256_hex(serialize_inbox_preview(preview))},
                       {"content_kind", "GMAIL_PREVIEW_SNIPPET"},
                       {"body_available", false}}));
  const Json& page = *b.pagination;
  EXPECT_EQ(page["provider_paged"], true);
  EXPECT_EQ(page["total_is_exact"], false);
  EXPECT_EQ(page["total_cached"], 23);
  EXPECT_EQ(page["page_index"], 0);
  ASSERT_TRUE(page["next_cursor"].is_string());
  // One cursor stands for the position in both accounts, although just the first has more to read.
  const std::string cursor = page["next_cursor"];
  const std::string generation = scope_digest(b);
  const Json next = {{"action", "inbox"}, {"cursor", cursor}, {"generation", generation}};

  // The next page reads only the account that had a next page token.
  google().clear_log();
  auto second = read(next);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ((*second)->messages.size(), 5u);
  EXPECT_EQ(reason((*second)->inventory[0]), "BOUNDED_GMAIL_PREVIEWS_ONLY");
  EXPECT_EQ(reason((*second)->inventory[1]), "NOT_FETCHED_IN_THIS_READ");
  EXPECT_EQ((*(*second)->pagination)["page_index"], 1);
  EXPECT_EQ((*(*second)->pagination)["next_cursor"], nullptr);
  EXPECT_EQ((*(*second)->pagination)["cursor"], cursor);
  // A row of the first page still opens after the next page was read; a fresh first page replaces the rows.
  const Json by_first_page = {{"action", "message"}, {"account_id", owner_account.id}, {"id", row["id"]}, {"generation", generation},
                              {"source_revision", row["source_revision"]}};
  EXPECT_EQ(outcome(by_first_page), "ok");
  // The log was cleared before the second page, so a request with the token page-20 must come from
  // following the cursor.
  bool asked_for_page = false;
  for (const auto& r : google().log()) {
    for (const auto& [k, v] : r.query) asked_for_page = asked_for_page || (k == "pageToken" && v == "page-20");
  }
  EXPECT_TRUE(asked_for_page);

  // The cursor answers only its own request, for 300 s on the monotonic clock.
  const std::vector<Json> others = {
      {{"action", "inbox"}, {"cursor", cursor}, {"generation", generation}, {"folder", "SENT"}},
      {{"action", "search"}, {"q", "x"}, {"cursor", cursor}, {"generation", generation}, {"folder", "INBOX"}},
      {{"action", "inbox"}, {"cursor", cursor}, {"generation", generation}, {"account_id", owner_account.id}},
  };
  for (const Json& request : others) EXPECT_EQ(outcome(request), "TRANSMIT_CURSOR_HELD") << request.dump();
  // The limit is inclusive: at exactly 300 s the cursor works, and one nanosecond later it is
  // held. The successful use at 300 s does not renew it, and having been used before does not
  // spend it.
  monotonic_ = monotonic_.load() + std::chrono::seconds(300);
  EXPECT_EQ(outcome(next), "ok");
  monotonic_ = monotonic_.load() + std::chrono::nanoseconds(1);
  EXPECT_EQ(outcome(next), "TRANSMIT_CURSOR_HELD");

  // A later connect (here of an account saved again in place): the old generation is refused, and the cursor is
  // gone under the new one.
  const Json second_row = (*second)->messages.at(0);
  auto fresh = read(Json{{"action", "inbox"}});
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(outcome(Json{{"action", "message"}, {"account_id", owner_account.id}, {"id", second_row["id"]}, {"generation", scope_digest(**fresh)},
                         {"source_revision", second_row["source_revision"]}}),
            "TRANSMIT_SOURCE_CHANGED");
  // A cursor issued just now is needed here, since the earlier one has expired and would be held
  // whatever the generation.
  const std::string live_cursor = (*(*fresh)->pagination)["next_cursor"];
  advance_generation();
  const std::string later = scope();
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"cursor", live_cursor}, {"generation", generation}}),
            "TRANSMIT_SOURCE_CHANGED");
  EXPECT_EQ(outcome(Json{{"action", "inbox"}, {"cursor", live_cursor}, {"generation", later}}), "TRANSMIT_CURSOR_HELD");
  // Three accounts are read together only when one is named.
  save("third@example.com");
  EXPECT_EQ(outcome(Json{{"action", "inbox"}}), "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED");
  // Naming one account lifts the limit. The inventory still lists all three accounts, but the
  // messages come from the named one alone.
  auto named = read(Json{{"action", "search"}, {"q", "Body"}, {"account_id", other.id}});
  ASSERT_TRUE(named.ok()) << named.status().text();
  EXPECT_EQ((*named)->inventory.size(), 3u);
  EXPECT_EQ((*named)->messages.size(), 3u);
}

TEST_F(TransmitReadTest, PreviewRowsAreCheckedAndTheCursorTableStaysBounded) {
  const Account a = save("owner@example.com");
  Json long_subject = full_message("s1", std::string(700, 's'));
  mailboxes({{"owner@example.com", Json::array({long_subject})}});
  auto r = read(Json{{"action", "inbox"}});
  ASSERT_TRUE(r.ok()) << r.status().text();
  // A subject of 700 characters is cut to its first 512 rather than refused.
  EXPECT_EQ((*r)->messages[0]["subject"], std::string(512, 's'));
  // The page a transport hands over is judged again: 41 rows, or a repeated id.
  mailboxes({{"owner@example.com", Json::array({full_message("d1"), full_message("d1")})}});
  EXPECT_EQ(outcome(Json{{"action", "inbox"}}), kPreviewHeld);

  // 130 first pages, each with a next page token, leave at most 128 cursors.
  google().set_knobs({{"messages", {{"merge", {{"nextPageToken", "more"}}}}}});
  // The requests are identical, yet the table fills up, so equal requests do not share a cursor.
  for (int i = 0; i < 130; ++i) ASSERT_EQ(outcome(Json{{"action", "inbox"}}), "ok");
  // The cursor table belongs to the shared setup and is read under its lock. The guard lives until
  // the end of the test, so the requests are all made before it is taken.
  auto guard = lock_setup(*setup_);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ((**guard).cursor_table.size(), kMaxCursors);
  (void)a;
}

TEST_F(TransmitReadTest, FoldersAreTheSystemLabelsAndTheTwoReadCategories) {
  const Account a = save("owner@example.com");
  auto r = read(Json{{"action", "folders"}});
  ASSERT_TRUE(r.ok()) << r.status().text();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Json& row : (*r)->folder_rows) {
    rows.emplace_back(row["id"], row["name"]);
    EXPECT_EQ(row["account_id"], a.id);
    EXPECT_EQ(row["read_only"], true);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"INBOX", "Inbox"}, {"SENT", "Sent"}, {"SPAM", "Spam"}, {"TRASH", "Trash"},
                      {"STARRED", "Starred"}, {"IMPORTANT", "Important"}, {"PROVIDER_DRAFTS", "Gmail drafts"},
                      {"ALL", "All mail"}, {"ARCHIVE", "Archive"}}));
  EXPECT_EQ((*r)->folder_rows[0]["source"], "GOOGLE_SYSTEM_LABEL");
  EXPECT_EQ((*r)->folder_rows[8]["source"], "NATIVE_READ_CATEGORY");
  // Each list has one fault: a system id on a user label, a repeated id, a name of 129 characters,
  // or a missing id. One such label holds the whole folder list instead of being skipped.
  const std::vector<Json> held = {
      Json::array({{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "user"}}}),
      Json::array({{{"id", "SENT"}, {"name", "SENT"}, {"type", "system"}}, {{"id", "SENT"}, {"name", "S"}, {"type", "system"}}}),
      Json::array({{{"id", "SPAM"}, {"name", std::string(129, 'n')}, {"type", "system"}}}),
      Json::array({{{"name", "no id"}, {"type", "user"}}}),
  };
  for (const Json& labels : held) {
    google().set_knobs({{"labels", {{"json", {{"labels", labels}}}}}});
    EXPECT_EQ(outcome(Json{{"action", "folders"}}), kFoldersHeld) << labels.dump();
  }
  // A user label with an id is left out without a refusal, even though it has no name. The two
  // rows that remain are the read categories, which do not depend on Google's labels.
  google().set_knobs({{"labels", {{"json", {{"labels", Json::array({{{"id", "Label_9"}, {"type", "user"}}})}}}}}});
  auto user_only = read(Json{{"action", "folders"}});
  ASSERT_TRUE(user_only.ok());
  EXPECT_EQ((*user_only)->folder_rows.size(), 2u);
}

TEST_F(TransmitReadTest, AMessageIsReadByEitherRevisionAndItsAttachmentByItsHandle) {
  const Account a = save("owner@example.com");
  std::string bytes = "%PDF-1.4 ";
  // The zero byte is appended on its own because a string literal appended as a C string would end
  // there. Together with 0x01 and 0xff it shows that the content passes through base64 unaltered,
  // as bytes and not as text.
  bytes += '\0';
  bytes += "\x01\xff tail";
  // The three attachments cover three outcomes: att1 is served whole, att2 declares 5242881 bytes,
  // one more than 5 MiB, and att3 declares 10 bytes but is served 4.
  google().set_knobs({{"mailboxes",
                       {{"owner@example.com",
                         Json::array({full_message("m1", "Hello", "Body text",
                                                   Json::array({separate_attachment("a.pdf", bytes.size(), "att1"),
                                                                separate_attachment("big.pdf", 5242881, "att2"),
                                                                separate_attachment("odd.pdf", 10, "att3")}))})}}},
                      {"attachments",
                       {{"att1", norvi::crypto::base64url_encode(bytes)}, {"att3", norvi::crypto::base64url_encode("0123")}}}});
  auto inbox = read(Json{{"action", "inbox"}});
  ASSERT_TRUE(inbox.ok()) << inbox.status().text();
  const Json row = (*inbox)->messages.at(0);
  const std::string generation = scope_digest(**inbox);
  const Json by_preview = {{"action", "message"}, {"account_id", a.id}, {"id", row["id"]},
                           {"generation", generation}, {"source_revision", row["source_revision"]}};
  auto first = read(by_preview);
  ASSERT_TRUE(first.ok()) << first.status().text();
  const Json message = (*first)->messages.at(0);
  EXPECT_EQ(message.size(), 24u);
  EXPECT_EQ(message["id"], row["id"]);
  EXPECT_EQ(message["content_kind"], "GMAIL_FULL_TEXT");
  EXPECT_EQ(message["recipient"], "ann@example.com");
  EXPECT_EQ(message["reply_eligible"], true);
  EXPECT_EQ(message["source_ref"], "local-gmail-message:" + a.id + ":m1");
  EXPECT_EQ(message["source_revision"], message["message_revision"]);
  // The revision is the digest of the object without its two revision keys (attachments without theirs).
  Json bare = message;
  bare.erase("source_revision");
  bare.erase("message_revision");
  for (Json& att : bare["attachments"]) att.erase("source_revision");
  EXPECT_EQ(message["source_revision"], sha256_hex(norvi::dump_compact(bare)));
  const Json& att = message["attachments"][0];
  Json att_bare = att;
  att_bare.erase("source_revision");
  // The hash covers the message's revision together with the attachment's own fields, so any
  // change to the message also changes the revision of its attachments.
  EXPECT_EQ(att["source_revision"], sha256_hex(norvi::dump_compact(Json::array({message["source_revision"], att_bare}))));
  EXPECT_EQ(message["attachments"][1]["read_available"], false);

  // Again, by the full revision, and once more by the preview's: the same message.
  const Json by_full = {{"action", "message"}, {"account_id", a.id}, {"id", row["id"]},
                        {"generation", generation}, {"source_revision", message["source_revision"]}};
  auto again = read(by_full);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_EQ((*again)->messages.at(0), message);
  EXPECT_EQ(outcome(by_preview), "ok");
  EXPECT_EQ(outcome(Json{{"action", "draft_save"}, {"id", row["id"]}, {"generation", generation},
                         {"source_revision", row["source_revision"]}, {"text", "t"}, {"subject", "s"}}),
            "TRANSMIT_SOURCE_CHANGED");  // a draft is saved against the full message only

  // Binds a request to both the message's full revision and the attachment's own, so either being
  // out of date is enough to refuse it.
  auto attachment = [&](const Json& a_obj) {
    return Json{{"action", "attachment"}, {"account_id", a.id}, {"id", message["id"]}, {"generation", generation},
                {"source_revision", message["source_revision"]}, {"attachment_id", a_obj["id"]},
                {"attachment_revision", a_obj["source_revision"]}};
  };
  auto read_att = read(attachment(att));
  ASSERT_TRUE(read_att.ok()) << read_att.status().text();
  const Json& result = *(*read_att)->attachment_result;
  EXPECT_EQ(result["schema"], "NORVI_TRANSMIT_ATTACHMENT_V1");
  EXPECT_EQ(result["generation"], generation);
  EXPECT_EQ(result["attachment"]["sha256"], sha256_hex(bytes));
  EXPECT_EQ(result["attachment"]["data_base64"], norvi::crypto::base64_encode(bytes));
  EXPECT_EQ(result["attachment"]["size"], bytes.size());
  EXPECT_EQ(outcome(attachment(message["attachments"][1])), gmail_oauth::kAttachmentHeld);  // over 5 MiB
  EXPECT_EQ(outcome(attachment(message["attachments"][2])), "TRANSMIT_ATTACHMENT_SIZE_CHANGED");
  // The attachment id is still valid here, so the id alone does not open it.
  Json wrong = attachment(att);
  wrong["attachment_revision"] = std::string(64, '0');
  EXPECT_EQ(outcome(wrong), gmail_oauth::kAttachmentHeld);
  // After a connect the handles are gone and the old generation is refused.
  advance_generation();
  EXPECT_EQ(outcome(attachment(att)), "TRANSMIT_SOURCE_CHANGED");
}

TEST_F(TransmitReadTest, TheSnapshotIsStampedWhenItsReadHasFinished) {
  save("owner@example.com");
  save("other@example.com");
  mailboxes({{"owner@example.com", messages("a", 2)}, {"other@example.com", messages("b", 2)}});
  // A slow line: every page takes 61 s of the wall clock.
  transport_->before_page = [this] { unix_now_ += 61; };
  const std::uint64_t start = unix_now_.load();
  const Json request = {{"action", "inbox"}};
  auto r = read(request);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ((*r)->observed_at(), start + 122);
  // The Transmit view, answering right after the read, takes it as fresh: no session reset.
  transmit::TransmitState state = transmit::new_transmit_state(folder_.file(kNativeDraftsFolder), "LOCAL_GMAIL|x");
  // Kept from before the call, so that a reset inside handle_request would show as a different
  // number afterwards.
  const std::uint64_t session = state.session_generation;
  // The snapshot is moved out of r, so observed_at is checked before this call. The time passed in
  // equals that stamp, which makes the snapshot's age zero.
  auto view = transmit::handle_request(state, request, transmit::local_gmail_snapshot(std::move(*r)), session,
                                       static_cast<double>(unix_now_.load()));
  ASSERT_TRUE(view.ok()) << view.status().text();
  EXPECT_EQ((*view)["messages"].size(), 4u);
  EXPECT_EQ(state.session_generation, session);
}

}  // namespace
