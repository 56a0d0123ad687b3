/*
 * Runs the PluginCredentials item with made-up grants and checks the tally, the final status and
 * the owner passed with the imports. The first test pairs five plugins with the five outcomes and
 * adds two unreadable entries; the second takes the paths that must end before an import. The
 * grants come from a function on the context, so it has to be in place before migrate is called.
 */
#include "import/legacy_swift_migration/later_items/plugin_credentials.hpp"

#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing::plugin_credential_cases {
namespace {

using Outcome = platform::LegacyPluginOutcome;
using Reason = MigrationReason;

// The plugin name is what tells these grants apart: target_->outcomes uses it to pick the answer.
credentials::SealedGrant grant(std::string plugin) {
  return platform::LegacyPluginGrant{
      .plugin = std::move(plugin), .label = std::nullopt, .credential = platform::LegacyNoCredential{}};
}

class PluginCredentials : public LaterItems {
 protected:
  // Captures copies of both lists, so the function stays valid after offer returns, and builds a
  // new list on each call.
  void offer(std::vector<std::string> plugins, std::vector<Reason> unreadable = {}) {
    context_->sealed_grants = [plugins, unreadable]() -> credentials::SealedGrants {
      std::vector<credentials::SealedGrant> grants;
      for (const std::string& plugin : plugins) grants.push_back(grant(plugin));
      for (Reason reason : unreadable) grants.emplace_back(reason);
      return grants;
    };
  }
};

TEST_F(PluginCredentials, EachOutcomeIsCountedAndARetryLeavesTheItemFailed) {
  target_->outcomes = {{"linear", Outcome::Imported},      {"github", Outcome::AlreadyConnected},
                       {"notion", Outcome::Failed},         {"gmail", Outcome::Unsupported},
                       {"vercel", Outcome::Invalid}};
  offer({"linear", "github", "notion", "gmail", "vercel"}, {Reason::RevokedInMacApp, Reason::SourceInvalid});
  const ItemOutcome outcome = migrate(MigrationItem::PluginCredentials);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 2u);
  // The skips are notion, gmail, vercel and the SourceInvalid entry. The revoked one shows up in
  // the reasons but not in this figure.
  EXPECT_EQ(outcome->skipped, 4u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::AlreadyPresent, 1},
                                       {Reason::CredentialRetry, 1},
                                       {Reason::PluginUnsupported, 1},
                                       {Reason::CredentialInvalid, 1},
                                       {Reason::RevokedInMacApp, 1},
                                       {Reason::SourceInvalid, 1}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Failed);
  // Seven entries were offered, but the two unreadable ones do not reach the target.
  ASSERT_EQ(target_->imports.size(), 5u);
  for (const auto& [owner, plugin] : target_->imports) EXPECT_EQ(owner, kOwner) << plugin;
}

TEST_F(PluginCredentials, WithoutAnOwnerOrGrantsNothingIsFound) {
  struct Case {
    std::string name;
    bool signed_in;
    std::optional<credentials::SealedGrants> grants;  // none: this platform's
    ItemOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", false, credentials::SealedGrants(std::vector<credentials::SealedGrant>{}),
       Tally::with_status(ItemStatus::NotPresent)},
      {"this platform", true, std::nullopt, Tally::with_status(ItemStatus::NotPresent)},
      {"a store that cannot be read", true, credentials::SealedGrants(std::unexpected(Reason::SourceUnreadable)),
       std::unexpected(Reason::SourceUnreadable)},
  };
  for (const Case& c : cases) {
    target_->signed_in = c.signed_in ? std::optional<std::string>(kOwner) : std::nullopt;
    // Cleared in each round, so that the case without grants of its own does not pick up the
    // function left by the case before it.
    context_->sealed_grants = nullptr;
    // mutable lets the captured list be moved out, so the function can hand over its grants once;
    // each round calls migrate once.
    if (c.grants) context_->sealed_grants = [grants = *c.grants]() mutable { return std::move(grants); };
    // Replaces the case's empty list with one real grant, so NotPresent can come only from the
    // missing owner here.
    if (!c.signed_in) offer({"linear"});
    const ItemOutcome outcome = migrate(MigrationItem::PluginCredentials);
    EXPECT_EQ(outcome.has_value(), c.outcome.has_value()) << c.name;
    // When one side has a value and the other an error, neither branch runs; the check above has
    // already reported the mismatch.
    if (outcome && c.outcome) {
      EXPECT_EQ(outcome->status(), c.outcome->status()) << c.name;
      EXPECT_EQ(outcome->migrated + outcome->skipped, 0u) << c.name;
    } else if (!outcome && !c.outcome) {
      EXPECT_EQ(outcome.error(), c.outcome.error()) << c.name;
    }
  }
  // Checked after the loop, so it covers the three cases together.
  EXPECT_TRUE(target_->imports.empty());
  EXPECT_FALSE(credentials::any_sealed_store(*context_));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::plugin_credential_cases
