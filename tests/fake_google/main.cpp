// fake_google --pki DIR [--port N]
//
// Serves the fake Google until SIGTERM or SIGINT. Makes the per-run CA and leaf in DIR when they are not there yet,
// then prints "READY <port> <ca file>" and a newline once it listens (port 0 or none picks a free port). Tests
// steer it through its control endpoints (/__test/...).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "tests/fake_google/fake_google.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string pki_dir;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--pki") pki_dir = argv[i + 1];
    else if (arg == "--port") port = std::atoi(argv[i + 1]);
    else return 2;
  }
  if (pki_dir.empty()) {
    std::fprintf(stderr, "usage: fake_google --pki DIR [--port N]\n");
    return 2;
  }
  auto pki = fake_google::make_pki(pki_dir);
  if (!pki) {
    std::fprintf(stderr, "fake_google: the test CA could not be made\n");
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  fake_google::FakeGoogle peer(*pki);
  const int bound = peer.start(port);
  if (bound < 0) {
    std::fprintf(stderr, "fake_google: cannot listen\n");
    return 1;
  }
  std::printf("READY %d %s\n", bound, pki->ca_file.c_str());
  std::fflush(stdout);
  while (!g_stop) pause();
  peer.stop();
  return 0;
}
