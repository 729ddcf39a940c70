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
  binding["source_owner"] = source_owner ? source_owner_binding(*source_owner) : norvi::Json(nullptr);
  binding["destination_owner"] =
      destination_owner ? destination_owner_binding(*destination_owner) : norvi::Json(nullptr);
  return binding;
}

}  // namespace twin_local
