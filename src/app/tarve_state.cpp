/*
 * Guards the shared hub client and shapes what is told about it as JSON. A caller takes the lock
 * with lock_tarve, answers poisoned_reply when it gets nothing, and otherwise works on the client;
 * a failed step becomes a reply through tarve_failure_reply. desktop_state_reply reads the drafts
 * and the store of a client the caller already holds.
 */
#include "app/tarve_state.hpp"

#include "app/told_refusal.hpp"
#include "desktop/tarve-client/src/hub_calls.hpp"
#include "twin_local/twin_local.hpp"

namespace velko_norvi {

using norvi::Json;

Json poisoned_reply() {
  return Json{{"code", "LOCAL_STATE_POISONED"},
              {"error", "Native routing state is held. Your draft stays here."},
              {"ok", false}};
}

std::optional<Tarve::Guard> lock_tarve(Tarve& tarve) {
  auto guard = tarve.lock();
  if (guard.poisoned()) return std::nullopt;
  return std::optional<Tarve::Guard>(std::move(guard));
}

Json tarve_failure_reply(const tarve_client::TarveError& error) {
  Json reply{{"conn", tarve_client::connection_word(tarve_client::connection_of(error))},
             {"error", error.text()},
             {"ok", false}};
  // A local step that refused a file or folder of the hub client's (its drafts, its lock files) names it with what
  // mends it.
  tell_refused(reply, error.status());
  return reply;
}

Json tarve_failure_reply(const norvi::Status& status) {
  return tarve_failure_reply(tarve_client::TarveError::from(status));
}

std::string tarve_error_text(const tarve_client::TarveError& error) { return error.text(); }

Json desktop_state_reply(tarve_client::Desktop& desktop) {
  auto drafts = desktop.drafts();
  // Unreadable drafts replace the whole state by a failure reply. A caller can tell the two apart
  // by "ok", which the state itself does not carry.
  if (!drafts.ok()) return tarve_failure_reply(tarve_client::TarveError::from(drafts.status()));
  const tarve_client::Store& s = desktop.store();
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Stays null both without a stored key and when the key yields an empty fingerprint.
  Json fingerprint = nullptr;
  if (s.tarve_pubkey_b64) {
    std::string f = tarve_client::fingerprint(*s.tarve_pubkey_b64);
    if (!f.empty()) fingerprint = f;
  }
  return Json{{"approval_code", opt(s.approval_code)},
              {"client", twin_local::channel_descriptor(true)},
              {"conn", tarve_client::connection_word(tarve_client::connection_of(s))},
              {"core_build", false},
              {"device_id", s.device_id},
              {"drafts", Json(std::move(*drafts))},
              {"tarve_fingerprint", fingerprint},
              {"tarve_id", opt(s.tarve_id)},
              {"tarve_url", opt(s.tarve_url)}};
}

}  // namespace velko_norvi
