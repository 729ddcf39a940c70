#include "mail/mail_commands.hpp"

#include "app/core_setup_state.hpp"
#include "app/mail_window_epoch.hpp"
#include "app/tarve_state.hpp"
#include "gmail/gmail_settings.hpp"
#include "gmail/gmail_setup.hpp"
#include "mail/transmit.hpp"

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

BodyResult reject(const std::string& text) { return BodyResult::reject(Json(text)); }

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

void register_mail_commands(CommandLayer& layer) {
  layer.set_body("norvi_gmail", [](const CommandCall& call) -> BodyResult {
    norvi::StateRegistry& states = call.app->states();
    const Json& request = call.args.at("request");
    // 3. Whether core setup is complete (a failed check counts as not complete).
    auto core = states.state<CoreSetup>();
    const std::shared_ptr<CoreSetup> core_state = core.ok() ? *core : nullptr;
    const bool complete = core_complete(core_state);
    // 4. A connect, cancel or disconnect starts a new Transmit session.
    auto transmit = states.state<TransmitState>();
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
    if (!setup.ok()) return reject(setup.status().text());
    // 6-7. The session and the window this request belongs to.
    if (!transmit.ok()) return reject(kSessionUnavailable);
    TransmitOwnerCheck check;
    {
      auto session = (*transmit)->lock();
      if (session.poisoned()) return reject(kSessionUnavailable);
      check.session_generation = session->session.generation;
      check.session_counter = session->shared_generation;
    }
    auto epoch = states.state<MailWindowEpoch>();
    if (epoch.ok()) {
      check.epoch = *epoch;
      check.epoch_value = (*epoch)->value.load(std::memory_order_acquire);
    }
    check.app = call.app;
    check.window = call.window;
    check.core = core_state;
    if (auto tarve = states.state<Tarve>(); tarve.ok()) check.tarve = *tarve;
    check.gmail = *setup;
    gmail_delivery::TransmitRequestContext context;
    context.window = window_binding_text(check.epoch_value, check.session_generation);
    context.owner_authority = [check = std::move(check)] { return transmit_owner_check(check); };
    // 8. The work.
    auto result = gmail_oauth::handle_request(*setup, call.window, request, complete, context);
    if (!result.ok()) return reject(result.status().text());
    return BodyResult::resolve(std::move(*result));
  });
}

}  // namespace velko_norvi
