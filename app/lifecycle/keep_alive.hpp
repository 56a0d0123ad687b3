#pragma once

// Keep-alive: keeping the program and its agents going after the window
// closes. On this desktop the feature is not offered: the view always says
// unsupported, the system gives no idle-sleep prevention (a hold fails at
// once, without asking it), and there is neither a status item nor a dock
// icon. The service, its lane and its operations still exist, so that the
// settings page, the quit teardown and the exit path work unchanged.
//
// The lane is a thread of the service's own ("vzen-keep-awake"), started
// when the service is made and fed through one unbounded channel, whose one
// sending end the `ResourceLease` keeps. It remembers whether a lease is
// held: a hold while released takes the lease (logging
// "keep_alive.lease_acquire_failed" when it cannot, once per change from
// released to held), a release while held gives it back, and a barrier is
// answered once every message before it was handled. `shutdown` releases,
// waits for a barrier at most 500 ms, and closes the channel; the thread then
// ends and is joined when the service goes. When the thread cannot be
// started ("keep_alive.lease_unavailable") the lease stays empty and every
// send answers false.
//
// `view` reads the stored preference under the service's async mutex, on
// the blocking pool. `apply` runs on the main thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::platform {
class IdleSleepPrevention;
}

namespace vz::app {

inline constexpr std::chrono::milliseconds kKeepAliveShutdownBound{500};

// A message of the lane channel.
struct LaneMessage {
  // true: hold the idle-sleep lease; false: release it.
  struct Hold {
    bool held = false;
  };
  // Answered once every earlier message was handled.
  struct Barrier {
    std::promise<void> reply;
  };
  std::variant<Hold, Barrier> value;
};

struct LaneQueue;

// The sending end of the lane channel, behind its mutex; empty when the lane
// could not be started and after `shutdown`.
class ResourceLease {
 public:
  // True when the message was handed to the lane; false when the lease is
  // empty (the message, and a reply channel inside it, is then dropped).
  bool send(LaneMessage message);

 private:
  friend class KeepAliveService;
  std::mutex mutex_;
  std::shared_ptr<LaneQueue> queue_;  // guarded by mutex_
};

// `keep_alive_status`'s reply: {"schemaVersion": 1, "supported", "enabled",
// "readOnly"}.
struct KeepAliveView {
  std::uint16_t schema_version = 1;
  bool supported = false;
  bool enabled = false;
  bool read_only = false;

  bool operator==(const KeepAliveView&) const = default;
};

VZ_DESCRIBED(KeepAliveView);

enum class KeepAliveUpdate : std::uint8_t { None, StatusRefresh, DockRestore };

// "No agents running", "1 agent running", "12 agents running".
std::string status_line(std::uint64_t count);

// The receiving end of the keep-alive choice the older Mac application's
// data carried. The migration's side learns, from the future its channel
// gave it, when the last receiving end is gone.
struct MacKeepAliveChoiceState;
using MacKeepAliveChoice = std::shared_ptr<const MacKeepAliveChoiceState>;
std::pair<MacKeepAliveChoice, std::future<void>> mac_keep_alive_choice(bool enabled);

class KeepAliveService {
 public:
  struct Options {
    // Null: this desktop's (which never gives a lease).
    std::shared_ptr<platform::IdleSleepPrevention> prevention;
    // Starts the lane with its loop; throws std::system_error when it
    // cannot. Null: a thread of the service's own.
    std::function<std::thread(std::function<void()> loop)> start_lane;
  };

  // Never fails; without a lane the service works on with an empty lease.
  static std::shared_ptr<KeepAliveService> create(persistence::PersistenceService persistence, Options options);
  static std::shared_ptr<KeepAliveService> create(persistence::PersistenceService persistence) {
    return create(std::move(persistence), Options{});
  }
  ~KeepAliveService();
  KeepAliveService(const KeepAliveService&) = delete;
  KeepAliveService& operator=(const KeepAliveService&) = delete;

  // {1, false, the stored choice (false when none or read-only), read-only};
  // a database failure is its error.
  boost::asio::awaitable<std::expected<KeepAliveView, domain::AppError>> view();

  // Main thread. A status refresh has no status item to show its line in
  // ("keep_alive.status_item_failed") and clears the restore mark; a dock
  // restore has no dock icon ("keep_alive.dock_restore_failed").
  void apply(KeepAliveUpdate update);
  // The restore mark, read and cleared at once (the focus handler's).
  bool take_restore_pending();

  // Releases the lease and closes the lane, waiting for it at most 500 ms;
  // every call after the first returns at once. Any thread.
  void shutdown();

  // Not taken up here: the choice is released unread.
  void adopt_mac_choice(MacKeepAliveChoice choice);

  ResourceLease& lease() { return lease_; }

 private:
  explicit KeepAliveService(persistence::PersistenceService persistence) : persistence_(std::move(persistence)) {}

  persistence::PersistenceService persistence_;
  core::AsyncMutex preference_mutex_;
  std::mutex presentation_mutex_;
  bool restore_pending_ = false;      // guarded by presentation_mutex_
  std::uint64_t running_agents_ = 0;  // guarded by presentation_mutex_
  ResourceLease lease_;
  std::thread lane_;
};

// `keep_alive_status`.
boost::asio::awaitable<std::expected<KeepAliveView, domain::AppError>> keep_alive_status_body(
    std::shared_ptr<KeepAliveService> service);

}  // namespace vz::app
