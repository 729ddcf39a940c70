#include "mail/transmit.hpp"

namespace transmit {

TransmitStateValue new_transmit_state(std::string state_dir, std::string device_id) {
  TransmitStateValue s;
  s.state_dir = std::move(state_dir);
  s.device_id = std::move(device_id);
  s.shared_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  return s;
}

void reset_session(TransmitStateValue& state) {
  state.session.generation += 1;
  state.shared_generation->store(state.session.generation, std::memory_order_release);
  state.session.items.clear();
  state.session.pending_send.reset();
  state.session.pending_confirm.reset();
}

}  // namespace transmit
