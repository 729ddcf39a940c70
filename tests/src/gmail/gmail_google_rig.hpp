// The in-process Google rig of the Gmail tests: the fake Google over loopback TLS (its CA made once per run), a
// transport that reaches it through the live HTTP operations while keeping credentials in memory (so the tests
// need no keyring and can count keyring traffic), and the browser's part of a connect played from the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmail/gmail_authorization.hpp"
#include "gmail/gmail_google.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/gmail_state.hpp"
#include "gmail/gmail_transport.hpp"
#include "tests/fake_google/fake_google.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace gmail_test {

// One fake Google for the whole test program. Its certificates' folder is removed as the program ends; the fake
// itself is never ended (its server thread runs until then).
inline fake_google::FakeGoogle& google() {
  static test_support::TempDir pki_dir;
  static fake_google::FakeGoogle* peer = [] {
    auto pki = fake_google::make_pki(pki_dir.path());
    EXPECT_TRUE(pki.has_value());
    auto* p = new fake_google::FakeGoogle(*pki);
    EXPECT_GT(p->start(), 0);
    return p;
  }();
  return *peer;
}

inline gmail_oauth::GoogleEndpoints google_endpoints_of_fake() {
  return gmail_oauth::GoogleEndpoints{google().token_url(), google().origin(), google().pki().ca_file};
}

// The live transport's HTTP operations against the fake; the browser hand-off recorded; credentials in memory.
class MemoryKeyringTransport final : public gmail_oauth::GmailTransport {
 public:
  explicit MemoryKeyringTransport(const std::string& folder) : live_(folder, google_endpoints_of_fake()) {}

  norvi::Status probe_keyring(const std::string& name) override { return probe_keyring_guarded(name, {}); }
  norvi::Status probe_keyring_guarded(const std::string& name, const gmail_oauth::CallerCheck& check) override {
    auto run = [&] { return check ? check() : norvi::Status::Ok(); };
    if (auto s = run(); !s.ok()) return s;
    if (auto s = store_credential(name, gmail_oauth::kProbeValue); !s.ok()) return s;
    norvi::Status first = run();
    (void)delete_credential(name);
    return first;
  }
  norvi::Result<gmail_oauth::LegacyConnections> list_legacy_connections() override {
    return live_.list_legacy_connections();
  }
  norvi::Result<norvi::crypto::SecretBytes> read_legacy_refresh_token(const std::string& key) override {
    return live_.read_legacy_refresh_token(key);
  }
  norvi::Status open_authorization_url(const std::string& url) override {
    auto checked = gmail_windows_contract::check_authorization_url(url);
    if (!checked) return checked.status();
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(*checked);
    return norvi::Status::Ok();
  }
  norvi::Result<gmail_oauth::TokenResponse> exchange_code(const gmail_oauth::ClientRegistration& r,
                                                          std::string_view code, std::string_view verifier,
                                                          const std::string& redirect_uri) override {
    return live_.exchange_code(r, code, verifier, redirect_uri);
  }
  norvi::Result<gmail_oauth::TokenResponse> refresh_access_token(const gmail_oauth::ClientRegistration& r,
                                                                 std::string_view token) override {
    return live_.refresh_access_token(r, token);
  }
  norvi::Result<std::string> fetch_profile_address(std::string_view token) override {
    return live_.fetch_profile_address(token);
  }
  norvi::Result<std::vector<gmail_oauth::InboxPreview>> list_inbox_previews(std::string_view token) override {
    return live_.list_inbox_previews(token);
  }
  norvi::Result<norvi::Json> fetch_message(std::string_view token, const std::string& id) override {
    return live_.fetch_message(token, id);
  }
  norvi::Result<gmail_oauth::FolderPage> list_folder_page(std::string_view token, const std::string& search,
                                                          const std::string& folder,
                                                          const std::optional<std::string>& page,
                                                          const gmail_oauth::CallerCheck& check) override {
    return live_.list_folder_page(token, search, folder, page, check);
  }
  norvi::Result<norvi::Json> list_labels(std::string_view token, const gmail_oauth::CallerCheck& check) override {
    return live_.list_labels(token, check);
  }
  norvi::Result<norvi::Json> fetch_attachment(std::string_view token, const std::string& message_id,
                                              const std::string& attachment_id,
                                              const gmail_oauth::CallerCheck& check) override {
    return live_.fetch_attachment(token, message_id, attachment_id, check);
  }
  norvi::Result<norvi::Json> send_raw_message(std::string_view token, std::string_view raw,
                                              const std::optional<std::string>& thread) override {
    return live_.send_raw_message(token, raw, thread);
  }
  norvi::Status store_credential(const std::string& name, std::string_view value) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++stores;
    items[name] = std::string(value);
    return norvi::Status::Ok();
  }
  norvi::Result<norvi::crypto::SecretBytes> read_credential(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads;
    auto it = items.find(name);
    if (it == items.end()) return norvi::Status::Error("Mac Gmail Keychain item is missing.");
    return norvi::crypto::SecretBytes(it->second);
  }
  norvi::Status delete_credential(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++deletes;
    items.erase(name);
    return norvi::Status::Ok();
  }
  norvi::Result<std::vector<std::string>> list_credentials() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, value] : items) names.push_back(name);
    return names;
  }

  std::optional<std::string> item(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items.find(name);
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  gmail_windows_contract::AuthorizationUrl last_url() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_.empty() ? gmail_windows_contract::AuthorizationUrl{} : urls_.back();
  }
  int traffic() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads + stores + deletes;
  }

  std::map<std::string, std::string> items;
  int reads = 0, stores = 0, deletes = 0;

 private:
  gmail_oauth::LiveGmailTransport live_;
  std::mutex mu_;
  std::vector<gmail_windows_contract::AuthorizationUrl> urls_;
};

