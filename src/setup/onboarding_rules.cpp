// The onboarding record and its rules: the rule functions, the 21 preferences, the screen table, the whole-record
// check, the upgrade of older records, the introduction rule and the clock.
#include <array>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform/text.hpp"
#include "setup/onboarding.hpp"

namespace onboarding {

namespace {

using norvi::member;
constexpr const char kStateSchema[] = "velko.norvi.onboarding.v1";
constexpr std::size_t kLargeList = 2097152;
constexpr std::size_t kWelcomeHomeLimit = 1000;

Status rules_fail(std::string_view code) { return Status::Error("ONBOARDING_" + std::string(code)); }

#define ONBOARDING_TRY(expr)              \
  do {                                    \
    if (Status s_ = (expr); !s_.ok()) return s_; \
  } while (0)

bool blank(const Json& text) {
  return text.is_string() && norvi::text::trim_white_space(text.get_ref<const std::string&>()).empty();
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The eight credential markers ("sk-", "gsk_", "ghp_", "gho_", "xoxb-", "xoxp-", "bearer ", "-----begin "): OpenAI
// secret keys, Groq keys, GitHub personal access and OAuth tokens, Slack bot and user tokens, the bearer scheme, and
// a PEM armour line. Each is looked for in a long text at the one of its bytes that is rare in ordinary text ("-",
// "_", or the b of bearer), found with memchr, `offset` bytes into the marker.
struct Anchor {
  char byte;
  std::string_view marker;
  std::size_t offset;
};
constexpr Anchor kAnchors[] = {{'-', "sk-", 2},   {'-', "xoxb-", 4}, {'-', "xoxp-", 4},    {'-', "-----begin ", 0},
                               {'_', "gsk_", 3},  {'_', "ghp_", 3},  {'_', "gho_", 3},     {'b', "bearer ", 0},
                               {'B', "bearer ", 0}};
constexpr char kAnchorBytes[] = {'-', '_', 'b', 'B'};

// The characters of a local part besides letters and digits.
struct LocalPartChars {
  bool byte[256] = {};
  constexpr LocalPartChars() {
    for (unsigned char c = '0'; c <= '9'; ++c) byte[c] = true;
    for (unsigned char c = 'a'; c <= 'z'; ++c) byte[c] = byte[c - 'a' + 'A'] = true;
    for (char c : std::string_view(".!#$%&'*+-/=?^_{|}~`")) byte[static_cast<unsigned char>(c)] = true;
  }
};
constexpr LocalPartChars kLocalPartChars;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A set of texts for duplicate and binding checks over lists of up to millions of entries: open addressing over
// one flat table of 8-byte slots (a hash tag and the text's position), so an insert costs a hash and a probe or two
// in a table that stays small, and a text is compared only when the tags agree.
class TextSet {
 public:
  explicit TextSet(std::size_t expected) {
    std::size_t size = 16;
    while (size < expected * 2) size <<= 1;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    texts_.reserve(expected);
  }
  // False when the text was already in the set.
  bool insert(const std::string& text) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t h = hash(text);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].position == 0) {
        texts_.push_back(&text);
        slots_[i] = Slot{tag(h), static_cast<std::uint32_t>(texts_.size())};
        return true;
      }
      if (slots_[i].tag == tag(h) && *texts_[slots_[i].position - 1] == text) return false;
    }
  }
  bool contains(const std::string& text) const {
    const std::size_t h = hash(text);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].position == 0) return false;
      if (slots_[i].tag == tag(h) && *texts_[slots_[i].position - 1] == text) return true;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = 0;  // 1 + index into texts_; 0: empty
  };
  static std::size_t hash(const std::string& text) { return std::hash<std::string_view>()(text); }
  static std::uint32_t tag(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (std::size_t k = 0; k < texts_.size(); ++k) {
      const std::size_t h = hash(*texts_[k]);
      std::size_t i = h & mask_;
      while (slots_[i].position != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{tag(h), static_cast<std::uint32_t>(k + 1)};
    }
  }
  std::vector<Slot> slots_;
  std::vector<const std::string*> texts_;
  std::size_t mask_ = 0;
};

bool starts_with_lowered(std::string_view text, std::size_t at, std::string_view marker) {
  if (text.size() - at < marker.size()) return false;
  for (std::size_t k = 0; k < marker.size(); ++k) {
    if (ascii_lower(text[at + k]) != marker[k]) return false;
  }
  return true;
}

