// Norvi's own folders, once reached through a symbolic link that a told command then set aside alone (its data
// folder, its core folder or its state folder moved to another disk and linked back, say). With nothing standing in
// the folder's place, a start would make it afresh, and a first move would go into a fresh Norvi while Norvi's own
// lies where the set-aside link leads. Norvi starts afresh over a set-aside link only where nothing of Norvi's is
// bound to what it leads to; where it leads to a folder that holds Norvi's own as Norvi writes it (its identity record,
// what is kept under that identity, its core setup's record, its routing choices), start-up stops, told, until the
// owner decides: the variable
// that reaches that folder with no link, putting it back by hand, or, where it is not Norvi's, moving the set-aside
// link out of the way, after which Norvi starts afresh.
#pragma once

#include <optional>
#include <string>

#include "platform/status.hpp"
#include "twin_local/twin_local.hpp"

namespace twin_local {

inline constexpr const char* kOwnFolderLinkSetAside = "TWIN_OWN_FOLDER_LINK_SET_ASIDE";
// The kind of the entry of that stop: the set-aside link, by its path.
inline constexpr const char* kEntryLinkSetAside = "link set aside";

// The stop for the first of Norvi's folders of `layout` (its data folder, its core folder, its state folder) that is
// not there while a link set aside beside its name leads to a folder holding Norvi's own; success where none is.
norvi::Status check_own_links_set_aside(const TwinLayout& layout);

// What that stop tells of the set-aside link at `link`: where it stood and where it leads, with what of Norvi's that
// holds (the finding), and what the owner may do; nullopt where it no longer leads to Norvi's own.
struct LinkSetAsideWords {
  std::string finding;
  std::string todo;
};
std::optional<LinkSetAsideWords> link_set_aside_words(const std::string& link);

}  // namespace twin_local
