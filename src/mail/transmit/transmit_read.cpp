/*
 * Runs the Gmail side of one Transmit window request and returns a filled snapshot, or the first
 * code that stops it. The entry function admits the request, reads the registration and the saved
 * accounts once under the setup lock, and hands both to a read object that lives for this one
 * call. That object passes over the accounts, runs the step its action needs, and checks the
 * binding again before it gives the snapshot up. Previews, cursors and attachment handles outlast
 * the call in the shared setup state, so opening a message, turning a page or fetching an
 * attachment relies on entries that earlier reads left there.
 */
#include "mail/transmit/transmit_read.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vector>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_records.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/gmail_state.hpp"
#include "gmail/gmail_tokens.hpp"
#include "gmail/gmail_transport.hpp"
#include "mail/reading/gmail_message.hpp"
#include "mail/reading/local_message.hpp"
#include "mail/transmit/native_drafts.hpp"
#include "mail/draft_store/stored_draft.hpp"
#include "mail/transmit/transmit.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

constexpr char kNativeOwnerAuthorityRequired[] = "TRANSMIT_NATIVE_OWNER_AUTHORITY_REQUIRED";
constexpr char kOutgoingWindowHeld[] = "TRANSMIT_OUTGOING_WINDOW_HELD";
constexpr char kMainWindowRequired[] = "TRANSMIT_MAIN_WINDOW_REQUIRED";
constexpr char kSetupRequired[] = "TRANSMIT_SETUP_REQUIRED";
constexpr char kDraftsUnavailable[] = "TRANSMIT_LOCAL_GMAIL_DRAFTS_UNAVAILABLE";
constexpr char kAccountUnavailable[] = "TRANSMIT_ACCOUNT_UNAVAILABLE";
constexpr char kOffsetAmbiguous[] = "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS";
constexpr char kSelectionRequired[] = "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED";
constexpr char kTransmitSourceChanged[] = "TRANSMIT_SOURCE_CHANGED";
constexpr char kStoredDraftBinding[] = "TRANSMIT_STORED_DRAFT_BINDING";
constexpr char kAttachmentSchema[] = "NORVI_TRANSMIT_ATTACHMENT_V1";
constexpr char kPreviewPrefix[] = "local-gmail-preview:";
constexpr std::size_t kMaxWindowText = 128;
// Counted in bytes. A longer page token from Gmail fails the read instead of being kept for a
// cursor.
constexpr std::size_t kMaxPageTokenBytes = 4096;
constexpr std::size_t kMaxLabels = 10000;
constexpr std::size_t kMaxStoredDrafts = 50;
// A page request that names no account reads all saved ones, so with three saved accounts it is
// refused and the window has to name one.
constexpr std::size_t kMaxPagedAccounts = 2;

constexpr std::array<const char*, 8> kActions = {"inbox",      "search",     "drafts",     "message",
                                                 "folders",    "draft_save", "attachment", "draft_discard"};

Status code(const char* c) { return Status::Error(c); }

// Gives a pointer into `object`, not a copy: it is good only while that object lives and the
// member is unchanged. A missing member and one that is not a text both give null, so callers that
// dereference the result directly rely on `parse_request` having passed.
const std::string* text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Keeps "not given" apart from an empty text: an absent member becomes JSON null in page keys and
// replies.
Json json_from_optional_str(const std::string* text) { return text ? Json(*text) : Json(nullptr); }

// An inventory entry: what this read covered of one saved account.
Json inventory_entry(const Account& account, std::size_t count, bool read) {
  // Coverage is reported as incomplete even for an account that was read, since a page holds only
  // previews. `count` is the number of rows this read added, not the size of the mailbox.
  return Json{{"account_id", account.id},
              {"address", account.address},
              {"provider", "LOCAL_GMAIL"},
              {"status", "PARTIAL"},
              {"coverage",
               {{"complete", false},
                {"message_count", count},
                {"reason", read ? "BOUNDED_GMAIL_PREVIEWS_ONLY" : "NOT_FETCHED_IN_THIS_READ"}}}};
}

// Cuts after `max` code points, never inside one. With "éab" and a maximum of 2, "é" moves `i` to
// 2 and "a" moves it to 3, so the first three bytes, "éa", are returned. A byte that does not
// decode counts as one character, which keeps the loop moving.
std::string cut_to_chars(const std::string& text, std::size_t max) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max) {
    const auto cp = norvi::text::decode_at(text, i);
    i += cp.length ? cp.length : 1;
    ++count;
  }
  return text.substr(0, i);
}

