// The send against the fake Google in process, through the live transport: the message Gmail receives, the
// receipts it answers, the checks before the call, and an outcome the journal could not keep.
#include <gtest/gtest.h>

#include <thread>

#include "mail/journal/journal_reads.hpp"
#include "tests/fake_google/fake_google.hpp"
#include "tests/src/mail/journal/journal_engine_fixture.hpp"

namespace {

using namespace engine_test;
using norvi::Json;

// One fake Google for the whole test program; its certificates' folder is removed as the program ends.
fake_google::FakeGoogle& google() {
  // The first call starts the fake; later calls return the same one, with whatever knobs and
  // counts the last test left in it.
  static test_support::TempDir pki_dir;
  static fake_google::FakeGoogle* peer = [] {
    auto pki = fake_google::make_pki(pki_dir.path());
    EXPECT_TRUE(pki.has_value());
    auto* p = new fake_google::FakeGoogle(*pki);
    EXPECT_GT(p->start(), 0);
    return p;
  }();
  return *peer;
}

// Gives each test its own journal and live transport, while the fake Google is shared and reset.
// Tests set the authority and the knobs, go through confirm_and_send, then compare the summary it
// returns, the record on disk and what the fake received.
class SendTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The fake outlives a test, so without the reset its knobs and recorded sends would carry over
    // into the next one.
    google().reset();
    transport = std::make_unique<gmail_oauth::LiveGmailTransport>(
        setup_folder, gmail_oauth::GoogleEndpoints{google().token_url(), google().origin(), google().pki().ca_file});
    journal = open();
  }

  // The Transmit confirm request's steps: the confirmation, the account's access token, the send.
  norvi::Result<core::OperationSummary> confirm_and_send(const core::PreparedSend& p,
                                                         const std::optional<types::ContextData>& ctx = std::nullopt,
                                                         types::Kind kind = types::Kind::COMPOSE) {
    // A refused confirmation returns before a token is asked for, so neither the token address nor
    // Gmail is contacted.
    auto confirmation = core::confirm_operation(*journal, p.operation_id, p.preview_sha256, p.confirm_token,
                                                binding(ctx), kNow + 1, authority);
    if (!confirmation) return confirmation.status();
    auto token = transport->refresh_access_token(gmail_oauth::ClientRegistration{"client-1", std::nullopt},
                                                 google().grant_refresh_token("a@example.com"));
    EXPECT_TRUE(token.ok());
    core::DeliveryContext delivery{authority, *transport, std::move(token->access_token), ctx, account(), kind};
    return core::send_operation(*journal, *confirmation, binding(ctx), kNow + 1, authority, delivery);
  }

  std::size_t sends_of(const std::string& operation_id) {
    auto all = google().sends();
    return all.count(operation_id) ? all[operation_id].size() : 0;
  }

  std::unique_ptr<gmail_oauth::LiveGmailTransport> transport;
  core::OpenJournal journal;
};

}  // namespace

TEST_F(SendTest, OneConfirmedSendReachesGmailOnceWithTheFrozenMessage) {
  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok()) << code_of(p);
  auto summary = confirm_and_send(*p);
  ASSERT_TRUE(summary.ok()) << code_of(summary);
  const core::Record sent = stored(p->operation_id);
  // Exactly one message, equal byte for byte to the frozen one in the record: nothing is altered
  // on the way out.
  EXPECT_EQ(google().sends()[p->operation_id], std::vector<std::string>{sent.frozen.mime});
  EXPECT_EQ(sent.state, DeliveryState::SENT);
  ASSERT_TRUE(sent.provider_message_id && sent.provider_thread_id);
  EXPECT_EQ(sent.provider_message_id->rfind("sent", 0), 0u);
  EXPECT_EQ(summary->state, DeliveryState::SENT);
  EXPECT_EQ(summary->provider_thread_id, sent.provider_thread_id);
  EXPECT_TRUE(summary->durable);
  EXPECT_EQ(core::summary_json(*summary).at("state"), "SENT");

  // The same confirmation again finds the record SENT: nothing more goes out.
  EXPECT_EQ(code_of(confirm_and_send(*p)), "OPERATION_NOT_PREPARED");
  // A direct confirm shows that the refusal comes from the confirmation step, before a send is
  // tried.
  auto token = core::confirm_operation(*journal, p->operation_id, p->preview_sha256, p->confirm_token, binding(),
                                       kNow + 1, authority);
  EXPECT_EQ(code_of(token), "OPERATION_NOT_PREPARED");
  EXPECT_EQ(sends_of(p->operation_id), 1u);
  EXPECT_EQ(google().count("/gmail/v1/users/me/messages/send"), 1u);

  // Another run opening the journal between the confirmation and the send stops it at the lock.
  auto q = prepare(*journal);
  ASSERT_TRUE(q.ok());
  auto confirmation = core::confirm_operation(*journal, q->operation_id, q->preview_sha256, q->confirm_token,
                                              binding(), kNow + 1, authority);
  ASSERT_TRUE(confirmation.ok());
  // The second journal handle is dropped at once, and the first one is still refused: what counts
  // is that the journal was opened again, not that another handle is alive.
  ASSERT_TRUE(open());
  core::DeliveryContext delivery{authority, *transport, norvi::crypto::SecretBytes(std::string("x")), std::nullopt,
                                 account(), types::Kind::COMPOSE};
  EXPECT_EQ(code_of(core::send_operation(*journal, *confirmation, binding(), kNow + 1, authority, delivery)),
            "ENGINE_SESSION_REPLACED");
  EXPECT_EQ(sends_of(q->operation_id), 0u);
}

