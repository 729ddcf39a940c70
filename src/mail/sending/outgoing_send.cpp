/*
 * Prepares and confirms the sending of a message, as two separate requests that meet in the
 * outgoing journal. Both first pass open_send_context, which opens the journal, ties its files
 * into the live source check and derives the account and window digest. Preparing gathers source,
 * attachments and reply context, writes a PREPARED record and returns a preview with a confirm
 * token. Confirming reads that record back, rebuilds the same binding from present state, has the
 * owner's token checked against it and only then obtains an access token and sends.
 */
#include "mail/sending/outgoing_send.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "mail/journal/message_builder.hpp"
#include "mail/sending/outgoing_blobs.hpp"
#include "mail/sending/outgoing_source.hpp"
#include "mail/journal/outgoing_storage.hpp"
#include "platform/crypto.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Result;
using norvi::Status;
namespace core = gmail_outgoing::core;
namespace types = gmail_outgoing::types;

namespace {

// What both actions hold once their first steps passed.
struct SendContext {
  // Passed by reference into the journal calls of both actions; the shared pointer keeps the
  // journal open until the request ends.
  std::shared_ptr<gmail_outgoing::OutgoingJournal> journal;
  types::AccountData account;
  // Computed once at opening, so that all steps of one request use the same value.
  std::string window_digest;
};

// A provider message id and revision a reply or forward is built from.
struct SourceRef {
  // The provider's own id, not the local "mail-" id the page uses; indexed_source translates
  // between the two.
  std::string provider_message_id;
  std::string source_revision;
};

// Runs once per context and before either action. Any failure ends the request before an operation
// is read or written.
Result<SendContext> open_send_context(OutgoingSourceContext& context) {
  // Numbered below: the steps of opening a send.
  gmail_oauth::GmailSetup& setup = context.setup();
  // 1-4. The owner around the journal's one opening.
  if (Status s = check_owner_authority(context.request()); !s.ok()) return s;
  auto opening = gmail_outgoing::outgoing_journal(setup);
  // Asked before the result of the opening is looked at, so a lost owner is reported ahead of a
  // journal error.
  if (Status s = check_owner_authority(context.request()); !s.ok()) return s;
  if (!opening) return opening.status();
  // 5-6. The journal's fixed files, recorded once in the context.
  const std::string folder = setup.folder() + "/" + core::kOutgoingFolder + "/";
  std::vector<gmail_oauth::SetupFileReading> readings;
  for (const auto& [name, limit] : {std::pair<const char*, std::size_t>{core::kOwnerFile, 64},
                                    {core::kSessionFile, 32}, {".outgoing.lock", 0}}) {
    // Reads each file under its own size limit and keeps the reading, against which
    // check_live_source later compares the file. One unreadable file fails the whole opening.
    auto read = gmail_oauth::read_setup_file(folder + name, limit);
    if (!read) return read.status();
    readings.push_back(std::move(read->reading));
  }
  // False means this context already holds readings, so a second opening with the same context is
  // refused.
  if (!context.record_readings(std::move(readings))) return Status::Error(kJournalHeld);
  // 7. The source still live, with the files now part of it.
  if (Status s = check_live_source(context); !s.ok()) return s;
  // 8-9. The sender and the window the operation is bound to.
  const gmail_oauth::Account& saved = context.account();
  auto account = types::new_native_account(saved.id, saved.address, saved.connected_at, context.scope_digest());
  if (!account) return journal_text(account.status());
  return SendContext{std::move(*opening), std::move(*account), window_digest(context)};
}

// Takes the source from the stored record, so a resumed or confirmed operation keeps the message
// it was prepared for. Empty when the record has no source.
std::optional<SourceRef> frozen_source_ref(const core::PreparedOperation& operation) {
  if (!operation.source) return std::nullopt;
  return SourceRef{operation.source->provider_message_id, operation.source->source_revision};
}

// The source named by the page: an entry of the message index of this account, revision and generation.
Result<SourceRef> indexed_source(OutgoingSourceContext& context, const Json& source) {
  // The setup lock is held just for the lookup and is released on return, before the caller goes
  // on to steps that may wait. The returned strings are copies, so they outlive the lock.
  auto guard = gmail_oauth::lock_setup(context.setup());
  if (!guard) return guard.status();
  auto& index = (**guard).message_index;
  auto entry = index.find(source["id"].get_ref<const std::string&>());
  if (entry == index.end()) return Status::Error(kOutgoingSourceUnavailable);
  const gmail_oauth::MessageRef& ref = entry->second;
  // An id that is not indexed is "unavailable"; one that is indexed under another account,
  // revision or generation is "changed". The generation test rejects an entry left over from an
  // earlier state of the setup.
  if (ref.account_id != context.account().id ||
      ref.source_revision != source["source_revision"].get_ref<const std::string&>() ||
      ref.generation != (**guard).generation) {
    return Status::Error(kOutgoingSourceChanged);
  }
  return SourceRef{ref.provider_message_id, ref.source_revision};
}

// The draft's attachments: those the resumed operation already holds, the others from the blob store.
Result<std::vector<types::BlobData>> draft_blobs(OutgoingSourceContext& context, const SendContext& send,
                                                 const types::DraftInput& draft,
                                                 const std::vector<types::BlobData>& known) {
  gmail_oauth::GmailSetup& setup = context.setup();
  // Held until return, so the store cannot change between finding a blob and copying it.
  auto store = setup.outgoing_lock().lock();
  if (store.poisoned()) return Status::Error(kOutgoingBusy);
  std::vector<types::BlobData> blobs;
  for (const std::string& id : draft.blob_ids) {
    // With draft ids A and B and a resumed operation that holds A, A is copied from the operation
    // and B must be in the store. A's store entry may be gone by then. A known attachment the
    // draft no longer names is left out, and the result follows the draft's order.
    auto same = std::find_if(known.begin(), known.end(), [&](const types::BlobData& b) { return b.id == id; });
    if (same != known.end()) {
      blobs.push_back(*same);
      continue;
    }
    auto held = store->blobs.find(id);
    if (held == store->blobs.end()) return Status::Error(kBlobUnavailable);
    const gmail_oauth::OutgoingBlob& blob = held->second;
    // A stored blob counts only for the account, binding and window it was added under, and up to
    // the age limit; an age equal to the limit still passes.
    if (blob.account_id != context.account().id || blob.binding_digest != context.binding_digest() ||
        blob.window != context.request().window || blob_age_seconds(setup, blob.created) > kBlobMaxAgeSeconds) {
      return Status::Error(kBlobChanged);
    }
    auto made = gmail_outgoing::new_blob_data(send.account, id, blob.filename, blob.mime_type, blob.bytes, blob.sha256);
    if (!made) return journal_text(made.status());
    blobs.push_back(std::move(*made));
  }
  return blobs;
}

// The check holds the context by reference, so it must not be kept beyond the request.
gmail_oauth::CallerCheck send_live_step(const OutgoingSourceContext& context) {
  return [&context] { return check_live_source(context); };
}

// Expects a request that passed decode_request, since it takes strings from the fields without
// testing their type. Everything up to step 6 can fail without a new record being written.
Result<Json> prepare_send(const Json& request, OutgoingSourceContext& context, const SendContext& send) {
  // Numbered below: the prepare steps of a send.
  const SourceAuthority authority(context);
  // 1. The draft as its record.
  auto draft = types::read_draft(request["draft"]);
  if (!draft) return request_held();
  // 2. The source and the attachments already known.
  std::optional<SourceRef> source;
  std::vector<types::BlobData> known;
  if (request.contains("resume_operation_id")) {
    const std::string& resumed = request["resume_operation_id"].get_ref<const std::string&>();
    auto operation = core::read_prepared_operation(*send.journal, resumed, send.account, authority);
    if (!operation) return journal_text(operation.status());
    // A resumed operation may get new text, recipients or attachments but not another kind: a
    // COMPOSE cannot turn into a REPLY, which would need a source the record lacks.
    if (operation->authored.kind != draft->kind) return Status::Error(kKindChanged);
    auto blobs = core::resume_prepared_operation(*send.journal, resumed, send.account, authority);
    if (!blobs) return journal_text(blobs.status());
    known = std::move(*blobs);
    // The page cannot name another source here, because decode_request refuses "source" together
    // with "resume_operation_id".
    source = frozen_source_ref(*operation);
  } else if (request.contains("source")) {
    auto indexed = indexed_source(context, request["source"]);
    if (!indexed) return indexed.status();
    source = std::move(*indexed);
  }
  // 3. The attachments.
  auto blobs = draft_blobs(context, send, *draft, known);
  if (!blobs) return blobs.status();
  // 4-5. The source, then the credential and address, proven before anything is written.
  if (Status s = check_live_source(context); !s.ok()) return s;
  // The callback ignores the token: this call is made to learn whether access can be had at all,
  // so that a dead credential shows now and not after the owner has confirmed.
  auto access = gmail_oauth::with_account_access(context.setup(), context.account().id, send_live_step(context),
                                                 [](std::string_view) { return Status::Ok(); });
  if (!access) return access.status();
  // 6. The reply context, read afresh.
  std::optional<types::ContextData> reply;
  if (source) {
    // The last argument is true for a reply and false for a forward.
    auto made = reply_context(context, send.account, source->provider_message_id, source->source_revision,
                              draft->kind == types::Kind::REPLY);
    if (!made) return made.status();
    reply = std::move(*made);
  }
  // 7-8. The PREPARED record, then its token read back.
  const std::uint64_t now = context.setup().unix_now();
  // Draft and attachments are moved into the call and must not be used below it; what the reply
  // needs comes from the prepared record.
  auto prepared = core::prepare_operation(*send.journal, send.account, reply, std::move(*draft), std::move(*blobs),
                                          gmail_outgoing::mime::kPrepareBudget, send.window_digest, now,
                                          kConfirmLifetime, authority);
  if (!prepared) return journal_text(prepared.status());
  // The three things a confirmation is tied to. confirm_send builds the same binding anew, so each
  // part has to be derived the same way in both places.
  const core::ConfirmationBinding binding{send.account, send.window_digest, reply};
  auto token = core::verify_prepared(*send.journal, *prepared, binding, context.setup().unix_now(), authority);
  if (!token) return journal_text(token.status());
  // 9. The reply.
  Json out = outgoing_reply_base(request["action"]);
  out["account_id"] = context.account().id;
  out["generation"] = context.scope_digest();
  out["operation_id"] = prepared->operation_id;
  out["preview_sha256"] = prepared->preview_sha256;
  out["expires_at"] = prepared->expires_at;
  out["preview"] = types::serialize_preview(prepared->preview);
  out["confirm_token"] = *token;
  out["requires_confirmation"] = true;
  return out;
}

// Takes no draft from the page: what is sent comes from the prepared record, and the page supplies
// just its id, preview hash and token.
Result<Json> confirm_send(const Json& request, OutgoingSourceContext& context, const SendContext& send) {
  // Numbered below: the confirm steps of a send.
  const SourceAuthority authority(context);
  const std::string& operation_id = request["operation_id"].get_ref<const std::string&>();
  // 1. The prepared operation of this account.
  auto operation = core::read_prepared_operation(*send.journal, operation_id, send.account, authority);
  if (!operation) return journal_text(operation.status());
  // 2. A fresh reply context for a reply or forward.
  std::optional<types::ContextData> reply;
  if (auto source = frozen_source_ref(*operation)) {
    // Fetched again instead of reusing the prepared one, so that the binding below reflects the
    // source message as it is now.
    auto made = reply_context(context, send.account, source->provider_message_id, source->source_revision,
                              operation->authored.kind == types::Kind::REPLY);
    if (!made) return made.status();
    reply = std::move(*made);
  }
  // 3-4. The owner's confirmation against the binding; nothing is written.
  const core::ConfirmationBinding binding{send.account, send.window_digest, reply};
  // Comes before the credential step, so a wrong hash or token ends the request without an access
  // token being fetched.
  auto confirmation = core::confirm_operation(*send.journal, operation_id,
                                              request["preview_sha256"].get_ref<const std::string&>(),
                                              request["confirm_token"].get_ref<const std::string&>(), binding,
                                              context.setup().unix_now(), authority);
  if (!confirmation) return journal_text(confirmation.status());
  // 5. A fresh access token, copied straight into a zeroing buffer.
  norvi::crypto::SecretBytes access_token;
  auto access = gmail_oauth::with_account_access(context.setup(), context.account().id, send_live_step(context),
                                                 [&access_token](std::string_view token) {
                                                   // The view is copied inside the callback because the
                                                   // token it shows belongs to the caller and need not
                                                   // outlast the call.
                                                   access_token = norvi::crypto::SecretBytes(token);
                                                   return Status::Ok();
                                                 });
  if (!access) return access.status();
  // 6. The send.
  core::DeliveryContext delivery{authority, *context.setup().transport(), std::move(access_token), reply,
                                 send.account, operation->authored.kind};
  // The token now belongs to the delivery; clearing the moved-from buffer makes sure no second
  // copy stays behind during the send.
  access_token.clear();
  auto summary = core::send_operation(*send.journal, *confirmation, binding, context.setup().unix_now(), authority,
                                      delivery);
  // Done before the result is tested, so the token is wiped after a failed send too.
  delivery.access_token.clear();
  if (!summary) return journal_text(summary.status());
  // 7. The receipt.
  Json out = outgoing_reply_base(request["action"]);
  out["account_id"] = context.account().id;
  out["receipt"] = operation_summary_json(*summary);
  // Set whatever the summary says, so the page never offers to send the same operation again from
  // this receipt.
  out["retry_available"] = false;
  return out;
}

}  // namespace

Json operation_summary_json(const core::OperationSummary& summary) { return core::summary_json(summary); }

// Covers both the window and the account binding: if either differs between prepare and confirm,
// the digest differs and the binding no longer matches. Changing the text or order hashed here
// would invalidate operations already prepared.
std::string window_digest(const OutgoingSourceContext& context) {
  return norvi::crypto::sha256_hex("NORVI_OUTGOING_WINDOW_V1|" + context.request().window + "|" +
                                   context.binding_digest());
}

// Anything other than outgoing_prepare is treated as a confirm, so the caller must route just
// these two actions here, after decode_request has accepted them.
Result<Json> handle_send_request(const Json& request, OutgoingSourceContext& context) {
  auto send = open_send_context(context);
  if (!send) return send.status();
  if (request["action"] == "outgoing_prepare") return prepare_send(request, context, *send);
  return confirm_send(request, context, *send);
}

}  // namespace gmail_delivery
