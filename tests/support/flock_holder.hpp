// Holds an flock from outside the test process with flock(1), the way another program would, until released.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace test_support {

class FlockHolder {
 public:
  // Returns once flock(1) holds an exclusive lock on `path` (a file or a folder) for up to `seconds`.
  explicit FlockHolder(const std::string& path, int seconds = 3) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group: flock(1) and the command it runs end together
    const std::string command = "echo held; exec sleep " + std::to_string(seconds);
    // -o: only flock(1) itself holds the lock, so it is released the moment flock(1) is gone.
    const char* argv[] = {"/usr/bin/flock", "-x", "-o", path.c_str(), "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    char buffer[8] = {};
    ssize_t n = pid_ > 0 ? ::read(out[0], buffer, 5) : -1;
    ::close(out[0]);
    held_ = n == 5 && std::string(buffer, 5) == "held\n";
    EXPECT_TRUE(held_) << "flock(1) did not take " << path;
  }
  ~FlockHolder() { release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::killpg(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace test_support
