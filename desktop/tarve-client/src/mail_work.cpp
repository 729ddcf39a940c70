// The checks of mail work requests and of the hub's orbit and work answers. Pure: see mail_work.hpp.
#include "desktop/tarve-client/src/mail_work.hpp"

#include <cmath>
#include <initializer_list>
#include <set>
#include <string>

#include "desktop/tarve-client/src/desktop.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace tarve_client::mail_work {

namespace {

using norvi::Json;
using norvi::member;

norvi::Status refuse(const char* code) { return TarveError::refused(code).status(); }

bool eq(const Json& a, const Json& b) { return norvi::strict_equal(a, b); }
bool eq_text(const Json& a, std::string_view text) {
  return a.is_string() && a.get_ref<const std::string&>() == text;
}

// A string of exactly `n` characters.
bool text_of_length(const Json& v, std::size_t n) {
  if (!v.is_string()) return false;
  const auto count = norvi::text::code_point_count(v.get_ref<const std::string&>());
  return count && *count == n;
}

// A string of exactly 64 characters equal to `id` (itself a string).
bool digest_equal(const Json& v, const Json& id) { return text_of_length(v, 64) && eq(v, id); }

// 64 hexadecimal digits, either case.
bool hex64(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// Whether `parsed` equals `object` without the members named in `left_out`, without copying `object`.
bool equal_without(const Json& object, const Json& parsed, std::initializer_list<std::string_view> left_out) {
  if (!object.is_object() || !parsed.is_object()) return false;
  std::size_t kept = 0;
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool skip = false;
    for (auto k : left_out) skip = skip || it.key() == k;
    if (skip) continue;
    ++kept;
    auto p = parsed.find(it.key());
    if (p == parsed.end() || !eq(*p, it.value())) return false;
  }
  // Every kept member was found in `parsed`, so equal counts mean `parsed` holds nothing more.
  // With {a, b, x} and x left out, kept is 2: a parsed {a, b} passes, while {a, b, c} or one that
  // holds x itself has size 3 and fails.
  return kept == parsed.size();
}

// The envelope check with the body comparison left to the caller, so an attested answer need not be copied to
// drop its attestation member.
template <typename Matches>
norvi::Result<Json> verify_signed_text(const Json& canonical, Matches&& body_matches, const Json& signature,
                                       std::string_view key_b64, std::string_view domain) {
  if (!canonical.is_string()) return refuse("MAIL_CANONICAL_REQUIRED");
  const std::string& text = canonical.get_ref<const std::string&>();
  auto parsed = norvi::parse_strict(text);
  if (!parsed.ok()) return refuse("MAIL_CANONICAL_INVALID");
  // The signature covers only the text, while other code reads the body beside it. This comparison
  // ties the two; without it a valid signature could stand next to a different body.
  if (!body_matches(*parsed)) return refuse("MAIL_SIGNED_BODY_CHANGED");
  auto key = norvi::crypto::base64_decode(key_b64);
  if (!key.ok() || key->size() != 32) return refuse("MAIL_PIN_INVALID");
  const std::string signature_text = signature.is_string() ? signature.get<std::string>() : std::string();
  auto sig = norvi::crypto::base64_decode(signature_text);
  if (!sig.ok() || sig->size() != 64) return refuse("MAIL_SIGNATURE_INVALID");
  const auto* pk = reinterpret_cast<const std::uint8_t*>(key->data());
  if (!norvi::crypto::ed25519_valid_public_key(pk)) return refuse("MAIL_PIN_INVALID");
  // The signed message is the domain followed directly by the text, so a signature made for one
  // kind of answer does not verify under the domain of another.
  std::string message;
  message.reserve(domain.size() + text.size());
  message.append(domain);
  message.append(text);
  if (!norvi::crypto::ed25519_verify(pk, message, reinterpret_cast<const std::uint8_t*>(sig->data()))) {
    return refuse("MAIL_SIGNATURE_INVALID");
  }
  return std::move(*parsed);
}

// The members each operation may carry.
const std::set<std::string>* allowed_members(const Json& op) {
  // The sets are static because the caller gets a pointer to one of them, which must outlive this
  // call. A null pointer stands for an op that is missing, not a string or unknown.
  static const std::set<std::string> plan = {"op", "account_id", "message_id", "action", "payload", "rule_id"};
  static const std::set<std::string> bare = {"op"};
  static const std::set<std::string> by_intent = {"op", "intent_id"};
  static const std::set<std::string> approve = {"op", "intent_id", "plan_hash", "nonce"};
  static const std::set<std::string> policy = {"op", "rules", "expected_revision", "nonce"};
  if (!op.is_string()) return nullptr;
  const auto& o = op.get_ref<const std::string&>();
  if (o == "plan") return &plan;
  if (o == "status" || o == "analyze") return &bare;
  if (o == "cancel" || o == "dispatch") return &by_intent;
  if (o == "approve") return &approve;
  if (o == "policy_put") return &policy;
  return nullptr;
}

// The approval of a plan (step 8 of the work check). `A` is the verified approval body.
norvi::Status check_approval(const Json& request, const std::string& op, const Json& intent, const Json& approval,
                             const std::string& device_id, const Json& scope, std::uint64_t now) {
  const Json& id = member(intent, "id");
  const Json& immutable = member(intent, "immutable");
  if (op == "approve") {
    const Json& expires = member(approval, "expires_at");
    const Json& approved = member(approval, "approved_at");
    const Json& nonce = member(request, "nonce");
    if (!expires.is_number()) return refuse("MAIL_APPROVAL_EXPIRY_REQUIRED");
    if (!approved.is_number()) return refuse("MAIL_APPROVAL_TIME_REQUIRED");
    if (!nonce.is_string() || nonce.get_ref<const std::string&>().size() < 16 ||
        nonce.get_ref<const std::string&>().size() > 128) {
      return refuse("MAIL_APPROVAL_NONCE_REQUIRED");
    }
    const double e = expires.get<double>();
    const double a = approved.get<double>();
    const double n = static_cast<double>(now);
    // The approval may be dated up to kFreshnessSeconds ahead of this device's clock, but must not
    // have expired. With now 1000, approved_at 990 and expires_at 1100 pass the order tests, and
    // the span of 110 must fit in kApprovalWindowSeconds; expires_at 1000 fails, as e > n is
    // strict. The echoed nonce ties the approval to this request.
    const bool ok = eq_text(member(intent, "state"), "APPROVED") &&
                    eq_text(member(approval, "schema"), kApprovalSchema) &&
                    digest_equal(member(request, "plan_hash"), id) && eq(member(approval, "approval_nonce"), nonce) &&
                    std::isfinite(e) && std::isfinite(a) && a >= 0 && a <= n + kFreshnessSeconds && e > n && e > a &&
                    e - a <= kApprovalWindowSeconds;
    if (!ok) return refuse("MAIL_APPROVAL_RESPONSE_CHANGED");
  }
  // Runs for whichever operation the approval came with, unlike the block above. The approval must
  // name this plan by hash, repeat its whole immutable part, and belong to this device and mail
  // scope.
  if (!digest_equal(member(approval, "plan_hash"), id) || !eq(member(approval, "plan"), immutable) ||
      !eq_text(member(approval, "device_id"), device_id) || !eq(member(approval, "scope"), scope)) {
    return refuse("MAIL_APPROVAL_BINDING_INVALID");
  }
  return norvi::Status::Ok();
}

// The completion of an executed plan (step 9 of the work check): the hub's receipt and, inside it, the executing
// program's own receipt signed with the key it names.
norvi::Status check_completion(const Json& intent, const std::string& pin_b64, const std::string& device_id) {
  const Json& id = member(intent, "id");
  const Json& m = member(intent, "immutable");
  // Stops a plan marked as a fixture before its receipt is looked at, so a fixture run cannot
  // count as a completion.
  if (is_true(member(m, "fixture_mode"))) return refuse("MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION");
  auto receipt = verify_signed(member(intent, "receipt"), pin_b64, kTarveReceiptDomain);
  if (!receipt.ok()) return receipt.status();
  const Json& r = *receipt;
  const Json& approval_id = member(member(member(intent, "approval"), "body"), "approval_id");
  if (!eq(member(r, "owner_hash"), member(m, "owner_hash")) || !eq(member(r, "account_id"), member(m, "account_id")) ||
      !eq(member(r, "action"), member(m, "action")) || !eq_text(member(r, "schema"), kTarveReceiptSchema) ||
      !digest_equal(member(r, "plan_hash"), id) || !eq_text(member(r, "device_id"), device_id) ||
      !eq(member(r, "approval_id"), approval_id)) {
    return refuse("MAIL_COMPLETION_BINDING_INVALID");
  }
  const Json& execution = member(r, "execution_receipt");
  // The inner receipt names its own key, so its signature alone shows only that it agrees with
  // that key. What links it to the hub is its place inside `r`, which was verified with the pinned
  // key.
  const Json& executor_key = member(member(execution, "body"), "executor_key");
  if (!executor_key.is_string()) return refuse("MAIL_EXECUTOR_PROOF_REQUIRED");
  auto executed = verify_signed(execution, executor_key.get_ref<const std::string&>(), kMarlitReceiptDomain);
  if (!executed.ok()) return executed.status();
  const Json& e = *executed;
  if (!eq_text(member(e, "status"), "SUCCEEDED") || !digest_equal(member(e, "plan_hash"), id) ||
      !eq_text(member(e, "device_id"), device_id) || !eq(member(e, "approval_id"), member(r, "approval_id")) ||
      !eq(member(e, "action"), member(m, "action")) || !eq(member(e, "fixture_mode"), member(m, "fixture_mode")) ||
      !eq(member(r, "fixture_mode"), member(m, "fixture_mode"))) {
    return refuse("MAIL_EXECUTION_BINDING_INVALID");
  }
  // A reply must report exactly {"delivered": true} and any other action exactly {"moved": true};
  // an extra member in the result makes the strict comparison fail.
  const Json expected =
      eq_text(member(m, "action"), "reply") ? Json{{"delivered", true}} : Json{{"moved", true}};
  if (!eq(member(e, "result"), expected)) return refuse("MAIL_EXECUTION_RESULT_INVALID");
  return norvi::Status::Ok();
}

}  // namespace

