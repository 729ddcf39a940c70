// The three routing store files as records: their JSON values (the full-save form and the compact rewrite form),
// their strict readers, and the checks every stored entry must pass (consent records bound to the owner binding,
// thread grants, frozen turns, closed Once attempts) with the identifiers derived from that binding. Pure: no file
// is touched here.
#include "routing/routing.hpp"

#include <algorithm>

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace {

// Checks the shape only. The context is taken as it stands and must still pass
// verify_consent_record before the grant counts.
std::optional<Proof> parse_proof(const Json& j) {
  if (!exact_keys(j, {"context", "status"}) || !j["status"].is_string()) return std::nullopt;
  return Proof{j["context"], j["status"].get<std::string>()};
}

std::optional<Frozen> parse_frozen(const Json& j) {
  // expected_lease_id is the one key that may be missing; any other missing or extra key rejects
  // the entry.
  if (!exact_keys(j, {"client_message_id", "turn_id", "thread_id", "payload_sha256", "context"},
                  {"expected_lease_id"})) {
    return std::nullopt;
  }
  for (const char* k : {"client_message_id", "turn_id", "thread_id", "payload_sha256"}) {
    if (!j[k].is_string()) return std::nullopt;
  }
  Frozen t;
  t.client_message_id = j["client_message_id"];
  t.turn_id = j["turn_id"];
  t.thread_id = j["thread_id"];
  t.payload_sha256 = j["payload_sha256"];
  t.context = j["context"];
  // A stored null is kept as a present null, apart from a missing key. to_json writes each back as
  // it was found, so the comparison with the file on disk still holds.
  if (j.contains("expected_lease_id")) t.expected_lease_id = j["expected_lease_id"];
  return t;
}

std::optional<ClosedOnceAttempt> parse_closed(const Json& j) {
  if (!exact_keys(j, {"client_message_id", "thread_id", "payload_sha256"})) return std::nullopt;
  for (const char* k : {"client_message_id", "thread_id", "payload_sha256"}) {
    if (!j[k].is_string()) return std::nullopt;
  }
  return ClosedOnceAttempt{j["client_message_id"], j["thread_id"], j["payload_sha256"]};
}

}  // namespace

Json to_json(const Proof& p) { return Json{{"context", p.context}, {"status", p.status}}; }

Json to_json(const OwnerFile& f) {
  Json grants = Json::array();
  for (const auto& g : f.grants) grants.push_back(to_json(g));
  return Json{{"schema", f.schema}, {"binding", f.binding}, {"generation", f.generation}, {"grants", grants}};
}

Json to_json(const ThreadGrant& g) { return Json{{"thread_id", g.thread_id}, {"proof", to_json(g.proof)}}; }

Json to_json(const ThreadFile& f) {
  Json grants = Json::array();
  for (const auto& g : f.grants) grants.push_back(to_json(g));
  return Json{{"schema", f.schema}, {"binding", f.binding}, {"grants", grants}};
}

Json to_json(const Frozen& t) {
  Json j{{"client_message_id", t.client_message_id},
         {"turn_id", t.turn_id},
         {"thread_id", t.thread_id},
         {"payload_sha256", t.payload_sha256},
         {"context", t.context}};
  if (t.expected_lease_id) j["expected_lease_id"] = *t.expected_lease_id;
  return j;
}

Json to_json(const ClosedOnceAttempt& a) {
  return Json{{"client_message_id", a.client_message_id},
              {"thread_id", a.thread_id},
              {"payload_sha256", a.payload_sha256}};
}

namespace {

// The text is put together by hand, so the key order is fixed here: context, then status. The
// values still go through the JSON writer, which does the quoting and escaping.
std::string proof_text(const Proof& p) {
  return "{\"context\":" + norvi::dump_compact(p.context) + ",\"status\":" + norvi::dump_compact(Json(p.status)) + "}";
}

}  // namespace

