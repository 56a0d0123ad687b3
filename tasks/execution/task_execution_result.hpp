#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The result block that an agent writes at the end of its final reply for a
// task: a JSON object between "<task-result>" and "</task-result>". Reading
// it is all or nothing: a block that breaks any rule gives no result, never
// part of one. Pure functions; any thread.
namespace vz::tasks::execution {

inline constexpr std::string_view kResultOpening = "<task-result>";
inline constexpr std::string_view kResultClosing = "</task-result>";
// Bytes of JSON text between the tags.
inline constexpr std::size_t kResultContentLimit = 16'000;
// Bounds in characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kSummaryCharacterLimit = 4'000;
inline constexpr std::size_t kCheckLimit = 30;
inline constexpr std::size_t kCheckNameCharacterLimit = 200;
inline constexpr std::size_t kEvidenceCharacterLimit = 2'000;

// One verification the agent reports having performed.
struct TaskExecutionCheck {
  std::string name;
  bool passed = false;
  std::string evidence;

  bool operator==(const TaskExecutionCheck&) const = default;
};

struct TaskExecutionResult {
  std::string status;  // "complete" or "blocked"
  std::string summary;
  std::vector<TaskExecutionCheck> checks;

  // The block of `reply`: the last opening tag and the first closing tag
  // after it (an earlier complete block does not count when the last one is
  // unclosed); texts kept exactly as written.
  static std::optional<TaskExecutionResult> parse(std::string_view reply);

  // The summary, then one line per check ("PASS name: evidence" or "FAIL
  // ..."), joined by line feeds. The status is not part of it.
  std::string text() const;

  bool operator==(const TaskExecutionResult&) const = default;
};

}  // namespace vz::tasks::execution
