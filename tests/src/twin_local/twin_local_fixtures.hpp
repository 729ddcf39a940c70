// Fixtures of the migration ground's tests: fresh 0700 channel roots with a "device.json", a second process that
// holds a flock (flock(1)), FIFOs and files of another user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/status.hpp"
#include "tests/support/fs_fixtures.hpp"
#include "twin_local/channel_ids.hpp"

namespace twin_test {

using test_support::TempDir;

// An outcome's code, "ok" for success.
inline std::string code_of(const norvi::Status& s) { return s.ok() ? "ok" : s.code(); }
template <typename T>
std::string code_of(const norvi::Result<T>& r) {
  return r.ok() ? "ok" : r.status().code();
}

inline std::string device_json(const std::string& id) { return "{\"device_id\":\"" + id + "\"}"; }

// <temp>/<app id> as a fresh 0700 folder holding a 0600 device.json for `id` (none when `id` is empty).
inline std::string make_channel_root(const TempDir& t, const char* app_id, const std::string& id) {
  const std::string root = t / app_id;
  ::mkdir(root.c_str(), 0700);
  ::chmod(root.c_str(), 0700);
  if (!id.empty()) test_support::write_file(root + "/device.json", device_json(id));
  return root;
}
inline std::string lite_root(const TempDir& t, const std::string& id = "dev-lite") {
  return make_channel_root(t, velko_norvi::channel_ids::kLiteAppId, id);
}

inline void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Hands a path to "nobody" (uid 65534); only root may. Returns false (and the test should skip) otherwise.
inline bool give_to_other_user(const std::string& path) {
  return ::geteuid() == 0 && ::lchown(path.c_str(), 65534, 65534) == 0;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// A second process holding an exclusive flock on a file through flock(1) until destroyed.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      // -o: the lock descriptor is not handed to the command, so ending flock(1) ends the lock.
      ::execlp("flock", "flock", "-o", "-x", path.c_str(), "-c", "echo held; exec sleep 30",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[8] = {};
    held_ = ::read(fds[0], buffer, sizeof buffer) > 0;
    ::close(fds[0]);
  }
  ~FlockHolder() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace twin_test
