// The local profile's facts: the collector one refresh fills, the recording of a candidate as a fact with its id
// and provenance, the normaliser of the eight fact fields, and the text, credential, zone, date, amount and
// country rules they stand on. Nothing here fails a request: a candidate a rule refuses is dropped alone.
#include <cstring>

#include "desktop/tarve-client/src/routing_wire.hpp"
#include "platform/file_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/text.hpp"
#include "setup/local_profile.hpp"
#include "setup/onboarding.hpp"

namespace local_profile {

namespace {

using norvi::find_member;
constexpr const char kFactTag[] = "velko.norvi.local-profile.v1";
constexpr const char kZoneFolder[] = "/usr/share/zoneinfo/";

const char* const kCredentialKeys[] = {"token",    "credential",   "credentials",   "private_key",
                                       "apikey",   "secret",       "api_key",       "password",
                                       "access_token", "refresh_token", "authorization", "password_confirm"};
const char* const kSensitiveTopics[] = {"religio", "politic", "medical", "health", "sexual",
                                        "diagnos", "ethnic",  "race",    "disabil"};

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return ascii_upper(c) || (c >= 'a' && c <= 'z'); }

// An unsigned decimal part of a date or time: digits, optionally after one leading "+".
std::optional<unsigned> decimal_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

bool all_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

unsigned days_in(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// The lower-cased form of a text, one character at a time; ASCII texts take the short way.
std::string lowered(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto l = norvi::text::to_lower_per_code_point(s);
  return l ? *l : std::string(s);
}

// Bounded text of a member; an absent member gives `absent` (nothing: refused).
std::optional<std::string> member_text(const Json& object, const char* key, std::size_t cap,
                                       std::optional<std::string> absent) {
  const Json* m = find_member(object, key);
  if (!m) return absent;
  return text_value(*m, cap);
}

std::optional<Json> amount_value(const Json* m) {
  if (!m || m->is_null()) return Json(nullptr);
  std::string text;
  if (m->is_string()) {
    text = m->get<std::string>();
    if (text.empty()) return Json(nullptr);
  } else if (m->is_number()) {
    text = m->dump();
  } else {
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < text.size() && ascii_digit(text[i])) ++i;
  if (i == 0 || i > 15) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != '.') return std::nullopt;
    const std::size_t fraction = text.size() - i - 1;
    if (fraction < 1 || fraction > 2) return std::nullopt;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
      if (!ascii_digit(text[k])) return std::nullopt;
    }
  }
  return Json(text);
}

std::optional<std::string> country_value(const Json* m) {
  if (!m || m->is_null()) return std::string();
  auto t = text_value(*m, 2);
  if (!t) return std::nullopt;
  if (t->empty()) return t;
  if (t->size() != 2 || !ascii_upper((*t)[0]) || !ascii_upper((*t)[1])) return std::nullopt;
  return t;
}

// A date, or a date and time.
bool date_or_time(std::string_view s) { return calendar_date(s) || date_time(s); }

std::optional<Json> name_fact(const Json& c) {
  auto name = nonempty_text(c, 80);
  if (!name) return std::nullopt;
  return Json(*name);
}

std::optional<Json> place_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  auto country = country_value(find_member(c, "country"));
  if (!country) return std::nullopt;
  auto postal = member_text(c, "postal", 16, std::string());
  if (!postal) return std::nullopt;
  for (char ch : *postal) {
    if (!ascii_letter(ch) && !ascii_digit(ch) && ch != '-' && ch != ' ') return std::nullopt;
  }
  std::optional<std::string> label;
  if (find_member(c, "label")) {
    label = member_text(c, "label", 160, std::nullopt);
  } else {
    label = member_text(c, "location", 160, std::string());
  }
  if (!label) return std::nullopt;
  if (country->empty() && postal->empty() && label->empty()) return std::nullopt;
  return Json{{"country", *country}, {"label", *label}, {"latitude", nullptr}, {"longitude", nullptr},
              {"postal", *postal}};
}

