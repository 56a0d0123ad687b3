#pragma once

// The latest native file drop onto the main window. The window-event
// handler records the paths of each drop (not of a drag that only hovers);
// a later request to stage dropped chat attachments may take only paths
// that are in the record, so a page cannot name files the user never
// dropped. A record is usable for 30 seconds after the drop (exactly 30
// seconds is still usable); it is never cleared by age, it just stops being
// usable.
//
// One per process, held by the application state until the chat attachment
// store takes it over. Any thread: the record's mutex is held only for the
// copy or the take. Each record is announced to the tasks waiting for the
// next one (a drop and the command that stages it reach the core in either
// order).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

inline constexpr std::size_t kMaxDroppedPaths = 256;
inline constexpr std::chrono::seconds kDropFreshness{30};

class NativeFileDrop {
 public:
  explicit NativeFileDrop(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

  // Replaces the record with the paths of one drop, kept byte for byte, and
  // the time of the drop. A drop of no path or of more than 256 clears it.
  void record(const std::vector<std::filesystem::path>& paths);

  // The requested paths, removed from the record, when the record is fresh,
  // the request names at least one path, names none twice and names only
  // recorded paths (compared component by component); otherwise nothing,
  // and the record stays as it was.
  std::optional<std::vector<std::filesystem::path>> take(const std::vector<std::filesystem::path>& requested);

  // The paths still recorded (tests).
  std::vector<std::filesystem::path> recorded() const;

  // How many drops were recorded so far (a cleared record counts too).
  std::uint64_t drops() const { return announced_.snapshot().version; }
  // Waits until a drop after the first `seen` ones is recorded; answers the
  // count then. Cancelling the waiting task ends the wait.
  boost::asio::awaitable<std::uint64_t> recorded_after(std::uint64_t seen);

 private:
  struct Record {
    std::vector<std::filesystem::path> paths;
    core::SteadyTime recorded_at;
  };

  std::shared_ptr<const core::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<Record> record_;  // guarded by mutex_
  core::Watch<bool> announced_;   // its version counts the drops
};

}  // namespace vz::chat
