#pragma once

// How a native terminal's output reaches its consumer: a bounded channel of
// `TerminalOutputEvent` items fed by a forwarder task that reads the
// pseudo-terminal, and the in-flight budget that keeps a slow consumer from
// letting memory grow (the forwarder stops reading instead, which in turn
// slows the terminal's process).
//
// The channel is a `core::Channel` with an account of what the consumer has
// not taken yet (items and bytes) beside it. With a consumer taking the
// events (`deliver_to`), small ones skip the channel while it is idle. It has one sending end and one
// receiving end, both used from coroutines on any executor. Releasing the
// receiving end makes every later send fail and drops what is queued;
// releasing (or closing) the sending end lets the receiver drain what is
// queued and then see the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/channel.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_io.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

inline constexpr std::size_t kOutputChannelItems = 256;
inline constexpr std::size_t kOutputBudgetBytes = 262'144;
inline constexpr std::size_t kOutputChunkBytes = 65'536;
inline constexpr int kDrainAttempts = 64;

namespace detail {
struct OutputChannelState;
}

// The one sending end. Used by one task at a time.
class OutputSender {
 public:
  OutputSender() = default;
  explicit OutputSender(std::shared_ptr<detail::OutputChannelState> state) : state_(std::move(state)) {}
  OutputSender(OutputSender&&) noexcept = default;
  OutputSender& operator=(OutputSender&& other) noexcept;
  ~OutputSender() { close(); }

  // Waits while every place is taken. False when the receiving end is gone
  // (the item is dropped).
  boost::asio::awaitable<bool> send(TerminalOutputEvent item);
  // Without waiting: Full while every place is taken.
  core::TrySend try_send(TerminalOutputEvent item);

  // Waits until `next_size` more bytes fit the budget: there is room when
  // nothing is unconsumed, or when the unconsumed bytes and `next_size`
  // together stay within `budget`. True when the consumer went away first
  // (the forwarder must stop).
  boost::asio::awaitable<bool> wait_for_room(std::size_t next_size, std::size_t budget = kOutputBudgetBytes);

  bool receiver_gone() const;
  // Items and bytes sent that the consumer has not taken yet.
  std::size_t unconsumed_items() const;
  std::size_t unconsumed_bytes() const;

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
  boost::asio::awaitable<bool> deliver_to(std::shared_ptr<DirectOutputConsumer> consumer,
                                          std::size_t direct_bytes) override;

  // What is waiting to be taken now, and the most output bytes ever waiting
  // at once (for the memory budget's tests and benchmark).
  std::size_t queued_items() const;
  std::size_t queued_bytes() const;
  std::size_t peak_queued_bytes() const;

 private:
  std::optional<TerminalOutputEvent> taken(std::optional<TerminalOutputEvent> item);

  std::shared_ptr<detail::OutputChannelState> state_;
};

struct OutputChannel {
  OutputSender sender;
  std::unique_ptr<OutputReceiver> receiver;
};

// A new channel with room for `capacity` items (256 for native sessions).
OutputChannel bounded_output_channel(std::size_t capacity = kOutputChannelItems);

// Appends to buffer[filled..capacity) whatever `reader` has ready, in at most
// 64 reads. True when the end of output (or a failure) was met.
bool drain_ready(ReadReady& reader, std::span<std::uint8_t> buffer, std::size_t capacity, std::size_t& filled);

// The forwarder: reads the terminal until the end of its output (waiting for
// readability on the executor it runs on), sends `Output` items numbered
// from 0 under the budget, then waits for the exit status and sends
// `Exited`. Returns early, sending nothing more, when the consumer is gone;
// cancelling it at a wait ends it the same way. It owns what it is given:
// ending closes the reader's descriptor and the sending end.
boost::asio::awaitable<void> run_output_forwarder(PtyReader reader, OutputSender sender,
                                                  std::shared_ptr<const ProcessExitSignal> exit);

}  // namespace vz::pty
