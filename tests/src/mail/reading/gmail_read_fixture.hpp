// The shared ground of the mailbox read tests: a Gmail setup folder with the test registration, saved accounts
// whose refresh tokens the fake Google issued (kept in memory by the rig's transport), clocks the test drives, and
// messages in the fake's mailboxes in Gmail's own "full" form.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmail/gmail_access.hpp"
#include "gmail/gmail_accounts.hpp"
#include "gmail/gmail_refresh_record.hpp"
#include "gmail/gmail_setup.hpp"
#include "gmail/local_gmail_binding.hpp"
#include "mail/transmit/transmit_read.hpp"
#include "platform/crypto.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/src/gmail/gmail_google_rig.hpp"

namespace gmail_read_test {

using norvi::Json;

// A transport that forwards to the rig's and runs `before_page` before each folder page and `before_message`
// before each full message (a slow line, a change of configuration in the middle of a read).
class HookedTransport final : public gmail_oauth::GmailTransport {
 public:
  // The fixture keeps its own pointer to the same inner transport, so what a test puts straight
  // into that object is what the setup meets through this wrapper.
  explicit HookedTransport(std::shared_ptr<gmail_test::MemoryKeyringTransport> inner) : inner_(std::move(inner)) {}
  // Empty until a test assigns it, and then run on the calling thread. The page request goes to
  // the rig after the hook returns, so the request meets whatever state the hook left behind.
  std::function<void()> before_page;
  std::function<void()> before_message;

  norvi::Status probe_keyring(const std::string& n) override { return inner_->probe_keyring(n); }
  norvi::Status probe_keyring_guarded(const std::string& n, const gmail_oauth::CallerCheck& c) override {
    return inner_->probe_keyring_guarded(n, c);
  }
  norvi::Result<gmail_oauth::LegacyConnections> list_legacy_connections() override {
    return inner_->list_legacy_connections();
  }
  norvi::Result<norvi::crypto::SecretBytes> read_legacy_refresh_token(const std::string& k) override {
    return inner_->read_legacy_refresh_token(k);
  }
  norvi::Status open_authorization_url(const std::string& u) override { return inner_->open_authorization_url(u); }
  norvi::Result<gmail_oauth::TokenResponse> exchange_code(const gmail_oauth::ClientRegistration& r,
                                                          std::string_view code, std::string_view v,
                                                          const std::string& uri) override {
    return inner_->exchange_code(r, code, v, uri);
  }
  norvi::Result<gmail_oauth::TokenResponse> refresh_access_token(const gmail_oauth::ClientRegistration& r,
                                                                 std::string_view t) override {
    return inner_->refresh_access_token(r, t);
  }
  norvi::Result<std::string> fetch_profile_address(std::string_view t) override {
    return inner_->fetch_profile_address(t);
  }
  norvi::Result<std::vector<gmail_oauth::InboxPreview>> list_inbox_previews(std::string_view t) override {
    return inner_->list_inbox_previews(t);
  }
  norvi::Result<Json> fetch_message(std::string_view t, const std::string& id) override {
    // Calling an empty std::function throws std::bad_function_call, hence the test before the
    // call.
    if (before_message) before_message();
    return inner_->fetch_message(t, id);
  }
  norvi::Result<gmail_oauth::FolderPage> list_folder_page(std::string_view t, const std::string& s,
                                                          const std::string& f, const std::optional<std::string>& p,
                                                          const gmail_oauth::CallerCheck& c) override {
    if (before_page) before_page();
    return inner_->list_folder_page(t, s, f, p, c);
  }
  norvi::Result<Json> list_labels(std::string_view t, const gmail_oauth::CallerCheck& c) override {
    return inner_->list_labels(t, c);
  }
  norvi::Result<Json> fetch_attachment(std::string_view t, const std::string& m, const std::string& a,
                                       const gmail_oauth::CallerCheck& c) override {
    return inner_->fetch_attachment(t, m, a, c);
  }
  norvi::Result<Json> send_raw_message(std::string_view t, std::string_view raw,
                                       const std::optional<std::string>& thread) override {
    return inner_->send_raw_message(t, raw, thread);
  }
  norvi::Status store_credential(const std::string& n, std::string_view v) override {
    return inner_->store_credential(n, v);
  }
  norvi::Result<norvi::crypto::SecretBytes> read_credential(const std::string& n) override {
    return inner_->read_credential(n);
  }
  norvi::Status delete_credential(const std::string& n) override { return inner_->delete_credential(n); }

