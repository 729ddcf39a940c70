// The recovery root: prepare (create or adopt), open, the root, ledger and listing checks, and the guards.
#include <set>

#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/toolkit/syntax.hpp"
#include "platform/file_paths.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace recovered_mail {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;
using mail_transfer::prefixed;
using mail_transfer::transfer_error;
using velko_norvi::channel_ids::kLiteAppId;

namespace {

// These three are declared ahead because with_checked_ledger and checked_ledger call them before
// their definitions, which stand in later stretches of the unnamed namespace.
Result<Ledger> ledger_against_header(std::string_view bytes, const RecoveryRoot& root, std::uint32_t uid);
Status listing_within(const SourceLock& lock, const std::set<std::string>& allowed, const Ledger& ledger,
                      const RecoveryRoot& root);
std::set<std::string> names_beside(const Ledger& ledger);

// A compare-and-swap's temporary file left by a write that never reached its rename.
bool is_commit_leftover(std::string_view name) {
  // Five characters of prefix and 32 hex digits make the 37. The length is tested first because
  // substr(5) throws on a name shorter than five characters.
  return name.size() == 37 && name.substr(0, 5) == ".tmp-" &&
         gmail_outgoing::types::is_lower_hex(name.substr(5), 32);
}

// The remaining names keep their order, which matters to write_missing_records: it compares the
// result with a list in a fixed order, not with a set.
std::vector<std::string> without_leftovers(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return is_commit_leftover(n); });
  return names;
}

// Compares the two paths component by component as fs::path_components splits them, so spelling
// differences which that split drops do not count.
bool same_path(std::string_view a, std::string_view b) {
  const auto first = fs::path_components(a);
  const auto second = fs::path_components(b);
  return first == second;
}

// A folder that holds nothing, or only the empty lock file (leftovers of a commit aside), is the creation of an
// earlier prepare that stopped before its header: only prepare, under the migration lease, makes this folder.
bool interrupted_creation(const PrivateRoot& folder) {
  auto names = journal::list_transfer_entries(folder);
  // A folder that cannot be listed does not count as an interrupted creation. It then goes down
  // the adoption path, which demands a matching header instead of writing one.
  if (!names) return false;
  const auto left = without_leftovers(std::move(*names));
  if (left.empty()) return true;
  if (left.size() != 1 || left.front() != kLockName) return false;
  auto lock = journal::stat_transfer_file(folder, kLockName);
  // The lock file must be empty as well as alone. One that holds bytes, or cannot be examined,
  // leaves the folder to the adoption path.
  return lock.ok() && lock->has_value() && (*lock)->bytes == 0;
}

// Device and inode come from the open folder itself, so the expected header describes the store
// where it stands now, while owner key and manifest tie it to this owner and this spool.
Header expected_header(const PrivateRoot& folder, const SavedOwner& owner, const VerifiedSpool& spool) {
  return Header{kHeaderSchema,  twin_local::recovered_mail_owner_key(owner), folder.dev(), folder.ino(),
                spool.manifest, spool.manifest_sha256};
}

Status check_header_bytes(const std::string& bytes, const Header& expected) {
  // Bytes that do not parse keep the parser's own code. Only a readable header that differs from
  // the expected one is reported as another job's or owner's.
  auto header = parse_header(bytes);
  if (!header) return header.status();
  if (!same_header(*header, expected)) return transfer_error("RECOVERY_JOB_OR_OWNER");
  return {};
}

// Prepare step 10: the header an earlier run wrote, read under the readers' lock.
Status check_adopted_header(const PrivateRoot& folder, const Header& expected) {
  // This lock ends with the function, before write_missing_records takes the update lock, which is
  // why the header is read and compared a second time there.
  auto lock = prefixed(journal::lock_source(folder, kLockName));
  if (!lock) return lock.status();
  auto file = prefixed(journal::read_source_file(*lock, kHeaderName, kRecordLimit));
  if (!file) return file.status();
  if (!file->has_value()) return transfer_error("RECOVERY_UNOWNED");
  if (Status s = check_header_bytes((*file)->bytes, expected); !s.ok()) return s;
  // Checked last, so that the comparison counts only if the lock it was read under still stood at
  // the end.
  return prefixed(journal::check_source_lock(*lock));
}

