#pragma once

// The private channel through which Claude Code reads its plugin gateway
// configuration (which carries the session's bearer token) without the text
// ever touching the disk: a named pipe "configuration.pipe" (0600) in a
// fresh folder "vzen-mcp-XXXXXX" (0700) of the temporary folder ($TMPDIR,
// else /tmp). A task on the runtime writes the text once, to the first
// reader, within 30 seconds of its first run, then removes the folder; a
// timeout or an abort removes it too. The folder never outlives the task.
//
// `create` starts the task in the owner's task set. The serving
// task never blocks a thread: the pipe is opened and written without
// blocking, and every wait is a sleep on the clock. Channels share nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::platform {

inline constexpr std::size_t kPluginConfigMaxBytes = 16'384;
inline constexpr std::chrono::seconds kPluginConfigServing{30};
inline constexpr std::chrono::milliseconds kPluginConfigRetry{20};
inline constexpr std::string_view kPluginConfigPipeName = "configuration.pipe";

enum class PluginConfigError : std::uint8_t {
  TooLarge,    // over 16,384 bytes, or a path that cannot be spelled
  Unavailable  // the folder or the pipe could not be made
};

class NativePluginConfig {
 public:
  // The text is consumed: wiped on every failure before this returns.
  // `clock` outlives the task, which is one of `tasks`.
  static std::expected<NativePluginConfig, PluginConfigError> create(core::TaskSet& tasks, const core::Clock& clock,
                                                                     core::SecretText text);

  NativePluginConfig(NativePluginConfig&&) noexcept = default;
  NativePluginConfig& operator=(NativePluginConfig&&) noexcept = default;
  // Dropping the handle lets the task run to its end.
  ~NativePluginConfig() = default;

  const std::filesystem::path& path() const { return path_; }
  // Ends the task at once; its clean-up removes the folder. Any thread;
  // again changes nothing.
  void abort() const;

  struct Task;

 private:
  NativePluginConfig(std::filesystem::path path, std::shared_ptr<Task> task)
      : path_(std::move(path)), task_(std::move(task)) {}
  std::filesystem::path path_;
  std::shared_ptr<Task> task_;
};

}  // namespace vz::platform
