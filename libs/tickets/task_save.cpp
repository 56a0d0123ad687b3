// `save_issue`: creates or updates one task and keeps the two-sided
// relations of the other tasks in step.
#include <string>
#include <tuple>

#include "libs/core/try.hpp"
#include "libs/tickets/credential_redaction.hpp"
#include "libs/tickets/ticket_mutations.hpp"
#include "libs/tickets/ticket_time.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

const std::unexpected<Error> kInvalidRequest{Error::InvalidRequest};

Json new_task(std::uint64_t number, std::string_view now) {
  Json task = Json::object();
  task["id"] = "ZTH-" + std::to_string(number);
  task["uuid"] = workspace::uuid();
  task["title"] = "";
  task["description"] = "";
  task["state"] = "Backlog";
  task["priority"] = std::uint64_t{0};
  for (const char* list : {"labels", "blocks", "relatedTo"}) task[list] = Json::array();
  for (const char* link : {"assignee", "delegate", "projectId", "parentId", "duplicateOf", "archivedAt", "dueDate"}) {
    task[link] = nullptr;
  }
  task["createdAt"] = now;
  task["updatedAt"] = now;
  task["revision"] = std::uint64_t{0};
  return task;
}

// Plain fields replace the working ones as given (null included). Titles and
// descriptions are later handed to agents, so credentials in them are
// replaced before they are stored.
void apply_plain_fields(const Json& arguments, Json& task) {
  for (std::string_view field : {"title", "description", "state", "priority", "assignee", "delegate", "dueDate"}) {
    auto given = arguments.find(field);
    if (given == arguments.end()) continue;
    bool free_text = field == "title" || field == "description";
    task[std::string(field)] = free_text && given->is_string() ? Json(redact_credentials(text_of(*given))) : *given;
  }
}

// Adds `id` to or removes it from the list member of `task`, keeping it
// ascending and free of repeats.
void set_membership(Json& task, const char* list, const std::string& id, bool listed) {
  std::set<std::string> values = mutations::strings(member(task, list));
  if (listed) {
    values.insert(id);
  } else {
    values.erase(id);
  }
  task[list] = mutations::to_array(values);
}

}  // namespace

Result<Json> Workspace::save_issue(const Json& arguments, std::string_view actor, std::string_view now) {
  // 1. Update or create.
  Json earlier = nullptr;
  Json working;
  if (member(arguments, "id").is_string()) {
    auto stored = VZ_TRY(mutations::record_to_update(*this, "issues", arguments));
    earlier = stored;
    working = std::move(stored);
  } else {
    if (!member(arguments, "expectedRevision").is_null()) return kInvalidRequest;
    auto next_number = non_negative(member(document_, "nextNumber"));
    if (!next_number) return std::unexpected(Error::RecoveryRequired);
    if (*next_number > kLargestRevision) return std::unexpected(Error::CapacityExceeded);
    document_["nextNumber"] = *next_number + 1;
    working = new_task(*next_number, now);
  }

  // 2.-4. Plain fields, title and due date.
  apply_plain_fields(arguments, working);
  std::string_view title = trimmed(text_of(member(working, "title")));
  if (!member(working, "title").is_string() || title.empty()) return kInvalidRequest;
  working["title"] = std::string(title);
  if (const Json& due = member(working, "dueDate"); due.is_string() && !is_canonical_date(text_of(due))) {
    return kInvalidRequest;
  }

  // 5. Links.
  for (const auto& [argument, collection, field] :
       {std::tuple{"project", "projects", "projectId"}, std::tuple{"parentId", "issues", "parentId"},
        std::tuple{"duplicateOf", "issues", "duplicateOf"}}) {
    auto given = arguments.find(argument);
    if (given == arguments.end()) continue;
    auto resolved = VZ_TRY(resolve_nullable(collection, *given));
    working[field] = std::move(resolved);
  }

  // 6. A duplicate is in the Duplicate state, and only a duplicate is.
  if (member(working, "duplicateOf").is_string()) working["state"] = "Duplicate";
  if (text_of(member(working, "state")) == "Duplicate" && member(working, "duplicateOf").is_null()) {
    return std::unexpected(Error::InvalidRelation);
  }

  // 7. Labels.
  bool replaces_labels = arguments.contains("labels");
  if (replaces_labels && (arguments.contains("addLabels") || arguments.contains("removeLabels"))) {
    return kInvalidRequest;
  }
  if (replaces_labels) {
    auto labels = VZ_TRY(resolve_list("labels", member(arguments, "labels")));
    working["labels"] = std::move(labels);
  }
  auto added = VZ_TRY(resolve_list("labels", member(arguments, "addLabels")));
  auto removed = VZ_TRY(resolve_list("labels", member(arguments, "removeLabels")));
  std::set<std::string> labels = mutations::strings(member(working, "labels"));
  for (const std::string& id : mutations::strings(added)) labels.insert(id);
  for (const std::string& id : mutations::strings(removed)) labels.erase(id);
  working["labels"] = mutations::to_array(labels);

  // 8. The task's own relation lists.
  for (const char* list : {"blocks", "relatedTo"}) {
    auto given = arguments.find(list);
    if (given == arguments.end()) continue;
    auto resolved = VZ_TRY(resolve_list("issues", *given));
    working[list] = std::move(resolved);
  }

  // 9. Store the task.
  const std::string id = mutations::text(working);
  const std::set<std::string> related = mutations::strings(member(working, "relatedTo"));
  commit("issues", earlier, std::move(working), actor, now);

  // 10. Who blocks this task.
  auto blocked_by = VZ_TRY(resolve_list("issues", member(arguments, "blockedBy")));
  const std::set<std::string> blockers = mutations::strings(blocked_by);
  if (blockers.contains(id)) return std::unexpected(Error::InvalidRelation);

  // 11. The other side of `relatedTo` and `blockedBy`.
  bool sets_related = arguments.contains("relatedTo");
  bool sets_blockers = arguments.contains("blockedBy");
  if (sets_related || sets_blockers) {
    const std::size_t count = records("issues").size();
    for (std::size_t i = 0; i < count; ++i) {
      const Json other = records("issues")[i];
      const std::string other_id = mutations::text(other);
      if (other_id == id) continue;
      Json adjusted = other;
      if (sets_related) set_membership(adjusted, "relatedTo", id, related.contains(other_id));
      if (sets_blockers) set_membership(adjusted, "blocks", id, blockers.contains(other_id));
      commit("issues", other, std::move(adjusted), actor, now);
    }
  }

  // 12.-13. The whole graph, then the saved task as the answer.
  VZ_TRY(validate_graph());
  return issue_detail(id);
}

}  // namespace vz::tickets
