#include "mail/mail_commands.hpp"

#include "app/core_setup_state.hpp"
#include "app/mail_window_epoch.hpp"
#include "app/tarve_state.hpp"
#include "app/told_refusal.hpp"
#include "gmail/gmail_settings.hpp"
#include "gmail/gmail_setup.hpp"
#include "mail/recovered/recovered_mail_ui.hpp"
#include "mail/transmit/transmit.hpp"
#include "mail/transmit/transmit_read.hpp"

#include <chrono>
#include <utility>

namespace velko_norvi {

using norvi::Status;

namespace {

constexpr char kWindowChanged[] = "TRANSMIT_OWNER_WINDOW_CHANGED";
constexpr char kWindowHidden[] = "TRANSMIT_WINDOW_HIDDEN";
constexpr char kProfileUnavailable[] = "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE";
constexpr char kProfileChanged[] = "TRANSMIT_NATIVE_PROFILE_CHANGED";

bool core_complete(const std::shared_ptr<CoreSetup>& core) {
  if (!core) return false;
  auto complete = core_setup::is_complete(*core);
  return complete.ok() && *complete;
}

// The core setup gate of a mail request: nothing when complete; a state that cannot be read with its own code
// (custody, storage, corruption), which finishing setup cannot mend; else `unfinished`.
Status setup_gate(const std::shared_ptr<CoreSetup>& core, const char* unfinished) {
  if (!core) return Status::Error(unfinished);
  auto complete = core_setup::is_complete(*core);
  if (!complete.ok()) return complete.status();
  if (!*complete) return Status::Error(unfinished);
  return Status::Ok();
}

// A core setup state that cannot be read (a file of its folder not as Norvi keeps it, say), with the file it is
// about and its mend; nothing where it reads, complete or not.
Status core_unreadable(const std::shared_ptr<CoreSetup>& core) {
  if (!core) return Status::Ok();
  auto complete = core_setup::is_complete(*core);
  return complete.ok() ? Status::Ok() : complete.status();
}

BodyResult reject(const std::string& text) { return BodyResult::reject(Json(text)); }
// A refusal about a file or folder of Norvi's mail stores names it with what mends it (app/told_refusal.hpp).
BodyResult reject(const Status& refused) { return BodyResult::reject(rejection_of(refused)); }
BodyResult answer(norvi::Result<Json> result) {
  if (!result.ok()) return reject(result.status());
  return BodyResult::resolve(std::move(*result));
}

// The session a request begins in: its generation and a share of its counter, read under the session's lock.
struct SessionStart {
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
};
norvi::Result<SessionStart> session_start(::TransmitState& transmit) {
  auto session = transmit.lock();
  if (session.poisoned()) return Status::Error(kSessionUnavailable);
  return SessionStart{session->session_generation, session->session_counter};
}

// The owner check of one request in the session it began in, and the request context that carries it to the work.
struct OwnerBinding {
  TransmitOwnerCheck check;
  gmail_delivery::TransmitRequestContext context;
};
OwnerBinding bind_owner(const CommandCall& call, const std::shared_ptr<CoreSetup>& core,
                        const std::shared_ptr<gmail_oauth::GmailSetup>& setup, const SessionStart& session) {
  norvi::StateRegistry& states = call.app->states();
  OwnerBinding b;
  b.check.session_generation = session.generation;
  b.check.session_counter = session.counter;
  if (auto epoch = states.state<MailWindowEpoch>(); epoch.ok()) {
    b.check.epoch = *epoch;
    b.check.epoch_value = (*epoch)->value.load(std::memory_order_acquire);
  }
  b.check.app = call.app;
  b.check.window = call.window;
  b.check.core = core;
  if (auto tarve = states.state<Tarve>(); tarve.ok()) b.check.tarve = *tarve;
  b.check.gmail = setup;
  b.context.window = window_binding_text(b.check.epoch_value, b.check.session_generation);
  b.context.owner_authority = [check = b.check] { return transmit_owner_check(check); };
  return b;
}

std::shared_ptr<CoreSetup> core_state(const CommandCall& call) {
  auto core = call.app->states().state<CoreSetup>();
  return core.ok() ? *core : nullptr;
}

// The outgoing road: decode, the Gmail setup, the session and window the request belongs to, the work. Core setup
// is checked through the owner check, which the work runs; a state that cannot be read is told first, by the file it
// is about, as core setup tells it (the owner check would say only that the window changed).
BodyResult outgoing_request(const CommandCall& call, const Json& request, const OutgoingRoad& road) {
  if (!road.decode || !road.work) return reject(kOutgoingUnavailable);
  auto decoded = road.decode(request);
  if (!decoded.ok()) return reject(decoded.status().text());
  if (Status s = core_unreadable(core_state(call)); !s.ok()) return reject(s);
  norvi::StateRegistry& states = call.app->states();
  auto slot = states.state<gmail_oauth::GmailSetupSlot>();
  if (!slot.ok()) return reject(slot.status().text());
  auto setup = (*slot)->get();
  if (!setup.ok()) return reject(setup.status());
  auto transmit = states.state<::TransmitState>();
  if (!transmit.ok()) return reject(kSessionUnavailable);
  auto session = session_start(**transmit);
  if (!session.ok()) return reject(session.status().text());
  const OwnerBinding owner = bind_owner(call, core_state(call), *setup, *session);
  return answer(road.work(*setup, owner.context, kChannelWord, *decoded));
}

// Unix seconds with their fraction, or nothing for a clock before 1970.
std::optional<double> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The mailbox-read road, all of it on this blocking thread: the front never waits on the hub client's lock.
BodyResult read_request(const CommandCall& call, const Json& request) {
  // Numbered below: the steps of the mailbox-read road.
  // 1-2. The request's shape, then core setup.
  if (Status s = transmit::parse_request(request); !s.ok()) return reject(s.text());
  const std::shared_ptr<CoreSetup> core = core_state(call);
  if (Status s = setup_gate(core, kTransmitSetupRequired); !s.ok()) return s.about() ? reject(s) : reject(s.code());
  // 3. The session the read begins in.
  norvi::StateRegistry& states = call.app->states();
  auto transmit = states.state<::TransmitState>();
  if (!transmit.ok()) return reject(kSessionUnavailable);
  auto session = session_start(**transmit);
  if (!session.ok()) return reject(session.status().text());
  // 4. The Gmail setup, or the text of its failure to open.
  auto slot = states.state<gmail_oauth::GmailSetupSlot>();
  if (!slot.ok()) return reject(slot.status().text());
  auto setup = (*slot)->get();
  if (!setup.ok()) return reject(setup.status());
  // 5. The read, without the session's lock (an exception here is the road's join text).
  const OwnerBinding owner = bind_owner(call, core, *setup, *session);
  auto read = gmail_oauth::handle_transmit_read(*setup, "main", Json(request), true, owner.context);
  // 7. Whatever the read gave, the owner must still hold this window and session.
  if (Status s = transmit_owner_check(owner.check); !s.ok()) return reject(s.text());
  // 8. The time the answer is built at.
  const std::optional<double> now = unix_now();
  if (!now) return reject(kClockUnavailable);
  // 9-11. Under the session's lock: a failed read ends the session it began in (unless another request already
  //       did); a snapshot becomes the answer.
  auto locked = (*transmit)->lock();
  if (locked.poisoned()) return reject(kSessionUnavailable);
  if (!read.ok()) {
    if (locked->session_generation == session->generation) transmit::reset_session(*locked);
    return reject(read.status());
  }
  return answer(transmit::handle_request(*locked, request, transmit::local_gmail_snapshot(std::move(*read)),
                                         session->generation, *now));
}

}  // namespace

std::string window_binding_text(std::uint64_t epoch, std::uint64_t session_generation) {
  return "main-w" + std::to_string(epoch) + "-s" + std::to_string(session_generation);
}

Status transmit_owner_check(const TransmitOwnerCheck& check) {
  if (check.window != "main") return Status::Error(kWindowChanged);
  if (!check.epoch || check.epoch->value.load(std::memory_order_acquire) != check.epoch_value) {
    return Status::Error(kWindowChanged);
  }
  if (!core_complete(check.core)) return Status::Error(kWindowChanged);
  if (!check.session_counter || check.session_counter->load(std::memory_order_acquire) != check.session_generation) {
    return Status::Error(kWindowChanged);
  }
  if (!check.app) return Status::Error(kWindowChanged);
  auto visible = check.app->window_visible(check.window);
  if (!visible.ok()) return Status::Error(kWindowChanged);
  if (!*visible) return Status::Error(kWindowHidden);
  if (!check.tarve) return Status::Error(kProfileUnavailable);
  auto guard = lock_tarve(*check.tarve);
  if (!guard) return Status::Error(kProfileUnavailable);
  auto device_id = (**guard).verified_local_device_id();
  if (!device_id.ok() || device_id->empty()) return Status::Error(kProfileChanged);
  const std::string key = "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|" + check.channel + "|" + *device_id;
  if (!check.gmail || !check.gmail->native_owner_key() || *check.gmail->native_owner_key() != key) {
    return Status::Error(kProfileChanged);
  }
  return Status::Ok();
}

void register_mail_commands(CommandLayer& layer, OutgoingRoad outgoing) {
  layer.set_body("norvi_gmail", [](const CommandCall& call) -> BodyResult {
    norvi::StateRegistry& states = call.app->states();
    const Json& request = call.args.at("request");
    // Numbered below: the steps of the "norvi_gmail" command, after the command table's first two (the arguments
    // decoded, then the main window only).
    // 3. Whether core setup is complete; a state that cannot be read keeps its own code.
    const std::shared_ptr<CoreSetup> core = core_state(call);
    const Status setup_done = setup_gate(core, gmail_oauth::kFinishLocalSetupText);
    // 4. A connect, cancel or disconnect starts a new Transmit session.
    auto transmit = states.state<::TransmitState>();
    auto action = request.is_object() ? request.find("action") : request.end();
    bool resets = request.is_object() && action != request.end() && action->is_string() &&
                  (*action == "connect" || *action == "cancel" || *action == "disconnect");
    // A connect that will be refused because a flow is still pending keeps the session: a new session would
    // withdraw the pending flow's authority, so the refusal would end the very flow it leaves in place.
    if (resets && *action == "connect") {
      if (auto slot = states.state<gmail_oauth::GmailSetupSlot>(); slot.ok()) {
        if (auto setup = (*slot)->get(); setup.ok() && gmail_oauth::flow_pending(**setup)) resets = false;
      }
    }
    if (resets) {
      if (!transmit.ok()) return reject(kSessionUnavailable);
      auto session = (*transmit)->lock();
      if (session.poisoned()) return reject(kSessionUnavailable);
      transmit::reset_session(*session);
    }
    // 5. The Gmail setup, or the text of its failure to open.
    auto slot = states.state<gmail_oauth::GmailSetupSlot>();
    if (!slot.ok()) return reject(slot.status().text());
    auto setup = (*slot)->get();
    if (!setup.ok()) return reject(setup.status());
    // 6-7. The session and the window this request belongs to.
    if (!transmit.ok()) return reject(kSessionUnavailable);
    auto session = session_start(**transmit);
    if (!session.ok()) return reject(session.status().text());
    const OwnerBinding owner = bind_owner(call, core, *setup, *session);
    // 8. The work.
    return answer(gmail_oauth::handle_request(*setup, call.window, request, setup_done, owner.context));
  });

  // "norvi_recovered_mail": no window test here; the front takes the main-window lifetime at once, the work binds
  // to it and answers every refusal inside its JSON value.
  layer.set_front("norvi_recovered_mail", [](CommandCall& call) -> std::optional<BodyResult> {
    if (auto epoch = call.app->states().state<MailWindowEpoch>(); epoch.ok()) {
      call.front_data = Json{{"epoch", (*epoch)->value.load(std::memory_order_seq_cst)}};
    }
    return std::nullopt;
  });
  layer.set_body("norvi_recovered_mail", [](const CommandCall& call) -> BodyResult {
    norvi::StateRegistry& states = call.app->states();
    RecoveredMailLocal local;
    if (auto state = states.state<RecoveredMailLocal>(); state.ok()) local = **state;
    recovered_mail::RecoveredWindowContext context;
    context.window = call.window;
    context.device_id = local.device_id.value_or(std::string());
    if (auto core = states.state<CoreSetup>(); core.ok()) context.core = **core;
    if (auto epoch = states.state<MailWindowEpoch>(); epoch.ok() && call.front_data.is_object()) {
      context.epoch = *epoch;
      context.epoch_value = call.front_data.at("epoch").get<std::uint64_t>();
    }
    context.window_visible = [app = call.app, window = call.window] {
      auto shown = app->window_visible_within(window, std::chrono::seconds(1));
      return shown.ok() && *shown;
    };
    // Held since start-up: proved again first, so that a mend followed meanwhile opens it; still held, the refusal
    // names what holds it.
    if (local.held) {
      if (call.window != "main") return BodyResult::resolve(recovered_mail_ui::refusal("RECOVERED_CUSTODY_HELD"));
      if (norvi::Status held = local.held->check(); !held.ok()) {
        return BodyResult::resolve(recovered_mail_ui::told_refusal(local.data_root, context, held));
      }
    }
    return BodyResult::resolve(
        recovered_mail_ui::handle_request(local.data_root, context.device_id, call.args.at("request"), context,
                                          local.terminal_receipt));
  });

  layer.set_body("norvi_transmit", [outgoing = std::move(outgoing)](const CommandCall& call) -> BodyResult {
    const Json& request = call.args.at("request");
    if (transmit_outgoing_road(request)) return outgoing_request(call, request, outgoing);
    return read_request(call, request);
  });
}

}  // namespace velko_norvi