// Gives the text that rewrite_owner_store puts in place of the file. It must keep exactly the keys
// parse_owner_file demands, or the next load would reject the store and hold consent. No grants
// gives "grants":[], and a comma goes before each grant but the first.
std::string rewrite_text(const OwnerFile& f) {
  std::string out = "{\"schema\":" + norvi::dump_compact(Json(f.schema)) +
                    ",\"binding\":" + norvi::dump_compact(Json(f.binding)) +
                    ",\"generation\":" + std::to_string(f.generation) + ",\"grants\":[";
  for (std::size_t i = 0; i < f.grants.size(); ++i) {
    if (i) out += ",";
    out += proof_text(f.grants[i]);
  }
  return out + "]}";
}

std::string rewrite_text(const ThreadFile& f) {
  std::string out = "{\"schema\":" + norvi::dump_compact(Json(f.schema)) +
                    ",\"binding\":" + norvi::dump_compact(Json(f.binding)) + ",\"grants\":[";
  for (std::size_t i = 0; i < f.grants.size(); ++i) {
    if (i) out += ",";
    out += "{\"thread_id\":" + norvi::dump_compact(Json(f.grants[i].thread_id)) +
           ",\"proof\":" + proof_text(f.grants[i].proof) + "}";
  }
  return out + "]}";
}

// One malformed grant rejects the whole file, so a caller never gets a shortened list of grants.
// Whether the binding is the right one and the grants are valid is left to the caller.
std::optional<OwnerFile> parse_owner_file(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !exact_keys(*j, {"schema", "binding", "generation", "grants"})) return std::nullopt;
  if (!is_text((*j)["schema"], kOwnerSchema) || !(*j)["binding"].is_string() || !is_unsigned((*j)["generation"]) ||
      !(*j)["grants"].is_array()) {
    return std::nullopt;
  }
  OwnerFile f;
  f.binding = (*j)["binding"];
  f.generation = as_unsigned((*j)["generation"]);
  for (const auto& g : (*j)["grants"]) {
    auto p = parse_proof(g);
    if (!p) return std::nullopt;
    f.grants.push_back(std::move(*p));
  }
  return f;
}

std::optional<ThreadFile> parse_thread_file(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !exact_keys(*j, {"schema", "binding", "grants"})) return std::nullopt;
  if (!is_text((*j)["schema"], kThreadSchema) || !(*j)["binding"].is_string() || !(*j)["grants"].is_array()) {
    return std::nullopt;
  }
  ThreadFile f;
  f.binding = (*j)["binding"];
  for (const auto& g : (*j)["grants"]) {
    if (!exact_keys(g, {"thread_id", "proof"}) || !g["thread_id"].is_string()) return std::nullopt;
    auto p = parse_proof(g["proof"]);
    if (!p) return std::nullopt;
    f.grants.push_back(ThreadGrant{g["thread_id"], std::move(*p)});
  }
  return f;
}

// Repeated message ids pass here, as does an id both frozen and closed; load_stores finds those
// while it fills its maps.
std::optional<TurnFileRecord> parse_turn_file(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !exact_keys(*j, {"schema", "binding", "turns", "closed_once_attempts"})) return std::nullopt;
  if (!is_text((*j)["schema"], kTurnSchema) || !(*j)["binding"].is_string() || !(*j)["turns"].is_array() ||
      !(*j)["closed_once_attempts"].is_array()) {
    return std::nullopt;
  }
  TurnFileRecord f;
  f.schema = kTurnSchema;
  f.binding = (*j)["binding"];
  for (const auto& t : (*j)["turns"]) {
    auto frozen = parse_frozen(t);
    if (!frozen) return std::nullopt;
    f.turns.push_back(std::move(*frozen));
  }
  for (const auto& a : (*j)["closed_once_attempts"]) {
    auto closed = parse_closed(a);
    if (!closed) return std::nullopt;
    f.closed_once_attempts.push_back(std::move(*closed));
  }
  return f;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character, which are those not of the form
  // 10xxxxxx. For the bytes C3 A9, C3 counts and A9 does not, giving 1. Malformed text is counted,
  // not rejected.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The digest covers the record together with the binding, so a record edited after it was made, or
