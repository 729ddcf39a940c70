// The connect flow, cancel and disconnect in process, where the owner's authority can lapse at an exact step: a
// completion whose last check fails after "accounts.json" was replaced, a disconnect whose store write fails and
// is retried, and the owner state a cancel reports. Also the owner guards of a request context.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gmail/gmail_connect.hpp"
#include "gmail/request_context.hpp"
#include "tests/src/gmail/gmail_fixtures.hpp"
#include "tests/src/gmail/gmail_google_rig.hpp"

namespace {

using namespace gmail_oauth;
using gmail_delivery::TransmitRequestContext;
using gmail_test::google;
using norvi::Status;

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    google().reset();
    transport_ = std::make_shared<gmail_test::MemoryKeyringTransport>(folder_.folder());
    setup_ = GmailSetup::create(folder_.folder(), std::nullopt, transport_);
  }
  void TearDown() override {
    // No listener outlives its test.
    bool waiting = false;
    if (auto guard = lock_setup(*setup_); guard.ok() && (**guard).pending_flow) {
      (**guard).pending_flow->request_cancel();
      waiting = true;
    }
    if (const auto port = gmail_test::redirect_port(transport_->last_url()); waiting && port != 0) {
      EXPECT_TRUE(gmail_test::wait_port_closed(port));
    }
    google().reset();
  }

  std::string accounts_text() {
    std::ifstream in(folder_.file("accounts.json"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::uint64_t generation() {
    auto guard = lock_setup(*setup_);
    return guard.ok() ? (**guard).generation : 0;
  }
  bool proven(const std::string& id) {
    auto guard = lock_setup(*setup_);
    return guard.ok() && (**guard).proven_accounts.count(id) == 1;
  }
  static TransmitRequestContext context(std::function<Status()> check) { return {"main-w1-s1", std::move(check)}; }
  static TransmitRequestContext current() { return context([] { return Status::Ok(); }); }

  norvi::Json connect(const std::string& address, const TransmitRequestContext& ctx) {
    auto summary = start_connect(setup_, address, "Home", "PERSONAL", ctx);
    EXPECT_TRUE(summary.ok()) << summary.status().text();
    return summary.ok() ? (*summary)["flow"] : norvi::Json();
  }

  gmail_test::SetupFolder folder_;
  std::shared_ptr<gmail_test::MemoryKeyringTransport> transport_;
  std::shared_ptr<GmailSetup> setup_;
};

TEST_F(ConnectTest, ACompletionWhoseLastCheckFailsAfterTheAccountsFileWasReplacedKeepsTheConnection) {
  const Account account = gmail_test::account_for("owner@example.com");
  // The owner's authority lapses the moment "accounts.json" names the account: only the check after the write
  // (and any later one) sees it.
  auto lapses_once_saved = [this, id = account.id] {
    return accounts_text().find(id) == std::string::npos ? Status::Ok()
                                                         : Status::Error("TRANSMIT_OWNER_WINDOW_CHANGED");
  };
  connect("owner@example.com", context(lapses_once_saved));
  const std::uint64_t before = generation();
  EXPECT_NE(gmail_test::return_with_code(transport_->last_url()).find("200 OK"), std::string::npos);
  const auto flow = gmail_test::wait_flow(*setup_, {"CONNECTED", "FAILED", "EXPIRED"});
  ASSERT_TRUE(flow.is_object());
  EXPECT_EQ(flow["state"], "FAILED");
  EXPECT_EQ(flow["message"], "TRANSMIT_OWNER_WINDOW_CHANGED");
  // Saved with its credential, counted as a change of configuration and proven: a rollback here could remove the
  // only credential of an account already saved.
  EXPECT_NE(accounts_text().find(account.id), std::string::npos);
  EXPECT_TRUE(transport_->item(credential_name_for(account)).has_value());
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(proven(account.id));
}

TEST_F(ConnectTest, ADisconnectWhoseStoreWriteFailedCompletesWhenRetried) {
  connect("leaving@example.com", current());
  gmail_test::return_with_code(transport_->last_url());
  ASSERT_EQ(gmail_test::wait_flow(*setup_, {"CONNECTED", "FAILED"})["state"], "CONNECTED");
  const Account account = gmail_test::account_for("leaving@example.com");
  const std::string item = credential_name_for(account);
  // The item is removed, then the account store's write stops just before its rename: the third check after the
  // removal (the disconnect's own, the store's first, the one before the rename).
  int after_removal = 0;
  auto write_fails = [&] {
    if (!transport_->item(item) && ++after_removal == 3) return Status::Error("TRANSMIT_OWNER_WINDOW_CHANGED");
    return Status::Ok();
  };
  const std::uint64_t before = generation();
  auto first = disconnect_account(*setup_, account.id, context(write_fails));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(after_removal, 3);
  EXPECT_FALSE(transport_->item(item).has_value());
  EXPECT_NE(accounts_text().find(account.id), std::string::npos);
  EXPECT_EQ(generation(), before);
  auto retried = disconnect_account(*setup_, account.id, current());
  ASSERT_TRUE(retried.ok()) << retried.status().text();
  EXPECT_TRUE((*retried)["accounts"].empty());
  EXPECT_EQ(generation(), before + 1);
  EXPECT_FALSE(proven(account.id));
}

TEST_F(ConnectTest, CancelIsNeverRefusedForTheOwnerAndReportsTheOwnersState) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "CURRENT"},
      {"TRANSMIT_WINDOW_HIDDEN", "HIDDEN"},
      {"TRANSMIT_NATIVE_PROFILE_CHANGED", "WITHDRAWN"},
      {"SOMETHING_ELSE", "WITHDRAWN"},
  };
  for (const auto& [code, word] : cases) {
    const auto flow = connect("cancel@example.com", current());
    const std::string redirect = gmail_test::url_value(transport_->last_url(), "redirect_uri");
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    auto answer = cancel_flow(*setup_, flow["id"].get<std::string>(), context([code = code] {
                                return code.empty() ? Status::Ok() : Status::Error(code);
                              }));
    ASSERT_TRUE(answer.ok()) << code;
    EXPECT_EQ(answer->dump(), R"({"ok":true,"owner_state":")" + word + R"(","schema":"NORVI_GMAIL_CANCEL_V1"})");
    // The listener stops within a poll: the port then refuses connections.
    EXPECT_TRUE(gmail_test::wait_port_closed(port)) << code;
    EXPECT_EQ(gmail_test::send_to_port(port, "GET / HTTP/1.1\r\n\r\n"), "") << code;
    EXPECT_EQ(gmail_test::wait_flow(*setup_, {"CANCELLED"})["message"], "Account setup canceled.");
  }
  EXPECT_EQ(cancel_flow(*setup_, "x", current()).status().text(), kNotWaitingText);
}

