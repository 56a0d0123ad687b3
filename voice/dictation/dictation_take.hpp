#pragma once

// One dictation take: what the controller, the dictation commands and the
// take's own task share of it. A take records until the user stops it (or
// trailing silence or the 90-second limit ends it), is transcribed, and
// keeps its text for the front end until a newer take replaces it or the
// session ends.
//
// Phases: starting (0), recording (1), transcribing (2), then one of done
// (3), error (4) or cancelled (5). A terminal phase is never left, except
// that `cancel` turns any phase into cancelled and drops what the take
// held: cancelling a done take discards its transcript.
//
// The record has a lock of its own, held only for short sections that never
// suspend; the controller's state lock, where both are held, is taken first.
// The take keeps its starting command's authority (its session lease) for
// its whole life. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/session/entitled_command.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "platform/voice/voice_capture.hpp"

namespace vz::voice {

inline constexpr std::string_view kDictationFailed = "dictation_failed";
inline constexpr std::chrono::milliseconds kAuthorityPoll{200};
inline constexpr domain::StaticSentence kTakeEnded = "This dictation take ended or belongs to another session.";

enum class TakePhase : std::uint8_t {
  Starting = 0,
  Recording = 1,
  Transcribing = 2,
  Done = 3,
  Error = 4,
  Cancelled = 5,
};

constexpr bool terminal(TakePhase phase) { return phase >= TakePhase::Done; }

struct TakeError {
  std::string_view code;
  domain::StaticSentence message;
};

// A copy of a take's record, taken under its lock.
struct Snapshot {
  std::string transcript;
  core::Uuid request_id;
  double level = 0.0;  // 0.0 to 1.0, while recording
  std::uint64_t duration_ms = 0;
  std::optional<TakeError> error;
  std::uint16_t schema_version = 1;
  TakePhase phase = TakePhase::Starting;
};

// The three sound cues: recording began, the recording went to
// transcription, the take failed. Each returns at once.
struct DictationCues {
  std::function<void()> begin;
  std::function<void()> sent;
  std::function<void()> error;
};

// What a take holds of the command that started it: the session lease.
// `valid` asks whether that session is still current without touching the
// effect gate; `begin_effect` opens one effect (a store read, a hosted
// call) on the shared side of the gate, so that the sign-out teardown
// waits for it, and is none when the session refused it.
class TakeAuthority : public account::DictationAuthority {
 public:
  // The signed-in user's id, which owns the settings and the voice library;
  // none without a session.
  virtual std::optional<std::string> user_id() const = 0;
  virtual boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_effect() = 0;
};

// The take authority of a command of the window: its `EntitledCommand`
// and the registry whose gate its effects take.
std::shared_ptr<TakeAuthority> entitled_take_authority(account::EntitledCommand command,
                                                       std::shared_ptr<account::AuthenticatedResources> resources);

class Take {
 public:
  // `owner` is the starting command's session binding: only that session
  // may read, stop or cancel the take.
  Take(std::string owner, core::Uuid request_id, std::shared_ptr<TakeAuthority> authority);

  const std::string& owner() const { return owner_; }
  const std::shared_ptr<platform::VoiceCaptureControl>& control() const { return control_; }
  TakeAuthority& authority() const { return *authority_; }

  Snapshot snapshot() const;
  // Done with `transcript` when the phase is not terminal; else nothing.
  void update(std::string transcript);
  // Ends the capture without audio, raises the cancel signal and leaves the
  // record cancelled and empty, in every phase.
  void cancel();
  // Stops the recording with the audio so far (the transcription follows);
  // nothing once a stop or cancel was asked.
  void stop();
  bool cancel_signalled() const { return cancel_signal_.get(); }

  // The take task's changes of the record; each leaves a terminal phase as
  // it is and answers the phase it found.
  TakePhase mark_started();
  TakePhase mark_level(std::uint16_t level, std::uint64_t elapsed_ms);
  TakePhase mark_transcribing();
  TakePhase mark_failed(domain::StaticSentence message);

 private:
  friend boost::asio::awaitable<void> cancelled(std::shared_ptr<Take> take);

  const std::string owner_;
  const std::shared_ptr<platform::VoiceCaptureControl> control_ = std::make_shared<platform::VoiceCaptureControl>();
  core::Watch<bool> cancel_signal_{false};
  const std::shared_ptr<TakeAuthority> authority_;
  mutable std::mutex mutex_;
  Snapshot record_;
};

// Completes once the take is cancelled (at once when it already is).
boost::asio::awaitable<void> cancelled(std::shared_ptr<Take> take);
// Completes once `authority` answers that its session is gone: asked at
// once, then every 200 ms on `clock` while it holds.
boost::asio::awaitable<void> authority_lost(std::shared_ptr<account::DictationAuthority> authority,
                                            std::shared_ptr<const core::Clock> clock);
// The same for the take's own authority.
boost::asio::awaitable<void> authority_lost(std::shared_ptr<Take> take, std::shared_ptr<const core::Clock> clock);

}  // namespace vz::voice
