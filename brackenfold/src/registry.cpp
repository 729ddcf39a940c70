/*
 * Keeps a registry of modules on disk: a catalogue of known builds, a journal of receipts in which
 * each receipt names the digest of the one before it, a head that records how far the journal
 * goes, and an identity that ties the state to one catalogue. Under the registry lock,
 * load_registry_state verifies the journal and finishes or undoes an interrupted append, and
 * append_receipt extends it. Registry holds services and leases in memory, and the views compare
 * receipts with the catalogue and the live processes. Services are stopped before leases are
 * released.
 */
#include "brackenfold/src/registry.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/crypto.hpp"
#include "platform/proc_identity.hpp"
#include "platform/registry_io.hpp"

namespace norvi_brackenfold {
namespace {

using fs::FsError;

constexpr const char* kCatalogueSchema = "NORVI_MODULE_CATALOGUE_V1";
constexpr const char* kIdentitySchema = "NORVI_BRACKENFOLD_STATE_V1";
constexpr const char* kRegistrySchema = "NORVI_BRACKENFOLD_REGISTRY_V1";

std::string registry_path(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A record is read from an object with exactly its keys, or from an array of its values in field order.
bool record_fields(const Json& value, std::initializer_list<const char*> keys, std::vector<const Json*>& out) {
  // The entries of out point into value and come in the order of keys whichever form was used, so
  // callers index them by position; value must outlive them.
  out.clear();
  if (value.is_object()) {
    if (value.size() != keys.size()) return false;
    for (const char* key : keys) {
      auto it = value.find(key);
      if (it == value.end()) return false;
      out.push_back(&*it);
    }
    return true;
  }
  if (value.is_array()) {
    if (value.size() != keys.size()) return false;
    for (const auto& e : value) out.push_back(&e);
    return true;
  }
  return false;
}

// Checks in rounds: the shape of the document and of its rows, then the schema, then the values of
// each row. An id that occurs twice makes emplace fail and is refused instead of replacing the
// first row.
Result<std::map<std::string, CatalogueRow>> read_catalogue(std::string_view bytes) {
  auto value = parse_strict_json(bytes);
  if (!value) return error("JSON_INVALID");
  std::vector<const Json*> fields;
  if (!record_fields(*value, {"schema", "modules"}, fields) || !fields[0]->is_string() || !fields[1]->is_array()) {
    return error("CATALOGUE_INVALID");
  }
  std::vector<CatalogueRow> rows;
  for (const auto& row : *fields[1]) {
    std::vector<const Json*> r;
    if (!record_fields(row, {"module_id", "module_version", "module_sha256"}, r) || !r[0]->is_string() ||
        !r[1]->is_string() || !r[2]->is_string()) {
      return error("CATALOGUE_INVALID");
    }
    rows.push_back({r[0]->get<std::string>(), r[1]->get<std::string>(), r[2]->get<std::string>()});
  }
  if (fields[0]->get<std::string>() != kCatalogueSchema) return error("CATALOGUE_INVALID");
  std::map<std::string, CatalogueRow> catalogue;
  for (auto& row : rows) {
    if (!valid_module_id(row.module_id) || !check_module_version(row.module_version) ||
        !is_digest_text(row.module_sha256)) {
      return error("CATALOGUE_INVALID");
    }
    // Copied because the same emplace call moves the row the id comes from.
    const std::string id = row.module_id;
    if (!catalogue.emplace(id, std::move(row)).second) return error("CATALOGUE_DUPLICATE_ID");
  }
  return catalogue;
}

Error sync_state_file(int state_fd, const char* name) {
  auto fd = open_state_file(state_fd, name);
  if (!fd) return error("JOURNAL_WRITE_FAILED");
  if (!fs::sync_fd(fd->get()).ok()) return error("JOURNAL_WRITE_FAILED");
  return Error::Ok();
}

// The head left behind by a first open that stopped after writing it: the empty journal's head.
bool is_first_head(std::string_view bytes) {
  auto head = parse_head(bytes);
  return head && head->schema == kHeadSchema && is_digest_text(head->catalogue_sha256) && head->sequence == 0 &&
         head->receipt_sha256 == zero_digest();
}

Result<Head> read_head(int state_fd, const std::string& identity_sha256, const std::vector<Receipt>& receipts) {
  auto bytes = read_private_state_file(state_fd, "receipt-head.json");
  if (!bytes || !bytes->has_value()) return error("JOURNAL_INVALID");
  auto head = parse_head(**bytes);
  if (!head) return head.status();
  if (Error e = check_head(*head, identity_sha256, receipts); !e.ok()) return e;
  return head;
}

Result<std::string> read_identity(int state_fd) {
  auto bytes = read_private_state_file(state_fd, "registry.identity");
  if (!bytes || !bytes->has_value()) return error("JOURNAL_INVALID");
  auto value = parse_strict_json(**bytes);
  if (!value) return error("JOURNAL_INVALID");
  auto canonical = canonical_json(*value);
  // The file must be byte for byte the canonical form of its own value, so an added space is
  // refused even though the JSON would parse to the same value.
  if (!canonical || *canonical != **bytes) return error("JOURNAL_INVALID");
  std::vector<const Json*> f;
  if (!record_fields(*value, {"schema", "catalogue_sha256"}, f) || !f[0]->is_string() || !f[1]->is_string() ||
      f[0]->get<std::string>() != kIdentitySchema || !is_digest_text(f[1]->get<std::string>())) {
    return error("JOURNAL_INVALID");
  }
  return f[1]->get<std::string>();
}

// The identity step of a load: the first open writes the head and the identity; later opens verify them.
Error open_identity(Registry& registry, int state_fd, RegistryState& state) {
  auto present = fs::identity_at(state_fd, "registry.identity");
  if (!present) return error("JOURNAL_INVALID");
  if (!present->has_value()) {
    // A first open has no receipts yet, so a journal with receipts and no identity is refused
    // instead of being given a new identity.
    if (!state.receipts.empty()) return error("JOURNAL_INVALID");
    auto head = fs::identity_at(state_fd, "receipt-head.json");
    if (!head) return error("JOURNAL_INVALID");
    if (head->has_value()) {
      // A first open that stopped between the head and the identity left the empty journal's head; anything
      // else without an identity is refused.
      auto bytes = read_private_state_file(state_fd, "receipt-head.json");
      if (!bytes || !bytes->has_value() || !is_first_head(**bytes)) return error("JOURNAL_INVALID");
    }
    // The order makes an interrupted first open repeatable: journal, then head, and the identity
    // last, so an identity on disk means the steps before it were done. A stop after the head
    // leaves sequence 0 with the zero digest, which the branch above accepts, and these steps
    // simply run again.
    if (Error e = sync_state_file(state_fd, "receipts.jsonl"); !e.ok()) return e;
    if (Error e = write_receipt_head(state_fd, registry.catalogue_sha256, 0, zero_digest()); !e.ok()) return e;
    Json identity = {{"schema", kIdentitySchema}, {"catalogue_sha256", registry.catalogue_sha256}};
    if (Error e = write_state_file(state_fd, "registry.identity", identity); !e.ok()) return e;
    state.catalogue_sha256 = registry.catalogue_sha256;
    return Error::Ok();
  }
  auto identity = read_identity(state_fd);
  if (!identity) return identity.status();
  auto head = read_head(state_fd, *identity, state.receipts);
  if (!head) return head.status();
  state.catalogue_sha256 = *identity;
  // append_receipt writes the journal line before the head, so a stop between the two leaves the
  // head behind. With 5 receipts and a head at 4, the head is rewritten to 5 with the last
  // receipt's digest.
  if (head->sequence < state.receipts.size()) {
    return write_receipt_head(state_fd, *identity, state.receipts.size(), state.receipts.back().receipt_sha256);
  }
  return Error::Ok();
}

// The journal read in pieces through one buffer that is reused, each piece's complete lines verified as they come:
// a journal near its limit never needs memory of its size (fresh memory is most of what reading it would cost). At
// most one byte past the limit is read, so a file that grew beyond it is refused. A line longer than the buffer
// grows it.
Result<JournalContents> read_and_verify_journal(int fd, std::uint64_t size) {
  constexpr std::size_t kPiece = 2 << 20;
  // One byte more than the file's size lets the final read return 0 without the buffer being full:
  // a 100-byte journal gets 101 bytes and need not grow. Journals of 2 MiB and more start with a 2
  // MiB piece.
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, kPiece));
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  JournalVerifier verifier(size);
  std::uint64_t offset = 0;  // bytes read so far
  std::size_t held = 0;      // bytes in the buffer after the last complete line
  for (;;) {
    // A full buffer holds a single line whose end has not come yet. It doubles, as from 2 MiB to 4
    // MiB, up to one byte past the limit; a buffer already that large is refused.
    if (held == capacity) {
      if (capacity > kJournalLimit) return error("JOURNAL_INVALID");
      const std::size_t grown = std::min<std::size_t>(capacity * 2, kJournalLimit + 1);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buffer.get(), held);
      buffer = std::move(bigger);
      capacity = grown;
    }
    auto n = fs::read_at(fd, buffer.get() + held, capacity - held, offset);
    if (!n) return error("JOURNAL_INVALID");
    if (*n == 0) break;
    offset += *n;
    held += *n;
    if (offset > kJournalLimit) return error("JOURNAL_INVALID");
    const std::string_view piece(buffer.get(), held);
    const std::size_t last_lf = piece.rfind('\n');
    if (last_lf == std::string_view::npos) continue;
    if (!verifier.add_lines(piece.substr(0, last_lf + 1))) return error("JOURNAL_INVALID");
    // Moves the unfinished line to the front: with 10 bytes held and the last line feed at index
    // 6, 7 bytes were verified and 3 remain. The two ranges can overlap, hence memmove.
    held -= last_lf + 1;
    std::memmove(buffer.get(), buffer.get() + last_lf + 1, held);
  }
  // held is now the length of the text after the last line feed, 0 for a journal that ends with a
  // complete line.
  return verifier.finish(held);
}

