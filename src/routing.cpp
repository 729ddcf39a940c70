/*
 * Keeps the owner's routing consent and the turns sent under it in three files of a private
 * folder, and carries out the routing commands against the hub. A command enters through
 * verified_dispatch, which rechecks the files on disk, and goes through dispatch to its handler. A
 * consent handler takes the choice ticket, writes its intent to disk, asks the hub, and settles
 * the record by the receipts in the answer. consent_hold is the shared brake, raised before
 * consent changes and lowered once consent_hold_required finds nothing open. The shared choice
 * counter lets a newer owner choice overtake a running command. load_stores must fill the
 * RoutingLocal first.
 */
#include "routing.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <limits>

#include "private_files.hpp"
#include "routing_schemas.hpp"

namespace routing {
namespace {

namespace rw = tarve_client::routing_wire;
namespace fs = norvi::fs;

// Store files are read whole, so the cap is practically none. It stays one below the largest size,
// so that cap + 1 still fits in std::size_t instead of wrapping to 0.
constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max() - 1;

// Passes on the reference that rw::member returns, so nothing is copied. A caller that needs the
// value after its object changes or goes away must copy it into a Json, as the handlers do with
// the route.
const Json& m(const Json& object, std::string_view key) { return rw::member(object, key); }
bool eq(const Json& a, const Json& b) { return norvi::strict_equal(a, b); }
bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }
// A whole number may be held as a signed or an unsigned JSON integer, and both count when the
// value is not negative: 5 passes either way, -1 and 1.5 do not.
bool is_unsigned(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
// Call it only on a value that is_unsigned accepted: the cast would turn -1 into
// 18446744073709551615.
std::uint64_t as_unsigned(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}
bool passes(std::string_view definition, const Json& v) { return !rw::validate_definition(definition, v).has_value(); }
// PENDING is written before the hub is asked and becomes ACTIVE by its receipt, or REVOKED when
// the hub refused the route as stale. REVOKE_PENDING becomes REVOKED by the revoke receipt. A
// grant with any other word is invalid and fails its whole store at loading.
bool known_status(const std::string& s) {
  return s == "PENDING" || s == "ACTIVE" || s == "REVOKE_PENDING" || s == "REVOKED";
}
// In these two states a request may have reached the hub without its answer being recorded here,
// so one such grant is enough to keep consent on hold.
bool unsettled(const std::string& s) { return s == "PENDING" || s == "REVOKE_PENDING"; }
// A value that is not text becomes an empty string, so the handlers can take ids from a request
// without checking the type first.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Exactly the required keys, plus any of the optional ones.
bool exact_keys(const Json& o, std::initializer_list<const char*> required,
                std::initializer_list<const char*> optional = {}) {
  if (!o.is_object()) return false;
  std::size_t seen = 0;
  for (const char* k : required) {
    if (!o.contains(k)) return false;
    ++seen;
  }
  for (const char* k : optional) seen += o.contains(k) ? 1 : 0;
  // The count finds unknown keys: with two required keys and one optional key present, seen is 3,
  // so an object of 4 members holds a foreign key and is refused. This works only while the two
  // lists name no key twice.
  return seen == o.size();
}

// A folder given with its trailing slash is not doubled: "a/" and "x" join to "a/x", just as "a"
// and "x" do.
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// ---- The store folder and its files ----

std::optional<fs::DirChain> open_store_dir(const std::string& dir) {
  // The reason of a failed opening is dropped here, since the callers only need to know that there
  // is no folder. rewrite_store reports the reason and therefore opens the chain itself.
  auto chain = fs::DirChain::open(dir);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

// Judges the folder that the chain already holds open, not its path again. An identity that cannot
// be read counts as not private.
bool chain_private(const fs::DirChain& chain) {
  auto id = chain.final_identity();
  return id && fs::check_private_directory(*id, fs::DirRule::kNoGroupOther).ok();
}

// MetadataError means that nobody can tell whether the file exists. It is kept apart from Absent
// because an absent file is a valid empty store, while an unknown one has to fail the store.
enum class Entry { Absent, MetadataError, Present };

// Starts as MetadataError without bytes, so each early return of look_file reads as a failure
// unless a later step proved more.
struct Look {
  Entry entry = Entry::MetadataError;
  bool private_ok = false;  // present and owner-private in an owner-private folder
  std::optional<std::string> bytes;  // present, private and read whole
};

// Looks the name up below the open folder, so the folder that was checked is the one that is read.
// With read false it answers only presence and privacy. A file that is not private, or whose
// reading fails, comes back as Present without bytes, which the callers treat as a broken store.
Look look_file(const std::optional<fs::DirChain>& chain, bool folder_ok, const std::string& name, bool read) {
  Look out;
  if (!chain) return out;
  auto id = fs::identity_at(chain->fd(), name);
  if (!id) return out;
  // Two layers of result: the outer one failed when the entry could not be examined, the inner one
  // is empty when there is no such entry.
  if (!id->has_value()) {
    out.entry = Entry::Absent;
    return out;
  }
  out.entry = Entry::Present;
  out.private_ok = folder_ok && fs::check_private_record(**id, fs::RecordRule::kNoGroupOther).ok();
  if (!out.private_ok || !read) return out;
  auto bytes = fs::read_record_at(chain->fd(), name, fs::RecordRule::kNoGroupOther, kNoCap);
  if (bytes && bytes->has_value()) out.bytes = std::move((*bytes)->bytes);
  return out;
}

// Opens the folder anew on each call and so tells the state of the disk at this moment.
// load_stores uses one chain for its three files instead.
Look look_in(const std::string& dir, const std::string& name, bool read) {
  auto chain = open_store_dir(dir);
  const bool folder_ok = chain && chain_private(*chain);
  return look_file(chain, folder_ok, name, read);
}

std::string fs_text(const fs::FsFailure& f) {
  if (f.os_error != 0) return fs::os_error_text(f.os_error);
  return fs::describe(f.kind);
}

// ---- Record parsing ----

std::optional<Proof> parse_proof(const Json& j) {
  // Parsing checks the shape alone. The context is taken as it is and judged later by
  // owner_grant_valid or verify_thread_grant, which know the binding.
  if (!exact_keys(j, {"context", "status"}) || !j["status"].is_string()) return std::nullopt;
  return Proof{j["context"], j["status"].get<std::string>()};
}

std::optional<Frozen> parse_frozen(const Json& j) {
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
  // A missing member and a null one differ. Missing leaves the field empty, and check_turn_outcome
  // then answers TURN_LEASE_PRECONDITION_UNKNOWN; null is kept as a known value and takes part in
  // the check of the receipts.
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

std::optional<Json> parse_json(std::string_view text) {
  auto parsed = norvi::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Matches when the lease is in one of the named states; a state that is not text matches none of
// them.
bool has_lease_state(const Json& tarve_state, std::initializer_list<const char*> states) {
  const Json& s = m(m(tarve_state, "lease"), "state");
  if (!s.is_string()) return false;
  for (const char* w : states) {
    if (s == w) return true;
  }
  return false;
}

// Returns a copy. Callers bind it to a const reference, which keeps the temporary alive to the end
// of their scope.
Json failure_of(const Json& answer) { return m(answer, "failure"); }

}  // namespace

// ---- Records ----

Json to_json(const Proof& p) { return Json{{"context", p.context}, {"status", p.status}}; }

// This value is both what save_owner writes and what stores_match_disk expects to read back. A
// member added here must also enter the key list of parse_owner_file, or the next load refuses the
// saved file.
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
  // Written only when it is known, so that loading can still tell an unknown lease from a null
  // one.
  if (t.expected_lease_id) j["expected_lease_id"] = *t.expected_lease_id;
  return j;
}

Json to_json(const ClosedOnceAttempt& a) {
  return Json{{"client_message_id", a.client_message_id},
              {"thread_id", a.thread_id},
              {"payload_sha256", a.payload_sha256}};
}

namespace {

// Puts the text together by hand, which fixes the order of the two members here rather than
// leaving it to the Json object.
std::string proof_text(const Proof& p) {
  return "{\"context\":" + norvi::dump_compact(p.context) + ",\"status\":" + norvi::dump_compact(Json(p.status)) + "}";
}

}  // namespace

// Text for the rewrite during a revocation. It must hold exactly the four members that
// parse_owner_file asks for; a store at generation 3 without grants ends in
// "generation":3,"grants":[]}.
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

// The thread store's counterpart, without a generation. Each grant wraps its proof next to the
// thread id, the nesting that parse_thread_file undoes.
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

// All or nothing: one malformed grant refuses the whole file, so a store is not loaded with some
// of its grants silently gone. Whether the grants are valid for the binding is left to the caller.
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

// Checks the shape of turns and closed attempts. Their ids, digests and consent records, and
// repeated messages, are checked by load_stores, which can keep the good entries before a bad one.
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

// ---- Pure checks ----

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character (those not of the form 10xxxxxx). "é"
  // is C3 A9: C3 counts, A9 does not, so the result is 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Three layers: the schema, the generation fields that the scope allows, and the digest. A session
// consent carries a session id and no owner generation, a FOREVER consent the reverse, and a ONCE
// consent neither, so a record cannot claim two scopes at once.
bool verify_consent_record(const Json& record, const std::string& binding) {
  if (!passes("decisionContext", record)) return false;
  const Json& scope = m(record, "scope");
  const Json& session = m(record, "session_generation");
  const Json& generation = m(record, "owner_store_generation");
  if (scope == "THIS_SESSION") {
    if (!passes("id", session) || !generation.is_null()) return false;
  } else if (scope == "FOREVER") {
    if (!is_unsigned(generation) || !session.is_null()) return false;
  } else if (scope == "ONCE") {
    if (!session.is_null() || !generation.is_null()) return false;
  } else {
    return false;
  }
  // The digest cannot cover itself, so its member is taken out before hashing. The binding is
  // hashed along with the record: a record copied from the store of another binding fails here.
  // mint builds the digest over the same two members, and both must change together.
  Json bare = record;
  bare.erase("consent_record_sha256");
  return is_text(m(record, "consent_record_sha256"), rw::json_digest(Json{{"binding", binding}, {"record", bare}}));
}

// Derived, not random: the same binding and thread give the same id after a restart, so a stored
// grant can be checked again. Hashing an array keeps the parts apart, so "ab","c" and "a","bc" do
// not meet in one text.
std::string thread_session_generation(const std::string& binding, const std::string& thread_id) {
  return "thread-" + rw::json_digest(Json::array({binding, thread_id}));
}

// The same message gives the same turn id under one binding. A repeated send can thus be
// recognised as the same turn, and a stored turn whose id does not fit its message is refused.
std::string turn_id_for(const std::string& binding, const std::string& client_message_id) {
  return "turn-" + rw::json_digest(Json::array({binding, client_message_id}));
}

// The session id inside the consent is computed again from the thread id, so a proof moved to
// another thread's grant fails. The thread id must have 1 to 256 characters.
bool verify_thread_grant(const ThreadGrant& g, const std::string& binding) {
  const std::size_t n = char_count(g.thread_id);
  if (n < 1 || n > 256) return false;
  const Json& ctx = g.proof.context;
  if (!verify_consent_record(ctx, binding) || m(ctx, "scope") != "THIS_SESSION") return false;
  if (!is_text(m(ctx, "session_generation"), thread_session_generation(binding, g.thread_id))) return false;
  return known_status(g.proof.status);
}

// The owner store takes FOREVER consents only. The status needs its own check because the record's
// digest covers the context and not the status beside it.
bool owner_grant_valid(const Proof& g, const std::string& binding) {
  return verify_consent_record(g.context, binding) && m(g.context, "scope") == "FOREVER" && known_status(g.status);
}

// An attempt carries no binding of its own; the binding of the file it stands in covers it.
bool closed_attempt_valid(const ClosedOnceAttempt& a) {
  return passes("id", Json(a.client_message_id)) && passes("id", Json(a.thread_id)) &&
         passes("sha256", Json(a.payload_sha256));
}

namespace {

// Every rule of a frozen turn but its consent record's.
bool frozen_fields_valid(const Frozen& t, const std::string& binding) {
  const std::size_t c = char_count(t.client_message_id), th = char_count(t.thread_id);
  if (c < 1 || c > 256 || th < 1 || th > 256) return false;
  if (t.turn_id != turn_id_for(binding, t.client_message_id)) return false;
  if (!passes("sha256", Json(t.payload_sha256))) return false;
  // An unknown lease and a null lease both pass, so such a turn still loads and its message stays
  // recognised. Only a lease id that is present has to have the form of an id.
  if (t.expected_lease_id && !t.expected_lease_id->is_null() && !passes("id", *t.expected_lease_id)) return false;
  return true;
}

}  // namespace

bool frozen_valid(const Frozen& t, const std::string& binding) {
  return frozen_fields_valid(t, binding) && verify_consent_record(t.context, binding);
}

bool owner_grant_unsettled(const std::vector<Proof>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const Proof& p) { return unsettled(p.status); });
}

bool thread_grant_unsettled(const std::vector<ThreadGrant>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const ThreadGrant& g) { return unsettled(g.proof.status); });
}

