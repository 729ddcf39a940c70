// A finished migration after a restore from a backup. Copying the data home away and back (rsync, cp, tar), or
// putting back a copy of the lite data root or of its "recovered-mail-v1", gives the folders and files new inodes
// (and perhaps new times) while every byte stays. The receipt and the completion marker pin two such folders by
// device and inode: the lite data root (the typed binding's destination pair, and again in the recovered mail's
// terminal receipt) and the recovered-mail folder (in the terminal receipt).
//
// At start-up, under the migration lease and before the completion check, a document whose pins no longer name
// what is there now is re-bound to it where everything proven by content still proves:
// - the lite data root: when the receipt's typed state proves (the binding's form, the destination device id's
//   digest and owner key against the owner record read now, the results, both jobs final), its pair is recorded
//   under "typed_binding_restored"; the typed binding itself stays as stored, since the mail job's id is derived
//   from it;
// - the terminal receipt: when the recovered mail, opened (its folder followed where its header proves it) and
//   every data file read back against its payload digest, yields a receipt equal to the stored one in all but the
//   device and inode of its two bindings, the stored one takes the proven one's place.
// Anything that does not prove is left for the completion check to refuse with its code. The marker is written
// before the receipt, as the completion write does; a kill between the two, or before either, leaves documents the
// next start re-binds the same way, since each is compared with the disk as it is then.
#pragma once

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/status.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"

namespace twin_local {

// Nothing when no pin moved, or once every document that proves is re-bound and saved; a save's code otherwise.
// `marker` is the completion marker as parsed (nullopt when absent or unreadable); a null `receipt` is not looked
// at.
norvi::Status rebind_restored_pins(const MigrationLease& lease, const std::string& data_root,
                                   const std::string& device_id, norvi::Json& receipt,
                                   std::optional<norvi::Json>& marker);

// For a move under way whose lite data folder moved (put back from another disk, or from a backup) after its mail
// job finished: the job's terminal receipt re-bound to the recovered mail as it proves now, where the two differ
// only in the device and inode of the lite data root and of the recovered-mail folder. true when it changed (the
// caller saves the receipt); nothing else is written.
bool rebind_terminal_pins(const MigrationLease& lease, const std::string& data_root, const SavedOwner& owner,
                          norvi::Json& receipt);

}  // namespace twin_local
