#include "libs/tickets/record_integrity.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

using integrity::Blank;

constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kBodyBytes = 65'536;
constexpr std::size_t kPersonBytes = 4'096;
constexpr std::size_t kStampBytes = 80;
constexpr std::size_t kTitleBytes = 512;
constexpr std::size_t kListItems = 100;
constexpr std::size_t kLongestWalk = 256;

const std::unexpected<Error> kRecoveryRequired{Error::RecoveryRequired};
const std::unexpected<Error> kInvalidRelation{Error::InvalidRelation};

bool is_revision(const Json& value) {
  auto number = non_negative(value);
  return number && *number >= 1 && *number <= kLargestRevision;
}

bool optional_text(const Json& value, std::size_t max_bytes) {
  return value.is_null() || integrity::text(value, max_bytes);
}

bool is_uuid(const Json& value) { return value.is_string() && core::Uuid::parse(text_of(value)).has_value(); }

// An array of at most 100 distinct texts of up to 160 bytes.
bool reference_list(const Json& value) {
  if (!value.is_array() || value.size() > kListItems) return false;
  std::unordered_set<std::string_view> seen;
  for (const Json& element : value) {
    if (!integrity::text(element, kNameBytes) || !seen.insert(text_of(element)).second) return false;
  }
  return true;
}

// Each text appears once, compared after full lower-casing.
class CaseFoldedNames {
 public:
  bool add(std::string_view text) { return seen_.insert(lower_full(text)).second; }

 private:
  std::unordered_set<std::string> seen_;
};

bool task_holds(const Json& task, std::uint64_t next_number, CaseFoldedNames& uuids) {
  auto number = integrity::task_number(text_of(member(task, "id")));
  if (!number || *number >= next_number) return false;
  if (!uuids.add(text_of(member(task, "uuid")))) return false;
  if (!integrity::text(member(task, "title"), kTitleBytes) ||
      !integrity::text(member(task, "description"), kBodyBytes, Blank::Allowed) ||
      !is_revision(member(task, "revision"))) {
    return false;
  }
  for (std::string_view name :
       {"assignee", "delegate", "parentId", "projectId", "duplicateOf", "dueDate", "archivedAt"}) {
    if (!optional_text(member(task, name), kPersonBytes)) return false;
  }
  for (std::string_view name : {"blocks", "relatedTo", "labels"}) {
    if (!reference_list(member(task, name))) return false;
  }
  return text_of(member(task, "state")) != "Duplicate" || !member(task, "duplicateOf").is_null();
}

// Projects and labels: the two differ only in whether their time stamps may be
// blank, which the text rule allows for both.
bool named_records_hold(std::span<const Json> records) {
  CaseFoldedNames names;
  for (const Json& record : records) {
    if (!is_uuid(member(record, "id")) || !integrity::text(member(record, "name"), kNameBytes) ||
        !integrity::text(member(record, "description"), kBodyBytes, Blank::Allowed) ||
        !names.add(text_of(member(record, "name"))) || !is_revision(member(record, "revision")) ||
        !integrity::text(member(record, "createdAt"), kStampBytes, Blank::Allowed) ||
        !integrity::text(member(record, "updatedAt"), kStampBytes, Blank::Allowed)) {
      return false;
    }
  }
  return true;
}

bool comment_holds(const Json& comment) {
  return is_revision(member(comment, "revision")) && integrity::text(member(comment, "body"), kBodyBytes) &&
         integrity::text(member(comment, "author"), kPersonBytes) &&
         integrity::text(member(comment, "createdAt"), kStampBytes, Blank::Allowed) &&
         optional_text(member(comment, "parentId"), kNameBytes);
}

bool connection_holds(const Json& connection) {
  return is_uuid(member(connection, "id")) && integrity::text(member(connection, "name"), kNameBytes) &&
         member(connection, "readOnly").is_boolean() &&
         integrity::text(member(connection, "createdAt"), kStampBytes, Blank::Allowed) &&
         optional_text(member(connection, "revokedAt"), kStampBytes);
}

bool receipts_hold(std::span<const Json> receipts) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const Json& receipt : receipts) {
    const Json& key = member(receipt, "key");
    const Json& client = member(receipt, "client");
    if (!integrity::text(key, kNameBytes) || !integrity::text(client, kPersonBytes) ||
        !integrity::text(member(receipt, "hash"), 64) || !member(receipt, "result").is_object() ||
        !pairs.emplace(text_of(client), text_of(key)).second) {
      return false;
    }
  }
  return true;
}

bool history_entry_holds(const Json& entry) {
  return integrity::text(member(entry, "actor"), kPersonBytes) &&
         integrity::text(member(entry, "createdAt"), kStampBytes, Blank::Allowed) &&
         integrity::text(member(entry, "action"), kStampBytes, Blank::Allowed) &&
         member(entry, "changes").is_object() && optional_text(member(entry, "issueId"), kNameBytes);
}

template <typename Rule>
bool all_hold(std::span<const Json> records, Rule rule) {
  for (const Json& record : records) {
    if (!rule(record)) return false;
  }
  return true;
}

using IdSet = std::set<std::string_view>;

// A text link names another existing task.
bool links_to_other_task(const Json& link, std::string_view own_id, const workspace::TasksById& tasks) {
  return link.is_string() && text_of(link) != own_id && tasks.find(text_of(link)).has_value();
}

