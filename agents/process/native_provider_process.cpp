#include "agents/process/native_provider_process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {

namespace asio = boost::asio;
namespace detail {

// Lines read ahead of the run's driver, so that the reader and the driver
// overlap instead of taking turns; the driver's flush tick keeps a batch
// short however much is queued. With the receiver's own read-ahead, sixteen
// lines at most wait for the driver.
inline constexpr std::size_t kProviderEventCapacity = 16 - ProviderOutputReceiver::kReadAhead;

// Bytes for the program's standard input and where the writer says whether
// they went out. A request dropped unanswered (its writer ended first)
// answers false, so a caller never waits for a writer that is gone.
struct InputRequest {
  InputRequest(std::string bytes_, std::shared_ptr<core::SetOnce<bool>> reply_)
      : bytes(std::move(bytes_)), reply(std::move(reply_)) {}
  InputRequest(InputRequest&&) noexcept = default;
  InputRequest& operator=(InputRequest&& other) noexcept {
    if (this != &other) {
      answer(false);
      bytes = std::move(other.bytes);
      reply = std::move(other.reply);
    }
    return *this;
  }
  InputRequest(const InputRequest&) = delete;
  InputRequest& operator=(const InputRequest&) = delete;
  ~InputRequest() { answer(false); }

  // The first answer counts.
  void answer(bool written) {
    if (reply) reply->set(written);
  }

  std::string bytes;
  std::shared_ptr<core::SetOnce<bool>> reply;
};
using InputQueue = core::Channel<InputRequest>;

// A task's pipe as the exit waiter reaches it, to stop a wait on it that the
// program's end made pointless (a read an escaped process may never
// answer, a write nobody will take).
struct PipeWaiter {
  boost::asio::any_io_executor executor;  // the task's own strand
  std::weak_ptr<boost::asio::posix::stream_descriptor> pipe;
};

struct ProviderProcessState {
  std::int32_t pid = 0;
  std::shared_ptr<pty::ProcessExitSignal> exit;
  std::shared_ptr<pty::StopState> stop;
  const core::Clock* clock = nullptr;

  std::shared_ptr<ProviderEventChannel> events = std::make_shared<ProviderEventChannel>(kProviderEventCapacity);
  core::AsyncMutex sending;  // numbers and sends one event at a time, in order
  std::uint64_t next_sequence = 0;

  std::mutex output_mutex;
  std::optional<ProviderOutputReceiver> output;

  std::mutex input_mutex;
  std::shared_ptr<InputQueue> input;
  std::atomic<bool> input_closed{false};
  // Under input_mutex: the input pipe while the writer task holds it open
  // (-1 before and after), and the frames handed to that task and not yet
  // written. While none are, a caller writes its frame on the pipe itself,
  // which spares it two thread hops; only what the pipe does not take at
  // once goes to the task, ahead of every later frame.
  int input_fd = -1;
  std::size_t handed_over = 0;

  // The standard output until its reader starts (see start_stdout_reader).
  std::mutex stdout_mutex;
  core::UniqueFd stdout_pipe;
  bool json_output = true;
  pty::ReaperHandle reaper;

  core::SetOnce<bool> stdout_done;
  core::SetOnce<bool> stderr_done;
  core::SetOnce<bool> exited;
  // Set when the readers have had their time after the exit: they stop
  // waiting for bytes that an escaped process may never send.
  std::atomic<bool> abandon{false};
  std::mutex pipes_mutex;
  std::vector<PipeWaiter> readers;
  std::optional<PipeWaiter> writer;

  void close_input() {
    std::shared_ptr<InputQueue> queue;
    {
      std::lock_guard lock(input_mutex);
      queue = std::move(input);
    }
    if (queue) queue->close();
  }
};

}  // namespace detail

using detail::InputQueue;
using detail::InputRequest;
using detail::PipeWaiter;
using State = detail::ProviderProcessState;

