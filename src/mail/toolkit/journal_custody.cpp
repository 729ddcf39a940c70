#include "mail/toolkit/journal_custody.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "mail/toolkit/journal_locks.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/file_paths.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace gmail_outgoing::journal {

namespace fs = norvi::fs;

namespace {

Status code(const char* c) { return Status::Error(c); }

// A listing's refusal of the name `name`, which it carries; no name, none.
Status named_refusal(const char* c, const std::string& name) {
  return name.empty() ? code(c) : code(c).with_entry(norvi::EntryAtFault{name, {}});
}

// Regular, 0600, one link, the effective user's: the custody rule without its size bound.
bool in_custody(const SourceStamp& id) {
  return fs::check_private_record(id, fs::RecordRule::kExact0600).ok() && id.bytes <= kFileLimit;
}

// The journal's own files beside its records.
bool is_own_fixed_name(std::string_view name) {
  return name == ".outgoing.lock" || name == ".outgoing-owner-v1" || name == ".outgoing-session-v1";
}

bool is_record_name(std::string_view name) {
  return name.size() == 37 && name.substr(32) == ".json" && types::is_lower_hex(name.substr(0, 32), 32);
}

bool is_temp_name(std::string_view name) {
  return name.size() == 37 && name.substr(0, 5) == ".tmp-" && types::is_lower_hex(name.substr(5), 32);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reads every entry of `dir_fd` into a sorted list, "." and ".." left out, failing when a 4097th name is added. A
// name that is not UTF-8 refuses the folder, and the refusal carries that name (relative to the folder listed).
Result<std::vector<std::string>> list_plain(int dir_fd, const char* failed, const char* bad_name, const char* limit) {
  std::vector<std::string> names;
  const char* refused = nullptr;
  std::string refused_name;
  fs::FsStatus listed = fs::list_directory(dir_fd, [&](std::string_view name) -> fs::FsStatus {
    if (name == "." || name == "..") return {};
    if (!norvi::text::valid_utf8(name)) {
      refused = bad_name;
      refused_name = name;
      return fs::FsFailure{fs::FsError::kInvalidPath, 0, -1};
    }
    if (names.size() == kListingLimit) {
      refused = limit;
      return fs::FsFailure{fs::FsError::kTooLarge, 0, -1};
    }
    names.emplace_back(name);
    return {};
  });
  if (refused != nullptr) return named_refusal(refused, refused_name);
  if (!listed.ok()) return code(failed);
  std::sort(names.begin(), names.end());
  return names;
}

template <typename T>
bool fits(const norvi::Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

}  // namespace

// A stamp is its ten stored fields: the group is not one of them, so a stamp read back from its JSON form (group 0)
// still equals a fresh one of a file whose group is not 0.
bool stamp_eq(const SourceStamp& a, const SourceStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.owner_uid == b.owner_uid && a.mode == b.mode &&
         a.links == b.links && a.bytes == b.bytes && a.modified == b.modified && a.modified_ns == b.modified_ns &&
         a.changed == b.changed && a.changed_ns == b.changed_ns;
}

bool stamp_eq_except_change_time(const SourceStamp& a, const SourceStamp& b) { return a.same_except_ctime(b); }

bool same_publication(const SourceStamp& a, const SourceStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modified == b.modified &&
         a.modified_ns == b.modified_ns;
}

std::string stamp_json(const SourceStamp& s) {
  std::string out = "{\"dev\":" + std::to_string(s.device) + ",\"ino\":" + std::to_string(s.inode) +
                    ",\"uid\":" + std::to_string(s.owner_uid) + ",\"mode\":" + std::to_string(s.mode) +
                    ",\"links\":" + std::to_string(s.links) + ",\"bytes\":" + std::to_string(s.bytes) +
                    ",\"mt\":" + std::to_string(s.modified) + ",\"mtn\":" + std::to_string(s.modified_ns) +
                    ",\"ct\":" + std::to_string(s.changed) + ",\"ctn\":" + std::to_string(s.changed_ns) + "}";
  return out;
}

Result<SourceStamp> stamp_from_json(const norvi::Json& value) {
  const Status invalid = code("SOURCE_STAMP_INVALID");
  if (!value.is_object() || value.size() != 10) return invalid;
  SourceStamp s;
  auto field = [&](const char* key, auto& out) {
    auto it = value.find(key);
    return it != value.end() && fits(*it, out);
  };
  if (!field("dev", s.device) || !field("ino", s.inode) || !field("uid", s.owner_uid) || !field("mode", s.mode) ||
      !field("links", s.links) || !field("bytes", s.bytes) || !field("mt", s.modified) ||
      !field("mtn", s.modified_ns) || !field("ct", s.changed) || !field("ctn", s.changed_ns)) {
    return invalid;
  }
  return s;
}

// ---- Roots ----

namespace {

// A walked chain and the status of its final directory, queried once and judged by the private-directory rule.
struct Walked {
  fs::DirChain chain;
  fs::FileIdentity final_id;
};

// The walk from "/". A re-check's walk only compares identities and is closed at once, so it opens every
// component for search alone (O_PATH): the second, descriptor-only walk of the same re-check still opens each one
// for reading, so a component we may not read is refused by the re-check all the same.
Result<Walked> walk_chain(std::string_view path, bool search_only) {
  if (path.empty() || path.front() != '/') return code("INVALID_PRIVATE_ROOT");
  fs::WalkOptions options;
  options.dots = fs::DotPolicy::kRefuse;
  options.nonblock = false;
  options.search_only = search_only;
  auto chain = fs::DirChain::open(path, options);
  if (!chain) {
    return code(chain.kind() == fs::FsError::kInvalidPath ? "INVALID_PRIVATE_ROOT" : "PRIVATE_ROOT_CUSTODY");
  }
  auto id = chain->final_identity();
  if (!id || !fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return code("PRIVATE_ROOT_CUSTODY");
  return Walked{std::move(*chain), *id};
}

}  // namespace

Result<fs::DirChain> walk_private_root(std::string_view path) {
  auto walked = walk_chain(path, false);
  if (!walked) return walked.status();
  return std::move(walked->chain);
}

Result<PrivateRoot> open_private_root(std::string_view path) {
  auto walked = walk_chain(path, false);
  if (!walked) return walked.status();
  const fs::FileIdentity id = walked->final_id;
  return PrivateRoot(std::move(walked->chain), id.device, id.inode);
}

Status check_private_root(const PrivateRoot& root) {
  // Both walks below succeed exactly when "/", every name on the path and the root still resolve to the
  // directories held since the root was opened, each one readable, and the root is still 0700 and ours. That is
  // first looked at through the held descriptors (one status query per component, nothing opened); anything else
  // leaves the walks to give their own answer and code.
  if (auto held = root.chain().held_in_place()) {
    if (fs::check_private_directory(*held, fs::DirRule::kExact0700).ok() && held->device == root.dev() &&
        held->inode == root.ino() && !root.path().empty() && root.path().front() == '/') {
      return {};
    }
  }
  {
    auto fresh = walk_chain(root.path(), true);
    if (!fresh) return fresh.status();
    const fs::DirChain& held = root.chain();
    if (fresh->chain.chain().size() != held.chain().size()) return code("PRIVATE_ROOT_REPLACED");
    // The fresh root's status is the one the walk just queried; the held root's device and inode are those
    // recorded when it was opened (an open descriptor keeps them for as long as it is held).
    if (fresh->final_id.device != root.dev() || fresh->final_id.inode != root.ino()) {
      return code("PRIVATE_ROOT_REPLACED");
    }
    if (!(fresh->chain.root_id() == held.root_id())) return code("PRIVATE_ROOT_REPLACED");
    for (std::size_t i = 0; i + 1 < held.chain().size(); ++i) {
      if (!(fresh->chain.chain()[i] == held.chain()[i])) return code("PRIVATE_ROOT_REPLACED");
    }
  }  // the fresh descriptors are closed here
  if (root.path().empty() || root.path().front() != '/') return code("ABSOLUTE_PRIVATE_ROOT_REQUIRED");
  // A second walk that keeps only the descriptor in hand, each step replacing the one before.
  auto again = fs::open_dir_chain(root.path());
  if (!again) {
    if (again.kind() == fs::FsError::kInvalidPath) return code("INVALID_PRIVATE_ROOT");
    return code(again.failure().index == 0 ? "PRIVATE_ROOT_UNAVAILABLE" : "PRIVATE_ROOT_CUSTODY");
  }
  auto id = fs::identity_of(again->fd.get());
  if (!id || !fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return code("PRIVATE_ROOT_CUSTODY");
  if (id->device != root.dev() || id->inode != root.ino()) return code("PRIVATE_ROOT_REPLACED");
  return {};
}

// ---- Files ----

Status check_file_custody(int fd) {
  auto id = fs::identity_of(fd);
  if (!id || !in_custody(*id)) return code("JOURNAL_FILE_CUSTODY");
  return {};
}

NamedStatus named_status(int dir_fd, const std::string& name) {
  NamedStatus out;
  auto id = fs::identity_at(dir_fd, name);
  if (!id) return out;
  if (!id->has_value()) {
    out.kind = NamedStatus::kMissing;
  } else if (!(*id)->is_symlink() && in_custody(**id)) {
    out.kind = NamedStatus::kInCustody;
    out.stamp = **id;
  }
  return out;
}

Result<bool> name_matches_file(int dir_fd, const std::string& name, int fd) {
  // A name that denotes a file in custody, or nothing, answers from one lookup; anything else is opened to see.
  const NamedStatus named = named_status(dir_fd, name);
  if (named.kind == NamedStatus::kMissing) return false;
  if (named.kind == NamedStatus::kInCustody) {
    auto held = fs::identity_of(fd);
    if (!held) return code("JOURNAL_FILE_CUSTODY");
    return named.stamp.same_file(*held);
  }
  auto probe = fs::open_file_at(dir_fd, name, fs::OpenAccess::kRead);
  if (!probe) return false;
  // The custody check's status query is the probe's status as well.
  auto probed = fs::identity_of(probe->get());
  if (!probed || !in_custody(*probed)) return code("JOURNAL_FILE_CUSTODY");
  auto held = fs::identity_of(fd);
  if (!held) return code("JOURNAL_FILE_CUSTODY");
  return probed->same_file(*held);
}

Result<std::optional<FileKey>> file_key_at(int dir_fd, const std::string& name) {
  const NamedStatus named = named_status(dir_fd, name);
  if (named.kind == NamedStatus::kMissing) return std::optional<FileKey>();
  if (named.kind == NamedStatus::kInCustody) return std::optional<FileKey>(FileKey{named.stamp.device, named.stamp.inode});
  auto fd = fs::open_file_at(dir_fd, name, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() == fs::FsError::kNotFound) return std::optional<FileKey>();
    return code("JOURNAL_FILE_CUSTODY");
  }
  auto id = fs::identity_of(fd->get());
  if (!id || !in_custody(*id)) return code("JOURNAL_FILE_CUSTODY");
  return std::optional<FileKey>(FileKey{id->device, id->inode});
}

Result<std::optional<fs::UniqueFd>> open_transfer_name(int dir_fd, const std::string& name) {
  if (!is_plain_name(name)) return code("TRANSFER_NAME");
  auto cname = c_name(name);
  if (!cname) return cname.status();
  auto fd = fs::open_file_at(dir_fd, *cname, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() == fs::FsError::kNotFound) return std::optional<fs::UniqueFd>();
    return code("TRANSFER_FILE_CUSTODY");
  }
  return std::optional<fs::UniqueFd>(std::move(*fd));
}

Result<std::optional<SourceStamp>> stat_transfer_file(const PrivateRoot& root, const std::string& name) {
  if (Status s = check_private_root(root); !s.ok()) return s;
  // A plain name that denotes a file in custody, or nothing, answers from one lookup (the custody check's status
  // is the stamp); anything else is opened to find its answer.
  if (is_plain_name(name) && c_name(name).ok()) {
    const NamedStatus named = named_status(root.fd(), name);
    if (named.kind == NamedStatus::kMissing) return std::optional<SourceStamp>();
    if (named.kind == NamedStatus::kInCustody) {
      if (Status s = check_private_root(root); !s.ok()) return s;
      return std::optional<SourceStamp>(named.stamp);
    }
  }
  auto fd = open_transfer_name(root.fd(), name);
  if (!fd) return fd.status();
  if (!fd->has_value()) return std::optional<SourceStamp>();
  auto first = fs::identity_of((*fd)->get());
  if (!first || !in_custody(*first)) return code("JOURNAL_FILE_CUSTODY");
  auto stamp = fs::identity_of((*fd)->get());
  if (!stamp) return code("TRANSFER_FILE_CUSTODY");
  if (Status s = check_private_root(root); !s.ok()) return s;
  return std::optional<SourceStamp>(*stamp);
}

Status check_journal_name(std::string_view name) {
  if (name == ".outgoing-owner-v1" || name == ".outgoing-session-v1" || is_record_name(name)) return {};
  return code("JOURNAL_NAME_CUSTODY");
}

Result<std::string> c_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return code("INVALID_JOURNAL_NAME");
  return std::string(name);
}

// ---- Reads ----

namespace {

// The checks of a journal file read around `read`, which reads the open descriptor (over the bound: kTooLarge).
// false when the file is absent.
// `read` gets the descriptor and the size its custody check saw (the status it would otherwise ask for again).
Result<bool> with_journal_file(const JournalLock& lock, std::string_view name,
                               const std::function<fs::FsStatus(int fd, std::uint64_t size)>& read) {
  if (Status s = check_journal_name(name); !s.ok()) return s;
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  auto cname = c_name(name);
  if (!cname) return cname.status();
  // What stands at the name in the file's place is told by its path: a record holds JSON, the owner's and the
  // session's files a line of their own.
  const auto about = [&](const Status& s) {
    return s.about(fs::join_path(lock.root().path(), *cname), is_record_name(*cname)
                                                                  ? norvi::RefusedPath::Form::kJsonRecord
                                                                  : norvi::RefusedPath::Form::kRecord);
  };
  const int dir = lock.root().fd();
  auto fd = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() == fs::FsError::kNotFound) return false;
    return about(code("JOURNAL_READ_CUSTODY"));
  }
  auto opened = fs::identity_of(fd->get());
  if (!opened || !in_custody(*opened)) return about(code("JOURNAL_FILE_CUSTODY"));
  const fs::FsStatus got = read(fd->get(), opened->bytes);
  const bool over = !got.ok() && got.kind() == fs::FsError::kTooLarge;
  if (!got.ok() && !over) return code("JOURNAL_READ_FAILED");
  if (Status s = check_file_custody(fd->get()); !s.ok()) return s;
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  if (over) return code("JOURNAL_SIZE_LIMIT");
  auto same = name_matches_file(dir, *cname, fd->get());
  if (!same) return same.status();
  if (!*same) return code("JOURNAL_READ_CUSTODY");
  return true;
}

}  // namespace

