#include "libs/tickets/ticket_queries.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

using Items = std::vector<const Json*>;

// The name of the project `project_id` names, or null.
Json project_name(const Workspace& workspace, const Json& project_id) {
  if (!project_id.is_string()) return nullptr;
  for (const Json& project : workspace.records("projects")) {
    if (same_json(member(project, "id"), project_id)) return member(project, "name");
  }
  return nullptr;
}

// The names of the task's labels, in the order of the labels collection.
Json label_names(const Workspace& workspace, const Json& task) {
  const Json& task_labels = member(task, "labels");
  Json names = Json::array();
  for (const Json& label : workspace.records("labels")) {
    const Json& id = member(label, "id");
    bool listed = task_labels.is_array() && std::any_of(task_labels.begin(), task_labels.end(),
                                                        [&](const Json& element) { return same_json(element, id); });
    if (listed) names.push_back(member(label, "name"));
  }
  return names;
}

void add_status_and_names(const Workspace& workspace, Json& item) {
  item["status"] = member(item, "state");
  item["project"] = project_name(workspace, member(item, "projectId"));
  item["labelNames"] = label_names(workspace, item);
}

// Newest first by a time stamp member, ties by `id` in byte order; stable.
void sort_newest_first(Items& items, std::string_view stamp) {
  struct Keyed {
    std::string_view stamp;
    std::string_view id;
    const Json* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (const Json* item : items) keyed.push_back({text_of(member(*item, stamp)), text_of(member(*item, "id")), item});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.id < b.id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].item;
}

Result<std::string> query_digest(std::string_view tool, const Json& arguments) {
  Json request = Json::object();
  request["arguments"] = arguments;
  if (request["arguments"].is_object()) request["arguments"].erase("cursor");
  request["tool"] = tool;
  auto text = VZ_TRY(encode(request));
  return hash(text);
}

// The offset a cursor points at, or `stale_cursor` for any cursor that does
// not belong to this query, revision and item count.
Result<std::uint64_t> cursor_offset(const Json& cursor, std::string_view digest, std::uint64_t revision,
                                    std::size_t count) {
  const std::unexpected<Error> stale{Error::StaleCursor};
  auto bytes = core::base64_decode(text_of(cursor));
  if (!bytes) return stale;
  auto value = schema::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                              query::kCursorLimit);
  if (!value) return stale;
  const Json& query_member = member(*value, "query");
  auto cursor_revision = non_negative(member(*value, "revision"));
  auto offset = non_negative(member(*value, "offset"));
  if (!query_member.is_string() || text_of(query_member) != digest || cursor_revision != revision || !offset ||
      *offset > count) {
    return stale;
  }
  return *offset;
}

Result<std::string> make_cursor(std::uint64_t offset, std::string_view digest, std::uint64_t revision) {
  Json cursor = Json::object();
  cursor["offset"] = offset;
  cursor["query"] = digest;
  cursor["revision"] = revision;
  auto text = VZ_TRY(encode(cursor));
  return core::base64_encode(core::as_bytes(text));
}

// The filters of `list_issues`, with the arguments looked up once.
class IssueFilter {
 public:
  // `arguments` is the working copy, with references resolved to ids.
  IssueFilter(const Json& arguments, std::string query) : query_(std::move(query)) {
    include_archived_ = member(arguments, "includeArchived") == true;
    for (std::string_view name : {"state", "priority", "assignee", "delegate", "parentId"}) {
      if (auto given = arguments.find(name); given != arguments.end()) equal_.emplace_back(name, &*given);
    }
    if (auto project = arguments.find("project"); project != arguments.end())
      equal_.emplace_back("projectId", &*project);
    if (auto label = arguments.find("label"); label != arguments.end()) label_ = &*label;
    if (const Json& since = member(arguments, "updatedAt"); since.is_string()) since_ = text_of(since);
  }

