// The checks of the records component's ground: directory chains, the two channel roots, the interpreter's
// custody and the resource tree against its manifest.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "brackenfold/src/code_digest.hpp"
#include "platform/file_paths.hpp"
#include "platform/registry_io.hpp"
#include "platform/text.hpp"
#include "twin_local/channel_ids.hpp"
#include "workspace/typed_upgrade.hpp"

namespace typed_upgrade {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

Status fail(const char* code) { return Status::Error(code); }

bool owned_by_root_or_us(const fs::FileIdentity& id) { return id.owner_uid == 0 || id.owner_uid == fs::effective_uid(); }

std::string parent_of(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string last_of(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// One checked manifest entry.
struct Entry {
  std::uint64_t bytes = 0;
  // JSON has no octal form, so the manifest gives a mode in decimal: 420 is 0644 and 493 is 0755.
  std::uint32_t mode = 0644;
  std::string sha256;
};

// Step 1 of the verification: the manifest's shape against the built-in path table.
Result<std::map<std::string, Entry>> read_manifest(const ResourceManifest& manifest) {
  auto parsed = norvi::parse_strict(manifest.text);
  if (!parsed.ok() || !parsed->is_object()) return fail(kManifestInvalid);
  const Json& doc = *parsed;
  const auto version = doc.find("version");
  const auto complete = doc.find("complete");
  const auto is_unsigned = [](const Json& v) { return norvi::json_unsigned(v).has_value(); };
  // A wrong version or an incomplete manifest reports the component as unavailable, while one of
  // the wrong shape is reported as invalid.
  if (version == doc.end() || !is_unsigned(*version) || version->get<std::uint64_t>() != 1) {
    return fail(kComponentUnavailable);
  }
  if (complete == doc.end() || !complete->is_boolean() || !complete->get<bool>()) return fail(kComponentUnavailable);
  const auto files = doc.find("files");
  // Equal sizes are what let the loop below step through the table beside the members without
  // running past its end.
  if (files == doc.end() || !files->is_object() || files->size() != manifest.paths.size()) {
    return fail(kManifestInvalid);
  }
  std::map<std::string, Entry> out;
  auto path = manifest.paths.begin();
  for (auto it = files->begin(); it != files->end(); ++it, ++path) {
    // The value type keeps keys in ascending byte order, like the table.
    if (it.key() != *path) return fail(kManifestInvalid);
    const Json& e = it.value();
    if (!e.is_object()) return fail(kManifestInvalid);
    const auto bytes = e.find("bytes");
    const auto sha = e.find("sha256");
    const auto mode = e.find("mode");
    if (bytes == e.end() || !is_unsigned(*bytes) || sha == e.end() || !sha->is_string()) {
      return fail(kManifestInvalid);
    }
    Entry entry;
    entry.bytes = bytes->get<std::uint64_t>();
    entry.sha256 = sha->get<std::string>();
    // A missing mode, or one that is not a non-negative integer, counts as 0644.
    if (mode != e.end() && is_unsigned(*mode)) {
      const auto m = mode->get<std::uint64_t>();
      // Clamped rather than cut to 32 bits: 4294967716 would be cut to 420, that is 0644, and pass
      // for an ordinary mode.
      entry.mode = m > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(m);
    }
    out.emplace(it.key(), std::move(entry));
  }
  return out;
}

// The directories of the tree: "" ("local-records" itself) and every proper ancestor of a listed path.
std::set<std::string> tree_directories(const std::vector<std::string>& paths) {
  std::set<std::string> dirs{""};
  for (const auto& p : paths) {
    // From "vendor/python-runtime/bin/python3.12" come "vendor/python-runtime/bin",
    // "vendor/python-runtime" and "vendor"; the empty parent ends the walk, and the set drops what
    // later paths repeat.
    for (std::string d = parent_of(p); !d.empty(); d = parent_of(d)) dirs.insert(d);
  }
  return dirs;
}

// The tree's shape: every directory of the set is ours and not writable by group or others, and holds nothing
// but listed files and directories of the set.
Status check_resource_tree(int top_fd, const std::vector<std::string>& paths) {
  const std::set<std::string> dirs = tree_directories(paths);
  const std::set<std::string> files(paths.begin(), paths.end());
  // This map only borrows descriptor numbers: "" stands for the caller's descriptor, and the
  // others belong to `held`, which keeps them open until the function returns so that deeper
  // directories can be reached through their parents.
  std::map<std::string, int> fd_of{{"", top_fd}};
  std::vector<fs::UniqueFd> held;
  for (const std::string& dir : dirs) {  // ascending: a parent before its children
    if (!dir.empty()) {
      auto parent = fd_of.find(parent_of(dir));
      if (parent == fd_of.end()) return fail(kResourceUnavailable);
      auto id = fs::identity_at(parent->second, last_of(dir));
      if (!id.ok() || !id->has_value()) return fail(kResourceUnavailable);
      // 022 holds the write bits of group and others: 0755 passes, 0775 is refused.
      if (!(*id)->is_directory() || !owned_by_root_or_us(**id) || ((*id)->mode & 022) != 0) {
        return fail(kCustodyInvalid);
      }
      auto opened = fs::open_dir_at(parent->second, last_of(dir));
      if (!opened.ok()) return fail(kResourceUnavailable);
      fd_of[dir] = opened->get();
      held.push_back(std::move(*opened));
    } else {
      auto id = fs::identity_of(top_fd);
      if (!id.ok()) return fail(kResourceUnavailable);
      if (!id->is_directory() || !owned_by_root_or_us(*id) || (id->mode & 022) != 0) return fail(kCustodyInvalid);
    }
    const int fd = fd_of[dir];
    auto names = fs::list_names(fd, static_cast<std::size_t>(-1));
    if (!names.ok()) return fail(kResourceUnavailable);
    for (const std::string& name : *names) {
      const std::string relative = dir.empty() ? name : dir + "/" + name;
      if (!norvi::text::valid_utf8(relative)) return fail(kExtraEntry);
      auto id = fs::identity_at(fd, name);
      if (!id.ok() || !id->has_value()) return fail(kResourceUnavailable);
      // The kind has to match as well as the name, so a file standing where a directory is listed
      // is refused, and pipes and sockets fall to the last branch. A listed file that is absent
      // goes unnoticed here; verify_file meets it on opening.
      if ((*id)->is_directory()) {
        if (!dirs.count(relative)) return fail(kExtraEntry);
      } else if ((*id)->is_regular()) {
        if (!files.count(relative)) return fail(kExtraEntry);
      } else {
        return fail(kExtraEntry);
      }
    }
  }
  return Status::Ok();
}

// Steps 4.1 to 4.5 of the resource verification, for one listed file.
// `buffer`: the walk's read buffer, reused from file to file.
Status verify_file(const std::string& top, const std::string& relative, const Entry& entry, std::string& buffer) {
  auto dir = open_directory_chain(fs::join_path(top, parent_of(relative)));
  if (!dir.ok()) return dir.status();
  auto file = fs::open_file_at(dir->fd.get(), last_of(relative));
  if (!file.ok()) return fail(kResourceUnavailable);
  // The status is taken from the open descriptor, not from the name, so it and the bytes read
  // below belong to one and the same file.
  auto before = fs::identity_of(file->get());
  if (!before.ok()) return fail(kResourceUnavailable);
  const std::uint64_t limit = relative.rfind("vendor/python-runtime/", 0) == 0 ? kRuntimeFileLimit : kOtherFileLimit;
  // All of this is settled before a byte is read. A single link means no second name through which
  // the content could be changed, the permissions must equal the manifest's exactly (0600 does not
  // pass for 0644), and an oversized file is turned away unread.
  if (!before->is_regular() || before->links != 1 || !owned_by_root_or_us(*before) ||
      before->permissions() != entry.mode || before->bytes > limit) {
    return fail(kCustodyInvalid);
  }
  auto bytes = fs::read_to_end_into(file->get(), static_cast<std::size_t>(limit), before->bytes, buffer);
  // The size was within the limit a moment ago, so too large now means that the file has grown:
  // changed bytes, not an unavailable resource.
  if (!bytes.ok()) return fail(bytes.kind() == fs::FsError::kTooLarge ? kBytesChanged : kResourceUnavailable);
  auto after = fs::identity_of(file->get());
  if (!after.ok()) return fail(kResourceUnavailable);
  // A write during the read should show in the size or in one of the two times, and the length
  // read must equal the size reported first. Without this the digest could cover a mix of old and
  // new content.
  if (after->device != before->device || after->inode != before->inode || after->bytes != before->bytes ||
      after->modified != before->modified || after->modified_ns != before->modified_ns ||
      after->changed != before->changed || after->changed_ns != before->changed_ns ||
      bytes->size() != before->bytes) {
    return fail(kBytesChanged);
  }
  auto digest = norvi_brackenfold::pin_digest(*bytes);
  if (!digest || digest->covered != entry.bytes || digest->digest != entry.sha256) return fail(kBytesChanged);
  return Status::Ok();
}

}  // namespace

const ComponentOptions& production_options() {
  // Built on the first call and kept until the program ends, so the references used as default
  // arguments stay valid. C++ runs this construction once even if several threads arrive together.
  static const ComponentOptions options;
  return options;
}

bool is_digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<OpenedDirectory> open_directory_chain(std::string_view path) {
  auto opened = fs::open_dir_chain(path, fs::DotPolicy::kRefuse);
  if (!opened.ok()) {
    return fail(opened.kind() == fs::FsError::kInvalidPath ? kChannelPathInvalid : kResourceUnavailable);
  }
  return OpenedDirectory{std::move(opened->fd), std::move(opened->chain)};
}

Status check_channel_root(std::string_view free_root, std::string_view lite_root) {
  // Folds the different failures into one yes or no, so the codes of open_directory_chain do not
  // come through. The equality with 0700 refuses 0750 and also the stricter 0500.
  const auto private_root = [](std::string_view root) {
    auto opened = open_directory_chain(root);
    if (!opened.ok()) return false;
    auto id = fs::identity_of(opened->fd.get());
    return id.ok() && id->is_directory() && id->permissions() == 0700 && id->owner_uid == fs::effective_uid();
  };
  if (!private_root(free_root) || !private_root(lite_root)) return fail(kChannelPathInvalid);
  auto free_names = fs::split_absolute(free_root);
  auto lite_names = fs::split_absolute(lite_root);
  // The path "/" has no names below the root, and back() or pop_back() on an empty list is
  // undefined.
  if (!free_names.ok() || !lite_names.ok() || free_names->empty() || lite_names->empty()) {
    return fail(kChannelPathInvalid);
  }
  if (free_names->back() != velko_norvi::channel_ids::kFreeAppId ||
      lite_names->back() != velko_norvi::channel_ids::kLiteAppId) {
    return fail(kChannelPathInvalid);
  }
  // With the last names gone, the rest must agree name by name: "/a/x" and "/a/y" share a parent,
  // "/a/x" and "/b/y" do not.
  free_names->pop_back();
  lite_names->pop_back();
  if (*free_names != *lite_names) return fail(kChannelPathInvalid);
  return Status::Ok();
}

Result<std::string> python_interpreter(std::string_view resource_root) {
  // The path is made canonical first, so the checks below and the launch in run_component work on
  // the same one.
  auto canonical = fs::canonical_path(fs::join_path(resource_root, kInterpreterPath));
  if (!canonical.ok()) return fail(kPythonUnavailable);
  const std::string& path = *canonical;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path.size() <= 1) return fail(kPythonUnavailable);
  // For a file directly below the root the slash is at 0 and the cut would give an empty path,
  // hence "/".
  auto parent = open_directory_chain(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!parent.ok()) return parent.status();
  auto parent_id = fs::identity_of(parent->fd.get());
  if (!parent_id.ok()) return fail(kPythonUnavailable);
  auto self = fs::identity_at(parent->fd.get(), path.substr(slash + 1));
  if (!self.ok() || !self->has_value()) return fail(kPythonUnavailable);
  const fs::FileIdentity& interpreter = **self;
  // The folder counts as much as the file: whoever can write to it can replace the interpreter,
  // whatever the file's own mode. Any one of the three execute bits is enough.
  if (!owned_by_root_or_us(*parent_id) || (parent_id->mode & 022) != 0 || !interpreter.is_regular() ||
      !owned_by_root_or_us(interpreter) || (interpreter.mode & 022) != 0 || (interpreter.mode & 0111) == 0) {
    return fail(kPythonCustodyInvalid);
  }
  return path;
}

// Goes from the manifest to the tree's shape and then to each file's content. check_resource_tree
// finds what should not be there; verify_file finds what is missing or altered.
Status verify_resources(std::string_view resource_root, const ResourceManifest& manifest) {
  auto entries = read_manifest(manifest);
  if (!entries.ok()) return entries.status();
  const std::string top = fs::join_path(resource_root, kComponentDir);
  auto first = open_directory_chain(top);
  if (!first.ok()) return first.status();
  if (Status s = check_resource_tree(first->fd.get(), manifest.paths); !s.ok()) return s;
  std::string buffer;
  for (const std::string& relative : manifest.paths) {
    // at() finds each path, since read_manifest has matched the manifest's keys to this same
    // table.
    if (Status s = verify_file(top, relative, entries->at(relative), buffer); !s.ok()) return s;
  }
  auto last = open_directory_chain(top);
  if (!last.ok()) return last.status();
  // verify_file reopens the tree by path for each file, so this comparison shows whether the
  // component's folder and its ancestors are still the directories whose shape was checked at the
  // start.
  if (last->chain != first->chain) return fail(kResourceRootChanged);
  return Status::Ok();
}

}  // namespace typed_upgrade
