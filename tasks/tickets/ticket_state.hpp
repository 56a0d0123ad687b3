#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "libs/tickets/ticket_store.hpp"
#include "tasks/tickets/tool_staging.hpp"

// What the ticket commands take from the shell's managed state: the ticket
// storage folder ("Tickets" in the application data folder, which setup
// creates owner-only before it registers this), and the executable beside
// which the tickets tool is installed. Never changed once registered; any
// thread may read it. It keeps one store for the folder, so that a read of
// an unchanged board uses the board the last call decoded and checked.
namespace vz::tasks::tickets {

class TicketState {
 public:
  explicit TicketState(std::filesystem::path folder,
                       std::optional<std::filesystem::path> executable = running_executable())
      : folder_(std::move(folder)), executable_(std::move(executable)), store_(folder_) {}

  const std::filesystem::path& folder() const { return folder_; }
  // Safe to use from several threads at once.
  const vz::tickets::TicketStore& store() const { return store_; }
  // Nothing when the operating system did not tell.
  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> executable_;
  vz::tickets::TicketStore store_;
};

}  // namespace vz::tasks::tickets
