#pragma once

// The vocabulary every terminal implementation and caller shares: what to
// start (`TerminalLaunch`), how it ended (`TerminalExitStatus`), what its
// output channel carries, and the `TerminalSession` / `PtyBackend`
// interfaces.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/exit_status.hpp"

namespace vz::pty {

// Limits of a launch.
inline constexpr std::size_t kMaxLaunchArguments = 4096;
inline constexpr std::size_t kMaxLaunchEnvironment = 4096;
inline constexpr std::size_t kMaxLaunchArgumentBytes = 1'048'576;
inline constexpr std::size_t kMaxLaunchEnvironmentBytes = 1'048'576;
inline constexpr std::uint16_t kMaxTerminalDimension = 32'767;

// What to start in a pseudo-terminal. Paths are byte strings.
struct TerminalLaunch {
  std::string executable;
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;
  std::vector<EnvironmentEntry> environment;  // applied in order over the base
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;

  // Success, or InvalidRequest at the first breach of the launch rules.
  std::expected<void, core::PlatformError> validate() const;

  bool operator==(const TerminalLaunch&) const = default;
};

bool path_contains_nul(std::string_view path);

// JSON: an object of the six members in field order (or an array of the six
// values). Writing fails when a path is not valid UTF-8.
std::expected<core::Json, core::JsonError> to_json(const TerminalLaunch& launch);
std::expected<TerminalLaunch, core::JsonError> read_terminal_launch(const core::Json& value,
                                                                    const std::string& path = "$");

// {"code","signal"}, always both, null when absent. Reading ignores unknown
// members and takes a missing member as absent.
core::Json to_json(const TerminalExitStatus& status);
std::expected<TerminalExitStatus, core::JsonError> read_terminal_exit_status(const core::Json& value,
                                                                             const std::string& path = "$");

// One item of a session's output channel: output bytes, or the exit status
// (always the last item). `sequence` counts the items from 0.
struct TerminalOutputEvent {
  struct Output {
    core::Bytes bytes;
    // The whole screen drawn again from the terminal's own record of it
    // (redraw_screen), not output the program wrote.
    bool redraw = false;
  };
  struct Exited {
    TerminalExitStatus status;
  };
  std::uint64_t sequence = 0;
  std::variant<Output, Exited> payload;
};

class OutputQueue;

// Takes a terminal's output as `TerminalOutputReceiver::deliver_to` hands
// it over. Events come in order, one call at a time.
class DirectOutputConsumer {
 public:
  virtual ~DirectOutputConsumer() = default;
  // Must not wait. False: the producer reads no more until `room` ends.
  virtual bool deliver(TerminalOutputEvent event) = 0;
  virtual boost::asio::awaitable<void> room() = 0;
};

// The receiving end of a session's bounded output channel. One consumer.
class TerminalOutputReceiver {
 public:
  virtual ~TerminalOutputReceiver() = default;
  // The next item, or nullopt when the channel has ended (after Exited, or
  // when the producer stopped early).
  virtual boost::asio::awaitable<std::optional<TerminalOutputEvent>> recv() = 0;
  // Hands every event to `consumer` until the output ends, then returns
  // true. Queued events are handed over by this task; an event of at most
  // `direct_bytes` that the producer meets while nothing is queued or being
  // handed over goes to the consumer at once on the producer's thread (a
  // keystroke's echo skips a thread), while a flood stays queued so that
  // reading never waits for the consumer's work. False at once when this
  // receiver cannot, and the caller reads with `recv`.
  virtual boost::asio::awaitable<bool> deliver_to(std::shared_ptr<DirectOutputConsumer> consumer,
                                                  std::size_t direct_bytes) {
    (void)consumer;
    (void)direct_bytes;
    co_return false;
  }
  // A receiver whose producer fills a terminal's output queue directly hands
  // that queue over (the caller then owns its reading side and closes it);
  // others have none, and their events are pumped into a queue.
  virtual std::shared_ptr<OutputQueue> take_queue() { return nullptr; }
};

using PlatformResult = std::expected<void, core::PlatformError>;

// One running terminal. Shared by many tasks at once: implementations are
// thread-safe.
class TerminalSession {
 public:
  virtual ~TerminalSession() = default;

  virtual core::Uuid id() const = 0;
  // True once the process has ended and its status is recorded.
  virtual bool process_exited() const { return false; }
  // The output channel's receiving end; every call after the first fails
  // with InvalidRequest.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>>
  take_output() = 0;
  virtual boost::asio::awaitable<PlatformResult> write(core::Bytes bytes) = 0;
  // Writes what the terminal takes at once, without waiting and on the
  // calling thread: the count of leading bytes taken, all of them when the
  // terminal had room. Anything short (a full terminal, a write still under
  // way, a failure) is left to `write`, which then meets the failure
  // itself; the caller keeps the order by writing the rest before any later
  // input. By default nothing is taken here.
  virtual std::size_t write_now(core::ByteView bytes) {
    (void)bytes;
    return 0;
  }
  // Input the caller marks as start-up input; by default exactly `write`.
  virtual boost::asio::awaitable<PlatformResult> write_startup(core::Bytes bytes);
  virtual boost::asio::awaitable<PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) = 0;
  // Asks for the screen as it is now, drawn again through the output
  // channel in its place among the output (what the channel carried before
  // it is drawn over, nothing after it is lost or doubled): true when it is
  // on its way. A session that keeps no screen of its own answers false, and
  // its caller replays the output it kept instead.
  virtual bool redraw_screen() { return false; }
  // Ends the process and everything it started in its session; succeeds
  // once the process has ended.
  virtual boost::asio::awaitable<PlatformResult> terminate_process_tree() = 0;
};

class PtyBackend {
 public:
  virtual ~PtyBackend() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<TerminalSession>, core::PlatformError>> spawn(
      TerminalLaunch launch) = 0;
};

// Environment predicates over a launch's environment list.
bool is_managed_codex_environment(const std::vector<EnvironmentEntry>& environment);
bool is_managed_claude_environment(const std::vector<EnvironmentEntry>& environment);
// Such a launch starts from an empty environment instead of the inherited one.
bool isolates_inherited_environment(const std::vector<EnvironmentEntry>& environment);

}  // namespace vz::pty
