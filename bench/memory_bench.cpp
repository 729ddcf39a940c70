// Memory at idle: the application's process tree beside a bare WebKitGTK program that shows the same page table
// over a custom scheme, in one run. For each: every process's RSS and PSS (from /proc/PID/smaps_rollup) and the
// tree's PSS, six seconds after its web process appeared, with a fresh home. Also the application's blocking-pool
// threads at that moment (it starts them only as work needs them).
//
// The bare program shows the page at the compositing policy the application ships with.
//
//   memory_bench [application executable, default ../src/velko-norvi-lite beside this program]
//   (under a display: xvfb-run -a -s "-screen 0 1440x900x24" build/bench/memory_bench)
//
// Other WebKit processes share library pages with the measured ones and so hide part of their cost: while one
// runs, nothing is measured. Floors: tree PSS at most 300 MB and at most 1.15x the bare program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/generated_context.hpp"
#include "bench/bare_page.hpp"
#include "bench/bench_common.hpp"

namespace {

struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string comm;
};

std::vector<Proc> all_processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  for (dirent* e; d && (e = readdir(d));) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> p.parent;
    out.push_back(p);
  }
  if (d) closedir(d);
  return out;
}

bool is_webkit(const Proc& p) { return p.comm.rfind("WebKit", 0) == 0; }

// `root` and every process below it.
std::vector<Proc> tree_of(pid_t root) {
  const auto procs = all_processes();
  std::vector<Proc> tree;
  for (const auto& p : procs) {
    if (p.pid == root) tree.push_back(p);
  }
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& p : procs) {
      if (p.parent == tree[i].pid) tree.push_back(p);
    }
  }
  return tree;
}

// RSS and PSS in kB.
std::pair<long, long> rss_pss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = 0, pss = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") rss = value;
    if (key == "Pss:") pss = value;
  }
  return {rss, pss};
}

int pool_threads(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.rfind("norvi-pool-", 0) == 0) ++n;
  }
  return n;
}

// The bare program: one window, one web view, the application's page table over a custom scheme, at the
// compositing policy the program ships with.
int run_bare() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  bench::show_bare_page(bench::shipped_main_window(), norvi::shell::kShippedCompositing, [](WebKitWebView*) {});
  gtk_main();
  return 0;
}

struct Measured {
  long tree_pss = 0;
  int pool = -1;
};

// Starts `argv`, waits for its web process, six seconds more, then reads and prints the tree; ends the tree.
Measured measure(const char* label, const std::vector<std::string>& argv, const std::string& home) {
  Measured m;
  const pid_t child = fork();
  if (child == 0) bench::exec_in_home(argv, home);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : tree_of(child)) shown = shown || p.comm.rfind("WebKitWebProces", 0) == 0;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!shown) {
    std::fprintf(stderr, "%s: no web process within 60 s\n", label);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::printf("%s:\n", label);
    for (const auto& p : tree_of(child)) {
      const auto [rss, pss] = rss_pss(p.pid);
      std::printf("  %-7d %-16s RSS %7.1f MB   PSS %7.1f MB\n", p.pid, p.comm.c_str(), rss / 1024.0, pss / 1024.0);
      m.tree_pss += pss;
    }
    m.pool = pool_threads(child);
    std::printf("  tree PSS %.1f MB\n", m.tree_pss / 1024.0);
  }
  for (const auto& p : tree_of(child)) kill(p.pid, SIGKILL);
  waitpid(child, nullptr, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
  for (const auto& p : all_processes()) {
    if (is_webkit(p)) {
      std::fprintf(stderr, "another WebKit process runs (pid %d, %s): not measuring, since it would share and so "
                           "hide library pages\n", p.pid, p.comm.c_str());
      return 2;
    }
  }
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  const std::string app = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "src" / "velko-norvi-lite").string();
  const std::string base = std::filesystem::temp_directory_path() / ("norvi-memory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(base + "/app");
  std::filesystem::create_directories(base + "/bare");
  const Measured a = measure("application", {app}, base + "/app");
  const char* policy =
      norvi::shell::kShippedCompositing == norvi::shell::Compositing::never ? "NEVER" : "WebKit's default";
  const Measured b = measure(("bare WebKitGTK program (compositing policy " + std::string(policy) + ", as the "
                              "application ships)").c_str(),
                             {self.string(), "--bare"}, base + "/bare");
  std::filesystem::remove_all(base);
  if (a.tree_pss == 0 || b.tree_pss == 0) return 1;
  std::printf("application blocking-pool threads at idle: %d\n", a.pool);
  std::printf("tree PSS at idle: application %.1f MB, bare %.1f MB, ratio %.2fx (floors: at most 300 MB and at most "
              "1.15x)\n",
              a.tree_pss / 1024.0, b.tree_pss / 1024.0, static_cast<double>(a.tree_pss) / b.tree_pss);
  return 0;
}
