// How long the busy answers and the child stop take, each beside its floor: the migration lease against another
// holder (floor: one flock with LOCK_NB), the onboarding store against another open (floor: its 1 s wait), a
// private lock against another holder (floor: its 2 s wait), the mail journal's lock (floor: its 0.5 s wait), the
// core setup record's lock (floor: its 2 s wait) and the module registry's lock (floor: its 5 s wait), each
// against another holder, and stopping a child that ignores end of input (floor: its 700 ms grace). Prints the
// medians and how far each lies past its floor (target: under 10% past the waits, under 5 ms past the flock).
//
//   lock_wait_bench [rounds, default 5]
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "brackenfold/src/registry.hpp"
#include "desktop/tarve-client/src/unix_private.hpp"
#include "hub/mac_tarve_transport.hpp"
#include "mail/toolkit/journal.hpp"
#include "platform/proc_identity.hpp"
#include "platform/process.hpp"
#include "setup/core_setup.hpp"
#include "setup/machine_bound_store.hpp"
#include "twin_local/twin_local_lease.hpp"

namespace {

using bench::Clock;
using bench::median;
using bench::ms_since;

// Another open file description holding `path` (a file, or a folder when `folder`) exclusively, as another process
// would.
struct Holder {
  explicit Holder(const std::string& path, bool folder = false)
      : fd(folder ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

void report(const char* what, const std::vector<double>& ms, double floor_ms) {
  const double m = median(ms);
  std::printf("%-44s %9.2f ms   floor %8.2f ms   past it %8.2f ms\n", what, m, floor_ms, m - floor_ms);
}

velko_norvi::StoreHooks any_data() {
  velko_norvi::StoreHooks hooks;
  hooks.new_document = [] { return norvi::Json::object(); };
  hooks.check_keys = [](const norvi::Json&, const std::vector<std::string>&) { return norvi::Status::Ok(); };
  hooks.check_data = [](norvi::Json data) -> norvi::Result<norvi::Json> { return data; };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string root = bench::temp_dir("/tmp", "norvi-lock-wait-bench");
  if (root.empty()) return 1;

  // The migration lease, busy.
  const std::string lite = root + "/org.velko.norvi.lite";
  ::mkdir(lite.c_str(), 0700);
  { auto first = twin_local::take_migration_lease(lite); }
  std::vector<double> lease, bare;
  {
    Holder held(lite + "/.channel-migration-v1.lock");
    if (held.fd < 0) return 1;
    for (int i = 0; i < rounds * 20; ++i) {
      auto start = Clock::now();
      auto busy = twin_local::take_migration_lease(lite);
      lease.push_back(ms_since(start));
      if (busy.ok()) return std::fprintf(stderr, "the lease was not busy\n"), 1;
      start = Clock::now();
      const int fd = ::open((lite + "/.channel-migration-v1.lock").c_str(), O_RDONLY | O_CLOEXEC);
      ::flock(fd, LOCK_EX | LOCK_NB);
      ::close(fd);
      bare.push_back(ms_since(start));
    }
  }
  report("migration lease, busy", lease, median(bare));

  // The onboarding store and a private lock, busy after their waits.
  std::vector<double> store, priv;
  {
    auto first = velko_norvi::MachineBoundStore::open(velko_norvi::onboarding_store_instance(), any_data(), root);
    if (!first.ok()) return std::fprintf(stderr, "store: %s\n", first.status().text().c_str()), 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto busy = velko_norvi::MachineBoundStore::open(velko_norvi::onboarding_store_instance(), any_data(), root);
      store.push_back(ms_since(start));
      if (busy.ok()) return std::fprintf(stderr, "the store was not busy\n"), 1;
    }
  }
  report("onboarding store, busy", store, 1000);
  {
    namespace up = tarve_client::unix_private;
    auto dir = up::open_directory(root + "/private", true);
    if (!dir.ok()) return std::fprintf(stderr, "private: %s\n", dir.status().text().c_str()), 1;
    auto first = up::acquire_lock(*dir, ".device.lock", up::kLockTimeout);
    if (!first.ok()) return 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto busy = up::acquire_lock(*dir, ".device.lock", up::kLockTimeout);
      priv.push_back(ms_since(start));
      if (busy.ok()) return std::fprintf(stderr, "the private lock was not busy\n"), 1;
    }
  }
  report("private lock, busy", priv, 2000);

  // The mail journal's lock, the core setup record's and the module registry's, each busy after its wait.
  std::vector<double> journal, core, registry;
  {
    namespace journal_api = gmail_outgoing::journal;
    const std::string folder = root + "/journal";
    if (!bench::make_private(folder)) return 1;
    auto opened = journal_api::open_private_root(folder);
    if (!opened.ok()) return std::fprintf(stderr, "journal: %s\n", opened.status().text().c_str()), 1;
    Holder held(folder, true);
    if (held.fd < 0) return 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      auto busy = journal_api::lock_journal(*opened);
      journal.push_back(ms_since(start));
      if (busy.ok()) return std::fprintf(stderr, "the journal was not busy\n"), 1;
    }
  }
  report("mail journal lock, busy", journal, 500);
  {
    const velko_norvi::CoreSetup setup{root + "/core"};
    const norvi::Json status = core_setup::handle_request(setup, "main", {{"action", "status"}}, nullptr);
    if (status.value("ok", false) != true) return std::fprintf(stderr, "core: %s\n", status.dump().c_str()), 1;
    Holder held(root + "/core/state.lock");
    if (held.fd < 0) return 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      const norvi::Json busy = core_setup::handle_request(setup, "main", {{"action", "check_machine"}}, nullptr);
      core.push_back(ms_since(start));
      if (busy.value("error", "") != "CORE_BUSY") return std::fprintf(stderr, "core: %s\n", busy.dump().c_str()), 1;
    }
  }
  report("core setup record, busy", core, 2000);
  {
    auto opened = norvi_brackenfold::Registry::open(NORVI_CATALOGUE_DIR, root + "/brackenfold");
    if (!opened.ok()) return std::fprintf(stderr, "registry: %s\n", opened.status().text().c_str()), 1;
    Holder held(root + "/brackenfold/registry.lock");
    if (held.fd < 0) return 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      const norvi::Json busy = opened->list();
      registry.push_back(ms_since(start));
      if (busy.value("error", "") != "JOURNAL_BUSY") return std::fprintf(stderr, "registry was not busy\n"), 1;
    }
  }
  report("module registry, busy", registry, 5000);

  // Stopping a child that stays past end of input.
  std::vector<double> stops;
  for (int i = 0; i < rounds; ++i) {
    norvi::process::SpawnSpec launch;
    launch.program = norvi::process::Program::at("/bin/sleep");
    launch.argv = {"/bin/sleep", "60"};
    launch.std_in = norvi::process::Stdio::kPipe;
    auto child = norvi::process::spawn(launch);
    if (!child.ok()) return 1;
    mac_tarve_transport::SshChild sleeper{std::nullopt, std::move(*child)};
    auto id = norvi::read_proc_identity(sleeper.process.pid());
    if (!id.ok()) return 1;
    sleeper.identity = mac_tarve_transport::ChildIdentity{id->pid, id->uid_effective, id->ppid, id->start_us};
    const auto start = Clock::now();
    mac_tarve_transport::stop_child(sleeper);
    stops.push_back(ms_since(start));
  }
  report("child stop, past end of input", stops, 700);

  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
