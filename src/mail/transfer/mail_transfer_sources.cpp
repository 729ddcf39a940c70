#include "mail/transfer/mail_transfer_sources.hpp"

#include <algorithm>
#include <set>

#include "mail/journal/journal_export.hpp"
#include "mail/toolkit/journal_transfer.hpp"
#include "mail/toolkit/syntax.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/crypto.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace mail_transfer {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;

namespace {

using format::kNativeGmailReply;
using format::kOutgoingAuthored;
using format::kTarveReply;

constexpr std::size_t kTarve = 0;
constexpr std::size_t kNative = 1;
constexpr std::size_t kOutgoing = 2;

// The kinds' folders in the free data root, by which a refusal names the entry it comes from.
constexpr std::array<const char*, 3> kFolders = {"state", "gmail/transmit-native-drafts", "gmail/outgoing-v1"};

std::string entry_path(std::size_t kind, std::string_view name) {
  return std::string(kFolders[kind]) + "/" + std::string(name);
}

// The refusal `s` with the entry it comes from, unless it names one already.
Status from_entry(const Status& s, const std::string& path, const char* fault) {
  if (s.ok() || s.entry()) return s;
  return s.with_entry(norvi::EntryAtFault{path, fault});
}

// A refusal of the item handler for what a source object holds (item_refusal) named by the file it came from.
Status from_item(const Status& s, const std::string& path) {
  if (s.ok() || !s.entry() || !s.entry()->path.empty()) return s;
  return s.with_entry(norvi::EntryAtFault{path, s.entry()->kind});
}

// A name in a store's folder that is no part of the store: a folder, or anything else it is.
const char* foreign_kind(const SourceLock& lock, const std::string& name) {
  auto id = fs::identity_at(lock.root().fd(), name);
  if (!id || !id->has_value()) return twin_local::kEntryUnknown;
  if ((*id)->is_directory()) return twin_local::kEntryFolder;
  if ((*id)->is_symlink()) return twin_local::kEntryLink;
  return (*id)->is_regular() ? twin_local::kEntryUnknown : twin_local::kEntrySpecial;
}

// A refusal of the file `name` in the kind's folder `dir` (read, looked up or locked) named by that file with what
// is wrong with it: too large, a lock file that holds bytes (no part of the store), or not a file of the effective
// user's alone; a lock request that failed, by the folder or the file it was made on. A refusal that is not the
// file's own (a lock held elsewhere, a read that changed under it) names nothing.
Status refused_file(const Status& refused, std::size_t kind, const PrivateRoot& dir, std::string_view name,
                    std::size_t limit) {
  const std::string& code = refused.code();
  const std::string path = entry_path(kind, name);
  if (code == "MAIL_TRANSFER_SOURCE_SIZE_LIMIT") return from_entry(refused, path, twin_local::kEntryTooLarge);
  // A lock file holding bytes is none that the store made.
  if (code == "MAIL_TRANSFER_SOURCE_LOCK_CUSTODY") return from_entry(refused, path, twin_local::kEntryUnknown);
  // A lock request that failed otherwise than by another holding it: the folder or the lock file it was made on,
  // with nothing wrong with it that the owner could mend.
  if (code == "MAIL_TRANSFER_SOURCE_LOCK_FAILED") {
    const bool folder = refused.about() && refused.about()->form == norvi::RefusedPath::Form::kFolder;
    return from_entry(refused, folder ? std::string(kFolders[kind]) : path, "");
  }
  // A read the system failed, of a file that is as it must be.
  if (code == "MAIL_TRANSFER_SOURCE_READ_FAILED") return from_entry(refused, path, twin_local::kEntryFailing);
  if (code != "MAIL_TRANSFER_JOURNAL_FILE_CUSTODY" && code != "MAIL_TRANSFER_SOURCE_READ_CUSTODY") return refused;
  std::string fault;
  auto id = fs::identity_at(dir.fd(), std::string(name));
  if (id && id->has_value()) {
    fault = twin_local::private_entry_fault(**id, false);
    if (fault.empty() && (*id)->bytes > limit) fault = twin_local::kEntryTooLarge;
  }
  // Nothing wrong with the file (it is the owner's alone, as the store keeps it): the system refused to open or
  // examine it, which is told as the system's failure.
  return from_entry(refused, path, fault.empty() ? twin_local::kEntryFailing : fault.c_str());
}

// read_and_prove of a kind's file, a refusal of the file itself named by it.
Result<std::optional<std::string>> read_entry(std::size_t kind, const SourceLock& lock, std::string_view name,
                                              std::size_t limit, SourceProof& proof) {
  auto read = read_and_prove(lock, name, limit, proof);
  if (read) return read;
  return refused_file(read.status(), kind, lock.root(), name, limit);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<digits>-<digits>"
bool is_pid_counter(std::string_view s) {
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

bool is_record_name(std::string_view name) {
  return name.size() == 37 && name.substr(32) == ".json" && gmail_outgoing::types::is_lower_hex(name.substr(0, 32), 32);
}

// A leftover of the store's own crashed writes: the name form and a regular file of the effective user.
Result<bool> is_dead_leftover(const SourceLock& lock, const std::string& name, bool (*form)(std::string_view)) {
  if (!form(name)) return false;
  auto id = fs::identity_at(lock.root().fd(), name);
  if (!id) return transfer_error("SOURCE_LIST_FAILED");
  return id->has_value() && (*id)->is_regular() && (*id)->owner_uid == fs::effective_uid();
}

// The listed names of the kind's folder without the store's dead leftovers. A name the listing refuses (one that is
// not UTF-8) is named like the folder's other strays, by its place in the free data root and what it is.
Result<std::vector<std::string>> live_entries(std::size_t kind, const SourceLock& lock,
                                              bool (*form)(std::string_view)) {
  auto names = prefixed(journal::list_source_entries(lock));
  if (!names) {
    // A folder of more entries than a listing takes is named itself.
    if (names.status().code() == transfer_error("SOURCE_ENTRY_LIMIT").code()) {
      return from_entry(names.status(), kFolders[kind], "");
    }
    // A folder as it must be (opened as the store's) whose listing the system failed.
    if (names.status().code() == transfer_error("SOURCE_LIST_FAILED").code()) {
      return from_entry(names.status(), kFolders[kind], twin_local::kEntryFailing);
    }
    const std::optional<norvi::EntryAtFault>& refused = names.status().entry();
    if (!refused || refused->path.empty() || !refused->kind.empty()) return names;
    return names.status().with_entry(
        norvi::EntryAtFault{entry_path(kind, refused->path), foreign_kind(lock, refused->path)});
  }
  std::vector<std::string> live;
  for (std::string& name : *names) {
    auto dead = is_dead_leftover(lock, name, form);
    if (!dead) return dead.status();
    if (!*dead) live.push_back(std::move(name));
  }
  return live;
}

// Opens `name` in `parent` (nullptr: the parent is missing, so the child counts as missing too).
Result<std::unique_ptr<PrivateRoot>> open_child(const PrivateRoot* parent, std::string_view name) {
  if (parent == nullptr) return std::unique_ptr<PrivateRoot>();
  auto opened = prefixed(journal::open_transfer_directory(*parent, name));
  if (!opened) return opened.status();
  if (!opened->has_value()) return std::unique_ptr<PrivateRoot>();
  return std::make_unique<PrivateRoot>(std::move(**opened));
}

Status verify_source_owner(const SavedOwner& owner) { return twin_local::verify_saved_owner(owner); }

// The draft store document's outer shape: exactly its four members and a 64-digit generation.
Status check_store_shape(const Json& doc) {
  const Status bad = transfer_error("STORE_SHAPE");
  if (!doc.is_object() || doc.size() != 4) return bad;
  for (const char* key : {"schema", "owner", "generation", "drafts"}) {
    if (!doc.contains(key)) return bad;
  }
  if (!format::is_sha256_hex(doc.at("generation"))) return bad;
  // A store of more drafts than a spool carries stops here with the transfer's own limit, before the draft
  // store's check (which refuses it in its own words).
  if (doc.at("drafts").is_array() && doc.at("drafts").size() > format::kMaxDraftItems) {
    return transfer_error("ITEM_LIMIT");
  }
  return {};
}

// Whether the file `later` of a store's proof was last written after the file `earlier` (both read).
bool written_after(const SourceProof& proof, std::string_view later, std::string_view earlier) {
  const FileProof* a = nullptr;
  const FileProof* b = nullptr;
  for (const FileProof& file : proof.files) {
    if (file.name == later) a = &file;
    if (file.name == earlier) b = &file;
  }
  if (a == nullptr || b == nullptr) return false;
  return std::pair(a->generation.modified, a->generation.modified_ns) >
         std::pair(b->generation.modified, b->generation.modified_ns);
}

Status read_draft_kind(std::size_t kind, const SourceLock& lock, const SavedOwner& owner, SourceProof& proof,
                       const ItemHandler& handler) {
  const bool native = kind == kNative;
  if (native) {
    auto names = live_entries(kind, lock, is_native_leftover_name);
    if (!names) return names.status();
    for (const std::string& name : *names) {
      if (name != kDraftStoreName && name != kLegacyPrincipalName && name != kTransmitLockName) {
        return from_entry(transfer_error("NATIVE_UNKNOWN_ENTRY"), entry_path(kind, name), foreign_kind(lock, name));
      }
    }
  }
  const std::string store_path = entry_path(kind, kDraftStoreName);
  const std::string principal_path = entry_path(kind, kLegacyPrincipalName);
  auto store = read_entry(kind, lock, kDraftStoreName, kDraftStoreLimit, proof);
  if (!store) return store.status();
  if (!store->has_value()) {
    // A store that never saved a draft, or whose file the owner moved out: no drafts to carry.
    proof.status = format::kAbsent;
    return {};
  }
  auto doc = strict_json_gate(**store);
  if (!doc) return from_entry(doc.status(), store_path, twin_local::kEntryDamaged);
  if (Status s = check_store_shape(*doc); !s.ok()) return from_entry(s, store_path, twin_local::kEntryDamaged);
  std::optional<std::string> principal;
  std::optional<std::string> principal_key;
  if (native) {
    auto record = read_entry(kind, lock, kLegacyPrincipalName, kDraftStoreLimit, proof);
    if (!record) return record.status();
    if (record->has_value()) {
      if (auto parsed = strict_json_gate(**record); !parsed) {
        return from_entry(parsed.status(), principal_path, twin_local::kEntryDamaged);
      }
      principal = std::move(**record);
    }
    principal_key = twin_local::legacy_principal_key(owner);
  }
  auto verified = transmit_store::verify_store_for_transfer(**store, twin_local::transmit_owner_key(owner),
                                                            principal_key, principal);
  if (!verified) {
    // Of two files that disagree, the one written last is at fault: an approval writes the record alone, after the
    // document it approves, while every save writes the record before the document, so a document written last
    // (or at once) is one its record never saw.
    const std::optional<norvi::EntryAtFault>& at = verified.status().entry();
    const bool disagree = at && at->kind == transmit_store::kDisagreement;
    const bool record_fault = (at && at->path == kLegacyPrincipalName) ||
                              (disagree && written_after(proof, kLegacyPrincipalName, kDraftStoreName));
    return verified.status().with_entry(
        norvi::EntryAtFault{record_fault ? principal_path : store_path, twin_local::kEntryDamaged});
  }
  if (!verified->is_object() || !verified->contains("drafts") || !verified->at("drafts").is_array()) {
    return from_entry(transfer_error("STORE_SHAPE"), store_path, twin_local::kEntryDamaged);
  }
  const Json& drafts = verified->at("drafts");
  if (drafts.size() > format::kMaxDraftItems) {
    return from_entry(transfer_error("ITEM_LIMIT"), store_path, twin_local::kEntryDamaged);
  }
  for (const Json& draft : drafts) {
    if (Status s = handler(format::kVariants[kind], draft); !s.ok()) return from_item(s, store_path);
  }
  return {};
}

Status read_outgoing(const SourceLock& lock, const SavedOwner& owner, SourceProof& proof,
                     const ItemHandler& handler) {
  const char* folder = kFolders[kOutgoing];
  auto names = live_entries(kOutgoing, lock, is_outgoing_leftover_name);
  if (!names) return names.status();
  // A name that is no part of the journal is named first, however many entries there are: moved out, it takes
  // nothing of the journal's with it. Only a journal of nothing but its own names can hold too many.
  std::vector<std::string> records;
  for (const std::string& name : *names) {
    if (is_record_name(name)) {
      records.push_back(name);
    } else if (name != kOutgoingSessionName && name != kOutgoingOwnerName && name != kOutgoingLockName) {
      return from_entry(transfer_error("OUTGOING_UNKNOWN_ENTRY"), entry_path(kOutgoing, name),
                        foreign_kind(lock, name));
    }
  }
  if (names->size() > kOutgoingEntryLimit) {
    return from_entry(transfer_error("OUTGOING_UNKNOWN_ENTRY"), folder, twin_local::kEntryDamaged);
  }
  // The owner and session files bind every record of the journal: without them it is not whole.
  const std::string owner_key = twin_local::outgoing_owner_key(owner);
  auto owner_file = read_entry(kOutgoing, lock, kOutgoingOwnerName, kOutgoingOwnerLimit, proof);
  if (!owner_file) return owner_file.status();
  if (!owner_file->has_value()) {
    return from_entry(transfer_error("OUTGOING_OWNER_MISSING"), folder, twin_local::kEntryDamaged);
  }
  if (**owner_file != owner_key) {
    return from_entry(transfer_error("OUTGOING_OWNER"), entry_path(kOutgoing, kOutgoingOwnerName),
                      twin_local::kEntryDamaged);
  }
  auto session = read_entry(kOutgoing, lock, kOutgoingSessionName, kOutgoingSessionLimit, proof);
  if (!session) return session.status();
  if (!session->has_value()) {
    return from_entry(transfer_error("OUTGOING_SESSION_MISSING"), folder, twin_local::kEntryDamaged);
  }
  if (!gmail_outgoing::types::is_lower_hex(**session, 32)) {
    return from_entry(transfer_error("OUTGOING_SESSION"), entry_path(kOutgoing, kOutgoingSessionName),
                      twin_local::kEntryDamaged);
  }
  if (records.size() > format::kMaxOutgoingItems) {
    return from_entry(transfer_error("ITEM_LIMIT"), folder, twin_local::kEntryDamaged);
  }
  for (const std::string& name : records) {  // listed in ascending byte order
    const std::string path = entry_path(kOutgoing, name);
    auto bytes = read_entry(kOutgoing, lock, name, journal::kFileLimit, proof);
    if (!bytes) return bytes.status();
    if (!bytes->has_value()) return transfer_error("SOURCE_CHANGED");
    if (auto parsed = strict_json_gate(**bytes); !parsed) {
      return from_entry(parsed.status(), path, twin_local::kEntryDamaged);
    }
    auto converted = prefixed(gmail_outgoing::core::export_authored_record(**bytes, owner_key, name));
    if (!converted) return from_entry(converted.status(), path, twin_local::kEntryDamaged);
    if (Status s = handler(kOutgoingAuthored, *converted); !s.ok()) return from_item(s, path);
    if (Status s = verify_source_owner(owner); !s.ok()) return s;
  }
  return {};
}

const SourceLock* lock_of(const MailSources& sources, std::size_t kind) {
  return sources.locks[kind] ? &*sources.locks[kind] : nullptr;
}

bool same_proof(const SourceProof& a, const SourceProof& b) {
  if (a.kind != b.kind || a.status != b.status || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const FileProof& x = a.files[i];
    const FileProof& y = b.files[i];
    if (x.name != y.name || x.sha256 != y.sha256 || !journal::stamp_eq(x.generation, y.generation)) return false;
  }
  return true;
}

}  // namespace

Status item_refusal(const Status& refused, const char* fault) {
  if (refused.ok() || refused.entry()) return refused;
  return refused.with_entry(norvi::EntryAtFault{std::string(), fault});
}

bool is_outgoing_leftover_name(std::string_view name) {
  return name.size() == 37 && name.substr(0, 5) == ".tmp-" && gmail_outgoing::types::is_lower_hex(name.substr(5), 32);
}

bool is_native_leftover_name(std::string_view name) {
  constexpr std::string_view kOwned = ".transmit-owned-";
  constexpr std::string_view kPlain = ".transmit-";
  if (name.substr(0, kOwned.size()) == kOwned) return is_pid_counter(name.substr(kOwned.size()));
  return name.substr(0, kPlain.size()) == kPlain && is_pid_counter(name.substr(kPlain.size()));
}

bool is_store_file_name(bool outgoing, std::string_view name) {
  if (outgoing) {
    return is_record_name(name) || name == kOutgoingSessionName || name == kOutgoingOwnerName ||
           name == kOutgoingLockName;
  }
  return name == kDraftStoreName || name == kLegacyPrincipalName || name == kTransmitLockName;
}

bool has_unaccepted_outgoing_name(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return !format::is_outgoing_proof_name(n); });
}