namespace {

constexpr std::size_t kReadBytes = 65'536;
constexpr std::size_t kInputCapacity = 4;
constexpr std::size_t kMaxChunkBytes = 8'388'608;

ProviderOutputEvent output(ProviderStream stream, std::uint64_t sequence, std::string text) {
  return {ProviderOutputEvent::Output{stream, sequence, std::move(text)}};
}

// Numbers the event and puts it in the channel, waiting while the channel is
// full. False when nobody listens any more.
//
// g++ 12 destroys temporaries of a co_await expression twice, and locals of a
// coroutine that returns from inside a loop: every awaited value here is a
// named local and loops end by their condition.
asio::awaitable<bool> send_event(State& state, std::function<ProviderOutputEvent(std::uint64_t)> make) {
  auto guard = co_await state.sending.lock();
  ProviderOutputEvent event = make(state.next_sequence);
  // Every sender holds `sending`, so with room now the event goes in at
  // once, without a wait and its resumption.
  bool sent = false;
  if (state.events->size() < detail::kProviderEventCapacity) {
    sent = state.events->try_send(std::move(event)) == core::TrySend::Sent;
  } else {
    sent = co_await state.events->send(std::move(event));
  }
  if (sent) ++state.next_sequence;
  co_return sent;
}

asio::awaitable<bool> send_failure(State& state, ProviderStream stream, ProviderStreamFailure reason) {
  state.stop->force();
  std::function<ProviderOutputEvent(std::uint64_t)> make = [stream, reason](std::uint64_t sequence) {
    return ProviderOutputEvent{ProviderOutputEvent::StreamFailed{stream, sequence, reason}};
  };
  const bool sent = co_await send_event(state, std::move(make));
  co_return sent;
}

// Delivers the lines and, after them, the failure that ends the stream.
// False when the stream is done (failure or nobody listening).
asio::awaitable<bool> deliver(State& state, ProviderStream stream, OutputLineSplitter::Lines lines) {
  bool listening = true;
  for (std::size_t i = 0; listening && i < lines.lines.size(); ++i) {
    std::function<ProviderOutputEvent(std::uint64_t)> make = [&lines, stream, i](std::uint64_t sequence) {
      return output(stream, sequence, std::move(lines.lines[i]));
    };
    listening = co_await send_event(state, std::move(make));
  }
  if (!listening) state.stop->force();
  if (listening && lines.failure) {
    co_await send_failure(state, stream, *lines.failure);
    listening = false;
  }
  co_return listening;
}

struct MarkDone {
  core::SetOnce<bool>& done;
  ~MarkDone() { done.set(true); }
};

asio::awaitable<void> read_stream(std::shared_ptr<State> state, core::UniqueFd fd, ProviderStream stream,
                                  bool json_required) {
  MarkDone mark{stream == ProviderStream::Stdout ? state->stdout_done : state->stderr_done};
  const auto executor = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, fd.release());
  {
    // Registered before the first look at `abandon`: a later abandon then
    // reaches this read through the pipe, an earlier one through the flag.
    std::lock_guard lock(state->pipes_mutex);
    state->readers.push_back(PipeWaiter{executor, pipe});
  }
  OutputLineSplitter splitter(json_required);
  std::vector<std::uint8_t> buffer(kReadBytes);
  // No co_return inside the loop and no await in a condition (see
  // write_input_task).
  for (bool reading = true; reading;) {
    std::size_t count = 0;
    bool at_end = false;
    bool unreadable = false;
    if (state->abandon) {
      // Take what is there now; an empty but open pipe counts as its end.
      const ssize_t got = ::read(pipe->native_handle(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      unreadable = got < 0 && errno != EAGAIN;
      at_end = got <= 0;
      count = got > 0 ? static_cast<std::size_t>(got) : 0;
    } else {
      // The exit waiter cancels this read when it gives up waiting for the
      // pipe's end (see abandon_reads); a cancelled task throws at its next
      // wait instead.
      auto [error, got] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) continue;
      unreadable = error && error != asio::error::eof;
      at_end = error == asio::error::eof;
      count = got;
    }
    if (unreadable) {
      co_await send_failure(*state, stream, ProviderStreamFailure::Unreadable);
      break;
    }
    auto lines = splitter.feed(core::ByteView(buffer.data(), count));
    const bool going = co_await deliver(*state, stream, std::move(lines));
    reading = going && !at_end;
    if (going && at_end) {
      OutputLineSplitter::Lines rest = splitter.finish();
      co_await deliver(*state, stream, std::move(rest));
    }
  }
}

// Starts the standard output's reader, once: on `executor` when given, else
// on the reaper's output loop. A reader that cannot start (the reaper has
// shut down) counts as done, and the program is ended.
void start_stdout_reader(const std::shared_ptr<State>& state, const std::optional<asio::any_io_executor>& executor) {
  core::UniqueFd fd;
  {
    std::lock_guard lock(state->stdout_mutex);
    fd = std::move(state->stdout_pipe);
  }
  if (!fd) return;
  auto reader = read_stream(state, std::move(fd), ProviderStream::Stdout, state->json_output);
  const bool started = executor ? state->reaper.spawn_on(*executor, std::move(reader), "provider-stdout")
                                : state->reaper.spawn(std::move(reader), "provider-stdout");
  if (!started) {
    state->stop->force();
    state->stdout_done.set(true);
  }
}

// Cancels the task's wait on its pipe, on the task's own strand.
void cancel_pipe_wait(PipeWaiter waiter) {
  asio::post(waiter.executor, [pipe = std::move(waiter.pipe)] {
    if (auto open = pipe.lock()) {
      boost::system::error_code ignored;
      open->cancel(ignored);
    }
  });
}

// Tells the readers to stop waiting for their pipes' ends: the flag for a
// reader between reads, a cancel for one that waits in a read.
void abandon_reads(State& state) {
  state.abandon = true;
  std::vector<PipeWaiter> readers;
  {
    std::lock_guard lock(state.pipes_mutex);
    readers = state.readers;
  }
  for (auto& reader : readers) cancel_pipe_wait(std::move(reader));
}

// write(2) with SIGPIPE held back for this thread: a program that closed its
// input makes the write fail with EPIPE instead of ending the application.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t previous;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// Writes what the pipe takes at once; the bytes left. Negative with errno
// set when the pipe failed (the program closed its input).
ssize_t write_now(int fd, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write_without_sigpipe(fd, data + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) break;
    if (written == 0) errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(bytes.size() - done);
}

asio::awaitable<bool> write_all(State& state, asio::posix::stream_descriptor& pipe, std::string bytes) {
  bool failed = false;
  while (!bytes.empty() && !failed) {
    const ssize_t left = write_now(pipe.native_handle(), bytes);
    if (left < 0) {
      failed = true;
      continue;
    }
    bytes.erase(0, bytes.size() - static_cast<std::size_t>(left));
    if (bytes.empty()) continue;
    if (state.exited.get()) {
      failed = true;  // nobody will take the rest
      continue;
    }
    // The exit waiter cancels this wait once the program has exited; a
    // cancelled task throws at its next wait instead.
    auto [error] =
        co_await pipe.async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
    failed = state.exited.get().has_value() || (error && error != asio::error::operation_aborted);
  }
  co_return !failed;
}

// However the writer ends (its queue closed and drained, a failed write, its
// task cancelled): callers stop writing on its pipe before the pipe closes,
// and whatever is still queued is answered false.
struct WriterEnd {
  std::shared_ptr<State> state;
  std::shared_ptr<InputQueue> queue;
  ~WriterEnd() {
    {
      std::lock_guard lock(state->input_mutex);
      state->input_fd = -1;
    }
    state->input_closed = true;
    queue->close();
    while (auto queued = queue->try_recv()) queued->answer(false);
  }
};

asio::awaitable<void> write_input_task(std::shared_ptr<State> state, core::UniqueFd fd,
                                       std::shared_ptr<InputQueue> queue) {
  const auto executor = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, fd.release());
  // Destroyed before the pipe.
  WriterEnd end{state, queue};
  {
    std::lock_guard lock(state->input_mutex);
    if (!state->input_closed) state->input_fd = pipe->native_handle();
  }
  {
    std::lock_guard lock(state->pipes_mutex);
    state->writer = PipeWaiter{executor, pipe};
  }
  // g++ 12 destroys locals twice when a coroutine returns from inside a loop
  // or awaits in a condition: each await gets a statement of its own.
  for (bool open = true; open;) {
    std::optional<InputRequest> request = co_await queue->recv();
    if (!request) break;  // closed and drained: the program reads the end of its input
    const bool written = co_await write_all(*state, *pipe, request->bytes);
    {
      std::lock_guard lock(state->input_mutex);
      --state->handed_over;
      if (!written) state->input_closed = true;
    }
    request->answer(written);
    open = written;
  }
}

