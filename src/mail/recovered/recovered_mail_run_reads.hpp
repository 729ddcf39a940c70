// Reads of many files within one run under one held lock of a folder: the import's reads of the spool and of the
// recovery root, and the terminal receipt's pass over every data file.
//
// Each read makes the file checks of the private-file toolkit's read under the same lock, in the same order and with
// the same codes: the name and the bound, the file's custody before and after the read, its size as stated, a second
// open of the name giving the same file, every stamp field unchanged; and the held lock file is looked at again
// (still in custody, empty, and the one its name opens). Only the walk from "/" that the toolkit's lock check makes
// before and after every read is left to the run: its caller proves the folder by that walk (`check_source_lock`,
// `check_journal_lock`, `check_private_root`) before the first read and after the last, and between items wherever
// the run's steps ask for it. The held descriptors keep naming the folder they opened, so every read still goes to
// the folder the run proved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mail/toolkit/journal.hpp"
#include "platform/status.hpp"

namespace recovered_mail {

// As `read_source_file` under the held source lock (its codes unprefixed).
norvi::Result<std::optional<gmail_outgoing::journal::SourceFile>> read_source_in_run(
    const gmail_outgoing::journal::SourceLock& lock, std::string_view name, std::size_t cap);

// As `read_journal_file` under the held update lock (its codes unprefixed).
norvi::Result<std::optional<gmail_outgoing::journal::JournalFile>> read_journal_in_run(
    const gmail_outgoing::journal::JournalLock& lock, std::string_view name);

// The header's stamp as `stat_transfer_file` takes it, through the folder's held descriptor (its codes unprefixed).
norvi::Result<std::optional<gmail_outgoing::journal::SourceStamp>> stat_in_run(
    const gmail_outgoing::journal::PrivateRoot& folder, const std::string& name);

}  // namespace recovered_mail
