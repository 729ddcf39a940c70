// Bodies of the hub-side commands: pairing and asking the hub who it is, the pairing poll, the device state, the
// live poll, thread pages, the brain view, local drafts, the workspace snapshot and the owner stop.
//
// Every hub body takes the shared hub client's lock first and holds it to its reply; a broken lock answers
// LOCAL_STATE_POISONED and nothing is sent. Hub data is read defensively: a member of the wrong type falls back to
// its default, and nothing here throws on odd hub values, so a strange answer never breaks the lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core_setup_state.hpp"
#include "app/migration_note.hpp"
#include "app/tarve_state.hpp"
#include "desktop/tarve-client/src/journal_thread.hpp"
#include "hub/hub_commands.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "platform/environment.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local.hpp"

namespace velko_norvi {

namespace {

using norvi::member;
using tarve_client::Desktop;
using tarve_client::TarveError;

constexpr const char kLoopbackHub[] = "http://127.0.0.1:7433";
constexpr const char kSubscriptionId[] = "norvi-desktop-local-v1";
constexpr const char kThreadPageSchema[] = "velko.norvi.desktop.thread-page.v1";
constexpr const char kWorkspaceSchema[] = "velko.norvi.desktop.workspace.v1";
constexpr const char kPolicyVersion[] = "norvi-tarve/v1";
constexpr std::uint16_t kLargestPage = 50;
constexpr std::size_t kHostnameFileCap = 4096;

std::optional<std::uint64_t> seq_of(const Json& event) { return norvi::json_unsigned(member(event, "seq")); }

// The thread reply's "events" as a list; anything but an array is the empty list.
std::vector<Json> events_of(const Json& reply) {
  const Json& events = member(reply, "events");
  if (!events.is_array()) return {};
  return events.get<std::vector<Json>>();
}

std::uint64_t head_of(const Json& reply) { return norvi::json_unsigned(member(reply, "head")).value_or(0); }

// H1: the hub client's lock, or nothing when it is broken.
template <typename Fn>
Json with_lock(Tarve& tarve, Fn&& body) {
  auto guard = lock_tarve(tarve);
  if (!guard) return poisoned_reply();
  return body(**guard);
}

// H2: a revoked device, or one without a credential, is answered without contacting the hub.
std::optional<Json> device_record_check(const Desktop& desktop) {
  const auto conn = tarve_client::connection_of(desktop.store());
  if (conn == tarve_client::TarveConnection::Connected) return std::nullopt;
  return Json{{"conn", tarve_client::connection_word(conn)}, {"ok", false}};
}

// H4: the current journal thread id, or the local failure reply.
norvi::Result<std::string> current_thread(const Desktop& desktop) {
  auto id = journal_thread::bind_current_thread(desktop.store());
  if (!id.ok()) return TarveError::local(journal_thread::kJournalIdUnavailable).status();
  return id;
}


double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The core setup gate of the pairing commands: the refusal, or nothing when core setup is complete.
std::optional<Json> core_gate(const CommandCall& call) {
  auto core = call.app->states().state<CoreSetup>();
  if (!core.ok()) throw std::runtime_error(core.status().text());
  auto complete = core_setup::is_complete(**core);
  if (!complete.ok()) return refusal_reply(complete.status().code());
  if (!*complete) return refusal_reply("CORE_SETUP_INCOMPLETE");
  return std::nullopt;
}

// The transport when one is registered; without it every transport step is skipped.
MacTarveTransport* transport_of(const CommandCall& call) {
  auto transport = call.app->states().state<MacTarveTransport>();
  return transport.ok() ? transport->get() : nullptr;
}

const CoreSetup& core_of(const CommandCall& call) {
  auto core = call.app->states().state<CoreSetup>();
  if (!core.ok()) throw std::runtime_error(core.status().text());
  return **core;
}

Tarve& tarve_of(const CommandCall& call) {
  auto tarve = call.app->states().state<Tarve>();
  if (!tarve.ok()) throw std::runtime_error(tarve.status().text());
  return **tarve;
}

}  // namespace

void stamp_stream_seq(std::vector<norvi::Json>& events, const std::string& thread_id) {
  for (auto& e : events) {
    if (e.is_null()) e = norvi::Json::object();
    // Only objects carry members; anything else is passed on unchanged.
    if (!e.is_object()) continue;
    if (auto seq = e.find("seq"); seq != e.end() && seq->is_number_integer() &&
                                  (seq->is_number_unsigned() || seq->get<std::int64_t>() >= 0)) {
      e["stream_seq"] = *seq;
    }
    auto tid = e.find("thread_id");
    if (tid == e.end() || !tid->is_string() || tid->get_ref<const std::string&>() != thread_id) {
      e["thread_id"] = thread_id;
    }
  }
}

std::string pairing_device_name() {
  if (auto host = norvi::env_value("HOSTNAME"); host && norvi::text::valid_utf8(*host)) return *host;
  if (auto file = norvi::read_small_file("/etc/hostname", kHostnameFileCap); file && norvi::text::valid_utf8(*file)) {
    return std::string(norvi::text::trim_white_space(*file));
  }
  return "ubuntu-desktop";
}

namespace {

// One transport step inside the hub lock: the transport's lock around `step` alone. Nothing without a transport;
// a broken transport lock answers MAC_TARVE_LOCK_FAILED; a failed step answers its code.
template <typename Step>
std::optional<Json> transport_step(MacTarveTransport* transport, Step&& step) {
  if (transport == nullptr) return std::nullopt;
  auto state = transport->lock();
  if (state.poisoned()) return refusal_reply(mac_tarve_transport::kLockFailed);
  norvi::Status done = step(*state);
  if (!done.ok()) return refusal_reply(done.code());
  return std::nullopt;
}

// The peer check after a hello: the hub that answered must be the configured one.
std::optional<Json> check_peer(MacTarveTransport* transport, const tarve_client::HelloReply& hello) {
  return transport_step(transport, [&](mac_tarve_transport::MacTarveState& state) {
    return mac_tarve_transport::check_configured_peer(state, hello.tarve_id, hello.tarve_pubkey_b64);
  });
}

}  // namespace

Json ask_tarve_body(Tarve& tarve, const std::string& url, MacTarveTransport* transport, const CoreSetup& core) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    if (auto refused = transport_step(transport, [&](mac_tarve_transport::MacTarveState& state) {
          return mac_tarve_transport::prepare_request(state, mac_tarve_transport::DeviceView::of(desktop.store()),
                                                      core);
        })) {
      return *refused;
    }
    auto hello = desktop.hello(url);
    if (!hello.ok()) return tarve_failure_reply(hello.status());
    if (auto refused = check_peer(transport, *hello)) return *refused;
    return Json{{"fingerprint", hello->fingerprint}, {"ok", true}, {"tarve_id", hello->tarve_id}};
  });
}

