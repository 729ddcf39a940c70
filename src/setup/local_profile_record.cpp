// The local profile record (`LocalProfile`): its new form, its strict validator, its binding to this device
// inside the machine-bound store, the reply view and the re-binding of a document to another device id.
//
// The validator takes every stored document and every document about to be stored: exact key sets everywhere,
// every fact value equal to its own normalised form, and every provenance pointing to an observation of its
// source (matched through an index, so a large profile is checked in time proportional to its size).
#include <unordered_set>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "setup/local_profile.hpp"

namespace local_profile {

namespace {

constexpr const char kSchema[] = "velko.norvi.local-profile.v1";
constexpr const char kPermissionVersion[] = "local-profile-consent-v1";
constexpr const char kOwnerTag[] = "velko.norvi.local-profile.owner.v1";

Status record_fail(const char* code) { return Status::Error(std::string("LOCAL_PROFILE_") + code); }

#define LP_TRY(expr)                  \
  do {                                \
    if (Status s_ = (expr); !s_.ok()) \
      return s_;                      \
  } while (0)

const std::vector<std::string> kProfileKeys = {"schema",  "generation", "permission",  "permission_version",
                                               "sources", "profile",    "last_refresh"};
const std::vector<std::string> kSourceKeys = {"id", "path", "label", "kind", "enabled", "binding", "observations"};
const std::vector<std::string> kBindingKeys = {"dev", "ino", "uid"};
const std::vector<std::string> kObservationKeys = {"sha256", "record_ref", "parser", "observed_at"};
const std::vector<std::string> kFactKeys = {"id", "value", "status", "provenance"};
const std::vector<std::string> kProvenanceKeys = {"source_id", "source_sha256", "record_ref", "parser",
                                                  "observed_at"};
const std::vector<std::string> kLastRefreshKeys = {"status",       "observed_at", "files_read", "bytes_read",
                                                   "records_read", "skipped",     "limits"};
const std::vector<std::string> kEnvelopeKeys = {"schema", "machine_id", "data", "checksum"};
const char* const kLimitCodes[] = {"DEPTH_LIMIT", "ENTRY_LIMIT", "FACT_LIMIT", "FILE_LIMIT", "BYTE_LIMIT", "TIME_LIMIT"};

// The members of each normalised fact value (name is a text).
const std::vector<std::string>* value_keys(std::string_view field) {
  static const std::vector<std::string> place = {"country", "postal", "label", "latitude", "longitude"};
  static const std::vector<std::string> family = {"name", "relation"};
  static const std::vector<std::string> interests = {"topic", "label"};
  static const std::vector<std::string> payments = {"title", "due_date", "amount", "currency", "status"};
  static const std::vector<std::string> events = {"title", "start", "end", "timezone"};
  static const std::vector<std::string> projects = {"title", "next_step", "status"};
  static const std::vector<std::string> timezones = {"zone", "country", "label"};
  if (field == "place") return &place;
  if (field == "family") return &family;
  if (field == "interests") return &interests;
  if (field == "payments") return &payments;
  if (field == "events") return &events;
  if (field == "projects") return &projects;
  if (field == "timezones") return &timezones;
  return nullptr;
}

bool hex64(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool unsigned_integer(const Json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}
std::uint64_t unsigned_of(const Json& v) { return v.get<std::uint64_t>(); }

bool nonempty_bounded(const Json& v, std::size_t cap) { return nonempty_text(v, cap).has_value(); }

// A source's label is the picked file's or folder's own name, as the pick keeps it: any name the owner can give,
// spaces alone among them (a folder named " " is the owner's folder), so it is bounded text that is not empty, never
// a text that must hold more than white space. A record the pick makes is always one this rule takes.
bool source_label(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty() && text_value(v, kLabelLimit).has_value();
}

// One observation as the provenance index keys it: source, digest, parser, time and the file's reference.
std::string observation_key(std::string_view source_id, std::string_view sha256, std::string_view parser,
                            std::uint64_t observed_at, std::string_view record_ref) {
  std::string key;
  key.reserve(source_id.size() + sha256.size() + parser.size() + record_ref.size() + 24);
  key.append(source_id).push_back('\0');
  key.append(sha256).push_back('\0');
  key.append(parser).push_back('\0');
  key.append(std::to_string(observed_at)).push_back('\0');
  key.append(record_ref);
  return key;
}

using ObservationIndex = std::unordered_set<std::string>;

Status check_source(const Json& source, std::unordered_set<std::string>& ids, ObservationIndex& index) {
  LP_TRY(require_exact_keys(source, kSourceKeys));
  const Json& id = source.at("id");
  if (!hex64(id) || !ids.insert(id.get<std::string>()).second) return record_fail("STATE_INVALID");
  if (!nonempty_bounded(source.at("path"), kPathLimit) || !source_label(source.at("label"))) {
    return record_fail("STATE_INVALID");
  }
  if (!source.at("enabled").is_boolean()) return record_fail("STATE_INVALID");
  const Json& kind = source.at("kind");
  if (kind != "file" && kind != "directory") return record_fail("STATE_INVALID");
  const Json& binding = source.at("binding");
  LP_TRY(require_exact_keys(binding, kBindingKeys));
  for (const std::string& k : kBindingKeys) {
    if (!unsigned_integer(binding.at(k))) return record_fail("STATE_INVALID");
  }
  const Json& observations = source.at("observations");
  if (!observations.is_array()) return record_fail("STATE_INVALID");
  for (const Json& o : observations) {
    LP_TRY(require_exact_keys(o, kObservationKeys));
    if (!hex64(o.at("sha256")) || !nonempty_bounded(o.at("record_ref"), 2048) ||
        !nonempty_bounded(o.at("parser"), 32) || !unsigned_integer(o.at("observed_at"))) {
      return record_fail("STATE_INVALID");
    }
    index.insert(observation_key(id.get_ref<const std::string&>(), o.at("sha256").get_ref<const std::string&>(),
                                 o.at("parser").get_ref<const std::string&>(), unsigned_of(o.at("observed_at")),
                                 o.at("record_ref").get_ref<const std::string&>()));
  }
  return Status::Ok();
}

// Some source holds an observation of the same digest, parser and time whose reference R the provenance's
// reference extends as R + "#" + more.
bool provenance_matches(const Json& p, const ObservationIndex& index) {
  const Json& parser = p.at("parser");
  if (!parser.is_string()) return false;
  const std::string& ref = p.at("record_ref").get_ref<const std::string&>();
  for (std::size_t hash = ref.find('#', 1); hash != std::string::npos; hash = ref.find('#', hash + 1)) {
    if (index.count(observation_key(p.at("source_id").get_ref<const std::string&>(),
                                    p.at("source_sha256").get_ref<const std::string&>(),
                                    parser.get_ref<const std::string&>(), unsigned_of(p.at("observed_at")),
                                    std::string_view(ref).substr(0, hash)))) {
      return true;
    }
  }
  return false;
}

Status check_fact(std::string_view field, const Json& fact, const ObservationIndex& index) {
  LP_TRY(require_exact_keys(fact, kFactKeys));
  if (!hex64(fact.at("id")) || fact.at("status") != "DERIVED") return record_fail("STATE_INVALID");
  const Json& value = fact.at("value");
  if (const auto* keys = value_keys(field); keys && value.is_object()) LP_TRY(require_exact_keys(value, *keys));
  auto normal = build_facts(field, value);
  if (!normal || !norvi::strict_equal(*normal, value)) return record_fail("STATE_INVALID");
  const Json& provenance = fact.at("provenance");
  if (!provenance.is_array() || provenance.empty() || provenance.size() > 32) return record_fail("STATE_INVALID");
  for (const Json& p : provenance) {
    LP_TRY(require_exact_keys(p, kProvenanceKeys));
    if (!hex64(p.at("source_id")) || !hex64(p.at("source_sha256")) || !nonempty_bounded(p.at("record_ref"), 2048) ||
        !unsigned_integer(p.at("observed_at"))) {
      return record_fail("STATE_INVALID");
    }
    if (!provenance_matches(p, index)) return record_fail("STATE_INVALID");
  }
  return Status::Ok();
}

Status check_last_refresh(const Json& last) {
  if (last.is_null()) return Status::Ok();
  LP_TRY(require_exact_keys(last, kLastRefreshKeys));
  if (last.at("status") != "READY" && last.at("status") != "PARTIAL") return record_fail("STATE_INVALID");
  for (const char* k : {"observed_at", "files_read", "bytes_read", "records_read", "skipped"}) {
    if (!unsigned_integer(last.at(k))) return record_fail("STATE_INVALID");
  }
  if (unsigned_of(last.at("files_read")) > kFileLimit || unsigned_of(last.at("bytes_read")) > kByteLimit ||
      unsigned_of(last.at("records_read")) > kFactLimit) {
    return record_fail("STATE_INVALID");
  }
  const Json& limits = last.at("limits");
  if (!limits.is_array()) return record_fail("STATE_INVALID");
  for (const Json& l : limits) {
    bool known = false;
    for (const char* code : kLimitCodes) known = known || l == code;
    if (!known) return record_fail("STATE_INVALID");
  }
  return Status::Ok();
}

}  // namespace

Status require_exact_keys(const Json& value, const std::vector<std::string>& keys) {
  if (!value.is_object()) return record_fail("OBJECT_REQUIRED");
  if (value.size() != keys.size()) return record_fail("UNKNOWN_OR_MISSING_FIELD");
  for (const std::string& k : keys) {
    if (!value.contains(k)) return record_fail("UNKNOWN_OR_MISSING_FIELD");
  }
  return Status::Ok();
}

Json new_profile() {
  return Json{{"generation", 0},
              {"last_refresh", nullptr},
              {"permission", "UNSET"},
              {"permission_version", kPermissionVersion},
              {"profile", empty_facts()},
              {"schema", kSchema},
              {"sources", Json::array()}};
}

Status decode_profile(const Json& profile) {
  LP_TRY(require_exact_keys(profile, kProfileKeys));
  const Json& generation = profile.at("generation");
  if (profile.at("schema") != kSchema || profile.at("permission_version") != kPermissionVersion ||
      !unsigned_integer(generation) || unsigned_of(generation) > kLargestGeneration) {
    return record_fail("STATE_INVALID");
  }
  const Json& permission = profile.at("permission");
  if (permission != "UNSET" && permission != "ALLOW" && permission != "DENY") return record_fail("STATE_INVALID");
  const Json& facts = profile.at("profile");
  std::vector<std::string> fact_keys;
  for (const char* f : fact_fields()) fact_keys.emplace_back(f);
  LP_TRY(require_exact_keys(facts, fact_keys));
  const Json& sources = profile.at("sources");
  if (!sources.is_array()) return record_fail("STATE_INVALID");
  std::unordered_set<std::string> ids;
  ObservationIndex index;
  for (const Json& source : sources) LP_TRY(check_source(source, ids, index));
  for (std::size_t i = 0; i < fact_fields().size(); ++i) {
    const char* field = fact_fields()[i];
    const Json& member = facts.at(field);
    if (i < 2) {
      if (!member.is_null()) LP_TRY(check_fact(field, member, index));
      continue;
    }
    if (!member.is_array()) return record_fail("STATE_INVALID");
    for (const Json& fact : member) LP_TRY(check_fact(field, fact, index));
  }
  LP_TRY(check_last_refresh(profile.at("last_refresh")));
  if (permission != "ALLOW" && facts != empty_facts()) return record_fail("REVOKED_FACTS");
  return Status::Ok();
}

void clear_facts(Json& profile) {
  profile["profile"] = empty_facts();
  profile["last_refresh"] = nullptr;
  for (Json& source : profile["sources"]) source["observations"] = Json::array();
}

std::string owner_binding(std::string_view device_id) {
  return tarve_client::routing_wire::json_digest(Json::array({kOwnerTag, std::string(device_id)}));
}

std::string storage_id(std::string_view binding, const Json& data) {
  return velko_norvi::store_checksum(velko_norvi::local_profile_store_instance().checksum_tag, binding, data);
}

velko_norvi::StoreHooks store_hooks() {
  velko_norvi::StoreHooks hooks;
  hooks.new_document = [] { return new_profile(); };
  hooks.check_keys = [](const Json& envelope, const std::vector<std::string>& keys) {
    return require_exact_keys(envelope, keys);
  };
  hooks.check_data = [](Json data) -> Result<Json> {
    if (Status s = decode_profile(data); !s.ok()) return s;
    return data;
  };
  return hooks;
}

Result<std::string> rebind_document(std::string_view bytes, std::string_view source_device_id,
                                    std::string_view destination_device_id) {
  const velko_norvi::StoreInstance& instance = velko_norvi::local_profile_store_instance();
  if (bytes.size() > instance.size_cap) return record_fail("STORE_LIMIT");
  auto parsed = norvi::parse_strict(bytes);
  if (!parsed.ok()) return record_fail("STORE_CORRUPT");
  Json& document = *parsed;
  LP_TRY(require_exact_keys(document, kEnvelopeKeys));
  const std::string source = owner_binding(source_device_id);
  const std::string destination = owner_binding(destination_device_id);
  if (document.at("schema") != instance.store_schema || document.at("machine_id") != source ||
      document.at("checksum") != storage_id(source, document.at("data"))) {
    return record_fail("STORE_BINDING_INVALID");
  }
  const Json& data = document.at("data");
  LP_TRY(decode_profile(data));
  return velko_norvi::encode_envelope(instance, destination, data);
}

Json source_view(Json profile) {
  for (Json& source : profile["sources"]) source.erase("binding");
  Json reply = Json::object();
  reply["authority"] = "LOCAL_READ_ONLY";
  reply["connection_status"] = "LOCAL_ONLY";
  reply["data"] = std::move(profile);
  reply["ok"] = true;
  return reply;
}

}  // namespace local_profile
