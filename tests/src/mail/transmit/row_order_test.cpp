// The order of the mailbox rows: Date headers as mail writes them, and newest first with undated rows last.
#include "mail/transmit/row_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using norvi::Json;

// Checks two functions of the row order header on fixed tables. The first test passes header texts
// to date_header_seconds and compares the Unix seconds, or nullopt for a text it refuses. The
// second sorts rows through newest_first, which reads received_at, and compares the ids that come
// out.
TEST(TransmitRowOrder, DateHeadersAsMailWritesThem) {
  const std::int64_t noon = 1797163200;  // Sun, 13 Dec 2026 12:00:00 UTC
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A zone offset is subtracted from the local time, so 14:30 at +0230 and 07:00 at -0500 both
  // give 12:00 UTC. 29 Feb 2028 is a Tuesday but parses under Mon: the weekday name is not matched
  // against the date.
  const std::vector<Case> cases = {
      {"Sun, 13 Dec 2026 12:00:00 +0000", noon},
      {"13 Dec 2026 12:00 +0000", noon},
      {"Sun, 13 Dec 2026 14:30:00 +0230", noon},
      {"Sun, 13 Dec 2026 07:00:00 -0500 (EST)", noon},
      {"Sun, 13 Dec 2026 07:00:00 EST", noon},
      {"sun,  13 dec 2026 12:00:00 GMT", noon},
      {"Sun, 13 Dec 26 12:00:00 +0000", noon},
      {"Mon, 29 Feb 2028 00:00:00 +0000", 1835395200},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Sat, 29 Feb 2026 00:00:00 +0000", std::nullopt},
      {"Sun, 13 Dec 2026 24:00:00 +0000", std::nullopt},
      {"Sun, 13 Dez 2026 12:00:00 +0000", std::nullopt},
      {"Sun, 13 Dec 2026 12:00:00", std::nullopt},
      {"Sun, 13 Dec 2026 12:00:00 +00", std::nullopt},
      {"2026-12-13T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transmit::date_header_seconds(c.text), c.seconds) << c.text;
}

TEST(TransmitRowOrder, NewestFirstThenByIdWithUndatedRowsLast) {
  const std::vector<Json> held = {
      {{"id", "a"}, {"received_at", "not a date"}},
      {{"id", "b"}, {"received_at", "Sun, 13 Dec 2026 09:00:00 +0000"}},
      {{"id", "c"}, {"received_at", "Sat, 14 Nov 2026 09:00:00 +0000"}},
      {{"id", "d"}},
      {{"id", "e"}, {"received_at", "Sun, 13 Dec 2026 10:00:00 +0100"}},
      {{"id", "f"}, {"received_at", "Mon, 14 Dec 2026 08:00:00 -0800"}},
  };
  // The sort moves pointers, so held must outlive rows.
  std::vector<const Json*> rows;
  for (const Json& row : held) rows.push_back(&row);
  transmit::newest_first(rows);
  std::vector<std::string> ids;
  for (const Json* row : rows) ids.push_back((*row)["id"].get<std::string>());
  // e names the same instant as b: the id decides.
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "b", "e", "c", "a", "d"}));
}

}  // namespace
