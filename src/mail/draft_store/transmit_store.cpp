/*
 * Reads and replaces the drafts document under an exclusive lock on its folder. lock_store
 * produces the StoreLock that the reads and binding checks work through, and path, folder and lock
 * file are compared again around each read because a lock on a folder or file that has been
 * swapped out protects nothing. read_bound_store hands out the document with the digest of its
 * bytes, and write_store takes that digest back and refuses if the bytes have changed since. The
 * new content goes through a synced temporary file and a rename, so the document name is not used
 * for a partly written file.
 */
#include "mail/draft_store/transmit_store.hpp"

#include <algorithm>
#include <atomic>

#include "mail/draft_store/stored_draft.hpp"
#include "platform/crypto.hpp"

namespace transmit_store {

namespace fs = norvi::fs;

namespace {

Status code(const char* c) { return Status::Error(c); }
Status custody() { return code("TRANSMIT_STORAGE_CUSTODY"); }

std::atomic<std::uint64_t> temp_counter{0};

// The inode shows a file replaced by name, while size and the two times show one rewritten in
// place. The nanosecond parts matter because two writes can fall within the same second.
StoreEntryStamp entry_stamp(const fs::FileIdentity& id) {
  return StoreEntryStamp{id.device, id.inode, id.bytes, id.modified, id.modified_ns, id.changed, id.changed_ns};
}

// Locks `fd` without blocking: while another holds it, at most 100 times with 5 ms after each attempt. Only a lock
// held elsewhere is busy; a lock request that fails otherwise is a failed call on the store's files.
Status lock_fd(int fd) {
  fs::FsStatus locked = fs::lock_attempts(fd, kLockAttempts, kLockPause, fs::LockRetry::kWouldBlockOrInterrupt);
  if (locked.ok()) return {};
  return locked.kind() == fs::FsError::kBusy ? code("TRANSMIT_STORAGE_BUSY") : custody();
}

// Both letter cases pass here, although sha256_hex gives lower case; comparisons elsewhere are
// byte for byte, so case matters there.
bool is_hex64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The rules of the full and strict checks on a parsed document.
Status document_rules(const Json& doc) {
  const Status held = code("TRANSMIT_STORED_DRAFT_HELD");
  // Exactly four keys plus four successful lookups leave no room for an extra or misspelled key.
  // The lookups must stay ahead of the doc[...] reads below, which need the key to exist on a
  // const document.
  if (!doc.is_object() || doc.size() != 4) return held;
  for (const char* key : {"schema", "owner", "generation", "drafts"}) {
    if (!doc.contains(key)) return held;
  }
  if (!is_hex64(doc["owner"]) || !is_hex64(doc["generation"])) return held;
  if (!doc["schema"].is_string() || doc["schema"] != kSchema) return held;
  const Json& drafts = doc["drafts"];
  if (!drafts.is_array() || drafts.size() > kMaxDrafts) return held;
  for (const Json& draft : drafts) {
    // One refused draft refuses the whole document; drafts are not dropped one by one.
    if (Status s = transmit::validate_stored_draft(draft); !s.ok()) return s;
  }
  return {};
}

// Opens `name` of the folder for reading: nullopt when it does not exist.
Result<std::optional<fs::UniqueFd>> open_entry(int folder_fd, std::string_view name) {
  auto fd = fs::open_file_at(folder_fd, std::string(name), fs::OpenAccess::kRead);
  if (!fd) {
    // Only a missing name counts as absent. If other open failures did too, a writer could take an
    // unreadable document for an empty store and replace it.
    if (fd.kind() == fs::FsError::kNotFound) return std::optional<fs::UniqueFd>();
    return custody();
  }
  return std::optional<fs::UniqueFd>(std::move(*fd));
}

}  // namespace

bool is_private_store_file(const fs::FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kNoGroupOther).ok() && id.bytes <= kStoreLimit;
}

std::string sha256_hex(std::string_view bytes) { return norvi::crypto::sha256_hex(bytes); }

// ---- Folder and lock ----

