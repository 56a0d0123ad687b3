#pragma once

// A chat turn that has begun: its live state and the slots that the
// launcher, the run driver and the cancel paths fill and empty.
//
// A run is shared (by reference) between the run registry of the chat
// service, its driver, its launcher and commands. Its two ids never change;
// every other part sits behind its own fair asynchronous lock (AsyncLocked):
//   state             the live state below
//   process           the engine program, once it runs
//   attachment_claim  the turn's committed claim, dropped when the run ends
//   acp_session       the protocol session of a Cursor, Grok or OpenCode
//                     turn, once its prompt was sent (so a stop reaches it)
// Lock order: the chat service's turn-start and thread locks come before a
// run's state lock, and the session lock after it; no one holds two runs'
// states at once, and the registry lock is never held while a state lock is
// awaited. The slots are locked one at a time; whoever takes the process
// out to terminate it keeps the slot locked until the tree is gone.
//
// A run is finished exactly when `finished` is set; it then takes no more
// events and cannot be cancelled, but stays registered (late readers still
// see its end) until the registry is pruned.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/service/async_locked.hpp"
#include "chat/service/chat_runtime_event.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "chat/service/run_revision.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "domain/notification/notification_event.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::agents {
class ProviderProcess;
}

namespace vz::chat {

class HeldAgentSession;
class RemoteAuthority;
class RunUpdateSignal;

// Where each transcript item of the working copy sits.
using ChatItemIndex = std::unordered_map<std::string, std::size_t>;

// The index for writing: a private copy first while anyone else still
// holds it (copy on write), an empty one when there is none.
ChatItemIndex& writable_item_index(std::shared_ptr<const ChatItemIndex>& index);

// Who stopped a turn: the user (a Stop, a paired phone, an approval's
// answer, a sign-out) or the application as it quit. The chat says which.
enum class RunStopCause : std::uint8_t { Builder, Quit };

struct ActiveChatRunState {
  // A state over the thread as the run's start stored it, with its revision
  // cached, an empty update log and every flag clear. The base of its first
  // store is the mark of that store when given, else a copy of the thread.
  static ActiveChatRunState create(domain::ChatThread thread, std::string revision, const core::Clock& clock,
                                   std::optional<persistence::ChatStoreMark> stored = std::nullopt);

  domain::ChatThread thread;  // the working copy
  BoundedEventLog updates;
  // Of `thread`; emptied by every change of it (reset), or by a batch that
  // names the first item it changed (reset_from_item).
  RunRevisionCache revision;
  // The oldest open approval, the one the window shows; the approvals that
  // arrived after it wait behind it in arrival order and open one by one
  // as the ones before them are answered.
  std::optional<domain::PendingToolApproval> pending_approval;
  std::deque<domain::PendingToolApproval> queued_approvals;
  // Plugin calls of the run whose approval dialog is open, oldest first:
  // the call's name (domain/chat/runs/gateway_call_label.hpp) and, once found,
  // its item, which shows as waiting for the user while its wait lasts. A
  // dialog is tied to an item once: `approval_asked` holds the items ever
  // tied.
  struct ApprovalWait {
    std::uint64_t id = 0;
    std::string label;
    std::optional<std::string> item_id;
  };
  std::vector<ApprovalWait> approval_waits;
  std::unordered_set<std::string> approval_asked;
  std::uint64_t next_approval_wait = 1;
  core::SteadyTime persisted_at;  // when the working copy was last stored
  std::optional<core::SteadyTime> finished_at;
  // The base of the next compare-and-swap: the thread as the run began on
  // it until the run's first store, then the mark of the run's last store
  // (the run keeps no second copy of a thread it has stored).
  persistence::RunningChatBase stored_base;
  // The working copy changed since it was last stored; whoever changes it
  // without storing it sets this.
  bool unstored_changes = false;
  // A reader that holds the run as of an update numbered below this one
  // resynchronises, even while the log still holds what came after: a
  // view that could not show every changed item was handed out up to here,
  // and the items it left out may have changed before it too.
  std::uint64_t resync_below = 0;
  // Why the last batch of engine events was refused, when its fold or its
  // validation refused it: the run's failure then says so.
  std::optional<domain::ChatApplicationError> refused_batch;
  std::shared_ptr<const ChatItemIndex> item_index;
  std::shared_ptr<RunUpdateSignal> update_signal;
  std::int64_t started_at_unix_ms = 0;
  bool stop_requested = false;
  RunStopCause stop_cause = RunStopCause::Builder;
  bool failed = false;
  bool succeeded = false;
  bool finished = false;

