#include "gmail/gmail_accounts.hpp"

#include <set>

#include "gmail/gmail_setup_files.hpp"
#include "gmail/gmail_tokens.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

namespace fs = norvi::fs;
using norvi::Json;
using norvi::Result;
using norvi::Status;

namespace {

constexpr std::size_t kMaxAddressBytes = 254;
constexpr std::size_t kMaxLocalBytes = 64;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxNameBytes = 100;
constexpr std::string_view kLocalSymbols = ".!#$%&'*+-/=?^_`{|}~";
constexpr const char* kCategories[] = {"WORK", "PERSONAL", "PRIVATE", "OTHER"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool known_category(std::string_view c) {
  for (const char* word : kCategories) {
    if (c == word) return true;
  }
  return false;
}

Status review() { return failure(kAccountsReviewText); }

// The digest of the current file (none when absent), with the two texts a save uses for its two looks.
// ".accounts-" followed by a random token (43 characters of base64url): the temporary names of saves.
bool is_accounts_temporary(std::string_view name) {
  const std::string_view prefix(kAccountsTempPrefix);
  if (name.size() != prefix.size() + 43 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<std::string>> current_digest(const std::string& path, const char* unchecked_text) {
  auto exists = exists_following_links(path);
  if (!exists) return failure(unchecked_text);
  if (!*exists) return std::optional<std::string>();
  auto contents = read_private_setup_file(path, kAccountsLimit);
  if (!contents) return contents.status().about(path, norvi::RefusedPath::Form::kJsonRecord);
  return std::optional<std::string>(sha256_hex(contents->view()));
}

}  // namespace

Result<std::string> normalize_email_address(std::string_view text) {
  const Status refused = failure(kInvalidAddressText);
  std::string s(norvi::text::trim_white_space(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t at = s.find('@');
  if (at == std::string::npos || s.size() > kMaxAddressBytes) return refused;
  const std::string_view local(s.data(), at);
  const std::string_view domain(s.data() + at + 1, s.size() - at - 1);
  if (local.empty() || local.size() > kMaxLocalBytes) return refused;
  for (char c : local) {
    if (!ascii_alnum(c) && kLocalSymbols.find(c) == std::string_view::npos) return refused;
  }
  if (domain.empty() || domain.size() > kMaxDomainBytes || domain.front() == '.' || s.back() == '.' ||
      domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos) {
    return refused;
  }
  for (char c : domain) {
    if (!ascii_alnum(c) && c != '-' && c != '.') return refused;
  }
  return s;
}

std::string account_id_for(const ClientRegistration& registration, std::string_view address) {
  std::string material = registration.client_id;
  material += '|';
  material.append(address);
  return "gmail-" + sha256_hex(material);
}

bool validate_account(const std::vector<Account>& accounts, const ClientRegistration& registration) {
  std::set<std::string> seen;
  for (const Account& a : accounts) {
    auto normalized = normalize_email_address(a.address);
    if (!normalized || *normalized != a.address) return false;
    if (a.id != account_id_for(registration, a.address)) return false;
    if (a.name.empty() || a.name.size() > kMaxNameBytes || norvi::text::has_control(a.name)) return false;
    if (!known_category(a.category)) return false;
    if (!seen.insert(a.id).second) return false;
  }
  return true;
}

Result<Accounts> decode_accounts(const Json& value) {
  if (!value.is_object()) return review();
  Accounts out;
  bool schema = false, fingerprint = false, list = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "schema" && member.is_string()) {
      out.schema = member.get<std::string>();
      schema = true;
    } else if (key == "client_fingerprint" && member.is_string()) {
      out.client_fingerprint = member.get<std::string>();
      fingerprint = true;
    } else if (key == "accounts") {
      auto accounts = decode_account_list(member);
      if (!accounts) return review();
      out.accounts = std::move(*accounts);
      list = true;
    } else {
      return review();
    }
  }
  if (!schema || !fingerprint || !list) return review();
  return out;
}

Result<std::string> encode_accounts(const Accounts& accounts) {
  norvi::OrderedJson doc = norvi::OrderedJson::object();
  doc["schema"] = accounts.schema;
  doc["client_fingerprint"] = accounts.client_fingerprint;
  doc["accounts"] = norvi::OrderedJson::array();
  for (const Account& a : accounts.accounts) doc["accounts"].push_back(encode_account(a));
  auto text = norvi::dump_compact_checked(doc);
  if (!text) return failure(kSaveUnpreparedText);
  return std::move(*text);
}

Result<LoadedAccounts> load_accounts(const std::string& folder, const ClientRegistration& registration) {
  const std::string path = folder + "/" + kAccountsFileName;
  auto exists = exists_following_links(path);
  if (!exists) return failure(kAccountsUncheckedText);
  // A link that leads nowhere (its file on a disk not mounted, say) is no missing file: the accounts it stood for
  // are not shown as none, and the read below refuses the link by its entry.
  auto entry = fs::identity_no_follow(path);
  if (!*exists && entry.ok() && !entry->has_value()) {
    LoadedAccounts empty;
    empty.document.client_fingerprint = client_fingerprint(registration);
    return empty;
  }
  auto contents = read_private_setup_file(path, kAccountsLimit);
  if (!contents) return contents.status().about(path, norvi::RefusedPath::Form::kJsonRecord);
  norvi::StrictOptions strict;
  strict.refuse_bom = true;
  auto value = norvi::parse_strict(contents->view(), strict);
  if (!value) return review();
  auto document = decode_accounts(*value);
  if (!document) return document.status();
  if (document->schema != kAccountsSchema || document->client_fingerprint != client_fingerprint(registration) ||
      document->accounts.size() > MAX_GMAIL_ACCOUNTS || !validate_account(document->accounts, registration)) {
    return failure(kAccountsMismatchText);
  }
  LoadedAccounts out;
  out.document = std::move(*document);
  out.digest = sha256_hex(contents->view());
  return out;
}

Status save_accounts(const std::string& folder, const Accounts& accounts,
                     const std::optional<std::string>& expected_digest, const CallerCheck& check) {
  // Numbered below: the steps of saving "accounts.json".
  auto run_check = [&]() { return check ? check() : Status::Ok(); };
  // 1-5. The caller still agrees, the folder is private, and the file is the one the caller loaded.
  if (Status s = run_check(); !s.ok()) return s;
  auto held = open_checked_setup_folder(folder);
  if (!held) return held.status();
  const std::string path = folder + "/" + kAccountsFileName;
  auto digest = current_digest(path, kSaveUncheckedText);
  if (!digest) return digest.status();
  if (*digest != expected_digest) return failure(kSaveStaleText);
  // A save killed before its rename left its temporary file, the account list in the clear, behind. Callers save
  // under the Gmail setup lock, so no other save of this folder is under way: every file of exactly the form a
  // save makes (the prefix and a 43-character token; regular, one link, the user's, 0600) is such a leftover.
  (void)fs::remove_leftover_temporaries(held->fd.get(), is_accounts_temporary, std::nullopt,
                                        fs::RecordRule::kExact0600);
  // 6-8. The temporary name, the bytes and the folder as it is now.
  auto token = random_token();
  if (!token) return token.status();
  auto bytes = encode_accounts(accounts);
  if (!bytes) return bytes.status();
  auto folder_now = fs::identity_of(held->fd.get());
  if (!folder_now) return failure(kStorageReviewText);

  // 9. Publish. Just before the rename: the caller's check, the folder (still the one written into), the file's
  //    digest once more, the caller's check a third time.
  Status before_rename;
  fs::PublishStep failed_at = fs::PublishStep::kCreate;
  fs::PublishOptions options;
  options.temp_name = std::string(kAccountsTempPrefix) + *token;
  options.failed_step = &failed_at;
  options.replace = fs::Replace::kOverwrite;
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
    const fs::FsFailure stop{fs::FsError::kChanged, 0, -1};
    if (before_rename = run_check(); !before_rename.ok()) return stop;
    auto again = open_checked_setup_folder(folder);
    if (!again) {
      before_rename = again.status();
      return stop;
    }
    if (!again->identity.same_file(*folder_now)) {
      before_rename = failure(kSaveChangedText);
      return stop;
    }
    auto now = current_digest(path, kSaveChangedText);
    if (!now) {
      before_rename = now.status();
      return stop;
    }
    if (*now != expected_digest) {
      before_rename = failure(kSaveChangedText);
      return stop;
    }
    if (before_rename = run_check(); !before_rename.ok()) return stop;
    return fs::Replace::kOverwrite;
  };
  auto published = fs::publish_at(held->fd.get(), kAccountsFileName, *bytes, options);
  if (published) return Status::Ok();
  switch (failed_at) {
    case fs::PublishStep::kIdentify: return failure(kStorageReviewText);
    case fs::PublishStep::kBeforeReplace: return before_rename;
    case fs::PublishStep::kSyncDirectory: return Status::Error(kAccountsUnconfirmedCode, kSaveUnconfirmedText);
    default: return failure(kSaveFailedText);
  }
}

bool accounts_written_unconfirmed(const Status& status) {
  return !status.ok() && status.code() == kAccountsUnconfirmedCode;
}

bool accounts_contain_id(const std::vector<Account>& accounts, std::string_view id) {
  return find_account_by_id(accounts, id) != nullptr;
}

bool accounts_contain_address(const std::vector<Account>& accounts, std::string_view address) {
  for (const Account& a : accounts) {
    if (a.address == address) return true;
  }
  return false;
}

Account* find_account_by_id(std::vector<Account>& accounts, std::string_view id) {
  for (Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view id) {
  for (const Account& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

}  // namespace gmail_oauth