Json error_document(const Error& e) {
  return Json{{"schema", kRegistrySchema},
              {"modules", Json::array()},
              {"health", "HOLD"},
              {"error", e.code()},
              {"privilege_isolation", "HOLD_SAME_UID"}};
}

// The time goes into receipts as decimal text. A clock set before 1970 is reported through
// before_epoch, and append_receipt then refuses to write.
std::string now_ns_text(bool& before_epoch) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  before_epoch = ns < 0;
  return std::to_string(ns);
}

}  // namespace

// ---- Handle ----

Registry& Registry::operator=(Registry&& other) noexcept {
  // Without this test a self-assignment would stop the registry's own services. In the other case
  // what this object held is released before the members are taken over.
  if (this != &other) {
    release();
    catalogue_root = std::move(other.catalogue_root);
    state_root = std::move(other.state_root);
    catalogue_sha256 = std::move(other.catalogue_sha256);
    catalogue = std::move(other.catalogue);
    services = std::move(other.services);
    running_without_service = std::move(other.running_without_service);
    leases = std::move(other.leases);
    service_options = std::move(other.service_options);
  }
  return *this;
}

Registry::~Registry() { release(); }

void Registry::release() {
  // One service after another, in module id order, each discarded once stopped.
  while (!services.empty()) {
    // Taken out of the map before it is stopped, so each pass shortens the map, and the entry is
    // destroyed at the end of the pass.
    auto entry = services.extract(services.begin());
    stop_service(entry.mapped());
  }
  running_without_service.clear();
  leases.clear();  // each lease unlocks while its file is still the same, and closes
}