asio::awaitable<void> both_readers_done(std::shared_ptr<State> state) {
  co_await state->stdout_done.wait();
  co_await state->stderr_done.wait();
}

asio::awaitable<void> wait_for_exit(std::shared_ptr<State> state, std::chrono::milliseconds drain) {
  pty::TerminalExitStatus status = co_await state->exit->wait();
  state->exited.set(true);
  // Output nobody took is still read to its end, as a taken one would be.
  start_stdout_reader(state, std::nullopt);
  state->close_input();
  std::optional<PipeWaiter> writer;
  {
    std::lock_guard lock(state->pipes_mutex);
    writer = state->writer;
  }
  if (writer) cancel_pipe_wait(std::move(*writer));
  auto drained = co_await core::either(both_readers_done(state), state->clock->sleep_for(drain));
  if (drained.index() == 1) {
    abandon_reads(*state);
    co_await both_readers_done(state);
  }
  std::function<ProviderOutputEvent(std::uint64_t)> make = [&status](std::uint64_t sequence) {
    return ProviderOutputEvent{ProviderOutputEvent::Exited{std::move(status), sequence}};
  };
  co_await send_event(*state, std::move(make));
  state->events->close();
}

// One JSON value on one line, within the line limit.
bool is_ndjson_frame(const std::string& frame) {
  return !frame.empty() && frame.size() <= kMaxProviderLineBytes && frame.find_first_of("\r\n") == std::string::npos &&
         core::is_valid_utf8(frame) && nlohmann::json::accept(frame);
}

