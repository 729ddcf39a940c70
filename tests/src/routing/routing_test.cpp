// Routing and consent against the fake hub's routing adapter, driven through the command front as the page
// drives it: stores, grants, revocations, turn sends, holds and the replies the page gets.
#include "routing/routing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "routing/routing_api.hpp"
#include "tests/fake_tarve/fake_routing.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace {

using test_support::TempDir;
using test_support::slurp;
using test_support::write_file;

using norvi::Json;
namespace rw = tarve_client::routing_wire;
using routing::RoutingLocal;
using routing_api::RoutingResult;

// These commands draw a ticket from the choice counter in `Rig::run`, so that an older choice can
// be told from a newer one. Other commands, a turn send included, go without a ticket.
bool consent_changing(const std::string& c) {
  return c == "norvi_session_end" || c == "norvi_routing_consent_set" || c == "norvi_routing_consent_revoke";
}

// A routing state in a fresh owner-private folder, a fake hub adapter, and the command front.
struct Rig {
  // `dir` lies inside this folder. Members are destroyed in reverse order, so declaring it first
  // keeps it alive until the stores and the fake hub are gone.
  TempDir tmp;
  std::string dir;
  // The stores are tied to this digest of a device id and a hub name. A file written under another
  // digest is treated as foreign, which the binding test below relies on.
  std::string binding = routing::owner_binding_digest("dev-0011223344556677", std::string("tarve-test-hub"));
  // The hub is not touched by `reload`, so its grants, request log and dispatch counts carry on
  // while the local state is read afresh from disk.
  fake_tarve::FakeRouting hub;
  RoutingLocal state;
  std::optional<rw::HubFailure> fail_with;  // every request fails this way
  bool unpaired = false;
  std::function<void(const Json&)> on_request;  // runs as the hub receives a request

  // The folder must exist with mode 0700 before the first load: group or other permission bits on
  // it make the loader hold all the stores.
  Rig() {
    dir = tmp.path() + "/route-receipts";
    ::mkdir(dir.c_str(), 0700);
    reload();
  }
  // This acts like a restart of the app: whatever was only in memory is dropped and the stores
  // come from disk. The choice counter is carried over so that tickets keep rising, and those
  // drawn so far are marked as seen.
  void reload() {
    // This has to be taken before the next line, which replaces the whole state and its counter
    // pointer with it.
    auto counter = state.choice_counter;
    state = routing::load_stores(dir, binding);
    state.choice_counter = counter;
    state.choice_seen = counter->load();
  }
  std::string file(const char* name) const { return dir + "/" + name; }

  // The returned function refers to the rig, so it must not outlive it. `unpaired` is looked at
  // when the sender is made and yields an empty function, while `fail_with` and `on_request` are
  // read at each request and can be changed in between.
  routing::SignedSender sender() {
    if (unpaired) return {};
    return [this](std::string_view, std::string_view, const std::optional<Json>& body) -> rw::HubAnswer {
      // A forced failure comes first, so such a request neither runs the callback nor shows up in
      // the hub's request counts.
      if (fail_with) return *fail_with;
      // The callback runs before the hub answers, which lets a test read the files exactly as they
      // were when the request went out. The body must be present, as it is read without a check.
      if (on_request) on_request(*body);
      bool lost = false;
      Json answer = hub.answer(*body, lost);
      // By now the hub has handled the request and only its answer is dropped. The client sees the
      // same Offline failure as for a hub that was never reached.
      if (lost) return rw::HubFailure{rw::HubFailure::Kind::Offline, "connection reset"};
      return answer;
    };
  }

  // Runs a command as the page would. Input that fails to parse returns at once, so it uses up no
  // ticket and sends nothing to the hub.
  RoutingResult run(const std::string& command, Json input) {
    if (auto e = routing_api::parse_routing_input(command, input)) return RoutingResult{std::nullopt, e};
    std::optional<std::uint64_t> ticket;
    // `fetch_add` returns the old value, so adding 1 gives the new one: with the counter at 4, the
    // ticket is 5 and the counter ends at 5.
    if (consent_changing(command)) ticket = state.choice_counter->fetch_add(1) + 1;
    return routing_api::route_command(command, state, sender(), std::move(input), ticket);
  }

  Json route() const { return hub.active_route(); }
  // The route is asked from the hub at the time of the call, so after `set_active_route` this
  // grants consent for the new route.
  RoutingResult grant_forever() {
    return run("norvi_routing_consent_set", {{"choice", "FOREVER"}, {"expected_route", route()}});
  }
  RoutingResult send(const std::string& cmid, const std::string& text, const std::string& thread = "thread-a") {
    return run("norvi_turn_send", {{"thread_id", thread}, {"client_message_id", cmid}, {"payload", text}});
  }
  RoutingResult state_get() { return run("norvi_routing_state_get", Json::object()); }
};

// The reference points into `r`, which must stay alive while it is used. An error result gives a
// null value, so callers assert the reply before they look up members.
const Json& value_of(const RoutingResult& r) {
  static const Json kNull;
  return r.reply ? r.reply->value : kNull;
}

// The reply is dumped in its own member order and then wrapped as one JSON string, because turning
// it into a plain `Json` object would not keep that order.
std::string describe(const RoutingResult& r) {
  if (r.reply) return norvi::dump_compact(Json(r.reply->to_json().dump()));
  return r.error ? norvi::dump_compact(r.error->to_json()) : "nothing";
}

// ---- Stores ----

TEST(RoutingStores, EmptyFolderLoadsCleanStores) {
  // A missing file is the normal first start: each store counts as good with generation 0, and
  // nothing is held.
  Rig rig;
  EXPECT_TRUE(rig.state.owner_store_ok);
  EXPECT_TRUE(rig.state.thread_store_ok);
  EXPECT_TRUE(rig.state.turn_store_ok);
  EXPECT_FALSE(rig.state.consent_hold);
  EXPECT_EQ(rig.state.owner_store.generation, 0u);
  EXPECT_EQ(rig.state.owner_store.binding, rig.binding);
  EXPECT_EQ(rig.state.thread_store.binding, rig.binding);
  // `rfind` with position 0 can only match at the start, so this is a prefix test that does not
  // search the rest.
  EXPECT_EQ(rig.state.session_generation.rfind("session-", 0), 0u);
  // The prefix `session-` is 8 characters long and 48 more follow, 56 in all.
  EXPECT_EQ(rig.state.session_generation.size(), 8u + 48u);
}

