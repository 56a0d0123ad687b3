// The microphone permission request: the probe of the capture backend, run
// once for one session while no take is in progress.
//
// The request is recorded as pending under the state lock (with the guard
// that forgets it however the command ends), then three things are awaited
// at once: its control cancelled (by `cancel` or `cancel_all`), its
// authority lost, and the backend's probe within its last guard of 120 s.
// Only the backend's answer is an outcome; the branches are begun in a
// random order each time, so that when several are ready together none is
// always preferred.

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "voice/dictation/dictation_controller.hpp"

namespace vz::voice {

namespace {

namespace asio = boost::asio;

// The backend's answer, or none.
using ProbeOutcome = std::optional<platform::MicrophonePermission>;

asio::awaitable<ProbeOutcome> until_cancelled(std::shared_ptr<platform::VoicePermissionControl> control) {
  auto waiting = control->cancelled();
  co_await std::move(waiting);
  co_return std::nullopt;
}

asio::awaitable<ProbeOutcome> until_authority_lost(std::shared_ptr<account::DictationAuthority> authority,
                                                   std::shared_ptr<const core::Clock> clock) {
  auto losing = authority_lost(std::move(authority), std::move(clock));
  co_await std::move(losing);
  co_return std::nullopt;
}

asio::awaitable<ProbeOutcome> probe(std::shared_ptr<platform::VoiceCaptureBackend> capture,
                                    std::shared_ptr<platform::VoicePermissionControl> control,
                                    std::shared_ptr<const core::Clock> clock) {
  auto probing = core::with_timeout(*clock, kPermissionLastGuard, capture->request_permission(std::move(control)));
  auto answered = co_await std::move(probing);
  if (!answered || !*answered) co_return std::nullopt;
  co_return **answered;
}

std::array<std::size_t, 3> random_order() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  std::array<std::size_t, 3> order = {0, 1, 2};
  std::shuffle(order.begin(), order.end(), engine);
  return order;
}

// The first of the three to finish; the others are cancelled.
asio::awaitable<ProbeOutcome> first_of(std::array<asio::awaitable<ProbeOutcome>, 3> branches) {
  const std::array<std::size_t, 3> order = random_order();
  auto racing =
      core::either(std::move(branches[order[0]]), std::move(branches[order[1]]), std::move(branches[order[2]]));
  auto finished = co_await std::move(racing);
  co_return std::visit([](ProbeOutcome& outcome) { return outcome; }, finished);
}

}  // namespace

asio::awaitable<DictationResult<Availability>> DictationController::request_permission(
    std::string owner, core::Uuid request_id, std::shared_ptr<account::DictationAuthority> authority,
    std::string settings_owner) {
  auto asking = authority->valid();
  if (!co_await std::move(asking)) co_return std::unexpected(kTakeEnded);
  auto control = std::make_shared<platform::VoicePermissionControl>();
  auto held = hold_permission(std::move(owner), request_id, control);
  if (!held) co_return std::unexpected(held.error());
  std::optional<PermissionGuard> guard(std::move(*held));
  auto waiting =
      first_of({until_cancelled(control), until_authority_lost(authority, clock_), probe(capture_, control, clock_)});
  const ProbeOutcome outcome = co_await std::move(waiting);
  // The request ends here, answered or not: its control is cancelled and it
  // is no longer pending.
  guard.reset();
  if (!outcome) co_return std::unexpected(kTakeEnded);
  auto asking_again = authority->valid();
  if (!co_await std::move(asking_again)) co_return std::unexpected(kTakeEnded);
  auto answering = availability(std::move(settings_owner));
  co_return co_await std::move(answering);
}

}  // namespace vz::voice
