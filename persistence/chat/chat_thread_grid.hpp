#pragma once

// The thread grid, the chats the window shows side by side, as the settings
// document "thread-grid" (row version 1; 2 and above a newer build's, shown
// to nobody and never written over). Its text is the JSON object of
// `ThreadGridDocument` with exactly its three members; a text over 4,096
// bytes, one that does not read strictly or a grid that
// `ThreadGridDocument::validate` refuses is damaged and set aside with
// reason "invalid_thread_grid".
//
// The grid holds thread ids only and never checks them against the chat
// table: what to show for a thread deleted since is the window's business.
//
// The `Database` functions take the writer themselves (loads may set a
// document aside) and block.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_grid.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kThreadGridKey = "thread-grid";
// A stored grid text longer than this is damaged and is not parsed.
inline constexpr std::size_t kMaxStoredThreadGridBytes = 4'096;

// Usable: the grid, or none when none is stored. Read-only
// ("future_thread_grid") and recovered ("thread_grid_recovered"): none.
using ThreadGridLoad = SettingsLoad<std::optional<domain::ThreadGridDocument>>;

// The grid a stored text gives, or none when it is damaged.
std::optional<domain::ThreadGridDocument> read_stored_thread_grid(std::string_view text);

DbResult<ThreadGridLoad> load_thread_grid(const Database& database);

// Refuses a grid that validation refuses ("The thread layout is invalid.")
// before anything is locked, and a newer build's row (UnsupportedSchema,
// row untouched); otherwise upserts the grid at version 1.
DbResult<void> save_thread_grid(const Database& database, const domain::ThreadGridDocument& grid);

boost::asio::awaitable<DbResult<ThreadGridLoad>> load_thread_grid(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_thread_grid(PersistenceService service, domain::ThreadGridDocument grid);

}  // namespace vz::persistence
