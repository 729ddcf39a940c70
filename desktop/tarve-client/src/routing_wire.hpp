// Digests, identifiers and the compact JSON form used across the desktop, and the routing consent wire:
// request envelopes, the request and answer checks, the exchange with the hub and the owner-record writer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop/tarve-client/src/routing_schemas.hpp"
#include "platform/json.hpp"

namespace tarve_client::routing_wire {

// No value: the check passed. Otherwise a code, possibly followed by ":" and a detail.
using Code = std::optional<std::string>;

// SHA-256 of exactly these bytes, as 64 lowercase hex digits.
std::string digest(std::string_view bytes);

// The compact serialisation: no white space, members in ascending key order (UTF-8 bytes), only the quotation
// mark, the backslash and control characters escaped, integral fractional numbers keep their fraction ("1.0").
std::string compact(const norvi::Json& value);

// digest(compact(value)).
std::string json_digest(const norvi::Json& value);

// `prefix` + "-" + 48 lowercase hex digits from the OS random source. Aborts the process when the random
// source fails rather than hand out a weak identifier.
std::string new_id(std::string_view prefix);


// The seven request kinds.
bool is_request_kind(std::string_view kind);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();
// The same for a given number of seconds since the Unix epoch.
std::string utc_text(std::int64_t unix_seconds);

// The four base members of a routing request of kind `kind`: schema, request_id ("req-…"), norvi_person_id
// ("norvi-ulvan") and sent_at_utc (now).
norvi::Json envelope(std::string_view kind);

// Checks a routing request before it is signed and sent.
Code validate_request(const norvi::Json& request);
// Checks an answer against the request as it was sent (the receipt chain of a send-turn answer included).
Code validate_response(const norvi::Json& request, const norvi::Json& answer);
// The receipt chain check of a send-turn answer against the frozen turn (in routing_receipts.cpp).
Code validate_send_receipts(const norvi::Json& request, const norvi::Json& answer);

// A failed hub call. The kinds and texts are those of the hub client's error (Offline "TARVE_OFFLINE: …",
// FakeTarve "FAKE_TARVE: …", Revoked "REVOKED", RepairRequired "REPAIR_REQUIRED: …", Refused "REFUSED: …",
// Protocol "PROTOCOL: …", Local "LOCAL: …"), to which it converts one to one.
struct HubFailure {
  enum class Kind { Offline, FakeTarve, Revoked, RepairRequired, Refused, Protocol, Local };
  Kind kind = Kind::Local;
  std::string detail;

  static HubFailure protocol(std::string d) { return {Kind::Protocol, std::move(d)}; }
  static HubFailure local(std::string d) { return {Kind::Local, std::move(d)}; }
  std::string text() const;
};

// A JSON answer or a hub failure.
class HubAnswer {
 public:
  HubAnswer(norvi::Json value) : v_(std::in_place_index<0>, std::move(value)) {}
  HubAnswer(HubFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}
  bool ok() const { return v_.index() == 0; }
  const norvi::Json& value() const { return std::get<0>(v_); }
  norvi::Json& value() { return std::get<0>(v_); }
  const HubFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<norvi::Json, HubFailure> v_;
};

// The signed sender of the hub client: method, path under "/desktop/v1", optional JSON body (sent in its
// compact form) -> the answer's JSON value or the failure. The hub client supplies the real one.
using SignedSender =
    std::function<HubAnswer(std::string_view method, std::string_view path, const std::optional<norvi::Json>& body)>;

inline constexpr std::string_view kRoutingConsentPath = "/routing-consent";

// The routing consent exchange: validate_request (a refusal is a PROTOCOL failure and nothing is sent), a signed
// POST of the request to "/routing-consent", validate_response of the answer (a refusal is a PROTOCOL failure).
HubAnswer routing_exchange(const SignedSender& send_signed, const norvi::Json& request);

inline constexpr std::string_view kRoutingLockName = ".routing.lock";

// Writes one routing owner record: `path` names an existing owner-private directory (current user, mode 0700)
// and, as its final component, the record. Under the ".routing.lock" file lock (waited for at most 2 seconds)
// the value's compact form is published atomically as a 0600 single-link file; the directory chain from "/" and
// the record are re-checked around every step. The directory is never created and a failure leaves the previous
// record in place. Failures are LOCAL.
std::optional<HubFailure> write_owner_record(std::string_view path, const norvi::Json& value);

}  // namespace tarve_client::routing_wire
