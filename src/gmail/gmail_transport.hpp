// The one path from the Gmail side to anything outside the process: Google's token endpoint and the Gmail REST
// API, the owner's browser, and the keyring. Callers hold a shared `GmailTransport` and never know which
// implementation stands behind it (the live one, or a test's).
//
// Contract of every operation: any thread may call it at any time, several at once; it keeps nothing between calls
// (the live keyring side keeps only its root cache); it returns its value or one failure text (`Status::text()`),
// never throws; a caller's check (`CallerCheck`) runs on the calling thread between the operation's network or
// keyring steps and its failure text ends the operation unchanged. Secrets (tokens, credential values) travel in
// zeroing buffers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_registration.hpp"
#include "gmail/gmail_setup_files.hpp"
#include "gmail/mac_gmail.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/status.hpp"

namespace gmail_oauth {

// The checked answer of the token endpoint: token type and lifetime are checked, not kept.
struct TokenResponse {
  norvi::crypto::SecretBytes access_token;
  std::optional<norvi::crypto::SecretBytes> refresh_token;  // none when Google sent none
  bool scope_present = false;
};

// One message row of a mailbox list.
struct InboxPreview {
  std::string id;
  std::string subject;
  std::string from;
  std::string date;
  std::string snippet;
  bool operator==(const InboxPreview&) const = default;
};

// One page of a folder: the rows in Google's order and the next page token (none on the last page).
struct FolderPage {
  std::vector<InboxPreview> rows;
  std::optional<std::string> next_page_token;
};

// Connections kept by an earlier storage of the application: the client id they were made under and a reading of
// that storage's credential file.
struct LegacyConnections {
  std::string client_id;
  SetupFileReading reading;
};

// Where the live transport reaches Google. The program passes google_endpoints(); tests hand in their own peer (its
// origin and the CA that signed its certificate) through the objects they build, never through the environment.
struct GoogleEndpoints {
  std::string token_url;     // POST target of the code exchange and the refresh
  std::string gmail_origin;  // "https://host[:port]" without a trailing slash; every Gmail path is appended
  std::string ca_file;       // empty: the system's trust store
};
inline constexpr char kGmailOrigin[] = "https://gmail.googleapis.com";
// Google's published endpoints for installed applications.
GoogleEndpoints google_endpoints();

// The eighteen operations, in slot order.
class GmailTransport {
 public:
  virtual ~GmailTransport() = default;

  // 0-1. Store, read back and remove a probe value under "gmail-oauth-probe-<token>"; the guarded form runs the
  //      check before and after each step and always removes a stored probe.
  virtual norvi::Status probe_keyring(const std::string& probe_name) = 0;
  virtual norvi::Status probe_keyring_guarded(const std::string& probe_name, const CallerCheck& check) = 0;
  // 2-3. Connections of an earlier storage.
  virtual norvi::Result<LegacyConnections> list_legacy_connections() = 0;
  virtual norvi::Result<norvi::crypto::SecretBytes> read_legacy_refresh_token(const std::string& account_key) = 0;
  // 4. Hands the authorization URL to the owner's browser.
  virtual norvi::Status open_authorization_url(const std::string& url) = 0;
  // 5-6. The token endpoint: a code exchange (a refresh token is required) and a refresh.
  virtual norvi::Result<TokenResponse> exchange_code(const ClientRegistration& registration, std::string_view code,
                                                     std::string_view verifier, const std::string& redirect_uri) = 0;
  virtual norvi::Result<TokenResponse> refresh_access_token(const ClientRegistration& registration,
                                                            std::string_view refresh_token) = 0;
  // 7. The signed-in account's normalized address.
  virtual norvi::Result<std::string> fetch_profile_address(std::string_view access_token) = 0;
  // 8. Up to 20 inbox rows.
  virtual norvi::Result<std::vector<InboxPreview>> list_inbox_previews(std::string_view access_token) = 0;
  // 9. One message in full, as Google answered it.
  virtual norvi::Result<norvi::Json> fetch_message(std::string_view access_token, const std::string& message_id) = 0;
  // 10. One page of a folder.
  virtual norvi::Result<FolderPage> list_folder_page(std::string_view access_token, const std::string& search,
                                                     const std::string& folder_id,
                                                     const std::optional<std::string>& page_token,
                                                     const CallerCheck& check) = 0;
  // 11. The labels answer.
  virtual norvi::Result<norvi::Json> list_labels(std::string_view access_token, const CallerCheck& check) = 0;
  // 12. One attachment answer.
  virtual norvi::Result<norvi::Json> fetch_attachment(std::string_view access_token, const std::string& message_id,
                                                      const std::string& attachment_id, const CallerCheck& check) = 0;
  // 13. Sends a raw RFC 5322 message (in a thread when given); the send answer.
  virtual norvi::Result<norvi::Json> send_raw_message(std::string_view access_token, std::string_view raw_message,
                                                      const std::optional<std::string>& thread_id) = 0;
  // 14-16. The credential store (mac_gmail): create or replace, read (a missing item fails), remove (a missing
  //        item succeeds).
  virtual norvi::Status store_credential(const std::string& name, std::string_view value) = 0;
  virtual norvi::Result<norvi::crypto::SecretBytes> read_credential(const std::string& name) = 0;
  virtual norvi::Status delete_credential(const std::string& name) = 0;
  // 17. The names of the credential store's items (both accepted forms), for removing those nothing owns. A
  //     transport that cannot list its store answers none, and so has nothing to remove.
  virtual norvi::Result<std::vector<std::string>> list_credentials() { return std::vector<std::string>{}; }
};

inline constexpr char kLegacyUnavailableText[] =
    "Existing Google connections need review or reconnect. Import did not complete.";

// The implementation `GmailSetup::create` makes: the setup folder's path, where Google is, and the keyring root
// cache, nothing else. Each HTTP operation sends its requests on handles made for it and dropped after it (5 s to
// connect, 15 s in all, a stall of 8 s ends it, no redirects, TLS verified), reads each answer under its byte cap
// and checks it; no access token, connection or answer outlives a call. Operations 0-1 run the keyring probe,
// 4 hands the checked URL to the browser, 2-3 always fail (no earlier storage exists here) and 14-17 forward to
// mac_gmail unchanged.
class LiveGmailTransport final : public GmailTransport {
 public:
  explicit LiveGmailTransport(std::string folder, GoogleEndpoints endpoints = google_endpoints(),
                              mac_gmail::KeychainOptions keychain = {});

