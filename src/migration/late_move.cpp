#include "migration/late_move.hpp"

#include <algorithm>

namespace twin_local {

using norvi::Json;

void start_late_move(Json& receipt) {
  receipt[kLateMove] = Json{{kKeptFiles, Json::array()}, {kKeptState, Json::array()}};
}

bool is_late_move(const Json& receipt) { return norvi::member(receipt, kLateMove).is_object(); }

void note_kept(Json& receipt, const char* list, const std::vector<std::string>& names) {
  if (names.empty() || !is_late_move(receipt)) return;
  Json& kept = receipt[kLateMove][list];
  if (!kept.is_array()) kept = Json::array();
  for (const std::string& name : names) {
    if (std::find(kept.begin(), kept.end(), Json(name)) == kept.end()) kept.push_back(name);
  }
}

std::vector<std::string> kept_names(const Json& receipt, const char* list) {
  std::vector<std::string> names;
  const Json& kept = norvi::member(norvi::member(receipt, kLateMove), list);
  if (!kept.is_array()) return names;
  for (const Json& name : kept) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace twin_local