enum class InputRoute : std::uint8_t { Written, Failed, HandedOver, Queue };

// Under the input lock. With no frame at the writer task, the caller's frame
// is written on the pipe at once, and what the pipe does not take goes to
// the task ahead of every later frame; otherwise the frame queues for the
// task. A pipe that fails closes the input as the task would.
InputRoute route_input(State& state, std::string& bytes, const std::shared_ptr<core::SetOnce<bool>>& reply,
                       std::shared_ptr<InputQueue>& queue) {
  std::lock_guard lock(state.input_mutex);
  queue = state.input;
  if (!queue || state.input_closed) return InputRoute::Failed;
  if (state.handed_over > 0 || state.input_fd < 0) {
    ++state.handed_over;
    return InputRoute::Queue;
  }
  const ssize_t left = write_now(state.input_fd, bytes);
  if (left < 0) {
    state.input_closed = true;
    queue->close();  // the writer ends and closes the pipe
    return InputRoute::Failed;
  }
  if (left == 0) return InputRoute::Written;
  bytes.erase(0, bytes.size() - static_cast<std::size_t>(left));
  // Nothing is at the task, so its queue is empty and takes the rest.
  if (queue->try_send(InputRequest{std::move(bytes), reply}) != core::TrySend::Sent) return InputRoute::Failed;
  ++state.handed_over;
  return InputRoute::HandedOver;
}

bool make_pipe(core::UniqueFd& read_end, core::UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) return false;
  read_end = core::UniqueFd(ends[0]);
  write_end = core::UniqueFd(ends[1]);
  return true;
}

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool takes_input(ProviderInputMode mode) {
  return mode == ProviderInputMode::NdjsonFrames || mode == ProviderInputMode::StdinChunk;
}

}  // namespace