// The two stores react differently to a foreign binding. A thread file is passed over and an empty
// store under our own binding takes its place, while an owner file raises the consent hold.
TEST(RoutingStores, AnotherBindingHoldsTheOwnerStoreAndIgnoresTheThreadStore) {
  Rig rig;
  const std::string other = routing::owner_binding_digest("dev-ffffffffffffffff", std::nullopt);
  routing::ThreadFile threads;
  threads.binding = other;
  write_file(rig.file(routing::kThreadFile), norvi::dump_compact(routing::to_json(threads)));
  rig.reload();
  EXPECT_FALSE(rig.state.consent_hold);
  EXPECT_TRUE(rig.state.thread_store_ok);
  EXPECT_EQ(rig.state.thread_store.binding, rig.binding);
  // The bytes must be the same as before: loading may ignore the foreign file but must not rewrite
  // it.
  EXPECT_EQ(slurp(rig.file(routing::kThreadFile)), norvi::dump_compact(routing::to_json(threads)));

  routing::OwnerFile owner;
  owner.binding = other;
  write_file(rig.file(routing::kOwnerFile), norvi::dump_compact(routing::to_json(owner)));
  rig.reload();
  EXPECT_TRUE(rig.state.consent_hold);
  EXPECT_FALSE(rig.state.owner_store_ok);
}

// Each block has its own rig, so the modes and holds set in one cannot leak into the next.
TEST(RoutingStores, UnsafeFolderOrFileHoldsAndRefusesSaves) {
  {
    Rig rig;
    ::chmod(rig.dir.c_str(), 0750);
    // Mode 0750 only adds read and search for the group, and that is enough to clear all three
    // store flags although the folder is empty.
    rig.reload();
    EXPECT_FALSE(rig.state.owner_store_ok);
    EXPECT_FALSE(rig.state.thread_store_ok);
    EXPECT_FALSE(rig.state.turn_store_ok);
    EXPECT_TRUE(rig.state.consent_hold);
    // The hold is cleared by hand so that the checks below show `save_owner` refusing by itself
    // and raising the hold again.
    rig.state.consent_hold = false;
    EXPECT_EQ(routing::save_owner(rig.state).value_or(""), "CONSENT_STORE_HOLD");
    EXPECT_TRUE(rig.state.consent_hold);
  }
  {
    Rig rig;
    routing::OwnerFile owner;
    owner.binding = rig.binding;
    // The folder is still 0700 here and the content is valid under our binding, so the file mode
    // 0644 is the only reason for the hold. With 0600 the same file loads below.
    write_file(rig.file(routing::kOwnerFile), norvi::dump_compact(routing::to_json(owner)), 0644);
    rig.reload();
    EXPECT_TRUE(rig.state.consent_hold);
    EXPECT_FALSE(rig.state.owner_store_ok);
    // A store loaded safely but whose file turns unsafe afterwards is refused at the save.
    ::chmod(rig.file(routing::kOwnerFile).c_str(), 0600);
    rig.reload();
    ASSERT_TRUE(rig.state.owner_store_ok);
    ::chmod(rig.file(routing::kOwnerFile).c_str(), 0644);
    // A successful save returns no code, and `value_or` would then give an empty string, so this
    // comparison fails if the save goes through.
    EXPECT_EQ(routing::save_owner(rig.state).value_or(""), "CONSENT_STORE_HOLD");
    EXPECT_TRUE(rig.state.consent_hold);
  }
  {
    // The hold reaches the page: a FOREVER choice in an unsafe folder writes nothing and is refused.
    Rig rig;
    ::chmod(rig.dir.c_str(), 0755);
    rig.reload();
    RoutingResult r = rig.grant_forever();
    ASSERT_TRUE(r.error) << describe(r);
    EXPECT_EQ(r.error->code, "CONSENT_HOLD");
    EXPECT_EQ(r.error->message, "Consent state could not be verified. No new turn was sent.");
    // The refusal comes before the hub is asked. Otherwise the hub could hold a consent that this
    // device has no record of.
    EXPECT_EQ(rig.hub.count("RC_SET_CONSENT_V1"), 0u);
    EXPECT_FALSE(std::ifstream(rig.file(routing::kOwnerFile)).good());
  }
}

// Loading keeps what it can read, so the turns that are still good remain available, but one bad
// entry is enough to clear the store flag and raise the hold.
TEST(RoutingStores, TurnFileKeepsEntriesBeforeTheFirstBadOne) {
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  for (const char* id : {"m1", "m2", "m3"}) ASSERT_TRUE(rig.send(id, std::string("text ") + id).reply);
  Json turns = norvi::parse_strict(slurp(rig.file(routing::kTurnFile))).value();
  ASSERT_EQ(turns["turns"].size(), 3u);
  Json broken = turns;
  // Index 2 is the turn of m3, whose id no longer fits, so m1 and m2 are what remains in the map.
  broken["turns"][2]["turn_id"] = "turn-0";
  write_file(rig.file(routing::kTurnFile), norvi::dump_compact(broken));
  rig.reload();
  EXPECT_EQ(rig.state.turn_map.size(), 2u);
  EXPECT_FALSE(rig.state.turn_store_ok);
  EXPECT_TRUE(rig.state.consent_hold);

  Json repeated = turns;
  // This starts again from the good copy, not from `broken`. The file now lists m1, m2 and m1, so
  // the map has two keys while the duplicate still marks the store as bad.
  repeated["turns"][2] = turns["turns"][0];
  write_file(rig.file(routing::kTurnFile), norvi::dump_compact(repeated));
  rig.reload();
  EXPECT_EQ(rig.state.turn_map.size(), 2u);  // the second and the repeated first
  EXPECT_FALSE(rig.state.turn_store_ok);

  // A lease precondition stored as null stays a present null; a missing key reads back as absent.
  Json lease_free = turns;
  lease_free["turns"][0].erase("expected_lease_id");
  write_file(rig.file(routing::kTurnFile), norvi::dump_compact(lease_free));
  rig.reload();
  EXPECT_TRUE(rig.state.turn_store_ok);
  // Two kinds of nothing are kept apart: for m1 the optional itself is empty, while for m2 it
  // holds a JSON null.
  EXPECT_FALSE(rig.state.turn_map.at("m1").expected_lease_id.has_value());
  ASSERT_TRUE(rig.state.turn_map.at("m2").expected_lease_id.has_value());
  EXPECT_TRUE(rig.state.turn_map.at("m2").expected_lease_id->is_null());
}

