/*
 * Carries a voice context request through its checks, the session's effect, the workspace lookup
 * and the blocking read, and stops at the first failure. The root is resolved both before and
 * after the read, so an answer from a folder that the workspace no longer names is dropped.
 * `voice_context_read_body` only gathers the parts, binds the retrieval to the clock and awaits
 * `read_voice_context`.
 */
#include "voice/persona/voice_context_command.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "platform/routines/routine_scheduler_start.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::voice {
namespace {

using voice_context::ContextError;

constexpr domain::CommandError kWorkspaceIdInvalid{"invalid_request", "The workspace identifier is invalid."};
constexpr domain::CommandError kAnswerTooLarge{"invalid_request", "The workspace context exceeds the response limit."};

// `message` returns string literals, so the text outlives whatever holds a view of it.
std::unexpected<domain::CommandFailure> context_refusal(ContextError error) {
  return std::unexpected(
      domain::CommandFailure(domain::CommandError{"invalid_request", voice_context::message(error)}));
}

// The answer's compact JSON within its bound; a text that cannot be
// written counts as too large.
bool fits_answer(const core::Json& answer) {
  try {
    // Counts bytes after escaping: a line feed in an excerpt takes two.
    return answer.dump().size() <= kMaxVoiceContextAnswerBytes;
  } catch (const core::Json::exception&) {
    return false;
  }
}

}  // namespace

boost::asio::awaitable<VoiceContextReply> read_voice_context(VoiceContextReadParts parts, core::Uuid workspace_id,
                                                             voice_context::VoiceContextRequest request) {
  // Checked before the first await, so a malformed request neither takes the session's effect nor
  // starts the scheduler. `retrieve` checks again for itself.
  if (!request.validate()) co_return context_refusal(ContextError::InvalidRequest);
  if (workspace_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kWorkspaceIdInvalid));
  account::EntitledCommand entitled = parts.session->entitle();
  auto beginning = entitled.begin_effect(*parts.session->resources);
  auto effect = co_await std::move(beginning);
  // `effect` must stay a local of the whole coroutine: a narrower scope would let go of it before
  // the read has ended.
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The account is in use again: routines run (a running scheduler stays).
  parts.scheduler->start();
  auto resolving = persistence::resolve_workspace_root(*parts.persistence, workspace_id, parts.home);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(domain::CommandFailure(root.error()));
  // The task owns its retrieval, root and request and refers to nothing in this frame. The root is
  // copied because it is compared after the read; the request is moved and must not be used below.
  auto reading = core::run_blocking(
      *parts.blocking,
      [retrieval = parts.retrieval, root = *root, request = std::move(request)]() { return retrieval(root, request); });
  auto read = co_await std::move(reading);
  // The outer result fails when the task itself died, the inner one when the retrieval refused.
  if (!read) co_return context_refusal(ContextError::Unavailable);
  if (!*read) co_return context_refusal(read->error());
  auto again = persistence::resolve_workspace_root(*parts.persistence, workspace_id, parts.home);
  auto second = co_await std::move(again);
  if (!second) co_return std::unexpected(domain::CommandFailure(second.error()));
  // The size is judged after this, so a changed workspace is reported even when its answer is also
  // too large.
  if (*second != *root) co_return context_refusal(ContextError::WorkspaceChanged);
  if (!fits_answer(**read)) co_return std::unexpected(domain::CommandFailure(kAnswerTooLarge));
  co_return std::move(**read);
}

boost::asio::awaitable<VoiceContextReply> voice_context_read_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, std::shared_ptr<core::BlockingPool> blocking,
    std::shared_ptr<const core::Clock> clock, core::Uuid workspace_id, voice_context::VoiceContextRequest request) {
  VoiceContextReadParts parts{
      .session = std::move(session),
      .scheduler = std::move(scheduler),
      .persistence = std::move(persistence),
      .blocking = std::move(blocking),
      .home = desk->home,
      .retrieval =
          [clock = std::move(clock)](const std::filesystem::path& root,
                                     const voice_context::VoiceContextRequest& request) {
            // The closure shares ownership of the clock, so the reference holds for the whole call
            // on the pool's thread. The limits are the defaults.
            return voice_context::retrieve(root, request, *clock);
          },
  };
  auto reading = read_voice_context(std::move(parts), workspace_id, std::move(request));
  co_return co_await std::move(reading);
}

}  // namespace vz::voice
