#include "routing_wire.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "crypto.hpp"
#include "routing_receipts.hpp"

namespace tarve_client::routing_wire {
namespace {

using norvi::Json;

constexpr std::array<std::string_view, 7> kRequestKinds = {
    "RC_GET_STATE_V1",    "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
    "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1",
};

bool is_route_send_type(const Json& type) {
  return type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_TURN_TERMINAL_V1";
}

bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::uint64_t as_unsigned(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace

std::string digest(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

std::string compact(const Json& value) {
  // nlohmann's writer without ASCII escaping produces exactly this form: short escapes for \b \t \n \f \r,
  // lowercase \u00xx for the other control characters, the solidus and U+007F as they are, and "1.0" for an
  // integral fractional number. Objects hold their members in byte order of the keys.
  return norvi::dump_compact(value);
}

std::string json_digest(const Json& value) { return digest(compact(value)); }

std::string new_id(std::string_view prefix) {
  std::uint8_t bytes[24];
  norvi::crypto::random_bytes_or_abort(bytes, sizeof bytes);
  std::string id(prefix);
  id.push_back('-');
  id += norvi::crypto::hex_encode({reinterpret_cast<const char*>(bytes), sizeof bytes});
  return id;
}

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_request_kind(std::string_view kind) {
  for (auto k : kRequestKinds) {
    if (k == kind) return true;
  }
  return false;
}

std::string utc_text(std::int64_t unix_seconds) {
  // Days since the epoch to a civil date (proleptic Gregorian), without the C library's time zone machinery.
  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Json envelope(std::string_view kind) {
  Json e = Json::object();
  e["schema"] = std::string(kind);
  e["request_id"] = new_id("req");
  e["norvi_person_id"] = "norvi-ulvan";
  e["sent_at_utc"] = utc_now_text();
  return e;
}

Code validate_request(const Json& request) {
  const Json& schema = member(request, "schema");
  if (!schema.is_string() || !is_request_kind(schema.get_ref<const std::string&>())) {
    return std::string("RC_UNKNOWN_REQUEST");
  }
  const auto& kind = schema.get_ref<const std::string&>();
  if (Code code = validate_definition(kind, request)) return code;
  if (kind == "RC_SEND_TURN_V1") {
    const Json& payload = member(request, "payload");
    const Json& expected = member(request, "payload_sha256");
    if (!payload.is_string() || !expected.is_string() ||
        digest(payload.get_ref<const std::string&>()) != expected.get_ref<const std::string&>()) {
      return std::string("PAYLOAD_DIGEST_MISMATCH");
    }
    if (!norvi::strict_equal(member(request, "expected_route"),
                             member(member(request, "decision_context"), "route"))) {
      return std::string("CONSENT_ROUTE_MISMATCH");
    }
  }
  return std::nullopt;
}

Code validate_response(const Json& request, const Json& answer) {
  if (Code code = validate_definition("RC_RESPONSE_V1", answer)) return code;
  if (!norvi::strict_equal(member(answer, "request_id"), member(request, "request_id"))) {
    return std::string("RC_ACK_REQUEST_MISMATCH");
  }
  const Json& status = member(answer, "status");
  const Json& failure = member(answer, "failure");
  if ((status == "FAILED_OPEN" || status == "BLOCKED") && failure.is_null()) {
    return std::string("RC_FAILURE_MISSING");
  }
  if (status == "BLOCKED") {
    const Json& sent = member(failure, "cloud_bytes_sent");
    if (!sent.is_boolean() || sent.get<bool>()) return std::string("RC_BLOCKED_DISPATCH_CONFLICT");
  }
  const Json& receipts = member(answer, "receipts");
  const Json& request_turn = member(request, "turn_id");
  if (receipts.is_array()) {
    std::optional<std::uint64_t> previous;
    for (const Json& receipt : receipts) {
      const Json& type = member(receipt, "receipt_type");
      if (is_route_send_type(type)) {
        if (Code code = routing_receipts::check_receipt_hash(receipt)) return code;
      }
      const Json& seq = member(receipt, "journal_seq");
      if (!is_non_negative_integer(seq)) return std::string("RC_RECEIPT_SEQUENCE");
      const std::uint64_t value = as_unsigned(seq);
      if (previous && value <= *previous) return std::string("RC_RECEIPT_ORDER");
      previous = value;
      const Json& scope = member(receipt, "scope");
      const bool standing_grant =
          type == "ROUTE_CONSENT_GRANTED_V1" && (scope == "THIS_SESSION" || scope == "FOREVER");
      const Json& receipt_turn = member(receipt, "turn_id");
      if (!standing_grant && !request_turn.is_null() && !receipt_turn.is_null() &&
          !norvi::strict_equal(request_turn, receipt_turn)) {
        return std::string("RC_RECEIPT_TURN_MISMATCH");
      }
    }
  }
  if (member(request, "schema") == "RC_SEND_TURN_V1") {
    if (Code code = validate_send_receipts(request, answer)) return code;
  }
  return std::nullopt;
}

std::string HubFailure::text() const {
  switch (kind) {
    case Kind::Offline: return "TARVE_OFFLINE: " + detail;
    case Kind::FakeTarve: return "FAKE_TARVE: " + detail;
    case Kind::Revoked: return "REVOKED";
    case Kind::RepairRequired: return "REPAIR_REQUIRED: " + detail;
    case Kind::Refused: return "REFUSED: " + detail;
    case Kind::Protocol: return "PROTOCOL: " + detail;
    case Kind::Local: return "LOCAL: " + detail;
  }
  return "LOCAL: " + detail;
}

HubAnswer routing_exchange(const SignedSender& send_signed, const Json& request) {
  if (Code code = validate_request(request)) return HubFailure::protocol(*code);
  HubAnswer answer = send_signed("POST", kRoutingConsentPath, request);
  if (!answer.ok()) return answer;
  if (Code code = validate_response(request, answer.value())) return HubFailure::protocol(*code);
  return answer;
}

}  // namespace tarve_client::routing_wire
