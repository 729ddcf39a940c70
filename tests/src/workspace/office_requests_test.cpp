/*
 * Checks two separate things: how an Office request is decoded from JSON, and where the owner's
 * display name is looked up. The request cases decode an array and an object form and compare the
 * results. The name case changes HOME and XDG_DATA_HOME for the whole process and puts them back
 * at its end, so its steps rely on their order.
 */
#include "workspace/office_requests.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using norvi::Json;
using office_macos::OfficeSuite;

TEST(OfficeRequests, ObjectAndArrayFormsAreTheSameRequest) {
  struct Case {
    const char* a;
    const char* b;
  };
  // A suite may be a plain text or an object with one key whose value is null or {}. The impress
  // pair covers both, and also puts "suite" before "action" to show that key order does not
  // matter.
  for (const auto& c : std::vector<Case>{{R"(["open","calc"])", R"({"action":"open","suite":"calc"})"},
                                         {R"(["state"])", R"({"action":"state"})"},
                                         {R"(["defaults"])", R"({"action":"defaults"})"},
                                         {R"(["open",{"impress":{}}])", R"({"suite":{"impress":null},"action":"open"})"},
                                         {R"(["open","microsoft_license"])", R"({"action":"open","suite":"microsoft_license"})"}}) {
    auto a = decode_office_request(Json::parse(c.a));
    auto b = decode_office_request(Json::parse(c.b));
    ASSERT_TRUE(a && b) << c.a;
    EXPECT_EQ(a->action, b->action) << c.a;
    EXPECT_EQ(a->suite, b->suite) << c.a;
  }
  // The loop only compares the two forms with each other, so this pins the actual value: both
  // being wrong in the same way would pass above.
  EXPECT_EQ(decode_office_request(Json::parse(R"(["open","calc"])"))->suite, OfficeSuite::kCalc);
  // Among the refused: an element too many, an action in capitals, a suite given to "state", a
  // suite object without a key, and a bare text.
  for (const char* bad : {R"(["open","calc",1])", R"(["OPEN","calc"])", R"([["open"],"calc"])", R"({"action":"state","suite":"calc"})",
                          R"({"action":"open","suite":{}})", R"({"action":"open","suite":{"calc":[]}})", R"("open")"}) {
    EXPECT_FALSE(decode_office_request(Json::parse(bad))) << bad;
  }
}

TEST(OwnerDisplayName, RelativeDataHomeFallsBackToHome) {
  test_support::TempDir home;
  ASSERT_EQ(std::system(("mkdir -p " + home.path() + "/.local/share/norvi").c_str()), 0);
  test_support::write_file(home.path() + "/.local/share/norvi/owner-profile.json", R"({"display_name":"Ada Lovelace"})",
                           0644);
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  const std::string saved_home = old_home ? old_home : "";
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Keeps unset apart from set but empty, so the end of the test knows whether there is a value to
  // put back.
  const std::optional<std::string> saved_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/share", 1);
  // The relative XDG_DATA_HOME is passed over, and the name comes from .local/share under HOME.
  // EXPECT and not ASSERT from here on: an early return would skip restoring the environment.
  EXPECT_EQ(owner_display_name(), std::optional<std::string>("Ada Lovelace"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(owner_display_name(), std::optional<std::string>("Ada Lovelace"));
  ::setenv("HOME", "relative", 1);
  // With HOME relative too, no place is left to look, and the answer is none.
  EXPECT_EQ(owner_display_name(), std::nullopt);
  ::setenv("HOME", saved_home.c_str(), 1);
  // If the variable was unset at the start, nothing is needed here, as the unsetenv above already
  // left it so.
  if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
}

}  // namespace
}  // namespace velko_norvi