  norvi::Status probe_keyring(const std::string& probe_name) override;
  norvi::Status probe_keyring_guarded(const std::string& probe_name, const CallerCheck& check) override;
  norvi::Result<LegacyConnections> list_legacy_connections() override;
  norvi::Result<norvi::crypto::SecretBytes> read_legacy_refresh_token(const std::string& account_key) override;
  norvi::Status open_authorization_url(const std::string& url) override;
  norvi::Result<TokenResponse> exchange_code(const ClientRegistration& registration, std::string_view code,
                                             std::string_view verifier, const std::string& redirect_uri) override;
  norvi::Result<TokenResponse> refresh_access_token(const ClientRegistration& registration,
                                                    std::string_view refresh_token) override;
  norvi::Result<std::string> fetch_profile_address(std::string_view access_token) override;
  norvi::Result<std::vector<InboxPreview>> list_inbox_previews(std::string_view access_token) override;
  norvi::Result<norvi::Json> fetch_message(std::string_view access_token, const std::string& message_id) override;
  norvi::Result<FolderPage> list_folder_page(std::string_view access_token, const std::string& search,
                                             const std::string& folder_id,
                                             const std::optional<std::string>& page_token,
                                             const CallerCheck& check) override;
  norvi::Result<norvi::Json> list_labels(std::string_view access_token, const CallerCheck& check) override;
  norvi::Result<norvi::Json> fetch_attachment(std::string_view access_token, const std::string& message_id,
                                              const std::string& attachment_id, const CallerCheck& check) override;
  norvi::Result<norvi::Json> send_raw_message(std::string_view access_token, std::string_view raw_message,
                                              const std::optional<std::string>& thread_id) override;
  norvi::Status store_credential(const std::string& name, std::string_view value) override;
  norvi::Result<norvi::crypto::SecretBytes> read_credential(const std::string& name) override;
  norvi::Status delete_credential(const std::string& name) override;
  norvi::Result<std::vector<std::string>> list_credentials() override;

  const std::string& folder() const { return keychain_.folder(); }
  const GoogleEndpoints& endpoints() const { return endpoints_; }

 private:
  GoogleEndpoints endpoints_;
  mac_gmail::KeychainAccess keychain_;
};

// Texts of the live operations.
inline constexpr char kProfileUnidentifiedText[] = "Google did not identify the selected Gmail account.";
inline constexpr char kInboxUnsupportedText[] = "Google returned an unsupported inbox response.";
inline constexpr char kInboxIdText[] = "Google returned an unsupported message identifier.";
inline constexpr char kInboxOtherMessageText[] = "Google returned a different inbox message.";
inline constexpr char kInboxDetailsText[] = "Google returned unsupported message details.";
inline constexpr char kProbeMismatchText[] = "Your computer's keyring could not confirm account storage.";
inline constexpr char kProbeValue[] = "norvi-gmail-keyring-check";
inline constexpr char kFoldersHeld[] = "TRANSMIT_FOLDERS_HELD";
inline constexpr char kPreviewHeld[] = "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD";
inline constexpr char kCursorHeld[] = "TRANSMIT_CURSOR_HELD";
inline constexpr char kMessageHeld[] = "TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD";
// Gmail answered that the message asked for is not there (deleted for good): no connection problem.
inline constexpr char kMessageGone[] = "TRANSMIT_SOURCE_MESSAGE_GONE";
inline constexpr char kAttachmentHeld[] = "TRANSMIT_ATTACHMENT_HELD";
inline constexpr char kSendPayloadHeld[] = "TRANSMIT_SEND_PAYLOAD_HELD";

}  // namespace gmail_oauth