Result<HeldState> lock_state(const Registry& registry) {
  auto root = open_folder(registry.state_root);
  if (!root) return about_state_folder(error("JOURNAL_INVALID"), registry.state_root);
  auto lock = lock_registry(root->fd(), registry.state_root);
  if (!lock) return lock.status();
  return HeldState{std::move(*root), std::move(*lock)};
}

Result<Registry> Registry::open(const std::string& catalogue_root, const std::string& state_root) {
  if (Error e = check_root_path(catalogue_root); !e.ok()) return e;
  auto root = check_state_root(state_root);
  if (!root) return about_state_folder(root.status(), state_root);
  const std::string modules = registry_path(state_root, "modules");
  if (auto m = check_state_root(modules); !m) return about_state_folder(m.status(), modules);
  auto lock = lock_registry(root->fd(), state_root);
  if (!lock) return lock.status();
  // Done under the lock, since another holder could still be writing the files this removes.
  remove_state_leftovers(root->fd());
  if (Error e = check_lease_migration(modules); !e.ok()) return e;
  const std::string leases = registry_path(state_root, "leases");
  if (auto l = check_state_root(leases); !l) return about_state_folder(l.status(), leases);
  auto bytes = read_bounded_file(registry_path(catalogue_root, "registry.json"));
  if (!bytes) return bytes.status();
  auto catalogue = read_catalogue(*bytes);
  if (!catalogue) return catalogue.status();

  Registry registry;
  registry.catalogue_root = catalogue_root;
  registry.state_root = state_root;
  // Hashed over the raw bytes of the file, so later even a change of spacing counts as
  // CATALOGUE_CHANGED.
  registry.catalogue_sha256 = norvi::crypto::sha256_hex(*bytes);
  registry.catalogue = std::move(*catalogue);
  // Run for its checks and, on a first open, for writing the head and the identity. The loaded
  // state is dropped, because list loads it again under its own lock.
  auto state = load_registry_state(registry, root->fd());
  if (!state) return state.status();
  return registry;
}