// Asks the disk each time, so a folder whose permissions changed after loading is noticed at the
// next check.
bool private_folder_ok(const std::string& dir) {
  auto chain = open_store_dir(dir);
  return chain && chain_private(*chain);
}

// False for an absent file as well, since private_ok is set only for a present one. rewrite_store
// therefore refuses when there is no file to replace.
bool private_file_ok(const std::string& dir, const std::string& name) { return look_in(dir, name, false).private_ok; }

// A missing hub id is hashed as null, which gives another digest than an empty id: ["d",null]
// against ["d",""].
std::string owner_binding_digest(const std::string& device_id, const std::optional<std::string>& tarve_id) {
  return rw::json_digest(Json::array({device_id, tarve_id ? Json(*tarve_id) : Json()}));
}

// ---- Loading ----

namespace {

// Turns frozen under one grant share its consent record; one load checks each distinct record once.
using RecordCache = std::vector<std::pair<Json, bool>>;

bool frozen_valid_cached(const Frozen& t, const std::string& binding, RecordCache& cache) {
  // These fields belong to the single turn and are checked each time. Only the result for the
  // consent record, which many turns can share, comes from the cache.
  if (!frozen_fields_valid(t, binding)) return false;
  for (const auto& [record, valid] : cache) {
    if (eq(record, t.context)) return valid;
  }
  const bool valid = verify_consent_record(t.context, binding);
  // The cache is searched from the front, so its size is bounded. Once 64 records are in it,
  // further ones are simply verified again for each turn.
  if (cache.size() < 64) cache.emplace_back(t.context, valid);
  return valid;
}

}  // namespace

// Builds the whole state anew. A store that fails clears its own ok flag and raises the hold,
// while the others still load, so the caller gets a state in any case and must look at the flags.
// A new session id is made at every load.
RoutingLocal load_stores(const std::string& store_dir, const std::string& binding) {
  RoutingLocal s;
  s.store_dir = store_dir;
  s.store_binding = binding;
  s.owner_store.binding = binding;
  s.thread_store.binding = binding;
  s.session_generation = rw::new_id("session");
  auto chain = open_store_dir(store_dir);
  const bool folder_ok = chain && chain_private(*chain);
  s.owner_store_ok = s.turn_store_ok = s.thread_store_ok = folder_ok;
  s.consent_hold = !folder_ok;

  // The owner store.
  Look owner = look_file(chain, folder_ok, kOwnerFile, true);
  // An absent file leaves the empty store set up above and is no failure. An entry that could not
  // be examined comes through here without bytes and fails like a damaged file.
  if (owner.entry != Entry::Absent) {
    std::optional<OwnerFile> f;
    if (owner.bytes) f = parse_owner_file(*owner.bytes);
    bool good = f && f->binding == binding;
    if (good) {
      for (const auto& g : f->grants) good = good && owner_grant_valid(g, binding);
    }
    if (!good) {
      s.consent_hold = true;
      s.owner_store_ok = false;
    } else {
      s.owner_store = std::move(*f);
      // Assigning instead of raising loses nothing: a good owner file can only have been read in a
      // private folder, so the hold was still false. The thread and turn stores must come after
      // this line, because their holds would be overwritten.
      s.consent_hold = owner_grant_unsettled(s.owner_store.grants);
    }
  }

  // The thread store; one of another binding is left alone.
  Look threads = look_file(chain, folder_ok, kThreadFile, true);
  if (threads.entry != Entry::Absent) {
    std::optional<ThreadFile> f;
    if (threads.bytes) f = parse_thread_file(*threads.bytes);
    // Only a file that cannot be read or parsed fails here. One of another binding falls past both
    // branches and leaves an empty thread store without a hold, whereas the owner and turn files
    // must be of this binding.
    if (!f) {
      s.consent_hold = true;
      s.thread_store_ok = false;
    } else if (f->binding == binding) {
      bool good = true;
      for (const auto& g : f->grants) good = good && verify_thread_grant(g, binding);
      if (!good) {
        s.consent_hold = true;
        s.thread_store_ok = false;
      } else {
        s.thread_store = std::move(*f);
        if (thread_grant_unsettled(s.thread_store.grants)) s.consent_hold = true;
      }
    }
  }

  // The turn store: entries are taken in file order up to the first that fails.
  Look turns = look_file(chain, folder_ok, kTurnFile, true);
  if (turns.entry != Entry::Absent) {
    std::optional<TurnFileRecord> f;
    if (turns.bytes) f = parse_turn_file(*turns.bytes);
    auto fail = [&s] {
      s.consent_hold = true;
      s.turn_store_ok = false;
    };
    if (!f || f->binding != binding) {
      fail();
    } else {
      bool good = true;
      RecordCache verified;
      // Closed attempts come before the turns, because each turn is then checked against them: one
      // message is either closed or bound to a turn, not both.
      for (auto& a : f->closed_once_attempts) {
        if (!closed_attempt_valid(a)) {
          good = false;
          break;
        }
        // The key is copied first, since the next step moves the attempt and its strings into the
        // map.
        const std::string key = a.client_message_id;
        const bool repeated = s.closed_once_map.count(key) != 0;
        s.closed_once_map[key] = std::move(a);
        // A repeated id has already replaced the earlier entry when the loop stops. Of the
        // attempts A, B, A the map keeps B and the second A, and the store counts as failed.
        if (repeated) {
          good = false;
          break;
        }
      }
      if (good) {
        for (auto& t : f->turns) {
          if (!frozen_valid_cached(t, binding, verified) || s.closed_once_map.count(t.client_message_id) != 0) {
            good = false;
            break;
          }
          const std::string key = t.client_message_id;
          const bool repeated = s.turn_map.count(key) != 0;
          s.turn_map[key] = std::move(t);
          if (repeated) {
            good = false;
            break;
          }
        }
      }
      // Entries taken before the bad one stay in the maps although the store has failed, so
      // send_turn still recognises those messages and does not treat them as new.
      if (!good) fail();
    }
  }
  return s;
}

// Does nothing for the same binding. Otherwise the counter moves first, so a command running under
// the old binding fails its next epoch check. With the counter at 4 it becomes 5: epoch 4 is
// refused, and the fresh state starts with choice_seen 5. Armed overrides, a waiting retry and the
// last hub state are not carried over.
void rebind_owner(RoutingLocal& state, const std::string& binding) {
  if (binding == state.store_binding) return;
  state.choice_counter->fetch_add(1, std::memory_order_seq_cst);
  RoutingLocal fresh = load_stores(state.store_dir, binding);
  fresh.choice_counter = state.choice_counter;
  fresh.command_bound = state.command_bound;
  fresh.choice_seen = fresh.counter();
  state = std::move(fresh);
}

// ---- Verification ----

bool consent_hold_required(const RoutingLocal& s) {
  // Finds the reasons for a hold without looking at consent_hold, which lets a handler lower the
  // hold by assigning this result. A store flag that was cleared comes back only through
  // load_stores, so such a hold outlasts the command.
  return !(s.owner_store_ok && s.turn_store_ok && private_folder_ok(s.store_dir) && s.thread_store_ok &&
           !owner_grant_unsettled(s.owner_store.grants) && !thread_grant_unsettled(s.thread_store.grants));
}

bool consent_held(const RoutingLocal& s) {
  // The last term holds consent from the moment a newer choice is counted until a command takes
  // its ticket, so no send relies on a choice that is being replaced.
  return s.consent_hold || consent_hold_required(s) || s.choice_seen != s.counter();
}

// A consent store file as it stands on disk: absent only while the loaded store holds no grant; otherwise readable,
// of this binding, and every grant in it valid.
template <typename Parse, typename GrantValid>
bool consent_file_verifies(const RoutingLocal& s, const char* name, bool loaded_empty, Parse parse,
                           GrantValid grant_valid) {
  // Judges the file by itself and does not compare its grants with the loaded ones;
  // stores_match_disk does that.
  auto chain = open_store_dir(s.store_dir);
  if (!chain || !chain_private(*chain)) return false;
  Look look = look_file(chain, true, name, true);
  // A file that vanished after grants were loaded is a failure; for an empty store it is the
  // normal state before the first save.
  if (look.entry == Entry::Absent) return loaded_empty;
  if (look.entry != Entry::Present || !look.bytes) return false;
  auto f = parse(*look.bytes);
  if (!f || f->binding != s.store_binding) return false;
  for (const auto& g : f->grants) {
    if (!grant_valid(g, s.store_binding)) return false;
  }
  return true;
}

bool owner_file_verifies(const RoutingLocal& s) {
  return consent_file_verifies(
      s, kOwnerFile, s.owner_store.grants.empty(), [](const std::string& b) { return parse_owner_file(b); },
      [](const auto& g, const std::string& binding) { return owner_grant_valid(g, binding); });
}

bool thread_file_verifies(const RoutingLocal& s) {
  return consent_file_verifies(
      s, kThreadFile, s.thread_store.grants.empty(), [](const std::string& b) { return parse_thread_file(b); },
      [](const auto& g, const std::string& binding) { return verify_thread_grant(g, binding); });
}

// Compares parsed values, not bytes. An absent file matches an empty store only, and a file that
// is not private has no bytes here and does not match.
bool file_matches_value(const std::string& dir, const std::string& name, const Json& expected, bool empty) {
  Look look = look_in(dir, name, true);
  if (look.entry == Entry::Absent) return empty;
  if (look.entry != Entry::Present || !look.bytes) return false;
  auto j = parse_json(*look.bytes);
  return j && eq(*j, expected);
}

// Entries follow the order of the maps. Arrays compare by position, so stores_match_disk expects
// the file in this order too, as save_turns writes it.
Json turn_store_value(const RoutingLocal& s) {
  Json turns = Json::array();
  for (const auto& [k, t] : s.turn_map) turns.push_back(to_json(t));
  Json closed = Json::array();
  for (const auto& [k, a] : s.closed_once_map) closed.push_back(to_json(a));
  return Json{{"schema", kTurnSchema}, {"binding", s.store_binding}, {"turns", turns}, {"closed_once_attempts", closed}};
}

bool stores_match_disk(const RoutingLocal& s) {
  if (!private_folder_ok(s.store_dir)) return false;
  return file_matches_value(s.store_dir, kOwnerFile, to_json(s.owner_store), s.owner_store.grants.empty()) &&
         file_matches_value(s.store_dir, kThreadFile, to_json(s.thread_store), s.thread_store.grants.empty()) &&
         file_matches_value(s.store_dir, kTurnFile, turn_store_value(s),
                            s.turn_map.empty() && s.closed_once_map.empty());
}

