/*
 * Pins down the folders that saved records move between and proves later that they are still the
 * same ones. Opening a path gives a HeldPathChain, an open directory with a JSON entry of its
 * identity, owner, mode and chain of folders. bind_records_root gathers these for both editions,
 * compares them with an earlier record or makes the missing destination, and ends by verifying the
 * result. verify_records_root_binding walks the paths anew against what is held, while
 * check_recorded_binding judges a stored record with no binding in hand. Absence is recorded too,
 * as null, and has to last like the rest.
 */
#include "twin_local/canonical_records_roots.hpp"

#include "platform/environment.hpp"
#include "platform/file_paths.hpp"
#include "platform/text.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_journal.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace canonical_records_roots {

namespace {

using norvi::member;
namespace fs = norvi::fs;
using norvi::Json;
using norvi::Status;
using velko_norvi::channel_ids::kFreeAppId;
using velko_norvi::channel_ids::kLiteAppId;

Status roots_code(const char* c) { return Status::Error(c); }

// The components of a path without empty pieces, and the path rebuilt from them.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  // Each piece is copied into a string of its own, so the result does not depend on `path` staying
  // alive.
  for (auto piece : fs::path_components(path)) out.emplace_back(piece);
  return out;
}

// `count` must not be more than parts.size(), as nothing here checks it. Parts {"a", "b"} with
// count 1 give "/a", and count 0 gives "/".
std::string rebuild(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// Works on the text alone and looks at no folder. "/a/b/" gives "/a" and "/a" gives "/"; a
// relative path, an empty one and "/" itself have no parent to give.
std::optional<std::string> parent_of(std::string_view path) {
  auto parts = components(path);
  if (path.empty() || path.front() != '/' || parts.empty()) return std::nullopt;
  return rebuild(parts, parts.size() - 1);
}

// A trailing slash makes no difference: "/a/b/" gives "b". For "/" the name is empty.
std::string final_name(std::string_view path) {
  auto parts = components(path);
  return parts.empty() ? std::string() : parts.back();
}

// Keeps the order of the walk, as [[device, inode], ...]. The comparison of entries goes by
// position, so another order would read as a changed chain.
Json chain_json(const fs::PathChain& chain) {
  Json out = Json::array();
  for (const auto& pair : chain) out.push_back(Json::array({pair.device, pair.inode}));
  return out;
}

// What counts as "the same folder" from here on: a replaced folder, a new owner or mode, or
// another folder along the chain changes the entry. Times and sizes are left out on purpose of
// use, so files coming and going inside the folder do not. The keys are read back by
// is_private_channel_entry and have to stay in step with it.
Json entry_json(const std::string& path, PathChainRole role, const fs::FileIdentity& id, const fs::PathChain& chain) {
  return Json{{"chain", chain_json(chain)}, {"device", id.device},       {"inode", id.inode},
              {"mode", id.permissions()},   {"path", path},              {"role", role_text(role)},
              {"uid", id.owner_uid}};
}

// Something at the path (not following a final link), or its status failing for another reason than absence.
bool nothing_there(const std::string& path) {
  auto id = fs::identity_no_follow(path);
  // A lookup that failed is not proof of absence, so it gives false, and a caller that needs the
  // place empty then refuses.
  return id.ok() && !id->has_value();
}

// Asked only when the records live under another parent than the app folders. A records folder
// inside either app folder would then be a second candidate beside the bound one, with nothing to
// say which counts. A failed lookup gives the same code.
Status legacy_absent(const std::string& free_root, const std::string& lite_root) {
  if (!nothing_there(twin_local::join_path(free_root, kRecordsRootName))) return roots_code(kRecordsLegacyAmbiguous);
  if (!nothing_there(twin_local::join_path(lite_root, kRecordsRootName))) return roots_code(kRecordsLegacyAmbiguous);
  return Status::Ok();
}

// Null is how the record says "was not there"; check_recorded_binding tests for it with is_null.
Json optional_entry(const std::optional<HeldPathChain>& held) { return held ? held->entry : Json(nullptr); }

}  // namespace

// Both "/d" and "/d/" lead to the same path, as a slash is added only where none ends the text.
// The last two names are the ones bind_records_root demands of its records root.
std::string lite_records_root(std::string_view data_home) {
  std::string out(data_home);
  if (out.empty() || out.back() != '/') out += '/';
  out += kLiteAppId;
  out += '/';
  out += kRecordsRootName;
  return out;
}

