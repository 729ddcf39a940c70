/*
 * Computes the canonical text and self-digest of routing receipts, follows the links between them,
 * and checks the receipts that answer one send. validate_send_receipts drives the second half: it
 * checks the frozen turn in the request, then fills a SendReceipts with the receipts indexed by id
 * and sorted by type, then walks the links from authorisation to intent, dispatch and terminal.
 * The later steps read members without testing them again, so they depend on the earlier steps
 * having passed. Checks return the first failing code, or no value on success. The index and lists
 * point into the caller's JSON and own nothing.
 */
#include "desktop/tarve-client/src/routing_receipts.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/text.hpp"

namespace tarve_client::routing_receipts {
namespace {

using norvi::Json;

// The outermost value is depth 0 when a caller starts there, so depth 64 is still written and
// depth 65 is refused. This bounds the recursion of write_value on nested input.
constexpr std::size_t kMaxDepth = 64;
// This is 9007199254740991. Above it a double no longer tells neighbouring integers apart (2^53 +
// 1 rounds to 2^53), so a reader that holds numbers as doubles could derive another canonical
// text.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Decodes strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) into UTF-16 code units.
bool to_utf16(std::string_view s, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // The lead byte fixes the sequence length. C0 and C1 could only start overlong two-byte forms,
    // and F5 and above would pass U+10FFFF, so they fall through to the refusal together with
    // stray continuation bytes.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    // Must come before the continuation loop, which reads up to s[i + len - 1] without a bounds
    // check.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The lead byte ranges still let through E0 and F0 overlong forms, surrogates coded in three
    // bytes, and F4 90 and above, which decodes to 0x110000 or more. They can be told only from
    // the finished code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // A code point beyond the basic plane becomes a surrogate pair. U+1F600 less 0x10000 is
    // 0xF600; its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

// The string form shared with the compact serialisation (and RFC 8785): only the quotation mark, the backslash
// and the control characters are escaped.
bool write_string(std::string_view s, std::string& out) { return norvi::text::append_json_string(out, s); }

// Recursive writer behind jcs. It appends as it goes, so after a failure `out` may end in half an
// array or object; jcs cuts that off.
Code write_value(const Json& value, std::string& out, bool omit_receipt_sha256, std::size_t depth) {
  if (depth > kMaxDepth) return std::string("RC_JCS_DEPTH");
  switch (value.type()) {
    case nlohmann::detail::value_t::null: out += "null"; return std::nullopt;
    case nlohmann::detail::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return std::nullopt;
    case nlohmann::detail::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > kMaxSafeInteger) return std::string("RC_JCS_UNSUPPORTED_NUMBER");
      out += std::to_string(v);
      return std::nullopt;
    }
    case nlohmann::detail::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // Both ends are tested because a signed value may be negative; the permitted range is
      // symmetric, from -(2^53 - 1) to 2^53 - 1.
      if (v > static_cast<std::int64_t>(kMaxSafeInteger) || v < -static_cast<std::int64_t>(kMaxSafeInteger)) {
        return std::string("RC_JCS_UNSUPPORTED_NUMBER");
      }
      out += std::to_string(v);
      return std::nullopt;
    }
    case nlohmann::detail::value_t::string:
      if (!write_string(value.get_ref<const std::string&>(), out)) return std::string("RC_JCS_STRING");
      return std::nullopt;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        // Passes false for the omission, so a receipt_sha256 inside a nested value stays in the
        // text and is covered by the digest.
        if (Code code = write_value(element, out, false, depth + 1)) return code;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case nlohmann::detail::value_t::object: {
      std::vector<std::pair<std::u16string, Json::const_iterator>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The omission works only at depth 0. A caller that starts jcs at another depth gets the
        // member written even with the flag set.
        if (omit_receipt_sha256 && depth == 0 && it.key() == "receipt_sha256") continue;
        std::u16string key16;
        if (!to_utf16(it.key(), key16)) return std::string("RC_JCS_STRING");
        members.emplace_back(std::move(key16), it);
      }
      // Sorting by UTF-8 bytes would give another order for some keys: U+FF5E (EF BD 9E) sorts
      // before U+1F600 (F0 9F 98 80) as bytes, but after it as code units, since D83D is below
      // FF5E. Only the keys are compared; the iterators just lead back to the original members.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key16, it] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_string(it.key(), out)) return std::string("RC_JCS_STRING");
        out.push_back(':');
        if (Code code = write_value(it.value(), out, false, depth + 1)) return code;
      }
      out.push_back('}');
      return std::nullopt;
    }
    default:
      // Fractional numbers (and anything else a value can hold) have no canonical form here.
      return std::string("RC_JCS_UNSUPPORTED_NUMBER");
  }
}

}  // namespace

