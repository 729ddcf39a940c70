// The Transmit window's session state, as far as the window shell needs it: the session generation shared with
// the Transmit stores, the session's list and its two pending slots.
//
// The request check of the Transmit window: a window request is exactly one of eight shapes ("inbox", "search",
// "folders", "drafts", "message", "attachment", "draft_save", "draft_discard"), each with its own keys and field
// rules, and the previews a Gmail read gathers carry ids that are unique and safe to key by.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/poisonable.hpp"
#include "platform/status.hpp"

namespace transmit {

inline constexpr char kRequestHeld[] = "TRANSMIT_REQUEST_HELD";
inline constexpr char kPreviewHeld[] = "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD";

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

struct TransmitSession {
  std::uint64_t generation = 0;
  std::vector<norvi::Json> items;
  std::optional<norvi::Json> pending_send;
  std::optional<norvi::Json> pending_confirm;
};

struct TransmitStateValue {
  std::string state_dir;
  std::string device_id;
  TransmitSession session;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation;
};

TransmitStateValue new_transmit_state(std::string state_dir, std::string device_id);

// Advances the session generation (published with release ordering), empties the list, drops both pending slots.
void reset_session(TransmitStateValue& state);

}  // namespace transmit

// The Transmit state shared by the commands, behind its lock.
struct TransmitState : norvi::Poisonable<transmit::TransmitStateValue> {
  using Poisonable::Poisonable;
};
