// The outgoing journal engine (`gmail_outgoing::core`): every operation on the folder "outgoing-v1".
//
// It opens the journal once per process (`open_journal`: the owner binding, a fresh session id and confirmation
// key, every record left SENDING turned into UNKNOWN/INTERRUPTED, every terminal record re-committed, the session
// file replaced), takes the journal lock for each call and proves this run still owns the journal
// (`lock_operations`), prepares an operation (the frozen message written PREPARED; a preview and a confirmation
// token answered), checks the owner's confirmation, sends crash-safely through Gmail, and abandons. The reads and
// exports are journal_reads.hpp.
//
// Its promises: Gmail is asked to send an operation at most once (the record is SENDING on disk before the call,
// and only a PREPARED record of this run's session, confirmed by a token made with this run's key, can become
// SENDING); after any crash the journal tells which operations may have gone out (SENDING becomes
// UNKNOWN/INTERRUPTED at the next open); a record that fails `verify_record` is never used or changed; nothing is
// ever deleted (when 1024 records exist, prepare first moves the oldest SENT and ABANDONED ones into the sibling
// folder "outgoing-archive-v1", bytes unchanged, so the owner can go on sending).
//
// Every operation is synchronous on the caller's thread and answers its result or one bare code; codes of the
// toolkit, the record checks, the builder and the request authority pass through unless a step says otherwise.
// The journal lock is held for the whole of each operation, a send's Gmail request included, so a concurrent
// operation answers "JOURNAL_BUSY" after about half a second. The open journal is shared read-only after opening
// except its outcome memory (its own mutex). The confirmation key never leaves memory and is zeroed when the
// journal is dropped; tokens are compared in constant time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_transport.hpp"
#include "gmail/request_context.hpp"
#include "mail/toolkit/journal.hpp"
#include "mail/journal/journal_record.hpp"
#include "mail/journal/request_authority.hpp"
#include "platform/crypto.hpp"

namespace gmail_outgoing::core {

// The state of one operation as requests report it. The Transmit replies write the first six under their names
// (summary_json); account, kind and created_at are for the caller's own checks.
struct OperationSummary {
  std::string operation_id;
  DeliveryState state = DeliveryState::PREPARED;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> provider_thread_id;
  std::optional<DeliveryReason> reason;
  bool durable = true;  // the reported outcome is the one the journal holds on disk
  types::AccountData account;
  types::Kind kind = types::Kind::COMPOSE;
  std::uint64_t created_at = 0;
  // Who the message is for and what it is about, from the frozen preview: what tells one operation from another.
  std::vector<std::string> to;
  std::string subject;
  bool operator==(const OperationSummary&) const = default;
};

// {"operation_id","state","provider_message_id","provider_thread_id","reason","durable"}.
norvi::Json summary_json(const OperationSummary& summary);

}  // namespace gmail_outgoing::core

namespace gmail_outgoing {

// The journal opened for this run: one per process, shared by every request for the life of the process (held by
// shared_ptr; it never moves, since the locks taken on its root refer to it).
class OutgoingJournal {
 public:
  OutgoingJournal(journal::PrivateRoot root, std::string owner_binding, std::string session_id,
                  norvi::crypto::SecretBytes confirmation_key);
  OutgoingJournal(const OutgoingJournal&) = delete;
  OutgoingJournal& operator=(const OutgoingJournal&) = delete;

  const journal::PrivateRoot& root() const { return root_; }
  const std::string& owner_binding() const { return owner_binding_; }
  const std::string& session_id() const { return session_id_; }
  // HMAC-SHA-256 under the confirmation key.
  norvi::crypto::Sha256 confirmation_mac(std::string_view message) const;

  // The outcome memory: the summary a send could not make durable, for as long as the journal is open.
  std::optional<core::OperationSummary> remembered(const std::string& operation_id) const;
  void remember(const core::OperationSummary& summary) const;

  // The record a prepare has just written and proved, with the bytes written: the next read of the journal takes
  // it, and when that read finds exactly those bytes under that name it answers this record instead of parsing and
  // verifying the same bytes a second time. Any other read just drops it.
  struct Written {
    std::string name;
    std::string bytes;
    core::Record record;
  };
  void keep_written(Written written) const;
  // What is kept, taken out (nothing is kept afterwards).
  std::optional<Written> take_written() const;

