/*
 * Checks a workspace document in two passes. `validate_records` looks at each record alone, for
 * types, byte limits and uniqueness, and answers `RecoveryRequired`; `validate_graph` resolves the
 * references between records and answers `InvalidRelation`, or passes on the error of a failed
 * comment look-up. For the graph, tasks are sorted by identifier, their members collected as
 * pointers, and their links turned into indexes that a depth-first walk follows to find cycles.
 * The helpers keep string views and pointers into the document, so it must stay unchanged while a
 * pass runs.
 */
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

// The byte limits count UTF-8 bytes, not characters: 160 bytes hold only 80 two-byte letters.
constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kBodyBytes = 65'536;
// Also the limit for a task's optional members, such as its links and due date, and for the client
// of a receipt.
constexpr std::size_t kPersonBytes = 4'096;
constexpr std::size_t kStampBytes = 80;
constexpr std::size_t kTitleBytes = 512;
constexpr std::size_t kListItems = 100;
// Bounds the recursion of `visit`, and with it the stack that a long chain of links can use.
constexpr std::size_t kLongestWalk = 256;

const std::unexpected<Error> kRecoveryRequired{Error::RecoveryRequired};
const std::unexpected<Error> kInvalidRelation{Error::InvalidRelation};

// Zero is refused although it is not negative; revisions count from 1.
bool is_revision(const Json& value) {
  auto number = non_negative(value);
  return number && *number >= 1 && *number <= kLargestRevision;
}

// Null passes, and so does an absent member, which `member` reads as null. A text that is present
// must not be blank.
bool optional_text(const Json& value, std::size_t max_bytes) {
  return value.is_null() || integrity::text(value, max_bytes);
}

bool is_uuid(const Json& value) { return value.is_string() && core::Uuid::parse(text_of(value)).has_value(); }

// An array of at most 100 distinct texts of up to 160 bytes.
bool reference_list(const Json& value) {
  // The count is tested before the loop, so an oversized array is refused without looking at its
  // elements.
  if (!value.is_array() || value.size() > kListItems) return false;
  std::unordered_set<std::string_view> seen;
  for (const Json& element : value) {
    // The comparison is byte for byte: "x" twice fails, while "x" and "X" may stand together. The
    // views in `seen` point into `value`.
    if (!integrity::text(element, kNameBytes) || !seen.insert(text_of(element)).second) return false;
  }
  return true;
}

// Each text appears once, compared after full lower-casing.
class CaseFoldedNames {
 public:
  // False when the folded text was added before: after "Urgent", adding "URGENT" fails. The set
  // owns its folded copies, so the argument need not outlive the call.
  bool add(std::string_view text) { return seen_.insert(lower_full(text)).second; }

 private:
  std::unordered_set<std::string> seen_;
};

// Adds the task's uuid to `uuids`, which the caller shares between all tasks of a document; a
// second call for the same task would therefore fail.
bool task_holds(const workspace::TaskMembers& task, std::uint64_t next_number, CaseFoldedNames& uuids) {
  using enum workspace::TaskMembers::Name;
  auto number = integrity::task_number(text_of(task[Id]));
  // `nextNumber` has to lie above every number in use: with 4, ZTH-3 passes and ZTH-4 fails.
  if (!number || *number >= next_number) return false;
  if (!uuids.add(text_of(task[Uuid]))) return false;
  // The description may be empty but has to be a text; null or an absent member fails here.
  if (!integrity::text(task[Title], kTitleBytes) || !integrity::text(task[Description], kBodyBytes, Blank::Allowed) ||
      !is_revision(task[Revision])) {
    return false;
  }
  for (auto name : {Assignee, Delegate, ParentId, ProjectId, DuplicateOf, DueDate, ArchivedAt}) {
    if (!optional_text(task[name], kPersonBytes)) return false;
  }
  // These lists are required: an absent one reads as null, which is not an array.
  for (auto name : {Blocks, RelatedTo, Labels}) {
    if (!reference_list(task[name])) return false;
  }
  // Works in one direction only: a task in state "Duplicate" must name another, but a task in
  // another state may have `duplicateOf` set. Whether that task exists is left to
  // `task_links_hold`.
  return text_of(task[State]) != "Duplicate" || !task[DuplicateOf].is_null();
}

