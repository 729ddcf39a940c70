// The recovered-mail store, each measurement beside its floor from the same run:
//   - import_spool of 100 and of 1,124 small items into a fresh recovery root, beside a bare loop over the same
//     bytes: each item read once and published bare (write + fsync + rename + folder fsync), plus two bare
//     rewrites of a ledger as long as the import's ledger at that point (the import rewrites its ledger twice per
//     item, so both sides grow with it). Each commit re-checks custody as the compare-and-swap does: target at
//     most 3x, and the ratio at 1,124 items within 1.3x of the ratio at 100.
//   - one list request at 1,124 items with a held view, as the page sends it and the request handler answers it
//     from the main window (owner, root opened and proved, moved stamps followed, the view three times, the page
//     with each row's summary read from its data file), beside a bare pass that reads the same files once: the
//     header and the ledger read and hashed, every data file stat'ed, the page's twenty data files read and hashed:
//     target at most 5x.
//
//   recovered_mail_bench [base directory on a real disk, default /var/tmp] [list]
// With "list" only the list request is measured (after one import of the 1,124 items).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_common.hpp"
#include "bench/channel_homes.hpp"
#include "mail/transfer/mail_transfer.hpp"
#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "mail/recovered/recovered_mail_ui.hpp"
#include "platform/crypto.hpp"
#include "tests/src/mail/free_channel.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace {

using bench::make_private;
using bench::seconds_since;
using bench::read_all;
using bench::write_device;

using Clock = std::chrono::steady_clock;

// The import at 1,124 items against its bare loop.
constexpr double kImportFloor = 3.0;

