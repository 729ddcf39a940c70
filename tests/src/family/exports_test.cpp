// The calendar writer's folding and escaping; whole exports are read back by python3-icalendar in
// tests/family_ledger_test.py.
#include "family/exports.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FamilyCalendarTest, FoldsAtSeventyFiveOctetsWithoutSplittingCharacters) {
  EXPECT_EQ(family::ics_fold_line(""), "\r\n");
  EXPECT_EQ(family::ics_fold_line(std::string(75, 'a')), std::string(75, 'a') + "\r\n");
  EXPECT_EQ(family::ics_fold_line(std::string(76, 'a')), std::string(75, 'a') + "\r\n a\r\n");
  EXPECT_EQ(family::ics_fold_line(std::string(75 + 74 + 1, 'a')),
            std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a\r\n");
  // 74 letters and a three-octet character: it does not fit in octets 75 to 77, so it opens the next line.
  EXPECT_EQ(family::ics_fold_line(std::string(74, 'a') + "\xE2\x82\xAC"),
            std::string(74, 'a') + "\r\n \xE2\x82\xAC\r\n");
  EXPECT_EQ(family::ics_fold_line(std::string(72, 'a') + "\xE2\x82\xAC"), std::string(72, 'a') + "\xE2\x82\xAC\r\n");
}

TEST(FamilyCalendarTest, EscapesTextValues) {
  EXPECT_EQ(family::ics_escape("a,b;c\\d\n"), "a\\,b\\;c\\\\d\\n");
  EXPECT_EQ(family::ics_escape("one\r\ntwo: three"), "one\\ntwo: three");
}

TEST(FamilyCalendarTest, UnescapedValuesNeverAddLines) {
  norvi::Json ledger = {{"events", norvi::Json::array({{{"id", "x\r\nATTENDEE:y"},
                                                        {"start", "2024-01-01T00:00:00Z\r\nX:1"},
                                                        {"end", std::string("2024\x0b-01-01T01:00:00Z")},
                                                        {"title", "t"},
                                                        {"notes", 5}}})}};
  const std::string ics = family::calendar_ics(ledger);
  EXPECT_EQ(ics.find("\r\nATTENDEE"), std::string::npos);
  EXPECT_EQ(ics.find("\r\nX:"), std::string::npos);
  EXPECT_NE(ics.find("\r\nUID:xATTENDEE:y@"), std::string::npos);
  EXPECT_NE(ics.find("\r\nDTSTART:20240101T000000ZX1\r\nDTEND:20240101T010000Z\r\n"), std::string::npos);
  EXPECT_NE(ics.find("\r\nDESCRIPTION:\r\nEND:VEVENT\r\n"), std::string::npos);
}

}  // namespace
