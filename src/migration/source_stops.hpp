// Stops of the move that the free installation's own state caused: a free data folder that cannot be walked
// safely (unreadable, not private, or itself a link) or that holds an entry the move may not read (a link, a
// device, a folder that cannot be opened). Such a stop names what was wrong with the free side, and the entry's
// name relative to the free data folder when one is to blame. It is never final: once the free side can be walked
// safely the next start moves the data, so the owner who fixes the free folder never loses the move. The same
// holds for free data that only a typed import could carry (a folder of the owner's, an extra entry in a store's
// folder): it is named while it is there, and once it is gone the move goes on. The free side is only looked at
// (no link followed, nothing opened but folders), never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migration/named_list.hpp"
#include "platform/json.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_scan.hpp"

namespace twin_local {

inline constexpr const char* kSourceChannelLink = "SOURCE_CHANNEL_LINK";
inline constexpr const char* kSourceChannelUnreadable = "SOURCE_CHANNEL_UNREADABLE";
inline constexpr const char* kSourceEntryLink = "SOURCE_ENTRY_LINK";
inline constexpr const char* kSourceEntryUnreadable = "SOURCE_ENTRY_UNREADABLE";
// The receipt member that names the entry of a stop, relative to the free folder it lies in.
inline constexpr const char* kRecoveryEntry = "recovery_entry";
// The receipt member that tells more of a stop than its reason: "folder", the free folder the entry lies in
// ("data" or "state"); "kind", what is wrong with the entry when the reason alone does not say; and for a disk
// too full, "space_needed" and "space_free" (bytes) and "space_folder", the lite data folder on that disk.
inline constexpr const char* kRecoveryDetail = "recovery_detail";
// Members of the detail for entries told together: "entries", their names in name order (a bounded list,
// named_list.hpp), "entries_total", how many there are; for a folder of more entries than the move reads, "count",
// how many it holds, and "leftovers", how many of them are its store's own leftovers.
inline constexpr const char* kDetailEntries = "entries";
inline constexpr const char* kDetailEntriesTotal = "entries_total";
inline constexpr const char* kDetailCount = "count";
inline constexpr const char* kDetailLeftovers = "leftovers";
// Members of the detail for a file or folder of Norvi's own: "own_command", the command that mends it, and
// "own_admin" (true) where it is the administrator's; and for a link that leads nowhere, "target", where it leads.
inline constexpr const char* kDetailOwnCommand = "own_command";
inline constexpr const char* kDetailOwnAdmin = "own_admin";
inline constexpr const char* kDetailTarget = "target";
// The member of the detail that tells what differs for a move whose typed binding names another identity now.
inline constexpr const char* kDetailChange = "change";
// The code of a mail store's folder of more entries than the move reads.
inline constexpr const char* kSourceEntryLimit = "MAIL_TRANSFER_SOURCE_ENTRY_LIMIT";

// The free folders an entry lies in.
inline constexpr const char* kFreeDataFolder = "data";
inline constexpr const char* kFreeStateFolder = "state";
// Norvi's own data folder, for a file of its own the move could not use (the mail spool it reads back).
inline constexpr const char* kLiteDataFolder = "lite";

// What is wrong with an entry, where its reason is shared by several faults: the copy's kinds
// (twin_local_copy.hpp), and for the free data folder's owner record two of its own: not there while what is bound
// to its owner waits to move, and a record of another owner than the one its stores were written for.
inline constexpr const char* kEntryMissing = "missing";
inline constexpr const char* kEntryOtherRecord = "other_record";

struct SourceStop {
  std::string reason{};  // one of the four codes above, or the code of the step that stopped
  // Relative to the free folder `folder`; the folder's own absolute path when the folder itself is to blame (see
  // diagnose_free_folder); empty when nothing is named.
  std::string entry{};
  std::string kind{};    // one of the kEntry kinds, or empty
  std::string folder = kFreeDataFolder;
  // An entry of another user that only the administrator can give back: its owner's name, and the command
  // (name_other_owner).
  std::string owner{};
  std::string command{};
  // The entries told together with `entry`, each relative to `folder` like it: every stray of the folder `entry`
  // lies in where more than one is there (`entry` among them), or the strays of a folder that holds more entries
  // than the move reads (kEntryOverFull, `entry` that folder). `strays_total` counts them all, also where fewer
  // are named.
  std::vector<std::string> strays{};
  std::uint64_t strays_total = 0;
  // A folder of more entries than the move reads: how many it holds, and how many of them are its store's own
  // leftovers of writes cut short, which hold no mail.
  std::optional<std::uint64_t> count{};
  std::uint64_t leftovers = 0;
  // What is still wrong with the entry once the command has given it back: kEntryFolder for a folder the move
  // cannot carry (to be moved out as well), empty when the command alone ends the stop. Where what the move cannot
  // carry lies inside the folder given back, `then_entry` names it (relative to `folder`, like `entry`), and `then`
  // says what it is (kEntryFolder, or kEntryUnknown for a file): that, not the folder given back, is moved out.
  std::string then{};
  std::string then_entry{};
  // A file or folder of Norvi's own (kLiteDataFolder) that is not as Norvi keeps it: the command that mends it,
  // the administrator's with `own_admin`; empty where no command does.
  std::string own_command{};
  bool own_admin = false;
  // A link named by the stop that leads nowhere: the whole path it leads to, where nothing is. Empty otherwise.
  std::string target{};
  // For a move whose typed binding names another identity now: what differs (a word of binding_change,
  // typed_upgrade_binding.hpp), kept in the detail as "change" whether or not an entry is named.
  std::string change{};
};

// What is wrong with a folder of the free mail stores that holds more entries than the move reads in one folder
// (SourceStop::count against kFolderEntryLimit).
inline constexpr const char* kEntryOverFull = "over_full";
inline constexpr std::uint64_t kFolderEntryLimit = 4096;

// The room a disk lacked: Norvi's folder on that disk (its data folder, or its state folder where that lies on a
// disk of its own), what the rest of the move needs there and what was free, each where it could be counted, and
// whether the refusal was the owner's disk quota there rather than a full disk (the disk's free room is then not
// told: it says nothing of the quota).
struct SpaceShortfall {
  std::optional<std::uint64_t> needed;
  std::optional<std::uint64_t> free;
  std::string folder;
  bool state_folder = false;
  bool quota = false;
};

// Records `stop` as the receipt's reason with its entry and detail, replacing any earlier ones, and adds it to the
// failures the run met (kRecoveryMet).
void set_recovery_reason(norvi::Json& receipt, const SourceStop& stop);
// The same for a disk too full.
void set_recovery_reason(norvi::Json& receipt, const std::string& reason, const SpaceShortfall& space);
// Forgets the receipt's reason, entry and detail (not the failures the run met).
void clear_recovery_reason(norvi::Json& receipt);

// The receipt member that lists every failure a run met, each as [reason, entry, folder] the way the receipt
// records them ("" for none): a run takes the list its predecessor left (take_failures_met) before it meets any,
// so that a failure that comes back at the next start is known as one, whichever failure was told.
inline constexpr const char* kRecoveryMet = "recovery_met";
// How many of them the receipt keeps, the latest (the failure told among them).
inline constexpr std::size_t kFailuresKept = 16;
// The list the last run left, taken out of the receipt (an array, empty when there is none or it is not one).
norvi::Json take_failures_met(norvi::Json& receipt);
// Whether the failure the receipt tells (its reason, entry and folder) is one of `met`.
bool failure_met(const norvi::Json& receipt, const norvi::Json& met);

// What is wrong with one of the two free folders itself, at `path` (`folder`: kFreeDataFolder or
// kFreeStateFolder), named by that path: a link (kEntryLink), something other than a folder in its place
// (kEntryUnknown for a file, kEntrySpecial), a folder of another user (kEntryOtherOwner), or one its owner cannot
// list and enter, or that does not open (kEntryUnreadable; the data folder must be exactly 0700, as the mail move
// opens it; one shut by its mode is told with the owner's chmod 700 of it, `command`). The reason is
// SOURCE_CHANNEL_LINK or SOURCE_CHANNEL_UNREADABLE for the data folder, SOURCE_ENTRY_LINK or SOURCE_ENTRY_UNREADABLE
// for the state folder. nullopt when the folder is missing or none of
// these is wrong with it. Nothing is opened but the folder.
std::optional<SourceStop> diagnose_free_folder(const std::string& path, const char* folder);

// What is wrong with the free data folder at `free_root`: the folder itself (diagnose_free_folder), or the first
// entry (in name order, depth first) that is neither a plain file nor a folder that opens (kind kEntrySpecial for a
// socket, FIFO or device; kEntryFailing for one its owner may open that the system failed to examine, open or
// list, and for the data folder itself, by its path, where its listing failed). A folder with nothing wrong found
// answers SOURCE_CHANNEL_UNREADABLE without an entry.
SourceStop diagnose_source(const std::string& free_root);

// What stands where the free data folder's owner record ("device.json") belongs and keeps it from proving its
// owner, named as the entry it is: a link (SOURCE_ENTRY_LINK; of kind kEntryLink where it leads to something other
// than a file, which is no owner record to put in its place), another user's file, a file with a second name, one
// that is not exactly 0600, a socket, FIFO or device, a folder, a file larger than an owner record, or a private file
// of the owner's whose bytes hold no owner record (kEntryDamaged). Each is mended by its owner (the record put back,
// given back, or made theirs alone), so none is final. nullopt when nothing is there, or when the record is there as
// it must be and reads as one.
std::optional<SourceStop> diagnose_owner_record(const std::string& free_root);

// A receipt that an earlier version stopped for good for the free data folder's owner record (TWIN_SOURCE_OWNER_*,
// TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED): such a stop is one the owner ends by putting the record back, so the run
// goes on from it.
bool has_owner_record_stop(const norvi::Json& receipt);

// Where the stop names a stray of a Gmail store's folder in the free data folder `free_root` (an entry that is none
// of the store's files nor one of its leftovers), every stray of that folder, so that the owner moves them out
// together. A stop naming anything else is left as it is.
void name_strays_together(SourceStop& stop, const std::string& free_root);

// A folder or file of another user (the free edition's owner record, a settings or mail file), named by `stop` in
// the free data folder `free_root` or the free state folder `free_state`: the owner can neither make it theirs nor
// move it out without losing what it holds, so only the administrator can give it back. The stop is told with kind
// kEntryOtherOwner, its owner by name (or number) and the command that gives it back to this user
// (fs::give_back_command), everything below it included, readable and writable by them alone as the move takes it
// (folders 0700, files 0600), so that the command ends every stop its owner or modes would still cause. A file the
// move cannot carry whoever owns it is left to be moved out, as the owner can. An entry the system failed to read
// (kEntryFailing) that the system refuses the owner now, though it is theirs and open to them, is told as
// kEntryRefused. A folder the move cannot
// carry whoever owns it (what `stop` was before: a typed import's, or a folder where a mail store keeps a file)
// is told as still to be moved out then (`then`). An entry inside a folder of another user is named by the
// outermost such folder on its way, which its owner could neither write nor move it out of; where that entry is one
// the move cannot carry whoever owns it, it is told as still to be moved out then (`then_entry`), the folder given
// back staying where it is. The command is root's, to be run as it is in a root shell, and only for what stands in a
// folder of the owner's own: a folder of another user's, with a Free edition of theirs in it, is never given to this
// user (no command). A stop naming anything else is left as it is.
void name_other_owner(SourceStop& stop, const std::string& free_root, const std::string& free_state);

// What keeps the free mail stores from being read, for a mail job that failed: the free data folder itself, or
// the first of the stores' folders and files, in the order the move reads them ("state" with its draft store and
// lock, "gmail", its "transmit-native-drafts" and "outgoing-v1" with every entry of each), that is a link
// (SOURCE_ENTRY_LINK), or that cannot be examined or opened, is not of its kind, or is not the owner's alone
// (folders exactly 0700, files exactly 0600 with one link: SOURCE_ENTRY_UNREADABLE with what is wrong with it:
// kEntryUnreadable, kEntryOtherOwner, kEntryHardLink, kEntryFolder where a file belongs, kEntryUnknown for a file
// where a folder belongs, kEntrySpecial for a socket, FIFO or device). A Gmail store's folder of more entries than
// the move reads is named itself (MAIL_TRANSFER_SOURCE_ENTRY_LIMIT, kEntryOverFull) with how many it holds, its
// strays and its own leftovers. nullopt when none is.
std::optional<SourceStop> diagnose_mail_sources(const std::string& free_root);

// The file or folder of Norvi's own data folder `data_root` that the failure `failed` is about (its
// `Status::about`), named relative to that folder (kLiteDataFolder) with the failure's code; nullopt when the
// failure is about nothing there. Where a command mends what the failure is about (or a link on its way), the stop
// names that and carries the command; a link that leads nowhere, where it leads.
std::optional<SourceStop> own_file_stop(const norvi::Status& failed, const std::string& data_root);

// The first of the folders of its own that the mail move writes in Norvi's data folder `data_root` (the recovered
// mail, the move's work folder) that is not as Norvi keeps it, named relative to that folder (kLiteDataFolder) with
// `code`: a link, something other than a folder, a folder of another user's or open to others, or a recovered mail
// folder that holds what is no recovered mail of Norvi's. Told with the command that mends it (moving aside, as it
// is, whatever is not Norvi's), or where a link leads nowhere, with where it leads. nullopt when none is.
std::optional<SourceStop> own_folder_stop(const std::string& data_root, const std::string& code);

// Where `stop` names one of the two free folders itself, or the free data folder's owner record, as a link that
// leads nowhere: where it leads (`target`), so that the owner brings it back.
void name_link_target(SourceStop& stop, const std::string& free_root, const std::string& free_state);

bool is_source_stop_reason(std::string_view reason);
// A receipt whose "recovery_reason" is one of the source stops.
bool has_source_stop(const norvi::Json& receipt);

// The stop for free data that only a typed import could carry (twin_local_scan.hpp): an entry the plain copy
// cannot take, named while it is there. Like the source stops it is never final.
inline constexpr const char* kTypedStoreImportRequired = "TYPED_STORE_IMPORT_REQUIRED";
// The stop for the free entry that the scan of the free folders named in `cause`: for a yes, the typed import's;
// for a code, the entry's that could not be examined or followed (SOURCE_ENTRY_LINK, SOURCE_ENTRY_UNREADABLE).
SourceStop scan_stop(const ScanCause& cause, bool needs_import);
// A receipt whose "recovery_reason" is kTypedStoreImportRequired.
bool has_import_stop(const norvi::Json& receipt);
// The stop of a move that found the Free edition's data folder gone before it finished.
inline constexpr const char* kSourceChannelUnavailable = "SOURCE_CHANNEL_UNAVAILABLE";
// A receipt whose "recovery_reason" is kSourceChannelUnavailable.
bool has_unavailable_stop(const norvi::Json& receipt);

}  // namespace twin_local
