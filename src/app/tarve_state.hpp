// The hub client shared by every hub-side command body, behind one mutex that marks itself poisoned when a body
// fails while holding it.
#pragma once

#include <optional>

#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/json.hpp"
#include "platform/poisonable.hpp"

namespace velko_norvi {

struct Tarve : norvi::Poisonable<tarve_client::Desktop> {
  using Poisonable::Poisonable;
};

// The answer of every body that finds the hub lock broken; nothing is sent.
norvi::Json poisoned_reply();

// Locks the hub client; nothing when the lock is poisoned (the caller answers poisoned_reply()).
std::optional<Tarve::Guard> lock_tarve(Tarve& tarve);

// The failure reply of a hub call: "conn" from the error's kind, "error" its text, "ok" false.
norvi::Json tarve_failure_reply(const tarve_client::TarveError& error);
// The same for a hub call's failed status.
norvi::Json tarve_failure_reply(const norvi::Status& status);

// The display text of a hub error, as the owner and the family ledger see it ("REFUSED: …", "TARVE_OFFLINE: …").
std::string tarve_error_text(const tarve_client::TarveError& error);

// The state of the desktop's hub link for "app_state": nine members, no hub request.
norvi::Json desktop_state_reply(tarve_client::Desktop& desktop);

}  // namespace velko_norvi
