/*
 * Classifies ledger operations by op name: a queued request is judged by its own "action", a
 * retried or approved one by the stored item's, and a missing or non-text action answers false.
 */
#include "family/family_commands.hpp"

namespace family_commands {
namespace {

bool names_mail_action(const norvi::Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("action");
  if (it == value.end() || !it->is_string()) return false;
  const auto& a = it->get_ref<const std::string&>();
  return a == "JUNK" || a == "BLACKLIST" || a == "AUTO_REPLY" || a == "WRITE_EMAIL";
}

}  // namespace

bool is_mail_action_op(const std::string& op, const norvi::Json& request, const norvi::Json& stored_item) {
  if (op == "queue") return names_mail_action(request);
  if (op == "retry" || op == "approve") return names_mail_action(stored_item);
  return false;
}

}  // namespace family_commands
