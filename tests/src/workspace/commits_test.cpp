#include "workspace/commits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace commits {
namespace {

TEST(CommitLines, ParsingRules) {
  const std::string h40 = "0123456789abcdefABCDEF0123456789abcdef01";
  struct Case {
    std::string line;
    bool parses;
    std::string hash;
    std::uint64_t at;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {h40 + "\x1f" "1700000000\x1f" "Ada\x1f" "Subject", true, "01234567", 1700000000, "Subject"},
      {"abcdef1\x1f" "1\x1f" "a\x1f" "s\r", true, "abcdef1", 1, "s"},
      {"ABCDEF12\x1f" "+5\x1f" "a\x1f" "s\x1f" "ignored", true, "ABCDEF12", 5, "s"},
      {"abcdef1\x1f" "18446744073709551615\x1f" "a\x1f", true, "abcdef1", 18446744073709551615ull, ""},
      {"abcdef\x1f" "1\x1f" "a\x1f" "s", false, "", 0, ""},                  // six digits
      {"abcdefg1\x1f" "1\x1f" "a\x1f" "s", false, "", 0, ""},                // a "g"
      {"abcdef1\x1f" "18446744073709551616\x1f" "a\x1f" "s", false, "", 0, ""},
      {"abcdef1\x1f" "-1\x1f" "a\x1f" "s", false, "", 0, ""},
      {"abcdef1\x1f" "+\x1f" "a\x1f" "s", false, "", 0, ""},
      {"abcdef1\x1f" "++1\x1f" "a\x1f" "s", false, "", 0, ""},
      {"abcdef1\x1f" " 1\x1f" "a\x1f" "s", false, "", 0, ""},
      {"abcdef1\x1f" "1\x1f" "a", false, "", 0, ""},                         // three pieces
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_commit_line("  norvi-app\t", c.line);
    ASSERT_EQ(got.has_value(), c.parses) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->hash, c.hash);
    EXPECT_EQ(got->at, c.at);
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->repo, "  norvi-app\t");
  }
  auto lines = parse_commit_lines("r", "abcdef1\x1f" "2\x1f" "a\x1f" "x\nbad\n\nabcdef2\x1f" "1\x1f" "a\x1f" "y");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].subject, "y");
}

TEST(CommitLines, CleaningKeepsControlsThenCutsThenTrims) {
  // A control character inside is kept for the page to show; only white space at the ends goes.
  EXPECT_EQ(bounded_trimmed_text("a\tb\x1b" "c", 140), "a\tb\x1b" "c");
  EXPECT_EQ(bounded_trimmed_text("a\xc2\x9f" "b\x7f", 10), "a\xc2\x9f" "b\x7f");  // U+009F, DEL
  EXPECT_EQ(bounded_trimmed_text("\tAdd invoice\x7f" "exe\n", 40), "Add invoice\x7f" "exe");
  EXPECT_EQ(bounded_trimmed_text(std::string(139, 'x') + " " + std::string(60, 'y'), 140), std::string(139, 'x'));
  EXPECT_EQ(bounded_trimmed_text("\xe3\x80\x80 \xc2\xa0" "name\xe2\x80\xa8", 40), "name");
  EXPECT_EQ(bounded_trimmed_text(std::string(50, '\xc3') , 3), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(bounded_trimmed_text(accented, 48).size(), 96u);
}

TEST(CommitLines, RepositoryNamesAreShownWhole) {
  // Nothing of a folder's name is dropped: controls stay for the page to show, bytes outside UTF-8 and backslashes
  // are escaped as names from the disk are; the cut counts such a byte as one character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"norvi\tapp\x7f", "norvi\tapp\x7f"},
      {"caf\xe9\\x", "caf\\xE9\\\\x"},
      {"invoice\xe2\x80\xae" "fdp", "invoice\xe2\x80\xae" "fdp"},
      {std::string(50, 'a'), std::string(48, 'a')},
      {std::string(47, 'a') + "\xff\xff", std::string(47, 'a') + "\\xFF"},
      {std::string(47, 'a') + "\xc3\xa9\xc3\xa9", std::string(47, 'a') + "\xc3\xa9"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(shown_repo_name(name, 48), shown) << name;
    auto got = parse_commit_line(name, "abcdef1\x1f" "1\x1f" "a\x1f" "s");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->repo, shown);
  }
}

TEST(CommitBodies, HomeMustBeSetAndAbsolute) {
  for (const auto& home : std::vector<std::optional<std::string>>{std::nullopt, "", "relative/home"}) {
    auto page = recent_commits(home);
    auto cards = project_explorer(home);
    ASSERT_FALSE(page.ok());
    ASSERT_FALSE(cards.ok());
    EXPECT_EQ(page.status().text(), "No home directory.");
    EXPECT_EQ(cards.status().text(), "No home directory.");
  }
}

TEST(CommitBodies, MissingGitFailsEveryListedRepository) {
  char templ[] = "/tmp/norvi-commits-XXXXXX";
  const std::string home = ::mkdtemp(templ);
  for (const char* name : {"norvi-a", "velko-b"}) {
    ASSERT_EQ(std::system(("mkdir -p " + home + "/" + name + "/.git").c_str()), 0);
  }
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto page = recent_commits(home);
  auto cards = project_explorer(home);
  ::setenv("PATH", saved.c_str(), 1);
  std::system(("rm -rf " + home).c_str());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["repos"], 2);
  EXPECT_EQ((*page)["failed"], 2);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ((*cards)["failed"], 2);
  EXPECT_EQ((*cards)["projects"], norvi::Json::array());
}

}  // namespace
}  // namespace commits
