/*
 * Answers the outgoing actions that need no resolved account: reading, exporting and abandoning
 * journal operations, and reading or approving the legacy draft store. handle_operation_request
 * picks the branch by the action's prefix, and each branch checks the owner's authority before it
 * opens its storage. Journal results are turned into reply JSON by the builders at the end, while
 * legacy drafts become handles whose ids are computed anew for each request. Recovery takes two
 * requests in order: prepare leaves a pending record in the setup's outgoing slot, and confirm
 * takes it out and must match it.
 */
#include "mail/sending/outgoing_operations.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "gmail/gmail_setup_files.hpp"
#include "gmail/gmail_tokens.hpp"
#include "mail/journal/journal_reads.hpp"
#include "mail/sending/outgoing_requests.hpp"
#include "mail/sending/outgoing_send.hpp"
#include "mail/sending/outgoing_source.hpp"
#include "mail/journal/outgoing_storage.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/crypto.hpp"
#include "platform/private_files.hpp"

namespace gmail_delivery {

using norvi::Json;
using norvi::Result;
using norvi::Status;
namespace core = gmail_outgoing::core;
namespace types = gmail_outgoing::types;

namespace {

// The key must be present and hold a string, because a const subscript does not create a missing
// key. Callers rely on the request having been decoded first.
const std::string& text_of(const Json& request, const char* key) { return request[key].get_ref<const std::string&>(); }

// Only an absent key gives nullopt. A key that is present but null or not a string makes get
// throw, so such a request must be refused earlier.
std::optional<std::string> optional_text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  return it->get<std::string>();
}

// The account id is part of the digest, so the same Gmail id under two accounts gives two local
// ids. Changing the prefix or the separators would change every id built here.
std::string local_message_id(const std::string& account_id, const std::string& gmail_id) {
  return "mail-" + norvi::crypto::sha256_hex("VELKO.NORVI/LOCAL_GMAIL/message/v1|" + account_id + "|" + gmail_id);
}

// ---- Journal actions ----

Result<Json> journal_action(gmail_oauth::GmailSetup& setup, const Json& request, const TransmitRequestContext& ctx) {
  // Numbered below: the steps of a journal read.
  // 1-3. The owner around the journal's one opening.
  if (Status s = check_owner_authority(ctx); !s.ok()) return s;
  // The result is looked at only after the second owner check, so a lost authority is reported
  // ahead of an opening error.
  auto opening = gmail_outgoing::outgoing_journal(setup);
  if (Status s = check_owner_authority(ctx); !s.ok()) return s;
  if (!opening) return opening.status();
  const gmail_outgoing::OutgoingJournal& journal = **opening;
  const OwnerAuthority authority(ctx);
  const std::string& action = text_of(request, "action");
  const std::optional<std::string> account_id = optional_text(request, "account_id");
  Json reply;
  // 4. The action.
  if (action == "outgoing_status") {
    reply = outgoing_reply_base(request["action"]);
    std::vector<core::OperationSummary> summaries;
    // A named operation of another account is refused, whereas the listing below leaves out other
    // accounts' entries without an error.
    if (auto id = optional_text(request, "operation_id")) {
      auto one = core::operation_status(journal, *id, authority);
      if (!one) return journal_text(one.status());
      if (account_id && one->account.id != *account_id) return Status::Error(kAccountChanged);
      summaries.push_back(std::move(*one));
    } else {
      // Asks for the operations of all accounts; the optional account_id is applied in the loop
      // that builds the entries.
      auto all = core::list_operations(journal, std::nullopt, authority);
      if (!all) return journal_text(all.status());
      summaries = std::move(*all);
    }
    Json entries = Json::array();
    for (const auto& summary : summaries) {
      if (account_id && summary.account.id != *account_id) continue;
      entries.push_back(operation_entry(summary));
    }
    reply["operations"] = std::move(entries);
    reply["delivery_available"] = false;
    return reply;
  }
  if (action == "outgoing_abandon") {
    const std::string& id = text_of(request, "operation_id");
    auto summary = core::operation_status(journal, id, authority);
    if (!summary) return journal_text(summary.status());
    // The account id is dereferenced without a test, so an abandon request must carry one. The
    // comparison comes before the abandon call, so a wrong account changes nothing.
    if (summary->account.id != *account_id) return Status::Error(kAccountChanged);
    // The account is rebuilt from what the journal recorded, not from the request, which supplies
    // only the id compared above.
    auto account = types::new_native_account(summary->account.id, summary->account.address,
                                             summary->account.connected_at, summary->account.generation);
    if (!account) return journal_text(account.status());
    auto abandoned = core::abandon_operation(journal, id, *account, authority);
    if (!abandoned) return journal_text(abandoned.status());
    reply = outgoing_reply_base(request["action"]);
    reply["account_id"] = summary->account.id;
    reply["receipt"] = operation_summary_json(*abandoned);
    reply["retry_available"] = false;
    return reply;
  }
  // From here on only the draft actions are left, since status and abandon have returned. They
  // share this reply base and the custody check at the end.
  reply = local_reply_base(request["action"]);
  if (action == "outgoing_drafts") {
    auto drafts = core::list_drafts(journal, account_id, authority);
    if (!drafts) return journal_text(drafts.status());
    Json list = Json::array();
    for (const auto& draft : *drafts) list.push_back(saved_draft_json(draft));
    reply["drafts"] = std::move(list);
  } else if (action == "outgoing_draft_read") {
    auto draft = core::read_draft(journal, text_of(request, "operation_id"), authority);
    if (!draft) return journal_text(draft.status());
    reply["draft"] = saved_draft_json(*draft);
  } else {
    const std::string& id = text_of(request, "operation_id");
    // Any format other than EML is exported as plain text, so the set of allowed formats has to be
    // enforced before this point.
    const bool eml = text_of(request, "format") == "EML";
    auto bytes = core::export_draft(journal, id, eml, authority);
    if (!bytes) return journal_text(bytes.status());
    reply["export"] = eml ? export_object("draft-" + id + ".eml", "message/rfc822", *bytes)
                          : export_object("draft-" + id + ".txt", "text/plain;charset=utf-8", *bytes);
  }
  // 5. The draft actions prove the journal still theirs after the reply is built.
  if (Status s = core::recheck_custody(journal, authority); !s.ok()) return journal_text(s);
  return reply;
}

// ---- Legacy store actions ----

// "transmit-native-drafts" in the setup folder, created (0700) when absent, then checked.
Result<std::string> legacy_folder(gmail_oauth::GmailSetup& setup) {
  // An existence test that fails is a custody error and is not taken for an absent folder, so
  // nothing is created on an unclear answer.
  const std::string folder = setup.folder() + "/" + kLegacyFolder;
  auto exists = gmail_oauth::exists_following_links(folder);
  if (!exists) return Status::Error(kStorageCustody);
  if (!*exists) {
    auto parent = norvi::fs::DirChain::open(setup.folder());
    if (!parent) return Status::Error(kStorageCustody);
    norvi::fs::FsStatus made = norvi::fs::make_private_dir_at(parent->fd(), kLegacyFolder);
    // kExists is accepted because the folder may have appeared between the test above and this
    // call. Whichever way it came to be there, check_setup_folder decides below whether it may be
    // used.
    if (!made.ok() && made.kind() != norvi::fs::FsError::kExists) return Status::Error(kStorageCustody);
  }
  if (Status s = gmail_oauth::check_setup_folder(folder); !s.ok()) return s;
  return folder;
}

// Comparing has_value first means that past this test both documents are there or neither is, so
// b's may be dereferenced whenever a's exists. Two snapshots without a document are equal if
// digest and approval agree.
bool same_snapshot(const transmit_store::Snapshot& a, const transmit_store::Snapshot& b) {
  if (a.digest != b.digest || a.approved != b.approved || a.document.has_value() != b.document.has_value()) {
    return false;
  }
  return !a.document || norvi::strict_equal(*a.document, *b.document);
}

// The pointer leads into the snapshot's own document, so the snapshot must outlive it. Null covers
// a missing document, a missing key and a value that is no array; an empty array is returned as
// such, and callers test for it.
const Json* drafts_of(const transmit_store::Snapshot& snapshot) {
  if (!snapshot.document) return nullptr;
  auto it = snapshot.document->find("drafts");
  return it != snapshot.document->end() && it->is_array() ? &*it : nullptr;
}

Result<Json> recovery_prepare(gmail_oauth::GmailSetup& setup, const std::string& folder,
                              const transmit_store::Snapshot& snapshot, const TransmitRequestContext& ctx,
                              Json reply) {
  // Numbered below: the steps of the recovery prepare.
  // 1. Only an unbound store with drafts needs one.
  const Json* drafts = drafts_of(snapshot);
  // A store that is already approved or has no drafts is turned away here, as is one without a
  // digest, which the comparison below dereferences.
  if (snapshot.approved || !drafts || drafts->empty() || !snapshot.digest) {
    return Status::Error(kLegacyImportNotRequired);
  }
  // 2. The file as the owner will approve it.
  auto read = gmail_oauth::read_setup_file(folder + "/" + transmit_store::kDocumentName, transmit_store::kStoreLimit);
  if (!read) return read.status();
  // The snapshot and this reading come from two separate reads. Equal digests tie the draft count
  // taken from the snapshot to the very file whose reading is kept for the confirm.
  if (read->reading.sha256 != *snapshot.digest) return Status::Error(kStorageChanged);
  // 3. The token and the handle.
  auto first = gmail_oauth::random_token();
  if (!first) return first.status();
  auto second = gmail_oauth::random_token();
  if (!second) return second.status();
  gmail_oauth::PendingLegacyRecovery pending;
  // Token and handle come from two separate random draws, so knowing the handle does not help to
  // derive the token. Each draw is hashed, and only the digest is kept and sent.
  pending.confirm_token = norvi::crypto::sha256_hex(*first);
  pending.handle = "legacy-import-" + norvi::crypto::sha256_hex(*second);
  pending.sha256 = *snapshot.digest;
  pending.window = ctx.window;
  pending.reading = read->reading;
  // 4-5. The owner, the file unchanged, the recovery object.
  if (Status s = check_owner_authority(ctx); !s.ok()) return s;
  if (Status s = gmail_oauth::verify_setup_file_unchanged(pending.reading); !s.ok()) return s;
  // The reply copies the pending values, so it has to be built before pending is moved into the
  // slot. expires_at is wall-clock time for the caller; the confirm measures its limit on the
  // monotonic clock, so a change of the system time does not stretch it.
  reply["recovery"] = Json{{"count", drafts->size()},
                           {"handle", pending.handle},
                           {"sha256", pending.sha256},
                           {"expires_at", setup.unix_now() + kLegacyRecoverySeconds},
                           {"confirm_token", pending.confirm_token}};
  // 6. The slot.
  auto slot = setup.outgoing_lock().lock();
  if (slot.poisoned()) return request_held();
  pending.created = setup.monotonic_now();
  // There is one slot, so a second prepare replaces the first, and the first handle and token can
  // no longer be confirmed.
  slot->legacy_recovery = std::move(pending);
  return reply;
}

Result<Json> recovery_confirm(gmail_oauth::GmailSetup& setup, const std::string& folder, const Json& request,
                              const TransmitRequestContext& ctx, Json reply) {
  // Numbered below: the steps of the recovery confirm.
  // 1. The pending recovery, taken out whatever follows.
  std::optional<gmail_oauth::PendingLegacyRecovery> pending;
  {
    // The lock is held for the taking only and released at the end of the block, before any file
    // work. A second confirm arriving meanwhile finds the slot empty.
    auto slot = setup.outgoing_lock().lock();
    if (slot.poisoned()) return request_held();
    pending = std::move(slot->legacy_recovery);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // slot would still look occupied.
    slot->legacy_recovery.reset();
  }
  if (!pending) return Status::Error(kLegacyConfirmHeld);
  // 2. Every value as prepared, within 120 s.
  const auto now = setup.monotonic_now();
  // Both ends count as in time: with a limit of 120 s, an age of exactly 120 s passes and anything
  // longer fails. An instant before the creation is refused as well.
  const bool in_time = now >= pending->created && now - pending->created <= std::chrono::seconds(kLegacyRecoverySeconds);
  // Every mismatch gives the same error, so the caller does not learn which value was wrong. The
  // record is already gone by then, so even a mistyped value calls for a new prepare. The token is
  // compared in constant time so that timing does not show how much of it matched.
  if (text_of(request, "handle") != pending->handle || text_of(request, "sha256") != pending->sha256 ||
      !norvi::crypto::equal_constant_time(text_of(request, "confirm_token"), pending->confirm_token) ||
      ctx.window != pending->window || !in_time) {
    return Status::Error(kLegacyConfirmHeld);
  }
  // 3-5. The approval, guarded by the owner and the file as it was read.
  auto guard = owner_and_reading_guard(ctx, pending->reading);
  // The same guard runs before the approval, is handed into it and runs once more after it, so a
  // lost authority or a changed file is noticed on either side of the step.
  if (Status s = guard(); !s.ok()) return s;
  if (Status s = transmit_store::approve_legacy_store(folder, *setup.native_owner_key(), pending->sha256, guard);
      !s.ok()) {
    return s;
  }
  if (Status s = guard(); !s.ok()) return s;
  reply["imported"] = true;
  return reply;
}

Result<Json> legacy_action(gmail_oauth::GmailSetup& setup, const Json& request, const TransmitRequestContext& ctx) {
  // Numbered below: the steps of a legacy store action.
  // 1-3. The owner, the native owner, the folder.
  if (Status s = check_owner_authority(ctx); !s.ok()) return s;
  if (!setup.native_owner_key()) return Status::Error(kNativeOwnerRequired);
  const std::string& owner = *setup.native_owner_key();
  auto folder = legacy_folder(setup);
  if (!folder) return folder.status();
  // 4-6. The base, then the confirm, or a first snapshot.
  Json reply = local_reply_base(request["action"]);
  const std::string& action = text_of(request, "action");
  // The confirm leaves before load_store because it works from the pending record and its digest,
  // not from a snapshot.
  if (action == "outgoing_legacy_recovery_confirm") return recovery_confirm(setup, *folder, request, ctx, reply);
  const transmit_store::Guard guard = owner_guard(ctx);
  auto first = transmit_store::load_store(*folder, owner, guard);
  if (!first) return first.status();
  if (action == "outgoing_legacy_recovery_prepare") return recovery_prepare(setup, *folder, *first, ctx, reply);
  // 7. The handles.
  Json handles = Json::array();
  const Json* drafts = drafts_of(*first);
  // An unapproved store that still has drafts asks for the import first. One without drafts goes
  // on with no handles, so a listing is empty and a read or export finds no draft.
  if (first->approved) {
    if (drafts) {
      for (const Json& draft : *drafts) handles.push_back(legacy_handle(owner, draft));
    }
  } else if (drafts && !drafts->empty()) {
    return Status::Error(kLegacyImportRequired);
  }
  // 8. The action.
  auto find_handle = [&]() -> const Json* {
    // Ids are digests of owner and draft, so a request is matched by computing all handles again;
    // no table of ids is kept. Two identical drafts share an id, and the first is taken.
    for (const Json& h : handles) {
      if (h["draft_id"] == request["draft_id"]) return &h;
    }
    return nullptr;
  };
  if (action == "outgoing_legacy_drafts") {
    Json chosen = Json::array();
    auto account = request.find("account_id");
    for (const Json& h : handles) {
      if (account == request.end() || h["account_id"] == *account) chosen.push_back(h);
    }
    reply["drafts"] = std::move(chosen);
  } else if (action == "outgoing_legacy_read") {
    const Json* handle = find_handle();
    if (!handle) return Status::Error(kLegacyDraftHeld);
    reply["draft"] = *handle;
  } else {
    const Json* handle = find_handle();
    if (!handle) return Status::Error(kLegacyDraftHeld);
    auto exported = legacy_export(*handle, text_of(request, "format"));
    if (!exported) return exported.status();
    reply["export"] = std::move(*exported);
  }
  // 9. The owner again, and a second snapshot equal to the first.
  if (Status s = check_owner_authority(ctx); !s.ok()) return s;
  auto second = transmit_store::load_store(*folder, owner, guard);
  if (!second) return second.status();
  // The reply was built from the first snapshot, so it is dropped if the store changed while it
  // was being made. The caller can ask again and gets handles of the new state.
  if (!same_snapshot(*first, *second)) return Status::Error(kStorageChanged);
  return reply;
}

// rfind with position 0 can match only at the start, so this is a prefix test:
// "outgoing_legacy_read" passes, "outgoing_draft_read" does not.
bool is_legacy(const std::string& action) { return action.rfind("outgoing_legacy_", 0) == 0; }

}  // namespace