 private:
  std::shared_ptr<gmail_test::MemoryKeyringTransport> inner_;
};

// Gmail lists headers as an array of name and value objects, not as a map, so order and repeated
// names can be kept.
inline Json header(const std::string& name, const std::string& value) {
  return Json{{"name", name}, {"value", value}};
}

// One message as Gmail answers it in format "full": a text body, then the given attachment parts.
inline Json full_message(const std::string& id, const std::string& subject = "Hello",
                         const std::string& text = "Body text", Json attachment_parts = Json::array(),
                         Json labels = Json::array({"INBOX"})) {
  // The body's size counts the bytes before encoding, while data holds their base64url form: the
  // text "Body" gives size 4 and a longer data string. The empty filename marks the part as body
  // text and not as an attachment.
  Json parts = Json::array({Json{{"mimeType", "text/plain"},
                                 {"filename", ""},
                                 {"headers", Json::array({header("Content-Type", "text/plain; charset=UTF-8")})},
                                 {"body", {{"size", text.size()}, {"data", norvi::crypto::base64url_encode(text)}}}}});
  // Attachments go in after the text, so the body stays the first part and the attachments keep
  // the order in which the test gave them.
  for (auto& p : attachment_parts) parts.push_back(p);
  return Json{{"id", id},
              {"threadId", "t-" + id},
              {"labelIds", std::move(labels)},
              {"snippet", text.substr(0, 40)},
              {"payload",
               {{"mimeType", "multipart/mixed"},
                {"filename", ""},
                {"headers", Json::array({header("From", "Ann <Ann@Example.com>"), header("Subject", subject),
                                         header("Date", "Mon, 7 Dec 2026 10:00:00 +0000"),
                                         header("Message-ID", "<" + id + "@mail.example.com>")})},
                {"body", {{"size", 0}}},
                {"parts", std::move(parts)}}}};
}

// An attachment part served apart under `attachment_id`.
inline Json separate_attachment(const std::string& filename, std::uint64_t size, const std::string& attachment_id) {
  // The size is merely declared and no data member is given, so the bytes must be fetched by
  // attachment id. A test can therefore list a part of 5242881 bytes, one over 5 MiB, without
  // making them. The filename enters the quoted header value as given, so it must hold no double
  // quote.
  return Json{{"mimeType", "application/pdf"},
              {"filename", filename},
              {"headers", Json::array({header("Content-Disposition", "attachment; filename=\"" + filename + "\"")})},
              {"body", {{"size", size}, {"attachmentId", attachment_id}}}};
}

// Each test gets a fresh object with its own folder, transports and setup, while the fake Google
// is reached through a global function and is reset around each test. A derived fixture that
// overrides SetUp must call this one first, since save() needs the objects made here.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gmail_test::google().reset();
    inner_ = std::make_shared<gmail_test::MemoryKeyringTransport>(folder_.folder());
    transport_ = std::make_shared<HookedTransport>(inner_);
    gmail_oauth::GmailSetupOptions options;
    // The setup gets closures over this fixture and not copied times, so a value stored in the
    // atomics during a test shows at the setup's next clock call. The closures hold a raw pointer,
    // so the setup must not use its clocks once the fixture is gone.
    options.unix_clock = [this] { return unix_now_.load(); };
    options.monotonic_clock = [this] { return std::chrono::steady_clock::time_point(monotonic_.load()); };
    // The native key is handed over here, so a test that wants one must set it before SetUp runs.
    // Setting it later would change what read() passes but not the key given to the setup.
    setup_ = gmail_oauth::GmailSetup::create(folder_.folder(), native_key_, transport_, options);
  }
  void TearDown() override { gmail_test::google().reset(); }

  // A saved account with a refresh token the fake issued for its address.
  gmail_oauth::Account save(const std::string& address) {
    gmail_oauth::Account a = gmail_test::account_for(address);
    // The accounts are loaded, extended and saved again, so a second call adds to the first one's
    // account. The same address given twice is appended twice.
    auto loaded = gmail_oauth::load_accounts(folder_.folder(), gmail_test::registration());
    EXPECT_TRUE(loaded.ok());
    loaded->document.accounts.push_back(a);
    EXPECT_TRUE(gmail_oauth::save_accounts(folder_.folder(), loaded->document, loaded->digest, {}).ok());
    // The record ties the token to the test client and to this account, and the token comes from
    // the fake itself, which can then recognise it at a refresh.
    auto record = gmail_oauth::encode_refresh_record(gmail_test::kClientId, a,
                                                     gmail_test::google().grant_refresh_token(address));
    EXPECT_TRUE(record.ok());
    // Written straight into the in-memory keyring, past store_credential and the hooks. Nothing
    // here advances the setup's generation: a test that needs that calls advance_generation()
    // itself.
    inner_->items[gmail_oauth::credential_name_for(a)] = std::string(record->view());
    return a;
  }

  // What a connect or disconnect does to the setup state once it has written the accounts.
  void advance_generation() {
    // The guard holds the setup lock until this helper returns. A failed ASSERT leaves just the
    // helper, and the calling test runs on.
    auto guard = gmail_oauth::lock_setup(*setup_);
    ASSERT_TRUE(guard.ok());
    (**guard).advance_generation();
  }

  // The check succeeds each time and, given a counter, adds one per call. The pointer is captured
  // as it is, so the counter must outlive the returned context.
  gmail_delivery::TransmitRequestContext owner(int* calls = nullptr) {
    return {"main-w1-s1", [calls] {
              if (calls) ++*calls;
              return norvi::Status::Ok();
            }};
  }

  norvi::Result<std::unique_ptr<gmail_oauth::LocalGmailBinding>> read(
      const Json& request, std::optional<gmail_delivery::TransmitRequestContext> context = std::nullopt) {
    // With a native key set, a missing context is replaced by owner(), so this helper cannot then
    // make a read without one. Without a key the context stays empty unless the test passes it.
    if (!context && native_key_) context = owner();
    return gmail_oauth::handle_transmit_read(setup_, "main", request, true, context);
  }

  // The read's failure text, or "ok".
  std::string outcome(const Json& request) {
    auto r = read(request);
    return r.ok() ? std::string("ok") : r.status().text();
  }

  void mailboxes(Json per_address, Json extra = Json::object()) {
    Json knobs = std::move(extra);
    // Set after the copy from extra, so per_address wins over a "mailboxes" member there. It maps
    // each address to an array of messages.
    knobs["mailboxes"] = std::move(per_address);
    gmail_test::google().set_knobs(knobs);
  }

  // The digest comes from a real folders read, so the accounts and mailboxes must be in place
  // before the call, and the fake sees that read's traffic.
  std::string scope() {
    auto r = read(Json{{"action", "folders"}});
    EXPECT_TRUE(r.ok()) << r.status().text();
    // EXPECT_TRUE does not stop the function, so the result is tested again before it is
    // dereferenced. A failed read gives an empty string.
    return r.ok() ? gmail_oauth::scope_digest(**r) : std::string();
  }

  std::optional<std::string> native_key_;
  // Declared before the transports and the setup, so it is destroyed after the fixture has let go
  // of them.
  gmail_test::SetupFolder folder_;
  std::shared_ptr<gmail_test::MemoryKeyringTransport> inner_;
  // Held by its concrete type so that tests can assign the hooks after the setup has taken the
  // transport.
  std::shared_ptr<HookedTransport> transport_;
  std::shared_ptr<gmail_oauth::GmailSetup> setup_;
  std::atomic<std::uint64_t> unix_now_{1800000000};
  // Time since the steady clock's epoch, turned into a time point at each call. Like the Unix
  // clock it stands still until a test stores a new value, and starting at one hour leaves room to
  // step back without going below zero.
  std::atomic<std::chrono::steady_clock::duration> monotonic_{std::chrono::hours(1)};
};

}  // namespace gmail_read_test
