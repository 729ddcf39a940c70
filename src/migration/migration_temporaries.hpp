// The move's own leftovers: the ".mig-<stem>-<pid>-<counter>" temporaries that a write of the move leaves in a
// lite folder when its start is cut short between making the temporary and renaming it. Only what a run of this
// program made goes, as a record it wrote before making it shows: the receipt lists the process ids of the runs
// that wrote the stores and the copies under it ("writers"), and tells which of those writes may still have been
// under way (a store not yet bound, a copy phase not yet done); the journal's own files (the receipt, the marker,
// the told record, the lease's failure) are written by any start, under names no other file of that folder takes.
// A file of such a name that the owner made, or that came from elsewhere, stays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "twin_local/twin_local.hpp"

namespace twin_local {

// The receipt member that lists the process ids of the last runs that wrote the lite channel's stores and copies
// under it, the latest last (at most kWritersKept).
inline constexpr const char* kWriters = "writers";
inline constexpr std::size_t kWritersKept = 16;

// Adds this process to the receipt's writers (dropping the oldest beyond kWritersKept); false when it is there
// already. The caller saves the receipt before the first write the record stands for.
bool note_writer(norvi::Json& receipt);

// What the move may have left in one folder: temporaries of the journal's files (`journal`: their names, whatever
// process made them), and temporaries of the files a run writes there (`written`: their names, made by one of
// `writers`). A name stands in a temporary as its UTF-8 or its digest (migration_temp_name).
struct MoveTemporaries {
  std::vector<std::string> journal;
  std::vector<std::string> written;
  std::vector<std::uint64_t> writers;
};

// Removes the move's leftovers in `directory` as `own` describes them: only regular, exactly 0600, single-link files
// of the effective user; anything else stays. A directory that cannot be opened is passed over.
void remove_migration_temporaries(const std::string& directory, const MoveTemporaries& own);

// Every folder the move writes into (the lite data folder, the lite state folder, the two settings stores'
// folders), cleared of the leftovers of a run cut short, as the receipt tells them: the journal's everywhere it
// writes, and those of the stores not yet bound and of the copy phases not yet done (the free folders' plain files
// by name; `free_root` empty for none) made by one of the receipt's writers.
void clear_temporaries(const norvi::Json& receipt, const std::string& data_root, const std::string& free_root,
                       const TwinLayout& layout);

}  // namespace twin_local
