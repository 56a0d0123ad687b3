#include "agents/process/terminal_program.hpp"

#include "libs/core/deadline.hpp"
#include "libs/core/due_time.hpp"

namespace vz::agents {

boost::asio::awaitable<bool> StartDeadline::race(StartDeadline deadline, boost::asio::awaitable<void> operation) {
  const core::SteadyTime due = core::due_after(*deadline.clock_, deadline.span_);
  auto racing = core::with_deadline(*deadline.clock_, due, std::move(operation));
  const bool in_time = co_await std::move(racing);
  if (!in_time) deadline.passed_->store(true);
  co_return in_time;
}

boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> adopt(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start) {
  auto attaching = attachments->attach(std::move(start));
  co_return co_await std::move(attaching);
}

}  // namespace vz::agents