// One read in progress: the snapshot it fills and what its steps share.
class TransmitRead {
 public:
  // Needs a request that `parse_request` accepted, because "action" is dereferenced without a
  // check. The request is held by reference and must outlive this object.
  TransmitRead(std::shared_ptr<GmailSetup> setup, const Json& request, std::unique_ptr<LocalGmailBinding> snapshot,
               std::vector<Account> accounts)
      : setup_(std::move(setup)),
        request_(request),
        snap_(std::move(snapshot)),
        accounts_(std::move(accounts)),
        action_(*text_of(request, "action")) {
    LocalGmailBinding* binding = snap_.get();
    // Captures the snapshot's own address rather than `this` or `snap_`. Moving the unique_ptr
    // does not move the object it owns, but the guard may be called only while that object is
    // alive.
    guard_ = [binding] { return verify_binding_current(*binding); };
    scope_ = scope_digest(*snap_);
    binding_digest_ = native_draft_binding(*snap_);
  }

  // Can be called once, since success moves the snapshot out. A failure at any step returns its
  // code and no partial snapshot, though changes already made to the shared message index stay.
  Result<std::unique_ptr<LocalGmailBinding>> run() {
    const bool paged = action_ == "inbox" || action_ == "search";
    if (paged) {
      if (Status s = prepare_page(); !s.ok()) return s;
    }
    // Runs for every action, not only for pages: the other actions get an inventory that lists
    // each account as not fetched.
    if (Status s = account_pass(paged); !s.ok()) return s;
    if (paged) {
      if (Status s = finish_page(); !s.ok()) return s;
    }
    // "inbox" and "search" match none of these branches; their rows and page object are already in
    // the snapshot.
    Status done;
    if (action_ == "folders") done = read_folders();
    else if (action_ == "attachment") done = read_attachment();
    else if (action_ == "message" || action_ == "draft_save") done = read_message();
    else if (action_ == "drafts" || action_ == "draft_discard") done = read_drafts();
    if (!done.ok()) return done;
    // Completion. The snapshot's time is stamped once its results are complete: a long read on a slow line is
    // judged by when it ended, not by when it began.
    if (Status s = verify_binding_current(*snap_); !s.ok()) return s;
    snap_->created_at = setup_->unix_now();
    return std::move(snap_);
  }

 private:
  // Without a "folder" member a search covers all mail and every other action means the inbox. The
  // same default feeds the Gmail query, the cursor key and the page object, so the three agree.
  std::string effective_folder() const {
    if (const std::string* folder = text_of(request_, "folder")) return *folder;
    return action_ == "search" ? "ALL" : "INBOX";
  }

  // Identifies the listing a cursor belongs to. A plain inbox request gives ["inbox", null, "",
  // "INBOX"], and naming the folder "INBOX" outright gives the same key, so a cursor works with
  // either spelling but not with another account, query or folder.
  Json request_key() const {
    const std::string* q = text_of(request_, "q");
    return Json::array({action_, json_from_optional_str(text_of(request_, "account_id")), q ? *q : std::string(),
                        effective_folder()});
  }

  // Page state: the accounts to read and where each one's page starts.
  Status prepare_page() {
    page_.binding_digest = binding_digest_;
    page_.created = setup_->monotonic_now();
    page_.request_key = request_key();
    const std::string* named = text_of(request_, "account_id");
    for (const Account& a : accounts_) {
      // An empty token means "start at the first page". With no account named, every saved account
      // gets an entry.
      if (!named || a.id == *named) page_.page_tokens[a.id] = "";
    }
    const bool has_cursor = request_.contains("cursor");
    // Paging goes by cursor only. An offset of 0 without a cursor is accepted, an offset of 40 is
    // refused, and any offset next to a cursor is refused, even 0.
    if (auto offset = request_.find("offset"); offset != request_.end()) {
      const auto value = norvi::json_unsigned(*offset);
      if (has_cursor || (value && *value > 0)) return code(kOffsetAmbiguous);
    }
    if (page_.page_tokens.size() > kMaxPagedAccounts) return code(kSelectionRequired);
    if (!has_cursor) return Status::Ok();
    const std::string* generation = text_of(request_, "generation");
    // A cursor is honoured only for the view it came from: the window must send back the scope
    // digest of that view, and it must equal the digest of the present configuration.
    if (!generation || *generation != scope_) return code(kTransmitSourceChanged);
    const std::string* cursor = text_of(request_, "cursor");
    auto state = lock_setup(*setup_);
    if (!state) return state.status();
    auto& table = (**state).cursor_table;
    // A cursor that is unknown, made under another binding, made for another listing or too old
    // gives the same code. The entry is not removed on use, so the same page can be asked for
    // again while the entry lasts.
    auto found = cursor ? table.find(*cursor) : table.end();
    if (found == table.end()) return failure(kCursorHeld);
    const PageState& held = found->second;
    if (held.binding_digest != binding_digest_ || !norvi::strict_equal(held.request_key, page_.request_key) ||
        page_.created - held.created > kCursorLifetime) {
      return failure(kCursorHeld);
    }
    // Replaces the fresh state whole, tokens and page index included. The held tokens cover only
    // accounts that had a further page, so an account that reached its end is not read from the
    // start again.
    page_ = held;
    return Status::Ok();
  }

