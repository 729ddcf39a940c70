// The migration's ground, each measurement beside its floor from the same run:
//   - one owner guard (verify_saved_owner) on a 4 KiB device.json eight folders deep, beside a bare walk from "/"
//     plus open, read and SHA-256 of the same file (the guard walks twice by design: expect about 2x);
//   - copy_directory_files of 1,000 and 10,000 files of 4 KiB, beside a bare write + fsync + rename + folder
//     fsync loop over the same bytes (target: at most 1.3x, and flat per file from 1,000 to 10,000); each side
//     runs twice in the order ours, bare, bare, ours and the means are compared.
//
//   migration_ground_bench [base directory on a real disk, default /var/tmp] [guard rounds, default 2000]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "twin_local/twin_local_copy.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace {

using bench::median;
using bench::Clock;
using bench::seconds_since;

bool make_dirs(const std::string& path) {
  return std::system(("mkdir -p '" + path + "' && chmod 0700 '" + path + "'").c_str()) == 0;
}

bool write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok;
}

// What a guard does at the least: reach the folder link-free, open the file, read it and hash it.
bool bare_owner_read(const std::vector<std::string>& components, std::string& digest) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& c : components) {
    int next = ::openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
  }
  int fd = ::openat(dir, "device.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return false;
  std::string bytes;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  digest = norvi::crypto::sha256_hex(bytes);
  return true;
}

std::vector<std::string> components_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// The floor of one carried file: write, fsync, rename, folder fsync.
bool bare_copy(int dir_fd, const std::string& name, const std::string& bytes) {
  const std::string temp = ".bare-" + name;
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

std::string file_bytes(std::size_t i) {
  std::string bytes(4096, 'a' + static_cast<char>(i % 26));
  const std::string tag = std::to_string(i);
  bytes.replace(0, tag.size(), tag);
  return bytes;
}

// One timed copy_directory_files into a fresh destination.
bool time_ours(const std::string& source, const std::string& destination, std::size_t files, double& seconds) {
  std::vector<std::string> quarantine;
  const auto start = Clock::now();
  auto copied = twin_local::copy_directory_files(source, destination, {}, quarantine);
  seconds = seconds_since(start);
  if (!copied.ok() || *copied != files) {
    std::fprintf(stderr, "copy_directory_files: %s\n", copied.ok() ? "short count" : copied.status().code().c_str());
    return false;
  }
  return true;
}

// One timed bare loop into a fresh folder.
bool time_bare(const std::string& folder, std::size_t files, double& seconds) {
  if (!make_dirs(folder)) return false;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const auto start = Clock::now();
  bool ok = true;
  for (std::size_t i = 0; ok && i < files; ++i) ok = bare_copy(dir, "f" + std::to_string(i) + ".json", file_bytes(i));
  seconds = seconds_since(start);
  ::close(dir);
  return ok;
}

// Ours, bare, bare, ours: the disk is shared with other work, and the mirrored order cancels a steady drift.
bool copy_round(const std::string& root, std::size_t files, double& ours, double& bare) {
  const std::string tag = std::to_string(files);
  const std::string source = root + "/free-" + tag;
  const std::string lite = root + "/home/owner/.local/share/org.velko.norvi.lite/";
  if (!make_dirs(source)) return false;
  for (std::size_t i = 0; i < files; ++i) {
    if (!write_file(source + "/f" + std::to_string(i) + ".json", file_bytes(i))) return false;
  }
  ::sync();
  double o1 = 0, b1 = 0, b2 = 0, o2 = 0;
  if (!time_ours(source, lite + "carried-a-" + tag, files, o1) || !time_bare(lite + "bare-a-" + tag, files, b1) ||
      !time_bare(lite + "bare-b-" + tag, files, b2) || !time_ours(source, lite + "carried-b-" + tag, files, o2)) {
    return false;
  }
  ours = (o1 + o2) / 2;
  bare = (b1 + b2) / 2;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const std::string root = bench::temp_dir(base, "norvi-migration-bench");
  if (root.empty()) return 1;
  int status = 0;

  // Owner guard.
  const std::string deep = root + "/d1/d2/d3/d4/d5/d6/d7/org.velko.norvi.free";
  std::string device = "{\"device_id\":\"dev-0123456789abcdef\",\"pad\":\"";
  device += std::string(4096 - device.size() - 2, 'p') + "\"}";
  if (!make_dirs(deep) || !write_file(deep + "/device.json", device)) {
    std::fprintf(stderr, "cannot prepare %s\n", deep.c_str());
    return 1;
  }
  auto owner = twin_local::capture_saved_owner(deep);
  if (!owner.ok() || !owner->has_value()) {
    std::fprintf(stderr, "capture_saved_owner: %s\n", owner.ok() ? "no owner" : owner.status().code().c_str());
    return 1;
  }
  const auto components = components_of(deep);
  std::vector<double> guard, floor;
  std::string digest;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    norvi::Status s = twin_local::verify_saved_owner(**owner);
    guard.push_back(seconds_since(start) * 1e6);
    start = Clock::now();
    bool ok = bare_owner_read(components, digest);
    floor.push_back(seconds_since(start) * 1e6);
    if (!s.ok() || !ok) {
      std::fprintf(stderr, "guard round failed: %s\n", s.ok() ? "bare read" : s.code().c_str());
      return 1;
    }
  }
  const double g = median(guard), f = median(floor);
  std::printf("owner guard, 4 KiB device.json 8 folders deep: %.1f us   floor (walk + open + read + SHA-256): "
              "%.1f us   ratio %.2fx (two walks by design)\n",
              g, f, g / f);

  // Copying.
  double per_file_1k = 0;
  for (std::size_t files : {std::size_t{1000}, std::size_t{10000}}) {
    double ours = 0, bare = 0;
    if (!copy_round(root, files, ours, bare)) {
      std::fprintf(stderr, "copy round of %zu files failed\n", files);
      status = 1;
      break;
    }
    const double per_file = ours / static_cast<double>(files) * 1e6;
    const double ratio = ours / bare;
    if (files == 1000) per_file_1k = per_file;
    std::printf("copy_directory_files, %5zu files of 4 KiB: %.3f s (%.1f us/file)   floor (write + fsync + rename "
                "+ folder fsync): %.3f s (%.1f us/file)   ratio %.2fx (target <= 1.30x)%s\n",
                files, ours, per_file, bare, bare / static_cast<double>(files) * 1e6, ratio,
                files == 10000 ? ("   per file vs 1,000: " + std::to_string(per_file / per_file_1k).substr(0, 4) + "x")
                                     .c_str()
                               : "");
    if (ratio > 1.3) status = 2;
  }

  std::system(("rm -rf '" + root + "'").c_str());
  return status;
}