Error check_catalogue_unchanged(const Registry& registry) {
  auto bytes = read_bounded_file(registry_path(registry.catalogue_root, "registry.json"));
  if (!bytes) return bytes.status();
  if (norvi::crypto::sha256_hex(*bytes) != registry.catalogue_sha256) return error("CATALOGUE_CHANGED");
  return Error::Ok();
}

// The caller must hold the registry lock, as both open and list do, because this may cut the
// journal and write the head and the identity.
Result<RegistryState> load_registry_state(Registry& registry, int state_fd) {
  if (Error e = check_lease_migration(registry_path(registry.state_root, "modules")); !e.ok()) return e;
  if (Error e = check_catalogue_unchanged(registry); !e.ok()) return e;
  auto identity = fs::identity_at(state_fd, "registry.identity");
  auto journal_entry = fs::identity_at(state_fd, "receipts.jsonl");
  if (!identity || !journal_entry) return error("JOURNAL_INVALID");
  // Looked up before the journal is opened, so the answer tells what was there beforehand: an
  // identity whose journal is gone is refused and not treated as a first open.
  if (identity->has_value() && !journal_entry->has_value()) return error("JOURNAL_INVALID");

  auto journal = open_state_file(state_fd, "receipts.jsonl");
  if (!journal) return journal.status();
  auto size = fs::identity_of(journal->get());
  if (!size || size->bytes > kJournalLimit) return error("JOURNAL_INVALID");
  auto contents = read_and_verify_journal(journal->get(), size->bytes);
  if (!contents) return contents.status();

  if (contents->torn_tail_bytes > 0) {
    // An append that stopped inside its line never reached the head: when the head does not cover the
    // unfinished line, cut it off so the journal ends at its last complete line again.
    if (!identity->has_value()) return error("JOURNAL_INVALID");
    // read_head is called for its check against the complete receipts, and only when that passes
    // is the tail removed. With 500 complete bytes and a tail of 20, the file is cut back to 500
    // and synced.
    auto id = read_identity(state_fd);
    if (!id) return id.status();
    auto head = read_head(state_fd, *id, contents->receipts);
    if (!head) return head.status();
    if (!fs::truncate_to(journal->get(), contents->complete_bytes).ok() || !fs::sync_fd(journal->get()).ok() ||
        !fs::sync_fd(state_fd).ok()) {
      return error("JOURNAL_WRITE_FAILED");
    }
  }
  journal->reset();

  RegistryState state;
  state.receipts = std::move(contents->receipts);
  state.latest = std::move(contents->latest);
  if (Error e = open_identity(registry, state_fd, state); !e.ok()) return e;
  return state;
}

Error write_receipt_head(int state_fd, const std::string& catalogue_sha256, std::uint64_t sequence,
                         const std::string& receipt_sha256) {
  return write_state_file(state_fd, "receipt-head.json",
                          head_value(Head{kHeadSchema, catalogue_sha256, sequence, receipt_sha256}));
}