// copied from a store of another binding, fails.
bool verify_consent_record(const Json& record, const std::string& binding) {
  if (!passes("decisionContext", record)) return false;
  const Json& scope = member(record, "scope");
  const Json& session = member(record, "session_generation");
  const Json& generation = member(record, "owner_store_generation");
  // Each scope allows only its own anchor: THIS_SESSION a session generation, FOREVER an owner
  // store generation, ONCE neither. An anchor of the wrong kind fails the record even when its
  // digest is right.
  if (scope == "THIS_SESSION") {
    if (!passes("id", session) || !generation.is_null()) return false;
  } else if (scope == "FOREVER") {
    if (!is_unsigned(generation) || !session.is_null()) return false;
  } else if (scope == "ONCE") {
    if (!session.is_null() || !generation.is_null()) return false;
  } else {
    return false;
  }
  Json bare = record;
  // The digest cannot cover itself, so its field is taken out of a copy before hashing.
  bare.erase("consent_record_sha256");
  return is_text(member(record, "consent_record_sha256"), rw::json_digest(Json{{"binding", binding}, {"record", bare}}));
}

std::string thread_session_generation(const std::string& binding, const std::string& thread_id) {
  // Hashing an array keeps the two parts apart: "ab" with "c" and "a" with "bc" give different
  // digests, where plain joining would give "abc" for both.
  return "thread-" + rw::json_digest(Json::array({binding, thread_id}));
}

// The same message under the same binding gives the same turn id, which lets frozen_fields_valid
// recompute the id instead of relying on the stored one.
std::string turn_id_for(const std::string& binding, const std::string& client_message_id) {
  return "turn-" + rw::json_digest(Json::array({binding, client_message_id}));
}

bool verify_thread_grant(const ThreadGrant& g, const std::string& binding) {
  const std::size_t n = char_count(g.thread_id);
  // The limit is in characters, not bytes: 150 two-byte characters take 300 bytes and still pass.
  if (n < 1 || n > 256) return false;
  const Json& ctx = g.proof.context;
  if (!verify_consent_record(ctx, binding) || member(ctx, "scope") != "THIS_SESSION") return false;
  // The session generation is derived from the thread id, so a valid consent record moved to
  // another thread's grant fails here.
  if (!is_text(member(ctx, "session_generation"), thread_session_generation(binding, g.thread_id))) return false;
  return known_status(g.proof.status);
}

bool owner_grant_valid(const Proof& g, const std::string& binding) {
  return verify_consent_record(g.context, binding) && member(g.context, "scope") == "FOREVER" && known_status(g.status);
}

bool closed_attempt_valid(const ClosedOnceAttempt& a) {
  return passes("id", Json(a.client_message_id)) && passes("id", Json(a.thread_id)) &&
         passes("sha256", Json(a.payload_sha256));
}

namespace detail {

// Everything about a frozen turn except its consent record. It stands apart so that load_stores
// can run it on each turn while checking a record shared by several turns once.
bool frozen_fields_valid(const Frozen& t, const std::string& binding) {
  const std::size_t c = char_count(t.client_message_id), th = char_count(t.thread_id);
  if (c < 1 || c > 256 || th < 1 || th > 256) return false;
  if (t.turn_id != turn_id_for(binding, t.client_message_id)) return false;
  if (!passes("sha256", Json(t.payload_sha256))) return false;
  // A missing lease id and a null one both pass; any other value must be a valid id.
  if (t.expected_lease_id && !t.expected_lease_id->is_null() && !passes("id", *t.expected_lease_id)) return false;
  return true;
}

}  // namespace detail

bool frozen_valid(const Frozen& t, const std::string& binding) {
  return frozen_fields_valid(t, binding) && verify_consent_record(t.context, binding);
}

// An empty list counts as settled. A single unsettled grant is enough to hold consent for the
// whole state.
bool owner_grant_unsettled(const std::vector<Proof>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const Proof& p) { return unsettled(p.status); });
}

bool thread_grant_unsettled(const std::vector<ThreadGrant>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const ThreadGrant& g) { return unsettled(g.proof.status); });
}

std::string owner_binding_digest(const std::string& device_id, const std::optional<std::string>& tarve_id) {
  // A missing tarve_id is hashed as null, so it gives another binding than an empty string would.
  // A change of either id changes the binding, and with it every thread generation and turn id
  // derived from it.
  return rw::json_digest(Json::array({device_id, tarve_id ? Json(*tarve_id) : Json()}));
}

}  // namespace routing
