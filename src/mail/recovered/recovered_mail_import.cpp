// The import of the passive spool, the terminal receipt, and the reads of committed items.
#include "mail/recovered/recovered_mail_import.hpp"

#include "platform/file_paths.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace recovered_mail {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;
using mail_transfer::prefixed;
using mail_transfer::transfer_error;

namespace {

// The first match in manifest order wins, so if two entries shared an id the earlier one would be
// used. The pointer leads into `items` and holds as long as that vector is left alone.
const Item* find_item(const std::vector<Item>& items, std::string_view recovery_id) {
  for (const Item& item : items) {
    if (item.recovery_id == recovery_id) return &item;
  }
  return nullptr;
}

// Steps 2 to 7 of an item's read, for the item that is the first of its recovery id in the manifest.
Result<Json> read_found_item(const Item& item, const SourceLock& lock, const Ledger& ledger);

// A data object read back: valid, and its variant, origin key and source state those of its item.
Result<Json> checked_data(std::string_view bytes, const Item& item, bool bind) {
  auto value = mail_transfer::strict_json_gate(bytes);
  if (!value) return value.status();
  if (Status s = format::validate_recovered_mail_data(*value); !s.ok()) return s;
  // The import passes `bind` as false because it has just matched the bytes against the manifest's
  // digest. `read_found_item` passes true and goes on to the comparisons below.
  if (!bind) return value;
  const Status binding = transfer_error("RECOVERY_DATA_BINDING");
  const Json& variant = value->at("variant");
  // The type test must come first, as `get_ref` throws on a value that is not a string.
  if (!variant.is_string() || variant.get_ref<const std::string&>() != item.variant) return binding;
  const Json& data = value->at("data");
  auto origin = format::origin_key_of(item.variant, data);
  if (!origin) return origin.status();
  // Both values are worked out again from the data itself, so a well-formed payload of the same
  // variant that belongs to another item is refused here.
  if (*origin != item.origin_key || format::source_state_of(item.variant, data) != item.source_state) return binding;
  return value;
}

// The ledger rewritten by compare-and-swap against `held`, the bytes it holds as read or last written under the
// lock; on success they become the new bytes.
Status write_ledger(const JournalLock& lock, const LedgerText& ledger, std::string& held, const SavedOwner& owner) {
  auto bytes = ledger.bytes();
  if (!bytes) return bytes.status();
  // `held` must be exactly what the ledger file contains, since the swap compares against it. A
  // refusal returns with `held` untouched.
  if (Status s = prefixed(journal::update_recovery_ledger_held(lock, held, *bytes, root_commit_guard(owner)));
      !s.ok()) {
    return s;
  }
  // Without this step the next rewrite of the run would compare against the text before this one
  // and be refused.
  held = std::move(*bytes);
  return {};
}

// One run of the import, under both locks.
struct Run {
  const RecoveryRoot& root;
  const TransferRoots& roots;
  const TransferGuards& guards;
  const SourceLock& spool_lock;
  const JournalLock& root_lock;
  Ledger ledger;
  std::string held;  // the ledger's bytes on disk, as read after taking the lock or as last written
  // Built from `ledger`, so it has to stay declared after it. The two are separate copies: whoever
  // changes an entry in `ledger` must also call `text.set`, or the file keeps the old intent.
  LedgerText text{ledger};
  std::uint64_t imported = 0;
  std::uint64_t already = 0;
  // The payload this run last read from the spool and found valid: a read-back of exactly these bytes is valid
  // as well, so the strict reader and the validator do not run over them twice.
  std::optional<std::string> validated{};

  // `import_spool` refuses a root without a destination owner before a Run is made, which is what
  // allows this dereference.
  const SavedOwner& owner() const { return *root.destination_owner; }

