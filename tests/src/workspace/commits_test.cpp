/*
 * Checks how git log output becomes commits, how their text is cleaned and cut, and what the page
 * bodies report when the home directory or git is missing. record() builds output whose fields
 * each end in a NUL. That output goes to parse_log whole or to a LogReader in parts, and both must
 * yield the same commits. The last tests call recent_commits and project_explorer, which refuse an
 * unusable home but only count repositories that git could not read.
 */
#include "workspace/commits.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fs_fixtures.hpp"

namespace commits {
namespace {

// One commit as `git log -z --format=%H%x00%at%x00%an%x00%s` writes it.
std::string record(const std::string& hash, const std::string& at, const std::string& author,
                   const std::string& subject) {
  std::string out;
  // The NUL is pushed as a single character, because appending the literal "\0" would add nothing.
  // The last field gets one too, and a record without it does not parse.
  for (const std::string* field : {&hash, &at, &author, &subject}) {
    out += *field;
    out.push_back('\0');
  }
  return out;
}

TEST(CommitLines, ParsingRules) {
  const std::string h40 = "0123456789abcdefABCDEF0123456789abcdef01";
  // For a row that does not parse, the fields after `parses` are not looked at.
  struct Case {
    std::string output;
    bool parses;
    std::string hash;
    std::uint64_t at;
    std::string subject;
  };
  // Hashes of 7 to 64 hex digits pass and are cut to 8, so the 40-digit one is shown as 01234567
  // while abcdef1 stays whole. The time may have one plus sign and goes up to 2^64 - 1; one more
  // is refused, not wrapped to 0. The row built by hand passes its length, 13, because a plain
  // literal would end at the first NUL.
  const std::vector<Case> cases = {
      {record(h40, "1700000000", "Ada", "Subject"), true, "01234567", 1700000000, "Subject"},
      {record("abcdef1", "1", "a", "s\r"), true, "abcdef1", 1, "s"},
      {record("ABCDEF12", "+5", "a", "s\x1f" "kept"), true, "ABCDEF12", 5, "s\x1f" "kept"},
      {record("abcdef1", "18446744073709551615", "a", ""), true, "abcdef1", 18446744073709551615ull, ""},
      {record(std::string(64, 'a'), "1", "a", "s"), true, "aaaaaaaa", 1, "s"},
      {record(std::string(65, 'a'), "1", "a", "s"), false, "", 0, ""},     // no hash git writes
      {record("abcdef", "1", "a", "s"), false, "", 0, ""},                  // six digits
      {record("abcdefg1", "1", "a", "s"), false, "", 0, ""},                // a "g"
      {record("abcdef1", "18446744073709551616", "a", "s"), false, "", 0, ""},
      {record("abcdef1", "-1", "a", "s"), false, "", 0, ""},
      {record("abcdef1", "+", "a", "s"), false, "", 0, ""},
      {record("abcdef1", "++1", "a", "s"), false, "", 0, ""},
      {record("abcdef1", " 1", "a", "s"), false, "", 0, ""},
      {record("abcdef1", "1" + std::string(30, '0'), "a", "s"), false, "", 0, ""},
      {std::string("abcdef1\0" "1\0" "a\0" "s", 13), false, "", 0, ""},   // its last field never ended
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_log("  norvi-app\t", c.output);
    // Output that does not parse gives an empty list and not an error.
    ASSERT_EQ(got.size(), c.parses ? 1u : 0u) << c.output;
    if (!c.parses) continue;
    EXPECT_EQ(got[0].hash, c.hash);
    EXPECT_EQ(got[0].at, c.at);
    EXPECT_EQ(got[0].subject, c.subject);
    EXPECT_EQ(got[0].repo, "  norvi-app\t");
  }
}

TEST(CommitLines, EachCommitIsReadOnItsOwn) {
  // A long field is cut without moving the next commit, bytes outside UTF-8 stay in their own field, a unit
  // separator is text, and a commit that does not parse is passed over; parts of any size give the same commits.
  const std::string big(100 * 1024, 'x');
  // The record with the bad hash still has four fields. All four must be consumed, or the record
  // after it would start at the wrong field.
  const std::string output = record("aaaaaaa1", "9", "Eve\x1f" "Mallory", big) +
                             record("aaaaaaa2", "8", "Jos\xe9", "caf\xe9 \xff menu") +
                             record("zzzzzzz3", "7", "a", "not a hash") +
                             record("aaaaaaa4", "6", std::string(100 * 1024, 'A'), "after the long author") +
                             record("aaaaaaa5", "5", "Ada", "last");
  // Parts of one byte put a boundary at every possible place, and parts of 65536 split the 100 KiB
  // fields in the middle.
  for (std::size_t part : {output.size(), std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    LogReader reader{"r", 8};
    for (std::size_t i = 0; i < output.size(); i += part) reader.feed(std::string_view(output).substr(i, part));
    const auto got = reader.take();
    ASSERT_EQ(got.size(), 4u) << part;
    EXPECT_EQ(got[0].subject, std::string(140, 'x'));
    EXPECT_EQ(got[0].author, "Eve\x1f" "Mallory");
    // The lone byte 0xE9 is not valid UTF-8 and becomes U+FFFD, written here as its three bytes EF
    // BF BD.
    EXPECT_EQ(got[1].author, "Jos\xef\xbf\xbd");
    EXPECT_EQ(got[1].subject, "caf\xef\xbf\xbd \xef\xbf\xbd menu");
    EXPECT_EQ(got[2].author, std::string(40, 'A'));
    EXPECT_EQ(got[2].subject, "after the long author");
    EXPECT_EQ((std::vector<std::string>{got[0].hash, got[1].hash, got[2].hash, got[3].hash}),
              (std::vector<std::string>{"aaaaaaa1", "aaaaaaa2", "aaaaaaa4", "aaaaaaa5"}));
    EXPECT_EQ(got[3].at, 5u);
  }
  // The third argument limits the number of commits: four of these parse, and two are returned.
  EXPECT_EQ(parse_log("r", output, 2).size(), 2u);
}

TEST(CommitLines, CleaningKeepsControlsThenCutsThenTrims) {
  // A control character inside is kept for the page to show; only white space at the ends goes.
  EXPECT_EQ(bounded_trimmed_text("a\tb\x1b" "c", 140), "a\tb\x1b" "c");
  EXPECT_EQ(bounded_trimmed_text("a\xc2\x9f" "b\x7f", 10), "a\xc2\x9f" "b\x7f");  // U+009F, DEL
  // The literal is split because a hex escape takes in every hex digit after it, and the "e" of
  // "exe" is one.
  EXPECT_EQ(bounded_trimmed_text("\tAdd invoice\x7f" "exe\n", 40), "Add invoice\x7f" "exe");
  // Cutting to 140 leaves 139 x's and the space, and trimming then removes the space. In the other
  // order it would stay at the end.
  EXPECT_EQ(bounded_trimmed_text(std::string(139, 'x') + " " + std::string(60, 'y'), 140), std::string(139, 'x'));
  // U+3000, U+00A0 and U+2028 count as white space at the ends, not just the ASCII kinds.
  EXPECT_EQ(bounded_trimmed_text("\xe3\x80\x80 \xc2\xa0" "name\xe2\x80\xa8", 40), "name");
  // Each stray lead byte becomes one replacement character, and the limit of 3 counts those, not
  // their 9 bytes.
  EXPECT_EQ(bounded_trimmed_text(std::string(50, '\xc3') , 3), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
  // Sixty two-byte letters are cut to 48 characters, which makes 96 bytes.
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
    // With 47 a's and two 0xFF bytes, the first bad byte is the 48th character and the second is
    // dropped, although the escape makes the shown text 51 characters long.
    EXPECT_EQ(shown_repo_name(name, 48), shown) << name;
    auto got = parse_log(name, record("abcdef1", "1", "a", "s"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].repo, shown);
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
  // mkdtemp replaces the X's in place, so it needs a string that can be written to.
  std::string templ = test_support::temporary_folder() + "/norvi-commits-XXXXXX";
  const std::string home = ::mkdtemp(templ.data());
  for (const char* name : {"norvi-a", "velko-b"}) {
    ASSERT_EQ(std::system(("mkdir -p " + home + "/" + name + "/.git").c_str()), 0);
  }
  // Copied at once, because the setenv below may invalidate the pointer. PATH is put back before
  // the rm command, which the shell must be able to find.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto page = recent_commits(home);
  auto cards = project_explorer(home);
  ::setenv("PATH", saved.c_str(), 1);
  std::system(("rm -rf " + home).c_str());
  // The checks wait until PATH is restored and the folder removed, so a failed ASSERT cannot leave
  // either behind for later tests.
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["repos"], 2);
  // An empty .git folder is enough to be listed, and git failing in both repositories is counted
  // without failing the call.
  EXPECT_EQ((*page)["failed"], 2);
  ASSERT_TRUE(cards.ok());
  EXPECT_EQ((*cards)["failed"], 2);
  EXPECT_EQ((*cards)["projects"], norvi::Json::array());
}

}  // namespace
}  // namespace commits
