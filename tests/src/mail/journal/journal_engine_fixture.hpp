// A Gmail setup folder with its outgoing journal, a request authority whose checks can be made to fail, and helpers
// that prepare and confirm operations, for the engine, send and read tests.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "mail/journal/journal_engine.hpp"
#include "mail/journal/outgoing_storage.hpp"
#include "tests/src/mail/journal/outgoing_fixture.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace engine_test {

using namespace outgoing_test;
namespace core = gmail_outgoing::core;
using core::DeliveryReason;
using core::DeliveryState;

inline constexpr std::uint64_t kNow = 1000000;

// A request authority of fakes: each check counts its calls and fails from its Nth call on (0: never).
class FakeAuthority final : public gmail_delivery::RequestAuthority {
 public:
  norvi::Status owner_authority() const override {
    ++owner_calls;
    return owner_fail_at != 0 && owner_calls >= owner_fail_at ? norvi::Status::Error("OWNER_AWAY") : norvi::Status();
  }
  norvi::Status live_source() const override {
    ++live_calls;
    return live_fail_at != 0 && live_calls >= live_fail_at ? norvi::Status::Error("TRANSMIT_OUTGOING_SOURCE_CHANGED")
                                                           : norvi::Status();
  }
  std::string account_address() const override { return address; }
  norvi::Result<types::ContextData> reply_context(const types::AccountData&, const std::string&, const std::string&,
                                                  types::Kind) const override {
    if (!fresh_context) return norvi::Status::Error("TRANSMIT_OUTGOING_REPLY_UNAVAILABLE");
    return *fresh_context;
  }

  std::string address = "a@example.com";
  std::optional<types::ContextData> fresh_context;
  int owner_fail_at = 0;
  int live_fail_at = 0;
  mutable int owner_calls = 0;
  mutable int live_calls = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_folder = t / "gmail";
    ASSERT_EQ(::mkdir(setup_folder.c_str(), 0700), 0);
    ::chmod(setup_folder.c_str(), 0700);
    journal_path = setup_folder + "/outgoing-v1";
  }

  core::OpenJournal open(const std::string& owner = "owner-a") {
    auto opened = gmail_outgoing::transmit_outgoing_storage_init(setup_folder, owner);
    EXPECT_TRUE(opened.ok()) << opened.status().code();
    return opened.ok() ? *opened : nullptr;
  }

  core::ConfirmationBinding binding(const std::optional<types::ContextData>& ctx = std::nullopt) const {
    return core::ConfirmationBinding{account(), "scope-1", ctx};
  }

  norvi::Result<core::PreparedSend> prepare(const core::OutgoingJournal& journal, types::DraftInput draft = compose(),
                                            const std::optional<types::ContextData>& ctx = std::nullopt,
                                            std::vector<types::BlobData> blobs = {}, std::uint64_t now = kNow,
                                            std::uint64_t expiry = 300, const std::string& scope = "scope-1") {
    return core::prepare_operation(journal, account(), ctx, std::move(draft), std::move(blobs), mime::kPrepareBudget,
                                   scope, now, expiry, authority);
  }

  std::string record_path(const std::string& operation_id) const {
    return journal_path + "/" + operation_id + ".json";
  }

  // A record of the journal as stored.
  core::Record stored(const std::string& operation_id) const {
    auto r = core::parse_record(test_support::slurp(record_path(operation_id)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : core::Record{};
  }

  test_support::TempDir t;
  std::string setup_folder;
  std::string journal_path;
  FakeAuthority authority;
};

// The operation id made of `n`: 32 lower-case hex digits.
inline std::string operation_id_of(unsigned n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032x", n);
  return digits;
}

// A verifiable record of `owner` for the operation id made of `n`, written straight into the folder (for journals
// of many records).
inline std::string seed_record(const std::string& folder, const std::string& owner_binding, unsigned n,
                               DeliveryState state, std::uint64_t created_at) {
  const std::string id = operation_id_of(n);
  auto frozen = mime::build_preview(account(), std::nullopt, compose(), {}, mime::kPrepareBudget, id, created_at);
  core::Record r;
  r.owner = owner_binding;
  r.frozen = std::move(*frozen);
  r.session = std::string(32, 'a');
  r.nonce = std::string(32, 'b');
  r.window = "scope-1";
  r.expires_at = created_at + 300;
  r.state = state;
  if (state == DeliveryState::SENT) {
    r.provider_message_id = "m" + std::to_string(n);
    r.provider_thread_id = "t" + std::to_string(n);
  }
  if (state == DeliveryState::UNKNOWN) r.reason = DeliveryReason::TRANSPORT_AMBIGUOUS;
  const std::string bytes = *core::serialize_record(r);
  test_support::write_file(folder + "/" + id + ".json", bytes);
  return id;
}

}  // namespace engine_test
