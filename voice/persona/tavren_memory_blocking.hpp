#pragma once

// One operation of the persona memory service on its blocking pool, for the
// commands that act on it. The task owns what the operation needs: the
// operation itself (with its request values), a handle on the service and
// whatever the command holds while it acts (its effect on the signed-in
// session). As soon as the operation returns, still on the blocking thread,
// the task drops the operation, then the service handle, then the held
// value, so a sign-out waiting for the effect is not kept waiting for the
// command's task to resume.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {

// The operation's result; none when the blocking task did not complete.
template <typename Held, typename Operation>
boost::asio::awaitable<std::optional<std::invoke_result_t<Operation&, const TavrenMemoryService&>>>
run_on_persona_pool(std::shared_ptr<TavrenMemoryService> memory, Held held, Operation operation) {
  core::BlockingPool& pool = memory->blocking();
  auto task = [kept = std::optional<Held>(std::move(held)), call = std::optional<Operation>(std::move(operation)),
               service = std::optional<std::shared_ptr<TavrenMemoryService>>(std::move(memory))]() mutable {
    auto result = (*call)(**service);
    call.reset();
    service.reset();
    kept.reset();
    return result;
  };
  auto running = core::run_blocking(pool, std::move(task));
  auto finished = co_await std::move(running);
  if (!finished) co_return std::nullopt;
  co_return std::move(*finished);
}

}  // namespace vz::voice