Result<Receipt> append_receipt(Registry& registry, int state_fd, RegistryState& state, Receipt r) {
  (void)registry;
  r.schema = kReceiptSchema;
  // Sequences start at 1 and have no gaps, so the number of receipts gives the next one. Each
  // receipt carries the digest of the one before, the first one the zero digest.
  r.sequence = state.receipts.size() + 1;
  r.previous_sha256 = state.receipts.empty() ? zero_digest() : state.receipts.back().receipt_sha256;
  bool before_epoch = false;
  r.timestamp_ns = now_ns_text(before_epoch);
  if (before_epoch) return error("CLOCK_INVALID");
  // The fields above are set first so that the digest is taken of the receipt as it will be
  // written.
  auto digest = receipt_digest(r);
  if (!digest) return digest.status();
  r.receipt_sha256 = *digest;
  auto found = state.latest.find(r.module_id);
  if (!check_receipt(found == state.latest.end() ? nullptr : &found->second, r).ok()) return error("JOURNAL_INVALID");
  auto value = receipt_value(r);
  if (!value) return value.status();
  auto line = canonical_json(*value);
  if (!line) return error("JOURNAL_INVALID");
  line->push_back('\n');

  auto journal = open_state_file(state_fd, "receipts.jsonl");
  if (!journal) return journal.status();
  auto before = fs::identity_of(journal->get());
  if (!before) return error("JOURNAL_INVALID");
  if (!fs::append_all(journal->get(), *line).ok()) {
    // Take a partly written line back out, so the journal keeps ending at a complete line.
    fs::truncate_to(journal->get(), before->bytes);
    return error("JOURNAL_WRITE_FAILED");
  }
  // The line has to be on disk before the head names it; the other way round, a stop could leave a
  // head that points past the end of the journal.
  if (!fs::sync_fd(journal->get()).ok() || !fs::sync_fd(state_fd).ok()) return error("JOURNAL_WRITE_FAILED");
  if (Error e = write_receipt_head(state_fd, state.catalogue_sha256, r.sequence, r.receipt_sha256); !e.ok()) return e;
  // Memory follows only when both files are written. If writing the head failed, the line stays in
  // the journal and the next load brings the head up to it.
  state.latest[r.module_id] = r;
  state.receipts.push_back(r);
  return r;
}

// ---- Manifests and leases ----

Result<Manifest> load_manifest(const Registry& registry, const std::string& module_id) {
  if (Error e = check_catalogue_unchanged(registry); !e.ok()) return e;
  auto row = registry.catalogue.find(module_id);
  if (row == registry.catalogue.end()) return error("MODULE_UNKNOWN");
  return verify_module_folder(registry.catalogue_root, module_id, row->second.module_version,
                              row->second.module_sha256);
}

// Hands the lease over: one already held is verified and taken out of the registry, so the caller
// owns it and has to put it back if the registry is to keep it. If verification fails it remains
// in the registry.
Result<OwnerLease> acquire_lease(Registry& registry, const std::string& module_id) {
  if (Error e = check_lease_migration(registry_path(registry.state_root, "modules")); !e.ok()) return e;
  if (!valid_module_id(module_id)) return error("MODULE_UNKNOWN");
  auto held = registry.leases.find(module_id);
  if (held != registry.leases.end()) {
    if (Error e = verify_lease(registry.state_root, module_id, held->second); !e.ok()) return e;
    OwnerLease lease = std::move(held->second);
    registry.leases.erase(held);
    return lease;
  }
  return open_and_lock_lease(registry.state_root, module_id);
}

Error check_held_lease(const Registry& registry, const std::string& module_id) {
  auto held = registry.leases.find(module_id);
  if (held == registry.leases.end()) return error("MODULE_RECOVERY_REQUIRED");
  return verify_lease(registry.state_root, module_id, held->second);
}

// ---- Views ----

Result<Receipt> current_receipt(const Registry& registry, const RegistryState& state, const std::string& module_id) {
  auto row = registry.catalogue.find(module_id);
  if (row == registry.catalogue.end()) return error("MODULE_UNKNOWN");
  auto latest = state.latest.find(module_id);
  // A receipt counts only for the exact build in the catalogue: once the catalogue names another
  // version or digest, the module is reported as not installed, although its receipt stays in
  // state.
  if (latest == state.latest.end() || latest->second.removed ||
      latest->second.module_version != row->second.module_version ||
      latest->second.module_sha256 != row->second.module_sha256) {
    return error("MODULE_NOT_INSTALLED");
  }
  return latest->second;
}

