/*
 * Turns routing requests into checked exchanges with the hub and writes routing records to
 * owner-private files. A request starts from envelope(), and routing_exchange() validates it,
 * hands it to the supplied sender and validates the answer against the same request object. The
 * checks stop at the first broken rule and return its code, which the exchange wraps as a PROTOCOL
 * failure. Record writing is separate from the exchange: it holds one opened directory chain,
 * takes a lock file and compares file identities before and after publication. No mutable state is
 * kept here between calls, so writers meet only at the lock file.
 */
#include "desktop/tarve-client/src/routing_wire.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "desktop/tarve-client/src/routing_receipts.hpp"
#include "platform/crypto.hpp"
#include "platform/private_files.hpp"

namespace tarve_client::routing_wire {
namespace {

using norvi::Json;
using norvi::member;

constexpr std::array<std::string_view, 7> kRequestKinds = {
    "RC_GET_STATE_V1",    "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
    "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1",
};

// A type that is not a JSON string compares unequal to all four names, so a malformed receipt type
// simply yields false.
bool is_route_send_type(const Json& type) {
  return type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_TURN_TERMINAL_V1";
}

// The library keeps signed and unsigned integers apart: a parsed 5 is unsigned, while a 5 assigned
// from an int is signed. Both pass here; -1 and the fractional 5.0 do not.
bool is_non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Call only after is_non_negative_integer() has accepted the value, since a negative number would
// wrap to a huge one. The unsigned branch keeps values above the signed 64-bit maximum intact.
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
  // Two hex digits per byte, so 24 bytes give the 48 digits after the dash.
  std::uint8_t bytes[24];
  norvi::crypto::random_bytes_or_abort(bytes, sizeof bytes);
  std::string id(prefix);
  id.push_back('-');
  id += norvi::crypto::hex_encode({reinterpret_cast<const char*>(bytes), sizeof bytes});
  return id;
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
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 this
  // gives day 0 and second -1, which the correction turns into day -1 and second 86399:
  // 1969-12-31T23:59:59Z.
  std::int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Moves day zero from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
  // last day of the year, so month lengths need no leap-year case.
  days += 719468;
  // An era is 400 years, always 146097 days. The adjustment for negative days makes the division
  // round down, which keeps doe within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 2000-02-29 days is 730484, so era is 4,
  // doe 146096 and yoe 399; doy is then 365, mp 11, day 29 and month 2.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 399
  // + 1600 + 1 gives 2000 in the example above.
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

// Each call draws a fresh request_id, and validate_response() later compares the answer with it,
// so keep the envelope that was sent rather than building a second one.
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
  // The kind is settled first because it also serves as the name of the schema definition below. A
  // name outside the request list, such as "RC_RESPONSE_V1", is refused here even though a
  // definition of that name is used for answers.
  if (!schema.is_string() || !is_request_kind(schema.get_ref<const std::string&>())) {
    return std::string("RC_UNKNOWN_REQUEST");
  }
  const auto& kind = schema.get_ref<const std::string&>();
  if (Code code = validate_definition(kind, request)) return code;
  if (kind == "RC_SEND_TURN_V1") {
    const Json& payload = member(request, "payload");
    const Json& expected = member(request, "payload_sha256");
    // The digest covers the raw bytes of the payload string, not its quoted and escaped JSON form.
    // The comparison is exact text, so a digest in uppercase hex does not match.
    if (!payload.is_string() || !expected.is_string() ||
        digest(payload.get_ref<const std::string&>()) != expected.get_ref<const std::string&>()) {
      return std::string("PAYLOAD_DIGEST_MISMATCH");
    }
    // The route is stated twice in a send-turn request, and both statements must be strictly equal
    // before anything is sent.
    if (!norvi::strict_equal(member(request, "expected_route"),
                             member(member(request, "decision_context"), "route"))) {
      return std::string("CONSENT_ROUTE_MISMATCH");
    }
  }
  return std::nullopt;
}

Code validate_response(const Json& request, const Json& answer) {
  // The shape is checked first; the rules below cover what ties the answer to this request and its
  // fields to each other.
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
    // A blocked answer must say outright that no cloud bytes were sent: the flag has to be the
    // boolean false, so null or another type is refused just as true is.
    const Json& sent = member(failure, "cloud_bytes_sent");
    if (!sent.is_boolean() || sent.get<bool>()) return std::string("RC_BLOCKED_DISPATCH_CONFLICT");
  }
  const Json& receipts = member(answer, "receipts");
  const Json& request_turn = member(request, "turn_id");
  if (receipts.is_array()) {
    // Empty until the first receipt, so a sequence may start at 0. After that numbers must
    // strictly rise, gaps allowed: 3, 7, 9 passes, while 3, 7, 7 returns RC_RECEIPT_ORDER.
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
      // A grant for the session or for good can outlast the turn that recorded it, so it is exempt
      // from the turn comparison below. A grant with any other scope is not.
      const bool standing_grant =
          type == "ROUTE_CONSENT_GRANTED_V1" && (scope == "THIS_SESSION" || scope == "FOREVER");
      const Json& receipt_turn = member(receipt, "turn_id");
      // The turns are compared only when both sides name one; a null turn_id on either side skips
      // the comparison.
      if (!standing_grant && !request_turn.is_null() && !receipt_turn.is_null() &&
          !norvi::strict_equal(request_turn, receipt_turn)) {
        return std::string("RC_RECEIPT_TURN_MISMATCH");
      }
    }
  }
  // Runs last, so the send-turn check sees receipts whose order, turns and route-send hashes have
  // already passed.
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
  // Reached only when kind holds a value outside the enumeration; the switch has no default.
  return "LOCAL: " + detail;
}

