#pragma once

// Two small records of approved plugin calls.
//
// `ApprovalCache` remembers the calls the user allowed for the session, by
// the digest of their approval key, until the plugin sessions are revoked.
// `ApprovedCall` records one call the user approved, so that the call
// performed is exactly the one the user saw. Plain values: whoever holds a
// cache guards it with a lock of its own.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/catalog/approved_call.hpp"
#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins::gateway {

class ApprovalCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

  // An empty cache at `generation` (0 for a new one).
  explicit ApprovalCache(std::uint64_t generation = 0) : generation_(generation) {}

  // True only for a digest in the set, asked with the current generation.
  bool contains(const core::Sha256Digest& digest, std::uint64_t generation) const;
  // Adds the digest when the generation is the current one (and not the
  // last), the set is below its capacity and the digest is new; otherwise
  // changes nothing. There is no eviction.
  void insert(const core::Sha256Digest& digest, std::uint64_t generation);
  // Raises the generation by one (staying at the last once there) and
  // empties the set in the same step: a caller holding the old generation
  // can neither find nor add anything afterwards.
  void revoke();

  std::uint64_t generation() const { return generation_; }
  std::size_t count() const { return entries_.size(); }

 private:
  std::uint64_t generation_ = 0;
  std::set<core::Sha256Digest> entries_;
};

// The approved-call record lives with the plugin vocabulary, below the
// adapters that check it.
using plugins::ApprovedCall;
using plugins::json_digest;

}  // namespace vz::plugins::gateway
