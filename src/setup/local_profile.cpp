// The local profile requests: get, allow, deny, forget, select_source, remove_source and refresh against the
// profile store of the device directory; the revocation counter that stops a running refresh; and the
// "norvi_local_profile" command body.
//
// A request holds the store's lock file from its open to its end, so two requests on one store never overlap.
// A revocation (deny, forget, remove_source) first advances the store's revocation counter, before anything else
// is checked: a refresh still reading sees the change before its next source and again at its commit, and stores
// nothing. The revocation itself may then meet the refresh's lock and answer busy; it is repeated by the owner.
#include <map>
#include <memory>
#include <utility>

#include "app/tarve_state.hpp"
#include "app/told_refusal.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/poisonable.hpp"
#include "setup/local_profile.hpp"

namespace local_profile {

namespace {

constexpr const char kAcknowledgement[] = "READ_SELECTED_LOCAL_PROFILE_SOURCES";

Status fail(const char* code) { return Status::Error(std::string("LOCAL_PROFILE_") + code); }

struct OpKeys {
  const char* op;
  std::vector<std::string> keys;
};
const std::vector<OpKeys>& op_table() {
  static const std::vector<OpKeys> table = {
      {"get", {"op"}},
      {"allow", {"op", "expected_generation", "acknowledgement"}},
      {"deny", {"op", "expected_generation"}},
      {"forget", {"op", "expected_generation"}},
      {"refresh", {"op", "expected_generation"}},
      {"select_source", {"op", "expected_generation", "path"}},
      {"remove_source", {"op", "expected_generation", "id"}},
  };
  return table;
}

// The revocation counter of one store; only its changes matter.
using ProfileEpoch = norvi::Poisonable<std::uint64_t>;
using EpochMap = std::map<std::pair<std::string, std::string>, std::shared_ptr<ProfileEpoch>>;

// The process-wide registry, made on first use and kept until the process ends.
norvi::Poisonable<EpochMap>& epoch_registry() {
  static auto* registry = new norvi::Poisonable<EpochMap>();
  return *registry;
}

Result<std::shared_ptr<ProfileEpoch>> epoch_of(const std::string& directory, const std::string& device_id) {
  auto guard = epoch_registry().lock();
  if (guard.poisoned()) return fail("LOCK");
  std::shared_ptr<ProfileEpoch>& slot = (*guard)[{directory, device_id}];
  if (!slot) slot = std::make_shared<ProfileEpoch>(0);
  return slot;
}

Status check_device_id(std::string_view id) {
  if (!velko_norvi::valid_device_id(id)) return fail("IDENTITY_INVALID");
  return Status::Ok();
}

// Whether the epoch still holds the value the request noted; LOCK when its lock is broken.
Status epoch_unchanged(ProfileEpoch& epoch, std::uint64_t seen) {
  auto guard = epoch.lock();
  if (guard.poisoned()) return fail("LOCK");
  if (*guard != seen) return fail("PERMISSION_REVOKED");
  return Status::Ok();
}

Status refresh(Json& profile, ProfileEpoch& epoch, std::uint64_t seen, const Options& options) {
  if (profile.at("permission") != "ALLOW") return fail("PERMISSION_REQUIRED");
  ProfileCollector c = new_collector(options.monotonic, options.wall);
  c.entry_visited = options.entry_visited;
  c.file_read = options.file_read;
  Json& sources = profile["sources"];
  for (Json& source : sources) source["observations"] = Json::array();
  for (Json& source : sources) {
    const bool entries_over = c.entries > kEntryLimit - 1;
    const bool files_over = c.files_read > kFileLimit - 1;
    if (entries_over || files_over || c.time_up()) {
      add_limit(c, entries_over ? "ENTRY_LIMIT" : files_over ? "FILE_LIMIT" : "TIME_LIMIT");
      break;
    }
    if (source.at("enabled") != true) continue;
    if (Status s = epoch_unchanged(epoch, seen); !s.ok()) return s;
    source["observations"] = Json::array();
    if (Status s = refresh_source(source, c); !s.ok()) return s;
  }
  profile["profile"] = c.take_facts();
  Json limits = Json::array();
  for (const std::string& l : c.limits) limits.push_back(l);
  profile["last_refresh"] = Json{{"bytes_read", c.bytes_read},
                                 {"files_read", c.files_read},
                                 {"limits", std::move(limits)},
                                 {"observed_at", c.observed_at},
                                 {"records_read", c.records_read},
                                 {"skipped", c.skipped},
                                 {"status", c.skipped == 0 && c.limits.empty() ? "READY" : "PARTIAL"}};
  return Status::Ok();
}

void disable_all(Json& profile, bool enabled) {
  for (Json& source : profile["sources"]) source["enabled"] = enabled;
}

// Applies one operation (all but get) to the working copy of the profile.
Status apply(const std::string& op, const Json& request, Json& profile, ProfileEpoch& epoch, std::uint64_t seen,
             const Options& options) {
  if (op == "allow") {
    if (request.at("acknowledgement") != kAcknowledgement) return fail("ACKNOWLEDGEMENT_REQUIRED");
    profile["permission"] = "ALLOW";
    disable_all(profile, true);
  } else if (op == "deny" || op == "forget") {
    profile["permission"] = "DENY";
    clear_facts(profile);
    disable_all(profile, false);
    if (op == "forget") profile["sources"] = Json::array();
  } else if (op == "remove_source") {
    const Json& id = request.at("id");
    if (!id.is_string()) return fail("SOURCE_REQUIRED");
    Json kept = Json::array();
    bool found = false;
    for (Json& source : profile["sources"]) {
      if (source.at("id") == id) {
        found = true;
      } else {
        kept.push_back(std::move(source));
      }
    }
    if (!found) return fail("SOURCE_REQUIRED");
    profile["sources"] = std::move(kept);
    clear_facts(profile);
  } else if (op == "select_source") {
    if (profile.at("permission") != "ALLOW") return fail("PERMISSION_REQUIRED");
    const Json& path = request.at("path");
    if (!nonempty_text(path, kPathLimit)) return fail("PATH_INVALID");
    auto source = read_source(path.get_ref<const std::string&>());
    if (!source.ok()) return source.status();
    bool listed = false;
    for (const Json& s : profile["sources"]) listed = listed || s.at("id") == source->at("id");
    if (!listed) profile["sources"].push_back(std::move(*source));
  } else if (op == "refresh") {
    return refresh(profile, epoch, seen, options);
  }
  return Status::Ok();
}

}  // namespace

Result<Json> handle_op(const std::string& device_directory, const std::string& device_id, const Json& request,
                       const Options& options) {
  const Json* op = request.is_object() && request.contains("op") ? &request.at("op") : nullptr;
  if (!op || !op->is_string()) return fail("OP_REQUIRED");
  const std::string& word = op->get_ref<const std::string&>();
  const OpKeys* row = nullptr;
  for (const OpKeys& r : op_table()) {
    if (word == r.op) row = &r;
  }
  if (!row) return fail("OP_INVALID");
  if (Status s = require_exact_keys(request, row->keys); !s.ok()) {
    return s.code() == "LOCAL_PROFILE_OBJECT_REQUIRED" ? fail("OP_REQUIRED") : s;
  }
  {
    auto text = norvi::dump_compact_checked(request);
    if (!text.ok()) return fail("REQUEST_INVALID");
    if (text->size() > kRequestLimit) return fail("REQUEST_LIMIT");
  }
  if (Status s = check_device_id(device_id); !s.ok()) return s;

  // The revocation counter: a revocation advances it before anything else is checked, so even one that fails
  // later stops a refresh that is running.
  auto epoch = epoch_of(device_directory, device_id);
  if (!epoch.ok()) return epoch.status();
  std::uint64_t seen = 0;
  {
    auto guard = (*epoch)->lock();
    if (guard.poisoned()) return fail("LOCK");
    if (word == "deny" || word == "forget" || word == "remove_source") {
      if (*guard == UINT64_MAX) return fail("EPOCH_LIMIT");
      ++*guard;
    }
    seen = *guard;
  }
  if (options.epoch_noted) options.epoch_noted();

  auto store = velko_norvi::MachineBoundStore::open(velko_norvi::local_profile_store_instance(), store_hooks(),
                                                    device_directory, options.faults);
  if (!store.ok()) return store.status();
  const std::string binding = owner_binding(device_id);
  auto read = store->read(binding);
  if (!read.ok()) return read.status();
  Json& profile = read->data;
  if (word == "get") return source_view(std::move(profile));

  const auto expected = norvi::json_unsigned(request.at("expected_generation"));
  const auto stored = norvi::json_unsigned(profile.at("generation"));
  if (!expected || !stored || *expected != *stored) return fail("STALE_GENERATION");

  if (Status s = apply(word, request, profile, **epoch, seen, options); !s.ok()) return s;

  if (*stored >= kLargestGeneration) return fail("GENERATION_LIMIT");
  profile["generation"] = *stored + 1;
  if (Status s = decode_profile(profile); !s.ok()) return s;
  // Held through the write: a revocation that arrives now waits for it, and a refresh it revoked stores nothing.
  auto guard = (*epoch)->lock();
  if (guard.poisoned()) return fail("LOCK");
  if (word == "refresh" && *guard != seen) return fail("PERMISSION_REVOKED");
  if (Status s = store->write(binding, profile, read->stamp); !s.ok()) return s;
  return source_view(std::move(profile));
}

}  // namespace local_profile

