// What standard error tells of a start that stopped: in words, what is wrong and what to do, for every code a step
// of start-up can stop with. The code (and a step's own detail) follows the words in brackets, for whoever helps.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "migration/own_links_set_aside.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "platform/told_words.hpp"
#include "src/main.hpp"
#include "twin_local/twin_local.hpp"

namespace velko_norvi {

namespace {

// The words of a stop: what is wrong, and what to do where the refused path (if any) shows nothing to mend. Every code
// a step of start-up stops with has a row of its own; a row whose code ends in "_" is the words of any other code it
// begins (one that a later step makes and no row names yet), and an exact row comes before it.
struct StopWords {
  std::string_view code;
  const char* what;
  const char* todo;
};

// For stops whose words leave the user nothing particular to mend. "This line" is right only
// because startup_failure_text puts the words, the code and the path into a single line, so
// whoever helps gets all three from it.
constexpr const char* kAgain =
    "start Norvi again; if it stops the same way, ask someone who can help you with your computer, and give them "
    "this line";
// "It" leans on the row's own words, which have to name a folder or a file of Norvi's for this
// advice to make sense.
constexpr const char* kDisk =
    "the disk that holds it may be full or failing: make room on it, or copy what you keep there to a safe place, "
    "then start Norvi again";
// Mode 0700 lets the owner read, write and enter and gives the group and others nothing. "It" is
// the folder the row's words begin with, so the advice suits only a stop about one folder.
constexpr const char* kPrivate = "make it a folder of yours alone (mode 0700), then start Norvi again";
constexpr const char* kReinstall = "install Norvi again (./scripts/build builds it whole), then start it again";
// What several codes of one step share.
constexpr const char* kMoveStopped = "Norvi could not carry on the move of your data from the Free edition";
// Shared by the exact rows and the family row of TWIN_DESTINATION_OWNER_. The UNREADABLE code has
// words of its own, since there the system refused a read and nothing says the identity changed.
constexpr const char* kOwnIdentity =
    "Norvi's identity on this computer changed or cannot be used while Norvi was moving your data from the Free "
    "edition";
// The counterpart of kOwnIdentity for the edition the data comes from. Its rows advise kCloseFree
// instead of kAgain, because a running Free edition can go on writing the record while the move
// reads it.
constexpr const char* kFreeIdentity =
    "The Free edition's identity record changed or cannot be used while Norvi was moving your data from it";
// For stops where the Free edition's files or identity record changed during the move. A plain
// restart could meet the same change again while that program still runs.
constexpr const char* kCloseFree = "close the Free edition, then start Norvi again";
// One text for the whole TWIN_RECORDS_ family: the user can do the same about each of them, and
// the code in brackets is what tells them apart.
constexpr const char* kRecords =
    "Norvi could not check the folder of your saved conversations for the move from the Free edition";
// Used by each TWIN_TYPED_ row but TWIN_TYPED_COMPLETION_BINDING_CHANGED, which has its own words
// because it names a file, device.json, that the user can put back from a backup.
constexpr const char* kTyped = "Norvi could not check what the move from the Free edition carried";
// For the TWIN_AUTHORITY_ family. TWIN_SHARED_AUTHORITY_MISMATCH does not begin with that prefix,
// so it would not fall back to these words if its own row were taken out.
constexpr const char* kPin = "Norvi could not check or keep the key of the Tarve this computer is paired with";

// The groups below are for the reader: words_for searches the whole table for an exact code before
// it tries a family, so a row's place does not decide the match unless the same code stands twice,
// when the first one wins. A row's code needs at least one character, because the family search
// calls back() on it. Exact rows that repeat their family's words still matter to
// startup_stop_row, which would otherwise give the family's code.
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
     "set the link aside (add .aside to its name); if what it led to is Norvi's own folder, moved there by you, move "
     "it back in its place yourself; then start Norvi again"},
    {"TWIN_DIRECTORY_CREATE_FAILED", "Norvi could not make a folder of its own", kDisk},
    {"TWIN_DIRECTORY_REQUIRED", "Something other than a folder stands where a folder of Norvi's own belongs",
     "move it out of that place, then start Norvi again"},
    {"TWIN_PRIVATE_DIRECTORY_REQUIRED", "A folder of Norvi's own is open to others or belongs to another user",
     kPrivate},
    {"RESOURCE_DIR", "Norvi could not find its own files beside its program", kReinstall},
    // The program's own libraries and its page, made ready before anything else.
    {"CRYPTO_UNAVAILABLE", "Norvi could not start its cryptography library (libsodium)", kReinstall},
    {"HTTP_UNAVAILABLE", "Norvi could not start its web client library (libcurl)", kReinstall},
    {"CONTEXT_FAULT", "Norvi could not build its own page and settings: a fault in the program",
     "install Norvi again (./scripts/build builds it whole), then start it again; if it stops the same way, ask "
     "someone who can help you with your computer, and give them these lines"},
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
     "Norvi's record of the move from the Free edition is not the file, yours alone, that it must be", kAgain},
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
    {"TWIN_MIGRATION_SOURCE_CHANGED", "The Free edition's files changed while Norvi was moving them", kCloseFree},
    {"TWIN_MIGRATION_PATH", kMoveStopped, kAgain},
    {"TWIN_MIGRATION_RECEIPT", kMoveStopped, kAgain},
    {"TWIN_MIGRATION_DESTINATION_TAKEN",
     "Something Norvi did not make stands where Norvi keeps a file or folder of its own, and keeps your data from "
     "moving from the Free edition",
     "move it aside (add .aside to its name), then start Norvi again"},
    {"TWIN_MIGRATION_DESTINATION_STRAY",
     "Something Norvi did not put there lies in Norvi's data folder, so Norvi cannot tell whether you already use it; "
     "your data from the Free edition waits until it is gone",
     "if it is yours, move it out of Norvi's data folder into a folder of yours, then start Norvi again"},
    {"TWIN_MIGRATION_DESTINATION_UNREADABLE",
     "A folder of Norvi's own cannot be looked into, so Norvi cannot tell whether you already use it; your data from "
     "the Free edition waits until it can",
     kPrivate},
    {"TWIN_OWN_FOLDER_LINK_SET_ASIDE",
     "A folder of Norvi's own was reached through a symbolic link that was then set aside, and what the link leads to "
     "holds Norvi's own, so Norvi does not start afresh in its place",
     kAgain},
    {"TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED", kMoveStopped, kAgain},
    {"TWIN_MIGRATION_UNSAFE", kMoveStopped, kAgain},
    {"TWIN_MIGRATION_", kMoveStopped, kAgain},
    // The hub client's lock files, which Norvi keeps empty.
    {"TWIN_NATIVE_INITIALIZATION_LOCK_UNREADABLE",
     "Norvi could not open a lock file of the hub client, in its data folder or the Free edition's: the system "
     "refused it for now",
     kAgain},
    {"TWIN_NATIVE_INITIALIZATION_LOCK_UNSAFE",
     "A lock file of the hub client, in Norvi's data folder, is not the empty file, yours alone, that it must be",
     kAgain},
    {"TWIN_NATIVE_INITIALIZATION_LOCK_CHANGED",
     "The hub client's lock files changed while Norvi was moving your data from the Free edition",
     "close the Free edition and any other Norvi, then start Norvi again"},
    {"TWIN_NATIVE_",
     "The hub client's lock files changed while Norvi was moving your data from the Free edition",
     "close the Free edition and any other Norvi, then start Norvi again"},
    // The identity records of both editions.
    {"TWIN_DESTINATION_OWNER_UNREADABLE",
     "Norvi could not read the file of its identity on this computer, in its data folder: the system refused it for now",
     kAgain},
    {"TWIN_DESTINATION_OWNER_CHANGED", kOwnIdentity, kAgain},
    {"TWIN_DESTINATION_OWNER_INVALID", kOwnIdentity, kAgain},
    {"TWIN_DESTINATION_OWNER_MISMATCH", kOwnIdentity, kAgain},
    {"TWIN_DESTINATION_OWNER_MISSING", kOwnIdentity, kAgain},
    {"TWIN_DESTINATION_OWNER_UNSAFE", kOwnIdentity, kAgain},
    {"TWIN_DESTINATION_OWNER_", kOwnIdentity, kAgain},
    {"TWIN_SOURCE_OWNER_UNREADABLE",
     "Norvi could not read the Free edition's identity record: the system refused it for now", kAgain},
    {"TWIN_SOURCE_OWNER_CHANGED", kFreeIdentity, kCloseFree},
    {"TWIN_SOURCE_OWNER_INVALID", kFreeIdentity, kCloseFree},
    {"TWIN_SOURCE_OWNER_UNSAFE", kFreeIdentity, kCloseFree},
    {"TWIN_SOURCE_OWNER_", kFreeIdentity, kCloseFree},
    // The folder of the saved conversations, bound for the move.
    {"TWIN_RECORDS_ABSENCE_CHANGED", kRecords, kAgain},
    {"TWIN_RECORDS_CHANNEL_PATH_INVALID", kRecords, kAgain},
    {"TWIN_RECORDS_DESTINATION_CREATE_FAILED", kRecords, kAgain},
    {"TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED", kRecords, kAgain},
    {"TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS", kRecords, kAgain},
    {"TWIN_RECORDS_PARENT_UNSAFE", kRecords, kAgain},
    {"TWIN_RECORDS_ROOT_BINDING_INVALID", kRecords, kAgain},
    {"TWIN_RECORDS_ROOT_CHANGED", kRecords, kAgain},
    {"TWIN_RECORDS_ROOT_UNSAFE", kRecords, kAgain},
    {"TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED", kRecords, kAgain},
    {"TWIN_RECORDS_", kRecords, kAgain},
    // What the move carried, and the records component that carries the saved conversations.
    {"TWIN_TYPED_CHANNEL_PATH_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_CHANNEL_ROOT_CHANGED", kTyped, kAgain},
    {"TWIN_TYPED_COMPLETION_BINDING_CHANGED",
     "Norvi's identity record on this computer, device.json in its data folder, names another device than the one "
     "your data from the Free edition was moved to",
     "put back the device.json that Norvi's data folder held when the move finished (from a backup of that folder), "
     "then start Norvi again; if you have none, ask someone who can help you with your computer, and give them this "
     "line"},
    {"TWIN_TYPED_COMPLETION_BINDING_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT", kTyped, kAgain},
    {"TWIN_TYPED_COMPLETION_RESULTS_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_COMPONENT_REFUSED", kTyped, kAgain},
    {"TWIN_TYPED_JOB_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_MAIL_JOB_CHANGED", kTyped, kAgain},
    {"TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED", kTyped, kAgain},
    {"TWIN_TYPED_MAIL_METADATA_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED", kTyped, kAgain},
    {"TWIN_TYPED_METADATA_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_METADATA_LIMIT", kTyped, kAgain},
    {"TWIN_TYPED_PROCESS_FAILED", kTyped, kAgain},
    {"TWIN_TYPED_PYTHON_CUSTODY_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_PYTHON_UNAVAILABLE", kTyped, kAgain},
    {"TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_BYTES_CHANGED", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_CUSTODY_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_EXTRA_ENTRY", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_MANIFEST_INVALID", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_ROOT_CHANGED", kTyped, kAgain},
    {"TWIN_TYPED_RESOURCE_UNAVAILABLE", kTyped, kAgain},
    {"TWIN_TYPED_TIMEOUT", kTyped, kAgain},
    {"TWIN_TYPED_", kTyped, kAgain},
    // The key of the Tarve this computer is paired with, pinned in the folder shared with the Free edition.
    {"TWIN_LOCAL_TARVE_REQUIRED", "This computer is paired with a Tarve that is not on this computer",
     "pair again with the Tarve on this computer (http://127.0.0.1:7433), then start Norvi again"},
    {"TWIN_TARVE_IDENTITY_REQUIRED", "The Tarve this computer is paired with is recorded without a valid identity",
     "pair again with your Tarve, then start Norvi again"},
    {"TWIN_SHARED_AUTHORITY_MISMATCH",
     "The Tarve this computer is paired with is not the one whose key the Free edition pinned on this computer",
     "pair again with the Tarve you used before; if you moved to another Tarve on purpose, ask someone who can help "
     "you to remove the old pin, and give them this line"},
    {"TWIN_AUTHORITY_LOCK_FAILED", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_CHANGED", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_CREATE_FAILED", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_ENCODING_FAILED", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_INVALID", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_SAVE_FAILED", kPin, kAgain},
    {"TWIN_AUTHORITY_PIN_UNSAFE", kPin, kAgain},
    {"TWIN_AUTHORITY_", kPin, kAgain},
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

// Finds the row in two passes, exact codes first and families second, and falls back to
// kUnknownStop, so it has an answer for whatever code comes in. The reference is to a constant of
// static storage and stays valid after the call, whatever becomes of `code`.
const StopWords& words_for(std::string_view code) {
  for (const StopWords& row : kStops) {
    if (row.code == code) return row;
  }
  // Reached only when no row has this very code. For example "TWIN_RECORDS_NEW" has no exact row
  // and ends at "TWIN_RECORDS_", while "TWIN_RECORDS_ROOT_CHANGED" has already returned above.
  const StopWords* best = nullptr;
  for (const StopWords& row : kStops) {
    // The "_" test keeps whole codes from acting as prefixes: "WINDOW_LOST" does not get the words
    // of "WINDOW". substr cuts at the end of a shorter code instead of failing, so "TWIN" against
    // the 13 characters of "TWIN_RECORDS_" simply compares unequal. Of several families that fit,
    // the longest wins; the present ones do not begin one another, so this counts once a narrower
    // family is added.
    if (row.code.back() == '_' && code.substr(0, row.code.size()) == row.code &&
        (best == nullptr || row.code.size() > best->code.size())) {
      best = &row;
    }
  }
  return best != nullptr ? *best : kUnknownStop;
}

// The code, with a step's own detail where it has one: the hub client's text ("LOCAL: ..."), a shell's sentence.
std::string detail_of(const norvi::Status& failure) {
  // A step that gave no detail leaves just its code in the brackets, with no colon hanging after
  // it.
  if (failure.message().empty()) return failure.code();
  // The hub client's text already begins with a code of its own, so "TARVE" is not put in front of
  // it. With an empty message the line above has returned "TARVE" itself.
  if (failure.code() == "TARVE") return failure.message();
  // For example code "WINDOW" with the message "no display" gives "WINDOW: no display".
  return failure.code() + ": " + failure.message();
}

// A stop that names the variable a path came from: which one, and what to set.
std::string variable_words(const std::string& variable) {
  // `variable` is the bare name without a "$", for it is printed as it stands and its beginning is
  // tested below.
  std::string todo = "set " + variable + " to an absolute path without \"..\"";
  // rfind with position 0 matches at the very start only, so it works as a "begins with" test. The
  // XDG variables are optional and have defaults under HOME, so unsetting one is a remedy; HOME
  // has no such default, and for it the advice is only to set it.
  if (variable.rfind("XDG_", 0) == 0) todo += ", or unset it";
  return todo + ", then start Norvi again";
}

}  // namespace

// Tells which row a code lands on. A result equal to `code` means it has a row of its own;
// "TWIN_RECORDS_NEW" gives "TWIN_RECORDS_", and a code that no row fits gives the code of
// kUnknownStop. The view points at the table's literal and not at the argument, so it may outlive
// it.
std::string_view startup_stop_row(std::string_view code) { return words_for(code).code; }

std::string startup_failure_text(const norvi::Status& failure) {
  // A stop line is English, its command's own words with it.
  const norvi::text::ToldIn told("en");
  const StopWords& words = words_for(failure.code());
  // Copies, because a stop that names a variable replaces both texts below while the table stays
  // constant.
  std::string what = words.what;
  std::string todo = words.todo;
  // For this kind of entry the `path` field holds the name of an environment variable and not a
  // path. It overrules the row whatever the code is, since naming the variable helps more than the
  // row's general words. It does not return, so the code in brackets and the choice of endings
  // below still apply.
  if (const auto& entry = failure.entry(); entry && entry->kind == twin_local::kEntryVariable) {
    what = "Norvi cannot tell where to keep its files: " + entry->path +
           " is not an absolute path without \"..\"";
    todo = variable_words(entry->path);
  }
  // Made after the variable's words have had their chance to replace `what`; each ending below
  // starts from it.
  const std::string head = what + " (" + detail_of(failure) + ")";
  if (const auto& entry = failure.entry(); entry && entry->kind == twin_local::kEntryLinkSetAside) {
    // The inner `words` hides the table's row and carries a finding and a remedy of its own. When
    // there are none for this path, control falls through to the endings below, which use the
    // row's remedy.
    if (std::optional<twin_local::LinkSetAsideWords> words = twin_local::link_set_aside_words(entry->path)) {
      return head + ": " + words->finding + ". To mend it: " + words->todo;
    }
  }
  // This test guards the dereferences of about() below, so it has to stay ahead of them.
  if (!failure.about()) return head + ". To mend it: " + todo;
  if (std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_path(*failure.about())) {
    return head + ": " + norvi::fs::told_mend(*mend);
  }
  // Nothing to mend was found, yet the path is still named: remedies such as "move it out of that
  // place" need it to say what "it" is.
  return head + ": " + norvi::text::shell_word(norvi::fs::plain_path(failure.about()->path)) + ". To mend it: " + todo;
}

// Ends the process with status 1 and does not return, so a caller needs no path for going on.
// std::exit runs the destructors of static objects but not those of locals in the calling
// functions; whatever such a local must release has to be released before the call.
void stop_start(const norvi::Status& failure) {
  // The text goes in as an argument of "%s" and not as the format, so a "%" in a path or a message
  // is printed as it is.
  std::fprintf(stderr, "%s: %s\n", kFailedToStart, startup_failure_text(failure).c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace velko_norvi
