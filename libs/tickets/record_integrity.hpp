#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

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

using TasksById = std::map<std::string_view, const Json*>;
using IdSet = std::set<std::string_view>;

// One step of the cycle walk over `member` ("parentId", "duplicateOf" or
// "blocks") from the task `id`: fails with `invalid_relation` on a cycle, a
// missing task, a non-text link or a path longer than 256 tasks.
Result<void> visit(std::string_view id, std::string_view member, const TasksById& tasks_by_id, IdSet& visiting,
                   IdSet& done);

}  // namespace workspace
}  // namespace vz::tickets
