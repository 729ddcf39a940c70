// The free channel's mail stores as the free installation writes them, for the transfer's tests, the test program
// free_installation and the spool benchmark: the state draft store (TARVE_REPLY rows) and the native draft store
// with its legacy principal, written by the draft store itself, and the outgoing journal written by the journal's
// own engine, its records in all five delivery states, with attachments and non-ASCII text. Everything is bound
// to the free channel's owner keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace free_channel {

using norvi::Json;

// One row of the state draft store; `text` replaces the default (non-ASCII) text.
Json tarve_row(int i, const std::optional<std::string>& text = std::nullopt);
// One stored reply draft of the native draft store.
Json native_draft(int i, const std::optional<std::string>& text = std::nullopt);

// The label the native draft store's legacy principal is made of, and the outgoing journal's owner text.
std::string owner_text(const twin_local::SavedOwner& owner);

// "state/transmit-drafts-v1.json" holding `count` rows ("state" made 0700 when missing).
// `first_subject` replaces the first row's subject.
norvi::Status write_state_drafts(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                                 const std::optional<std::string>& text = std::nullopt,
                                 const std::optional<std::string>& first_subject = std::nullopt);
// "gmail/transmit-native-drafts" with its store of `count` drafts and the legacy principal approving it.
norvi::Status write_native_drafts(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                                  const std::optional<std::string>& text = std::nullopt);

struct OutgoingOptions {
  std::optional<std::string> text;     // every body; else a non-ASCII default
  std::size_t attachment_bytes = 600;  // the size of each attachment
  int attach_every = 2;                // every n-th record carries one
};
// "gmail/outgoing-v1" opened by the journal engine, then `count` operations prepared and moved on in turn to
// PREPARED, SENDING, SENT, UNKNOWN and ABANDONED.
norvi::Status write_outgoing(const std::string& free_root, const twin_local::SavedOwner& owner, int count,
                             const OutgoingOptions& options = {});

}  // namespace free_channel