// Whether the character just before byte `at` makes an occurrence there part of a longer word.
bool inside_word(std::string_view text, std::size_t at) {
  const auto prev = static_cast<unsigned char>(text[at - 1]);
  if (prev < 0x80) return ascii_alnum(prev) || prev == '_';
  std::size_t lead = at - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  return norvi::text::is_letter_or_number(norvi::text::decode_at(text, lead).value);
}

const Json kEmptyList = Json::array();
const std::vector<std::string> kPronouns = {"HE", "SHE", "THEY"};
const std::vector<std::string> kRoutes = {"LOCAL_FIRST", "ONLINE_FIRST", "NORVI_CHOOSES", "ASK_BEFORE_SWITCHING"};
const std::vector<std::string> kPlans = {"BASIC", "CODER"};
const std::vector<std::string> kTrust = {"ASK", "PREAPPROVED", "HAND_OFF"};
const std::vector<std::string> kProfilePermission = {"UNSET", "ALLOW", "DENY"};
const std::vector<std::string> kThinking = {"LOCAL", "ONLINE", "BOTH"};
const std::vector<std::string> kHumanIntro = {"UNSET", "YES", "NOT_NOW"};
const std::vector<std::string> kTechComfort = {"JUST_WORK", "KNOW_MY_WAY", "ADVANCED", "BUILDER"};
const std::vector<std::string> kProviders = {"OpenAI",     "Anthropic", "Google", "Mistral", "DeepSeek",
                                             "OpenRouter", "Cohere",    "Local",  "Custom"};
const std::vector<std::string> kMailKinds = {"WORK", "PERSONAL", "PRIVATE", "OTHER"};
const std::vector<std::string> kProviderSourceKeys = {"id", "provider", "label"};
const std::vector<std::string> kWorkerKeys = {"role", "source_id"};
const std::vector<std::string> kLimitKeys = {"daily_budget", "workers", "timeout_seconds"};
const std::vector<std::string> kMailKeys = {"id", "address", "kind"};
const std::vector<std::string> kFamilyKeys = {"name", "relation"};
const std::vector<std::string> kStateKeys = {"schema",          "generation",  "phase",     "sub", "completed",
                                             "completed_at_ms", "preferences", "welcome_home_seen"};

// The screen table: each phase with its screens.
const std::vector<std::pair<std::string, std::vector<std::string>>> kScreens = {
    {"machine", {"identity"}},
    {"norvi", {"meet", "identity", "protection"}},
    {"you", {"main", "about", "welcome", "profile"}},
    {"mail", {"main"}},
    {"people", {"main"}},
    {"trust", {"main", "vault"}},
    {"intelligence",
     {"I-00", "I-01", "I-02", "I-03", "I-04", "I-05", "I-06", "I-07A", "I-07B", "I-08", "I-09", "I-10", "I-11"}},
    {"welcome", {"review"}},
};

bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status check_budget(const Json& v) {
  if (v.is_null()) return Status::Ok();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 100000 ? Status::Ok() : rules_fail("INVALID_BUDGET");
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 && i <= 100000 ? Status::Ok() : rules_fail("INVALID_BUDGET");
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d >= 0 && d <= 100000 ? Status::Ok() : rules_fail("INVALID_BUDGET");
  }
  return rules_fail("INVALID_BUDGET");
}

bool local_part_char(char c) { return kLocalPartChars.byte[static_cast<unsigned char>(c)]; }

bool domain_label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

const std::vector<std::string>& preference_keys() {
  static const std::vector<std::string> keys = {
      "norvi_name", "pronouns", "user_name",          "location",    "thinking",      "sources",       "active_source_ids",
      "route",      "plan",     "workers",            "limits",      "mail",          "family",        "trust",
      "plearn_teasers", "profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"};
  return keys;
}

Result<std::uint64_t> now_ms(const WallClock& clock) {
  const auto since = clock().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return rules_fail("CLOCK_UNAVAILABLE");
  const auto whole = static_cast<std::uint64_t>(ns / 1000000000);
  const auto sub = static_cast<std::uint64_t>(ns % 1000000000);
  return whole * 1000 + sub / 1000000;
}

// ---- Rule functions ----

