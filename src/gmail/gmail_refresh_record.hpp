// The stored form of one connection's refresh token (`RefreshRecord`) and the undo of a credential store.
//
// A `RefreshRecord` is one compact JSON object with exactly six text members in this order: schema
// "NORVI_GMAIL_REFRESH_V2", scope (the Gmail read-only and send scopes joined by a space), client_fingerprint, the
// account's id and address, and refresh_token. Reading it back accepts the six keys in any order and nothing else,
// for the current registration and this account only. Every buffer that holds the token is zeroed on release.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gmail/gmail_records.hpp"
#include "platform/crypto.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

class GmailTransport;

inline constexpr char kRefreshSchema[] = "NORVI_GMAIL_REFRESH_V2";
inline constexpr char kGmailReadonlyScope[] = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr char kGmailSendScope[] = "https://www.googleapis.com/auth/gmail.send";
// The two scopes in the order they are requested and stored.
std::string gmail_scope_text();

inline constexpr char kRefreshUnpreparedText[] = "Gmail connection could not be prepared for your keyring.";
inline constexpr char kReconnectText[] =
    "Reconnect this Gmail account to grant read and send access. Your saved connection and local mail have been "
    "preserved.";
inline constexpr char kCredentialReviewCode[] = "GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED";

// The keyring account name of a connection: "gmail-oauth-v1-" + the account id.
std::string credential_name_for(const Account& account);

// The record text (zeroed on release), or kRefreshUnpreparedText.
norvi::Result<norvi::crypto::SecretBytes> encode_refresh_record(std::string_view client_id, const Account& account,
                                                                std::string_view refresh_token);
// The refresh token (1 to 8192 bytes of 0x21 to 0x7E), or kReconnectText.
norvi::Result<norvi::crypto::SecretBytes> decode_refresh_record(std::string_view stored, std::string_view client_id,
                                                                const Account& account);

// Undoes a store of `expected` under `name`: only while the item still holds exactly `expected` (compared in
// constant time), it is restored to `previous` or removed when there was none. Any other value, or a failed
// read, store or delete: kCredentialReviewCode, and another writer's value stays.
norvi::Status revert_refresh_credential(GmailTransport& transport, const std::string& name,
                                        std::string_view expected,
                                        const std::optional<std::string_view>& previous);

}  // namespace gmail_oauth
