#pragma once

// Stopping a live turn from outside its driver, when the chat's owner asks
// (the window's stop button, sign-out, task execution, a paired phone).
//
// A stop marks the run first, so a start still in progress settles instead
// of prompting, then cancels the turn of its protocol session, or
// interrupts the engine program (SIGINT to its process group). The driver ends the turn when the program exits; a
// program still there `kStopGrace` later, on the service's clock, has its whole process tree ended by a task of the
// service. Success means the stop was asked for, not that the turn has ended.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/runs/run_update_reads.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class ChatService;

inline constexpr std::chrono::milliseconds kStopGrace{1'500};

// Nil ids: "The chat run request is invalid."; no such run of that thread:
// RunNotFound; another owner's chat: NotFound; a finished run: success,
// nothing done; a failed interrupt: ProviderUnavailable (the tree is still
// ended after the grace).
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> cancel_turn_for_owner(
    std::shared_ptr<ChatService> service, RunOwner owner, core::Uuid thread_id, core::Uuid run_id);

// Answers the approval the window shows for a general chat's run: the
// agent's parked permission request gets the option the decision picks, and
// `denyAndStop` also stops the turn. Empty ids: "The approval request is
// invalid."; a finished run or one without a protocol session: RunNotFound;
// another approval than the pending one, or one the session no longer
// holds: "That approval is no longer pending."; an answer that could not
// be written leaves the approval pending.
boost::asio::awaitable<std::expected<ChatThreadView, domain::ChatApplicationError>> respond_approval(
    ChatService& service, core::Uuid thread_id, core::Uuid run_id, std::string request_id,
    domain::ToolApprovalDecision decision);

// Stops every live turn as the application quits, as a Stop does but with
// no grace for the program (its tree is ended at once), each chat saying
// the quit stopped it; then waits until the `bound` has passed for their
// ends to be folded and stored, so that the next start shows them ended.
boost::asio::awaitable<void> stop_turns_for_quit(std::shared_ptr<ChatService> service,
                                                 std::chrono::milliseconds bound);

// Stops the thread's live turn, if it has one, for a paired phone: the
// run's owner is read under its lock and the stop is asked for as that
// owner would ask. No live run: success, nothing done; the stop's own
// failure otherwise. Starts no program.
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> remote_stop(
    std::shared_ptr<ChatService> service, core::Uuid thread_id);

}  // namespace vz::chat
