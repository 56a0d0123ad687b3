/*
 * Checks the index from the reader's side: keys are generated, an index is built over them, and
 * each key is looked up with the same two functions a running program uses. Further tests cover
 * the refusal of duplicates and the hash's sensitivity to its inputs.
 */
#include "web/asset_index.hpp"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace vz::web {
namespace {

// Starts from four fixed names and adds script and image names in turn; the final resize matters
// for counts below four, so a count of 1 leaves just "/index.html".
std::vector<std::string> front_end_like_keys(std::size_t count) {
  std::vector<std::string> keys = {"/index.html", "/boot.css", "/theme-preseed.js", "/.vite/manifest.json"};
  for (std::size_t i = 0; keys.size() < count; ++i) {
    keys.push_back("/assets/chunk-" + std::to_string(i) + "-a1b2c3d4.js");
    if (keys.size() < count) keys.push_back("/assets/logos/agent-" + std::to_string(i) + "-onDark.png");
  }
  keys.resize(count);
  return keys;
}

TEST(AssetIndex, EveryKeyGetsASlotOfItsOwn) {
  // The sizes sit on the edges of the bucket count: none, one, a last size with a single bucket
  // (5), the first with two (6), and a larger set with 97.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{484}}) {
    const std::vector<std::string> owned = front_end_like_keys(count);
    const std::vector<std::string_view> keys(owned.begin(), owned.end());
    const auto index = build_perfect_hash_index(keys);
    ASSERT_TRUE(index.has_value()) << count << " keys";
    ASSERT_EQ(index->slot_keys.size(), count);
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t slot = displaced_slot(hash_asset_key(keys[i], index->hash_key), index->displacements, count);
      ASSERT_LT(slot, count);
      // Slot and position must be inverses, or a reader would compare against the wrong entry.
      EXPECT_EQ(index->slot_keys[slot], i) << keys[i];
      slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), count);
  }
}

TEST(AssetIndex, RefusesRepeatedKeys) {
  const std::vector<std::string_view> keys = {"/a.js", "/b.js", "/a.js"};
  EXPECT_FALSE(build_perfect_hash_index(keys).has_value());
}

TEST(AssetIndex, HashDependsOnEveryByteAndTheHashKey) {
  const AssetKeyHash base = hash_asset_key("/index.html", 7);
  const AssetKeyHash other_key = hash_asset_key("/index.htm", 7);
  const AssetKeyHash other_seed = hash_asset_key("/index.html", 8);
  // Comparing the whole triple means that one differing part is enough.
  EXPECT_NE(std::tie(base.bucket, base.f1, base.f2), std::tie(other_key.bucket, other_key.f1, other_key.f2));
  EXPECT_NE(std::tie(base.bucket, base.f1, base.f2), std::tie(other_seed.bucket, other_seed.f1, other_seed.f2));
}

}  // namespace
}  // namespace vz::web
