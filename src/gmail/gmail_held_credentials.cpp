/*
 * Recognises a keyring item refused for its binding by the failure's text and records its account
 * id in the setup state, either for all saved accounts under the caller's lock or for one account
 * under its own.
 */
#include "gmail/gmail_held_credentials.hpp"

#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_transport.hpp"
#include "gmail/mac_gmail.hpp"

namespace gmail_oauth {

bool is_held_credential(const norvi::Status& failure) {
  return !failure.ok() && failure.text() == mac_gmail::kBindingText;
}

void hold_refused_credentials(GmailSetup& setup, GmailSetupState& state, const std::vector<Account>& saved) {
  GmailTransport& transport = *setup.transport();
  for (const Account& account : saved) {
    auto read = transport.read_credential(credential_name_for(account));
    if (!read && is_held_credential(read.status())) state.held_credentials.insert(account.id);
  }
}

void note_credential_failure(GmailSetup& setup, const std::string& account_id, const norvi::Status& failure) {
  if (!is_held_credential(failure)) return;
  // Other failures return before this lock is taken.
  auto guard = lock_setup(setup);
  if (!guard) return;
  (**guard).held_credentials.insert(account_id);
}

}  // namespace gmail_oauth
