// A network namespace of a test program's own, so that the local hub port 127.0.0.1:7433 is its own: no other run's
// and no program's of the machine (the owner's Tarve, say). Call own_network_namespace() first thing in main().
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// How a move into namespaces of one's own ended.
enum class Moved { kYes, kNo, kHalfway };

// As an ordinary user: a user namespace that maps only this user and group (the program stays who it is to every
// file, permission and peer) and a network namespace of its own, its loopback up.
inline Moved unshare_as_this_user() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return Moved::kNo;
  const auto put = [](const char* file, const std::string& text) {
    std::ofstream f(file);
    f << text;
    f.close();
    return !f.fail();
  };
  if (!put("/proc/self/setgroups", "deny") ||
      !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return Moved::kHalfway;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return up ? Moved::kYes : Moved::kHalfway;
}

// Moves the test program into a network namespace of its own with its loopback up, so that the local hub port
// 127.0.0.1:7433 is its own, no other run's and no program's of the machine (the owner's Tarve, say); the display
// is still reached through its socket file. Answers false when a move was begun but not finished.
//
// As an ordinary user the move is a user namespace that maps only this user, which a process of several threads
// cannot enter (libraries start threads before main): a child, one thread, moves and runs this program again there,
// and this process waits for it and ends as it ends. Where no such namespace can be had the program stays, and a
// case whose hub then finds the port held skips (hub_port_held).
inline bool own_network_namespace() {
  if (::geteuid() == 0) return !(::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") != 0);
  const char* moved = std::getenv("NORVI_OWN_NETNS");
  if (moved && std::string(moved) == "1") return true;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  int told[2];
  if (args.empty() || ::pipe2(told, O_CLOEXEC) != 0) return true;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(told[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare_as_this_user() != Moved::kYes) ::_exit(1);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::setenv("NORVI_OWN_NETNS", "1", 1);
    if (::write(told[1], "M", 1) != 1) ::_exit(1);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(told[1]);
  char mark = 0;
  const bool went = child > 0 && ::read(told[0], &mark, 1) == 1 && mark == 'M';
  ::close(told[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!went) return true;
  if (WIFSIGNALED(status)) ::raise(WTERMSIG(status));
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Whether another program holds the local hub port, where a test's fake hub could not start on it.
inline bool hub_port_held() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7433);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const bool held = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(s);
  return held;
}

constexpr const char kHubPortHeld[] =
    "another program holds the local hub port 127.0.0.1:7433 and this run could not have a network namespace of its "
    "own";

}  // namespace test_support