// Answers in words for the panel and for send_turn. Only an ACTIVE grant for exactly this route
// counts, so consent does not pass on to the next route when the hub changes it.
std::string standing_consent(const RoutingLocal& s, const Json& route) {
  if (consent_held(s)) return "CONSENT_HOLD";
  for (const auto& g : s.owner_store.grants) {
    if (g.status == "ACTIVE" && eq(m(g.context, "route"), route)) return "FOREVER";
  }
  return "NONE";
}

// ---- Saving ----

namespace {

// The checks before a full save: the store usable, the folder private, the file (when present) private.
bool save_allowed(const RoutingLocal& s, bool store_ok, const char* name) {
  if (!store_ok) return false;
  auto chain = open_store_dir(s.store_dir);
  if (!chain || !chain_private(*chain)) return false;
  Look look = look_file(chain, true, name, false);
  return look.entry != Entry::Present || look.private_ok;
}

std::optional<std::string> full_save(RoutingLocal& s, bool store_ok, const char* name, const Json& value,
                                     const char* hold_text) {
  // An empty result means saved; a text is the failure. A refused or failed write also raises the
  // hold, because memory and disk may now disagree.
  if (!save_allowed(s, store_ok, name)) {
    s.consent_hold = true;
    return std::string(hold_text);
  }
  // Tries the encoding first: a value that cannot be written as JSON is reported before the file
  // is touched, and without raising the hold here.
  if (auto encoded = norvi::dump_compact_checked(value); !encoded) return encoded.status().text();
  if (auto failure = rw::write_owner_record(join_path(s.store_dir, name), value)) {
    s.consent_hold = true;
    return std::string(hold_text) + ":" + failure->text();
  }
  return std::nullopt;
}

constexpr char kRewriteUnsafe[] = "REVOCATION_DENIAL_STORE_UNSAFE";

// One link means that no second name leads to the same file. The mask asks that group and others
// have no permission: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and fails.
bool same_private_single(const fs::FileIdentity& id, const fs::FileIdentity& expected) {
  return id.same_file(expected) && id.links == 1 && id.is_regular() && (id.permissions() & 077) == 0 &&
         id.owner_uid == fs::effective_uid();
}

// Rewrites a store file while a revocation is pending, without the update lock. The file examined must still be
// the same single-link owner-private file when it is replaced; the new text goes to a fresh temporary file that
// takes the old one's place only once it is complete and flushed, so a rewrite cut short at any point leaves
// the previous store whole.
std::optional<std::string> rewrite_store(RoutingLocal& s, bool store_ok, const char* name, const std::string& text,
                                         const std::function<void()>& before_replace) {
  if (!store_ok || !private_file_ok(s.store_dir, name)) return std::string(kRewriteUnsafe);
  auto chain = fs::DirChain::open(s.store_dir);
  if (!chain) return fs_text(chain.failure());
  auto examined = fs::identity_at(chain->fd(), name);
  if (!examined) return fs_text(examined.failure());
  if (!examined->has_value()) return fs::os_error_text(ENOENT);
  // The old store is not written through this handle. Opening it for writing fails early when the
  // process may not change the file, and holding it open keeps its inode from being given to
  // another file, so the comparison before the replacement stays meaningful.
  auto file = fs::open_file_at(chain->fd(), name, fs::OpenAccess::kWrite);
  if (!file) return fs_text(file.failure());
  auto opened = fs::identity_of(file->get());
  if (!opened) return fs_text(opened.failure());
  // The name was examined before it was opened, and the file may have been exchanged in between;
  // both looks must have met the same file.
  if (!same_private_single(*opened, **examined)) return std::string(kRewriteUnsafe);
  // Remembers that the callback refused, so that the caller gets the fixed code below instead of a
  // description of the file system failure.
  bool replaced_elsewhere = false;
  fs::PublishOptions options;
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
    // The caller's hook runs before the last look at the name, so a change made during the hook is
    // still noticed.
    if (before_replace) before_replace();
    auto now = fs::identity_at(chain->fd(), name);
    if (!now || !now->has_value() || !same_private_single(**now, *opened)) {
      replaced_elsewhere = true;
      return fs::FsFailure{fs::FsError::kChanged, 0, -1};
    }
    return fs::Replace::kOverwrite;
  };
  auto published = fs::publish_at(chain->fd(), name, text, options);
  if (replaced_elsewhere) return std::string(kRewriteUnsafe);
  if (!published) return fs_text(published.failure());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> save_owner(RoutingLocal& s) {
  return full_save(s, s.owner_store_ok, kOwnerFile, to_json(s.owner_store), "CONSENT_STORE_HOLD");
}

std::optional<std::string> save_threads(RoutingLocal& s) {
  return full_save(s, s.thread_store_ok, kThreadFile, to_json(s.thread_store), "CONSENT_STORE_HOLD");
}

// Like CONSENT_STORE_HOLD, this word contains STORE_HOLD, by which owner_message finds the
// sentence about consent that could not be verified. A new hold word should keep that part.
std::optional<std::string> save_turns(RoutingLocal& s) {
  return full_save(s, s.turn_store_ok, kTurnFile, turn_store_value(s), "TURN_STORE_HOLD");
}

// The second way to put a revocation on disk, used after save_owner failed. It still needs a
// usable store and an existing private file.
std::optional<std::string> rewrite_owner_store(RoutingLocal& s, const std::function<void()>& before_replace) {
  return rewrite_store(s, s.owner_store_ok, kOwnerFile, rewrite_text(s.owner_store), before_replace);
}

std::optional<std::string> rewrite_thread_store(RoutingLocal& s, const std::function<void()>& before_replace) {
  return rewrite_store(s, s.thread_store_ok, kThreadFile, rewrite_text(s.thread_store), before_replace);
}

// ---- Hub exchange ----

namespace {

const char* failure_word(const rw::HubFailure& f) {
  using K = rw::HubFailure::Kind;
  switch (f.kind) {
    case K::Offline: return "TARVE_OFFLINE";
    case K::FakeTarve: return "FAKE_TARVE";
    case K::Revoked: return "REVOKED";
    case K::RepairRequired: return "REPAIR_REQUIRED";
    case K::Refused: return "REFUSED";
    // The PROTOCOL prefix matters: send_and_record reports such an error as an invalid response,
    // while the other words of this list end as TARVE_UNAVAILABLE.
    case K::Protocol: return "PROTOCOL: TARVE_ANSWER_UNREADABLE";
    case K::Local: return "LOCAL";
  }
  return "LOCAL";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

// Every schema not named here counts as changing the hub's state. A new query has to be added, or
// its failure is recorded as that of a changing request.
bool read_only_request(const Json& request) {
  const Json& schema = m(request, "schema");
  return schema == "RC_TURN_STATUS_V1" || schema == "RC_GET_STATE_V1";
}

bool receipt_requires_route(const Json& type) {
  return type == "ROUTE_CONSENT_GRANTED_V1" || type == "ROUTE_CONSENT_REVOKED_V1" ||
         type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_SEND_BLOCKED_V1" || type == "ROUTE_TURN_TERMINAL_V1";
}

// Five of the seven kinds above. The two consent receipts are left out because a standing consent
// belongs to no single turn.
bool is_turn_receipt(const Json& type) {
  return type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" || type == "ROUTE_DISPATCH_V1" ||
         type == "ROUTE_SEND_BLOCKED_V1" || type == "ROUTE_TURN_TERMINAL_V1";
}

}  // namespace

Outcome tarve_routing_request(const SignedSender& sender, const Json& request) {
  // The request is checked before the sender is looked at, so a malformed one is reported as such
  // even on an unpaired device, and nothing is sent. The answer is validated against the request
  // it belongs to.
  if (auto code = rw::validate_request(request)) return Outcome::fail("PROTOCOL: " + *code);
  if (!sender) return Outcome::fail("TARVE_UNPAIRED");
  rw::HubAnswer answer = sender("POST", rw::kRoutingConsentPath, std::optional<Json>(request));
  if (!answer.ok()) return Outcome::fail(failure_word(answer.failure()));
  if (auto code = rw::validate_response(request, answer.value())) return Outcome::fail("PROTOCOL: " + *code);
  return Outcome::ok(std::move(answer.value()));
}

// Rules applied after the schema check. A HELD answer must say why, and a receipt must name the
// route and turn its kind depends on; otherwise the later matching by route and turn would have
// nothing to compare.
std::optional<std::string> check_answer(const Json& request, const Json& answer) {
  if (m(answer, "status") == "HELD" && m(answer, "failure").is_null()) return std::string("RC_FAILURE_MISSING");
  const Json& receipts = m(answer, "receipts");
  if (!receipts.is_array()) return std::nullopt;
  const Json& kind = m(request, "schema");
  for (const Json& r : receipts) {
    const Json& type = m(r, "receipt_type");
    if (receipt_requires_route(type) && !passes("route", m(r, "route"))) return std::string("RC_RECEIPT_ROUTE_MISSING");
    if (is_turn_receipt(type) && !passes("id", m(r, "turn_id"))) {
      // A blocked receipt may leave its turn null when the request was not about one turn. In the
      // answer to a send or a status query it must name the turn.
      const bool may_lack = type == "ROUTE_SEND_BLOCKED_V1" && kind != "RC_TURN_STATUS_V1" &&
                            kind != "RC_SEND_TURN_V1" && m(r, "turn_id").is_null();
      if (!may_lack) return std::string("RC_RECEIPT_TURN_MISSING");
    }
    // A Once consent is good for one turn, so its receipt has to name that turn; receipts of
    // standing consents need not.
    if (type == "ROUTE_CONSENT_GRANTED_V1" && m(r, "scope") == "ONCE" && !passes("id", m(r, "turn_id"))) {
      return std::string("RC_RECEIPT_TURN_MISSING");
    }
  }
  return std::nullopt;
}

Outcome send_and_record(RoutingExchange& ex, const Json& request) {
  const bool changing = !read_only_request(request);
  // Set before the sending, because a request that fails on the way back may still have changed
  // something at the hub.
  if (changing) ex.state_changing_attempted = true;
  Outcome r = tarve_routing_request(ex.sender, request);
  if (!r.is_ok()) {
    const std::string& e = r.error();
    std::string code = "TARVE_UNAVAILABLE";
    // The narrow tests come first because the wide ones would match as well: "PROTOCOL:
    // RC_ACK_REQUEST_MISMATCH" starts with PROTOCOL: and contains RC_. A word such as
    // TARVE_OFFLINE matches nothing and keeps TARVE_UNAVAILABLE.
    if (contains(e, "RC_ACK_REQUEST_MISMATCH")) {
      code = "REQUEST_CORRELATION_MISMATCH";
    } else if (contains(e, "RC_RECEIPT")) {
      code = "RECEIPT_INVALID";
    } else if (starts_with(e, "PROTOCOL:") || contains(e, "RC_") || contains(e, "$: ") || contains(e, "$.")) {
      code = "TARVE_RESPONSE_INVALID";
    }
    ex.hold = Hold{code, changing};
    return r;
  }
  if (auto c = check_answer(request, r.value())) {
    ex.hold = Hold{contains(*c, "RC_RECEIPT") ? "RECEIPT_INVALID" : "TARVE_RESPONSE_INVALID", changing};
    return Outcome::fail(*c);
  }
  // Only an answer that passed both checks is kept for the exchange.
  ex.hub_answers.push_back(r.value());
  return r;
}

// Refuses a malformed request before send_and_record, so a mistake made on this side neither
// records a hold against the hub nor marks a change as attempted.
Outcome send_checked(RoutingExchange& ex, const Json& request) {
  if (auto code = rw::validate_request(request)) return Outcome::fail(*code);
  return send_and_record(ex, request);
}

bool can_route_now(const Json& ts) {
  return m(ts, "model_id_verified") == true && m(ts, "guard_state") == "LIVE" &&
         !has_lease_state(ts, {"HOLD", "STOPPED"});
}

bool active_route_differs(const Json& ts, const Json& route) { return !eq(m(ts, "active_route"), route); }

// True when the hold has no cause left: the flag is up, yet the stores are usable, no grant is
// open and no newer choice was made. That is the state a stale route leaves behind, in which the
// owner may try again.
bool retry_verified(const RoutingLocal& s, const Json& ts) {
  return s.consent_hold && !consent_hold_required(s) && s.choice_seen == s.counter() &&
         m(ts, "model_id_verified") == true && m(ts, "guard_state") == "LIVE" &&
         !has_lease_state(ts, {"HOLD", "STOPPED"}) && stores_match_disk(s);
}

// Proves from the answer that the refused grant had no effect: nothing went to the cloud, no
// receipts, no turn result, and the hub now names another route. Only then may the pending grant
// be closed locally. Ask before changing the grant, since the stores must still match the disk.
bool stale_refusal_retryable(const RoutingLocal& s, const Json& answer, const Json& route) {
  const Json& failure = failure_of(answer);
  const Json& receipts = m(answer, "receipts");
  return m(answer, "status") == "BLOCKED" && m(failure, "code") == "ROUTE_STALE" &&
         m(failure, "cloud_bytes_sent") == false && m(failure, "cloud_bytes_sent").is_boolean() &&
         receipts.is_array() && receipts.empty() && m(answer, "turn_result").is_null() &&
         active_route_differs(m(answer, "tarve_state"), route) && stores_match_disk(s);
}

Outcome get_state(RoutingLocal& s, RoutingExchange& ex) {
  Outcome r = send_checked(ex, rw::envelope("RC_GET_STATE_V1"));
  if (!r.is_ok()) {
    s.retry_state = RetryState::None;
    return r;
  }
  const Json& answer = r.value();
  const Json ts = m(answer, "tarve_state");
  // A waiting retry is settled by this answer. A usable hub and matching stores turn it to
  // Verified for the current choice; anything else drops it.
  if (s.retry_state != RetryState::None) {
    if (m(answer, "status") == "OK" && retry_verified(s, ts)) {
      s.retry_epoch = s.choice_seen;
      s.retry_state = RetryState::Verified;
    } else {
      s.retry_state = RetryState::None;
    }
  }
  s.last_tarve_state = ts;
  // A lease on hold or stopped ends the session here: the armed Once is dropped and a new session
  // id is made, so neither reaches into the next lease.
  if (has_lease_state(ts, {"HOLD", "STOPPED"})) {
    s.once_override.reset();
    s.session_generation = rw::new_id("session");
  }
  if (has_lease_state(ts, {"STOPPED"})) {
    bool changed = false;
    // Only ACTIVE grants are closed. PENDING and REVOKE_PENDING ones stay as they are, because
    // their requests still wait to be settled with the hub.
    for (auto& g : s.thread_store.grants) {
      if (g.proof.status == "ACTIVE") {
        g.proof.status = "REVOKED";
        changed = true;
      }
    }
    // Raises the hold for every failed save, including an encoding failure, for which full_save
    // leaves it alone.
    if (changed && save_threads(s)) s.consent_hold = true;
  }
  std::string override_word = "NONE";
  // Local private outranks an armed Once, in the same order in which send_turn looks at them.
  if (s.local_private_armed) {
    override_word = "LOCAL_PRIVATE";
  } else if (s.once_override) {
    override_word = "ONCE_ARMED";
  }
  Json panel{{"schema", "ROUTING_PANEL_STATE_V1"},
             {"tarve_response", answer},
             {"standing_consent", standing_consent(s, m(ts, "active_route"))},
             {"turn_override", override_word},
             {"session_generation", s.session_generation},
             {"cloud_choices_enabled", m(answer, "status") == "OK" && !consent_held(s) && can_route_now(ts)}};
  return Outcome::ok(std::move(panel));
}

// Gives the hub's state, not the panel, and only when routing is possible. With an expected route,
// a different active one also drops the armed Once, which was chosen for the old route. Without
// one, the caller has to check the route itself.
Outcome refresh_tarve_state(RoutingLocal& s, RoutingExchange& ex, const std::optional<Json>& expected_route) {
  Outcome r = get_state(s, ex);
  if (!r.is_ok()) return r;
  const Json& response = m(r.value(), "tarve_response");
  Json hub = m(response, "tarve_state");
  if (m(response, "status") == "OK" && can_route_now(hub)) {
    if (expected_route && active_route_differs(hub, *expected_route)) {
      s.once_override.reset();
      return Outcome::fail("ROUTE_STALE");
    }
    return Outcome::ok(std::move(hub));
  }
  return Outcome::fail("TARVE_ROUTING_HOLD");
}

std::string owner_message(std::string_view t) {
  // The ambiguous outcomes come first because they carry inner codes.
  // TURN_OUTCOME_AMBIGUOUS:TURN_STATUS_AMBIGUOUS:DISPATCH_CONSENT_MISSING also contains CONSENT,
  // and the later branch would tell the owner that nothing was sent.
  if (contains(t, "TURN_OUTCOME_AMBIGUOUS") || contains(t, "TURN_STATUS_AMBIGUOUS")) {
    return "Delivery is unconfirmed. Check this turn's status before sending again.";
  }
  if (contains(t, "CONSENT_REQUIRED")) return "Choose where this turn may go. Nothing was sent.";
  // Both words arrive behind the prefix ROUTE_STALE:, so this test has to stand before the one for
  // ROUTE_STALE.
  if (contains(t, "ONCE_ATTEMPT_CLOSED") || contains(t, "ONCE_INVALIDATED_ROUTE_CHANGED")) {
    return "This Once attempt is closed. Save a new draft and choose consent before sending it.";
  }
  if (contains(t, "ROUTE_STALE")) return "The model route changed. Review it again. Your draft stays here.";
  if (contains(t, "CONSENT") || contains(t, "STORE_HOLD")) {
    return "Consent state could not be verified. No new turn was sent.";
  }
  return "The Tarve routing adapter is unavailable or returned an invalid response. Your draft stays here.";
}

// ---- Predicates over receipts and grants ----

namespace {

// Points into the receipts, so the answer must outlive the result. Null when there is no match or
// the receipts are no array.
const Json* first_receipt(const Json& receipts, const std::function<bool(const Json&)>& test) {
  if (!receipts.is_array()) return nullptr;
  for (const auto& r : receipts) {
    if (test(r)) return &r;
  }
  return nullptr;
}

bool has_reason(const Json& receipts, std::initializer_list<const char*> reasons) {
  return first_receipt(receipts, [&](const Json& r) {
           for (const char* w : reasons) {
             if (m(r, "reason") == w) return true;
           }
           return false;
         }) != nullptr;
}

bool has_terminal_class(const Json& receipts, const char* cls) {
  return first_receipt(receipts, [&](const Json& r) { return m(r, "terminal_class") == cls; }) != nullptr;
}

// Route, record id and digest must all match, so a receipt for an earlier grant of the same route
// does not confirm this one.
bool has_standing_grant_receipt(const Json& receipts, const char* scope, const Json& route, const Json& record) {
  return first_receipt(receipts, [&](const Json& r) {
           return m(r, "receipt_type") == "ROUTE_CONSENT_GRANTED_V1" && m(r, "scope") == scope &&
                  eq(m(r, "route"), route) && eq(m(r, "consent_record_id"), m(record, "consent_record_id")) &&
                  eq(m(r, "consent_record_sha256"), m(record, "consent_record_sha256"));
         }) != nullptr;
}

// A revoke receipt names its scope in revoked_scope and is matched by route and record id.
bool has_revoke_receipt(const Json& receipts, const char* scope, const Json& route, const Json& record) {
  return first_receipt(receipts, [&](const Json& r) {
           return m(r, "receipt_type") == "ROUTE_CONSENT_REVOKED_V1" && m(r, "revoked_scope") == scope &&
                  eq(m(r, "route"), route) && eq(m(r, "consent_record_id"), m(record, "consent_record_id"));
         }) != nullptr;
}

// The pointer leads into the vector and is good only until its grants change; send_turn copies the
// context at once.
const Proof* active_grant_for_route(const std::vector<Proof>& grants, const Json& route) {
  for (const auto& g : grants) {
    if (g.status == "ACTIVE" && eq(m(g.context, "route"), route)) return &g;
  }
  return nullptr;
}

// Orders two receipts by their journal number: 7 comes after 5, and 5 does not come after 5. A
// later receipt without a number proves nothing and gives false; any numbered one counts as after
// an earlier one that has no number.
bool seq_after(const Json& later, const Json& earlier) {
  const Json& a = m(later, "journal_seq");
  const Json& b = m(earlier, "journal_seq");
  if (!is_unsigned(a)) return false;
  if (!is_unsigned(b)) return true;
  return as_unsigned(a) > as_unsigned(b);
}

// First link of the chain from consent over authorization to dispatch. The turn id is compared for
// a Once only, since the receipt of a standing consent may belong to an earlier turn.
const Json* find_consent_receipt(const Json& receipts, const Frozen& t) {
  const Json& ctx = t.context;
  const Json& scope = m(ctx, "scope");
  return first_receipt(receipts, [&](const Json& r) {
    return m(r, "receipt_type") == "ROUTE_CONSENT_GRANTED_V1" && eq(m(r, "route"), m(ctx, "route")) &&
           (scope != "ONCE" || is_text(m(r, "turn_id"), t.turn_id)) && eq(m(r, "scope"), scope) &&
           eq(m(r, "consent_record_id"), m(ctx, "consent_record_id")) &&
           eq(m(r, "consent_record_sha256"), m(ctx, "consent_record_sha256"));
  });
}

// Second link: tied to the consent by its receipt id and written after it in the journal.
const Json* find_authorization_receipt(const Json& receipts, const Frozen& t, const Json& consent) {
  const Json& ctx = t.context;
  return first_receipt(receipts, [&](const Json& r) {
    return is_text(m(r, "turn_id"), t.turn_id) && eq(m(r, "route"), m(ctx, "route")) &&
           m(r, "receipt_type") == "ROUTE_SEND_AUTHORIZED_V1" && eq(m(r, "scope_used"), m(ctx, "scope")) &&
           eq(m(r, "consent_receipt_id"), m(consent, "receipt_id")) && seq_after(r, consent);
  });
}

// Last link: tied to the authorization in the same way, and the payload digest shows that the text
// sent is the text of this turn.
const Json* find_dispatch_receipt(const Json& receipts, const Frozen& t, const Json& authorization) {
  const Json& ctx = t.context;
  return first_receipt(receipts, [&](const Json& r) {
    return is_text(m(r, "turn_id"), t.turn_id) && eq(m(r, "route"), m(ctx, "route")) &&
           m(r, "receipt_type") == "ROUTE_DISPATCH_V1" && eq(m(r, "scope_used"), m(ctx, "scope")) &&
           eq(m(r, "authorization_receipt_id"), m(authorization, "receipt_id")) &&
           is_text(m(r, "payload_sha256"), t.payload_sha256) && seq_after(r, authorization);
  });
}

}  // namespace

// ---- Consent ----

Outcome take_choice_epoch(RoutingLocal& s) {
  // The ticket is used up by the first call, whether it still counts or not. Ticket 5 with the
  // counter at 6 is refused, because the owner chose again. On success choice_seen catches up,
  // which ends the hold that consent_held reports for a newer choice.
  auto ticket = s.choice_ticket;
  s.choice_ticket.reset();
  if (!ticket || *ticket != s.counter()) return Outcome::fail(kNewerChoice);
  s.choice_seen = *ticket;
  return Outcome::ok(Json(*ticket));
}

// Called after each wait on the disk or the hub, where another choice may have come in. It changes
// nothing, so it can be repeated.
std::optional<std::string> check_choice_epoch(const RoutingLocal& s, std::uint64_t epoch) {
  if (s.counter() != epoch) return std::string(kNewerChoice);
  return std::nullopt;
}

std::optional<Json> thread_grant_for(const RoutingLocal& s, const std::string& thread_id, const Json& route) {
  for (const auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id && g.proof.status == "ACTIVE" && eq(m(g.proof.context, "route"), route)) {
      return g.proof.context;
    }
  }
  return std::nullopt;
}

namespace {

Proof mint(const std::string& binding, const Json& route, const std::string& scope, Json session_generation,
           Json owner_generation) {
  // The source follows from the scope, so a record cannot name a source that does not fit. Any
  // scope other than ONCE and THIS_SESSION is given OWNER_STORE.
  const char* source = scope == "ONCE" ? "TURN_OVERRIDE" : scope == "THIS_SESSION" ? "SESSION_STATE" : "OWNER_STORE";
  Json record{{"version", 1},
              {"scope", scope},
              {"source", source},
              {"route", route},
              {"session_generation", std::move(session_generation)},
              {"consent_record_id", rw::new_id("consent")},
              {"owner_store_generation", std::move(owner_generation)}};
  // The right side is evaluated before the new key is made, so the digest covers the record
  // without its own digest, just as verify_consent_record computes it.
  record["consent_record_sha256"] = rw::json_digest(Json{{"binding", binding}, {"record", record}});
  return Proof{std::move(record), "PENDING"};
}

std::uint64_t epoch_of(const Outcome& o) { return o.value().get<std::uint64_t>(); }

}  // namespace

// For ONCE and FOREVER, which carry no session id; a thread's consent goes through
// new_thread_consent_record. Give a generation for FOREVER only, or the record fails its own
// check.
Proof new_consent_record(const RoutingLocal& s, const Json& route, const std::string& scope,
                         std::optional<std::uint64_t> owner_generation) {
  return mint(s.store_binding, route, scope, Json(), owner_generation ? Json(*owner_generation) : Json());
}

Proof new_thread_consent_record(const RoutingLocal& s, const Json& route, const std::string& thread_id) {
  return mint(s.store_binding, route, "THIS_SESSION", Json(thread_session_generation(s.store_binding, thread_id)),
              Json());
}

namespace {

// Refresh; on a stale route, arm a consent retry when the owner's choice is still current and the stores agree.
Outcome refresh_or_arm_retry(RoutingLocal& s, RoutingExchange& ex, const Json& route, std::uint64_t ticket,
                             bool arm) {
  Outcome r = refresh_tarve_state(s, ex, route);
  if (r.is_ok()) return r;
  if (r.error() == "ROUTE_STALE" && arm && ticket == s.counter() && !consent_hold_required(s) &&
      stores_match_disk(s)) {
    // The hold goes up on purpose: retry_verified accepts a retry only while consent_hold is set
    // and nothing else calls for it.
    s.consent_hold = true;
    s.retry_epoch = ticket;
    s.retry_state = RetryState::Available;
  }
  return r;
}

// Tells a grant handler whether a stale route may be offered for a retry, and the text to fail
// with when the grant may not start at all.
struct Preamble {
  bool eligible = false;
  std::optional<std::string> refusal;
};

Preamble consent_preamble(RoutingLocal& s, bool thread) {
  Preamble p;
  // Worked out before anything below changes the state: the next lines clear the retry and may
  // raise the hold. A hold is acceptable only when it comes from a retry armed under the choice
  // last seen.
  p.eligible = (!s.consent_hold || (s.retry_state != RetryState::None && s.retry_epoch == s.choice_seen)) &&
               s.choice_ticket && *s.choice_ticket == s.counter() && !consent_hold_required(s) &&
               stores_match_disk(s);
  s.retry_state = RetryState::None;
  if (s.owner_store_ok && !owner_file_verifies(s)) {
    s.consent_hold = true;
    s.owner_store_ok = false;
  }
  if (thread && s.thread_store_ok && !thread_file_verifies(s)) {
    s.thread_store_ok = false;
    s.consent_hold = true;
  }
  // An unconfirmed revocation must be settled before new consent is given. A grant that is merely
  // PENDING does not block, since the new grant can replace it.
  const bool revoke_pending =
      std::any_of(s.owner_store.grants.begin(), s.owner_store.grants.end(),
                  [](const Proof& g) { return g.status == "REVOKE_PENDING"; }) ||
      std::any_of(s.thread_store.grants.begin(), s.thread_store.grants.end(),
                  [](const ThreadGrant& g) { return g.proof.status == "REVOKE_PENDING"; });
  if (revoke_pending || !s.turn_store_ok || !private_folder_ok(s.store_dir) || !s.owner_store_ok ||
      (thread && !s.thread_store_ok)) {
    p.refusal = "CONSENT_HOLD: revoke reconciliation required";
  }
  return p;
}

// Sends the id and digest of the stored record, which the hub's receipt must repeat for
// has_standing_grant_receipt to accept it.
Json set_consent_request(const Proof& p) {
  Json req = rw::envelope("RC_SET_CONSENT_V1");
  const Json& c = p.context;
  req["scope"] = c["scope"];
  req["route"] = c["route"];
  req["session_generation"] = m(c, "session_generation");
  req["owner_store_generation"] = m(c, "owner_store_generation");
  req["consent_record_id"] = c["consent_record_id"];
  req["consent_record_sha256"] = c["consent_record_sha256"];
  return req;
}

Json revoke_request(const Json& route, const char* scope, const Json& record) {
  Json req = rw::envelope("RC_REVOKE_CONSENT_V1");
  req["route"] = route;
  req["revoked_scope"] = scope;
  req["consent_record_id"] = m(record, "consent_record_id");
  req["consent_record_sha256"] = m(record, "consent_record_sha256");
  return req;
}

// Called before a new grant is added, so the store holds at most one grant for this route,
// whatever the status of the old one was.
void remove_owner_grants_for(RoutingLocal& s, const Json& route) {
  auto& g = s.owner_store.grants;
  g.erase(std::remove_if(g.begin(), g.end(), [&](const Proof& p) { return eq(m(p.context, "route"), route); }),
          g.end());
}

// Threads are cleared whatever the route, so a consent for a new route takes the place of the
// thread's old one.
void remove_thread_grants_of(RoutingLocal& s, const std::string& thread_id) {
  auto& g = s.thread_store.grants;
  g.erase(std::remove_if(g.begin(), g.end(), [&](const ThreadGrant& t) { return t.thread_id == thread_id; }),
          g.end());
}

// The durability error kept when the REVOKE_PENDING write failed.
std::optional<std::string> durability(const std::optional<std::string>& write, std::optional<std::string> rewrite) {
  // The error of the full save is kept even when the rewrite worked. If both failed, the text
  // joins them: the save's error, REVOCATION_NOT_DURABLE, then the rewrite's error.
  if (!write) return std::nullopt;
  if (!rewrite) return write;
  return *write + ":REVOCATION_NOT_DURABLE:" + *rewrite;
}

}  // namespace

Outcome arm_override(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  s.retry_state = RetryState::None;
  const Json& scope = m(request, "scope");
  const Json& route = m(request, "route");
  // Needs no hub and no usable consent store, so the owner can choose to stay local even while
  // consent is on hold.
  if (scope == "LOCAL_PRIVATE") {
    Outcome e = take_choice_epoch(s);
    if (!e.is_ok()) return e;
    s.local_private_armed = true;
    s.once_override.reset();
    return Outcome::ok(Json{{"schema", "WEVRA_LOCAL_PRIVATE_V1"}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}});
  }
  if (consent_hold_required(s)) return Outcome::fail("CONSENT_HOLD");
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  // The old Once goes before the exchange, so any failure below leaves none armed.
  s.once_override.reset();
  Outcome r = refresh_tarve_state(s, ex, route);
  if (!r.is_ok()) return r;
  // Here the hold is worked out anew, and one left behind by an earlier command is lifted when
  // nothing calls for it any more.
  s.consent_hold = consent_hold_required(s);
  if (s.consent_hold) return Outcome::fail("CONSENT_HOLD");
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  // The Once is kept in memory only and closes the local private mode; arming local private clears
  // the Once in turn, so one of them stands at a time.
  s.once_override = route;
  s.local_private_armed = false;
  return Outcome::ok(Json{{"schema", "WEVRA_ONCE_ARMED_V1"}, {"route", route}, {"authority_effect", "NONE"}});
}