Json pair_body(Tarve& tarve, const std::string& shared_dir, const std::string& url, const std::string& fingerprint,
               MacTarveTransport* transport, const CoreSetup& core) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    if (url != kLoopbackHub) return refusal_reply("TWIN_LOCAL_TARVE_REQUIRED");
    // The pairing's forward is leased, so the watcher keeps it while the owner decides.
    if (auto refused = transport_step(transport, [&](mac_tarve_transport::MacTarveState& state) {
          return mac_tarve_transport::prepare_pairing(state, mac_tarve_transport::DeviceView::of(desktop.store()),
                                                      fingerprint, core);
        })) {
      return *refused;
    }
    auto hello = desktop.hello(url);
    if (!hello.ok()) return tarve_failure_reply(hello.status());
    if (auto refused = check_peer(transport, *hello)) return *refused;
    if (hello->fingerprint != fingerprint) return refusal_reply("TWIN_TARVE_FINGERPRINT_MISMATCH");
    // The pin stays even when a later step fails.
    norvi::Status pinned = twin_local::pin_shared_authority(shared_dir, url, hello->tarve_id,
                                                            twin_local::sha256_hex(hello->tarve_pubkey_b64));
    if (!pinned.ok()) return refusal_reply(pinned.code());
    auto reply = desktop.begin_pairing(url, pairing_device_name(), fingerprint);
    if (!reply.ok()) return tarve_failure_reply(reply.status());
    return Json{{"approval_code", member(*reply, "approval_code")},
                {"ok", true},
                {"pairing_id", member(*reply, "pairing_id")},
                {"status", member(*reply, "status")}};
  });
}

