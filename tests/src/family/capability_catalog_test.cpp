// The built-in capability catalogue, the page's document and the script the build writes from it are one document.
#include "family/capability_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/json.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace {

using test_support::slurp;

TEST(FamilyCapabilityCatalogTest, TheBackEndThePageFileAndThePageScriptHoldOneDocument) {
  auto built = norvi::parse_strict(family::capability_catalog());
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)["schema"], "NORVI_CAPABILITY_CATALOG_V1");
  EXPECT_EQ((*built)["core_rights"].size(), 7u);
  EXPECT_EQ((*built)["entries"], norvi::Json::array());

  auto file = norvi::parse_strict(slurp(NORVI_SOURCE_DIR "/frontend/norvi-capability-catalog.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(norvi::strict_equal(*file, *built));

  // The script holds the document as a JSON literal between "var CATALOG = " and the first "};".
  const std::string script = slurp(NORVI_CAPABILITY_CATALOG_JS);
  const std::string open = "var CATALOG = ";
  const auto begin = script.find(open);
  ASSERT_NE(begin, std::string::npos);
  const auto end = script.find("};", begin);
  ASSERT_NE(end, std::string::npos);
  auto literal = norvi::parse_strict(script.substr(begin + open.size(), end + 1 - begin - open.size()));
  ASSERT_TRUE(literal.ok()) << literal.status().text();
  EXPECT_TRUE(norvi::strict_equal(*literal, *built));
}

TEST(FamilyCapabilityCatalogTest, AsBuiltNothingIsInTheCatalogue) {
  EXPECT_FALSE(family::catalog_has_entry("mail.read"));
  EXPECT_FALSE(family::catalog_has_entry(""));
  EXPECT_TRUE(family::catalog_allowed_hosts("mail.read").empty());
}

}  // namespace
