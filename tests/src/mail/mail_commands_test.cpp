// The Transmit owner check of the mail commands, against real neighbours: core setup walked to COMPLETE in a
// temporary folder, the hub client's device record on disk, and the Gmail setup holding the owner key start-up
// would derive from it. Only the calling window's visibility comes from a small host.
#include "mail/mail_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "app/mail_window_epoch.hpp"
#include "app/tarve_state.hpp"
#include "gmail/gmail_setup.hpp"
#include "src/main.hpp"
#include "modules/module_host.hpp"
#include "setup/core_setup.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;
using norvi::Status;

// A host whose only answer that matters is whether the main window is shown.
class VisibilityHost final : public norvi::AppHost, public norvi::EventSink {
 public:
  norvi::Result<std::string> data_root() override { return std::string("/nonexistent"); }
  norvi::Result<std::string> resource_dir() override { return std::string("/nonexistent"); }
  norvi::Result<std::optional<norvi::MonitorInfo>> primary_monitor() override {
    return std::optional<norvi::MonitorInfo>();
  }
  Status build_window(const norvi::WindowBuild&) override { return Status::Ok(); }
  norvi::StateRegistry& states() override { return states_; }
  norvi::Runtime& runtime() override {
    // Static, so the hosts of all tests share one runtime, made on the first call.
    static norvi::Runtime runtime(norvi::Runtime::Options{1, 1});
    return runtime;
  }
  norvi::EventSink& events() override { return *this; }
  const norvi::ApplicationContext& context() const override { return context_; }
  void focus_window(const std::string&) override {}
  void evaluate_in_window(const std::string&, const std::string&, std::function<void(Status)> done) override {
    // Reports success at once, on the caller's thread, without evaluating anything.
    done(Status::Ok());
  }
  norvi::Result<bool> window_visible(const std::string& label) override {
    // Unknown is an error, not "false". The owner check tells them apart: an error gives
    // TRANSMIT_OWNER_WINDOW_CHANGED, a plain false gives TRANSMIT_WINDOW_HIDDEN.
    if (label != "main" || !visible) return Status::Error("WINDOW_VISIBILITY", "unknown");
    return *visible;
  }
  void emit_all(const std::string&, const Json&) override {}

  std::optional<bool> visible = true;  // nothing: the host cannot tell

 private:
  norvi::StateRegistry states_;
  norvi::ApplicationContext context_;
};

// One bundled module as the registry lists it, for the bundle review of core setup.
Json bundled_row() {
  return Json{{"manifest_status", "VERIFIED"},
              {"manifest", {{"module_id", "norvi.clocks"}, {"module_version", "1.0.0"},
                            {"module_sha256", std::string(64, 'c')}, {"permissions", Json::array()},
                            {"files", {{"f0", std::string(64, '0')}}}}}};
}