HubAnswer routing_exchange(const SignedSender& send_signed, const Json& request) {
  if (Code code = validate_request(request)) return HubFailure::protocol(*code);
  // From here on the request may have reached the hub, so a PROTOCOL failure from the answer check
  // does not mean that nothing was sent.
  HubAnswer answer = send_signed("POST", kRoutingConsentPath, request);
  if (!answer.ok()) return answer;
  if (Code code = validate_response(request, answer.value())) return HubFailure::protocol(*code);
  return answer;
}

namespace {

namespace fs = norvi::fs;

constexpr char kDirectoryRuleText[] =
    "private directory must already be current-UID owned mode 0700; existing permissions are not migrated";
constexpr char kRecordRuleText[] = "private record must be a current-UID owned, single-link, regular mode-0600 file";

// The sentence of a file-layer failure: the system's text when a system call failed, else the private-store
// rule that was broken.
std::string failure_text(const fs::FsFailure& f, const char* changed_text) {
  // A busy lock gets its own sentence below even when it carries a system error number.
  if (f.os_error != 0 && f.kind != fs::FsError::kBusy) return fs::os_error_text(f.os_error);
  switch (f.kind) {
    case fs::FsError::kSymlink:
    case fs::FsError::kNotRegular:
    case fs::FsError::kForeignOwner:
    case fs::FsError::kBadMode:
    case fs::FsError::kLinkCount: return kRecordRuleText;
    case fs::FsError::kChanged: return changed_text;
    case fs::FsError::kBusy: return "private initialization/update lock busy";
    default: return fs::describe(f.kind);
  }
}

HubFailure local_hub_failure(std::string sentence) { return HubFailure::local(std::move(sentence)); }

// The directory chain must be the one opened, and the directory still the owner's, mode 0700.
std::optional<HubFailure> check_generation(const fs::DirChain& dir) {
  auto fresh = dir.verify();
  if (!fresh) {
    const auto& f = fresh.failure();
    if (f.kind == fs::FsError::kChanged) {
      // Index 0 is the root of the chain, which has its own sentence.
      return local_hub_failure(f.index == 0 ? "private root generation changed" : "private directory pathname generation changed");
    }
    return local_hub_failure(failure_text(f, "private directory pathname generation changed"));
  }
  // Uses the identity just read, so a change of mode or owner since the directory was opened is
  // noticed too.
  if (!fs::check_private_directory(*fresh, fs::DirRule::kExact0700).ok()) return local_hub_failure(kDirectoryRuleText);
  return std::nullopt;
}

// The checked writer fails on invalid UTF-8, so serialising the text as a JSON string serves as
// the test.
bool valid_utf8(std::string_view s) { return norvi::dump_compact_checked(norvi::Json(std::string(s))).ok(); }

}  // namespace