Result<fs::UniqueFd> open_store_directory(std::string_view path) {
  if (path.empty() || path.front() != '/') return custody();
  auto opened = fs::open_dir_chain(path, fs::DotPolicy::kRefuse);
  if (!opened) return custody();
  // The rules are checked on the opened descriptor, not on the path, so the folder that was
  // checked is the one returned.
  auto id = fs::identity_of(opened->fd.get());
  if (!id || !fs::check_private_directory(*id, fs::DirRule::kNoGroupOther).ok()) return custody();
  return std::move(opened->fd);
}

// The folder is locked before the lock file is opened or created, so first users do not create it
// side by side. Until the end both descriptors are locals, and an early return closes them.
Result<StoreLock> lock_store(std::string_view path) {
  auto folder = open_store_directory(path);
  if (!folder) return folder.status();
  if (Status s = lock_fd(folder->get()); !s.ok()) return s;
  auto lock_file = fs::open_or_create_at(folder->get(), kLockName, 0600, fs::OpenAccess::kReadWrite);
  if (!lock_file) return custody();
  auto id = fs::identity_of(lock_file->get());
  if (!id || !is_private_store_file(*id)) return custody();
  if (Status s = lock_fd(lock_file->get()); !s.ok()) return s;
  StoreLock lock;
  lock.path_ = std::string(path);
  lock.folder_ = std::move(*folder);
  lock.lock_file_ = std::move(*lock_file);
  // The folder can be moved or replaced between opening it and getting the lock. Checked only now,
  // the binding shows that the lock covers the folder the path still reaches.
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  // Every write holds this lock while its temporary file exists: one left now was cut short with its process.
  auto removed = fs::remove_leftover_temporaries(lock.folder_fd(), is_store_temporary, std::nullopt,
                                                 fs::RecordRule::kExact0600);
  // A clean-up that fails does not refuse the lock; a failed folder sync after real removals does.
  if (removed && *removed > 0 && !fs::sync_fd(lock.folder_fd()).ok()) return custody();
  return lock;
}

// Walks the path again and compares the folder found with the held one. Without this, a renamed
// folder would go on accepting writes through its descriptor while others open a new folder at the
// path.
Status check_directory_binding(const StoreLock& lock) {
  auto fresh = open_store_directory(lock.path());
  if (!fresh) return fresh.status();
  auto held = fs::identity_of(lock.folder_fd());
  auto now = fs::identity_of(fresh->get());
  if (!held || !now || !held->same_file(*now)) return custody();
  return {};
}

Status check_lock_binding(const StoreLock& lock) {
  auto again = fs::open_file_at(lock.folder_fd(), kLockName, fs::OpenAccess::kRead);
  if (!again) return custody();
  auto held = fs::identity_of(lock.lock_file_fd());
  auto fresh = fs::identity_of(again->get());
  // If ".transmit.lock" were deleted and created again, another process could lock the new file
  // while this one holds the old, so both must be the same file. Nothing here writes to it, hence
  // the demand for zero bytes.
  if (!held || !fresh || !is_private_store_file(*held) || !is_private_store_file(*fresh) || held->bytes != 0 ||
      fresh->bytes != 0 || !held->same_file(*fresh)) {
    return custody();
  }
  return {};
}

// ---- Reads ----

Result<std::optional<std::string>> read_stable(const StoreLock& lock, std::string_view name) {
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  if (Status s = check_lock_binding(lock); !s.ok()) return s;
  auto fd = open_entry(lock.folder_fd(), name);
  if (!fd) return fd.status();
  if (!fd->has_value()) return std::optional<std::string>();
  auto before = fs::identity_of((*fd)->get());
  if (!before || !is_private_store_file(*before)) return custody();
  auto bytes = fs::read_to_end((*fd)->get(), kStoreLimit);
  if (!bytes) return custody();
  // The second open goes by name and the later identity by the first descriptor. A file renamed
  // over the name shows in `other`, a write into the file being read shows in `after`; either one
  // differs from `before`.
  auto second = fs::open_file_at(lock.folder_fd(), std::string(name), fs::OpenAccess::kRead);
  if (!second) return custody();
  auto other = fs::identity_of(second->get());
  auto after = fs::identity_of((*fd)->get());
  if (!other || !after || !is_private_store_file(*other) || !is_private_store_file(*after) ||
      !(entry_stamp(*other) == entry_stamp(*before)) || !(entry_stamp(*after) == entry_stamp(*before))) {
    return custody();
  }
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  if (Status s = check_lock_binding(lock); !s.ok()) return s;
  return std::optional<std::string>(std::move(*bytes));
}