// There is no reload here. The loaded state knows of a turn, so a missing turn file is taken as a
// loss and not as a first start, and the next command has to notice it.
TEST(RoutingStores, DeletedTurnFileHoldsTheNextCommand) {
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  ASSERT_TRUE(rig.send("m1", "hello").reply);
  ASSERT_EQ(::unlink(rig.file(routing::kTurnFile).c_str()), 0);
  RoutingResult r = rig.state_get();
  // The state command still answers with a reply, so the page can show the hold. Only what the
  // reply says changes.
  ASSERT_TRUE(r.reply) << describe(r);
  EXPECT_FALSE(rig.state.turn_store_ok);
  EXPECT_EQ(value_of(r)["current_consent"], "CONSENT_HOLD");
  EXPECT_EQ(value_of(r)["cloud_choices_enabled"], false);
}

// ---- Grants ----

TEST(RoutingConsent, ForeverGrantIsPendingOnDiskWhenTheHubIsAskedAndActiveAfter) {
  // A grant is written twice: as PENDING before the hub is asked, so that a crash in between
  // leaves a trace, and as ACTIVE once the hub has confirmed it.
  Rig rig;
  std::optional<std::string> status_seen;
  rig.on_request = [&](const Json& request) {
    // The callback sees each request of the command, so those with another schema are let through
    // unchecked.
    if (request["schema"] != "RC_SET_CONSENT_V1") return;
    auto f = routing::parse_owner_file(slurp(rig.file(routing::kOwnerFile)));
    // Inside a lambda, a failed ASSERT leaves only the lambda. The test goes on, and `status_seen`
    // stays empty.
    ASSERT_TRUE(f);
    ASSERT_EQ(f->grants.size(), 1u);
    status_seen = f->grants[0].status;
    EXPECT_EQ(f->grants[0].context["consent_record_id"], request["consent_record_id"]);
  };
  RoutingResult r = rig.grant_forever();
  ASSERT_TRUE(r.reply) << describe(r);
  // The fallback to an empty string makes this fail as well when the hub never got a consent
  // request.
  EXPECT_EQ(status_seen.value_or(""), "PENDING");
  auto f = routing::parse_owner_file(slurp(rig.file(routing::kOwnerFile)));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->grants.size(), 1u);
  EXPECT_EQ(f->grants[0].status, "ACTIVE");
  // The file was saved as PENDING and then as ACTIVE, yet the generation went only from 0 to 1, so
  // it does not count each write.
  EXPECT_EQ(f->generation, 1u);
  EXPECT_EQ(r.reply->status, "OK");
  EXPECT_EQ(value_of(r)["current_consent"], "FOREVER");
  EXPECT_EQ(value_of(r)["consent_hold"], false);
  EXPECT_EQ(value_of(r)["cloud_choices_enabled"], true);
  ASSERT_EQ(r.reply->tarve_receipts.size(), 1u);
  EXPECT_EQ(r.reply->tarve_receipts[0]["receipt_type"], "ROUTE_CONSENT_GRANTED_V1");
  // A full save lists the keys in byte order.
  EXPECT_EQ(slurp(rig.file(routing::kOwnerFile)).rfind("{\"binding\":", 0), 0u);
}

// The hub did answer, but for a route that was not asked about. What it recorded is unknown, so
// the error is ambiguous, a retry is not allowed and the grant stays PENDING.
TEST(RoutingConsent, GrantAnsweredForAnotherRouteStaysPendingAndHeld) {
  Rig rig;
  rig.hub.set_fault("grant_other_route", true);
  RoutingResult r = rig.grant_forever();
  ASSERT_TRUE(r.error) << describe(r);
  EXPECT_EQ(r.error->code, "CONSENT_ACK_MISSING");
  EXPECT_EQ(r.error->message, "Consent state could not be verified. No new turn was sent.");
  EXPECT_TRUE(r.error->outcome_ambiguous);
  EXPECT_FALSE(r.error->retry_allowed);
  auto f = routing::parse_owner_file(slurp(rig.file(routing::kOwnerFile)));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->grants.size(), 1u);
  EXPECT_EQ(f->grants[0].status, "PENDING");

  // With the fault gone the hub answers properly again, so the hold seen from here on comes from
  // the PENDING grant alone.
  rig.hub.clear_faults();
  RoutingResult s = rig.state_get();
  ASSERT_TRUE(s.reply) << describe(s);
  EXPECT_EQ(value_of(s)["current_consent"], "CONSENT_HOLD");
  EXPECT_EQ(value_of(s)["consent_hold"], true);
  // The page is told of the unfinished grant under `pending_revocation`, and the reason sets it
  // apart from a real revocation.
  EXPECT_EQ(value_of(s)["pending_revocation"]["reason"], "GRANT_PENDING");
  EXPECT_EQ(value_of(s)["pending_revocation"]["scope"], "FOREVER");
  RoutingResult t = rig.send("m1", "hello");
  ASSERT_TRUE(t.error);
  EXPECT_EQ(t.error->code, "CONSENT_HOLD");
  EXPECT_EQ(rig.hub.count("RC_SEND_TURN_V1"), 0u);
}

