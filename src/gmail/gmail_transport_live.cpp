#include "gmail_transport.hpp"

namespace gmail_oauth {

using norvi::Result;
using norvi::Status;
using norvi::crypto::SecretBytes;

namespace {
Status pending() { return failure(kTransportPendingText); }
}  // namespace

LiveGmailTransport::LiveGmailTransport(std::string folder, mac_gmail::KeychainOptions keychain)
    : keychain_(std::move(folder), keychain) {}

Status LiveGmailTransport::probe_keyring(const std::string&) { return pending(); }
Status LiveGmailTransport::probe_keyring_guarded(const std::string&, const CallerCheck&) { return pending(); }

// No earlier storage of connections exists on this platform.
Result<LegacyConnections> LiveGmailTransport::list_legacy_connections() { return failure(kLegacyUnavailableText); }
Result<SecretBytes> LiveGmailTransport::read_legacy_refresh_token(const std::string&) {
  return failure(kLegacyUnavailableText);
}

Status LiveGmailTransport::open_authorization_url(const std::string&) { return pending(); }
Result<TokenResponse> LiveGmailTransport::exchange_code(const ClientRegistration&, std::string_view, std::string_view,
                                                        const std::string&) {
  return pending();
}
Result<TokenResponse> LiveGmailTransport::refresh_access_token(const ClientRegistration&, std::string_view) {
  return pending();
}
Result<std::string> LiveGmailTransport::fetch_profile_address(std::string_view) { return pending(); }
Result<std::vector<InboxPreview>> LiveGmailTransport::list_inbox_previews(std::string_view) { return pending(); }
Result<norvi::Json> LiveGmailTransport::fetch_message(std::string_view, const std::string&) { return pending(); }
Result<FolderPage> LiveGmailTransport::list_folder_page(std::string_view, const std::string&, const std::string&,
                                                        const std::optional<std::string>&, const CallerCheck&) {
  return pending();
}
Result<norvi::Json> LiveGmailTransport::list_labels(std::string_view, const CallerCheck&) { return pending(); }
Result<norvi::Json> LiveGmailTransport::fetch_attachment(std::string_view, const std::string&, const std::string&,
                                                         const CallerCheck&) {
  return pending();
}
Result<norvi::Json> LiveGmailTransport::send_raw_message(std::string_view, std::string_view,
                                                         const std::optional<std::string>&) {
  return pending();
}

Status LiveGmailTransport::store_credential(const std::string& name, std::string_view value) {
  return mac_gmail::keychain_store(keychain_, name, value);
}
Result<SecretBytes> LiveGmailTransport::read_credential(const std::string& name) {
  return mac_gmail::keychain_read(keychain_, name);
}
Status LiveGmailTransport::delete_credential(const std::string& name) {
  return mac_gmail::keychain_remove(keychain_, name);
}

}  // namespace gmail_oauth
