// The native drafts store of the local Gmail source: the reply drafts the owner keeps in the Transmit window, in
// the folder "transmit-native-drafts" (0700) of the Gmail setup folder, read and written through the Transmit draft
// store (`transmit_store`) under an owner id derived from the registration's client.
//
// Nothing is cached: every load and save resolves the folder and the owner from the binding it is given, and the
// binding's `verify_binding_current` runs before, inside (as the store's guard, before its replace) and after every
// store operation, so a Gmail configuration change during a load or save becomes the binding's error. With a
// native owner key in the Gmail setup the store may still be a legacy store written before stores had owners: a
// legacy store holding drafts is refused until its import is approved ("TRANSMIT_LEGACY_IMPORT_REQUIRED"), and
// saves go through the owner-bound writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gmail/local_gmail_binding.hpp"
#include "mail/transmit/transmit.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kNativeDraftsFolder[] = "transmit-native-drafts";
inline constexpr char kNativeOwnerLabelPrefix[] = "LOCAL_GMAIL|";
inline constexpr char kStorageCustody[] = "TRANSMIT_STORAGE_CUSTODY";
inline constexpr char kStorageChanged[] = "TRANSMIT_STORAGE_CHANGED";
inline constexpr char kStoredDraftHeld[] = "TRANSMIT_STORED_DRAFT_HELD";
inline constexpr char kLegacyImportRequired[] = "TRANSMIT_LEGACY_IMPORT_REQUIRED";

// The folder (created 0700 when missing, then the setup folder check) and the owner "LOCAL_GMAIL|" + fingerprint:
// the binding's text, kStorageCustody, or the folder check's sentence.
norvi::Result<transmit::StoreBinding> native_drafts_root(const LocalGmailBinding& binding);

// The binding digest of the binding's own records (scope digest, registration digest, file and folder stamps).
std::string native_draft_binding(const LocalGmailBinding& binding);

// A load: the document and the SHA-256 hex of the file as read, both none when there is no store yet.
struct NativeDrafts {
  std::optional<norvi::Json> document;
  std::optional<std::string> digest;
};

// The locked bound read, a document of exactly the four keys with a 64-hex generation (kStoredDraftHeld), and with
// a native owner key the unlocked snapshot read agreeing with it (kStorageChanged) and no unapproved legacy drafts
// (kLegacyImportRequired). Also the binding's and the store's texts.
norvi::Result<NativeDrafts> load_native_drafts(const LocalGmailBinding& binding);

// Replaces the store's document by `document` (its "generation" and "drafts"; the store sets schema and owner) when
// the file is still the one the load found (`expected_digest`, none: still absent). The binding's or the store's
// text; a failure writes nothing.
norvi::Status save_native_draft(const LocalGmailBinding& binding, const norvi::Json& document,
                                const std::optional<std::string>& expected_digest);

}  // namespace gmail_oauth
