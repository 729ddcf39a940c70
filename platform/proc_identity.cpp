/*
 * Turns a pid into one checked record by reading two text files of its /proc directory and parsing
 * them strictly. `read_proc_identity` opens the directory and passes the descriptor to
 * `read_proc_identity_at`, which reads both files before it parses either. The start tick found in
 * `stat` is then added to the boot time to give a wall-clock start. The boot time and tick rate
 * are the only state kept between calls. A failure at any step returns its status, and the partly
 * filled record is dropped.
 */
#include "platform/proc_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"

namespace norvi {
namespace {

// Compared after each append, so exactly 65536 bytes still pass, and the text can exceed the cap
// by at most one 4096-byte buffer before it is refused.
constexpr std::size_t kProcFileCap = 64 * 1024;

// ENOENT comes from opening a pid that has no directory; ESRCH comes from using a directory or
// file still held after its process ended. Both mean the same to a caller; other errors, such as
// EACCES, say nothing about whether the process exists.
Status gone_or_read(int e) {
  if (e == ENOENT || e == ESRCH) return Status::Error("PROC_GONE", "the process does not exist");
  return Status::Error("PROC_READ", "a /proc file could not be read");
}

// One /proc file read whole through the process directory. /proc files report no size, so read to the end.
Result<std::string> read_proc_file(int dir_fd, const char* name) {
  fs::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return gone_or_read(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return gone_or_read(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kProcFileCap) return Status::Error("PROC_MALFORMED", "a /proc file is too large");
  }
  return text;
}

// The whole of `s` must be the number: "12x" stops early and fails the pointer check, and a value
// too large for T fails through `ec`. Leading spaces or "+" are refused too. `out` may already be
// written when this returns false, as with "12x".
template <typename T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The words are views into `s`, so the text behind it must outlive them. Runs of separators yield
// no empty words, and a blank line yields an empty vector.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// "btime <seconds>" of /proc/stat: the boot instant on the wall clock. It moves when the wall clock is stepped,
// so it is read once and kept: every start time of this process's lifetime is computed against the same value.
Result<std::uint64_t> boot_time_seconds() {
  static std::mutex mu;
  static std::optional<std::uint64_t> cached;
  // Held across the read, so threads racing on the first call all get the one value. A failure is
  // not cached, and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  if (cached) return *cached;
  fs::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return Status::Error("PROC_READ", "/proc could not be opened");
  auto text = read_proc_file(proc.get(), "stat");
  // The reader's own status is replaced, because its PROC_GONE would tell the caller that the
  // process asked about had ended.
  if (!text.ok()) return Status::Error("PROC_READ", "/proc/stat could not be read");
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto words = split_spaces(line);
    std::uint64_t seconds = 0;
    if (words.size() == 2 && words[0] == "btime" && parse_decimal(words[1], seconds)) {
      cached = seconds;
      return seconds;
    }
  }
  return Status::Error("PROC_MALFORMED", "/proc/stat has no boot time");
}

Result<std::uint64_t> ticks_to_epoch_us(std::uint64_t ticks) {
  auto btime = boot_time_seconds();
  if (!btime.ok()) return btime.status();
  static const long hz = ::sysconf(_SC_CLK_TCK);
  // Must come before the cast: sysconf returns -1 on failure, which would become a huge divisor,
  // and 0 would divide by zero.
  if (hz <= 0) return Status::Error("PROC_READ", "the clock tick rate is unknown");
  const std::uint64_t per_second = static_cast<std::uint64_t>(hz);
  // Split so the product cannot overflow for any tick count the kernel can report.
  const std::uint64_t us = (ticks / per_second) * 1'000'000 + (ticks % per_second) * 1'000'000 / per_second;
  // With 100 ticks a second, 12345 ticks give 123 * 1000000 + 45 * 1000000 / 100 = 123450000 us
  // after boot.
  return *btime * 1'000'000 + us;
}

Status malformed(const char* what) { return Status::Error("PROC_MALFORMED", what); }

Status parse_stat(std::string_view text, pid_t pid, ProcIdentity& out) {
  // For "42 (a) b) S 1 ..." the pid is the text before the first " (", and the fields start after
  // the last ")", so the first one is "S".
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return malformed("stat has no command name");
  }
  pid_t named = 0;
  if (!parse_decimal(text.substr(0, open), named) || named != pid) return malformed("stat names another process");
  // Fields from 3 on, counted as the kernel documents them: 3 state, 4 ppid, 5 pgrp, 22 starttime.
  const auto fields = split_spaces(text.substr(close + 1));
  // Field n sits at index n - 3, so starttime, field 22, is index 19 and at least 20 fields are
  // needed.
  if (fields.size() < 20 || fields[0].size() != 1) return malformed("stat is too short");
  out.pid = pid;
  out.state = fields[0][0];
  if (!parse_decimal(fields[1], out.ppid) || !parse_decimal(fields[2], out.pgrp) ||
      !parse_decimal(fields[19], out.start_ticks)) {
    return malformed("stat has a bad number");
  }
  return Status::Ok();
}

