/*
 * Fills a free installation's root with test data: two draft stores and a journal of outgoing
 * mail. The data goes through the stores' and the engine's own write functions, so it has to pass
 * their checks. Rows and operations are derived from their index, which makes the contents
 * repeatable and lets a caller choose the amount. Each writer first makes its folders private,
 * then writes under the saved owner it was given, and returns the first error it meets.
 */
#include "tests/src/mail/free_channel.hpp"

#include <sys/stat.h>

#include "mail/journal/journal_engine.hpp"
#include "mail/journal/outgoing_storage.hpp"
#include "mail/draft_store/stored_draft.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/crypto.hpp"

namespace free_channel {

namespace {

namespace core = gmail_outgoing::core;
namespace types = gmail_outgoing::types;
using norvi::Status;

// Fixed so that runs do not depend on the clock. Drafts and journal use it for the same account,
// and operation i is prepared at this value plus i.
constexpr std::uint64_t kCreatedAt = 1700000000;

// Has the length of a SHA-256 in hex, for fields where no real hash is computed.
std::string hex64(char c) { return std::string(64, c); }

Status make_private_dir(const std::string& path) {
  // A folder that already exists is fine, so several writers can share one root. The chmod that
  // follows is needed because the umask can narrow the mode given to mkdir, and an existing folder
  // keeps whatever mode it had.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Status::Error("FIXTURE_MKDIR", path);
  ::chmod(path.c_str(), 0700);
  return {};
}

// Every check in force: the free installation writing its own journal.
class OwnerAuthority final : public gmail_delivery::RequestAuthority {
 public:
  // Keeps its own copy of the context, so it does not depend on the caller's object.
  explicit OwnerAuthority(types::ContextData context) : context_(std::move(context)) {}
  Status owner_authority() const override { return {}; }
  Status live_source() const override { return {}; }
  // The same address as the account that write_outgoing builds.
  std::string account_address() const override { return "owner@example.com"; }
  norvi::Result<types::ContextData> reply_context(const types::AccountData&, const std::string&, const std::string&,
                                                  types::Kind) const override {
    // The one stored context is the answer whatever account or ids are asked for, which is enough
    // because all replies here share it.
    return context_;
  }