  // An item without intent: its stage written (or found written by a run that stopped before recording it),
  // then recorded PREPARED.
  Status start(const Item& item) {
    // A refusal of the spool's payload is about that file of Norvi's own.
    auto payload_at = [&](const Status& s) {
      return s.about(fs::join_path(spool_lock.root().path(), item.filename), norvi::RefusedPath::Form::kRecord);
    };
    auto file = prefixed(journal::read_source_file(spool_lock, item.filename, format::kItemLimit));
    if (!file) return payload_at(file.status());
    if (!file->has_value()) return payload_at(transfer_error("ITEM_MISSING"));
    const std::string& bytes = (*file)->bytes;
    // The length is compared first, so a payload of the wrong size is refused without being
    // hashed.
    if (bytes.size() != item.bytes || mail_transfer::sha256_hex(bytes) != item.payload_sha256) {
      return payload_at(transfer_error("ITEM_CHANGED"));
    }
    // Cleared before the new payload is judged, so a refusal below cannot leave an earlier item's
    // bytes standing as validated.
    validated.reset();
    if (auto value = checked_data(bytes, item, false); !value) return value.status();
    // A copy, because `bytes` refers into `file`, which ends with this method, while `publish`
    // still needs the payload.
    validated = bytes;
    const ItemNames names = item_file_names(item.recovery_id);
    auto target = prefixed(journal::read_journal_file(root_lock, names.target));
    if (!target) return target.status();
    auto stage = prefixed(journal::read_journal_file(root_lock, names.stage));
    if (!stage) return stage.status();
    // The item has no ledger entry here, so nothing accounts for a file under its data name, and
    // it is refused even if its bytes would match. Two recovery ids with the same first 31
    // characters also meet here, since `item_file_names` gives them the same names.
    if (target->has_value()) return transfer_error("RECOVERY_UNREGISTERED_COLLISION");
    if (stage->has_value()) {
      // Only this item's own payload, complete, is taken over as its stage.
      if ((*stage)->bytes.size() != item.bytes || (*stage)->digest != item.payload_sha256) {
        return transfer_error("RECOVERY_UNREGISTERED_COLLISION");
      }
    } else if (Status s = prefixed(journal::import_cas(root_lock, names.stage, bytes, root_commit_guard(owner())));
               !s.ok()) {
      return s;
    }
    // Both branches above lead here, so the stamp is that of the stage as it now lies on disk,
    // whether written by this run or taken over. `publish` hands the same stamp on as the one to
    // expect.
    auto stamp = prefixed(journal::stat_transfer_file_locked(root_lock, names.stage));
    if (!stamp) return stamp.status();
    if (!stamp->has_value()) return transfer_error("STAGE_MISSING");
    // The entry changes in memory before the ledger file does. If the write below fails, memory is
    // ahead of the disk, but the error ends the run and this copy is dropped.
    const Intent& prepared = ledger.entries[item.recovery_id] =
        Intent{kPrepared, names.stage, names.target, item.payload_sha256, **stamp};
    text.set(item.recovery_id, prepared);
    // PREPARED must be on disk before `publish` moves the stage. Otherwise a stop in between would
    // leave a target without an intent, which the next run refuses as a collision.
    if (Status s = write_ledger(root_lock, text, held, owner()); !s.ok()) return s;
    // This check comes after the ledger write, so a refusal leaves the item PREPARED on disk and
    // the next run goes straight to `publish`.
    return mail_transfer::hold_transfer_owners(guards);
  }

  // A PREPARED item published, read back and recorded COMMITTED. The read-back is the publication's own last read
  // of the target, made afresh under the root lock this run holds right before it hands the bytes back; reading the
  // same file again under the same lock would only repeat it.
  Status publish(const Item& item) {
    // `item` calls this with an entry it found or one that `start` just added, so `at` does not
    // throw. It is a reference on purpose: the changes below go into the run's ledger.
    Intent& intent = ledger.entries.at(item.recovery_id);
    const SavedOwner& lite = owner();
    const TransferGuards& g = guards;
    // The payload this run read from the spool, of the recorded digest, stands for the staged bytes.
    std::optional<std::string_view> staged;
    // For an item left PREPARED by an earlier run `validated` is empty, so no bytes are offered
    // and `staged` stays unset. When set, it is a view into `validated`, which must therefore not
    // be reset before the publication returns.
    if (validated && intent.payload_sha256 == item.payload_sha256) staged = *validated;
    auto published = prefixed(journal::publish_transfer_stage_read(
        root_lock, intent.stage, intent.target, intent.stamp, intent.payload_sha256,
        [&lite, &g] { return transfer_checkpoint_guard(lite, g); }, staged));
    if (!published) return published.status();
    const journal::JournalFile& back = published->content;
    // Compared with the manifest's digest and not the intent's, so an intent recorded with some
    // other digest cannot become COMMITTED.
    if (back.digest != item.payload_sha256) return transfer_error("RECOVERY_READBACK");
    // An item resumed from PREPARED takes this branch, as nothing was read from the spool for it.
    // An item that `start` just handled skips it when the same bytes came back.
    if (!validated || back.bytes != *validated) {
      if (auto value = checked_data(back.bytes, item, false); !value) return value.status();
    }
    validated.reset();
    // Root and destination are checked again between the publication and the COMMITTED record. A
    // refusal here leaves the ledger saying PREPARED, which a later run takes up again.
    if (Status s = check_recovery_root(root); !s.ok()) return s;
    if (Status s = mail_transfer::check_destination_binding(roots, lite); !s.ok()) return s;
    intent.state = kCommitted;
    // The published file's stamp replaces the stage's, because `read_found_item` compares the data
    // file with this value at each read.
    intent.stamp = published->stamp;
    text.set(item.recovery_id, intent);
    if (Status s = write_ledger(root_lock, text, held, lite); !s.ok()) return s;
    if (Status s = mail_transfer::hold_transfer_owners(guards); !s.ok()) return s;
    // Counted last. If a check after the ledger write fails, the item is COMMITTED on disk but not
    // counted, and the next run counts it as already committed.
    ++imported;
    return {};
  }