  bool keeps(const Json& task) const {
    if (!include_archived_ && !member(task, "archivedAt").is_null()) return false;
    for (const auto& [name, value] : equal_) {
      if (!same_json(member(task, name), *value)) return false;
    }
    if (label_ != nullptr) {
      const Json& labels = member(task, "labels");
      if (!labels.is_array() ||
          std::none_of(labels.begin(), labels.end(), [&](const Json& e) { return same_json(e, *label_); })) {
        return false;
      }
    }
    if (since_ && text_of(member(task, "updatedAt")) < *since_) return false;
    // The text search costs the most, so it runs on what the other filters kept.
    return query_.empty() || matches_query(task);
  }

 private:
  bool matches_query(const Json& task) const {
    std::string haystack;
    haystack.append(text_of(member(task, "id"))).append("\n");
    haystack.append(text_of(member(task, "title"))).append("\n");
    haystack.append(text_of(member(task, "description")));
    return lower_full(haystack).find(query_) != std::string::npos;
  }

  std::string query_;  // lower-cased; empty matches every task
  bool include_archived_ = false;
  std::vector<std::pair<std::string_view, const Json*>> equal_;  // task member, wanted value
  const Json* label_ = nullptr;
  std::optional<std::string_view> since_;
};

Json team() {
  Json entry = Json::object();
  entry["id"] = "zth";
  entry["key"] = "ZTH";
  entry["name"] = "Personal";
  return Json::array({entry});
}

Json statuses() {
  Json list = Json::array();
  for (TicketStatus status : ticket_statuses()) {
    Json entry = Json::object();
    entry["id"] = status_name(status);
    entry["name"] = status_name(status);
    entry["type"] = status_type(status);
    list.push_back(std::move(entry));
  }
  return list;
}

Json actors(const Workspace& workspace) {
  std::set<std::string> names = {"You"};
  for (const Json& task : workspace.records("issues")) {
    for (std::string_view role : {"assignee", "delegate"}) {
      const Json& name = member(task, role);
      if (name.is_string()) names.emplace(text_of(name));
    }
  }
  Json list = Json::array();
  for (const std::string& name : names) {
    Json entry = Json::object();
    entry["id"] = name;
    entry["name"] = name;
    list.push_back(std::move(entry));
  }
  return list;
}

Json workspace_summary(const Workspace& workspace) {
  const Json& document = workspace.value();
  Json summary = Json::object();
  for (std::string_view name : {"id", "name", "revision", "schemaVersion"}) {
    summary[std::string(name)] = member(document, name);
  }
  summary["issueCount"] = workspace.records("issues").size();
  summary["local"] = true;
  return summary;
}

Json collection_copy(const Workspace& workspace, std::string_view name) {
  std::span<const Json> records = workspace.records(name);
  return Json(Json::array_t(records.begin(), records.end()));
}

Json ids_of_tasks_where(const Workspace& workspace, const std::function<bool(const Json&)>& holds) {
  Json ids = Json::array();
  for (const Json& task : workspace.records("issues")) {
    if (holds(task)) ids.push_back(member(task, "id"));
  }
  return ids;
}

}  // namespace

namespace query {

Json issue_summary(const Json& task) {
  Json summary = task;
  if (summary.is_object()) summary.erase("description");
  return summary;
}

}  // namespace query

Result<Json> Workspace::query(std::string_view tool, const Json& arguments) const {
  if (tool == "get_workspace") return workspace_summary(*this);
  if (tool == "list_teams") return team();
  if (tool == "list_issue_statuses") return statuses();
  if (tool == "list_issue_labels") return collection_copy(*this, "labels");
  if (tool == "list_projects") return collection_copy(*this, "projects");
  if (tool == "list_actors") return actors(*this);
  if (tool == "get_project") return find("projects", text_of(member(arguments, "id")));
  if (tool == "get_issue") return issue_detail(text_of(member(arguments, "id")));
  if (tool == "list_issues") return list_issues(arguments);
  if (tool == "list_comments") return list_thread("comments", arguments, tool);
  if (tool == "list_history") return list_thread("history", arguments, tool);
  return std::unexpected(Error::UnknownTool);
}

