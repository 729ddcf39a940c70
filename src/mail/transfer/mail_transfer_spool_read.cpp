#include <set>

#include "mail/toolkit/journal_locks.hpp"
#include "mail/transfer/mail_transfer_spool.hpp"
#include "platform/file_paths.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace mail_transfer {

namespace fs = norvi::fs;
namespace journal = gmail_outgoing::journal;
namespace format = mail_transfer_format;

namespace {

// One item file: its bytes as listed, a valid data object, and the object's variant, origin key and source state
// those of its item.
Status check_item_file(const SourceLock& lock, const Item& item) {
  auto file = prefixed(journal::read_source_file(lock, item.filename, format::kItemLimit));
  if (!file) return file.status();
  if (!file->has_value()) return transfer_error("ITEM_MISSING");
  const std::string& bytes = (*file)->bytes;
  if (bytes.size() != item.bytes || sha256_hex(bytes) != item.payload_sha256) return transfer_error("ITEM_CHANGED");
  auto value = strict_json_gate(bytes);
  if (!value) return value.status();
  if (Status s = format::validate_recovered_mail_data(*value); !s.ok()) return s;
  const Json& variant = value->at("variant");
  const Json& data = value->at("data");
  if (variant.get_ref<const std::string&>() != item.variant) return transfer_error("ITEM_BINDING");
  auto origin = format::origin_key_of(item.variant, data);
  if (!origin) return origin.status();
  if (*origin != item.origin_key || format::source_state_of(item.variant, data) != item.source_state) {
    return transfer_error("ITEM_BINDING");
  }
  return {};
}

}  // namespace

Result<VerifiedSpool> read_spool(const std::string& spool_dir, std::string_view manifest_sha256,
                                 const TransferRoots& roots) {
  const Status binding = transfer_error("SPOOL_BINDING");
  if (!format::is_hex64(manifest_sha256) || spool_dir.empty() || spool_dir.front() != '/') return binding;
  for (std::string_view part : fs::path_components(spool_dir)) {
    if (part == "..") return binding;
  }
  // A refusal of the spool's own files is about the file (or the folder) it came from, for the owner to be told
  // which of Norvi's own files could not be read back.
  auto file_at = [&](const Status& s, std::string_view name) {
    return s.about(fs::join_path(spool_dir, name), norvi::RefusedPath::Form::kRecord);
  };
  auto folder_at = [&](const Status& s) { return s.about(spool_dir, norvi::RefusedPath::Form::kFolder); };
  auto root = prefixed(journal::open_private_root(spool_dir));
  if (!root) return folder_at(root.status());
  auto lock = prefixed(journal::lock_source(*root, kSpoolLockName));
  if (!lock) return file_at(lock.status(), kSpoolLockName);

  auto manifest_file = prefixed(journal::read_source_file(*lock, format::kManifestName, format::kManifestLimit));
  if (!manifest_file) return file_at(manifest_file.status(), format::kManifestName);
  if (!manifest_file->has_value()) return file_at(transfer_error("MANIFEST_MISSING"), format::kManifestName);
  if (sha256_hex((*manifest_file)->bytes) != manifest_sha256) {
    return file_at(transfer_error("MANIFEST_CHANGED"), format::kManifestName);
  }
  auto manifest = format::parse_manifest((*manifest_file)->bytes);
  if (!manifest) return file_at(manifest.status(), format::kManifestName);
  manifest_file->reset();
  if (Status s = format::validate_manifest(*manifest); !s.ok()) return file_at(s, format::kManifestName);
  // The owner bindings the spool was written under name the same devices as the ones taken now: what a record
  // written back as it was, or anew with fields of its own besides, changes (its file status, its bytes) does not
  // part the spool from its owners. The move that wrote the spool proved at this start, before reading it, that the
  // records name the same device keys as when it began (its typed binding's identity digests).
  if (manifest->job_id != roots.job_id ||
      !twin_local::same_owner_device(manifest->source_binding, roots.source_binding) ||
      !twin_local::same_owner_device(manifest->destination_binding, roots.destination_binding)) {
    return file_at(transfer_error("MANIFEST_BINDING"), format::kManifestName);
  }
  auto source_bytes = format::source_byte_total(manifest->proofs);
  if (!source_bytes) return file_at(source_bytes.status(), format::kManifestName);
  if (*source_bytes != manifest->source_bytes) return file_at(transfer_error("SOURCE_PROOF"), format::kManifestName);

  for (const Item& item : manifest->items) {
    if (Status s = check_item_file(*lock, item); !s.ok()) return file_at(s, item.filename);
  }

  auto names = prefixed(journal::list_source_entries(*lock));
  if (!names) return folder_at(names.status());
  std::set<std::string> expected{format::kManifestName, kSpoolLockName};
  for (const Item& item : manifest->items) expected.insert(item.filename);
  if (std::set<std::string>(names->begin(), names->end()) != expected) {
    return folder_at(transfer_error("SPOOL_FILESET"));
  }
  if (Status s = prefixed(journal::check_source_lock(*lock)); !s.ok()) return file_at(s, kSpoolLockName);
  return VerifiedSpool{std::move(*manifest), spool_dir, std::string(manifest_sha256)};
}

}  // namespace mail_transfer
