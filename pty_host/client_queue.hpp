#pragma once

// One connected application instance as the host sees it: the queue of
// encoded frames waiting for its stream connection, bounded in output bytes
// and in events so that a client that stops reading costs the host a fixed
// amount of memory and never slows a session down.
//
// The queue keeps one lane per session (and one for what concerns no
// session, the relayed hook requests). A lane keeps its own order: a
// session's events stay behind the output queued before them. The writer
// takes the lanes in turn, a frame from each, so a quiet session's echo
// waits behind at most one frame of another session's flood, never behind
// its whole backlog.
//
// Shared by handle between the host's client table, the subscriber maps of
// the sessions it watches and its two connection tasks. Thread-safe: the
// queue has its own lock, which is taken after a session's state lock and
// never the other way round.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core::detail {
class WaitQueue;
}

namespace vz::pty_host {

inline constexpr std::size_t kMaxQueuedEvents = 4096;

// An encoded frame, shared by every client it goes to.
using SharedFrame = std::shared_ptr<const core::Bytes>;

struct ClientCapabilities {
  bool hook_relay = false;
  bool handback_exit = false;
};

class Client {
 public:
  Client(std::uint64_t id, ClientCapabilities capabilities);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  std::uint64_t id() const { return id_; }
  bool hook_relay() const { return capabilities_.hook_relay; }
  bool handback_exit() const { return capabilities_.handback_exit; }

  // Queues one output frame of `session` unless the client's queued output
  // would pass the limit (false: the caller marks this client lagging in
  // its session). Without a session the frame goes to the lane of no
  // session.
  bool push_output(const core::Uuid& session, const SharedFrame& frame, std::size_t limit);
  bool push_output(const SharedFrame& frame, std::size_t limit) { return push_output(core::Uuid(), frame, limit); }
  // Queues one event frame behind what `session`'s lane holds; with
  // kMaxQueuedEvents already queued the client is closed instead and the
  // frame dropped.
  void push_event(const core::Uuid& session, SharedFrame frame);
  void push_event(SharedFrame frame) { push_event(core::Uuid(), std::move(frame)); }

  // Waits for queued frames and takes them, up to about `max_bytes` (at
  // least one): one frame from each lane in turn, each lane oldest first;
  // empty once the client is closed, even with frames still queued.
  boost::asio::awaitable<std::vector<SharedFrame>> next_frames(std::size_t max_bytes);

  void close();
  bool is_closed() const { return closed_.load(); }

  // The stream connection's socket, once its greeting is written: while
  // nothing is queued and the connection's writer waits, a frame is sent on
  // it at once from the thread that queues it, and only what the socket
  // does not take waits for the writer. Taken away before the connection
  // closes.
  void attach_socket(int fd);
  void detach_socket();

  // One stream connection per client: true when this call attached it.
  bool attach_stream() { return !stream_attached_.exchange(true); }
  void detach_stream() { stream_attached_.store(false); }
  bool stream_attached() const { return stream_attached_.load(); }

  // Queue figures, for tests.
  std::size_t queued_output_bytes() const;
  std::size_t queued_events() const;

 private:
  struct Item {
    SharedFrame frame;
    bool output = false;
  };
  using Lane = std::deque<Item>;

  // With the queue's lock held: sends what it can of `frame` when nothing
  // is queued and the writer waits; returns what is left to queue (null
  // when all went).
  SharedFrame send_at_once(const SharedFrame& frame);
  // With the queue's lock held.
  void enqueue(const core::Uuid& session, Item item);
  bool nothing_queued() const { return turns_.empty(); }

  std::uint64_t id_;
  ClientCapabilities capabilities_;
  std::shared_ptr<core::detail::WaitQueue> queue_;
  // Guarded by the wait queue's mutex. A lane exists while it holds
  // frames; `turns_` lists those lanes in the order the writer visits them.
  std::map<core::Uuid, Lane> lanes_;
  std::deque<core::Uuid> turns_;
  std::size_t output_bytes_ = 0;
  std::size_t events_ = 0;
  int socket_ = -1;
  bool writer_busy_ = true;  // the writer holds frames it has not written yet
  std::atomic<bool> closed_{false};
  std::atomic<bool> stream_attached_{false};
};

}  // namespace vz::pty_host