namespace {

// The store's lock on its lock file `name`, or on its folder alone while that file is missing (never made, or
// moved out by the owner): the store's own writers lock the folder before they make or lock that file.
Result<SourceLock> lock_store_source(const PrivateRoot& folder, const char* name) {
  auto present = prefixed(journal::stat_transfer_file(folder, name));
  if (!present) return present.status();
  if (!present->has_value()) return prefixed(journal::lock_source_folder(folder, name));
  return prefixed(journal::lock_source(folder, name));
}

// The same for the kind's store, a lock file at fault named by it.
Result<SourceLock> lock_kind(std::size_t kind, const PrivateRoot& folder) {
  const char* name = kind == kOutgoing ? kOutgoingLockName : kTransmitLockName;
  auto lock = lock_store_source(folder, name);
  if (lock) return lock;
  return refused_file(lock.status(), kind, folder, name, journal::kFileLimit);
}

}  // namespace

Result<SourceLock> lock_transmit_source(const PrivateRoot& folder) {
  return lock_store_source(folder, kTransmitLockName);
}

Result<SourceLock> lock_outgoing_source(const PrivateRoot& folder) {
  return lock_store_source(folder, kOutgoingLockName);
}

Result<MailSources> open_mail_sources(const PrivateRoot& free_root) {
  MailSources sources;
  auto state = open_child(&free_root, "state");
  if (!state) return state.status();
  sources.state = std::move(*state);
  auto gmail = open_child(&free_root, "gmail");
  if (!gmail) return gmail.status();
  sources.gmail = std::move(*gmail);
  auto native = open_child(sources.gmail.get(), "transmit-native-drafts");
  if (!native) return native.status();
  sources.native = std::move(*native);
  auto outgoing = open_child(sources.gmail.get(), "outgoing-v1");
  if (!outgoing) return outgoing.status();
  sources.outgoing = std::move(*outgoing);

  if (sources.state) {
    const PrivateRoot& state_root = *sources.state;
    auto store = prefixed(journal::stat_transfer_file(state_root, kDraftStoreName));
    if (!store) return refused_file(store.status(), kTarve, state_root, kDraftStoreName, kDraftStoreLimit);
    bool lock_file = store->has_value();
    if (!lock_file) {
      auto lock_stamp = prefixed(journal::stat_transfer_file(state_root, kTransmitLockName));
      if (!lock_stamp) {
        return refused_file(lock_stamp.status(), kTarve, state_root, kTransmitLockName, journal::kFileLimit);
      }
      lock_file = lock_stamp->has_value();
    }
    if (lock_file) {
      auto lock = lock_kind(kTarve, state_root);
      if (!lock) return lock.status();
      sources.locks[kTarve] = std::move(*lock);
    } else {
      auto absence = prefixed(journal::lock_source_absent(state_root, kDraftStoreName, kTransmitLockName));
      if (!absence) return refused_file(absence.status(), kTarve, state_root, kTransmitLockName, journal::kFileLimit);
      sources.tarve_absence = std::move(*absence);
    }
  }
  if (sources.native) {
    auto lock = lock_kind(kNative, *sources.native);
    if (!lock) return lock.status();
    sources.locks[kNative] = std::move(*lock);
  }
  if (sources.outgoing) {
    auto lock = lock_kind(kOutgoing, *sources.outgoing);
    if (!lock) return lock.status();
    sources.locks[kOutgoing] = std::move(*lock);
  }
  return sources;
}

