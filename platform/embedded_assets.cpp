/*
 * Serves compressed front-end files from an index by path and works out the MIME type and content
 * security policy to send with them. resolve_asset drives the rest: it decodes the request path,
 * tries candidate files through EmbeddedAssets::get, and for an HTML result merges the page's
 * hashes into the policy template. Index and hash lookups use keys with a leading slash, which get
 * and csp_hashes add when it is absent.
 */
#include "platform/embedded_assets.hpp"

#include <algorithm>
#include <utility>

#include "platform/brotli.hpp"
#include "platform/text.hpp"

namespace norvi {

EmbeddedAssets::EmbeddedAssets(std::span<const AssetEntry> entries, std::vector<std::string> global_hashes,
                               std::map<std::string, std::vector<std::string>> page_hashes)
    : entries_(entries), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {
  // The index stores the addresses of the elements of entries_, so those must stay in place while
  // this object lives.
  for (const auto& e : entries_) index_.emplace(e.path, &e);
}

// Decompresses anew on each call. An unknown path and an entry that fails to decode both give
// nothing, so callers cannot tell them apart.
std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  std::string key;
  if (path.empty() || path.front() != '/') key = "/";
  key.append(path);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli::decode(it->second->compressed);
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page_path) const {
  std::vector<std::string> out;
  std::string key = (page_path.empty() || page_path.front() != '/') ? "/" + std::string(page_path)
                                                                     : std::string(page_path);
  // The page's own hashes come first, then the global ones; a page without an entry gets the
  // global ones alone.
  if (auto it = page_hashes_.find(key); it != page_hashes_.end()) out = it->second;
  out.insert(out.end(), global_hashes_.begin(), global_hashes_.end());
  return out;
}

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence by U+FFFD, one byte at a time.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = text::utf8_sequence(in, i);
    // A length of 0 marks an invalid sequence. Moving on by one byte means two stray 0xFF bytes
    // become two replacement characters.
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two hex digits after the percent sign; "%41" gives 4 * 16 + 1 = 65, "A".
    // Otherwise the percent sign is kept as it is. Decoding happens once, so "%2541" becomes
    // "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(in[i]);
  }
  // UTF-8 is checked only after all escapes are decoded, because one character can span several of
  // them, as in "%C3%A9".
  return utf8_lossy(raw);
}

std::string mime_type_for(std::string_view path, std::string_view bytes) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/vnd.microsoft.icon"}, {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},     {".webmanifest", "application/manifest+json"},
  };
  // The suffix match is case-sensitive and takes precedence over the content.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return type;
  }
  // No known extension: look at the bytes.
  std::string_view head = bytes.substr(0, 64);
  auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    std::string_view t = head.substr(first);
    if (t.starts_with("<!DOCTYPE") || t.starts_with("<!doctype") || t.starts_with("<html")) return "text/html";
    if (t.starts_with("{") || t.starts_with("[")) return "application/json";
  }
  // The literal is split because "\x7fE" would be read as one longer hex escape. These signatures
  // must stand at the very first byte, unlike the text checks above, which skip white space.
  if (bytes.starts_with("\x7f" "ELF")) return "application/octet-stream";
  if (bytes.starts_with("\x89PNG")) return "image/png";
  return "application/octet-stream";
}

std::string policy_for_page(const std::string& csp_template, const std::vector<std::string>& hashes) {
  // Directive name -> sources, kept in the template's order.
  std::vector<std::pair<std::string, std::string>> directives;
  std::size_t pos = 0;
  // The last part ends at size(), which sets pos to size() + 1 and stops the loop. Empty parts,
  // such as the one after a final semicolon, are skipped.
  while (pos <= csp_template.size()) {
    std::size_t end = csp_template.find(';', pos);
    if (end == std::string::npos) end = csp_template.size();
    std::string part = csp_template.substr(pos, end - pos);
    auto b = part.find_first_not_of(' ');
    auto e = part.find_last_not_of(' ');
    if (b != std::string::npos) {
      part = part.substr(b, e - b + 1);
      auto sp = part.find(' ');
      directives.emplace_back(part.substr(0, sp), sp == std::string::npos ? "" : part.substr(sp + 1));
    }
    pos = end + 1;
  }
  for (const auto& h : hashes) {
    // Hash sources are scripts unless marked as style ("'sha256-…'" with a style prefix is never produced here).
    const char* directive = h.rfind("style:", 0) == 0 ? "style-src" : "script-src";
    std::string source = h.rfind("style:", 0) == 0 ? h.substr(6) : h;
    // The source is appended as given, so it must already carry its quotes: "script-src 'self'"
    // becomes "script-src 'self' 'sha256-…'". A hash whose directive is not in the template is
    // left out.
    for (auto& [name, sources] : directives) {
      if (name == directive) sources += (sources.empty() ? "" : " ") + source;
    }
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssets& assets, const std::string& csp_template,
                                           std::string_view request_path) {
  std::string_view p = request_path;
  // Only one trailing slash is dropped, and before decoding, so an escaped "%2F" at the end is not
  // affected.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // The order decides which file wins: "/about/" tries about, about.html, about/index.html and
  // finally index.html. Unknown paths therefore get the start page, and nothing is returned only
  // if that cannot be loaded either.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    auto bytes = assets.get(c);
    if (!bytes) continue;
    ResolvedAsset out;
    out.key = "/" + c;
    // The type has to be determined before the next line moves the bytes away.
    out.mime_type = mime_type_for(path, *bytes);
    out.bytes = std::move(*bytes);
    if (ends_with(out.key, ".html")) out.csp = policy_for_page(csp_template, assets.csp_hashes(out.key));
    return out;
  }
  return std::nullopt;
}

}  // namespace norvi
