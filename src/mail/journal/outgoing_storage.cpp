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

// The folder that stands at "outgoing-v1" in the setup folder now, looked at without following a link: its device
// and inode; nullopt inside when nothing (or no folder) stands there; a failure when it cannot be looked at.
norvi::Result<std::optional<fs::DevIno>> journal_folder_at(const std::string& setup_folder) {
  auto parent = fs::DirChain::open(setup_folder);
  if (!parent) return text(std::string(kOutgoingPrefix) + "STORAGE_CUSTODY");
  auto existing = fs::identity_at(parent->fd(), core::kOutgoingFolder);
  if (!existing) return text(std::string(kOutgoingPrefix) + "STORAGE_CUSTODY");
  if (!existing->has_value() || !(*existing)->is_directory()) return std::optional<fs::DevIno>();
  return std::optional<fs::DevIno>(fs::DevIno{(*existing)->device, (*existing)->inode});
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
    if (opened.status().entry()) refused = refused.with_entry(*opened.status().entry());
    // A journal bound to another identity of this computer (its owner record set aside and made anew) is of no
    // use to this one: told as a folder Norvi did not make here, set aside as it is, its drafts kept there.
    if (refused.code() == kOwnerChangedText) {
      refused = refused.about(path, norvi::RefusedPath::Form::kTakenFolder)
                    .with_entry(norvi::EntryAtFault{core::kOutgoingFolder, norvi::kEntryOtherIdentity});
    }
    return refused;
  }
  return gmail_oauth::OutgoingJournalOpening(std::move(*opened));
}

gmail_oauth::OutgoingJournalOpening outgoing_journal(gmail_oauth::GmailSetup& setup) {
  const std::string& folder = setup.folder();
  return setup.outgoing_journal()
      .get_or_init(
          [&]() -> gmail_oauth::KeptJournalOpening {
            gmail_oauth::OutgoingJournalOpening opening =
                transmit_outgoing_storage_init(folder, setup.native_owner_key());
            if (opening.ok() || opening.status().code() != kOwnerChangedText) return {std::move(opening), {}};
            auto at = journal_folder_at(folder);
            return {std::move(opening), at ? *at : std::nullopt};
          },
          // An opened journal is kept, and so is the refusal of a journal bound to another owner, for as long as
          // the folder it refused stands at the journal's path: whatever changes in that folder (its owner record
          // removed, say) leaves it another owner's journal, but once the told command set it aside, the folder
          // there is a journal of this owner's to open. Any other failed opening (the journal found busy, or a file
          // of it that the owner mends by the told command) is tried again at the next request.
          [](const gmail_oauth::KeptJournalOpening& kept) {
            return kept.opening.ok() || kept.opening.status().code() == kOwnerChangedText;
          },
          // A folder that could not be looked at, then or now, is not known to be another: the refusal stands.
          [&](const gmail_oauth::KeptJournalOpening& kept) {
            if (kept.opening.ok() || !kept.refused_folder) return true;
            const auto now = journal_folder_at(folder);
            return !now || *now == kept.refused_folder;
          })
      .opening;
}

}  // namespace gmail_outgoing