std::optional<Json> family_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  const Json* name_member = find_member(c, "name");
  if (!name_member) return std::nullopt;
  auto name = nonempty_text(*name_member, 80);
  auto relation = member_text(c, "relation", 80, std::string());
  if (!name || !relation) return std::nullopt;
  return Json{{"name", *name}, {"relation", *relation}};
}

std::optional<Json> interest_fact(const Json& c) {
  const Json* topic_member = c.is_string() ? &c : find_member(c, "topic");
  if (!topic_member) return std::nullopt;
  auto topic = nonempty_text(*topic_member, 80);
  if (!topic) return std::nullopt;
  const std::string low = lowered(*topic);
  for (const char* word : kSensitiveTopics) {
    if (low.find(word) != std::string::npos) return std::nullopt;
  }
  const Json* label_member = find_member(c, "label");
  auto label = text_value(label_member ? *label_member : *topic_member, 200);
  if (!label) return std::nullopt;
  return Json{{"label", *label}, {"topic", *topic}};
}

std::optional<Json> payment_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  const Json* title_member = find_member(c, "title");
  if (!title_member) title_member = find_member(c, "description");
  if (!title_member) return std::nullopt;
  auto title = nonempty_text(*title_member, 200);
  if (!title) return std::nullopt;
  const Json* due_member = find_member(c, "due_date");
  if (!due_member) return std::nullopt;
  auto due = text_value(*due_member, 10);
  if (!due || !calendar_date(*due)) return std::nullopt;
  auto amount = amount_value(find_member(c, "amount"));
  if (!amount) return std::nullopt;
  Json currency = nullptr;
  if (const Json* m = find_member(c, "currency"); m && !m->is_null() && !(m->is_string() && m->get_ref<const std::string&>().empty())) {
    auto t = text_value(*m, 3);
    if (!t || t->size() != 3 || !ascii_upper((*t)[0]) || !ascii_upper((*t)[1]) || !ascii_upper((*t)[2])) {
      return std::nullopt;
    }
    currency = *t;
  }
  std::string status = "RECORDED";
  if (const Json* m = find_member(c, "status"); m && m->is_string()) {
    status = m->get<std::string>();
    if (status != "PAID" && status != "CANCELLED" && status != "RECORDED") return std::nullopt;
  }
  return Json{{"amount", *amount}, {"currency", currency}, {"due_date", *due}, {"status", status}, {"title", *title}};
}

// Absent, null and the empty text.
bool empty_member(const Json* m) {
  return !m || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty());
}

std::optional<Json> event_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  const Json* title_member = find_member(c, "title");
  const Json* start_member = find_member(c, "start");
  if (!title_member || !start_member) return std::nullopt;
  auto title = nonempty_text(*title_member, 200);
  auto start = nonempty_text(*start_member, 20);
  if (!title || !start || !date_or_time(*start)) return std::nullopt;
  Json end = nullptr;
  if (const Json* m = find_member(c, "end"); !empty_member(m)) {
    auto e = nonempty_text(*m, 20);
    // Byte order, where a text that is a prefix of the other is the smaller.
    if (!e || !date_or_time(*e) || *e < *start) return std::nullopt;
    end = *e;
  }
  Json timezone = nullptr;
  if (const Json* m = find_member(c, "timezone"); !empty_member(m)) {
    auto z = zone_value(*m);
    if (!z) return std::nullopt;
    timezone = *z;
  }
  return Json{{"end", end}, {"start", *start}, {"timezone", timezone}, {"title", *title}};
}

std::optional<Json> project_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  std::string status = "IDEA";
  if (const Json* m = find_member(c, "status"); m && m->is_string()) {
    status = m->get<std::string>();
    if (status != "IDEA" && status != "ACTIVE" && status != "DONE") return std::nullopt;
  }
  const Json* title_member = find_member(c, "title");
  if (!title_member) return std::nullopt;
  auto title = nonempty_text(*title_member, 200);
  auto next = member_text(c, "next_step", 1000, std::string());
  if (!title || !next) return std::nullopt;
  return Json{{"next_step", *next}, {"status", status}, {"title", *title}};
}