TEST_F(SendTest, EveryOtherOutcomeIsUnknownWithItsReason) {
  const std::string long_id(129, 'i');
  types::ContextData changed_source = context();
  changed_source.body = "Edited since";
  // Each row pairs a fault with the reason stored for it and the number of messages the fake
  // received. That number is 1 where the request went out and its result is unusable or lost, and
  // 0 where a check stopped it first. The state is UNKNOWN in both cases.
  struct Row {
    const char* what;
    Json knobs;
    int live_fail_at;  // counted from the send's first check
    // What the authority gives as the reply's current source; it must still match the context the
    // draft was prepared with.
    std::optional<types::ContextData> fresh;
    bool reply;
    DeliveryReason reason;
    std::size_t sends;
  } rows[] = {
      {"an id of 129 characters", {{"send", {{"merge", {{"id", long_id}}}}}}, 0, {}, false,
       DeliveryReason::INVALID_PROVIDER_RECEIPT, 1},
      {"no threadId", {{"send", {{"drop", {"threadId"}}}}}, 0, {}, false, DeliveryReason::INVALID_PROVIDER_RECEIPT, 1},
      {"a reply answered in another thread", {{"send", {{"merge", {{"threadId", "thread-elsewhere"}}}}}}, 0,
       context(), true, DeliveryReason::INVALID_PROVIDER_RECEIPT, 1},
      {"a server error", {{"send", {{"status", 500}}}}, 0, {}, false, DeliveryReason::TRANSPORT_AMBIGUOUS, 1},
      {"a dropped connection", {{"send", {{"drop_connection", true}}}}, 0, {}, false,
       DeliveryReason::TRANSPORT_AMBIGUOUS, 1},
      {"another profile address", {{"profile", {{"json", {{"emailAddress", "z@example.com"}}}}}}, 0, {}, false,
       DeliveryReason::AUTHORITY_WITHDRAWN, 0},
      {"the profile unavailable", {{"profile", {{"status", 500}}}}, 0, {}, false, DeliveryReason::AUTHORITY_WITHDRAWN,
       0},
      {"authority gone once SENDING is written", Json::object(), 5, {}, false, DeliveryReason::AUTHORITY_WITHDRAWN, 0},
      {"authority gone before the send call", Json::object(), 8, {}, false, DeliveryReason::AUTHORITY_WITHDRAWN, 0},
      {"the reply source changed", Json::object(), 0, changed_source, true, DeliveryReason::AUTHORITY_WITHDRAWN, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    google().set_knobs(r.knobs);
    authority.fresh_context = r.fresh;
    const std::optional<types::ContextData> ctx = r.reply ? std::optional(context()) : std::nullopt;
    auto p = prepare(*journal, r.reply ? reply() : compose(), ctx);
    ASSERT_TRUE(p.ok()) << code_of(p);
    // The confirm step makes two live checks and the SENDING write three.
    authority.live_calls = 0;
    // The two confirm checks come first in the count, so 5 becomes 7 and 8 becomes 10. Zero stays
    // zero because it switches the failure off; 0 + 2 would stop the second confirm check instead.
    authority.live_fail_at = r.live_fail_at == 0 ? 0 : r.live_fail_at + 2;
    auto summary = confirm_and_send(*p, ctx, r.reply ? types::Kind::REPLY : types::Kind::COMPOSE);
    // Switched off so that the failure cannot reach the next row's steps.
    authority.live_fail_at = 0;
    // A failed delivery is still an ok result: the caller learns of it from the state and reason,
    // not from an error code.
    ASSERT_TRUE(summary.ok()) << code_of(summary);
    const core::Record after = stored(p->operation_id);
    EXPECT_EQ(after.state, DeliveryState::UNKNOWN);
    EXPECT_EQ(after.reason, r.reason);
    // The receipt rows got an answer from Gmail, yet no message id is kept, because a receipt that
    // fails its checks is not stored.
    EXPECT_FALSE(after.provider_message_id.has_value());
    EXPECT_EQ(summary->reason, r.reason);
    EXPECT_TRUE(summary->durable);
    EXPECT_EQ(sends_of(p->operation_id), r.sends);
  }

  // A reply answered in its own thread is SENT, and its request named that thread.
  google().set_knobs({{"send", {{"merge", {{"threadId", "thread-1"}}}}}});
  // The last row left an edited source in the authority; without this line the reply would end as
  // AUTHORITY_WITHDRAWN.
  authority.fresh_context = context();
  auto p = prepare(*journal, reply(), context());
  ASSERT_TRUE(p.ok());
  auto summary = confirm_and_send(*p, context(), types::Kind::REPLY);
  ASSERT_TRUE(summary.ok()) << code_of(summary);
  EXPECT_EQ(summary->state, DeliveryState::SENT);
  EXPECT_EQ(summary->provider_thread_id, "thread-1");
  const auto log = google().log();
  EXPECT_EQ(Json::parse(log.back().body).at("threadId"), "thread-1");
}

TEST_F(SendTest, AnOutcomeTheJournalCouldNotKeepIsReportedForTheRestOfTheRun) {
  auto p = prepare(*journal);
  ASSERT_TRUE(p.ok());
  google().set_knobs({{"send", {{"hold", true}}}});
  // A placeholder that the sender thread replaces; it is read only after the join.
  norvi::Result<core::OperationSummary> summary = norvi::Status::Error("NOT_RUN");
  std::thread sender([&] { summary = confirm_and_send(*p); });
  // Once the fake holds the request, the SENDING record is already on disk, which the rewrite
  // below depends on.
  ASSERT_TRUE(google().wait_held(1, std::chrono::seconds(20)));
  // While Gmail holds the send, the journal lock is held: another operation is busy.
  EXPECT_EQ(code_of(prepare(*journal)), "JOURNAL_BUSY");
  // Someone rewrites the SENDING record behind the journal's back: the final write finds other bytes.
  const std::string foreign = norvi::parse_strict(test_support::slurp(record_path(p->operation_id)))->dump(1);
  // The content is the same with other white space, so the file still parses as the record; the
  // bytes alone differ, and that is enough for the final write to leave it.
  test_support::write_file(record_path(p->operation_id), foreign);
  google().release_held();
  sender.join();
  ASSERT_TRUE(summary.ok()) << code_of(summary);
  EXPECT_EQ(summary->state, DeliveryState::UNKNOWN);
  EXPECT_EQ(summary->reason, DeliveryReason::PERSISTENCE_UNCERTAIN);
  // Gmail's answer did arrive, so its id is reported although the file does not have it; durable
  // is false to say so.
  EXPECT_TRUE(summary->provider_message_id.has_value());
  EXPECT_FALSE(summary->durable);
  EXPECT_EQ(test_support::slurp(record_path(p->operation_id)), foreign);  // other content: nothing written over it
  auto status = core::operation_status(*journal, p->operation_id, authority);
  ASSERT_TRUE(status.ok()) << code_of(status);
  // The file still says SENDING, so status and listing can give this UNKNOWN result only from what
  // the open journal has kept outside it.
  EXPECT_EQ(*status, *summary);
  auto listed = core::list_operations(*journal, std::nullopt, authority);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->at(0), *summary);
  EXPECT_EQ(sends_of(p->operation_id), 1u);
}
