/*
 * Moves the thread grid between its document form and the JSON text kept in the settings table.
 * Loading and saving both pass through the grid's own validation, while row versions, notices and
 * setting aside are left to the shared settings-document functions, steered by one rules constant.
 * The blocking overloads hold the database lock across the settings call, and the coroutine
 * overloads hand those same functions to the persistence service and await the result.
 */
#include "persistence/chat/chat_thread_grid.hpp"

#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::persistence {

using domain::ThreadGridDocument;

namespace {

constexpr std::uint16_t kThreadGridRowVersion = 1;

constexpr SettingsDocumentRules kThreadGridRules{
    .current_version = kThreadGridRowVersion,
    .future_notice = {"future_thread_grid",
                      "Your thread layout was saved by a newer Velmora build and is read-only here."},
    .recovered_notice = {"thread_grid_recovered",
                         "A damaged thread layout was set aside. Your threads were not changed."},
    .quarantine_reason = "invalid_thread_grid",
};

AppError invalid_thread_grid() { return AppError::invalid_request("The thread layout is invalid."); }

}  // namespace

// The size is checked before parsing, so an overlong text costs no parse. Every refusal gives the
// same empty result, and the caller can't tell which check failed.
std::optional<ThreadGridDocument> read_stored_thread_grid(std::string_view text) {
  if (text.size() > kMaxStoredThreadGridBytes) return std::nullopt;
  auto json = core::parse_json(text);
  // The stored form is the object; the reader's positional form is not.
  if (!json || !json->is_object()) return std::nullopt;
  auto grid = domain::read_thread_grid_document(*json);
  if (!grid || !grid->validate()) return std::nullopt;
  return std::move(*grid);
}

DbResult<ThreadGridLoad> load_thread_grid(const Database& database) {
  ConnectionGuard writer = VZ_TRY(database.lock());
  // Rows of version 0 and 1 read alike; the row version says nothing about
  // the text's own schema version, which the grid's checks read.
  auto decode = [](std::uint16_t, std::string_view text) -> std::optional<std::optional<ThreadGridDocument>> {
    auto grid = read_stored_thread_grid(text);
    // The outer optional says whether the text could be decoded, the inner one whether there is a
    // grid. A bare nullopt here therefore means damaged, not "no grid stored".
    if (!grid) return std::nullopt;
    return std::optional<ThreadGridDocument>(std::move(*grid));
  };
  return load_settings_document(*writer, kThreadGridKey, kThreadGridRules, std::optional<ThreadGridDocument>{}, decode);
}

DbResult<void> save_thread_grid(const Database& database, const ThreadGridDocument& grid) {
  if (!grid.validate()) return std::unexpected(invalid_thread_grid());
  // The text is built before the lock is taken, so the writer is not held during serialization.
  const std::string text = core::write_json(domain::to_json(grid));
  ConnectionGuard writer = VZ_TRY(database.lock());
  return save_settings_document(*writer, kThreadGridKey, kThreadGridRowVersion, text);
}

boost::asio::awaitable<DbResult<ThreadGridLoad>> load_thread_grid(PersistenceService service) {
  auto body = [](const Database& database) { return load_thread_grid(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_thread_grid(PersistenceService service, ThreadGridDocument grid) {
  // An invalid grid is refused here without submitting any work to the service. The blocking
  // overload checks again, since it can also be called directly.
  if (!grid.validate()) co_return std::unexpected(invalid_thread_grid());
  // The lambda owns the grid, so the work doesn't depend on the caller's object while it waits to
  // run.
  auto body = [grid = std::move(grid)](const Database& database) { return save_thread_grid(database, grid); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
