/*
 * Gives n distinct strings exactly n slots and finds a string's slot again from its hash alone.
 * Building groups the hashed keys into buckets and searches, bucket by bucket, for a displacement
 * pair that drops the keys on unused slots; one bucket that cannot be placed ends the attempt, and
 * the next hash key is tried. Lookup repeats the arithmetic with the stored pair, so the formulas
 * in place_bucket and displaced_slot must stay identical. An unknown string also lands on some
 * slot, so the caller has to compare the key itself.
 */
#include "web/asset_index.hpp"

#include <algorithm>
#include <numeric>
#include <set>

namespace vz::web {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr std::uint64_t kHashKeysTried = 256;

std::uint64_t mix(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

// Rounds up: 5 keys share 1 bucket, 6 keys get 2, and no keys get none.
std::size_t bucket_count(std::size_t keys) { return (keys + kKeysPerBucket - 1) / kKeysPerBucket; }

// Places the keys of one bucket with the first displacement pair that puts
// each of them on a free slot of its own.
std::optional<Displacement> place_bucket(const std::vector<std::size_t>& members,
                                         const std::vector<AssetKeyHash>& hashes, std::vector<bool>& taken) {
  const auto slots = static_cast<std::uint32_t>(taken.size());
  std::vector<std::uint32_t> chosen(members.size());
  // d2 shifts the whole bucket, while d1 changes the distance between its keys through f1. A
  // bucket without members fits at once with {0, 0}.
  for (std::uint32_t d1 = 0; d1 < slots; ++d1) {
    for (std::uint32_t d2 = 0; d2 < slots; ++d2) {
      bool fits = true;
      for (std::size_t i = 0; i < members.size() && fits; ++i) {
        const AssetKeyHash& h = hashes[members[i]];
        // With 5 slots, f1 = 3, f2 = 4 and the pair {1, 0}, the sum is 7 and the key goes to slot
        // 2.
        chosen[i] = (d2 + h.f1 * d1 + h.f2) % slots;
        // `taken` knows only the buckets placed earlier, as it is updated once a whole bucket
        // fits; the search through the first i choices catches two keys of this bucket meeting on
        // one slot.
        fits = !taken[chosen[i]] && std::find(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(i),
                                              chosen[i]) == chosen.begin() + static_cast<std::ptrdiff_t>(i);
      }
      if (fits) {
        for (std::uint32_t slot : chosen) taken[slot] = true;
        return Displacement{d1, d2};
      }
    }
  }
  return std::nullopt;
}

std::optional<PerfectHashIndex> try_hash_key(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t buckets = bucket_count(keys.size());
  std::vector<AssetKeyHash> hashes;
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    hashes.push_back(hash_asset_key(keys[i], hash_key));
    members[hashes.back().bucket % buckets].push_back(i);
  }
  // The fullest buckets are placed first, while most slots are still free.
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  PerfectHashIndex index{.hash_key = hash_key, .displacements = std::vector<Displacement>(buckets), .slot_keys = {}};
  std::vector<bool> taken(keys.size(), false);
  for (std::size_t bucket : order) {
    auto placed = place_bucket(members[bucket], hashes, taken);
    if (!placed) return std::nullopt;
    index.displacements[bucket] = *placed;
  }
  index.slot_keys.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Slots are recomputed through the lookup function, so the table records where a reader will
    // look. There are as many slots as keys and none is shared, so each entry is written once.
    index.slot_keys[displaced_slot(hashes[i], index.displacements, keys.size())] = i;
  }
  return index;
}

}  // namespace

AssetKeyHash hash_asset_key(std::string_view key, std::uint64_t hash_key) {
  // The hash key enters both the start state and the final mixing, so another one regroups the
  // same keys.
  std::uint64_t h = 0xCBF29CE484222325ull ^ mix(hash_key);
  for (unsigned char byte : key) {
    h = (h ^ byte) * 0x100000001B3ull;
  }
  const std::uint64_t a = mix(h ^ hash_key);
  const std::uint64_t b = mix(a ^ 0xD6E8FEB86659FD93ull);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

std::size_t displaced_slot(const AssetKeyHash& hash, std::span<const Displacement> displacements,
                           std::size_t slot_count) {
  // Guards both modulo operations below against a zero divisor.
  if (slot_count == 0 || displacements.empty()) return 0;
  const Displacement& d = displacements[hash.bucket % displacements.size()];
  // 32-bit wrapping arithmetic, exactly as the index was built.
  const std::uint32_t mixed = d.d2 + hash.f1 * d.d1 + hash.f2;
  return mixed % static_cast<std::uint32_t>(slot_count);
}

std::optional<PerfectHashIndex> build_perfect_hash_index(std::span<const std::string_view> keys) {
  // Equal keys hash alike under any hash key, so no displacement could part them and all the tries
  // would be wasted.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  if (keys.empty()) return PerfectHashIndex{};
  for (std::uint64_t hash_key = 0; hash_key < kHashKeysTried; ++hash_key) {
    // The index stores the mixed value, not the counter, so lookups must pass index.hash_key on as
    // it is.
    if (auto index = try_hash_key(keys, mix(hash_key))) return index;
  }
  return std::nullopt;
}

}  // namespace vz::web