// Builds one consistent owner in SetUp, then hands out checks through captured(). A test moves one
// binding at a time and reads the answer through outcome(). The members are shared with the
// checks, so a change made here is seen by a check captured earlier.
class TransmitOwnerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(norvi::crypto::init());
    core_ = std::make_shared<CoreSetup>(CoreSetup{dir_ / "core"});
    // The module list is produced by the lambda when the host is asked; it holds the one verified
    // row, which is all the bundle steps have to go on.
    Modules modules(module_host::listing_host([] { return Json{{"modules", Json::array({bundled_row()})}}; }));
    // The steps run in this order against the same core setup, and each has to answer ok before
    // the next is sent. A failure prints the request that caused it.
    for (const char* request : {R"({"action":"check_machine"})",
                                R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
                                R"({"action":"prepare_bundled"})",
                                R"({"action":"accept_disclosures","acknowledged":true})",
                                R"({"action":"complete"})"}) {
      ASSERT_EQ(core_setup::handle_request(*core_, "main", Json::parse(request), &modules)["ok"], true) << request;
    }
    auto desktop = tarve_client::Desktop::open(dir_ / "device");
    ASSERT_TRUE(desktop.ok()) << desktop.status().text();
    // Read before the next line moves the desktop into the hub client; afterwards the object
    // behind this result is no longer usable for it.
    device_id_ = desktop->store().device_id;
    tarve_ = std::make_shared<Tarve>(std::move(*desktop));
    // The owner key start-up derives from the verified device.
    ASSERT_EQ(gmail_oauth::native_owner_key(device_id_),
              "VELKO.NORVI/LOCAL_GMAIL/outgoing-owner/v1|lite|" + device_id_);
    // Bound to the key of this very device, so the profile part of the check passes until a test
    // changes the device record, the channel or the setup.
    gmail_ = gmail_oauth::GmailSetup::create(dir_ / "gmail", gmail_oauth::native_owner_key(device_id_));
    // The two counters get different values, 3 and 7, so comparing one with the other's captured
    // value would fail.
    epoch_->value.store(3);
    session_->store(7);
  }

  // What the command layer captures when a request starts now.
  TransmitOwnerCheck captured() {
    // Each counter goes in twice: as the shared pointer and as the value it has now. When the
    // counter moves on, the two no longer agree, and that is how an old request is noticed.
    TransmitOwnerCheck check;
    check.app = &host_;
    check.window = "main";
    check.epoch = epoch_;
    check.epoch_value = epoch_->value.load();
    check.session_counter = session_;
    check.session_generation = session_->load();
    check.core = core_;
    check.tarve = tarve_;
    check.gmail = gmail_;
    return check;
  }

  std::string outcome(const TransmitOwnerCheck& check) {
    // An empty string means the check passed. On failure the whole status text is compared, so it
    // must be the bare code with nothing added.
    const Status s = transmit_owner_check(check);
    return s.ok() ? "" : s.text();
  }

  // Declared first and so destroyed last, after the objects that were opened on folders inside it.
  test_support::TempDir dir_;
  VisibilityHost host_;
  std::shared_ptr<CoreSetup> core_;
  std::shared_ptr<MailWindowEpoch> epoch_ = std::make_shared<MailWindowEpoch>();
  std::shared_ptr<std::atomic<std::uint64_t>> session_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::string device_id_;
  std::shared_ptr<Tarve> tarve_;
  std::shared_ptr<gmail_oauth::GmailSetup> gmail_;
};

