#pragma once

// The window's commands over the thread grid, the chats it shows side by
// side (persistence/chat/chat_thread_grid.hpp):
//
//   load_thread_grid  the stored grid, or null, with the notices of a grid
//                     set aside or written by a newer build;
//   save_thread_grid  stores the grid; answers null.
//
// Both answer the main window alone (the catalog's caller check). A request
// schema other than 1 is "This state was written by a newer Velmora
// build."; a grid that breaks the grid's rules is "The thread layout is
// invalid.". Bodies run as tasks of the shared runtime; the store's work
// runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/chat/chat_grid.hpp"
#include "libs/core/json/described.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat_commands {

struct LoadThreadGridRequest {
  std::uint16_t supported_schema_version = 1;
};

struct SaveThreadGridRequest {
  domain::ThreadGridDocument grid;
};

struct ThreadGridNotice {
  std::string code;
  std::string message;
  friend bool operator==(const ThreadGridNotice&, const ThreadGridNotice&) = default;
};

// {"grid" (null when none is stored or usable), "recoveryNotices":
// [{"code", "message"}], "readOnly" (a newer build's grid)}.
struct ThreadGridReply {
  std::optional<domain::ThreadGridDocument> grid;
  std::vector<ThreadGridNotice> recovery_notices;
  bool read_only = false;
};

VZ_DESCRIBED(LoadThreadGridRequest);
VZ_DESCRIBED(SaveThreadGridRequest);
VZ_DESCRIBED(ThreadGridReply);

boost::asio::awaitable<std::expected<ThreadGridReply, domain::CommandFailure>> load_thread_grid_body(
    std::shared_ptr<persistence::PersistenceService> persistence, LoadThreadGridRequest request);
// Answers null.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_thread_grid_body(
    std::shared_ptr<persistence::PersistenceService> persistence, SaveThreadGridRequest request);

}  // namespace vz::chat_commands
