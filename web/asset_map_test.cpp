#include "web/asset_map.hpp"

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "libs/core/encoding.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
namespace {

// Tests run from the repository root.
std::string source_file(std::string_view relative) {
  return testing::read_file(std::string("web/dist/") + std::string(relative));
}

TEST(EmbeddedFrontend, HoldsTheBootFrameAndBrandImagesByteForByte) {
  const AssetMap assets(embedded_frontend());
  const std::vector<std::string> keys = {"/index.html", "/boot.css", "/theme-preseed.js", "/assets/velmora-mark.png",
                                         "/assets/velmora-symbol.png"};
  EXPECT_EQ(assets.size(), keys.size());
  for (const std::string& key : keys) {
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    const std::string on_disk = source_file(key.substr(1));
    ASSERT_FALSE(on_disk.empty()) << key;
    EXPECT_EQ(*bytes, on_disk) << key;
  }
}

TEST(EmbeddedFrontend, MissesKeysThatOnlyLookAlike) {
  const AssetMap assets(embedded_frontend());
  for (std::string_view key : {"index.html", "/index.html/", "/INDEX.html", "/index", "/boot.css ", "", "/"}) {
    EXPECT_FALSE(assets.contains(key)) << key;
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(EmbeddedFrontend, CarriesOneScriptHashPerScriptAndNoneOfItsOwnForTheIndexPage) {
  const AssetMap assets(embedded_frontend());
  const auto digest = core::sha256(source_file("theme-preseed.js"));
  const std::string expected = "'sha256-" + core::base64_encode(core::ByteView(digest.data(), digest.size())) + "'";
  const auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
  EXPECT_EQ(hashes[0].source, expected);
  EXPECT_EQ(hashes[0].source.size(), 53u);
  EXPECT_EQ(assets.csp_hashes("/boot.css").size(), 1u);  // the global list only
}

TEST(EmbeddedFrontend, WindowIconIs32By32Rgba) {
  const auto icon = embedded_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0) << "the rounded corner is transparent";
  const std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon[centre + 3], 255) << "the centre is opaque";
}

TEST(AssetMap, AnEmptyMapFindsNothing) {
  const AssetMap empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.get("/index.html").has_value());
  EXPECT_TRUE(empty.csp_hashes("/index.html").empty());
}

}  // namespace
}  // namespace vz::web
