// The module registry: a read-only catalogue of built-in modules beside a private state root with the registry
// lock, the identity, the hash-chained receipt journal and its head, per-module data folders and owner leases.
//
// Every operation takes "registry.lock" for its whole run, re-reads the journal and re-verifies what it touches;
// nothing is cached between operations. Every failure is an `Error` holding one code word.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "brackenfold/src/canonical_json.hpp"
#include "brackenfold/src/code_digest.hpp"
#include "brackenfold/src/journal.hpp"
#include "brackenfold/src/manifest.hpp"
#include "brackenfold/src/registry_files.hpp"
#include "brackenfold/src/requests.hpp"
#include "brackenfold/src/services.hpp"
#include "brackenfold/src/values.hpp"

namespace norvi_brackenfold {

struct CatalogueRow {
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
};

class Registry {
 public:
  // Opens, or on first use creates, the state root and checks both roots. Paths are absolute.
  static Result<Registry> open(const std::string& catalogue_root, const std::string& state_root);

  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops every service in module id order, then releases the leases. Writes no receipt.
  ~Registry();

  // The registry document; never fails (the error form carries the code). `refused`, where given, receives the
  // failure the error form was made from, with the file or folder of the state root it is about.
  Json list(Error* refused = nullptr);

  // The module lifecycle. Each gives the module view of the last receipt it appended, or an error.
  // Installs the catalogue's version: "INSTALL" then "AWAIT_PERMISSIONS" (after a "REMOVE" of another version).
  Result<Json> install(const std::string& module_id);
  // Binds exactly the declared permissions ("BIND"), stored in byte order.
  Result<Json> bind_permissions(const std::string& module_id, const std::vector<std::string>& permissions);
  // One step of the transition table, starting or stopping the service where the step needs it.
  Result<Json> transition(const std::string& module_id, const std::string& target);
  // Stops the module and records "REMOVE".
  Result<Json> remove(const std::string& module_id);
  // Starts the service of a module in "ACTIVE", "READY" or "QUIET" again and records "RECOVER".
  Result<Json> recover(const std::string& module_id);

  // Sends one request (a JSON object with operation, scope, payload and optional host) to the running service
  // of a module in "ACTIVE", "READY" or "QUIET" and gives its reply. A network request needs "ACTIVE" and a host
  // of the manifest. A failed exchange stops the service and records "HEALTH_HOLD".
  Result<Json> request(const std::string& module_id, const Json& request);

  std::string catalogue_root;
  std::string state_root;
  std::string catalogue_sha256;
  std::map<std::string, CatalogueRow> catalogue;
  std::map<std::string, ServiceEntry> services;
  std::set<std::string> running_without_service;
  std::map<std::string, OwnerLease> leases;
  ServiceOptions service_options;

 private:
  Registry() = default;
  void release();
};

// The state root held for one operation: its open folder and the registry lock.
struct HeldState {
  fs::DirChain root;
  fs::HeldLock lock;
};
Result<HeldState> lock_state(const Registry& registry);

// CATALOGUE_CHANGED when "registry.json" no longer has the digest taken at open (its read codes pass through).
Error check_catalogue_unchanged(const Registry& registry);
// The first step of every operation after the lock: verifies the journal, the identity and the head, and moves a
// lagging head forward. An unfinished last line (an append that never completed) is cut off when the head does
// not cover it.
Result<RegistryState> load_registry_state(Registry& registry, int state_fd);
// Appends one receipt (the caller fills module_id, module_version, module_sha256, instance, event, state,
// permissions, health and removed) and moves the head.
Result<Receipt> append_receipt(Registry& registry, int state_fd, RegistryState& state, Receipt receipt);
Error write_receipt_head(int state_fd, const std::string& catalogue_sha256, std::uint64_t sequence,
                         const std::string& receipt_sha256);

// Verifies one catalogue module in place and returns its manifest.
Result<Manifest> load_manifest(const Registry& registry, const std::string& module_id);

// Owner leases of this handle.
Result<OwnerLease> acquire_lease(Registry& registry, const std::string& module_id);
Error check_held_lease(const Registry& registry, const std::string& module_id);

// What the list and the lifecycle share.
Result<Receipt> current_receipt(const Registry& registry, const RegistryState& state, const std::string& module_id);
bool check_service_alive(Registry& registry, const std::string& module_id);
Json module_view(Registry& registry, const Receipt& receipt);
Error check_bound_permissions(const std::vector<std::string>& declared, const std::vector<std::string>& bound);
Error check_dependencies(Registry& registry, const std::string& module_id, const Manifest& manifest,
                         const RegistryState& state, std::set<std::string>& visiting);

// Forgets the module's running entry and stops its service; keeps its lease.
void stop_module(Registry& registry, const std::string& module_id);
// `stop_module`, then releases the module's lease.
void release_module(Registry& registry, const std::string& module_id);

}  // namespace norvi_brackenfold
