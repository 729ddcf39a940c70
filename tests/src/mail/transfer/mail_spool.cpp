// build/tests/mail_spool write DATA_HOME
// build/tests/mail_spool read DATA_HOME MANIFEST_SHA256
// build/tests/mail_spool prepare DATA_HOME MANIFEST_SHA256
// build/tests/mail_spool import DATA_HOME MANIFEST_SHA256
//
// Drives the typed mail transfer's spool as the migration's typed mail phase does: takes the migration lease on the
// lite data root DATA_HOME/org.velko.norvi.lite (made, with a "device.json" naming "dev-lite", when it does not
// exist yet), captures both channels' owners, derives the job id from a null typed binding and resolves the roots.
// "write" writes the spool <lite root>/.channel-upgrade-v1/mail (".channel-upgrade-v1" made 0700 when missing);
// "read" reads it back against the manifest digest. Each prints one line: the spool summary as compact JSON
// {"manifest_sha256","source_cut_sha256","items","source_bytes","payload_bytes"} (read: the same from the
// verified manifest), or {"error":"<text>"} with exit status 1. "prepare" reads the spool and prepares the
// recovery root "recovered-mail-v1" of the lite root; "import" prepares it, imports the spool into it and proves
// the terminal receipt at once; both print {"imported":N,"already_committed":M,"result":<receipt>} (prepare:
// N and M 0, the result null) or the error line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "mail/transfer/mail_transfer.hpp"
#include "mail/recovered/recovered_mail_import.hpp"
#include "mail/recovered/recovered_mail_root.hpp"
#include "platform/json.hpp"
#include "twin_local/channel_ids.hpp"
#include "twin_local/twin_local.hpp"
#include "twin_local/twin_local_lease.hpp"
#include "twin_local/twin_local_owner.hpp"
#include "twin_local/twin_local_owner_guard.hpp"

namespace {

using norvi::Result;
using norvi::Status;

int fail(const std::string& text) {
  std::printf("%s\n", norvi::dump_compact(norvi::Json{{"error", text}}).c_str());
  return 1;
}

int print_summary(const mail_transfer::SpoolSummary& s) {
  norvi::OrderedJson line;
  line["manifest_sha256"] = s.manifest_sha256;
  line["source_cut_sha256"] = s.source_cut_sha256;
  line["items"] = s.items;
  line["source_bytes"] = s.source_bytes;
  line["payload_bytes"] = s.payload_bytes;
  std::printf("%s\n", norvi::dump_compact(line).c_str());
  return 0;
}

// The lite channel's data root, made with its own "device.json" when absent.
Status ensure_lite_root(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0) {
    return errno == EEXIST ? Status() : Status::Error("cannot make " + root);
  }
  ::chmod(root.c_str(), 0700);
  FILE* f = std::fopen((root + "/device.json").c_str(), "wx");
  const std::string bytes = "{\"device_id\":\"dev-lite\"}";
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    return Status::Error("cannot write device.json");
  }
  ::chmod((root + "/device.json").c_str(), 0600);
  return {};
}

// Everything a spool command runs under: the lease, both owners and the transfer's roots.
struct Transfer {
  std::string free_root;
  std::string lite_root;
  std::string spool_dir;
  std::optional<twin_local::MigrationLease> lease;
  std::optional<twin_local::SavedOwner> free_owner;
  std::optional<twin_local::SavedOwner> lite_owner;
  std::optional<mail_transfer::TransferRoots> roots;
  mail_transfer::TransferGuards guards() const { return {*lease, *free_owner, *lite_owner}; }
};

