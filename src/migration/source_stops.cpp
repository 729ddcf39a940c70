#include "migration/source_stops.hpp"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/transfer/mail_transfer_sources.hpp"
#include "migration/typed_mail_job.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/registry_io.hpp"
#include "platform/text.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_locks.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;

// Bounds of the look: a mail store's folder of more entries than the move reads is named itself; folders deeper
// than kDepth are not examined further.
constexpr std::size_t kEntriesPerFolder = 4096;
constexpr int kDepth = 32;

// The first entry below the open folder `dir` that the move may not read, its name prefixed with `prefix`.
std::optional<SourceStop> first_bad_entry(int dir, const std::string& prefix, int depth) {
  // Every entry, however many (a folder of many is no fault): the listing the move's own scan makes.
  auto names = fs::list_names(dir, static_cast<std::size_t>(-1));
  // A folder that opened and does not list: the system failed it.
  if (!names) return SourceStop{kSourceEntryUnreadable, prefix, kEntryFailing};
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    auto id = fs::identity_at(dir, name);
    if (!id || !id->has_value()) return SourceStop{kSourceEntryUnreadable, relative, kEntryFailing};
    const fs::FileIdentity& entry = **id;
    if (entry.is_symlink()) return SourceStop{kSourceEntryLink, relative};
    if (entry.is_regular()) continue;
    if (!entry.is_directory()) return SourceStop{kSourceEntryUnreadable, relative, kEntrySpecial};
    if (depth >= kDepth) continue;
    auto sub = fs::open_dir_at(dir, name);
    if (!sub) {
      if (sub.kind() == fs::FsError::kSymlink) return SourceStop{kSourceEntryLink, relative};
      const std::string kind = refused_kind(std::string(), &entry);
      // A folder not open to its owner is named without a kind, as before: what is wrong with it is its mode.
      return kind == kEntryFailing ? SourceStop{kSourceEntryUnreadable, relative, kind}
                                   : SourceStop{kSourceEntryUnreadable, relative};
    }
    if (auto found = first_bad_entry(sub->get(), relative, depth + 1)) return found;
  }
  return std::nullopt;
}

std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// A mail store's folder `name` in the open folder `dir`: nothing to say and the folder opened (or nothing opened
// when it is missing), or what is wrong with it.
struct Folder {
  std::optional<SourceStop> stop;
  std::optional<fs::UniqueFd> fd;
};

// A mail store's folder or file as it must be that the system failed to examine, open or list: its failure.
SourceStop failing(const std::string& relative) { return SourceStop{kSourceEntryUnreadable, relative, kEntryFailing}; }

Folder open_mail_folder(int dir, const std::string& name, const std::string& relative) {
  auto id = fs::identity_at(dir, name);
  if (!id) return {failing(relative), std::nullopt};
  if (!id->has_value()) return {};
  if ((*id)->is_symlink()) return {SourceStop{kSourceEntryLink, relative}, std::nullopt};
  if (std::string fault = private_entry_fault(**id, true); !fault.empty()) {
    return {SourceStop{kSourceEntryUnreadable, relative, fault}, std::nullopt};
  }
  auto opened = fs::open_dir_at(dir, name);
  if (!opened) {
    if (opened.kind() == fs::FsError::kSymlink) return {SourceStop{kSourceEntryLink, relative}, std::nullopt};
    return {failing(relative), std::nullopt};
  }
  return {std::nullopt, std::move(*opened)};
}

// One file of a mail store, when it is there. A folder in its place stays one to move out, whoever owns it.
std::optional<SourceStop> check_mail_file(int dir, const std::string& name, const std::string& relative) {
  auto id = fs::identity_at(dir, name);
  if (!id) return failing(relative);
  if (!id->has_value()) return std::nullopt;
  if ((*id)->is_symlink()) return SourceStop{kSourceEntryLink, relative};
  if (std::string fault = private_entry_fault(**id, false); !fault.empty()) {
    SourceStop stop{kSourceEntryUnreadable, relative, fault};
    if ((*id)->is_directory()) stop.then = kEntryFolder;
    return stop;
  }
  return std::nullopt;
}

