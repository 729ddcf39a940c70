// The local profile's importers: how the text of one owner file becomes candidate records, in four formats
// (labeled text "labeled-text-v1", iCalendar "ical-v1", CSV "csv-v1", JSON "json-v1"), each candidate with its
// reference inside the source. A file with a credential marker, a credential key or a malformed form is refused
// whole; a refusal is silent (the caller counts the file as skipped and keeps nothing it added).
#include <vector>

#include "platform/text.hpp"
#include "setup/local_profile.hpp"

namespace local_profile {

namespace {

using norvi::find_member;
using norvi::text::trim_white_space;

constexpr const char kLabeledText[] = "labeled-text-v1";
constexpr const char kIcal[] = "ical-v1";
constexpr const char kCsv[] = "csv-v1";
constexpr const char kJson[] = "json-v1";

constexpr std::size_t kCsvFieldLimit = 4096;
constexpr std::size_t kCsvCommaLimit = 64;
constexpr std::size_t kCsvRowLimit = 2000;

std::string lower_key(std::string_view s) {
  s = trim_white_space(s);
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    auto l = norvi::text::to_lower_per_code_point(s);
    if (l) return *l;
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls `each(line, number)` for every line: split at line feeds, a carriage return before the line feed dropped,
// numbered from 1 with blank lines counted. Stops when `each` answers false; answers false then.
template <typename F>
bool for_each_line(std::string_view text, F&& each) {
  std::size_t number = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line, ++number)) return false;
    if (nl == std::string_view::npos) return true;
    pos = nl + 1;
  }
}

std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t bar = value.find('|', pos);
    parts.push_back(trim_white_space(value.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos)));
    if (bar == std::string_view::npos) return parts;
    pos = bar + 1;
  }
}

Json text_of(std::string_view s) { return Json(std::string(s)); }
Json part_or(const std::vector<std::string_view>& parts, std::size_t i, Json otherwise) {
  return i < parts.size() ? text_of(parts[i]) : std::move(otherwise);
}

// ---- Labeled text ----

