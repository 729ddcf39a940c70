// What a command's refusal tells the page of the file or folder of Norvi's own it refused (norvi::Status::about):
// the entry, and what mends it, as the platform's told mends for a store say (norvi::fs::mend_refused_store_path).
// Every store that keeps a file in Norvi's folders carries the refused path on its refusal; the command that answers
// the page adds these members to its refusal object, so the page names the entry and shows the command in its own
// words.
//
// Members: "entry", the path as names from the disk are sent to the page (escaped); where a command mends it,
// "mend", one line a POSIX shell reads back exactly, and "mend_admin": true where the command is the
// administrator's, to be run as root; "entry_kind" where the page says more of the entry than that it is not as
// Norvi keeps it: "another_identity", what the store keeps there written under another identity of Norvi's on this
// computer (set aside as it is, the store starts anew, empty), or "stray", something Norvi never keeps in that folder,
// named alone for the owner to move out (no command moves it: only the owner knows what it is).
#pragma once

#include <string>

#include "platform/json.hpp"
#include "platform/private_files.hpp"
#include "platform/status.hpp"

namespace velko_norvi {

// Adds the members of `mend` to `refusal`.
void tell_mend(norvi::Json& refusal, const norvi::fs::PathMend& mend);
// Adds the members of the file or folder `status` refused, looked at now; nothing when the refusal is about none.
// The entry is named even where nothing is wrong with it any more (the command is then left out).
void tell_refused(norvi::Json& refusal, const norvi::Status& status);

// The rejection value of a command whose refusals are texts: the text alone, or, where the refusal is about a file
// or folder of Norvi's own, the object {"error": text} with the members above.
norvi::Json rejection_of(const norvi::Status& status);

}  // namespace velko_norvi