std::optional<Json> timezone_fact(const Json& c) {
  if (!c.is_object()) return std::nullopt;
  const Json* zone_member = find_member(c, "zone");
  if (!zone_member) return std::nullopt;
  auto zone = zone_value(*zone_member);
  auto country = country_value(find_member(c, "country"));
  auto label = member_text(c, "label", 100, std::string());
  if (!zone || !country || !label) return std::nullopt;
  return Json{{"country", *country}, {"label", *label}, {"zone", *zone}};
}

// The index of a list field in the collector, or -1 for name, place and unknown fields.
int list_index(std::string_view field) {
  const auto& fields = fact_fields();
  for (int i = 2; i < 8; ++i) {
    if (field == fields[static_cast<std::size_t>(i)]) return i - 2;
  }
  return -1;
}

}  // namespace

const std::array<const char*, 8>& fact_fields() {
  static const std::array<const char*, 8> fields = {"name",     "place",  "family",   "interests",
                                                    "payments", "events", "projects", "timezones"};
  return fields;
}

bool refuse_credential_text(std::string_view text) { return onboarding::has_credential_marker(text); }

bool is_credential_key(std::string_view key) {
  const std::string low = lowered(norvi::text::trim_white_space(key));
  for (const char* k : kCredentialKeys) {
    if (low == k) return true;
  }
  return false;
}

std::optional<std::string> text_value(const Json& value, std::size_t cap) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() <= cap) {
    // At most `cap` bytes is at most `cap` characters; only the control characters remain to be checked.
    for (std::size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        ++i;
        continue;
      }
      const auto c = norvi::text::decode_at(s, i);
      if (c.length == 0 || (c.value >= 0x7F && c.value <= 0x9F)) return std::nullopt;
      i += c.length;
    }
  } else {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
      const auto c = norvi::text::decode_at(s, i);
      if (c.length == 0 || c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return std::nullopt;
      i += c.length;
    }
    if (count > cap) return std::nullopt;
  }
  if (refuse_credential_text(s)) return std::nullopt;
  return std::string(norvi::text::trim_white_space(s));
}

std::optional<std::string> nonempty_text(const Json& value, std::size_t cap) {
  auto t = text_value(value, cap);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

bool calendar_date(std::string_view t) {
  if (t.size() != 10 || !all_ascii(t) || t[4] != '-' || t[7] != '-') return false;
  auto year = decimal_part(t.substr(0, 4));
  auto month = decimal_part(t.substr(5, 2));
  auto day = decimal_part(t.substr(8, 2));
  if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12) return false;
  return *day >= 1 && *day <= days_in(*year, *month);
}

bool date_time(std::string_view t) {
  if (t.size() != 20 || !all_ascii(t) || !calendar_date(t.substr(0, 10))) return false;
  if (t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') return false;
  auto hour = decimal_part(t.substr(11, 2));
  auto minute = decimal_part(t.substr(14, 2));
  auto second = decimal_part(t.substr(17, 2));
  return hour && minute && second && *hour <= 23 && *minute <= 59 && *second <= 59;
}

std::optional<std::string> zone_value(const Json& value) {
  auto zone = nonempty_text(value, 100);
  if (!zone || zone->find("..") != std::string::npos || zone->front() == '/') return std::nullopt;
  for (char c : *zone) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '/' && c != '_') return std::nullopt;
  }
  if (*zone != "UTC" && zone->find('/') == std::string::npos) return std::nullopt;
  auto found = norvi::fs::identity_following(kZoneFolder + *zone);
  if (!found.ok() || !found->is_regular()) return std::nullopt;
  return zone;
}

std::optional<Json> build_facts(std::string_view field, const Json& candidate) {
  if (field == "name") return name_fact(candidate);
  if (field == "place") return place_fact(candidate);
  if (field == "family") return family_fact(candidate);
  if (field == "interests") return interest_fact(candidate);
  if (field == "payments") return payment_fact(candidate);
  if (field == "events") return event_fact(candidate);
  if (field == "projects") return project_fact(candidate);
  if (field == "timezones") return timezone_fact(candidate);
  return std::nullopt;
}