Outcome clear_overrides(RoutingLocal& s) {
  s.retry_state = RetryState::None;
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  s.local_private_armed = false;
  s.once_override.reset();
  return Outcome::ok(
      Json{{"schema", "WEVRA_OVERRIDE_CLEARED_V1"}, {"authority_effect", "NONE"}, {"cloud_bytes_sent", false}});
}

Outcome grant_standing_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = m(request, "route");
  Preamble p = consent_preamble(s, false);
  if (p.refusal) return Outcome::fail(*p.refusal);
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  // Up before the first exchange. Each return below that does not settle the grant leaves it up,
  // so no turn goes out on half-made consent.
  s.consent_hold = true;
  s.once_override.reset();
  if (Outcome r = refresh_or_arm_retry(s, ex, route, epoch, p.eligible); !r.is_ok()) return r;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  s.once_override.reset();
  s.local_private_armed = false;
  s.consent_hold = true;
  // Refused at the largest value, since one more step would wrap to 0 and give old generation
  // numbers out again.
  if (s.owner_store.generation == std::numeric_limits<std::uint64_t>::max()) {
    return Outcome::fail("OWNER_GENERATION_EXHAUSTED");
  }
  s.owner_store.generation += 1;
  Proof grant = new_consent_record(s, route, "FOREVER", s.owner_store.generation);
  remove_owner_grants_for(s, route);
  s.owner_store.grants.push_back(grant);
  // The PENDING grant reaches the disk before the hub is asked. If the program stops in between,
  // the next load finds it unsettled and holds consent.
  if (auto w = save_owner(s)) return Outcome::fail(*w);

  Outcome sent = send_checked(ex, set_consent_request(grant));
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  if (m(answer, "status") == "OK") {
    // An OK alone is not enough: the hub must still run this route and show a receipt for this
    // very record. Otherwise the grant stays PENDING and the hold stays up.
    if (!eq(m(m(answer, "tarve_state"), "active_route"), route) ||
        !has_standing_grant_receipt(m(answer, "receipts"), "FOREVER", route, grant.context)) {
      return Outcome::fail("CONSENT_ACK_MISMATCH");
    }
    remove_owner_grants_for(s, route);
    s.owner_store.grants.push_back(Proof{grant.context, "ACTIVE"});
    if (auto w = save_owner(s)) return Outcome::fail(*w);
    s.consent_hold = consent_hold_required(s);
    return sent;
  }
  // The hub refused without effect, so the grant can be closed as REVOKED and the choice offered
  // again. consent_hold stays up, as retry_verified expects. Any other refusal leaves the grant
  // PENDING.
  if (p.eligible && stale_refusal_retryable(s, answer, route)) {
    for (auto& g : s.owner_store.grants) {
      if (g.status == "PENDING" && eq(g.context, grant.context)) g.status = "REVOKED";
    }
    if (auto w = save_owner(s)) return Outcome::fail(*w);
    if (!consent_hold_required(s)) {
      s.retry_epoch = epoch;
      s.retry_state = RetryState::Available;
    }
  }
  return sent;
}