// Follows one thread grant from consent to revocation, then does the same for a FOREVER grant, and
// checks the record on disk after each revocation.
TEST(RoutingConsent, ThreadGrantRevokeAndForeverRevoke) {
  Rig rig;
  RoutingResult g = rig.run("norvi_routing_consent_set",
                            {{"choice", "THIS_THREAD"}, {"thread_id", "thread-a"}, {"expected_route", rig.route()}});
  ASSERT_TRUE(g.reply) << describe(g);
  // This copy is taken now because `back()` moves on with each later request.
  auto sent = rig.hub.requests().back();
  // The hub is not sent the THIS_THREAD scope. It gets THIS_SESSION with a generation derived from
  // the binding and the thread id, which is how consent stays limited to thread-a.
  EXPECT_EQ(sent["scope"], "THIS_SESSION");
  EXPECT_EQ(sent["session_generation"], routing::thread_session_generation(rig.binding, "thread-a"));
  EXPECT_EQ(value_of(g)["thread_consent"], "ACTIVE");
  EXPECT_EQ(value_of(g)["current_consent"], "THIS_THREAD");
  ASSERT_TRUE(rig.send("m1", "in the thread").reply);
  // The only grant at this point is for thread-a, so the same hub and the same route must still
  // refuse a turn of thread-b.
  RoutingResult other = rig.send("m2", "elsewhere", "thread-b");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->message, "Choose where this turn may go. Nothing was sent.");

  RoutingResult rv = rig.run("norvi_routing_consent_revoke",
                             {{"scope", "THIS_THREAD"}, {"thread_id", "thread-a"}, {"expected_route", rig.route()}});
  ASSERT_TRUE(rv.reply) << describe(rv);
  auto threads = routing::parse_thread_file(slurp(rig.file(routing::kThreadFile)));
  ASSERT_TRUE(threads);
  // A revoked grant is kept with its new status and not deleted, so the entry can still be read at
  // index 0.
  EXPECT_EQ(threads->grants.at(0).proof.status, "REVOKED");
  EXPECT_EQ(value_of(rv)["thread_consent"], "NONE");

  ASSERT_TRUE(rig.grant_forever().reply);
  RoutingResult rf = rig.run("norvi_routing_consent_revoke", {{"scope", "FOREVER"}, {"expected_route", rig.route()}});
  ASSERT_TRUE(rf.reply) << describe(rf);
  EXPECT_EQ(value_of(rf)["current_consent"], "NONE");
  EXPECT_EQ(routing::parse_owner_file(slurp(rig.file(routing::kOwnerFile)))->grants.at(0).status, "REVOKED");
  RoutingResult after = rig.send("m3", "no consent now");
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, "CONSENT_HOLD");  // CONSENT_REQUIRED maps to the hold code
}

// Two choices are drawn and the older one arrives late. It must not override the newer one,
// whatever it asks for.
TEST(RoutingConsent, OlderOwnerChoiceLosesToANewerOne) {
  Rig rig;
  // With the counter at n, this ticket is n+1 and the next line moves the counter on to n+2, which
  // makes this one out of date before it is used.
  const std::uint64_t stale = rig.state.choice_counter->fetch_add(1) + 1;
  rig.state.choice_counter->fetch_add(1);
  Json input{{"choice", "FOREVER"}, {"expected_route", rig.route()}};
  // The command is called directly because `run` would draw a fresh ticket and so hide the case.
  RoutingResult r = routing_api::route_command("norvi_routing_consent_set", rig.state, rig.sender(), input, stale);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "CONSENT_HOLD");
  // The ticket is judged before any exchange, so not even a state request may reach the hub.
  EXPECT_TRUE(rig.hub.requests().empty());
}

// ---- Turns ----

TEST(RoutingTurns, TurnIsFrozenOnDiskBeforeTheSendAndAResendAsksItsStatus) {
  // The order matters for recovery: with the turn already on disk when it is sent, a repeat of the
  // same message can ask what became of it and need not send it again.
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  bool frozen_before_send = false;
  rig.on_request = [&](const Json& request) {
    if (request["schema"] != "RC_SEND_TURN_V1") return;
    auto f = routing::parse_turn_file(slurp(rig.file(routing::kTurnFile)));
    // The stored turn has to carry the id in the request and the digest of the text. The text has
    // a non-ASCII letter, so the digest of its bytes is tested too.
    frozen_before_send = f && f->turns.size() == 1 && f->turns[0].turn_id == request["turn_id"] &&
                         f->turns[0].payload_sha256 == rw::digest("héllo");
  };
  RoutingResult first = rig.send("m1", "héllo");
  ASSERT_TRUE(first.reply) << describe(first);
  EXPECT_TRUE(frozen_before_send);
  EXPECT_EQ(first.reply->status, "TERMINAL");
  EXPECT_EQ(value_of(first)["turn_id"], routing::turn_id_for(rig.binding, "m1"));
  // The expected value is JSON null, which says neither yes nor no. A turn kept on the device
  // tells false here instead.
  EXPECT_EQ(value_of(first)["cloud_bytes_sent"], nullptr);
  EXPECT_EQ(value_of(first)["dispatch_outcome_unknown"], false);
  EXPECT_EQ(value_of(first)["provider_observed_model_id"], rig.route()["model_id"]);
  EXPECT_EQ(value_of(first)["draft_retained"], false);

  // Same message id, text and thread as before: this turns into a status request, so the send
  // count stays at 1 and the hub has dispatched the turn once.
  RoutingResult again = rig.send("m1", "héllo");
  ASSERT_TRUE(again.reply) << describe(again);
  EXPECT_EQ(rig.hub.count("RC_SEND_TURN_V1"), 1u);
  EXPECT_EQ(rig.hub.count("RC_TURN_STATUS_V1"), 1u);
  EXPECT_EQ(rig.hub.dispatch_counts()[routing::turn_id_for(rig.binding, "m1")], 1);
  EXPECT_EQ(again.reply->status, "TERMINAL");

  // A message id is bound to its text and its thread. Using m1 again with either one changed is
  // refused as bad input, and neither attempt adds a send.
  RoutingResult reused = rig.send("m1", "another text");
  ASSERT_TRUE(reused.error);
  EXPECT_EQ(reused.error->code, "INVALID_INPUT");
  RoutingResult moved = rig.send("m1", "héllo", "thread-b");
  ASSERT_TRUE(moved.error);
  EXPECT_EQ(moved.error->code, "INVALID_INPUT");
  EXPECT_EQ(rig.hub.count("RC_SEND_TURN_V1"), 1u);

  // Lookup goes by turn id here, and the reply gives back the message id, so the page can match a
  // status to its own draft.
  RoutingResult status = rig.run("norvi_turn_status_get", {{"turn_id", routing::turn_id_for(rig.binding, "m1")}});
  ASSERT_TRUE(status.reply) << describe(status);
  EXPECT_TRUE(status.reply->retry_allowed);
  EXPECT_EQ(value_of(status)["client_message_id"], "m1");
  RoutingResult unknown = rig.run("norvi_turn_status_get", {{"turn_id", "turn-nope"}});
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, "UNKNOWN_TURN_ID");
}

// The hub gets the turn and dispatches it, but the answer is lost on the way back. One status
// request must settle it, and the dispatch count of 1 shows that the turn was not sent again.
TEST(RoutingTurns, LostAnswerIsSettledByAStatusRequest) {
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  rig.hub.set_fault("send_unanswered", true);
  RoutingResult r = rig.send("m1", "hello");
  ASSERT_TRUE(r.reply) << describe(r);
  EXPECT_EQ(r.reply->status, "TERMINAL");
  EXPECT_EQ(rig.hub.count("RC_TURN_STATUS_V1"), 1u);
  EXPECT_EQ(rig.hub.dispatch_counts()[routing::turn_id_for(rig.binding, "m1")], 1);
}

