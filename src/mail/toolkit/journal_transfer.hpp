// Transfer folders, staging and exports: what the mail transfer of the edition migration and the recovered-mail
// store use beyond reads and commits.
//
// A new private folder is created exclusively (0700) and opened as a verified `PrivateRoot`; an existing one is
// opened only when it is the same directory the walk reaches. A staged file is published under its final name by a
// hard link and the removal of the stage name, so a publication interrupted at any point is finished by calling
// again with the same inputs: staged (one link) → linked (two links) → published (one link); any state that does not
// match the expected stamp and digest stops with a code, and nothing more is linked or unlinked after that. An export
// is written to a temporary file, verified, linked under its name only if that name is free, and shows up complete;
// an export name, once it exists, is never replaced.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/toolkit/journal_commit.hpp"

namespace gmail_outgoing::journal {

Result<PrivateRoot> create_transfer_directory(const PrivateRoot& parent, std::string_view name);
// nullopt when the folder does not exist.
Result<std::optional<PrivateRoot>> open_transfer_directory(const PrivateRoot& parent, std::string_view name);

// The checkpoint guard of a publication (`recovered_mail::transfer_checkpoint_guard` bound to its arguments); its
// codes pass through unchanged.
using CheckpointGuard = std::function<Status()>;

// The expected stamp is the staged file's stamp taken under its stage name (linking moves the change time).
Result<SourceStamp> publish_transfer_stage(const JournalLock& lock, std::string_view stage, std::string_view target,
                                           const SourceStamp& expected, std::string_view expected_digest,
                                           const CheckpointGuard& guard);

// A publication's answer with what its last check read: the target's stamp, and the target's content as read under
// the lock at the end (its digest is the expected one).
struct PublishedFile {
  SourceStamp stamp;
  JournalFile content;
};
// `publish_transfer_stage`, also handing back the content its last check read. A caller that holds the staged bytes
// (read and proven against the expected digest under its locks) passes them as `held`: every read of the file is
// still fresh, but is compared with them instead of hashed (equal bytes, equal digest; other bytes, another digest).
Result<PublishedFile> publish_transfer_stage_read(const JournalLock& lock, std::string_view stage,
                                                  std::string_view target, const SourceStamp& expected,
                                                  std::string_view expected_digest, const CheckpointGuard& guard,
                                                  std::optional<std::string_view> held = std::nullopt);
Result<SourceStamp> verify_pending_file(int fd, const SourceStamp& expected, std::string_view expected_digest);

// The checks an export runs, bound by the caller to this channel's owner snapshot and the custody input.
struct ExportGuards {
  // `twin_local::verify_saved_owner` of this channel: any failure is "DESTINATION_OWNER_CHANGED".
  GuardCheck verify_destination_owner;
  // `recovered_mail::custody_gate`: any failure is "NATIVE_EXPORT_AUTHORITY_CHANGED".
  GuardCheck custody_gate;
  // `recovered_mail::native_export_guard`: its codes pass through.
  GuardCheck native_export_guard;
};

Status write_transfer_export(const PrivateRoot& exports, std::string_view name, std::string_view bytes,
                             const ExportGuards& guards);
// The stamp of an export file with exactly two links (between its link and the removal of its temporary name).
Result<SourceStamp> stat_export_file(const PrivateRoot& exports, std::string_view name);

}  // namespace gmail_outgoing::journal