TEST_F(ConnectTest, ASilentBrowserConnectionHoldsTheListenerForAboutASecond) {
  connect("silent@example.com", current());
  const auto url = transport_->last_url();
  const std::string redirect = gmail_test::url_value(url, "redirect_uri");
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
  // A peer that connects and says nothing is answered 400 once its second is up; the flow keeps waiting and the
  // browser's real return is then accepted.
  // The silent peer is connected (queued first for the listener) before the browser comes back.
  const int silent_fd = gmail_test::connect_to_port(port);
  ASSERT_GE(silent_fd, 0);
  const auto t = std::chrono::steady_clock::now();
  std::string silent_reply;
  std::thread silent([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(silent_fd, buf, sizeof buf, 0)) > 0) silent_reply.append(buf, static_cast<std::size_t>(n));
    ::close(silent_fd);
  });
  const std::string reply = gmail_test::return_with_code(url);
  const auto waited = std::chrono::steady_clock::now() - t;
  silent.join();
  EXPECT_EQ(silent_reply.substr(0, 24), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_GT(waited, std::chrono::milliseconds(600));
  EXPECT_LT(waited, std::chrono::seconds(10));  // ten times the silent peer's second
  EXPECT_EQ(gmail_test::wait_flow(*setup_, {"CONNECTED", "FAILED"})["state"], "CONNECTED");
}