// Prepare steps 11 to 14, under the update lock.
Status write_missing_records(const PrivateRoot& folder, const SavedOwner& owner, const Header& expected,
                             bool fresh) {
  // One update lock covers both records, and the header is written before the ledger. A run
  // stopped between the two leaves just the lock and header files; the next run finds the folder
  // not fresh, adopts the header and writes the ledger below.
  auto lock = prefixed(journal::lock_journal(folder));
  if (!lock) return lock.status();
  // The guard refers to `owner` instead of copying it, which holds here because `owner` outlives
  // both writes.
  const auto guard = root_commit_guard(owner);
  if (fresh) {
    auto names = prefixed(journal::list_transfer_entries_locked(*lock));
    if (!names) return names.status();
    // prepare_destination_root judged the folder fresh before this lock was held, so the emptiness
    // is proven again under it. The lock file is expected even in a folder just created, because
    // lock_journal puts it there.
    if (without_leftovers(std::move(*names)) != std::vector<std::string>{kLockName}) {
      return transfer_error("RECOVERY_FRESH_NOT_EMPTY");
    }
    auto bytes = encode_header(expected);
    if (!bytes) return bytes.status();
    if (Status s = prefixed(journal::create_recovery_header(*lock, *bytes, guard)); !s.ok()) return s;
  } else {
    // Nothing was locked between check_adopted_header and this point, so the header must prove
    // itself again before anything is written beside it.
    auto file = prefixed(journal::read_journal_file(*lock, kHeaderName));
    if (!file) return file.status();
    if (!file->has_value()) return transfer_error("RECOVERY_UNOWNED");
    if (Status s = check_header_bytes((*file)->bytes, expected); !s.ok()) return s;
  }
  auto ledger = prefixed(journal::read_journal_file(*lock, kLedgerName));
  if (!ledger) return ledger.status();
  // A ledger that is already there is left untouched here. stamped_root checks its contents and
  // the folder's listing afterwards.
  if (!ledger->has_value()) {
    auto names = prefixed(journal::list_transfer_entries_locked(*lock));
    if (!names) return names.status();
    // A missing ledger is written only while the folder holds nothing but the lock and the header.
    // With a stage or data file present, the ledger had existed or the file is foreign, and a new
    // ledger would lose what was known about it.
    if (without_leftovers(std::move(*names)) != std::vector<std::string>{kLockName, kHeaderName}) {
      return transfer_error("RECOVERY_INCOMPLETE_UNKNOWN");
    }
    auto bytes = encode_ledger(new_ledger(expected.manifest));
    if (!bytes) return bytes.status();
    if (Status s = prefixed(journal::create_recovery_ledger(*lock, *bytes, guard)); !s.ok()) return s;
  }
  // The owner is verified once more after the writes and the lock last, so success means both
  // still held when the records were complete.
  if (Status s = twin_local::verify_destination_owner(owner); !s.ok()) return s;
  return prefixed(journal::check_journal_lock(*lock));
}

// Whether the entry `name` of the folder `dir_fd` stands there as nothing Norvi keeps there: a link, a folder where a
// file belongs or a file where a folder belongs, a FIFO, an entry of another user's or of another mode, a lock file
// holding bytes. A refusal of it is then about it; a failure the system made on an entry as Norvi keeps it (a read
// error, say) is no fault of the entry, and names none.
bool not_as_kept(int dir_fd, const std::string& name, bool folder) {
  auto id = fs::identity_at(dir_fd, name);
  // An entry that is absent or cannot be examined gives false: the caller then passes on its
  // refusal without naming a path.
  if (!id || !id->has_value()) return false;
  const fs::FileIdentity& found = **id;
  if (found.owner_uid != fs::effective_uid()) return true;
  if (folder) return !found.is_directory() || found.permissions() != 0700;
  // The zero-byte condition fits only the lock file, so a file check with this function does not
  // suit the header, the ledger or a data file, which hold bytes.
  return !found.is_regular() || found.permissions() != 0600 || found.links != 1 || found.bytes != 0;
}