std::optional<HubFailure> write_owner_record(std::string_view path, const Json& value) {
  // Numbered below: the steps of writing an owner-private record.
  // 1-2. Directory and record name.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return local_hub_failure("missing owner directory");
  // A record directly under the root keeps "/" as its directory: "/x" splits into "/" and "x". The
  // directory is therefore never empty, which the front() call below relies on.
  const std::string directory(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  const std::string name(path.substr(slash + 1));
  // A path ending in a slash gives an empty name and is refused here.
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return local_hub_failure("invalid owner record name");
  if (name.find('\0') != std::string::npos) return local_hub_failure("NUL in private filename");

  // 3. The owner-private directory, never created.
  if (directory.front() != '/') return local_hub_failure("private directory requires an absolute path");
  // The split serves only as a test for dot components; the chain is opened from the directory
  // text itself.
  auto pieces = fs::split_absolute(directory, fs::DotPolicy::kRefuse);
  if (!pieces) return local_hub_failure("private directory cannot contain dot components");
  auto dir = fs::DirChain::open(directory, fs::WalkOptions{});
  if (!dir) return local_hub_failure(failure_text(dir.failure(), "private directory pathname generation changed"));
  auto opened = dir->final_identity();
  if (!opened) return local_hub_failure(failure_text(opened.failure(), "private directory pathname generation changed"));
  if (!fs::check_private_directory(*opened, fs::DirRule::kExact0700).ok()) return local_hub_failure(kDirectoryRuleText);
  if (auto e = check_generation(*dir)) return e;

  // 4. The record's current state: only a failure matters.
  if (auto state = fs::validate_record_at(dir->fd(), name, fs::RecordRule::kExact0600); !state) {
    return local_hub_failure(failure_text(state.failure(), "private record changed during metadata validation"));
  }
  if (auto e = check_generation(*dir)) return e;

  // 5. The update lock, released on every path below when `lock` goes out of scope.
  fs::LockWait wait;
  wait.timeout = std::chrono::milliseconds(2000);
  wait.pause = std::chrono::milliseconds(10);
  // The callback can hand the lock code only a generic kChanged, so the precise failure is kept
  // here. It must be looked at before the lock result, or the caller would get the sentence about
  // a replaced lock instead.
  std::optional<HubFailure> chain_failure;
  wait.before_attempt = [&]() -> fs::FsStatus {
    chain_failure = check_generation(*dir);
    return chain_failure ? fs::FsStatus(fs::FsFailure{fs::FsError::kChanged, 0, -1}) : fs::FsStatus();
  };
  auto lock = fs::acquire_lock_file(dir->fd(), std::string(kRoutingLockName), fs::RecordRule::kExact0600, wait);
  if (chain_failure) return chain_failure;
  if (!lock) return local_hub_failure(failure_text(lock.failure(), "private lock replaced while acquiring"));

  // 6. The compact form; text that is not valid UTF-8 is refused rather than stored altered.
  auto bytes = norvi::dump_compact_checked(value);
  if (!bytes) return local_hub_failure(bytes.status().text());

  // 7. The lock still binds this directory.
  if (auto e = check_generation(*dir)) return e;
  if (!lock->still_binds(dir->fd(), fs::RecordRule::kExact0600).ok()) {
    return local_hub_failure("private update lock no longer binds this directory");
  }

  // 8. Publication: the target must be as it was when publication started (present with the same identity, or
  // still absent), and afterwards must be the file written.
  auto before = fs::validate_record_at(dir->fd(), name, fs::RecordRule::kExact0600);
  if (!before) return local_hub_failure(failure_text(before.failure(), "private record changed during metadata validation"));
  // No value means the record did not exist yet. This snapshot is what the callback below compares
  // against.
  const std::optional<fs::FileIdentity> start = *before;
  std::optional<HubFailure> publish_failure;
  fs::PublishOptions options;
  // Repeats the directory and record checks just before the replacement, since both may have
  // changed while the new content was being written. As with the lock, the exact reason goes into
  // publish_failure.
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
    const fs::FsFailure refused{fs::FsError::kChanged, 0, -1};
    if ((publish_failure = check_generation(*dir))) return refused;
    auto now = fs::validate_record_at(dir->fd(), name, fs::RecordRule::kExact0600);
    if (!now) {
      publish_failure = local_hub_failure(failure_text(now.failure(), "private record changed during metadata validation"));
      return refused;
    }
    // Refuses a record that appeared, vanished or became another file. Presence is compared first,
    // so both optionals hold a value when they are dereferenced.
    if (start.has_value() != now->has_value() || (start && *start != **now)) {
      publish_failure = local_hub_failure("private target generation changed before replace");
      return refused;
    }
    // Overwriting is allowed only if a record was there at the start. Otherwise a file created
    // after the last check makes publication fail with kExists instead of being replaced.
    return start ? fs::Replace::kOverwrite : fs::Replace::kIfAbsent;
  };
  auto written = fs::publish_at(dir->fd(), name, *bytes, options);
  if (publish_failure) return publish_failure;
  if (!written) {
    return local_hub_failure(written.kind() == fs::FsError::kExists
                     ? std::string("private target generation changed before replace")
                     : failure_text(written.failure(), "private target generation changed before replace"));
  }
  if (auto e = check_generation(*dir)) return e;
  auto published = fs::identity_at(dir->fd(), name);
  if (!published) return local_hub_failure(failure_text(published.failure(), "private publication missing"));
  if (!published->has_value()) return local_hub_failure("private publication missing");
  // The name must lead to the very file just written; another file put there in the meantime
  // counts as a failure.
  if (!(*published)->same_file(*written)) return local_hub_failure("private publication generation changed");
  return std::nullopt;
}

}  // namespace tarve_client::routing_wire