inline std::string url_value(const gmail_windows_contract::AuthorizationUrl& url, const std::string& key) {
  for (const auto& [k, v] : url.pairs) {
    if (k == key) return v;
  }
  return {};
}

// Sends raw bytes to 127.0.0.1:port and reads the reply to its end (empty when nothing could be sent).
inline std::string send_to_port(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Connects to 127.0.0.1:`port` and answers the connected socket, or -1 when the connection is refused.
inline int connect_to_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Waits up to 10 s until nothing listens on 127.0.0.1:`port` any more; answers whether that came. A probe
// that still gets through is closed at once, so a listener sees it end and is not held by it.
inline bool wait_port_closed(std::uint16_t port) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const int fd = connect_to_port(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The port of the listener an authorization URL sends the browser back to; 0 for an empty URL.
inline std::uint16_t redirect_port(const gmail_windows_contract::AuthorizationUrl& url) {
  const std::string redirect = url_value(url, "redirect_uri");
  const auto colon = redirect.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

// The browser's part after consent: a code from the fake for the URL's inputs, brought back to the listener.
inline std::string return_with_code(const gmail_windows_contract::AuthorizationUrl& url) {
  const std::string redirect = url_value(url, "redirect_uri");
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  const std::string code = google().authorize(url_value(url, "client_id"), redirect, url_value(url, "code_challenge"),
                                              url_value(url, "login_hint"));
  std::string query = "state=" + url_value(url, "state") + "&code=";
  gmail_oauth::append_form_component(query, code);
  return send_to_port(port, "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// The flow's object of the state summary once its status is one of `states` (null after 10 s).
inline norvi::Json wait_flow(gmail_oauth::GmailSetup& setup, std::initializer_list<const char*> states) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto summary = gmail_oauth::setup_state(setup);
    if (summary.ok() && (*summary)["flow"].is_object()) {
      for (const char* s : states) {
        if ((*summary)["flow"]["state"] == s) return (*summary)["flow"];
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

}  // namespace gmail_test
