#include "twin_local/twin_local_owner_guard.hpp"

#include "twin_local/channel_ids.hpp"

namespace twin_local {

namespace {

namespace fs = norvi::fs;
using norvi::Status;

norvi::Status guard_code(const char* c) { return norvi::Status::Error(c); }

// The root is still reached through the recorded chain: proven through the held chain, else by a walk from "/".
// The walk's own code is dropped.
bool same_chain(const SavedOwner& owner) {
  if (owner.held_chain && owner.held_chain->proves_same_chain()) return true;
  auto walked = open_path_chain(owner.data_root);
  return walked.ok() && walked->chain == owner.chain;
}

// "device.json" as the held root names it now, read, parsed and hashed: the snapshot's file, digest and id.
norvi::Status fresh_owner_reading(const SavedOwner& owner) {
  auto fresh = read_owner_identity(owner.root_descriptor.get());
  if (!fresh) return fresh.status();
  if (!fresh->has_value()) return guard_code(kSourceOwnerChanged);
  const OwnerReading& r = **fresh;
  if (!(r.identity == owner.identity) || r.sha256 != owner.identity_file_sha256 || r.device_id != owner.device_id) {
    return guard_code(kSourceOwnerChanged);
  }
  return norvi::Status::Ok();
}

// The last component, trailing "/" aside.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

norvi::Status verify_saved_owner(const SavedOwner& owner) {
  // The path before the file.
  if (!same_chain(owner)) return guard_code(kSourceOwnerChanged);
  // The held file by its descriptor.
  auto held = fs::identity_of(owner.identity_descriptor.get());
  if (!held || !(*held == owner.identity)) return guard_code(kSourceOwnerChanged);
  // The file the held root names now, opened and read afresh. Bytes equal to the ones the capture proved have
  // the digest and device id recorded with them; any other reading is parsed and hashed for the guard's answer.
  if (!owner_file_as_proven(owner)) {
    if (Status s = fresh_owner_reading(owner); !s.ok()) return s;
  }
  // And the path after it.
  if (!same_chain(owner)) return guard_code(kSourceOwnerChanged);
  return norvi::Status::Ok();
}

std::string destination_owner_error(std::string_view source_code) {
  if (source_code == kSourceOwnerInvalid) return kDestinationOwnerInvalid;
  if (source_code == kSourceOwnerUnsafe) return kDestinationOwnerUnsafe;
  if (source_code == kSourceOwnerUnreadable) return kDestinationOwnerUnreadable;
  return kDestinationOwnerChanged;
}

norvi::Status verify_destination_owner(const SavedOwner& owner) {
  norvi::Status s = verify_saved_owner(owner);
  if (s.ok()) return s;
  return norvi::Status::Error(destination_owner_error(s.code()));
}

norvi::Result<SavedOwner> require_destination_owner(const std::string& data_root, std::string_view expected_id) {
  if (last_component(data_root) != velko_norvi::channel_ids::kLiteAppId || expected_id.empty()) {
    return guard_code(kDestinationOwnerUnsafe);
  }
  auto captured = capture_saved_owner(data_root);
  if (!captured) return norvi::Status::Error(destination_owner_error(captured.status().code()));
  if (!captured->has_value()) return guard_code(kDestinationOwnerMissing);
  SavedOwner owner = std::move(**captured);
  if (owner.device_id != expected_id) return guard_code(kDestinationOwnerMismatch);
  if (norvi::Status s = verify_destination_owner(owner); !s.ok()) return s;
  return owner;
}

}  // namespace twin_local