Outcome revoke_standing_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = m(request, "route");
  s.retry_state = RetryState::None;
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  s.local_private_armed = false;
  std::optional<Proof> chosen;
  for (const auto& g : s.owner_store.grants) {
    if (eq(m(g.context, "route"), route)) {
      chosen = g;
      break;
    }
  }
  // Without a local grant a record is made for the request, so a revocation can reach the hub even
  // when this store knows nothing of the consent.
  if (!chosen) chosen = new_consent_record(s, route, "FOREVER", s.owner_store.generation);
  chosen->status = "REVOKE_PENDING";
  remove_owner_grants_for(s, route);
  s.owner_store.grants.push_back(*chosen);
  std::optional<std::string> kept;
  // A failed save does not stop the revocation: the hub is asked in any case, and the kept error
  // is reported once the hub has confirmed.
  if (auto w = save_owner(s)) kept = durability(w, rewrite_owner_store(s));

  Outcome sent = send_checked(ex, revoke_request(route, "FOREVER", chosen->context));
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  // Not confirmed: the grant stays REVOKE_PENDING, the hold stays up, and consent_preamble refuses
  // new grants until a revocation succeeds.
  if (m(answer, "status") != "OK") return sent;
  if (!has_revoke_receipt(m(answer, "receipts"), "FOREVER", route, chosen->context)) {
    return Outcome::fail("REVOKE_ACK_MISMATCH");
  }
  if (kept) return Outcome::fail(*kept);
  for (auto& g : s.owner_store.grants) {
    if (eq(m(g.context, "route"), route)) g.status = "REVOKED";
  }
  if (auto w = save_owner(s)) return Outcome::fail(*w);
  s.consent_hold = consent_hold_required(s);
  return sent;
}