TEST_F(ConnectTest, CredentialsNoSavedAccountOrActiveFlowOwnsGoOncePerRunAndBeforeEveryConnect) {
  connect("kept@example.com", current());
  gmail_test::return_with_code(transport_->last_url());
  ASSERT_EQ(gmail_test::wait_flow(*setup_, {"CONNECTED", "FAILED"})["state"], "CONNECTED");
  const std::string kept = credential_name_for(gmail_test::account_for("kept@example.com"));
  const std::string orphan = credential_name_for(gmail_test::account_for("killed@example.com"));
  const std::string old_probe = "gmail-oauth-probe-" + std::string(43, 'p');
  // A flow waits; its probe and its account's item are its own.
  const auto flow = connect("waiting@example.com", current());
  const std::string waiting = credential_name_for(gmail_test::account_for("waiting@example.com"));
  const std::string probe = "gmail-oauth-probe-" + flow["id"].get<std::string>();
  for (const auto& name : {orphan, old_probe, waiting, probe}) ASSERT_TRUE(transport_->store_credential(name, "v").ok());
  auto present = [&](const std::string& name) { return transport_->item(name).has_value(); };

  settle_credentials_once(*setup_);
  EXPECT_TRUE(present(kept));
  EXPECT_TRUE(present(waiting));
  EXPECT_TRUE(present(probe));
  EXPECT_FALSE(present(orphan));
  EXPECT_FALSE(present(old_probe));
  // Once per run.
  ASSERT_TRUE(transport_->store_credential(orphan, "v").ok());
  settle_credentials_once(*setup_);
  EXPECT_TRUE(present(orphan));
  // Before a connect, the flow ended: only the saved account's item stays.
  ASSERT_TRUE(cancel_flow(*setup_, flow["id"].get<std::string>(), current()).ok());
  connect("next@example.com", current());
  EXPECT_TRUE(present(kept));
  for (const auto& name : {orphan, waiting, probe}) EXPECT_FALSE(present(name)) << name;
}

// A setup whose monotonic clock the test moves, and an owner check (the first and last step of every flow check)
// that pushes the clock past the deadline at the `n`th check the listener thread makes once armed: so the flow
// check's own look at the clock can be the one that sees the deadline first.
struct MovableClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> countdown = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> moved = std::make_shared<std::atomic<bool>>(false);
  std::thread::id caller = std::this_thread::get_id();

  GmailSetupOptions options() const {
    GmailSetupOptions o;
    o.monotonic_clock = [offset = offset_ms] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
    };
    return o;
  }
  TransmitRequestContext context() const {
    return {"main-w1-s1", [offset = offset_ms, countdown = countdown, moved = moved, caller = caller] {
              if (std::this_thread::get_id() != caller && countdown->load() > 0 && --*countdown == 0) {
                *offset += 301000;
                *moved = true;
              }
              return Status::Ok();
            }};
  }
  void arm(int n) {
    moved->store(false);
    countdown->store(n);
  }
};

TEST_F(ConnectTest, AFlowPastItsDeadlineEndsExpiredWhicheverCheckSeesItFirst) {
  MovableClock clock;
  auto setup = GmailSetup::create(folder_.folder(), std::nullopt, transport_, clock.options());
  const std::string waiting_text = "Account setup expired. Connect again when you are ready.";
  const std::string late_text = "Account setup expired. Connect again when ready.";
  auto start = [&] {
    auto summary = start_connect(setup, "late@example.com", "Home", "PERSONAL", clock.context());
    ASSERT_TRUE(summary.ok()) << summary.status().text();
    ASSERT_EQ((*summary)["flow"]["state"], "WAITING");
  };

  // No return: the deadline passes during the waiting loop's flow check.
  start();
  clock.arm(1);
  auto flow = gmail_test::wait_flow(*setup, {"EXPIRED", "FAILED", "CONNECTED"});
  ASSERT_TRUE(flow.is_object());
  EXPECT_TRUE(clock.moved->load());
  EXPECT_EQ(flow["state"], "EXPIRED");
  EXPECT_EQ(flow["message"], waiting_text);

  // A valid return: the deadline passes at the nth check from the moment it is sent (the waiting loop, reading
  // the request, its outcome, the completion), until n lies beyond the last check and the connect completes.
  bool completed = false;
  for (int n = 1; n <= 60 && !completed; ++n) {
    start();
    clock.arm(n);
    gmail_test::return_with_code(transport_->last_url());
    flow = gmail_test::wait_flow(*setup, {"EXPIRED", "FAILED", "CONNECTED", "CANCELLED"});
    ASSERT_TRUE(flow.is_object()) << n;
    if (flow["state"] == "CONNECTED") {
      // The clock was not moved, or only at the last step of the completion's last check, which had already
      // looked at it.
      completed = true;
      continue;
    }
    EXPECT_TRUE(clock.moved->load()) << n;
    EXPECT_EQ(flow["state"], "EXPIRED") << n << ": " << flow["message"];
    EXPECT_TRUE(flow["message"] == waiting_text || flow["message"] == late_text) << n << ": " << flow["message"];
  }
  EXPECT_TRUE(completed);
  clock.arm(0);
}