// A refusal of the store's folder, in the lite data root `parent`, about that folder where it is not as Norvi keeps it.
Status about_root_folder(const Status& refused, const PrivateRoot& parent) {
  // The path is attached only when the folder itself is found wrong; otherwise the refusal, or an
  // ok status, passes through unchanged.
  if (refused.ok() || !not_as_kept(parent.fd(), kRootName, true)) return refused;
  return refused.about(fs::join_path(parent.path(), kRootName), norvi::RefusedPath::Form::kFolder);
}

// The readers' lock of the store's folder. Its lock file missing beside the store's header (a mend set aside what
// stood there) is made anew, empty, as the store's writers make it; a refusal of what stands there instead is about
// that entry.
Result<SourceLock> lock_for_reading(const PrivateRoot& folder) {
  // The plain attempt comes first, and the folder is examined only after it fails, so the usual
  // read makes nothing.
  auto lock = prefixed(journal::lock_source(folder, kLockName));
  if (lock) return lock;
  auto lock_file = fs::identity_at(folder.fd(), kLockName);
  if (lock_file && !lock_file->has_value()) {
    auto header = fs::identity_at(folder.fd(), kHeaderName);
    // Without a header beside it, nothing shows that this folder is a store, so no lock file is
    // made and the first refusal stands.
    if (!header || !header->has_value()) return lock.status();
    {
      // The update lock is wanted only for the file it makes. The inner block releases it before
      // the readers' lock is requested on that same file.
      auto made = prefixed(journal::lock_journal(folder));
      if (!made) return made.status();
    }
    return prefixed(journal::lock_source(folder, kLockName));
  }
  if (!not_as_kept(folder.fd(), kLockName, false)) return lock.status();
  return lock.status().about(fs::join_path(folder.path(), kLockName), norvi::RefusedPath::Form::kEmptyRecord);
}

Result<RecoveryRoot> stamped_root(PrivateRoot folder, Header header, const SavedOwner& owner,
                                  std::shared_ptr<const RememberedHeader> remembered = nullptr) {
  // Taken before the folder is moved into the root. check_recovery_root compares the header file
  // against this stamp from here on, so a later rewrite of the header invalidates the root with
  // RECOVERY_HEADER_CHANGED.
  auto stamp = prefixed(journal::stat_transfer_file(folder, kHeaderName));
  if (!stamp) return stamp.status();
  if (!stamp->has_value()) return transfer_error("RECOVERY_HEADER");
  // The root keeps a pointer to `owner`, not a copy, so the caller's SavedOwner must outlive the
  // root returned here.
  RecoveryRoot root{std::move(folder), std::move(header), &owner, **stamp};
  // Set before the checks below, so that verify_recovery_root can reuse a ledger already checked
  // for this header and leave its own result there.
  root.remembered = std::move(remembered);
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  if (Status s = verify_recovery_root(root); !s.ok()) return s;
  return root;
}

// The stage file of an item without intent whose bytes are exactly the item's payload.
bool is_unrecorded_stage(const SourceLock& lock, const std::string& name, const Ledger& ledger,
                         const RecoveryRoot& root) {
  // Lets a store pass whose run wrote a stage file but had not yet recorded an intent for it. The
  // name must be the stage name of a manifest item, and size and digest must both match.
  for (const Item& item : root.header.manifest.items) {
    if (item_file_names(item.recovery_id).stage != name) continue;
    // An item with an entry has its stage judged by names_beside instead: allowed while prepared,
    // unknown once committed.
    if (ledger.entries.count(item.recovery_id) != 0) return false;
    // The item's size is the read limit, so a stray file under a stage name is not read beyond
    // what the item could hold.
    auto file = journal::read_source_file(lock, name, item.bytes);
    if (!file || !file->has_value()) return false;
    return (*file)->bytes.size() == item.bytes && mail_transfer::sha256_hex((*file)->bytes) == item.payload_sha256;
  }
  return false;
}

}  // namespace

// ---- Prepare and open ----