std::expected<std::shared_ptr<NativeProviderProcess>, ProviderProcessError> NativeProviderProcess::spawn_contained(
    pty::ProcessCommand command, ProviderInputMode mode, const ProviderProcessContext& context) {
  constexpr auto kFailed = ProviderProcessError::OperationFailed;
  auto stop = pty::StopState::create();
  if (!stop) return std::unexpected(kFailed);
  core::UniqueFd input_read, input_write, output_read, output_write, error_read, error_write;
  if (!make_pipe(input_read, input_write) || !make_pipe(output_read, output_write) ||
      !make_pipe(error_read, error_write)) {
    return std::unexpected(kFailed);
  }
  auto watched = context.reaper.start_piped_child(pty::PipedChildStart{
      .command = std::move(command),
      .stdio = {.input = input_read.get(), .output = output_write.get(), .error = error_write.get()},
      .stop = stop,
      .on_exit = pty::SessionSweep::Kill,
  });
  input_read.reset();
  output_write.reset();
  error_write.reset();
  if (!watched) return std::unexpected(kFailed);

  auto state = std::make_shared<State>();
  state->pid = watched->pid;
  state->exit = watched->exit;
  state->stop = stop;
  state->clock = &context.reaper.clock();
  state->reaper = context.reaper;
  state->output.emplace(state->events);
  // Whatever fails from here on ends the child; the reaper finishes it.
  auto abandon_child = [&] {
    stop->force();
    (void)watched->exit->wait_blocking();
    return std::unexpected(kFailed);
  };
  if (!set_non_blocking(output_read.get()) || !set_non_blocking(error_read.get()) ||
      !set_non_blocking(input_write.get())) {
    return abandon_child();
  }
  state->json_output = mode != ProviderInputMode::PlainText;
  state->stdout_pipe = std::move(output_read);
  if (!context.reaper.spawn(read_stream(state, std::move(error_read), ProviderStream::Stderr, false),
                            "provider-stderr")) {
    return abandon_child();
  }
  if (takes_input(mode)) {
    state->input = std::make_shared<InputQueue>(kInputCapacity);
    if (!context.reaper.spawn(write_input_task(state, std::move(input_write), state->input), "provider-stdin")) {
      return abandon_child();
    }
  } else {
    input_write.reset();  // the program reads the end of its input at once
    state->input_closed = true;
  }
  if (!context.reaper.spawn(wait_for_exit(state, context.timings.drain_after_exit), "provider-process-wait")) {
    return abandon_child();
  }
  return std::shared_ptr<NativeProviderProcess>(new NativeProviderProcess(std::move(state), mode, context.timings));
}

NativeProviderProcess::NativeProviderProcess(std::shared_ptr<State> state, ProviderInputMode mode,
                                             ProviderProcessTimings timings)
    : state_(std::move(state)), id_(core::Uuid::v4()), mode_(mode), timings_(timings) {}

NativeProviderProcess::~NativeProviderProcess() {
  state_->close_input();
  if (!state_->exit->is_set()) {
    terminating_ = true;
    state_->stop->force();
  }
}

std::int32_t NativeProviderProcess::pid() const { return state_->pid; }

std::optional<pty::TerminalExitStatus> NativeProviderProcess::exit_status() const { return state_->exit->get(); }

asio::awaitable<pty::TerminalExitStatus> NativeProviderProcess::wait_exit() const { return state_->exit->wait(); }

asio::awaitable<std::optional<ProviderOutputReceiver>> NativeProviderProcess::take_output() {
  co_return take_output_from(std::nullopt);
}

asio::awaitable<std::optional<ProviderOutputReceiver>> NativeProviderProcess::take_output_on(
    asio::any_io_executor executor) {
  co_return take_output_from(std::move(executor));
}

std::optional<ProviderOutputReceiver> NativeProviderProcess::take_output_from(
    std::optional<asio::any_io_executor> executor) {
  std::optional<ProviderOutputReceiver> taken;
  {
    std::lock_guard lock(state_->output_mutex);
    taken = std::move(state_->output);
    state_->output.reset();
  }
  if (taken) start_stdout_reader(state_, executor);
  return taken;
}

asio::awaitable<ProviderResult> NativeProviderProcess::write_ndjson_frame(std::string frame) {
  if (mode_ != ProviderInputMode::NdjsonFrames) co_return std::unexpected(ProviderProcessError::InvalidInputMode);
  if (!is_ndjson_frame(frame)) co_return std::unexpected(ProviderProcessError::InvalidFrame);
  co_return co_await write_input(std::move(frame), true);
}

