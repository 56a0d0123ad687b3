#pragma once

// How a native terminal's output reaches its consumer: a bounded channel of
// `TerminalOutputEvent` items fed by a forwarder thread that reads the
// pseudo-terminal, and the in-flight budget that keeps a slow consumer from
// letting memory grow (the forwarder stops reading instead, which in turn
// slows the terminal's process).
//
// The channel has one sending end, used either from a thread (blocking) or
// from a coroutine, and one receiving end used from coroutines. Releasing
// the receiving end makes every later send fail and drops what is queued;
// releasing the sending end lets the receiver drain what is queued and then
// see the end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "libs/pty_host/process_exit_signal.hpp"
#include "libs/pty_host/pty_io.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

inline constexpr std::size_t kOutputChannelItems = 256;
inline constexpr std::size_t kOutputBudgetBytes = 262'144;
inline constexpr std::size_t kOutputChunkBytes = 65'536;
inline constexpr int kDrainAttempts = 64;

namespace detail {
struct OutputChannelState;
}

class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<detail::OutputChannelState> state) : state_(std::move(state)) {}
  OutputSender(OutputSender&&) noexcept = default;
  OutputSender& operator=(OutputSender&& other) noexcept;
  ~OutputSender() { close(); }

  // Blocks the calling thread while the channel is full. False when the
  // receiving end is gone (the item is dropped).
  bool send_blocking(TerminalOutputEvent item);
  // The same for a coroutine.
  boost::asio::awaitable<bool> send(TerminalOutputEvent item);

  std::size_t capacity() const;
  std::size_t free_places() const;
  // Blocks until more than `places` places are free. False when the
  // receiving end went away first.
  bool wait_free_places_above(std::size_t places) const;
  bool receiver_gone() const;

  // Ends the channel for the receiver after what is queued.
  void close();

 private:
  std::shared_ptr<detail::OutputChannelState> state_;
};

class OutputReceiver final : public TerminalOutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<detail::OutputChannelState> state) : state_(std::move(state)) {}
  ~OutputReceiver() override;

  boost::asio::awaitable<std::optional<TerminalOutputEvent>> recv() override;
  std::optional<TerminalOutputEvent> try_recv();

  // What is waiting to be taken now, and the most output bytes ever waiting
  // at once (for the memory budget's tests and benchmark).
  std::size_t queued_items() const;
  std::size_t queued_bytes() const;
  std::size_t peak_queued_bytes() const;

 private:
  std::shared_ptr<detail::OutputChannelState> state_;
};

struct OutputChannel {
  OutputSender sender;
  std::unique_ptr<OutputReceiver> receiver;
};

// A new channel with room for `capacity` items (256 for native sessions).
OutputChannel bounded_output_channel(std::size_t capacity = kOutputChannelItems);

// The forwarder's account of the output it sent that the consumer may not
// have taken yet. Only the forwarder thread uses it.
class QueuedOutput {
 public:
  // Waits until `next_size` more bytes fit the budget. True when the
  // consumer is gone and the forwarder must stop.
  bool wait_for_room(const OutputSender& sender, std::size_t next_size);
  void record(std::size_t size);

  std::size_t count() const { return sizes_.size(); }
  std::size_t bytes() const { return total_; }

 private:
  void forget_taken(std::size_t in_flight);

  std::deque<std::size_t> sizes_;
  std::size_t total_ = 0;
};

// Appends to buffer[filled..capacity) whatever `reader` has ready, in at most
// 64 reads. True when the end of output (or a failure) was met.
bool drain_ready(ReadReady& reader, std::span<std::uint8_t> buffer, std::size_t capacity, std::size_t& filled);

// The forwarder's body: reads until the end of output, sends `Output` items
// numbered from 0 under the budget, then waits for the exit status and sends
// `Exited`. Returns early, sending nothing more, when the consumer is gone.
void run_output_forwarder(ReadReady& reader, OutputSender& sender, const ProcessExitSignal& exit);

// Runs the forwarder on a new thread named "terminal-output". On failure to
// start, the reader, the sender and the exit signal are released.
std::expected<std::thread, std::error_code> spawn_draining_output_forwarder(
    std::unique_ptr<ReadReady> reader, OutputSender sender, std::shared_ptr<const ProcessExitSignal> exit);

// Names the calling thread (the kernel keeps the first 15 bytes).
void name_current_thread(std::string_view name);

}  // namespace vz::pty
