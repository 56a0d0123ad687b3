/*
 * Holds the record of one take and the signals that end it. The take's task moves the record
 * forward through the `mark_` methods and `update`, which leave a terminal phase alone, while
 * `cancel` may come from elsewhere and overrides any phase. `cancelled` and `authority_lost` turn
 * a cancel and a lost session into awaitables that the task races against its work.
 */
#include "voice/dictation/dictation_take.hpp"

#include <algorithm>

#include "account/session/authenticated_resources.hpp"

namespace vz::voice {

namespace {

class EntitledTakeAuthority final : public TakeAuthority {
 public:
  EntitledTakeAuthority(account::EntitledCommand command, std::shared_ptr<account::AuthenticatedResources> resources)
      : command_(std::move(command)), resources_(std::move(resources)) {}

  boost::asio::awaitable<bool> valid() override { return command_.valid(); }
  std::optional<std::string> user_id() const override { return command_.user_id(); }
  boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_effect() override {
    // Without a registry there is no gate to enter, so no effect is given, though `valid` still
    // answers. A refusal by the command also becomes none, and its reason is dropped.
    if (!resources_) co_return std::nullopt;
    auto beginning = command_.begin_effect(*resources_);
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::nullopt;
    co_return std::move(*begun);
  }

 private:
  account::EntitledCommand command_;
  std::shared_ptr<account::AuthenticatedResources> resources_;
};

}  // namespace

std::shared_ptr<TakeAuthority> entitled_take_authority(account::EntitledCommand command,
                                                       std::shared_ptr<account::AuthenticatedResources> resources) {
  return std::make_shared<EntitledTakeAuthority>(std::move(command), std::move(resources));
}

Take::Take(std::string owner, core::Uuid request_id, std::shared_ptr<TakeAuthority> authority)
    : owner_(std::move(owner)), authority_(std::move(authority)) {
  record_.request_id = request_id;
}

Snapshot Take::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void Take::update(std::string transcript) {
  std::lock_guard lock(mutex_);
  if (terminal(record_.phase)) return;
  record_.phase = TakePhase::Done;
  record_.level = 0.0;
  record_.transcript = std::move(transcript);
}

// The capture and the signal are told before the lock is taken, so the mutex is not held while
// waiters wake. If the task marks the take done or failed in between, the unconditional write
// below still leaves it cancelled. The duration and request id stay.
void Take::cancel() {
  control_->cancel();
  cancel_signal_.set(true);
  std::lock_guard lock(mutex_);
  record_.phase = TakePhase::Cancelled;
  record_.transcript.clear();
  record_.error.reset();
  record_.level = 0.0;
}

void Take::stop() { control_->request_stop(); }

// The phase found lets the caller ring the begin cue once: only the first event finds Starting, a
// repeated one finds Recording.
TakePhase Take::mark_started() {
  std::lock_guard lock(mutex_);
  const TakePhase found = record_.phase;
  if (!terminal(found)) record_.phase = TakePhase::Recording;
  return found;
}

// Levels run from 0 to 1,000 and are stored as a fraction: 250 becomes 0.25, and 1,400 is capped
// to 1.0. The duration is capped in the same way at the capture's maximum.
TakePhase Take::mark_level(std::uint16_t level, std::uint64_t elapsed_ms) {
  std::lock_guard lock(mutex_);
  const TakePhase found = record_.phase;
  if (terminal(found)) return found;
  record_.phase = TakePhase::Recording;
  record_.duration_ms = std::min<std::uint64_t>(elapsed_ms, platform::kVoiceMaxDurationMs);
  record_.level = static_cast<double>(std::min<std::uint16_t>(level, 1'000)) / 1'000.0;
  return found;
}

TakePhase Take::mark_transcribing() {
  std::lock_guard lock(mutex_);
  const TakePhase found = record_.phase;
  if (terminal(found)) return found;
  record_.phase = TakePhase::Transcribing;
  record_.level = 0.0;
  return found;
}

// A caller that gets a terminal phase back knows its message was not recorded, and `finish` then
// rings no error cue.
TakePhase Take::mark_failed(domain::StaticSentence message) {
  std::lock_guard lock(mutex_);
  const TakePhase found = record_.phase;
  if (terminal(found)) return found;
  record_.phase = TakePhase::Error;
  record_.level = 0.0;
  record_.error = TakeError{kDictationFailed, message};
  return found;
}

boost::asio::awaitable<void> cancelled(std::shared_ptr<Take> take) {
  auto seen = take->cancel_signal_.snapshot();
  while (!seen.value) {
    // Waits from the version already seen, so a cancel that lands between the snapshot and this
    // wait is not missed.
    auto changing = take->cancel_signal_.changed(seen.version);
    seen = co_await std::move(changing);
  }
}

boost::asio::awaitable<void> authority_lost(std::shared_ptr<account::DictationAuthority> authority,
                                            std::shared_ptr<const core::Clock> clock) {
  for (;;) {
    // Asking comes before sleeping, so a session already gone is noticed without waiting out a
    // poll.
    auto asking = authority->valid();
    if (!co_await std::move(asking)) co_return;
    auto pausing = clock->sleep_for(kAuthorityPoll);
    co_await std::move(pausing);
  }
}

boost::asio::awaitable<void> authority_lost(std::shared_ptr<Take> take, std::shared_ptr<const core::Clock> clock) {
  // The authority shares the take's life, which the take holds it for.
  TakeAuthority& authority = take->authority();
  // The aliasing constructor yields a pointer to the authority that owns the whole take. The
  // reference is fetched first because `take` is moved from here.
  return authority_lost(std::shared_ptr<account::DictationAuthority>(std::move(take), &authority), std::move(clock));
}

}  // namespace vz::voice
