// The seven routing commands: their input rules, the front that runs a checked input through the dispatcher,
// the two reply shapes that reach the page, and the command-layer wiring (front on the runtime, body on the
// blocking pool with the hub client's lock and then the routing state's lock held).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/command_layer.hpp"
#include "desktop/tarve-client/src/desktop.hpp"
#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "routing/routing.hpp"

namespace routing_api {

using norvi::Json;
using norvi::OrderedJson;

struct RoutingError {
  std::string code;
  std::string message;
  bool retry_allowed = false;
  bool outcome_ambiguous = false;
  Json to_json() const;  // member names in byte order
};

struct RoutingReply {
  std::string status;
  Json value;
  Json tarve_state;
  Json tarve_receipts = Json::array();
  Json local_receipts = Json::array();
  std::optional<std::string> failure_code;
  std::optional<std::string> safe_detail;
  bool retry_allowed = false;
  OrderedJson to_json() const;  // status, value, tarve_state, tarve_receipts, local_receipts, failure_code,
                                // safe_detail, retry_allowed
};

// A reply or an error.
struct RoutingResult {
  std::optional<RoutingReply> reply;
  std::optional<RoutingError> error;
};

inline constexpr char kPoisoned[] = "Native routing state is held. Your draft stays here.";
inline constexpr char kThreadUnverified[] = "The selected conversation could not be verified. Your draft stays here.";
inline constexpr char kWindowRefusal[] = "Routing controls are available only in the main Norvi window.";

RoutingError invalid_input(const std::string& sentence);
std::optional<RoutingError> check_allowed_fields(const Json& input, std::initializer_list<const char*> allowed);
std::optional<RoutingError> require_identifier(const Json& input, const char* key);
std::optional<RoutingError> check_expected_route(const Json& input);
std::optional<RoutingError> parse_routing_input(const std::string& command, const Json& input);

bool status_not_ok(const Json& answer);
const Json* find_terminal_receipt(const Json& receipts);
bool terminal_outcome_unknown(const Json& receipt);

// Runs a checked input through the dispatcher and shapes the result. The caller holds both locks.
RoutingResult route_command(const std::string& command, routing::RoutingLocal& state,
                            const routing::SignedSender& sender, Json input, std::optional<std::uint64_t> ticket);

// The routing state as registered at start-up: the state behind its own lock, and the owner-choice counter that
// the command fronts advance without that lock.
struct RoutingShared {
  explicit RoutingShared(routing::RoutingLocal loaded)
      : choice_counter(loaded.choice_counter), local(std::move(loaded)) {}
  routing::ChoiceCounter choice_counter;
  norvi::Poisonable<routing::RoutingLocal> local;
};

// What a routing command needs of the hub client while its lock is held.
struct HubView {
  std::string device_id;
  std::optional<std::string> tarve_id;
  std::optional<std::string> tarve_pubkey_b64;
  routing::SignedSender sender;  // empty when no hub is paired
};

// The view of an opened hub client: its ids, pins and signed sender. The sender refers to `desktop`, which must
// stay locked while the view is used.
HubView hub_view(tarve_client::Desktop& desktop);

// Takes the hub client's lock, runs `with` on its view while holding it and gives `with`'s result. A poisoned
// lock gives LOCAL_STATE_POISONED without running `with`; a missing hub client gives its text.
using HubLocker = std::function<RoutingResult(norvi::AppHost& app,
                                              const std::function<RoutingResult(const HubView&)>& with)>;

// The locker while no hub client is registered: every routing body answers INTERNAL.
HubLocker no_hub_client();
// The locker of the registered `velko_norvi::Tarve`: its mutex, poisoned or held for the whole body.
HubLocker tarve_hub_locker();

// The blocking body of every routing command.
RoutingResult routing_command_body(const std::string& command, Json input, std::optional<std::uint64_t> ticket,
                                   const HubView& hub, norvi::Poisonable<routing::RoutingLocal>& local);

// Installs the seven commands' fronts and bodies.
void register_routing_commands(velko_norvi::CommandLayer& layer, HubLocker hub_locker);

}  // namespace routing_api
