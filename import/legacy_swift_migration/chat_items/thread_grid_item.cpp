/*
 * Walks the candidate chat ids against the store, collects those that can be placed, and hands the
 * finished document to adoption as one last write. All loading comes before that write, so a store
 * failure part-way leaves no grid behind. The old grid object supplies only the focus; the chats
 * come from the candidate list, and the focus must be one of those carried.
 */
#include "import/legacy_swift_migration/chat_items/thread_grid_item.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "domain/chat/chat_grid.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/import/document_adoption.hpp"

namespace vz::import::legacy_swift_migration::extras {
namespace {

using Reason = MigrationReason;

// The old grid's focus, whatever else the grid held.
struct OldGridFocus {
  std::optional<std::string> focused_thread_id;
};
constexpr auto kOldGridFocus =
    core::codec::record<OldGridFocus>("OldGridFocus", {.unknown = core::UnknownMembers::Ignore},
                                      core::codec::field("focusedThreadID", &OldGridFocus::focused_thread_id));

// The carried list must not be empty: its first id is the fallback when the focus is absent, is no
// UUID or names a chat that was not carried.
core::Uuid focused_thread(const core::Json& grid, const std::vector<core::Uuid>& carried) {
  if (const auto focus = kOldGridFocus.read(grid); focus && focus->focused_thread_id) {
    const auto id = core::Uuid::parse(*focus->focused_thread_id);
    if (id && std::ranges::find(carried, *id) != carried.end()) return *id;
  }
  return carried.front();
}

}  // namespace

boost::asio::awaitable<ItemOutcome> migrate_thread_grid(persistence::PersistenceService persistence, core::Json grid,
                                                        std::vector<core::Uuid> candidates) {
  Tally tally;
  std::vector<core::Uuid> carried;
  for (const core::Uuid& candidate : candidates) {
    if (carried.size() == domain::kThreadGridMaxThreads) break;
    // Only carried ids count as repeats, so 1, 2, 1 places 1 and 2 without a note, while a missing
    // chat listed twice is noted twice.
    if (std::ranges::find(carried, candidate) != carried.end()) continue;
    if (candidate.is_nil()) {
      tally.note(Reason::ThreadNotCarried);
      continue;
    }
    auto loading = persistence::load_chat_thread(persistence, candidate);
    const auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(Reason::TargetUnavailable);
    if (!*loaded || !(*loaded)->is_general()) {
      tally.note(Reason::ThreadNotCarried);
      continue;
    }
    carried.push_back(candidate);
  }
  if (carried.empty()) {
    tally.skip(Reason::ThreadNotCarried);
    co_return tally;
  }
  domain::ThreadGridDocument document;
  // The focus has to be picked before the list is moved into the document below.
  document.focused_thread_id = focused_thread(grid, carried);
  document.thread_ids = std::move(carried);
  if (!document.validate()) co_return std::unexpected(Reason::SourceInvalid);
  auto adopting = persistence::adopt_thread_grid(persistence, std::move(document));
  const auto adopted = co_await std::move(adopting);
  if (!adopted) co_return std::unexpected(Reason::TargetUnavailable);
  if (*adopted) {
    tally.add_migrated();
  } else {
    tally.status_override = ItemStatus::Skipped;
    tally.note(Reason::RustDataExists);
  }
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::extras
