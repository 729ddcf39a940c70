// The embedded front end: a table of Brotli-compressed files, looked up by path, and the resolver that maps a
// page request onto a file of the table.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvi {

struct AssetEntry {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // one complete Brotli stream
};

class EmbeddedAssets {
 public:
  EmbeddedAssets(std::span<const AssetEntry> entries, std::vector<std::string> global_hashes,
                 std::map<std::string, std::vector<std::string>> page_hashes);

  // Decompressed bytes of a file, or nothing when the path is absent or its stream does not decode.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // The page's own hash sources, then the global ones.
  std::vector<std::string> csp_hashes(std::string_view page_path) const;
  const std::vector<std::string>& global_hashes() const { return global_hashes_; }

 private:
  std::span<const AssetEntry> entries_;
  std::map<std::string_view, const AssetEntry*, std::less<>> index_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

struct ResolvedAsset {
  std::string key;           // table path of the served file ("/index.html")
  std::string bytes;         // decompressed
  std::string mime_type;     // from the requested path and the bytes
  std::optional<std::string> csp;  // set for HTML keys only
};

// Resolves a request path of the application scheme: trailing "/" dropped, percent-decoded, "" -> index.html,
// then the path, path + ".html", path + "/index.html", and "index.html" in that order.
std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssets& assets, const std::string& csp_template,
                                           std::string_view request_path);

// The policy text with the page's hash sources appended to script-src (and style sources to style-src).
std::string policy_for_page(const std::string& csp_template, const std::vector<std::string>& hashes);

// Percent-decoding where invalid UTF-8 sequences become U+FFFD.
std::string percent_decode_lossy(std::string_view in);

std::string mime_type_for(std::string_view path, std::string_view bytes);

}  // namespace norvi
