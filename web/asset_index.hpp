#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The perfect-hash index of the embedded front end: fixed when the program is
// built, so that finding an asset at run time is one hash, one displaced slot
// and one key comparison, with nothing built at start-up.
//
// Keys are spread over buckets by one part of their hash; each bucket carries
// a displacement pair that moves its keys to free slots. The same functions
// run in the build tool that writes the index and in the program that reads
// it, so they must never change without rebuilding every embedded map (the
// build does that on its own).
namespace vz::web {

struct AssetKeyHash {
  std::uint32_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

AssetKeyHash hash_asset_key(std::string_view key, std::uint64_t hash_key);

// The slot of a key among `slot_count` slots (0 when there are none).
std::size_t displaced_slot(const AssetKeyHash& hash, std::span<const Displacement> displacements,
                           std::size_t slot_count);

struct PerfectHashIndex {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  // slot_keys[slot] is the position of the key stored in that slot, in the
  // order the keys were given.
  std::vector<std::size_t> slot_keys;
};

// Builds an index over distinct keys. nullopt when the keys are not distinct
// or no hash key among the ones tried separates them (never seen in practice).
std::optional<PerfectHashIndex> build_perfect_hash_index(std::span<const std::string_view> keys);

}  // namespace vz::web