Result<PrepareRoom> room_to_prepare(const PrivateRoot& lite_parent, const VerifiedSpool& spool) {
  // The encoded manifest's size enters both figures, so it is encoded once here just to be
  // measured.
  auto manifest_bytes = format::encode_manifest(spool.manifest);
  if (!manifest_bytes) return manifest_bytes.status();
  auto estimate = mail_transfer::estimate_space(lite_parent, spool, manifest_bytes->size());
  if (!estimate) return estimate.status();
  const std::uint64_t store = mail_transfer::recovery_store_allowance(lite_parent, manifest_bytes->size());
  // The first figure is the estimate for the transfer alone; the second adds the allowance for the
  // recovery store. check_free_space receives both.
  return PrepareRoom{*estimate, mail_transfer::saturated_sum(*estimate, store)};
}

// The binding, the path, the spool, the file names and the room estimate are all settled before
// the folder is created or adopted, so a refusal among them leaves no new folder behind. The
// returned root points at `lite_owner`, which must outlive it.
Result<RecoveryRoot> prepare_destination_root(const std::string& lite_root, const SavedOwner& lite_owner,
                                              const TransferRoots& roots, const VerifiedSpool& spool) {
  if (Status s = mail_transfer::check_destination_binding(roots, lite_owner); !s.ok()) return s;
  if (!same_path(lite_root, roots.lite_root)) return transfer_error("DESTINATION_JOB");
  // The caller's spool was verified earlier, so it is read again against its manifest digest. Only
  // the outcome is used; the work goes on with the caller's copy.
  if (auto again = mail_transfer::read_spool(spool.spool_dir, spool.manifest_sha256, roots); !again) {
    return again.status();
  }
  // Stages and targets share one folder, so they share one set. A stage equal to another item's
  // target is refused just as two equal targets are.
  std::set<std::string> names;
  for (const Item& item : spool.manifest.items) {
    const ItemNames n = item_file_names(item.recovery_id);
    if (!names.insert(n.stage).second || !names.insert(n.target).second) {
      return transfer_error("RECOVERY_ID_COLLISION");
    }
  }
  auto parent = mail_transfer::open_fixed_root(lite_root, kLiteAppId);
  if (!parent) return parent.status();
  auto room = room_to_prepare(*parent, spool);
  if (!room) return room.status();

  auto existing = prefixed(journal::open_transfer_directory(*parent, kRootName));
  if (!existing) return existing.status();
  // Fresh means that no header is expected yet: either there is no folder, or an earlier run left
  // one with at most an empty lock file. Everything else must be adopted.
  const bool fresh = !existing->has_value() || interrupted_creation(**existing);
  if (fresh) {
    // Only a fresh start has its space checked; an adopted store goes on without this test. The
    // binding is then confirmed again right before the folder may be created.
    if (Status s = mail_transfer::check_free_space(*parent, room->estimate, room->told); !s.ok()) return s;
    if (Status s = mail_transfer::check_destination_binding(roots, lite_owner); !s.ok()) return s;
  }
  std::optional<PrivateRoot> folder;
  // This branch also takes the folder of an interrupted creation, so `fresh` can be true without a
  // new folder being made.
  if (existing->has_value()) {
    folder.emplace(std::move(**existing));
  } else {
    auto made = prefixed(journal::create_transfer_directory(*parent, kRootName));
    if (!made) return made.status();
    folder.emplace(std::move(*made));
  }
  if (Status s = prefixed(journal::check_private_root(*folder)); !s.ok()) return s;
  // Built only once the folder is open, since it records that folder's device and inode.
  Header expected = expected_header(*folder, lite_owner, spool);
  if (!fresh) {
    // A store this job began in a folder that was moved since (Norvi's data folder put back from another disk)
    // follows the folder first.
    if (Status s = follow_moved_store(*folder, expected, lite_owner); !s.ok()) return s;
    // Needed even after following: follow_moved_store returns ok without changes for a store it
    // does not recognise, and this check is what refuses it.
    if (Status s = check_adopted_header(*folder, expected); !s.ok()) return s;
  }
  if (Status s = write_missing_records(*folder, lite_owner, expected, fresh); !s.ok()) return s;
  return stamped_root(std::move(*folder), std::move(expected), lite_owner);
}

