#include "setup/machine_bound_store.hpp"

#include <chrono>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"

namespace velko_norvi {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Result;
using norvi::Status;

const StoreInstance& onboarding_store_instance() {
  static const StoreInstance row{"onboarding-v1",
                                 ".onboarding.lock",
                                 "preferences.json",
                                 "velko.norvi.onboarding-store.v1",
                                 "velko.norvi.onboarding.storage.v1",
                                 2097152,
                                 "ONBOARDING_",
                                 "onboarding",
                                 LockCreation::kExclusiveThenOpen,
                                 "ALREADY_EXISTS"};
  return row;
}

const StoreInstance& local_profile_store_instance() {
  static const StoreInstance row{"local-profile-v1",
                                 ".profile.lock",
                                 "profile.json",
                                 "velko.norvi.local-profile-store.v1",
                                 "velko.norvi.local-profile.storage.v1",
                                 4194304,
                                 "LOCAL_PROFILE_",
                                 "local-profile",
                                 LockCreation::kCreateIfAbsent,
                                 "UNSAFE_FILE"};
  return row;
}

namespace {

constexpr std::chrono::milliseconds kLockDeadline{1000};
constexpr std::chrono::milliseconds kLockPause{5};
const std::vector<std::string> kStoreEnvelopeKeys = {"schema", "machine_id", "data", "checksum"};

Status coded(const StoreInstance& instance, const char* code) { return Status::Error(instance.prefix + code); }

// A text as its compact JSON string, or nothing when it is not valid UTF-8.
std::optional<std::string> json_text(std::string_view s) {
  std::string out;
  if (!norvi::text::append_json_string(out, s)) return std::nullopt;
  return out;
}

// The checksummed array's compact text around the data's compact text.
std::string checksum_of_compact(std::string_view tag, std::string_view machine_id, std::string_view data_text) {
  std::string array = "[";
  norvi::text::append_json_string(array, tag);
  array.push_back(',');
  norvi::text::append_json_string(array, machine_id);
  array.push_back(',');
  array.append(data_text);
  array.push_back(']');
  return tarve_client::routing_wire::digest(array);
}

// ".tmp-" + the instance's id prefix + "-" + 48 lowercase hexadecimal digits: the names a write gives its
// temporary file (new_id).
std::function<bool(std::string_view)> own_temporary_name(const StoreInstance& instance) {
  return [prefix = ".tmp-" + instance.temp_id_prefix + "-"](std::string_view name) {
    if (name.size() != prefix.size() + 48 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size())) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
}

const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool StoreStamp::matches(const fs::FileIdentity& now) const {
  if (!file) return false;
  const fs::FileIdentity& was = *file;
  return was.device == now.device && was.inode == now.inode && was.bytes == now.bytes &&
         was.modified == now.modified && was.modified_ns == now.modified_ns && was.changed == now.changed &&
         was.changed_ns == now.changed_ns;
}

bool valid_device_id(std::string_view device_id) {
  return !device_id.empty() && device_id.size() <= 256 && norvi::text::utf8_without_controls(device_id);
}

std::string store_checksum(std::string_view tag, std::string_view machine_id, const Json& data) {
  return checksum_of_compact(tag, machine_id, norvi::dump_compact(data));
}

MachineBoundStore::~MachineBoundStore() { fs::unlock(lock_.get()); }

Status MachineBoundStore::fail(const char* code) const { return coded(*instance_, code); }

Result<fs::UniqueFd> MachineBoundStore::open_directory_chain(const StoreInstance& instance, std::string_view path) {
  if (path.empty() || path.front() != '/') return coded(instance, "PATH_REQUIRED");
  if (path.find('\0') != std::string_view::npos) return coded(instance, "PATH_INVALID");
  const auto folder = [&](const char* code) {
    return coded(instance, code).about(std::string(path), norvi::RefusedPath::Form::kFolder);
  };
  auto opened = fs::open_dir_chain(path, fs::DotPolicy::kSkip);
  if (!opened) {
    if (opened.kind() == fs::FsError::kInvalidPath) return coded(instance, "PATH_INVALID");
    // Opening "/" (index 0) or reading a handle's status (no index) is the root being unavailable; any named
    // component that does not open as a directory without following a link is an unsafe root.
    return folder(opened.failure().index >= 1 ? "UNSAFE_ROOT" : "ROOT_UNAVAILABLE");
  }
  auto id = fs::identity_of(opened->fd.get());
  if (!id) return folder("ROOT_UNAVAILABLE");
  if (!fs::check_private_directory(*id, fs::DirRule::kExact0700).ok()) return folder("UNSAFE_ROOT");
  return std::move(opened->fd);
}

bool MachineBoundStore::check_private_file(const fs::FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kExact0600).ok();
}

Status MachineBoundStore::about_file(const Status& refused, const std::string& name) const {
  using Form = norvi::RefusedPath::Form;
  // The lock file is never written: it stays empty. A temporary file is the write's own, and its refusal is told as
  // the folder's.
  if (name == instance_->lock_name) return refused.about(fs::join_path(root_path_, name), Form::kEmptyRecord);
  if (name == instance_->document_name) return refused.about(fs::join_path(root_path_, name), Form::kJsonRecord);
  return refused.about(root_path_, Form::kFolder);
}

Result<fs::UniqueFd> MachineBoundStore::open_store_file(const std::string& name, FileOpen how) const {
  if (!fs::check_name(name).ok()) return fail("PATH_INVALID");
  fs::FsResult<fs::UniqueFd> fd = fs::FsFailure{};
  switch (how) {
    case FileOpen::kRead: fd = fs::open_file_at(root_.get(), name, fs::OpenAccess::kRead); break;
    case FileOpen::kReadWrite: fd = fs::open_file_at(root_.get(), name, fs::OpenAccess::kReadWrite); break;
    case FileOpen::kCreateExclusive:
      fd = fs::create_exclusive_at(root_.get(), name, 0600, fs::OpenAccess::kReadWrite);
      break;
    case FileOpen::kCreateIfAbsent:
      fd = fs::open_or_create_at(root_.get(), name, 0600, fs::OpenAccess::kReadWrite);
      break;
  }
  if (!fd) {
    if (fd.kind() == fs::FsError::kNotFound) return fail("NOT_FOUND");
    if (fd.kind() == fs::FsError::kExists) return about_file(fail(instance_->name_taken_code.c_str()), name);
    return about_file(fail("UNSAFE_FILE"), name);
  }
  auto id = fs::identity_of(fd->get());
  if (!id) return about_file(fail("FILE_UNAVAILABLE"), name);
  if (!check_private_file(*id)) return about_file(fail("UNSAFE_FILE"), name);
  return std::move(*fd);
}

Result<MachineBoundStore> MachineBoundStore::open(const StoreInstance& instance, StoreHooks hooks,
                                                  std::string_view parent_path, const StoreFaults* faults) {
  auto parent = open_directory_chain(instance, parent_path);
  if (!parent.ok()) return parent.status();
  std::string root_path(parent_path);
  if (root_path.back() != '/') root_path.push_back('/');
  root_path += instance.root_name;
  const auto folder = [&](const char* code) {
    return coded(instance, code).about(root_path, norvi::RefusedPath::Form::kFolder);
  };
  bool created = false;
  if (fs::FsStatus made = fs::make_private_dir_at(parent->get(), instance.root_name); made.ok()) {
    created = true;
  } else if (made.kind() != fs::FsError::kExists) {
    return folder("ROOT_CREATE_FAILED");
  }
  if (created && !fs::sync_fd(parent->get()).ok()) return coded(instance, "ROOT_SYNC_FAILED");
  auto root = fs::open_dir_at(parent->get(), instance.root_name);
  if (!root) return folder("UNSAFE_ROOT");
  auto root_id = fs::identity_of(root->get());
  if (!root_id) return folder("ROOT_UNAVAILABLE");
  if (!fs::check_private_directory(*root_id, fs::DirRule::kExact0700).ok()) return folder("UNSAFE_ROOT");

  MachineBoundStore store;
  store.instance_ = &instance;
  store.hooks_ = std::move(hooks);
  store.faults_ = faults;
  store.root_path_ = std::move(root_path);
  store.root_ = std::move(*root);

  auto open_lock = [&]() -> Result<fs::UniqueFd> {
    if (instance.lock_creation == LockCreation::kCreateIfAbsent) {
      return store.open_store_file(instance.lock_name, FileOpen::kCreateIfAbsent);
    }
    auto made = store.open_store_file(instance.lock_name, FileOpen::kCreateExclusive);
    if (!made.ok() && made.status().code() == instance.prefix + instance.name_taken_code) {
      return store.open_store_file(instance.lock_name, FileOpen::kReadWrite);
    }
    return made;
  };
  auto lock = open_lock();
  if (!lock.ok()) return lock.status();
  store.lock_ = std::move(*lock);
  // Only a lock another holds past the deadline is busy; a lock request that fails otherwise is the lock file's.
  if (fs::FsStatus locked = fs::lock_with_deadline(store.lock_.get(), fs::LockWait{kLockDeadline, kLockPause, nullptr});
      !locked.ok()) {
    if (locked.kind() == fs::FsError::kBusy) return coded(instance, "STORE_BUSY");
    return store.about_file(coded(instance, "LOCK_UNAVAILABLE"), instance.lock_name);
  }
  if (Status bound = store.verify_binding(); !bound.ok()) return bound;
  return store;
}

Status MachineBoundStore::verify_binding() const {
  auto held = fs::identity_of(root_.get());
  if (!held) return fail("ROOT_UNAVAILABLE");
  auto fresh = open_directory_chain(*instance_, root_path_);
  if (!fresh.ok()) return fresh.status();
  auto fresh_id = fs::identity_of(fresh->get());
  if (!fresh_id) return fail("ROOT_UNAVAILABLE");
  fresh->reset();
  if (!held->same_file(*fresh_id)) return fail("ROOT_CHANGED");
  if (!fs::check_private_directory(*held, fs::DirRule::kExact0700).ok()) return fail("UNSAFE_ROOT");
  auto named = open_store_file(instance_->lock_name, FileOpen::kRead);
  if (!named.ok()) return named.status();
  auto named_id = fs::identity_of(named->get());
  if (!named_id) return about_file(fail("LOCK_UNAVAILABLE"), instance_->lock_name);
  named->reset();
  auto lock_id = fs::identity_of(lock_.get());
  if (!lock_id) return about_file(fail("LOCK_UNAVAILABLE"), instance_->lock_name);
  if (!check_private_file(*lock_id)) return about_file(fail("UNSAFE_FILE"), instance_->lock_name);
  if (!lock_id->same_file(*named_id)) return fail("LOCK_CHANGED");
  return Status::Ok();
}

Status MachineBoundStore::check_expected(const StoreStamp& expected) const {
  auto doc = open_store_file(instance_->document_name, FileOpen::kRead);
  if (!doc.ok()) {
    if (doc.status().code() == instance_->prefix + "NOT_FOUND") {
      return expected.absent() ? Status::Ok() : fail("FILE_CHANGED");
    }
    return doc.status();
  }
  auto id = fs::identity_of(doc->get());
  if (!id) return fail("FILE_UNAVAILABLE");
  if (expected.absent() || !expected.matches(*id)) return fail("FILE_CHANGED");
  return Status::Ok();
}

Result<StoreRead> MachineBoundStore::read(std::string_view machine_id) const {
  if (Status bound = verify_binding(); !bound.ok()) return bound;
  auto record = fs::read_record_at(root_.get(), instance_->document_name, fs::RecordRule::kExact0600,
                                   instance_->size_cap);
  if (!record) {
    switch (record.kind()) {
      case fs::FsError::kTooLarge: return fail("STORE_LIMIT");
      case fs::FsError::kChanged: return fail("FILE_CHANGED");
      case fs::FsError::kInvalidPath: return fail("PATH_INVALID");
      case fs::FsError::kSymlink:
      case fs::FsError::kNotRegular:
      case fs::FsError::kNotDirectory:
      case fs::FsError::kForeignOwner:
      case fs::FsError::kBadMode:
      case fs::FsError::kLinkCount:
      case fs::FsError::kDenied: return about_file(fail("UNSAFE_FILE"), instance_->document_name);
      default: return about_file(fail("READ_FAILED"), instance_->document_name);
    }
  }
  if (!record->has_value()) return StoreRead{hooks_.new_document(), StoreStamp{}};
  StoreStamp stamp{(*record)->identity};
  auto parsed = norvi::parse_strict((*record)->bytes);
  if (!parsed.ok()) return about_file(fail("STORE_CORRUPT"), instance_->document_name);
  (*record)->bytes.clear();
  Json& envelope = *parsed;
  // Read whole and not what the store keeps: told by the document's entry, damaged, or written under another identity
  // of Norvi's on this computer (its own schema, another machine id), which this one cannot read.
  const auto refused = [this](const Status& s, const char* kind) {
    return about_file(s.with_entry(norvi::EntryAtFault{instance_->document_name, kind}), instance_->document_name);
  };
  if (Status keys = hooks_.check_keys(envelope, kStoreEnvelopeKeys); !keys.ok()) {
    return refused(keys, norvi::kEntryDamaged);
  }
  const std::string* schema = text_member(envelope, "schema");
  const std::string* stored_id = text_member(envelope, "machine_id");
  const std::string* checksum = text_member(envelope, "checksum");
  if (schema && *schema == instance_->store_schema && stored_id && *stored_id != machine_id && checksum) {
    return refused(fail("STORE_BINDING_INVALID"), norvi::kEntryOtherIdentity);
  }
  if (!schema || *schema != instance_->store_schema || !stored_id || !checksum) {
    return refused(fail("STORE_BINDING_INVALID"), norvi::kEntryDamaged);
  }
  Json& data = envelope["data"];
  if (*checksum != store_checksum(instance_->checksum_tag, machine_id, data)) {
    return refused(fail("STORE_BINDING_INVALID"), norvi::kEntryDamaged);
  }
  auto checked = hooks_.check_data(std::move(data));
  if (!checked.ok()) return checked.status();
  if (Status bound = verify_binding(); !bound.ok()) return bound;
  return StoreRead{std::move(*checked), stamp};
}

Result<std::string> encode_envelope(const StoreInstance& instance, std::string_view machine_id, const Json& data) {
  auto data_text = norvi::dump_compact_checked(data);
  auto id_text = json_text(machine_id);
  if (!data_text.ok() || !id_text) return coded(instance, "ENCODE_FAILED");
  const std::string checksum = checksum_of_compact(instance.checksum_tag, machine_id, *data_text);
  // Members in sorted order: checksum, data, machine_id, schema.
  std::string bytes;
  bytes.reserve(data_text->size() + id_text->size() + instance.store_schema.size() + 128);
  bytes += "{\"checksum\":\"" + checksum + "\",\"data\":";
  bytes += *data_text;
  bytes += ",\"machine_id\":" + *id_text + ",\"schema\":";
  norvi::text::append_json_string(bytes, instance.store_schema);
  bytes += "}";
  return bytes;
}

Status MachineBoundStore::write(std::string_view machine_id, const Json& data, const StoreStamp& expected) const {
  auto encoded = encode_envelope(*instance_, machine_id, data);
  if (!encoded.ok()) return encoded.status();
  const std::string& bytes = *encoded;
  if (bytes.size() > instance_->size_cap) return fail("STORE_LIMIT");

  if (Status bound = verify_binding(); !bound.ok()) return bound;
  if (Status same = check_expected(expected); !same.ok()) return same;
  // Every write of this store runs under the lock it holds, so a temporary file of exactly the form a write makes
  // that is still in the root was left by a write killed before its rename: it holds the owner's data and goes.
  // Any other file, whatever its name, is not ours to remove.
  (void)fs::remove_leftover_temporaries(root_.get(), own_temporary_name(*instance_), std::nullopt,
                                        fs::RecordRule::kExact0600);

  fs::PublishStep stopped = fs::PublishStep::kCreate;
  Status last_check = Status::Ok();
  fs::PublishOptions options;
  options.failed_step = &stopped;
  const std::string temporary = ".tmp-" + tarve_client::routing_wire::new_id(instance_->temp_id_prefix);
  options.temp_name = temporary;
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
    if (faults_ && faults_->temporary_written) faults_->temporary_written(temporary);
    last_check = verify_binding();
    if (last_check.ok()) last_check = check_expected(expected);
    if (!last_check.ok()) return fs::FsFailure{fs::FsError::kChanged, 0, -1};
    return fs::Replace::kOverwrite;
  };
  auto published = fs::publish_at(root_.get(), instance_->document_name, bytes, options);
  if (!published) {
    switch (stopped) {
      case fs::PublishStep::kCreate:
        // The temporary file is created exclusively with mode 0600 by this write; a name already taken is left
        // alone.
        if (published.kind() == fs::FsError::kExists) return fail(instance_->name_taken_code.c_str());
        return about_file(fail("UNSAFE_FILE"), temporary);
      case fs::PublishStep::kIdentify: return about_file(fail("UNSAFE_FILE"), temporary);
      case fs::PublishStep::kWrite:
      case fs::PublishStep::kReadBack: return fail("WRITE_FAILED");
      case fs::PublishStep::kSync: return fail("FILE_SYNC_FAILED");
      case fs::PublishStep::kBeforeReplace: return last_check;
      case fs::PublishStep::kReplace: return fail("REPLACE_FAILED");
      case fs::PublishStep::kSyncDirectory: return fail("COMMIT_UNCERTAIN");
    }
    return fail("REPLACE_FAILED");
  }
  return verify_binding();
}

}  // namespace velko_norvi
