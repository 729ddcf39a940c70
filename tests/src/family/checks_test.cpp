// The family ledger's field checks as tables: each row a value, its limit and the code (or acceptance).
#include "family/checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using norvi::Json;

// "" when the check accepted, else the error text.
template <typename R>
std::string code_of(const R& result) {
  return result.ok() ? "" : result.status().code();
}

struct Row {
  Json value;
  std::string code;
};

TEST(FamilyChecksTest, KnownFields) {
  EXPECT_TRUE(family::check_known_fields(Json::object(), {"id", "status"}).ok());
  EXPECT_TRUE(family::check_known_fields(Json{{"id", 1}}, {"id", "status"}).ok());
  EXPECT_EQ(family::check_known_fields(Json{{"id", 1}, {"note", 2}}, {"id", "status"}).code(),
            "FAMILY_UNKNOWN_FIELD");
  EXPECT_EQ(family::check_known_fields(Json::array(), {"id"}).code(), "FAMILY_OBJECT_REQUIRED");
  EXPECT_EQ(family::check_known_fields(Json{{"id", 1}}, {}).code(), "FAMILY_UNKNOWN_FIELD");
}

TEST(FamilyChecksTest, FreeTextCountsBytesAndRefusesControlsAndKeys) {
  const std::vector<Row> rows = {
      {"", ""},
      {"tab\there\nand a new line", ""},
      {std::string(4096, 'x'), ""},
      {std::string(4097, 'x'), "FAMILY_INVALID_TEXT"},
      {"line\r\nend", "FAMILY_INVALID_TEXT"},
      {std::string("a\0b", 3), "FAMILY_INVALID_TEXT"},
      {"esc\x1b", "FAMILY_INVALID_TEXT"},
      {"del\x7f", "FAMILY_INVALID_TEXT"},
      {"next\xC2\x85line", "FAMILY_INVALID_TEXT"},
      {"c1 \xC2\x9F", "FAMILY_INVALID_TEXT"},
      {"no-break\xC2\xA0space", ""},
      {"sk-proj-abcdef", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
      {"sk-ant-abcdef", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
      {" sk-proj-abcdef", ""},
      {"SK-ANT-abcdef", ""},
      {"mine: sk-ant-abcdef", ""},
      {12, "FAMILY_STRING_REQUIRED"},
      {nullptr, "FAMILY_STRING_REQUIRED"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(code_of(family::clean_text(row.value, 4096)), row.code) << row.value.dump();
  }
  // A three-byte character counts three.
  EXPECT_EQ(code_of(family::clean_text(std::string(4094, 'x') + "\xE2\x82\xAC", 4096)), "FAMILY_INVALID_TEXT");
  EXPECT_EQ(code_of(family::clean_text(std::string(4093, 'x') + "\xE2\x82\xAC", 4096)), "");
}

TEST(FamilyChecksTest, SingleLinesRefuseTabsAndLineFeeds) {
  EXPECT_EQ(code_of(family::clean_line("a\tb", 10)), "FAMILY_INVALID_TEXT");
  EXPECT_EQ(code_of(family::clean_line("a\nb", 10)), "FAMILY_INVALID_TEXT");
  EXPECT_EQ(code_of(family::clean_line("a b", 10)), "");
  EXPECT_EQ(*family::clean_line("  kept as sent  ", 20), "  kept as sent  ");
}

TEST(FamilyChecksTest, TextLists) {
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back(i);  // bad elements too: the count is tested first
  EXPECT_EQ(code_of(family::text_list(many, 100)), "FAMILY_LIMIT");
  EXPECT_EQ(code_of(family::text_list(Json::array({"a", 1}), 100)), "FAMILY_STRING_REQUIRED");
  EXPECT_EQ(code_of(family::text_list(Json::array({std::string(513, 'a')}), 100)), "FAMILY_INVALID_TEXT");
  EXPECT_EQ(code_of(family::text_list("a", 100)), "FAMILY_ARRAY_REQUIRED");
  EXPECT_EQ(*family::text_list(Json::array({"b", "a", "b"}), 100), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(FamilyChecksTest, EmailAddresses) {
  const std::vector<Row> rows = {
      {"a@b", ""},
      {"Mixed.Case@Example", ""},
      {"a@b@c", "FAMILY_INVALID_EMAIL"},
      {"@b", "FAMILY_INVALID_EMAIL"},
      {"a@", "FAMILY_INVALID_EMAIL"},
      {"ab", "FAMILY_INVALID_EMAIL"},
      {"a b@c", "FAMILY_INVALID_EMAIL"},
      {"a@b\xC2\xA0", "FAMILY_INVALID_EMAIL"},        // U+00A0
      {"a\xE1\x9A\x80@b", "FAMILY_INVALID_EMAIL"},     // U+1680
      {"a@b\xE2\x80\x8A", "FAMILY_INVALID_EMAIL"},     // U+200A
      {"a@b\xE2\x80\xAF", "FAMILY_INVALID_EMAIL"},     // U+202F
      {"a@b\xE2\x81\x9F", "FAMILY_INVALID_EMAIL"},     // U+205F
      {"a@b\xE3\x80\x80", "FAMILY_INVALID_EMAIL"},     // U+3000
      {"a@b\xE2\x80\xA8", "FAMILY_INVALID_EMAIL"},     // U+2028
      {"a@b\xE2\x80\x8B", ""},                         // U+200B is no white space
      {"a@b\x0b", "FAMILY_INVALID_TEXT"},              // a control character fails the text check first
      {"a,b@c", "FAMILY_INVALID_EMAIL"},
      {"<a@b>", "FAMILY_INVALID_EMAIL"},
      {"a;b@c", "FAMILY_INVALID_EMAIL"},
      {"\"a\"@b", "FAMILY_INVALID_EMAIL"},
      {"a\\b@c", "FAMILY_INVALID_EMAIL"},
      {std::string(252, 'a') + "@b", ""},
      {std::string(253, 'a') + "@b", "FAMILY_INVALID_TEXT"},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of(family::check_email(row.value)), row.code) << row.value.dump();
}

TEST(FamilyChecksTest, Dates) {
  const std::vector<Row> rows = {
      {"2024-02-29T23:59:59Z", ""},
      {"2000-02-29T00:00:00Z", ""},
      {"1970-01-01T00:00:00Z", ""},
      {"2023-02-29T00:00:00Z", "FAMILY_DATE"},
      {"1900-02-29T00:00:00Z", "FAMILY_DATE"},
      {"1969-12-31T23:59:59Z", "FAMILY_DATE"},
      {"2024-13-01T00:00:00Z", "FAMILY_DATE"},
      {"2024-04-31T00:00:00Z", "FAMILY_DATE"},
      {"2024-01-00T00:00:00Z", "FAMILY_DATE"},
      {"2024-01-01T24:00:00Z", "FAMILY_DATE"},
      {"2024-01-01T00:60:00Z", "FAMILY_DATE"},
      {"2024-01-01T00:00:60Z", "FAMILY_DATE"},
      {"2024-01-01T00:00:00z", "FAMILY_DATE"},
      {"2024-01-01T00:00:00", "FAMILY_DATE"},
      {"2024-01-01 00:00:00Z", "FAMILY_DATE"},
      {"2024-01-01T00:00:\xC2\xB9Z", "FAMILY_DATE"},
      {"2024-01-01T00:00:00.5Z", "FAMILY_INVALID_TEXT"},
      {"2024-01-01T00:00:00+01:00", "FAMILY_INVALID_TEXT"},
      {20240101, "FAMILY_STRING_REQUIRED"},
  };
  for (const Row& row : rows) EXPECT_EQ(code_of(family::parse_date(row.value)), row.code) << row.value.dump();
}

TEST(FamilyChecksTest, WebAddresses) {
  const std::vector<std::string> hosts = {"example.org", "shop.example"};
  struct UrlRow {
    Json value;
    std::string code;
  };
  const std::vector<UrlRow> rows = {
      {"https://example.org/a?b#c", ""},
      {"https://shop.example", ""},
      {"https://example.org?x", ""},
      {"http://example.org/", "FAMILY_URL"},
      {"HTTPS://example.org/", "FAMILY_URL"},
      {"https://example.org:443/", "FAMILY_URL_HOST"},
      {"https://me@example.org/", "FAMILY_URL_HOST"},
      {"https://exa%6dple.org/", "FAMILY_URL_HOST"},
      {"https:///path", "FAMILY_URL_HOST"},
      {"https://Example.org/", "FAMILY_URL_HOST"},
      {"https://other.org/", "FAMILY_URL_HOST"},
      {"https://example.org\\@evil/", "FAMILY_URL_HOST"},
      {"https://example.org/" + std::string(2030, 'a'), "FAMILY_INVALID_TEXT"},
      {true, "FAMILY_STRING_REQUIRED"},
  };
  for (const UrlRow& row : rows) EXPECT_EQ(code_of(family::check_url(row.value, hosts)), row.code) << row.value;
  EXPECT_TRUE(family::check_url(nullptr, hosts)->is_null());
  EXPECT_TRUE(family::check_url("", hosts)->is_null());
  EXPECT_EQ(code_of(family::check_url("https://example.org/", {})), "FAMILY_URL_HOST");
}

TEST(FamilyChecksTest, JobPayloads) {
  struct PayloadRow {
    std::string action;
    Json payload;
    std::string code;
  };
  const Json event = {{"title", "T"}, {"start", "2024-01-01T00:00:00Z"}, {"end", "2024-01-01T00:00:01Z"},
                      {"notes", ""}};
  Json equal_times = event;
  equal_times["end"] = event["start"];
  Json reversed = event;
  reversed["start"] = "2024-01-01T00:00:02Z";
  const std::vector<PayloadRow> rows = {
      {"JUNK", Json::object(), ""},
      {"BLACKLIST", Json{{"x", 1}}, "FAMILY_UNKNOWN_FIELD"},
      {"JUNK", nullptr, "FAMILY_OBJECT_REQUIRED"},
      {"junk", Json::object(), "FAMILY_ACTION"},
      {"AUTO_REPLY", Json{{"text", " \n\t\xE3\x80\x80\xC2\x85"}}, "FAMILY_INVALID_TEXT"},  // U+0085 is refused first
      {"WRITE_EMAIL", Json{{"text", " \n\t\xE3\x80\x80\xE2\x80\xA9"}}, "FAMILY_EMPTY_DRAFT"},
      {"WRITE_EMAIL", Json{{"text", ""}}, "FAMILY_EMPTY_DRAFT"},
      {"WRITE_EMAIL", Json::object(), "FAMILY_STRING_REQUIRED"},
      {"FILE_MEMORY", Json{{"title", "a\nb"}, {"text", "x"}}, "FAMILY_INVALID_TEXT"},
      {"MOBILE_SYNC", Json{{"note", ""}}, ""},
      {"CALENDAR_EVENT", event, ""},
      {"CALENDAR_EVENT", equal_times, "FAMILY_DATE_RANGE"},
      {"CALENDAR_EVENT", reversed, "FAMILY_DATE_RANGE"},
  };
  for (const PayloadRow& row : rows) {
    EXPECT_EQ(code_of(family::action_payload(row.action, row.payload)), row.code) << row.action << row.payload;
  }
  // Texts are stored as sent, untrimmed.
  EXPECT_EQ(*family::action_payload("AUTO_REPLY", Json{{"text", "  hi  "}}), (Json{{"text", "  hi  "}}));
}

}  // namespace
