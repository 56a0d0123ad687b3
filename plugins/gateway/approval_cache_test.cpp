/*
 * Exercises the approval cache at its edges, which are a full set, a revocation and the last
 * generation number, and then the matching of an approved call against a later one. The cache
 * tests pass the generation explicitly, as a caller does who read it earlier, so a stale number
 * can be tried after a revocation.
 */
#include "plugins/gateway/approval_cache.hpp"

#include <gtest/gtest.h>

namespace vz::plugins::gateway {
namespace {

using core::Json;

core::Sha256Digest digest_of(int i) { return core::sha256("approval key " + std::to_string(i)); }

TEST(ApprovalCache, HoldsAtMostItsCapacityAndNothingTwice) {
  ApprovalCache cache;
  for (int i = 0; i < 1024; ++i) cache.insert(digest_of(i), 0);
  EXPECT_EQ(cache.count(), 1024u);
  // The 1,025th digest is dropped and no older one makes room for it, as the first and last
  // entries below confirm.
  cache.insert(digest_of(1024), 0);
  EXPECT_EQ(cache.count(), 1024u);
  EXPECT_FALSE(cache.contains(digest_of(1024), 0));
  EXPECT_TRUE(cache.contains(digest_of(0), 0));
  EXPECT_TRUE(cache.contains(digest_of(1023), 0));
  cache.insert(digest_of(5), 0);
  EXPECT_EQ(cache.count(), 1024u);
}

TEST(ApprovalCache, AnOldGenerationFindsAndAddsNothingAfterARevocation) {
  ApprovalCache cache;
  cache.insert(digest_of(1), 0);
  // A repeat with plenty of room, so the count of 1 is the set's doing and not the capacity
  // check's.
  cache.insert(digest_of(1), 0);
  EXPECT_EQ(cache.count(), 1u);
  cache.revoke();
  EXPECT_EQ(cache.generation(), 1u);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(cache.contains(digest_of(1), 0));
  cache.insert(digest_of(2), 0);
  EXPECT_EQ(cache.count(), 0u);
  // Asked with the current generation, this shows that the stale insert was dropped, not stored
  // under the new number.
  EXPECT_FALSE(cache.contains(digest_of(2), 1));
  cache.insert(digest_of(2), 1);
  EXPECT_TRUE(cache.contains(digest_of(2), 1));
  EXPECT_FALSE(cache.contains(digest_of(2), 2));  // a newer generation than the cache's
}

TEST(ApprovalCache, TheLastGenerationStaysAndTakesNothing) {
  // Starts one below the last generation, where inserting still works, so a single revocation
  // reaches the end.
  ApprovalCache cache(ApprovalCache::kLastGeneration - 1);
  cache.insert(digest_of(1), ApprovalCache::kLastGeneration - 1);
  EXPECT_EQ(cache.count(), 1u);
  cache.revoke();
  EXPECT_EQ(cache.generation(), ApprovalCache::kLastGeneration);
  // The generation matches the cache's own, yet nothing is added: a further revocation could not
  // raise the number, so an entry's holder would never become stale.
  cache.insert(digest_of(1), ApprovalCache::kLastGeneration);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(cache.contains(digest_of(1), ApprovalCache::kLastGeneration));
  cache.revoke();
  EXPECT_EQ(cache.generation(), ApprovalCache::kLastGeneration);
}

TEST(ApprovedCall, MatchesTheSameCallWhateverTheMemberOrderOrWhiteSpace) {
  // The approved arguments differ from the first matching call in spacing and in member order at
  // both levels.
  const ApprovedCall approved = ApprovedCall::of(PluginId::GoogleAds, "googleads_update_budget",
                                                 Json::parse(R"({"budget": {"amount": 5, "currency": "EUR"}, "id": "1"})"),
                                                 true);
  EXPECT_TRUE(approved.matches(PluginId::GoogleAds, "googleads_update_budget",
                               Json::parse(R"({"id":"1","budget":{"currency":"EUR","amount":5}})")));
  EXPECT_FALSE(approved.matches(PluginId::GoogleAds, "googleads_update_budget",
                                Json::parse(R"({"id":"1","budget":{"currency":"EUR","amount":6}})")));
  // 5 and 5.0 are equal as numbers but are written differently, so their digests differ and the
  // call does not match.
  EXPECT_FALSE(approved.matches(PluginId::GoogleAds, "googleads_update_budget",
                                Json::parse(R"({"id":"1","budget":{"currency":"EUR","amount":5.0}})")));
  EXPECT_FALSE(approved.matches(PluginId::GoogleAds, "googleads_set_status",
                                Json::parse(R"({"id":"1","budget":{"currency":"EUR","amount":5}})")));
  // Same tool name and arguments under another plugin: the plugin is part of what was approved.
  EXPECT_FALSE(approved.matches(PluginId::MetaAds, "googleads_update_budget",
                                Json::parse(R"({"id":"1","budget":{"currency":"EUR","amount":5}})")));
  EXPECT_TRUE(approved.verified_spend);
  // The digest is taken over the compact text with members sorted at each level, here "budget"
  // before "id" and "amount" before "currency".
  EXPECT_EQ(approved.arguments_digest,
            core::sha256(std::string_view(R"({"budget":{"amount":5,"currency":"EUR"},"id":"1"})")));
}

}  // namespace
}  // namespace vz::plugins::gateway
