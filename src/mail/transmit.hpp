// The Transmit window's session state, as far as the window shell needs it: the session generation shared with
// the Transmit stores, the session's list and its two pending slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/poisonable.hpp"

namespace transmit {

struct TransmitSession {
  std::uint64_t generation = 0;
  std::vector<norvi::Json> items;
  std::optional<norvi::Json> pending_send;
  std::optional<norvi::Json> pending_confirm;
};

struct TransmitStateValue {
  std::string state_dir;
  std::string device_id;
  TransmitSession session;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation;
};

TransmitStateValue new_transmit_state(std::string state_dir, std::string device_id);

// Advances the session generation (published with release ordering), empties the list, drops both pending slots.
void reset_session(TransmitStateValue& state);

}  // namespace transmit

// The Transmit state shared by the commands, behind its lock.
struct TransmitState : norvi::Poisonable<transmit::TransmitStateValue> {
  using Poisonable::Poisonable;
};
