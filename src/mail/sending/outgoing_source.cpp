/*
 * Turns a request into a live sending context and supplies the journal's callbacks on it.
 * resolve_account reads registration and accounts under one setup lock, derives the scope and
 * binding digests from that reading, and proves the result live after the lock is gone. Later
 * calls take that context by reference: reply_context rereads the source message and copies what
 * it needs into a journal record. SourceAuthority forwards the journal's questions to these
 * functions, while OwnerAuthority answers from the owner check alone. Refusals are passed on as
 * they come, except record codes, which journal_text prefixes.
 */
#include "mail/sending/outgoing_source.hpp"

#include <utility>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/local_gmail_binding.hpp"
#include "mail/reading/local_message.hpp"
#include "platform/text.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Result;
using norvi::Status;
namespace types = gmail_outgoing::types;

// Only a prefix at position 0 counts as the page's own form. JOURNAL_CAS_CONFLICT becomes
// TRANSMIT_OUTGOING_JOURNAL_CAS_CONFLICT, while TRANSMIT_SOURCE_CHANGED passes unchanged, so a
// second pass through here adds nothing.
Status journal_text(const Status& bare) {
  // A text that is already the page's (an owner code the journal passed through) keeps its form.
  // The file or folder a refusal is about stays named, for the page to tell with what mends it, and so does the kind
  // of entry it is (a stray in the journal's folder, say).
  const std::string code = bare.code().rfind("TRANSMIT_", 0) == 0 ? bare.code() : kOutgoingPrefix + bare.code();
  Status told = Status::Error(code).about(bare.about());
  return bare.entry() ? told.with_entry(*bare.entry()) : told;
}

// A missing or non-string id gives nothing, just as an unknown one does; resolve_account answers
// all three with kAccountUnavailable. The list is taken by value so that the match can be moved
// out of it.
std::optional<gmail_oauth::Account> find_request_account(std::vector<gmail_oauth::Account> accounts,
                                                         const Json& request) {
  auto id = request.find("account_id");
  if (id == request.end() || !id->is_string()) return std::nullopt;
  return gmail_oauth::take_account_by_id(std::move(accounts), id->get_ref<const std::string&>());
}

Result<std::shared_ptr<OutgoingSourceContext>> resolve_account(const std::shared_ptr<gmail_oauth::GmailSetup>& setup,
                                                               const Json& request,
                                                               const TransmitRequestContext& context) {
  // Numbered below: the steps of resolving the sending account.
  // 1. The owner.
  if (Status s = check_owner_authority(context); !s.ok()) return s;
  // Declared outside the locked block because the context is built from them after the guard is
  // released.
  std::string scope, binding;
  gmail_oauth::Account account;
  {
    // 2-9. The configuration, all under the setup lock.
    auto guard = gmail_oauth::lock_setup(*setup);
    if (!guard) return guard.status();
    auto contents = gmail_oauth::read_setup_file(setup->folder() + "/" + gmail_oauth::kRegistrationFileName,
                                                 gmail_oauth::kRegistrationLimit);
    if (!contents) return contents.status();
    norvi::StrictOptions strict;
    strict.refuse_bom = true;
    auto value = norvi::parse_strict(contents->bytes.view(), strict);
    if (!value) return request_held();
    auto registration = gmail_oauth::parse_registration(*value);
    // Scrubbed before the parse result is looked at, so a refused registration is wiped from the
    // JSON tree as well.
    gmail_oauth::scrub_json(*value);
    if (!registration) return registration.status();
    auto accounts = gmail_oauth::load_accounts(setup->folder(), *registration);
    if (!accounts) return accounts.status();
    // The scope takes in the client fingerprint, the accounts digest and the setup generation, all
    // read under the same lock, so it describes one state of the configuration.
    scope = gmail_oauth::scope_digest_of(gmail_oauth::client_fingerprint(*registration), accounts->digest,
                                         (**guard).generation);
    auto generation = request.find("generation");
    // A request without a generation is accepted. One that is present must be a string equal to
    // the scope just computed; a number or null is refused like an outdated digest.
    if (generation != request.end() && (!generation->is_string() || *generation != scope)) {
      return Status::Error(kSourceChanged);
    }
    // This empties the loaded account list, so nothing below may read it; the accounts digest has
    // already gone into the scope.
    auto found = find_request_account(std::move(accounts->document.accounts), request);
    if (!found) return Status::Error(kAccountUnavailable);
    account = std::move(*found);
    binding = gmail_oauth::binding_digest_of(scope, contents->reading);
  }
  // 10. The context, proven live once.
  auto made = std::make_shared<OutgoingSourceContext>(std::move(binding), std::move(scope), std::move(account), setup,
                                                      context);
  // Runs with the setup lock released, so the configuration may have changed since it was read;
  // the context leaves this function only if the check passes.
  if (Status s = check_live_source(*made); !s.ok()) return s;
  return made;
}