// Starts from the core summary and then sets the account and listing fields, so a key of the same
// name in the summary would be overwritten by the value given here.
Json operation_entry(const core::OperationSummary& summary) {
  Json entry = core::summary_json(summary);
  entry["account_id"] = summary.account.id;
  entry["account_address"] = summary.account.address;
  entry["connected_at"] = summary.account.connected_at;
  entry["kind"] = types::kind_value(summary.kind);
  entry["created_at"] = summary.created_at;
  entry["retry_available"] = false;
  return entry;
}

// source stays null for a draft that has none. Otherwise its id is the local message id made from
// the account and the Gmail id, and the Gmail id itself is not put in this object.
Json saved_draft_json(const core::PreparedOperation& draft) {
  Json source = nullptr;
  if (draft.source) {
    source = Json{{"id", local_message_id(draft.account.id, draft.source->provider_message_id)},
                  {"source_revision", draft.source->source_revision},
                  {"sender", draft.source->sender},
                  {"reply_to", draft.source->reply_to},
                  {"subject", draft.source->subject}};
  }
  return Json{{"operation_id", draft.operation_id},
              {"account",
               {{"id", draft.account.id},
                {"address", draft.account.address},
                {"connected_at", draft.account.connected_at},
                {"generation", draft.account.generation}}},
              {"authored", types::serialize_draft_input(draft.authored)},
              {"preview", types::serialize_preview(draft.preview)},
              {"source", std::move(source)},
              {"preview_sha256", draft.preview_sha256},
              {"expires_at", draft.expires_at},
              {"requires_fresh_review", draft.requires_fresh_review}};
}

