// The desktop's checks of the hub's mail answers: the desktop never takes the hub's word for a mailbox snapshot
// ("orbit") or for work done on it. Every mail answer carries a hub attestation signed with the pinned hub key,
// and every step of a planned action (the plan, the owner's approval, the hub's completion receipt and the
// executing program's own receipt) is bound by digests and Ed25519 signatures to the request, to this device and
// to the snapshot the plan was made from.
//
// Everything here is pure: no input or output, no clock (the caller passes the current Unix time), no
// randomness, usable from any thread. Each check gives the first failing MAIL_ code as a REFUSED hub error
// (`TarveError::refused(code)`, text "REFUSED: " + code) and keeps nothing. Canonical texts inside answers are read
// with the strict JSON reader (128 levels at most, no repeated key): a text it refuses is "not JSON" for these
// checks, never a crash. "Equal" is `norvi::strict_equal` with an absent member counting as null (1 and 1.0 differ).
//
// libsodium refuses small-order and non-canonical public keys that a plain RFC 8032 decoder would accept; such a
// key gives MAIL_PIN_INVALID here. That is deliberate: no honest hub or executor key is of small order.
//
// The hub calls that use these checks (`Desktop::mail_orbit`, `Desktop::mail_work` and the guarded variant) are
// declared in desktop.hpp and written in mail_calls.cpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace tarve_client::mail_work {

// Signing domains, each prefixed without separator to the canonical text before signing.
inline constexpr std::string_view kOrbitDomain = "velko-norvi-mail-orbit-v1|";
inline constexpr std::string_view kWorkDomain = "velko-norvi-mail-work-v1|";
inline constexpr std::string_view kApprovalDomain = "velko-norvi-mail-approval-v1|";
inline constexpr std::string_view kTarveReceiptDomain = "velko-norvi-mail-tarve-receipt-v1|";
inline constexpr std::string_view kMarlitReceiptDomain = "velko-norvi-mail-marlit-receipt-v1|";

inline constexpr const char* kOrbitSchema = "velko.norvi.mail-orbit.v1";
inline constexpr const char* kApprovalSchema = "velko.norvi.mail-approval.v1";
inline constexpr const char* kTarveReceiptSchema = "velko.norvi.mail-tarve-receipt.v1";

inline constexpr std::size_t kMaxAttestedCanonical = 4194304;  // bytes of an attestation's canonical text
inline constexpr std::size_t kMaxRequest = 65536;               // bytes of a work request's compact form
inline constexpr std::size_t kMaxOrbitMessages = 500;
inline constexpr std::int64_t kFreshnessSeconds = 60;          // observed_at may be this far from now either way
inline constexpr std::int64_t kApprovalWindowSeconds = 300;    // longest approval validity

// A work request before it is sent: a JSON object of at most 65,536 compact bytes whose "op" is one of the seven
// operations and whose members are all allowed for it. Codes: MAIL_REQUEST_INVALID, MAIL_REQUEST_TOO_LARGE,
// MAIL_OPERATION_INVALID, MAIL_REQUEST_FIELD_INVALID.
norvi::Status validate_request(const norvi::Json& request);

// A signed envelope {canonical, body, signature} under `domain`, checked with the Base64 key text `key_b64`.
// Gives the parsed canonical value. Codes: MAIL_CANONICAL_REQUIRED, MAIL_CANONICAL_INVALID,
// MAIL_SIGNED_BODY_CHANGED, MAIL_PIN_INVALID, MAIL_SIGNATURE_INVALID.
norvi::Result<norvi::Json> verify_signed(const norvi::Json& envelope, std::string_view key_b64, std::string_view domain);

// The hub attestation of an orbit or work answer, and its freshness and binding to this device and challenge.
// Codes: MAIL_ATTESTATION_REQUIRED, MAIL_ATTESTATION_DIGEST_INVALID, the envelope codes above,
// MAIL_FRESHNESS_REQUIRED, MAIL_SCOPE_OR_FRESHNESS_INVALID.
norvi::Status verify_attestation(const norvi::Json& answer, std::string_view pin_b64, std::string_view device_id,
                                 std::string_view challenge, std::string_view domain, std::uint64_t now);

// An orbit answer. Gives the answer back unchanged (it is taken by value so that a caller can move it through).
// An "UNAVAILABLE" snapshot is accepted once attested, whatever its scope and messages.
norvi::Result<norvi::Json> verify_orbit(norvi::Json answer, std::string_view pin_b64, std::string_view device_id,
                                        std::string_view challenge, std::uint64_t now);

// A work answer against the request as sent and the scope of the orbit fetched for it. Gives the answer back.
norvi::Result<norvi::Json> verify_work(const norvi::Json& request, norvi::Json answer, std::string_view pin_b64,
                                       std::string_view device_id, std::string_view challenge,
                                       const norvi::Json& orbit_scope, std::uint64_t now);

// A plan (the answer's intent) against the fresh orbit it claims to come from: the planned message must still be
// there, unchanged, and its canonical text must be its own. Codes: MAIL_CURRENT_SOURCE_REQUIRED,
// MAIL_CURRENT_MESSAGE_REQUIRED, MAIL_FRESH_SOURCE_CHANGED, MAIL_MESSAGE_CANONICAL_REQUIRED,
// MAIL_MESSAGE_CANONICAL_INVALID, MAIL_MESSAGE_CHANGED.
norvi::Status verify_plan_source(const norvi::Json& intent, const norvi::Json& orbit);

}  // namespace tarve_client::mail_work
