#pragma once

#include "libs/tickets/ticket_json.hpp"

// Shapes of the read answers that other features build on. The read tools
// themselves are `Workspace::query` (workspace.hpp).
namespace vz::tickets::query {

// The default page size of `list_issues`, `list_comments` and `list_history`.
inline constexpr std::uint64_t kDefaultLimit = 50;
// The most bytes of decoded cursor JSON that a page accepts.
inline constexpr std::size_t kCursorLimit = 4'096;

// A task without its `description`; `list_issues` adds `status`, `project`
// and `labelNames` to the items of the page it answers.
Json issue_summary(const Json& task);

}  // namespace vz::tickets::query
