#pragma once

#include <set>
#include <string>

#include "libs/tickets/ticket_json.hpp"

// Helpers of the write tools; the tools themselves are `Workspace::mutate`
// and its handlers (workspace.hpp).
namespace vz::tickets {
class Workspace;
}

namespace vz::tickets::mutations {

// The stored record that an update's `id` names, once its `expectedRevision`
// matches: the failure of the lookup, `invalid_request` or `revision_conflict`.
Result<Json> record_to_update(const Workspace& workspace, std::string_view collection, const Json& arguments);

// The update rule of every write tool: `expectedRevision` must be a
// non-negative integer (`invalid_request`) equal to the record's `revision`
// (`revision_conflict`).
Result<void> expect_revision(const Json& arguments, const Json& record);

// The `id` member of a record when it is text, else the empty text.
std::string text(const Json& record);

// The text elements of an array, ascending and without repeats; other
// elements are skipped, and a non-array gives the empty set.
std::set<std::string> strings(const Json& value);

// A set as a JSON array, ascending.
Json to_array(const std::set<std::string>& values);

}  // namespace vz::tickets::mutations