 private:
  journal::PrivateRoot root_;
  std::string owner_binding_;
  std::string session_id_;
  norvi::crypto::SecretBytes confirmation_key_;
  mutable std::mutex outcomes_mutex_;
  mutable std::map<std::string, core::OperationSummary> outcomes_;
  mutable std::mutex written_mutex_;
  mutable std::optional<Written> written_;
};

}  // namespace gmail_outgoing

namespace gmail_outgoing::core {

using gmail_delivery::RequestAuthority;
using gmail_outgoing::OutgoingJournal;
using journal::JournalLock;

inline constexpr char kOutgoingFolder[] = "outgoing-v1";
inline constexpr char kArchiveFolder[] = "outgoing-archive-v1";
inline constexpr char kOwnerFile[] = ".outgoing-owner-v1";
inline constexpr char kSessionFile[] = ".outgoing-session-v1";
inline constexpr std::size_t kMaxOwnerCharacters = 512;
inline constexpr std::size_t kRecordLimit = 1024;
// What an archive pass leaves in the journal at most.
inline constexpr std::size_t kRecordsAfterArchive = 768;

// What a confirmation is bound to.
struct ConfirmationBinding {
  types::AccountData account;
  std::string scope;  // stored as the record's window
  std::optional<types::ContextData> context;
};

struct Confirmation {
  std::string operation_id;
  std::string preview_sha256;
  std::string confirm_token;
};

// The answer of prepare.
struct PreparedSend {
  std::string operation_id;
  std::string preview_sha256;
  types::Preview preview;
  std::string confirm_token;
  std::uint64_t expires_at = 0;
};

// The reply context of a saved draft as the saved-draft views show it.
struct PreparedSource {
  std::string provider_message_id;
  std::string thread_id;
  std::string source_revision;
  std::string sender;
  std::string reply_to;
  std::string subject;
};

// A PREPARED record as the saved-draft views show it.
struct PreparedOperation {
  std::string operation_id;
  types::AccountData account;
  types::DraftInput authored;
  types::Preview preview;
  std::optional<PreparedSource> source;
  std::string preview_sha256;
  std::uint64_t expires_at = 0;
  bool requires_fresh_review = true;
};

// What send needs from the caller for the attempt.
struct DeliveryContext {
  const RequestAuthority& authority;
  gmail_oauth::GmailTransport& transport;
  norvi::crypto::SecretBytes access_token;        // the sending account's
  std::optional<types::ContextData> reply_context;  // the context the caller read for this confirmation
  types::AccountData account;
  types::Kind kind = types::Kind::COMPOSE;
};

// A record as read, with the digest of its bytes (the expectation of the next write).
struct StoredRecord {
  Record record;
  std::string digest;
};

// The seven members of the record write: they differ in their commit guard and in whether the target must be
// absent.
enum class WriteMember {
  kCreate,       // prepare: the new PREPARED record (absent; live authority)
  kToSending,    // send: PREPARED to SENDING (live authority)
  kInterrupted,  // open: SENDING to UNKNOWN/INTERRUPTED (no guard)
  kRecommit,     // open: a terminal record rewritten unchanged (no guard)
  kFinal,        // send: the outcome (no guard)
  kFallback,     // send: UNKNOWN/PERSISTENCE_UNCERTAIN after a failed final write (no guard)
  kAbandon,      // abandon: PREPARED to ABANDONED (owner authority)
};

using OpenJournal = std::shared_ptr<OutgoingJournal>;

// ---- Opening ----

// The open of "outgoing-v1" at `path` for this run.
Result<OpenJournal> open_journal(const std::string& path, const std::string& owner_text);
// "NORVI_OUTGOING_OWNER_V1|" + owner text, as 64 lower-case hex digits.
std::string owner_binding_of(std::string_view owner_text);

// ---- The steps every operation shares ----

// The journal lock, then check_engine_session (the lock is released on its failure).
Result<JournalLock> lock_operations(const OutgoingJournal& journal);
// The lock still ours, the owner file still this binding and the session file still this run's
// ("ENGINE_SESSION_REPLACED" when another run opened the journal since).
Status check_engine_session(const OutgoingJournal& journal, const JournalLock& lock);
// "OPERATION_NOT_FOUND", "JOURNAL_RECORD_INVALID", or verify_record's code.
Result<StoredRecord> read_record(const OutgoingJournal& journal, const JournalLock& lock, std::string_view name);
// Verifies, serialises and commits the record by compare-and-swap against `expected`; answers the digest of the
// bytes written. `authority` is required by the guarded members (kCreate, kToSending, kAbandon).
Result<std::string> write_record(const OutgoingJournal& journal, const JournalLock& lock, const Record& record,
                                 const journal::ExpectedDigest& expected, WriteMember member,
                                 const RequestAuthority* authority);
// The member kCreate of write_record, answering the bytes written (committed and read back equal) rather than
// their digest, which nobody reads before the record is next read.
Result<std::string> create_record(const OutgoingJournal& journal, const JournalLock& lock, const Record& record,
                                  const RequestAuthority& authority);
// The confirmation token of a record: HMAC-SHA-256 under the journal's key of
// ["NORVI_OUTGOING_CONFIRM_V1",owner,session,nonce,window,expires_at,operation_id,preview_sha256].
Result<std::string> compute_confirmation(const OutgoingJournal& journal, const Record& record);
Status check_confirmation(const OutgoingJournal& journal, const Record& record, const Confirmation& confirmation,
                          const ConfirmationBinding& binding, std::uint64_t now);
// The summary every report uses: the outcome memory's entry when there is one, else the record's own.
OperationSummary operation_summary(const OutgoingJournal& journal, const Record& record);
// A PREPARED record as the saved-draft views show it.
PreparedOperation prepared_operation_of(const Record& record);

// ---- Operations ----

Result<PreparedSend> prepare_operation(const OutgoingJournal& journal, const types::AccountData& account,
                                       const std::optional<types::ContextData>& context, types::DraftInput draft,
                                       std::vector<types::BlobData> blobs, const mime::AttachmentBudget& budget,
                                       const std::string& scope, std::uint64_t now, std::uint64_t expiry_seconds,
                                       const RequestAuthority& authority);
// Run before anything is shown: the operation is durable and confirmable; answers its token.
Result<std::string> verify_prepared(const OutgoingJournal& journal, const PreparedSend& prepared,
                                    const ConfirmationBinding& binding, std::uint64_t now,
                                    const RequestAuthority& authority);
Result<PreparedOperation> read_prepared_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                                  const types::AccountData& account,
                                                  const RequestAuthority& authority);