TEST_F(TransmitOwnerCheckTest, EachBindingThatMovesGivesItsCode) {
  const std::string record = dir_ / "device/device.json";
  // A change either alters the check that was captured or something the fixture shares. Only the
  // second kind outlives its case, so only that kind has an undo; an empty one is skipped.
  struct Case {
    const char* what;
    std::function<void(TransmitOwnerCheck&)> change;
    std::function<void()> undo;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"another window", [](auto& c) { c.window = "approval"; }, {}, "TRANSMIT_OWNER_WINDOW_CHANGED"},
      {"the main window was replaced", [this](auto&) { epoch_->value.fetch_add(1); },
       [this] { epoch_->value.fetch_sub(1); }, "TRANSMIT_OWNER_WINDOW_CHANGED"},
      {"a new Transmit session", [this](auto&) { session_->fetch_add(1); }, [this] { session_->fetch_sub(1); },
       "TRANSMIT_OWNER_WINDOW_CHANGED"},
      {"the window is hidden", [this](auto&) { host_.visible = false; }, [this] { host_.visible = true; },
       "TRANSMIT_WINDOW_HIDDEN"},
      {"the window's state is unknown", [this](auto&) { host_.visible.reset(); }, [this] { host_.visible = true; },
       "TRANSMIT_OWNER_WINDOW_CHANGED"},
      // The first failing test decides: the window lifetime before visibility, visibility before the profile.
      {"replaced, then hidden",
       [this](auto&) {
         // The window lifetime and the visibility are both wrong here, 4 against a captured 3 and
         // a hidden window; the code must be that of the lifetime.
         epoch_->value.fetch_add(1);
         host_.visible = false;
       },
       [this] {
         epoch_->value.fetch_sub(1);
         host_.visible = true;
       },
       "TRANSMIT_OWNER_WINDOW_CHANGED"},
      {"hidden, and the device record gone",
       [&](auto&) {
         host_.visible = false;
         // Renamed and not deleted, so the undo can bring back the same record with the same
         // device id. An ASSERT inside a lambda leaves only the lambda, not the test.
         ASSERT_EQ(::rename(record.c_str(), (record + ".away").c_str()), 0);
       },
       [&] {
         host_.visible = true;
         ASSERT_EQ(::rename((record + ".away").c_str(), record.c_str()), 0);
       },
       "TRANSMIT_WINDOW_HIDDEN"},
      {"the device record gone", [&](auto&) { ASSERT_EQ(::rename(record.c_str(), (record + ".away").c_str()), 0); },
       [&] { ASSERT_EQ(::rename((record + ".away").c_str(), record.c_str()), 0); }, "TRANSMIT_NATIVE_PROFILE_CHANGED"},
      {"another channel's owner key", [](auto& c) { c.channel = "main"; }, {}, "TRANSMIT_NATIVE_PROFILE_CHANGED"},
      {"a setup with another device's key",
       [this](auto& c) {
         // Opened on the same folder, so the owner key is the only difference. It replaces the
         // pointer in this check alone, and the fixture's own setup stays as it was.
         c.gmail = gmail_oauth::GmailSetup::create(dir_ / "gmail",
                                                   gmail_oauth::native_owner_key("dev-0123456789abcdef"));
       },
       {}, "TRANSMIT_NATIVE_PROFILE_CHANGED"},
      {"a setup without an owner key",
       [this](auto& c) { c.gmail = gmail_oauth::GmailSetup::create(dir_ / "gmail", std::nullopt); }, {},
       "TRANSMIT_NATIVE_PROFILE_CHANGED"},
  };
  for (const auto& c : cases) {
    TransmitOwnerCheck check = captured();
    // A fresh check has to pass before anything is changed. This also proves that the undo of the
    // case before put everything back.
    ASSERT_EQ(outcome(check), "") << c.what;
    c.change(check);
    EXPECT_EQ(outcome(check), c.code) << c.what;
    // Asked again, the same answer: the check keeps nothing and releases the hub client whatever it found.
    EXPECT_EQ(outcome(check), c.code) << c.what;
    // Put back, the very same check passes again.
    if (c.undo) {
      // The check is not captured again: it compares against the live state each time, so a
      // counter that returns from 4 to 3 makes the old check valid once more.
      c.undo();
      EXPECT_EQ(outcome(check), "") << c.what << ", put back";
    }
  }
}

TEST_F(TransmitOwnerCheckTest, ABrokenHubLockMakesTheProfileUnavailable) {
  TransmitOwnerCheck check = captured();
  // Without a hub client there is no profile to compare, and the code says "unavailable" where a
  // profile that differs would say "changed".
  check.tarve = nullptr;
  EXPECT_EQ(outcome(check), "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE");
  check = captured();
  // The guard is destroyed while the exception unwinds, which leaves the lock broken, not merely
  // released. The check captured before this must then answer "unavailable" instead of reading
  // state a failed body may have left half done.
  try {
    auto guard = tarve_->lock();
    throw std::runtime_error("a hub body failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome(check), "TRANSMIT_NATIVE_PROFILE_UNAVAILABLE");
  // Checked after the window: a hidden window still says so.
  host_.visible = false;
  EXPECT_EQ(outcome(check), "TRANSMIT_WINDOW_HIDDEN");
}

TEST(WindowBindingTextTest, EpochThenSessionInDecimal) {
  // 18446744073709551615, the largest 64-bit value. A signed conversion would print -1 here, and a
  // short buffer would cut the twenty digits.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> cases = {
      {0, 12, "main-w0-s12"},
      {3, 7, "main-w3-s7"},
      {12, 0, "main-w12-s0"},
      {max, max, "main-w18446744073709551615-s18446744073709551615"},
  };
  // Each number follows its own letter, so epoch 3 with session 7 cannot be confused with another
  // pair, such as 37 with nothing after it.
  for (const auto& [epoch, generation, text] : cases) EXPECT_EQ(window_binding_text(epoch, generation), text);
}

}  // namespace
}  // namespace velko_norvi