Result<std::optional<std::string>> read_and_prove(const SourceLock& lock, std::string_view name, std::size_t limit,
                                                  SourceProof& proof) {
  auto file = prefixed(journal::read_source_file(lock, name, limit));
  if (!file) return file.status();
  if (!file->has_value()) return std::optional<std::string>();
  journal::SourceFile& read = **file;
  proof.files.push_back(FileProof{std::string(name), sha256_hex(read.bytes), read.stamp});
  return std::optional<std::string>(std::move(read.bytes));
}

Result<std::vector<SourceProof>> scan_sources(const MailSources& sources, const SavedOwner& source_owner,
                                              const ItemHandler& handler) {
  std::vector<SourceProof> proofs;
  for (std::size_t kind = 0; kind < 3; ++kind) {
    if (Status s = verify_source_owner(source_owner); !s.ok()) return s;
    const SourceLock* lock = lock_of(sources, kind);
    SourceProof proof{format::kVariants[kind], lock ? format::kVerified : format::kAbsent, {}};
    if (lock != nullptr) {
      if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
      Status read = kind == kOutgoing ? read_outgoing(*lock, source_owner, proof, handler)
                                      : read_draft_kind(kind, *lock, source_owner, proof, handler);
      if (!read.ok()) return read;
      if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
    }
    proofs.push_back(std::move(proof));
  }
  if (Status s = verify_source_owner(source_owner); !s.ok()) return s;
  return proofs;
}