Result<PrivateRoot> open_owned_lite_root(const std::string& lite_root, const SavedOwner& lite_owner) {
  // The saved owner is verified before the directory is opened, and the record inside the
  // directory is then matched to that owner's binding. Opening a store and following a moved one
  // both enter through here.
  if (Status s = twin_local::verify_destination_owner(lite_owner); !s.ok()) return s;
  auto parent = mail_transfer::open_fixed_root(lite_root, kLiteAppId);
  if (!parent) return parent.status();
  if (Status s = mail_transfer::owner_root_record(*parent, twin_local::destination_owner_binding(lite_owner));
      !s.ok()) {
    return s;
  }
  return parent;
}

// Device and inode are left out on purpose of this proof: open_recovery_root tests them
// separately, and follow_moved_root needs a header that proves itself although its folder has
// moved.
bool header_proves(const RememberedHeader& read, const SavedOwner& lite_owner) {
  const Header& header = read.header;
  return read.manifest_sha256 == header.manifest_sha256 && header.schema == kHeaderSchema &&
         header.owner == twin_local::recovered_mail_owner_key(lite_owner);
}

// Opens a store that must already exist, proves its header under the readers' lock, then lets
// stamped_root check the rest. Neither the folder nor a header is created here; at most a missing
// lock file is.
Result<RecoveryRoot> open_recovery_root(const std::string& lite_root, const SavedOwner& lite_owner) {
  auto parent = open_owned_lite_root(lite_root, lite_owner);
  if (!parent) return parent.status();
  auto existing = prefixed(journal::open_transfer_directory(*parent, kRootName));
  if (!existing) return about_root_folder(existing.status(), *parent);
  if (!existing->has_value()) return transfer_error("RECOVERY_ABSENT");
  PrivateRoot folder = std::move(**existing);
  const Status bad_header = transfer_error("RECOVERY_HEADER");
  std::shared_ptr<const RememberedHeader> record;
  {
    auto lock = lock_for_reading(folder);
    if (!lock) return lock.status();
    auto file = prefixed(journal::read_source_file(*lock, kHeaderName, kRecordLimit));
    if (!file) return file.status();
    // A missing header and one that does not prove itself get the same code, whereas a header that
    // cannot be parsed keeps the reader's code.
    if (!file->has_value()) return bad_header;
    auto read = read_header_record((*file)->bytes);
    if (!read) return read.status();
    const Header& parsed = (*read)->header;
    if (!header_proves(**read, lite_owner)) return bad_header;
    if (Status s = prefixed(journal::check_private_root(folder)); !s.ok()) return s;
    // Tested after the header has proven itself, so this code means a store of this owner standing
    // in another folder than recorded. open_followed_root reacts to it by following the folder and
    // opening once more.
    if (folder.dev() != parsed.device || folder.ino() != parsed.inode) return transfer_error("RECOVERY_ROOT");
    record = std::move(*read);
  }
  // The readers' lock is already released here, because stamped_root takes its own while
  // verifying. The record goes along so that roots sharing it can share checked ledgers.
  return stamped_root(std::move(folder), record->header, lite_owner, record);
}

// ---- Checks ----

Status check_recovery_root(const RecoveryRoot& root) {
  // Compares only the owner, the header file's stamp and the folder's identity, reading neither
  // header nor ledger bytes. That makes it cheap enough to run both before and after each piece of
  // work.
  if (root.destination_owner == nullptr) return transfer_error("RECOVERY_OWNER");
  if (Status s = twin_local::verify_destination_owner(*root.destination_owner); !s.ok()) return s;
  // The owner may verify and still not be the one this header was written for, so the key is
  // derived again and compared.
  if (twin_local::recovered_mail_owner_key(*root.destination_owner) != root.header.owner) {
    return transfer_error("RECOVERY_OWNER");
  }
  auto stamp = prefixed(journal::stat_transfer_file(root.folder, kHeaderName));
  if (!stamp) return stamp.status();
  // The header in memory is trusted only as long as the file's status equals the one recorded when
  // the root was built; a vanished file counts as changed.
  if (!stamp->has_value() || !journal::stamp_eq(**stamp, root.header_stamp)) {
    return transfer_error("RECOVERY_HEADER_CHANGED");
  }
  if (Status s = prefixed(journal::check_private_root(root.folder)); !s.ok()) return s;
  if (root.folder.dev() != root.header.device || root.folder.ino() != root.header.inode) {
    return transfer_error("RECOVERY_ROOT");
  }
  return {};
}