// What the folder `dir` of a Gmail store holds besides the store's files (the outgoing journal's with `outgoing`,
// else the native drafts'): every entry counted, the store's own leftovers counted, and the other names (strays) in
// name order, as many as kept. nullopt when the folder does not list.
struct StoreLook {
  std::uint64_t count = 0;
  std::uint64_t leftovers = 0;
  std::vector<std::string> strays;
  std::uint64_t strays_total = 0;
};

std::optional<StoreLook> look_at_store(int dir, bool outgoing) {
  StoreLook look;
  std::set<std::string> kept;
  std::size_t kept_bytes = 0;
  bool (*leftover_form)(std::string_view) =
      outgoing ? mail_transfer::is_outgoing_leftover_name : mail_transfer::is_native_leftover_name;
  fs::FsStatus listed = fs::list_directory(dir, [&](std::string_view name) -> fs::FsStatus {
    if (name == "." || name == "..") return {};
    ++look.count;
    if (mail_transfer::is_store_file_name(outgoing, name)) return {};
    // A leftover of the store's own writes, as the transfer passes it over: the form, a file of the owner's.
    if (leftover_form(name)) {
      auto id = fs::identity_at(dir, std::string(name));
      if (id && id->has_value() && (*id)->is_regular() && (*id)->owner_uid == fs::effective_uid()) {
        ++look.leftovers;
        return {};
      }
    }
    // The first in name order are kept, as many as a receipt names.
    ++look.strays_total;
    if (kept.emplace(name).second) kept_bytes += name.size();
    while (kept_bytes > kNamedBytes) {
      kept_bytes -= std::prev(kept.end())->size();
      kept.erase(std::prev(kept.end()));
    }
    return {};
  });
  if (!listed.ok()) return std::nullopt;
  look.strays.assign(kept.begin(), kept.end());
  return look;
}

// The Gmail stores' folders, relative to the free data folder, and whether each is the outgoing journal's.
constexpr std::pair<const char*, bool> kGmailStores[] = {{"gmail/transmit-native-drafts", false},
                                                         {"gmail/outgoing-v1", true}};

void take_strays(SourceStop& stop, const std::string& relative, StoreLook&& look) {
  stop.strays.clear();
  for (const std::string& name : look.strays) stop.strays.push_back(joined(relative, name));
  stop.strays_total = look.strays_total;
}

// Every entry of a mail store folder, in name order: a folder of more entries than the move reads is named itself.
std::optional<SourceStop> check_mail_entries(int dir, const std::string& relative, bool outgoing) {
  auto names = fs::list_names(dir, kEntriesPerFolder);
  if (!names) {
    if (names.kind() == fs::FsError::kTooLarge) {
      if (auto look = look_at_store(dir, outgoing)) {
        SourceStop stop{kSourceEntryLimit, relative, kEntryOverFull};
        stop.count = look->count;
        stop.leftovers = look->leftovers;
        take_strays(stop, relative, std::move(*look));
        return stop;
      }
    }
    // The folder is as it must be (open_mail_folder found nothing wrong with it) and opened: the system failed its
    // listing.
    return failing(relative);
  }
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (auto stop = check_mail_file(dir, name, joined(relative, name))) return stop;
  }
  return std::nullopt;
}

// The failure the receipt tells, as kRecoveryMet lists it.
norvi::Json told_failure(const norvi::Json& receipt) {
  auto text = [&](const norvi::Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); };
  return norvi::Json::array({text(norvi::member(receipt, "recovery_reason")),
                             text(norvi::member(receipt, kRecoveryEntry)),
                             text(norvi::member(norvi::member(receipt, kRecoveryDetail), "folder"))});
}