  // The working copy's revision, computed once per change of the copy.
  // Call with the state locked.
  std::expected<std::string, domain::ChatApplicationError> current_revision();
  // The length of the working copy's JSON form, when the run's last store
  // wrote exactly that form and the copy has not changed since. Call with
  // the state locked.
  std::optional<std::uint64_t> stored_payload_bytes();
  // The view of the working copy with its revision and the pending
  // approval. Call with the state locked.
  std::expected<ChatThreadView, domain::ChatApplicationError> view();
  // The same view holding only the items changed after the update numbered
  // `after` (in transcript order), for a reader that holds the run as of
  // then; none when the update log cannot tell which changed. Only those
  // items are copied, so it serves a transcript too long for a whole view.
  // When they do not all fit one view, it holds those changed longest ago
  // that do, and `through` is the number of the last change it shows: the
  // reader holds the run as of then once it has the view. Call with the
  // state locked.
  struct ChangedItems {
    ChatThreadView view;
    std::optional<std::uint64_t> through;
  };
  std::expected<std::optional<ChangedItems>, domain::ChatApplicationError> changed_items_view(std::uint64_t after);
  // The item's view as the window sees it now: waiting for the user while
  // an open approval dialog is tied to it. Call with the state locked.
  ChatItemView live_item_view(const domain::ChatItem& item) const;
  // Ties the oldest untied wait of the item's name to the item at
  // `position`, when the item is a gateway call in progress that no dialog
  // was tied to; whether it did. Call with the state locked.
  bool tie_approval_wait(std::size_t position);
  // Drops the retained updates and skips one number, so that followers
  // reload the whole thread; wakes them. Call with the state locked.
  std::expected<void, domain::AppError> invalidate_incremental_history();

 private:
  ActiveChatRunState(domain::ChatThread working, std::shared_ptr<RunUpdateSignal> signal);
};

// How a finished run ended: completed, cancelled (a stop was asked) or
// failed. Call with the state locked.
domain::AgentRunOutcome finished_outcome(const ActiveChatRunState& state);

// What the source of a turn does once the turn's end is stored (after the
// service's follow-ups); once per run.
using TurnFinishedHook = std::function<boost::asio::awaitable<void>(FinishedChatTurn turn)>;

class ActiveChatRun {
 public:
  ActiveChatRun(core::Uuid run_id, core::Uuid thread_id, ActiveChatRunState state, TurnFinishedHook on_finished = {},
                std::shared_ptr<const RemoteAuthority> remote_authority = {})
      : run_id(run_id),
        thread_id(thread_id),
        on_finished(std::move(on_finished)),
        remote_authority(std::move(remote_authority)),
        state(std::move(state)) {}
  ActiveChatRun(const ActiveChatRun&) = delete;
  ActiveChatRun& operator=(const ActiveChatRun&) = delete;

  const core::Uuid run_id;
  const core::Uuid thread_id;
  const TurnFinishedHook on_finished;
  // The paired phone's authority when the phone asked for the turn; none
  // for a turn started on this machine (chat/runs/remote_authority.hpp).
  const std::shared_ptr<const RemoteAuthority> remote_authority;
  AsyncLocked<ActiveChatRunState> state;
  AsyncLocked<std::shared_ptr<agents::ProviderProcess>> process;
  AsyncLocked<std::optional<AttachmentClaim>> attachment_claim;
  AsyncLocked<std::shared_ptr<HeldAgentSession>> acp_session;
};

// A turn that started: its run, whose chat each caller shows in the form it
// needs once the start has returned.
struct ChatTurnStart {
  core::Uuid run_id;
  std::shared_ptr<ActiveChatRun> run;
};
// The started chat's view with its revision (read-only past 16 MiB),
// projected under the run's lock.
boost::asio::awaitable<std::expected<ChatThreadView, domain::ChatApplicationError>> started_thread_view(
    ChatTurnStart start);
// The start's reply {"schemaVersion": 1, "runId", "thread"} with the view
// of started_thread_view, written once straight from the run's chat under
// the run's lock into the bytes of a written JSON value.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::ChatApplicationError>> written_turn_start(
    ChatTurnStart start);

}  // namespace vz::chat