Outcome grant_thread_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const Json route = m(request, "route");
  const std::string thread_id = text_of(m(request, "thread_id"));
  Preamble p = consent_preamble(s, true);
  if (p.refusal) return Outcome::fail(*p.refusal);
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  // Consent for one thread is narrower than a standing one. If the FOREVER grant stayed, send_turn
  // would find it first and every thread could still use the route.
  if (active_grant_for_route(s.owner_store.grants, route) != nullptr) {
    // take_choice_epoch has already used the ticket, and the revocation takes one itself. Putting
    // the same epoch back lets it run as part of this choice, and it is refused if a newer one
    // came in.
    s.choice_ticket = epoch;
    Outcome revoked = revoke_standing_consent(s, ex, Json{{"route", route}, {"scope", "FOREVER"}});
    if (!revoked.is_ok()) return revoked;
    if (m(revoked.value(), "status") != "OK") return revoked;
  }
  if (Outcome r = refresh_or_arm_retry(s, ex, route, epoch, p.eligible); !r.is_ok()) return r;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  s.once_override.reset();
  s.local_private_armed = false;
  // Raised again, because a successful revocation above may have lowered it.
  s.consent_hold = true;
  Proof grant = new_thread_consent_record(s, route, thread_id);
  remove_thread_grants_of(s, thread_id);
  s.thread_store.grants.push_back(ThreadGrant{thread_id, grant});
  if (auto w = save_threads(s)) return Outcome::fail(*w);

  Outcome sent = send_checked(ex, set_consent_request(grant));
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  if (m(answer, "status") == "OK") {
    // The same proof as for a standing grant, with the scope word THIS_SESSION, under which the
    // hub knows a thread's consent.
    if (!eq(m(m(answer, "tarve_state"), "active_route"), route) ||
        !has_standing_grant_receipt(m(answer, "receipts"), "THIS_SESSION", route, grant.context)) {
      return Outcome::fail("CONSENT_ACK_MISMATCH");
    }
    for (auto& g : s.thread_store.grants) {
      if (g.thread_id == thread_id) g.proof = Proof{grant.context, "ACTIVE"};
    }
    if (auto w = save_threads(s)) return Outcome::fail(*w);
    s.consent_hold = consent_hold_required(s);
    return sent;
  }
  if (p.eligible && stale_refusal_retryable(s, answer, route)) {
    for (auto& g : s.thread_store.grants) {
      if (g.thread_id == thread_id && g.proof.status == "PENDING" && eq(g.proof.context, grant.context)) {
        g.proof.status = "REVOKED";
      }
    }
    if (auto w = save_threads(s)) return Outcome::fail(*w);
    if (!consent_hold_required(s)) {
      s.retry_epoch = epoch;
      s.retry_state = RetryState::Available;
    }
  }
  return sent;
}

Outcome revoke_thread_consent(RoutingLocal& s, RoutingExchange& ex, const Json& request) {
  const std::string thread_id = text_of(m(request, "thread_id"));
  s.retry_state = RetryState::None;
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.consent_hold = true;
  s.once_override.reset();
  s.local_private_armed = false;
  const ThreadGrant* first = nullptr;
  for (const auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) {
      first = &g;
      break;
    }
  }
  // Nothing to revoke, so no request goes out, and the hold raised above falls back to what the
  // stores call for.
  if (first == nullptr) {
    s.consent_hold = consent_hold_required(s);
    return Outcome::fail("RC_BAD_REVOKE_THREAD_NONE");
  }
  // A copy, because the loop below changes the grant that the pointer leads to. The route comes
  // from the stored grant and not from the request, so the consent that really exists is the one
  // revoked.
  const Proof grant = first->proof;
  const Json route = m(grant.context, "route");
  for (auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) g.proof.status = "REVOKE_PENDING";
  }
  std::optional<std::string> kept;
  if (auto w = save_threads(s)) kept = durability(w, rewrite_thread_store(s));

  Outcome sent = send_checked(ex, revoke_request(route, "THIS_SESSION", grant.context));
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  const Json& answer = sent.value();
  if (m(answer, "status") != "OK") return sent;
  if (!has_revoke_receipt(m(answer, "receipts"), "THIS_SESSION", route, grant.context)) {
    return Outcome::fail("REVOKE_ACK_MISMATCH");
  }
  if (kept) return Outcome::fail(*kept);
  for (auto& g : s.thread_store.grants) {
    if (g.thread_id == thread_id) g.proof.status = "REVOKED";
  }
  if (auto w = save_threads(s)) return Outcome::fail(*w);
  s.consent_hold = consent_hold_required(s);
  return sent;
}

// ---- Turns ----