Json poll_pairing_body(Tarve& tarve) {
  return with_lock(tarve, [](Desktop& desktop) -> Json {
    auto conn = desktop.poll_pairing();
    if (!conn.ok()) return tarve_failure_reply(conn.status());
    return Json{{"conn", tarve_client::connection_word(*conn)}, {"ok", true}};
  });
}

Json poll_body(Tarve& tarve, std::uint64_t since) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    if (auto answered = device_record_check(desktop)) return *answered;
    auto status = desktop.status();
    if (!status.ok()) return tarve_failure_reply(status.status());
    auto thread = desktop.thread(since);
    if (!thread.ok()) return tarve_failure_reply(thread.status());
    auto thread_id = current_thread(desktop);
    if (!thread_id.ok()) return tarve_failure_reply(thread_id.status());
    std::vector<Json> events = events_of(*thread);
    stamp_stream_seq(events, *thread_id);
    std::uint64_t head = head_of(*thread);
    for (const Json& e : events) {
      if (auto s = norvi::json_unsigned(member(e, "stream_seq")); s && *s > head) head = *s;
    }
    return Json{{"conn", "Connected"},
                {"events", Json(std::move(events))},
                {"head", head},
                {"ok", true},
                {"status", std::move(*status)},
                {"subscription_id", kSubscriptionId}};
  });
}

Json thread_page_body(Tarve& tarve, const std::string& thread_id, std::optional<std::uint64_t> before,
                      std::uint16_t limit) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    if (auto answered = device_record_check(desktop)) return *answered;
    const std::size_t wanted = limit == 0 ? 1 : limit > kLargestPage ? kLargestPage : limit;
    auto current = current_thread(desktop);
    if (!current.ok()) return tarve_failure_reply(current.status());
    auto page = [&](std::vector<Json> events, bool has_more) {
      return Json{{"ok", true},
                  {"page", Json{{"events", Json(std::move(events))},
                                {"has_more", has_more},
                                {"schema", kThreadPageSchema},
                                {"thread_id", thread_id}}}};
    };
    if (thread_id != *current) return page({}, false);
    auto thread = desktop.thread(0);
    if (!thread.ok()) return tarve_failure_reply(thread.status());
    std::vector<Json> kept;
    for (Json& e : events_of(*thread)) {
      auto seq = seq_of(e);
      if (!seq || (before && *seq >= *before)) continue;
      kept.push_back(std::move(e));
    }
    if (kept.size() > wanted) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(wanted));
    stamp_stream_seq(kept, *current);
    const bool has_more = !kept.empty() && seq_of(kept.front()).value_or(0) > 1;
    return page(std::move(kept), has_more);
  });
}

Json tarve_brain_body(Tarve& tarve) {
  return with_lock(tarve, [](Desktop& desktop) -> Json {
    auto view = desktop.brain_view();
    if (!view.ok()) return tarve_failure_reply(view.status());
    return Json{{"brain", std::move(*view)}, {"ok", true}};
  });
}

namespace {
// The list after a change; a list that cannot be read then is answered empty (the change itself stands).
Json drafts_after_change(Desktop& desktop) {
  auto drafts = desktop.drafts();
  return drafts.ok() ? Json(std::move(*drafts)) : Json::array();
}
}  // namespace