// Tests the outline of a request before anything is sent: the size is that of its compact text,
// and member names are held to the set of its op. Values and missing members are not looked at, so
// {"op":"cancel"} passes here, and verify_work then finds no intent_id to match.
norvi::Status validate_request(const Json& request) {
  if (!request.is_object()) return refuse("MAIL_REQUEST_INVALID");
  if (norvi::dump_compact(request).size() > kMaxRequest) return refuse("MAIL_REQUEST_TOO_LARGE");
  const auto* allowed = allowed_members(member(request, "op"));
  if (allowed == nullptr) return refuse("MAIL_OPERATION_INVALID");
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (allowed->count(it.key()) == 0) return refuse("MAIL_REQUEST_FIELD_INVALID");
  }
  return norvi::Status::Ok();
}

norvi::Result<Json> verify_signed(const Json& envelope, std::string_view key_b64, std::string_view domain) {
  const Json& body = member(envelope, "body");
  return verify_signed_text(
      member(envelope, "canonical"), [&body](const Json& parsed) { return eq(parsed, body); },
      member(envelope, "signature"), key_b64, domain);
}

// An attested answer has no separate body: the answer itself, less tarve_attestation, must equal
// the signed text. Once this passes, verify_orbit and verify_work read members straight from the
// answer, so it has to run before their other checks.
norvi::Status verify_attestation(const Json& answer, std::string_view pin_b64, std::string_view device_id,
                                 std::string_view challenge, std::string_view domain, std::uint64_t now) {
  const Json& attestation = member(answer, "tarve_attestation");
  const Json& canonical = member(attestation, "canonical");
  if (!canonical.is_string()) return refuse("MAIL_ATTESTATION_REQUIRED");
  const std::string& text = canonical.get_ref<const std::string&>();
  if (text.size() > kMaxAttestedCanonical || !eq_text(member(attestation, "body_sha256"), routing_wire::digest(text))) {
    return refuse("MAIL_ATTESTATION_DIGEST_INVALID");
  }
  auto body = verify_signed_text(
      canonical, [&answer](const Json& parsed) { return equal_without(answer, parsed, {"tarve_attestation"}); },
      member(attestation, "signature"), pin_b64, domain);
  if (!body.ok()) return body.status();
  const Json& observed = member(*body, "observed_at");
  if (!observed.is_number()) return refuse("MAIL_FRESHNESS_REQUIRED");
  const double at = observed.get<double>();
  // Distance in either direction counts, so a hub clock ahead or behind is treated alike. A value
  // exactly kFreshnessSeconds away still passes.
  const bool fresh = std::isfinite(at) && std::fabs(at - static_cast<double>(now)) <= kFreshnessSeconds;
  // The challenge is 16 random bytes as 32 hex digits, made anew for each mail request, so an
  // answer signed for an earlier request fails here even while its time is still fresh.
  if (!eq_text(member(*body, "device_id"), device_id) || !eq_text(member(*body, "challenge"), challenge) ||
      !text_of_length(member(*body, "challenge"), 32) || !fresh) {
    return refuse("MAIL_SCOPE_OR_FRESHNESS_INVALID");
  }
  return norvi::Status::Ok();
}

