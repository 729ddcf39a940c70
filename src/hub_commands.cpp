// Bodies of the hub-side commands.
#include "main.hpp"
#include "tarve_state.hpp"

namespace velko_norvi {

namespace {

// Takes the registered hub client and runs `body` under its lock; a broken lock answers the poisoned reply.
template <typename Fn>
BodyResult with_tarve(const CommandCall& call, Fn&& body) {
  auto tarve = call.app->states().state<Tarve>();
  if (!tarve.ok()) throw std::runtime_error(tarve.status().text());
  auto guard = lock_tarve(**tarve);
  if (!guard) return BodyResult::resolve(poisoned_reply());
  return BodyResult::resolve(body(**guard));
}

}  // namespace

void register_hub_commands(CommandLayer& layer) {
  layer.set_body("app_state", [](const CommandCall& call) {
    return with_tarve(call, [](tarve_client::Desktop& desktop) { return desktop_state_reply(desktop); });
  });
}

}  // namespace velko_norvi
