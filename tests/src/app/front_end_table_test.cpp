// The program's embedded front end: exactly the shipped paths, each file byte-identical to its source, and one
// policy hash source per script file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/generated_context.hpp"
#include "platform/brotli.hpp"
#include "platform/crypto.hpp"
#include "tests/support/fs_fixtures.hpp"

namespace velko_norvi {
namespace {

using test_support::slurp;

TEST(FrontEndTable, HoldsExactlyTheShippedPaths) {
  std::set<std::string> expected;
  std::istringstream list(slurp(NORVI_SOURCE_DIR "/tests/fixtures/frontend-paths.txt"));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) expected.insert(line);
  }
  // Fatal, so a missing or shortened list is reported as such and not as a long set difference.
  // Adding or removing a shipped file means changing this number and the list together.
  ASSERT_EQ(expected.size(), 162u);
  std::set<std::string> actual;
  for (const auto& e : embedded_front_end().entries()) actual.insert(std::string(e.path));
  EXPECT_EQ(actual, expected);
}

TEST(FrontEndTable, FilesAreByteIdenticalAndScriptsHashed) {
  ASSERT_TRUE(norvi::crypto::init());
  // Held as a set for lookup by value; its size is compared with the script count at the end.
  std::set<std::string> hashes(embedded_front_end().global_hashes().begin(), embedded_front_end().global_hashes().end());
  std::size_t scripts = 0;
  for (const auto& e : embedded_front_end().entries()) {
    const std::string path(e.path);
    auto bytes = norvi::brotli::decode(e.compressed);
    ASSERT_TRUE(bytes.has_value()) << path;
    // These files come from the catalogue folder, not from frontend. There substr(8) cuts the
    // leading `/modules`, so `/modules/registry.json` is read from `/registry.json` under that
    // folder.
    const bool generated = path == "/modules/registry.json" || path.ends_with("/module.json") ||
                           path == "/modules/norvi.weather/service/norvi-weather-service";
    // The capability catalogue script is written by the build from its JSON document.
    const std::string source = path == "/norvi-capability-catalog.js" ? std::string(NORVI_CAPABILITY_CATALOG_JS)
                               : generated ? std::string(NORVI_CATALOGUE_DIR) + path.substr(8)
                                           : std::string(NORVI_SOURCE_DIR "/frontend") + path;
    EXPECT_EQ(*bytes, slurp(source)) << path;
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      ++scripts;
      // Hashed after decompression, since a policy hash covers the script text the browser runs.
      auto d = norvi::crypto::sha256(*bytes);
      const std::string source_hash =
          "'sha256-" + norvi::crypto::base64_encode({reinterpret_cast<const char*>(d.data()), 32}) + "'";
      EXPECT_EQ(hashes.count(source_hash), 1u) << path;
    }
  }
  // Each script was found above, so equal counts leave no room for a hash that belongs to no
  // script.
  EXPECT_EQ(hashes.size(), scripts);
}

}  // namespace
}  // namespace velko_norvi