void remove_tree(const std::string& path) {
  const std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

// One data home: a free channel with its drafts and records, its spool written, both owners and the lease held.
struct Home : bench::ChannelHomes {
  std::string spool_dir;
  std::optional<mail_transfer::TransferRoots> roots;
  std::optional<mail_transfer::VerifiedSpool> spool;

  bool make(const std::string& base, int drafts, int records) {
    if (!make_homes(base)) return false;
    spool_dir = spool_parent + "/mail";
    if (!free_channel::write_state_drafts(free_root, *free_owner, drafts).ok() ||
        !free_channel::write_native_drafts(free_root, *free_owner, drafts).ok()) {
      return false;
    }
    if (records > 0) {
      free_channel::OutgoingOptions options;
      options.attach_every = 0;
      if (!free_channel::write_outgoing(free_root, *free_owner, records, options).ok()) return false;
    }
    auto r = mail_transfer::resolve_roots(free_root, lite_root, mail_transfer::typed_mail_job_id(nullptr),
                                          *free_owner, *lite_owner);
    if (!r) return false;
    roots.emplace(std::move(*r));
    auto written = mail_transfer::write_spool(free_root, *free_owner, *roots, spool_dir,
                                              {*lease, *free_owner, *lite_owner});
    if (!written) {
      std::fprintf(stderr, "write_spool: %s\n", written.status().code().c_str());
      return false;
    }
    auto read = mail_transfer::read_spool(spool_dir, written->manifest_sha256, *roots);
    if (!read) return false;
    spool.emplace(std::move(*read));
    return true;
  }
  std::string root_dir() const { return lite_root + "/recovered-mail-v1"; }
  std::size_t items() const { return spool->manifest.items.size(); }
};

// A fresh root prepared, then the import timed; the ledger's final length is handed back.
bool time_import(Home& h, double& seconds, std::size_t& ledger_bytes) {
  remove_tree(h.root_dir());
  ::sync();
  auto root = recovered_mail::prepare_destination_root(h.lite_root, *h.lite_owner, *h.roots, *h.spool);
  if (!root) {
    std::fprintf(stderr, "prepare: %s\n", root.status().code().c_str());
    return false;
  }
  const auto start = Clock::now();
  auto run = recovered_mail::import_spool(*root, *h.spool, *h.roots, {*h.lease, *h.free_owner, *h.lite_owner});
  seconds = seconds_since(start);
  if (!run || run->imported != h.items()) {
    std::fprintf(stderr, "import: %s\n", run ? "short" : run.status().code().c_str());
    return false;
  }
  ledger_bytes = read_all(h.root_dir() + "/11111111111111111111111111111111.json").size();
  return true;
}

// The floor: each item read and published bare, and a ledger of the import's length at that point written twice.
bool time_bare(const Home& h, std::size_t final_ledger, double& seconds) {
  const std::string folder = h.lite_root + "/bare";
  remove_tree(folder);
  if (!make_private(folder)) return false;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::size_t n = h.items();
  const std::size_t per_item = n == 0 ? 0 : final_ledger / n;
  ::sync();
  const auto start = Clock::now();
  bool ok = true;
  std::size_t k = 0;
  for (const auto& item : h.spool->manifest.items) {
    ++k;
    const std::string bytes = read_all(h.spool_dir + "/" + item.filename);
    ok = ok && bench::bare_publish(dir, item.filename, bytes);
    const std::string ledger(per_item * k, 'l');
    ok = ok && bench::bare_publish(dir, "ledger", ledger) && bench::bare_publish(dir, "ledger", ledger);
  }
  seconds = seconds_since(start);
  ::close(dir);
  return ok;
}

struct Round {
  double ours = 0;
  double bare = 0;
};

bool import_round(Home& h, Round& round) {
  double o1 = 0, b1 = 0, b2 = 0, o2 = 0;
  std::size_t ledger = 0;
  if (!time_import(h, o1, ledger) || !time_bare(h, ledger, b1) || !time_bare(h, ledger, b2) ||
      !time_import(h, o2, ledger)) {
    return false;
  }
  round.ours = (o1 + o2) / 2;
  round.bare = (b1 + b2) / 2;
  return true;
}

// The main window as the request handler sees it: shown, its epoch unchanged, core setup complete.
bool complete_core(const std::string& core_dir) {
  if (!make_private(core_dir)) return false;
  core_setup::Core core;
  core.phase = core_setup::Phase::Complete;
  core_setup::MachineWire machine;
  machine.os = "linux";
  machine.architecture = "x86_64";
  machine.display_backend = "none";
  core.machine = machine;
  core.bundled.push_back(norvi::Json{{"verified", true},
                                     {"module_id", "norvi.clocks"},
                                     {"module_sha256", std::string(64, 'c')},
                                     {"asset_count", 1},
                                     {"permissions", norvi::Json::array()}});
  return core_setup::save_state(core_dir, core).ok();
}

recovered_mail::RecoveredWindowContext main_window(const std::string& core_dir) {
  recovered_mail::RecoveredWindowContext context;
  context.window = "main";
  context.device_id = "dev-lite";
  context.core.core_dir = core_dir;
  context.epoch = std::make_shared<velko_norvi::MailWindowEpoch>();
  context.window_visible = [] { return true; };
  return context;
}

// One list request with a held view, answered by the request handler.
bool list_request(const Home& h, const std::string& expected, const recovered_mail::RecoveredWindowContext& context) {
  recovered_mail_ui::ListRequest list;
  list.offset = 0;
  list.expected_view = expected;
  auto reply = recovered_mail_ui::run_request(h.lite_root, "dev-lite", list, context);
  if (!reply) {
    std::fprintf(stderr, "list: %s\n", reply.status().code().c_str());
    return false;
  }
  return (*reply)["status"] == "READY" && (*reply)["items"].size() == 20 && (*reply)["view_revision"] == expected;
}

// The same files read once: header and ledger read and hashed, every data file stat'ed, the first page's data
// files read and hashed.
bool bare_list(const Home& h, const std::vector<std::string>& page) {
  const std::string header = read_all(h.root_dir() + "/00000000000000000000000000000000.json");
  const std::string ledger = read_all(h.root_dir() + "/11111111111111111111111111111111.json");
  bool ok = norvi::crypto::sha256_hex(header).size() == 64 && norvi::crypto::sha256_hex(ledger).size() == 64;
  struct stat st {};
  for (const auto& item : h.spool->manifest.items) {
    const std::string name = "b" + item.recovery_id.substr(0, 31) + ".json";
    if (::stat((h.root_dir() + "/" + name).c_str(), &st) != 0) return false;
  }
  for (const std::string& name : page) {
    ok = ok && norvi::crypto::sha256_hex(read_all(h.root_dir() + "/" + name)).size() == 64;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!norvi::crypto::init()) return 2;
  const std::string base = argc > 1 ? argv[1] : "/var/tmp";
  const std::string top = bench::temp_dir(base, "norvi-recovered-mail-bench");
  if (top.empty()) return 1;
  int status = 0;
  std::printf("preparing spools of 100 and 1124 items...\n");
  std::fflush(stdout);
  Home small;
  Home large;
  const bool lists = argc > 2 && std::string(argv[2]) == "list";
  if (!make_private(top + "/small") || !make_private(top + "/large") || (!lists && !small.make(top + "/small", 50, 0)) ||
      !large.make(top + "/large", 50, 1024)) {
    std::fprintf(stderr, "fixture failed\n");
    return 1;
  }
  const bool list_only = argc > 2 && std::string(argv[2]) == "list";
  Round r100, r1124, r100_after;
  if (list_only) {
    double seconds = 0;
    std::size_t ledger = 0;
    if (!time_import(large, seconds, ledger)) return 1;
  } else if (!import_round(small, r100) || !import_round(large, r1124) || !import_round(small, r100_after)) {
    return 1;
  }
  if (!list_only) {
  r100.ours = (r100.ours + r100_after.ours) / 2;
  r100.bare = (r100.bare + r100_after.bare) / 2;
  const double ratio100 = r100.ours / r100.bare;
  const double ratio1124 = r1124.ours / r1124.bare;
  std::printf("import 100:    %9.1f ms   bare %9.1f ms   %.2fx\n", r100.ours * 1e3, r100.bare * 1e3, ratio100);
  std::printf("import 1124:   %9.1f ms   bare %9.1f ms   %.2fx   (floor: at most 3x)   %s\n", r1124.ours * 1e3,
              r1124.bare * 1e3, ratio1124, ratio1124 <= kImportFloor ? "ok" : "OVER");
  const double growth = ratio1124 / ratio100;
  std::printf("ratio at 1124 / ratio at 100: %.2f   (floor: at most 1.3)   %s\n", growth, growth <= 1.3 ? "ok" : "OVER");
  if (ratio1124 > kImportFloor || growth > 1.3) status = 1;
  }

  // The list request at 1,124 items, the median of nine of each.
  auto owner = twin_local::require_destination_owner(large.lite_root, "dev-lite");
  if (!owner) return 1;
  std::string revision;
  {
    auto root = recovered_mail::open_recovery_root(large.lite_root, *owner);
    if (!root) return 1;
    auto view = recovered_mail::current_view(*root);
    if (!view) return 1;
    revision = view->revision;
  }
  const std::string core_dir = top + "/core";
  if (!complete_core(core_dir)) {
    std::fprintf(stderr, "core setup fixture failed\n");
    return 1;
  }
  const auto context = main_window(core_dir);
  std::vector<std::string> page;
  for (std::size_t i = 0; i < 20 && i < large.items(); ++i) {
    page.push_back("b" + large.spool->manifest.items[i].recovery_id.substr(0, 31) + ".json");
  }
  std::vector<double> ours, bare;
  for (int i = 0; i < 9; ++i) {
    auto start = Clock::now();
    if (!list_request(large, revision, context)) {
      std::fprintf(stderr, "list request failed\n");
      return 1;
    }
    ours.push_back(seconds_since(start));
    start = Clock::now();
    if (!bare_list(large, page)) return 1;
    bare.push_back(seconds_since(start));
  }
  const double list_ratio = bench::median(ours) / bench::median(bare);
  std::printf("list at 1124:  %9.2f ms   bare %9.2f ms   %.2fx   (floor: at most 5x)   %s\n",
              bench::median(ours) * 1e3, bench::median(bare) * 1e3, list_ratio, list_ratio <= 5.0 ? "ok" : "OVER");
  if (list_ratio > 5.0) status = 1;
  remove_tree(top);
  return status;
}