Status check_keys(const Json& value, const std::vector<std::string>& keys, bool all_required) {
  if (!value.is_object()) return rules_fail("OBJECT_REQUIRED");
  for (const auto& [key, _] : value.items()) {
    bool listed = false;
    for (const std::string& k : keys) {
      if (k == key) {
        listed = true;
        break;
      }
    }
    if (!listed) return rules_fail("UNKNOWN_OR_MISSING_FIELD");
  }
  if (all_required) {
    for (const std::string& k : keys) {
      if (!value.contains(k)) return rules_fail("UNKNOWN_OR_MISSING_FIELD");
    }
  }
  return Status::Ok();
}

namespace {
bool marker_in_trimmed(std::string_view t) {
  // Every occurrence of every marker is found through its anchor byte; the order of the search does not change the
  // answer.
  for (char anchor : kAnchorBytes) {
    const char* const first = t.data();
    const char* const last = first + t.size();
    for (const char* p = static_cast<const char*>(std::memchr(first, anchor, t.size())); p;
         p = p + 1 < last ? static_cast<const char*>(std::memchr(p + 1, anchor, static_cast<std::size_t>(last - p - 1)))
                          : nullptr) {
      const auto i = static_cast<std::size_t>(p - first);
      for (const Anchor& a : kAnchors) {
        if (a.byte != anchor || i < a.offset) continue;
        const std::size_t at = i - a.offset;
        if (!starts_with_lowered(t, at, a.marker)) continue;
        if (at == 0 || !inside_word(t, at)) return true;
      }
    }
  }
  return false;
}

// An ASCII text's White_Space characters are the ASCII ones.
std::string_view trim_ascii(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}
}  // namespace

bool has_credential_marker(std::string_view text) { return marker_in_trimmed(norvi::text::trim_white_space(text)); }

Status check_text(const Json& value, std::size_t cap) {
  if (!value.is_string()) return rules_fail("STRING_REQUIRED");
  const std::string& s = value.get_ref<const std::string&>();
  // Most texts are ASCII: one byte is one character, and only C0 controls and DEL are refused among them.
  bool ascii = true;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    if (b < 0x20 || b == 0x7F) return rules_fail("INVALID_TEXT");
  }
  if (ascii) {
    if (s.size() > cap) return rules_fail("INVALID_TEXT");
    if (marker_in_trimmed(trim_ascii(s))) return rules_fail("CREDENTIAL_NOT_ALLOWED");
    return Status::Ok();
  } else {
    const auto count = norvi::text::code_point_count(s);
    if (!count || *count > cap || !norvi::text::utf8_without_controls(s)) return rules_fail("INVALID_TEXT");
  }
  if (has_credential_marker(s)) return rules_fail("CREDENTIAL_NOT_ALLOWED");
  return Status::Ok();
}

Status check_id(const Json& value) {
  ONBOARDING_TRY(check_text(value, 80));
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s.front() == '.' || s.find("..") != std::string::npos) return rules_fail("INVALID_ID");
  for (char c : s) {
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return rules_fail("INVALID_ID");
  }
  return Status::Ok();
}

Status check_email(const Json& value) {
  ONBOARDING_TRY(check_text(value, 254));
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() > 254) return rules_fail("INVALID_EMAIL");
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return rules_fail("INVALID_EMAIL");
  }
  const std::size_t at = s.find('@');
  if (at == std::string::npos || s.find('@', at + 1) != std::string::npos) return rules_fail("INVALID_EMAIL");
  const std::string_view local(s.data(), at);
  const std::string_view domain = std::string_view(s).substr(at + 1);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return rules_fail("INVALID_EMAIL");
  }
  for (char c : local) {
    if (!local_part_char(c)) return rules_fail("INVALID_EMAIL");
  }
  if (domain.empty()) return rules_fail("INVALID_EMAIL");
  std::size_t labels = 0;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!domain_label_ok(label)) return rules_fail("INVALID_EMAIL");
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return rules_fail("INVALID_EMAIL");
  return Status::Ok();
}

Status check_integer(const Json& value, std::uint64_t low, std::uint64_t high) {
  auto n = norvi::json_unsigned(value);
  if (!n || *n < low || *n > high) return rules_fail("INVALID_INTEGER");
  return Status::Ok();
}