// Adds the failure the receipt now tells to those the run met, once, as the latest: the list keeps the last
// kFailuresKept, so that however many a run meets, the receipt stays within what its reader takes.
void note_failure_met(norvi::Json& receipt) {
  norvi::Json& met = receipt[kRecoveryMet];
  if (!met.is_array()) met = norvi::Json::array();
  norvi::Json told = told_failure(receipt);
  auto found = std::find(met.begin(), met.end(), told);
  if (found != met.end()) met.erase(found);
  met.push_back(std::move(told));
  if (met.size() > kFailuresKept) met.erase(met.begin(), met.end() - kFailuresKept);
}

}  // namespace

void set_recovery_reason(norvi::Json& receipt, const SourceStop& stop) {
  clear_recovery_reason(receipt);
  receipt["recovery_reason"] = stop.reason;
  if (stop.entry.empty()) {
    if (!stop.change.empty()) receipt[kRecoveryDetail] = norvi::Json{{kDetailChange, stop.change}};
    note_failure_met(receipt);
    return;
  }
  // The name is escaped so that one that is not UTF-8 is kept in the receipt and shown exactly.
  receipt[kRecoveryEntry] = norvi::text::escaped_name(stop.entry);
  norvi::Json detail{{"folder", stop.folder}};
  if (!stop.kind.empty()) detail["kind"] = stop.kind;
  if (!stop.command.empty()) {
    detail["owner"] = norvi::text::escaped_name(stop.owner);
    detail["command"] = stop.command;
    if (!stop.then.empty()) detail["then"] = stop.then;
    if (!stop.then_entry.empty()) detail["then_entry"] = norvi::text::escaped_name(stop.then_entry);
  }
  if (!stop.strays.empty() || stop.count) {
    // As many names as the receipt keeps, in name order, and how many there are in all.
    std::vector<std::string> shown;
    for (const std::string& name : stop.strays) shown.push_back(norvi::text::escaped_name(name));
    NamedList named;
    add_names(named, shown);
    detail[kDetailEntries] = named.names;
    detail[kDetailEntriesTotal] =
        std::max<std::uint64_t>({stop.strays_total, stop.strays.size(), named.names.size() + named.more});
  }
  if (stop.count) {
    detail[kDetailCount] = *stop.count;
    detail[kDetailLeftovers] = stop.leftovers;
  }
  if (!stop.own_command.empty()) {
    detail[kDetailOwnCommand] = stop.own_command;
    if (stop.own_admin) detail[kDetailOwnAdmin] = true;
  }
  if (!stop.target.empty()) detail[kDetailTarget] = norvi::text::escaped_name(stop.target);
  if (!stop.change.empty()) detail[kDetailChange] = stop.change;
  receipt[kRecoveryDetail] = std::move(detail);
  note_failure_met(receipt);
}

void set_recovery_reason(norvi::Json& receipt, const std::string& reason, const SpaceShortfall& space) {
  clear_recovery_reason(receipt);
  receipt["recovery_reason"] = reason;
  norvi::Json detail{{"space_folder", space.folder},
                     {"space_in", space.state_folder ? kFreeStateFolder : kFreeDataFolder}};
  if (space.needed) detail["space_needed"] = *space.needed;
  if (space.free) detail["space_free"] = *space.free;
  if (space.quota) detail["space_quota"] = true;
  receipt[kRecoveryDetail] = std::move(detail);
  note_failure_met(receipt);
}

norvi::Json take_failures_met(norvi::Json& receipt) {
  if (!receipt.is_object()) return norvi::Json::array();
  norvi::Json met = norvi::member(receipt, kRecoveryMet);
  receipt.erase(kRecoveryMet);
  return met.is_array() ? met : norvi::Json::array();
}

bool failure_met(const norvi::Json& receipt, const norvi::Json& met) {
  if (!met.is_array()) return false;
  const norvi::Json told = told_failure(receipt);
  return std::any_of(met.begin(), met.end(), [&](const norvi::Json& one) { return one == told; });
}

