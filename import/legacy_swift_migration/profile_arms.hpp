#pragma once

// The item migrations of a platform where the older application's profile
// has a location: `profileData`, `workspaces`, `routines` and
// `preferences` run their converters, `chats`, `archivedChats` and
// `threadGrid` read the context's chat sources, the later items read their
// documents at the location, every other item finds nothing. The top-up's routine repair and chat setup adoption run the same converters.

#include <memory>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"

namespace vz::import::legacy_swift_migration::profile {

class ProfileArms final : public MigrationArms {
 public:
  explicit ProfileArms(std::shared_ptr<const ProfileContext> context) : context_(std::move(context)) {}

  boost::asio::awaitable<ItemOutcome> migrate(std::shared_ptr<LegacySwiftMigration> service, SkipTopUp& skip_top_up,
                                              Journal& journal, MigrationItem item) override;
  boost::asio::awaitable<ItemOutcome> repair_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                      SkipTopUp& skip_top_up, Journal& journal) override;
  boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(std::shared_ptr<LegacySwiftMigration> service,
                                                                 std::vector<PreferenceEntry> entries,
                                                                 Tally& tally) override;

 private:
  // Plugin credentials, agent sessions, launch presets, prompts, voice
  // settings, tickets and the voice library; every other item finds nothing.
  boost::asio::awaitable<ItemOutcome> migrate_later_item(std::shared_ptr<LegacySwiftMigration> service,
                                                         Journal& journal, MigrationItem item);

  std::shared_ptr<const ProfileContext> context_;
};

}  // namespace vz::import::legacy_swift_migration::profile
