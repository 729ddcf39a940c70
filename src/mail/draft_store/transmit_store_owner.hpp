// The draft store's owner binding and legacy import.
//
// Beside its document a draft store can carry ".legacy-principal-v1": a principal (the digest of a principal label),
// the owner id it accepts for the store, and the digests of one or two approved document contents. Callers that
// work with a principal label hold a document whose content is not approved and that still has drafts as legacy
// ("TRANSMIT_LEGACY_IMPORT_REQUIRED") until the owner approves it once; after that every owner-bound save approves
// its own new content. The owner-bound save publishes the record first, naming both the old and the new digest,
// and then the document, so at every moment the document in place is approved by the record in place.
//
// Every operation holds the store lock from start to return, guard calls included, and re-checks both files
// (bytes and stamps) before every decision that leads to a write and after every publish, so a change by anything
// that bypasses the lock is "TRANSMIT_STORAGE_CHANGED" or "TRANSMIT_STORAGE_CUSTODY".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/draft_store/transmit_store.hpp"

namespace transmit_store {

inline constexpr const char* kPrincipalSchema = "NORVI_LEGACY_PRINCIPAL_V1";
inline constexpr std::size_t kMaxLabelBytes = 512;

// Lower-case hex SHA-256 of "NORVI_LEGACY_PRINCIPAL_V1", one NUL byte and the label's bytes.
std::string legacy_principal_id(std::string_view label);

// Whether the record (absent: not approved) approves `document_digest` (none: any valid record approves).
Result<bool> check_legacy_principal(const std::optional<std::string>& record, std::string_view principal_id,
                                    const std::optional<std::string>& store_owner,
                                    const std::optional<std::string>& document_digest);
Result<bool> read_legacy_principal(const StoreLock& lock, std::string_view label,
                                   const std::optional<std::string>& store_owner,
                                   const std::optional<std::string>& document_digest);

// The bytes and stamps of the document and the principal record as last seen (each possibly absent).
struct Remembered {
  std::optional<std::string> document;
  std::optional<std::string> principal;
  std::optional<StoreEntryStamp> document_stamp;
  std::optional<StoreEntryStamp> principal_stamp;
};
Status check_stable(const StoreLock& lock, const Remembered& remembered);

struct Snapshot {
  std::optional<Json> document;
  std::optional<std::string> digest;
  bool approved = false;
};
Result<Snapshot> load_store(std::string_view folder, std::string_view label, const Guard& guard);

// Replaces the document or the principal record under a compare-and-swap on both files.
Status write_owned_file(const StoreLock& lock, std::string_view name, std::string_view bytes,
                        const std::optional<std::string>& remembered_document,
                        const std::optional<std::string>& remembered_principal, const Guard& guard);

Status approve_legacy_store(std::string_view folder, std::string_view label,
                            const std::optional<std::string>& expected, const Guard& guard);

// The check the mail transfer scan applies to a store it copies: with an expected principal id the record must
// approve the document (its "store_owner" vouches for the owner), without one the bound check against the owner.
// A refusal carries the file it comes from (`norvi::EntryAtFault` with the file's name and no kind), or, where the
// two files are each whole but disagree, no name and the kind kDisagreement.
inline constexpr const char* kDisagreement = "disagreement";
Result<Json> verify_store_for_transfer(std::string_view document, std::string_view expected_owner,
                                       const std::optional<std::string>& expected_principal,
                                       const std::optional<std::string>& principal_record);

}  // namespace transmit_store

namespace transmit_store_owner {

// The owner-bound save: the caller's document, bound to `owner_id`, replaces the one it read (`expected`), with
// the approval carried over to the new content.
norvi::Status bind_store_owner(std::string_view folder, std::string_view owner_id, const norvi::Json& document,
                               const std::optional<std::string>& expected, std::string_view label,
                               const transmit_store::Guard& guard);

}  // namespace transmit_store_owner