namespace {

// Non-empty pieces between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  // The step is the decoded length, so multi-byte white space is skipped whole. "<a@x>", two
  // spaces and "<b@y>" give two pieces: the second space finds the current piece empty and adds
  // none.
  for (std::size_t i = 0; i < text.size();) {
    const norvi::text::CodePoint cp = norvi::text::decode_at(text, i);
    // A byte that does not decode has length 0; counting it as 1 keeps the loop moving and keeps
    // the byte in its piece.
    const std::size_t length = cp.length == 0 ? 1 : cp.length;
    if (cp.length != 0 && norvi::text::is_white_space(cp.value)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(i, length));
    }
    i += length;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// The pointer refers into the message and is good only while that JSON lives unchanged. Null
// stands for both a missing member and one of another type, and the caller decides whether that is
// an error.
const std::string* string_member(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Result<types::ContextData> reply_context(const OutgoingSourceContext& context, const types::AccountData& account,
                                         const std::string& provider_message_id, const std::string& source_revision,
                                         bool reply) {
  // Numbered below: the steps of reading a reply's context.
  // 1-2. The live source, then the message read afresh under it.
  if (Status s = check_live_source(context); !s.ok()) return s;
  auto message = gmail_oauth::read_local_message(context.setup(), context.account().id, provider_message_id,
                                                 [&context] { return check_live_source(context); });
  if (!message) return message.status();
  // 3. The revision the caller named.
  const std::string* revision = string_member(*message, "source_revision");
  // A message without a readable revision is treated as changed, since it cannot be shown to be
  // the one the caller saw.
  if (!revision || *revision != source_revision) return Status::Error(kOutgoingSourceChanged);
  // 4. A reply needs a message that takes one.
  std::vector<std::string> references;
  if (reply) {
    auto eligible = message->find("reply_eligible");
    // Only the JSON value true passes; a missing member, false or the string "true" refuses the
    // reply.
    if (eligible == message->end() || *eligible != true) return Status::Error(kReplyUnavailable);
    if (const std::string* refs = string_member(*message, "references")) references = split_white_space(*refs);
  }
  // 5-7. The members of the context.
  const std::string* thread = string_member(*message, "thread_id");
  const std::string* sender = string_member(*message, "sender");
  if (!thread || !sender) return request_held();
  // For a forward both stay unset and the references stay empty. For a reply a missing header also
  // leaves its field unset instead of refusing here; the record's constructor has the last word.
  std::optional<std::string> reply_to, message_id;
  if (reply) {
    if (const std::string* r = string_member(*message, "recipient")) reply_to = *r;
    if (const std::string* m = string_member(*message, "message_id_header")) message_id = *m;
  }
  const std::string* subject = string_member(*message, "subject");
  const std::string* text = string_member(*message, "text");
  if (!subject || !text) return request_held();
  // 8. The record.
  auto made = types::new_reply_context(account, provider_message_id, *thread, source_revision, *sender,
                                       std::move(reply_to), std::move(message_id), std::move(references), *subject,
                                       *text);
  if (!made) return journal_text(made.status());
  return made;
}

Status SourceAuthority::owner_authority() const { return check_owner_authority(context_.request()); }

Status SourceAuthority::live_source() const { return check_live_source(context_); }

std::string SourceAuthority::account_address() const { return context_.account().address; }

Result<types::ContextData> SourceAuthority::reply_context(const types::AccountData& account,
                                                          const std::string& provider_id,
                                                          const std::string& expected_revision,
                                                          types::Kind kind) const {
  // The qualified name is needed because the member function hides the free one. Any kind other
  // than REPLY is read by the forward's rules, without the eligibility test.
  return gmail_delivery::reply_context(context_, account, provider_id, expected_revision, kind == types::Kind::REPLY);
}

Status OwnerAuthority::owner_authority() const { return check_owner_authority(context_); }

Status OwnerAuthority::live_source() const { return check_owner_authority(context_); }

Result<types::ContextData> OwnerAuthority::reply_context(const types::AccountData&, const std::string&,
                                                         const std::string&, types::Kind) const {
  return Status::Error(kLiveAuthorityWithdrawn);
}

}  // namespace gmail_delivery