TEST(RequestContextTest, GuardsPassTheOwnerCodeOrWithdrawIt) {
  gmail_test::SetupFolder folder;
  auto file = read_setup_file(folder.file(kRegistrationFileName), kRegistrationLimit);
  ASSERT_TRUE(file.ok());
  Status owner = Status::Error("TRANSMIT_WINDOW_HIDDEN");
  TransmitRequestContext ctx{"main-w0-s0", [&] { return owner; }};
  EXPECT_EQ(gmail_delivery::check_owner_authority(ctx).text(), "TRANSMIT_WINDOW_HIDDEN");
  EXPECT_EQ(gmail_delivery::owner_authority_reason(ctx).text(), "OWNER_AUTHORITY_WITHDRAWN");
  EXPECT_EQ(gmail_delivery::owner_guard(ctx)().text(), "TRANSMIT_WINDOW_HIDDEN");
  auto guard = gmail_delivery::owner_and_reading_guard(ctx, file->reading);
  // Both changed: the owner's code first.
  test_support::write_file(folder.file(kRegistrationFileName), gmail_test::registration_json(gmail_test::kOtherClientId));
  EXPECT_EQ(guard().text(), "TRANSMIT_WINDOW_HIDDEN");
  owner = Status::Ok();
  EXPECT_TRUE(gmail_delivery::owner_authority_reason(ctx).ok());
  EXPECT_FALSE(guard().ok());
  // A context without a check fails closed.
  EXPECT_EQ(gmail_delivery::check_owner_authority(TransmitRequestContext{"main-w0-s0", {}}).text(),
            "TRANSMIT_OWNER_WINDOW_CHANGED");
}

TEST(OwnerWindowTest, WindowTextFormAndTheOwnerCodesThatPassThrough) {
  auto with = [](std::string window, std::string code) {
    return check_owner_window(TransmitRequestContext{
        std::move(window), [code] { return code.empty() ? Status::Ok() : Status::Error(code); }});
  };
  EXPECT_TRUE(with("main-w3-s7", "").ok());
  EXPECT_TRUE(with(std::string(128, 'w'), "").ok());
  for (const std::string bad : {std::string(), std::string(129, 'w'), std::string("main\t"), std::string("m\xC2\x85")}) {
    EXPECT_EQ(with(bad, "").text(), "TRANSMIT_OWNER_WINDOW_CHANGED");
  }
  for (const char* code : {"TRANSMIT_WINDOW_HIDDEN", "TRANSMIT_SETUP_REQUIRED", "TRANSMIT_OWNER_WINDOW_CHANGED",
                           "TRANSMIT_MAIN_WINDOW_REQUIRED", "TRANSMIT_NATIVE_PROFILE_CHANGED",
                           "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE"}) {
    EXPECT_EQ(with("main-w3-s7", code).text(), code);
  }
  EXPECT_EQ(with("main-w3-s7", "OWNER_AUTHORITY_WITHDRAWN").text(), "TRANSMIT_OWNER_WINDOW_CHANGED");
}

}  // namespace