// Size and digest describe the raw bytes, not their base64 text: three bytes give a size of 3 and
// four base64 characters. A receiver has to decode before checking either.
Json export_object(const std::string& filename, const std::string& mime_type, std::string_view bytes) {
  return Json{{"filename", filename},
              {"mime_type", mime_type},
              {"size", static_cast<std::uint64_t>(bytes.size())},
              {"sha256", norvi::crypto::sha256_hex(bytes)},
              {"data_base64", norvi::crypto::base64_encode(bytes)}};
}

// The id covers a tag, the owner and the whole draft, so any edit to the draft or another owner
// gives a different id. An id taken from an earlier listing therefore stops matching once its
// draft changes.
Json legacy_handle(const std::string& native_owner, const Json& draft) {
  const Json named = Json::array({"NORVI_LEGACY_HANDLE_V1", native_owner, draft});
  Json handle = {{"draft_id", "legacy-" + norvi::crypto::sha256_hex(norvi::dump_compact(named))},
                 {"state", "HISTORICAL_LOCAL"},
                 {"historical_source", true},
                 {"source_current_verified", false},
                 {"requires_fresh_review", true},
                 {"delivery_available", false}};
  for (const char* key : {"account_id", "account_address", "subject", "text", "recipient"}) {
    // find is called on objects only. A draft that is no object still gets a handle, with all five
    // fields null, and a field missing from an object becomes null too.
    auto it = draft.is_object() ? draft.find(key) : draft.end();
    handle[key] = it == draft.end() ? Json(nullptr) : *it;
  }
  return handle;
}

