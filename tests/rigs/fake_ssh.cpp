// A stand-in for /usr/bin/ssh, bind-mounted over it in a private mount namespace (the transport rig's fake ssh
// tests). It inherits the application's environment: FAKE_SSH_RECORD names a folder where it writes "argv" (its
// arguments after argv[0], one a line), "fds" (its open descriptors, one a line) and "stdin" (every byte it reads,
// appended as it arrives); FAKE_SSH_MODE picks how it answers the readiness line:
//   split     (default) the line back in two writes, 20 bytes then 29, then waits for the end of stdin
//   extra     the line and one more byte in one write
//   wrong     one wrong first byte, then waits
//   exit255   exits with 255 at once, reading nothing
//   silent    never echoes; waits for the end of stdin
//   stubborn  echoes, then ignores the end of stdin (runs until killed)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string record_dir;

void write_record(const char* name, const std::string& bytes, bool append) {
  if (record_dir.empty()) return;
  const std::string path = record_dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

void say(const std::string& bytes) { (void)!::write(1, bytes.data(), bytes.size()); }

// Reads stdin to its end (recording it), or until the line is complete when `line_only`.
std::string read_stdin(bool line_only) {
  std::string all;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, line_only ? 1 : sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    write_record("stdin", std::string(buf, static_cast<std::size_t>(n)), true);
    if (line_only && all.back() == '\n') break;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const char* rec = std::getenv("FAKE_SSH_RECORD");
  record_dir = rec ? rec : "";
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      fds += std::string(e->d_name) + "\n";
    }
    ::closedir(d);
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  write_record("argv", args, false);
  write_record("fds", fds, false);
  write_record("stdin", "", false);
  const char* m = std::getenv("FAKE_SSH_MODE");
  const std::string mode = m ? m : "split";
  if (mode == "exit255") return 255;
  const std::string line = read_stdin(true);
  if (mode == "split") {
    say(line.substr(0, 20));
    ::usleep(100000);
    say(line.substr(20));
  } else if (mode == "extra") {
    say(line + "x");
  } else if (mode == "wrong") {
    say("X");
  } else if (mode == "stubborn") {
    say(line);
    read_stdin(false);
    for (;;) ::pause();
  }
  read_stdin(false);
  return 0;
}
