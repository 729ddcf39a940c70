// The routing state as the stores hold it: loading the three owner-private files into `RoutingLocal` (what cannot
// be trusted ends in the state's flags, never in a failure), the checks that the files still say what the state
// says, and the two ways of writing them: full saves through the owner-record writer under the update lock, and
// the in-place rewrite of a pending revocation, which never leaves a store half written.
#include "routing/routing.hpp"

#include <cerrno>
#include <functional>
#include <limits>

#include "routing/routing_detail.hpp"

namespace routing {

using namespace detail;

namespace detail {

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max() - 1;

std::optional<fs::DirChain> open_store_dir(const std::string& dir) {
  auto chain = fs::DirChain::open(dir);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

bool chain_private(const fs::DirChain& chain) {
  auto id = chain.final_identity();
  return id && fs::check_private_directory(*id, fs::DirRule::kNoGroupOther).ok();
}

Look look_file(const std::optional<fs::DirChain>& chain, bool folder_ok, const std::string& name, bool read) {
  Look out;
  if (!chain) return out;
  auto id = fs::identity_at(chain->fd(), name);
  if (!id) return out;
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

Look look_in(const std::string& dir, const std::string& name, bool read) {
  auto chain = open_store_dir(dir);
  const bool folder_ok = chain && chain_private(*chain);
  return look_file(chain, folder_ok, name, read);
}

std::string fs_text(const fs::FsFailure& f) {
  if (f.os_error != 0) return fs::os_error_text(f.os_error);
  return fs::describe(f.kind);
}

}  // namespace detail

// ---- The store folder ----

bool private_folder_ok(const std::string& dir) {
  auto chain = open_store_dir(dir);
  return chain && chain_private(*chain);
}

bool private_file_ok(const std::string& dir, const std::string& name) { return look_in(dir, name, false).private_ok; }

// ---- Loading ----

namespace {

// Turns frozen under one grant share its consent record; one load checks each distinct record once.
using RecordCache = std::vector<std::pair<Json, bool>>;

bool frozen_valid_cached(const Frozen& t, const std::string& binding, RecordCache& cache) {
  if (!frozen_fields_valid(t, binding)) return false;
  for (const auto& [record, valid] : cache) {
    if (eq(record, t.context)) return valid;
  }
  const bool valid = verify_consent_record(t.context, binding);
  if (cache.size() < 64) cache.emplace_back(t.context, valid);
  return valid;
}

}  // namespace

RoutingLocal load_stores(const std::string& store_dir, const std::string& binding) {
  RoutingLocal s;
  s.store_dir = store_dir;
  s.store_binding = binding;
  s.owner_store.binding = binding;
  s.thread_store.binding = binding;
  s.session_generation = rw::new_id("session");
  auto chain = open_store_dir(store_dir);
  const bool folder_ok = chain && chain_private(*chain);
  if (folder_ok) {
    // What a write cut short with its process left. No lock spans processes here, so only a temporary that has
    // stood untouched for a while goes: another process's write in progress keeps its own.
    auto removed = fs::remove_leftover_temporaries(chain->fd(), fs::names_between(".norvi-private-", ".tmp"),
                                                   fs::UnlockedLeftovers{}, fs::RecordRule::kExact0600);
    if (removed && *removed > 0) (void)fs::sync_fd(chain->fd());
  }
  s.owner_store_ok = s.turn_store_ok = s.thread_store_ok = folder_ok;
  s.consent_hold = !folder_ok;

  // The owner store.
  Look owner = look_file(chain, folder_ok, kOwnerFile, true);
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
      s.consent_hold = owner_grant_unsettled(s.owner_store.grants);
    }
  }

  // The thread store; one of another binding is left alone.
  Look threads = look_file(chain, folder_ok, kThreadFile, true);
  if (threads.entry != Entry::Absent) {
    std::optional<ThreadFile> f;
    if (threads.bytes) f = parse_thread_file(*threads.bytes);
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
      for (auto& a : f->closed_once_attempts) {
        if (!closed_attempt_valid(a)) {
          good = false;
          break;
        }
        const std::string key = a.client_message_id;
        const bool repeated = s.closed_once_map.count(key) != 0;
        s.closed_once_map[key] = std::move(a);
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
      if (!good) fail();
    }
  }
  return s;
}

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
  return !(s.owner_store_ok && s.turn_store_ok && private_folder_ok(s.store_dir) && s.thread_store_ok &&
           !owner_grant_unsettled(s.owner_store.grants) && !thread_grant_unsettled(s.thread_store.grants));
}

bool consent_held(const RoutingLocal& s) {
  return s.consent_hold || consent_hold_required(s) || s.choice_seen != s.counter();
}

// A consent store file as it stands on disk: absent only while the loaded store holds no grant; otherwise readable,
// of this binding, and every grant in it valid.
template <typename Parse, typename GrantValid>
bool consent_file_verifies(const RoutingLocal& s, const char* name, bool loaded_empty, Parse parse,
                           GrantValid grant_valid) {
  auto chain = open_store_dir(s.store_dir);
  if (!chain || !chain_private(*chain)) return false;
  Look look = look_file(chain, true, name, true);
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

bool file_matches_value(const std::string& dir, const std::string& name, const Json& expected, bool empty) {
  Look look = look_in(dir, name, true);
  if (look.entry == Entry::Absent) return empty;
  if (look.entry != Entry::Present || !look.bytes) return false;
  auto j = parse_json(*look.bytes);
  return j && eq(*j, expected);
}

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

std::string standing_consent(const RoutingLocal& s, const Json& route) {
  if (consent_held(s)) return "CONSENT_HOLD";
  for (const auto& g : s.owner_store.grants) {
    if (g.status == "ACTIVE" && eq(member(g.context, "route"), route)) return "FOREVER";
  }
  return "NONE";
}

// ---- Saving ----

namespace {

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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
  if (!save_allowed(s, store_ok, name)) {
    s.consent_hold = true;
    return std::string(hold_text);
  }
  if (auto encoded = norvi::dump_compact_checked(value); !encoded) return encoded.status().text();
  if (auto failure = rw::write_owner_record(join_path(s.store_dir, name), value)) {
    s.consent_hold = true;
    return std::string(hold_text) + ":" + failure->text();
  }
  return std::nullopt;
}

constexpr char kRewriteUnsafe[] = "REVOCATION_DENIAL_STORE_UNSAFE";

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
  auto file = fs::open_file_at(chain->fd(), name, fs::OpenAccess::kWrite);
  if (!file) return fs_text(file.failure());
  auto opened = fs::identity_of(file->get());
  if (!opened) return fs_text(opened.failure());
  if (!same_private_single(*opened, **examined)) return std::string(kRewriteUnsafe);
  bool replaced_elsewhere = false;
  fs::PublishOptions options;
  options.before_replace = [&]() -> fs::FsResult<fs::Replace> {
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

std::optional<std::string> save_turns(RoutingLocal& s) {
  return full_save(s, s.turn_store_ok, kTurnFile, turn_store_value(s), "TURN_STORE_HOLD");
}

std::optional<std::string> rewrite_owner_store(RoutingLocal& s, const std::function<void()>& before_replace) {
  return rewrite_store(s, s.owner_store_ok, kOwnerFile, rewrite_text(s.owner_store), before_replace);
}

std::optional<std::string> rewrite_thread_store(RoutingLocal& s, const std::function<void()>& before_replace) {
  return rewrite_store(s, s.thread_store_ok, kThreadFile, rewrite_text(s.thread_store), before_replace);
}

}  // namespace routing