Status verify_source_proofs(const MailSources& sources, const std::vector<SourceProof>& proofs) {
  if (proofs.size() != 3) return transfer_error("SOURCE_PROOF");
  for (std::size_t kind = 0; kind < 3; ++kind) {
    const SourceProof& proof = proofs[kind];
    const SourceLock* lock = lock_of(sources, kind);
    if (lock == nullptr) {
      if (proof.status != format::kAbsent) return transfer_error("SOURCE_PROOF");
      continue;
    }
    if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
    if (proof.status == format::kAbsent) {
      if (kind == kOutgoing) return transfer_error("SOURCE_ABSENCE_CHANGED");
      auto store = prefixed(journal::stat_transfer_file(lock->root(), kDraftStoreName));
      if (!store) return store.status();
      if (store->has_value()) return transfer_error("SOURCE_ABSENCE_CHANGED");
    } else {
      for (const FileProof& file : proof.files) {
        auto again = prefixed(journal::read_source_file(*lock, file.name, file.generation.bytes));
        if (!again) return again.status();
        if (!again->has_value() || !journal::stamp_eq((*again)->stamp, file.generation) ||
            sha256_hex((*again)->bytes) != file.sha256) {
          return transfer_error("SOURCE_CHANGED");
        }
      }
      if (kind != kTarve) {
        auto names = live_entries(kind, *lock, kind == kNative ? is_native_leftover_name : is_outgoing_leftover_name);
        if (!names) return names.status();
        std::set<std::string> expected;
        if (lock->has_lock_file()) expected.insert(kind == kNative ? kTransmitLockName : kOutgoingLockName);
        for (const FileProof& file : proof.files) expected.insert(file.name);
        if (std::set<std::string>(names->begin(), names->end()) != expected) {
          return transfer_error("SOURCE_FILESET_CHANGED");
        }
      }
    }
    if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
  }
  return {};
}

Result<std::uint64_t> source_budget(const std::vector<SourceProof>& proofs) {
  return format::source_byte_total(proofs);
}

bool same_proofs(const std::vector<SourceProof>& a, const std::vector<SourceProof>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_proof(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace mail_transfer