Result<SourceLock> hold_recovery_root(const RecoveryRoot& root) { return lock_for_reading(root.folder); }

// Runs `work` on a ledger that passed its check and in a folder whose listing fits it, all under
// one readers' lock. The root is checked before the lock and again after the work, so a change of
// owner, header or folder meanwhile turns success into a refusal.
Status with_checked_ledger(const RecoveryRoot& root, const LedgerWork& work) {
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  {
    // The caller's hold, proven still the lock taken then, or a lock of this read's own.
    std::optional<SourceLock> own;
    // A plain pointer to a lock the caller owns: the caller must keep that lock alive for as long
    // as the root refers to it.
    const SourceLock* lock = root.held_lock;
    if (lock != nullptr) {
      if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
    } else {
      auto taken = lock_for_reading(root.folder);
      if (!taken) return taken.status();
      // Kept in the optional declared outside this branch, so that a lock taken here lasts until
      // the work and its final check are done.
      own.emplace(std::move(*taken));
      lock = &*own;
    }
    auto file = prefixed(journal::read_source_file(*lock, kLedgerName, kRecordLimit));
    if (!file) return file.status();
    if (!file->has_value()) return transfer_error("RECOVERY_LEDGER");
    auto checked = checked_ledger((*file)->bytes, root);
    if (!checked) return checked.status();
    // Held here so that the ledger stays alive whatever `work` does with the root's last one.
    const std::shared_ptr<const CheckedLedger> ledger = *checked;
    if (Status s = listing_within(*lock, ledger->allowed, ledger->ledger, root); !s.ok()) return s;
    if (Status s = work(*lock, **file, ledger->ledger); !s.ok()) return s;
    // Repeated after the work, because what `work` saw counts only if the lock lasted throughout.
    if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return s;
  }
  return check_recovery_root(root);
}

Status verify_recovery_root(const RecoveryRoot& root) {
  // The empty work leaves just the checks that surround it: root, lock, ledger and listing.
  return with_checked_ledger(root,
                             [](const SourceLock&, const journal::SourceFile&, const Ledger&) { return Status(); });
}

Result<Ledger> check_ledger(std::string_view bytes, const RecoveryRoot& root) {
  auto checked = checked_ledger(bytes, root);
  if (!checked) return checked.status();
  // Returns a copy, so callers such as follow_unchanged_files can change stamps in it without
  // altering the shared checked ledger.
  return (*checked)->ledger;
}

// Looks for the same bytes first in this root, then in the record shared between roots, and runs
// the full check only when neither has them. A failed check is not remembered, so it runs again
// next time.
Result<std::shared_ptr<const CheckedLedger>> checked_ledger(std::string_view bytes, const RecoveryRoot& root) {
  const std::uint32_t uid = fs::effective_uid();
  const auto same = [&](const std::shared_ptr<const CheckedLedger>& c) {
    // The whole text is compared, so any rewrite of the ledger leads to a new check. The user id
    // belongs to the match because the check compares every stamp's owner with it.
    return c && c->uid == uid && c->bytes == bytes;
  };
  // Only the shared record has a mutex; last_ledger is read and written without one, even through
  // a const root, so a single root must not be used by two threads at once.
  if (same(root.last_ledger)) return root.last_ledger;
  if (root.remembered) {
    std::lock_guard<std::mutex> hold(root.remembered->mutex);
    if (same(root.remembered->ledger)) {
      root.last_ledger = root.remembered->ledger;
      return root.last_ledger;
    }
  }
  // Done without holding the mutex, so a long check does not block other roots. Two of them may
  // check the same bytes at once, and the later result stays in the shared record.
  auto ledger = ledger_against_header(bytes, root, uid);
  if (!ledger) return ledger.status();
  auto checked = std::make_shared<CheckedLedger>();
  checked->bytes = std::string(bytes);
  checked->sha256 = mail_transfer::sha256_hex(bytes);
  // Must come before the ledger is moved away two statements below, since the names are gathered
  // from its entries.
  checked->allowed = names_beside(*ledger);
  checked->uid = uid;
  checked->ledger = std::move(*ledger);
  std::shared_ptr<const CheckedLedger> kept = std::move(checked);
  root.last_ledger = kept;
  if (root.remembered) {
    std::lock_guard<std::mutex> hold(root.remembered->mutex);
    root.remembered->ledger = kept;
  }
  return kept;
}

