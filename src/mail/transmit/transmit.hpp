// The Transmit window's back end: the session the window's requests belong to, the check of a window request,
// and the answer built from one Gmail read.
//
// A window request is exactly one of eight shapes ("inbox", "search", "folders", "drafts", "message", "attachment",
// "draft_save", "draft_discard"), each with its own keys and field rules (`parse_request`). For every request the
// Transmit command runs a Gmail read without the session's lock; the read hands back a one-shot snapshot, and
// `handle_request`, under the lock, checks that the snapshot is fresh and belongs to the session and answers: the
// read-only mailbox view "NORVI_TRANSMIT_MAIL_V1", a reply the read finished itself (an attachment), or one of the
// three reply-draft operations over the draft store. The session keeps the previews of the last view and the
// stored drafts that belong to them, so a draft can be saved or discarded only for a message of that request's own
// read. A reset starts a new session (its generation grows by one, the held view is dropped, no file is written);
// a read that began before a reset is answered TRANSMIT_STALE_READ.
//
// Every answer is a JSON value or one bare code. Nothing here throws on the shape of a row or of a stored draft:
// an exception under the session's lock would break it for the rest of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {
struct LocalGmailBinding;
}

namespace transmit {

inline constexpr char kRequestHeld[] = "TRANSMIT_REQUEST_HELD";
inline constexpr char kPreviewHeld[] = "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD";
inline constexpr char kStaleRead[] = "TRANSMIT_STALE_READ";
inline constexpr char kSourceChanged[] = "TRANSMIT_SOURCE_CHANGED";
inline constexpr char kStoredDraftHeld[] = "TRANSMIT_STORED_DRAFT_HELD";
inline constexpr char kStoredDraftBinding[] = "TRANSMIT_STORED_DRAFT_BINDING";
inline constexpr char kViewSchema[] = "NORVI_TRANSMIT_MAIL_V1";
inline constexpr std::size_t kPageSize = 40;
inline constexpr std::size_t kMaxStoredDrafts = 50;

// Nothing when the request is one of the eight shapes with every field valid, else kRequestHeld. Changes
// nothing; the Transmit command calls it before any read, the Gmail read again, and the request handler first.
norvi::Status parse_request(const norvi::Json& request);

// The "id" of each preview in order, each added to `seen`; kPreviewHeld at the first preview that is not an
// object whose "id" is a text of 1 to 128 bytes of ASCII letters, digits, "_" and "-", or whose id is in `seen`
// already (the ids before it stay added). A `previews` value that is not an array is held as well.
norvi::Result<std::vector<std::string>> unique_preview_ids(const norvi::Json& previews, std::set<std::string>& seen);
norvi::Result<std::vector<std::string>> unique_preview_ids(const std::vector<norvi::Json>& previews,
                                                           std::set<std::string>& seen);

// A draft store folder and the owner id its documents carry.
struct StoreBinding {
  std::string folder;
  std::string owner_id;
};
// The folder with its owner id: the lower-case hex SHA-256 of "VELKO.NORVI/transmit/v1", one NUL byte and the
// label's bytes. Cannot fail.
StoreBinding store_owner_binding(std::string folder, std::string_view label);

// The Transmit session. Used only under the lock of the registered `::TransmitState`.
struct TransmitState {
  // The generation text of the last snapshot accepted in this session (the scope digest of its read); empty at
  // start and after a reset.
  std::string view_generation;
  // The draft store folder and its owner id, fixed at start-up.
  StoreBinding store_binding;
  // A copy of `session_generation` for the read in progress, which holds no lock; stored on every change.
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter;
  std::uint64_t session_generation = 0;
  // The previews of the current view by their "id", and the stored drafts that belong to them by message id.
  std::map<std::string, norvi::Json> held_previews;
  std::map<std::string, norvi::Json> held_drafts;
};

// An empty session (generation 0, counter 0) bound to the draft store folder and the owner label.
TransmitState new_transmit_state(std::string drafts_folder, std::string_view owner_label);

// A new session: the generation grows by one and is stored in the counter (sequentially consistent), the view's
// generation and both maps are emptied. Writes no file.
void reset_session(TransmitState& state);

// What one Gmail read hands the request handler, taken over by it. The local Gmail read is one
// (`local_gmail_snapshot`); tests script others.
class ReadSnapshot {
 public:
  // What the snapshot holds once it was taken for a request.
  struct Contents {
    std::string generation;  // the scope digest of the read
    std::uint64_t observed_at = 0;  // Unix seconds
    std::vector<norvi::Json> folders;
    std::vector<norvi::Json> inventory;
    std::vector<norvi::Json> previews;
    // The store keys of reply drafts whose Gmail message is gone for good (read by a drafts read).
    std::set<std::string> gone_drafts;
    std::optional<norvi::Json> pagination;      // present when Gmail itself paged or searched the rows
    std::optional<norvi::Json> finished_reply;  // a reply the read built completely (an attachment)
  };
  struct Drafts {
    std::optional<norvi::Json> document;  // none when there is no store yet
    std::optional<std::string> digest;    // the compare value of the next save
  };
  virtual ~ReadSnapshot() = default;
  // Marks the snapshot used; a second take, another request or a configuration that moved gives its code.
  virtual norvi::Result<Contents> take(const norvi::Json& request) = 0;
  // Whether the configuration the read was made from still holds.
  virtual norvi::Status verify_current() = 0;
  virtual norvi::Result<Drafts> load_drafts() = 0;
  // Replaces the store's "drafts" and "generation" when it is still the document of `expected_digest`.
  virtual norvi::Status save_drafts(const norvi::Json& document, const std::optional<std::string>& expected_digest) = 0;
  // The legacy principal label of the draft store's owner binding, when the setup has one.
  virtual std::optional<std::string> principal_label() const = 0;
};

// The snapshot of a local Gmail read.
std::unique_ptr<ReadSnapshot> local_gmail_snapshot(std::unique_ptr<gmail_oauth::LocalGmailBinding> binding);

// The answer to a request whose read gave `snapshot`, in the session the read began in (`expected_generation`),
// at `now` (Unix seconds): the view, the finished reply, a draft reply, or a code. Runs with the session locked;
// takes the snapshot over and releases it.
norvi::Result<norvi::Json> handle_request(TransmitState& state, const norvi::Json& request,
                                          std::unique_ptr<ReadSnapshot> snapshot, std::uint64_t expected_generation,
                                          double now);

// The search predicate: true when the snapshot carries a pagination object (Gmail chose the rows) or the query is
// empty, else when the lower-cased "sender", "subject" or "text" of the preview contains the lower-cased query (a
// member that is missing or not a text counts as empty).
bool matches_query(bool snapshot_paginated, std::string_view lowered_query, const norvi::Json& preview);

}  // namespace transmit

// The Transmit session shared by the commands, behind its lock.
struct TransmitState : norvi::Poisonable<transmit::TransmitState> {
  using Poisonable::Poisonable;
};
