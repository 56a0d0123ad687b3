/*
 * Races an operation that has no result against a clock's deadline, so the winner's index is
 * nearly the whole answer.
 */
#include "libs/core/async/deadline.hpp"

namespace vz::core {

boost::asio::awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline,
                                           boost::asio::awaitable<void> operation) {
  std::optional<std::monostate> done;
  std::optional<WaitEnd> end;
  auto racing = detail::race_sides(keep_end(std::move(operation), &done), keep_end(clock.wait_until(deadline), &end));
  if (co_await std::move(racing) == 0) co_return true;
  // The deadline's side also ends normally when its wait was cancelled, so its win alone does not
  // prove that the deadline came.
  if (end == WaitEnd::Cancelled) detail::race_cancelled();
  co_return false;
}

}  // namespace vz::core
