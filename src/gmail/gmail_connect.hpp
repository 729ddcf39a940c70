// Connecting one Gmail account through the owner's browser, and the two other changes of a connection's life:
// cancelling a pending connect and disconnecting a saved account.
//
// A connect (`start_connect`) checks the request, probes the keyring, opens a one-shot listener on 127.0.0.1,
// hands the checked consent URL to the browser and stores the pending `SetupFlow` as WAITING, all under the setup
// lock; then one thread of its own (the account-return listener) owns the listening socket, the OAuth state and
// the PKCE verifier (secrets that never enter the shared setup state) and waits for the browser to come back. A
// valid return is exchanged for tokens, the signed-in address is compared with the one the owner typed, the
// refresh credential goes into the keyring and the account into "accounts.json". Every outcome of the listener is
// written into the flow, which the page reads through the state summary; `finish_flow` never overwrites a flow
// that has ended or been replaced.
//
// Secrets (state, verifier, code, tokens, the raw request bytes) live in zeroing buffers and never reach a reply,
// a flow message or standard error. The listener thread polls every 20 ms and ends within one poll of a cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/request_context.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

// Flow messages.
inline constexpr char kFlowWaitingText[] = "Finish Google sign-in in your browser, then return here.";
inline constexpr char kFlowConnectingText[] = "Checking your Google account and saving the connection\u2026";
inline constexpr char kFlowConnectedText[] =
    "Gmail connected on this computer. You can read its inbox when you choose.";
inline constexpr char kFlowDeniedText[] = "Google account access was declined. You can connect again when you choose.";
inline constexpr char kFlowExpiredText[] = "Account setup expired. Connect again when you are ready.";
inline constexpr char kFlowExpiredLateText[] = "Account setup expired. Connect again when ready.";
inline constexpr char kFlowAuthorityText[] = "Gmail setup authority changed. Start again when ready.";
inline constexpr char kFlowReturnClosedText[] = "The private account return path closed. Try connecting again.";
inline constexpr char kFlowRejectedText[] = "Account setup could not be accepted. Try connecting again.";
inline constexpr char kFlowClosedText[] = "Gmail setup closed before completion. Start again when ready.";
inline constexpr char kFlowCancelledText[] = "Account setup canceled.";

// Refusals of the requests.
inline constexpr char kChooseNameText[] = "Choose an account name and category.";
inline constexpr char kFinishCurrentText[] = "Finish or cancel the current Gmail setup first.";
inline constexpr char kRegistrationReviewText[] = "Gmail app registration needs review.";
inline constexpr char kAccountLimitText[] = "You can connect up to twenty Gmail accounts on this computer.";
inline constexpr char kReturnPathText[] = "Your computer could not open a private account return path.";
inline constexpr char kPrepareSetupText[] = "Your computer could not prepare account setup.";
inline constexpr char kCanceledOrExpiredText[] = "Gmail setup canceled or expired.";
inline constexpr char kRegistrationChangedText[] = "Gmail app registration changed during setup.";
inline constexpr char kNotWaitingText[] = "That account setup is no longer waiting.";
inline constexpr char kNotSavedText[] = "That Gmail connection is no longer saved.";

// Failures of the completion (they become the flow's message).
inline constexpr char kDifferentAccountText[] =
    "Google signed in a different account. Connect again and choose the email address you entered.";
inline constexpr char kCompletionLapsedText[] = "Account setup canceled or expired. Connect again when you are ready.";
inline constexpr char kRegistrationChangedConnectText[] = "Gmail app registration changed during setup. Connect again.";
inline constexpr char kNoPersistentText[] =
    "Google did not supply a persistent connection. Connect again and allow account access.";
inline constexpr char kTooManyText[] = "Too many Gmail accounts are already connected.";

inline constexpr char kCancelSchema[] = "NORVI_GMAIL_CANCEL_V1";

// The request's window text (1 to 128 bytes, no control character) and its owner check. The six owner codes pass
// through; any other failure becomes "TRANSMIT_OWNER_WINDOW_CHANGED".
norvi::Status check_owner_window(const gmail_delivery::TransmitRequestContext& context);

// The flow check: owner, cancel and deadline, the registration file unchanged since the connect began and its
// client the same, the saved accounts readable, owner again. Never takes the setup lock.
norvi::Status check_flow_current(const GmailSetup& setup, const gmail_delivery::TransmitRequestContext& context,
                                 const SetupFileReading& reading, const ClientRegistration& registration,
                                 std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel);

// The "connect" action: the state summary showing the new WAITING flow, or the first failure's text (the previous
// flow is then untouched and nothing is kept).
norvi::Result<norvi::Json> start_connect(const std::shared_ptr<GmailSetup>& setup, std::string_view address,
                                         std::string_view name, std::string_view category,
                                         const gmail_delivery::TransmitRequestContext& context);

// Sets a final status when the pending flow is still this one and active; otherwise changes nothing. Takes the
// setup lock even when it is poisoned.
void finish_flow(GmailSetup& setup, const std::string& flow_id, SetupFlowStatus status, const std::string& message);

// The "cancel" action: {"ok":true,"owner_state":"CURRENT"|"HIDDEN"|"WITHDRAWN","schema":"NORVI_GMAIL_CANCEL_V1"},
// or kNotWaitingText / the busy text. Never refused for lack of owner authority.
norvi::Result<norvi::Json> cancel_flow(GmailSetup& setup, std::string_view flow_id,
                                       const gmail_delivery::TransmitRequestContext& context);

// A connect killed between its keyring write and the save of "accounts.json" leaves a live credential that no
// saved account names. Under the setup lock (held by the caller, whose state is `state`): removes each of this
// application's credential items whose name is neither a saved account's nor one that an active flow owns (its
// probe, its account's), through the credential store, which leaves any item not bound to this setup folder as
// it is. Nothing else in the keyring is touched; a failure leaves the item for a later run.
void remove_orphan_credentials(GmailSetup& setup, const GmailSetupState& state, const ClientRegistration& registration,
                               const std::vector<Account>& saved);
// Once per run, at the first Gmail request: takes the setup lock and loads the registration and the saved accounts
// (doing nothing when either cannot be read), then removes the orphan credentials as above and holds the saved
// accounts whose item the store refuses for its binding (hold_refused_credentials).
void settle_credentials_once(GmailSetup& setup);

// The "disconnect" action: removes the keyring item, then the saved account; the state summary afterwards.
norvi::Result<norvi::Json> disconnect_account(GmailSetup& setup, std::string_view account_id,
                                              const gmail_delivery::TransmitRequestContext& context);

}  // namespace gmail_oauth