Json save_draft_body(Tarve& tarve, const std::string& text) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    if (norvi::Status saved = desktop.save_draft(text); !saved.ok()) return tarve_failure_reply(saved);
    return Json{{"drafts", drafts_after_change(desktop)}, {"ok", true}};
  });
}

Json discard_draft_body(Tarve& tarve, const std::string& draft_id) {
  return with_lock(tarve, [&](Desktop& desktop) -> Json {
    auto removed = desktop.discard_draft(draft_id);
    if (!removed.ok()) return tarve_failure_reply(removed.status());
    return Json{{"drafts", drafts_after_change(desktop)}, {"ok", true}, {"removed", *removed}};
  });
}

Json workspace_snapshot(Tarve& tarve) {
  return with_lock(tarve, [](Desktop& desktop) -> Json {
    if (auto answered = device_record_check(desktop)) return *answered;
    auto status = desktop.status();
    if (!status.ok()) return tarve_failure_reply(status.status());
    auto journal = desktop.thread(0);
    if (!journal.ok()) return tarve_failure_reply(journal.status());
    auto thread_id = current_thread(desktop);
    if (!thread_id.ok()) return tarve_failure_reply(thread_id.status());

    const Json& events = member(*journal, "events");
    const std::uint64_t head = head_of(*journal);
    std::uint64_t message_count = 0;
    double updated_at = 0;
    bool dated = false;
    if (events.is_array()) {
      for (const Json& e : events) {
        const Json& type = member(e, "type");
        if (type == "user.message.committed" || type == "norvi.response.committed") ++message_count;
      }
      if (!events.empty()) {
        const Json& at = member(events.back(), "at");
        if (at.is_number()) {
          updated_at = at.get<double>();
          dated = true;
        }
      }
    }
    if (!dated) updated_at = now_seconds();
    const std::uint64_t needs_you =
        norvi::json_unsigned(member(member(*status, "marlit_detail"), "open_proposals")).value_or(0);
    // bind_current_thread has just required the pinned key to be present.
    const std::string digest = tarve_client::fingerprint(desktop.store().tarve_pubkey_b64.value_or(""));
    const Json lists = {{"alerts", Json::array()}, {"projects", Json::array()}, {"reminders", Json::array()},
                        {"todos", Json::array()}};
    Json thread_head = {{"context", "norvi"},        {"id", *thread_id},
                        {"last_sequence", head},     {"message_count", message_count},
                        {"title", "Norvi"},          {"updated_at", updated_at}};
    Json workspace = {{"authorization_set_digest", digest},
                      {"availability", "READY"},
                      {"counts", Json{{"needs_you", needs_you}}},
                      {"generation", "journal-" + std::to_string(head)},
                      {"journal_seq", head},
                      {"life", Json{{"home", lists}, {"work", lists}}},
                      {"policy_version", kPolicyVersion},
                      {"schema", kWorkspaceSchema},
                      {"stream_seq", head},
                      {"subscription_id", kSubscriptionId},
                      {"thread_heads", Json::array({thread_head})}};
    return Json{{"ok", true}, {"workspace", std::move(workspace)}};
  });
}

norvi::Status velko_kill_body() {
  // There is no local stop route on this platform.
  return norvi::Status::Error("STOP_ROUTE", "Local stop route requires Linux systemd.");
}