 private:
  types::ContextData context_;
};

// Moves one PREPARED operation on to `state` through the engine's own record writes.
Status move_on(const core::OutgoingJournal& journal, const std::string& operation_id, core::DeliveryState state,
               const std::string& thread_id, const gmail_delivery::RequestAuthority& authority) {
  using core::DeliveryState;
  // prepare_operation already leaves the record in this state, so there is nothing to write.
  if (state == DeliveryState::PREPARED) return {};
  // One lock covers the read and all the writes that follow, and is held until the function
  // returns.
  auto lock = core::lock_operations(journal);
  if (!lock) return lock.status();
  // The digest that comes with the record is the token for the first write.
  auto stored = core::read_record(journal, *lock, core::record_file_name(operation_id));
  if (!stored) return stored.status();
  core::Record r = std::move(stored->record);
  // ABANDONED is reached straight from PREPARED, without passing through SENDING.
  if (state == DeliveryState::ABANDONED) {
    r.state = DeliveryState::ABANDONED;
    return core::write_record(journal, *lock, r, stored->digest, core::WriteMember::kAbandon, &authority).status();
  }
  // SENT and UNKNOWN cannot be written directly here: the record is first saved as SENDING, and
  // only then gets its final state.
  r.state = DeliveryState::SENDING;
  auto sending = core::write_record(journal, *lock, r, stored->digest, core::WriteMember::kToSending, &authority);
  // Leaves on a failed write, and also when SENDING was the goal, where the status is that of the
  // successful write.
  if (!sending || state == DeliveryState::SENDING) return sending.status();
  r.state = state;
  if (state == DeliveryState::SENT) {
    // Only SENT carries provider ids. The message id takes the first eight characters of the
    // operation id, so 0123456789 would give msg-01234567.
    r.provider_message_id = "msg-" + operation_id.substr(0, 8);
    r.provider_thread_id = thread_id;
  } else {
    // With the states used in this code, only UNKNOWN gets here. It records a reason in place of
    // the provider ids.
    r.reason = core::DeliveryReason::TRANSPORT_AMBIGUOUS;
  }
  // The token is the digest returned by the SENDING write, because the one read at the start no
  // longer matches the record.
  return core::write_record(journal, *lock, r, *sending, core::WriteMember::kFinal, nullptr).status();
}

}  // namespace

Json tarve_row(int i, const std::optional<std::string>& text) {
  // The id hashes the row number, so it is stable between runs and differs from row to row. The
  // default text has umlauts, a check mark and a line break, which exercises UTF-8 and JSON
  // escapes. An empty text passed by the caller is kept, since only nullopt selects the default.
  return Json{{"id", "mail-" + norvi::crypto::sha256_hex("row" + std::to_string(i))},
              {"account_id", "acct-1"},
              {"sender", "Zoë <sender@example.com>"},
              {"recipient", "owner@example.com"},
              {"source_ref", "tarve:" + std::to_string(i)},
              {"subject", "Antwort " + std::to_string(i)},
              {"text", text.value_or("Grüße aus der Werkstatt ✓\nZeile zwei")},
              {"body_sha256", hex64('1')},
              {"projection_sha256", hex64('2')},
              {"source_revision", hex64('3')},
              {"generation", hex64('4')},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"}};
}

Json native_draft(int i, const std::optional<std::string>& text) {
  const std::string account = "acct-1";
  const std::string message = "msg" + std::to_string(i);
  const std::string digest = transmit::stored_draft_message_digest(account, message);
  return Json{{"id", "mail-" + digest},
              {"source_ref", "local-gmail-message:" + account + ":" + message},
              {"account_id", account},
              {"account_address", "owner@example.com"},
              {"connected_at", kCreatedAt},
              {"provider_message_id", message},
              {"thread_id", "thread" + std::to_string(i)},
              {"generation", hex64('a')},
              {"source_revision", hex64('b')},
              {"body_sha256", hex64('c')},
              {"projection_sha256", digest},
              {"sender", "sender@example.com"},
              {"received_at", "Mon, 1 Jan 2024 10:00:00 +0000"},
              {"subject", "Re: Grüße"},
              {"text", text.value_or("Danke\tschön ✓")},
              {"recipient", "owner@example.com"},
              {"message_id_header", "<m" + std::to_string(i) + "@example.com>"},
              {"references", ""},
              {"content_kind", "GMAIL_FULL_TEXT"},
              {"body_available", true},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"}};
}

std::string owner_text(const twin_local::SavedOwner& owner) {
  // The native draft store and the outgoing journal are both opened with this text, so they name
  // the same owner.
  return "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|free|" + owner.device_id;
}

Status write_state_drafts(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                          const std::optional<std::string>& text, const std::optional<std::string>& first_subject) {
  const std::string folder = free_root + "/state";
  // The folder has to exist and be private beforehand, because write_store refuses a missing one
  // and does not create it.
  if (Status s = make_private_dir(folder); !s.ok()) return s;
  Json drafts = Json::array();
  for (int i = 0; i < count; ++i) drafts.push_back(tarve_row(i, text));
  // With a count of 0 there is no first row, so the subject is ignored and an empty list is saved.
  if (first_subject && !drafts.empty()) drafts[0]["subject"] = *first_subject;
  // Schema and owner are left out because the store sets its own. The nullopt token means that no
  // document may exist yet, so a second call on the same root fails as a change.
  return transmit_store::write_store(folder, twin_local::transmit_owner_key(owner),
                                     Json{{"drafts", drafts}, {"generation", hex64('5')}}, std::nullopt, {});
}

Status write_native_drafts(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                           const std::optional<std::string>& text) {
  const std::string folder = free_root + "/gmail/transmit-native-drafts";
  // Made before the folder below it, because mkdir creates only the last part of a path.
  if (Status s = make_private_dir(free_root + "/gmail"); !s.ok()) return s;
  if (Status s = make_private_dir(folder); !s.ok()) return s;
  Json drafts = Json::array();
  for (int i = 0; i < count; ++i) drafts.push_back(native_draft(i, text));
  // Unlike the plain write for the state folder, this one also passes the owner text, next to the
  // owner key.
  return transmit_store_owner::bind_store_owner(folder, twin_local::transmit_owner_key(owner),
                                                Json{{"drafts", drafts}, {"generation", hex64('6')}}, std::nullopt,
                                                owner_text(owner), {});
}

Status write_outgoing(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                      const OutgoingOptions& options) {
  const std::string gmail = free_root + "/gmail";
  if (Status s = make_private_dir(gmail); !s.ok()) return s;
  auto opened = gmail_outgoing::transmit_outgoing_storage_init(gmail, owner_text(owner));
  if (!opened) return opened.status();
  // A reference into what opened holds, so opened must stay alive for the whole loop.
  const core::OutgoingJournal& journal = **opened;

  const types::AccountData account{"acct-1", "owner@example.com", kCreatedAt, hex64('0')};
  // Built once and shared by all replies. Its sender is the address the replies go to, and its
  // thread is the one they stay in.
  auto context = types::new_reply_context(account, "src-1", "thread-1", hex64('e'), "Zoë <zoe@example.com>",
                                          std::string("zoe@example.com"), std::string("<src1@example.com>"),
                                          {"<src0@example.com>"}, "Grüße", "Ursprünglicher Text");
  if (!context) return context.status();
  const OwnerAuthority authority(*context);
  // Operation i takes entry i % 5, so a count of 5 or more yields every state. Replies follow i %
  // 3, so 15 operations pair each state with both kinds: number 4, for example, is an abandoned
  // reply.
  static constexpr core::DeliveryState kStates[] = {core::DeliveryState::PREPARED, core::DeliveryState::SENDING,
                                                     core::DeliveryState::SENT, core::DeliveryState::UNKNOWN,
                                                     core::DeliveryState::ABANDONED};
  for (int i = 0; i < count; ++i) {
    // Every third a reply to the context; an attachment as often as asked.
    const bool reply = i % 3 == 1;
    types::DraftInput draft;
    // Indexes 1, 4, 7 and so on are replies, the others new messages.
    draft.kind = reply ? types::Kind::REPLY : types::Kind::COMPOSE;
    draft.to = {reply ? "zoe@example.com" : "friend" + std::to_string(i) + "@example.com"};
    draft.subject = "Nachricht " + std::to_string(i) + " ✓";
    draft.body = options.text.value_or("Hallo, schöne Grüße ✓\nZeile " + std::to_string(i));
    std::vector<types::BlobData> blobs;
    // Testing for a positive value first turns attachments off at 0 and avoids a division by zero.
    // A value of 3 attaches to operations 0, 3 and 6.
    if (options.attach_every > 0 && i % options.attach_every == 0) {
      std::string bytes(options.attachment_bytes, '\0');
      // A repeatable pattern that differs between neighbouring operations: number 2 starts with
      // the bytes 2, 33, 64.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xFF);
      auto blob = gmail_outgoing::new_blob_data(account, "blob-" + std::to_string(i),
                                                "Bericht " + std::to_string(i) + ".bin", "application/octet-stream",
                                                bytes, norvi::crypto::sha256_hex(bytes));
      if (!blob) return blob.status();
      // The id has to be copied before the next line moves the blob away.
      draft.blob_ids = {blob->id};
      blobs.push_back(std::move(*blob));
    }
    // A new message passes no context. A reply passes the same one that the authority returns.
    const std::optional<types::ContextData> ctx = reply ? std::optional<types::ContextData>(*context) : std::nullopt;
    auto prepared = core::prepare_operation(journal, account, ctx, std::move(draft), std::move(blobs),
                                            gmail_outgoing::mime::kPrepareBudget, "free-scope", kCreatedAt + i, 300,
                                            authority);
    if (!prepared) return prepared.status();
    const std::string thread = reply ? context->thread_id : "thread-" + std::to_string(i);
    // Stops at the first failure. Operations finished before it stay in the journal.
    if (Status s = move_on(journal, prepared->operation_id, kStates[i % 5], thread, authority); !s.ok()) return s;
  }
  return {};
}

}  // namespace free_channel