// Goes from the lease to the service entry to the live process, and a failure at any step gives
// false. Without a verified lease not even a running process counts.
bool check_service_alive(Registry& registry, const std::string& module_id) {
  auto lease = registry.leases.find(module_id);
  if (lease == registry.leases.end() || !verify_lease(registry.state_root, module_id, lease->second).ok()) {
    return false;
  }
  // Such a module has no process to look at, so the lease alone decides.
  if (registry.running_without_service.count(module_id) != 0) return true;
  auto found = registry.services.find(module_id);
  if (found == registry.services.end()) return false;
  const ServiceEntry& entry = found->second;
  if (entry.supervisor) {
    auto status = entry.supervisor->try_wait();
    if (!status || status->has_value()) return false;
  }
  if (entry.reaped || !entry.start_record) return false;
  const StartRecord& r = *entry.start_record;
  const auto pid = static_cast<std::uint32_t>(entry.pid());
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The start record must describe a direct child of this process that runs under the same user
  // and leads its own process group, so its pid and pgid are equal.
  if (r.pid != pid || r.uid != ::geteuid() || r.ppid != self || r.pgid != pid) return false;
  // The process as it is now, read twice through one open folder: the same start, and neither stopped nor a
  // zombie.
  auto folder = norvi::open_proc_dir(static_cast<pid_t>(pid));
  if (!folder) return false;
  auto now = norvi::read_proc_identity_at(folder->get(), static_cast<pid_t>(pid));
  // The pid alone could have been reused by another process; start_ticks tells the two apart.
  if (!now || static_cast<std::uint32_t>(now->pid) != pid || now->uid_effective != r.uid ||
      now->start_ticks != r.start_ticks || static_cast<std::uint32_t>(now->pgrp) != pid ||
      static_cast<std::uint32_t>(now->ppid) != self) {
    return false;
  }
  auto again = norvi::read_proc_identity_at(folder->get(), static_cast<pid_t>(pid));
  return again && !again->stopped() && !again->zombie();
}

Json module_view(Registry& registry, const Receipt& receipt) {
  Json view = *receipt_value(receipt);
  auto service = registry.services.find(receipt.module_id);
  const bool has_service = service != registry.services.end();
  view["service_pid"] = has_service ? Json(service->second.pid()) : Json(nullptr);
  // The receipt tells what held when it was written, so RUNNING is checked again. Right after
  // Registry::open there are no service entries and such a module shows RECOVERY_REQUIRED; with an
  // entry whose process is gone it shows HOLD.
  if (receipt.health == "RUNNING" && !check_service_alive(registry, receipt.module_id)) {
    view["health"] = has_service ? "HOLD" : "RECOVERY_REQUIRED";
  }
  return view;
}

Error check_bound_permissions(const std::vector<std::string>& declared, const std::vector<std::string>& bound) {
  const std::set<std::string> want(declared.begin(), declared.end());
  const std::set<std::string> have(bound.begin(), bound.end());
  // The sets ignore order, and the size comparison reveals repeats. With a and b declared, the
  // binding b, a passes, while a, b, b and a alone are refused.
  if (have.size() != bound.size() || want != have) return error("PERMISSION_BINDING_REQUIRED");
  return Error::Ok();
}

