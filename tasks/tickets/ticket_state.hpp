#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/core/json/json.hpp"

#include "libs/tickets/ticket_store.hpp"
#include "tasks/tickets/tool_staging.hpp"

// What the ticket commands take from the shell's managed state: the ticket
// storage folder ("Tickets" in the application data folder, which setup
// creates owner-only before it registers this), and the executable beside
// which the tickets tool is installed. Never changed once registered; any
// thread may read it. It keeps one store for the folder, so that a read of
// an unchanged board uses the board the last call decoded and checked, and
// the board's reply as last written.
namespace vz::tasks::tickets {

// The board's reply as last written, by the number of the store's kept
// board it was written from (vz::tickets::SharedDocument). Any thread may
// use it.
class BoardReplies {
 public:
  // The reply written from board `number`, or null.
  std::shared_ptr<const core::Json> find(std::uint64_t number) const {
    std::lock_guard lock(mutex_);
    return reply_ && number_ == number ? reply_ : nullptr;
  }
  // Gives back the reply it replaced, for the caller to free.
  std::shared_ptr<const core::Json> keep(std::uint64_t number, std::shared_ptr<const core::Json> reply) {
    std::lock_guard lock(mutex_);
    number_ = number;
    reply_.swap(reply);
    return reply;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t number_ = 0;
  std::shared_ptr<const core::Json> reply_;
};

class TicketState {
 public:
  explicit TicketState(std::filesystem::path folder,
                       std::optional<std::filesystem::path> executable = running_executable())
      : folder_(std::move(folder)), executable_(std::move(executable)), store_(folder_) {}

  const std::filesystem::path& folder() const { return folder_; }
  // Safe to use from several threads at once.
  const vz::tickets::TicketStore& store() const { return store_; }
  BoardReplies& board_replies() { return board_replies_; }
  // Nothing when the operating system did not tell.
  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> executable_;
  vz::tickets::TicketStore store_;
  BoardReplies board_replies_;
};

}  // namespace vz::tasks::tickets
