// The module lifecycle: install, permission binding, transitions, removal and recovery, each one registry
// operation under "registry.lock" that reloads and verifies the journal, appends its receipts and returns the
// module view of the last one. Services start and stop here through `spawn_service` and `stop_service`; the
// owner lease keeps two processes on one state root from running one module's service at once.
#include <algorithm>

#include "brackenfold/src/registry.hpp"

namespace norvi_brackenfold {
namespace {

// Carries out each lifecycle request against the receipt journal. `begin` opens the operation, the
// method tests the module's latest receipt and the manifest, leases and services are changed, and
// a copy of the latest receipt with new state, event and health is appended. The `Registry` keeps
// services and leases in memory between calls, while the journal holds what was recorded, so
// ACTIVE and QUIET need both to agree. A service is started or stopped before its receipt is
// written; where a failed append would leave the two apart, the module is released.
bool running_state(const std::string& state) { return state == "ACTIVE" || state == "READY" || state == "QUIET"; }

// Exact, case-sensitive match against the seven state names, so a caller's arbitrary word is
// turned away before `transition_allowed` is asked about it.
bool is_state_word(const std::string& word) {
  static const char* const kStates[] = {"VERIFIED", "PERMISSIONS", "BOUND", "READY", "ACTIVE", "QUIET",
                                        "DISCONNECTED"};
  return std::any_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return word == s; });
}

// The common opening of every operation: the registry lock, the verified journal and, except for removal, the
// module's manifest verified in place.
struct Operation {
  // Declared first and so destroyed last: what `lock_state` returned outlives the state and
  // manifest read under it, for as long as the caller keeps the operation.
  HeldState held;
  RegistryState state;
  std::optional<Manifest> manifest;
  int fd() const { return held.root.fd(); }
};

// Any failing step returns its own status, and what was acquired before it goes out of scope on
// the way out. The lock comes before the journal is read, so the receipts a method decides on are
// the ones it appends after.
Result<Operation> begin(Registry& registry, const std::string& module_id, bool with_manifest) {
  auto held = lock_state(registry);
  if (!held) return held.status();
  auto state = load_registry_state(registry, held->root.fd());
  if (!state) return state.status();
  Operation op{std::move(*held), std::move(*state), std::nullopt};
  if (with_manifest) {
    auto manifest = load_manifest(registry, module_id);
    if (!manifest) return manifest.status();
    op.manifest = std::move(*manifest);
  }
  return op;
}

// Appends one receipt; on failure the module is stopped and its lease released.
Result<Receipt> append_or_release(Registry& registry, Operation& op, Receipt receipt) {
  // Copied before the receipt is moved into `append_receipt`, because the failure path still needs
  // the id.
  const std::string module_id = receipt.module_id;
  auto appended = append_receipt(registry, op.fd(), op.state, std::move(receipt));
  if (!appended) release_module(registry, module_id);
  return appended;
}

// Takes the receipt by value, so the entry in `latest` stays unchanged. Version, digest, instance
// and permissions carry over, which ties the REMOVE receipt to the installation it ends.
Receipt removal_of(Receipt latest) {
  latest.event = "REMOVE";
  latest.state = "DISCONNECTED";
  latest.health = "STOPPED";
  latest.removed = true;
  return latest;
}

}  // namespace

// Ends the module's service in this process but keeps the lease, for callers that go on working
// under it. The entry leaves the map before `stop_service` runs, and a module without a service
// passes through with no effect.
void stop_module(Registry& registry, const std::string& module_id) {
  registry.running_without_service.erase(module_id);
  auto entry = registry.services.extract(module_id);
  if (!entry.empty()) stop_service(entry.mapped());
}

// The service is stopped before the lease is given up. In the other order, a second process could
// take the lease and start the module while this service was still running.
void release_module(Registry& registry, const std::string& module_id) {
  stop_module(registry, module_id);
  auto lease = registry.leases.extract(module_id);
  if (!lease.empty()) lease.mapped().release();
}

