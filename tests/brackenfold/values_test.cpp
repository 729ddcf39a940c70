/*
 * Checks the rules for single manifest values, mostly by tables of accepted and refused texts,
 * with each length limit tried at its last good value and one past it. The list checks also pin
 * which error code comes back, since callers see that code. The last test pins the module seal to
 * exact bytes, so a change to the canonical form or the domain line shows up here.
 */
#include "brackenfold/src/values.hpp"

#include <gtest/gtest.h>

#include "brackenfold/src/manifest.hpp"
#include "platform/crypto.hpp"

namespace norvi_brackenfold {
namespace {

TEST(Values, ModuleIdentifiers) {
  for (const char* yes : {"norvi.weather", "norvi.clocks", "tools-core", "norvi-", "a", "x_1.y-2"}) {
    EXPECT_TRUE(valid_module_id(yes)) << yes;
  }
  // Near misses of the accepted names: "tools-core" passes but "core-tools" does not, and "norvi-"
  // passes while "norvi" and "norvi." do not.
  for (const char* no : {"norvi", "norvi.core", "core-tools", "weather.tarve", "norvi.norvi", "Weather", "weather.",
                         "norvi.", "a..b", "1abc", "", "norvi.identity", "self", "a.marlit.b", "a b"}) {
    EXPECT_FALSE(valid_module_id(no)) << no;
  }
  EXPECT_TRUE(valid_module_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_module_id(std::string(129, 'a')));
}

TEST(Values, VersionsPathsListsAndPermissions) {
  for (const char* yes : {"1.2.1", "0.10.0", "1.2.10", "0.0.0"}) EXPECT_TRUE(check_module_version(yes)) << yes;
  // A part may be 0 but may not start with it: "0.10.0" passes above, "1.02.0" fails.
  for (const char* no : {"01.2.0", "1.2", "1.2.3.4", "1.x.0", "1.02.0", "1.2.3-beta", "", "1..2"}) {
    EXPECT_FALSE(check_module_version(no)) << no;
  }
  // Leading dots are fine in a longer segment such as "..a"; "./a" and "a/../b" below fail.
  for (const char* yes : {"payload/vk-weather.js", "service/norvi-weather-service", ".hidden", "..a", "a/B_c.d"}) {
    EXPECT_TRUE(valid_relative_path(yes)) << yes;
  }
  for (const char* no : {"a//b", "a/", "./a", "a/../b", "a b", "/a", "a\\b", ""}) {
    EXPECT_FALSE(valid_relative_path(no)) << no;
  }
  // This list breaks two rules, an empty entry and a repeat; the duplicate is the one reported.
  EXPECT_EQ(check_text_list({"x", "", "x"}).code(), "MANIFEST_DUPLICATE_VALUE");
  EXPECT_EQ(check_text_list({"x", ""}).code(), "MANIFEST_INVALID");
  EXPECT_EQ(check_text_list({std::string(257, 'a')}).code(), "MANIFEST_INVALID");
  EXPECT_EQ(check_text_list({"a\xC2\x85"}).code(), "MANIFEST_INVALID");  // U+0085
  EXPECT_TRUE(check_text_list({std::string(256, 'a'), "b"}).ok());
  EXPECT_TRUE(check_text_list({}).ok());
  // Matching ignores case but takes the whole permission: "SIGN" is caught, "sign.local" and
  // "signer" are not.
  EXPECT_TRUE(has_forbidden_permission({"ok", "SIGN"}));
  EXPECT_TRUE(has_forbidden_permission({"Norvi.Identity"}));
  EXPECT_FALSE(has_forbidden_permission({"sign.local", "signer", "weather.local_profile"}));
}

TEST(Values, HostNamesAndScopes) {
  for (const char* yes : {"localhost", "1.2.3.4", "api.open-meteo.com", "a-b.c"}) EXPECT_TRUE(valid_host_name(yes)) << yes;
  for (const char* no : {"Api.example", "a..b", "-a.b", "a-.b", "a.b.", "a_b", ""}) EXPECT_FALSE(valid_host_name(no)) << no;
  // One unbroken label of 253 characters passes, so only the total length is limited here.
  EXPECT_TRUE(valid_host_name(std::string(253, 'a')));
  EXPECT_FALSE(valid_host_name(std::string(254, 'a')));
  EXPECT_TRUE(valid_scope("$XDG_DATA_HOME"));
  EXPECT_TRUE(valid_scope("$XDG_DATA_HOME/norvi/weather-last.json"));
  // The variable may stand alone, but a slash after it must be followed by a path.
  EXPECT_FALSE(valid_scope("$XDG_DATA_HOME/"));
  EXPECT_FALSE(valid_scope("$HOME/x"));
}

TEST(Values, SealIgnoresItsOwnMemberAndKeyOrder) {
  // Differs from b in key order and in carrying a seal member, whose value is not even a digest;
  // neither may affect the result.
  Json a = *parse_strict_json(R"({"b":[1,2],"a":"x","module_sha256":"whatever"})");
  Json b = *parse_strict_json(R"({"a":"x","b":[1,2]})");
  ASSERT_TRUE(module_sha256(a).ok());
  EXPECT_EQ(*module_sha256(a), *module_sha256(b));
  // SHA-256 of the domain line and the canonical bytes, spelled out.
  EXPECT_EQ(*module_sha256(b), norvi::crypto::sha256_hex("NORVI_MODULE_SEAL_V1\n{\"a\":\"x\",\"b\":[1,2]}"));
  // Only an object can be sealed; an array gives an error, not a digest.
  EXPECT_EQ(module_sha256(Json::array()).status().code(), "MANIFEST_INVALID");
}

}  // namespace
}  // namespace norvi_brackenfold