// The stored blobs rebuilt for `account` (for a resumed prepare, which creates a new operation).
Result<std::vector<types::BlobData>> resume_prepared_operation(const OutgoingJournal& journal,
                                                               const std::string& operation_id,
                                                               const types::AccountData& account,
                                                               const RequestAuthority& authority);
// Checks the owner's confirmation; writes nothing.
Result<Confirmation> confirm_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                       const std::string& preview_sha256, const std::string& confirm_token,
                                       const ConfirmationBinding& binding, std::uint64_t now,
                                       const RequestAuthority& authority);
// Steps before SENDING is written may fail with a code and change nothing; from then on the answer is always a
// summary that tells the truth as far as the engine knows it.
Result<OperationSummary> send_operation(const OutgoingJournal& journal, const Confirmation& confirmation,
                                        const ConfirmationBinding& binding, std::uint64_t now,
                                        const RequestAuthority& authority, DeliveryContext& delivery);

struct Receipt {
  std::string message_id;
  std::string thread_id;
};
struct DeliveryOutcome {
  std::optional<Receipt> receipt;        // set when Gmail answered with two identifiers
  DeliveryReason reason = DeliveryReason::TRANSPORT_PANIC;  // otherwise why not
};
// The only step that talks to Gmail: the authority, profile address and reply source re-checked, then one send.
DeliveryOutcome deliver_frozen(DeliveryContext& delivery, FrozenData frozen);

Result<OperationSummary> abandon_operation(const OutgoingJournal& journal, const std::string& operation_id,
                                           const types::AccountData& account, const RequestAuthority& authority);

// ---- The archive of settled records ----

// When the listing holds kRecordLimit records: the oldest SENT and ABANDONED ones (by created_at, then name) move
// by rename into "outgoing-archive-v1" beside the journal (0700, created with a folder sync) until at most
// kRecordsAfterArchive remain; both folders are synced. PREPARED, SENDING and UNKNOWN records never move. Answers
// the new listing. "JOURNAL_ARCHIVE_CUSTODY" when the archive folder cannot be used.
Result<std::vector<std::string>> archive_settled_records(const OutgoingJournal& journal, const JournalLock& lock,
                                                         std::vector<std::string> names);

}  // namespace gmail_outgoing::core
