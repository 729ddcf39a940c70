#include "gmail/gmail_settings.hpp"

#include <initializer_list>

#include "gmail/gmail_connect.hpp"
#include "gmail/gmail_state.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

// Exactly "action" and these members, each a text.
bool decodes(const Json& request, std::initializer_list<const char*> members) {
  if (request.size() != members.size() + 1) return false;
  for (const char* m : members) {
    auto it = request.find(m);
    if (it == request.end() || !it->is_string()) return false;
  }
  return true;
}

const std::string& text(const Json& request, const char* member) { return request.at(member).get_ref<const std::string&>(); }

}  // namespace

Result<Json> handle_request(const std::shared_ptr<GmailSetup>& setup, const std::string& window_label,
                            const Json& request, const Status& core_setup,
                            const gmail_delivery::TransmitRequestContext& context) {
  // Numbered below: the steps of a Gmail settings request.
  const Status not_understood = failure(kRequestNotUnderstoodText);
  // 1. The allow-list of actions.
  auto action_it = request.is_object() ? request.find("action") : request.end();
  if (!request.is_object() || action_it == request.end() || !action_it->is_string()) return not_understood;
  const std::string action = action_it->get<std::string>();
  if (action != "state" && action != "connect" && action != "cancel" && action != "disconnect") return not_understood;
  // 2. The main window only.
  if (window_label != "main") return failure(kMainWindowOnlyText);
  // 3. The request's exact shape.
  const bool shaped = action == "state"        ? decodes(request, {})
                      : action == "connect"    ? decodes(request, {"address", "name", "category"})
                      : action == "cancel"     ? decodes(request, {"flow_id"})
                                               : decodes(request, {"account_id"});
  if (!shaped) return not_understood;
  // The first Gmail request of a run removes what a killed connect left in the keyring, then finds the saved
  // accounts whose item belongs to the folder from before a restore.
  settle_credentials_once(*setup);
  // 4. A cancel is never refused for lack of owner authority or setup.
  if (action == "cancel") return cancel_flow(*setup, text(request, "flow_id"), context);
  // 5-6. Core setup for the actions that change connections (a state that cannot be read answers its own code, as
  // finishing setup cannot mend it), then the owner. Before core setup there is no owner authority to hold (the
  // owner check requires a completed setup), so a state request, which changes nothing, is answered with the summary
  // as it stands.
  if (!core_setup.ok()) {
    if (action != "state") return core_setup;
    return setup_state(*setup);
  }
  if (Status s = check_owner_window(context); !s.ok()) return s;
  // 7. The operation.
  Result<Json> result = failure(kRequestNotUnderstoodText);
  if (action == "state") {
    const Status again = check_owner_window(context);
    result = again.ok() ? setup_state(*setup) : Result<Json>(again);
  } else if (action == "connect") {
    result = start_connect(setup, text(request, "address"), text(request, "name"), text(request, "category"), context);
  } else {
    result = disconnect_account(*setup, text(request, "account_id"), context);
  }
  // 8. The owner once more: a lapsed authority replaces the result (the operation's effects stay).
  if (Status s = check_owner_window(context); !s.ok()) return s;
  return result;
}

}  // namespace gmail_oauth