// "Uid:" and "Gid:" carry four ids (real, effective, saved, filesystem); "TracerPid:" one pid.
Status parse_status(std::string_view text, ProcIdentity& out) {
  // These tell an absent line from a real zero: 0 is a valid id for root and a valid tracer, and
  // also the record's default.
  bool uid = false, gid = false, tracer = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto words = split_spaces(line);
    if (words.empty()) continue;
    if (words[0] == "Uid:" || words[0] == "Gid:") {
      unsigned ids[4];
      // The label and its four ids make five words.
      if (words.size() != 5) return malformed("status has a bad id line");
      for (int i = 0; i < 4; ++i) {
        if (!parse_decimal(words[i + 1], ids[i])) return malformed("status has a bad id");
      }
      if (words[0] == "Uid:") {
        out.uid_real = ids[0], out.uid_effective = ids[1], out.uid_saved = ids[2], out.uid_fs = ids[3];
        uid = true;
      } else {
        out.gid_real = ids[0], out.gid_effective = ids[1], out.gid_saved = ids[2], out.gid_fs = ids[3];
        gid = true;
      }
    } else if (words[0] == "TracerPid:") {
      if (words.size() != 2 || !parse_decimal(words[1], out.tracer_pid)) return malformed("status has a bad tracer");
      tracer = true;
    }
  }
  if (!uid || !gid || !tracer) return malformed("status lacks ids or tracer");
  return Status::Ok();
}

}  // namespace

Result<fs::UniqueFd> open_proc_dir(pid_t pid) {
  // Zero and negative numbers name no single process, so they are answered without touching /proc.
  if (pid <= 0) return Status::Error("PROC_GONE", "the process does not exist");
  const std::string path = "/proc/" + std::to_string(pid);
  fs::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return gone_or_read(errno);
  return dir;
}

Result<ProcIdentity> read_proc_identity_at(int proc_dir_fd, pid_t pid) {
  auto stat = read_proc_file(proc_dir_fd, "stat");
  if (!stat.ok()) return stat.status();
  auto status = read_proc_file(proc_dir_fd, "status");
  if (!status.ok()) return status.status();
  ProcIdentity id;
  if (Status s = parse_stat(*stat, pid, id); !s.ok()) return s;
  if (Status s = parse_status(*status, id); !s.ok()) return s;
  // Needs `start_ticks`, so it has to follow `parse_stat`.
  auto us = ticks_to_epoch_us(id.start_ticks);
  if (!us.ok()) return us.status();
  id.start_us = *us;
  return id;
}

Result<ProcIdentity> read_proc_identity(pid_t pid) {
  auto dir = open_proc_dir(pid);
  if (!dir.ok()) return dir.status();
  return read_proc_identity_at(dir->get(), pid);
}

}  // namespace norvi
