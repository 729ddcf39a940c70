/*
 * Decides whether manifest values have an acceptable form and computes the digest that seals a
 * manifest. The checks are stateless: they read their argument and answer yes or no, or an Error
 * that tells a duplicate from a malformed entry. Identifiers, versions and paths share one
 * scanning pattern, cutting the text at separators and judging each piece. The seal depends on
 * canonical JSON, so its bytes must stay reproducible.
 */
#include "brackenfold/src/values.hpp"

#include <array>
#include <set>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace norvi_brackenfold {
namespace {

// Plain ASCII ranges keep the answer independent of the process locale.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

using norvi::text::ascii_iequal;

}  // namespace

bool is_digest_text(std::string_view text) {
  static const auto kLowerHex = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  if (text.size() != 64) return false;
  bool ok = true;
  // The cast matters: where char is signed, a byte above 0x7F would otherwise give an index
  // outside the table.
  for (char c : text) ok &= kLowerHex[static_cast<unsigned char>(c)];
  return ok;
}

bool valid_module_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || !lower(text[0])) return false;
  for (char c : text) {
    if (!lower(c) && !digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  if (text.find("..") != std::string_view::npos || text.back() == '.') return false;
  static const char* const kReserved[] = {"admission", "skarvelin", "marlit", "signer", "norvi", "tarve", "vorsk"};
  static const char* const kFirst[] = {"identity", "memory", "self", "core"};
  // Walk the segments between "-", "." and "_" (empty ones count); a leading "norvi" is dropped.
  std::size_t start = 0;
  std::size_t index = 0;  // position among the remaining segments
  bool dropped = false;
  // Runs one step past the end so that the last segment is closed too; the bound test before
  // text[i] keeps that step from reading beyond the view.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '-' && text[i] != '.' && text[i] != '_') continue;
    const std::string_view segment = text.substr(start, i - start);
    start = i + 1;
    if (!dropped && index == 0 && segment == "norvi" && start - 1 == 5) {
      dropped = true;
      continue;
    }
    // Whole segments are compared, so "my-signer" is refused while "my-signers" passes.
    for (const char* word : kReserved) {
      if (segment == word) return false;
    }
    // After a dropped "norvi" the next segment still has index 0, so "norvi-core" is refused just
    // like "core", while "weather-core" passes.
    if (index == 0) {
      for (const char* word : kFirst) {
        if (segment == word) return false;
      }
    }
    ++index;
  }
  // A bare "norvi" is dropped and leaves nothing counted, so it is refused.
  return index > 0;
}

bool check_module_version(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::string_view part = text.substr(start, i - start);
      // An empty part covers empty text, "1..2" and a trailing dot. A lone "0" is allowed, so
      // "1.0.10" passes and "1.01.0" fails. Parts are never converted to numbers, so long ones
      // cannot overflow.
      if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
      for (char c : part) {
        if (!digit(c)) return false;
      }
      ++parts;
      start = i + 1;
    }
  }
  return parts == 3;
}

bool valid_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 512 || text[0] == '/' || text.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      const std::string_view part = text.substr(start, i - start);
      // Refusing empty parts rules out "a//b" and a trailing slash; names that merely start with a
      // dot, such as ".x", pass.
      if (part.empty() || part == "." || part == "..") return false;
      for (char c : part) {
        const bool ok = lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
      }
      start = i + 1;
    }
  }
  return true;
}

bool valid_short_text(std::string_view text) {
  return !text.empty() && text.size() <= 256 && !norvi::text::has_control(text);
}

Error check_text_list(const std::vector<std::string>& list) {
  // Short lists are compared pairwise, at most 120 comparisons for 16 entries, without building a
  // set.
  if (list.size() <= 16) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        if (list[i] == list[j]) return error("MANIFEST_DUPLICATE_VALUE");
      }
    }
  } else {
    // The views borrow the strings in list, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& entry : list) {
      if (!seen.insert(entry).second) return error("MANIFEST_DUPLICATE_VALUE");
    }
  }
  for (const auto& entry : list) {
    if (!valid_short_text(entry)) return error("MANIFEST_INVALID");
  }
  return Error::Ok();
}

bool has_forbidden_permission(const std::vector<std::string>& list) {
  static const char* const kWords[] = {"sign",         "admit",         "execute",        "approve",        "signer.use",
                                       "tarve.commit", "marlit.submit", "norvi.identity", "admission.write"};
  for (const auto& entry : list) {
    for (const char* word : kWords) {
      if (ascii_iequal(entry, word)) return true;
    }
  }
  return false;
}

Result<std::string> module_sha256(const Json& manifest) {
  if (!manifest.is_object()) return error("MANIFEST_INVALID");
  std::string bytes = "NORVI_MODULE_SEAL_V1\n";
  Json copy = manifest;
  // The seal cannot cover itself, so a manifest gives the same digest before and after the member
  // is filled in.
  copy.erase("module_sha256");
  Error e = write_canonical_json(copy, bytes);
  if (!e.ok()) return e;
  return norvi::crypto::sha256_hex(bytes);
}

}  // namespace norvi_brackenfold