// Here the status request is answered but does not settle the outcome. The client asks just once
// and then reports the doubt, so that the owner does not send a second copy unaware.
TEST(RoutingTurns, UnsettledOutcomeIsAmbiguous) {
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  rig.hub.set_fault("intent_only", true);
  RoutingResult r = rig.send("m1", "hello");
  ASSERT_TRUE(r.error) << describe(r);
  EXPECT_EQ(r.error->code, "SEND_OUTCOME_UNKNOWN");
  EXPECT_EQ(r.error->message, "Delivery is unconfirmed. Check this turn's status before sending again.");
  EXPECT_TRUE(r.error->outcome_ambiguous);
  EXPECT_EQ(rig.hub.count("RC_TURN_STATUS_V1"), 1u);
  EXPECT_EQ(rig.state.turn_map.count("m1"), 1u);  // the frozen turn stays for later status requests
}

TEST(RoutingTurns, LocalPrivateAnswersLocally) {
  Rig rig;
  // This choice needs no `expected_route`, since nothing is going to leave the device.
  ASSERT_TRUE(rig.run("norvi_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}).reply);
  RoutingResult r = rig.send("m1", "stay here");
  ASSERT_TRUE(r.reply) << describe(r);
  // The answer is a reply with status BLOCKED and not an error, because keeping the draft here is
  // what the owner chose.
  EXPECT_EQ(r.reply->status, "BLOCKED");
  EXPECT_EQ(r.reply->failure_code.value_or(""), "LOCAL_PRIVATE");
  EXPECT_EQ(r.reply->safe_detail.value_or(""), "This draft stays on this device and was not sent.");
  EXPECT_EQ(value_of(r)["draft_retained"], true);
  EXPECT_EQ(value_of(r)["cloud_bytes_sent"], false);
  EXPECT_EQ(value_of(r)["cloud_choices_enabled"], false);
  ASSERT_EQ(r.reply->local_receipts.size(), 1u);
  EXPECT_EQ(r.reply->local_receipts[0]["schema"], "WEVRA_LOCAL_PRIVATE_V1");
  // Neither the choice nor the turn may contact the hub, so its request log is still empty.
  EXPECT_TRUE(rig.hub.requests().size() == 0u);
  // No turn was frozen, so m1 is not bound to this text and there is nothing to ask a status for.
  EXPECT_TRUE(rig.state.turn_map.empty());
}

// Retrying a frozen message asks its status and leaves an armed Once for the next new message.
TEST(RoutingTurns, RetryOfAFrozenMessageKeepsTheArmedOnce) {
  Rig rig;
  // Each call draws a new ticket, so the second arming counts as a newer choice than the first.
  auto arm_once = [&] {
    return rig.run("norvi_routing_consent_set", {{"choice", "ONCE"}, {"expected_route", rig.route()}});
  };
  ASSERT_TRUE(arm_once().reply);
  RoutingResult first = rig.send("m1", "once only");
  ASSERT_TRUE(first.reply) << describe(first);
  // The first message used its Once for a real send, which makes the retry below a repeat of a
  // frozen message.
  EXPECT_EQ(rig.hub.requests()[rig.hub.requests().size() - 1]["schema"], "RC_SEND_TURN_V1");

  RoutingResult armed = arm_once();
  ASSERT_TRUE(armed.reply) << describe(armed);
  EXPECT_EQ(value_of(armed)["next_send_override"], "ONCE");
  // The retry of m1 is a status request and not a send, so the Once armed just above must not be
  // used up by it.
  RoutingResult retry = rig.send("m1", "once only");
  ASSERT_TRUE(retry.reply) << describe(retry);
  EXPECT_EQ(value_of(retry)["next_send_override"], "ONCE");
  EXPECT_TRUE(rig.state.once_override.has_value());

  // m2 is new and does use the Once. That makes two sends in all, m1 and m2, and leaves nothing
  // armed.
  RoutingResult next = rig.send("m2", "a new message");
  ASSERT_TRUE(next.reply) << describe(next);
  EXPECT_EQ(rig.hub.count("RC_SEND_TURN_V1"), 2u);
  EXPECT_FALSE(rig.state.once_override.has_value());
}

// ---- Hub failures ----

TEST(RoutingHub, UnreachableOrUnpairedHubHoldsTheState) {
  for (bool unpaired : {false, true}) {
    Rig rig;
    // An unpaired device has no sender at all, while an offline hub has one that fails. Both must
    // look the same to the page.
    if (unpaired) rig.unpaired = true;
    else rig.fail_with = rw::HubFailure{rw::HubFailure::Kind::Offline, "connection refused"};
    // Asking for the state gives a HELD reply that still lists the turn bindings, while sending a
    // turn in the same condition gives an error.
    RoutingResult r = rig.state_get();
    ASSERT_TRUE(r.reply) << describe(r);
    EXPECT_EQ(r.reply->status, "HELD");
    EXPECT_EQ(r.reply->failure_code.value_or(""), "TARVE_UNAVAILABLE");
    EXPECT_EQ(r.reply->safe_detail.value_or(""),
              "Tarve is unavailable. Cloud sending is held; native turn IDs remain available for status checks.");
    EXPECT_TRUE(r.reply->retry_allowed);
    EXPECT_TRUE(r.reply->tarve_state.is_null());
    EXPECT_EQ(value_of(r)["current_consent"], "CONSENT_HOLD");
    EXPECT_EQ(value_of(r)["consent_hold"], true);
    EXPECT_EQ(value_of(r)["tarve_available"], false);
    // The list is empty here but must still be an array, so the page can go through it without a
    // special case.
    EXPECT_TRUE(value_of(r)["turn_bindings"].is_array());

    RoutingResult t = rig.send("m1", "hello");
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->code, "TARVE_UNAVAILABLE");
    EXPECT_EQ(t.error->message, "Tarve routing could not be verified. Your draft stays here.");
  }
}

// Text a hub puts in an error body is the hub's, not ours: it never selects a hold code or an owner sentence.
TEST(RoutingHub, HubErrorTextNeverSelectsACodeOrSentence) {
  Rig rig;
  // Consent is granted while the hub still works, so a later refusal cannot be put down to missing
  // consent.
  ASSERT_TRUE(rig.grant_forever().reply);
  // The text is made of codes that the client uses for its own errors. If it were searched,
  // CONSENT_REQUIRED would select the sentence about choosing where the turn may go.
  rig.fail_with = rw::HubFailure{rw::HubFailure::Kind::Refused,
                                 "400 RC_RECEIPT_CHAIN_MISMATCH:route TURN_OUTCOME_AMBIGUOUS CONSENT_REQUIRED "
                                 "RC_ACK_REQUEST_MISMATCH"};
  {
    routing::RoutingExchange ex;
    ex.sender = rig.sender();
    // Called directly to see the raw outcome: the error is the bare kind of failure, REFUSED, and
    // nothing of the hub's text is carried along.
    routing::Outcome o = routing::send_checked(ex, rw::envelope("RC_GET_STATE_V1"));
    ASSERT_FALSE(o.is_ok());
    EXPECT_EQ(o.error(), "REFUSED");
    ASSERT_TRUE(ex.hold);
    EXPECT_EQ(ex.hold->code, "TARVE_UNAVAILABLE");
  }
  RoutingResult state = rig.state_get();
  ASSERT_TRUE(state.reply) << describe(state);
  EXPECT_EQ(state.reply->failure_code.value_or(""), "TARVE_UNAVAILABLE");
  RoutingResult send = rig.send("m1", "hello");
  ASSERT_TRUE(send.error);
  EXPECT_EQ(send.error->code, "TARVE_UNAVAILABLE");
  EXPECT_EQ(send.error->message, "Tarve routing could not be verified. Your draft stays here.");
  // The hub's text contained TURN_OUTCOME_AMBIGUOUS, and the flag must stay clear all the same.
  EXPECT_FALSE(send.error->outcome_ambiguous);

  // A receipt that really fails its check still gives RECEIPT_INVALID.
  rig.fail_with.reset();
  ASSERT_TRUE(rig.send("m2", "hello").reply);
  // The fault is set only after m2 was sent well, so the status request is the exchange that meets
  // the bad receipt.
  rig.hub.set_fault("bad_receipt_hash", true);
  RoutingResult bad = rig.run("norvi_turn_status_get", {{"turn_id", routing::turn_id_for(rig.binding, "m2")}});
  ASSERT_TRUE(bad.error) << describe(bad);
  EXPECT_EQ(bad.error->code, "RECEIPT_INVALID");
  EXPECT_EQ(bad.error->message, "Tarve routing could not be verified. Your draft stays here.");
}

TEST(RoutingHub, OwnerSentencesByTextRow) {
  // The rows below keep a bare pointer into this string, so it must live as long as they do.
  const std::string unavailable =
      "The Tarve routing adapter is unavailable or returned an invalid response. Your draft stays here.";
  // ROUTE_STALE has two sentences. The rows with a ONCE_ suffix need the one about the closed
  // attempt, so a test for the bare prefix must not win over them. The last two rows get the
  // general sentence.
  const struct {
    const char* text;
    const char* sentence;
  } rows[] = {
      {"TURN_OUTCOME_AMBIGUOUS:TARVE_OFFLINE", "Delivery is unconfirmed. Check this turn's status before sending again."},
      {"TURN_STATUS_AMBIGUOUS:TURN_BINDING_MISMATCH",
       "Delivery is unconfirmed. Check this turn's status before sending again."},
      {"CONSENT_REQUIRED", "Choose where this turn may go. Nothing was sent."},
      {"ROUTE_STALE:ONCE_ATTEMPT_CLOSED",
       "This Once attempt is closed. Save a new draft and choose consent before sending it."},
      {"ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED",
       "This Once attempt is closed. Save a new draft and choose consent before sending it."},
      {"ROUTE_STALE", "The model route changed. Review it again. Your draft stays here."},
      {"CONSENT_HOLD: newer owner choice is in effect", "Consent state could not be verified. No new turn was sent."},
      {"TURN_STORE_HOLD:LOCAL: disk full", "Consent state could not be verified. No new turn was sent."},
      {"TARVE_ROUTING_HOLD", unavailable.c_str()},
      {"TARGET_ALREADY_ACTIVE", unavailable.c_str()},
  };
  for (const auto& row : rows) EXPECT_EQ(routing::owner_message(row.text), row.sentence) << row.text;
}

// ---- Replies and input ----

TEST(RoutingReplies, ReplyCarriesAllEightMembersInOrder) {
  Rig rig;
  RoutingResult r = rig.state_get();
  ASSERT_TRUE(r.reply);
  std::vector<std::string> keys;
  // The ordered form keeps members as they were inserted, where plain `Json` would sort them. It
  // is kept in a variable so that both ends of the loop belong to the same object.
  const norvi::OrderedJson written = r.reply->to_json();
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"status",         "value",        "tarve_state", "tarve_receipts",
                                             "local_receipts", "failure_code", "safe_detail", "retry_allowed"};
  EXPECT_EQ(keys, expected);
  // Members without a value are written as null and not left out, so the page finds all eight in a
  // good reply as well.
  EXPECT_TRUE(r.reply->to_json()["failure_code"].is_null());
  EXPECT_EQ(r.reply->status, "OK");
}

