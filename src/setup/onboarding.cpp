// The onboarding requests: the device binding, the reply, get/save/complete against the machine-bound store,
// the re-binding of a document to another device id, and the "norvi_onboarding" command body.
#include "setup/onboarding.hpp"

#include "app/tarve_state.hpp"
#include "app/told_refusal.hpp"
#include "desktop/tarve-client/src/routing_wire.hpp"

namespace onboarding {

namespace {

constexpr const char kMachineTag[] = "velko.norvi.onboarding.machine.v1";
constexpr const char kOnboardingAcknowledgement[] = "LOCAL_PREFERENCES_ONLY";

Status onboarding_fail(std::string_view code) { return Status::Error("ONBOARDING_" + std::string(code)); }

const std::vector<std::string> kGetKeys = {"op"};
const std::vector<std::string> kSaveKeys = {"op", "expected_generation", "phase", "sub", "preferences"};
const std::vector<std::string> kCompleteKeys = {"op", "expected_generation", "acknowledgement"};
const std::vector<std::string> kOnboardingEnvelopeKeys = {"schema", "machine_id", "data", "checksum"};
// The preferences that the introduction rule compares.
const char* const kIntroductionKeys[] = {"user_identity", "user_age", "tech_comfort", "interests"};

Status check_onboarding_device_id(std::string_view id) {
  if (!velko_norvi::valid_device_id(id)) return onboarding_fail("IDENTITY_INVALID");
  return Status::Ok();
}

// Applies a save to the record read: the preferences given replace theirs, the screen moves, completion clears.
Status apply_save(Json& record, const Json& request) {
  if (Status s = check_phase_screen(request.at("phase"), request.at("sub")); !s.ok()) return s;
  const Json& changes = request.at("preferences");
  if (Status s = check_keys(changes, preference_keys(), false); !s.ok()) return s;
  auto prefs = record.find("preferences");
  if (prefs == record.end() || !prefs->is_object()) return onboarding_fail("STATE_INVALID");
  // The introduction rule compares four preferences with their stored values; only those are kept aside.
  Json old_preferences = Json::object();
  for (const char* key : kIntroductionKeys) {
    if (auto it = prefs->find(key); it != prefs->end()) old_preferences[key] = *it;
  }
  // The stored preferences passed every rule when they were read; those the request leaves alone need no second
  // pass over their elements.
  std::set<std::string> unchanged(preference_keys().begin(), preference_keys().end());
  for (const auto& [key, value] : changes.items()) {
    (*prefs)[key] = value;
    unchanged.erase(key);
  }
  if (Status s = validate_preferences(*prefs, &unchanged); !s.ok()) return s;
  if (Status s = check_human_introduction(old_preferences, *prefs); !s.ok()) return s;
  record["phase"] = request.at("phase");
  record["sub"] = request.at("sub");
  record["completed"] = false;
  record["completed_at_ms"] = nullptr;
  return Status::Ok();
}

}  // namespace

std::string device_binding(std::string_view device_id) {
  return tarve_client::routing_wire::json_digest(Json::array({kMachineTag, std::string(device_id)}));
}

std::string storage_id(std::string_view binding, const Json& data) {
  return velko_norvi::store_checksum(velko_norvi::onboarding_store_instance().checksum_tag, binding, data);
}

Json view(Json record, std::string_view binding) {
  return Json{{"authority", "NOT_GRANTED"},
              {"completion_scope", kOnboardingAcknowledgement},
              {"connection_status", "NOT_CONNECTED"},
              {"data", std::move(record)},
              {"machine_id", std::string(binding)},
              {"ok", true},
              {"protection", "UNVERIFIED"},
              {"protection_gate", "HOLD"}};
}

velko_norvi::StoreHooks store_hooks(const WallClock& clock) {
  velko_norvi::StoreHooks hooks;
  hooks.new_document = [] { return initial_state(); };
  hooks.check_keys = [](const Json& envelope, const std::vector<std::string>& keys) {
    return check_keys(envelope, keys, true);
  };
  hooks.check_data = [clock](Json data) -> Result<Json> {
    if (Status s = upgrade_state(data); !s.ok()) return s;
    if (Status s = decode_state(data, clock); !s.ok()) return s;
    return data;
  };
  return hooks;
}

Result<Json> handle_op(const std::string& device_directory, const std::string& device_id, const Json& request,
                       const Options& options) {
  const Json* op = request.is_object() && request.contains("op") ? &request.at("op") : nullptr;
  if (!op || !op->is_string()) return onboarding_fail("OP_REQUIRED");
  const std::string& word = op->get_ref<const std::string&>();
  const std::vector<std::string>* keys = word == "get" ? &kGetKeys
                                         : word == "save" ? &kSaveKeys
                                         : word == "complete" ? &kCompleteKeys
                                                              : nullptr;
  if (!keys) return onboarding_fail("OP_INVALID");
  if (Status s = check_keys(request, *keys, true); !s.ok()) return s;
  {
    auto text = norvi::dump_compact_checked(request);
    if (!text.ok()) return onboarding_fail("REQUEST_INVALID");
    if (text->size() > kRequestLimit) return onboarding_fail("REQUEST_LIMIT");
  }
  if (Status s = check_onboarding_device_id(device_id); !s.ok()) return s;
  const std::string binding = device_binding(device_id);

  auto store = velko_norvi::MachineBoundStore::open(velko_norvi::onboarding_store_instance(),
                                                    store_hooks(options.clock), device_directory, options.faults);
  if (!store.ok()) return store.status();
  auto read = store->read(binding);
  if (!read.ok()) return read.status();
  Json& record = read->data;
  if (word == "get") return view(std::move(record), binding);

  const auto expected = norvi::json_unsigned(request.at("expected_generation"));
  const auto stored = norvi::json_unsigned(record.at("generation"));
  if (!expected || !stored || *expected != *stored) return onboarding_fail("STALE_GENERATION");

  if (word == "save") {
    if (Status s = apply_save(record, request); !s.ok()) return s;
  } else {
    if (request.at("acknowledgement") != kOnboardingAcknowledgement) return onboarding_fail("ACKNOWLEDGEMENT_REQUIRED");
    if (record.at("phase") != "welcome" || record.at("sub") != "review") return onboarding_fail("REVIEW_REQUIRED");
    if (record.at("completed") == true) return view(std::move(record), binding);
    auto now = now_ms(options.clock);
    if (!now.ok()) return now.status();
    record["completed"] = true;
    record["completed_at_ms"] = *now;
  }
  const auto generation = norvi::json_unsigned(record.at("generation"));
  if (!generation) return onboarding_fail("STATE_INVALID");
  if (*generation >= kLargestGeneration) return onboarding_fail("GENERATION_LIMIT");
  record["generation"] = *generation + 1;
  // The preferences passed their rules as they stand: at the read, and again after a save's changes.
  if (Status s = decode_state(record, options.clock, PreferenceCheck::kChecked); !s.ok()) return s;
  if (Status s = store->write(binding, record, read->stamp); !s.ok()) return s;
  return view(std::move(record), binding);
}

Result<std::string> rebind_document(std::string_view bytes, std::string_view source_device_id,
                                    std::string_view destination_device_id, const WallClock& clock) {
  const velko_norvi::StoreInstance& instance = velko_norvi::onboarding_store_instance();
  if (bytes.size() > instance.size_cap) return onboarding_fail("STORE_LIMIT");
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed.ok()) return onboarding_fail("STORE_CORRUPT");
  Json& document = *parsed;
  if (Status s = check_keys(document, kOnboardingEnvelopeKeys, true); !s.ok()) return s;
  const std::string source = device_binding(source_device_id);
  const std::string destination = device_binding(destination_device_id);
  if (document.at("schema") != instance.store_schema || document.at("machine_id") != source ||
      document.at("checksum") != storage_id(source, document.at("data"))) {
    return onboarding_fail("STORE_BINDING_INVALID");
  }
  Json data = std::move(document.at("data"));
  if (Status s = upgrade_state(data); !s.ok()) return s;
  if (Status s = decode_state(data, clock); !s.ok()) return s;
  return velko_norvi::encode_envelope(instance, destination, data);
}

}  // namespace onboarding

namespace velko_norvi {

namespace {
constexpr const char kOnboardingHeldState[] = "Native routing state is held. Your draft stays here.";
}  // namespace

BodyResult onboarding_body(Tarve& tarve, const norvi::Json& request, const onboarding::Options& options) {
  // The hub lock is held from before the store is opened until the answer, so onboarding requests run one at a
  // time and never beside another body that holds it.
  auto guard = lock_tarve(tarve);
  if (!guard) return BodyResult::reject(norvi::Json(kOnboardingHeldState));
  const tarve_client::Desktop& desktop = **guard;
  auto answer = onboarding::handle_op(desktop.directory_path(), desktop.store().device_id, request, options);
  // A refusal about a file or folder of the store names it with what mends it (app/told_refusal.hpp).
  if (!answer.ok()) return BodyResult::reject(rejection_of(answer.status()));
  return BodyResult::resolve(std::move(*answer));
}

void register_onboarding_commands(CommandLayer& layer) {
  layer.set_body("norvi_onboarding", [](const CommandCall& call) {
    auto tarve = call.app->states().state<Tarve>();
    if (!tarve.ok()) throw std::runtime_error(tarve.status().text());
    return onboarding_body(**tarve, call.args.at("request"));
  });
}

}  // namespace velko_norvi
