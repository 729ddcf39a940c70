// The local profile: a refresh of a source at the walk's limits (4,096 entries, 256 files, 16 MiB) beside a bare
// walk that lists the same folders and opens, reads and SHA-256s the same files, in the same run (target: at most
// 2x); and the profile validator over 2,000 facts beside 200 facts (target: at most 12x, that is linear: every
// provenance is matched through an index, never against every observation).
//
//   local_profile_bench [base directory, default /var/tmp] [rounds, default 9]
//
// The floor is taken by the refresh's walk of the tree: every entry opened without following a link and checked
// again after use, every file read, checked as UTF-8 and hashed, the importers and the facts. The whole refresh
// request, which also reads, checks and rewrites the stored profile (about 800 KiB of JSON for 1,792 facts), is
// printed beside it.
#include <dirent.h>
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
#include "setup/local_profile.hpp"
#include "tests/support/profile_tree.hpp"

namespace {

using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
using norvi::Json;

// Lists a folder, opens and reads every Markdown file under it and hashes it; gives the bytes hashed.
std::size_t bare_walk(int dir_fd) {
  std::size_t total = 0;
  int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(listing);
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    ::fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      total += bare_walk(fd);
    } else if (n.size() > 3 && n.compare(n.size() - 3, 3, ".md") == 0) {
      std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      total += norvi::crypto::sha256_hex(bytes).size() ? got : 0;
    }
    ::close(fd);
  }
  return total;
}

// A profile of `facts` facts over `facts / 8` observed files of one source.
Json profile_of(std::size_t facts) {
  Json p = local_profile::new_profile();
  p["permission"] = "ALLOW";
  const std::string sid(64, 'a');
  local_profile::ProfileCollector c = local_profile::new_collector(
      [] { return Clock::time_point{}; }, [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1760000000)}; });
  Json observations = Json::array();
  const std::size_t files = std::max<std::size_t>(1, facts / 8);
  for (std::size_t f = 0; f < files; ++f) {
    const std::string sha = norvi::crypto::sha256_hex("file " + std::to_string(f));
    const std::string ref = "notes/file-" + std::to_string(f) + ".md";
    observations.push_back(Json{{"observed_at", c.observed_at}, {"parser", "labeled-text-v1"}, {"record_ref", ref}, {"sha256", sha}});
    for (std::size_t k = 0; k < 8 && c.records_read < facts; ++k) {
      const std::string at = ref + "#line/" + std::to_string(k + 1);
      const std::string n = std::to_string(f) + "-" + std::to_string(k);
      switch (k % 4) {
        case 0: local_profile::add_fact(c, "interests", "Chess club " + n, sid, sha, at, "labeled-text-v1"); break;
        case 1: local_profile::add_fact(c, "family", Json{{"name", "Ana " + n}, {"relation", "sister"}}, sid, sha, at, "labeled-text-v1"); break;
        case 2: local_profile::add_fact(c, "events", Json{{"title", "Concert " + n}, {"start", "2025-05-02"}}, sid, sha, at, "labeled-text-v1"); break;
        case 3: local_profile::add_fact(c, "projects", Json{{"title", "Shed " + n}, {"next_step", "timber"}}, sid, sha, at, "labeled-text-v1"); break;
      }
    }
  }
  p["sources"] = Json::array({Json{{"id", sid}, {"path", "/home/o/notes"}, {"label", "notes"}, {"kind", "directory"},
                                   {"enabled", true}, {"binding", {{"dev", 1}, {"ino", 2}, {"uid", 1000}}},
                                   {"observations", observations}}});
  p["profile"] = c.facts();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (!norvi::crypto::init()) return 2;
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 9;
  const std::string root = bench::temp_dir(base, "norvi-profile-bench");
  if (root.empty()) return 1;
  const std::string data = root + "/data";
  const std::string tree = root + "/tree";
  ::mkdir(data.c_str(), 0700);
  ::mkdir(tree.c_str(), 0700);
  if (!test_support::make_profile_tree(tree)) {
    std::fprintf(stderr, "could not write the tree\n");
    return 1;
  }
  const std::string device = "dev-0123456789abcdef";
  auto ask = [&](Json request) {
    auto got = local_profile::handle_op(data, device, request);
    if (!got.ok()) {
      std::fprintf(stderr, "%s: %s\n", request.dump().c_str(), got.status().code().c_str());
      std::exit(1);
    }
    return (*got)["data"];
  };
  std::uint64_t g = 0;
  g = ask(Json{{"op", "allow"}, {"expected_generation", g}, {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}})["generation"];
  g = ask(Json{{"op", "select_source"}, {"expected_generation", g}, {"path", tree}})["generation"];

  // Each round runs the three one after another, so the machine's load weighs on all three alike; the ratios are
  // taken per round and their median reported.
  std::vector<double> refresh, bare, walk, walk_ratio, refresh_ratio;
  Json last;
  Json source = local_profile::read_source(tree).value();
  for (int i = 0; i < rounds; ++i) {
    int dir = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto t0 = Clock::now();
    const std::size_t hashed = bare_walk(dir);
    bare.push_back(ms_since(t0));
    ::close(dir);
    if (hashed != 16777216) {
      std::fprintf(stderr, "the bare walk hashed %zu bytes\n", hashed);
      return 1;
    }
    {
      auto c = local_profile::new_collector([] { return Clock::now(); }, [] { return std::chrono::system_clock::now(); });
      source["observations"] = Json::array();
      auto t = Clock::now();
      if (!local_profile::refresh_source(source, c).ok()) return 1;
      Json facts = c.take_facts();
      walk.push_back(ms_since(t));
    }
    auto t1 = Clock::now();
    Json d = ask(Json{{"op", "refresh"}, {"expected_generation", g}});
    refresh.push_back(ms_since(t1));
    g = d["generation"];
    last = d["last_refresh"];
    walk_ratio.push_back(walk.back() / bare.back());
    refresh_ratio.push_back(refresh.back() / bare.back());
  }
  std::printf("tree: %s files, %s bytes, %s facts, %s passed over, limits %s\n", last["files_read"].dump().c_str(),
              last["bytes_read"].dump().c_str(), last["records_read"].dump().c_str(), last["skipped"].dump().c_str(),
              last["limits"].dump().c_str());
  const double wr = median(walk_ratio);
  std::printf("refresh walk of the tree at the limits (custody, reading, SHA-256, importers, facts): %.1f ms; bare walk, "
              "read and SHA-256: %.1f ms; ratio %.2fx (floor 2x) %s\n",
              median(walk), median(bare), wr, wr <= 2.0 ? "OK" : "OVER");
  std::printf("the whole refresh request (adds the store's read, checks and write of a %zu-fact profile): %.1f ms; "
              "ratio %.2fx to the bare walk\n",
              static_cast<std::size_t>(last["records_read"].get<std::uint64_t>()), median(refresh), median(refresh_ratio));

  std::vector<double> small, large;
  const Json p200 = profile_of(200), p2000 = profile_of(2000);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!local_profile::decode_profile(p200).ok()) return 1;
    small.push_back(ms_since(t0));
    auto t1 = Clock::now();
    if (!local_profile::decode_profile(p2000).ok()) return 1;
    large.push_back(ms_since(t1));
  }
  const double s = median(small), l = median(large);
  std::printf("decode_profile: 200 facts %.2f ms, 2,000 facts %.2f ms; ratio %.2fx (floor 12x) %s\n", s, l, l / s,
              l / s <= 12.0 ? "OK" : "OVER");
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
