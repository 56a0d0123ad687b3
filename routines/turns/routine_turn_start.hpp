#pragma once

// A routine's due occurrence run as the first turn of a fresh routine chat
// of its Agent. The start builds the chat, the briefing and the engine
// launch in memory, refuses what it can before anything durable happens,
// then claims the occurrence (run receipt, chat and advanced routine book
// in one transaction), starts the engine program under the start deadline,
// hands it the prompt under the same deadline, marks the receipt started,
// registers the run and hands it to the chat service's run driver.
//
// Every way out after the claim either reaches the started receipt or
// settles the claim: the start settles it itself when a step fails, and a
// `RoutineStartGuard` settles a start abandoned half-way from a task the
// chat service owns (and joins at quit).
//
// The start holds the chat service's turn-start lock from after its request
// checks to its return, across the spawn and prompt deadlines. That lock is
// not the thread lock, so a hung engine spawn never blocks the chat screens.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/runs/turn_driver.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/routine/routine_book.hpp"
#include "libs/core/uuid.hpp"

namespace vz::routines {

inline constexpr std::size_t kMaxRoutinePromptBytes = 262'144;
inline constexpr std::size_t kMaxRoutinePromptGraphemes = 64'000;
inline constexpr std::uint64_t kMaxLiveRunsBeforeRoutine = 16;
// Shown in the routine chat instead of a prompt that carries a credential.
inline constexpr std::string_view kSensitivePromptShown = "Sensitive value omitted.";

// One prepared occurrence, as the routines service builds it.
struct RoutineTurnRequest {
  std::string routine_name{};  // the chat's title
  std::string prompt{};        // the turn's prompt, already composed
  core::Uuid routine_id{};
  core::Uuid agent_id{};
  std::int64_t scheduled_for_unix_ms = 0;
  std::uint16_t version = 1;
  domain::RoutineBook observed{};  // as the routines service read it
  domain::RoutineBook advanced{};  // next run past the occurrence, last run chat = the new chat
  domain::RoutineBook failure{};   // last run chat cleared, last error set
  // The routine's own folder, when it names one (bytes as stored).
  std::optional<std::string> workspace_folder{};
  core::Uuid request_id{};  // stable for the occurrence
  core::Uuid thread_id{};   // the new routine chat
  std::int64_t created_at_unix_ms = 0;
};

struct RoutineTurnStart {
  core::Uuid thread_id;
  // The new run; none when the claim was a replay and nothing was launched.
  std::optional<core::Uuid> run_id;
};

// What the start needs besides the chat service.
struct RoutineTurnEnvironment {
  // The application's data folder: places inside it are refused.
  std::filesystem::path app_data;
  std::chrono::steady_clock::duration start_deadline = chat::kTurnStartDeadline;
};

// Steps before any lock: the request's identities, version, time, name and
// prompt. Returns the trimmed prompt.
std::expected<std::string, domain::ChatApplicationError> checked_routine_turn_request(
    const RoutineTurnRequest& request);

boost::asio::awaitable<std::expected<RoutineTurnStart, domain::ChatApplicationError>> start_routine_turn(
    std::shared_ptr<chat::ChatService> service, RoutineTurnRequest request, RoutineTurnEnvironment environment);

// Settles a claimed, never-started run as failed: the receipt failed
// without a chat, the chat deleted, `failure` stored over `advanced`.
// Conflict when the store wrote nothing (no receipt, or the book changed).
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> fail_claimed_routine_start(
    const chat::ChatService& service, core::Uuid request_id, core::Uuid agent_id, core::Uuid routine_id,
    core::Uuid thread_id, domain::RoutineBook advanced, domain::RoutineBook failure);

// The end of a routine chat's turn settles its run receipt: completed when
// the chat ended idle (a stopped turn too), failed otherwise; other chats
// are left alone (routine_receipts.hpp).
boost::asio::awaitable<void> settle_routine_turn(const persistence::PersistenceService& persistence,
                                                 const chat::FinishedChatTurn& turn);

}  // namespace vz::routines
