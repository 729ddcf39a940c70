// The local-network probe and the port check on loopback (the rig covers denied and unanswered connections), the
// link look along a path, and non-blocking reads of a pipe.
#include "platform/network_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/fd_io.hpp"
#include "platform/private_files.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

// A listening loopback socket on a free port (closed: the port refuses).
struct Listener {
  norvi::fs::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    // Zeroing leaves sin_port at 0, which asks the system to pick a free port during bind.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // getsockname reads the buffer size from len and then writes the bound address, the only place
    // the chosen port can be learnt.
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // The kernel completes handshakes for a listening socket by itself, so the probes connect
    // although nothing here calls accept.
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
};

TEST(NetworkProbe, ReadyRefusedAndUnusableInput) {
  Listener open;
  // 99 is a value the probe is not expected to write, so a later 0 or -1 shows that the call
  // really set it.
  std::int32_t reason = 99;
  EXPECT_EQ(norvi_network_probe("127.0.0.1", std::to_string(open.port).c_str(), &reason), 0);
  EXPECT_EQ(reason, 0);
  EXPECT_TRUE(norvi::net::tcp_connects_within({127, 0, 0, 1}, open.port, std::chrono::milliseconds(150)));
  // The number is kept as text before the socket closes; afterwards nothing listens on that port
  // and a connection is refused.
  const std::string closed = std::to_string(open.port);
  open.fd.reset();
  EXPECT_EQ(norvi_network_probe("127.0.0.1", closed.c_str(), &reason), 1);
  EXPECT_EQ(reason, 0);
  EXPECT_FALSE(norvi::net::tcp_connects_within({127, 0, 0, 1}, static_cast<std::uint16_t>(std::stoi(closed)),
                                               std::chrono::milliseconds(150)));
  for (auto [host, port] : {std::pair{"localhost", "22"}, {"127.0.0.1", "0"}, {"127.0.0.1", "65536"},
                            {"127.0.0.1", "x"}, {"::1", "22"}}) {
    // A refused connection and unusable input both return 1; only the reason separates them, 0 for
    // the first and -1 for the second.
    reason = 99;
    EXPECT_EQ(norvi_network_probe(host, port, &reason), 1) << host << ":" << port;
    EXPECT_EQ(reason, -1);
  }
}

TEST(NetworkProbe, StrictDottedQuad) {
  // The extra parentheses keep the commas of the array type and its values from being split into
  // macro arguments.
  EXPECT_EQ(norvi::net::parse_ipv4("10.0.0.5"), (std::array<std::uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_TRUE(norvi::net::parse_ipv4("0.0.0.0"));
  for (const char* bad : {"10.0.0", "10.0.0.5.1", "010.0.0.5", "10.0.0.256", "10..0.5", "10.0.0.5 ", " 10.0.0.5",
                          "0x0a.0.0.5", "1e1.0.0.5", "", "10.0.0.-1"}) {
    EXPECT_FALSE(norvi::net::parse_ipv4(bad)) << bad;
  }
}

TEST(PathLinks, LinksAnywhereMissingTailsPassed) {
  test_support::TempDir tmp;
  ASSERT_EQ(std::system(("mkdir -p '" + tmp / "a/b/c" + "'").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  test_support::write_file(tmp / "file", "x");
  EXPECT_TRUE(norvi::fs::check_path_has_no_links(tmp / "a/b/c").ok());
  EXPECT_TRUE(norvi::fs::check_path_has_no_links(tmp / "a/b/missing/deeper").ok());
  // The last component is a real folder; the link sits in the middle of the path and still counts.
  EXPECT_EQ(norvi::fs::check_path_has_no_links(tmp / "link/b/c").kind(), norvi::fs::FsError::kSymlink);
  EXPECT_EQ(norvi::fs::check_path_has_no_links(tmp / "link").kind(), norvi::fs::FsError::kSymlink);
  EXPECT_EQ(norvi::fs::check_path_has_no_links(tmp / "file/x").kind(), norvi::fs::FsError::kNotDirectory);
  EXPECT_EQ(norvi::fs::check_path_has_no_links("relative/x").kind(), norvi::fs::FsError::kInvalidPath);
  // A ".." is refused outright, even though this path would lead back to an existing folder.
  EXPECT_EQ(norvi::fs::check_path_has_no_links(tmp / "a/../a").kind(), norvi::fs::FsError::kInvalidPath);
}

TEST(FdIo, NonBlockingReadsTellEmptyFromEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  norvi::fs::UniqueFd r(p[0]), w(p[1]);
  // Without this the first read would wait forever, since the pipe is empty and its write end is
  // still open.
  ASSERT_TRUE(norvi::set_nonblocking(r.get()).ok());
  char buf[8];
  auto nothing = norvi::read_available(r.get(), buf, sizeof buf);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  ASSERT_EQ(::write(w.get(), "abc", 3), 3);
  auto some = norvi::read_available(r.get(), buf, sizeof buf);
  ASSERT_TRUE(some.ok() && some->has_value());
  EXPECT_EQ(**some, 3u);
  // This closes the only write end. The three bytes were already taken, so the next read reports
  // the end as a count of 0, whereas an empty but open pipe gave no count at all.
  w.reset();
  auto end = norvi::read_available(r.get(), buf, sizeof buf);
  ASSERT_TRUE(end.ok() && end->has_value());
  EXPECT_EQ(**end, 0u);
}

}  // namespace