Status open_transfer(const std::string& home, Transfer& t) {
  t.free_root = home + "/" + velko_norvi::channel_ids::kFreeAppId;
  t.lite_root = home + "/" + velko_norvi::channel_ids::kLiteAppId;
  t.spool_dir = t.lite_root + "/.channel-upgrade-v1/mail";
  if (Status s = ensure_lite_root(t.lite_root); !s.ok()) return s;
  auto lease = twin_local::take_migration_lease(t.lite_root);
  if (!lease) return lease.status();
  t.lease.emplace(std::move(*lease));
  auto free_owner = twin_local::capture_saved_owner(t.free_root);
  if (!free_owner) return free_owner.status();
  if (!free_owner->has_value()) return Status::Error("TWIN_SOURCE_OWNER_MISSING");
  t.free_owner.emplace(std::move(**free_owner));
  auto lite_owner = twin_local::capture_saved_owner(t.lite_root);
  if (!lite_owner) return Status::Error(twin_local::destination_owner_error(lite_owner.status().code()));
  if (!lite_owner->has_value()) return Status::Error(twin_local::kDestinationOwnerMissing);
  t.lite_owner.emplace(std::move(**lite_owner));
  auto roots = mail_transfer::resolve_roots(t.free_root, t.lite_root, mail_transfer::typed_mail_job_id(nullptr),
                                            *t.free_owner, *t.lite_owner);
  if (!roots) return roots.status();
  t.roots.emplace(std::move(*roots));
  return {};
}

int write_command(Transfer& t, int, char**) {
  if (Status s = twin_local::ensure_private_directory(t.lite_root + "/.channel-upgrade-v1"); !s.ok()) {
    return fail(s.code());
  }
  if (Status s = twin_local::verify_migration_lease(*t.lease); !s.ok()) return fail(s.code());
  auto summary = mail_transfer::write_spool(t.free_root, *t.free_owner, *t.roots, t.spool_dir, t.guards());
  if (!summary) return fail(summary.status().code());
  return print_summary(*summary);
}

int read_command(Transfer& t, int argc, char** argv) {
  if (argc != 4) return fail("usage: mail_spool read DATA_HOME MANIFEST_SHA256");
  auto spool = mail_transfer::read_spool(t.spool_dir, argv[3], *t.roots);
  if (!spool) return fail(spool.status().code());
  const auto& m = spool->manifest;
  return print_summary({spool->manifest_sha256, m.source_cut_sha256, m.items.size(), m.source_bytes, m.payload_bytes});
}

int print_import(std::uint64_t imported, std::uint64_t already, const norvi::Json& result) {
  norvi::OrderedJson line;
  line["imported"] = imported;
  line["already_committed"] = already;
  line["result"] = norvi::OrderedJson::parse(norvi::dump_compact(result));
  std::printf("%s\n", norvi::dump_compact(line).c_str());
  return 0;
}

int recovery_command(Transfer& t, int argc, char** argv, bool import) {
  if (argc != 4) return fail("usage: mail_spool prepare|import DATA_HOME MANIFEST_SHA256");
  auto spool = mail_transfer::read_spool(t.spool_dir, argv[3], *t.roots);
  if (!spool) return fail(spool.status().code());
  auto root = recovered_mail::prepare_destination_root(t.lite_root, *t.lite_owner, *t.roots, *spool);
  if (!root) return fail(root.status().code());
  if (!import) return print_import(0, 0, nullptr);
  auto run = recovered_mail::import_spool(*root, *spool, *t.roots, t.guards());
  if (!run) return fail(run.status().code());
  if (run->source_cut_sha256 != spool->manifest.source_cut_sha256 ||
      run->imported + run->already_committed != spool->manifest.items.size()) {
    return fail("import run does not cover the spool");
  }
  auto receipt = recovered_mail::import_result_json(run->result);
  if (!receipt) return fail(receipt.status().code());
  if (auto proved = recovered_mail::verify_terminal_receipt(*root, *receipt); !proved) {
    return fail(proved.status().code());
  }
  return print_import(run->imported, run->already_committed, *receipt);
}

int prepare_command(Transfer& t, int argc, char** argv) { return recovery_command(t, argc, argv, false); }
int import_command(Transfer& t, int argc, char** argv) { return recovery_command(t, argc, argv, true); }

}  // namespace

int main(int argc, char** argv) {
  // One entry per command; each runs on the opened transfer.
  const std::map<std::string, std::function<int(Transfer&, int, char**)>> commands = {
      {"write", write_command},
      {"read", read_command},
      {"prepare", prepare_command},
      {"import", import_command},
  };
  if (argc < 3 || commands.count(argv[1]) == 0) return fail("usage: mail_spool write|read|prepare|import DATA_HOME ...");
  Transfer transfer;
  if (Status s = open_transfer(argv[2], transfer); !s.ok()) return fail(s.code());
  return commands.at(argv[1])(transfer, argc, argv);
}
