#pragma once

// The live voice sockets of the process: at most two WebSocket
// conversations with the persona Tavren, each relaying text frames between
// the front end and the hosted service without reading them.
//
// `VoiceLiveSockets` is the one registry of open sockets. A connect takes
// one of its limiter's two permits before it opens a connection, notes the
// generation, and registers the socket (`insert`) with the generation it
// noted: `close_all` raises the generation, so no socket opened meanwhile
// survives it. Socket ids start at 1 and wrap at 2^32.
//
// Each socket has one task (`start`): it relays frames from its outgoing
// queue (16 frames) to the service and the service's text frames to the
// front end as {"kind": "message", "data": text}, pings every 20 s (a late
// tick delays the ticks after it), and ends at the first tick 60 s after
// the last incoming item, pongs included. Each write, with its flush, has
// 60 s. It ends with exactly one {"kind": "closed", "code": code}, last:
//   1000  its close cell fired (`remove`, `close_all`) or its queue ended
//   1001  a text frame could not reach the front end
//   1003  the service sent a binary frame
//   1005  the service's Close frame had no status; otherwise its status
//   1006  idle, a failed or late write, a read error, an incoming message
//         or frame over 1 MiB, or the connection's end without a Close
// and on every way out takes its entry out of the registry and returns its
// permit. The registry writes no log events.
//
// Registry operations from any task; each holds the registry lock for a
// few map operations only. The tasks belong to the registry's task set.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/channel.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::platform {
class FrontEndChannel;
}

namespace vz::platform {
class WebSocket;
}

namespace vz::voice {

using LiveConnection = platform::WebSocket;

inline constexpr std::size_t kLiveSocketLimit = 2;
inline constexpr std::size_t kLiveQueueFrames = 16;
inline constexpr std::chrono::seconds kLivePingInterval{20};
inline constexpr std::chrono::seconds kLiveIdleLimit{60};
inline constexpr std::chrono::seconds kLiveWriteLimit{60};

namespace live_code {
inline constexpr std::uint16_t kNormal = 1000;
inline constexpr std::uint16_t kGoingAway = 1001;
inline constexpr std::uint16_t kUnsupported = 1003;
inline constexpr std::uint16_t kNoStatus = 1005;
inline constexpr std::uint16_t kAbnormal = 1006;
}  // namespace live_code

using LiveQueue = core::Channel<std::string>;

// A sending end of a socket's outgoing queue. Copies share one hold on the
// queue: it ends once the last copy is gone.
class LiveSender {
 public:
  enum class Put : std::uint8_t { Queued, Full, Gone };

  // Queues `frame`, waiting up to `limit` on `clock` for room: Full when
  // there was none in time, Gone when the socket's task has let go of the
  // queue.
  boost::asio::awaitable<Put> put(std::string frame, std::shared_ptr<const core::Clock> clock,
                                  std::chrono::steady_clock::duration limit) const;

 private:
  friend struct LiveQueueEnds;
  std::shared_ptr<LiveQueue> queue_;
  std::shared_ptr<const void> hold_;
};

// The receiving end, which the socket's task owns; letting it go ends
// every put, waiting or to come.
class LiveReceiver {
 public:
  LiveReceiver() = default;
  LiveReceiver(LiveReceiver&&) noexcept = default;
  LiveReceiver& operator=(LiveReceiver&&) noexcept;
  ~LiveReceiver();
  LiveQueue& queue() const { return *queue_; }

 private:
  friend struct LiveQueueEnds;
  std::shared_ptr<LiveQueue> queue_;
};

struct LiveQueueEnds {
  LiveSender sender;
  LiveReceiver receiver;
  static LiveQueueEnds make();
};

// The writing side of a socket's close cell: setting it, or letting it
// go, wakes the socket's task.
class LiveCloseSender {
 public:
  LiveCloseSender() = default;
  LiveCloseSender(LiveCloseSender&&) noexcept = default;
  LiveCloseSender& operator=(LiveCloseSender&&) noexcept;
  ~LiveCloseSender();
  void set() const;

 private:
  friend struct LiveCloseCell;
  std::shared_ptr<core::Channel<bool>> cell_;
};

class LiveCloseObserver {
 public:
  bool fired() const;
  // Until the cell is set or its writer is gone.
  boost::asio::awaitable<void> wait() const;

 private:
  friend struct LiveCloseCell;
  std::shared_ptr<core::Channel<bool>> cell_;
};

struct LiveCloseCell {
  LiveCloseSender sender;
  LiveCloseObserver observer;
  static LiveCloseCell make();
};

// One permit of the limiter; returned when let go.
class LivePermit {
 public:
  LivePermit(LivePermit&& other) noexcept : free_(std::move(other.free_)) {}
  LivePermit& operator=(LivePermit&&) = delete;
  ~LivePermit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  friend class VoiceLiveSockets;
  explicit LivePermit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

struct SocketEntry {
  LiveSender outgoing;
  LiveCloseSender close;
};

// What a socket's task runs with.
struct LiveSocketParts {
  std::unique_ptr<LiveConnection> connection;
  LiveReceiver outgoing;
  LiveCloseObserver close;
  std::shared_ptr<platform::FrontEndChannel> events;
  LivePermit permit;
  std::uint32_t id = 0;
};

class VoiceLiveSockets {
 public:
  VoiceLiveSockets(boost::asio::any_io_executor executor, std::shared_ptr<const core::Clock> clock);

  // One permit, without waiting; none while two are out.
  std::optional<LivePermit> try_permit();
  std::uint32_t generation() const { return generation_.load(); }
  // The new socket's id; refused (both senders dropped) with two entries
  // held or when the generation moved from `noted`.
  std::expected<std::uint32_t, std::monostate> insert(LiveSender outgoing, LiveCloseSender close, std::uint32_t noted);
  // Sets the entry's close cell and drops it; an unknown id does nothing.
  void remove(std::uint32_t id);
  std::optional<LiveSender> sender(std::uint32_t id) const;
  // Raises the generation, then closes and drops every entry.
  void close_all();
  std::size_t size() const;

  // Starts the task of the inserted socket `parts.id`.
  void start(LiveSocketParts parts);
  // Quit: closes every socket and waits for their tasks.
  boost::asio::awaitable<void> stop();

  const std::shared_ptr<const core::Clock>& clock() const { return clock_; }

  struct Map {
    mutable std::mutex mutex;
    std::map<std::uint32_t, SocketEntry> entries;
  };

 private:
  std::shared_ptr<Map> map_ = std::make_shared<Map>();
  std::shared_ptr<std::atomic<std::size_t>> free_ = std::make_shared<std::atomic<std::size_t>>(kLiveSocketLimit);
  std::atomic<std::uint32_t> next_id_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::shared_ptr<const core::Clock> clock_;
  core::TaskSet tasks_;
};

// The relay of one open socket until it ends, with its code; the close
// cell is the caller's. Exposed for the benchmarks.
boost::asio::awaitable<std::uint16_t> pump(std::shared_ptr<LiveConnection> connection, LiveReceiver outgoing,
                                           std::shared_ptr<platform::FrontEndChannel> events,
                                           std::shared_ptr<const core::Clock> clock, LiveCloseObserver close);

}  // namespace vz::voice
