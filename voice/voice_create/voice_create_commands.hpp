#pragma once

// The window's commands on creating an Agent by voice
// (voice_create_controller.hpp):
//
//   read_agent_voice_input_availability   {supportedSchemaVersion}             -> VoiceInputAvailabilityView
//   request_agent_voice_input_permission  {supportedSchemaVersion, requestId}  -> VoiceInputAvailabilityView
//   start_agent_voice_create   {supportedSchemaVersion, requestId, desiredEngine}  -> VoiceCreateView
//   read_agent_voice_create    {supportedSchemaVersion, requestId}             -> VoiceCreateView
//   stop_agent_voice_create    {supportedSchemaVersion, requestId}             -> null
//   cancel_agent_voice_create  {supportedSchemaVersion, requestId}             -> null
//
// The command surface has already refused callers other than the main
// window and read the request (every key required, unknown ones refused).
// Then, in order: the schema version (1, else "unsupported_schema"); a nil
// request id ("The voice-create request is invalid.", for the permission
// request "Microphone permission requires a builder action."); for a start
// the engine (one of the five voice creation drafts for); an effect of the
// signed-in session, held until the reply so that a sign-out waits for it.
// The controller's error kinds answer with their command code and message.
//
// A permission request never waits for the operation gate: a start in
// progress, an active run or another pending request answers busy. A start
// waits for the gate. While a run or a permission request lives, a watcher
// looks at the sign-in every 50 ms on the clock and cancels it once the
// session is signed out; without a hosted service there is no sign-in to
// lose and no watcher.
//
// Bodies run as tasks of the shared runtime; the watchers belong to the
// watch's task set.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::agent_commands {
class DraftSignInWatch;
}

namespace vz::voice {

inline constexpr std::chrono::milliseconds kVoiceCreateSignInPoll{50};

struct AgentVoiceCreateRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
  domain::AgentEngine desired_engine = domain::AgentEngine::ClaudeCode;
};

struct VoiceCreateRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
};

struct VoiceInputAvailabilityRequest {
  std::uint16_t supported_schema_version = 0;
};

struct VoiceInputPermissionRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
};

VZ_DESCRIBED(AgentVoiceCreateRequest);
VZ_DESCRIBED(VoiceCreateRequest);
VZ_DESCRIBED(VoiceInputAvailabilityRequest);
VZ_DESCRIBED(VoiceInputPermissionRequest);

// The watchers that end voice work when the session is signed out.
class VoiceCreateSignInWatch {
 public:
  // `sign_in` none: no hosted service, nothing to watch.
  VoiceCreateSignInWatch(std::shared_ptr<agent_commands::DraftSignInWatch> sign_in,
                         std::shared_ptr<const core::Clock> clock, boost::asio::any_io_executor executor);

  // Cancels the request once signed out; ends with its run.
  void watch_run(std::shared_ptr<VoiceCreateController> controller, core::Uuid request_id);
  // Withdraws the pending permission request once signed out; ends when
  // `done` is set.
  void watch_permission(std::shared_ptr<VoiceCreateController> controller, core::Uuid request_id,
                        std::shared_ptr<core::Watch<bool>> done);
  // Quit: every watcher ends.
  boost::asio::awaitable<void> stop() { return tasks_.stop(); }
  std::size_t running() const { return tasks_.running(); }

 private:
  std::shared_ptr<agent_commands::DraftSignInWatch> sign_in_;
  std::shared_ptr<const core::Clock> clock_;
  core::TaskSet tasks_;
};

template <typename T>
using VoiceCreateReply = std::expected<T, domain::CommandFailure>;

boost::asio::awaitable<VoiceCreateReply<VoiceInputAvailabilityView>> read_agent_voice_input_availability_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceInputAvailabilityRequest request);
boost::asio::awaitable<VoiceCreateReply<VoiceInputAvailabilityView>> request_agent_voice_input_permission_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    std::shared_ptr<VoiceCreateSignInWatch> watch, VoiceInputPermissionRequest request);
boost::asio::awaitable<VoiceCreateReply<VoiceCreateView>> start_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    std::shared_ptr<VoiceCreateSignInWatch> watch, AgentVoiceCreateRequest request);
boost::asio::awaitable<VoiceCreateReply<VoiceCreateView>> read_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request);
boost::asio::awaitable<VoiceCreateReply<void>> stop_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request);
boost::asio::awaitable<VoiceCreateReply<void>> cancel_agent_voice_create_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<VoiceCreateController> controller,
    VoiceCreateRequest request);

}  // namespace vz::voice