void clear_recovery_reason(norvi::Json& receipt) {
  receipt.erase("recovery_reason");
  receipt.erase(kRecoveryEntry);
  receipt.erase(kRecoveryDetail);
}

std::optional<SourceStop> diagnose_mail_sources(const std::string& free_root) {
  if (auto itself = diagnose_free_folder(free_root, kFreeDataFolder)) return itself;
  auto opened = open_path_chain(free_root);
  if (!opened) return SourceStop{kSourceChannelUnreadable, std::string()};
  const int root = opened->fd.get();

  Folder state = open_mail_folder(root, "state", "state");
  if (state.stop) return state.stop;
  if (state.fd) {
    for (const char* name : {"transmit-drafts-v1.json", ".transmit.lock"}) {
      if (auto stop = check_mail_file(state.fd->get(), name, joined("state", name))) return stop;
    }
  }
  Folder gmail = open_mail_folder(root, "gmail", "gmail");
  if (gmail.stop) return gmail.stop;
  if (!gmail.fd) return std::nullopt;
  for (const auto& [relative, outgoing] : kGmailStores) {
    const std::string name = std::string(relative).substr(std::string_view("gmail/").size());
    Folder store = open_mail_folder(gmail.fd->get(), name, relative);
    if (store.stop) return store.stop;
    if (!store.fd) continue;
    if (auto stop = check_mail_entries(store.fd->get(), relative, outgoing)) return stop;
  }
  return std::nullopt;
}

void name_strays_together(SourceStop& stop, const std::string& free_root) {
  if (stop.folder != kFreeDataFolder || stop.count || stop.entry.empty()) return;
  const std::size_t slash = stop.entry.rfind('/');
  if (slash == std::string::npos) return;
  const std::string relative = stop.entry.substr(0, slash);
  const std::string name = stop.entry.substr(slash + 1);
  for (const auto& [store, outgoing] : kGmailStores) {
    if (relative != store || mail_transfer::is_store_file_name(outgoing, name)) continue;
    auto opened = open_path_chain(join_path(free_root, relative));
    if (!opened) return;
    auto look = look_at_store(opened->fd.get(), outgoing);
    // A store leftover the look passes over is named alone, as the step that met it named it.
    if (!look || look->strays_total < 2 ||
        !std::binary_search(look->strays.begin(), look->strays.end(), name)) {
      return;
    }
    take_strays(stop, relative, std::move(*look));
  }
}

std::optional<SourceStop> diagnose_free_folder(const std::string& path, const char* folder) {
  const bool data = std::string_view(folder) == kFreeDataFolder;
  auto stop = [&](const char* kind) {
    const bool link = std::string_view(kind) == kEntryLink;
    const char* reason = data ? (link ? kSourceChannelLink : kSourceChannelUnreadable)
                              : (link ? kSourceEntryLink : kSourceEntryUnreadable);
    return SourceStop{reason, path, kind, folder};
  };
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return stop(kEntryFailing);
  if (!id->has_value()) return std::nullopt;
  const fs::FileIdentity& found = **id;
  if (found.is_symlink()) return stop(kEntryLink);
  if (!found.is_directory()) return stop(found.is_regular() ? kEntryUnknown : kEntrySpecial);
  if (found.owner_uid != fs::effective_uid()) return stop(kEntryOtherOwner);
  // The owner lists and enters the state folder; the data folder is the owner's alone, as the mail move needs.
  const bool usable = data ? fs::check_private_directory(found, fs::DirRule::kExact0700).ok()
                           : (found.mode & 0500) == 0500;
  if (!usable) {
    // Made the owner's alone by the owner's own chmod of that folder, pinned as every told command is.
    SourceStop shut = stop(kEntryUnreadable);
    shut.command = fs::owner_chmod_command(path, "700");
    return shut;
  }
  // As it must be, and the system fails to open it.
  if (!fs::open_dir_at(AT_FDCWD, path)) return stop(kEntryFailing);
  return std::nullopt;
}