Status check_choice(const Json& value, const std::vector<std::string>& words) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    for (const std::string& w : words) {
      if (w == s) return Status::Ok();
    }
  }
  return rules_fail("INVALID_CHOICE");
}

Status check_list(const Json& value, std::size_t cap) {
  if (!value.is_array()) return rules_fail("ARRAY_REQUIRED");
  if (value.size() > cap) return rules_fail("COLLECTION_LIMIT");
  return Status::Ok();
}

// ---- The record ----

namespace {
// check_keys with every key required, handing back the members in the order of `keys` from the same pass (the
// large lists are walked once per entry).
template <std::size_t N>
Status members_of(const Json& value, const std::vector<std::string>& keys, std::array<const Json*, N>& out) {
  if (!value.is_object()) return rules_fail("OBJECT_REQUIRED");
  out.fill(nullptr);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    std::size_t k = 0;
    while (k < N && keys[k] != key) ++k;
    if (k == N) return rules_fail("UNKNOWN_OR_MISSING_FIELD");
    out[k] = &it.value();
  }
  for (const Json* member : out) {
    if (!member) return rules_fail("UNKNOWN_OR_MISSING_FIELD");
  }
  return Status::Ok();
}
}  // namespace

Status validate_preferences(const Json& p) { return validate_preferences(p, nullptr); }

Status validate_preferences(const Json& p, const std::set<std::string>* unchanged) {
  // A list that already passed these rules with the rest of the record, and is unchanged, passes them again:
  // its element checks are skipped (the checks between lists still run when one side changed).
  auto kept = [unchanged](const char* key) { return unchanged && unchanged->count(key) > 0; };
  ONBOARDING_TRY(check_keys(p, preference_keys(), true));
  ONBOARDING_TRY(check_text(p.at("norvi_name"), 24));
  ONBOARDING_TRY(check_text(p.at("user_name"), 80));
  ONBOARDING_TRY(check_text(p.at("location"), 100));
  ONBOARDING_TRY(check_choice(p.at("pronouns"), kPronouns));
  ONBOARDING_TRY(check_choice(p.at("route"), kRoutes));
  ONBOARDING_TRY(check_choice(p.at("plan"), kPlans));
  ONBOARDING_TRY(check_choice(p.at("trust"), kTrust));
  ONBOARDING_TRY(check_choice(p.at("profile_permission"), kProfilePermission));
  if (!p.at("thinking").is_null()) ONBOARDING_TRY(check_choice(p.at("thinking"), kThinking));
  ONBOARDING_TRY(check_choice(p.at("human_intro"), kHumanIntro));
  ONBOARDING_TRY(check_text(p.at("user_identity"), 40));
  if (!p.at("user_age").is_null()) ONBOARDING_TRY(check_integer(p.at("user_age"), 0, 120));
  if (!p.at("tech_comfort").is_null()) ONBOARDING_TRY(check_choice(p.at("tech_comfort"), kTechComfort));

  const Json& interests = p.at("interests");
  ONBOARDING_TRY(check_list(interests, 8));
  for (const Json& interest : interests) {
    ONBOARDING_TRY(check_text(interest, 40));
    if (blank(interest)) return rules_fail("INTEREST_REQUIRED");
  }
  if (!p.at("plearn_teasers").is_boolean()) return rules_fail("BOOLEAN_REQUIRED");

  // Ids are looked up in hash sets: the lists may hold millions of entries.
  const Json& sources = p.at("sources");
  ONBOARDING_TRY(check_list(sources, kLargeList));
  const bool sources_kept = kept("sources");
  const bool sources_needed = !sources_kept || !kept("active_source_ids") || !kept("workers");
  TextSet source_ids(sources_needed ? sources.size() : 0);
  if (sources_needed) {
    for (const Json& source : sources) {
      if (sources_kept) {
        source_ids.insert(source.at("id").get_ref<const std::string&>());
        continue;
      }
      std::array<const Json*, 3> f;  // id, provider, label
      ONBOARDING_TRY(members_of(source, kProviderSourceKeys, f));
      ONBOARDING_TRY(check_id(*f[0]));
      if (!source_ids.insert(f[0]->get_ref<const std::string&>())) return rules_fail("DUPLICATE_SOURCE");
      ONBOARDING_TRY(check_choice(*f[1], kProviders));
      ONBOARDING_TRY(check_text(*f[2], 80));
    }
  }

  const Json& active = p.at("active_source_ids");
  ONBOARDING_TRY(check_list(active, 2));
  TextSet named(2);
  // With the sources and both lists that name them unchanged, the names were checked against these sources.
  for (const Json& id : sources_needed ? active : kEmptyList) {
    ONBOARDING_TRY(check_id(id));
    const std::string& text = id.get_ref<const std::string&>();
    if (!source_ids.contains(text) || !named.insert(text)) return rules_fail("ACTIVE_SOURCE_BINDING");
  }

  const Json& workers = p.at("workers");
  ONBOARDING_TRY(check_list(workers, 8));
  for (const Json& worker : sources_needed ? workers : kEmptyList) {
    ONBOARDING_TRY(check_keys(worker, kWorkerKeys, true));
    ONBOARDING_TRY(check_text(worker.at("role"), 40));
    if (blank(worker.at("role"))) return rules_fail("WORKER_SOURCE_BINDING");
    ONBOARDING_TRY(check_id(worker.at("source_id")));
    if (!source_ids.contains(worker.at("source_id").get_ref<const std::string&>())) return rules_fail("WORKER_SOURCE_BINDING");
  }

  const Json& limits = p.at("limits");
  ONBOARDING_TRY(check_keys(limits, kLimitKeys, true));
  ONBOARDING_TRY(check_budget(limits.at("daily_budget")));
  ONBOARDING_TRY(check_integer(limits.at("workers"), 1, 8));
  ONBOARDING_TRY(check_integer(limits.at("timeout_seconds"), 1, 120));

  const Json& mail = p.at("mail");
  ONBOARDING_TRY(check_list(mail, kLargeList));
  TextSet mail_ids(kept("mail") ? 0 : mail.size());
  for (const Json& entry : kept("mail") ? kEmptyList : mail) {
    std::array<const Json*, 3> f;  // id, address, kind
    ONBOARDING_TRY(members_of(entry, kMailKeys, f));
    ONBOARDING_TRY(check_id(*f[0]));
    if (!mail_ids.insert(f[0]->get_ref<const std::string&>())) return rules_fail("DUPLICATE_MAIL");
    ONBOARDING_TRY(check_email(*f[1]));
    ONBOARDING_TRY(check_choice(*f[2], kMailKinds));
  }

  const Json& family = p.at("family");
  ONBOARDING_TRY(check_list(family, 2000));
  for (const Json& person : kept("family") ? kEmptyList : family) {
    ONBOARDING_TRY(check_keys(person, kFamilyKeys, true));
    ONBOARDING_TRY(check_text(person.at("name"), 80));
    if (blank(person.at("name"))) return rules_fail("FAMILY_NAME_REQUIRED");
    ONBOARDING_TRY(check_text(person.at("relation"), 80));
  }
  return Status::Ok();
}

