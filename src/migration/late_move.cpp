/*
 * Keeps the late-move mark in the receipt's own JSON: one object's presence is the mark, and its
 * lists are merged there.
 */
#include "migration/late_move.hpp"

namespace twin_local {

using norvi::Json;

// Assigns the whole object, so calling it again drops names already kept.
void start_late_move(Json& receipt) {
  receipt[kLateMove] = Json{{kKeptFiles, Json::array()}, {kKeptState, Json::array()}};
}

bool is_late_move(const Json& receipt) { return norvi::member(receipt, kLateMove).is_object(); }

void note_kept(Json& receipt, const char* list, const std::vector<std::string>& names) {
  // Without the late-move check, the indexing below would create the object and so mark an
  // ordinary move as late.
  if (names.empty() || !is_late_move(receipt)) return;
  NamedList kept = kept_names(receipt, list);
  add_names(kept, names);
  Json& late = receipt[kLateMove];
  late[list] = kept.names;
  const std::string more = std::string(list) + kMoreSuffix;
  if (kept.more > 0) {
    late[more] = kept.more;
  } else {
    // Zero is recorded as no member at all, so an earlier count cannot linger.
    late.erase(more);
  }
}

NamedList kept_names(const Json& receipt, const char* list) {
  const Json& late = norvi::member(receipt, kLateMove);
  return named_list_of(norvi::member(late, list), norvi::member(late, std::string(list) + kMoreSuffix));
}

}  // namespace twin_local