std::optional<SourceStop> diagnose_owner_record(const std::string& free_root) {
  const std::string path = join_path(free_root, kOwnerFileName);
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id) return SourceStop{kSourceEntryUnreadable, kOwnerFileName, kEntryFailing};
  if (!id->has_value()) return std::nullopt;
  const fs::FileIdentity& record = **id;
  if (record.is_symlink()) {
    // A link to a file is put in its place by what it leads to; a link to anything else leads to no owner record:
    // only the link moves out, what it leads to staying where it is. One that leads nowhere is named with where.
    auto led = fs::identity_led_to_at(AT_FDCWD, path);
    if (!led || !led->has_value() || (*led)->is_regular()) return SourceStop{kSourceEntryLink, kOwnerFileName};
    return SourceStop{kSourceEntryLink, kOwnerFileName, kEntryLink};
  }
  std::string kind = source_file_fault(record, kOwnerFileMaxBytes);
  if (kind.empty() && !fs::check_private_record(record, fs::RecordRule::kExact0600).ok()) kind = kEntryUnreadable;
  if (!kind.empty()) return SourceStop{kSourceEntryUnreadable, kOwnerFileName, kind};
  // The owner's alone, as it must be: what it holds is read, as the move reads it; a read the system refused says
  // nothing of its bytes.
  auto root = open_path_chain(free_root);
  if (!root) return std::nullopt;
  auto reading = read_owner_identity(root->fd.get());
  if (reading.ok() || reading.status().code() == kSourceOwnerUnreadable ||
      reading.status().code() == kSourceOwnerChanged) {
    return std::nullopt;
  }
  return SourceStop{kSourceEntryUnreadable, kOwnerFileName, kEntryDamaged};
}

bool has_owner_record_stop(const norvi::Json& receipt) {
  if (norvi::member(receipt, "status") != "RECOVERY_REQUIRED") return false;
  const norvi::Json& reason = norvi::member(receipt, "recovery_reason");
  return reason == kSourceOwnerUnsafe || reason == kSourceOwnerInvalid || reason == kSourceOwnerChanged ||
         reason == kTypedMailSourceOwnerRequired;
}

