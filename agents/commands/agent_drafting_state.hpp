#pragma once

// The drafting service's own records (agent_drafting_service.hpp): the call
// that one draft's waiter and its drafting task share, and the state under
// the service's state lock with the steps that change it. Only the
// service's sources include this.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/agent_drafting_service.hpp"
#include "libs/core/async/watch.hpp"

namespace vz::agent_commands {

// One draft request as its waiter (`draft_hosted`) and its drafting task
// see it: the cancellation, set before anyone is woken so that a waiter
// that looks later still sees it, and the single-use answer, which the task
// hands over only while the waiter is still there. Any thread.
class DraftCall {
 public:
  void cancel();
  bool cancelled() const;
  // False when the waiter has gone: nobody will see the answer.
  bool deliver(DraftingResult<DraftResult> answer);
  // The task ended; no answer follows.
  void close();
  // The waiter gives up its end.
  void leave();

  std::optional<DraftingResult<DraftResult>> take_answer();
  bool closed() const;

  // The version of the call's changes, and a wait for the next one.
  std::uint64_t version() const { return changes_.snapshot().version; }
  boost::asio::awaitable<void> changed(std::uint64_t seen);

 private:
  void changed_now() { changes_.set(0); }

  mutable std::mutex mutex_;
  bool cancelled_ = false;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  bool left_ = false;       // guarded by mutex_
  std::optional<DraftingResult<DraftResult>> answer_;  // guarded by mutex_
  core::Watch<int> changes_;
};

struct ActiveDraftRequest {
  std::string request_id;
  std::shared_ptr<DraftCall> call;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

struct ReadyDraftRecord {
  std::string request_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

// A fresh acceptance's start: the intent to store, or the Agent id of a
// finished acceptance that is asked for again.
using AcceptanceStart = std::variant<AgentProfilePersistIntent, core::Uuid>;

struct AgentDraftingService::ServiceState {
  std::optional<PendingAcceptance> pending_acceptance;
  std::vector<std::string> orphaned_rows;  // no duplicates
  std::optional<ActiveDraftRequest> active_request;
  std::optional<ReadyDraftRecord> ready_draft;
  std::optional<CompletedAcceptance> completed_acceptance;
  domain::AgentDraftLifecycle lifecycle;
  // The waiting rows as last handed to the store, and that hand-over's number.
  std::vector<std::string> kept_rows;
  std::uint64_t rows_version = 0;

  // The lifecycle's row to delete, when it holds one.
  const std::string* cleanup_row() const;
  void queue_orphan(std::string row_id);
  // Every row waiting for deletion: the orphans, then the lifecycle's.
  std::vector<std::string> waiting_rows() const;
  bool waits_for(const std::string& row_id) const;
  // The write of the waiting rows, when they changed since the last one.
  std::optional<RowsWrite> rows_change();

  DraftingResult<void> begin(const std::string& request_id, const std::string& seed, domain::AgentEngine engine,
                             std::shared_ptr<DraftCall> call, std::uint64_t now_ms);
  DraftingResult<DraftResult> settle(const std::string& request_id, const std::string& body, std::uint64_t now_ms);
  void fail(const std::string& request_id, account::HostedDraftError error, std::uint64_t now_ms);
  void retire(const std::string& request_id, bool expired);
  DraftingResult<void> cancel(const std::string& request_id);
  DraftingResult<void> give_up(const std::string& request_id);
  void row_deleted(const std::string& row_id);

  // Acceptance (agent_draft_acceptance.cpp).
  DraftingResult<AcceptanceStart> start_acceptance(const std::string& request_id, const std::string& idempotency_key,
                                                   std::int64_t now_unix_ms);
  DraftingResult<core::Uuid> finish_acceptance(const std::string& request_id, const std::string& idempotency_key,
                                               const core::Uuid& stored);
};

template <typename Step>
boost::asio::awaitable<std::invoke_result_t<Step&, AgentDraftingService::ServiceState&>>
AgentDraftingService::with_state(Step step) {
  std::optional<std::invoke_result_t<Step&, ServiceState&>> result;
  std::optional<RowsWrite> write;
  {
    auto guard = co_await state_lock_.lock();
    result.emplace(step(*state_));
    write = state_->rows_change();
  }
  auto storing = store_rows(std::move(write));
  co_await std::move(storing);
  co_return std::move(*result);
}

// What a failed hosted call answers, and what the lifecycle records of it.
struct HostedFailure {
  domain::AgentDraftingErrorKind answer;
  domain::DraftFailure recorded;
};
HostedFailure hosted_failure(account::HostedDraftError error);

domain::AgentDraftingServiceError drafting_error(domain::AgentDraftingErrorKind kind);
domain::AgentDraftingServiceError drafting_error(domain::DraftFailure failure);

using DraftingRefusal = std::unexpected<domain::AgentDraftingServiceError>;
inline DraftingRefusal refused(domain::AgentDraftingErrorKind kind) { return DraftingRefusal(drafting_error(kind)); }
inline DraftingRefusal refused(domain::DraftFailure failure) { return DraftingRefusal(drafting_error(failure)); }

}  // namespace vz::agent_commands
