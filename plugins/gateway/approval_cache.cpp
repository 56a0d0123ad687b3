/*
 * Keeps approved digests under one generation number; raising it shuts out callers that still hold
 * the old one.
 */
#include "plugins/gateway/approval_cache.hpp"

namespace vz::plugins::gateway {

bool ApprovalCache::contains(const core::Sha256Digest& digest, std::uint64_t generation) const {
  return generation == generation_ && entries_.contains(digest);
}

void ApprovalCache::insert(const core::Sha256Digest& digest, std::uint64_t generation) {
  if (generation == kLastGeneration || generation != generation_ || entries_.size() >= kCapacity) return;
  entries_.insert(digest);
}

void ApprovalCache::revoke() {
  // Staying at the last value avoids wrapping to 0, which would make an early generation current
  // again.
  if (generation_ != kLastGeneration) ++generation_;
  entries_.clear();
}

}  // namespace vz::plugins::gateway
