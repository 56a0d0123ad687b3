#pragma once

#include <array>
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

// The members of a task that the record rules read, found in one pass over
// the task's members (which objects keep in byte order of their names);
// absent members, and every member of a non-object, read as null, as with
// `member`.
class TaskMembers {
 public:
  // In byte order of the names.
  enum Name : std::size_t {
    ArchivedAt,
    Assignee,
    Blocks,
    CreatedAt,
    Delegate,
    Description,
    DueDate,
    DuplicateOf,
    Id,
    Labels,
    ParentId,
    Priority,
    ProjectId,
    RelatedTo,
    Revision,
    State,
    Title,
    UpdatedAt,
    Uuid,
    kCount
  };

  explicit TaskMembers(const Json& task);

  const Json& operator[](Name name) const { return *found_[name]; }

 private:
  std::array<const Json*, kCount> found_;
};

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

}  // namespace workspace
}  // namespace vz::tickets
