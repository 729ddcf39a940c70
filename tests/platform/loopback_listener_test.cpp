// The loopback listener: a system-chosen port on 127.0.0.1, an accept that never blocks, reads bounded by the
// receive timeout, writes that never raise SIGPIPE, and the loopback judgement of a peer address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/loopback_listener.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using norvi::net::LoopbackListener;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next connection, polling as the account-return listener does.
std::optional<norvi::net::Connection> accept_within(LoopbackListener& l, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto c = l.accept();
    if (!c.ok()) return std::nullopt;
    if (*c) return std::move(**c);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(LoopbackListenerTest, AcceptsWithoutBlockingAndClosesItsPort) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  auto port = listener->port();
  ASSERT_TRUE(port.ok());
  EXPECT_NE(*port, 0);
  // Nothing waiting: "nothing", at once (a blocking accept would wait for a connection that never comes).
  const auto t = Clock::now();
  auto none = listener->accept();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_LT(Clock::now() - t, std::chrono::seconds(10));  // only a wait for that connection takes this long

  const int client = connect_to(*port);
  ASSERT_GE(client, 0);
  auto connection = accept_within(*listener, std::chrono::seconds(2));
  ASSERT_TRUE(connection.has_value());
  EXPECT_TRUE(connection->loopback_peer());
  ::close(client);
  listener->close();
  EXPECT_EQ(connect_to(*port), -1);
}

TEST(LoopbackListenerTest, ReadsWithinTheTimeoutAndWritesWithoutSigpipe) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener.ok());
  const int client = connect_to(*listener->port());
  auto connection = accept_within(*listener, std::chrono::seconds(2));
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->set_read_timeout(std::chrono::milliseconds(100)).ok());
  ASSERT_TRUE(connection->set_write_timeout(std::chrono::milliseconds(250)).ok());
  char buffer[16];
  // A silent peer: the read comes back empty-handed instead of waiting for it.
  auto silent = connection->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(silent.ok());
  EXPECT_FALSE(silent->has_value());
  ASSERT_EQ(::send(client, "GET", 3, 0), 3);
  auto some = connection->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(some.ok() && some->has_value());
  EXPECT_EQ(**some, 3u);
  EXPECT_TRUE(connection->write_all("HTTP/1.1 200 OK\r\n\r\n"));
  char reply[32];
  EXPECT_EQ(::recv(client, reply, 19, MSG_WAITALL), 19);  // read, so the close is an orderly end
  ::close(client);
  auto closed = connection->read_some(buffer, sizeof buffer);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.status().code(), norvi::net::kPeerClosed);
  // Writing to a peer that went away fails quietly (SIGPIPE would end this test program).
  bool wrote = true;
  for (int i = 0; i < 20 && wrote; ++i) wrote = connection->write_all(std::string(65536, 'x'));
  EXPECT_FALSE(wrote);
}

TEST(LoopbackListenerTest, LoopbackMeansAllOf127) {
  for (const auto& [address, loopback] : std::vector<std::pair<const char*, bool>>{
           {"127.0.0.1", true}, {"127.255.255.254", true}, {"127.1.2.3", true}, {"126.255.255.255", false},
           {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false}}) {
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, address, &a), 1);
    EXPECT_EQ(norvi::net::is_loopback_v4(a.s_addr), loopback) << address;
  }
}

}  // namespace