Code jcs(const Json& value, std::string& out, bool omit_receipt_sha256, std::size_t depth) {
  // Remembers where the caller's own text ends, so that a failure restores `out` to exactly that
  // and leaves earlier content in place.
  const std::size_t start = out.size();
  Code code = write_value(value, out, omit_receipt_sha256, depth);
  if (code) out.resize(start);
  return code;
}

norvi::Result<std::string> receipt_sha256(const Json& receipt) {
  if (!receipt.is_object()) return norvi::Status::Error("RC_RECEIPT_OBJECT_REQUIRED");
  std::string canonical;
  // A digest cannot cover itself, so the member that states it is left out. The result is
  // therefore the same whether or not the receipt already carries receipt_sha256. Starting at
  // depth 0 is what makes the omission apply.
  if (Code code = jcs(receipt, canonical, true, 0)) return norvi::Status::Error(*code);
  return routing_wire::digest(canonical);
}

Code check_receipt_hash(const Json& receipt) {
  auto computed = receipt_sha256(receipt);
  if (!computed.ok()) return computed.status().code();
  const Json& stated = norvi::member(receipt, "receipt_sha256");
  // The comparison is on exact text, so the right digest in uppercase hex is a mismatch, as is a
  // value that is not a string.
  if (!stated.is_string() || stated.get_ref<const std::string&>() != *computed) {
    return std::string("RC_RECEIPT_HASH_MISMATCH");
  }
  return std::nullopt;
}

norvi::Result<const Json*> resolve_link(const ReceiptIndex& index, const Json& receipt, std::string_view link,
                                        std::string_view required_type) {
  const Json& target = norvi::member(receipt, link);
  // A link that is not a string takes the same path as an id that no receipt has, and both give
  // the MISSING code.
  auto it = target.is_string() ? index.find(target.get_ref<const std::string&>()) : index.end();
  if (it == index.end()) return norvi::Status::Error("RC_RECEIPT_LINK_MISSING:" + std::string(link));
  const Json& linked = *it->second;
  const Json& type = norvi::member(linked, "receipt_type");
  if (!type.is_string() || type.get_ref<const std::string&>() != required_type) {
    return norvi::Status::Error("RC_RECEIPT_LINK_TYPE:" + std::string(link));
  }
  // Strictly earlier is required: a link from journal_seq 7 to a receipt at 7 fails, which also
  // stops a receipt from linking to itself. Since each step goes back in the journal, links cannot
  // form a cycle.
  const Json& linked_seq = norvi::member(linked, "journal_seq");
  const Json& own_seq = norvi::member(receipt, "journal_seq");
  // Both are non-negative integers by the time links are followed.
  const bool earlier = linked_seq.is_number_integer() && own_seq.is_number_integer() &&
                       linked_seq.get<std::uint64_t>() < own_seq.get<std::uint64_t>();
  if (!earlier) return norvi::Status::Error("RC_RECEIPT_LINK_ORDER:" + std::string(link));
  return &linked;
}

Code require_same_fields(const Json& receipt, const Json& linked, const std::vector<std::string_view>& members) {
  for (std::string_view name : members) {
    // The first name in the list that differs decides the code, so the order of the field lists is
    // visible to callers.
    if (!norvi::strict_equal(norvi::member(receipt, name), norvi::member(linked, name))) {
      return "RC_RECEIPT_CHAIN_MISMATCH:" + std::string(name);
    }
  }
  return std::nullopt;
}

}  // namespace tarve_client::routing_receipts

