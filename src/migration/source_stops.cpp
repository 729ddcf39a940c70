#include "migration/source_stops.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

// Bounds of the look: a free folder past them is not examined further.
constexpr std::size_t kEntriesPerFolder = 4096;
constexpr int kDepth = 32;

// The first entry below the open folder `dir` that the move may not read, its name prefixed with `prefix`.
std::optional<SourceStop> first_bad_entry(int dir, const std::string& prefix, int depth) {
  auto names = fs::list_names(dir, kEntriesPerFolder);
  if (!names) return SourceStop{kSourceEntryUnreadable, prefix.empty() ? std::string() : prefix};
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    auto id = fs::identity_at(dir, name);
    if (!id || !id->has_value()) return SourceStop{kSourceEntryUnreadable, relative};
    const fs::FileIdentity& entry = **id;
    if (entry.is_symlink()) return SourceStop{kSourceEntryLink, relative};
    if (entry.is_regular()) continue;
    if (!entry.is_directory()) return SourceStop{kSourceEntryUnreadable, relative};
    if (depth >= kDepth) continue;
    auto sub = fs::open_dir_at(dir, name);
    if (!sub) return SourceStop{sub.kind() == fs::FsError::kSymlink ? kSourceEntryLink : kSourceEntryUnreadable,
                                relative};
    if (auto found = first_bad_entry(sub->get(), relative, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

SourceStop diagnose_source(const std::string& free_root) {
  auto id = fs::identity_at(AT_FDCWD, free_root);
  if (id && id->has_value() && (*id)->is_symlink()) return {kSourceChannelLink, std::string()};
  auto opened = open_path_chain(free_root);
  if (!opened) return {kSourceChannelUnreadable, std::string()};
  if (auto found = first_bad_entry(opened->fd.get(), std::string(), 0)) {
    if (found->entry.empty()) found->reason = kSourceChannelUnreadable;
    return *found;
  }
  return {kSourceChannelUnreadable, std::string()};
}

bool is_source_stop_reason(std::string_view reason) {
  return reason == kSourceChannelLink || reason == kSourceChannelUnreadable || reason == kSourceEntryLink ||
         reason == kSourceEntryUnreadable;
}

bool has_source_stop(const norvi::Json& receipt) {
  if (!receipt.is_object()) return false;
  auto it = receipt.find("recovery_reason");
  return it != receipt.end() && it->is_string() && is_source_stop_reason(it->get_ref<const std::string&>());
}

}  // namespace twin_local
