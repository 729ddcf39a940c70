#include "gmail/gmail_access.hpp"

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_held_credentials.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_transport.hpp"

namespace gmail_oauth {

using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

Status run(const CallerCheck& check) { return check ? check() : Status::Ok(); }

// Keeps a rotated refresh token after a failure of the access: under the setup lock, only while the account is
// still saved under the same registration and the keyring still holds the record the refresh started from.
void keep_rotated_after_failure(GmailSetup& setup, const ClientRegistration& registration, const Account& account,
                                const SecretBytes& stored_before, const SecretBytes& rotated) {
  auto guard = lock_setup(setup);
  if (!guard) return;
  auto current = load_registration(setup.folder());
  if (!current || client_fingerprint(*current) != client_fingerprint(registration)) return;
  auto accounts = load_accounts(setup.folder(), registration);
  if (!accounts || !accounts_contain_id(accounts->document.accounts, account.id)) return;
  GmailTransport& transport = *setup.transport();
  const std::string name = credential_name_for(account);
  auto held = transport.read_credential(name);
  if (!held || !norvi::crypto::equal_constant_time(held->view(), stored_before.view())) return;
  auto record = encode_refresh_record(registration.client_id, account, rotated.view());
  if (!record) return;
  (void)transport.store_credential(name, record->view());
}

}  // namespace

std::optional<Account> take_account_by_id(std::vector<Account> accounts, std::string_view id) {
  for (Account& a : accounts) {
    if (a.id == id) return std::move(a);
  }
  return std::nullopt;
}

Result<Account> with_account_access(GmailSetup& setup, std::string_view account_id, const CallerCheck& check,
                                    const AccessStep& operation) {
  // Numbered below: the steps of an account access, from the registration to the operation.
  GmailTransport& transport = *setup.transport();
  // 1-5. The registration and the account, and the generation they belong to.
  ClientRegistration registration;
  Account account;
  std::uint64_t generation = 0;
  {
    auto guard = lock_setup(setup);
    if (!guard) return guard.status();
    auto read = load_registration(setup.folder());
    if (!read) return read.status();
    registration = std::move(*read);
    auto accounts = load_accounts(setup.folder(), registration);
    if (!accounts) return accounts.status();
    auto found = take_account_by_id(std::move(accounts->document.accounts), account_id);
    if (!found) return failure(kConnectFirstText);
    account = std::move(*found);
    generation = (**guard).generation;
  }
  const std::string name = credential_name_for(account);

  // 6-9. A fresh access token from the stored refresh record.
  if (Status s = run(check); !s.ok()) return s;
  auto stored = transport.read_credential(name);
  if (!stored) {
    note_credential_failure(setup, account.id, stored.status());
    return stored.status();
  }
  auto refresh = decode_refresh_record(stored->view(), registration.client_id, account);
  if (!refresh) return refresh.status();
  if (Status s = run(check); !s.ok()) return s;
  auto grant = transport.refresh_access_token(registration, refresh->view());
  refresh->clear();
  if (!grant) return grant.status();
  std::optional<SecretBytes> rotated = std::move(grant->refresh_token);

  // 10-11. The token belongs to the saved address.
  if (Status s = run(check); !s.ok()) return s;
  auto address = transport.fetch_profile_address(grant->access_token.view());
  if (!address) return address.status();
  auto normalized = normalize_email_address(*address);
  if (!normalized) return normalized.status();
  if (*normalized != account.address) return failure(kOtherAccountText);

  // From here a rotated token is worth keeping even if the access fails.
  auto failed = [&](Status why) -> Status {
    if (rotated) keep_rotated_after_failure(setup, registration, account, *stored, *rotated);
    return why;
  };

  // 12. The operation between two checks.
  if (Status s = run(check); !s.ok()) return failed(s);
  Status done = operation ? operation(grant->access_token.view()) : Status::Ok();
  grant->access_token.clear();
  if (!done.ok()) return failed(done);
  if (Status s = run(check); !s.ok()) return failed(s);

  // 13-19. Nothing changed meanwhile: keep the rotated token and mark the account proven.
  Status verdict;
  {
    auto guard = lock_setup(setup);
    if (!guard) {
      verdict = guard.status();
    } else if ((**guard).generation != generation) {
      verdict = failure(kConnectionChangedText);  // the lock is released before a rotated token is looked at
    } else {
      auto again = load_registration(setup.folder());
      if (!again) return again.status();
      if (client_fingerprint(*again) != client_fingerprint(registration)) return failure(kConnectionChangedText);
      auto accounts = load_accounts(setup.folder(), registration);
      if (!accounts) return accounts.status();
      if (!accounts_contain_id(accounts->document.accounts, account.id)) return failure(kConnectionChangedText);
      if (rotated) {
        auto record = encode_refresh_record(registration.client_id, account, rotated->view());
        if (!record) return record.status();
        if (Status s = transport.store_credential(name, record->view()); !s.ok()) return s;
      }
      (**guard).proven_accounts.insert(account.id);
      return account;
    }
  }
  return failed(verdict);
}

}  // namespace gmail_oauth
