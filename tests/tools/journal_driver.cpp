// A single-threaded driver for crash tests: runs exactly one operation of the outgoing journal toolkit or of the
// Transmit draft store and prints one JSON line, {"ok":true,...} or {"code":"..."}. Being single-threaded keeps the
// system call counts deterministic, so strace can kill it or fail a call at the N-th call of a kind.
//
//   journal_driver open-root <path>
//   journal_driver cas <root> <name> <digest|absent> <bytes-file>
//   journal_driver read <root> <name>
//   journal_driver stage <root> <name> <bytes-file>
//   journal_driver publish <root> <stage> <target> <stamp-json> <digest>
//   journal_driver export <root> <name> <bytes-file>
//   journal_driver read-source <root> <name> <cap>
//   journal_driver draft-save <folder> <owner> <document-file> <digest|none>
//   journal_driver draft-load <folder> <owner>
//   journal_driver owner-save <folder> <owner> <document-file> <digest|none> <label>
//   journal_driver legacy-load <folder> <label>
//   journal_driver approve <folder> <label> <digest>
//
// The outgoing journal's own commands are listed in journal_driver_outgoing.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mail/toolkit/journal.hpp"
#include "mail/draft_store/transmit_store.hpp"
#include "mail/draft_store/transmit_store_owner.hpp"
#include "tests/tools/journal_driver_outgoing.hpp"

namespace journal = gmail_outgoing::journal;

namespace {

using norvi::Json;

int answer(const Json& reply) {
  std::printf("%s\n", norvi::dump_compact(reply).c_str());
  return 0;
}

int answer(const norvi::Status& status, Json extra = Json::object()) {
  if (!status.ok()) return answer(Json{{"code", status.code()}});
  extra["ok"] = true;
  return answer(extra);
}

std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::optional<std::string> digest_arg(const std::string& arg) {
  if (arg == "absent" || arg == "none") return std::nullopt;
  return arg;
}

norvi::Status pass() { return norvi::Status(); }

int run(const std::vector<std::string>& a) {
  const std::string& op = a[0];
  if (op == "open-root" && a.size() == 2) {
    auto root = journal::open_private_root(a[1]);
    return answer(root.status());
  }
  if ((op == "cas" && a.size() == 5) || (op == "read" && a.size() == 3) || (op == "stage" && a.size() == 4) ||
      (op == "publish" && a.size() == 6)) {
    auto root = journal::open_private_root(a[1]);
    if (!root) return answer(root.status());
    auto lock = journal::lock_journal(*root);
    if (!lock) return answer(lock.status());
    if (op == "cas") return answer(journal::write_cas(*lock, a[2], digest_arg(a[3]), slurp(a[4]), journal::no_guard()));
    if (op == "read") {
      auto file = journal::read_journal_file(*lock, a[2]);
      if (!file) return answer(file.status());
      return answer(norvi::Status(), file->has_value() ? Json{{"digest", (*file)->digest}} : Json{{"absent", true}});
    }
    if (op == "stage") {
      const std::string bytes = slurp(a[3]);
      if (norvi::Status s = journal::write_cas(*lock, a[2], std::nullopt, bytes, journal::no_guard()); !s.ok()) {
        return answer(s);
      }
      auto stamp = journal::stat_transfer_file_locked(*lock, a[2]);
      if (!stamp) return answer(stamp.status());
      return answer(norvi::Status(), Json{{"stamp", *norvi::parse_strict(journal::stamp_json(**stamp))},
                                          {"digest", journal::sha256_hex_of(bytes)}});
    }
    auto stamp_value = norvi::parse_strict(a[4]);
    if (!stamp_value) return answer(stamp_value.status());
    auto stamp = journal::stamp_from_json(*stamp_value);
    if (!stamp) return answer(stamp.status());
    auto published = journal::publish_transfer_stage(*lock, a[2], a[3], *stamp, a[5], pass);
    if (!published) return answer(published.status());
    return answer(norvi::Status(), Json{{"stamp", *norvi::parse_strict(journal::stamp_json(*published))}});
  }
  if (op == "export" && a.size() == 4) {
    auto root = journal::open_private_root(a[1]);
    if (!root) return answer(root.status());
    return answer(journal::write_transfer_export(*root, a[2], slurp(a[3]), journal::ExportGuards{pass, pass, pass}));
  }
  if (op == "read-source" && a.size() == 4) {
    auto root = journal::open_private_root(a[1]);
    if (!root) return answer(root.status());
    auto lock = journal::lock_source(*root, ".transmit.lock");
    if (!lock) return answer(lock.status());
    auto file = journal::read_source_file(*lock, a[2], std::stoull(a[3]));
    if (!file) return answer(file.status());
    return answer(norvi::Status(), file->has_value() ? Json{{"bytes", (*file)->bytes.size()}} : Json{{"absent", true}});
  }
  if (op == "draft-save" && a.size() == 5) {
    auto document = norvi::parse_strict(slurp(a[3]));
    if (!document) return answer(document.status());
    return answer(transmit_store::write_store(a[1], a[2], *document, digest_arg(a[4]), pass));
  }
  if (op == "draft-load" && a.size() == 3) {
    auto loaded = transmit_store::read_bound_store(a[1], a[2]);
    if (!loaded) return answer(loaded.status());
    return answer(norvi::Status(), loaded->has_value() ? Json{{"digest", (*loaded)->digest}} : Json{{"absent", true}});
  }
  if (op == "owner-save" && a.size() == 6) {
    auto document = norvi::parse_strict(slurp(a[3]));
    if (!document) return answer(document.status());
    return answer(transmit_store_owner::bind_store_owner(a[1], a[2], *document, digest_arg(a[4]), a[5], pass));
  }
  if (op == "legacy-load" && a.size() == 3) {
    auto snapshot = transmit_store::load_store(a[1], a[2], pass);
    if (!snapshot) return answer(snapshot.status());
    Json out{{"approved", snapshot->approved}};
    out["digest"] = snapshot->digest ? Json(*snapshot->digest) : Json(nullptr);
    return answer(norvi::Status(), out);
  }
  if (op == "approve" && a.size() == 4) {
    return answer(transmit_store::approve_legacy_store(a[1], a[2], a[3], pass));
  }
  if (int outgoing = journal_driver::run_outgoing(a); outgoing >= 0) return outgoing;
  std::fprintf(stderr, "journal_driver: unknown or incomplete command\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: journal_driver <command> <arguments>\n");
    return 2;
  }
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
