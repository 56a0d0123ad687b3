#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/tickets/ticket_json.hpp"

// The rules every stored workspace document meets; `Workspace::validate_records`
// and `Workspace::validate_graph` (declared in workspace.hpp) apply them.
namespace vz::tickets {

namespace integrity {

enum class Blank : bool { Refused, Allowed };

// A JSON text of at most `max_bytes` UTF-8 bytes without NUL and, unless
// `blank` allows it, not empty after trimming white space.
bool text(const Json& value, std::size_t max_bytes, Blank blank = Blank::Refused);

// The number of a task identifier "ZTH-<n>" written in plain decimal, n >= 1.
std::optional<std::uint64_t> task_number(std::string_view id);

}  // namespace integrity

namespace workspace {

// The tasks of a document by identifier, in byte order of identifiers (so
// ZTH-10 comes before ZTH-9). Refers into the document, which must outlive it.
class TasksById {
 public:
  explicit TasksById(std::span<const Json> tasks);

  std::size_t size() const { return sorted_.size(); }
  std::string_view id(std::size_t index) const { return sorted_[index].first; }
  const Json& task(std::size_t index) const { return *sorted_[index].second; }
  // The index of the task with this identifier.
  std::optional<std::size_t> find(std::string_view id) const;

 private:
  std::vector<std::pair<std::string_view, const Json*>> sorted_;
};

// What one pass of the cycle walk has seen: the tasks it finished, and the
// tasks on the path it is walking.
struct WalkMarks {
  explicit WalkMarks(std::size_t tasks) : done(tasks, false), visiting(tasks, false) {}
  std::vector<bool> done;
  std::vector<bool> visiting;
  std::size_t path_length = 0;
};

// One step of the cycle walk over `member` ("parentId", "duplicateOf" or
// "blocks") from the task `id`: fails with `invalid_relation` on a cycle, a
// missing task, a non-text link or a path longer than 256 tasks.
Result<void> visit(std::string_view id, std::string_view member, const TasksById& tasks_by_id, WalkMarks& marks);

}  // namespace workspace
}  // namespace vz::tickets