  // Every saved account, in stored order: read when the page selects it, listed either way.
  Status account_pass(bool paged) {
    for (const Account& account : accounts_) {
      // Checked before each account, because reading the one before may have taken long enough for
      // the configuration to change.
      if (Status s = verify_binding_current(*snap_); !s.ok()) return s;
      auto selected = page_.page_tokens.find(account.id);
      if (!paged || selected == page_.page_tokens.end()) {
        snap_->inventory.push_back(inventory_entry(account, 0, false));
        continue;
      }
      // A read from the account's first page replaces its rows; a next page adds to them, so that a row the owner
      // still sees from an earlier page of the same read can be opened.
      if (selected->second.empty()) {
        auto state = lock_setup(*setup_);
        if (!state) return state.status();
        auto& index = (**state).message_index;
        for (auto it = index.begin(); it != index.end();) {
          it = it->second.account_id == account.id ? index.erase(it) : std::next(it);
        }
      }
      // The empty text that marks a first page must not reach Gmail as a page token, so it is
      // passed on as no token at all.
      const std::optional<std::string> token =
          selected->second.empty() ? std::nullopt : std::optional<std::string>(selected->second);
      auto page = folder_page_step(account.id, token);
      if (!page) return page.status();
      const auto& [used, rows] = *page;
      if (rows.next_page_token) {
        // The token comes from outside and will be stored and sent again, so an empty, oversized
        // or malformed one fails the read here. An account without a next token gets no entry: if
        // A has more rows and B does not, the cursor holds A alone and the next page lists B as
        // not fetched.
        const std::string& next = *rows.next_page_token;
        if (next.empty() || next.size() > kMaxPageTokenBytes || !norvi::text::utf8_without_controls(next)) {
          return failure(kCursorHeld);
        }
        next_tokens_[account.id] = next;
      }
      if (Status s = verify_binding_current(*snap_); !s.ok()) return s;
      // `used` is the account the access step worked with. It must still have the id and address
      // this read began with, or rows would be filed under the wrong mailbox.
      if (used.id != account.id || used.address != account.address || rows.rows.size() > kPreviewPageLimit) {
        return failure(kPreviewHeld);
      }
      // Duplicates are looked for within one account's page; each account starts with an empty
      // set.
      std::set<std::string> seen;
      for (const InboxPreview& preview : rows.rows) {
        if (Status s = add_preview_row(account, preview, seen); !s.ok()) return s;
      }
      snap_->inventory.push_back(inventory_entry(account, rows.rows.size(), true));
    }
    return Status::Ok();
  }

  // Returns the rows together with the account whose access was used, so that the caller can
  // compare it. `guard_` goes both to the access step and to the transport call.
  Result<std::pair<Account, FolderPage>> folder_page_step(const std::string& account_id,
                                                          const std::optional<std::string>& page_token) {
    const std::string* q = text_of(request_, "q");
    const std::string search = q ? *q : std::string();
    const std::string folder = effective_folder();
    GmailTransport& transport = *setup_->transport();
    return with_account_access_value<FolderPage>(*setup_, account_id, guard_, [&](std::string_view token) {
      return transport.list_folder_page(token, search, folder, page_token, guard_);
    });
  }

