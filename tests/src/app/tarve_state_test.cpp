/*
 * Checks the two JSON replies that tell the page how the connection stands: one made from a failed
 * call's TarveError, the other from the record a Desktop keeps. The failure cases need no files.
 * The state test opens a Desktop in a temporary folder, then fills in its store one field at a
 * time and asks for the reply again after each step.
 */
#include "app/tarve_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velko_norvi {
namespace {

using norvi::Json;
using tarve_client::TarveError;

TEST(TarveFailureReply, ConnectionWordByKind) {
  struct Case {
    TarveError error;
    const char* conn;
  } cases[] = {
      {TarveError::offline("connect failed"), "Offline"},
      {TarveError::fake_tarve("hub key changed"), "FakeTarve"},
      {TarveError::revoked(), "Revoked"},
      {TarveError::repair_required("BAD_SCOPE"), "RepairRequired"},
      {TarveError::refused("500 boom"), "Degraded"},
      {TarveError::protocol("bad json"), "Degraded"},
      {TarveError::local("disk"), "Degraded"},
  };
  // Refused, protocol and local errors share the word Degraded, so only the error text tells them
  // apart.
  for (const auto& c : cases) {
    Json r = tarve_failure_reply(c.error);
    EXPECT_EQ(norvi::dump_compact(r),
              norvi::dump_compact(Json{{"conn", c.conn}, {"error", c.error.text()}, {"ok", false}}));
  }
  EXPECT_EQ(norvi::dump_compact(tarve_failure_reply(TarveError::offline("x"))),
            R"({"conn":"Offline","error":"TARVE_OFFLINE: x","ok":false})");
}

class DesktopStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = std::filesystem::path(testing::TempDir()) / ("norvi-state-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Sets mode 0700 whatever the umask left.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ASSERT_TRUE(norvi::crypto::init());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DesktopStateTest, ConnectionFromTheRecordAndAllNineMembers) {
  auto desktop = tarve_client::Desktop::open((dir_ / "data").string());
  ASSERT_TRUE(desktop.ok()) << desktop.status().text();
  Json unpaired = desktop_state_reply(*desktop);
  // Counted before the lookups below, because operator[] on a mutable object adds a missing key as
  // null, which would then pass the null checks.
  EXPECT_EQ(unpaired.size(), 9u);
  EXPECT_EQ(unpaired["conn"], "Unpaired");
  for (const char* k : {"tarve_url", "tarve_id", "tarve_fingerprint", "approval_code"}) EXPECT_TRUE(unpaired[k].is_null()) << k;
  EXPECT_EQ(unpaired["core_build"], false);
  EXPECT_EQ(unpaired["drafts"], Json::array());
  EXPECT_EQ(unpaired["client"]["channel"], "lite");

  // A reference into the open Desktop: each change shows in the next reply without saving or
  // reopening.
  auto& s = desktop->store_mut();
  s.pairing_id = "p-1";
  s.approval_code = "123456";
  EXPECT_EQ(desktop_state_reply(*desktop)["conn"], "Pairing");
  EXPECT_EQ(desktop_state_reply(*desktop)["approval_code"], "123456");
  // Fields are added and never cleared, so the order shows precedence: the credential wins over
  // the pairing id still set, and revoked wins over both.
  s.credential = Json::object({{"body", Json::object()}});
  EXPECT_EQ(desktop_state_reply(*desktop)["conn"], "Connected");
  s.revoked = true;
  EXPECT_EQ(desktop_state_reply(*desktop)["conn"], "Revoked");  // even with a credential
  s.tarve_pubkey_b64 = "MCowBQYDK2VwAyEA";
  s.tarve_url = "http://127.0.0.1:7433";
  s.tarve_id = "tarve-1";
  Json paired = desktop_state_reply(*desktop);
  // No fingerprint was stored; the reply works it out from the public key.
  EXPECT_EQ(paired["tarve_fingerprint"], tarve_client::fingerprint("MCowBQYDK2VwAyEA"));
  EXPECT_EQ(paired["tarve_id"], "tarve-1");
}

}  // namespace
}  // namespace velko_norvi
