// The SSH forward in the two-namespace rig, as nvtest in its nv-desk namespace (tests/rigs/ssh-netns.sh exec):
// against the real sshd in nv-hub (the forward reaches the fake hub, both stop paths close the port, the probe's
// outcomes through the rig's fixed rules), and against the fake ssh bind-mounted over /usr/bin/ssh (the exact
// argument list and readiness line, each way the echo can go wrong). Each suite skips itself outside its setting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "hub/mac_tarve_transport.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/network_probe.hpp"
#include "platform/private_files.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "tests/support/rig.hpp"

namespace mtt = mac_tarve_transport;
using test_support::TempDir;

namespace {

// The rig's folder, which `tests/rigs/ssh-netns.sh exec NAME` names; empty outside the rig.
std::string rig_folder() {
  const char* rig = std::getenv("NORVI_SSH_RIG");
  return rig ? rig : "";
}

bool in_nv_desk() {
  if (rig_folder().empty()) return false;
  norvi::fs::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.200.0.1", &sa.sin_addr);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool ssh_is_fake() {
  struct stat a, b;
  return ::stat("/usr/bin/ssh", &a) == 0 && ::stat(FAKE_SSH_PATH, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

mtt::Config rig_config(std::uint16_t port = 2222) {
  std::ifstream in(rig_folder() + "/hub.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto hub = norvi::parse_strict(ss.str());
  EXPECT_TRUE(hub.ok());
  return mtt::Config{mtt::kSchema, (*hub)["tarve_id"].get<std::string>(),
                     (*hub)["tarve_pubkey_b64"].get<std::string>(), "10.200.0.2", "nvtest", port};
}

bool hub_port_open() {
  return norvi::net::tcp_connects_within({127, 0, 0, 1}, mtt::kHubPort, std::chrono::milliseconds(150));
}

// A raw HTTP/1.0 hello through the forwarded port; the answer's text.
std::string hello_through_port() {
  norvi::fs::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(mtt::kHubPort);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "";
  const std::string req = "GET /desktop/v1/hello?challenge=" + std::string(48, 'a') + " HTTP/1.0\r\n\r\n";
  if (::write(s.get(), req.data(), req.size()) != static_cast<ssize_t>(req.size())) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(s.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Launch {
  norvi::Result<mtt::SshChild> child;
  double seconds;
  std::vector<std::string> lines;
};

Launch launch(const mtt::Config& config) {
  std::vector<std::string> lines;
  const auto t = std::chrono::steady_clock::now();
  auto child = mtt::launch_ssh(config, [&lines](const std::string& l) { lines.push_back(l); });
  return Launch{std::move(child), seconds_since(t), std::move(lines)};
}

double stop_seconds(mtt::SshChild& child) {
  const auto t = std::chrono::steady_clock::now();
  mtt::stop_child(child);
  return seconds_since(t);
}

class ForwardRealSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_nv_desk() || ssh_is_fake()) NORVI_RIG_MISSING("runs as nvtest in nv-desk with the real ssh");
    ::unsetenv("NORVI_MAC_TARVE_DIAGNOSTICS");
  }
};

TEST_F(ForwardRealSsh, ReadyForwardReachesTheHubAndClosesOnEndOfInput) {
  ASSERT_FALSE(hub_port_open());
  Launch l = launch(rig_config());
  ASSERT_TRUE(l.child.ok()) << l.child.status().code();
  EXPECT_LT(l.seconds, 10.0);
  EXPECT_TRUE(l.lines.empty());
  const mtt::ChildIdentity& id = *l.child->identity;
  EXPECT_EQ(id.ppid, ::getpid());
  const passwd* nvtest = ::getpwnam("nvtest");
  ASSERT_NE(nvtest, nullptr);
  EXPECT_EQ(id.uid, nvtest->pw_uid);
  EXPECT_EQ(l.child->process.stdout_fd(), -1);  // closed once ready
  const std::string answer = hello_through_port();
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("tarve-test-hub"), std::string::npos);
  EXPECT_TRUE(mtt::child_identity(*l.child));
  // Nothing holds the session: ssh leaves once its input closes, well before the kill.
  EXPECT_LT(stop_seconds(*l.child), 0.69);
  EXPECT_FALSE(hub_port_open());
}

TEST_F(ForwardRealSsh, KeptConnectionHoldsTheSessionUntilTheKill) {
  Launch l = launch(rig_config());
  ASSERT_TRUE(l.child.ok()) << l.child.status().code();
  norvi::fs::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(mtt::kHubPort);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(held.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const pid_t pid = l.child->process.pid();
  const double took = stop_seconds(*l.child);
  EXPECT_GE(took, 0.69);
  EXPECT_LT(took, 7.0);  // ten times the grace; its upper end is measured by bench/lock_wait_bench
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_FALSE(hub_port_open());
}

TEST_F(ForwardRealSsh, ProbeOutcomes) {
  struct Row {
    const char* port;
    std::int32_t result, reason;
    double at_least;
  } rows[] = {
      {"2222", 0, 0, 0},   // sshd
      {"2223", 2, 3, 0},   // routed to "prohibit": EACCES, local network access denied
      {"2225", 1, 0, 0},   // nothing listens: refused
      {"2224", 3, -1, 2.9},  // dropped on output: still waiting after 3 s
  };
  for (const Row& r : rows) {
    std::int32_t reason = 99;
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(norvi_network_probe("10.200.0.2", r.port, &reason), r.result) << r.port;
    EXPECT_EQ(reason, r.reason) << r.port;
    EXPECT_GE(seconds_since(t), r.at_least);
    EXPECT_LT(seconds_since(t), 30.0);  // ten times the probe's 3 s: only a wait for TCP's own give-up
  }
  std::int32_t reason = 99;
  EXPECT_EQ(norvi_network_probe("10.200.0.2", "0", &reason), 1);
  EXPECT_EQ(reason, -1);
  EXPECT_EQ(norvi_network_probe("hub.local", "22", &reason), 1);
}

TEST_F(ForwardRealSsh, ProbeFailuresStopTheLaunchWithTheirCodes) {
  Launch denied = launch(rig_config(2223));
  EXPECT_EQ(denied.child.status().code(), "MAC_TARVE_LOCAL_NETWORK_DENIED");
  EXPECT_TRUE(denied.lines.empty());
  ::setenv("NORVI_MAC_TARVE_DIAGNOSTICS", "1", 1);
  denied = launch(rig_config(2223));
  EXPECT_EQ(denied.child.status().code(), "MAC_TARVE_LOCAL_NETWORK_DENIED");
  EXPECT_EQ(denied.lines, std::vector<std::string>{"MAC_TARVE_LOCAL_NETWORK_PATH result=2 unsatisfied_reason=3"});
  for (const char* value : {"true", "11", ""}) {
    ::setenv("NORVI_MAC_TARVE_DIAGNOSTICS", value, 1);
    EXPECT_TRUE(launch(rig_config(2223)).lines.empty()) << value;
  }
  ::unsetenv("NORVI_MAC_TARVE_DIAGNOSTICS");
  EXPECT_EQ(launch(rig_config(2225)).child.status().code(), "MAC_TARVE_LOCAL_NETWORK_UNAVAILABLE");
  Launch waiting = launch(rig_config(2224));
  EXPECT_EQ(waiting.child.status().code(), "MAC_TARVE_LOCAL_NETWORK_UNAVAILABLE");
  EXPECT_GE(waiting.seconds, 2.9);
  mtt::Config bad = rig_config();
  bad.ssh_host = "8.8.8.8";
  EXPECT_EQ(launch(bad).child.status().code(), "MAC_TARVE_CONFIG_INVALID");
  EXPECT_FALSE(hub_port_open());
}

class ForwardFakeSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_nv_desk() || !ssh_is_fake()) NORVI_RIG_MISSING("runs in nv-desk with the fake ssh bind-mounted");
    ::setenv("FAKE_SSH_RECORD", record.path().c_str(), 1);
    ::unsetenv("NORVI_MAC_TARVE_DIAGNOSTICS");
  }
  void TearDown() override { ::unsetenv("FAKE_SSH_MODE"); }
  Launch launch_in(const char* mode) {
    ::setenv("FAKE_SSH_MODE", mode, 1);
    return launch(rig_config());
  }
  std::string recorded(const char* name) { return test_support::slurp(record / name); }
  TempDir record;
};