namespace tarve_client::routing_wire {
namespace {

using norvi::Json;
using norvi::member;
using routing_receipts::ReceiptIndex;

// These groups say what must stay the same along the chain. An intent is compared with its
// authorisation on the turn fields, a dispatch with its intent on all three groups, and a terminal
// with its intent and dispatch on the turn and attempt fields.
const std::vector<std::string_view> kTurnFields = {"turn_id", "route", "scope_used", "payload_sha256"};
const std::vector<std::string_view> kAttemptFields = {"authorization_receipt_id", "dispatch_attempt_id"};
const std::vector<std::string_view> kRequestFields = {"provider_request_sha256", "provider_request_bytes"};

bool equal(const Json& a, const Json& b) { return norvi::strict_equal(a, b); }

// Needs a journal_seq that read_receipts has already found to be a non-negative integer. The
// signed branch casts, so a negative number would turn into a huge one and break the order tests.
std::uint64_t seq_of(const Json& receipt) {
  const Json& s = member(receipt, "journal_seq");
  return s.is_number_unsigned() ? s.get<std::uint64_t>() : static_cast<std::uint64_t>(s.get<std::int64_t>());
}

// Runs resolve_link and keeps the linked receipt; the code on failure.
Code link(const ReceiptIndex& index, const Json& receipt, std::string_view name, std::string_view type,
          const Json** linked) {
  auto r = routing_receipts::resolve_link(index, receipt, name, type);
  if (!r.ok()) return r.status().code();
  // Callers pass a null `linked` when it is enough that the link resolves with the right type and
  // order. On failure the caller's pointer is left as it was.
  if (linked != nullptr) *linked = *r;
  return std::nullopt;
}

Code same(const Json& receipt, const Json& linked, std::initializer_list<const std::vector<std::string_view>*> lists) {
  for (const auto* list : lists) {
    if (Code code = routing_receipts::require_same_fields(receipt, linked, *list)) return code;
  }
  return std::nullopt;
}

// The frozen turn that a send's receipts answer, and the receipts by type once each passed on its own; the steps
// after the frozen turn's are its members.
struct SendReceipts {
  // The references lead into the request and the pointers into the answer's receipts array, so
  // both must outlive this object and stay unchanged while it is used.
  const Json& turn_id;
  const Json& payload_sha256;
  const Json& expected_route;
  const Json& context;
  const Json& expected_lease;
  ReceiptIndex index;
  std::vector<const Json*> authorizations, intents, dispatches, terminals, leases, handoffs;