TEST(RoutingReplies, InputRules) {
  const Json route{{"brain", "SOL"}, {"provider", "p"}, {"model_id", "m"}, {"route_generation", "g"}};
  // This is one character over the longest id accepted. The row with 256 characters marks the
  // other side of the limit.
  const std::string long_id(257, 'x');
  // Some rows turn on small differences: `clear_override` is refused with ONCE even when false, a
  // payload of one space passes while an empty one does not, and a null `thread_id` is refused
  // although the member may be left out.
  const struct {
    const char* command;
    Json input;
    const char* code;  // nullptr: accepted
    const char* message;
  } rows[] = {
      {"norvi_routing_consent_set", {{"choice", "ONCE"}, {"clear_override", false}}, "INVALID_INPUT",
       "Clear applies only to a turn override."},
      {"norvi_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, nullptr, nullptr},
      {"norvi_routing_consent_set", {{"choice", "FOREVER"}}, "INVALID_ROUTE",
       "Review the current model route before choosing consent."},
      {"norvi_routing_consent_set", {{"choice", "THIS_SESSION"}, {"expected_route", route}}, "INVALID_INPUT",
       "Unknown consent choice."},
      {"norvi_routing_consent_set", {{"choice", "THIS_THREAD"}, {"expected_route", route}}, "INVALID_INPUT",
       "A required routing identifier is missing or invalid."},
      {"norvi_routing_consent_set", {{"choice", "THIS_THREAD"}, {"thread_id", "current"}, {"expected_route", route}},
       "INVALID_INPUT", "THIS_THREAD requires a stable thread id."},
      {"norvi_routing_state_get", {{"thread_id", long_id}}, "INVALID_INPUT",
       "A required routing identifier is missing or invalid."},
      {"norvi_routing_state_get", {{"thread_id", std::string(256, 'x')}}, nullptr, nullptr},
      {"norvi_routing_state_get", {{"thread_id", nullptr}}, "INVALID_INPUT",
       "A required routing identifier is missing or invalid."},
      {"norvi_turn_send", {{"thread_id", "t"}, {"client_message_id", "c"}, {"payload", " "}}, nullptr, nullptr},
      {"norvi_turn_send", {{"thread_id", "t"}, {"client_message_id", "c"}, {"payload", ""}}, "INVALID_INPUT",
       "A turn needs a nonempty text payload."},
      {"norvi_turn_send", {{"thread_id", "t"}, {"client_message_id", "c"}, {"payload", "x"}, {"extra", 1}},
       "INVALID_INPUT", "Routing input contains fields this command does not accept."},
      {"norvi_session_end", {{"reason", "APP_CLOSE"}}, "UI_MAY_ONLY_REQUEST_END_SESSION",
       "The app may request End session only."},
      {"norvi_brain_rotate", {{"target_brain", "GPT"}}, "INVALID_INPUT", "Unknown target brain."},
      {"norvi_routing_consent_revoke", {{"scope", "ONCE"}, {"expected_route", route}}, "INVALID_INPUT",
       "Revocation requires a standing consent scope."},
      {"norvi_turn_status_get", Json(), "INVALID_INPUT", "Routing input must be an object."},
  };
  for (const auto& row : rows) {
    auto e = routing_api::parse_routing_input(row.command, row.input);
    // An accepted row has no error to look into, so the loop goes on before the checks that read
    // it.
    if (row.code == nullptr) {
      EXPECT_FALSE(e) << row.command << " " << row.input.dump();
      continue;
    }
    ASSERT_TRUE(e) << row.command << " " << row.input.dump();
    EXPECT_EQ(e->code, row.code) << row.input.dump();
    EXPECT_EQ(e->message, row.message) << row.input.dump();
    EXPECT_FALSE(e->retry_allowed);
    EXPECT_FALSE(e->outcome_ambiguous);
  }
}

TEST(RoutingReplies, SessionEndAndRotation) {
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  // Copied before the call, since ending the session replaces the generation in the state.
  const std::string before = rig.state.session_generation;
  RoutingResult end = rig.run("norvi_session_end", {{"reason", "END_SESSION"}});
  ASSERT_TRUE(end.reply) << describe(end);
  EXPECT_NE(rig.state.session_generation, before);
  // The hub must be told which session is over, so the request carries the old generation and not
  // the new one.
  EXPECT_EQ(rig.hub.requests().back()["session_generation"], before);
  EXPECT_FALSE(rig.state.consent_hold);

  // SOL is already the active brain, so this is refused without a rotate request, and only the
  // second target reaches the hub.
  RoutingResult same = rig.run("norvi_brain_rotate", {{"target_brain", "SOL"}});
  ASSERT_TRUE(same.error);
  EXPECT_EQ(same.error->code, "TARGET_ALREADY_ACTIVE");
  EXPECT_EQ(rig.hub.count("RC_ROTATE_BRAIN_V1"), 0u);
  RoutingResult rotate = rig.run("norvi_brain_rotate", {{"target_brain", "SONNET_5_5"}});
  ASSERT_TRUE(rotate.reply) << describe(rotate);
  EXPECT_EQ(rig.hub.count("RC_ROTATE_BRAIN_V1"), 1u);
}

// ---- The in-place rewrite of a pending revocation ----

TEST(RoutingRewrite, RewriteCutShortKeepsEveryGrant) {
  // Shows that a crash in the middle of the rewrite cannot lose a grant: the owner file is either
  // the old one or the new one as a whole.
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  // Another model id makes another route, so the second FOREVER grant is stored beside the first
  // and does not replace it. The hub has to switch first, because `grant_forever` reads its active
  // route.
  Json second = rig.route();
  second["model_id"] = "second-model";
  rig.hub.set_active_route(second);
  ASSERT_TRUE(rig.grant_forever().reply);
  const std::string before = slurp(rig.file(routing::kOwnerFile));
  ASSERT_EQ(routing::parse_owner_file(before)->grants.size(), 2u);

  // This changes memory only. The file still holds the earlier status until a rewrite succeeds.
  rig.state.owner_store.grants[0].status = "REVOKE_PENDING";
  // The crash is played out in a child process, which shares the folder on disk but has its own
  // copy of the state, so the parent can go on with its own afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The callback runs inside the rewrite and ends the process there. `_exit` skips destructors
    // and exit handlers, so the child's copy of the rig does not clean up the folder the parent
    // still uses. Exit code 1 would mean that the callback never ran.
    routing::rewrite_owner_store(rig.state, [] { ::_exit(0); });
    ::_exit(1);
  }
  int status = 0;
  // The parent must wait for the child to end before it reads the folder, or it could look while
  // the rewrite is still under way.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);  // the child stopped at the crash point
  EXPECT_EQ(slurp(rig.file(routing::kOwnerFile)), before);
  // Loaded into a separate state, so `rig.state` keeps its REVOKE_PENDING change for the full
  // rewrite below.
  RoutingLocal reloaded = routing::load_stores(rig.dir, rig.binding);
  EXPECT_TRUE(reloaded.owner_store_ok);
  EXPECT_EQ(reloaded.owner_store.grants.size(), 2u);

  // Uninterrupted, the rewrite records REVOKE_PENDING in declaration order and leaves no temporary file.
  const std::string count_temps = "test \"$(ls -A '" + rig.dir + "' | grep -c norvi-private)\" = ";
  // The shell command counts names containing norvi-private, hidden ones included, and exits with
  // 0 when the count equals the number appended here.
  ASSERT_EQ(std::system((count_temps + "1").c_str()), 0);  // the one the crash left behind
  ASSERT_FALSE(routing::rewrite_owner_store(rig.state));
  const std::string after = slurp(rig.file(routing::kOwnerFile));
  // The rewrite puts `schema` first, while a full save begins with `binding`, so the first key
  // tells which of the two wrote the file.
  EXPECT_EQ(after.rfind("{\"schema\":\"WEVRA_OWNER_CONSENT_V1\",\"binding\":", 0), 0u);
  EXPECT_EQ(routing::parse_owner_file(after)->grants[0].status, "REVOKE_PENDING");
  EXPECT_EQ(routing::parse_owner_file(after)->grants.size(), 2u);
  // The count is still 1: the full rewrite added no file of its own and left the one from the
  // crash where it was.
  EXPECT_EQ(std::system((count_temps + "1").c_str()), 0);

  // A store whose flag is clear is never rewritten.
  rig.state.owner_store_ok = false;
  // The file is compared with `after`, so the refusal has to come before a single byte of it is
  // changed.
  EXPECT_EQ(routing::rewrite_owner_store(rig.state).value_or(""), "REVOCATION_DENIAL_STORE_UNSAFE");
  EXPECT_EQ(slurp(rig.file(routing::kOwnerFile)), after);
}

}  // namespace

