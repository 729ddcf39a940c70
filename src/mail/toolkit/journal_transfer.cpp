/*
 * Brings complete files to their final names in a private folder by hard link: the content is
 * checked under a first name, linked to the final one, the folder is synced and the first name
 * removed. Stamps taken at one step are compared at later ones, and the caller's guards can stop
 * the work in between. Publishing a staged record needs a held journal lock and works out from the
 * names present how far an earlier call got. Exports start from a new temporary file and take no
 * journal lock. Two further functions make or open a subfolder of a checked root.
 */
#include "mail/toolkit/journal_transfer.hpp"

#include "mail/toolkit/same_bytes.hpp"
#include "mail/toolkit/syntax.hpp"

namespace gmail_outgoing::journal {

namespace fs = norvi::fs;

namespace {

Status transfer_code(const char* c) { return Status::Error(c); }

// A single path component, so that joining it to a folder cannot lead out of that folder. A
// backslash passes here; the export adds its own test for it.
bool is_transfer_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// 32 lowercase hex digits and ".json", 37 characters in all. The length is tested first because
// substr(32) throws on a name shorter than 32.
bool is_transfer_record_name(std::string_view name) {
  return name.size() == 37 && name.substr(32) == ".json" && types::is_lower_hex(name.substr(0, 32), 32);
}

std::string joined(const PrivateRoot& parent, const std::string& name) { return parent.path() + "/" + name; }

// A guard that was not supplied counts as passed.
Status pass(const GuardCheck& check) { return check ? check() : Status(); }

}  // namespace

// ---- Folders ----

Result<PrivateRoot> create_transfer_directory(const PrivateRoot& parent, std::string_view name) {
  if (!is_transfer_plain_name(name)) return transfer_code("TRANSFER_NAME");
  if (Status s = check_private_root(parent); !s.ok()) return s;
  auto cname = c_name(name);
  if (!cname) return cname.status();
  if (!fs::make_private_dir_at(parent.fd(), *cname).ok()) return transfer_code("TRANSFER_EXCLUSIVE_DIRECTORY");
  // The new entry is synced in the parent before the folder is handed out, so a crash later does
  // not lose the folder from under files put in it.
  if (!fs::sync_fd(parent.fd()).ok()) return transfer_code("TRANSFER_DIRECTORY_SYNC");
  if (Status s = check_private_root(parent); !s.ok()) return s;
  return open_private_root(joined(parent, *cname));
}

// A missing folder is an empty optional, not an error; any other failure to open it is one.
Result<std::optional<PrivateRoot>> open_transfer_directory(const PrivateRoot& parent, std::string_view name) {
  if (!is_transfer_plain_name(name)) return transfer_code("TRANSFER_NAME");
  if (Status s = check_private_root(parent); !s.ok()) return s;
  auto cname = c_name(name);
  if (!cname) return cname.status();
  auto fd = fs::open_dir_at(parent.fd(), *cname, true);
  if (!fd) {
    if (fd.kind() != fs::FsError::kNotFound) return transfer_code("TRANSFER_DIRECTORY_CUSTODY");
    if (Status s = check_private_root(parent); !s.ok()) return s;
    return std::optional<PrivateRoot>();
  }
  auto seen = fs::identity_of(fd->get());
  if (!seen) return transfer_code("TRANSFER_DIRECTORY_CUSTODY");
  // This open goes by path, while the first went through the parent's held descriptor. Comparing
  // the two identities shows that the path still leads to the same folder. The first descriptor
  // stays open meanwhile, so its inode number cannot be reused by a replacement.
  auto root = open_private_root(joined(parent, *cname));
  if (!root) return root.status();
  auto opened = fs::identity_of(root->fd());
  if (!opened) return transfer_code("TRANSFER_DIRECTORY_CUSTODY");
  if (!opened->same_file(*seen)) return transfer_code("TRANSFER_DIRECTORY_CHANGED");
  if (Status s = check_private_root(parent); !s.ok()) return s;
  return std::optional<PrivateRoot>(std::move(*root));
}

// ---- Staging ----

namespace {

// The staged content once it is known: the caller's bytes, or the first read here that hashed to the expected
// digest. A later read of the file is compared with it; equal bytes have the expected digest, any other bytes not.
struct Proven {
  std::optional<std::string_view> bytes;
  std::string first;  // the first read, when it proved the content
};

// Checks status first, then content, so a file over the limit is refused before it is read. One or
// two links are accepted because the file has two names between the link and the unlink of a
// publication.
Result<SourceStamp> verify_pending(int fd, const SourceStamp& expected, std::string_view expected_digest,
                                   Proven& proven) {
  auto now = fs::identity_of(fd);
  if (!now || !now->is_regular() || now->permissions() != 0600 || now->owner_uid != fs::effective_uid() ||
      now->links < 1 || now->links > 2 || now->bytes > kFileLimit || !same_publication(*now, expected)) {
    return transfer_code("TRANSFER_PENDING_CUSTODY");
  }
  auto bytes = fs::read_exact_at(fd, expected.bytes);
  if (!bytes) return transfer_code("TRANSFER_PENDING_READ");
  if (proven.bytes) {
    if (*bytes != *proven.bytes) return transfer_code("TRANSFER_PENDING_BYTES");
  } else {
    if (sha256_hex_of(*bytes) != expected_digest) return transfer_code("TRANSFER_PENDING_BYTES");
    proven.first = std::move(*bytes);
    // The view points into this same object, so it is set after the string has its final value,
    // and a Proven must not be copied or moved from here on.
    proven.bytes = proven.first;
  }
  return *now;
}

}  // namespace

Result<SourceStamp> verify_pending_file(int fd, const SourceStamp& expected, std::string_view expected_digest) {
  Proven unknown;
  return verify_pending(fd, expected, expected_digest, unknown);
}

// Three states are handled. Stage only: link, then unlink the stage. Both names, as after a stop
// between those steps: the link block is skipped and only the stage name is dropped. Target only:
// both are skipped and the target is just verified. With neither name the result is
// "TRANSFER_STAGE_MISSING".
Result<PublishedFile> publish_transfer_stage_read(const JournalLock& lock, std::string_view stage_name,
                                                  std::string_view target_name, const SourceStamp& expected,
                                                  std::string_view expected_digest, const CheckpointGuard& guard,
                                                  std::optional<std::string_view> held) {
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  if (!is_transfer_record_name(stage_name) || !is_transfer_record_name(target_name)) return transfer_code("TRANSFER_NAME");
  if (stage_name == target_name) return transfer_code("TRANSFER_STAGE_TARGET");
  const std::string stage(stage_name);
  const std::string target(target_name);
  const int dir = lock.root().fd();
  Proven proven;
  // When the caller passes held bytes, no digest is computed here: files are compared with those
  // bytes alone. The caller must therefore know that they hash to expected_digest, which is
  // returned with them.
  proven.bytes = held;
  auto stage_fd = open_transfer_name(dir, stage);
  if (!stage_fd) return stage_fd.status();
  auto target_fd = open_transfer_name(dir, target);
  if (!target_fd) return target_fd.status();

  if (!target_fd->has_value()) {
    // Staged: link the stage under the target name.
    if (!stage_fd->has_value()) return transfer_code("TRANSFER_STAGE_MISSING");
    auto staged = verify_pending((*stage_fd)->get(), expected, expected_digest, proven);
    if (!staged) return staged.status();
    // The full stamp can be compared only before the link, which itself moves the link count and
    // the change time. Later checks use same_publication.
    if (!stamp_eq(*staged, expected)) return transfer_code("TRANSFER_STAGE_CHANGED");
    if (Status s = pass(guard); !s.ok()) return s;
    // The guard is the caller's code and may take time, so the lock and the stage name are looked
    // at again after it, right before the link.
    if (Status s = check_journal_lock(lock); !s.ok()) return s;
    auto by_name = stat_transfer_file(lock.root(), stage);
    if (!by_name) return by_name.status();
    if (!by_name->has_value() || !stamp_eq(**by_name, expected)) return transfer_code("TRANSFER_STAGE_CHANGED");
    // A hard link does not replace an existing name, so a target that appeared since the lookup
    // above is kept and this call fails.
    if (!fs::link_at(dir, stage, target).ok()) return transfer_code("TRANSFER_TARGET_COLLISION");
    // A refusal here leaves both names in place, the state in which a later call skips the link.
    if (Status s = pass(guard); !s.ok()) return s;
    if (!fs::sync_fd(dir).ok()) return transfer_code("TRANSFER_DIRECTORY_SYNC");
    // Opened by name rather than reusing the stage's descriptor, so that the checks below cover
    // what the target name really leads to.
    auto linked = open_transfer_name(dir, target);
    if (!linked) return linked.status();
    if (!linked->has_value()) return transfer_code("TRANSFER_TARGET_MISSING");
    target_fd = std::move(linked);
  }

  // Linked or published: drop the stage name once both names show the one expected file.
  auto published = verify_pending((*target_fd)->get(), expected, expected_digest, proven);
  if (!published) return published.status();
  if (stage_fd->has_value()) {
    auto staged = verify_pending((*stage_fd)->get(), expected, expected_digest, proven);
    if (!staged) return staged.status();
    auto linked = verify_pending((*target_fd)->get(), expected, expected_digest, proven);
    if (!linked) return linked.status();
    // Tighter than verify_pending, which also takes a single link: a count of 1 would mean that
    // one of the two names is already gone, and the stage could be the last one.
    if (staged->links != 2 || linked->links != 2) return transfer_code("TRANSFER_PENDING_LINKS");
    // The unlink goes by name, not by descriptor, so the name is opened and verified once more
    // just before it.
    auto again = open_transfer_name(dir, stage);
    if (!again) return again.status();
    if (!again->has_value()) return transfer_code("TRANSFER_STAGE_CHANGED");
    auto still = verify_pending((*again)->get(), expected, expected_digest, proven);
    if (!still) return still.status();
    if (!fs::unlink_at(dir, stage).ok()) return transfer_code("TRANSFER_STAGE_UNLINK");
    if (Status s = pass(guard); !s.ok()) return s;
    if (!fs::sync_fd(dir).ok()) return transfer_code("TRANSFER_DIRECTORY_SYNC");
  }

  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  auto stamp = stat_transfer_file_locked(lock, target);
  if (!stamp) return stamp.status();
  if (!stamp->has_value()) return transfer_code("TRANSFER_TARGET_MISSING");
  if (!same_publication(**stamp, expected)) return transfer_code("TRANSFER_PUBLICATION_CHANGED");
  // The target read afresh as the journal reads it; its digest is the expected one exactly when its bytes are the
  // content proven above.
  ReadBuffer buffer;
  // proven.bytes is set on every path to here, since verifying the target either compared with it
  // or filled it. std::ref keeps the result of the scan in this object, where same() reads it.
  SameBytes content(*proven.bytes);
  auto present = scan_journal_file(lock, target, buffer, std::ref(content));
  if (!present) return present.status();
  if (!*present) return transfer_code("TRANSFER_TARGET_MISSING");
  if (!content.same()) return transfer_code("TRANSFER_PUBLICATION_CHANGED");
  if (Status s = pass(guard); !s.ok()) return s;
  if (Status s = check_journal_lock(lock); !s.ok()) return s;
  // The content is copied because the view may point into the local Proven.
  return PublishedFile{**stamp, JournalFile{std::string(*proven.bytes), std::string(expected_digest)}};
}

Result<SourceStamp> publish_transfer_stage(const JournalLock& lock, std::string_view stage_name,
                                           std::string_view target_name, const SourceStamp& expected,
                                           std::string_view expected_digest, const CheckpointGuard& guard) {
  auto published = publish_transfer_stage_read(lock, stage_name, target_name, expected, expected_digest, guard);
  if (!published) return published.status();
  return published->stamp;
}

// ---- Exports ----

Result<SourceStamp> stat_export_file(const PrivateRoot& exports, std::string_view name) {
  // Fits only the moment when an export has both its temporary and its final name: exactly two
  // links are required, so a finished export, with one, is refused. A missing name is an error
  // too.
  if (Status s = check_private_root(exports); !s.ok()) return s;
  auto fd = open_transfer_name(exports.fd(), std::string(name));
  if (!fd) return fd.status();
  if (!fd->has_value()) return transfer_code("TRANSFER_EXPORT_CUSTODY");
  auto id = fs::identity_of((*fd)->get());
  if (!id || !id->is_regular() || id->owner_uid != fs::effective_uid() || id->permissions() != 0600 ||
      id->links != 2 || id->bytes > kFileLimit) {
    return transfer_code("TRANSFER_EXPORT_CUSTODY");
  }
  return *id;
}

Status write_transfer_export(const PrivateRoot& exports, std::string_view name_view, std::string_view bytes,
                             const ExportGuards& guards) {
  if (!is_transfer_plain_name(name_view) || name_view.find('\\') != std::string_view::npos) return transfer_code("TRANSFER_EXPORT_NAME");
  if (bytes.size() > kFileLimit) return transfer_code("TRANSFER_EXPORT_NAME");
  if (Status s = check_private_root(exports); !s.ok()) return s;
  // The statuses of these two guards are replaced by fixed codes; that of native_export_guard is
  // returned as it is.
  if (!pass(guards.verify_destination_owner).ok()) return transfer_code("DESTINATION_OWNER_CHANGED");
  if (!pass(guards.custody_gate).ok()) return transfer_code("NATIVE_EXPORT_AUTHORITY_CHANGED");
  auto name = c_name(name_view);
  if (!name) return name.status();
  auto digits = fs::random_hex32();
  if (!digits) return transfer_code("TRANSFER_EXPORT_RANDOM");
  // The temporary file is in the destination folder itself because a hard link cannot cross file
  // systems. The random part keeps a leftover of an earlier call from blocking this one.
  auto temp = c_name(".recovered-mail-export-" + *digits + ".tmp");
  if (!temp) return temp.status();
  const int dir = exports.fd();

  auto fd = fs::create_exclusive_at(dir, *temp, 0600, fs::OpenAccess::kReadWrite);
  if (!fd) return transfer_code("TRANSFER_EXPORT_EXCLUSIVE");
  // The data is synced before the link, so the final name cannot reach the disk ahead of its
  // content.
  if (!fs::write_all(fd->get(), bytes).ok() || !fs::sync_fd(fd->get()).ok()) return transfer_code("TRANSFER_EXPORT_WRITE");
  if (Status s = check_private_root(exports); !s.ok()) return s;
  if (Status s = check_file_custody(fd->get()); !s.ok()) return s;
  auto written = fs::identity_of(fd->get());
  if (!written) return transfer_code("TRANSFER_EXPORT_CUSTODY");
  const SourceStamp a = *written;
  // The temporary name must still show exactly the file written, by name as by descriptor.
  auto temp_is_ours = [&]() -> Status {
    auto by_name = stat_transfer_file(exports, *temp);
    if (!by_name) return by_name.status();
    if (!by_name->has_value() || !stamp_eq(**by_name, a)) return transfer_code("TRANSFER_EXPORT_CUSTODY");
    return {};
  };
  if (Status s = temp_is_ours(); !s.ok()) return s;
  if (a.bytes != bytes.size()) return transfer_code("TRANSFER_EXPORT_CUSTODY");
  auto back = fs::read_all_at(fd->get(), bytes.size());
  if (!back || *back != bytes) return transfer_code("TRANSFER_EXPORT_READBACK");
  if (Status s = pass(guards.native_export_guard); !s.ok()) return s;
  if (Status s = check_private_root(exports); !s.ok()) return s;
  if (Status s = temp_is_ours(); !s.ok()) return s;

  // An export that already has this name is not overwritten; the link fails instead.
  if (!fs::link_at(dir, *temp, *name).ok()) return transfer_code("TRANSFER_EXPORT_EXCLUSIVE");
  if (!fs::sync_fd(dir).ok()) return transfer_code("TRANSFER_EXPORT_SYNC");
  for (const std::string* linked : {&*name, &*temp}) {
    auto stamp = stat_export_file(exports, *linked);
    if (!stamp) return stamp.status();
    if (!stamp->same_file(a)) return transfer_code("TRANSFER_EXPORT_CUSTODY");
  }
  if (!fs::unlink_at(dir, *temp).ok()) return transfer_code("TRANSFER_EXPORT_STAGE_UNLINK");
  if (!fs::sync_fd(dir).ok()) return transfer_code("TRANSFER_EXPORT_SYNC");
  auto published = stat_transfer_file(exports, *name);
  if (!published) return published.status();
  // The whole stamp would no longer match, as linking and unlinking move the change time.
  // Identity, size and modification time to the nanosecond stay the same unless the file was
  // written or replaced.
  if (!published->has_value() || !(*published)->same_file(a) || (*published)->bytes != bytes.size() ||
      (*published)->modified != a.modified || (*published)->modified_ns != a.modified_ns) {
    return transfer_code("TRANSFER_EXPORT_CUSTODY");
  }
  // A refusal at this point is reported although the export is already in place under its final
  // name.
  if (Status s = pass(guards.native_export_guard); !s.ok()) return s;
  return check_private_root(exports);
}

}  // namespace gmail_outgoing::journal
