/*
 * Creates, admits and searches the JSON document that holds all tickets. Stored data enters
 * through `from_value`, which runs cheap shape checks first and the full record and graph rules
 * only on documents that pass them. The search helpers in the inner namespace work on any span of
 * records, and the class methods apply them to the document it owns. The spans and pointers they
 * return refer into that document, so they must not be used after the collection changes.
 */
#include "libs/tickets/workspace.hpp"

#include <array>
#include <chrono>
#include <unordered_set>

#include "libs/core/timestamp.hpp"
#include "libs/core/uuid.hpp"
#include "libs/tickets/record_integrity.hpp"

namespace vz::tickets {
namespace {

// One status with its wire name and its broader type. Two statuses share the type "started", so a
// type cannot be turned back into a status.
struct StatusEntry {
  TicketStatus status;
  std::string_view name;
  std::string_view type;
};

// status_name and status_type index this table with the enum's numeric value, so the rows must
// follow the enumerators from 0 to 6. A swapped pair would give wrong names without any error.
constexpr std::array<StatusEntry, 7> kStatuses = {{
    {TicketStatus::Backlog, "Backlog", "backlog"},
    {TicketStatus::Todo, "Todo", "unstarted"},
    {TicketStatus::InProgress, "In Progress", "started"},
    {TicketStatus::InReview, "In Review", "started"},
    {TicketStatus::Done, "Done", "completed"},
    {TicketStatus::Canceled, "Canceled", "canceled"},
    {TicketStatus::Duplicate, "Duplicate", "duplicate"},
}};

// The order handed out by ticket_statuses. Unlike the table above, it is not used as an index.
constexpr std::array<TicketStatus, 7> kStatusOrder = {
    TicketStatus::Backlog, TicketStatus::Todo,     TicketStatus::InProgress, TicketStatus::InReview,
    TicketStatus::Done,    TicketStatus::Canceled, TicketStatus::Duplicate,
};

// Both `create` and the shape check use this list. Adding a name makes stored documents that lack
// the collection fail with RecoveryRequired.
constexpr std::array<std::string_view, 7> kCollections = {"issues", "comments", "history",    "projects",
                                                          "labels", "receipts", "connections"};

// An empty optional compares unequal to 1, so a value that is not a non-negative integer gives
// false.
bool is_integer_one(const Json& value) { return non_negative(value) == 1u; }

bool parses_as_uuid(const Json& value) { return value.is_string() && core::Uuid::parse(text_of(value)).has_value(); }

// Every element an object and, outside `receipts`, a text `id` that no other
// element of the collection has.
bool collection_shape_holds(const Json& document, std::string_view name) {
  const Json& records = member(document, name);
  if (!records.is_array()) return false;
  // Receipts are looked up by key and client instead of an id.
  bool needs_ids = name != "receipts";
  std::unordered_set<std::string_view> ids;
  for (const Json& record : records) {
    if (!record.is_object()) return false;
    if (!needs_ids) continue;
    const Json& id = member(record, "id");
    // `insert` reports false for an id already seen, which refuses the duplicate.
    if (!id.is_string() || !ids.insert(text_of(id)).second) return false;
  }
  return true;
}

// The quick shape of each task before the full record rules run.
bool task_shape_holds(const workspace::TaskMembers& task) {
  using enum workspace::TaskMembers::Name;
  // Only views and optionals are taken here; the tests below decide. Priority 0 is valid, which is
  // why the optional is tested apart from its value: 0 to 4 pass, while 5 or a missing priority
  // fails.
  std::string_view id = text_of(task[Id]);
  auto priority = non_negative(task[Priority]);
  auto revision = non_negative(task[Revision]);
  return parses_as_uuid(task[Uuid]) && id.size() > 3 && id.starts_with("ZTH-") && !text_of(task[Title]).empty() &&
         task[Description].is_string() && status_from_wire(text_of(task[State])).has_value() && priority &&
         *priority <= 4 && revision && *revision >= 1 && task[Labels].is_array() && task[Blocks].is_array() &&
         task[RelatedTo].is_array() && task[CreatedAt].is_string() && task[UpdatedAt].is_string();
}

// Collections are checked before tasks, because the task loop needs `issues` to be an array of
// objects.
bool document_shape_holds(const Json& document) {
  if (!document.is_object() || !is_integer_one(member(document, "schemaVersion"))) return false;
  auto revision = non_negative(member(document, "revision"));
  // Revisions start at 1, and kLargestRevision itself is still accepted.
  if (!revision || *revision < 1 || *revision > kLargestRevision) return false;
  auto next_number = non_negative(member(document, "nextNumber"));
  if (!next_number || *next_number < 1 || !parses_as_uuid(member(document, "id"))) return false;
  for (std::string_view name : kCollections) {
    if (!collection_shape_holds(document, name)) return false;
  }
  for (const Json& task : member(document, "issues")) {
    if (!task_shape_holds(workspace::TaskMembers(task))) return false;
  }
  return true;
}

}  // namespace

std::span<const TicketStatus> ticket_statuses() { return kStatusOrder; }

// Matches the whole name with exact case: "In Progress" is found, "in progress" gives nullopt.
std::optional<TicketStatus> status_from_wire(std::string_view text) {
  for (const StatusEntry& entry : kStatuses) {
    if (entry.name == text) return entry.status;
  }
  return std::nullopt;
}

std::string_view status_name(TicketStatus status) { return kStatuses[std::to_underlying(status)].name; }
std::string_view status_type(TicketStatus status) { return kStatuses[std::to_underlying(status)].type; }

// Builds the document without going through `from_value`, so its fields must be kept in step with
// the shape check, which refuses a revision or nextNumber of 0.
Workspace Workspace::create() {
  Json document = Json::object();
  document["schemaVersion"] = std::uint64_t{1};
  document["revision"] = std::uint64_t{1};
  document["nextNumber"] = std::uint64_t{1};
  document["id"] = workspace::uuid();
  document["name"] = "My tasks";
  for (std::string_view name : kCollections) document[std::string(name)] = Json::array();
  return Workspace(std::move(document));
}

// Each failure gives the same RecoveryRequired. The graph check runs only when the record check
// has passed.
Result<Workspace> Workspace::from_value(Json value) {
  if (!document_shape_holds(value)) return std::unexpected(Error::RecoveryRequired);
  Workspace workspace(std::move(value));
  if (!workspace.validate_records() || !workspace.validate_graph()) return std::unexpected(Error::RecoveryRequired);
  return workspace;
}

std::span<const Json> Workspace::records(std::string_view name) const { return workspace::records(document_, name); }

std::optional<std::uint64_t> Workspace::revision() const { return non_negative(member(document_, "revision")); }

Json& Workspace::collection(std::string_view name) {
  // Every document that passed `from_value` has its collections; a missing
  // one is made rather than written through a dangling reference.
  Json& records = document_[std::string(name)];
  // A value of another type under this name is also replaced by an empty array, so callers can
  // always iterate and append.
  if (!records.is_array()) records = Json::array();
  return records;
}

// Replaces the record with the same id at its place, so the collection keeps its order, or appends
// when there is none.
void Workspace::put(std::string_view name, Json record) {
  Json& records = collection(name);
  // A reference into `record`, so the record may be moved only after the last comparison. Both
  // moves below keep to that.
  const Json& id = member(record, "id");
  for (Json& existing : records) {
    if (same_json(member(existing, "id"), id)) {
      existing = std::move(record);
      return;
    }
  }
  records.push_back(std::move(record));
}

// An exact id or uuid wins over any name, so a record named like another record's id cannot hide
// it. Names are compared only after that, with both sides passed through lower_full. The caller
// gets a copy.
Result<Json> Workspace::find(std::string_view name, std::string_view reference) const {
  std::span<const Json> candidates = records(name);
  if (const Json* record = workspace::find_by_identity(candidates, reference)) return *record;
  std::string wanted = lower_full(reference);
  const Json* match = nullptr;
  for (const Json& record : candidates) {
    const Json& record_name = member(record, "name");
    if (!record_name.is_string() || lower_full(text_of(record_name)) != wanted) continue;
    // A second match ends the search with an error rather than picking the first: if two labels
    // fold to the same name, the caller must use an id.
    if (match != nullptr) return std::unexpected(Error::AmbiguousReference);
    match = &record;
  }
  if (match == nullptr) return std::unexpected(Error::NotFound);
  return *match;
}

namespace workspace {

std::string uuid() { return core::Uuid::v4().to_string(); }

// Cuts the clock to whole milliseconds, so the count passed on is milliseconds since the epoch.
std::string timestamp() {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return core::format_timestamp(now.time_since_epoch().count());
}

// A collection that is not an array reads as empty. The span points at the array's own storage, so
// appending to the collection may leave it dangling.
std::span<const Json> records(const Json& document, std::string_view collection) {
  const Json& records = member(document, collection);
  if (!records.is_array()) return {};
  const auto& elements = records.get_ref<const Json::array_t&>();
  return {elements.data(), elements.size()};
}

// Returns the first record whose id or uuid equals the reference byte for byte, or null. The
// pointer refers into the given records.
const Json* find_by_identity(std::span<const Json> records, std::string_view reference) {
  for (const Json& record : records) {
    const Json& id = member(record, "id");
    const Json& uuid = member(record, "uuid");
    if ((id.is_string() && text_of(id) == reference) || (uuid.is_string() && text_of(uuid) == reference)) {
      return &record;
    }
  }
  return nullptr;
}

// Keeps collection order and returns pointers, not copies, so the result is valid only while the
// records stay in place. It is empty when no record names the task.
std::vector<const Json*> records_of_task(std::span<const Json> records, const Json& task_id) {
  std::vector<const Json*> thread;
  for (const Json& record : records) {
    if (same_json(member(record, "issueId"), task_id)) thread.push_back(&record);
  }
  return thread;
}

}  // namespace workspace
}  // namespace vz::tickets
