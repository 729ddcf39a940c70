// Account access: every call to Gmail on behalf of one saved account goes through `with_account_access`. It turns
// the account id into a fresh access token (the keyring's refresh record, a refresh at Google), proves that the
// token belongs to the saved address, runs the caller's operation with it, and then proves under the setup lock
// that the Gmail configuration did not change meanwhile (generation, registration, the account still saved).
// Only then is the account proven in this run. No access token outlives one call.
//
// A refresh token that Google rotated is kept once the address proof passed: on success under the setup lock as
// the last step; on a later failure (of the operation or of a check) only when, under the setup lock, the account
// is still saved under the same registration and the keyring still holds the record the refresh was made from.
// Dropping it could lose the only valid credential; the access itself still fails and the account stays
// unproven. Secrets live in zeroing buffers on every path. Call it without the setup lock, on a blocking thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gmail/gmail_records.hpp"
#include "gmail/gmail_setup.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kConnectFirstText[] = "Connect this Gmail account before reading its inbox.";
inline constexpr char kOtherAccountText[] =
    "This saved Gmail connection belongs to a different account. Disconnect it and reconnect the account you want.";
inline constexpr char kConnectionChangedText[] = "The Gmail connection changed while reading. Try again.";

// The operation of one access: runs with the access token; success or its failure text.
using AccessStep = std::function<norvi::Status(std::string_view access_token)>;

// The access without a value of its own: the account as read at the start, or the first failure's text.
norvi::Result<Account> with_account_access(GmailSetup& setup, std::string_view account_id, const CallerCheck& check,
                                           const AccessStep& operation);

// The same with an operation that yields a value.
template <typename T, typename Op>
norvi::Result<std::pair<Account, T>> with_account_access_value(GmailSetup& setup, std::string_view account_id,
                                                               const CallerCheck& check, Op&& operation) {
  std::optional<T> value;
  auto account = with_account_access(setup, account_id, check, [&](std::string_view token) -> norvi::Status {
    norvi::Result<T> r = operation(token);
    if (!r) return r.status();
    value.emplace(std::move(*r));
    return norvi::Status::Ok();
  });
  if (!account) return account.status();
  return std::make_pair(std::move(*account), std::move(*value));
}

// The first account with this id (the others are released as the walk passes them), or nothing.
std::optional<Account> take_account_by_id(std::vector<Account> accounts, std::string_view id);

}  // namespace gmail_oauth
