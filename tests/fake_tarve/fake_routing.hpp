// The hub's side of the routing consent exchange for tests: a small routing adapter that keeps an active route,
// a lease, the consents it was given and the turns it carried, and answers every request kind with receipt
// chains built the way the hub builds them (and, on request, built wrongly).
//
// It uses nlohmann directly and computes receipt digests itself, never through the client's code.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_tarve {

class FakeRouting {
 public:
  using Json = nlohmann::json;

  // Faults, each for every later answer until cleared:
  //   "grant_other_route"    a consent answer OK whose state names another active route
  //   "grant_no_receipt"     a consent answer OK without its grant receipt
  //   "bad_receipt_hash"     the last receipt of every answer carries a wrong receipt_sha256
  //   "intent_only"          a send answer stops after the dispatch intent (outcome unknown)
  //   "duplicate_dispatch"   a send answer carries two dispatch receipts
  //   "send_unanswered"      a send is carried but its answer is lost (the transport fails afterwards)
  FakeRouting();

  // One request (a JSON object) -> the answer object. `transport_failure` is set when the answer is lost.
  Json answer(const Json& request, bool& transport_failure);

  void set_fault(const std::string& fault, bool on);
  void clear_faults();
  void set_active_route(Json route);
  Json active_route() const;
  void set_lease(const std::string& state, const Json& lease_id);
  void set_guard(const std::string& guard);

  // How many times the provider was handed each turn (by turn id), and the requests seen, in order.
  std::map<std::string, int> dispatch_counts() const;
  std::vector<Json> requests() const;
  std::size_t count(const std::string& schema) const;

  // The receipt digest: SHA-256 of the canonical text of the receipt without its receipt_sha256.
  static std::string receipt_digest(const Json& receipt);

 private:
  Json state_locked() const;
  Json receipt(const std::string& type, const Json& fields);
  Json response(const Json& request, const std::string& status, Json receipts, Json failure, Json turn_result);
  Json send_turn(const Json& request);
  Json answer_locked(const Json& request, bool& transport_failure);

  mutable std::mutex mu_;
  Json route_;
  std::string lease_state_ = "NONE";
  Json lease_id_;
  std::string guard_ = "LIVE";
  std::uint64_t seq_ = 100;
  std::uint64_t next_id_ = 1;
  std::set<std::string> faults_;
  // consent_record_id -> {"scope", "route", "sha", "active", "receipt"}
  std::map<std::string, Json> consents_;
  // turn_id -> the answer first given
  std::map<std::string, Json> turns_;
  std::map<std::string, int> dispatched_;
  std::vector<Json> requests_;
};

}  // namespace fake_tarve
