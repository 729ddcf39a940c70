// Owner snapshots of the two channels and the public owner bindings.
//
// Each channel's data root holds the hub client's "device.json", whose "device_id" names the owner of everything
// stored there. A `SavedOwner` records how the root was reached (its path chain), the identity and SHA-256 of
// "device.json" and its device id, and holds the root and the file open, so the guards of
// twin_local_owner_guard.hpp can prove at each use that the owner is still the same. The file is read once
// through a byte-limited hashing reader into the strict JSON reader (no byte order mark, one text, nothing but
// white space after it). Bindings and owner keys carry digests derived from the device id, never the id itself.
// Codes are the source flavour ("TWIN_SOURCE_OWNER_*") whichever channel is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_chain.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace twin_local {

inline constexpr const char* kSourceOwnerUnsafe = "TWIN_SOURCE_OWNER_UNSAFE";
inline constexpr const char* kSourceOwnerInvalid = "TWIN_SOURCE_OWNER_INVALID";
inline constexpr const char* kSourceOwnerChanged = "TWIN_SOURCE_OWNER_CHANGED";
// An owner record the system refused to open or read for a reason of its own (no descriptor or memory left, a failing
// disk, a refusal of a file that is the owner's alone): nothing is wrong with the record, and a later start may read it.
inline constexpr const char* kSourceOwnerUnreadable = "TWIN_SOURCE_OWNER_UNREADABLE";

inline constexpr const char* kOwnerFileName = "device.json";
inline constexpr std::uint64_t kOwnerFileMaxBytes = 1048576;   // the size rule
inline constexpr std::uint64_t kOwnerReadAllowance = 1048577;  // one byte past it: a file that grew shows
inline constexpr std::size_t kDeviceIdMaxBytes = 512;

// The status of one open file, ten fields; equal only when all ten are.
using FileIdentity = norvi::fs::FileIdentity;

// Reads a borrowed descriptor with a byte allowance, adding every byte it delivers to a SHA-256 and a count.
// At the end of the allowance it reports end of input. Reads interrupted by a signal are retried.
class HashingReader {
 public:
  HashingReader(int fd, std::uint64_t allowance) : fd_(fd), remaining_(allowance) {}
  // Up to `size` bytes into `buffer`; 0 at end of input or of the allowance.
  norvi::Result<std::size_t> read(char* buffer, std::size_t size);
  std::uint64_t count() const { return count_; }
  // The SHA-256 of the bytes delivered, as 64 lowercase hex digits. Ends the hash.
  std::string finish_hex();

 private:
  int fd_;
  std::uint64_t remaining_;
  std::uint64_t count_ = 0;
  norvi::crypto::Sha256Stream hash_;
};

// What one reading of "device.json" gives.
struct OwnerReading {
  std::string sha256;        // 64 lowercase hex of the whole content
  FileIdentity identity;     // the status the rules were tested on
  norvi::fs::UniqueFd descriptor;
  std::string device_id;
  std::string bytes;  // the content as read
  std::string keys_sha256;  // identity_keys_sha256 of what the content names
};

// Opens "device.json" relative to a data root's descriptor (O_RDONLY|O_NONBLOCK|O_NOFOLLOW), requires a
// private (exactly 0600) single-link regular file of the effective user of 1 to 1,048,576 bytes, decodes
// {"device_id": string} through the hashing reader, checks the count against the size and the id (1 to 512
// bytes, no control character), and requires an unchanged status afterwards.
// Result: the reading, nullopt when the name does not exist, or TWIN_SOURCE_OWNER_UNSAFE / _INVALID / _CHANGED.
norvi::Result<std::optional<OwnerReading>> read_owner_identity(int root_fd);

// The saved owner snapshot of one channel. Move-only; destroying it closes both descriptors.
struct SavedOwner {
  std::string data_root;  // as passed to the capture
  PathChain chain;        // of data_root at capture
  std::string identity_file_sha256;
  std::string device_id;
  FileIdentity identity;  // of "device.json" at capture
  norvi::fs::UniqueFd root_descriptor;
  norvi::fs::UniqueFd identity_descriptor;
  // The bytes of "device.json" that the capture read and proved; a later reading of exactly these bytes has the
  // same digest and device id.
  std::string identity_file_bytes;
  // The root's chain held open for the guards' walks (twin_local_chain.hpp); null when it could not be held.
  std::shared_ptr<const HeldChain> held_chain;
  // The digest of the identity the record names, whatever else it holds (identity_keys_sha256).
  std::string identity_keys_sha256;
};

// Whether the "device.json" the held root names now is the snapshot's very file (all ten status fields, before and
// after one read) with exactly the bytes the capture proved. False proves nothing: the guard then reads the file
// through read_owner_identity for its answer.
bool owner_file_as_proven(const SavedOwner& owner);

// Walks the data root (a failed walk: TWIN_SOURCE_OWNER_UNSAFE), reads "device.json" through the walked
// descriptor and verifies the snapshot at once (verify_saved_owner). No "device.json" gives nullopt when a
// second walk finds the same chain, TWIN_SOURCE_OWNER_CHANGED when it does not.
norvi::Result<std::optional<SavedOwner>> capture_saved_owner(const std::string& data_root);

// {"bytes","changed","changed_ns","device","inode","links","mode","modified","modified_ns","owner_uid"}, all
// integers; "mode" only the permission bits (a private file shows 384); the four times signed.
norvi::Json identity_json(const FileIdentity& identity);

// The identity a record names: SHA-256 of a fixed text and the compact JSON array of its "device_id" and its
// "device_secret_b64" (null where it has none), 64 lowercase hex digits. A record written anew with fields of its
// own besides (a pairing with a Tarve, a field another version adds) names the same identity; another device or
// another device key does not.
std::string identity_keys_sha256(const std::string& device_id, const norvi::Json& device_secret);

// The owner keys: SHA-256 of fixed texts around the device id, 64 lowercase hex digits.
std::string transmit_owner_key(const SavedOwner& owner);        // "tarve_owner_sha256"
std::string outgoing_owner_key(const SavedOwner& owner);        // "outgoing_owner_sha256"
std::string legacy_principal_key(const SavedOwner& owner);      // "legacy_principal_sha256"
std::string recovered_mail_owner_key(const SavedOwner& owner);  // "recovered_mail_owner_sha256"

// The free channel's binding: type "NORVI_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1", generation,
// identity_file_sha256 and the first three owner keys.
norvi::Json source_owner_binding(const SavedOwner& owner);
// The lite channel's binding: type "NORVI_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1", generation,
// identity_file_sha256 and recovered_mail_owner_sha256.
norvi::Json destination_owner_binding(const SavedOwner& owner);

// Whether two public owner bindings name the same owner record: equal in every member but "generation", the
// record's file status. Writing the very same bytes back (the record put back from a copy, touched, made 0600,
// given back with chown, a second name removed) changes the status and nothing the record says. Values that are
// not such bindings are the same only where they are equal.
bool same_owner_record(const norvi::Json& a, const norvi::Json& b);

// Whether two public owner bindings name the same device: equal in every member but "generation" and
// "identity_file_sha256", the owner keys all derived from the device id. Whether the device key is the same too is
// not in the binding: a move proves it by the identity digests it keeps beside its typed binding (binding_change)
// before anything it wrote under an earlier reading of the record is compared by this.
bool same_owner_device(const norvi::Json& a, const norvi::Json& b);

}  // namespace twin_local