  Code read_receipts(const Json& receipts);
  Code check_send_links() const;
  Code check_lease_change(const Json& terminal, const Json* dispatch) const;
  Code check_terminal() const;
};

// Steps 1-4 of the send receipts check: the frozen turn.
Code check_frozen_turn(const Json& request) {
  const Json& turn_id = member(request, "turn_id");
  const Json& payload_sha256 = member(request, "payload_sha256");
  const Json& expected_route = member(request, "expected_route");
  const Json& context = member(request, "decision_context");
  // The definitions are checked before anything is compared. The payload test below reads
  // payload_sha256 as a string without asking for its type, which relies on the sha256 definition
  // having refused other values.
  if (Code c = validate_definition("id", turn_id)) return c;
  if (Code c = validate_definition("sha256", payload_sha256)) return c;
  if (Code c = validate_definition("route", expected_route)) return c;
  if (Code c = validate_definition("decisionContext", context)) return c;
  // The member must be present even when no lease is expected, which is said with an explicit
  // null. The distinction matters later: a lease start needs the null, a lease end needs the id.
  if (!request.is_object() || !request.contains("expected_lease_id")) return std::string("RC_FROZEN_LEASE_MISSING");
  const Json& expected_lease = member(request, "expected_lease_id");
  if (!expected_lease.is_null()) {
    if (Code c = validate_definition("id", expected_lease)) return c;
  }
  if (!equal(expected_route, member(context, "route"))) return std::string("RC_FROZEN_ROUTE_MISMATCH");
  // The payload is optional here. When it is given, the digest of its exact string content must be
  // the frozen one; when it is absent, the stated digest is used as it stands.
  if (request.contains("payload")) {
    const Json& payload = member(request, "payload");
    if (!payload.is_string() ||
        digest(payload.get_ref<const std::string&>()) != payload_sha256.get_ref<const std::string&>()) {
      return std::string("PAYLOAD_DIGEST_MISMATCH");
    }
  }
  return std::nullopt;
}

// Steps 5-6 of the send receipts check: every receipt on its own, in order, gathered by type.
Code SendReceipts::read_receipts(const Json& receipts) {
  std::optional<std::uint64_t> previous;
  for (const Json& receipt : receipts) {
    // Whatever code the validation gives, including an unresolved schema, is reported as this one
    // mismatch code.
    if (validate_definition("receipt", receipt)) return std::string("RC_SCHEMA_MISMATCH:receipt");
    if (Code c = routing_receipts::check_receipt_hash(receipt)) return c;
    const Json& seq = member(receipt, "journal_seq");
    if (!seq.is_number_integer() || (!seq.is_number_unsigned() && seq.get<std::int64_t>() < 0)) {
      return std::string("RC_RECEIPT_SEQUENCE");
    }
    // Sequence numbers must rise strictly in array order, though gaps are fine: 4, 7, 9 passes,
    // while 4, 4 or 7, 4 is refused.
    if (previous && seq_of(receipt) <= *previous) return std::string("RC_RECEIPT_ORDER");
    previous = seq_of(receipt);
    const Json& id = member(receipt, "receipt_id");
    if (!id.is_string()) return std::string("RC_RECEIPT_ID");
    // emplace leaves the first entry in place when the id is taken, so its result reveals a
    // duplicate. Without the refusal, a link by id could mean either of two receipts.
    if (!index.emplace(id.get<std::string>(), &receipt).second) return std::string("RC_DUPLICATE_RECEIPT_ID");

    const std::string type = member(receipt, "receipt_type").get<std::string>();
    const bool route_send = type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" ||
                            type == "ROUTE_DISPATCH_V1" || type == "ROUTE_TURN_TERMINAL_V1";
    // The four send types must repeat the turn, route, scope and payload digest of the request.
    // Lease and handoff receipts are indexed here too but compared with the turn only in
    // check_lease_change.
    if (route_send &&
        (!equal(member(receipt, "turn_id"), turn_id) || !equal(member(receipt, "route"), expected_route) ||
         !equal(member(receipt, "scope_used"), member(context, "scope")) ||
         !equal(member(receipt, "payload_sha256"), payload_sha256))) {
      return std::string("RC_RECEIPT_FROZEN_MISMATCH");
    }
    // Consent is compared with the decision context rather than the turn. The turn id counts only
    // for scope ONCE, so under another scope a consent given in a different turn is accepted. It
    // goes into no list, because it is reached through the index from the authorisation's link.
    if (type == "ROUTE_CONSENT_GRANTED_V1") {
      const bool agrees =
          equal(member(receipt, "scope"), member(context, "scope")) &&
          equal(member(receipt, "route"), member(context, "route")) &&
          equal(member(receipt, "consent_record_id"), member(context, "consent_record_id")) &&
          equal(member(receipt, "consent_record_sha256"), member(context, "consent_record_sha256")) &&
          (member(context, "scope") != "ONCE" || equal(member(receipt, "turn_id"), turn_id));
      if (!agrees) return std::string("RC_RECEIPT_CONSENT_MISMATCH");
    } else if (type == "ROUTE_SEND_AUTHORIZED_V1") {
      authorizations.push_back(&receipt);
    } else if (type == "ROUTE_DISPATCH_INTENT_V1") {
      intents.push_back(&receipt);
    } else if (type == "ROUTE_DISPATCH_V1") {
      dispatches.push_back(&receipt);
    } else if (type == "ROUTE_TURN_TERMINAL_V1") {
      terminals.push_back(&receipt);
    } else if (type == "BRAIN_LEASE_START_V1" || type == "BRAIN_LEASE_END_V1") {
      leases.push_back(&receipt);
    } else if (type == "BRAIN_HANDOFF_V1") {
      handoffs.push_back(&receipt);
    }
  }
  return std::nullopt;
}

// Steps 7-10 of the send receipts check: at most one of each send receipt, and the authorisation, intent and dispatch
// linked.
Code SendReceipts::check_send_links() const {
  // 7. At most one of each send receipt.
  if (authorizations.size() > 1 || intents.size() > 1 || dispatches.size() > 1 || terminals.size() > 1) {
    return std::string("RC_MULTIPLE_SEND_RECEIPTS");
  }

  // 8. Authorisation.
  if (!authorizations.empty()) {
    if (Code c = link(index, *authorizations[0], "consent_receipt_id", "ROUTE_CONSENT_GRANTED_V1", nullptr)) return c;
  }

  // 9. Intent.
  if (!intents.empty()) {
    const Json& intent = *intents[0];
    const Json* auth = nullptr;
    if (Code c = link(index, intent, "authorization_receipt_id", "ROUTE_SEND_AUTHORIZED_V1", &auth)) return c;
    if (Code c = same(intent, *auth, {&kTurnFields})) return c;
  }

  // 10. Dispatch.
  if (!dispatches.empty()) {
    const Json& dispatch = *dispatches[0];
    const Json* intent = nullptr;
    if (Code c = link(index, dispatch, "dispatch_intent_receipt_id", "ROUTE_DISPATCH_INTENT_V1", &intent)) return c;
    if (Code c = link(index, dispatch, "authorization_receipt_id", "ROUTE_SEND_AUTHORIZED_V1", nullptr)) return c;
    // Comparing with the intent is enough to tie in the authorisation: the attempt fields include
    // authorization_receipt_id, so both name the same one, and the intent's turn fields were
    // already matched against it.
    if (Code c = same(dispatch, *intent, {&kTurnFields, &kAttemptFields, &kRequestFields})) return c;
  }
  return std::nullopt;
}

// Step 11 of the send receipts check, the lease evidence: a lease change appears exactly when the terminal's class and
// its own word say so.
Code SendReceipts::check_lease_change(const Json& terminal, const Json* dispatch) const {
  const Json& terminal_class = member(terminal, "terminal_class");
  if (!terminal_class.is_string()) return std::string("RC_TERMINAL_CLASS");
  const bool answer_class = terminal_class == "ANSWER";
  const bool exhausted_class = terminal_class == "SESSION_EXHAUSTED";
  const Json& lease_changed = member(terminal, "lease_changed");
  // A lease_changed that is absent or not a boolean counts as no change, and then the answer may
  // carry no lease evidence.
  const bool changed = lease_changed.is_boolean() && lease_changed.get<bool>();
  if ((answer_class || exhausted_class) && !changed) {
    // Without a change the terminal's link must be null and no lease or handoff receipt may
    // appear, so a stray one is refused instead of ignored.
    if (!member(terminal, "lease_change_receipt_id").is_null() || !leases.empty() || !handoffs.empty()) {
      return std::string("RC_UNLINKED_LEASE_CHANGE");
    }
  } else if (answer_class || exhausted_class) {
    // An answer can only start a lease and an exhausted session can only end one, so the class
    // picks the type the link must lead to.
    if (Code c = link(index, terminal, "lease_change_receipt_id",
                      answer_class ? "BRAIN_LEASE_START_V1" : "BRAIN_LEASE_END_V1", nullptr)) {
      return c;
    }
    // Guards the dereference of `dispatch` below, which is null when the terminal links to no
    // dispatch.
    if (dispatch == nullptr) return std::string("RC_LEASE_DISPATCH_REQUIRED");
    // The link above resolved to a lease receipt, and with exactly one in the answer, leases[0] is
    // that receipt.
    if (leases.size() != 1) return std::string("RC_LEASE_EVIDENCE_MISMATCH");
    const Json& lease = *leases[0];
    // The change must follow the dispatch in the journal: with the dispatch at 5, a lease receipt
    // at 6 passes and one at 4 does not.
    if (!equal(member(lease, "turn_id"), turn_id) || !equal(member(lease, "route"), expected_route) ||
        !equal(member(lease, "brain"), member(expected_route, "brain")) || seq_of(lease) <= seq_of(*dispatch)) {
      return std::string("RC_LEASE_EVIDENCE_MISMATCH");
    }
    if (answer_class) {
      // A lease can start only where the request expected none. A handoff has no place beside a
      // start, and the new lease must name this turn as its first.
      if (!expected_lease.is_null() || !handoffs.empty() || !equal(member(lease, "first_turn_id"), turn_id)) {
        return std::string("RC_LEASE_START_MISMATCH");
      }
    } else {
      // The lease that ends must be the one the request expected, so a null expectation fails here
      // even if the receipt is otherwise in order.
      if (expected_lease.is_null() || !equal(expected_lease, member(lease, "lease_id")) ||
          member(lease, "reason") != "SESSION_EXHAUSTED") {
        return std::string("RC_LEASE_END_MISMATCH");
      }
      if (handoffs.size() > 1) return std::string("RC_MULTIPLE_HANDOFF_RECEIPTS");
      // A handoff after exhaustion is optional. When present it must leave the brain of the frozen
      // route for a different one, and come after the lease end: for example dispatch 5, lease end
      // 6, handoff 7.
      if (handoffs.size() == 1) {
        const Json& handoff = *handoffs[0];
        const Json& from = member(handoff, "from_brain");
        if (!equal(member(handoff, "turn_id"), turn_id) || !equal(from, member(expected_route, "brain")) ||
            equal(member(handoff, "to_brain"), from) || seq_of(handoff) <= seq_of(lease)) {
          return std::string("RC_EXHAUSTION_HANDOFF_MISMATCH");
        }
      }
    }
  } else if (!leases.empty() || !handoffs.empty()) {
    return std::string("RC_TEMPORARY_FAILURE_LEASE_CHANGE");
  }
  return std::nullopt;
}

// Step 11 of the send receipts check: the terminal receipt, linked to its intent, authorisation and dispatch, then its
// lease evidence.
Code SendReceipts::check_terminal() const {
  // The caller has made sure that there is a terminal; check_send_links has limited it to one.
  const Json& terminal = *terminals[0];
  const Json* intent = nullptr;
  if (Code c = link(index, terminal, "dispatch_intent_receipt_id", "ROUTE_DISPATCH_INTENT_V1", &intent)) return c;
  if (Code c = link(index, terminal, "authorization_receipt_id", "ROUTE_SEND_AUTHORIZED_V1", nullptr)) return c;
  if (Code c = same(terminal, *intent, {&kTurnFields, &kAttemptFields})) return c;

  const Json& terminal_class = member(terminal, "terminal_class");
  const Json* dispatch = nullptr;
  // A null link claims that no dispatch was recorded. That must agree with the answer, which may
  // then hold no dispatch receipt, and with the class: only these four outcomes can be reached
  // without one, so an ANSWER is refused here.
  if (member(terminal, "dispatch_receipt_id").is_null()) {
    if (!dispatches.empty()) return std::string("RC_DISPATCH_LINK_CONFLICT");
    if (terminal_class != "TIMEOUT" && terminal_class != "CANCELLED_BY_STOP" &&
        terminal_class != "PROVIDER_UNAVAILABLE" && terminal_class != "DISPATCH_OUTCOME_UNKNOWN") {
      return std::string("RC_TERMINAL_DISPATCH_REQUIRED");
    }
  } else {
    if (Code c = link(index, terminal, "dispatch_receipt_id", "ROUTE_DISPATCH_V1", &dispatch)) return c;
    if (Code c = same(terminal, *dispatch, {&kTurnFields, &kAttemptFields})) return c;
    // Needed besides the two links: the terminal and its dispatch must name the same intent, and
    // the field lists compared above do not include that member.
    if (!equal(member(terminal, "dispatch_intent_receipt_id"), member(*dispatch, "dispatch_intent_receipt_id"))) {
      return std::string("RC_TERMINAL_INTENT_MISMATCH");
    }
  }

  return check_lease_change(terminal, dispatch);
}

}  // namespace

// The checks of a send's receipts, in the steps their comments number: the frozen turn (1-4), each receipt on its
// own (5-6), the send receipts and their links (7-10), the terminal (11).
Code validate_send_receipts(const Json& request, const Json& answer) {
  if (Code c = check_frozen_turn(request)) return c;
  const Json& receipts = member(answer, "receipts");
  if (!receipts.is_array()) return std::string("RC_RECEIPTS_MISSING");
  // Aggregate initialisation goes by position, so these values must keep the order in which
  // SendReceipts declares its members.
  SendReceipts s{member(request, "turn_id"), member(request, "payload_sha256"), member(request, "expected_route"),
                 member(request, "decision_context"), member(request, "expected_lease_id"), {}, {}, {}, {}, {}, {}, {}};
  if (Code c = s.read_receipts(receipts)) return c;
  if (Code c = s.check_send_links()) return c;
  // A chain that has not reached its terminal is accepted on the checks so far; an empty receipts
  // array also ends here without a code.
  if (s.terminals.empty()) return std::nullopt;
  return s.check_terminal();
}

}  // namespace tarve_client::routing_wire
