#include "family/capability_catalog.hpp"

#include <cstddef>

#include "platform/json.hpp"

namespace family {

namespace {

// The catalogue document, built in from the page's "norvi-capability-catalog.json".
extern "C" const char norvi_capability_catalog[], norvi_capability_catalog_end[];

std::string_view catalog_text() {
  return std::string_view(norvi_capability_catalog,
                          static_cast<std::size_t>(norvi_capability_catalog_end - norvi_capability_catalog));
}

// The entries of a freshly parsed catalogue; empty when the text does not parse.
norvi::Json entries() {
  auto parsed = norvi::parse_strict(catalog_text());
  if (!parsed || !parsed->is_object()) return norvi::Json::array();
  auto it = parsed->find("entries");
  if (it == parsed->end() || !it->is_array()) return norvi::Json::array();
  return std::move(*it);
}

const norvi::Json* entry_of(const norvi::Json& list, std::string_view id) {
  for (const norvi::Json& entry : list) {
    if (!entry.is_object()) continue;
    auto it = entry.find("id");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view capability_catalog() { return catalog_text(); }

bool catalog_has_entry(std::string_view id) { return entry_of(entries(), id) != nullptr; }

std::vector<std::string> catalog_allowed_hosts(std::string_view id) {
  const norvi::Json list = entries();
  const norvi::Json* entry = entry_of(list, id);
  std::vector<std::string> hosts;
  if (!entry) return hosts;
  auto it = entry->find("allowed_hosts");
  if (it == entry->end() || !it->is_array()) return hosts;
  for (const norvi::Json& host : *it) {
    if (host.is_string()) hosts.push_back(host.get<std::string>());
  }
  return hosts;
}

}  // namespace family
