// The archive of settled records. The journal deletes nothing, and a prepare that finds 1024 records would be
// refused for good; so before refusing, the oldest SENT and ABANDONED records move, bytes and inode unchanged, into
// the sibling folder "outgoing-archive-v1". A rename is atomic: after a crash every record is in exactly one of the
// two folders. Saved drafts (PREPARED, expired ones too) and anything SENDING or UNKNOWN stay where they are.
#include <algorithm>

#include "mail/journal/journal_engine.hpp"

namespace gmail_outgoing::core {

namespace {

namespace fs = norvi::fs;

Status archive_custody() { return Status::Error("JOURNAL_ARCHIVE_CUSTODY"); }

// The archive beside the journal: created (0700, its parent synced) when missing, then opened as a private root.
Result<journal::PrivateRoot> open_archive(const journal::PrivateRoot& root) {
  auto names = fs::split_absolute(root.path());
  if (!names || names->empty()) return archive_custody();
  std::string parent_path;
  for (std::size_t i = 0; i + 1 < names->size(); ++i) parent_path += "/" + (*names)[i];
  if (parent_path.empty()) parent_path = "/";
  auto parent = fs::DirChain::open(parent_path);
  if (!parent) return archive_custody();
  // The journal must still be the folder of that name in this parent.
  auto journal_id = fs::identity_at(parent->fd(), names->back());
  if (!journal_id || !journal_id->has_value() || (*journal_id)->device != root.dev() ||
      (*journal_id)->inode != root.ino()) {
    return archive_custody();
  }
  auto existing = fs::identity_at(parent->fd(), kArchiveFolder);
  if (!existing) return archive_custody();
  if (!existing->has_value()) {
    fs::FsStatus made = fs::make_private_dir_at(parent->fd(), kArchiveFolder);
    if (!made.ok() && made.kind() != fs::FsError::kExists) return archive_custody();
    if (made.ok() && !fs::sync_fd(parent->fd()).ok()) return archive_custody();
  }
  auto archive = journal::open_private_root(parent_path == "/" ? std::string("/") + kArchiveFolder
                                                               : parent_path + "/" + kArchiveFolder);
  if (!archive) return archive_custody();
  return std::move(*archive);
}

}  // namespace

Result<std::vector<std::string>> archive_settled_records(const OutgoingJournal& journal, const JournalLock& lock,
                                                         std::vector<std::string> names) {
  if (names.size() <= kRecordsAfterArchive) return names;
  struct Settled {
    std::uint64_t created_at;
    std::string name;
  };
  std::vector<Settled> settled;
  for (const std::string& name : names) {
    auto stored = read_record(journal, lock, name);
    if (!stored) return stored.status();
    const DeliveryState state = stored->record.state;
    if (state == DeliveryState::SENT || state == DeliveryState::ABANDONED) {
      settled.push_back(Settled{stored->record.frozen.created_at, name});
    }
  }
  if (settled.empty()) return names;
  std::sort(settled.begin(), settled.end(), [](const Settled& a, const Settled& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.name < b.name;
  });
  const std::size_t moves = std::min(settled.size(), names.size() - kRecordsAfterArchive);

  auto archive = open_archive(journal.root());
  if (!archive) return archive.status();
  if (Status s = journal::check_journal_lock(lock); !s.ok()) return s;
  for (std::size_t i = 0; i < moves; ++i) {
    // An archived name is never replaced: operation ids are unique, so a taken name means the folder needs review.
    if (!fs::rename_at(journal.root().fd(), settled[i].name, archive->fd(), settled[i].name,
                       fs::Replace::kIfAbsent)
             .ok()) {
      return archive_custody();
    }
  }
  if (!fs::sync_fd(archive->fd()).ok() || !fs::sync_fd(journal.root().fd()).ok()) return archive_custody();
  return journal::list_journal_entries(lock);
}

}  // namespace gmail_outgoing::core