  // Turns one Gmail preview into an index entry and a window row that share an id. One bad or
  // repeated preview fails the whole read instead of being left out. The text limits count code
  // points, and only the snippet may hold tabs and line breaks.
  Status add_preview_row(const Account& account, const InboxPreview& preview, std::set<std::string>& seen) {
    if (!gmail_message::is_gmail_id(preview.id, 128) || !seen.insert(preview.id).second ||
        !bounded_text_ok(preview.subject, 998, false) || !bounded_text_ok(preview.from, 254, false) ||
        !bounded_text_ok(preview.date, 128, false) || !bounded_text_ok(preview.snippet, 4000, true)) {
      return failure(kPreviewHeld);
    }
    const std::string digest = gmail_message::message_digest(account.id, preview.id);
    // Computed from the preview itself, not from the row, whose subject is cut to 512 characters.
    // The index gets this value twice, as source revision and as message revision; opening the
    // message later replaces only the first.
    const std::string revision = sha256_hex(serialize_inbox_preview(preview));
    const std::string id = "mail-" + digest;
    {
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      (**state).message_index[id] = MessageRef{account.id, preview.id, revision, revision, snap_->generation};
    }
    // "body_sha256" covers the snippet, because that is the text this row carries. The row says so
    // through its content kind and "body_available", and it is not eligible for a reply.
    snap_->messages.push_back(Json{{"id", id},
                                   {"account_id", account.id},
                                   {"sender", preview.from},
                                   {"recipient", ""},
                                   {"reply_eligible", false},
                                   {"subject", cut_to_chars(preview.subject, 512)},
                                   {"text", preview.snippet},
                                   {"received_at", preview.date},
                                   {"source_ref", kPreviewPrefix + account.id + ":" + preview.id},
                                   {"body_sha256", sha256_hex(preview.snippet)},
                                   {"projection_sha256", digest},
                                   {"source_revision", revision},
                                   {"message_revision", revision},
                                   {"content_kind", "GMAIL_PREVIEW_SNIPPET"},
                                   {"body_available", false}});
    return Status::Ok();
  }

  // Cursor creation and the page object.
  Status finish_page() {
    Json next_cursor = nullptr;
    // With no account having a further page no cursor is made, and "next_cursor" stays null with
    // "has_more" false.
    if (!next_tokens_.empty()) {
      auto token = random_token();
      if (!token) return token.status();
      // The cursor id is a digest of a fresh random token, so it tells the window nothing about
      // the accounts or the Gmail page tokens behind it.
      const std::string id = "cursor-" + sha256_hex(*token);
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      auto& table = (**state).cursor_table;
      const auto now = setup_->monotonic_now();
      // Stale entries go first. If the table is still full, entries are taken from its front until
      // there is room for one more, so a cursor can disappear before its lifetime is over.
      for (auto it = table.begin(); it != table.end();) {
        const bool stale = it->second.binding_digest != binding_digest_ || now - it->second.created > kCursorLifetime;
        it = stale ? table.erase(it) : std::next(it);
      }
      while (table.size() >= kMaxCursors) table.erase(table.begin());
      // The creation time is new for each page, so the lifetime runs from the latest page and not
      // from the first. The request key is carried along unchanged.
      table[id] = PageState{binding_digest_, now, page_.request_key, next_tokens_, page_.page_index + 1};
      next_cursor = id;
    }
    const bool has_more = !next_cursor.is_null();
    // Always present for a page read, even when there is no further page; it marks the rows as
    // chosen by Gmail, so the request handler does not filter them by the query again.
    // "total_cached" counts this read's rows across its accounts.
    snap_->pagination = Json{{"account_id", json_from_optional_str(text_of(request_, "account_id"))},
                             {"offset", 0},
                             {"limit", kPreviewPageLimit},
                             {"next_offset", nullptr},
                             {"total_cached", snap_->messages.size()},
                             {"cursor", json_from_optional_str(text_of(request_, "cursor"))},
                             {"next_cursor", std::move(next_cursor)},
                             {"has_more", has_more},
                             {"page_index", page_.page_index},
                             {"provider_paged", true},
                             {"total_is_exact", false},
                             {"folder", effective_folder()}};
    return Status::Ok();
  }

