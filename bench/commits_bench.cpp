// The commit page over ten repositories beside its floor from the same run: norvi_recent_commits's body
// (repository list, ten git runs through the child-process layer, parsing, sorting) against the same ten
// `git log` runs started bare (posix_spawn, read the pipe to its end, waitpid). Target: at most 1.3x.
// The sides alternate round by round (ours, bare, bare, ours) and the medians are compared.
//
//   commits_bench [base directory, default /var/tmp] [rounds per side, default 20]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "workspace/commits.hpp"

extern char** environ;

namespace {

using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

// One bare `git log` with the body's arguments: spawn, read to the end, reap.
bool bare_git_log(const std::string& repo) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"git", "-C", repo.c_str(), "--no-optional-locks", "-c", "core.fsmonitor=false", "-c",
                        "core.hooksPath=/dev/null", "log", "-n", "4", "--no-color", "--no-show-signature",
                        "--format=%H%x1f%at%x1f%an%x1f%s", nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return false;
  }
  char buffer[65536];
  while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string home = bench::temp_dir(base, "norvi-commits-bench");
  if (home.empty()) return 1;
  // Ten repositories of twenty commits each, with fixed dates.
  const std::string script =
      "set -e; export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Ada "
      "GIT_AUTHOR_EMAIL=a@x.invalid GIT_COMMITTER_NAME=Ada GIT_COMMITTER_EMAIL=a@x.invalid; cd '" + home + "'; "
      "for r in 0 1 2 3 4 5 6 7 8 9; do git init -q -b main norvi-bench-$r; for c in $(seq 1 20); do "
      "GIT_AUTHOR_DATE=\"@$((1700000000 + r * 100 + c)) +0000\" GIT_COMMITTER_DATE=\"@$((1700000000 + r * 100 + c)) +0000\" "
      "git -C norvi-bench-$r commit -q --allow-empty -m \"commit $c of repository $r\"; done; done";
  if (std::system(script.c_str()) != 0) {
    std::fprintf(stderr, "fixture repositories could not be made\n");
    return 1;
  }
  const auto repos = commits::repositories(home);
  if (repos.size() != 10) {
    std::fprintf(stderr, "expected ten repositories, found %zu\n", repos.size());
    return 1;
  }
  auto ours = [&](std::vector<double>& out) {
    const auto start = Clock::now();
    auto reply = commits::recent_commits(home);
    out.push_back(ms_since(start));
    if (!reply.ok() || (*reply)["failed"] != 0 || (*reply)["commits"].size() != 12) std::abort();
  };
  auto bare = [&](std::vector<double>& out) {
    const auto start = Clock::now();
    for (const auto& r : repos) {
      if (!bare_git_log(r)) std::abort();
    }
    out.push_back(ms_since(start));
  };
  // Interleaved round by round (ours, bare, bare, ours), so a change of load on the machine meets both sides.
  std::vector<double> ours_ms, bare_ms;
  for (int i = 0; i < rounds; ++i) {
    ours(ours_ms);
    bare(bare_ms);
    bare(bare_ms);
    ours(ours_ms);
  }
  const double o = median(ours_ms), b = median(bare_ms);
  std::printf("norvi_recent_commits over 10 repositories: %.2f ms (median of %d)\n", o, 2 * rounds);
  std::printf("10 bare git log runs (floor):             %.2f ms (median of %d)\n", b, 2 * rounds);
  std::printf("ratio %.2fx (target <= 1.30x) %s\n", o / b, o / b <= 1.3 ? "OK" : "ABOVE TARGET");
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}
