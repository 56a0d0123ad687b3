#pragma once

// `voice_context_read {workspaceId, request}`: a bounded, redacted look at
// a local workspace for the persona (voice_context.hpp). The command
// surface has already refused callers other than the main window and read
// both arguments (the request with snake_case keys, unknown ones refused).
// Then, in order; the first failure answers:
//   1. the request's rules: "The workspace context request is invalid.";
//   2. a nil workspace id: "The workspace identifier is invalid.";
//   3. the signed-in session's effect, held until the answer so that a
//      sign-out waits for a read in flight ("Sign in to continue."
//      without one); once granted, the routine scheduler is started when it
//      is not running;
//   4. the workspace's canonical root from the registry (unknown and SSH
//      workspaces: "The workspace does not exist.");
//   5. the read, on the blocking pool, with its own sentences; a read that
//      died gives "Workspace context is unavailable.";
//   6. the root resolved again, which must be the same folder: otherwise
//      "The workspace changed. Request fresh context.";
//   7. the answer as compact JSON, at most 4,000 bytes: a larger one is
//      dropped, never cut ("The workspace context exceeds the response
//      limit.").
// Refusals are invalid_request but for the sign-in's and the registry's
// own. Nothing is written. Runs as a task of the shared runtime.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/voice_context.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::persistence {
class PersistenceService;
}
namespace vz::platform {
class RoutineSchedulerStart;
}
namespace vz::terminals::workspaces {
struct WorkspaceDesk;
}

namespace vz::voice {

inline constexpr std::size_t kMaxVoiceContextAnswerBytes = 4'000;

using VoiceContextReply = std::expected<core::Json, domain::CommandFailure>;

// The read the command runs on the blocking pool, given the resolved root.
using VoiceContextRetrieval = std::function<std::expected<core::Json, voice_context::ContextError>(
    const std::filesystem::path& root, const voice_context::VoiceContextRequest& request)>;

struct VoiceContextReadParts {
  std::shared_ptr<account::SignedInSession> session;
  std::shared_ptr<platform::RoutineSchedulerStart> scheduler;
  std::shared_ptr<persistence::PersistenceService> persistence;
  std::shared_ptr<core::BlockingPool> blocking;
  std::filesystem::path home;  // no workspace may be it or above it
  VoiceContextRetrieval retrieval;
};

// The command's steps around any read (tests wrap the real one).
boost::asio::awaitable<VoiceContextReply> read_voice_context(VoiceContextReadParts parts, core::Uuid workspace_id,
                                                             voice_context::VoiceContextRequest request);

boost::asio::awaitable<VoiceContextReply> voice_context_read_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, std::shared_ptr<core::BlockingPool> blocking,
    std::shared_ptr<const core::Clock> clock, core::Uuid workspace_id, voice_context::VoiceContextRequest request);

}  // namespace vz::voice