norvi::Result<Json> verify_orbit(Json answer, std::string_view pin_b64, std::string_view device_id,
                                 std::string_view challenge, std::uint64_t now) {
  if (auto st = verify_attestation(answer, pin_b64, device_id, challenge, kOrbitDomain, now); !st.ok()) return st;
  if (!eq_text(member(answer, "schema"), kOrbitSchema)) return refuse("MAIL_SCHEMA_INVALID");
  const Json& availability = member(answer, "availability");
  // An attested UNAVAILABLE ends the check before scope and messages are looked at, so a caller
  // cannot take either as well formed; mail_work_checked tests that scope is a string before using
  // it.
  if (eq_text(availability, "UNAVAILABLE")) return answer;
  if (!hex64(member(answer, "scope"))) return refuse("MAIL_SCOPE_INVALID");
  const Json& messages = member(answer, "messages");
  if (!messages.is_array() || messages.size() > kMaxOrbitMessages) return refuse("MAIL_MESSAGES_INVALID");
  if (!eq_text(availability, "READY")) return refuse("MAIL_AVAILABILITY_INVALID");
  // Ids must be unique over the whole orbit, not per account. verify_plan_source stops at its
  // first match, which in a READY orbit is therefore the only one.
  std::set<std::string> seen;
  for (const Json& entry : messages) {
    // An account id is 1 to 128 bytes long and must stand alike in account_id, source_account and
    // provenance.source_account of the entry.
    const Json& account = member(entry, "account_id");
    if (!account.is_string() || account.get_ref<const std::string&>().empty() ||
        account.get_ref<const std::string&>().size() > 128) {
      return refuse("MAIL_ACCOUNT_INVALID");
    }
    const Json& id = member(entry, "id");
    // Ids are compared by their compact text, which tells 1 from 1.0 as the JSON equality does.
    if (!eq(member(entry, "source_account"), account) ||
        !eq(member(member(entry, "provenance"), "source_account"), account) ||
        !seen.insert(norvi::dump_compact(id)).second) {
      return refuse("MAIL_ACCOUNT_BINDING_INVALID");
    }
    if (!hex64(id) || !hex64(member(entry, "message_revision"))) return refuse("MAIL_MESSAGE_PROOF_INVALID");
  }
  return answer;
}