  // One item's way through the run: COMMITTED is counted, PREPARED goes to `publish`, and no entry
  // goes through `start` first. The root, the destination and the spool lock are checked for each
  // item, so a change in the middle of a run stops it before the next item is touched.
  Status item(const Item& item) {
    if (Status s = check_recovery_root(root); !s.ok()) return s;
    if (Status s = mail_transfer::check_destination_binding(roots, owner()); !s.ok()) return s;
    if (Status s = prefixed(journal::check_source_lock(spool_lock)); !s.ok()) return s;
    auto entry = ledger.entries.find(item.recovery_id);
    if (entry != ledger.entries.end() && entry->second.state == kCommitted) {
      // The data file is not opened here; `import_result` reads it back after the run.
      ++already;
      return {};
    }
    if (entry == ledger.entries.end()) {
      if (Status s = start(item); !s.ok()) return s;
    }
    return publish(item);
  }
};

// The locked part of the import (steps 6 to 9).
Status import_locked(const RecoveryRoot& root, const Manifest& manifest, const TransferRoots& roots,
                     const TransferGuards& guards, const SourceLock& spool_lock, const JournalLock& root_lock,
                     const ImportProgress& progress, std::uint64_t& imported, std::uint64_t& already) {
  auto file = prefixed(journal::read_journal_file(root_lock, kLedgerName));
  if (!file) return file.status();
  // The import does not create a ledger: one must already be in the root, even if it has no
  // entries.
  if (!file->has_value()) return transfer_error("RECOVERY_LEDGER");
  auto ledger = check_ledger((*file)->bytes, root);
  if (!ledger) return ledger.status();
  // The bytes can be moved out only after `check_ledger` has read them. They become `held`, so the
  // first swap compares against exactly the text that was checked.
  Run run{root, roots, guards, spool_lock, root_lock, std::move(*ledger), std::move((*file)->bytes)};
  file->reset();

  // The space check is skipped when nothing is pending, so repeating a finished import does not
  // depend on free space.
  const std::vector<const Item*> pending = pending_items(manifest, run.ledger);
  if (!pending.empty()) {
    auto ledger_bytes = encode_ledger(run.ledger);
    if (!ledger_bytes) return ledger_bytes.status();
    auto manifest_bytes = format::encode_manifest(manifest);
    if (!manifest_bytes) return manifest_bytes.status();
    // The encoded sizes of the ledger and the manifest are added together and passed as extra need
    // on top of the pending items.
    auto need = mail_transfer::estimate_space(root.folder, pending, ledger_bytes->size() + manifest_bytes->size());
    if (!need) return need.status();
    if (Status s = mail_transfer::check_free_space(root.folder, *need); !s.ok()) return s;
  }

  // The first failure ends the loop. Items committed before it stay committed in the ledger on
  // disk, and the next call passes over them.
  for (const Item& item : manifest.items) {
    if (Status s = run.item(item); !s.ok()) return s;
    // A successful `item` raises exactly one of the two counters, so their sum is the number of
    // items done. With two found committed and a third just imported out of five, the call is (3,
    // 5).
    if (progress) progress(run.imported + run.already, manifest.items.size());
  }
  // The root and both locks are checked once more before the counts are handed out, so a run that
  // lost any of them late reports no success.
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  if (Status s = prefixed(journal::check_source_lock(spool_lock)); !s.ok()) return s;
  if (Status s = prefixed(journal::check_journal_lock(root_lock)); !s.ok()) return s;
  imported = run.imported;
  already = run.already;
  return {};
}

Json binding_object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json object = Json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

}  // namespace

