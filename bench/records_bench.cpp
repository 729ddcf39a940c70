// The records archive and its resource check, each measurement beside its floor from the same run:
//   - one catalog question (records_archive::catalog over the build tree's records component and a store of 500
//     conversations: resource check, interpreter custody, the reader's run), beside a bare start of the same
//     interpreter with the same flags on an empty script (target: at most 3x);
//   - typed_upgrade::verify_resources of the build tree's "local-records", beside sha256sum over the same files
//     (target: at least 0.8x its throughput). Each side runs in the order ours, bare, bare, ours; medians.
//
//   records_bench [rounds, default 20]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "workspace/records_archive.hpp"
#include "workspace/typed_upgrade.hpp"

namespace {

using bench::median;
using bench::Clock;
using bench::seconds_since;
namespace fsys = std::filesystem;

// The interpreter with the reader's flags on an empty script, to its end.
bool bare_start(const std::string& interpreter, const std::string& script) {
  norvi::process::SpawnSpec launch;
  launch.program = norvi::process::Program::at(interpreter);
  launch.argv = {interpreter, "-I", "-B", script};
  launch.environment = norvi::process::Environment{"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  launch.cwd = "/";
  launch.own_process_group = true;
  auto child = norvi::process::spawn(launch);
  if (!child.ok()) return false;
  auto ended = child->wait();
  return ended.ok() && ended->success();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (!norvi::crypto::init() || rounds < 1) return 2;
  const std::string resources = NORVI_RESOURCE_DIR;
  const fsys::path work = fsys::temp_directory_path() / ("norvi-records-bench-" + std::to_string(::getpid()));
  fsys::create_directories(work / "store");
  const std::string make = "python3 " NORVI_SOURCE_DIR "/tests/records_rig.py store '" + (work / "store").string() +
                           "' 500";
  if (std::system(make.c_str()) != 0) return 2;
  const std::string empty = (work / "empty.py").string();
  std::FILE* f = std::fopen(empty.c_str(), "w");
  if (!f) return 2;
  std::fclose(f);

  velko_norvi::RecordsArchive archive = records_archive::make_archive(resources, "/nonexistent");
  archive.store = (work / "store").string();
  auto interpreter = typed_upgrade::python_interpreter(resources);
  if (!interpreter.ok()) {
    std::fprintf(stderr, "interpreter: %s\n", interpreter.status().text().c_str());
    return 1;
  }

  // The catalog beside a bare interpreter start.
  std::vector<double> ours, bare;
  for (int i = 0; i < rounds; ++i) {
    for (int side : {0, 1, 1, 0}) {
      const auto start = Clock::now();
      if (side == 0) {
        auto answer = records_archive::catalog(archive);
        if (!answer.ok()) {
          std::fprintf(stderr, "catalog: %s\n", answer.status().text().c_str());
          return 1;
        }
        ours.push_back(seconds_since(start));
      } else {
        if (!bare_start(*interpreter, empty)) return 1;
        bare.push_back(seconds_since(start));
      }
    }
  }
  const double catalog_ms = median(ours) * 1000, bare_ms = median(bare) * 1000;
  std::printf("catalog of 500 conversations: %.1f ms; bare interpreter start: %.1f ms; ratio %.2fx (target <= 3x)\n",
              catalog_ms, bare_ms, catalog_ms / bare_ms);

  // The resource check beside sha256sum over the same files.
  std::uint64_t bytes = 0;
  std::string files;
  for (const auto& entry : fsys::recursive_directory_iterator(resources + "/local-records")) {
    if (!entry.is_regular_file()) continue;
    bytes += entry.file_size();
    files += " '" + entry.path().string() + "'";
  }
  const std::string sha256sum = "sha256sum" + files + " > /dev/null";
  std::vector<double> verify, summed;
  for (int i = 0; i < rounds; ++i) {
    for (int side : {0, 1, 1, 0}) {
      const auto start = Clock::now();
      if (side == 0) {
        if (norvi::Status s = typed_upgrade::verify_resources(resources); !s.ok()) {
          std::fprintf(stderr, "verify: %s\n", s.text().c_str());
          return 1;
        }
        verify.push_back(seconds_since(start));
      } else {
        if (std::system(sha256sum.c_str()) != 0) return 1;
        summed.push_back(seconds_since(start));
      }
    }
  }
  const double mib = static_cast<double>(bytes) / (1024 * 1024);
  const double ours_rate = mib / median(verify), floor_rate = mib / median(summed);
  std::printf("verify_resources over %.1f MiB: %.0f MiB/s; sha256sum: %.0f MiB/s; ratio %.2fx (target >= 0.8x)\n",
              mib, ours_rate, floor_rate, ours_rate / floor_rate);
  fsys::remove_all(work);
  return 0;
}
