#include "mail/journal/outgoing_storage.hpp"

#include "gmail/gmail_setup_files.hpp"
#include "platform/private_files.hpp"

namespace gmail_outgoing {

namespace {

namespace fs = norvi::fs;

norvi::Status text(std::string t) { return norvi::Status::Error(std::move(t)); }

// "outgoing-v1" in the setup folder: created when missing, and the setup folder synced after creating it.
norvi::Status ensure_journal_folder(const std::string& setup_folder) {
  const norvi::Status custody =
      text(std::string(kOutgoingPrefix) + "STORAGE_CUSTODY").about(setup_folder, norvi::RefusedPath::Form::kFolder);
  auto parent = fs::DirChain::open(setup_folder);
  if (!parent) return custody;
  auto existing = fs::identity_at(parent->fd(), core::kOutgoingFolder);
  if (!existing) return custody;
  if (existing->has_value()) return {};
  fs::FsStatus made = fs::make_private_dir_at(parent->fd(), core::kOutgoingFolder);
  if (made.ok()) return fs::sync_fd(parent->fd()).ok() ? norvi::Status() : custody;
  return made.kind() == fs::FsError::kExists ? norvi::Status() : custody;
}

}  // namespace

gmail_oauth::OutgoingJournalOpening transmit_outgoing_storage_init(
    const std::string& native_owner_root, const std::optional<std::string>& native_owner_text) {
  if (!native_owner_text) return text(std::string(kOutgoingPrefix) + "NATIVE_OWNER_REQUIRED");
  if (norvi::Status s = ensure_journal_folder(native_owner_root); !s.ok()) return s;
  const std::string path =
      (native_owner_root.empty() || native_owner_root.back() != '/' ? native_owner_root + "/" : native_owner_root) +
      core::kOutgoingFolder;
  if (norvi::Status s = gmail_oauth::check_setup_folder(path); !s.ok()) return text(s.text()).about(s.about());
  auto opened = core::open_journal(path, *native_owner_text);
  if (!opened) {
    norvi::Status refused = text(kOutgoingPrefix + opened.status().code()).about(opened.status().about());
    // A journal bound to another identity of this computer (its owner record set aside and made anew) is of no
    // use to this one: told as a folder Norvi did not make here, set aside as it is, its drafts kept there.
    if (refused.code() == kOwnerChangedText) refused = refused.about(path, norvi::RefusedPath::Form::kTakenFolder);
    return refused;
  }
  return gmail_oauth::OutgoingJournalOpening(std::move(*opened));
}

gmail_oauth::OutgoingJournalOpening outgoing_journal(gmail_oauth::GmailSetup& setup) {
  return setup.outgoing_journal().get_or_init(
      [&] { return transmit_outgoing_storage_init(setup.folder(), setup.native_owner_key()); },
      // An opened journal is kept. A failed opening (the journal found busy, bound to another owner, or a file of
      // it that the owner mends by the told command) is tried again at the next request.
      [](const gmail_oauth::OutgoingJournalOpening& opening) { return opening.ok(); });
}

}  // namespace gmail_outgoing