// ---- The import ----

Result<ImportRun> import_spool(const RecoveryRoot& root, const VerifiedSpool& spool, const TransferRoots& roots,
                               const TransferGuards& guards, const ImportProgress& progress) {
  // Tested before anything else, because the next checks and the Run dereference the owner.
  if (root.destination_owner == nullptr) return transfer_error("RECOVERY_OWNER");
  if (Status s = check_recovery_root(root); !s.ok()) return s;
  if (Status s = mail_transfer::check_destination_binding(roots, *root.destination_owner); !s.ok()) return s;
  {
    // The manifests are compared as encoded text, so a difference in any encoded field refuses the
    // spool. A manifest that cannot be encoded counts as a mismatch.
    auto header_manifest = format::encode_manifest(root.header.manifest);
    auto spool_manifest = format::encode_manifest(spool.manifest);
    if (!header_manifest.ok() || !spool_manifest.ok() || *header_manifest != *spool_manifest ||
        spool.manifest.job_id != roots.job_id) {
      return transfer_error("IMPORT_JOB");
    }
  }
  // The spool is read again here, and this fresh manifest, not the caller's copy, drives the
  // import and supplies the source cut in the result.
  auto fresh = mail_transfer::read_spool(spool.spool_dir, spool.manifest_sha256, roots);
  if (!fresh) return fresh.status();
  std::uint64_t imported = 0;
  std::uint64_t already = 0;
  {
    // The block limits the life of both locks: `follow_unchanged_files` below takes the root's
    // update lock itself, so this one must be gone by then.
    auto spool_root = prefixed(journal::open_private_root(spool.spool_dir));
    if (!spool_root) return spool_root.status();
    auto spool_lock = prefixed(journal::lock_source(*spool_root, mail_transfer::kSpoolLockName));
    if (!spool_lock) return spool_lock.status();
    auto root_lock = prefixed(journal::lock_journal(root.folder));
    if (!root_lock) return root_lock.status();
    Status s = import_locked(root, fresh->manifest, roots, guards, *spool_lock, *root_lock, progress, imported,
                             already);
    // The root's lock goes first, then the spool's.
    { auto released = std::move(*root_lock); }
    // The status is looked at after the root's lock is released, so a failed import lets go in the
    // same order as a successful one.
    if (!s.ok()) return s;
  }
  // Items committed by an earlier run may have been touched since.
  if (Status s = follow_unchanged_files(root); !s.ok()) return s;
  // Every item is read back from disk here, including those the run merely counted as already
  // committed.
  auto result = import_result(root);
  if (!result) return result.status();
  return ImportRun{fresh->manifest.source_cut_sha256, std::move(*result), imported, already};
}

// ---- The terminal receipt ----

