// The command "norvi_family": the page's one way into the family ledger. Its front (on the runtime) reads the two
// change counters, advancing the family one for the ops that change what other requests rely on; its body (on
// the blocking pool) holds the hub client's lock from first step to last, routes the op to the ledger operations
// and makes the hub exchanges around them: the mail orbit before mail work, the plan of a new mail job, the
// approval and dispatch of an approved one, the hub cancel, and the sync of the family policy.
//
// A request issued before a later "approve", "cancel", "policy_put" or "account_remove", or before a routing
// consent change, fails at its next source check with FAMILY_SOURCE_CHANGED, whichever reaches the hub lock
// first. Hub failures are data in the reply or the job, never a rejection, except through cancel. No hub answer,
// whatever its shape, ends the body abnormally (that would poison the hub lock for every hub-side command).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/command_layer.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace tarve_client {
class Desktop;
}

namespace velko_norvi {

struct Tarve;

// The family change counter: 0 at start-up, only ever raised by one (sequentially consistent), read with acquire
// loads, never stored.
struct FamilyCommandState {
  std::atomic<std::uint64_t> value{0};
};

// The three hub calls of the family command. The real one is the locked hub client; tests script their own.
// Failures are hub errors as Statuses (`tarve_client::TarveError::from` gives them back).
class FamilyHub {
 public:
  using Authority = std::function<bool()>;
  virtual ~FamilyHub() = default;
  virtual norvi::Result<Json> mail_orbit() = 0;
  virtual norvi::Result<Json> mail_work(const Json& request) = 0;
  // The same exchange, stopped with "REFUSED: MAIL_AUTHORITY_CHANGED" as soon as `authority` answers false.
  virtual norvi::Result<Json> mail_work_guarded(const Json& request, const Authority& authority) = 0;
};

// The hub calls of a hub client; the client must stay locked while they are used.
using FamilyHubFor = std::function<std::unique_ptr<FamilyHub>(tarve_client::Desktop& desktop)>;
FamilyHubFor desktop_family_hub();

// The two counters and the values the command front read from them.
struct FamilySource {
  const std::atomic<std::uint64_t>* family = nullptr;
  std::uint64_t family_snapshot = 0;
  const std::atomic<std::uint64_t>* routing = nullptr;
  std::uint64_t routing_snapshot = 0;
  // Both counters still hold their snapshots.
  bool current() const;
};

// What the front does to the counters for one request: reads the routing counter, raises the family counter for
// the four ops that move it, then reads it.
FamilySource read_family_source(const Json& request, std::atomic<std::uint64_t>& family,
                                const std::atomic<std::uint64_t>& routing);

// The ledger folder (the hub client's device directory) and the owner identity (its device id).
struct FamilyLedgerPlace {
  std::string root;
  std::string owner;
};

// The body with the hub lock already held. Gives the page's value or the rejection text.
norvi::Result<Json> run_family_request(const Json& request, FamilyHub& hub, const FamilyLedgerPlace& place,
                                       const FamilySource& source);

// The whole body: takes the hub lock (a poisoned lock answers the held-state sentence), reads the ledger place
// from the locked client and runs the request with its hub calls.
norvi::Result<Json> family_body(const Json& request, Tarve& tarve, const FamilyHubFor& hub_for,
                                const FamilySource& source);

// The first queue job whose "id" equals the request's (an absent id reading as null), or null.
Json find_queue_job(const Json& request, const Json& queue);
// {"ok": false, "error": text}.
Json hub_failure_result(const std::string& error_text);

// Installs the front and the body of "norvi_family".
void register_family_command(CommandLayer& layer, FamilyHubFor hub_for);

}  // namespace velko_norvi