Result<Json> Registry::install(const std::string& module_id) {
  auto op = begin(*this, module_id, true);
  if (!op) return op.status();
  const Manifest& manifest = *op->manifest;
  auto latest = op->state.latest.find(module_id);
  // A removed module still has a latest receipt, so being found in the map isn't enough to count
  // as installed.
  const bool installed = latest != op->state.latest.end() && !latest->second.removed;
  // The same version and digest are refused before the lease is taken or anything is stopped, so a
  // repeated install leaves a running service alone. A change in either one counts as a
  // replacement.
  if (installed && latest->second.module_version == manifest.module_version &&
      latest->second.module_sha256 == manifest.module_sha256) {
    return error("MODULE_ALREADY_INSTALLED");
  }
  auto lease = acquire_lease(*this, module_id);
  if (!lease) return lease.status();
  stop_module(*this, module_id);

  // Instances count up across removals: a first install gets 1, and a module last removed at
  // instance 3 comes back as 4. Replacing an installed instance 3 first appends a REMOVE receipt
  // that still carries 3, then installs 4.
  std::uint64_t instance = 1;
  if (latest != op->state.latest.end()) instance = latest->second.instance + 1;
  if (installed) {
    auto removed = append_receipt(*this, op->fd(), op->state, removal_of(latest->second));
    if (!removed) return removed.status();
    instance = removed->instance + 1;
  }
  Receipt r;
  r.module_id = module_id;
  r.module_version = manifest.module_version;
  r.module_sha256 = manifest.module_sha256;
  r.instance = instance;
  r.event = "INSTALL";
  r.state = "VERIFIED";
  r.health = "VERIFIED";
  r.removed = false;
  auto first = append_receipt(*this, op->fd(), op->state, r);
  if (!first) return first.status();
  // Installing leaves two receipts, VERIFIED and then PERMISSIONS. The module therefore ends in
  // the one state that `bind_permissions` accepts.
  Receipt awaiting = *first;
  awaiting.event = "AWAIT_PERMISSIONS";
  awaiting.state = "PERMISSIONS";
  awaiting.health = "AWAITING_PERMISSIONS";
  auto second = append_receipt(*this, op->fd(), op->state, awaiting);
  if (!second) {
    release_module(*this, module_id);
    return second.status();
  }
  Json view = module_view(*this, *second);
  lease->release();
  return view;
}

Result<Json> Registry::bind_permissions(const std::string& module_id, const std::vector<std::string>& permissions) {
  auto op = begin(*this, module_id, true);
  if (!op) return op.status();
  auto current = current_receipt(*this, op->state, module_id);
  if (!current) return current.status();
  if (current->state != "PERMISSIONS") return error("LIFECYCLE_TRANSITION_INVALID");
  std::vector<std::string> sorted = permissions;
  // Sorting puts equal words side by side for `adjacent_find`, allows the binary search below, and
  // makes the recorded list independent of the caller's order. For example, "b", "a", "b" becomes
  // "a", "b", "b" and is refused as a duplicate.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return error("PERMISSION_DUPLICATE");
  const auto& declared = op->manifest->permissions;
  // The two loops together require exactly the declared set. With "a" and "b" declared, binding
  // "a", "c" fails here as undeclared, and binding only "a" fails in the next loop as incomplete.
  for (const auto& word : sorted) {
    if (std::find(declared.begin(), declared.end(), word) == declared.end()) return error("PERMISSION_UNDECLARED");
  }
  for (const auto& word : declared) {
    if (!std::binary_search(sorted.begin(), sorted.end(), word)) return error("PERMISSION_BINDING_INCOMPLETE");
  }
  Receipt bound = *current;
  bound.permissions = std::move(sorted);
  bound.event = "BIND";
  bound.state = "BOUND";
  bound.health = "BOUND";
  auto appended = append_or_release(*this, *op, std::move(bound));
  if (!appended) return appended.status();
  return module_view(*this, *appended);
}

