/*
 * Writes and reads the JSON record kept in the credential store for an account's refresh token,
 * and undoes a store write. Encoding ties the token to a fingerprint of the client id, the scope,
 * and the account's id and address; decoding works those values out again and gives the token back
 * only when they match, so a changed registration or address means reconnecting.
 */
#include "gmail/gmail_refresh_record.hpp"

#include "gmail/gmail_google.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace gmail_oauth {

using norvi::Json;
using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {

bool member_is(const Json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string gmail_scope_text() { return std::string(kGmailReadonlyScope) + " " + kGmailSendScope; }

std::string credential_name_for(const Account& account) { return "gmail-oauth-v1-" + account.id; }

Result<SecretBytes> encode_refresh_record(std::string_view client_id, const Account& account,
                                          std::string_view refresh_token) {
  const std::string fingerprint = sha256_hex(client_id);
  const std::string scope = gmail_scope_text();
  const std::pair<const char*, std::string_view> members[] = {
      {"schema", kRefreshSchema},         {"scope", scope},
      {"client_fingerprint", fingerprint}, {"account_id", account.id},
      {"address", account.address},       {"refresh_token", refresh_token},
  };
  // Room for the longest escaping of every member, so the buffer holding the token never moves.
  std::size_t bound = 128;
  for (const auto& [key, value] : members) bound += std::string_view(key).size() + 6 * value.size() + 8;
  std::string text;
  text.reserve(bound);
  text.push_back('{');
  bool ok = true;
  for (const auto& [key, value] : members) {
    if (text.size() > 1) text.push_back(',');
    ok = ok && norvi::text::append_json_string(text, key);
    text.push_back(':');
    ok = ok && norvi::text::append_json_string(text, value);
  }
  text.push_back('}');
  SecretBytes out(text);
  // Cleared before `ok` is looked at, so a failed encoding leaves no token in `text` either.
  norvi::crypto::zero(text);
  if (!ok) return failure(kRefreshUnpreparedText);
  return out;
}

Result<SecretBytes> decode_refresh_record(std::string_view stored, std::string_view client_id,
                                          const Account& account) {
  const Status refused = failure(kReconnectText);
  auto parsed = norvi::parse_strict(stored);
  if (!parsed) return refused;
  Json& value = *parsed;
  // The returns after a successful parse go through here, since `value` holds the token in a plain
  // string. The token must be copied out before this scrubbing.
  auto finish = [&](Result<SecretBytes> r) {
    scrub_json(value);
    return r;
  };
  if (!value.is_object()) return finish(refused);
  auto token_it = value.find("refresh_token");
  if (token_it == value.end() || !token_it->is_string()) return finish(refused);
  SecretBytes token(token_it->get_ref<const std::string&>());
  // Six members in all, with the five named here and the token found above, leave no room for an
  // unknown one.
  const bool rest_ok = value.size() == 6 && member_is(value, "schema", kRefreshSchema) &&
                       member_is(value, "scope", gmail_scope_text()) &&
                       member_is(value, "client_fingerprint", sha256_hex(client_id)) &&
                       member_is(value, "account_id", account.id) && member_is(value, "address", account.address);
  if (!rest_ok || !usable_token(token.view())) return finish(refused);
  return finish(std::move(token));
}

Status revert_refresh_credential(GmailTransport& transport, const std::string& name, std::string_view expected,
                                 const std::optional<std::string_view>& previous) {
  const Status review = failure(kCredentialReviewCode);
  auto current = transport.read_credential(name);
  if (!current) return review;
  // If the store no longer holds `expected`, it is left untouched, so a newer credential is not
  // overwritten. Without a `previous` value the item is deleted instead of put back.
  if (!norvi::crypto::equal_constant_time(current->view(), expected)) return review;
  const Status put_back = previous ? transport.store_credential(name, *previous) : transport.delete_credential(name);
  if (!put_back.ok()) return review;
  return Status::Ok();
}

}  // namespace gmail_oauth
