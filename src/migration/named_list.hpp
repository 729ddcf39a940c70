// A list of names the move's receipt keeps for the owner to be told: entries of a Free folder told together, the
// files a late move left where they lie, the files moved aside. However many names a folder holds, a list keeps
// only the first of them in bytewise order, as many as fit in kNamedBytes of the receipt's text, and counts the
// rest: the receipt, which every later start reads whole, stays within what its reader takes (4 MiB), and the owner
// is told the names kept and how many more there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace twin_local {

// The bytes the names of one list may take in the receipt's text, each as the JSON string it is written as.
inline constexpr std::size_t kNamedBytes = 262144;

// The bytes `name` takes in the receipt's text: its JSON string with the quotes and the comma after it.
std::size_t json_text_bytes(std::string_view name);

// A bounded list: the names kept, in bytewise order, and how many more there are than kept.
struct NamedList {
  std::vector<std::string> names{};
  std::uint64_t more = 0;
};

// `list` with `names` added, each once: the bytewise greatest leave the list for its count while the kept names
// pass kNamedBytes. A name already counted past the bound cannot be told from a new one, so each caller adds the
// names of one listing once (a phase, once done, never runs again).
void add_names(NamedList& list, const std::vector<std::string>& names);

// The first of `names` in the order given, as many as fit in kNamedBytes, and how many more there are: a list kept
// in the order its names were met (the files moved aside, as they were moved).
NamedList first_names(const std::vector<std::string>& names);

// The list as the receipt stores it: the names' array and the count past it (an array of strings, a non-negative
// integer; anything else there reads as nothing).
NamedList named_list_of(const norvi::Json& names, const norvi::Json& more);

}  // namespace twin_local