  // Builds the folder list from Gmail's labels, for the named account or for all of them. Nothing
  // is skipped on error: one malformed system label holds the whole request.
  Status read_folders() {
    const std::string* named = text_of(request_, "account_id");
    GmailTransport& transport = *setup_->transport();
    for (const Account& account : accounts_) {
      if (named && account.id != *named) continue;
      auto labels = with_account_access_value<Json>(*setup_, account.id, guard_, [&](std::string_view token) {
        return transport.list_labels(token, guard_);
      });
      if (!labels) return labels.status();
      const Json& reply = labels->second;
      // For a reply that is not an object `list` is set to the end iterator, so the next line
      // refuses it without looking inside.
      auto list = reply.is_object() ? reply.find("labels") : reply.end();
      if (list == reply.end() || !list->is_array() || list->size() > kMaxLabels) return failure(kFoldersHeld);
      std::set<std::string> seen;
      for (const Json& label : *list) {
        const std::string* id = label.is_object() ? text_of(label, "id") : nullptr;
        if (!id) return failure(kFoldersHeld);
        auto mapped = system_label(*id);
        // Labels without a mapping, such as the owner's own, are passed over before their type and
        // name are looked at. Only mapped ones must be of type "system", unique and well named.
        if (!mapped) continue;
        const std::string* type = text_of(label, "type");
        const std::string* name = text_of(label, "name");
        if (!type || *type != "system" || !seen.insert(*id).second || !name || !label_name_ok(*name)) {
          return failure(kFoldersHeld);
        }
        // The row shows the fixed name from `system_label`; Gmail's name is checked but not
        // displayed.
        snap_->folder_rows.push_back(folder_row(account, mapped->first, mapped->second, "GOOGLE_SYSTEM_LABEL"));
      }
      // These two have no label in the table and are added for every account that was read, after
      // its mapped labels.
      snap_->folder_rows.push_back(folder_row(account, "ALL", "All mail", "NATIVE_READ_CATEGORY"));
      snap_->folder_rows.push_back(folder_row(account, "ARCHIVE", "Archive", "NATIVE_READ_CATEGORY"));
    }
    return Status::Ok();
  }

  static Json folder_row(const Account& account, const std::string& id, const std::string& name, const char* source) {
    return Json{{"account_id", account.id}, {"id", id}, {"name", name}, {"source", source}, {"read_only", true}};
  }

  // Fetches one attachment that an earlier read left a handle for, and builds the complete reply.
  // The handle is checked, the message is read afresh, and the handle is looked up again before
  // any data is used.
  Status read_attachment() {
    const std::string* generation = text_of(request_, "generation");
    if (!generation || *generation != scope_) return code(kTransmitSourceChanged);
    const std::string attachment_id = *text_of(request_, "attachment_id");
    const std::string* account_id = text_of(request_, "account_id");
    const std::string* message_id = text_of(request_, "id");
    const std::string* source_revision = text_of(request_, "source_revision");
    const std::string* attachment_revision = text_of(request_, "attachment_revision");
    AttachmentHandle handle;
    {
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      auto found = (**state).attachment_handles.find(attachment_id);
      if (found == (**state).attachment_handles.end()) return failure(kAttachmentHeld);
      // Copied, because the lock ends with this block and the table may change during the Gmail
      // read that follows.
      handle = found->second;
    }
    // The request must repeat every value the handle was made with, and the handle must stem from
    // the present setup generation and binding. `handle.generation` is compared with the setup's
    // counter; the request's "generation" is the scope digest checked above.
    if (!account_id || handle.account_id != *account_id || !message_id || handle.message_id != *message_id ||
        !source_revision || handle.source_revision != *source_revision || !attachment_revision ||
        handle.attachment_revision != *attachment_revision || handle.generation != snap_->generation ||
        handle.binding_digest != binding_digest_ || handle.size > gmail_message::kMaxAttachmentBytes) {
      return failure(kAttachmentHeld);
    }
    auto message = read_local_message(*setup_, handle.account_id, handle.provider_message_id, guard_);
    if (!message) return message.status();
    // The message is read again so that an attachment is never delivered for a revision the window
    // did not ask for.
    if ((*message)["source_revision"] != *source_revision) return code(kTransmitSourceChanged);
    {
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      auto found = (**state).attachment_handles.find(attachment_id);
      if (found == (**state).attachment_handles.end()) return failure(kAttachmentHeld);
      // No lock was held during the message read, so the handle may be gone or replaced. The same
      // attachment revision is required, and the current entry is used from here on.
      if (found->second.attachment_revision != handle.attachment_revision) return code(kTransmitSourceChanged);
      handle = found->second;
    }
    std::string data;
    // With an attachment id the data is fetched separately from Gmail; otherwise the handle has to
    // carry the data itself. A handle with neither is refused.
    if (handle.attachment_id) {
      auto fetched = attachment_step(handle);
      if (!fetched) return fetched.status();
      Json& reply = fetched->second;
      const auto size = reply.is_object() && reply.contains("size") ? norvi::json_unsigned(reply["size"]) : std::nullopt;
      // Gmail's stated size must equal the size in the handle. If the handle says 1000 and the
      // reply says 1001, the request ends here, before the data is looked at.
      if (!size || *size != handle.size) {
        scrub_json(reply);
        return code(gmail_message::kAttachmentSizeChanged);
      }
      const std::string* text = text_of(reply, "data");
      if (!text) return failure(kAttachmentHeld);
      // Copied before the reply is scrubbed, since `text` points into it.
      data = *text;
      scrub_json(reply);
    } else if (handle.data) {
      data = *handle.data;
    } else {
      return failure(kAttachmentHeld);
    }
    auto bytes = gmail_message::check_attachment_size(data, handle.size);
    if (!bytes) return bytes.status();
    if (Status s = verify_binding_current(*snap_); !s.ok()) return s;
    // The digest and the base64 text are both made from the checked bytes, so they describe the
    // same content. The inner "source_revision" is the attachment's revision; the outer one is the
    // message's.
    snap_->attachment_result = Json{{"schema", kAttachmentSchema},
                                    {"ok", true},
                                    {"source", "LOCAL_GMAIL"},
                                    {"account_id", handle.account_id},
                                    {"id", handle.message_id},
                                    {"generation", scope_},
                                    {"source_revision", handle.source_revision},
                                    {"delivery_available", false},
                                    {"attachment",
                                     {{"id", attachment_id},
                                      {"filename", handle.filename},
                                      {"mime_type", handle.mime_type},
                                      {"size", handle.size},
                                      {"source_revision", handle.attachment_revision},
                                      {"sha256", sha256_hex(*bytes)},
                                      {"data_base64", norvi::crypto::base64_encode(*bytes)}}}};
    return Status::Ok();
  }

