// The body of the page command "norvi_gmail": which requests of the Gmail settings panel reach the connect flow
// and the state summary, in which order the gates run, and what the page gets back.
//
// Requests are objects with exactly "action" and the members of that action, all texts: "state"; "connect" with
// "address", "name", "category"; "cancel" with "flow_id"; "disconnect" with "account_id". Anything else is
// "Gmail request not understood.". A cancel is answered whatever the owner authority or core setup (its
// owner_state tells). Before core setup is complete, connect and disconnect are refused with the setup sentence
// and state is answered with the summary (there is no owner authority yet, and the owner check would otherwise
// answer an owner code); after it, every action but cancel passes the owner check before and after its operation.
// The first well-formed request of a run from the main window removes the keyring credentials that a killed
// connect left and holds the saved accounts whose item belongs to the Gmail folder from before a restore
// (settle_credentials_once), which the summary then names.
#pragma once

#include <memory>
#include <string>

#include "gmail/gmail_setup.hpp"
#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kRequestNotUnderstoodText[] = "Gmail request not understood.";
inline constexpr char kMainWindowOnlyText[] = "Gmail setup is available only in the main Norvi window.";
inline constexpr char kFinishLocalSetupText[] = "Finish your local Norvi setup before connecting Gmail.";

// The JSON reply, or the failure text the invocation is rejected with. `core_setup`: nothing when core setup is
// complete, else the refusal of a change of connections (kFinishLocalSetupText while setup is unfinished, the code
// of a core setup state that cannot be read).
norvi::Result<norvi::Json> handle_request(const std::shared_ptr<GmailSetup>& setup, const std::string& window_label,
                                          const norvi::Json& request, const norvi::Status& core_setup,
                                          const gmail_delivery::TransmitRequestContext& context);

}  // namespace gmail_oauth
