// Shared value rules of the registry: digest texts, module identifiers, versions, relative paths, text lists,
// forbidden permission words, and the module seal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brackenfold/src/canonical_json.hpp"

namespace norvi_brackenfold {

// 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);
inline const std::string& zero_digest() {
  static const std::string kZero(64, '0');
  return kZero;
}

bool valid_module_id(std::string_view text);
// Three dot-separated runs of ASCII digits, no part of two or more digits starting with 0.
bool check_module_version(std::string_view text);
bool valid_relative_path(std::string_view text);
// MANIFEST_DUPLICATE_VALUE for two equal entries (decided first), MANIFEST_INVALID for an entry of 0 or more
// than 256 bytes or with a control character (U+0000..U+001F, U+007F..U+009F).
Error check_text_list(const std::vector<std::string>& list);
bool has_forbidden_permission(const std::vector<std::string>& list);
// A text of 1 to 256 bytes without a control character.
bool valid_short_text(std::string_view text);

// The seal of a manifest: SHA-256 over "NORVI_MODULE_SEAL_V1\n" and the canonical form of the manifest without
// its top-level "module_sha256" member. MANIFEST_INVALID when the value is not an object.
Result<std::string> module_sha256(const Json& manifest);

}  // namespace norvi_brackenfold