// Checks a work answer against the request that caused it and the orbit fetched just before. After
// the attestation come the plan's identity, its match with the request, its state, the approval
// and the completion. `intent`, `id` and `m` are references into `answer`, so it must stay
// unchanged until it is returned.
norvi::Result<Json> verify_work(const Json& request, Json answer, std::string_view pin_b64, std::string_view device_id,
                                std::string_view challenge, const Json& orbit_scope, std::uint64_t now) {
  if (auto st = verify_attestation(answer, pin_b64, device_id, challenge, kWorkDomain, now); !st.ok()) return st;
  if (!is_true(member(answer, "ok"))) return refuse("MAIL_WORK_REFUSED");
  const Json& op_value = member(request, "op");
  const std::string op = op_value.is_string() ? op_value.get<std::string>() : std::string();
  const bool needs_intent = op == "plan" || op == "cancel" || op == "dispatch" || op == "approve";
  const Json& intent = member(answer, "intent");
  if (needs_intent && !intent.is_object()) return refuse("MAIL_INTENT_REQUIRED");
  if (answer.is_object() && answer.contains("intent")) {
    const Json& id = member(intent, "id");
    const Json& m = member(intent, "immutable");
    // The plan's id is the digest of its immutable part, recomputed here, so a changed immutable
    // value no longer fits the id. plan_hash and intent_hash must repeat that id, and the plan
    // must belong to this device and the orbit's scope.
    if (!text_of_length(id, 64) || !digest_equal(member(intent, "plan_hash"), id) ||
        !digest_equal(member(intent, "intent_hash"), id) || !eq_text(id, routing_wire::json_digest(m)) ||
        !eq_text(member(m, "device_id"), device_id) || !eq(member(m, "scope"), orbit_scope)) {
      return refuse("MAIL_PLAN_BINDING_INVALID");
    }
    if (op == "plan") {
      bool same = eq(member(m, "account_id"), member(request, "account_id")) &&
                  eq(member(m, "message_id"), member(request, "message_id")) &&
                  eq(member(m, "action"), member(request, "action"));
      // A reply carries text written for this request, so that text must also come back unchanged
      // in the plan.
      if (same && eq_text(member(request, "action"), "reply")) {
        same = eq(member(member(m, "payload"), "text"), member(member(request, "payload"), "text"));
      }
      if (!same) return refuse("MAIL_PLAN_REQUEST_CHANGED");
    } else if (!digest_equal(member(request, "intent_id"), id)) {
      // Also reached when status, analyze or policy_put gets an intent back: their requests cannot
      // carry intent_id, so nothing matches and the answer is refused.
      return refuse("MAIL_INTENT_RESPONSE_CHANGED");
    }
    const Json& state = member(intent, "state");
    // plan and cancel each demand one exact state, and check_approval demands APPROVED for
    // approve. dispatch has no fixed state here, but an intent that says COMPLETED must bring its
    // receipts below.
    if (op == "plan" && !eq_text(state, "PLANNED")) return refuse("MAIL_PLAN_NOT_REVIEWABLE");
    if (op == "cancel" && !eq_text(state, "CANCELLED")) return refuse("MAIL_CANCELLATION_NOT_COMMITTED");
    if (op == "approve" && !member(intent, "approval").is_object()) return refuse("MAIL_APPROVAL_REQUIRED");
    const Json& approval = member(intent, "approval");
    if (!approval.is_null()) {
      // The signature is checked first, and check_approval gets the body parsed from the signed
      // text. A null approval skips this block, which the test above rules out for approve.
      auto body = verify_signed(approval, pin_b64, kApprovalDomain);
      if (!body.ok()) return body.status();
      auto checked = check_approval(request, op, intent, *body, std::string(device_id), orbit_scope, now);
      if (!checked.ok()) return checked;
    }
    if (eq_text(state, "COMPLETED")) {
      auto done = check_completion(intent, std::string(pin_b64), std::string(device_id));
      if (!done.ok()) return done;
    }
  }
  // The hub must hand back the rules just as sent; a rule set it altered or trimmed is refused
  // even when ok is true.
  if (op == "policy_put" && !eq(member(member(answer, "data"), "policy"), member(request, "rules"))) {
    return refuse("MAIL_POLICY_RESPONSE_CHANGED");
  }
  if (answer.is_object() && answer.contains("analysis") &&
      !eq(member(member(answer, "analysis"), "scope"), orbit_scope)) {
    return refuse("MAIL_ANALYSIS_SCOPE_CHANGED");
  }
  return answer;
}

