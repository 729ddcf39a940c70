// What the benchmarks share: the median of a run's timings, milliseconds since a start, a fresh folder for a run,
// private files and folders, and the bare floor many of them measure beside the real work (write + fsync + rename
// + folder fsync of the same bytes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// In a forked child: runs `args` with `home` as its home and XDG folders; never returns.
[[noreturn]] inline void exec_in_home(const std::vector<std::string>& args, const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A fresh folder `base`/`name`-XXXXXX for one run; "" (with the reason on standard error) when it cannot be made.
inline std::string temp_dir(const std::string& base, const std::string& name) {
  std::string templ = base + "/" + name + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return "";
  }
  return templ;
}

// `text` as the file `path`, readable by its owner only (a registration or key a run sets up).
inline bool write_private(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok && ::chmod(path.c_str(), 0600) == 0;
}

// A new folder readable by its owner only.
inline bool make_private(const std::string& path) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0700) == 0;
}

// The whole file, or "" when it cannot be opened.
inline std::string read_all(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

// The device record "device.json" of a data root, naming `id`.
inline bool write_device(const std::string& root, const std::string& id) {
  return write_private(root + "/device.json", "{\"device_id\":\"" + id + "\"}");
}

// The floor: `bytes` written to `name`.tmp in the folder, fsynced, renamed over `name`, and the folder fsynced.
// `file_syncs` 2 writes as the mail stores do, which sync their temporary file twice.
inline bool bare_publish(int dir_fd, const std::string& name, const std::string& bytes, int file_syncs = 1) {
  const std::string temp = name + ".tmp";
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    done += ok ? static_cast<std::size_t>(n) : 0;
  }
  for (int i = 0; ok && i < file_syncs; ++i) ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

}  // namespace bench