namespace {

// Root writes into a read-only folder, so this case runs as an ordinary user only.
TEST(RoutingPerms, RevocationThatCannotBeRecordedStillReachesTheHubAndSaysSo) {
  NORVI_NEEDS_ORDINARY_USER("root ignores the folder's permission bits");
  Rig rig;
  ASSERT_TRUE(rig.grant_forever().reply);
  const std::string before = slurp(rig.file(routing::kOwnerFile));
  // Without write permission no file can be created in the folder, so the new status cannot be put
  // in place, while the owner file itself can still be read.
  ASSERT_EQ(::chmod(rig.dir.c_str(), 0500), 0);
  RoutingResult r = rig.run("norvi_routing_consent_revoke", {{"scope", "FOREVER"}, {"expected_route", rig.route()}});
  ::chmod(rig.dir.c_str(), 0700);
  // The mode was put back before this check on purpose: a failed ASSERT leaves the test at once,
  // and the folder would stay read-only.
  ASSERT_TRUE(r.error) << describe(r);
  EXPECT_EQ(r.error->code, "OWNER_STORE_UNAVAILABLE");
  EXPECT_EQ(r.error->message, "Consent state could not be verified. No new turn was sent.");
  // The revocation goes to the hub even though it could not be recorded here, so that consent ends
  // there in any case.
  EXPECT_EQ(rig.hub.count("RC_REVOKE_CONSENT_V1"), 1u);
  EXPECT_EQ(slurp(rig.file(routing::kOwnerFile)), before);
  // The file on disk is unchanged and does not show the revocation, so the hold in memory is what
  // keeps turns from being sent.
  EXPECT_TRUE(routing::consent_held(rig.state));
}

}  // namespace