// Takes exactly 64 digits, four bits each for the 256 of the digest. Capital letters are refused,
// so one digest has one spelling and can be compared as text.
bool is_sha256_hex(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// These words are stored in recorded bindings, and is_private_channel_entry compares with
// "PRIVATE_CHANNEL" literally; a changed word would make earlier records fail.
const char* role_text(PathChainRole role) {
  return role == PathChainRole::kPrivateChannel ? "PRIVATE_CHANNEL" : "OWNED_SHARED_PARENT";
}

// Opens the folder and describes it from the open descriptor. The role decides the rule: a shared
// parent may be readable by others but must be the user's own, while the private kind is left to
// twin_local::open_path_chain and its codes are passed on.
norvi::Result<HeldPathChain> open_path_chain_entry(const std::string& path, PathChainRole role) {
  // An entry carries its path as UTF-8 text; a path that cannot be written so is refused before any open.
  if (!norvi::text::valid_utf8(path)) return roots_code(kRecordsChannelPathInvalid);
  HeldPathChain held;
  held.path = path;
  held.role = role;
  if (role == PathChainRole::kOwnedSharedParent) {
    auto walked = fs::open_dir_chain(path, fs::DotPolicy::kRefuse);
    // Start-up walked these folders before the move began: one the system fails or refuses to open now (no
    // descriptor or memory left, a failing disk, a refusal of what it let start-up open) is the system's failure for
    // now, and the move goes on next time; a start whose own walk meets it then says so.
    if (!walked && (walked.kind() == fs::FsError::kIo || walked.kind() == fs::FsError::kDenied)) {
      return roots_code(twin_local::kMigrationReadFailed);
    }
    if (!walked) return roots_code(kRecordsParentUnsafe);
    auto id = fs::identity_of(walked->fd.get());
    // 022 is write permission for the group and for others. Mode 0755 passes, since 0755 & 022 is
    // 0; mode 0775 leaves 020 and is refused, because somebody else could then rename or replace
    // the folders inside.
    if (!id || !id->is_directory() || id->owner_uid != fs::effective_uid() || (id->mode & 022) != 0) {
      return roots_code(kRecordsParentUnsafe);
    }
    held.directory = std::move(walked->fd);
    held.chain = std::move(walked->chain);
  } else {
    auto walked = twin_local::open_path_chain(path);
    if (!walked) return walked.status();
    held.directory = std::move(walked->fd);
    held.chain = std::move(walked->chain);
  }
  // Taken from the descriptor and not from the path, so the entry describes the folder actually
  // held even if the path comes to lead elsewhere meanwhile.
  auto id = fs::identity_of(held.directory.get());
  if (!id) return roots_code(kRecordsRootUnsafe);
  held.entry = entry_json(path, role, *id, held.chain);
  return held;
}

// Walks the path again under the same role and compares the outcome with what is held. When the
// new walk itself fails, its own code is returned instead of kRecordsRootChanged, so the two cases
// stay apart.
Status verify_path_chain(const HeldPathChain& held) {
  auto fresh = open_path_chain_entry(held.path, held.role);
  if (!fresh) return fresh.status();
  auto held_id = fs::identity_of(held.directory.get());
  if (!held_id) return roots_code(kRecordsRootChanged);
  if (!norvi::strict_equal(fresh->entry, held.entry)) return roots_code(kRecordsRootChanged);
  if (fresh->chain != held.chain) return roots_code(kRecordsRootChanged);
  auto fresh_id = fs::identity_of(fresh->directory.get());
  // Ties the new walk to the held descriptor itself and not just to its description. While that
  // descriptor is open its inode cannot be given to another folder, so an equal device and inode
  // mean the very same folder.
  if (!fresh_id || fresh_id->device != held_id->device || fresh_id->inode != held_id->inode) {
    return roots_code(kRecordsRootChanged);
  }
  return Status::Ok();
}

// An empty `held` is a finding too: the path was absent when bound, and anything that stands there
// now is a change.
Status verify_absence_or_chain(const std::optional<HeldPathChain>& held, const std::string& path) {
  if (held) return verify_path_chain(*held);
  return nothing_there(path) ? Status::Ok() : roots_code(kRecordsAbsenceChanged);
}

// Three outcomes: an absent path is a success without a value, a present one is opened as a
// private folder, and a failed lookup is an error. A folder that goes between the lookup and the
// open is an error as well, not an absence.
norvi::Result<std::optional<HeldPathChain>> open_optional_private_chain(const std::string& path) {
  if (!norvi::text::valid_utf8(path)) return roots_code(kRecordsChannelPathInvalid);
  auto id = fs::identity_no_follow(path);
  if (!id) return roots_code(kRecordsRootUnsafe);
  if (!id->has_value()) return std::optional<HeldPathChain>();
  auto walked = open_path_chain_entry(path, PathChainRole::kPrivateChannel);
  if (!walked) return walked.status();
  return std::optional<HeldPathChain>(std::move(*walked));
}

// Judges a stored entry by its content alone and opens nothing, so the folder may be gone by now.
// Device and inode need only be unsigned numbers here; whether they still fit the folder is for
// the callers that reopen it.
bool is_private_channel_entry(const Json& entry, std::string_view path) {
  const Json& p = member(entry, "path");
  if (!p.is_string() || p.get_ref<const std::string&>() != path) return false;
  const Json& role = member(entry, "role");
  if (!role.is_string() || role.get_ref<const std::string&>() != "PRIVATE_CHANNEL") return false;
  const Json& uid = member(entry, "uid");
  auto uid_value = uid.is_number_integer() ? norvi::json_unsigned(uid) : std::nullopt;
  if (!uid_value || *uid_value != fs::effective_uid()) return false;
  const Json& mode = member(entry, "mode");
  auto mode_value = mode.is_number_integer() ? norvi::json_unsigned(mode) : std::nullopt;
  // 448 is 0700 in decimal (7 * 64), the form in which the entry stores the mode. Any further or
  // missing permission bit refuses the entry.
  if (!mode_value || *mode_value != 448) return false;
  if (!norvi::json_unsigned(member(entry, "device")) || !norvi::json_unsigned(member(entry, "inode"))) return false;
  const Json& chain = member(entry, "chain");
  return chain.is_array() && !chain.empty();
}

// Only an absolute path counts as an override; an unset, empty or relative value passes. Both
// binding and verifying ask this, so a variable set in between is noticed.
Status refuse_store_override() {
  auto value = norvi::env_value(kStoreOverrideVariable);
  if (value && !value->empty() && value->front() == '/') return roots_code(kRecordsStoreOverride);
  return Status::Ok();
}

// A null `recorded` means a first binding, which may create the destination; otherwise the folders
// must match that record and nothing is made. The app roots and the parent of the records must
// exist, while the source, its archive and the destination may be absent.
norvi::Result<RecordsRootBinding> bind_records_root(const std::string& free_root, const std::string& lite_root,
                                                    const std::string& records_root, const Json* recorded) {
  if (Status s = refuse_store_override(); !s.ok()) return s;
  for (const std::string* path : {&free_root, &lite_root, &records_root}) {
    if (!norvi::text::valid_utf8(*path)) return roots_code(kRecordsChannelPathInvalid);
  }
  // The other paths are derived from the records root. For "/d/L/R", with L for kLiteAppId and R
  // for kRecordsRootName, the destination is "/d/L", the shared parent "/d", and the source lies
  // beside the destination under kFreeAppId. A root such as "/R" has too few levels and is
  // refused.
  auto destination_domain = parent_of(records_root);
  if (!destination_domain) return roots_code(kRecordsChannelPathInvalid);
  auto records_parent = parent_of(*destination_domain);
  if (!records_parent) return roots_code(kRecordsChannelPathInvalid);
  if (final_name(records_root) != kRecordsRootName || final_name(*destination_domain) != kLiteAppId ||
      final_name(free_root) != kFreeAppId || final_name(lite_root) != kLiteAppId) {
    return roots_code(kRecordsChannelPathInvalid);
  }
  RecordsRootBinding b;
  b.free_root = free_root;
  b.lite_root = lite_root;
  b.destination_path = *destination_domain;
  b.source_path = twin_local::join_path(*records_parent, kFreeAppId);
  b.source_archive_path = twin_local::join_path(b.source_path, kRecordsRootName);
  // True as soon as either app folder is not the records folder of its edition. With records under
  // "/d" and the Free root under "/s", the two are split.
  b.domain_split =
      !(twin_local::same_path(b.source_path, free_root) && twin_local::same_path(b.destination_path, lite_root));

  auto data = open_path_chain_entry(*records_parent, PathChainRole::kOwnedSharedParent);
  if (!data) return data.status();
  b.data = std::move(*data);
  auto source_app = open_path_chain_entry(free_root, PathChainRole::kPrivateChannel);
  if (!source_app) return source_app.status();
  b.app_support_source = std::move(*source_app);
  auto destination_app = open_path_chain_entry(lite_root, PathChainRole::kPrivateChannel);
  if (!destination_app) return destination_app.status();
  b.app_support_destination = std::move(*destination_app);

  // Without a split the Free root's records folder is the source archive itself, so demanding its
  // absence would refuse the ordinary case.
  if (b.domain_split) {
    if (Status s = legacy_absent(free_root, lite_root); !s.ok()) return s;
  }
  auto source_root = open_optional_private_chain(b.source_path);
  if (!source_root) return source_root.status();
  b.source_root = std::move(*source_root);
  if (b.source_root) {
    auto archive = open_optional_private_chain(b.source_archive_path);
    if (!archive) return archive.status();
    b.source_archive = std::move(*archive);
    if (b.source_archive) {
      auto entries = twin_local::directory_has_entries(b.source_archive_path);
      if (!entries) return entries.status();
      // Stays as it was unless the archive exists; an archive with nothing in it counts as nothing
      // to move.
      b.source_present = *entries;
    }
  }
  auto destination_root = open_optional_private_chain(b.destination_path);
  if (!destination_root) return destination_root.status();
  b.destination_root = std::move(*destination_root);

  const std::string spool = twin_local::join_path(b.destination_path, kSpoolRelative);
  // Captures by reference and is called when needed, since destination_root may be filled in
  // further down. The 13 keys are the same set that kOrder and check_recorded_binding list, so a
  // new key has to go into all three.
  auto build_object = [&] {
    return Json{{"app_support_destination", b.app_support_destination.entry},
                {"app_support_source", b.app_support_source.entry},
                {"data", b.data.entry},
                {"destination_channel", kLiteAppId},
                {"destination_path", b.destination_path},
                {"destination_root", optional_entry(b.destination_root)},
                {"schema", kBindingSchema},
                {"source_archive", optional_entry(b.source_archive)},
                {"source_channel", kFreeAppId},
                {"source_path", b.source_path},
                {"source_present", b.source_present},
                {"source_root", optional_entry(b.source_root)},
                {"spool", spool}};
  };

  if (recorded != nullptr) {
    const Json now = build_object();
    static const char* kOrder[] = {"schema",      "data",           "app_support_source", "app_support_destination",
                                   "source_channel", "destination_channel", "source_path", "destination_path",
                                   "source_root", "destination_root", "source_archive", "source_present", "spool"};
    for (const char* key : kOrder) {
      // A destination recorded as null that exists by now differs as well, so a resumed move does
      // not adopt a folder it has no record of.
      if (!norvi::strict_equal(member(*recorded, key), now[key])) return roots_code(kRecordsFrozenChanged);
    }
    if (!b.destination_root && b.source_present) return roots_code(kRecordsFrozenChanged);
  } else if (!b.destination_root && b.source_present) {
    // Checked once more just before the first change to the disk, so that no folder is made on the
    // strength of a walk that no longer holds.
    if (Status s = verify_path_chain(b.data); !s.ok()) return s;
    if (b.source_root) {
      if (Status s = verify_path_chain(*b.source_root); !s.ok()) return s;
    }
    if (b.source_archive) {
      if (Status s = verify_path_chain(*b.source_archive); !s.ok()) return s;
    }
    // Made relative to the held descriptor of the parent, so exchanging a folder on the path
    // cannot send the new one elsewhere.
    if (!fs::make_private_dir_at(b.data.directory.get(), kLiteAppId).ok()) {
      return roots_code(kRecordsDestinationCreateFailed);
    }
    // A new name is lasting only once its parent folder is synced; without this a power loss could
    // take away the folder that the binding goes on to describe.
    if (!fs::sync_fd(b.data.directory.get()).ok()) return roots_code(kRecordsDestinationCreateFailed);
    auto made = open_path_chain_entry(b.destination_path, PathChainRole::kPrivateChannel);
    if (!made) return made.status();
    b.destination_root = std::move(*made);
  }
  b.binding_object = build_object();
  // Catches what changed while the folders were being opened one after another. Making the
  // destination does not upset the parent's entry, which holds no times or link count.
  if (Status s = verify_records_root_binding(b); !s.ok()) return s;
  return b;
}

// Reads only, so it can be repeated as often as needed. The first folder that differs decides the
// code.
Status verify_records_root_binding(const RecordsRootBinding& b) {
  if (Status s = refuse_store_override(); !s.ok()) return s;
  for (const HeldPathChain* held : {&b.data, &b.app_support_source, &b.app_support_destination}) {
    if (Status s = verify_path_chain(*held); !s.ok()) return s;
  }
  if (Status s = verify_absence_or_chain(b.source_root, b.source_path); !s.ok()) return s;
  if (Status s = verify_absence_or_chain(b.destination_root, b.destination_path); !s.ok()) return s;
  if (Status s = verify_absence_or_chain(b.source_archive, b.source_archive_path); !s.ok()) return s;
  if (b.domain_split) return legacy_absent(b.free_root, b.lite_root);
  return Status::Ok();
}

// The shared parent and the destination are opened and compared as they are now. The source and
// app entries are judged by content only, so a source folder that has since gone does not fail the
// record.
Status check_recorded_binding(const Json& recorded) {
  static const char* kKeys[] = {"app_support_destination", "app_support_source", "data", "destination_channel",
                                "destination_path", "destination_root", "schema", "source_archive",
                                "source_channel", "source_path", "source_present", "source_root", "spool"};
  // Exactly 13 members, together with the presence of each key below, rules out unknown keys as
  // well as missing ones, and makes the later at() calls sound.
  if (!recorded.is_object() || recorded.size() != 13) return roots_code(kRecordsBindingInvalid);
  for (const char* key : kKeys) {
    if (!recorded.contains(key)) return roots_code(kRecordsBindingInvalid);
  }
  auto is_text = [&](const char* key, std::string_view want) {
    const Json& v = recorded.at(key);
    return v.is_string() && v.get_ref<const std::string&>() == want;
  };
  if (!is_text("schema", kBindingSchema) || !is_text("source_channel", kFreeAppId) ||
      !is_text("destination_channel", kLiteAppId) || !recorded.at("source_present").is_boolean() ||
      !member(recorded.at("data"), "path").is_string()) {
    return roots_code(kRecordsBindingInvalid);
  }
  const std::string data_path = member(recorded.at("data"), "path").get<std::string>();
  auto data = open_path_chain_entry(data_path, PathChainRole::kOwnedSharedParent);
  if (!data) return data.status();
  if (!norvi::strict_equal(data->entry, recorded.at("data"))) return roots_code(kRecordsRootChanged);
  // Recomputed from the recorded parent instead of taken from the record, so its paths cannot
  // point outside that parent.
  const std::string source_path = twin_local::join_path(data_path, kFreeAppId);
  const std::string destination_path = twin_local::join_path(data_path, kLiteAppId);
  const std::string archive_path = twin_local::join_path(source_path, kRecordsRootName);
  if (!is_text("source_path", source_path) || !is_text("destination_path", destination_path) ||
      !is_text("spool", twin_local::join_path(destination_path, kSpoolRelative))) {
    return roots_code(kRecordsBindingInvalid);
  }
  const Json& source_root = recorded.at("source_root");
  const Json& source_archive = recorded.at("source_archive");
  const Json& destination_root = recorded.at("destination_root");
  // Records to move need a source root, an archive and a place to go; bind_records_root makes the
  // destination in that case, so a null here contradicts the flag.
  if (recorded.at("source_present").get<bool>() &&
      (source_root.is_null() || source_archive.is_null() || destination_root.is_null())) {
    return roots_code(kRecordsBindingInvalid);
  }
  if (!source_root.is_null() && !is_private_channel_entry(source_root, source_path)) {
    return roots_code(kRecordsBindingInvalid);
  }
  if (!source_archive.is_null() && !is_private_channel_entry(source_archive, archive_path)) {
    return roots_code(kRecordsBindingInvalid);
  }
  // With a split the app folders may lie under another parent, so their paths cannot be derived.
  // Only the last name is fixed, and each entry is checked against its own path for role, owner
  // and mode.
  for (auto [key, app] : {std::pair{"app_support_source", kFreeAppId}, std::pair{"app_support_destination", kLiteAppId}}) {
    const Json& path = member(recorded.at(key), "path");
    if (!path.is_string() || final_name(path.get_ref<const std::string&>()) != app ||
        !is_private_channel_entry(recorded.at(key), path.get_ref<const std::string&>())) {
      return roots_code(kRecordsBindingInvalid);
    }
  }
  // Only a record with nothing to move gets here with null, as the source_present test has refused
  // the others.
  if (destination_root.is_null()) return Status::Ok();
  if (!is_private_channel_entry(destination_root, destination_path)) return roots_code(kRecordsRootChanged);
  auto fresh = open_path_chain_entry(destination_path, PathChainRole::kPrivateChannel);
  if (!fresh) return fresh.status();
  if (!norvi::strict_equal(fresh->entry, destination_root)) return roots_code(kRecordsRootChanged);
  return Status::Ok();
}

// The name is checked before anything is read, so the owner record of some other folder is not
// taken for the Free edition's. After that, the result of capture_saved_owner is passed on
// unchanged.
norvi::Result<std::optional<twin_local::SavedOwner>> capture_source_owner(const std::string& free_root) {
  if (final_name(free_root) != kFreeAppId) return roots_code(twin_local::kSourceOwnerUnsafe);
  return twin_local::capture_saved_owner(free_root);
}

}  // namespace canonical_records_roots