TEST_F(ForwardFakeSsh, ExactArgumentsReadinessLineAndOnlyThreeStreams) {
  Launch l = launch_in("split");  // 20 + 29 bytes
  ASSERT_TRUE(l.child.ok()) << l.child.status().code();
  const std::string expected_argv =
      "-F\n/dev/null\n-T\n-o\nBatchMode=yes\n-o\nStrictHostKeyChecking=yes\n-o\nExitOnForwardFailure=yes\n"
      "-o\nConnectTimeout=8\n-o\nServerAliveInterval=5\n-o\nServerAliveCountMax=2\n-o\nForwardAgent=no\n"
      "-o\nPermitLocalCommand=no\n-o\nControlMaster=no\n-o\nControlPath=none\n-o\nControlPersist=no\n"
      "-L\n127.0.0.1:7433:127.0.0.1:7433\n-p\n2222\nnvtest@10.200.0.2\n/bin/cat\n";
  EXPECT_EQ(recorded("argv"), expected_argv);
  const std::string line = recorded("stdin");
  EXPECT_EQ(line.size(), 49u);
  EXPECT_TRUE(std::regex_match(line, std::regex("^NORVI_MAC_TARVE_[0-9a-f]{32}\n$"))) << line;
  // The child holds no descriptor of ours but its three streams (so no store lock either).
  EXPECT_EQ(recorded("fds"), "0\n1\n2\n");
  EXPECT_LT(stop_seconds(*l.child), 0.69);
  // A second launch draws a new line.
  Launch again = launch_in("split");
  ASSERT_TRUE(again.child.ok());
  EXPECT_NE(recorded("stdin"), line);
  mtt::stop_child(*again.child);
}