Result<std::optional<JournalFile>> read_journal_file(const JournalLock& lock, std::string_view name) {
  std::string bytes;
  auto present = with_journal_file(lock, name, [&](int fd, std::uint64_t size) -> fs::FsStatus {
    auto read = fs::read_to_end_sized(fd, kFileLimit, size);
    if (!read) return read.status();
    bytes = std::move(*read);
    return {};
  });
  if (!present) return present.status();
  if (!*present) return std::optional<JournalFile>();
  JournalFile out;
  out.digest = sha256_hex_of(bytes);
  out.bytes = std::move(bytes);
  return std::optional<JournalFile>(std::move(out));
}

Result<std::optional<SourceStamp>> stat_source_file(const SourceLock& lock, std::string_view name) {
  if (!is_plain_name(name)) return code("SOURCE_NAME_OR_LIMIT");
  auto cname = c_name(name);
  if (!cname) return cname.status();
  // The status of the name itself (a link is not followed), with the checks opening it and taking the status of
  // what opened would make: a link, which could not be opened, answers as a failed open.
  auto stamp = fs::identity_at(lock.root().fd(), *cname);
  if (!stamp) return code("SOURCE_READ_CUSTODY");
  if (!stamp->has_value()) return std::optional<SourceStamp>();
  if ((*stamp)->is_symlink()) return code("SOURCE_READ_CUSTODY");
  if (!in_custody(**stamp)) return code("JOURNAL_FILE_CUSTODY");
  return *stamp;
}