std::optional<std::string> check_turn_outcome(const Frozen& t, const Json& answer) {
  // Decides whether an answer tells one consistent story about this turn; an empty result means
  // that it does, even if the turn failed. It checks that the receipts belong to the turn, then
  // the links between them, then that status, failure and terminal classes agree. The order
  // decides which code is reported first. Without a known lease nothing can be judged.
  if (!t.expected_lease_id) return std::string("TURN_LEASE_PRECONDITION_UNKNOWN");
  const Json& ctx = t.context;
  const Json& route = m(ctx, "route");
  const Json& scope = m(ctx, "scope");
  Json binding{{"turn_id", t.turn_id},
               {"payload_sha256", t.payload_sha256},
               {"expected_route", route},
               {"decision_context", ctx},
               {"expected_lease_id", *t.expected_lease_id}};
  if (auto c = rw::validate_send_receipts(binding, answer)) return c;
  const Json& tr = m(answer, "turn_result");
  if (!tr.is_object() || !is_text(m(tr, "turn_id"), t.turn_id) || !is_text(m(tr, "payload_sha256"), t.payload_sha256)) {
    return std::string("TURN_BINDING_MISMATCH");
  }
  const Json& receipts = m(answer, "receipts");
  if (!receipts.is_array()) return std::string("TURN_RECEIPTS_MISSING");
  const Json& status = m(answer, "status");
  const Json& failure = failure_of(answer);

  std::vector<const Json*> intents, dispatches, authorizations, grants, terminals, blocks, lease_ends, handoffs;
  for (const auto& r : receipts) {
    const Json& type = m(r, "receipt_type");
    if (type == "ROUTE_DISPATCH_INTENT_V1") intents.push_back(&r);
    else if (type == "ROUTE_DISPATCH_V1") dispatches.push_back(&r);
    else if (type == "ROUTE_SEND_AUTHORIZED_V1") authorizations.push_back(&r);
    else if (type == "ROUTE_CONSENT_GRANTED_V1") grants.push_back(&r);
    else if (type == "ROUTE_TURN_TERMINAL_V1") terminals.push_back(&r);
    else if (type == "ROUTE_SEND_BLOCKED_V1") blocks.push_back(&r);
    else if (type == "BRAIN_LEASE_END_V1") lease_ends.push_back(&r);
    else if (type == "BRAIN_HANDOFF_V1") handoffs.push_back(&r);
  }
  // The hub meant to send and recorded nothing after that, so the text may or may not have left.
  if (!intents.empty() && dispatches.empty() && terminals.empty()) return std::string("TURN_DISPATCH_OUTCOME_UNKNOWN");

  for (const auto& r : receipts) {
    const Json& type = m(r, "receipt_type");
    // Lease receipts describe the session and not the turn, so they are not held to its turn id
    // and route.
    if (type == "BRAIN_LEASE_START_V1" || type == "BRAIN_HANDOFF_V1" || type == "BRAIN_LEASE_END_V1") continue;
    const Json& tid = m(r, "turn_id");
    // The receipt of a standing consent may name the turn it was first used for, so another turn
    // id is no conflict there.
    const bool exempt = type == "ROUTE_CONSENT_GRANTED_V1" && m(r, "scope") != "ONCE";
    if (!tid.is_null() && !exempt && !is_text(tid, t.turn_id)) return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    const bool send_kind = type == "ROUTE_DISPATCH_V1" || type == "ROUTE_SEND_BLOCKED_V1" ||
                           type == "ROUTE_TURN_TERMINAL_V1" || type == "ROUTE_SEND_AUTHORIZED_V1" ||
                           type == "ROUTE_DISPATCH_INTENT_V1";
    if (send_kind && (!is_text(tid, t.turn_id) || !eq(m(r, "route"), route))) {
      return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (type == "ROUTE_CONSENT_REVOKED_V1" && !eq(m(r, "route"), route)) {
      return std::string("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (send_kind && type != "ROUTE_SEND_BLOCKED_V1" && !eq(m(r, "scope_used"), scope)) {
      return std::string("TURN_SCOPE_MISMATCH");
    }
    if (type == "ROUTE_CONSENT_GRANTED_V1" &&
        (!eq(m(r, "route"), route) || !eq(m(r, "scope"), scope) ||
         !eq(m(r, "consent_record_id"), m(ctx, "consent_record_id")) ||
         !eq(m(r, "consent_record_sha256"), m(ctx, "consent_record_sha256")))) {
      return std::string("TURN_CONSENT_MISMATCH");
    }
    if (type == "ROUTE_DISPATCH_V1" && !is_text(m(r, "payload_sha256"), t.payload_sha256)) {
      return std::string("TURN_PAYLOAD_MISMATCH");
    }
  }

  if (dispatches.size() >= 2) return std::string("MULTIPLE_DISPATCH_RECEIPTS");
  if (dispatches.size() == 1) {
    const Json& d = *dispatches[0];
    const Json* auth = nullptr;
    std::size_t n = 0;
    // Exactly one authorization must match the dispatch by id and stand before it in the journal.
    // None or two would leave open what allowed the sending; the loop after it asks the same of
    // the consent.
    for (const Json* a : authorizations) {
      if (eq(m(*a, "receipt_id"), m(d, "authorization_receipt_id")) && seq_after(d, *a)) {
        auth = a;
        ++n;
      }
    }
    if (n != 1) return std::string("DISPATCH_AUTHORIZATION_MISSING");
    n = 0;
    for (const Json* g : grants) {
      if (eq(m(*g, "receipt_id"), m(*auth, "consent_receipt_id")) && seq_after(*auth, *g)) ++n;
    }
    if (n != 1) return std::string("DISPATCH_CONSENT_MISSING");
  }

  const Json& sent_bytes = m(failure, "cloud_bytes_sent");
  if (!failure.is_null()) {
    if (m(failure, "code") == "DISPATCH_OUTCOME_UNKNOWN") {
      if (!dispatches.empty() || !sent_bytes.is_null() || !has_terminal_class(receipts, "DISPATCH_OUTCOME_UNKNOWN")) {
        return std::string("DISPATCH_OUTCOME_CONFLICT");
      }
    } else if (!sent_bytes.is_boolean() || sent_bytes.get<bool>() != !dispatches.empty()) {
      return std::string("DISPATCH_OUTCOME_CONFLICT");
    }
  }

  for (const Json* term : terminals) {
    const Json& cls = m(*term, "terminal_class");
    if ((cls == "REPLY_COMMIT_FAILED" || cls == "DISPATCH_OUTCOME_UNKNOWN") &&
        (status != "FAILED_OPEN" || !eq(m(failure, "code"), cls))) {
      return std::string("TERMINAL_FAILURE_CODE_CONFLICT");
    }
  }
  if (status == "BLOCKED" && blocks.empty()) return std::string("BLOCKED_RECEIPT_MISSING");

  // The session changed hands during this turn. A provider failure or a refusal must not appear
  // together with that, so those codes conflict with it below.
  const bool rotation = !lease_ends.empty() || !handoffs.empty();
  if (rotation) {
    static const char* kProviderCodes[] = {"PROVIDER_5XX",        "GUARD_REFUSED",        "PROVIDER_REFUSED",
                                           "PROVIDER_TIMEOUT",    "PROVIDER_AUTH_FAILED", "PROVIDER_UNAVAILABLE",
                                           "PRIVATE_CLASS_REFUSED", "PROVIDER_RATE_LIMITED", "PROVIDER_RESPONSE_INVALID"};
    for (const char* c : kProviderCodes) {
      if (m(failure, "code") == c) return std::string("PROVIDER_FAILURE_ROTATION_CONFLICT");
    }
    if (has_reason(receipts, {"PRIVATE_CLASS_REFUSED", "GUARD_REFUSED"})) return std::string("REFUSAL_ROTATION_CONFLICT");
  }
  for (const Json* le : lease_ends) {
    if (m(*le, "reason") == "SESSION_EXHAUSTED" && !eq(m(*le, "brain"), m(route, "brain"))) {
      return std::string("EXHAUSTION_BRAIN_MISMATCH");
    }
  }
  // An exhausted session must show up twice, as a reason and as the terminal class; one without
  // the other is refused below.
  const bool exhausted_reason = has_reason(receipts, {"SESSION_EXHAUSTED"});
  const bool exhausted_terminal = has_terminal_class(receipts, "SESSION_EXHAUSTED");
  for (const Json* term : terminals) {
    const Json& cls = m(*term, "terminal_class");
    if (rotation) {
      for (const char* c : {"REFUSED", "TIMEOUT", "AUTH_FAILED", "PROVIDER_5XX", "RATE_LIMITED", "CANCELLED_BY_STOP",
                            "MALFORMED_RESPONSE", "REPLY_COMMIT_FAILED", "PROVIDER_UNAVAILABLE",
                            "DISPATCH_OUTCOME_UNKNOWN"}) {
        if (cls == c) return std::string("PROVIDER_FAILURE_ROTATION_CONFLICT");
      }
    }
    if (cls == "SESSION_EXHAUSTED" && !exhausted_reason) return std::string("EXHAUSTION_LEASE_END_MISSING");
  }
  if (exhausted_reason && !exhausted_terminal) return std::string("EXHAUSTION_TERMINAL_MISSING");
  if (rotation && m(failure, "code") == "PROVIDER_SESSION_EXHAUSTED" && !(exhausted_reason && exhausted_terminal)) {
    return std::string("EXHAUSTION_EVIDENCE_MISSING");
  }

  // Any one sign that text left counts: a dispatch receipt, the failure's own statement, or an
  // answer. Such a turn can be neither BLOCKED nor reported as unsent.
  const bool evidence = !dispatches.empty() || sent_bytes == true || has_terminal_class(receipts, "ANSWER");
  if (evidence && (status == "BLOCKED" || (sent_bytes.is_boolean() && !sent_bytes.get<bool>()))) {
    return std::string("DISPATCH_OUTCOME_CONFLICT");
  }
  const Json* found_dispatch = nullptr;
  if (evidence || status == "OK") {
    for (const Json* b : blocks) {
      if (is_text(m(*b, "turn_id"), t.turn_id) && eq(m(*b, "route"), route)) {
        return std::string("ACCEPTANCE_BLOCKED_CONFLICT");
      }
    }
    const Json* consent = find_consent_receipt(receipts, t);
    if (!consent) return std::string("DISPATCH_CONSENT_MISSING");
    const Json* auth = find_authorization_receipt(receipts, t, *consent);
    if (!auth) return std::string("DISPATCH_AUTHORIZATION_MISSING");
    // A turn with status OK and no sign of sending needs consent and authorization only; once
    // there is such a sign, the dispatch receipt must complete the chain.
    if (evidence) {
      found_dispatch = find_dispatch_receipt(receipts, t, *auth);
      if (!found_dispatch) return std::string("DISPATCH_RECEIPT_MISSING");
    }
  }
  if ((status == "FAILED_OPEN" || status == "TERMINAL") && terminals.empty()) {
    return std::string("TERMINAL_RECEIPT_MISSING");
  }
  for (const Json* term : terminals) {
    const Json& cls = m(*term, "terminal_class");
    // These four classes can end a turn before a dispatch is recorded. Every other ending needs a
    // dispatch receipt.
    if (dispatches.empty() && cls != "TIMEOUT" && cls != "CANCELLED_BY_STOP" && cls != "PROVIDER_UNAVAILABLE" &&
        cls != "DISPATCH_OUTCOME_UNKNOWN") {
      return std::string("TERMINAL_DISPATCH_MISSING");
    }
    if (found_dispatch && !seq_after(*term, *found_dispatch)) return std::string("TERMINAL_ORDER_CONFLICT");
    // An answer counts only when the turn is TERMINAL and the reply was committed. The other
    // endings need FAILED_OPEN, except CANCELLED_BY_STOP, which may stand with another status.
    if (cls == "ANSWER" && !(status == "TERMINAL" && m(*term, "reply_committed") == true)) {
      return std::string("ANSWER_OUTCOME_CONFLICT");
    }
    if (cls != "ANSWER" && cls != "CANCELLED_BY_STOP" && status != "FAILED_OPEN") {
      return std::string("TERMINAL_STATUS_CONFLICT");
    }
  }
  return std::nullopt;
}

// A read-only query, so it can be repeated without sending the turn again. An answer that
// contradicts itself comes back as TURN_STATUS_AMBIGUOUS with the code of the check.
Outcome turn_status(RoutingExchange& ex, const Frozen& t) {
  Json req = rw::envelope("RC_TURN_STATUS_V1");
  req["turn_id"] = t.turn_id;
  req["payload_sha256"] = t.payload_sha256;
  Outcome r = send_checked(ex, req);
  if (!r.is_ok()) return r;
  if (auto c = check_turn_outcome(t, r.value())) return Outcome::fail("TURN_STATUS_AMBIGUOUS:" + *c);
  return r;
}

namespace {

Outcome status_of_frozen(RoutingExchange& ex, const Frozen& t) {
  Outcome st = turn_status(ex, t);
  // The prefix makes owner_message say that delivery is unconfirmed, whatever went wrong in the
  // query.
  if (!st.is_ok()) return Outcome::fail("TURN_OUTCOME_AMBIGUOUS:" + st.error());
  return st;
}

}  // namespace

Outcome send_turn(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  // The retry is taken away at the start and put back only if the turn stops at the consent hold
  // without having used a Once, so that a send attempt does not cost the owner the offered retry.
  const std::uint64_t remembered_epoch = s.retry_epoch;
  const RetryState remembered_state = s.retry_state;
  s.retry_state = RetryState::None;
  // Comes before every lookup, so nothing is sent or stored. The mode stays armed for the next
  // turn until another choice clears it.
  if (s.local_private_armed) {
    return Outcome::ok(Json{{"schema", "WEVRA_LOCAL_PRIVATE_V1"},
                            {"authority_effect", "NONE"},
                            {"cloud_bytes_sent", false},
                            {"draft_retained", true}});
  }
  const std::string cmid = text_of(m(input, "client_message_id"));
  const std::string thread_id = text_of(m(input, "thread_id"));
  const std::string payload = text_of(m(input, "payload"));
  const std::string sha = rw::digest(payload);

  // A message already bound to a turn is never sent again, and asking after it spends no armed Once: only a new
  // send attempt takes the Once.
  if (auto it = s.turn_map.find(cmid); it != s.turn_map.end()) {
    // Same text and thread: ask what became of the turn. The same message id with other content is
    // an error, since the id already stands for the first content.
    if (it->second.payload_sha256 == sha && it->second.thread_id == thread_id) return status_of_frozen(ex, it->second);
    return Outcome::fail("TURN_ID_REUSE_MISMATCH");
  }
  if (auto it = s.closed_once_map.find(cmid); it != s.closed_once_map.end()) {
    if (it->second.payload_sha256 == sha && it->second.thread_id == thread_id) {
      return Outcome::fail("ROUTE_STALE:ONCE_ATTEMPT_CLOSED");
    }
    return Outcome::fail("TURN_ID_REUSE_MISMATCH");
  }

  std::optional<Json> once = std::move(s.once_override);
  // A moved-from optional still counts as filled, so it must be reset, or the used Once would look
  // armed.
  s.once_override.reset();
  if (once) {
    // The Once is spent on disk before anything can fail. If the attempt ends early, the same
    // message is answered with ONCE_ATTEMPT_CLOSED and needs a new draft and a new choice.
    s.closed_once_map[cmid] = ClosedOnceAttempt{cmid, thread_id, sha};
    if (auto w = save_turns(s)) return Outcome::fail(*w);
  }
  if (consent_held(s)) {
    if (remembered_state != RetryState::None && !once && remembered_epoch == s.choice_seen && s.last_tarve_state &&
        retry_verified(s, *s.last_tarve_state)) {
      s.retry_epoch = remembered_epoch;
      s.retry_state = remembered_state;
    }
    return Outcome::fail("CONSENT_HOLD");
  }
  // No route is expected here; whichever one is active must be covered by the consent looked up
  // below.
  Outcome refreshed = refresh_tarve_state(s, ex, std::nullopt);
  if (!refreshed.is_ok()) return refreshed;
  const Json hub = refreshed.value();
  const Json active = m(hub, "active_route");

  Json context;
  // The Once is looked at first, then standing consent, then the thread's. A Once for another
  // route ends the attempt and does not fall back to a standing consent.
  if (once) {
    if (!eq(*once, active)) return Outcome::fail("ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED");
    context = new_consent_record(s, active, "ONCE", std::nullopt).context;
  } else if (standing_consent(s, active) == "FOREVER") {
    // Not null: standing_consent has just found an ACTIVE grant for this route by the same test.
    context = active_grant_for_route(s.owner_store.grants, active)->context;
  } else if (auto record = thread_grant_for(s, thread_id, active)) {
    context = *record;
  } else {
    return Outcome::fail("CONSENT_REQUIRED");
  }

  Frozen frozen;
  frozen.client_message_id = cmid;
  frozen.turn_id = turn_id_for(s.store_binding, cmid);
  frozen.thread_id = thread_id;
  frozen.payload_sha256 = sha;
  frozen.context = context;
  frozen.expected_lease_id = m(m(hub, "lease"), "lease_id");
  Json req = rw::envelope("RC_SEND_TURN_V1");
  req["turn_id"] = frozen.turn_id;
  req["client_message_id"] = cmid;
  req["thread_id"] = thread_id;
  req["payload"] = payload;
  req["payload_sha256"] = sha;
  req["expected_route"] = active;
  req["expected_lease_id"] = *frozen.expected_lease_id;
  req["decision_context"] = context;
  // Checked before the turn is recorded, so a request that cannot be sent leaves no turn behind.
  if (auto code = rw::validate_request(req)) return Outcome::fail(*code);

  // Write-ahead between two owner-choice checks.
  if (auto c = check_choice_epoch(s, s.choice_seen)) return Outcome::fail(*c);
  // The message moves from the closed attempts to the turns in one save. In both lists it would
  // make the next load refuse the turn store.
  s.closed_once_map.erase(cmid);
  s.turn_map[cmid] = frozen;
  if (auto w = save_turns(s)) return Outcome::fail(*w);
  // The save takes time, and a choice made meanwhile still stops the sending. The turn stays
  // recorded, so sending this message again asks for its status.
  if (auto c = check_choice_epoch(s, s.choice_seen)) return Outcome::fail(*c);

  Outcome sent = send_checked(ex, req);
  if (!sent.is_ok()) {
    // A failed exchange does not prove that the turn was not sent, so the hub is asked. Only when
    // that gives no clear answer either is the outcome reported as ambiguous, with both errors.
    Outcome st = turn_status(ex, frozen);
    if (st.is_ok()) return st;
    return Outcome::fail("TURN_OUTCOME_AMBIGUOUS:" + sent.error() + "; " + st.error());
  }
  if (!check_turn_outcome(frozen, sent.value())) return sent;
  return status_of_frozen(ex, frozen);
}

// The map is keyed by message id, so a turn id has to be searched for. A turn that is not recorded
// here is refused without asking the hub.
Outcome turn_status_lookup(RoutingLocal& s, RoutingExchange& ex, const std::string& turn_id) {
  for (const auto& [k, t] : s.turn_map) {
    if (t.turn_id == turn_id) return turn_status(ex, t);
  }
  return Outcome::fail("UNKNOWN_NATIVE_TURN");
}

// ---- Dispatcher ----

namespace {

Outcome end_session(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  s.retry_state = RetryState::None;
  const std::string previous = s.session_generation;
  // The new session id is set even before the ticket is checked, so the old session ends locally
  // when the choice was overtaken or the hub cannot be reached.
  s.session_generation = rw::new_id("session");
  Outcome e = take_choice_epoch(s);
  if (!e.is_ok()) return e;
  const std::uint64_t epoch = epoch_of(e);
  s.once_override.reset();
  s.local_private_armed = false;
  s.consent_hold = true;
  Json req = rw::envelope("RC_END_SESSION_V1");
  req["session_generation"] = previous;
  req["reason"] = m(input, "reason");
  Outcome sent = send_checked(ex, req);
  if (!sent.is_ok()) return sent;
  if (auto c = check_choice_epoch(s, epoch)) return Outcome::fail(*c);
  // Any status other than OK leaves the hold up, since the hub may still count the old session as
  // open.
  if (m(sent.value(), "status") == "OK") s.consent_hold = consent_hold_required(s);
  return sent;
}

Outcome rotate_brain(RoutingLocal& s, RoutingExchange& ex, const Json& input) {
  s.retry_state = RetryState::None;
  Outcome refreshed = refresh_tarve_state(s, ex, std::nullopt);
  if (!refreshed.is_ok()) return refreshed;
  // Refers into the refreshed outcome, which lives to the end of the function. Brain and lease
  // come from the same answer and so describe one moment of the hub.
  const Json& hub = refreshed.value();
  const Json& active_brain = m(m(hub, "active_route"), "brain");
  if (eq(m(input, "target_brain"), active_brain)) return Outcome::fail("TARGET_ALREADY_ACTIVE");
  Json req = rw::envelope("RC_ROTATE_BRAIN_V1");
  req["target_brain"] = m(input, "target_brain");
  req["expected_active_brain"] = active_brain;
  req["expected_lease_id"] = m(m(hub, "lease"), "lease_id");
  req["rotate_request_id"] = rw::new_id("rotate");
  return send_checked(ex, req);
}

}  // namespace

Outcome dispatch(const std::string& command, RoutingExchange& ex, const Json& input, RoutingLocal& s) {
  if (command == "norvi_turn_send") return send_turn(s, ex, input);
  if (command == "norvi_turn_status_get") return turn_status_lookup(s, ex, text_of(m(input, "turn_id")));
  if (command == "norvi_routing_state_get") return get_state(s, ex);
  if (command == "norvi_routing_consent_set") {
    const Json& choice = m(input, "choice");
    // Looked at before the choice, so a request that carries both clears the overrides.
    if (m(input, "clear_override") == true) return clear_overrides(s);
    if (choice == "ONCE" || choice == "LOCAL_PRIVATE") {
      return arm_override(s, ex, Json{{"scope", choice}, {"route", m(input, "expected_route")}});
    }
    if (choice == "THIS_THREAD") {
      return grant_thread_consent(s, ex, Json{{"thread_id", m(input, "thread_id")}, {"route", m(input, "expected_route")}});
    }
    return grant_standing_consent(s, ex, Json{{"scope", choice}, {"route", m(input, "expected_route")}});
  }
  if (command == "norvi_routing_consent_revoke") {
    if (m(input, "scope") == "THIS_THREAD") {
      return revoke_thread_consent(s, ex,
                                   Json{{"thread_id", m(input, "thread_id")}, {"route", m(input, "expected_route")}});
    }
    return revoke_standing_consent(s, ex, Json{{"scope", m(input, "scope")}, {"route", m(input, "expected_route")}});
  }
  if (command == "norvi_session_end") return end_session(s, ex, input);
  if (command == "norvi_brain_rotate") return rotate_brain(s, ex, input);
  return Outcome::fail("RC_BAD_COMMAND");
}

Outcome verified_dispatch(RoutingLocal& s, std::optional<std::uint64_t> ticket, const std::string& command,
                          RoutingExchange& ex, const Json& input) {
  // An overtaken ticket is refused before any file is read. A command that changes consent needs a
  // ticket: take_choice_epoch fails without one.
  if (ticket && *ticket != s.counter()) {
    s.retry_state = RetryState::None;
    return Outcome::fail(kNewerChoice);
  }
  if (ticket) s.choice_ticket = ticket;
  {
    // A trial load that shows whether the files on disk are still good. Its contents do not
    // replace the loaded stores; its flags can only take trust away from them.
    const RoutingLocal scratch = load_stores(s.store_dir, s.store_binding);
    if (!(scratch.owner_store_ok && owner_file_verifies(s))) {
      s.consent_hold = true;
      s.owner_store_ok = false;
    }
    // With no loaded grants the file itself is not asked to verify, because a thread file of
    // another binding is allowed to stand there and would fail that test.
    if (!scratch.thread_store_ok || (!s.thread_store.grants.empty() && !thread_file_verifies(s))) {
      s.thread_store_ok = false;
      s.consent_hold = true;
    }
    bool turn_file_missing = false;
    // load_stores takes an absent turn file as an empty store, so the loss of a file whose entries
    // are in memory has to be found separately.
    if (!s.turn_map.empty() || !s.closed_once_map.empty()) {
      turn_file_missing = look_in(s.store_dir, kTurnFile, false).entry != Entry::Present;
    }
    if (turn_file_missing || !scratch.turn_store_ok) {
      s.turn_store_ok = false;
      s.consent_hold = true;
    }
  }
  Outcome r = dispatch(command, ex, input, s);
  // A ticket is good for one command; one that was not used must not serve the next.
  s.choice_ticket.reset();
  return r;
}

// ---- Panel ----

namespace {

Json binding_object(const Frozen& t) {
  return Json{{"turn_id", t.turn_id},
              {"payload_sha256", t.payload_sha256},
              {"client_message_id", t.client_message_id},
              {"thread_id", t.thread_id}};
}

}  // namespace

// Describes the state for display. With no fresh hub state it shows the last one known. It also
// settles the retry: one that can no longer be verified is dropped here, and only a Verified one
// for the current choice is offered.
Json panel_fields(RoutingLocal& s, const std::optional<Json>& tarve_state, bool tarve_available) {
  Json hub;
  if (tarve_state) {
    s.last_tarve_state = *tarve_state;
    hub = *tarve_state;
  } else if (s.last_tarve_state) {
    hub = *s.last_tarve_state;
  }
  bool retry_available = false;
  if (s.retry_state != RetryState::None) {
    if (!tarve_available || !retry_verified(s, hub)) {
      s.retry_state = RetryState::None;
    } else {
      retry_available = s.retry_state == RetryState::Verified && s.retry_epoch == s.choice_seen;
    }
  }
  const bool held = consent_held(s);
  const Json active = m(hub, "active_route");
  std::string current = "CONSENT_HOLD";
  if (!held) {
    current = standing_consent(s, active);
    // The thread's consent is named only when no standing one covers the route, the same order as
    // in send_turn.
    if (current == "NONE" && s.current_thread_id && thread_grant_for(s, *s.current_thread_id, active)) {
      current = "THIS_THREAD";
    }
  }
  std::string thread_consent = "NONE";
  if (s.current_thread_id) {
    bool other = false;
    for (const auto& g : s.thread_store.grants) {
      if (g.thread_id != *s.current_thread_id || g.proof.status != "ACTIVE") continue;
      if (eq(m(g.proof.context, "route"), active)) {
        thread_consent = "ACTIVE";
        other = false;
        break;
      }
      // An ACTIVE grant of this thread for another route. Unless a matching one follows, the panel
      // shows ROUTE_CHANGED, so the owner sees why the earlier consent no longer applies.
      other = true;
    }
    if (thread_consent != "ACTIVE" && other) thread_consent = "ROUTE_CHANGED";
  }
  std::string next = "NONE";
  if (s.local_private_armed) {
    next = "LOCAL_PRIVATE";
  } else if (s.once_override) {
    next = "ONCE";
  }
  Json pending;
  // Shows one open grant, the first found, and looks at threads before the owner store. The value
  // stays null when everything is settled.
  for (const auto& g : s.thread_store.grants) {
    if (unsettled(g.proof.status)) {
      pending = Json{{"scope", "THIS_THREAD"},
                     {"thread_id", g.thread_id},
                     {"expected_route", m(g.proof.context, "route")},
                     {"reason", g.proof.status == "PENDING" ? "GRANT_PENDING" : "REVOKE_PENDING"}};
      break;
    }
  }
  if (pending.is_null()) {
    for (const auto& g : s.owner_store.grants) {
      if (unsettled(g.status) && m(g.context, "scope") == "FOREVER") {
        pending = Json{{"scope", "FOREVER"},
                       {"expected_route", m(g.context, "route")},
                       {"reason", g.status == "PENDING" ? "GRANT_PENDING" : "REVOKE_PENDING"}};
        break;
      }
    }
  }
  return Json{{"tarve_state", hub},
              {"tarve_available", tarve_available},
              {"current_consent", current},
              {"next_send_override", next},
              {"session_generation", s.session_generation},
              {"thread_id", s.current_thread_id ? Json(*s.current_thread_id) : Json()},
              {"thread_consent", thread_consent},
              {"consent_hold", held},
              {"pending_revocation", pending},
              {"consent_retry_available", retry_available},
              {"cloud_choices_enabled", !held && tarve_available && can_route_now(hub)}};
}

// The map's own key, so this is a direct lookup; by turn id the entries must be searched one by
// one. A message without a recorded turn, such as a closed Once attempt, gives nothing.
std::optional<Json> turn_binding_by_message(const RoutingLocal& s, const std::string& client_message_id) {
  auto it = s.turn_map.find(client_message_id);
  if (it == s.turn_map.end()) return std::nullopt;
  return binding_object(it->second);
}

std::optional<Json> turn_binding_by_turn(const RoutingLocal& s, const std::string& turn_id) {
  for (const auto& [k, t] : s.turn_map) {
    if (t.turn_id == turn_id) return binding_object(t);
  }
  return std::nullopt;
}

Json turn_bindings(const RoutingLocal& s) {
  Json out = Json::array();
  for (const auto& [k, t] : s.turn_map) out.push_back(binding_object(t));
  return out;
}

}  // namespace routing