namespace {

// Gives a well-formed state from a fresh hub, so that the made-up answers below fail only at the
// check they are meant for.
Json fake_hub_state() {
  fake_tarve::FakeRouting hub;
  bool lost = false;
  return hub.answer(rw::envelope("RC_GET_STATE_V1"), lost)["tarve_state"];
}

// The hold each kind of failed exchange leaves, and the answers that fail the checks beyond the wire format.
TEST(RoutingHub, HoldCodeByFailure) {
  using Kind = rw::HubFailure::Kind;
  const Json request = rw::envelope("RC_GET_STATE_V1");
  // This answer has the right request id and a valid state. Its one flaw is a HELD status with a
  // null failure, which the wire format alone does not rule out.
  auto held_without_failure = [&](const Json& req) {
    return Json{{"schema", "RC_RESPONSE_V1"},
                {"request_id", req["request_id"]},
                {"status", "HELD"},
                {"tarve_state", fake_hub_state()},
                {"receipts", Json::array()},
                {"failure", nullptr}};
  };
  // Each row pairs a made-up answer with the error returned and the hold code left behind. The
  // Offline row has a detail that resembles a receipt error, and it must not influence either of
  // them.
  const struct {
    std::function<rw::HubAnswer(const Json&)> answer;
    const char* error;
    const char* hold;
  } rows[] = {
      {[](const Json&) { return rw::HubFailure{Kind::Protocol, "answer is not JSON"}; },
       "PROTOCOL: TARVE_ANSWER_UNREADABLE", "TARVE_RESPONSE_INVALID"},
      {[](const Json&) { return rw::HubFailure{Kind::Offline, "RC_RECEIPT $. timeout"}; }, "TARVE_OFFLINE",
       "TARVE_UNAVAILABLE"},
      {[](const Json&) { return rw::HubFailure{Kind::Revoked, ""}; }, "REVOKED", "TARVE_UNAVAILABLE"},
      {[](const Json&) {
         Json a = Json{{"schema", "RC_RESPONSE_V1"}, {"request_id", "req-other"}, {"status", "OK"},
                       {"tarve_state", fake_hub_state()},
                       {"receipts", Json::array()}, {"failure", nullptr}};
         return rw::HubAnswer(a);
       },
       "PROTOCOL: RC_ACK_REQUEST_MISMATCH", "REQUEST_CORRELATION_MISMATCH"},
      {[&](const Json& req) { return rw::HubAnswer(held_without_failure(req)); }, "RC_FAILURE_MISSING",
       "TARVE_RESPONSE_INVALID"},
  };
  for (const auto& row : rows) {
    routing::RoutingExchange ex;
    // The lambda refers to the current row, so the exchange must be used within this pass of the
    // loop.
    ex.sender = [&](std::string_view, std::string_view, const std::optional<Json>& body) { return row.answer(*body); };
    routing::Outcome o = routing::send_checked(ex, request);
    ASSERT_FALSE(o.is_ok()) << row.error;
    EXPECT_EQ(o.error(), row.error);
    ASSERT_TRUE(ex.hold) << row.error;
    EXPECT_EQ(ex.hold->code, row.hold) << row.error;
    EXPECT_FALSE(ex.hold->ambiguous);
    // Answers that parsed but failed a later check must not be kept either, so the list is empty
    // for each row.
    EXPECT_TRUE(ex.hub_answers.empty());
  }
}

}  // namespace