Result<PassiveImportResult> import_result(const RecoveryRoot& root) {
  const Manifest& manifest = root.header.manifest;
  PassiveImportResult result;
  // The whole proof runs inside the callback, under the lock it is handed. `result` is filled in
  // along the way, but a failure returns the status and drops it.
  Status proved = with_checked_ledger(root, [&](const SourceLock& lock, const journal::SourceFile&,
                                                const Ledger& ledger) -> Status {
    // With five items and four entries the import is unfinished, whatever the states are. The loop
    // below then refuses an entry that is still PREPARED.
    if (ledger.entries.size() != manifest.items.size()) return transfer_error("IMPORT_NOT_TERMINAL");
    for (const auto& [id, intent] : ledger.entries) {
      if (intent.state != kCommitted) return transfer_error("IMPORT_NOT_TERMINAL");
    }
    // Each item's first match in manifest order, looked up once for the whole pass.
    std::map<std::string_view, const Item*> first;
    // `emplace` keeps the first entry for a repeated id, the same choice as `find_item`. The keys
    // are views into the manifest's own strings, which outlive the map.
    for (const Item& item : manifest.items) first.emplace(item.recovery_id, &item);
    for (const Item& item : manifest.items) {
      auto value = read_found_item(*first.at(item.recovery_id), lock, ledger);
      if (!value) return value.status();
      ++result.verified_items;
    }
    const auto parts = fs::path_components(root.folder.path());
    if (parts.size() < 2) return transfer_error("RECOVERY_ROOT");
    std::string parent_path;
    // Joins all components but the last: "/a/b/c" gives "/a/b". A path with a single component has
    // no parent to name and was refused above.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent_path += "/" + std::string(parts[i]);
    auto parent = mail_transfer::open_fixed_root(parent_path, velko_norvi::channel_ids::kLiteAppId);
    if (!parent) return parent.status();
    if (Status s = mail_transfer::owner_root_record(
            *parent, twin_local::destination_owner_binding(*root.destination_owner));
        !s.ok()) {
      return s;
    }
    // Both folders are checked again before their device and inode go into the receipt.
    if (Status s = prefixed(journal::check_private_root(*parent)); !s.ok()) return s;
    if (Status s = prefixed(journal::check_private_root(root.folder)); !s.ok()) return s;
    result.lite_root_device = parent->dev();
    result.lite_root_inode = parent->ino();
    result.root_device = root.folder.dev();
    result.root_inode = root.folder.ino();
    return {};
  });
  if (!proved.ok()) return proved;
  // A manifest with neither items nor proofs is ABSENT. One without items but with a single proof
  // of another status is IMPORTED with an item count of 0.
  bool absent = manifest.items.empty();
  for (const auto& proof : manifest.proofs) absent = absent && proof.status == format::kAbsent;
  result.schema = kImportResultSchema;
  result.outcome = absent ? "ABSENT" : "IMPORTED";
  result.job_id = manifest.job_id;
  result.manifest_sha256 = root.header.manifest_sha256;
  result.snapshot_sha256 = manifest.source_cut_sha256;
  result.items = manifest.items.size();
  result.recovered_mail_owner_sha256 = root.header.owner;
  result.owner_sha256 = root.header.owner;
  return result;
}

Result<Json> import_result_json(const PassiveImportResult& r) {
  Json value = Json::object();
  value["schema"] = r.schema;
  value["outcome"] = r.outcome;
  value["job_id"] = r.job_id;
  value["manifest_sha256"] = r.manifest_sha256;
  value["snapshot_sha256"] = r.snapshot_sha256;
  value["items"] = r.items;
  value["verified_items"] = r.verified_items;
  value["destination_binding"] = binding_object({{"lite_root_device", Json(r.lite_root_device)},
                                                 {"lite_root_inode", Json(r.lite_root_inode)},
                                                 {"recovered_mail_owner_sha256", Json(r.recovered_mail_owner_sha256)}});
  value["passive_store_binding"] = binding_object({{"root_device", Json(r.root_device)},
                                                   {"root_inode", Json(r.root_inode)},
                                                   {"owner_sha256", Json(r.owner_sha256)}});
  // The text is thrown away; the dump is made to find out whether the receipt can be serialised at
  // all.
  if (!norvi::dump_compact_checked(value).ok()) return transfer_error("RECEIPT");
  return value;
}

Status check_receipt_names(const Header& header, const Json& stored) {
  const Json& job = norvi::member(stored, "job_id");
  const Json& manifest = norvi::member(stored, "manifest_sha256");
  const Json& items = norvi::member(stored, "items");
  // Each type test stands before the access that relies on it, and the chain stops at the first
  // mismatch.
  if (!job.is_string() || job.get_ref<const std::string&>() != header.manifest.job_id || !manifest.is_string() ||
      manifest.get_ref<const std::string&>() != header.manifest_sha256 || !items.is_number_integer() ||
      norvi::json_unsigned(items) != header.manifest.items.size()) {
    return transfer_error("TERMINAL_RECEIPT_MISMATCH");
  }
  return {};
}

Result<PassiveImportResult> verify_terminal_receipt(const RecoveryRoot& root, const Json& stored) {
  if (Status s = check_receipt_names(root.header, stored); !s.ok()) return s;
  auto result = import_result(root);
  if (!result) return result.status();
  auto value = import_result_json(*result);
  if (!value) return transfer_error("RECEIPT");
  // This covers what the names do not, such as devices and inodes: a folder with the same contents
  // but another inode does not yield the stored receipt.
  if (!norvi::strict_equal(*value, stored)) return transfer_error("TERMINAL_RECEIPT_MISMATCH");
  return result;
}