namespace {

Result<Ledger> ledger_against_header(std::string_view bytes, const RecoveryRoot& root, std::uint32_t uid) {
  auto ledger = parse_ledger(bytes);
  if (!ledger) return ledger.status();
  const Manifest& manifest = root.header.manifest;
  const Status bad = transfer_error("RECOVERY_LEDGER");
  // Fewer entries than items is normal, as an item without an intent has no entry yet; more
  // entries than items cannot belong to this manifest.
  if (ledger->schema != kLedgerSchema || ledger->job_id != manifest.job_id ||
      ledger->source_cut_sha256 != manifest.source_cut_sha256 || ledger->entries.size() > manifest.items.size()) {
    return bad;
  }
  // The keys are views into the manifest's own strings, so the map is usable only while the root's
  // header stays unchanged, as it does in this function.
  std::map<std::string_view, const Item*> items;
  for (const Item& candidate : manifest.items) items.emplace(candidate.recovery_id, &candidate);
  for (const auto& [id, intent] : ledger->entries) {
    auto found = items.find(id);
    if (found == items.end()) return bad;
    const Item* item = found->second;
    const ItemNames names = item_file_names(id);
    // File names are derived again from the id, never taken from the ledger, so an entry cannot
    // point at another file. The mask drops the file type bits: a regular file's mode 0100600
    // becomes 0600, while 0100644 leaves 0644 and is refused.
    if ((intent.state != kPrepared && intent.state != kCommitted) || intent.stage != names.stage ||
        intent.target != names.target || intent.payload_sha256 != item->payload_sha256 ||
        intent.stamp.bytes != item->bytes || intent.stamp.owner_uid != uid ||
        (intent.stamp.mode & 07777) != 0600 || intent.stamp.links != 1) {
      return bad;
    }
  }
  return ledger;
}

}  // namespace

Status check_root_listing(const SourceLock& lock, const Ledger& ledger, const RecoveryRoot& root) {
  // Builds the allowed names from the given ledger, for a caller whose ledger is not the one kept
  // by checked_ledger.
  return listing_within(lock, names_beside(ledger), ledger, root);
}

namespace {

// The names the root's listing may hold beside its ledger: the lock, header and ledger, every target and the
// stage of every prepared intent.
std::set<std::string> names_beside(const Ledger& ledger) {
  std::set<std::string> allowed{kLockName, kHeaderName, kLedgerName};
  for (const auto& [id, intent] : ledger.entries) {
    allowed.insert(intent.target);
    // Once an item is committed its stage name is no longer allowed, so a stage file still lying
    // there is refused as unknown.
    if (intent.state == kPrepared) allowed.insert(intent.stage);
  }
  return allowed;
}

// Refuses names that should not be there but does not notice missing ones; an absent data file has
// to be found by whoever reads it.
Status listing_within(const SourceLock& lock, const std::set<std::string>& allowed, const Ledger& ledger,
                      const RecoveryRoot& root) {
  auto names = prefixed(journal::list_source_entries(lock));
  if (!names) return names.status();
  // Both in byte order: one walk along the allowed names.
  auto next = allowed.begin();
  // With A and C allowed and A, B, C listed, A matches, B moves the walk on to C and fails to
  // match, and C then matches. A name out of order could be missed, so both sides must sort alike.
  for (const std::string& name : *names) {
    while (next != allowed.end() && *next < name) ++next;
    if ((next != allowed.end() && *next == name) || is_commit_leftover(name)) continue;
    // What a told command set aside beside a file of the store's own (its lock file): the owner's to keep, never
    // read as the store's.
    if (const auto base = fs::mend_leftover_base(name); base && allowed.count(std::string(*base)) != 0) continue;
    // The last resort, since it reads and hashes the file; names explained above never reach it.
    if (!is_unrecorded_stage(lock, name, ledger, root)) return transfer_error("RECOVERY_UNKNOWN_FILE");
  }
  return {};
}

}  // namespace

