// Saved accounts whose keyring item this run may not use.
//
// Each credential is bound to the identity of the Gmail folder it was written from and to its account name. After
// the data folder is restored from a backup or replaced by a copy, "accounts.json" still lists the account, but its
// item belongs to a folder that no longer exists: the credential store neither reads, overwrites nor removes it,
// and every access answers the binding text. Such an account is held here, so that the state summary can name it
// once with the label of its keyring item: the owner removes that item in the keyring manager, disconnects the
// account and connects it again. Nothing here touches the item itself.
#pragma once

#include <string>
#include <vector>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_setup.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

// Whether a credential store failure is the refusal of an item bound to another folder or account name.
bool is_held_credential(const norvi::Status& failure);

// Under the setup lock (held by the caller, whose state is `state`): reads the credential of every saved account and
// holds those the store refuses for their binding; any other failure of a read holds nothing (a later access may
// still find it). Run once per run by settle_credentials_once.
void hold_refused_credentials(GmailSetup& setup, GmailSetupState& state, const std::vector<Account>& saved);

// After an access read `failure` for `account_id`: holds the account when the failure is a binding refusal. Takes
// the setup lock itself (call it without holding it).
void note_credential_failure(GmailSetup& setup, const std::string& account_id, const norvi::Status& failure);

}  // namespace gmail_oauth
