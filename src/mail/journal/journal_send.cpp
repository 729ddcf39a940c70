// The send: one confirmed PREPARED record written SENDING, one delivery attempt through Gmail, and its outcome
// written SENT or UNKNOWN with a reason. Every path after SENDING is on disk leaves a record that tells the truth
// as far as the engine knows it, and the answer says whether the journal holds that outcome durably.
#include "gmail/gmail_accounts.hpp"
#include "mail/journal/journal_engine.hpp"

namespace gmail_outgoing::core {

namespace {

Status refuse_send(const char* code) { return Status::Error(code); }

DeliveryOutcome failed(DeliveryReason reason) { return DeliveryOutcome{std::nullopt, reason}; }

// The answer's "id" or "threadId" when it is an identifier (1 to 128 of A-Z, a-z, 0-9, "-", "_").
std::optional<std::string> identifier_member(const norvi::Json& answer, const char* key) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const std::string& value = it->get_ref<const std::string&>();
  if (!types::is_identifier(value)) return std::nullopt;
  return value;
}

// Step 7 of the send: what happened, decided under the journal lock.
void decide_outcome(const OutgoingJournal& journal, const JournalLock& lock, const RequestAuthority& authority,
                    DeliveryContext& delivery, Record& r) {
  r.state = DeliveryState::UNKNOWN;
  if (!gmail_delivery::live_authority_reason(authority).ok()) {
    r.reason = DeliveryReason::AUTHORITY_WITHDRAWN;
    return;
  }
  if (!check_engine_session(journal, lock).ok()) {
    r.reason = DeliveryReason::PERSISTENCE_UNCERTAIN;
    return;
  }
  const DeliveryOutcome outcome = deliver_frozen(delivery, r.frozen);
  if (!outcome.receipt) {
    r.reason = outcome.reason;
    return;
  }
  const bool reply = r.frozen.draft.kind == types::Kind::REPLY;
  if (reply && (!r.frozen.context || outcome.receipt->thread_id != r.frozen.context->thread_id)) {
    r.reason = DeliveryReason::INVALID_PROVIDER_RECEIPT;
    return;
  }
  r.state = DeliveryState::SENT;
  r.provider_message_id = outcome.receipt->message_id;
  r.provider_thread_id = outcome.receipt->thread_id;
}

}  // namespace

DeliveryOutcome deliver_frozen(DeliveryContext& d, FrozenData frozen) {
  // Any failure before the send ends the attempt with AUTHORITY_WITHDRAWN; Gmail has not been asked to send.
  const DeliveryOutcome withdrawn = failed(DeliveryReason::AUTHORITY_WITHDRAWN);
  if (!gmail_delivery::check_live_source(d.authority).ok()) return withdrawn;
  auto profile = d.transport.fetch_profile_address(d.access_token.view());
  if (!profile) return withdrawn;
  if (!gmail_delivery::check_live_source(d.authority).ok()) return withdrawn;
  auto address = gmail_oauth::normalize_email_address(*profile);
  if (!address || *address != d.authority.account_address()) return withdrawn;  // the account changed
  if (d.reply_context) {
    auto fresh = gmail_delivery::reply_context(d.authority, d.account, d.reply_context->provider_id,
                                               d.reply_context->source_revision, d.kind);
    if (!fresh || types::context_fingerprint(*fresh) != types::context_fingerprint(*d.reply_context)) {
      return withdrawn;  // the source changed
    }
  }
  if (!gmail_delivery::check_live_source(d.authority).ok()) return withdrawn;

  std::optional<std::string> thread;
  if (frozen.draft.kind == types::Kind::REPLY && frozen.context) thread = frozen.context->thread_id;
  auto answer = d.transport.send_raw_message(d.access_token.view(), frozen.mime, thread);
  if (!answer) return failed(DeliveryReason::TRANSPORT_AMBIGUOUS);
  auto id = identifier_member(*answer, "id");
  auto thread_id = identifier_member(*answer, "threadId");
  if (!id || !thread_id) return failed(DeliveryReason::INVALID_PROVIDER_RECEIPT);
  return DeliveryOutcome{Receipt{*id, *thread_id}, DeliveryReason::TRANSPORT_PANIC};
}

Result<OperationSummary> send_operation(const OutgoingJournal& journal, const Confirmation& confirmation,
                                        const ConfirmationBinding& binding, std::uint64_t now,
                                        const RequestAuthority& authority, DeliveryContext& delivery) {
  if (!gmail_delivery::check_live_source(authority).ok()) return refuse_send(gmail_delivery::kLiveAuthorityWithdrawn);
  if (!types::is_lower_hex(confirmation.operation_id, 32)) return refuse_send("INVALID_OPERATION_ID");
  auto lock = lock_operations(journal);  // held to the end, across the Gmail request
  if (!lock) return lock.status();
  const std::string name = record_file_name(confirmation.operation_id);
  auto stored = read_record(journal, *lock, name);
  if (!stored) return stored.status();
  if (Status s = check_confirmation(journal, stored->record, confirmation, binding, now); !s.ok()) return s;
  Record r = std::move(stored->record);
  r.state = DeliveryState::SENDING;
  auto sending_digest = write_record(journal, *lock, r, stored->digest, WriteMember::kToSending, &authority);
  if (!sending_digest) return sending_digest.status();

  // From here on the answer is always a summary.
  try {
    decide_outcome(journal, *lock, authority, delivery, r);
  } catch (...) {
    r.state = DeliveryState::UNKNOWN;
    r.provider_message_id.reset();
    r.provider_thread_id.reset();
    r.reason = DeliveryReason::TRANSPORT_PANIC;
  }
  if (write_record(journal, *lock, r, *sending_digest, WriteMember::kFinal, nullptr)) {
    OperationSummary summary = operation_summary(journal, r);
    summary.durable = true;
    return summary;
  }

  // The final write reported a failure: remember the uncertain outcome, then try to leave it on disk too, but only
  // over the SENDING bytes or over the final bytes (a write that landed although it reported a failure).
  const auto final_bytes = serialize_record(r);
  r.state = DeliveryState::UNKNOWN;
  r.reason = DeliveryReason::PERSISTENCE_UNCERTAIN;
  OperationSummary summary = operation_summary(journal, r);
  summary.state = r.state;
  summary.provider_message_id = r.provider_message_id;
  summary.provider_thread_id = r.provider_thread_id;
  summary.reason = r.reason;
  summary.durable = false;
  journal.remember(summary);
  auto file = journal::read_journal_file(*lock, name);
  if (file && file->has_value()) {
    const std::string& on_disk = (*file)->digest;
    const bool ours = on_disk == *sending_digest || (final_bytes && on_disk == journal::sha256_hex_of(*final_bytes));
    if (ours) summary.durable = write_record(journal, *lock, r, on_disk, WriteMember::kFallback, nullptr).ok();
  }
  journal.remember(summary);
  return summary;
}

}  // namespace gmail_outgoing::core