TEST_F(ForwardFakeSsh, EchoFailures) {
  struct Row {
    const char* mode;
    double at_least, below;
  } rows[] = {
      {"extra", 0, 5.0},    // longer than the line: at once, not at the deadline (the child is then stopped)
      {"wrong", 0, 5.0},    // a wrong first byte: at once
      {"exit255", 0, 5.0},  // the child ended: as soon as its output ends (and its pipe gives no SIGPIPE)
      {"silent", 9.9, 100},  // no echo: the 10 s deadline (the bound only catches a wait without one)
  };
  for (const Row& r : rows) {
    Launch l = launch_in(r.mode);
    EXPECT_EQ(l.child.ok() ? "ready" : l.child.status().code(), "MAC_TARVE_READINESS_FAILED") << r.mode;
    EXPECT_GE(l.seconds, r.at_least) << r.mode;
    EXPECT_LT(l.seconds, r.below) << r.mode;
  }
}

TEST_F(ForwardFakeSsh, ChildIgnoringEndOfInputIsKilledAfterSevenHundredMilliseconds) {
  Launch l = launch_in("stubborn");
  ASSERT_TRUE(l.child.ok()) << l.child.status().code();
  const pid_t pid = l.child->process.pid();
  const double took = stop_seconds(*l.child);
  EXPECT_GE(took, 0.69);
  EXPECT_LT(took, 7.0);  // ten times the grace; its upper end is measured by bench/lock_wait_bench
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