bool task_links_hold(std::string_view id, const Json& task, const workspace::TasksById& tasks, const IdSet& projects,
                     const IdSet& labels) {
  for (std::string_view name : {"parentId", "duplicateOf"}) {
    const Json& link = member(task, name);
    if (link.is_string() && !links_to_other_task(link, id, tasks)) return false;
  }
  for (std::string_view name : {"blocks", "relatedTo"}) {
    const Json& links = member(task, name);
    if (!links.is_array()) return false;
    for (const Json& link : links) {
      if (!links_to_other_task(link, id, tasks)) return false;
    }
  }
  const Json& project = member(task, "projectId");
  if (project.is_string() && !projects.contains(text_of(project))) return false;
  const Json& task_labels = member(task, "labels");
  if (!task_labels.is_array()) return false;
  for (const Json& label : task_labels) {
    if (!labels.contains(text_of(label))) return false;
  }
  return true;
}

IdSet ids_of(std::span<const Json> records) {
  IdSet ids;
  for (const Json& record : records) {
    const Json& id = member(record, "id");
    if (id.is_string()) ids.insert(text_of(id));
  }
  return ids;
}

}  // namespace

namespace integrity {

bool text(const Json& value, std::size_t max_bytes, Blank blank) {
  if (!value.is_string()) return false;
  std::string_view content = text_of(value);
  if (content.size() > max_bytes || content.find('\0') != std::string_view::npos) return false;
  return blank == Blank::Allowed || !trimmed(content).empty();
}

std::optional<std::uint64_t> task_number(std::string_view id) {
  if (id.size() < 4 || !id.starts_with("ZTH-")) return std::nullopt;
  // Only the plain decimal spelling counts: no sign, no leading zero, not 0,
  // and within 64 bits.
  std::string_view digits = id.substr(4);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace integrity

namespace workspace {

TasksById::TasksById(std::span<const Json> tasks) {
  sorted_.reserve(tasks.size());
  for (const Json& task : tasks) sorted_.emplace_back(text_of(member(task, "id")), &task);
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::size_t> TasksById::find(std::string_view id) const {
  auto found = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                                [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
  if (found == sorted_.end() || found->first != id) return std::nullopt;
  return static_cast<std::size_t>(found - sorted_.begin());
}

Result<void> visit(std::string_view id, std::string_view link_member, const TasksById& tasks_by_id, WalkMarks& marks) {
  auto index = tasks_by_id.find(id);
  if (index && marks.done[*index]) return {};
  // A missing task, a path of 256 tasks already, or a task already on the path.
  if (!index || marks.path_length >= kLongestWalk || marks.visiting[*index]) return kInvalidRelation;
  marks.visiting[*index] = true;
  ++marks.path_length;
  const Json& link = member(tasks_by_id.task(*index), link_member);
  if (link.is_string()) {
    VZ_TRY(visit(text_of(link), link_member, tasks_by_id, marks));
  } else if (link.is_array()) {
    for (const Json& next : link) {
      if (!next.is_string()) return kInvalidRelation;
      VZ_TRY(visit(text_of(next), link_member, tasks_by_id, marks));
    }
  }
  marks.visiting[*index] = false;
  --marks.path_length;
  marks.done[*index] = true;
  return {};
}

}  // namespace workspace

Result<void> Workspace::validate_records() const {
  auto next_number = non_negative(member(document_, "nextNumber"));
  if (!next_number || *next_number < 1 || *next_number > kLargestRevision ||
      !integrity::text(member(document_, "name"), kNameBytes)) {
    return kRecoveryRequired;
  }
  CaseFoldedNames uuids;
  for (const Json& task : records("issues")) {
    if (!task_holds(task, *next_number, uuids)) return kRecoveryRequired;
  }
  if (!named_records_hold(records("projects")) || !named_records_hold(records("labels")) ||
      !all_hold(records("comments"), comment_holds) || !all_hold(records("connections"), connection_holds) ||
      !receipts_hold(records("receipts")) || !all_hold(records("history"), history_entry_holds)) {
    return kRecoveryRequired;
  }
  return {};
}

Result<void> Workspace::validate_graph() const {
  const workspace::TasksById tasks_by_id(records("issues"));
  const IdSet projects = ids_of(records("projects"));
  const IdSet labels = ids_of(records("labels"));

  for (std::size_t i = 0; i < tasks_by_id.size(); ++i) {
    if (!task_links_hold(tasks_by_id.id(i), tasks_by_id.task(i), tasks_by_id, projects, labels)) {
      return kInvalidRelation;
    }
  }
  for (std::string_view link : {"parentId", "duplicateOf", "blocks"}) {
    workspace::WalkMarks marks(tasks_by_id.size());
    for (std::size_t i = 0; i < tasks_by_id.size(); ++i) {
      VZ_TRY(workspace::visit(tasks_by_id.id(i), link, tasks_by_id, marks));
    }
  }

  std::unordered_map<std::string_view, const Json*> comments_by_reference;
  for (const Json& comment : records("comments")) {
    for (std::string_view name : {"id", "uuid"}) {
      const Json& reference = member(comment, name);
      if (reference.is_string()) comments_by_reference.emplace(text_of(reference), &comment);
    }
  }
  for (const Json& comment : records("comments")) {
    if (!tasks_by_id.find(text_of(member(comment, "issueId"))) || !member(comment, "body").is_string()) {
      return kInvalidRelation;
    }
    const Json& parent_id = member(comment, "parentId");
    if (!parent_id.is_string()) continue;
    Json found_parent;
    const Json* parent = nullptr;
    if (auto known = comments_by_reference.find(text_of(parent_id)); known != comments_by_reference.end()) {
      parent = known->second;
    } else {
      auto looked_up = VZ_TRY(find("comments", text_of(parent_id)));
      found_parent = std::move(looked_up);
      parent = &found_parent;
    }
    if (!same_json(member(*parent, "issueId"), member(comment, "issueId")) || !member(*parent, "parentId").is_null()) {
      return kInvalidRelation;
    }
  }
  return {};
}

}  // namespace vz::tickets
