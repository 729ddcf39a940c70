#include "twin_local/canonical_records_roots.hpp"

#include "twin_local/channel_ids.hpp"

namespace canonical_records_roots {

std::string lite_records_root(std::string_view data_home) {
  std::string out(data_home);
  if (out.empty() || out.back() != '/') out += '/';
  out += velko_norvi::channel_ids::kLiteAppId;
  out += '/';
  out += kRecordsRootName;
  return out;
}

bool is_sha256_hex(const norvi::Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace canonical_records_roots
