/*
 * Turns Date headers into Unix seconds and sorts mailbox rows by them. date_header_seconds lowers
 * the text and splits it into words, then reads day, month, year, clock and zone by position; a
 * part that does not fit makes the whole date unreadable. newest_first computes one key per row
 * from that result and the row's id, sorts the keys, and writes the row pointers back in the new
 * order. A row with an unreadable date is kept and placed after the dated ones.
 */
#include "mail/transmit/row_order.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <tuple>

namespace transmit {

namespace {

using norvi::Json;

// Lower case, because words_of lowers the text before the lookup. The position gives the month, so
// the order must stay.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// The named zones mail still carries, in minutes east of UTC.
std::optional<int> named_zone(const std::string& zone) {
  static constexpr std::array<std::pair<std::string_view, int>, 12> kZones = {{{"ut", 0},
                                                                               {"utc", 0},
                                                                               {"gmt", 0},
                                                                               {"z", 0},
                                                                               {"est", -300},
                                                                               {"edt", -240},
                                                                               {"cst", -360},
                                                                               {"cdt", -300},
                                                                               {"mst", -420},
                                                                               {"mdt", -360},
                                                                               {"pst", -480},
                                                                               {"pdt", -420}}};
  for (const auto& [name, minutes] : kZones) {
    if (zone == name) return minutes;
  }
  return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 becomes (-1 - 399) / 400 = -1, which keeps the year of
  // the era within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the count for 1970-01-01. That date gives 4
  // * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The text split at spaces, tabs and commas (a comma only ever ends the weekday), with a trailing comment gone.
std::vector<std::string> words_of(std::string_view text) {
  if (auto open = text.find('('); open != std::string_view::npos) text = text.substr(0, open);
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
      // Runs of separators add no empty words. The clear that follows gives the moved-from string
      // a known state again.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The digit limit is tested before the loop and keeps the value small; callers here ask for at
// most four digits, so `v` cannot overflow. Signs and spaces are refused.
std::optional<int> number(const std::string& s, std::size_t min_digits, std::size_t max_digits) {
  if (s.size() < min_digits || s.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

const std::string* text_member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// "Sun, 13 Dec 2026 09:12:00 +0000" becomes day 20800, so 20800 * 86400 + 33120 = 1797153120. The
// weekday is dropped without being compared with the date.
std::optional<std::int64_t> date_header_seconds(std::string_view text) {
  std::vector<std::string> w = words_of(text);
  // An optional weekday first: three letters.
  if (!w.empty() && w[0].size() == 3 && std::isalpha(static_cast<unsigned char>(w[0][0]))) w.erase(w.begin());
  if (w.size() != 5) return std::nullopt;
  const auto day = number(w[0], 1, 2);
  const auto month = std::find(kMonths.begin(), kMonths.end(), w[1]);
  auto year = number(w[2], 2, 4);
  if (!day || month == kMonths.end() || !year) return std::nullopt;
  // Two- and three-digit years as the obsolete syntax reads them.
  if (w[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  else if (w[2].size() == 3) *year += 1900;
  const unsigned m = static_cast<unsigned>(month - kMonths.begin()) + 1;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day in leap years: 29 Feb 2028 passes, 29 Feb 2026 is refused.
  const int days_in_month = kDays[m - 1] + (m == 2 && leap(*year) ? 1 : 0);
  if (*day < 1 || *day > days_in_month) return std::nullopt;
  // hh:mm or hh:mm:ss.
  const std::string& clock = w[3];
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = clock.find(':', start);
    // Empty pieces are kept on purpose: "09::12" yields an empty minute, which number() then
    // refuses.
    parts.push_back(clock.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  const auto hh = number(parts[0], 2, 2);
  const auto mm = number(parts[1], 2, 2);
  const auto ss = parts.size() == 3 ? number(parts[2], 2, 2) : std::optional<int>(0);
  // Second 60 is allowed for a leap second; 23:59:60 then equals 00:00:00 of the next day.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  // The zone: +hhmm / -hhmm, or a name.
  const std::string& zone = w[4];
  int offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const auto zh = number(zone.substr(1, 2), 2, 2);
    const auto zm = number(zone.substr(3, 2), 2, 2);
    if (!zh || !zm || *zm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330.
    offset = (*zh * 60 + *zm) * (zone[0] == '-' ? -1 : 1);
  } else if (auto named = named_zone(zone)) {
    offset = *named;
  } else {
    return std::nullopt;
  }
  // Zones east of UTC are ahead of it, so the offset is subtracted: 09:12 +0100 is 08:12 UTC.
  return days_from_civil(*year, m, static_cast<unsigned>(*day)) * 86400 + *hh * 3600 + *mm * 60 + *ss -
         static_cast<std::int64_t>(offset) * 60;
}

void newest_first(std::vector<const Json*>& rows) {
  using Key = std::tuple<bool, std::int64_t, std::string_view>;
  auto key = [](const Json* row) -> Key {
    const std::string* date = text_member(*row, "received_at");
    const std::string* id = text_member(*row, "id");
    const auto seconds = date ? date_header_seconds(*date) : std::nullopt;
    // False sorts before true, so dated rows come first; negated seconds put the larger time in
    // front. The id is a view into the row, so the rows must stay unchanged until the sort is
    // done.
    return {!seconds.has_value(), seconds ? -*seconds : 0, id ? std::string_view(*id) : std::string_view()};
  };
  std::vector<std::pair<Key, const Json*>> keyed;
  keyed.reserve(rows.size());
  for (const Json* row : rows) keyed.emplace_back(key(row), row);
  // Compares keys only. Rows with equal keys keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
}

}  // namespace transmit