// Ties a new plan to the orbit fetched before it in the same mail_work_checked call. verify_work
// has compared the plan with the request; this compares it with the state of the message the
// device has just received.
norvi::Status verify_plan_source(const Json& intent, const Json& orbit) {
  const Json& m = member(intent, "immutable");
  const Json& messages = member(orbit, "messages");
  if (!messages.is_array()) return refuse("MAIL_CURRENT_SOURCE_REQUIRED");
  const Json* entry = nullptr;
  for (const Json& e : messages) {
    if (eq(member(e, "id"), member(m, "message_id")) && eq(member(e, "account_id"), member(m, "account_id"))) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return refuse("MAIL_CURRENT_MESSAGE_REQUIRED");
  for (const char* key : {"message_revision", "message_sha256", "account_revision", "account_config_sha256"}) {
    const Json& v = member(*entry, key);
    // A null is refused outright, or a value absent on both sides would count as equal and the
    // revision test would mean nothing.
    if (v.is_null() || !eq(v, member(m, key))) return refuse("MAIL_FRESH_SOURCE_CHANGED");
  }
  if (!eq(member(m, "source"), member(*entry, "provenance")) || !eq(member(m, "scope"), member(orbit, "scope"))) {
    return refuse("MAIL_FRESH_SOURCE_CHANGED");
  }
  const Json& canonical = member(*entry, "message_canonical");
  if (!canonical.is_string()) return refuse("MAIL_MESSAGE_CANONICAL_REQUIRED");
  const std::string& text = canonical.get_ref<const std::string&>();
  auto parsed = norvi::parse_strict(text);
  if (!parsed.ok()) return refuse("MAIL_MESSAGE_CANONICAL_INVALID");
  // The text can hold neither itself nor its own digest, so both members are left out of the
  // comparison, and the digest is then checked against the text. For an entry {id, account_id,
  // message_canonical, message_sha256} the text must parse to {id, account_id}.
  if (!equal_without(*entry, *parsed, {"message_canonical", "message_sha256"}) ||
      !eq_text(member(*entry, "message_sha256"), routing_wire::digest(text))) {
    return refuse("MAIL_MESSAGE_CHANGED");
  }
  return norvi::Status::Ok();
}

}  // namespace tarve_client::mail_work
