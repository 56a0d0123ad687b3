#pragma once

// The items `chats` and `archivedChats`: the older Mac application's chat
// threads carried into the chat thread store, and its archived chats onto
// the archive shelf (those archived 30 days or more before the item runs
// are left behind). Both walk their sources one thread at a time, convert
// each with `convert_thread` and store it before converting the next;
// every write is insert-if-absent, so a rerun adds nothing. Carried ids
// go into the journal's `carriedChats` (at most 40,000), which is
// checkpointed at most once a second while they are recorded.
//
// `chats` reads, in order: the chat archive a platform step stages into a
// private temporary folder (removed when the item ends), or else the chat
// document; then the threads of the older layout's chat panes. Where the
// older application's data has no location (Linux) nothing is staged and
// there is no document and no layout: the item ends `notPresent`, and
// `archivedChats` and `threadGrid` are `notPresent` at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/chat_items/chat_conversion.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_items/pane_records.hpp"
#include "libs/core/clock.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::import::legacy_swift_migration::chats {

inline constexpr std::size_t kMaxCarriedChats = 40'000;
inline constexpr std::int64_t kArchiveAgeLimitMs = 2'592'000'000;
inline constexpr std::string_view kStagedArchiveName = "chats.sqlite3";

// One chat pane of the older application's saved layouts, as the layouts
// item lists them.
using ThreadPaneSource = layouts::SessionThreadPane;

// The older application's chat grid: the grid object ("focusedThreadID")
// and its thread ids in grid order.
struct ThreadGridSource {
  core::Json grid;
  std::vector<core::Uuid> candidates;
};

// Where a platform finds the older application's chats. Every call blocks.
class LegacyChatSources {
 public:
  virtual ~LegacyChatSources() = default;
  // Copies the chat archive to `target`; false when none was staged.
  virtual std::expected<bool, MigrationReason> stage_archive(const std::filesystem::path& target) const = 0;
  // The chat document's bytes (a JSON array of threads), none without one.
  virtual std::optional<std::string> chat_document() const = 0;
  // The chat panes of the layout document, none without one.
  virtual std::optional<std::expected<std::vector<ThreadPaneSource>, MigrationReason>> thread_panes() const = 0;
  // The archived chats ({"archivedAt", "thread"}), none without them.
  virtual std::optional<std::vector<core::Json>> archived_chats() const = 0;
  virtual std::optional<ThreadGridSource> thread_grid() const = 0;
};

// This platform's: the older application kept no chats here.
class NativeChatSources final : public LegacyChatSources {
 public:
  std::expected<bool, MigrationReason> stage_archive(const std::filesystem::path& target) const override;
  std::optional<std::string> chat_document() const override;
  std::optional<std::expected<std::vector<ThreadPaneSource>, MigrationReason>> thread_panes() const override;
  std::optional<std::vector<core::Json>> archived_chats() const override;
  std::optional<ThreadGridSource> thread_grid() const override;
};

struct ChatItemContext {
  persistence::PersistenceService persistence;
  core::BlockingPool* pool = nullptr;
  std::optional<std::filesystem::path> home;
  // Null: NativeChatSources.
  std::shared_ptr<const LegacyChatSources> sources;
  // The chat store's byte limits: the store's own, smaller in tests.
  persistence::ChatThreadLimits limits = persistence::kChatThreadLimits;
};

// The context's sources; NativeChatSources when it names none.
const LegacyChatSources& chat_sources(const ChatItemContext& context);

// The Agents here and copies of the journal's maps, shared read-only with
// the blocking workers; `targetUnavailable` when the Agents cannot be listed.
boost::asio::awaitable<std::expected<std::shared_ptr<const ChatConversionContext>, MigrationReason>> conversion_context(
    std::shared_ptr<const ChatItemContext> context, Journal& journal);

// Records carried ids in the journal and checkpoints it at most once a
// second (on the service's monotonic clock) while new ids arrive.
class CheckpointPacer {
 public:
  CheckpointPacer(std::shared_ptr<LegacySwiftMigration> service, Journal& journal);
  bool carried(const core::Uuid& id) const { return journal_.carried_chats.contains(id); }
  void record(const core::Uuid& id);

 private:
  std::shared_ptr<LegacySwiftMigration> service_;
  Journal& journal_;
  core::SteadyTime last_;
  bool dirty_ = false;
};

// Settles one converted thread of `chats` (see the top of the file).
// `target_full` is set once the store refused a thread as too large; every
// later thread of the run is then skipped with `targetFull`.
boost::asio::awaitable<void> store_converted(ConversionOutcome outcome, Tally thread_tally, Tally& item_tally,
                                             CheckpointPacer& pacer, bool& target_full,
                                             std::shared_ptr<const ChatItemContext> context);

boost::asio::awaitable<ItemOutcome> migrate_chats(std::shared_ptr<LegacySwiftMigration> service,
                                                  std::shared_ptr<const ChatItemContext> context, Journal& journal);

boost::asio::awaitable<ItemOutcome> migrate_archived_chats(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const ChatItemContext> context,
                                                           Journal& journal, std::vector<core::Json> rows);

// The arm of `chats`, `archivedChats` or `threadGrid`, reading its sources.
boost::asio::awaitable<ItemOutcome> migrate_chat_item(std::shared_ptr<LegacySwiftMigration> service,
                                                      std::shared_ptr<const ChatItemContext> context, Journal& journal,
                                                      MigrationItem item);

}  // namespace vz::import::legacy_swift_migration::chats
