/*
 * Reads who a process is from its /proc folder and parses the text strictly. read_process_identity
 * takes an open folder descriptor, reads stat and then status through it, and lets each parser
 * fill its own part of one ProcessIdentity; read_process_identity_of opens the folder by pid for a
 * single reading. An unreadable file or a malformed field yields no identity instead of a
 * half-filled one.
 */
#include "process_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

namespace linux_supervision {
namespace {

constexpr std::size_t kFileLimit = 16384;

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// One small /proc file, read in full through the process folder.
bool read_small(int dir_fd, const char* name, std::string& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.resize(kFileLimit);
  std::size_t got = 0;
  bool ok = true;
  // A read may return fewer bytes than asked for, so reading goes on until it gives 0; an
  // interrupted call is repeated.
  for (;;) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file that fills the buffer may have more to come, so 16384 bytes already count as too
    // large and 16383 is the most accepted.
    if (got == out.size()) {
      ok = false;  // larger than any stat or status file
      break;
    }
  }
  ::close(fd);
  out.resize(got);
  return ok;
}

// Takes exactly four numbers split by tabs or spaces: a missing one fails in parse_number on empty
// text, and a fifth leaves i short of the end.
bool four_ids(std::string_view rest, std::array<std::uint32_t, 4>& out) {
  std::size_t i = 0;
  for (auto& value : out) {
    while (i < rest.size() && (rest[i] == '\t' || rest[i] == ' ')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != '\t' && rest[j] != ' ') ++j;
    if (!parse_number(rest.substr(i, j - i), value)) return false;
    i = j;
  }
  while (i < rest.size() && (rest[i] == '\t' || rest[i] == ' ')) ++i;
  return i == rest.size();
}

}  // namespace

bool parse_process_stat(std::string_view text, ProcessIdentity& out) {
  // "pid (comm) state ppid pgrp ... starttime ...": the name may hold spaces and parentheses, so the fields are
  // read after the last ')'.
  const auto open = text.find(" (");
  // In "42 (a) b) S 1 42" the last parenthesis is the one before S, so a name like "a) b" cannot
  // shift the fields.
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  if (!parse_number(text.substr(0, open), out.pid)) return false;
  std::vector<std::string_view> fields;
  std::size_t i = close + 1;
  while (i < text.size() && fields.size() < 20) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // Counting starts behind the name, so fields[0] is field 3 of stat, the state, and fields[19] is
  // field 22, the start time.
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  out.state = fields[0][0];
  return parse_number(fields[1], out.ppid) && parse_number(fields[2], out.pgrp) &&
         parse_number(fields[19], out.start_ticks);
}

// Each of the three lines must occur exactly once: a repeat fails at once, a missing one at the
// end. Lines with other keys are passed over.
bool parse_process_status(std::string_view text, ProcessIdentity& out) {
  bool uid = false, gid = false, tracer = false;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (line.size() < key.size() || line.substr(0, key.size()) != key) return std::nullopt;
      return line.substr(key.size());
    };
    if (auto v = value("Uid:")) {
      if (uid || !four_ids(*v, out.uid)) return false;
      uid = true;
    } else if (auto v = value("Gid:")) {
      if (gid || !four_ids(*v, out.gid)) return false;
      gid = true;
    } else if (auto v = value("TracerPid:")) {
      std::string_view t = *v;
      while (!t.empty() && (t.front() == '\t' || t.front() == ' ')) t.remove_prefix(1);
      if (tracer || !parse_number(t, out.tracer)) return false;
      tracer = true;
    }
  }
  return uid && gid && tracer;
}

norvi::fs::UniqueFd open_process(std::int32_t pid) {
  // Process ids start at 1, so zero and negative values are turned away before a path is built
  // from them.
  if (pid <= 0) return norvi::fs::UniqueFd();
  const std::string path = "/proc/" + std::to_string(pid);
  return norvi::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

std::optional<ProcessIdentity> read_process_identity(int process_dir_fd) {
  if (process_dir_fd < 0) return std::nullopt;
  std::string stat, status;
  ProcessIdentity id;
  if (!read_small(process_dir_fd, "stat", stat) || !parse_process_stat(stat, id)) return std::nullopt;
  if (!read_small(process_dir_fd, "status", status) || !parse_process_status(status, id)) return std::nullopt;
  return id;
}

std::optional<ProcessIdentity> read_process_identity_of(std::int32_t pid) {
  auto dir = open_process(pid);
  auto id = read_process_identity(dir.get());
  if (!id || id->pid != pid) return std::nullopt;
  return id;
}

}  // namespace linux_supervision
