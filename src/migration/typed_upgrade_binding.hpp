// The typed channel upgrade binding: the fingerprint of what the typed phases of a migration were started for.
// The two channel data roots as directories on disk, the digest of the lite device id and both channels' public
// owner bindings. The driver stores it in the receipt with the first typed phase and, on every later run, compares
// the identity it names with the one taken now (binding_change); the mail job derives its id from the stored copy,
// which is never rewritten, and the typed completion re-proves its destination half.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kTypedBindingType = "NORVI_TYPED_CHANNEL_UPGRADE_BINDING_V1";
// The reason of a move stopped because the binding taken now names another identity than the stored one.
inline constexpr const char* kTypedBindingChanged = "TYPED_CHANNEL_BINDING_CHANGED";

// The binding object: type, the device and inode of both roots (status not following a final link), the SHA-256
// of the lite device id, and the owner bindings (null when an owner is not given). Checks both roots with the
// records component's root rule first; every failure is TWIN_TYPED_CHANNEL_PATH_INVALID. Writes nothing.
norvi::Result<norvi::Json> bind_typed_upgrade(const std::string& source_root, const std::string& destination_root,
                                              const std::string& destination_device_id,
                                              const std::optional<SavedOwner>& source_owner,
                                              const std::optional<SavedOwner>& destination_owner);

// The identity digests a move keeps beside its typed binding (under kTypedBindingKeys in the receipt), written with
// the binding and never after: {"destination": Norvi's record's identity_keys_sha256, "source": the Free edition's,
// or null where it has no record}. The binding itself holds the digest of each record's bytes, which a record written
// anew with fields of its own besides (a pairing with a Tarve) changes while it names the same device and key.
inline constexpr const char* kTypedBindingKeys = "typed_binding_keys";
norvi::Json binding_identity_keys(const std::optional<SavedOwner>& source_owner, const SavedOwner& destination_owner);

// What differs between the binding a move stored and the one taken now, where they do not name the same identity:
// one of the words below (a stop tells the owner by it). Two bindings name the same identity where they are equal
// but for what writing the same identity back or moving the same folder changes: the file status of either owner
// record ("generation"), its bytes' digest where the identity digests kept beside the bindings (`stored_keys`,
// `now_keys`, as binding_identity_keys gives them) are equal, and the device and inode of a data folder whose owner
// record names the same owner (the lite folder holds the move's own record besides; the free folder is its
// edition's by its record). A folder without an owner record to prove it is the same only by its device and inode.
// Without stored identity digests (a move an earlier version began), a record is the same only with the same bytes.
inline constexpr const char* kChangeOwnDevice = "own_device";      // Norvi's record names another device
inline constexpr const char* kChangeOwnRecord = "own_record";      // the same device, another device key
inline constexpr const char* kChangeFreeDevice = "free_device";    // the Free edition's record: another device
inline constexpr const char* kChangeFreeRecord = "free_record";    // the same device, another device key
inline constexpr const char* kChangeFreeGone = "free_record_gone";  // the Free edition's record is gone
inline constexpr const char* kChangeFreeNew = "free_record_new";   // the Free edition has one it had not
inline constexpr const char* kChangeFolders = "folders";           // a folder no record proves, or another form
inline constexpr const char* kChangeRecords = "records";           // the saved conversations' folders
std::optional<std::string> binding_change(const norvi::Json& stored, const norvi::Json& now,
                                          const norvi::Json& stored_keys, const norvi::Json& now_keys);

// A receipt stopped for its binding (kTypedBindingChanged) that holds the binding it stopped for: a start looks
// again whether what the move began with is back, as an earlier version kept such a stop for good.
bool has_binding_stop(const norvi::Json& receipt);

}  // namespace twin_local