// Projects and labels: the two differ only in whether their time stamps may be
// blank, which the text rule allows for both.
bool named_records_hold(std::span<const Json> records) {
  // The set lives for one call, so names are unique among projects and among labels, yet a project
  // and a label may share one.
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

// Covers the comment's own content only; that its task and its parent exist is checked in
// `validate_graph`.
bool comment_holds(const Json& comment) {
  return is_revision(member(comment, "revision")) && integrity::text(member(comment, "body"), kBodyBytes) &&
         integrity::text(member(comment, "author"), kPersonBytes) &&
         integrity::text(member(comment, "createdAt"), kStampBytes, Blank::Allowed) &&
         optional_text(member(comment, "parentId"), kNameBytes);
}

bool connection_holds(const Json& connection) {
  // `readOnly` has no default: an absent member reads as null and fails the boolean test.
  return is_uuid(member(connection, "id")) && integrity::text(member(connection, "name"), kNameBytes) &&
         member(connection, "readOnly").is_boolean() &&
         integrity::text(member(connection, "createdAt"), kStampBytes, Blank::Allowed) &&
         optional_text(member(connection, "revokedAt"), kStampBytes);
}

bool receipts_hold(std::span<const Json> receipts) {
  // The client and the key count together, so two clients may use the same key but one client may
  // not use it twice.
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

// Stops at the first record that fails; an empty list holds.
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
  // Identifiers match byte for byte, so "zth-3" does not find ZTH-3. A link to the task itself is
  // refused here, which also covers `relatedTo`, a member that no cycle walk follows.
  return link.is_string() && text_of(link) != own_id && tasks.find(text_of(link)).has_value();
}

bool task_links_hold(std::string_view id, const workspace::TaskMembers& task, const workspace::TasksById& tasks,
                     const IdSet& projects, const IdSet& labels) {
  using enum workspace::TaskMembers::Name;
  for (auto name : {ParentId, DuplicateOf}) {
    const Json& link = task[name];
    if (link.is_string() && !links_to_other_task(link, id, tasks)) return false;
  }
  for (auto name : {Blocks, RelatedTo}) {
    const Json& links = task[name];
    if (!links.is_array()) return false;
    for (const Json& link : links) {
      if (!links_to_other_task(link, id, tasks)) return false;
    }
  }
  const Json& project = task[ProjectId];
  // Projects, like the labels below, are referred to by id; a name such as "Roadmap" is not found.
  if (project.is_string() && !projects.contains(text_of(project))) return false;
  const Json& task_labels = task[Labels];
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
    // A record without a text id is left out, so no link can resolve to it. The views point into
    // the document.
    if (id.is_string()) ids.insert(text_of(id));
  }
  return ids;
}

// The largest value of the type, which no vector index reaches. It must be tested for before it is
// used as an index.
constexpr std::size_t kNoTask = static_cast<std::size_t>(-1);

// The tasks that one link member of every task names, by their place in
// `TasksById`, resolved once for the cycle walk: kNoTask stands for a name no
// task has and for an element that is not a text.
class LinkTargets {
 public:
  // Lays all links out in one array, with `starts_` marking where each task's share begins. If
  // task 0 links to 2, task 1 to nothing and task 2 to 0 and 1, then `targets_` is {2, 0, 1} and
  // `starts_` is {0, 1, 1, 3}. `members[i]` must belong to `tasks.task(i)`.
  LinkTargets(const workspace::TasksById& tasks, std::span<const workspace::TaskMembers> members,
              workspace::TaskMembers::Name link_member) {
    starts_.reserve(tasks.size() + 1);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      starts_.push_back(targets_.size());
      const Json& link = members[i][link_member];
      if (link.is_string()) {
        add(tasks, link);
      } else if (link.is_array()) {
        for (const Json& next : link) add(tasks, next);
      }
    }
    // The closing entry gives the last task an end; `of` reads `starts_[task + 1]` for it too.
    starts_.push_back(targets_.size());
  }

  // `task` must be a real index, not kNoTask. The span stays valid as long as this object does.
  std::span<const std::size_t> of(std::size_t task) const {
    return std::span(targets_).subspan(starts_[task], starts_[task + 1] - starts_[task]);
  }

 private:
  void add(const workspace::TasksById& tasks, const Json& link) {
    auto index = link.is_string() ? tasks.find(text_of(link)) : std::nullopt;
    // An unresolved link is kept as kNoTask instead of being dropped, so that the walk fails on
    // it.
    targets_.push_back(index.value_or(kNoTask));
  }

  std::vector<std::size_t> starts_;
  std::vector<std::size_t> targets_;
};

