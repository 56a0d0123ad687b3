#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/tickets/ticket_json.hpp"

// The task board of one user: a single JSON document with the collections
// `issues` (tasks), `comments`, `history`, `projects`, `labels`, `receipts`
// and `connections`. The library holds it as a generic JSON value and reads
// and writes members by name; members it does not know are kept unchanged.
// Every operation loads the whole document, works on it in memory and stores
// it whole (see ticket_store.hpp).
//
// A `Workspace` is a plain value, used by one thread at a time. Its member
// functions live in the files of their feature: the document itself here,
// integrity checks in record_integrity.cpp, read answers in
// ticket_queries.cpp, writes in ticket_mutations.cpp and task_save.cpp.
namespace vz::tickets {

// Revisions and task numbers stay at or below 2^53 - 2, so that every client
// reads them exactly as JSON numbers.
inline constexpr std::uint64_t kLargestRevision = 9'007'199'254'740'990;

enum class TicketStatus : std::uint8_t { Backlog, Todo, InProgress, InReview, Done, Canceled, Duplicate };

// The seven statuses in their fixed order.
std::span<const TicketStatus> ticket_statuses();
// The status whose name equals `text` exactly; nothing for any other text.
std::optional<TicketStatus> status_from_wire(std::string_view text);
// "In Progress", and the status type the read tools report ("started").
std::string_view status_name(TicketStatus status);
std::string_view status_type(TicketStatus status);

class Workspace {
 public:
  // The default document: schema 1, revision 1, next number 1, a new `id`,
  // the name "My tasks" and seven empty collections.
  static Workspace create();
  // Checks a loaded value (shape, record rules, relation graph) and wraps it;
  // any failure is `recovery_required`.
  static Result<Workspace> from_value(Json value);

  const Json& value() const { return document_; }
  Json& value() { return document_; }
  Json take() && { return std::move(document_); }

  // The elements of a collection; empty when it is absent or not an array.
  std::span<const Json> records(std::string_view collection) const;
  // The top-level revision when it is a non-negative integer.
  std::optional<std::uint64_t> revision() const;
  // Replaces the first record whose `id` equals the record's (absent counts
  // as null) in place, or appends it. The collection must be an array, which
  // holds for every document that passed `from_value`.
  void put(std::string_view collection, Json record);
  // A copy of the record that `reference` names: by `id`, then by `uuid`
  // (exact bytes, first record wins), then by `name` ignoring case.
  // `not_found`, or `ambiguous_reference` when several names match.
  Result<Json> find(std::string_view collection, std::string_view reference) const;

  // --- Integrity (record_integrity.cpp) ---
  // Field types and bounds of every record; failure is `recovery_required`.
  Result<void> validate_records() const;
  // References resolve and parent, duplicate and blocking links form no
  // cycle: `invalid_relation`, or the `not_found` / `ambiguous_reference` of
  // a comment parent lookup.
  Result<void> validate_graph() const;

  // --- Read tools (ticket_queries.cpp) ---
  // The answer of one of the eleven read tools, for arguments that passed
  // the tool's input schema; `unknown_tool` for any other name.
  Result<Json> query(std::string_view tool, const Json& arguments) const;
  Result<Json> list_issues(const Json& arguments) const;
  Result<Json> issue_detail(std::string_view reference) const;
  // One page of `items` (already filtered and sorted) under `item_member`,
  // with the cursor bound to the tool, the arguments and the revision.
  Result<Json> page(std::span<const Json* const> items, std::string_view item_member, const Json& arguments,
                    std::string_view tool, const std::function<Json(const Json&)>& mapping) const;

  // --- Write tools (ticket_mutations.cpp, task_save.cpp) ---
  // Runs one of the six write tools and records its history; `unknown_tool`
  // for any other name. On failure the document may be partly changed: the
  // caller discards it.
  Result<Json> mutate(std::string_view tool, const Json& arguments, std::string_view actor, std::string_view now);
  Result<Json> save_issue(const Json& arguments, std::string_view actor, std::string_view now);
  Result<Json> save_named(std::string_view collection, const Json& arguments, std::string_view actor,
                          std::string_view now);
  // Stores `after` when it differs from `before` (null for a new record) in
  // more than `revision` and `updatedAt`: raises its revision, stamps it and
  // appends a history entry.
  void commit(std::string_view collection, const Json& before, Json after, std::string_view actor,
              std::string_view now);
  // A reference argument as the `id` it names, or null for null.
  Result<Json> resolve_nullable(std::string_view collection, const Json& value) const;
  // A list of references as an ascending array of ids without repeats.
  Result<Json> resolve_list(std::string_view collection, const Json& value) const;
  // Drops the oldest history past 250 entries per task or record, 25,000
  // entries or 12 MiB.
  Result<void> retain_history();

 private:
  explicit Workspace(Json document) : document_(std::move(document)) {}

  Result<Json> save_comment(const Json& arguments, std::string_view actor, std::string_view now);
  Result<Json> set_archived(const Json& arguments, bool archived, std::string_view actor, std::string_view now);
  Result<Json> list_thread(std::string_view collection, const Json& arguments, std::string_view tool) const;
  Json& collection(std::string_view name);

  Json document_;
};

namespace workspace {

// A random version-4 UUID as 36 lower-case characters.
std::string uuid();
// The current UTC time stamp text (24 characters).
std::string timestamp();

// The elements of a document's collection; empty when it is absent or not
// an array.
std::span<const Json> records(const Json& document, std::string_view collection);
// The first record whose `id` or `uuid` is exactly `reference`, or null.
const Json* find_by_identity(std::span<const Json> records, std::string_view reference);
// The records that belong to the task `task_id`, in stored order.
std::vector<const Json*> records_of_task(std::span<const Json> records, const Json& task_id);

}  // namespace workspace
}  // namespace vz::tickets