std::optional<std::string> import_labeled(ProfileCollector& c, std::string_view text, const std::string& sid,
                                          const std::string& digest, const std::string& ref) {
  std::string country, postal, label;
  const bool read = for_each_line(text, [&](std::string_view raw, std::size_t n) {
    if (raw.find(':') == std::string_view::npos) return true;
    std::string_view line = trim_white_space(raw);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = trim_white_space(line);
    const std::size_t colon = line.find(':');
    const std::string key = lower_key(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (is_credential_key(key)) return false;
    const std::string at = ref + "#line/" + std::to_string(n);
    auto offer = [&](const char* field, const Json& candidate) { add_fact(c, field, candidate, sid, digest, at, kLabeledText); };
    if (key == "owner name" || key == "my name") {
      offer("name", text_of(value));
    } else if (key == "place" || key == "location") {
      label = value;
    } else if (key == "country") {
      country = value;
    } else if (key == "postal" || key == "postal code" || key == "zip" || key == "zip code") {
      postal = value;
    } else if (key == "timezone") {
      const auto p = split_parts(value);
      offer("timezones", Json{{"zone", text_of(p[0])}, {"country", part_or(p, 1, "")}, {"label", part_or(p, 2, "")}});
    } else if (key == "family") {
      const auto p = split_parts(value);
      if (p.size() == 2) offer("family", Json{{"name", text_of(p[0])}, {"relation", text_of(p[1])}});
    } else if (key == "interest") {
      const auto p = split_parts(value);
      offer("interests", Json{{"topic", text_of(p[0])}, {"label", part_or(p, 1, text_of(p[0]))}});
    } else if (key == "payment") {
      const auto p = split_parts(value);
      if (p.size() >= 2) {
        offer("payments", Json{{"title", text_of(p[0])}, {"due_date", text_of(p[1])}, {"amount", part_or(p, 2, nullptr)},
                               {"currency", part_or(p, 3, nullptr)}});
      }
    } else if (key == "event") {
      const auto p = split_parts(value);
      if (p.size() >= 2) offer("events", Json{{"title", text_of(p[0])}, {"start", text_of(p[1])}, {"end", part_or(p, 2, nullptr)}});
    } else if (key == "project") {
      const auto p = split_parts(value);
      offer("projects", Json{{"title", text_of(p[0])}, {"next_step", part_or(p, 1, "")}, {"status", part_or(p, 2, "IDEA")}});
    }
    return true;
  });
  if (!read) return std::nullopt;
  add_fact(c, "place", Json{{"country", country}, {"postal", postal}, {"label", label}}, sid, digest, ref + "#place",
           kLabeledText);
  return kLabeledText;
}

// ---- iCalendar ----

bool is_all_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// YYYYMMDD or YYYYMMDDTHHMMSSZ as a date or a date and time; null for anything else.
Json ical_time(std::string_view v) {
  if (v.size() == 8 && is_all_ascii(v)) {
    std::string d = std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" + std::string(v.substr(6, 2));
    if (calendar_date(d)) return d;
  } else if (v.size() == 16 && is_all_ascii(v) && v[8] == 'T' && v[15] == 'Z') {
    std::string t = std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" + std::string(v.substr(6, 2)) +
                    "T" + std::string(v.substr(9, 2)) + ":" + std::string(v.substr(11, 2)) + ":" +
                    std::string(v.substr(13, 2)) + "Z";
    if (date_time(t)) return t;
  }
  return nullptr;
}

// The text with every backslash written before `mark` dropped.
std::string unescape_mark(std::string_view v, char mark) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == mark) {
      out.push_back(mark);
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

std::string unescape_summary(std::string_view v) {
  return unescape_mark(unescape_mark(v, ','), ';');
}

std::optional<std::string> import_ical(ProfileCollector& c, std::string_view text, const std::string& sid,
                                       const std::string& digest, const std::string& ref) {
  bool open = false;
  Json event;
  std::size_t completed = 0;
  for_each_line(text, [&](std::string_view raw, std::size_t) {
    const std::string_view line = trim_white_space(raw);
    if (line == "BEGIN:VEVENT") {
      open = true;
      event = Json::object();
      return true;
    }
    if (line == "END:VEVENT") {
      if (open) {
        add_fact(c, "events", event, sid, digest, ref + "#event/" + std::to_string(++completed), kIcal);
        open = false;
      }
      return true;
    }
    if (!open) return true;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (name == "SUMMARY") {
      event["title"] = unescape_summary(value);
    } else if (name == "DTSTART") {
      event["start"] = ical_time(value);
    } else if (name == "DTEND") {
      event["end"] = ical_time(value);
    }
    return true;
  });
  return kIcal;
}

// ---- CSV ----

using Rows = std::vector<std::vector<std::string>>;

// The rows of a CSV text, or nothing when the file is refused.
std::optional<Rows> csv_rows(std::string_view text) {
  enum class At { kStart, kPlain, kQuoted, kAfterQuote };
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  At at = At::kStart;
  bool row_open = false;
  std::size_t commas = 0;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    at = At::kStart;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (at == At::kQuoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          at = At::kAfterQuote;
        }
      } else {
        field.push_back(ch);
      }
      if (field.size() > kCsvFieldLimit) return std::nullopt;
      continue;
    }
    if (ch == '\r') continue;  // outside quotes a carriage return is dropped
    row_open = true;
    if (ch == ',') {
      if (++commas > kCsvCommaLimit) return std::nullopt;
      end_field();
      continue;
    }
    if (ch == '\n') {
      end_field();
      rows.push_back(std::move(row));
      row.clear();
      row_open = false;
      commas = 0;
      if (rows.size() > kCsvRowLimit) return std::nullopt;
      continue;
    }
    if (at == At::kAfterQuote) {
      // Only white space may follow a closing quote before the next separator.
      const auto cp = norvi::text::decode_at(text, i);
      if (cp.length == 0 || !norvi::text::is_white_space(cp.value)) return std::nullopt;
      i += cp.length - 1;
      continue;
    }
    if (ch == '"') {
      if (at != At::kStart) return std::nullopt;  // a quote inside an unquoted field
      at = At::kQuoted;
      continue;
    }
    field.push_back(ch);
    at = At::kPlain;
    if (field.size() > kCsvFieldLimit) return std::nullopt;
  }
  if (at == At::kQuoted) return std::nullopt;
  if (row_open) {
    end_field();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> import_csv(ProfileCollector& c, std::string_view text, const std::string& sid,
                                      const std::string& digest, const std::string& ref) {
  auto rows = csv_rows(text);
  if (!rows) return std::nullopt;
  if (rows->empty()) return kCsv;
  std::vector<std::string> keys;
  for (const std::string& cell : rows->front()) {
    keys.push_back(lower_key(cell));
    if (is_credential_key(keys.back())) return std::nullopt;
  }
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const auto& cells = (*rows)[r];
    if (cells.size() != keys.size()) {
      ++c.skipped;
      continue;
    }
    Json record = Json::object();
    for (std::size_t k = 0; k < keys.size(); ++k) record[keys[k]] = cells[k];
    std::string kind = "unknown";
    if (auto it = record.find("kind"); it != record.end() && it->is_string()) {
      kind = it->get<std::string>();
    } else if (record.contains("due_date")) {
      kind = "payments";
    } else if (record.contains("start")) {
      kind = "events";
    } else if (record.contains("relation")) {
      kind = "family";
    } else if (record.contains("topic")) {
      kind = "interests";
    } else if (record.contains("zone")) {
      kind = "timezones";
    } else if (record.contains("postal") || record.contains("zip")) {
      kind = "profile";
    }
    route_json_record(c, kind, record, sid, digest, ref + "#row/" + std::to_string(r + 1), kCsv);
  }
  return kCsv;
}

