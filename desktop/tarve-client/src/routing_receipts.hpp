// Routing receipts: their RFC 8785 canonical form, their self-digests, and the links between the receipts of
// one turn's send chain.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace tarve_client::routing_receipts {

using Code = std::optional<std::string>;

// Appends the RFC 8785 canonical form of `value` to `out`: members sorted by their keys as UTF-16 code units,
// integers of magnitude below 2^53 only, no white space. With `omit_receipt_sha256`, a top-level member
// "receipt_sha256" is left out. Codes: RC_JCS_DEPTH (deeper than 64), RC_JCS_UNSUPPORTED_NUMBER (a fractional
// number or a larger integer), RC_JCS_STRING (a string or key that is not valid UTF-8). Nothing is written
// after a failure.
Code jcs(const norvi::Json& value, std::string& out, bool omit_receipt_sha256, std::size_t depth);

// SHA-256 (64 lowercase hex digits) of the receipt's canonical form without its own receipt_sha256. On failure
// the status code is RC_RECEIPT_OBJECT_REQUIRED or a code of `jcs`.
norvi::Result<std::string> receipt_sha256(const norvi::Json& receipt);

// The receipt's receipt_sha256 must be the string receipt_sha256() gives; else RC_RECEIPT_HASH_MISMATCH.
Code check_receipt_hash(const norvi::Json& receipt);

// receipt_id -> receipt, for the receipts of one answer.
using ReceiptIndex = std::map<std::string, const norvi::Json*, std::less<>>;

// Follows the link member `link` of `receipt` to a receipt of type `required_type` that comes earlier in the
// journal. On failure the status code is "RC_RECEIPT_LINK_MISSING:<link>", "RC_RECEIPT_LINK_TYPE:<link>" or
// "RC_RECEIPT_LINK_ORDER:<link>".
norvi::Result<const norvi::Json*> resolve_link(const ReceiptIndex& index, const norvi::Json& receipt,
                                               std::string_view link, std::string_view required_type);

// Each named member of `receipt` must equal the one of `linked`; else "RC_RECEIPT_CHAIN_MISMATCH:<member>".
Code require_same_fields(const norvi::Json& receipt, const norvi::Json& linked,
                         const std::vector<std::string_view>& members);

}  // namespace tarve_client::routing_receipts
