#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "tasks/tickets/tool_staging.hpp"

// What the ticket commands take from the shell's managed state: the ticket
// storage folder ("Tickets" in the application data folder, which setup
// creates owner-only before it registers this), and the executable beside
// which the tickets tool is installed. Never changed once registered; any
// thread may read it.
namespace vz::tasks::tickets {

class TicketState {
 public:
  explicit TicketState(std::filesystem::path folder,
                       std::optional<std::filesystem::path> executable = running_executable())
      : folder_(std::move(folder)), executable_(std::move(executable)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // Nothing when the operating system did not tell.
  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace vz::tasks::tickets
