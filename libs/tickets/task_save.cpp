// `save_issue`: creates or updates one task and keeps the two-sided
// relations of the other tasks in step.
#include <string>
#include <tuple>

#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/credential_redaction.hpp"
#include "libs/tickets/ticket_mutations.hpp"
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

// The stored task that the save updates (`earlier`, as stored), or a new
// one under the board's next number.
struct Draft {
  Json earlier = nullptr;
  Json working;
};

Result<Draft> task_to_save(Workspace& workspace, const Json& arguments, std::string_view now) {
  if (member(arguments, "id").is_string()) {
    auto stored = VZ_TRY(mutations::record_to_update(workspace, "issues", arguments));
    Json earlier = stored;
    return Draft{std::move(earlier), std::move(stored)};
  }
  if (!member(arguments, "expectedRevision").is_null()) return kInvalidRequest;
  Json& document = workspace.value();
  auto next_number = non_negative(member(document, "nextNumber"));
  if (!next_number) return std::unexpected(Error::RecoveryRequired);
  if (*next_number > kLargestRevision) return std::unexpected(Error::CapacityExceeded);
  document["nextNumber"] = *next_number + 1;
  return Draft{nullptr, new_task(*next_number, now)};
}

// Plain fields, the trimmed title, the due date, the links and the
// Duplicate state that goes with a duplicate and only with one.
Result<void> apply_fields(const Workspace& workspace, const Json& arguments, Json& task) {
  apply_plain_fields(arguments, task);
  std::string_view title = trimmed(text_of(member(task, "title")));
  if (!member(task, "title").is_string() || title.empty()) return kInvalidRequest;
  task["title"] = std::string(title);
  if (const Json& due = member(task, "dueDate"); due.is_string() && !core::is_canonical_date(text_of(due))) {
    return kInvalidRequest;
  }
  for (const auto& [argument, collection, field] :
       {std::tuple{"project", "projects", "projectId"}, std::tuple{"parentId", "issues", "parentId"},
        std::tuple{"duplicateOf", "issues", "duplicateOf"}}) {
    auto given = arguments.find(argument);
    if (given == arguments.end()) continue;
    auto resolved = VZ_TRY(workspace.resolve_nullable(collection, *given));
    task[field] = std::move(resolved);
  }
  if (member(task, "duplicateOf").is_string()) task["state"] = "Duplicate";
  if (text_of(member(task, "state")) == "Duplicate" && member(task, "duplicateOf").is_null()) {
    return std::unexpected(Error::InvalidRelation);
  }
  return {};
}

// The labels, replaced whole or changed by additions and removals (never
// both), and the task's own `blocks` and `relatedTo` lists.
Result<void> apply_lists(const Workspace& workspace, const Json& arguments, Json& task) {
  bool replaces_labels = arguments.contains("labels");
  if (replaces_labels && (arguments.contains("addLabels") || arguments.contains("removeLabels"))) {
    return kInvalidRequest;
  }
  if (replaces_labels) {
    auto labels = VZ_TRY(workspace.resolve_list("labels", member(arguments, "labels")));
    task["labels"] = std::move(labels);
  }
  auto added = VZ_TRY(workspace.resolve_list("labels", member(arguments, "addLabels")));
  auto removed = VZ_TRY(workspace.resolve_list("labels", member(arguments, "removeLabels")));
  std::set<std::string> labels = mutations::strings(member(task, "labels"));
  for (const std::string& id : mutations::strings(added)) labels.insert(id);
  for (const std::string& id : mutations::strings(removed)) labels.erase(id);
  task["labels"] = mutations::to_array(labels);
  for (const char* list : {"blocks", "relatedTo"}) {
    auto given = arguments.find(list);
    if (given == arguments.end()) continue;
    auto resolved = VZ_TRY(workspace.resolve_list("issues", *given));
    task[list] = std::move(resolved);
  }
  return {};
}

// The other side of the saved task's `relatedTo` and `blockedBy`, on every
// other task, when the save set them.
struct OtherSides {
  bool sets_related = false;
  bool sets_blockers = false;
  std::set<std::string> related;
  std::set<std::string> blockers;
};

void mirror_relations(Workspace& workspace, const std::string& id, const OtherSides& sides, std::string_view actor,
                      std::string_view now) {
  if (!sides.sets_related && !sides.sets_blockers) return;
  const std::size_t count = workspace.records("issues").size();
  for (std::size_t i = 0; i < count; ++i) {
    const Json other = workspace.records("issues")[i];
    const std::string other_id = mutations::text(other);
    if (other_id == id) continue;
    Json adjusted = other;
    if (sides.sets_related) set_membership(adjusted, "relatedTo", id, sides.related.contains(other_id));
    if (sides.sets_blockers) set_membership(adjusted, "blocks", id, sides.blockers.contains(other_id));
    workspace.commit("issues", other, std::move(adjusted), actor, now);
  }
}

}  // namespace

Result<Json> Workspace::save_issue(const Json& arguments, std::string_view actor, std::string_view now) {
  Draft draft = VZ_TRY(task_to_save(*this, arguments, now));
  VZ_TRY(apply_fields(*this, arguments, draft.working));
  VZ_TRY(apply_lists(*this, arguments, draft.working));

  const std::string id = mutations::text(draft.working);
  OtherSides sides{.sets_related = arguments.contains("relatedTo"),
                   .sets_blockers = arguments.contains("blockedBy"),
                   .related = mutations::strings(member(draft.working, "relatedTo"))};
  commit("issues", draft.earlier, std::move(draft.working), actor, now);

  // Who blocks this task; never the task itself.
  auto blocked_by = VZ_TRY(resolve_list("issues", member(arguments, "blockedBy")));
  sides.blockers = mutations::strings(blocked_by);
  if (sides.blockers.contains(id)) return std::unexpected(Error::InvalidRelation);
  mirror_relations(*this, id, sides, actor, now);

  // The whole graph, then the saved task as the answer.
  VZ_TRY(validate_graph());
  return issue_detail(id);
}

}  // namespace vz::tickets