void register_hub_commands(CommandLayer& layer) {
  auto A = [&layer](const char* name, std::function<Json(const CommandCall&)> fn) {
    layer.set_body(name, [fn = std::move(fn)](const CommandCall& call) { return BodyResult::resolve(fn(call)); });
  };
  auto text = [](const CommandCall& call, const char* key) { return call.args.at(key).get<std::string>(); };

  // The core setup gate of the pairing commands, and the loopback address of ask_tarve, come before any lock is
  // taken; the gate reads the core setup store, so it runs on the blocking pool with the body.
  A("ask_tarve", [text](const CommandCall& call) {
    if (auto gated = core_gate(call)) return *gated;
    if (call.args.at("url") != kLoopbackHub) return refusal_reply("TWIN_LOCAL_TARVE_REQUIRED");
    return ask_tarve_body(tarve_of(call), text(call, "url"), transport_of(call), core_of(call));
  });
  A("pair", [text](const CommandCall& call) {
    if (auto gated = core_gate(call)) return *gated;
    auto twin = call.app->states().state<TwinLocal>();
    if (!twin.ok()) throw std::runtime_error(twin.status().text());
    return pair_body(tarve_of(call), (*twin)->layout.shared_dir, text(call, "url"), text(call, "fingerprint"),
                     transport_of(call), core_of(call));
  });
  A("poll_pairing", [](const CommandCall& call) {
    if (auto gated = core_gate(call)) return *gated;
    return poll_pairing_body(tarve_of(call));
  });
  // A confirmed pairing brings the calling window to the front.
  layer.set_after("poll_pairing", [](const CommandCall& call, const BodyResult& result) {
    if (result.value.is_object() && member(result.value, "ok") == true && member(result.value, "conn") == "Connected") {
      call.app->focus_window(call.window);
    }
  });
  // With "migration" only when this start's move has something to tell the owner, until the page has shown it.
  A("app_state", [](const CommandCall& call) {
    Json reply = with_lock(tarve_of(call), [](Desktop& desktop) { return desktop_state_reply(desktop); });
    auto note = call.app->states().state<MigrationNote>();
    if (note.ok() && (*note)->to_tell() && reply.is_object() && reply.contains("conn")) {
      reply["migration"] = (*note)->value;
    }
    return reply;
  });
  // A finished move is recorded as told only once the page says the owner has had its note in view ("moveSeen":
  // the account it showed): an answer alone records nothing, so a window closed while core setup hid the note, or a
  // page loaded again, tells it at the next start. The record is queued on the blocking pool behind the answer; a
  // start that ends before it tells the move again at the next start, which the page recognises as already shown.
  layer.set_after("app_state", [](const CommandCall& call, const BodyResult& result) {
    const Json& seen = call.args.is_object() && call.args.contains("moveSeen") ? call.args.at("moveSeen") : Json();
    if (!result.resolved || seen.is_null()) return;
    auto note = call.app->states().state<MigrationNote>();
    if (!note.ok() || !(*note)->take_record(seen)) return;
    call.app->runtime().blocking<bool>([note = *note] { note->record_told(); return true; },
                                       [](std::optional<bool>, std::string) {});
  });
  A("poll", [](const CommandCall& call) { return poll_body(tarve_of(call), call.args.at("since").get<std::uint64_t>()); });
  A("thread_page", [text](const CommandCall& call) {
    const Json& before = call.args.at("before");
    return thread_page_body(tarve_of(call), text(call, "threadId"),
                            before.is_null() ? std::nullopt : std::optional<std::uint64_t>(before.get<std::uint64_t>()),
                            call.args.at("limit").get<std::uint16_t>());
  });
  A("tarve_brain", [](const CommandCall& call) { return tarve_brain_body(tarve_of(call)); });
  A("save_draft", [text](const CommandCall& call) { return save_draft_body(tarve_of(call), text(call, "text")); });
  A("discard_draft",
    [text](const CommandCall& call) { return discard_draft_body(tarve_of(call), text(call, "draftId")); });
  A("workspace_snapshot", [](const CommandCall& call) { return workspace_snapshot(tarve_of(call)); });
  layer.set_body("velko_kill", [](const CommandCall&) {
    norvi::Status stopped = velko_kill_body();
    if (!stopped.ok()) return BodyResult::reject(Json(stopped.text()));
    return BodyResult::resolve(Json{{"confirmed", true}, {"route", "app"}});
  });
}

}  // namespace velko_norvi
