// Module service requests against real services, run as an ordinary user: the bounds of the request and reply
// lines, the reply forms, the deadlines, what a failed exchange leaves behind, and the checks of the module's
// recorded state.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "brackenfold/src/registry.hpp"
#include "tests/brackenfold/supervision_fixture.hpp"
#include "tests/support/rig.hpp"

namespace norvi_brackenfold {
namespace {

using namespace std::chrono_literals;
using test::ModuleSpec;

// Writing to a service that has gone must give a code, never end the test program.
const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// How late a deadline's answer may come: its kill, reap and receipt take milliseconds, this allows a loaded machine
// hundreds of times that, and still tells the local deadline (2 s) from the network's (12 s).
constexpr auto kPastTheDeadline = 5000ms;

Json local(const Json& payload) { return Json{{"operation", "ask"}, {"scope", "local"}, {"payload", payload}}; }

class RequestTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    NORVI_NEEDS_ORDINARY_USER("services never run as root; run as an ordinary user");
    test::ServiceTest::SetUp();
  }

  // Installed, bound and READY with its service running.
  Registry ready(const std::vector<ModuleSpec>& modules, const std::string& id) {
    seal(modules);
    Registry registry = open_ok();
    bind(registry, id);
    auto r = registry.transition(id, "READY");
    EXPECT_TRUE(r.ok()) << r.status().code();
    return registry;
  }

  std::string code(const Result<Json>& r) { return r ? "OK" : r.status().code(); }
};

TEST_F(RequestTest, RequestAndReplyLinesAtTheirBounds) {
  auto registry = ready({{"test.scripted", "scripted"}}, "test.scripted");
  // A payload whose canonical text is 65,535 bytes goes out as a line of 65,536 bytes.
  const std::string fits(65533, 'a');  // with its two quotation marks: 65,535 bytes
  auto sent = registry.request("test.scripted", local(Json(fits)));
  ASSERT_TRUE(sent.ok()) << code(sent);
  EXPECT_EQ(*sent, (Json{{"length", 65535}}));

  struct Case {
    const char* ask;
    Json reply;
  } replies[] = {
      {"array", Json::array({1, "two", nullptr})},
      {"string", Json("text")},
      {"null", Json(nullptr)},
      {"crlf", Json{{"ok", true}}},
      {"split", Json{{"joined", "from many small writes"}}},
      {"full", Json(std::string(65533, 'x'))},
  };
  for (const auto& c : replies) {
    auto reply = registry.request("test.scripted", local(Json(c.ask)));
    ASSERT_TRUE(reply.ok()) << c.ask << ": " << code(reply);
    EXPECT_EQ(*reply, c.reply) << c.ask;
  }
  EXPECT_EQ(registry.list()["modules"][0]["health"], "RUNNING");
}

