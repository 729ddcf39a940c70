// A move that comes after the owner has used this channel: a first move that the free side stopped, started again
// once the free side can be read, or any run that an earlier start left unfinished (that start may have let
// start-up go on), by when the owner may have completed core setup and filled stores of their own.
// Such a move brings what the free side holds without touching what is here: the mail goes into recovered mail (a
// root of its own), and a store or file that would have to replace a differing one of the owner's stays the
// owner's (never moved aside, never written) and is named as kept, for the owner to be told where it still lies.
// The receipt's "late_move" object marks such a run from its first save, so a run cut short resumes the same way,
// and holds the kept names: "kept" relative to the free data folder, "kept_state" relative to the free state folder,
// each a bounded list (named_list.hpp) with how many more there are ("kept_more", "kept_state_more").
#pragma once

#include <string>
#include <vector>

#include "migration/named_list.hpp"
#include "platform/json.hpp"

namespace twin_local {

inline constexpr const char* kLateMove = "late_move";
inline constexpr const char* kKeptFiles = "kept";
inline constexpr const char* kKeptState = "kept_state";
// The members that count a kept list's names past its bound: the list's key and this suffix.
inline constexpr const char* kMoreSuffix = "_more";

// Marks a fresh receipt as a late move with nothing kept yet.
void start_late_move(norvi::Json& receipt);
bool is_late_move(const norvi::Json& receipt);
// Adds `names` to the receipt's kept list `list` (kKeptFiles or kKeptState), each name once: the list keeps the first
// in bytewise order and counts the rest (add_names).
void note_kept(norvi::Json& receipt, const char* list, const std::vector<std::string>& names);
// The kept list `list` as recorded, in bytewise order, with how many more there are; empty for a move that is not
// late.
NamedList kept_names(const norvi::Json& receipt, const char* list);

}  // namespace twin_local
