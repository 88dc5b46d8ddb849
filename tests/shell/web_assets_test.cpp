#include "shell/web_assets.hpp"

#include <gtest/gtest.h>

namespace velmar::shell {
namespace {

TEST(WebAssets, AddressesMapToExactKeys) {
  // Query and fragment are cut off and a bare slash means /index.html, while dot segments, doubled
  // slashes and percent escapes are refused, not normalised. The host must match to its end, so
  // localhostevil fails.
  struct Case {
    std::string uri;
    std::optional<std::string> key;
  } cases[] = {
      {"app://localhost/index.html", "/index.html"},    {"app://localhost/index.html?x=1", "/index.html"},
      {"app://localhost/index.html#/a", "/index.html"}, {"app://localhost/", "/index.html"},
      {"app://localhost/assets/a.js", "/assets/a.js"},  {"app://localhost/../etc/passwd", std::nullopt},
      {"app://localhost//index.html", std::nullopt},    {"app://localhost/%2e%2e/x", std::nullopt},
      {"app://localhostevil/index.html", std::nullopt}, {"app://other/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_from_uri(c.uri), c.key) << c.uri;
}

TEST(WebAssets, TheEmbeddedPageIsServedByExactKeyWithItsType) {
  const auto assets = WebAssets::embedded();
  auto index = assets.lookup("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<div id=\"root\">"), std::string::npos);
  // Neither case nor a missing leading slash is forgiven in a lookup.
  EXPECT_FALSE(assets.lookup("/INDEX.HTML"));
  EXPECT_FALSE(assets.lookup("index.html"));
  // The icon workbench is the second document; it loads its own script and nothing inline.
  auto workbench = assets.lookup("/remote-icon-workbench.html");
  ASSERT_TRUE(workbench);
  EXPECT_EQ(workbench->data.find("<script>"), std::string::npos);
  bool script = false;
  for (const auto& key : assets.keys()) {
    auto asset = assets.lookup(key);
    ASSERT_TRUE(asset) << key;
    EXPECT_FALSE(asset->data.empty()) << key;
    EXPECT_NE(asset->content_type, "application/octet-stream") << key;
    if (key.ends_with(".js")) {
      script = true;
      EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8");
      // A script that neither document names would be embedded without being loaded by them.
      EXPECT_TRUE(index->data.find(key) != std::string::npos || workbench->data.find(key) != std::string::npos)
          << "a document loads " << key;
    }
  }
  // Without this, the loop would also pass if no script were embedded at all.
  EXPECT_TRUE(script);
  EXPECT_TRUE(WebAssets::app_icon_png().starts_with("\x89PNG"));
}

}  // namespace
}  // namespace velmar::shell
