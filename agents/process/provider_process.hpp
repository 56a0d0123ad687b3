#pragma once

// The two contracts through which the application starts and drives agent
// programs that do not run in a terminal: `ProviderProcessBackend` starts a
// launch, `ProviderProcess` is the running program. The native
// implementations are in native_provider_process.hpp; account leasing and
// the plugin gateway wrap them and keep these contracts.
//
// Every operation runs on the task runtime (any executor) and may be called
// from several tasks at once.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_output.hpp"
#include "agents/process/provider_process_error.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

using ProviderEventChannel = core::Channel<ProviderOutputEvent>;

// The receiving end of a process's events. Dropping it tells the process
// that nobody listens any more: the next line the program writes ends it.
//
// Events are taken off the channel up to `kReadAhead` at a time and handed
// out from here: every take from a full channel resumes its waiting sender
// on the sender's own loop, and taking them one by one would pay that hop
// for every line of a fast program. A watch given to it (`watch`) sees every
// standard output line as it is handed out, before its taker does.
class ProviderOutputReceiver {
 public:
  static constexpr std::size_t kReadAhead = 8;

  explicit ProviderOutputReceiver(std::shared_ptr<ProviderEventChannel> channel) : channel_(std::move(channel)) {}
  ProviderOutputReceiver(ProviderOutputReceiver&&) noexcept = default;
  ProviderOutputReceiver& operator=(ProviderOutputReceiver&&) noexcept = default;
  ~ProviderOutputReceiver() {
    if (channel_) channel_->close();
  }

  // The watch of the lines handed out from now on; none: nobody watches.
  void watch(std::shared_ptr<ProgramOutputWatch> watch) { watch_ = std::move(watch); }

  // The next event; nullopt after the last (`Exited`) has been taken, or when
  // the process ended without one (its reaper shut down).
  boost::asio::awaitable<std::optional<ProviderOutputEvent>> recv() {
    if (ahead_.empty()) co_await channel_->wait_ready();
    co_return try_recv();
  }
  std::optional<ProviderOutputEvent> try_recv() {
    if (ahead_.empty()) {
      while (ahead_.size() < kReadAhead) {
        std::optional<ProviderOutputEvent> event = channel_->try_recv();
        if (!event) break;
        ahead_.push_back(std::move(*event));
      }
      if (ahead_.empty()) return std::nullopt;
    }
    std::optional<ProviderOutputEvent> next(std::move(ahead_.front()));
    ahead_.pop_front();
    if (watch_) show(*next);
    return next;
  }
  // Until an event is queued or none will come; takes nothing, so it may be
  // raced with a deadline (`try_recv` then takes the event).
  boost::asio::awaitable<void> wait_ready() {
    if (ahead_.empty()) co_await channel_->wait_ready();
  }
  std::size_t queued() const { return ahead_.size() + channel_->size(); }

 private:
  void show(const ProviderOutputEvent& event) const {
    const auto* output = std::get_if<ProviderOutputEvent::Output>(&event.value);
    if (output != nullptr && output->stream == ProviderStream::Stdout) watch_->line(output->text);
  }

  std::shared_ptr<ProviderEventChannel> channel_;
  std::deque<ProviderOutputEvent> ahead_;
  std::shared_ptr<ProgramOutputWatch> watch_;
};

using ProviderResult = std::expected<void, ProviderProcessError>;

class ProviderProcess {
 public:
  virtual ~ProviderProcess() = default;

  virtual core::Uuid id() const = 0;
  // The receiver, to the first caller only.
  virtual boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output() = 0;
  // The same, with the program's standard output read on `executor`, where
  // the receiver's owner runs, so that its lines reach it without a
  // hand-over between threads. A process that cannot do that answers as
  // `take_output` does.
  virtual boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output_on(
      boost::asio::any_io_executor executor) {
    (void)executor;
    return take_output();
  }
  // One JSON value, written with a line feed (input mode NdjsonFrames).
  virtual boost::asio::awaitable<ProviderResult> write_ndjson_frame(std::string frame) = 0;
  // The same, done at once when that takes no wait: the result, or nullopt,
  // with nothing written, when the frame would have to wait for the pipe or
  // for frames before it (then `write_ndjson_frame` writes it). A process
  // that cannot tell always answers nullopt.
  virtual std::optional<ProviderResult> write_ndjson_frame_now(const std::string& frame) {
    (void)frame;
    return std::nullopt;
  }
  // The one raw chunk of input mode StdinChunk, written as it is.
  virtual boost::asio::awaitable<ProviderResult> write_stdin_chunk(std::string chunk) = 0;
  // Input already queued is written first; always succeeds.
  virtual boost::asio::awaitable<ProviderResult> close_stdin() = 0;
  // SIGINT to the program's process group; nothing once it has exited.
  virtual boost::asio::awaitable<ProviderResult> interrupt() = 0;
  // SIGTERM to its whole session, SIGKILL after 750 ms, OperationFailed
  // when it is still there 2 seconds after that.
  virtual boost::asio::awaitable<ProviderResult> terminate_process_tree() = 0;
  // The number of the process on this machine that leads the program's
  // session, so that a record of it can outlive this program; none for a
  // program that is no process of ours.
  virtual std::optional<std::int32_t> session_leader() const { return std::nullopt; }
};

class ProviderProcessBackend {
 public:
  virtual ~ProviderProcessBackend() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>> spawn(
      ProviderProcessLaunch launch) = 0;
  // Where every launch through this backend attaches its account lease and
  // usage reading (program_attachments.hpp); a backend given none attaches
  // nothing.
  virtual ProgramAttachments& attachments() { return no_program_attachments(); }
};

}  // namespace vz::agents
