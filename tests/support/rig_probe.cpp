// One case for each of the rig helpers (tests/support/rig.hpp), and one that takes the local hub port in a network
// namespace of the program's own (tests/support/own_network.hpp, with --own-network first), run one at a time by
// tests/rig_helpers_test.py as root and as an ordinary user, with and without CI: a case let through passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/own_network.hpp"
#include "tests/support/rig.hpp"

TEST(RigProbe, RigMissing) { NORVI_RIG_MISSING("the probe's rig is not up"); }

TEST(RigProbe, NeedsRoot) {
  NORVI_NEEDS_ROOT("the probe needs root");
  SUCCEED();
}

TEST(RigProbe, NeedsOrdinaryUser) {
  NORVI_NEEDS_ORDINARY_USER("the probe needs an ordinary user");
  SUCCEED();
}

TEST(RigProbe, HubPortIsItsOwn) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7433);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int error = errno;
  ::close(s);
  EXPECT_EQ(bound, 0) << std::strerror(error);
  EXPECT_FALSE(test_support::hub_port_held());
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--own-network" && !test_support::own_network_namespace()) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