// ---- JSON ----

bool holds_credential_key(const Json& root) {
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (is_credential_key(it.key())) return true;
        stack.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const Json& e : *v) stack.push_back(&e);
    }
  }
  return false;
}

const Json* text_kind(const Json& v) {
  const Json* kind = find_member(v, "kind");
  return kind != nullptr && kind->is_string() ? kind : nullptr;
}

std::optional<std::string> import_json(ProfileCollector& c, std::string_view text, const std::string& sid,
                                       const std::string& digest, const std::string& ref) {
  // The strict reader: a repeated key or nesting past its bound refuses the file like text that is not JSON.
  auto parsed = norvi::parse_strict(text);
  if (!parsed.ok()) return std::nullopt;
  const Json& doc = *parsed;
  if (holds_credential_key(doc)) return std::nullopt;
  if (doc.is_array()) {
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (const Json* kind = text_kind(doc[i])) {
        route_json_record(c, kind->get_ref<const std::string&>(), doc[i], sid, digest, ref + "#/" + std::to_string(i), kJson);
      }
    }
  } else if (const Json* kind = text_kind(doc)) {
    route_json_record(c, kind->get_ref<const std::string&>(), doc, sid, digest, ref + "#/", kJson);
  } else if (doc.is_object()) {
    if (auto it = doc.find("profile"); it != doc.end() && it->is_object()) {
      route_json_record(c, "profile", *it, sid, digest, ref + "#/profile", kJson);
    }
    if (auto it = doc.find("place"); it != doc.end() && it->is_object()) {
      add_fact(c, "place", *it, sid, digest, ref + "#/place", kJson);
    }
    for (const char* field : {"family", "interests", "payments", "events", "projects", "timezones"}) {
      auto it = doc.find(field);
      if (it == doc.end() || !it->is_array()) continue;
      for (std::size_t i = 0; i < it->size(); ++i) {
        route_json_record(c, field, (*it)[i], sid, digest, ref + "#/" + field + "/" + std::to_string(i), kJson);
      }
    }
  }
  return kJson;
}

}  // namespace

void route_json_record(ProfileCollector& c, std::string_view kind, const Json& record, const std::string& sid,
                       const std::string& digest, const std::string& ref, std::string_view importer) {
  std::string field(kind);
  if (kind == "event") field = "events";
  else if (kind == "payment") field = "payments";
  else if (kind == "project") field = "projects";
  else if (kind == "interest") field = "interests";
  else if (kind == "timezone") field = "timezones";
  if (field != "profile") {
    add_fact(c, field, record, sid, digest, ref, importer);
    return;
  }
  const Json* name = find_member(record, "name");
  if (!name) name = find_member(record, "owner_name");
  if (name) add_fact(c, "name", *name, sid, digest, ref + "/name", importer);
  const Json* country = find_member(record, "country");
  const Json* postal = find_member(record, "postal");
  if (!postal) postal = find_member(record, "zip");
  const Json* label = find_member(record, "location");
  if (!label) label = find_member(record, "label");
  Json place = {{"country", country ? *country : Json(nullptr)},
                {"postal", postal ? *postal : Json("")},
                {"label", label ? *label : Json("")}};
  add_fact(c, "place", place, sid, digest, ref + "/place", importer);
}

std::optional<std::string> import_records(ProfileCollector& c, std::string_view text, std::string_view format,
                                          const std::string& sid, const std::string& digest, const std::string& ref) {
  if (refuse_credential_text(text)) return std::nullopt;
  if (format == "txt" || format == "md") return import_labeled(c, text, sid, digest, ref);
  if (format == "json") return import_json(c, text, sid, digest, ref);
  if (format == "csv") return import_csv(c, text, sid, digest, ref);
  if (format == "ics") return import_ical(c, text, sid, digest, ref);
  return std::nullopt;
}

}  // namespace local_profile
