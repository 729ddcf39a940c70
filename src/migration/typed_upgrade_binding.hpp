// The typed channel upgrade binding: the fingerprint of what the typed phases of a migration were started for.
// The two channel data roots as directories on disk, the digest of the lite device id and both channels' public
// owner bindings. The driver stores it in the receipt with the first typed phase and compares it on every later
// run; the mail job derives its id from the stored copy and the typed completion re-proves its destination half.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kTypedBindingType = "NORVI_TYPED_CHANNEL_UPGRADE_BINDING_V1";

// The binding object: type, the device and inode of both roots (status not following a final link), the SHA-256
// of the lite device id, and the owner bindings (null when an owner is not given). Checks both roots with the
// records component's root rule first; every failure is TWIN_TYPED_CHANNEL_PATH_INVALID. Writes nothing.
norvi::Result<norvi::Json> bind_typed_upgrade(const std::string& source_root, const std::string& destination_root,
                                              const std::string& destination_device_id,
                                              const std::optional<SavedOwner>& source_owner,
                                              const std::optional<SavedOwner>& destination_owner);

}  // namespace twin_local