void name_other_owner(SourceStop& stop, const std::string& free_root, const std::string& free_state) {
  if (stop.entry.empty()) return;
  const std::string& top = stop.folder == kFreeStateFolder ? free_state : free_root;
  if (stop.kind == kEntryFailing && (stop.entry.front() == '/' || !top.empty())) {
    // Told as the system's refusal where it refuses the owner still: nobody mends that by waiting for the disk.
    if (fs::refused_by_system(stop.entry.front() == '/' ? stop.entry : join_path(top, stop.entry))) {
      stop.kind = kEntryRefused;
    }
    return;
  }
  // An entry the move cannot carry whoever owns it: what a typed import would need, or a folder where a file of a
  // store belongs.
  const bool to_move_out = stop.reason == kTypedStoreImportRequired || stop.then == kEntryFolder;
  std::string inside;  // the entry itself, where a folder of another user on its way stands for it
  if (stop.entry.front() != '/' && !top.empty()) {
    // An entry inside a folder of another user can be neither mended nor moved out by its owner: the outermost
    // such folder on its way is what the administrator gives back, and the entry with it.
    for (std::size_t slash = stop.entry.find('/'); slash != std::string::npos;
         slash = stop.entry.find('/', slash + 1)) {
      const std::string folder = stop.entry.substr(0, slash);
      auto id = fs::identity_at(AT_FDCWD, join_path(top, folder));
      if (id && id->has_value() && (*id)->is_directory() && (*id)->owner_uid != fs::effective_uid()) {
        inside = stop.entry;
        stop.entry = folder;
        stop.then.clear();
        break;
      }
    }
  }
  std::string path = stop.entry;
  if (path.front() != '/') path = join_path(top, stop.entry);
  auto id = fs::identity_at(AT_FDCWD, path);
  if (!id || !id->has_value() || (*id)->owner_uid == fs::effective_uid()) return;
  // Given to the owner only where it stands in a folder of their own: a folder of another user's, with a Free edition
  // of theirs in it, is not the owner's to take.
  const std::optional<SplitPath> split = split_path(path);
  if (!split) return;
  auto outer = fs::identity_at(AT_FDCWD, split->parent);
  if (!outer || !outer->has_value() || !(*outer)->is_directory() || (*outer)->owner_uid != fs::effective_uid()) return;
  // A file the move cannot carry whoever owns it is the owner's to move out of their own folder as it is.
  if (!(*id)->is_directory() && !((*id)->is_regular() && !to_move_out)) return;
  auto name_of = [](std::uint32_t uid) { return fs::user_name(uid).value_or(std::to_string(uid)); };
  if (to_move_out && !inside.empty()) {
    // What the move cannot carry lies inside the folder given back: that entry, and only it, is moved out then.
    // The folder stays, with whatever of the owner's it holds besides (a store's mail among it).
    auto inner = fs::identity_at(AT_FDCWD, join_path(top, inside));
    stop.then = inner && inner->has_value() && (*inner)->is_directory() ? kEntryFolder : kEntryUnknown;
    stop.then_entry = inside;
  } else if (stop.reason == kTypedStoreImportRequired && (*id)->is_directory()) {
    // A folder the move cannot carry stays one once it is given back: it is to be moved out as well.
    stop.then = kEntryFolder;
  }
  stop.kind = kEntryOtherOwner;
  stop.owner = name_of((*id)->owner_uid);
  // Everything below a folder comes back too, private to its owner as the move takes it (folders 0700, files 0600),
  // a file made the owner's alone; links are changed themselves, never what they lead to, and the modes are changed
  // with the owner's own rights (fs::give_back_command). Root runs it as it is, in a root shell: no sudo before it,
  // which a system with a root password alone does not have.
  const bool tree = (*id)->is_directory();
  // A file with more than one name (a backup of that user's made with hard links, say): given to the owner, every
  // other name would be theirs too. The administrator replaces it by a copy of itself first, every other name left as
  // it is, and the next start tells what gives that copy back.
  if (!tree && (*id)->links != 1) {
    stop.command = fs::copy_back_command(path);
    return;
  }
  const char* modes = tree ? "-R u=rw,go=,u+X" : ((*id)->mode & 07777) == 0600 ? nullptr : "600";
  stop.command = fs::give_back_command(path, name_of(fs::effective_uid()), tree, modes);
}

SourceStop diagnose_source(const std::string& free_root) {
  if (auto itself = diagnose_free_folder(free_root, kFreeDataFolder)) return *itself;
  auto opened = open_path_chain(free_root);
  if (!opened) return {kSourceChannelUnreadable, std::string()};
  // The hub client's lock files, which the move requires empty, private and the owner's where they are there.
  for (const char* name : {kDeviceLockName, kDraftsLockName}) {
    if (probe_native_lock(opened->fd.get(), name)) continue;
    auto id = fs::identity_at(opened->fd.get(), name);
    if (!id) return {kSourceEntryUnreadable, name, kEntryFailing};
    if (!id->has_value()) return {kSourceEntryUnreadable, name, kEntryUnreadable};
    const fs::FileIdentity& lock = **id;
    if (lock.is_symlink()) return {kSourceEntryLink, name};
    std::string kind = source_file_fault(lock, 0);
    if (kind == kEntryTooLarge) kind = kEntryUnknown;  // a lock that holds anything is no lock of the hub client's
    return {kSourceEntryUnreadable, name, kind.empty() ? kEntryUnreadable : kind};
  }
  if (auto found = first_bad_entry(opened->fd.get(), std::string(), 0)) {
    // The data folder itself, which opened and does not list: named by its path.
    if (found->entry.empty()) *found = SourceStop{kSourceChannelUnreadable, free_root, kEntryFailing};
    return *found;
  }
  return {kSourceChannelUnreadable, std::string()};
}

