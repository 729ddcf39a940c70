// What Norvi keeps bound to its identity on this computer (the device id of "device.json", or a binding made from
// it): the stores that write the id, or a digest of it, into what they keep, so that another identity can never read
// them. While any of them holds what its store wrote, the identity is never made anew in place of a missing or
// damaged record: the record is told to come back, and nothing the owner keeps is locked away under a new one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "twin_local/twin_local.hpp"

namespace velko_norvi {

// The files of Norvi's own that are bound to the identity in the data root `data_root` with `layout`, each by its
// whole path, that stand there now as files of the owner's holding what their store binds to the identity (a link, a
// folder, another user's file or one that holds no binding is no store's, and binds nothing): the family ledger, the
// onboarding preferences, the local profile, the Gmail outgoing journal's owner record, the Gmail reply drafts, the
// routing choices, and the move from the Free edition's record where it holds what that move bound to the identity.
std::vector<std::string> bound_to_identity(const std::string& data_root, const twin_local::TwinLayout& layout);
// The same in the data root alone (all but the routing choices, which the state folder keeps).
std::vector<std::string> bound_in_data_root(const std::string& data_root);
// The same in the state folder alone: the routing choices.
std::vector<std::string> bound_in_state_folder(const std::string& state_dir);

// Whether `bytes` read as a JSON object whose `member` is a string (`text`, where one is given): what a store of
// Norvi's writes into a record it binds, or names it by.
bool holds_string_member(std::string_view bytes, const char* member, const char* text = nullptr);

}  // namespace velko_norvi