Result<Json> Workspace::list_issues(const Json& arguments) const {
  Json working = arguments.is_object() ? arguments : Json::object();
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kReferences = {{
      {"project", "projects"},
      {"label", "labels"},
      {"parentId", "issues"},
  }};
  for (const auto& [name, collection] : kReferences) {
    auto argument = working.find(name);
    if (argument == working.end() || !argument->is_string()) continue;
    auto found = VZ_TRY(find(collection, text_of(*argument)));
    *argument = member(found, "id");
  }

  IssueFilter filter(working, lower_full(text_of(member(arguments, "query"))));
  Items kept;
  for (const Json& task : records("issues")) {
    if (filter.keeps(task)) kept.push_back(&task);
  }
  sort_newest_first(kept, "updatedAt");
  auto answer = page(kept, "issues", arguments, "list_issues", query::issue_summary);
  if (!answer) return answer;
  for (Json& item : (*answer)["issues"]) add_status_and_names(*this, item);
  return answer;
}

Result<Json> Workspace::list_thread(std::string_view collection, const Json& arguments, std::string_view tool) const {
  auto task = VZ_TRY(find("issues", text_of(member(arguments, "issueId"))));
  const Json& task_id = member(task, "id");
  Items thread = workspace::records_of_task(records(collection), task_id);
  sort_newest_first(thread, "createdAt");
  return page(thread, collection, arguments, tool, [](const Json& record) { return record; });
}

Result<Json> Workspace::page(std::span<const Json* const> items, std::string_view item_member, const Json& arguments,
                             std::string_view tool, const std::function<Json(const Json&)>& mapping) const {
  auto digest = VZ_TRY(query_digest(tool, arguments));
  std::uint64_t current_revision = revision().value_or(0);

  std::uint64_t offset = 0;
  if (const Json& cursor = member(arguments, "cursor"); cursor.is_string()) {
    auto resumed = VZ_TRY(cursor_offset(cursor, digest, current_revision, items.size()));
    offset = resumed;
  }
  std::uint64_t limit = non_negative(member(arguments, "limit")).value_or(query::kDefaultLimit);
  std::uint64_t end = limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit;

  Json page_items = Json::array();
  for (std::uint64_t i = offset; i < std::min<std::uint64_t>(end, items.size()); ++i) {
    page_items.push_back(mapping(*items[i]));
  }
  Json next_cursor = nullptr;
  if (end < items.size()) {
    auto cursor = VZ_TRY(make_cursor(end, digest, current_revision));
    next_cursor = std::move(cursor);
  }

  Json answer = Json::object();
  answer[std::string(item_member)] = std::move(page_items);
  answer["total"] = items.size();
  answer["hasNextPage"] = !next_cursor.is_null();
  // Tool descriptions tell agents to follow `nextCursor`; `cursor` stays for
  // callers that read it.
  answer["cursor"] = next_cursor;
  answer["nextCursor"] = std::move(next_cursor);
  answer["revision"] = current_revision;
  return answer;
}

Result<Json> Workspace::issue_detail(std::string_view reference) const {
  auto task = VZ_TRY(find("issues", reference));
  Json detail = std::move(task);
  const Json id = member(detail, "id");
  detail["status"] = member(detail, "state");
  detail["team"] = "Personal";
  detail["url"] = "velmora-zenth://tickets/" + std::string(text_of(member(detail, "uuid")));
  detail["blockedBy"] = ids_of_tasks_where(*this, [&](const Json& other) {
    const Json& blocks = member(other, "blocks");
    return blocks.is_array() &&
           std::any_of(blocks.begin(), blocks.end(), [&](const Json& element) { return same_json(element, id); });
  });
  detail["children"] =
      ids_of_tasks_where(*this, [&](const Json& other) { return same_json(member(other, "parentId"), id); });
  detail["project"] = project_name(*this, member(detail, "projectId"));
  detail["labelNames"] = label_names(*this, detail);
  return detail;
}

}  // namespace vz::tickets