Json empty_facts() {
  Json facts = Json::object();
  facts["name"] = nullptr;
  facts["place"] = nullptr;
  for (std::size_t i = 2; i < 8; ++i) facts[fact_fields()[i]] = Json::array();
  return facts;
}

bool ProfileCollector::time_up() const { return monotonic() - started >= kTimeBudget; }

Json ProfileCollector::facts() const {
  Json out = Json::object();
  out["name"] = name;
  out["place"] = place;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    Json list = Json::array();
    for (const Json& f : lists[i].facts) list.push_back(f);
    out[fact_fields()[i + 2]] = std::move(list);
  }
  return out;
}

Json ProfileCollector::take_facts() {
  Json out = Json::object();
  out["name"] = std::move(name);
  out["place"] = std::move(place);
  name = nullptr;
  place = nullptr;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    out[fact_fields()[i + 2]] = Json(std::move(lists[i].facts));
    lists[i] = FactList{};
  }
  return out;
}

CollectorMark mark(const ProfileCollector& c) {
  CollectorMark m;
  m.limits = c.limits.size();
  m.name_was_null = c.name.is_null();
  m.place_was_null = c.place.is_null();
  for (std::size_t i = 0; i < c.lists.size(); ++i) m.list_sizes[i] = c.lists[i].facts.size();
  m.records_read = c.records_read;
  m.skipped = c.skipped;
  return m;
}

void roll_back(ProfileCollector& c, const CollectorMark& m) {
  c.limits.resize(m.limits);
  if (m.name_was_null) c.name = nullptr;
  if (m.place_was_null) c.place = nullptr;
  for (std::size_t i = 0; i < c.lists.size(); ++i) {
    FactList& list = c.lists[i];
    while (list.facts.size() > m.list_sizes[i]) {
      list.ids.erase(list.facts.back()["id"].get<std::string>());
      list.facts.pop_back();
    }
  }
  c.records_read = m.records_read;
  c.skipped = m.skipped;
}

ProfileCollector new_collector(const MonotonicClock& monotonic, const WallClock& wall) {
  ProfileCollector c;
  c.monotonic = monotonic;
  c.started = monotonic();
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(wall().time_since_epoch()).count();
  c.observed_at = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  return c;
}

void add_limit(ProfileCollector& c, std::string_view code) {
  for (const std::string& l : c.limits) {
    if (l == code) return;
  }
  c.limits.emplace_back(code);
}

void add_fact(ProfileCollector& c, std::string_view field, const Json& candidate, const std::string& source_id,
              const std::string& file_digest, const std::string& record_ref, std::string_view importer) {
  if (c.records_read >= kFactLimit) {
    add_limit(c, "FACT_LIMIT");
    return;
  }
  auto value = build_facts(field, candidate);
  if (!value) return;
  const int list = list_index(field);
  if (list < 0 && !(field == "name" ? c.name : c.place).is_null()) return;  // the first accepted one wins
  // json_digest of [tag, source id, file digest, record_ref, importer, value], its compact text written directly.
  std::string text = "[";
  for (std::string_view part : {std::string_view(kFactTag), std::string_view(source_id), std::string_view(file_digest),
                                std::string_view(record_ref), importer}) {
    norvi::text::append_json_string(text, part);
    text.push_back(',');
  }
  text += norvi::dump_compact(*value);
  text.push_back(']');
  const std::string id = tarve_client::routing_wire::digest(text);
  if (list >= 0 && c.lists[static_cast<std::size_t>(list)].ids.count(id)) return;
  Json provenance = {{"observed_at", c.observed_at},
                     {"parser", std::string(importer)},
                     {"record_ref", record_ref},
                     {"source_id", source_id},
                     {"source_sha256", file_digest}};
  Json fact = {{"id", id}, {"provenance", Json::array({std::move(provenance)})}, {"status", "DERIVED"},
               {"value", std::move(*value)}};
  if (list < 0) {
    (field == "name" ? c.name : c.place) = std::move(fact);
  } else {
    FactList& l = c.lists[static_cast<std::size_t>(list)];
    l.ids.insert(id);
    l.facts.push_back(std::move(fact));
  }
  ++c.records_read;
}

}  // namespace local_profile