// One pass of the cycle walk over one link member: the tasks it finished, and
// the tasks on the path it is walking.
struct CycleWalk {
  CycleWalk(const LinkTargets& targets, std::size_t tasks)
      : links(targets), done(tasks, false), visiting(tasks, false) {}
  // Held by reference: the `LinkTargets` must outlive the walk.
  const LinkTargets& links;
  std::vector<bool> done;
  std::vector<bool> visiting;
  std::size_t path_length = 0;
};

// Fails on a cycle, a missing task, a non-text link or a path longer than 256
// tasks.
Result<void> visit(std::size_t index, CycleWalk& walk) {
  // A finished task is not entered again, so tasks reached over several paths are expanded once
  // and the work grows with the number of tasks and links.
  if (index != kNoTask && walk.done[index]) return {};
  // kNoTask is tested before `visiting` is indexed with it. The length counts the tasks already on
  // the path: the 256th enters with 255 and passes, the 257th finds 256 and fails. Meeting a task
  // that is still on the path is a cycle.
  if (index == kNoTask || walk.path_length >= kLongestWalk || walk.visiting[index]) return kInvalidRelation;
  walk.visiting[index] = true;
  ++walk.path_length;
  for (std::size_t next : walk.links.of(index)) VZ_TRY(visit(next, walk));
  walk.visiting[index] = false;
  --walk.path_length;
  // Set only after all links below have been walked. A failure returns earlier and leaves the
  // marks as they are, so a walk that failed cannot be continued.
  walk.done[index] = true;
  return {};
}

}  // namespace

