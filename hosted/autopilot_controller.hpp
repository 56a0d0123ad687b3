#pragma once

// Auto's state: at most one active request per agent pane, each named by
// its authority {agentId, paneId, sessionId, runId, generation}. A newer
// request of the same run replaces and cancels an older one and inherits
// its turn count; a request of another run or Agent on the pane cancels the
// old one and starts counting at 0. The count (decisions received) stops
// the run at its turn limit, and never wraps. Nothing is persisted.
//
// Locks, always in this order and never the other way round:
//   1. the transition lock, an async mutex whose holder may wait: it
//      serialises registering, every cancel and the Auto terminal restart;
//      nobody holds it while waiting for the service;
//   2. the registry lock, held for short lookups and updates only.
// The one link between a cancel and a waiting command is the record's
// cancellation signal: it wakes the waiter, or leaves a permit so that the
// next wait ends at once.
//
// The service calls of waiting commands run as tasks of the controller's
// own set, so a cancelled command answers at once while its abandoned call
// runs to its end (its token is wiped then) with nobody reading the result.
// `stop` cancels and joins them.
//
// Any task may call any operation; `ensure_authority`, `move_to_session`,
// `turns_used` and `complete_turn` also from plain threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/commands/autopilot_restart.hpp"

namespace vz::hosted {

using terminals::AutopilotAuthority;

enum class AutopilotRefusal : std::uint8_t {
  Invalid,    // a nil identifier or generation 0
  NotActive,  // not the pane's active request (or a newer one of its run is)
};

// What a waiting `autopilot_next` holds: its request's authority and
// cancellation signal.
class AutopilotRequestLease {
 public:
  const AutopilotAuthority& authority() const { return authority_; }
  // Completes once the request is cancelled or replaced (at once when that
  // happened before the wait).
  boost::asio::awaitable<void> cancelled() const;
  // Whether that has happened.
  bool is_cancelled() const { return signal_->has_value(); }

 private:
  friend class AutopilotController;
  AutopilotRequestLease(AutopilotAuthority authority, std::shared_ptr<core::SetOnce<bool>> signal)
      : authority_(authority), signal_(std::move(signal)) {}

  AutopilotAuthority authority_;
  std::shared_ptr<core::SetOnce<bool>> signal_;
};

class AutopilotController final : public terminals::AutopilotController {
 public:
  explicit AutopilotController(boost::asio::any_io_executor executor);
  AutopilotController(const AutopilotController&) = delete;
  AutopilotController& operator=(const AutopilotController&) = delete;
  // Cancels the calls still running; `stop` joins them.
  ~AutopilotController() override;

  boost::asio::awaitable<core::AsyncMutex::Guard> lock_transition() override;

  // Registers a request; the caller holds the transition guard. Invalid, or
  // NotActive when an equal or newer generation of the run is registered
  // (which stays, unsignalled).
  std::expected<AutopilotRequestLease, AutopilotRefusal> begin(const AutopilotAuthority& authority);
  // The run's turn count, while the lease is active.
  std::expected<std::uint16_t, AutopilotRefusal> turns_used(const AutopilotRequestLease& lease) const;
  // Counts one decision, while the lease is active.
  std::expected<void, AutopilotRefusal> complete_turn(const AutopilotRequestLease& lease);

  // Whether `authority` is its pane's active request: Invalid, NotActive or
  // (none) authorized.
  std::optional<AutopilotRefusal> authority_refusal(const AutopilotAuthority& authority) const;
  bool ensure_authority(const AutopilotAuthority& authority) override;
  bool move_to_session(const AutopilotAuthority& authority, core::Uuid session) override;

  // `cancel_autopilot`: under the transition lock, removes and signals the
  // pane's request when all five values match.
  boost::asio::awaitable<std::expected<void, AutopilotRefusal>> cancel_request(AutopilotAuthority authority);
  // A terminal of an agent pane ended: its request goes when it is the
  // same Agent's on the same session.
  boost::asio::awaitable<void> cancel_for_terminal(core::Uuid agent, core::Uuid pane, core::Uuid session) override;
  // Sign-out and quit: every request goes.
  boost::asio::awaitable<void> cancel_all();

  // Runs a waiting command's service call as a task of the controller.
  void start_call(boost::asio::awaitable<void> call, std::string_view name);
  boost::asio::awaitable<void> stop();

  std::size_t active_requests() const;

 private:
  struct Record {
    std::shared_ptr<core::SetOnce<bool>> signal;
    AutopilotAuthority authority;
    std::uint16_t turns = 0;
  };
  // The pane's record, when the lease's five values are its own.
  const Record* leased_locked(const AutopilotRequestLease& lease) const;
  std::optional<AutopilotRefusal> refusal_locked(const AutopilotAuthority& authority) const;

  core::AsyncMutex transition_;
  mutable std::mutex registry_mutex_;
  std::unordered_map<core::Uuid, Record> registry_;  // guarded by registry_mutex_
  core::TaskSet calls_;
};

}  // namespace vz::hosted
