// Fixtures of the registry tests: fresh private folders, copies of the built catalogue, a lock holder in another
// process, and a maker of valid receipt journals.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brackenfold/src/registry.hpp"
#include "tests/support/temporary_folder.hpp"

namespace norvi_brackenfold::test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  ::unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh 0700 folder in the run's temporary folder (test_support::temporary_folder), removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string name = test_support::temporary_folder() + "/norvi-registry-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back the search and write bits that tests took away, so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the built catalogue, keeping each entry's mode.
inline void copy_tree(const std::string& from, const std::string& to) {
  namespace fsys = std::filesystem;
  fsys::create_directory(to);
  ::chmod(to.c_str(), mode_of(from));
  for (const auto& entry : fsys::directory_iterator(from)) {
    const std::string target = to + "/" + entry.path().filename().string();
    if (entry.is_directory()) {
      copy_tree(entry.path().string(), target);
    } else {
      fsys::copy_file(entry.path(), target);
      ::chmod(target.c_str(), mode_of(entry.path().string()));
    }
  }
}

inline std::string built_catalogue() { return NORVI_TEST_CATALOGUE_DIR; }

// Holds an exclusive flock on a file from a child process until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "L", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("lock holder did not start");
    ::close(ready[0]);
  }
  ~LockHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// Valid receipt lines for one module, chained from the first.
class JournalMaker {
 public:
  JournalMaker(std::string module_id, std::string version, std::string sha256)
      : id_(std::move(module_id)), version_(std::move(version)), sha_(std::move(sha256)) {}

  // Appends a receipt; `timestamp` may be any run of digits (its length pads a line).
  const std::string& add(const std::string& event, const std::string& state, const std::string& health,
                         std::vector<std::string> permissions, bool removed, std::uint64_t instance,
                         const std::string& timestamp = "1797000000000000000") {
    Receipt r = next(event, state, health, std::move(permissions), removed, instance, timestamp);
    lines_.push_back(line_of(r));
    bytes_ += lines_.back();
    receipts_.push_back(r);
    return lines_.back();
  }

  Receipt next(const std::string& event, const std::string& state, const std::string& health,
               std::vector<std::string> permissions, bool removed, std::uint64_t instance,
               const std::string& timestamp) const {
    Receipt r;
    r.schema = kReceiptSchema;
    r.sequence = receipts_.size() + 1;
    r.previous_sha256 = receipts_.empty() ? zero_digest() : receipts_.back().receipt_sha256;
    r.timestamp_ns = timestamp;
    r.module_id = id_;
    r.module_version = version_;
    r.module_sha256 = sha_;
    r.instance = instance;
    r.event = event;
    r.state = state;
    r.permissions = std::move(permissions);
    r.health = health;
    r.removed = removed;
    r.receipt_sha256 = *receipt_digest(r);
    return r;
  }

  static std::string line_of(const Receipt& r) { return *canonical_json(*receipt_value(r)) + "\n"; }

  // install, await, bind, ready: the module ends READY with health RUNNING.
  void install_to_ready(const std::vector<std::string>& permissions) {
    add("INSTALL", "VERIFIED", "VERIFIED", {}, false, 1);
    add("AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS", {}, false, 1);
    add("BIND", "BOUND", "BOUND", permissions, false, 1);
    add("TRANSITION", "READY", "RUNNING", permissions, false, 1);
  }

  // Grows the journal with HEALTH_HOLD receipts to exactly `size` bytes (after install_to_ready).
  void fill_to(std::size_t size) {
    const Receipt last = receipts_.back();
    auto hold = [&](const std::string& ts) {
      return next("HEALTH_HOLD", last.state, "HOLD", last.permissions, false, last.instance, ts);
    };
    for (;;) {
      const std::string line = line_of(hold("1"));
      const std::size_t left = size - bytes_.size();
      if (left >= 3 * line.size() + 64) {
        add("HEALTH_HOLD", last.state, "HOLD", last.permissions, false, last.instance, "1797000000000000000");
        continue;
      }
      // Two last lines share what is left; their timestamps pad them to the exact size.
      const std::size_t base = line.size() - 1;  // the line with a timestamp of no digits
      const std::size_t first = left / 2;
      add("HEALTH_HOLD", last.state, "HOLD", last.permissions, false, last.instance, std::string(first - base, '7'));
      const std::size_t rest = size - bytes_.size();
      const std::size_t base2 = line_of(hold("1")).size() - 1;
      add("HEALTH_HOLD", last.state, "HOLD", last.permissions, false, last.instance, std::string(rest - base2, '7'));
      return;
    }
  }

  const std::string& bytes() const { return bytes_; }
  const std::vector<Receipt>& receipts() const { return receipts_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string id_, version_, sha_;
  std::string bytes_;
  std::vector<std::string> lines_;
  std::vector<Receipt> receipts_;
};

// The head and identity files of a state root whose journal holds `receipts`.
inline void write_state_records(const std::string& state_root, const std::string& catalogue_sha256,
                                const std::vector<Receipt>& receipts) {
  Json head = head_value(Head{kHeadSchema, catalogue_sha256, receipts.size(),
                              receipts.empty() ? zero_digest() : receipts.back().receipt_sha256});
  write_file(state_root + "/receipt-head.json", *canonical_json(head), 0600);
  Json identity = {{"schema", "NORVI_BRACKENFOLD_STATE_V1"}, {"catalogue_sha256", catalogue_sha256}};
  write_file(state_root + "/registry.identity", *canonical_json(identity), 0600);
}

}  // namespace norvi_brackenfold::test