Result<Json> legacy_export(const Json& handle, const std::string& format) {
  const std::string& id = handle["draft_id"].get_ref<const std::string&>();
  std::string bytes;
  if (format == "TEXT") {
    const Json& text = handle["text"];
    // A text that is null or no string leaves the bytes empty, so the export succeeds with a file
    // of size 0.
    if (text.is_string()) bytes = text.get<std::string>();
  } else {
    // dump throws on a string that is not valid UTF-8. The catch turns that into an ordinary
    // refusal instead of letting the exception leave the handler.
    try {
      bytes = handle.dump(2);
    } catch (const std::exception&) {
      return request_held();
    }
  }
  // The limit applies to the raw bytes before base64 lengthens them by about a third, and a file
  // of exactly the limit passes.
  if (bytes.size() > kLegacyExportLimit) return Status::Error(kLegacyExportTooLarge);
  if (format == "TEXT") return export_object(id + ".txt", "text/plain;charset=utf-8", bytes);
  return export_object(id + ".json", "application/json", bytes);
}

// setup must not be null, since it is dereferenced without a test; handle_request has checked it
// by then. The action must be one that the dispatcher lists as an operation, because both branches
// treat an unmatched name as an export.
Result<Json> handle_operation_request(const std::shared_ptr<gmail_oauth::GmailSetup>& setup, const Json& request,
                                      const TransmitRequestContext& context) {
  if (is_legacy(text_of(request, "action"))) return legacy_action(*setup, request, context);
  return journal_action(*setup, request, context);
}

}  // namespace gmail_delivery
