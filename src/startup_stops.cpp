// What standard error tells of a start that stopped: in words, what is wrong and what to do, for every code a step
// of start-up can stop with. The code (and a step's own detail) follows the words in brackets, for whoever helps.
#include <string>
#include <string_view>

#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "src/main.hpp"
#include "twin_local/twin_local.hpp"

namespace velko_norvi {

namespace {

// The words of a stop: what is wrong, and what to do where the refused path (if any) shows nothing to mend. A row
// whose code ends in "_" is the words of every code it begins; an exact row comes before it.
struct StopWords {
  std::string_view code;
  const char* what;
  const char* todo;
};

constexpr const char* kAgain =
    "start Norvi again; if it stops the same way, ask someone who can help you with your computer, and give them "
    "this line";
constexpr const char* kDisk =
    "the disk that holds it may be full or failing: make room on it, or copy what you keep there to a safe place, "
    "then start Norvi again";
constexpr const char* kPrivate = "make it a folder of yours alone (mode 0700), then start Norvi again";

constexpr StopWords kStops[] = {
    // Where Norvi keeps its files.
    {"DATA_DIR", "Norvi cannot tell where to keep its files: HOME is not set to an absolute path",
     "set HOME to your home folder, then start Norvi again"},
    {"TWIN_HOME_REQUIRED", "Norvi cannot tell where to keep its files: HOME is not set",
     "set HOME to your home folder, then start Norvi again"},
    {"TWIN_ABSOLUTE_PATH_REQUIRED",
     "Norvi cannot tell where to keep its files: a folder is given as a relative path or with a \"..\" in it",
     "set HOME, and XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME where you set them, to absolute paths, then "
     "start Norvi again"},
    {"TWIN_SYMLINK_DIRECTORY_REFUSED", "A folder of Norvi's own is reached through a symbolic link",
     "put the folder itself in the link's place, then start Norvi again"},
    {"TWIN_DIRECTORY_CREATE_FAILED", "Norvi could not make a folder of its own", kDisk},
    {"TWIN_DIRECTORY_REQUIRED", "Something other than a folder stands where a folder of Norvi's own belongs",
     "move it out of that place, then start Norvi again"},
    {"TWIN_PRIVATE_DIRECTORY_REQUIRED", "A folder of Norvi's own is open to others or belongs to another user",
     kPrivate},
    {"RESOURCE_DIR", "Norvi could not find its own files beside its program",
     "install Norvi again (./scripts/build builds it whole), then start it again"},
    // The hub client's identity of this computer.
    {"TARVE", "Norvi could not open the files of its identity on this computer, in its data folder", kAgain},
    // The move from the Free edition.
    {"TWIN_MIGRATION_BUSY", "Another start of Norvi is moving your data from the Free edition right now",
     "wait until that Norvi has opened its window (or close it), then start Norvi again"},
    {"TWIN_MIGRATION_LEASE_UNSAFE", "Norvi could not take the lock of its data folder for the move from the Free edition",
     kDisk},
    {"TWIN_MIGRATION_LEASE_UNREADABLE",
     "Norvi could not open its lock file for the move from the Free edition, in its data folder: the system refused it "
     "for now",
     kAgain},
    {"TWIN_MIGRATION_LEASE_CHANGED",
     "Norvi's data folder, or its lock file for the move, changed while Norvi was starting",
     "make sure nothing else moves or changes Norvi's data folder, then start Norvi again"},
    {"TWIN_MIGRATION_JOURNAL_UNSAFE",
     "Norvi's record of the move from the Free edition is not a file of yours alone, as it must be", kAgain},
    {"TWIN_MIGRATION_JOURNAL_UNREADABLE",
     "Norvi's record of the move from the Free edition cannot be read, and it has no copy that can",
     "start Norvi again. If it stops the same way, the disk may be failing: copy Norvi's data folder to a safe place, "
     "then put the file back from a backup; without one, move the file aside (add .unreadable to its name) and "
     "Norvi starts without it, keeping what has moved, while what had not moved yet stays in the Free edition"},
    {"TWIN_MIGRATION_JOURNAL_TOO_LARGE",
     "Norvi's record of the move from the Free edition is larger than Norvi reads (4 MiB), and it has no copy that "
     "Norvi can read: an earlier version of Norvi wrote it so",
     "move the file aside (add .too-large to its name) and Norvi starts without it, keeping what has moved, while "
     "what had not moved yet stays in the Free edition"},
    {"TWIN_MIGRATION_SAVE_FAILED", "Norvi could not write its files into its folder: the disk refused the write",
     kDisk},
    {"TWIN_MIGRATION_INSUFFICIENT_SPACE", "The disk that holds Norvi's folder is too full for the move",
     "make room on that disk, then start Norvi again"},
    {"TWIN_MIGRATION_READ_FAILED", "Norvi could not read the Free edition's folders to move your data from them",
     "make the Free edition's folders (and everything in them) readable by you, then start Norvi again"},
    {"TWIN_MIGRATION_", "Norvi could not carry on the move of your data from the Free edition", kAgain},
    {"TWIN_NATIVE_INITIALIZATION_LOCK_UNREADABLE",
     "Norvi could not open a lock file of the hub client, in its data folder or the Free edition's: the system "
     "refused it for now",
     kAgain},
    {"TWIN_NATIVE_",
     "The hub client's lock files changed while Norvi was moving your data from the Free edition",
     "close the Free edition and any other Norvi, then start Norvi again"},
    {"TWIN_DESTINATION_OWNER_UNREADABLE",
     "Norvi could not read the file of its identity on this computer, in its data folder: the system refused it for now",
     kAgain},
    {"TWIN_SOURCE_OWNER_UNREADABLE",
     "Norvi could not read the Free edition's identity record: the system refused it for now", kAgain},
    {"TWIN_DESTINATION_OWNER_",
     "Norvi's identity on this computer changed or cannot be used while Norvi was moving your data from the Free "
     "edition",
     kAgain},
    {"TWIN_SOURCE_OWNER_",
     "The Free edition's identity record changed or cannot be used while Norvi was moving your data from it",
     "close the Free edition, then start Norvi again"},
    {"TWIN_RECORDS_", "Norvi could not check the folder of your saved conversations for the move from the Free edition",
     kAgain},
    {"TWIN_TYPED_", "Norvi could not check what the move from the Free edition carried", kAgain},
    // The key of the Tarve this computer is paired with, pinned in the folder shared with the Free edition.
    {"TWIN_LOCAL_TARVE_REQUIRED", "This computer is paired with a Tarve that is not on this computer",
     "pair again with the Tarve on this computer (http://127.0.0.1:7433), then start Norvi again"},
    {"TWIN_TARVE_IDENTITY_REQUIRED", "The Tarve this computer is paired with is recorded without a valid identity",
     "pair again with your Tarve, then start Norvi again"},
    {"TWIN_SHARED_AUTHORITY_MISMATCH",
     "The Tarve this computer is paired with is not the one whose key the Free edition pinned on this computer",
     "pair again with the Tarve you used before; if you moved to another Tarve on purpose, ask someone who can help "
     "you to remove the old pin, and give them this line"},
    {"TWIN_AUTHORITY_", "Norvi could not check or keep the key of the Tarve this computer is paired with", kAgain},
    // The hub port's configuration folder.
    {"MAC_TARVE_CONFIG_PATH_REFUSED",
     "Norvi cannot tell where its Tarve connection settings are: their folder is not an absolute path",
     "set XDG_CONFIG_HOME to an absolute path, or unset it, and HOME to your home folder, then start Norvi again"},
    // Threads and the window.
    {"THREAD_START", "Norvi could not start one of its threads",
     "close programs you do not need, then start Norvi again"},
    {"WINDOW", "Norvi could not open its window", kAgain},
    {"SHELL_INIT", "Norvi could not open its window: there is no display to show it on",
     "start Norvi from your desktop session (where DISPLAY or WAYLAND_DISPLAY is set)"},
};

// Any other code.
constexpr StopWords kUnknownStop = {"", "Norvi stopped at a step of its start-up", kAgain};

const StopWords& words_for(std::string_view code) {
  for (const StopWords& row : kStops) {
    if (row.code == code) return row;
  }
  const StopWords* best = nullptr;
  for (const StopWords& row : kStops) {
    if (row.code.back() == '_' && code.substr(0, row.code.size()) == row.code &&
        (best == nullptr || row.code.size() > best->code.size())) {
      best = &row;
    }
  }
  return best != nullptr ? *best : kUnknownStop;
}

// The code, with a step's own detail where it has one: the hub client's text ("LOCAL: ..."), a shell's sentence.
std::string detail_of(const norvi::Status& failure) {
  if (failure.message().empty()) return failure.code();
  if (failure.code() == "TARVE") return failure.message();
  return failure.code() + ": " + failure.message();
}

// A stop that names the variable a path came from: which one, and what to set.
std::string variable_words(const std::string& variable) {
  std::string todo = "set " + variable + " to an absolute path without \"..\"";
  if (variable.rfind("XDG_", 0) == 0) todo += ", or unset it";
  return todo + ", then start Norvi again";
}

}  // namespace

std::string startup_failure_text(const norvi::Status& failure) {
  const StopWords& words = words_for(failure.code());
  std::string what = words.what;
  std::string todo = words.todo;
  if (const auto& entry = failure.entry(); entry && entry->kind == twin_local::kEntryVariable) {
    what = "Norvi cannot tell where to keep its files: " + entry->path +
           " is not an absolute path without \"..\"";
    todo = variable_words(entry->path);
  }
  const std::string head = what + " (" + detail_of(failure) + ")";
  if (!failure.about()) return head + ". To mend it: " + todo;
  if (std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_path(*failure.about())) {
    return head + ": " + norvi::fs::told_mend(*mend);
  }
  return head + ": " + norvi::text::shell_word(failure.about()->path) + ". To mend it: " + todo;
}

}  // namespace velko_norvi
