/*
 * Routes a migration item to the converter that carries it and hands back that converter's outcome
 * unchanged. Items the first switch does not know go on to a second one, and what that does not
 * know either is reported as not present. The arms keep no state of their own beyond the shared,
 * read-only context; the journal belongs to the caller and is passed by reference to the
 * converters that take it. Routine migration and routine repair share one converter and differ in
 * a single flag.
 */
#include "import/legacy_swift_migration/profile_arms.hpp"

#include <utility>

#include "import/legacy_swift_migration/chat_items/chat_setup_adoption.hpp"
#include "import/legacy_swift_migration/chat_items/chats_item.hpp"
#include "import/legacy_swift_migration/later_items/agent_sessions_item.hpp"
#include "import/legacy_swift_migration/later_items/launch_presets_item.hpp"
#include "import/legacy_swift_migration/later_items/plugin_credentials.hpp"
#include "import/legacy_swift_migration/later_items/prompts_item.hpp"
#include "import/legacy_swift_migration/later_items/tickets_item.hpp"
#include "import/legacy_swift_migration/later_items/voice_items.hpp"
#include "import/legacy_swift_migration/profile_items/agent_homes.hpp"
#include "import/legacy_swift_migration/profile_items/layouts_item.hpp"
#include "import/legacy_swift_migration/profile_items/managed_accounts_import.hpp"
#include "import/legacy_swift_migration/profile_items/preference_conversion.hpp"
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"
#include "import/legacy_swift_migration/profile_items/routine_conversion.hpp"
#include "import/legacy_swift_migration/profile_items/workspace_conversion.hpp"

namespace vz::import::legacy_swift_migration::profile {
namespace {

// Narrows the profile context to what the chat items take and adds the thread limits of the
// persistence layer. Each call builds a new object, so a chat item does not share it with the next
// one.
std::shared_ptr<const chats::ChatItemContext> chat_item_context(const ProfileContext& context) {
  return std::make_shared<const chats::ChatItemContext>(
      chats::ChatItemContext{.persistence = context.persistence,
                             .pool = context.pool,
                             .home = context.home,
                             .sources = context.chat_sources,
                             .limits = persistence::kChatThreadLimits});
}

}  // namespace

// The awaitable starts when it is awaited, not when it is called, and it holds the journal by
// reference. The journal and this object must therefore outlive it. The top-up switch is part of
// the interface and is not used here.
boost::asio::awaitable<ItemOutcome> ProfileArms::migrate(std::shared_ptr<LegacySwiftMigration> service, SkipTopUp&,
                                                         Journal& journal, MigrationItem item) {
  switch (item) {
    // The braces in each case are needed: without them a jump to a later label would cross the
    // initialization of `carrying`, and the names would clash. An asio awaitable can be awaited
    // once, as an rvalue, hence the move.
    case MigrationItem::ProfileData: {
      auto carrying = migrate_profile_data(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Workspaces: {
      auto carrying = migrate_workspaces(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Routines: {
      // Repair::Off marks the ordinary first carrying over; repair_routines calls the same
      // converter with Repair::On, so a change to it affects both.
      auto carrying = migrate_routines(std::move(service), context_, journal, Repair::Off);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Preferences: {
      auto carrying = migrate_preferences(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    // One converter serves all three, and `item` tells it which of them to carry.
    case MigrationItem::Chats:
    case MigrationItem::ArchivedChats:
    case MigrationItem::ThreadGrid: {
      auto carrying = chats::migrate_chat_item(std::move(service), chat_item_context(*context_), journal, item);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Layouts: {
      auto carrying = layouts::migrate_layouts(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::AgentHomes: {
      auto carrying = homes::migrate_agent_homes(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::ManagedAccounts: {
      auto carrying = homes::migrate_managed_accounts(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    // Also reached by items that have no converter in either switch, such as `signIn` or
    // `agentMail`.
    default: {
      auto carrying = migrate_later_item(std::move(service), journal, item);
      co_return co_await std::move(carrying);
    }
  }
}

// Of these converters, agent sessions alone receives the journal; the others have to report what
// they did through their outcome.
boost::asio::awaitable<ItemOutcome> ProfileArms::migrate_later_item(std::shared_ptr<LegacySwiftMigration> service,
                                                                    Journal& journal, MigrationItem item) {
  switch (item) {
    case MigrationItem::PluginCredentials: {
      // Takes the context alone, without the service or the journal.
      auto carrying = credentials::migrate_plugin_credentials(context_);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::AgentSessions: {
      auto carrying = agent_sessions::migrate_agent_sessions(std::move(service), context_, journal);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::LaunchPresets: {
      auto carrying = presets::migrate_launch_presets(std::move(service), context_);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Prompts: {
      auto carrying = extras::migrate_prompts(std::move(service), context_);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::VoiceSettings: {
      auto carrying = consent::migrate_voice_settings(std::move(service), context_);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::Tickets: {
      auto carrying = boards::migrate_tickets(std::move(service), context_);
      co_return co_await std::move(carrying);
    }
    case MigrationItem::VoiceLibrary: {
      auto carrying = stores::migrate_voice_library(std::move(service), context_);
      co_return co_await std::move(carrying);
    }
    // `notPresent` counts as done, so an item that lands here does not hold up those that depend
    // on it. An item newly added to the enumeration also ends here, without any error, until it
    // gets a case.
    default:
      co_return Tally::with_status(ItemStatus::NotPresent);
  }
}

boost::asio::awaitable<ItemOutcome> ProfileArms::repair_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                                 SkipTopUp&, Journal& journal) {
  auto repairing = migrate_routines(std::move(service), context_, journal, Repair::On);
  co_return co_await std::move(repairing);
}

// `tally` is filled by reference and must stay alive until the awaitable finishes. The number
// returned is the converter's own.
boost::asio::awaitable<std::uint64_t> ProfileArms::adopt_chat_thread_setups(std::shared_ptr<LegacySwiftMigration>,
                                                                            std::vector<PreferenceEntry> entries,
                                                                            Tally& tally) {
  // The `profile::` is needed: inside the class, the unqualified name would find this member
  // function and not the free function.
  auto adopting = profile::adopt_chat_thread_setups(context_->persistence, std::move(entries), tally);
  co_return co_await std::move(adopting);
}

}  // namespace vz::import::legacy_swift_migration::profile