Status check_phase_screen(const Json& phase, const Json& sub) {
  if (!phase.is_string()) return rules_fail("PHASE_REQUIRED");
  if (!sub.is_string()) return rules_fail("SCREEN_REQUIRED");
  const std::string& p = phase.get_ref<const std::string&>();
  const std::string& s = sub.get_ref<const std::string&>();
  for (const auto& [name, screens] : kScreens) {
    if (name != p) continue;
    for (const std::string& screen : screens) {
      if (screen == s) return Status::Ok();
    }
  }
  return rules_fail("INVALID_PHASE_SCREEN");
}

Status decode_state(const Json& state, const WallClock& clock) {
  return decode_state(state, clock, PreferenceCheck::kAll);
}

Status decode_state(const Json& state, const WallClock& clock, PreferenceCheck preferences) {
  ONBOARDING_TRY(check_keys(state, kStateKeys, false));
  for (std::size_t i = 0; i + 1 < kStateKeys.size(); ++i) {
    if (!state.contains(kStateKeys[i])) return rules_fail("UNKNOWN_OR_MISSING_FIELD");
  }
  // Stored times are not compared with the clock: after the clock is set back they lie in the future, and the
  // owner must still be able to read and change the record. The clock must still be readable.
  if (auto seen = state.find("welcome_home_seen"); seen != state.end()) {
    if (!seen->is_object()) return rules_fail("STATE_INVALID");
    if (seen->size() > kWelcomeHomeLimit) return rules_fail("COLLECTION_LIMIT");
    if (!seen->empty() && !now_ms(clock).ok()) return rules_fail("STATE_INVALID");
    for (const auto& [key, value] : seen->items()) {
      auto at = norvi::json_unsigned(value);
      if (!is_lower_hex64(key) || !at || *at == 0) return rules_fail("STATE_INVALID");
    }
  }
  if (state.at("schema") != kStateSchema) return rules_fail("STATE_INVALID");
  if (!state.at("completed").is_boolean()) return rules_fail("STATE_INVALID");
  ONBOARDING_TRY(check_integer(state.at("generation"), 0, kLargestGeneration));
  ONBOARDING_TRY(check_phase_screen(state.at("phase"), state.at("sub")));
  if (preferences == PreferenceCheck::kAll) ONBOARDING_TRY(validate_preferences(state.at("preferences")));
  const Json& completed_at = state.at("completed_at_ms");
  if (state.at("completed").get<bool>()) {
    auto at = norvi::json_unsigned(completed_at);
    if (state.at("phase") != "welcome" || state.at("sub") != "review" || !at || *at == 0 || !now_ms(clock).ok()) {
      return rules_fail("COMPLETION_INVALID");
    }
  } else if (!completed_at.is_null()) {
    return rules_fail("COMPLETION_INVALID");
  }
  return Status::Ok();
}