  // Call only for a handle that has an attachment id, which is dereferenced here.
  Result<std::pair<Account, Json>> attachment_step(const AttachmentHandle& handle) {
    GmailTransport& transport = *setup_->transport();
    return with_account_access_value<Json>(*setup_, handle.account_id, guard_, [&](std::string_view token) {
      return transport.fetch_attachment(token, handle.provider_message_id, *handle.attachment_id, guard_);
    });
  }

  // Reads one full message for opening it or for saving a reply draft. The id must be in the
  // message index, so only a message that an earlier read listed or gathered can be reached.
  Status read_message() {
    const std::string* generation = text_of(request_, "generation");
    if (!generation || *generation != scope_) return code(kTransmitSourceChanged);
    const std::string id = *text_of(request_, "id");
    const std::string* revision = text_of(request_, "source_revision");
    const std::string* account_id = text_of(request_, "account_id");
    MessageRef entry;
    {
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      auto found = (**state).message_index.find(id);
      if (found == (**state).message_index.end()) return code(kTransmitSourceChanged);
      entry = found->second;
    }
    // Say a list row has revision R and the full message F. After the first opening the index
    // holds F as source and R as message revision. Opening it again from the same list still sends
    // R, which "message" accepts; "draft_save" has to send the source revision.
    const bool revision_named = revision && (*revision == entry.source_revision ||
                                             (action_ == "message" && *revision == entry.message_revision));
    if (entry.generation != snap_->generation || !revision_named || (account_id && *account_id != entry.account_id)) {
      return code(kTransmitSourceChanged);
    }
    auto message = read_local_message(*setup_, entry.account_id, entry.provider_message_id, guard_);
    if (!message) return message.status();
    const std::string& full_revision = (*message)["source_revision"].get_ref<const std::string&>();
    // Before a first opening the index still holds the preview's revision as source revision, so a
    // save naming it passes the check above. It stops here, because a draft may be bound only to
    // the full message's revision. `revision` cannot be null at this point.
    if (action_ == "draft_save" && full_revision != *revision) return code(kTransmitSourceChanged);
    {
      auto state = lock_setup(*setup_);
      if (!state) return state.status();
      (**state).message_index[id] = MessageRef{entry.account_id, entry.provider_message_id, full_revision,
                                               entry.message_revision, snap_->generation};
    }
    // This moves the message away, and `full_revision` refers into it, so the index has to be
    // updated first.
    snap_->messages = {std::move(*message)};
    return Status::Ok();
  }