// Lighter than read_stable: one open, no stamp comparison and no check of the lock file. Both
// callers hash the returned bytes.
Result<std::optional<std::string>> read_current(const StoreLock& lock) {
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  auto fd = open_entry(lock.folder_fd(), kDocumentName);
  if (!fd) return fd.status();
  if (!fd->has_value()) return std::optional<std::string>();
  auto id = fs::identity_of((*fd)->get());
  if (!id || !is_private_store_file(*id)) return custody();
  // The limit is given again because the file could grow after its size was checked.
  auto bytes = fs::read_to_end((*fd)->get(), kStoreLimit);
  if (!bytes) return custody();
  if (Status s = check_directory_binding(lock); !s.ok()) return s;
  return std::optional<std::string>(std::move(*bytes));
}

// Absence is a value, not an error, so callers can compare two answers: absent equals absent, and
// absent differs from any stamp.
Result<std::optional<StoreEntryStamp>> stamp_entry(int folder_fd, std::string_view name) {
  auto fd = open_entry(folder_fd, name);
  if (!fd) return fd.status();
  if (!fd->has_value()) return std::optional<StoreEntryStamp>();
  auto id = fs::identity_of((*fd)->get());
  if (!id || !is_private_store_file(*id)) return custody();
  return std::optional<StoreEntryStamp>(entry_stamp(*id));
}

// ---- Document checks ----

Result<Json> check_bound_document(std::string_view bytes, std::string_view owner_id) {
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed) return code("TRANSMIT_STORAGE_CORRUPT");
  const Json& doc = *parsed;
  const Status binding = code("TRANSMIT_STORAGE_BINDING");
  if (!doc.is_object()) return binding;
  auto schema = doc.find("schema");
  auto owner = doc.find("owner");
  auto generation = doc.find("generation");
  auto drafts = doc.find("drafts");
  if (schema == doc.end() || !schema->is_string() || *schema != kSchema) return binding;
  if (owner == doc.end() || !owner->is_string() || owner->get_ref<const std::string&>() != owner_id) return binding;
  // Looser than the full check: the 64 bytes need not be hex, further keys are accepted, and the
  // drafts are counted but not validated. A document that passes here can still be held by
  // check_store_document.
  if (generation == doc.end() || !generation->is_string() ||
      generation->get_ref<const std::string&>().size() != 64) {
    return binding;
  }
  if (drafts == doc.end() || !drafts->is_array() || drafts->size() > kMaxDrafts) return binding;
  return std::move(*parsed);
}

Result<Json> check_store_document(std::string_view bytes) {
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed) return custody();
  if (Status s = document_rules(*parsed); !s.ok()) return s;
  return std::move(*parsed);
}

Result<Json> check_store_document_strict(std::string_view bytes) {
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed) return code("TRANSMIT_STORED_DRAFT_HELD");
  if (Status s = document_rules(*parsed); !s.ok()) return s;
  return std::move(*parsed);
}

// ---- Writing ----

bool is_store_temporary(std::string_view name) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The longer prefix must come first, because the loop decides on the first match. With
  // ".transmit-" first, ".transmit-owned-12-3" would leave "owned-12-3", fail the digit test and
  // stay behind as a leftover.
  for (std::string_view prefix : {std::string_view(".transmit-owned-"), std::string_view(".transmit-")}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    // ".transmit-812-7" passes; ".transmit-812-" fails on the empty counter and
    // ".transmit-812-7-1" on the second dash. ".transmit.lock" matches neither prefix, so the
    // clean-up leaves it alone.
    return dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
  }
  return false;
}