Error check_dependencies(Registry& registry, const std::string& module_id, const Manifest& manifest,
                         const RegistryState& state, std::set<std::string>& visiting) {
  // visiting holds the modules on the current path, not those seen so far. If A needs B and B
  // needs A, A is still in the set and that is a cycle; a dependency shared by two modules is
  // fine, because it is erased once it has been checked.
  if (!visiting.insert(module_id).second) return error("MODULE_DEPENDENCY_CYCLE");
  for (const auto& dependency : manifest.dependencies) {
    auto dep_manifest = load_manifest(registry, dependency);
    if (!dep_manifest) return dep_manifest.status();
    auto receipt = current_receipt(registry, state, dependency);
    if (!receipt) return error("MODULE_DEPENDENCY_UNAVAILABLE");
    const std::string& s = receipt->state;
    if ((s != "ACTIVE" && s != "READY" && s != "QUIET") || receipt->health != "RUNNING" ||
        !check_service_alive(registry, dependency)) {
      return error("MODULE_DEPENDENCY_UNAVAILABLE");
    }
    if (Error e = check_bound_permissions(dep_manifest->permissions, receipt->permissions); !e.ok()) return e;
    if (Error e = check_dependencies(registry, dependency, *dep_manifest, state, visiting); !e.ok()) return e;
  }
  // Error returns skip this and leave entries behind, so a set must not be used again after a
  // failure; list makes a new one for each module.
  visiting.erase(module_id);
  return Error::Ok();
}

// ---- The list document ----

Json Registry::list(Error* refused) {
  const auto failed = [refused](const Error& e) {
    if (refused != nullptr) *refused = e;
    return error_document(e);
  };
  auto held = lock_state(*this);
  if (!held) return failed(held.status());
  auto state = load_registry_state(*this, held->root.fd());
  if (!state) return failed(state.status());

  Json rows = Json::array();
  for (const auto& [id, row] : catalogue) {
    auto latest = state->latest.find(id);
    Json entry;
    // removed is not looked at here, unlike in current_receipt, so a removed module is still shown
    // from its receipt.
    const bool current = latest != state->latest.end() && latest->second.module_version == row.module_version &&
                         latest->second.module_sha256 == row.module_sha256;
    if (current) {
      entry = module_view(*this, latest->second);
    } else {
      entry = Json{{"module_id", row.module_id},   {"module_version", row.module_version},
                   {"module_sha256", row.module_sha256}, {"state", "AVAILABLE"},
                   {"health", "AVAILABLE"},         {"instance", 0},
                   {"removed", false},              {"service_pid", nullptr}};
      // The latest receipt belongs to another build than the catalogue's: the row stays AVAILABLE
      // for the catalogue's build, its health becomes HOLD, and the earlier build appears under
      // the historical names.
      if (latest != state->latest.end()) {
        entry["health"] = "HOLD";
        entry["epoch_status"] = "QUARANTINED_BUILD";
        entry["historical_instance"] = latest->second.instance;
        entry["historical_module_version"] = latest->second.module_version;
        entry["historical_module_sha256"] = latest->second.module_sha256;
      }
    }
    auto manifest = load_manifest(*this, id);
    // A module that fails verification does not end the list; its row carries the error code.
    if (!manifest) {
      entry["manifest_status"] = "HOLD";
      entry["manifest_error"] = manifest.status().code();
    } else {
      Json value = manifest_value(*manifest);
      if (!canonical_json(value)) return error_document(error("MANIFEST_INVALID"));
      entry["manifest_status"] = "VERIFIED";
      entry["manifest"] = value;
      entry["ui_surfaces"] = manifest->ui_surfaces;
      entry["entrypoints"] = Json{{"service", manifest->entrypoints.service}, {"ui", manifest->entrypoints.ui}};
      entry["permissions_declared"] = manifest->permissions;
      entry["network_hosts"] = manifest->network_hosts;
      const std::string s = entry["state"].get<std::string>();
      // Dependencies are checked in the same three states that check_dependencies demands of a
      // dependency. A failure changes the health in this row and writes no receipt.
      if (s == "ACTIVE" || s == "READY" || s == "QUIET") {
        std::set<std::string> visiting;
        if (Error e = check_dependencies(*this, id, *manifest, *state, visiting); !e.ok()) {
          entry["health"] = "HOLD";
          entry["dependency_error"] = e.code();
        }
      }
    }
    rows.push_back(std::move(entry));
  }
  return Json{{"schema", kRegistrySchema},
              {"modules", std::move(rows)},
              {"privilege_isolation", "HOLD_SAME_UID"},
              {"authority_effect", "NONE"},
              {"Marlit_access", "NONE"},
              {"receipt_head", state->receipts.empty() ? Json(nullptr) : Json(state->receipts.back().receipt_sha256)}};
}

}  // namespace norvi_brackenfold