  // Reads the source message of each stored draft, so that the answer can tell which drafts still
  // match their mail. A missing store counts as an empty list. A draft whose source no longer fits
  // is passed over, while a malformed draft or another read error ends the whole read.
  Status read_drafts() {
    auto loaded = load_native_drafts(*snap_);
    if (!loaded) return loaded.status();
    const Json none = Json::array();
    const Json& drafts = loaded->document ? (*loaded->document)["drafts"] : none;
    if (!drafts.is_array() || drafts.size() > kMaxStoredDrafts) return failure(kStoredDraftHeld);
    std::set<std::pair<std::string, std::string>> pairs;
    for (const Json& draft : drafts) {
      // Must come before the lines below, which take members by type without checking them.
      if (Status s = transmit::validate_stored_draft(draft); !s.ok()) return s;
      const std::string& id = draft["id"].get_ref<const std::string&>();
      const std::string& revision = draft["source_revision"].get_ref<const std::string&>();
      // Id and revision together form the store key. Two drafts for one message are allowed if
      // their revisions differ.
      if (!pairs.emplace(id, revision).second) return failure(kStoredDraftHeld);
      const std::string* recipient = text_of(draft, "recipient");
      if (!recipient) return code(kStoredDraftBinding);
      auto normalized = normalize_email_address(*recipient);
      if (!normalized) return normalized.status();
      // The stored recipient must already be in normalized form; an address that normalizing would
      // alter is refused, not corrected.
      if (*normalized != *recipient) return code(kStoredDraftBinding);
      const std::string& account_id = draft["account_id"].get_ref<const std::string&>();
      const Account* account = find_account_by_id(accounts_, account_id);
      if (!account) continue;  // an account no longer saved: kept, its source not read
      if (draft["account_address"] != account->address) return code(kStoredDraftBinding);
      const auto connected_at = norvi::json_unsigned(draft["connected_at"]);
      // A draft belongs to one connection of an account. If the account was connected again, the
      // times differ and the draft's source is not read.
      if (!connected_at || *connected_at != account->connected_at) continue;  // reconnected since
      const std::string& provider_id = draft["provider_message_id"].get_ref<const std::string&>();
      auto message = read_local_message(*setup_, account->id, provider_id, guard_);
      if (!message && message.status().text() == kMessageGone) {
        // Deleted at Gmail for good: the draft is listed as such and may be discarded; the others read on.
        snap_->gone_drafts.push_back(id + ":" + revision);
        continue;
      }
      if (!message) return message.status();
      // The message exists but is no longer the one the draft was written for, so it is not handed
      // on as that draft's source.
      if ((*message)["id"] != id || (*message)["source_revision"] != revision) continue;
      {
        auto state = lock_setup(*setup_);
        if (!state) return state.status();
        (**state).message_index[id] = MessageRef{account->id, provider_id, revision, revision, snap_->generation};
      }
      snap_->messages.push_back(std::move(*message));
    }
    // A discard needs its message among those gathered or those gone for good. The colon ends the
    // id in the prefix test: "mail-1:" does not match a key that starts with "mail-12:".
    if (action_ == "draft_discard") {
      const std::string& id = *text_of(request_, "id");
      bool gathered = false;
      for (const Json& m : snap_->messages) gathered = gathered || m["id"] == id;
      for (const std::string& key : snap_->gone_drafts) gathered = gathered || key.rfind(id + ":", 0) == 0;
      if (!gathered) return code(kTransmitSourceChanged);
    }
    return Status::Ok();
  }

  std::shared_ptr<GmailSetup> setup_;
  // The caller's object, not a copy; the snapshot carries its own copy.
  const Json& request_;
  std::unique_ptr<LocalGmailBinding> snap_;
  std::vector<Account> accounts_;
  std::string action_;
  CallerCheck guard_;
  // The generation text the window sees and sends back. It is not `snap_->generation`, the setup's
  // counter that index entries and handles are stamped with.
  std::string scope_;
  std::string binding_digest_;
  // Filled by `prepare_page` for "inbox" and "search" only; for other actions it selects no
  // account.
  PageState page_;
  // Further pages by account id, gathered in the account pass and stored under a cursor by
  // `finish_page`.
  std::map<std::string, std::string> next_tokens_;
};

// Whether no saved account has this id.
bool no_saved_account(const std::vector<Account>& accounts, std::string_view id) {
  return !accounts_contain_id(accounts, id);
}

}  // namespace

// Maps a Gmail label id to the window's folder id and name by exact match. "DRAFT" gives
// "PROVIDER_DRAFTS" and "Gmail drafts"; an id outside the table, such as "UNREAD", gives nothing.
std::optional<std::pair<std::string, std::string>> system_label(std::string_view label_id) {
  static constexpr std::array<std::array<const char*, 3>, 7> kLabels = {{
      {"INBOX", "INBOX", "Inbox"},
      {"SENT", "SENT", "Sent"},
      {"SPAM", "SPAM", "Spam"},
      {"TRASH", "TRASH", "Trash"},
      {"STARRED", "STARRED", "Starred"},
      {"IMPORTANT", "IMPORTANT", "Important"},
      {"DRAFT", "PROVIDER_DRAFTS", "Gmail drafts"},
  }};
  for (const auto& [gmail, folder, name] : kLabels) {
    if (label_id == gmail) return std::make_pair(std::string(folder), std::string(name));
  }
  return std::nullopt;
}

