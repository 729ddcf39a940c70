/*
 * Drives asset lookup over a table of Brotli-packed front-end files: a request path is
 * percent-decoded and matched to a key, the stream is unpacked, and index.html stands in when
 * nothing matches or a stream does not decode. Pages carry a content security policy widened with
 * script hashes, which the second test works out again from the table. The fixture serves the
 * first two tests, and the third builds damaged tables from its index stream. The last test stands
 * apart and checks which window may use which command.
 */
#include "platform/embedded_assets.hpp"

#include <gtest/gtest.h>

#include "platform/brotli.hpp"
#include "platform/crypto.hpp"
#include "platform/page_permissions.hpp"

namespace norvi_test {
const norvi::EmbeddedAssets& fixture_front_end();
}

namespace norvi {
namespace {

// script-src stands in the middle, so the hash test can show that hashes go at the end of that
// directive and leave the others as they are.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost; media-src 'self' blob:";

TEST(EmbeddedAssets, ResolverFallbacks) {
  const auto& assets = norvi_test::fixture_front_end();
  const std::string index = *assets.get("/index.html");
  struct Case {
    const char* request;
    const char* key;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/style.css", "/style.css", "text/css"},
      {"/pages/about", "/pages/about.html", "text/html"},   // extension-less page name
      {"/nested", "/nested/index.html", "text/html"},       // folder with an index page
      {"/half%2Dlife.js", "/half-life.js", "text/javascript"},  // percent-decoded
      {"/missing.js", "/index.html", "text/javascript"},    // unknown file: index bytes, type from the request
      {"/pages", "/index.html", "text/html"},               // folder without an index page
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(assets, kPolicy, c.request);
    ASSERT_TRUE(r.has_value()) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    EXPECT_EQ(r->mime_type, c.mime) << c.request;
    // The policy goes by the key served, not by the type: /missing.js is answered as
    // text/javascript but with the key /index.html, so it carries a policy, while /app.js has
    // none.
    EXPECT_EQ(r->csp.has_value(), std::string(c.key).ends_with(".html")) << c.request;
    if (std::string(c.key) == "/index.html") {
      EXPECT_EQ(r->bytes, index);
    }
  }
}

TEST(EmbeddedAssets, PolicyCarriesOneHashPerScriptFile) {
  const auto& assets = norvi_test::fixture_front_end();
  auto r = resolve_asset(assets, kPolicy, "/");
  ASSERT_TRUE(r && r->csp);
  // Every script file of the table, hashed over its uncompressed bytes.
  std::string hashes;
  // The hashes are joined in table order, and the comparison below is of whole strings, so that
  // order matters.
  for (const auto& e : assets.entries()) {
    if (!e.path.ends_with(".js")) continue;
    auto raw = brotli::decode(e.compressed);
    auto d = crypto::sha256(*raw);
    hashes += " 'sha256-" + crypto::base64_encode({reinterpret_cast<const char*>(d.data()), 32}) + "'";
  }
  EXPECT_EQ(*r->csp, "default-src 'self'; script-src 'self'" + hashes +
                         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                         "connect-src ipc: http://ipc.localhost; media-src 'self' blob:");
  EXPECT_EQ(assets.global_hashes().size(), 3u);
  // A quoted source as built above, without its leading space, has 53 characters: 7 for the
  // prefix, 44 for 32 bytes in base64, and 2 quotes.
  for (const auto& h : assets.global_hashes()) EXPECT_EQ(h.size(), 53u);
  // A page reached by falling back gets the same header as index.html itself.
  EXPECT_EQ(resolve_asset(assets, kPolicy, "/nowhere")->csp, r->csp);
}

TEST(EmbeddedAssets, CorruptStreamCountsAsAbsent) {
  // A table whose page stream is cut short and whose index is intact.
  std::string index_packed;
  for (const auto& e : norvi_test::fixture_front_end().entries()) {
    if (e.path == "/index.html") index_packed = std::string(e.compressed);
  }
  // Static like the entries made from them, so the bytes last as long as the table does.
  static std::string truncated = index_packed.substr(0, index_packed.size() / 2);
  static std::string index_copy = index_packed;
  static const AssetEntry entries[] = {{"/index.html", index_copy}, {"/page.html", truncated}};
  EmbeddedAssets assets(entries, {}, {});
  EXPECT_FALSE(assets.get("/page.html").has_value());
  // /page would lead to /page.html, but that stream does not decode, so the lookup moves on to the
  // index.
  auto r = resolve_asset(assets, kPolicy, "/page");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->key, "/index.html");
  // Without index.html nothing resolves.
  static const AssetEntry none[] = {{"/page.html", truncated}};
  EXPECT_FALSE(resolve_asset(EmbeddedAssets(none, {}, {}), kPolicy, "/").has_value());
}

TEST(EmbeddedAssets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("/half%2Dlife.js"), "/half-life.js");
  EXPECT_EQ(percent_decode_lossy("%FFa"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  // An escape without two hex digits stays as it was written.
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
}

TEST(PagePermissions, AllowListByKeyWindowAndOrigin) {
  PagePermissions p({{"plugin:window|title", {"main"}, true}}, {"plugin:window|set_title"});
  EXPECT_TRUE(p.allowed("plugin:window|title", "main", true));
  EXPECT_FALSE(p.allowed("plugin:window|title", "main", false));
  EXPECT_FALSE(p.allowed("plugin:window|title", "Main", true));
  // A key found in the second list alone is known, yet not allowed.
  EXPECT_FALSE(p.allowed("plugin:window|set_title", "main", true));
  EXPECT_TRUE(p.known("plugin:window|set_title"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
}

}  // namespace
}  // namespace norvi