TEST_F(RequestTest, RefusalsBeforeTheLockChangeNothing) {
  auto registry = ready({{"test.scripted", "scripted"}}, "test.scripted");
  const auto before = receipts().size();
  // With "registry.lock" held elsewhere, a request refused on its own answers at once instead of JOURNAL_BUSY.
  auto holder = std::make_unique<test::LockHolder>(state + "/registry.lock");
  const Json too_large = local(Json(std::string(65534, 'a')));  // 65,536 canonical bytes
  Json extra = local(Json(1));
  extra["more"] = true;
  Json with_host = local(Json(1));
  with_host["host"] = "example.org";
  Json bad_scope = local(Json(1));
  bad_scope["scope"] = "Local";
  Json no_payload = local(Json(1));
  no_payload.erase("payload");
  struct Case {
    Json request;
    const char* code;
  } cases[] = {
      {too_large, "MODULE_REQUEST_TOO_LARGE"},
      {extra, "MODULE_REQUEST_INVALID"},
      {with_host, "MODULE_REQUEST_INVALID"},
      {bad_scope, "MODULE_REQUEST_INVALID"},
      {no_payload, "MODULE_REQUEST_INVALID"},
      {Json{{"operation", ""}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {Json{{"operation", std::string(257, 'o')}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {Json{{"operation", "a\tb"}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {Json{{"operation", "a\xc2\x85"}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {Json{{"operation", 7}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {Json::array({"ask", "local", 1}), "MODULE_REQUEST_INVALID"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code(registry.request("test.scripted", c.request)), c.code) << c.request.dump().substr(0, 80);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the lock's 5 s wait
  }
  holder.reset();
  EXPECT_EQ(receipts().size(), before);
  // Accepted forms: an operation of 256 bytes, host null on a local request.
  Json null_host = local(Json("null"));
  null_host["host"] = nullptr;
  EXPECT_EQ(code(registry.request("test.scripted", null_host)), "OK");
  EXPECT_EQ(code(registry.request("test.scripted",
                                  Json{{"operation", std::string(256, 'o')}, {"scope", "local"}, {"payload", 1}})),
            "OK");
}

// Every failed exchange: the code, the service gone, the lease released, a HEALTH_HOLD receipt keeping the state,
// and the next request refused until a recovery.
TEST_F(RequestTest, AFailedExchangeStopsTheServiceAndHoldsTheModule) {
  auto registry = ready({{"test.scripted", "scripted"}}, "test.scripted");
  struct Case {
    const char* ask;
    const char* code;
  } cases[] = {
      {"empty", "MODULE_REPLY_INVALID"},
      {"two", "MODULE_REPLY_INVALID"},
      {"over", "MODULE_REPLY_TOO_LARGE"},
      {"eof", "MODULE_SERVICE_CRASHED"},
      {"sleep", "MODULE_SERVICE_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    const pid_t pid = registry.services.at("test.scripted").pid();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code(registry.request("test.scripted", local(Json(c.ask)))), c.code);
    const auto took = std::chrono::steady_clock::now() - start;
    if (std::string(c.ask) == "sleep") {
      // The local deadline, not the network's 12 s.
      EXPECT_GE(took, 2000ms);
      EXPECT_LE(took, 2000ms + kPastTheDeadline);
    }
    EXPECT_TRUE(test::process_gone(pid));
    EXPECT_EQ(registry.services.count("test.scripted"), 0u);
    EXPECT_EQ(registry.leases.count("test.scripted"), 0u);
    EXPECT_TRUE(test::lockable_elsewhere(state + "/leases/test.scripted.owner"));
    const Json last = receipts().back();
    EXPECT_EQ(last["event"], "HEALTH_HOLD");
    EXPECT_EQ(last["health"], "HOLD");
    EXPECT_EQ(last["state"], "READY");
    EXPECT_EQ(code(registry.request("test.scripted", local(Json("null")))), "MODULE_RECOVERY_REQUIRED");
    ASSERT_TRUE(registry.recover("test.scripted").ok());
  }
  // A service that ended on its own is found ended before anything is written.
  const pid_t pid = registry.services.at("test.scripted").pid();
  ::kill(pid, SIGKILL);
  test::wait_until([&] { return registry.services.at("test.scripted").supervisor->try_wait()->has_value(); });
  EXPECT_EQ(code(registry.request("test.scripted", local(Json("null")))), "MODULE_SERVICE_CRASHED");
  EXPECT_EQ(receipts().back()["event"], "HEALTH_HOLD");
}

TEST_F(RequestTest, NetworkRequestsWaitTwelveSecondsForAnActiveModuleAndADeclaredHost) {
  ModuleSpec scripted{"test.scripted", "scripted"};
  scripted.network_hosts = {"weather.example"};
  auto registry = ready({scripted}, "test.scripted");
  Json network = {{"operation", "refresh"}, {"scope", "network"}, {"payload", "null"}, {"host", "weather.example"}};
  EXPECT_EQ(code(registry.request("test.scripted", network)), "MODULE_NETWORK_INACTIVE");
  ASSERT_TRUE(registry.transition("test.scripted", "ACTIVE").ok());
  Json no_host = network;
  no_host.erase("host");
  EXPECT_EQ(code(registry.request("test.scripted", no_host)), "MODULE_NETWORK_HOST_UNDECLARED");
  Json other = network;
  other["host"] = "weather.example.";
  EXPECT_EQ(code(registry.request("test.scripted", other)), "MODULE_NETWORK_HOST_UNDECLARED");
  auto reply = registry.request("test.scripted", network);
  ASSERT_TRUE(reply.ok()) << code(reply);
  EXPECT_EQ(*reply, Json(nullptr));

  network["payload"] = "sleep";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code(registry.request("test.scripted", network)), "MODULE_SERVICE_TIMEOUT");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 12000ms);
  EXPECT_LE(took, 12000ms + kPastTheDeadline);
  EXPECT_EQ(receipts().back()["state"], "ACTIVE");
  EXPECT_EQ(receipts().back()["health"], "HOLD");
}

TEST_F(RequestTest, TheModuleMustBeRunningItsOwnServiceInARunningState) {
  seal({{"test.scripted", "scripted"}, {"test.quiet", ""}});
  auto registry = open_ok();
  EXPECT_EQ(code(registry.request("test.scripted", local(Json(1)))), "MODULE_NOT_INSTALLED");
  EXPECT_EQ(code(registry.request("test.unknown", local(Json(1)))), "MODULE_UNKNOWN");
  bind(registry, "test.scripted");
  EXPECT_EQ(code(registry.request("test.scripted", local(Json(1)))), "MODULE_UNAVAILABLE");
  ASSERT_TRUE(registry.transition("test.scripted", "READY").ok());
  // READY and QUIET serve local requests.
  EXPECT_EQ(code(registry.request("test.scripted", local(Json(1)))), "OK");
  ASSERT_TRUE(registry.transition("test.scripted", "ACTIVE").ok());
  ASSERT_TRUE(registry.transition("test.scripted", "QUIET").ok());
  EXPECT_EQ(code(registry.request("test.scripted", local(Json(1)))), "OK");

  // Another handle on the same state root runs nothing for the module.
  {
    auto other = Registry::open(catalogue, state);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(code(other->request("test.scripted", local(Json(1)))), "MODULE_RECOVERY_REQUIRED");
  }
  // A service started for another instance of the module.
  registry.services.at("test.scripted").instance += 1;
  EXPECT_EQ(code(registry.request("test.scripted", local(Json(1)))), "MODULE_INSTANCE_CONFLICT");
  registry.services.at("test.scripted").instance -= 1;

  // A module without a service program, ACTIVE.
  bind(registry, "test.quiet");
  ASSERT_TRUE(registry.transition("test.quiet", "READY").ok());
  ASSERT_TRUE(registry.transition("test.quiet", "ACTIVE").ok());
  EXPECT_EQ(code(registry.request("test.quiet", local(Json(1)))), "MODULE_SERVICE_UNAVAILABLE");
}

}  // namespace
}  // namespace norvi_brackenfold