// ---- Reads ----

Result<Json> read_recovered_item(const RecoveryRoot& root, std::string_view recovery_id) {
  std::optional<Json> value;
  Status done = with_checked_ledger(root, [&](const SourceLock& lock, const journal::SourceFile&,
                                              const Ledger& ledger) {
    auto data = read_item_data(root.header.manifest.items, recovery_id, lock, ledger);
    if (!data) return data.status();
    value.emplace(std::move(*data));
    return Status();
  });
  if (!done.ok()) return done;
  return std::move(*value);
}

Result<Json> read_item_data(const std::vector<Item>& items, std::string_view recovery_id, const SourceLock& lock,
                            const Ledger& ledger) {
  const Item* item = find_item(items, recovery_id);
  // An unknown id ends here, while a known one that is not yet committed is reported as pending by
  // `read_found_item`.
  if (item == nullptr) return transfer_error("RECOVERY_NOT_FOUND");
  return read_found_item(*item, lock, ledger);
}

namespace {

Result<Json> read_found_item(const Item& found, const SourceLock& lock, const Ledger& ledger) {
  const Item* item = &found;
  auto entry = ledger.entries.find(item->recovery_id);
  // A missing entry and a PREPARED one give the reader the same answer.
  if (entry == ledger.entries.end() || entry->second.state != kCommitted) return transfer_error("RECOVERY_PENDING");
  auto file = prefixed(journal::read_source_file(lock, entry->second.target, kRecordLimit));
  if (!file) return file.status();
  if (!file->has_value()) return transfer_error("RECOVERY_DATA_MISSING");
  // Both must hold. A file whose stamp moved is refused although its bytes are unchanged, until
  // `follow_unchanged_files` has updated the ledger.
  if (!journal::stamp_eq((*file)->stamp, entry->second.stamp) ||
      mail_transfer::sha256_hex((*file)->bytes) != item->payload_sha256) {
    return transfer_error("RECOVERY_DATA_CHANGED");
  }
  return checked_data((*file)->bytes, *item, true);
}

}  // namespace

// ---- Item lists ----

std::vector<const Item*> pending_items(const Manifest& manifest, const Ledger& ledger) {
  std::vector<const Item*> pending;
  for (const Item& item : manifest.items) {
    auto entry = ledger.entries.find(item.recovery_id);
    // The exact opposite of the test in `committed_items`, so each manifest item falls into one of
    // the two lists. The pointers lead into `manifest`, which must outlive the result.
    if (entry == ledger.entries.end() || entry->second.state != kCommitted) pending.push_back(&item);
  }
  return pending;
}

std::vector<RecoveredListItem> committed_items(const Manifest& manifest, const Ledger& ledger, std::uint64_t offset,
                                               std::uint64_t count) {
  std::vector<RecoveredListItem> page;
  std::uint64_t skipped = 0;
  for (const Item& item : manifest.items) {
    if (page.size() >= count) break;
    auto entry = ledger.entries.find(item.recovery_id);
    if (entry == ledger.entries.end() || entry->second.state != kCommitted) continue;
    // The offset counts committed items, not manifest positions. With A, C, D and E committed, B
    // PREPARED, offset 2 and count 2, A and C are skipped and the page is D and E.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    page.push_back({item.recovery_id, item.variant, item.source_state, item.bytes});
  }
  return page;
}

Result<std::vector<RecoveredListItem>> read_page(const RecoveryRoot& root, std::uint64_t offset,
                                                 std::uint64_t limit) {
  // A limit of 0 or 41 is refused. An offset beyond the last committed item is no error and gives
  // an empty page.
  if (offset > format::kMaxItems || limit < 1 || limit > 40) return transfer_error("PAGE");
  std::vector<RecoveredListItem> page;
  Status done = with_checked_ledger(root, [&](const SourceLock&, const journal::SourceFile&, const Ledger& ledger) {
    // The page comes from the manifest and the ledger alone; no data file is opened, so a listed
    // item can still be refused when it is read.
    page = committed_items(root.header.manifest, ledger, offset, limit);
    return Status();
  });
  if (!done.ok()) return done;
  return page;
}

}  // namespace recovered_mail
