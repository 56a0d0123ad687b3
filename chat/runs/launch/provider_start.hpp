#pragma once

// The start of a chat turn's engine program, as the chat sees it: why the
// program did not start (its start is run_program's, program_run.hpp), and
// handing it the turn's input, raced against a deadline on the service's
// clock as a broken installation can hang it. Every failure is classified,
// logged and returned as the chat error the turn start answers with.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/process/program_run.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/runs/provider_failures.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// The failure kind of a spawn that ended with `error`.
ProviderFailureKind spawn_failure_kind(domain::AgentEngine engine, agents::ProviderProcessError error);
// The failure kind of an input write or close that failed.
ProviderFailureKind prompt_write_failure_kind(domain::AgentEngine engine);

// Logs "provider.startup_failed" and returns the start's chat error: the
// provider-unavailable error for the unclassified kind, the provider
// failure of the kind otherwise.
domain::ChatApplicationError provider_startup_error(const core::Uuid& run_id, domain::AgentEngine engine,
                                                    ProviderFailureKind kind);

// Why a chat turn's program did not start (program_run.hpp), as the chat
// says it, logged: a refusal of its attachments or a failed spawn by the
// spawn's kind, the start deadline as the engine's stall, output that
// could not be taken as a failed launch.
domain::ChatApplicationError program_start_error(const core::Uuid& run_id, domain::AgentEngine engine,
                                                 agents::ProgramStartFailure failure);

// Writes `text` as the process's one input chunk, then closes its input,
// all within `deadline`.
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> write_provider_prompt_before_deadline(
    std::shared_ptr<agents::ProviderProcess> process, std::string text, core::Uuid run_id, domain::AgentEngine engine,
    std::chrono::steady_clock::duration deadline, const core::Clock& clock);

}  // namespace vz::chat
