/*
 * Turns argument and reply failures into the errors a caller sees, and answers for commands that
 * have no body.
 */
#include "app/commands/command_entry.hpp"

#include "libs/core/async/runtime.hpp"

namespace vz::app::commands {

domain::CommandError unreadable_argument(std::string_view argument) {
  // One fixed sentence per argument name the catalog uses.
  if (argument == "preferences") return {"invalid_request", "The preferences could not be read."};
  if (argument == "workspaceId") return {"invalid_request", "The workspace identifier could not be read."};
  if (argument == "events") return {"invalid_request", "The event channel could not be read."};
  if (argument == "event") return {"invalid_request", "The event name could not be read."};
  return {"invalid_request", "The request could not be read."};
}

// Only a value check sets a refusal, with its own code and sentence; a wrong shape gets the
// argument's fixed sentence.
domain::CommandError refused_argument(std::string_view argument, const core::JsonError& error) {
  if (error.refusal) return {error.refusal->code, error.refusal->sentence};
  return unreadable_argument(argument);
}

std::shared_ptr<core::BlockingPool> CommandScope::blocking_pool() const {
  if (runtime_ == nullptr) return nullptr;
  // The aliasing constructor with an empty owner gives a pointer that owns nothing: it neither
  // frees the pool nor keeps it alive, so it must not be used after the runtime is gone.
  return std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &runtime_->blocking());
}

namespace detail {

CommandOutcome unwritable_reply(const core::JsonError&) {
  return std::unexpected(domain::CommandFailure(domain::AppError::internal()));
}

boost::asio::awaitable<CommandOutcome> run_unbuilt(CommandScope& scope, core::Json arguments) {
  for (std::string_view name : scope.command().arguments.view()) {
    const auto member = arguments.find(name);
    // Only "request" must be an object; any other argument just has to be present, even as null.
    const bool present = member != arguments.end() && (name != "request" || member->is_object());
    if (!present) co_return std::unexpected(domain::CommandFailure(unreadable_argument(name)));
  }
  co_return std::unexpected(domain::CommandFailure(kUnavailable));
}

}  // namespace detail
}  // namespace vz::app::commands