// ---- Guards ----

Status source_owner_guard(const SavedOwner& free_owner) {
  // Whatever made the verification fail, the caller gets one fixed code that says which side's
  // owner changed.
  if (!twin_local::verify_saved_owner(free_owner).ok()) return Status::Error("SOURCE_OWNER_CHANGED");
  return {};
}

Status destination_owner_guard(const SavedOwner& lite_owner) {
  if (!twin_local::verify_saved_owner(lite_owner).ok()) return Status::Error("DESTINATION_OWNER_CHANGED");
  return {};
}

// The destination owner is tested first so that its change keeps its own code; a failed lease or
// either owner held in `guards` shares the one checkpoint code.
Status transfer_checkpoint_guard(const SavedOwner& lite_owner, const TransferGuards& guards) {
  if (Status s = destination_owner_guard(lite_owner); !s.ok()) return s;
  if (!twin_local::verify_migration_lease(guards.lease).ok() ||
      !twin_local::verify_saved_owner(guards.source_owner).ok() ||
      !twin_local::verify_saved_owner(guards.destination_owner).ok()) {
    return Status::Error("TRANSFER_CHECKPOINT");
  }
  return {};
}

Status native_export_guard(const SavedOwner& lite_owner, const RecoveredCustody& custody) {
  if (Status s = destination_owner_guard(lite_owner); !s.ok()) return s;
  // custody_gate has several codes of its own, and all of them become this single one here. Call
  // the gate directly where the reason matters.
  if (!custody_gate(custody).ok()) return Status::Error("NATIVE_EXPORT_AUTHORITY_CHANGED");
  return {};
}

journal::CommitGuard root_commit_guard(const SavedOwner& lite_owner) {
  // Both callbacks hold `lite_owner` by reference, so the guard must not outlive it. They run the
  // same verification, but the second reports a failure as DESTINATION_OWNER_CHANGED.
  return journal::destination_owner_guard([&lite_owner] { return twin_local::verify_saved_owner(lite_owner); },
                                          [&lite_owner] { return destination_owner_guard(lite_owner); });
}

// Passes only while the view revision, the destination owner, the window and the completed setup
// all still hold. Nothing is cached, so each call judges the state of that moment.
Status custody_gate(const RecoveredCustody& custody) {
  if (Status s = check_view_revision(custody.root, custody.expected_view); !s.ok()) return s;
  if (Status s = twin_local::verify_destination_owner(custody.destination_owner); !s.ok()) return s;
  const RecoveredWindowContext& w = custody.window;
  const Status held = Status::Error("RECOVERED_CUSTODY_HELD");
  if (w.window != "main" || w.device_id.empty()) return held;
  auto complete = core_setup::is_complete(w.core);
  // Failing to learn whether setup is complete is reported as that failure, apart from the answer
  // that it is not complete.
  if (!complete.ok()) return complete.status();
  if (!*complete) return Status::Error("CORE_SETUP_INCOMPLETE");
  // The epoch must still have the value noted in the context, so a context taken at 4 is held once
  // the counter reads 5. A missing epoch is held too.
  if (!w.epoch || w.epoch->value.load(std::memory_order_seq_cst) != w.epoch_value) return held;
  // An unset visibility callback counts as not visible; testing it first also avoids calling an
  // empty function.
  if (!w.window_visible || !w.window_visible()) return held;
  return {};
}

}  // namespace recovered_mail
