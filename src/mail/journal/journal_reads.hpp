// The read side of the outgoing journal engine: the delivery status of one operation or of all, the saved drafts
// (the PREPARED operations, expired ones included: list, read, export as the owner's text or as the frozen
// message), and a custody re-check the Transmit requests run after the draft reads. Nothing here writes. Each
// guards itself with the request's owner authority ("OWNER_AUTHORITY_WITHDRAWN" before or after the read), not the
// live authority, so reading and exporting stay possible when the Gmail connection has changed. Every summary comes
// from operation_summary, so an operation whose send lost its final write is reported from the outcome memory.
// One record that fails verification makes every listing that meets it fail with its code.
//
// The authored-record export for the edition migration is journal_export.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail/journal/journal_engine.hpp"
#include "mail/journal/journal_export.hpp"

namespace gmail_outgoing::core {

// The largest exports: the owner's text of a saved draft, and its frozen message.
inline constexpr std::size_t kTextExportLimit = 65536;
inline constexpr std::size_t kEmlExportLimit = 33554432;

// "EXPORT_TOO_LARGE" when an export of `bytes` passes its form's limit.
Status check_export_size(std::size_t bytes, bool eml);

// Every operation in operation id order; with an account only those of its id, address and connected_at.
Result<std::vector<OperationSummary>> list_operations(const OutgoingJournal& journal,
                                                      const std::optional<types::AccountData>& account,
                                                      const RequestAuthority& authority);
Result<OperationSummary> operation_status(const OutgoingJournal& journal, const std::string& operation_id,
                                          const RequestAuthority& authority);
// The owner authority twice around the journal lock and its custody re-check.
Status recheck_custody(const OutgoingJournal& journal, const RequestAuthority& authority);
// The PREPARED operations in operation id order, with an account id only that account's.
Result<std::vector<PreparedOperation>> list_drafts(const OutgoingJournal& journal,
                                                   const std::optional<std::string>& account_id,
                                                   const RequestAuthority& authority);
Result<PreparedOperation> read_draft(const OutgoingJournal& journal, const std::string& operation_id,
                                     const RequestAuthority& authority);
// The draft's body (eml false, at most kTextExportLimit bytes) or its frozen message (eml true, at most
// kEmlExportLimit bytes); "EXPORT_TOO_LARGE" past the limit.
Result<std::string> export_draft(const OutgoingJournal& journal, const std::string& operation_id, bool eml,
                                 const RequestAuthority& authority);

}  // namespace gmail_outgoing::core
