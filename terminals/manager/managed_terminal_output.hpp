#pragma once

// The reader's side of a terminal's output: numbers what the window receives
// (the window sequence), merges small chunks into answers of up to 64 KiB,
// keeps the last mebibyte delivered for replay when a pane attaches again,
// and remembers the exit once delivered.
//
// Window sequence of a session event: its session sequence number + base -
// skipped, where base counts the replay chunks given at admission and
// skipped counts the session events that produced no answer of their own
// (shed by the feed, or merged into an earlier answer). Consecutive live
// answers therefore differ by exactly one; replay answers reuse numbers
// already sent.
//
// Not thread-safe: the managed terminal keeps it behind its output mutex,
// which one reader holds for up to the read's wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "terminals/manager/output_feed.hpp"

namespace vz::terminals {

inline constexpr std::size_t kAnswerBytes = 65'536;
inline constexpr std::size_t kReplayChunkBytes = 65'536;
inline constexpr std::size_t kRingBytes = 1'048'576;

// The last bytes delivered. Appending is amortised constant time per byte.
class ByteRing {
 public:
  void append(core::ByteView bytes);
  // Drops the oldest bytes beyond `limit`.
  void keep_last(std::size_t limit);
  core::ByteView contents() const { return {data_.data() + start_, data_.size() - start_}; }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t start_ = 0;
};

struct OutputAnswer {
  enum class Kind : std::uint8_t { Output, Exited, Idle };
  Kind kind = Kind::Idle;
  std::uint64_t sequence = 0;
  core::Bytes bytes;               // Output
  bool replay = false;             // Output given again: the ring, or a screen drawn again
  pty::TerminalExitStatus status;  // Exited

  static OutputAnswer output(std::uint64_t sequence, core::Bytes bytes, bool replay = false) {
    OutputAnswer answer;
    answer.kind = Kind::Output;
    answer.sequence = sequence;
    answer.bytes = std::move(bytes);
    answer.replay = replay;
    return answer;
  }
  static OutputAnswer exited(std::uint64_t sequence, pty::TerminalExitStatus status) {
    OutputAnswer answer;
    answer.kind = Kind::Exited;
    answer.sequence = sequence;
    answer.status = std::move(status);
    return answer;
  }
};

class ManagedTerminalOutput {
 public:
  explicit ManagedTerminalOutput(std::shared_ptr<OutputFeed> feed) : feed_(std::move(feed)) {}

  // Saved screen content shown before live output: into the ring unshortened,
  // as 64 KiB chunks numbered from 0. False (nothing changes) for no bytes.
  bool admit_replay(core::ByteView bytes);
  // Rebuilds the replay queue from the ring.
  void queue_replay();

  // One answer: a replay chunk, the exit again, or what the feed has; waits
  // for the feed until `deadline` (then Idle). A feed that closed without an
  // exit gives one made-up exit (code and signal unknown) and `ended_early`
  // tells the caller so. A number out of range fails with OperationFailed;
  // a feed that closed while the terminal is being ended, with Unavailable.
  struct ReadContext {
    const core::Clock& clock;
    core::SteadyTime deadline;
    bool terminating = false;
    // A version of `notices` past `notices_seen` ends a wait for output at
    // once (Idle): what the window shows beside the output has changed.
    core::Watch<std::uint8_t>* notices = nullptr;
    std::uint64_t notices_seen = 0;
  };
  boost::asio::awaitable<std::expected<OutputAnswer, core::PlatformError>> read(ReadContext context);

  // True once the session's channel ended without its exit (reported once).
  bool ended_without_exit() const { return ended_without_exit_; }
  const OutputFeed& feed() const { return *feed_; }

 private:
  std::optional<OutputFeed::Taken> next_event();
  std::optional<std::uint64_t> window_sequence(std::uint64_t session_sequence) const;
  OutputAnswer deliver_output(OutputFeed::Taken first, std::uint64_t sequence);
  std::uint64_t next_live_sequence() const { return ring_end_ ? *ring_end_ + 1 : base_; }

  std::shared_ptr<OutputFeed> feed_;
  ByteRing ring_;
  std::optional<std::uint64_t> ring_end_;
  std::deque<std::pair<core::Bytes, std::uint64_t>> pending_;
  std::optional<OutputFeed::Taken> held_;
  std::optional<std::pair<pty::TerminalExitStatus, std::uint64_t>> exit_;
  std::uint64_t skipped_ = 0;
  std::uint64_t base_ = 0;
  bool ended_without_exit_ = false;
};

}  // namespace vz::terminals