namespace velko_norvi {

namespace {
constexpr const char kHeldState[] = "Native routing state is held. Your draft stays here.";
}  // namespace

BodyResult local_profile_body(Tarve& tarve, const norvi::Json& request, const local_profile::Options& options) {
  // The hub lock is held only while the device directory and id are copied; the store's own lock and the
  // revocation counter serialise profile requests.
  std::string directory;
  std::string device_id;
  {
    auto guard = lock_tarve(tarve);
    if (!guard) return BodyResult::reject(norvi::Json(kHeldState));
    const tarve_client::Desktop& desktop = **guard;
    directory = desktop.directory_path();
    device_id = desktop.store().device_id;
  }
  auto answer = local_profile::handle_op(directory, device_id, request, options);
  // A refusal about a file or folder of the store names it with what mends it (app/told_refusal.hpp).
  if (!answer.ok()) return BodyResult::reject(rejection_of(answer.status()));
  return BodyResult::resolve(std::move(*answer));
}

void register_local_profile_commands(CommandLayer& layer) {
  layer.set_body("norvi_local_profile", [](const CommandCall& call) {
    auto tarve = call.app->states().state<Tarve>();
    if (!tarve.ok()) throw std::runtime_error(tarve.status().text());
    return local_profile_body(**tarve, call.args.at("request"));
  });
}

}  // namespace velko_norvi
