// The saved Gmail connections: "accounts.json" in the Gmail setup folder, at most twenty accounts, each tied by
// its id to the client registration it was connected under. Also the address normalization every part of the
// Gmail side uses.
//
// The file holds no secret. Loading checks it strictly against the current registration and returns the SHA-256
// of the bytes read (the accounts digest; none when there is no file). Saving replaces the whole file only when
// its digest still equals the one the caller loaded (checked before the temporary file is written and again just
// before the rename) and the caller's check still passes (run three times); the file is published by a synced
// temporary ".accounts-<token>", a rename and a folder sync, so a save killed at any point leaves the old or the
// new file whole. Saving takes no lock: callers that must not interleave hold the Gmail setup lock across their
// load and save.
//
// A save whose rename happened but whose folder flush failed answers "Gmail connection settings could not be
// confirmed." with the code kAccountsUnconfirmedCode: the new file is in place, so the caller must treat the
// accounts as written (for example advance the setup generation), not as unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_records.hpp"
#include "gmail/gmail_registration.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

inline constexpr char kAccountsFileName[] = "accounts.json";
inline constexpr char kAccountsSchema[] = "NORVI_GMAIL_ACCOUNTS_V1";
inline constexpr std::size_t kAccountsLimit = 65536;
inline constexpr std::size_t MAX_GMAIL_ACCOUNTS = 20;
inline constexpr char kAccountsTempPrefix[] = ".accounts-";

inline constexpr char kInvalidAddressText[] = "Enter a valid Gmail or Google Workspace email address.";
inline constexpr char kAccountsUncheckedText[] = "Saved Gmail connections could not be checked.";
inline constexpr char kAccountsReviewText[] = "Saved Gmail connections need review.";
inline constexpr char kAccountsMismatchText[] =
    "Saved Gmail connections do not match this app registration. Review the setup.";
inline constexpr char kSaveUncheckedText[] = "Gmail connection settings could not be checked.";
inline constexpr char kSaveStaleText[] = "Saved Gmail connections changed. Try again.";
inline constexpr char kSaveUnpreparedText[] = "Gmail connection settings could not be prepared.";
inline constexpr char kStorageReviewText[] = "Gmail storage needs review.";
inline constexpr char kSaveFailedText[] = "Gmail connection settings could not be saved.";
inline constexpr char kSaveChangedText[] = "Gmail connection settings changed.";
inline constexpr char kSaveUnconfirmedText[] = "Gmail connection settings could not be confirmed.";
// The code of kSaveUnconfirmedText: the rename happened, the folder flush failed.
inline constexpr char kAccountsUnconfirmedCode[] = "GMAIL_ACCOUNTS_WRITTEN_UNCONFIRMED";

struct Accounts {
  std::string schema = kAccountsSchema;
  std::string client_fingerprint;
  std::vector<Account> accounts;
  bool operator==(const Accounts&) const = default;
};

struct LoadedAccounts {
  Accounts document;
  std::optional<std::string> digest;  // SHA-256 hex of the bytes read; none when there is no file
};

// A check the caller supplies: success, or the text that stops the operation.
using CallerCheck = std::function<norvi::Status()>;

// Trimmed of Unicode white space, ASCII letters lowered, then checked: kInvalidAddressText.
norvi::Result<std::string> normalize_email_address(std::string_view text);

// "gmail-" + SHA-256 hex of client_id + "|" + the normalized address.
std::string account_id_for(const ClientRegistration& registration, std::string_view address);

// The accounts of a document against the registration: normalized addresses, ids, names, categories, no repeats.
bool validate_account(const std::vector<Account>& accounts, const ClientRegistration& registration);

// The strict document decoder (object with exactly schema, client_fingerprint and accounts, in any order).
norvi::Result<Accounts> decode_accounts(const norvi::Json& value);
// The compact encoding, keys in declared order.
norvi::Result<std::string> encode_accounts(const Accounts& accounts);

norvi::Result<LoadedAccounts> load_accounts(const std::string& folder, const ClientRegistration& registration);

// Replaces "accounts.json" when its digest still equals `expected_digest` (none: the file must still be absent).
// Texts: the caller's, the folder check's and the private read's, then kSaveUncheckedText, kSaveStaleText, the
// random source's, kSaveUnpreparedText, kStorageReviewText, kSaveFailedText, kSaveChangedText, or
// kSaveUnconfirmedText with the code kAccountsUnconfirmedCode (the new file is in place). Callers hold the Gmail
// setup lock: before it writes, a save removes the temporary files that killed saves left (exactly their form).
norvi::Status save_accounts(const std::string& folder, const Accounts& accounts,
                            const std::optional<std::string>& expected_digest, const CallerCheck& check);
// Whether a failed save has nonetheless put the new file in place.
bool accounts_written_unconfirmed(const norvi::Status& status);

bool accounts_contain_id(const std::vector<Account>& accounts, std::string_view id);
bool accounts_contain_address(const std::vector<Account>& accounts, std::string_view address);
// The first account with this id, for reading or replacing in place.
Account* find_account_by_id(std::vector<Account>& accounts, std::string_view id);
const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view id);

}  // namespace gmail_oauth