char* ReadBuffer::reserve(std::size_t wanted, std::size_t& size) {
  const std::size_t need = std::max<std::size_t>(std::min(wanted, kReadChunk), 4096);
  if (size_ < need) {
    bytes_.reset(new char[need]);  // left unset: every byte is read into before it is looked at
    size_ = need;
  }
  size = size_;
  return bytes_.get();
}

Result<bool> scan_journal_file(const JournalLock& lock, std::string_view name, ReadBuffer& buffer,
                               const std::function<void(std::string_view part)>& each) {
  return with_journal_file(lock, name, [&](int fd, std::uint64_t bytes) -> fs::FsStatus {
    std::size_t size = 0;
    // One byte more than the file holds, so a file that has not grown is read to its end in one part.
    char* data = buffer.reserve(static_cast<std::size_t>(bytes) + 1, size);
    return fs::read_through(fd, kFileLimit, data, size, each);
  });
}

Result<std::optional<std::string>> journal_file_digest(const JournalLock& lock, std::string_view name,
                                                       ReadBuffer& buffer) {
  norvi::crypto::Sha256Stream hash;
  auto present = scan_journal_file(lock, name, buffer, [&](std::string_view part) { hash.update(part); });
  if (!present) return present.status();
  if (!*present) return std::optional<std::string>();
  const auto digest = hash.finish();
  return std::optional<std::string>(
      norvi::crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

Result<std::optional<SourceFile>> read_source_file(const SourceLock& lock, std::string_view name, std::size_t cap) {
  if (!is_plain_name(name) || cap > kFileLimit) return code("SOURCE_NAME_OR_LIMIT");
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  auto cname = c_name(name);
  if (!cname) return cname.status();
  const int dir = lock.root().fd();
  auto fd = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!fd) {
    if (fd.kind() != fs::FsError::kNotFound) return code("SOURCE_READ_CUSTODY");
    if (Status s = check_source_lock(lock); !s.ok()) return s;
    return std::optional<SourceFile>();
  }
  // Each custody check's status query is also the stamp read right after it of the same descriptor: the two
  // queries, back to back, read the same status.
  auto stamp = fs::identity_of(fd->get());
  if (!stamp || !in_custody(*stamp)) return code("JOURNAL_FILE_CUSTODY");
  if (stamp->bytes > cap) return code("SOURCE_SIZE_LIMIT");
  auto bytes = fs::read_to_end_sized(fd->get(), cap, stamp->bytes);
  const bool over = !bytes && bytes.kind() == fs::FsError::kTooLarge;
  if (!bytes && !over) return code("SOURCE_READ_FAILED");
  auto fresh = fs::identity_of(fd->get());
  if (!fresh || !in_custody(*fresh)) return code("JOURNAL_FILE_CUSTODY");
  auto second = fs::open_file_at(dir, *cname, fs::OpenAccess::kRead);
  if (!second) return code("SOURCE_READ_CHANGED");
  auto other = fs::identity_of(second->get());
  if (!other || !in_custody(*other)) return code("JOURNAL_FILE_CUSTODY");
  if (over || bytes->size() != stamp->bytes || !stamp_eq(*fresh, *stamp) || !stamp_eq(*other, *stamp)) {
    return code("SOURCE_READ_CHANGED");
  }
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  return std::optional<SourceFile>(SourceFile{std::move(*bytes), *stamp});
}

// ---- Listings ----

Result<std::vector<std::string>> list_journal_entries(const JournalLock& lock) {
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  std::vector<std::string> names;
  std::size_t read = 0;
  const char* refused = nullptr;
  std::string refused_name;
  fs::FsStatus listed = fs::list_directory(lock.root().fd(), [&](std::string_view name) -> fs::FsStatus {
    const fs::FsFailure stop{fs::FsError::kInvalidPath, 0, -1};
    if (++read > kListingLimit) {
      refused = "JOURNAL_OPERATION_LIMIT";
      return stop;
    }
    if (!norvi::text::valid_utf8(name)) {
      refused = "JOURNAL_NAME_CUSTODY";
      refused_name = name;
      return stop;
    }
    if (name == "." || name == ".." || is_own_fixed_name(name) || is_temp_name(name)) return {};
    // What a told command set aside, or left on its way, beside a file of the journal's own (the lock file, the
    // owner's and the session's files, a record): the owner's to keep, never read as the journal's.
    if (const auto base = fs::mend_leftover_base(name); base && (is_own_fixed_name(*base) || is_record_name(*base))) {
      return {};
    }
    if (!is_record_name(name)) {
      refused = "JOURNAL_NAME_CUSTODY";
      refused_name = name;
      return stop;
    }
    if (names.size() == kOperationLimit) {
      refused = "JOURNAL_OPERATION_LIMIT";
      return stop;
    }
    names.emplace_back(name);
    return {};
  });
  if (refused != nullptr) {
    // An entry the journal never makes (a folder left in it, a file of someone's): named alone, for the owner to move
    // out. The folder holds the journal's own records beside it, which are never set aside for it.
    const Status told = named_refusal(refused, refused_name);
    if (refused_name.empty()) return told;
    const std::string& folder = lock.root().path();
    return told.about(folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + refused_name,
                      norvi::RefusedPath::Form::kStray)
        .with_entry(norvi::EntryAtFault{refused_name, norvi::kEntryStray});
  }
  if (!listed.ok()) return code("JOURNAL_LIST_FAILED");
  std::sort(names.begin(), names.end());
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  return names;
}

Result<std::vector<std::string>> list_source_entries(const SourceLock& lock) {
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  auto names = list_plain(lock.root().fd(), "SOURCE_LIST_FAILED", "SOURCE_NAME_CUSTODY", "SOURCE_ENTRY_LIMIT");
  if (!names) return names;
  if (Status s = check_source_lock(lock); !s.ok()) return s;
  return names;
}

Result<std::vector<std::string>> list_transfer_entries(const PrivateRoot& root) {
  if (Status s = check_private_root(root); !s.ok()) return s;
  auto names = list_plain(root.fd(), "TRANSFER_LIST", "TRANSFER_NAME", "TRANSFER_ENTRY_LIMIT");
  if (!names) return names;
  if (Status s = check_private_root(root); !s.ok()) return s;
  return names;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) { return norvi::crypto::sha256(bytes); }

}  // namespace gmail_outgoing::journal