namespace {

// `path` below the folder `top`, component by component (each component once); nullopt when it is not below it.
std::optional<std::string> below(const std::string& path, const std::string& top) {
  if (top.empty() || fs::same_components(path, top) || !fs::inside_components(path, top)) return std::nullopt;
  std::string relative;
  const std::size_t depth = fs::path_components(top).size();
  const auto parts = fs::path_components(path);
  for (std::size_t i = depth; i < parts.size(); ++i) relative += (relative.empty() ? "" : "/") + std::string(parts[i]);
  return relative;
}

// The stop of Norvi's own `refused` path in its data folder `data_root`, with what mends it where that lies in the
// same folder: the command, or where a link leads nowhere, where it leads.
SourceStop own_stop(const std::string& code, const std::string& relative, const norvi::RefusedPath& refused,
                    const std::string& data_root) {
  SourceStop stop{code, relative, std::string(), kLiteDataFolder};
  const std::optional<norvi::fs::PathMend> mend = norvi::fs::mend_refused_path(refused);
  if (!mend) return stop;
  const std::optional<std::string> named = below(mend->path, data_root);
  if (!named) return stop;
  if (!mend->command.empty()) {
    stop.entry = *named;
    stop.own_command = mend->command;
    stop.own_admin = mend->administrator;
  } else if (std::optional<std::string> to = fs::link_leads_nowhere(mend->path)) {
    stop.entry = *named;
    stop.target = *to;
  }
  return stop;
}

// A link where Norvi keeps a folder of its own that the mail move writes (`name` in its data folder, at `path`):
// moved aside as it is, what it leads to left where it is, so that nothing the link leads to is moved into Norvi's
// folder; whose that is, neither its name nor what it holds tells. A link there to recovered mail that leads nowhere is
// told with where it leads, to be brought back first.
SourceStop own_folder_link(const std::string& code, const char* name, const std::string& path) {
  SourceStop stop{code, name, std::string(), kLiteDataFolder};
  if (std::string_view(name) == recovered_mail::kRootName) {
    if (std::optional<std::string> to = fs::link_leads_nowhere(path)) {
      stop.target = *to;
      return stop;
    }
  }
  stop.own_command =
      norvi::fs::aside_mend(path, "is a symbolic link where Norvi keeps a folder of its own").command;
  return stop;
}

// Norvi's own folder `name` at `path` when it is a link.
bool own_link(const std::string& path) {
  auto id = fs::identity_at(AT_FDCWD, path);
  return id && id->has_value() && (*id)->is_symlink();
}

// The folders of its own the mail move writes in Norvi's data folder.
constexpr const char* kOwnMailFolders[] = {recovered_mail::kRootName, kUpgradeDirName};

}  // namespace

std::optional<SourceStop> own_file_stop(const norvi::Status& failed, const std::string& data_root) {
  const std::optional<norvi::RefusedPath>& about = failed.about();
  if (failed.ok() || !about) return std::nullopt;
  const std::optional<std::string> relative = below(about->path, data_root);
  if (!relative) return std::nullopt;
  for (const char* name : kOwnMailFolders) {
    const std::string path = join_path(data_root, name);
    if (fs::inside_components(about->path, path) && own_link(path)) return own_folder_link(failed.code(), name, path);
  }
  return own_stop(failed.code(), *relative, *about, data_root);
}

