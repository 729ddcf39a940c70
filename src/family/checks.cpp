#include "family/checks.hpp"

#include <array>

#include "platform/text.hpp"

namespace family {

namespace {

using norvi::member;
// The starts of the two secret-key forms that must never be kept in the ledger.
constexpr std::array<std::string_view, 2> kCredentialPrefixes = {"sk-proj-", "sk-ant-"};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int digits(std::string_view s, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

Status error(std::string_view code) {
  std::string text = "FAMILY_";
  text += code;
  return Status::Error(std::move(text));
}

Status check_known_fields(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_object()) return error("OBJECT_REQUIRED");
  for (auto it = value.begin(); it != value.end(); ++it) {  // keys in ascending byte order
    bool known = false;
    for (std::string_view a : allowed) known = known || it.key() == a;
    if (!known) return error("UNKNOWN_FIELD");
  }
  return Status::Ok();
}

Result<std::string> clean_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return error("STRING_REQUIRED");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > limit) return error("INVALID_TEXT");
  if (text.empty()) return text;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = norvi::text::decode_at(text, i);
    if (n == 0) return error("INVALID_TEXT");
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return error("INVALID_TEXT");
    i += n;
  }
  for (std::string_view prefix : kCredentialPrefixes) {
    if (std::string_view(text).substr(0, prefix.size()) == prefix) return error("CREDENTIAL_NOT_ALLOWED");
  }
  return text;
}

Result<std::string> clean_line(const Json& value, std::size_t limit) {
  auto text = clean_text(value, limit);
  if (!text) return text;
  if (text->find_first_of("\t\n") != std::string::npos) return error("INVALID_TEXT");
  return text;
}

Result<std::vector<std::string>> text_list(const Json& value, std::size_t limit) {
  if (!value.is_array()) return error("ARRAY_REQUIRED");
  if (value.size() > limit) return error("LIMIT");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto text = clean_line(element, 512);
    if (!text) return text.status();
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::string> check_email(const Json& value) {
  auto text = clean_line(value, 254);
  if (!text) return text;
  const std::string& s = *text;
  const std::size_t at = s.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == s.size() || s.find('@', at + 1) != std::string::npos) {
    return error("INVALID_EMAIL");
  }
  if (norvi::text::contains_white_space(s) || s.find_first_of("\",;<>\\") != std::string::npos) {
    return error("INVALID_EMAIL");
  }
  return text;
}

Result<std::string> parse_date(const Json& value) {
  auto text = clean_line(value, 20);
  if (!text) return text;
  const std::string& s = *text;
  if (s.size() != 20) return error("DATE");
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const std::size_t pos = i + 1;  // counted from 1, as the form is written
    char expected = 0;
    if (pos == 5 || pos == 8) expected = '-';
    if (pos == 11) expected = 'T';
    if (pos == 14 || pos == 17) expected = ':';
    if (pos == 20) expected = 'Z';
    if (expected ? c != expected : (c < '0' || c > '9')) return error("DATE");
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1) return error("DATE");
  const int month_days = month == 2 && is_leap(year) ? 29 : kDays[month - 1];
  if (day > month_days || hour > 23 || minute > 59 || second > 59) return error("DATE");
  return text;
}

Result<Json> check_url(const Json& value, const std::vector<std::string>& allowed_hosts) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return Json(nullptr);
  auto text = clean_line(value, 2048);
  if (!text) return text.status();
  constexpr std::string_view kScheme = "https://";
  if (std::string_view(*text).substr(0, kScheme.size()) != kScheme) return error("URL");
  std::string_view rest = std::string_view(*text).substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find_first_of("%:@\\") != std::string_view::npos) return error("URL_HOST");
  bool allowed = false;
  for (const std::string& h : allowed_hosts) allowed = allowed || h == host;
  if (!allowed) return error("URL_HOST");
  return Json(*text);
}

Result<Json> action_payload(std::string_view action, const Json& payload) {
  if (action == "JUNK" || action == "BLACKLIST") {
    if (Status s = check_known_fields(payload, {}); !s) return s;
    return Json::object();
  }
  if (action == "AUTO_REPLY" || action == "WRITE_EMAIL") {
    if (Status s = check_known_fields(payload, {"text"}); !s) return s;
    auto text = clean_text(member(payload, "text"), 16384);
    if (!text) return text.status();
    if (norvi::text::trim_white_space(*text).empty()) return error("EMPTY_DRAFT");
    return Json{{"text", std::move(*text)}};
  }
  if (action == "FILE_MEMORY") {
    if (Status s = check_known_fields(payload, {"title", "text"}); !s) return s;
    auto title = clean_line(member(payload, "title"), 200);
    if (!title) return title.status();
    auto text = clean_text(member(payload, "text"), 16384);
    if (!text) return text.status();
    return Json{{"title", std::move(*title)}, {"text", std::move(*text)}};
  }
  if (action == "MOBILE_SYNC") {
    if (Status s = check_known_fields(payload, {"note"}); !s) return s;
    auto note = clean_text(member(payload, "note"), 4096);
    if (!note) return note.status();
    return Json{{"note", std::move(*note)}};
  }
  if (action == "CALENDAR_EVENT") {
    if (Status s = check_known_fields(payload, {"title", "start", "end", "notes"}); !s) return s;
    auto start = parse_date(member(payload, "start"));
    if (!start) return start.status();
    auto end = parse_date(member(payload, "end"));
    if (!end) return end.status();
    if (!(*start < *end)) return error("DATE_RANGE");  // RFC 3339 UTC texts sort in time order
    auto title = clean_line(member(payload, "title"), 200);
    if (!title) return title.status();
    auto notes = clean_text(member(payload, "notes"), 4096);
    if (!notes) return notes.status();
    return Json{{"title", std::move(*title)}, {"start", std::move(*start)}, {"end", std::move(*end)},
                {"notes", std::move(*notes)}};
  }
  return error("ACTION");
}

}  // namespace family
