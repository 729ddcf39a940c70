// Stops of the move that the free installation's own state caused: a free data folder that cannot be walked
// safely (unreadable, not private, or itself a link) or that holds an entry the move may not read (a link, a
// device, a folder that cannot be opened). Such a stop names what was wrong with the free side, and the entry's
// name relative to the free data folder when one is to blame. It is never final: once the free side can be walked
// safely the next start moves the data, so the owner who fixes the free folder never loses the move. The free
// side is only looked at (no link followed, nothing opened but folders), never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace twin_local {

inline constexpr const char* kSourceChannelLink = "SOURCE_CHANNEL_LINK";
inline constexpr const char* kSourceChannelUnreadable = "SOURCE_CHANNEL_UNREADABLE";
inline constexpr const char* kSourceEntryLink = "SOURCE_ENTRY_LINK";
inline constexpr const char* kSourceEntryUnreadable = "SOURCE_ENTRY_UNREADABLE";
// The receipt member that names the entry of a SOURCE_ENTRY_ stop.
inline constexpr const char* kRecoveryEntry = "recovery_entry";

struct SourceStop {
  std::string reason;  // one of the four codes above
  std::string entry;   // relative to the free data folder; empty when the folder itself is to blame
};

// What is wrong with the free data folder at `free_root`: the folder a link, the folder not a private directory
// that opens, or the first entry (in name order, depth first) that is neither a plain file nor a folder that
// opens. A folder with nothing wrong found answers SOURCE_CHANNEL_UNREADABLE without an entry.
SourceStop diagnose_source(const std::string& free_root);

// What keeps the free mail stores from being read, for a mail job that failed: the free data folder itself, or
// the first of the stores' folders and files, in the order the move reads them ("state" with its draft store and
// lock, "gmail", its "transmit-native-drafts" and "outgoing-v1" with every entry of each), that is a link
// (SOURCE_ENTRY_LINK), or that cannot be examined or opened, is not of its kind, or is not the owner's alone
// (folders exactly 0700, files exactly 0600 with one link: SOURCE_ENTRY_UNREADABLE). nullopt when none is.
std::optional<SourceStop> diagnose_mail_sources(const std::string& free_root);

bool is_source_stop_reason(std::string_view reason);
// A receipt whose "recovery_reason" is one of the source stops.
bool has_source_stop(const norvi::Json& receipt);

}  // namespace twin_local
