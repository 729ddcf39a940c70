/*
 * Bounds lists of names by the bytes their JSON text takes, counting in `more` those that do not
 * fit. Merging into a list sorts the names and evicts from the end, while taking the first names
 * keeps the order given. A list read back from stored JSON is sorted and freed of duplicates, but
 * not bounded again.
 */
#include "migration/named_list.hpp"

#include <algorithm>
#include <set>

namespace twin_local {

std::size_t json_text_bytes(std::string_view name) {
  // Escapes count as written: a"b dumps as six characters with its quotes, so it takes 7 bytes.
  return norvi::dump_compact(norvi::Json(std::string(name))).size() + 1;
}

void add_names(NamedList& list, const std::vector<std::string>& names) {
  std::set<std::string> kept(list.names.begin(), list.names.end());
  std::size_t bytes = 0;
  for (const std::string& name : kept) bytes += json_text_bytes(name);
  // In bytewise order, so that one listing keeps the same names whatever order it met them in.
  const std::set<std::string> added(names.begin(), names.end());
  for (const std::string& name : added) {
    if (kept.count(name) != 0) continue;
    // After the last name kept, once the list has dropped one: counted, never held.
    if (list.more > 0 && (kept.empty() || name > *kept.rbegin())) {
      ++list.more;
      continue;
    }
    kept.insert(name);
    bytes += json_text_bytes(name);
    // One long name can push out several shorter ones, or be evicted itself at once when it sorts
    // last.
    while (bytes > kNamedBytes && !kept.empty()) {
      bytes -= json_text_bytes(*kept.rbegin());
      kept.erase(std::prev(kept.end()));
      ++list.more;
    }
  }
  list.names.assign(kept.begin(), kept.end());
}

NamedList first_names(const std::vector<std::string>& names) {
  NamedList list;
  std::size_t bytes = 0;
  for (const std::string& name : names) {
    const std::size_t size = json_text_bytes(name);
    // After the first name that does not fit, even shorter ones are only counted, so the kept
    // names have no gap.
    if (list.more > 0 || bytes + size > kNamedBytes) {
      ++list.more;
      continue;
    }
    bytes += size;
    list.names.push_back(name);
  }
  return list;
}

NamedList named_list_of(const norvi::Json& names, const norvi::Json& more) {
  NamedList list;
  if (names.is_array()) {
    for (const norvi::Json& name : names) {
      if (name.is_string()) list.names.push_back(name.get<std::string>());
    }
  }
  std::sort(list.names.begin(), list.names.end());
  list.names.erase(std::unique(list.names.begin(), list.names.end()), list.names.end());
  if (more.is_number_integer()) list.more = norvi::json_unsigned(more).value_or(0);
  return list;
}

}  // namespace twin_local
