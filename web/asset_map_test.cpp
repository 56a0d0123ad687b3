/*
 * Compares the embedded front end with the folder it was built from, read from disk at
 * VZ_FRONTEND_DIST. Contents, script hashes and the window icon are each checked against values
 * worked out here, independently of the embedded index. The last test needs no built files and
 * covers a map without a descriptor.
 */
#include "web/asset_map.hpp"

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
namespace {

namespace fs = std::filesystem;

// Every file of the built front end, by asset key.
std::map<std::string, fs::path> built_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(VZ_FRONTEND_DIST)) {
    // Keys are formed as the asset compiler forms them: a slash, then the relative path with
    // forward slashes.
    if (entry.is_regular_file()) files["/" + fs::relative(entry.path(), VZ_FRONTEND_DIST).generic_string()] = entry;
  }
  return files;
}

TEST(EmbeddedFrontend, HoldsEveryFileOfTheBuiltFrontEndByteForByte) {
  const AssetMap assets(embedded_frontend());
  const auto files = built_files();
  // Equal counts, together with finding each file below, rule out extra entries in the map.
  EXPECT_EQ(assets.size(), files.size());
  for (const auto& [key, path] : files) {
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, vz::testing::read_file(path)) << key;
  }
  // Looks at the folder, not the map: an incomplete front-end build would otherwise pass, since
  // the map would match it.
  for (const std::string key : {"/index.html", "/boot.css", "/theme-preseed.js", "/assets/velmora-mark.png",
                                "/assets/velmora-symbol.png", "/bundle-report.json", "/.vite/manifest.json"}) {
    EXPECT_TRUE(files.contains(key)) << key;
  }
}

TEST(EmbeddedFrontend, MissesKeysThatOnlyLookAlike) {
  const AssetMap assets(embedded_frontend());
  // The map matches exact bytes. Adding ".html" or falling back to the index page is the asset
  // server's work, so these forms must miss here.
  for (std::string_view key : {"index.html", "/index.html/", "/INDEX.html", "/index", "/boot.css ", "", "/"}) {
    EXPECT_FALSE(assets.contains(key)) << key;
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(EmbeddedFrontend, CarriesOneScriptHashPerScriptAndNoneOfItsOwnForTheIndexPage) {
  const AssetMap assets(embedded_frontend());
  std::set<std::string> expected;
  for (const auto& [key, path] : built_files()) {
    // Same extensions as the compiler uses when it collects the global script hashes.
    if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
    const auto digest = core::sha256(vz::testing::read_file(path));
    expected.insert("'sha256-" + core::base64_encode(core::ByteView(digest.data(), digest.size())) + "'");
  }
  ASSERT_GE(expected.size(), 2u) << "the preseed script and the application's entry at least";
  std::set<std::string> carried;
  for (const auto& hash : assets.csp_hashes("/index.html")) {
    EXPECT_EQ(hash.kind, CspHashKind::Script);
    // A 32-byte digest makes 44 base64 characters; "sha256-" adds 7 and the quotes 2, which gives
    // 53.
    EXPECT_EQ(hash.source.size(), 53u);
    carried.insert(std::string(hash.source));
  }
  // An inline script in the index page would appear here as an extra hash, and an inline style
  // would already fail the kind check above.
  EXPECT_EQ(carried, expected);
  // This counts a list against a set, so it also requires that no two scripts have the same bytes.
  EXPECT_EQ(assets.csp_hashes("/boot.css").size(), expected.size());  // the global list only
}

TEST(EmbeddedFrontend, WindowIconIs32By32Rgba) {
  const auto icon = embedded_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0) << "the rounded corner is transparent";
  // Row 16, column 16 is pixel 528, so its four bytes start at 2112 and its alpha is byte 2115.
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
