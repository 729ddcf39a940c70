// The libcurl layer against the fake hub: what goes on the wire, limits and refusals.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "tests/fake_tarve/fake_tarve.hpp"

namespace norvi::http {
namespace {

// Sends requests through Agent to a fake hub held by the fixture and judges both ends: the result
// the caller gets, and what hub.log() says arrived. Each test has its own fixture object, so its
// hub and log start fresh and exact log counts hold. The hub must be started before url() is used
// to build a request. Answers under "unknown" serve the path /x: one given by push is used up by a
// single request, while the one given by set serves several.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(global_init()); }
  void SetUp() override { ASSERT_GT(hub.start(), 0); }

  Request get(const std::string& path) { return Request{"GET", hub.url() + path, {}, std::nullopt}; }

  fake_tarve::FakeTarve hub{fake_tarve::Options{}};
};

TEST_F(HttpClientTest, HeadersAndBodyAsSent) {
  Agent agent;
  hub.set("unknown", fake_tarve::Answer::json(200, {{"ok", true}}));
  ASSERT_TRUE(agent.perform(get("/x")).ok());
  auto r = hub.log().back();
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_EQ(r.body, "");

  // A large body goes out at once (no 100-continue) with the caller's Content-Type only.
  const std::string big(2 * 1024 * 1024, 'x');
  // libcurl on its own adds Expect: 100-continue to a large POST and a form Content-Type to one
  // that names no type; 2 MiB is large enough to bring out the first.
  auto res = agent.perform(Request{"POST", hub.url() + "/x", {{"Content-Type", "application/json"}}, big});
  ASSERT_TRUE(res.ok()) << res.status().text();
  r = hub.log().back();
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");

  // A POST without a body sends no form Content-Type.
  ASSERT_TRUE(agent.perform(Request{"POST", hub.url() + "/x", {}, std::nullopt}).ok());
  EXPECT_FALSE(hub.log().back().header("Content-Type"));
}

TEST_F(HttpClientTest, PathIsSentAsWritten) {
  Agent agent;
  // libcurl normally resolves dot segments before sending, which would turn a/../b/./decision into
  // b/decision.
  ASSERT_TRUE(agent.perform(get("/desktop/v1/marlit/proposals/a/../b/./decision?q=%2F")).ok());
  EXPECT_EQ(hub.log().back().target, "/desktop/v1/marlit/proposals/a/../b/./decision?q=%2F");
}

TEST_F(HttpClientTest, StatusesAreAnswersAndRedirectsAreNotFollowed) {
  Agent agent;
  hub.push("unknown", fake_tarve::Answer::text(302, "{}", "application/json"));
  auto res = agent.perform(get("/x"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(hub.log().size(), 1u);
  hub.push("unknown", fake_tarve::Answer::text(500, "boom"));
  res = agent.perform(get("/x"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "boom");
}

TEST_F(HttpClientTest, ProxyVariablesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  Agent agent;
  auto res = agent.perform(get("/x"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  // Checked only after the variables are unset, because a failed ASSERT returns from the test and
  // would leave them set for later ones.
  ASSERT_TRUE(res.ok()) << res.status().text();
  EXPECT_EQ(hub.log().size(), 1u);
}

TEST_F(HttpClientTest, LimitsAndTransportFailures) {
  Agent capped(AgentOptions{3000, 10000, 1000});
  // 5000 bytes exceed the 1000 that capped accepts, and the caller gets an error rather than a
  // shortened body.
  hub.push("unknown", fake_tarve::Answer::text(200, std::string(5000, 'y')));
  auto res = capped.perform(get("/x"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), kTooLarge);
  // The same handle works again afterwards.
  ASSERT_TRUE(capped.perform(get("/x")).ok());

  Agent quick(AgentOptions{3000, 300, 1000});
  fake_tarve::Answer slow;
  // The hub waits 3000 ms, well past the 300 ms that quick allows.
  slow.delay_ms = 3000;
  hub.push("unknown", slow);
  res = quick.perform(get("/x"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), kTransport);
  EXPECT_FALSE(res.status().message().empty());

  const std::string closed = hub.url();
  hub.stop();
  Agent agent;
  res = agent.perform(Request{"GET", closed + "/x", {}, std::nullopt});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), kTransport);
  EXPECT_FALSE(res.status().message().empty());
}

TEST_F(HttpClientTest, RefusesMalformedRequests) {
  Agent agent;
  EXPECT_EQ(agent.perform(Request{"PUT", hub.url(), {}, std::nullopt}).status().code(), kRequest);
  // Sent as it stands, this value would end its line and add a second header, X-B.
  EXPECT_EQ(agent.perform(Request{"GET", hub.url(), {{"X-A", "b\r\nX-B: c"}}, std::nullopt}).status().code(), kRequest);
  EXPECT_EQ(hub.log().size(), 0u);
}

}  // namespace
}  // namespace norvi::http
