/*
 * Prepares a launch on the blocking pool, then asks the terminal host to create the session. Both
 * spawn methods end in create(), which also prepares the hand-back shell, if there is one, and
 * sends everything in a single request. The receiver that comes back with the session waits in a
 * mutex-guarded slot until take_handed_back() empties it.
 */
#include "terminals/manager/host_spawn.hpp"

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/try.hpp"

namespace vz::terminals {
namespace {

using Prepared = std::expected<pty::TerminalLaunch, core::PlatformError>;

// The hint goes in before validation, so the rules judge the launch as it will be sent.
Prepared prepare(pty::TerminalLaunch launch, const platform::TerminalBackground& background) {
  platform::add_background_hint(launch, background);
  VZ_TRY(launch.validate());
  return launch;
}

boost::asio::awaitable<Prepared> prepare_on(core::BlockingPool& pool, pty::TerminalLaunch launch,
                                            std::shared_ptr<const platform::TerminalBackground> background) {
  // The job owns the launch and a share of the background, so neither depends on the caller's
  // frame while the pool works.
  auto work = core::run_blocking(pool, [launch = std::move(launch), background = std::move(background)]() mutable {
    return prepare(std::move(launch), *background);
  });
  auto prepared = co_await std::move(work);
  // Two results are nested: a failure of the pool job becomes OperationFailed, while an error from
  // prepare() itself is passed on as it is.
  if (!prepared) co_return std::unexpected(core::PlatformError::OperationFailed);
  co_return std::move(*prepared);
}

}  // namespace

boost::asio::awaitable<platform::SessionResult> HostSpawn::spawn(pty::TerminalLaunch launch) {
  auto preparing = prepare_on(blocking_, std::move(launch), background_);
  Prepared prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto creating = create(std::move(*prepared));
  co_return co_await std::move(creating);
}

boost::asio::awaitable<platform::SessionResult> HostSpawn::spawn_agent(platform::AgentTerminalLaunch launch) {
  // Turning the agent launch into a terminal launch happens in the same pool job as the
  // preparation. The sources and background are captured as copies, so the job does not touch this
  // object.
  auto work = core::run_blocking(
      blocking_, [launch = std::move(launch), sources = agent_sources_, background = background_]() mutable {
        return prepare(platform::into_terminal_launch(std::move(launch), sources), *background);
      });
  auto prepared = co_await std::move(work);
  if (!prepared) co_return std::unexpected(core::PlatformError::OperationFailed);
  if (!*prepared) co_return std::unexpected(prepared->error());
  auto creating = create(std::move(**prepared));
  co_return co_await std::move(creating);
}

// Takes the launch as already prepared and does not validate it again; only the hand-back shell is
// prepared here.
boost::asio::awaitable<platform::SessionResult> HostSpawn::create(pty::TerminalLaunch launch) {
  std::optional<pty::TerminalLaunch> fallback;
  if (request_.handback_launch) {
    // Works on a copy, so the request stays whole. A shell launch that breaks the rules fails the
    // start here, before the host has created anything.
    auto preparing = prepare_on(blocking_, *request_.handback_launch, background_);
    Prepared prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    fallback = std::move(*prepared);
  }
  auto created = host_->spawn_with_fallback(pty::CreateArgs{.session_id = request_.session_id,
                                                            .owner_tag = request_.owner_tag,
                                                            .launch = std::move(launch),
                                                            .fallback = std::move(fallback),
                                                            .hook_secret = request_.hook_secret});
  auto spawned = co_await std::move(created);
  if (!spawned) co_return std::unexpected(spawned.error());
  {
    // Held only for the assignment, with no co_await inside, because the receiver may be taken
    // from another thread. A failed create has returned by now and leaves the slot as it was.
    std::lock_guard lock(slot_mutex_);
    handed_back_ = std::move(spawned->handback);
  }
  co_return std::move(spawned->session);
}

std::optional<platform::HandbackWatch> HostSpawn::take_handed_back() {
  std::lock_guard lock(slot_mutex_);
  // Empties the slot while handing its content over, so a second call gets nullopt unless another
  // create has filled it.
  return std::exchange(handed_back_, std::nullopt);
}

}  // namespace vz::terminals
