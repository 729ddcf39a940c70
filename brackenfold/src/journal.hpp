// The lifecycle receipt journal "receipts.jsonl" and its head "receipt-head.json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/src/canonical_json.hpp"

namespace norvi_brackenfold {

struct Receipt {
  std::string schema;
  std::uint64_t sequence = 0;
  std::string previous_sha256;
  std::string receipt_sha256;
  std::string timestamp_ns;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::uint64_t instance = 0;
  std::string event;
  std::string state;
  std::vector<std::string> permissions;
  std::string health;
  bool removed = false;
};

struct Head {
  std::string schema;
  std::string catalogue_sha256;
  std::uint64_t sequence = 0;
  std::string receipt_sha256;
};

// The state of one registry operation: the identity's catalogue digest, every receipt in journal order, and the
// latest receipt of each module.
struct RegistryState {
  std::string catalogue_sha256;
  std::vector<Receipt> receipts;
  std::map<std::string, Receipt> latest;
};

inline constexpr const char* kReceiptSchema = "NORVI_MODULE_LIFECYCLE_RECEIPT_V1";
inline constexpr const char* kHeadSchema = "NORVI_MODULE_RECEIPT_HEAD_V1";

Result<Json> receipt_value(const Receipt& receipt);
// The receipt's 14 keys as read from JSON; JOURNAL_INVALID when a key is missing, extra or of the wrong type.
Result<Receipt> decode_receipt(const Json& value);
// SHA-256 of the canonical receipt object without its "receipt_sha256" member.
Result<std::string> receipt_digest(const Receipt& receipt);
// The event rules against the module's latest receipt (or none). JOURNAL_INVALID on a refusal.
Error check_receipt(const Receipt* previous, const Receipt& receipt);
bool transition_allowed(std::string_view from, std::string_view to);

Json head_value(const Head& head);
// Parses "receipt-head.json": strict, canonical byte for byte, exactly the four keys. JOURNAL_INVALID.
Result<Head> parse_head(std::string_view bytes);

// The journal's bytes verified line by line: canonical receipts continuing the sequence and the hash chain, with
// correct digests, each passing `check_receipt`. A final fragment without a line feed is reported in
// `torn_tail_bytes` (its bytes are not verified) for the caller to decide on; everything else is JOURNAL_INVALID.
struct JournalContents {
  std::vector<Receipt> receipts;
  std::map<std::string, Receipt> latest;
  std::uint64_t complete_bytes = 0;   // bytes up to and including the last line feed
  std::uint64_t torn_tail_bytes = 0;  // bytes after it
};
Result<JournalContents> verify_journal_bytes(std::string_view bytes);

// The same check made while the journal is read piece by piece: complete lines go in as they arrive (each read and
// digested on its own, a large batch on a few threads), and `finish` checks what links them (sequence, hash chain,
// event rules). A journal read this way never needs a buffer of its whole size.
class JournalVerifier {
 public:
  // `expected_bytes`: about how large the journal is, to make room for its receipts once.
  explicit JournalVerifier(std::uint64_t expected_bytes = 0);
  // Lines each ending in a line feed. False once a line is not a valid receipt; the verifier is then spent.
  bool add_lines(std::string_view lines);
  // `torn_tail_bytes`: what followed the last line feed (not verified). JOURNAL_INVALID on any refusal.
  Result<JournalContents> finish(std::uint64_t torn_tail_bytes);

 private:
  JournalContents out_;
  bool ok_ = true;
};

// The head rules against the loaded receipts: schema, the identity's catalogue digest, a sequence not beyond the
// journal, and the digest of the receipt at that sequence (64 "0" at sequence 0). JOURNAL_INVALID.
Error check_head(const Head& head, const std::string& identity_catalogue_sha256, const std::vector<Receipt>& receipts);

}  // namespace norvi_brackenfold
