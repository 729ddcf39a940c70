#include "family/store.hpp"

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "family/checks.hpp"
#include "family/ledger.hpp"
#include "platform/file_paths.hpp"
#include "platform/poisonable.hpp"
#include "platform/registry_io.hpp"

namespace family {

namespace fs = norvi::fs;

namespace {

// The collections the reader checks, in the order it checks them.
constexpr std::array<std::string_view, 10> kCheckedCollections = {
    "accounts", "interests", "projects", "queue", "products", "plugins", "memories", "events", "mobile", "messages"};

// The process-wide mutex of every ledger operation, created on first use; an operation that leaves it by an
// exception breaks it for the life of the process.
struct LedgerMutexState {};
norvi::Poisonable<LedgerMutexState>& FAMILY_LEDGER_MUTEX() {
  static norvi::Poisonable<LedgerMutexState> mutex;
  return mutex;
}

// A file opened relative to the ledger folder: a missing name is FAMILY_NOT_FOUND, any other failure
// FAMILY_UNSAFE_FILE.
Status open_failure(const fs::FsFailure& failure) {
  return error(failure.kind == fs::FsError::kNotFound ? "NOT_FOUND" : "UNSAFE_FILE");
}

// A refusal about the ledger's folder, its lock file or the ledger itself, so that the page names the entry and
// what mends it.
Status about_root(const Status& s, std::string_view root) {
  return s.about(std::string(root), norvi::RefusedPath::Form::kFolder);
}
Status about_lock(const Status& s, std::string_view root) {
  return s.about(fs::join_path(root, kLockName), norvi::RefusedPath::Form::kEmptyRecord);
}
Status about_ledger(const Status& s, std::string_view root) {
  return s.about(fs::join_path(root, kLedgerName), norvi::RefusedPath::Form::kJsonRecord);
}

// The ledger file and the lock file: a regular single-link file of the effective user, no group or other
// permission bits, at most 4 MiB.
bool is_private_file(const fs::FileIdentity& id) {
  return fs::check_private_record(id, fs::RecordRule::kNoGroupOther).ok() && id.bytes <= kMaxLedgerBytes;
}

// The ledger file's record checks, mapped as the reader and the writer map them.
bool is_refusal(fs::FsError kind) {
  switch (kind) {
    case fs::FsError::kSymlink:
    case fs::FsError::kNotRegular:
    case fs::FsError::kForeignOwner:
    case fs::FsError::kBadMode:
    case fs::FsError::kLinkCount:
    case fs::FsError::kTooLarge:
    case fs::FsError::kDenied:
    case fs::FsError::kNotDirectory:
      return true;
    default:
      return false;
  }
}

// Opens `name` for reading and writing, creating it (0600) when absent; never follows a link.
Result<fs::UniqueFd> open_or_create(int root, const std::string& name) {
  auto opened = fs::open_file_at(root, name, fs::OpenAccess::kReadWrite);
  if (opened) return std::move(*opened);
  if (opened.kind() != fs::FsError::kNotFound) return open_failure(opened.failure());
  auto created = fs::create_exclusive_at(root, name, 0600, fs::OpenAccess::kReadWrite);
  if (created) return std::move(*created);
  if (created.kind() != fs::FsError::kExists) return open_failure(created.failure());
  opened = fs::open_file_at(root, name, fs::OpenAccess::kReadWrite);  // made by another process meanwhile
  if (opened) return std::move(*opened);
  return open_failure(opened.failure());
}

// The reader's checks of a parsed document bound to `owner`; gives the "data" object. A ledger of another owner (the
// tag another identity's of Norvi on this computer) is told as that, with the entry it comes from; any other fault is
// the ledger's damage.
Result<Json> check_document(Json document, std::string_view owner) {
  const Json& tag = member(document, "owner");
  if (!tag.is_string()) return error("OWNER_OR_SCHEMA");
  if (tag.get_ref<const std::string&>() != owner_tag(owner)) {
    return error("OWNER_OR_SCHEMA")
        .with_entry(norvi::EntryAtFault{std::string(kLedgerName), norvi::kEntryOtherIdentity});
  }
  const Json& data = member(document, "data");
  const Json& schema = member(data, "schema");
  if (!schema.is_string() || schema.get_ref<const std::string&>() != kSchema) return error("OWNER_OR_SCHEMA");
  // A non-negative integer literal is held unsigned; a sign, a fraction or an exponent is not.
  if (!member(data, "generation").is_number_unsigned()) return error("OWNER_OR_SCHEMA");
  Json ledger = std::move(document["data"]);
  for (std::string_view key : kCheckedCollections) {
    const Json& list = member(ledger, key);
    if (!list.is_array() || list.size() > kMaxEntries) return error("CORRUPT");
    for (const Json& entry : list) {
      if (!entry.is_object()) return error("CORRUPT");
    }
  }
  if (!member(ledger, "policy").is_object()) return error("CORRUPT");
  for (const Json& interest : ledger["interests"]) {
    if (!member(interest, "provenance").is_array()) return error("CORRUPT");
  }
  return ledger;
}

Result<std::string> encode_document(const Json& ledger, std::string_view owner) {
  Json document = Json::object();
  document["data"] = ledger;
  document["owner"] = owner_tag(owner);
  auto bytes = norvi::dump_compact_checked(document);
  if (!bytes) return error("ENCODE");
  if (bytes->size() > kMaxLedgerBytes) return error("LIMIT");
  return std::move(*bytes);
}

// Temporary files of saves that never finished (the process was killed between creating and renaming one).
// Only this writer's names and the file it makes (regular, 0600, one link, the effective user's); the lock keeps
// every other save out.
void remove_leftover_temporaries(int root) {
  (void)fs::remove_leftover_temporaries(root, is_write_temporary, std::nullopt, fs::RecordRule::kExact0600);
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  const std::size_t head = kTempPrefix.size() + 1;
  if (name.size() != head + 48 || name.substr(0, kTempPrefix.size()) != kTempPrefix || name[head - 1] != '-') {
    return false;
  }
  for (char c : name.substr(head)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string owner_tag(std::string_view identity) {
  std::string bytes = "VELKO.NORVI/family/v1";
  bytes.push_back('\0');
  bytes.append(identity);
  return tarve_client::routing_wire::digest(bytes);
}

FamilyLedger new_ledger() {
  Json ledger = Json::object();
  for (std::string_view key : kCheckedCollections) ledger[std::string(key)] = Json::array();
  ledger["generation"] = std::uint64_t{0};
  ledger["mail_observed_at"] = nullptr;
  ledger["mail_scope"] = nullptr;
  ledger["policy"] = Json{{"auto_junk", false},     {"auto_memory", true},  {"auto_reply", false},
                          {"blacklist", Json::array()}, {"calendar_sync", false}, {"mobile_sync", false},
                          {"reply_template", ""}};
  ledger["schema"] = kSchema;
  return ledger;
}

Result<fs::UniqueFd> open_root(std::string_view path) {
  auto opened = fs::open_dir_chain(path, fs::DotPolicy::kSkip);
  if (!opened) {
    if (opened.kind() == fs::FsError::kInvalidPath) return error("PATH");
    return about_root(error(opened.failure().index > 0 ? "UNSAFE_ROOT" : "ROOT_UNAVAILABLE"), path);
  }
  auto id = fs::identity_of(opened->fd.get());
  if (!id) return about_root(error("ROOT_UNAVAILABLE"), path);
  if (!fs::check_private_directory(*id, fs::DirRule::kNoGroupOther).ok()) return about_root(error("UNSAFE_ROOT"), path);
  return std::move(opened->fd);
}

Status check_root_unchanged(const LedgerLock& lock) {
  auto held = fs::identity_of(lock.root.get());
  if (!held) return error("ROOT_UNAVAILABLE");
  auto fresh_root = open_root(lock.root_path);
  if (!fresh_root) return fresh_root.status();
  auto fresh = fs::identity_of(fresh_root->get());
  if (!fresh) return error("ROOT_UNAVAILABLE");
  if (!held->same_file(*fresh)) return error("ROOT_CHANGED");
  return Status::Ok();
}

Result<LedgerLock> lock_ledger(std::string_view root_path) {
  auto root = open_root(root_path);
  if (!root) return root.status();
  auto lock_fd = open_or_create(root->get(), std::string(kLockName));
  if (!lock_fd) return about_lock(lock_fd.status(), root_path);
  auto id = fs::identity_of(lock_fd->get());
  if (!id) return about_lock(error("LOCK"), root_path);
  if (!is_private_file(*id)) return about_lock(error("UNSAFE_FILE"), root_path);
  if (!fs::lock_blocking(lock_fd->get()).ok()) return about_lock(error("LOCK"), root_path);
  LedgerLock lock{std::string(root_path), std::move(*root), std::move(*lock_fd)};
  if (Status s = check_root_unchanged(lock); !s) return s;  // dropping the lock releases the flock
  return lock;
}

Result<FamilyLedger> load_ledger(const LedgerLock& lock, std::string_view owner) {
  if (Status s = check_root_unchanged(lock); !s) return s;
  auto record = fs::read_record_at(lock.root.get(), std::string(kLedgerName), fs::RecordRule::kNoGroupOther,
                                   kMaxLedgerBytes);
  if (!record) return about_ledger(error(is_refusal(record.kind()) ? "UNSAFE_FILE" : "READ"), lock.root_path);
  if (!record->has_value()) return new_ledger();
  auto document = norvi::parse_strict((*record)->bytes);
  if (!document) return about_ledger(error("CORRUPT"), lock.root_path);
  auto checked = check_document(std::move(*document), owner);
  if (checked) return checked;
  // Read whole, and not what the ledger keeps (or another identity's): set aside as it is, the ledger is made anew.
  Status refused = checked.status();
  if (!refused.entry()) {
    refused = refused.with_entry(norvi::EntryAtFault{std::string(kLedgerName), norvi::kEntryDamaged});
  }
  return about_ledger(refused, lock.root_path);
}

Result<Json> save_ledger(const LedgerLock& lock, std::string_view owner, FamilyLedger ledger) {
  const std::uint64_t generation = ledger.at("generation").get<std::uint64_t>();
  if (generation == std::numeric_limits<std::uint64_t>::max()) return error("GENERATION");
  ledger["generation"] = generation + 1;
  if (Status s = check_root_unchanged(lock); !s) return s;
  const int root = lock.root.get();
  auto current = fs::validate_record_at(root, std::string(kLedgerName), fs::RecordRule::kNoGroupOther);
  if (!current) return about_ledger(error(is_refusal(current.kind()) ? "UNSAFE_FILE" : "WRITE"), lock.root_path);
  if (current->has_value() && (*current)->bytes > kMaxLedgerBytes) {
    return about_ledger(error("UNSAFE_FILE"), lock.root_path);
  }
  auto bytes = encode_document(ledger, owner);
  if (!bytes) return bytes.status();

  remove_leftover_temporaries(root);
  Status root_check;
  fs::PublishStep failed_at = fs::PublishStep::kCreate;
  fs::PublishOptions options;
  options.temp_name = tarve_client::routing_wire::new_id(kTempPrefix);
  options.failed_step = &failed_at;
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
    root_check = check_root_unchanged(lock);
    if (!root_check) return fs::FsFailure{fs::FsError::kChanged, 0, -1};
    return fs::Replace::kOverwrite;
  };
  auto published = fs::publish_at(root, std::string(kLedgerName), *bytes, options);
  if (!published) {
    if (failed_at == fs::PublishStep::kCreate || failed_at == fs::PublishStep::kIdentify) {
      return about_root(open_failure(published.failure()), lock.root_path);
    }
    if (failed_at == fs::PublishStep::kBeforeReplace) return root_check;
    return error("WRITE");
  }
  if (Status s = check_root_unchanged(lock); !s) return s;
  return Json{{"ok", true}, {"data", std::move(ledger)}};
}

Result<std::string> rebind_ledger(std::string_view bytes, std::string_view source_identity,
                                  std::string_view destination_identity) {
  if (bytes.size() > kMaxLedgerBytes) return error("LIMIT");
  auto document = norvi::parse_strict(bytes);
  if (!document) return error("CORRUPT");
  auto ledger = check_document(std::move(*document), source_identity);
  if (!ledger) return ledger.status();
  return encode_document(*ledger, destination_identity);
}

Json Transaction::unchanged_reply() const { return Json{{"ok", true}, {"data", ledger_}}; }

Result<Json> Transaction::save() {
  if (saved_) throw std::logic_error("a ledger operation saves at most once");
  saved_ = true;
  return save_ledger(lock_, owner_, std::move(ledger_));
}

namespace {

Result<Json> run_locked(std::string_view root, std::string_view owner, const TransactionBody& body) {
  auto guard = FAMILY_LEDGER_MUTEX().lock();
  if (guard.poisoned()) return error("LOCK");
  auto lock = lock_ledger(root);
  if (!lock) return lock.status();
  auto ledger = load_ledger(*lock, owner);
  if (!ledger) return ledger.status();
  Transaction transaction(*lock, std::string(owner), std::move(*ledger));
  return body(transaction);
  // The transaction, then the lock file and the folder, then the mutex are released, in that order.
}

}  // namespace

Result<Json> run_transaction(std::string_view root, std::string_view owner, const TransactionBody& body) {
  try {
    return run_locked(root, owner, body);
  } catch (...) {
    // The mutex guard saw the exception leave and broke the mutex; this operation fails without a save.
    return error("REQUEST_FAILED");
  }
}

}  // namespace family
