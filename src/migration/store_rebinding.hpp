// The middle of a migration run: the three owner-bound stores of the free channel (the family ledger, the
// onboarding preferences and the local profile) re-bound to the lite device one by one, each outcome recorded in
// the receipt's "rebind", then the plain carry-over phases "records" (the free data root's files), "state" (the
// free state folder's files) and "archive" (the typed records settled). Every finished phase is added to
// "phases" once, so a run that stops part way resumes where it stopped. In a late move (late_move.hpp) a store or
// file of the owner's that differs stays as it is: a store is "present", and both are named in the receipt's
// kept lists, recorded with the save that finishes their entry or phase. What stands at a store's place there that
// is no store of the owner's (a link, a FIFO, a folder, another user's entry) is named as Norvi's own entry with
// what sets it aside, and the store is put in place at the start after.
#pragma once

#include <cstdint>
#include <string>

#include "migration/migration_run.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace twin_local {

// Runs the re-binding and the three phases. Only an owner guard, the lease or a receipt save ends it with a code;
// every other failure stays in its own entry or phase and sets `run.unfinished` (and `run.no_room` for the first
// write refused for want of room, with the folder it went into).
norvi::Status run_carry_over(MigrationRun& run, bool records_settled);

// Whether the free channel's settings stores disown its owner record's device `device_id`: two or more of them
// are there and readable, and every one refuses to be re-bound from that device. An owner record that none of the
// stores bound to it was written for names another owner, as a damaged one names none: nothing bound to the owner
// can be proven theirs. Only reads.
bool stores_disown_owner(const std::string& free_root, const std::string& device_id);
// Whether anything bound to the free channel's owner is still to be moved by `receipt`: a settings store there
// whose outcome is not final, or a mail store's file or folder there while the mail job has not settled.
bool owner_bound_rest(const std::string& free_root, const norvi::Json& receipt);

// The bytes the carry-over recorded in `receipt` still writes, in whole fragments of `fragment` bytes: each store
// without a final outcome (and its folder where that is missing), and the plain files of each phase not yet done
// whose copy is not in place, the state phase's only where the lite state folder lies on the lite data disk. A
// late move counts nothing that would land where something already is. Only looks.
std::uint64_t carry_over_rest(const std::string& free_root, const std::string& lite_root,
                              const std::string& lite_state_dir, const norvi::Json& receipt, std::uint64_t fragment);
// The same of the state phase alone, wherever the lite state folder lies.
std::uint64_t state_copy_rest(const std::string& lite_state_dir, const norvi::Json& receipt, std::uint64_t fragment);

// The nearest folder at or above `path` that exists (where a folder not made yet would be made).
std::string existing_folder(std::string path);
// Whether two paths (or where they would be made) lie on one file system; false when either cannot be examined.
bool on_one_disk(const std::string& a, const std::string& b);

}  // namespace twin_local
