// The family ledger's one entry, `family::dispatch`, and the ops that keep the owner's own records: accounts,
// projects, interests, products, plug-ins and the policy, with their removals.
//
// Every op is one ledger transaction: the request must be an object of the fourteen known keys; "get" and the two
// exports run without a generation check, every other op first needs "expected_generation" equal (as a JSON
// value) to the ledger's generation, so an unknown op answers FAMILY_OP only at the current generation. An op
// that changes the ledger ends with its one save and answers the save's reply; every failure leaves the file as
// it was. The review queue ops live in review_queue.cpp and the exports in exports.cpp.
#pragma once

#include <string_view>

#include "platform/json.hpp"
#include "platform/status.hpp"

namespace family {

// Runs one op of the page's family request on the ledger in the folder `root` bound to `owner` (the device id).
// Gives {"ok": true, "data": ledger, ...} or an error text "FAMILY_" + code.
norvi::Result<norvi::Json> dispatch(std::string_view root, std::string_view owner, norvi::Json request);

}  // namespace family
