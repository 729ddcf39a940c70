/*
 * Builds the binding of two channel roots and their owners, and later decides whether a stored
 * binding and a fresh one still name the same identity. bind_typed_upgrade makes the object and
 * binding_identity_keys the digests that go with it; binding_change takes both pairs and answers
 * with one word, or with nothing when they agree. It goes from the device id digest to Norvi's
 * record, then the Free edition's record, and last the folders, and the first difference found is
 * the one told. No state is kept between calls.
 */
#include "migration/typed_upgrade_binding.hpp"

#include "platform/file_paths.hpp"
#include "twin_local/twin_local.hpp"
#include "workspace/typed_upgrade.hpp"

namespace twin_local {

norvi::Result<norvi::Json> bind_typed_upgrade(const std::string& source_root, const std::string& destination_root,
                                              const std::string& destination_device_id,
                                              const std::optional<SavedOwner>& source_owner,
                                              const std::optional<SavedOwner>& destination_owner) {
  if (norvi::Status s = typed_upgrade::check_channel_root(source_root, destination_root); !s.ok()) return s;
  // A root that cannot be read and one that is not there end alike: the first test catches a
  // failed reading, the second a reading that found nothing.
  auto source = norvi::fs::identity_no_follow(source_root);
  if (!source || !source->has_value()) return norvi::Status::Error(typed_upgrade::kChannelPathInvalid);
  auto destination = norvi::fs::identity_no_follow(destination_root);
  if (!destination || !destination->has_value()) return norvi::Status::Error(typed_upgrade::kChannelPathInvalid);
  norvi::Json binding = norvi::Json::object();
  binding["type"] = kTypedBindingType;
  binding["source_device"] = (*source)->device;
  binding["source_inode"] = (*source)->inode;
  binding["destination_device"] = (*destination)->device;
  binding["destination_inode"] = (*destination)->inode;
  binding["destination_identity_sha256"] = sha256_hex(destination_device_id);
  // An absent owner is written as null, not left out, because owner_change reads null against an
  // object as a record that came or went.
  binding["source_owner"] = source_owner ? source_owner_binding(*source_owner) : norvi::Json(nullptr);
  binding["destination_owner"] =
      destination_owner ? destination_owner_binding(*destination_owner) : norvi::Json(nullptr);
  return binding;
}

norvi::Json binding_identity_keys(const std::optional<SavedOwner>& source_owner, const SavedOwner& destination_owner) {
  norvi::Json keys = norvi::Json::object();
  keys["destination"] = destination_owner.identity_keys_sha256;
  keys["source"] = source_owner ? norvi::Json(source_owner->identity_keys_sha256) : norvi::Json(nullptr);
  return keys;
}

namespace {

using norvi::Json;
using norvi::member;

// What differs between two owner halves of the bindings (`own`: Norvi's, else the Free edition's), if anything
// beyond the record's file status and, where the identity digests of the two readings (`stored_key`, `now_key`) are
// the same, its bytes.
std::optional<std::string> owner_change(const Json& stored, const Json& now, bool own, const Json& stored_key,
                                        const Json& now_key) {
  if (stored.is_null() && now.is_null()) return std::nullopt;
  // A record that appears or vanishes has its own word only on the Free side; for Norvi's half it
  // is told as a change of folders.
  if (stored.is_null()) return own ? kChangeFolders : kChangeFreeNew;
  if (now.is_null()) return own ? kChangeFolders : kChangeFreeGone;
  if (!stored.is_object() || !now.is_object()) return kChangeFolders;
  if (same_owner_record(stored, now)) return std::nullopt;
  // The owner keys name the device; the identity digest, the device and its key.
  if (!same_owner_device(stored, now)) return own ? kChangeOwnDevice : kChangeFreeDevice;
  // The string test keeps two absent digests from matching each other, which would pass a record
  // with other bytes as unchanged.
  if (stored_key.is_string() && norvi::strict_equal(stored_key, now_key)) return std::nullopt;
  return own ? kChangeOwnRecord : kChangeFreeRecord;
}

}  // namespace

std::optional<std::string> binding_change(const Json& stored, const Json& now, const Json& stored_keys,
                                          const Json& now_keys) {
  if (norvi::strict_equal(stored, now)) return std::nullopt;
  if (!stored.is_object() || !now.is_object()) return kChangeFolders;
  if (!norvi::strict_equal(member(stored, "destination_identity_sha256"), member(now, "destination_identity_sha256"))) {
    return kChangeOwnDevice;
  }
  const Json& own = member(stored, "destination_owner");
  if (auto change = owner_change(own, member(now, "destination_owner"), true, member(stored_keys, "destination"),
                                 member(now_keys, "destination"))) {
    return change;
  }
  const Json& free = member(stored, "source_owner");
  if (auto change = owner_change(free, member(now, "source_owner"), false, member(stored_keys, "source"),
                                 member(now_keys, "source"))) {
    return change;
  }
  // The rest may differ only in the device and inode of a folder whose record names the same owner.
  Json a = stored;
  Json b = now;
  // By now both halves of an owner are objects or both are null, so looking at `stored` settles it
  // for both copies. With a source_owner, a source_inode that went from 10 to 20 is erased and no
  // longer counts; with a null one it stays and ends as kChangeFolders.
  for (Json* binding : {&a, &b}) {
    for (const char* key : {"destination_identity_sha256", "destination_owner", "source_owner"}) binding->erase(key);
    if (own.is_object()) {
      binding->erase("destination_device");
      binding->erase("destination_inode");
    }
    if (free.is_object()) {
      binding->erase("source_device");
      binding->erase("source_inode");
    }
  }
  if (norvi::strict_equal(a, b)) return std::nullopt;
  // When the records domain and a folder both changed, the records domain is the one told.
  if (!norvi::strict_equal(member(a, "records_domain"), member(b, "records_domain"))) return kChangeRecords;
  return kChangeFolders;
}

bool has_binding_stop(const Json& receipt) {
  return member(receipt, "status") == "RECOVERY_REQUIRED" &&
         member(receipt, "recovery_reason") == kTypedBindingChanged && member(receipt, "typed_binding").is_object();
}

}  // namespace twin_local
