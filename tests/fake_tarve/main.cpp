// fake_tarve --listen 127.0.0.1:PORT --seed-file F [--script DIR] [--log F] [--tarve-id ID] [--close-on-decision]
//
// Serves the fake hub until SIGTERM or SIGINT. Prints "READY <port>" and a newline once it listens (port 0
// picks a free port).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fake_tarve/fake_tarve.hpp"

namespace {

// Returns 2 so that main can end with it directly; a bad command line or seed gives 2, a failed
// bind or an exception gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: fake_tarve --listen 127.0.0.1:PORT --seed-file F [--script DIR] [--log F] [--tarve-id ID]"
               " [--close-on-decision]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string seed_file;
  fake_tarve::Options options;
  bool close_on_decision = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--close-on-decision") {
      close_on_decision = true;
      continue;
    }
    // Every option but the flag above takes a value, so a last word without one ends here, even an
    // unknown one.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--seed-file") {
      seed_file = value;
    } else if (arg == "--script") {
      options.script_dir = value;
    } else if (arg == "--log") {
      options.log_path = value;
    } else if (arg == "--tarve-id") {
      options.tarve_id = value;
    } else {
      return usage();
    }
  }
  const auto colon = listen.rfind(':');
  if (listen.empty() || seed_file.empty() || colon == std::string::npos) return usage();
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);

  std::ifstream in(seed_file);
  std::string seed;
  in >> seed;
  // The read skips whitespace, so a trailing newline does not count; a file that cannot be opened
  // leaves the seed empty and fails here too.
  if (seed.size() != 64) {
    std::fprintf(stderr, "fake_tarve: the seed file must hold 64 hex digits\n");
    return 2;
  }
  options.seed_hex = seed;

  // Must come before the hub starts its threads: a thread with these signals unblocked could take
  // one, and its default action would end the process before sigwait returns.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server threads inherit the mask

  try {
    fake_tarve::FakeTarve hub(options);
    hub.set_close_on_decision(close_on_decision);
    const int bound = hub.start(host, port);
    if (bound < 0) {
      std::fprintf(stderr, "fake_tarve: cannot listen on %s\n", listen.c_str());
      return 1;
    }
    std::printf("READY %d\n", bound);
    // Stdout to a pipe is buffered, and main blocks next, so without the flush a waiting parent
    // would not see the port.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    hub.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_tarve: %s\n", e.what());
    return 1;
  }
  return 0;
}