std::optional<SourceStop> own_folder_stop(const std::string& data_root, const std::string& code) {
  for (const char* name : kOwnMailFolders) {
    const std::string path = join_path(data_root, name);
    auto id = fs::identity_at(AT_FDCWD, path);
    // One the system failed to examine is no fault of its own; one that is not there is made when needed.
    if (!id || !id->has_value()) continue;
    const fs::FileIdentity& found = **id;
    if (found.is_symlink()) return own_folder_link(code, name, path);
    const norvi::RefusedPath refused{path, norvi::RefusedPath::Form::kFolder};
    if (!found.is_directory() || found.is_symlink() || found.owner_uid != fs::effective_uid() ||
        (found.mode & 07777) != 0700) {
      SourceStop stop = own_stop(code, name, refused, data_root);
      if (!stop.own_command.empty() || !stop.target.empty()) return stop;
      continue;
    }
    if (std::string_view(name) != recovered_mail::kRootName) continue;
    // A folder of the owner's alone under the recovered mail's name that holds entries but no header of Norvi's
    // recovered mail (which its creation writes first): what it holds is not Norvi's, and stays as it is, moved
    // aside.
    auto opened = fs::open_dir_at(AT_FDCWD, path);
    if (!opened) continue;
    auto header = fs::identity_at(opened->get(), recovered_mail::kHeaderName);
    if (!header || header->has_value()) continue;
    auto names = fs::list_names(opened->get(), kEntriesPerFolder);
    if (!names) continue;
    // Its lock file, and a leftover of a write cut short, are what a creation cut short leaves.
    const bool others = std::any_of(names->begin(), names->end(), [](const std::string& n) {
      return n != recovered_mail::kLockName && n.rfind(".tmp-", 0) != 0;
    });
    if (!others) continue;
    const norvi::fs::PathMend mend =
        norvi::fs::aside_mend(path, "holds what is not Norvi's recovered mail, where Norvi keeps its recovered mail");
    SourceStop stop{code, name, std::string(), kLiteDataFolder};
    stop.own_command = mend.command;
    return stop;
  }
  return std::nullopt;
}

void name_link_target(SourceStop& stop, const std::string& free_root, const std::string& free_state) {
  if (stop.entry.empty() || stop.folder == kLiteDataFolder) return;
  const bool link = stop.reason == kSourceChannelLink || stop.reason == kSourceEntryLink || stop.kind == kEntryLink;
  if (!link) return;
  const bool itself = stop.entry.front() == '/';
  if (!itself && !(stop.folder == kFreeDataFolder && stop.entry == kOwnerFileName)) return;
  const std::string path = itself ? stop.entry : join_path(stop.folder == kFreeStateFolder ? free_state : free_root,
                                                           stop.entry);
  if (std::optional<std::string> to = fs::link_leads_nowhere(path)) stop.target = *to;
}

bool is_source_stop_reason(std::string_view reason) {
  return reason == kSourceChannelLink || reason == kSourceChannelUnreadable || reason == kSourceEntryLink ||
         reason == kSourceEntryUnreadable;
}

namespace {

std::string reason_of(const norvi::Json& receipt) {
  if (!receipt.is_object()) return std::string();
  auto it = receipt.find("recovery_reason");
  return it != receipt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool has_source_stop(const norvi::Json& receipt) { return is_source_stop_reason(reason_of(receipt)); }

SourceStop scan_stop(const ScanCause& cause, bool needs_import) {
  const char* folder = cause.state_folder ? kFreeStateFolder : kFreeDataFolder;
  if (needs_import) {
    SourceStop stop{kTypedStoreImportRequired, cause.entry, cause.kind, folder};
    // Every entry of the same folder the scan answered yes for is told with it.
    if (!cause.more.empty()) {
      stop.strays = cause.more;
      stop.strays.push_back(cause.entry);
      std::sort(stop.strays.begin(), stop.strays.end());
      stop.strays_total = stop.strays.size();
    }
    return stop;
  }
  // A link is told by its reason alone, as everywhere else.
  if (cause.kind == kEntryLink) return SourceStop{kSourceEntryLink, cause.entry, std::string(), folder};
  return SourceStop{kSourceEntryUnreadable, cause.entry, cause.kind, folder};
}

bool has_import_stop(const norvi::Json& receipt) { return reason_of(receipt) == kTypedStoreImportRequired; }

bool has_unavailable_stop(const norvi::Json& receipt) { return reason_of(receipt) == kSourceChannelUnavailable; }

}  // namespace twin_local