Status upgrade_state(Json& state) {
  if (!state.is_object()) return rules_fail("STATE_INVALID");
  if (member(state, "phase") == "intelligence" && member(state, "sub") == "I-07") state["sub"] = "I-07A";
  auto prefs = state.find("preferences");
  if (prefs == state.end() || !prefs->is_object()) return rules_fail("STATE_INVALID");
  const std::pair<const char*, Json> later[] = {{"profile_permission", "UNSET"}, {"human_intro", "UNSET"},
                                                {"user_identity", ""},           {"user_age", nullptr},
                                                {"tech_comfort", nullptr},       {"interests", Json::array()}};
  for (const auto& [key, initial] : later) {
    if (!prefs->contains(key)) (*prefs)[key] = initial;
  }
  return Status::Ok();
}

Json initial_state() {
  const Json preferences = {{"norvi_name", "Norvi"},
                            {"pronouns", "THEY"},
                            {"user_name", ""},
                            {"location", ""},
                            {"thinking", nullptr},
                            {"sources", Json::array()},
                            {"active_source_ids", Json::array()},
                            {"route", "NORVI_CHOOSES"},
                            {"plan", "BASIC"},
                            {"workers", Json::array()},
                            {"limits", {{"daily_budget", nullptr}, {"workers", 1}, {"timeout_seconds", 30}}},
                            {"mail", Json::array()},
                            {"family", Json::array()},
                            {"trust", "ASK"},
                            {"plearn_teasers", false},
                            {"profile_permission", "UNSET"},
                            {"human_intro", "UNSET"},
                            {"user_identity", ""},
                            {"user_age", nullptr},
                            {"tech_comfort", nullptr},
                            {"interests", Json::array()}};
  return Json{{"schema", kStateSchema}, {"generation", 0},          {"phase", "machine"},
              {"sub", "identity"},      {"completed", false},       {"completed_at_ms", nullptr},
              {"preferences", preferences}};
}

Status check_human_introduction(const Json& old_preferences, const Json& new_preferences) {
  if (member(new_preferences, "human_intro") == "YES") return Status::Ok();
  for (const std::string key : {"user_identity", "user_age", "tech_comfort"}) {
    const Json& now = member(new_preferences, key);
    if (now.is_null() || now == "" || norvi::strict_equal(now, member(old_preferences, key))) continue;
    return rules_fail("HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  }
  const Json& old_interests = member(old_preferences, "interests");
  const Json& new_interests = member(new_preferences, "interests");
  if (!old_interests.is_array()) return rules_fail("STATE_INVALID");
  if (!new_interests.is_array()) return rules_fail("ARRAY_REQUIRED");
  for (const Json& interest : new_interests) {
    bool kept = false;
    for (const Json& was : old_interests) {
      if (norvi::strict_equal(interest, was)) {
        kept = true;
        break;
      }
    }
    if (!kept) return rules_fail("HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  }
  return Status::Ok();
}

}  // namespace onboarding