namespace integrity {

bool text(const Json& value, std::size_t max_bytes, Blank blank) {
  if (!value.is_string()) return false;
  std::string_view content = text_of(value);
  if (content.size() > max_bytes || content.find('\0') != std::string_view::npos) return false;
  // `Blank::Allowed` lifts only this last test; the type, the size and the ban on NUL apply either
  // way.
  return blank == Blank::Allowed || !trimmed(content).empty();
}

std::optional<std::uint64_t> task_number(std::string_view id) {
  if (id.size() < 4 || !id.starts_with("ZTH-")) return std::nullopt;
  // Only the plain decimal spelling counts: no sign, no leading zero, not 0,
  // and within 64 bits.
  std::string_view digits = id.substr(4);
  // Also catches the bare prefix "ZTH-", which passes the length test above.
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap without notice. With
    // 1844674407370955161 read so far, a 5 gives exactly UINT64_MAX and passes, while for a 6 the
    // quotient drops to ...160 and the number is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace integrity

namespace workspace {

namespace {

// Indexed by `TaskMembers::Name`, so a new member has to go into the enum and into this list at
// the same position.
constexpr std::array<std::string_view, TaskMembers::kCount> kTaskMemberNames = {
    "archivedAt",  "assignee", "blocks", "createdAt", "delegate", "description", "dueDate",
    "duplicateOf", "id",       "labels", "parentId",  "priority", "projectId",   "relatedTo",
    "revision",    "state",    "title",  "updatedAt", "uuid",
};
// Guards the order that the walk in the constructor relies on; it does not compare the list with
// the enum.
static_assert(std::ranges::is_sorted(kTaskMemberNames));

}  // namespace

TaskMembers::TaskMembers(const Json& task) {
  static const Json kNull;
  // Each entry starts at a shared static null, so `operator[]` has something to refer to for
  // absent members and after the early return below.
  found_.fill(&kNull);
  if (!task.is_object()) return;
  // Both lists are in byte order: one walk down the two of them.
  const auto& object = task.get_ref<const Json::object_t&>();
  auto next = object.begin();
  // A smaller object name is one the rules do not want and is skipped; a larger one means that the
  // wanted name is absent and stays null. For an object with only "blocks" and "title", archivedAt
  // and assignee are passed over before "blocks" matches.
  for (std::size_t wanted = 0; wanted < kCount && next != object.end();) {
    int order = std::string_view(next->first).compare(kTaskMemberNames[wanted]);
    if (order < 0) {
      ++next;
      continue;
    }
    if (order == 0) found_[wanted] = &(next++)->second;
    ++wanted;
  }
}

TasksById::TasksById(std::span<const Json> tasks) {
  sorted_.reserve(tasks.size());
  for (const Json& task : tasks) sorted_.emplace_back(text_of(member(task, "id")), &task);
  // A stable sort keeps tasks with equal identifiers in document order, so `find` returns the
  // first of them.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<std::size_t> TasksById::find(std::string_view id) const {
  auto found = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                                [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
  // `lower_bound` gives the first entry not below `id`, which may be a different identifier.
  if (found == sorted_.end() || found->first != id) return std::nullopt;
  return static_cast<std::size_t>(found - sorted_.begin());
}

}  // namespace workspace

Result<void> Workspace::validate_records() const {
  auto next_number = non_negative(member(document_, "nextNumber"));
  // Tested first because the task rule below compares each number with `*next_number`.
  if (!next_number || *next_number < 1 || *next_number > kLargestRevision ||
      !integrity::text(member(document_, "name"), kNameBytes)) {
    return kRecoveryRequired;
  }
  // One set for the whole document, so a uuid is unique across all tasks whatever its letter case.
  CaseFoldedNames uuids;
  for (const Json& task : records("issues")) {
    if (!task_holds(workspace::TaskMembers(task), *next_number, uuids)) return kRecoveryRequired;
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

  // Each task's members are found once for its links and the three walks.
  std::vector<workspace::TaskMembers> members;
  members.reserve(tasks_by_id.size());
  // Keeps `members[i]` in step with `task(i)`, as `LinkTargets` requires.
  for (std::size_t i = 0; i < tasks_by_id.size(); ++i) members.emplace_back(tasks_by_id.task(i));

  for (std::size_t i = 0; i < tasks_by_id.size(); ++i) {
    if (!task_links_hold(tasks_by_id.id(i), members[i], tasks_by_id, projects, labels)) return kInvalidRelation;
  }
  // Each walk starts from every task, found by its id as a link finds it.
  std::vector<std::size_t> starts;
  starts.reserve(tasks_by_id.size());
  for (std::size_t i = 0; i < tasks_by_id.size(); ++i) {
    // Tasks that share an identifier all start at the first of them.
    starts.push_back(tasks_by_id.find(tasks_by_id.id(i)).value_or(kNoTask));
  }
  using enum workspace::TaskMembers::Name;
  // Each kind of link is walked by itself with new marks, so a loop made of a parent link and a
  // blocking link together is not a cycle. `relatedTo` is left out: two tasks may name each other
  // there.
  for (auto link : {ParentId, DuplicateOf, Blocks}) {
    const LinkTargets targets(tasks_by_id, members, link);
    CycleWalk walk(targets, tasks_by_id.size());
    for (std::size_t start : starts) VZ_TRY(visit(start, walk));
  }

  std::unordered_map<std::string_view, const Json*> comments_by_reference;
  for (const Json& comment : records("comments")) {
    for (std::string_view name : {"id", "uuid"}) {
      const Json& reference = member(comment, name);
      // A comment can be referred to by its id or its uuid; when two comments share a text,
      // `emplace` keeps the first. The map is filled completely before the next loop, because a
      // reply may stand before its parent.
      if (reference.is_string()) comments_by_reference.emplace(text_of(reference), &comment);
    }
  }
  for (const Json& comment : records("comments")) {
    if (!tasks_by_id.find(text_of(member(comment, "issueId"))) || !member(comment, "body").is_string()) {
      return kInvalidRelation;
    }
    const Json& parent_id = member(comment, "parentId");
    // A comment without a parent is a root and needs no further check.
    if (!parent_id.is_string()) continue;
    Json found_parent;
    const Json* parent = nullptr;
    if (auto known = comments_by_reference.find(text_of(parent_id)); known != comments_by_reference.end()) {
      parent = known->second;
    } else {
      // Texts the map does not know go to `find`, whose error is returned as it is; `found_parent`
      // keeps the result alive while `parent` points to it.
      auto looked_up = VZ_TRY(find("comments", text_of(parent_id)));
      found_parent = std::move(looked_up);
      parent = &found_parent;
    }
    // The parent has to be a root comment on the same task, so replies go one level deep. A
    // comment that names itself fails too, since its own `parentId` is not null.
    if (!same_json(member(*parent, "issueId"), member(comment, "issueId")) || !member(*parent, "parentId").is_null()) {
      return kInvalidRelation;
    }
  }
  return {};
}

}  // namespace vz::tickets
