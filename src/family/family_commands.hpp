// Family command helpers shared with other subsystems.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace family_commands {

// Whether a family ledger operation is a mail action ("JUNK", "BLACKLIST", "AUTO_REPLY", "WRITE_EMAIL"): for
// "queue" the request's action decides, for "retry" and "approve" the stored item's; nothing else is.
bool is_mail_action_op(const std::string& op, const norvi::Json& request, const norvi::Json& stored_item);

}  // namespace family_commands
