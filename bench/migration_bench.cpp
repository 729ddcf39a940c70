// The one-time move from a free installation, measured beside its floors in one run:
//   1. the realistic migration (1,124 mail items, 200 records, the three stores) as one start of the test door,
//      beside one bare durable copy of the same free tree (read + write + fsync + rename per file, folder fsync);
//      target at most 6x. Beside both: the durable steps the mail move's stores ask for, done bare over the same
//      bytes (per mail item: the spool file and the stage file each written with two file syncs, a rename and a
//      folder sync; the ledger rewritten the same way before and after the publication, at its size at that point;
//      the publication's link, folder sync, unlink and folder sync). That is 14 syncs per mail item against the
//      copy's 2 per file, so it shows the least the move can cost while it keeps every sync;
//   2. a start of the door after a completed migration of 10 and of 1,124 mail items, beside the door's start on
//      a fresh home plus sha256sum over "recovered-mail-v1"; target at most 1.5x that sum.
//
//     migration_bench DOOR FREE_INSTALLATION [BASE]     (BASE: where the homes are made, default /var/tmp)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"

namespace {

std::string door, fixture;

int sh(const std::string& command) { return std::system(command.c_str()); }

// A home with its data home (0755) and, unless `free_args` is empty, a free installation.
std::string make_home(const std::string& base, const std::string& free_args) {
  const std::string home = bench::temp_dir(base, "norvi-migration-bench");
  if (home.empty()) std::exit(1);
  sh("mkdir -p '" + home + "/.local/share' && chmod 755 '" + home + "/.local' '" + home + "/.local/share'");
  if (!free_args.empty() && sh("'" + fixture + "' '" + home + "/.local/share' " + free_args + " >/dev/null") != 0) {
    std::fprintf(stderr, "free_installation failed\n");
    std::exit(1);
  }
  return home;
}

double start_ms(const std::string& home) {
  const auto t = bench::Clock::now();
  const int rc = sh("env -i PATH=/usr/bin:/bin HOME='" + home + "' LANG=C.UTF-8 '" + door +
                    "' </dev/null >/dev/null 2>&1");
  const double ms = bench::ms_since(t);
  if (rc != 0) {
    std::fprintf(stderr, "the door failed to start\n");
    std::exit(1);
  }
  return ms;
}

// Every regular file below `from` copied durably into the same place below `to`.
void bare_copy(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0700);
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) return;
  const int out_dir = ::open(to.c_str(), O_RDONLY | O_DIRECTORY);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat((from + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      bare_copy(from + "/" + name, to + "/" + name);
    } else if (S_ISREG(st.st_mode)) {
      const int in = ::open((from + "/" + name).c_str(), O_RDONLY);
      std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
      if (in < 0 || ::read(in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
      ::close(in);
      if (!bench::bare_publish(out_dir, name, bytes)) std::exit(1);
    }
  }
  ::fsync(out_dir);
  ::close(out_dir);
  ::closedir(dir);
}

// The mail move's durable steps, bare, over the data files and the final ledger of a finished move in `recovered`:
// for each item in name order, the spool file and the stage file, the ledger at its size before the publication,
// the publication (link, folder sync, unlink, folder sync) and the ledger at its size after it. -1 on a failure.
double durable_steps_ms(const std::string& recovered, const std::string& scratch) {
  const std::string ledger_name = "11111111111111111111111111111111.json";
  std::vector<std::string> items;
  DIR* dir = ::opendir(recovered.c_str());
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() == 37 && name != ledger_name && name != "00000000000000000000000000000000.json") {
      items.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(items.begin(), items.end());
  const std::string ledger = bench::read_all(recovered + "/" + ledger_name);
  if (items.empty() || ledger.empty()) return -1;
  std::vector<std::string> payloads;
  for (const auto& name : items) payloads.push_back(bench::read_all(recovered + "/" + name));
  if (!bench::make_private(scratch) || !bench::make_private(scratch + "/spool") ||
      !bench::make_private(scratch + "/root")) {
    return -1;
  }
  const int spool = ::open((scratch + "/spool").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int root = ::open((scratch + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = spool >= 0 && root >= 0;
  const std::size_t steps = 2 * items.size();
  const auto t = bench::Clock::now();
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    const std::string stage = "s" + items[i];
    ok = bench::bare_publish(spool, items[i], payloads[i], 2) && bench::bare_publish(root, stage, payloads[i], 2) &&
         bench::bare_publish(root, ledger_name, ledger.substr(0, ledger.size() * (2 * i + 1) / steps), 2) &&
         ::linkat(root, stage.c_str(), root, items[i].c_str(), 0) == 0 && ::fsync(root) == 0 &&
         ::unlinkat(root, stage.c_str(), 0) == 0 && ::fsync(root) == 0 &&
         bench::bare_publish(root, ledger_name, ledger.substr(0, ledger.size() * (2 * i + 2) / steps), 2);
  }
  const double ms = bench::ms_since(t);
  if (spool >= 0) ::close(spool);
  if (root >= 0) ::close(root);
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: migration_bench DOOR FREE_INSTALLATION [BASE]\n");
    return 2;
  }
  door = argv[1];
  fixture = argv[2];
  const std::string base = argc > 3 ? argv[3] : "/var/tmp";
  const std::string realistic = "--stores --records 200 --outgoing 1024 --tarve 50 --native 50";

  // Numbered below: the measurements the opening comment of this file lists.
  // 1. The realistic migration beside a bare durable copy of the same tree.
  const std::string home = make_home(base, realistic);
  const std::string free_root = home + "/.local/share/org.velko.norvi.free";
  const auto copy_start = bench::Clock::now();
  bare_copy(free_root, home + "/bare-copy");
  const double copy_ms = bench::ms_since(copy_start);
  const double migrate_ms = start_ms(home);
  std::printf("migration of 1124 mail items and 200 records: %.0f ms; bare durable copy of the free tree: %.0f ms; "
              "ratio %.2f (target <= 6)\n", migrate_ms, copy_ms, migrate_ms / copy_ms);
  const double steps_ms = durable_steps_ms(home + "/.local/share/org.velko.norvi.lite/recovered-mail-v1",
                                           home + "/bare-steps");
  if (steps_ms < 0) {
    std::fprintf(stderr, "the bare durable steps of the mail move failed\n");
    return 1;
  }
  std::printf("  the mail move's durable steps alone, bare (14 syncs per mail item): %.0f ms, %.2fx the bare copy; "
              "the migration is %.2fx them\n", steps_ms, steps_ms / copy_ms, migrate_ms / steps_ms);

  // 2. Start-up after a completed migration, beside a fresh start plus sha256sum over the recovered mail.
  const std::string fresh = make_home(base, "");
  const double fresh_ms = start_ms(fresh);
  for (const char* which : {"10", "1124"}) {
    const std::string h = std::string(which) == "10" ? make_home(base, "--outgoing 10") : home;
    if (std::string(which) == "10") start_ms(h);
    std::vector<double> starts, sums;
    for (int i = 0; i < 3; ++i) {
      starts.push_back(start_ms(h));
      const auto t = bench::Clock::now();
      sh("find '" + h + "/.local/share/org.velko.norvi.lite/recovered-mail-v1' -type f -exec sha256sum {} + >/dev/null");
      sums.push_back(bench::ms_since(t));
    }
    const double floor = fresh_ms + bench::median(sums);
    std::printf("start after %s mail items: %.0f ms; fresh start + sha256sum: %.0f ms; ratio %.2f (target <= 1.5)\n",
                which, bench::median(starts), floor, bench::median(starts) / floor);
    if (h != home) sh("rm -rf '" + h + "'");
  }
  sh("rm -rf '" + home + "' '" + fresh + "'");
  return 0;
}