std::optional<ProviderResult> NativeProviderProcess::write_ndjson_frame_now(const std::string& frame) {
  if (mode_ != ProviderInputMode::NdjsonFrames) return std::unexpected(ProviderProcessError::InvalidInputMode);
  if (!is_ndjson_frame(frame)) return std::unexpected(ProviderProcessError::InvalidFrame);
  if (frame.size() + 1 > PIPE_BUF) return std::nullopt;
  if (state_->input_closed) return std::unexpected(ProviderProcessError::OperationFailed);
  std::string line;
  line.reserve(frame.size() + 1);
  line.append(frame).push_back('\n');
  std::lock_guard lock(state_->input_mutex);
  if (!state_->input || state_->input_closed) return std::unexpected(ProviderProcessError::OperationFailed);
  if (state_->handed_over > 0 || state_->input_fd < 0) return std::nullopt;
  const ssize_t left = write_now(state_->input_fd, line);
  if (left < 0) {
    state_->input_closed = true;
    state_->input->close();  // the writer ends and closes the pipe
    return std::unexpected(ProviderProcessError::OperationFailed);
  }
  if (static_cast<std::size_t>(left) == line.size()) return std::nullopt;
  if (left > 0) {
    // A pipe never splits a write this small; should another kind of file
    // do it, the rest still goes out ahead of every later frame.
    line.erase(0, line.size() - static_cast<std::size_t>(left));
    if (state_->input->try_send(InputRequest{std::move(line), nullptr}) != core::TrySend::Sent) {
      return std::unexpected(ProviderProcessError::OperationFailed);
    }
    ++state_->handed_over;
  }
  return ProviderResult{};
}

asio::awaitable<ProviderResult> NativeProviderProcess::write_stdin_chunk(std::string chunk) {
  if (mode_ != ProviderInputMode::StdinChunk) co_return std::unexpected(ProviderProcessError::InvalidInputMode);
  if (chunk.empty() || chunk.size() > kMaxChunkBytes) co_return std::unexpected(ProviderProcessError::InvalidFrame);
  if (chunk_written_.exchange(true)) co_return std::unexpected(ProviderProcessError::InvalidInputMode);
  co_return co_await write_input(std::move(chunk), false);
}

asio::awaitable<ProviderResult> NativeProviderProcess::write_input(std::string bytes, bool line_feed) {
  constexpr auto kFailed = ProviderProcessError::OperationFailed;
  if (state_->input_closed) co_return std::unexpected(kFailed);
  if (line_feed) bytes.push_back('\n');
  auto reply = std::make_shared<core::SetOnce<bool>>();
  std::shared_ptr<InputQueue> queue;
  const InputRoute route = route_input(*state_, bytes, reply, queue);
  if (route == InputRoute::Written) co_return ProviderResult{};
  if (route == InputRoute::Failed) co_return std::unexpected(kFailed);
  if (route == InputRoute::Queue) {
    InputRequest request{std::move(bytes), reply};
    const bool queued = co_await queue->send(std::move(request));
    if (!queued) {
      {
        std::lock_guard lock(state_->input_mutex);
        --state_->handed_over;
      }
      co_return std::unexpected(kFailed);
    }
  }
  // The writer answers every frame it was given, also when it ends first.
  const bool written = co_await reply->wait();
  if (!written) co_return std::unexpected(kFailed);
  co_return ProviderResult{};
}

asio::awaitable<ProviderResult> NativeProviderProcess::close_stdin() {
  state_->close_input();
  co_return ProviderResult{};
}

asio::awaitable<ProviderResult> NativeProviderProcess::interrupt() {
  if (state_->exit->is_set()) co_return ProviderResult{};
  const std::int32_t pid = state_->pid;
  if (pid <= 0) co_return std::unexpected(ProviderProcessError::OperationFailed);
  // Until the reaper reaps it (after its final sweeps), an exited leader is
  // still a zombie of ours: its pid, and so its group id, cannot be reused.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
    co_return ProviderResult{};
  }
  if (::kill(-pid, SIGINT) == 0 || errno == ESRCH) co_return ProviderResult{};
  co_return std::unexpected(ProviderProcessError::OperationFailed);
}

asio::awaitable<ProviderResult> NativeProviderProcess::terminate_process_tree() {
  state_->close_input();
  if (state_->exit->is_set()) {
    terminating_ = true;
    co_return ProviderResult{};
  }
  // The reaper signals the session: SIGTERM now, SIGKILL once forced.
  if (!terminating_.exchange(true)) state_->stop->request_stop();
  const core::Clock& clock = *state_->clock;
  const bool ended = co_await state_->exit->wait_timeout(clock, timings_.terminate_grace);
  if (ended) co_return ProviderResult{};
  state_->stop->force();
  const bool killed = co_await state_->exit->wait_timeout(clock, timings_.kill_wait);
  if (killed) co_return ProviderResult{};
  co_return std::unexpected(ProviderProcessError::OperationFailed);
}

}  // namespace vz::agents