bool label_name_ok(std::string_view text) {
  // The limit is in bytes, so 43 characters of three bytes each, 129 in all, are too long.
  return text.size() <= 128 && norvi::text::utf8_without_controls(text);
}

// Accepts valid UTF-8 of at most `max_count` code points without control characters; `line_breaks`
// lets tab, line feed and carriage return through. An empty text passes. With a maximum of 2, "éa"
// passes although it has three bytes, and "abc" fails at its third character.
bool bounded_text_ok(std::string_view text, std::size_t max_count, bool line_breaks) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = norvi::text::decode_at(text, i);
    if (cp.length == 0) return false;
    const bool allowed_break = line_breaks && (cp.value == '\t' || cp.value == '\n' || cp.value == '\r');
    if (norvi::text::is_control(cp.value) && !allowed_break) return false;
    if (++count > max_count) return false;
    i += cp.length;
  }
  return true;
}

// The checks run from the caller to the request to the setup: owner authority, window, request
// shape, finished setup. No file is read and no account looked up here until they have passed.
// `setup` is shared with the snapshot, which can outlive this call.
Result<std::unique_ptr<LocalGmailBinding>> handle_transmit_read(
    std::shared_ptr<GmailSetup> setup, std::string_view window_label, const Json& request, bool setup_complete,
    const std::optional<gmail_delivery::TransmitRequestContext>& owner_authority) {
  // Admission.
  if (setup->native_owner_key() && !owner_authority) return code(kNativeOwnerAuthorityRequired);
  if (owner_authority) {
    // The window text is judged before its owner check runs.
    const std::string& window = owner_authority->window;
    if (window.empty() || window.size() > kMaxWindowText || !norvi::text::utf8_without_controls(window)) {
      return code(kOutgoingWindowHeld);
    }
    if (Status s = gmail_delivery::check_owner_authority(*owner_authority); !s.ok()) return s;
  }
  if (window_label != "main") return code(kMainWindowRequired);
  if (Status s = transmit::parse_request(request); !s.ok()) return s;
  if (!setup_complete) return code(kSetupRequired);
  const std::string* action = text_of(request, "action");
  if (!action || std::find(kActions.begin(), kActions.end(), *action) == kActions.end()) {
    return code(kDraftsUnavailable);
  }

  // Shared preparation, under the setup lock: the configuration read once.
  auto snapshot = std::make_unique<LocalGmailBinding>();
  std::vector<Account> accounts;
  {
    // Held until the block ends, so registration, accounts and generation are taken together.
    // Later steps that use the shared tables lock the setup again themselves, so the read must not
    // start inside this block.
    auto state = lock_setup(*setup);
    if (!state) return state.status();
    auto contents = read_setup_file(setup->folder() + "/" + kRegistrationFileName, kRegistrationLimit);
    if (!contents) return contents.status();
    norvi::StrictOptions strict;
    strict.refuse_bom = true;
    auto value = norvi::parse_strict(contents->bytes.view(), strict);
    if (!value) return failure(kConfigHeld);
    auto registration = parse_registration(*value);
    // Before the result is tested, so the parsed registration is wiped from memory when it is
    // refused as well.
    scrub_json(*value);
    if (!registration) return registration.status();
    auto loaded = load_accounts(setup->folder(), *registration);
    if (!loaded) return loaded.status();
    if (const std::string* named = text_of(request, "account_id");
        named && no_saved_account(loaded->document.accounts, *named)) {
      return code(kAccountUnavailable);
    }
    accounts = std::move(loaded->document.accounts);
    snapshot->registration_reading = contents->reading;
    snapshot->client_fingerprint = client_fingerprint(*registration);
    snapshot->accounts_digest = loaded->digest;
    snapshot->owner_authority = owner_authority;
    snapshot->request = request;
    snapshot->gmail_setup = setup;
    snapshot->generation = (**state).generation;
    // A first value only; a read that succeeds stamps the time again when it ends.
    snapshot->created_at = setup->unix_now();
    snapshot->principal_label = setup->native_owner_key();
  }
  TransmitRead read(setup, request, std::move(snapshot), std::move(accounts));
  return read.run();
}

}  // namespace gmail_oauth