Result<Json> Registry::transition(const std::string& module_id, const std::string& target) {
  auto op = begin(*this, module_id, true);
  if (!op) return op.status();
  auto current = current_receipt(*this, op->state, module_id);
  if (!current) return current.status();
  const Manifest& manifest = *op->manifest;
  const std::string from = current->state;
  // Tested ahead of the general rule so the caller learns that `bind_permissions` is the way from
  // PERMISSIONS to BOUND, rather than getting the plain transition error.
  if (target == "BOUND" && from == "PERMISSIONS") return error("PERMISSION_BINDING_REQUIRED");
  if (!is_state_word(target) || target == from || !transition_allowed(from, target)) {
    return error("LIFECYCLE_TRANSITION_INVALID");
  }

  std::string health = current->health;
  // Declared outside the branches so that a lease taken for DISCONNECTED lasts beyond the append
  // of its receipt.
  std::optional<OwnerLease> operation_lease;  // released when the operation ends
  if (target == "DISCONNECTED") {
    // The lease comes first: if it can't be had, the operation returns with the service and the
    // journal untouched.
    auto lease = acquire_lease(*this, module_id);
    if (!lease) return lease.status();
    operation_lease.emplace(std::move(*lease));
    stop_module(*this, module_id);
    health = "STOPPED";
  } else if (target == "READY" || target == "ACTIVE" || target == "QUIET") {
    // Repeated for each running state, because the manifest was loaded anew for this operation and
    // may differ from the one the permissions were bound against.
    if (Error e = check_bound_permissions(manifest.permissions, current->permissions); !e.ok()) return e;
    std::set<std::string> visiting;
    if (Error e = check_dependencies(*this, module_id, manifest, op->state, visiting); !e.ok()) return e;
    if (target == "READY") {
      if (Error e = spawn_service(*this, module_id, manifest, current->instance); !e.ok()) return e;
      health = "RUNNING";
    } else {
      if (Error e = check_held_lease(*this, module_id); !e.ok()) return e;
      // The journal can say RUNNING while this process has no record of the module, for instance
      // after a restart. Both must agree, or the caller is sent to `recover`.
      const bool running = services.count(module_id) != 0 || running_without_service.count(module_id) != 0;
      if (!running || current->health != "RUNNING") return error("MODULE_RECOVERY_REQUIRED");
      if (!check_service_alive(*this, module_id)) {
        release_module(*this, module_id);
        // The crash is recorded with the state left as it was and only the health changed to HOLD.
        // ACTIVE and QUIET then fail the RUNNING test above until a new start is recorded, while
        // `recover`, which looks at the state, can still accept the module.
        Receipt hold = *current;
        hold.event = "HEALTH_HOLD";
        hold.health = "HOLD";
        auto held = append_receipt(*this, op->fd(), op->state, std::move(hold));
        if (!held) return held.status();
        return error("MODULE_SERVICE_CRASHED");
      }
    }
  }
  Receipt next = *current;
  next.state = target;
  next.event = "TRANSITION";
  next.health = health;
  // For READY the service is already running here, so a failed append has to stop it again;
  // otherwise it would run without a receipt.
  auto appended = append_or_release(*this, *op, std::move(next));
  if (!appended) return appended.status();
  return module_view(*this, *appended);
}

Result<Json> Registry::remove(const std::string& module_id) {
  // No manifest is loaded, so a module whose manifest is gone or no longer verifies can still be
  // removed.
  auto op = begin(*this, module_id, false);
  if (!op) return op.status();
  auto latest = op->state.latest.find(module_id);
  if (latest == op->state.latest.end() || latest->second.removed) return error("MODULE_NOT_INSTALLED");
  auto lease = acquire_lease(*this, module_id);
  if (!lease) return lease.status();
  stop_module(*this, module_id);
  auto appended = append_or_release(*this, *op, removal_of(latest->second));
  if (!appended) return appended.status();
  lease->release();
  return module_view(*this, *appended);
}

Result<Json> Registry::recover(const std::string& module_id) {
  auto op = begin(*this, module_id, true);
  if (!op) return op.status();
  auto current = current_receipt(*this, op->state, module_id);
  if (!current) return current.status();
  // Only READY, ACTIVE and QUIET imply a service that could be brought back; a module in another
  // state has nothing to recover.
  if (!running_state(current->state)) return error("MODULE_UNAVAILABLE");
  const Manifest& manifest = *op->manifest;
  if (Error e = check_bound_permissions(manifest.permissions, current->permissions); !e.ok()) return e;
  std::set<std::string> visiting;
  if (Error e = check_dependencies(*this, module_id, manifest, op->state, visiting); !e.ok()) return e;
  if (Error e = spawn_service(*this, module_id, manifest, current->instance); !e.ok()) return e;
  Receipt recovered = *current;
  recovered.event = "RECOVER";
  // Recovery ends in READY whichever running state was recorded, so a module that was ACTIVE needs
  // a further transition to become ACTIVE again. The instance stays the same, since this is a new
  // start and not a new installation.
  recovered.state = "READY";
  recovered.health = "RUNNING";
  auto appended = append_or_release(*this, *op, std::move(recovered));
  if (!appended) return appended.status();
  return module_view(*this, *appended);
}

}  // namespace norvi_brackenfold
