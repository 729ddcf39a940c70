/*
 * Finds, reads and replaces the drafts store that belongs to one Gmail binding. Loading and saving
 * both resolve the folder and owner id through native_drafts_root, then hand the work to the store
 * with a guard that checks the binding again. The binding is also verified at the start and after
 * a successful store operation, so a result is not returned for a configuration that has changed
 * meanwhile. A load returns the document with its digest, and the caller passes that digest back
 * on saving as proof of which file it saw.
 */
#include "mail/transmit/native_drafts.hpp"

#include <algorithm>

#include "gmail/gmail_setup_files.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "platform/private_files.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;
namespace fs = norvi::fs;

namespace {

// The guard keeps a reference, not a copy, so the binding must outlive each store call that
// receives it.
transmit_store::Guard binding_guard(const LocalGmailBinding& binding) {
  return [&binding] { return verify_binding_current(binding); };
}

// Exactly "schema", "owner", "generation" and "drafts", the generation 64 hex digits of either case.
bool four_key_document(const Json& document) {
  // Exactly four members plus the four lookups below rule out an extra key as well as a missing
  // one.
  if (!document.is_object() || document.size() != 4) return false;
  for (const char* key : {"schema", "owner", "generation", "drafts"}) {
    if (!document.contains(key)) return false;
  }
  const Json& generation = document["generation"];
  if (!generation.is_string()) return false;
  const std::string& g = generation.get_ref<const std::string&>();
  return g.size() == 64 && std::all_of(g.begin(), g.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Two absent documents are equal; an absent and a present one are not.
bool same_document(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return norvi::strict_equal(*a, *b);
}

}  // namespace

std::string native_draft_binding(const LocalGmailBinding& binding) {
  return binding_digest_of(scope_digest(binding), binding.registration_reading);
}

Result<transmit::StoreBinding> native_drafts_root(const LocalGmailBinding& binding) {
  if (Status s = verify_binding_current(binding); !s.ok()) return s;
  const std::string& folder = binding.gmail_setup->folder();
  const std::string path = folder + "/" + kNativeDraftsFolder;
  // The question is asked, and the folder made, relative to the setup folder reached without links.
  auto setup_folder = open_checked_setup_folder(folder);
  if (!setup_folder) return failure(kStorageCustody);
  auto present = fs::identity_at(setup_folder->fd.get(), kNativeDraftsFolder);
  if (!present) return failure(kStorageCustody);
  // Two levels: a failed lookup was handled above, while an empty result here means the folder
  // does not exist yet.
  if (!present->has_value()) {
    fs::FsStatus made = fs::make_private_dir_at(setup_folder->fd.get(), kNativeDraftsFolder);
    // kExists is accepted because the folder may appear between the lookup and the creation. The
    // check below then judges it like one found at the start.
    if (!made.ok() && made.kind() != fs::FsError::kExists) return failure(kStorageCustody);
  }
  if (Status s = check_setup_folder(path); !s.ok()) return s;
  return transmit::store_owner_binding(path, kNativeOwnerLabelPrefix + binding.client_fingerprint);
}

Result<NativeDrafts> load_native_drafts(const LocalGmailBinding& binding) {
  if (Status s = verify_binding_current(binding); !s.ok()) return s;
  auto root = native_drafts_root(binding);
  if (!root) return root.status();
  auto bound = transmit_store::read_bound_store(root->folder, root->owner_id);
  if (!bound) return bound.status();
  NativeDrafts loaded;
  if (bound->has_value()) {
    if (!four_key_document((*bound)->document)) return failure(kStoredDraftHeld);
    loaded.document = std::move((*bound)->document);
    loaded.digest = std::move((*bound)->digest);
  }
  if (const auto& key = binding.gmail_setup->native_owner_key()) {
    auto snapshot = transmit_store::load_store(root->folder, *key, binding_guard(binding));
    if (!snapshot) return snapshot.status();
    // The store is read twice by different routes, and both readings must agree. Comparing the
    // digest also catches a file whose bytes changed while its parsed document stayed equal.
    if (!same_document(snapshot->document, loaded.document) || snapshot->digest != loaded.digest) {
      return failure(kStorageChanged);
    }
    // Only a filled drafts array blocks the load; an unapproved store with an empty one passes.
    if (snapshot->document && !snapshot->approved) {
      const Json& drafts = (*snapshot->document)["drafts"];
      if (drafts.is_array() && !drafts.empty()) return failure(kLegacyImportRequired);
    }
  }
  if (Status s = verify_binding_current(binding); !s.ok()) return s;
  return loaded;
}

Status save_native_draft(const LocalGmailBinding& binding, const Json& document,
                         const std::optional<std::string>& expected_digest) {
  if (Status s = verify_binding_current(binding); !s.ok()) return s;
  auto root = native_drafts_root(binding);
  if (!root) return root.status();
  const auto& key = binding.gmail_setup->native_owner_key();
  // With an owner key the write goes through the owner-bound writer, otherwise through the plain
  // one. Both get the same expected digest and guard.
  Status written = key ? transmit_store_owner::bind_store_owner(root->folder, root->owner_id, document,
                                                                expected_digest, *key, binding_guard(binding))
                       : transmit_store::write_store(root->folder, root->owner_id, document, expected_digest,
                                                     binding_guard(binding));
  if (!written.ok()) return written;
  return verify_binding_current(binding);
}

}  // namespace gmail_oauth