Result<TempFile> create_temp_file(int folder_fd, std::string_view prefix) {
  const std::string stem = std::string(prefix) + std::to_string(fs::process_id()) + "-";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    // The atomic increment gives threads of one process different names.
    std::string name = stem + std::to_string(temp_counter.fetch_add(1));
    auto fd = fs::create_exclusive_at(folder_fd, name, 0600, fs::OpenAccess::kWrite);
    if (fd) return TempFile{std::move(name), std::move(*fd)};
    // Only a taken name is worth another try; any other failure would meet the next name as well.
    if (fd.kind() != fs::FsError::kExists) break;
  }
  return custody();
}

Result<Json> bind_document(const Json& document, std::string_view owner_id) {
  // Indexing by key throws on an array and turns null into an object, so the type is settled
  // before the keys are set.
  if (!document.is_object()) return code("TRANSMIT_STORAGE_BINDING");
  Json bound = document;
  bound["schema"] = kSchema;
  bound["owner"] = std::string(owner_id);
  return bound;
}

Result<std::optional<BoundDocument>> read_bound_store(std::string_view folder, std::string_view owner_id) {
  auto lock = lock_store(folder);
  if (!lock) return lock.status();
  auto bytes = read_current(*lock);
  if (!bytes) return bytes.status();
  if (!bytes->has_value()) return std::optional<BoundDocument>();
  auto doc = check_bound_document(**bytes, owner_id);
  if (!doc) return doc.status();
  // The digest covers the raw bytes as read, not the parsed document, so the same content with
  // other spacing counts as a different version.
  return std::optional<BoundDocument>(BoundDocument{std::move(*doc), sha256_hex(**bytes)});
}

// The lock is held from the comparison to the rename. If two callers both read digest A, the first
// to write publishes B, and the second then finds B instead of A and gets
// "TRANSMIT_STORAGE_CHANGED".
Status write_store(std::string_view folder, std::string_view owner_id, const Json& document,
                   const std::optional<std::string>& expected, const Guard& guard) {
  auto lock = lock_store(folder);
  if (!lock) return lock.status();
  if (guard) {
    if (Status s = guard(); !s.ok()) return s;
  }
  auto current = read_current(*lock);
  if (!current) return current.status();
  if (current->has_value()) {
    // A document that exists while the caller expected none is a change too, just as a missing one
    // is when a digest was expected.
    if (!expected || sha256_hex(**current) != *expected) return code("TRANSMIT_STORAGE_CHANGED");
    if (auto doc = check_bound_document(**current, owner_id); !doc) return doc.status();
  } else if (expected) {
    return code("TRANSMIT_STORAGE_CHANGED");
  }
  auto bound = bind_document(document, owner_id);
  if (!bound) return bound.status();
  auto bytes = norvi::dump_compact_checked(*bound);
  if (!bytes) return custody();
  // The output passes the same check that read_bound_store applies, so a document it would refuse
  // is not published.
  if (auto doc = check_bound_document(*bytes, owner_id); !doc) return doc.status();
  if (bytes->size() > kStoreLimit) return custody();

  const int dir = lock->folder_fd();
  auto temp = create_temp_file(dir, ".transmit-");
  if (!temp) return temp.status();
  auto publish = [&]() -> Status {
    if (!fs::write_all(temp->fd.get(), *bytes).ok() || !fs::sync_fd(temp->fd.get()).ok()) return custody();
    if (Status s = check_directory_binding(*lock); !s.ok()) return s;
    // The guard ran before the read, but writing and syncing take time; this second run is the
    // last chance to stop before the document is replaced.
    if (guard) {
      if (Status s = guard(); !s.ok()) return s;
    }
    // The content was synced before this point, so that after a crash the document name does not
    // lead to unwritten data.
    if (!fs::rename_at(dir, temp->name, dir, kDocumentName, fs::Replace::kOverwrite).ok()) return custody();
    // Makes the rename itself durable. An error from here on does not mean that the old document
    // is still in place, so the caller has to read again.
    if (!fs::sync_fd(dir).ok()) return custody();
    return check_directory_binding(*lock);
  };
  Status result = publish();
  if (!result.ok()) {
    // The temporary name goes, but only while it still names the file written here.
    if (auto id = fs::identity_of(temp->fd.get())) {
      fs::unlink_if_same(dir, temp->name, fs::DevIno{id->device, id->inode});
    }
  }
  return result;
}

}  // namespace transmit_store
