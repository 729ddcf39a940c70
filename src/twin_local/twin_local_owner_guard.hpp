// Owner guards: the one check every reader of and publisher into a channel's mail stores runs first.
//
// A guard re-verifies a `SavedOwner` (twin_local_owner.hpp) at the moment of use: the data root is still reached
// through the same directories, the held "device.json" still has its recorded status, and the file the held root
// names now is that very file with the same bytes and device id. The migration, the outgoing-mail file layer, the
// family ledger store, the mail transfer and the recovered-mail store call it immediately before each read from
// a channel's stores and again immediately before each publication into them, while holding their own lock.
//
// Contract of `verify_saved_owner`:
//   - runs on the caller's thread, blocks briefly (two walks, one fstat, one read and SHA-256 of at most 1 MiB),
//     takes no lock, never retries, writes nothing and leaves the snapshot as it was;
//   - success means: same chain before and after, same status of the held file, same status, digest and id of
//     the file named now;
//   - a failure is one of "TWIN_SOURCE_OWNER_CHANGED" (anything moved, replaced, touched, removed or re-moded),
//     "TWIN_SOURCE_OWNER_UNSAFE" or "TWIN_SOURCE_OWNER_INVALID" (the file named now breaks the file rules); the
//     caller abandons its step, maps the code to its own if it has one, and publishes nothing.
// The destination flavour translates the codes for the lite channel.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

inline constexpr const char* kDestinationOwnerUnsafe = "TWIN_DESTINATION_OWNER_UNSAFE";
inline constexpr const char* kDestinationOwnerInvalid = "TWIN_DESTINATION_OWNER_INVALID";
inline constexpr const char* kDestinationOwnerChanged = "TWIN_DESTINATION_OWNER_CHANGED";
inline constexpr const char* kDestinationOwnerUnreadable = "TWIN_DESTINATION_OWNER_UNREADABLE";
inline constexpr const char* kDestinationOwnerMissing = "TWIN_DESTINATION_OWNER_MISSING";
inline constexpr const char* kDestinationOwnerMismatch = "TWIN_DESTINATION_OWNER_MISMATCH";

// The owner guard (see the contract above). Nothing, or a source code.
norvi::Status verify_saved_owner(const SavedOwner& owner);

// INVALID -> DESTINATION_OWNER_INVALID, UNSAFE -> DESTINATION_OWNER_UNSAFE, anything else ->
// DESTINATION_OWNER_CHANGED (exact comparison of the whole code).
std::string destination_owner_error(std::string_view source_code);

// verify_saved_owner with the code translated.
norvi::Status verify_destination_owner(const SavedOwner& owner);

// Captures the lite channel's snapshot and binds it to the device id the caller expects. The path's last
// component must be the lite application identifier and the id not empty (else DESTINATION_OWNER_UNSAFE with
// nothing opened); no "device.json" gives DESTINATION_OWNER_MISSING; another id (byte for byte) gives
// DESTINATION_OWNER_MISMATCH; then the destination guard runs once more.
norvi::Result<SavedOwner> require_destination_owner(const std::string& data_root, std::string_view expected_id);

}  // namespace twin_local
