/*
 * Applies the write tools to the workspace. mutate picks a handler by tool name; the handler loads
 * or builds a working copy, checks it, and hands it with the earlier state to commit, which raises
 * the revision, stores the record and appends a history entry. Handlers check everything before
 * commit, so a refused request leaves the collections as they were. An update must name the
 * revision it was based on, while creating a comment, project or label must name none.
 * retain_history trims the entries that commit adds.
 */
#include "libs/tickets/ticket_mutations.hpp"

#include <map>

#include "libs/core/try.hpp"
#include "libs/tickets/credential_redaction.hpp"
#include "libs/tickets/workspace.hpp"

namespace vz::tickets {
namespace {

// The three bounds act together in retain_history: entries per bucket, entries in all, and 12 MiB
// of encoded entries.
constexpr std::size_t kHistoryPerRecord = 250;
constexpr std::size_t kHistoryEntries = 25'000;
constexpr std::size_t kHistoryBytes = 12'582'912;

const std::unexpected<Error> kInvalidMutation{Error::InvalidRequest};

// A create that names a revision is a mistake of the caller.
bool names_revision(const Json& arguments) { return !member(arguments, "expectedRevision").is_null(); }

// The empty name makes save_named refuse a create that gives none. The revision starts at 0
// because commit adds one, so the first stored revision is 1.
Json new_named_record(std::string_view now) {
  Json record = Json::object();
  record["id"] = workspace::uuid();
  record["name"] = "";
  record["description"] = "";
  record["createdAt"] = now;
  record["revision"] = std::uint64_t{0};
  return record;
}

// commit writes the task's id as issueId for a task and for its comments, so they share one
// bucket. Projects and labels have no issueId and fall back to their own id.
std::string_view bucket_of(const Json& entry) {
  if (const Json& issue = member(entry, "issueId"); issue.is_string()) return text_of(issue);
  return text_of(member(entry, "recordId"));
}

}  // namespace

namespace mutations {

// Returns a copy to edit; the stored record stays unchanged until commit puts the new one.
Result<Json> record_to_update(const Workspace& workspace, std::string_view collection, const Json& arguments) {
  auto stored = workspace.find(collection, text_of(member(arguments, "id")));
  if (!stored) return stored;
  VZ_TRY(expect_revision(arguments, *stored));
  return stored;
}

Result<void> expect_revision(const Json& arguments, const Json& record) {
  auto expected = non_negative(member(arguments, "expectedRevision"));
  // A missing, negative or fractional revision is a malformed request. A valid one that differs,
  // such as 3 against a stored 4, is a conflict: the record changed after the caller read it.
  if (!expected) return kInvalidMutation;
  if (non_negative(member(record, "revision")) != expected) return std::unexpected(Error::RevisionConflict);
  return {};
}

std::string text(const Json& record) { return std::string(text_of(member(record, "id"))); }

std::set<std::string> strings(const Json& value) {
  std::set<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (element.is_string()) out.emplace(text_of(element));
  }
  return out;
}

// The set gives the ids sorted and without duplicates. same_json compares arrays in order, so
// equal sets must always be written alike or commit would record a change.
Json to_array(const std::set<std::string>& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(value);
  return array;
}

}  // namespace mutations

Result<Json> Workspace::mutate(std::string_view tool, const Json& arguments, std::string_view actor,
                               std::string_view now) {
  if (tool == "save_issue") return save_issue(arguments, actor, now);
  if (tool == "save_comment") return save_comment(arguments, actor, now);
  if (tool == "save_project") return save_named("projects", arguments, actor, now);
  if (tool == "save_issue_label") return save_named("labels", arguments, actor, now);
  if (tool == "archive_issue") return set_archived(arguments, true, actor, now);
  if (tool == "restore_issue") return set_archived(arguments, false, actor, now);
  return std::unexpected(Error::UnknownTool);
}

Result<Json> Workspace::save_comment(const Json& arguments, std::string_view actor, std::string_view now) {
  const Json& body = member(arguments, "body");
  if (!body.is_string() || trimmed(text_of(body)).empty()) return kInvalidMutation;

  Json earlier = nullptr;
  Json working;
  if (member(arguments, "id").is_string()) {
    // An existing comment can't be moved to another task or thread.
    if (!member(arguments, "issueId").is_null() || !member(arguments, "parentId").is_null()) return kInvalidMutation;
    auto stored = VZ_TRY(mutations::record_to_update(*this, "comments", arguments));
    earlier = stored;
    working = std::move(stored);
  } else {
    if (names_revision(arguments)) return kInvalidMutation;
    auto task = VZ_TRY(find("issues", text_of(member(arguments, "issueId"))));
    Json parent_id = nullptr;
    if (const Json& parent_reference = member(arguments, "parentId"); parent_reference.is_string()) {
      auto parent = VZ_TRY(find("comments", text_of(parent_reference)));
      if (!same_json(member(parent, "issueId"), member(task, "id"))) {
        return std::unexpected(Error::InvalidRelation);
      }
      // Replies hang one level under a root comment, also when they answer a reply.
      const Json& root = member(parent, "parentId");
      // If c2 is a reply to c1, an answer to c2 is stored with c1 as its parent.
      parent_id = root.is_null() ? member(parent, "id") : root;
    }
    working = Json::object();
    working["id"] = workspace::uuid();
    working["issueId"] = member(task, "id");
    working["parentId"] = std::move(parent_id);
    working["author"] = actor;
    working["createdAt"] = now;
    working["revision"] = std::uint64_t{0};
  }
  working["body"] = redact_credentials(text_of(body));
  // The id is copied before working is moved away. The record is then read back because commit
  // sets its revision and update time.
  Json id = member(working, "id");
  commit("comments", earlier, std::move(working), actor, now);
  return find("comments", text_of(id));
}

Result<Json> Workspace::save_named(std::string_view name, const Json& arguments, std::string_view actor,
                                   std::string_view now) {
  Json earlier = nullptr;
  Json working;
  if (member(arguments, "id").is_string()) {
    auto stored = VZ_TRY(mutations::record_to_update(*this, name, arguments));
    earlier = stored;
    working = std::move(stored);
  } else {
    if (names_revision(arguments)) return kInvalidMutation;
    working = new_named_record(now);
  }
  // A field left out of the request keeps its earlier value, so an update of the description alone
  // still passes the name check below with the stored name.
  for (std::string_view field : {"name", "description"}) {
    if (auto given = arguments.find(field); given != arguments.end()) working[std::string(field)] = *given;
  }

  const Json& working_name = member(working, "name");
  std::string_view trimmed_name = trimmed(text_of(working_name));
  if (!working_name.is_string() || trimmed_name.empty()) return kInvalidMutation;
  std::string folded = lower_full(trimmed_name);
  for (const Json& other : records(name)) {
    // The record itself is skipped, so "Work" can be renamed to "work", while a second record
    // named " WORK " is refused.
    if (!same_json(member(other, "id"), member(working, "id")) &&
        lower_full(text_of(member(other, "name"))) == folded) {
      return kInvalidMutation;
    }
  }
  // The view points into the string that is being replaced, so its text is copied first.
  working["name"] = std::string(trimmed_name);
  Json id = member(working, "id");
  commit(name, earlier, std::move(working), actor, now);
  return find(name, text_of(id));
}

Result<Json> Workspace::set_archived(const Json& arguments, bool archived, std::string_view actor,
                                     std::string_view now) {
  auto stored = VZ_TRY(mutations::record_to_update(*this, "issues", arguments));
  Json changed = stored;
  changed["archivedAt"] = archived ? Json(now) : Json(nullptr);
  std::string id = mutations::text(changed);
  commit("issues", stored, std::move(changed), actor, now);
  return issue_detail(id);
}

void Workspace::commit(std::string_view name, const Json& before, Json after, std::string_view actor,
                       std::string_view now) {
  if (same_json(after, before)) return;
  Json changes = Json::object();
  for (const auto& [field, value] : after.items()) {
    // These two fields are bookkeeping set below and would otherwise show up as edits.
    if (field == "updatedAt" || field == "revision") continue;
    const Json& old = member(before, field);
    if (same_json(value, old)) continue;
    Json change = Json::object();
    change["before"] = old;
    change["after"] = value;
    changes[field] = std::move(change);
  }
  // Restoring a task that never had archivedAt adds the member as null. The records then differ,
  // but an absent member reads as null too, so nothing counts as changed and no revision is used
  // up.
  if (changes.empty()) return;

  // Counting starts from the earlier record, whatever revision the working copy carries. On a
  // create, before is null and the result is 1.
  after["revision"] = non_negative(member(before, "revision")).value_or(0) + 1;
  after["updatedAt"] = now;
  Json entry = Json::object();
  entry["id"] = workspace::uuid();
  entry["collection"] = name;
  entry["recordId"] = member(after, "id");
  entry["issueId"] = name == "issues" ? member(after, "id") : member(after, "issueId");
  entry["action"] = before.is_null() ? "created" : "updated";
  entry["actor"] = actor;
  entry["createdAt"] = now;
  entry["changes"] = std::move(changes);
  // The record is moved here, so the entry has to take its ids from it first.
  put(name, std::move(after));
  collection("history").push_back(std::move(entry));
}

Result<Json> Workspace::resolve_nullable(std::string_view name, const Json& value) const {
  // Null stands for no reference and passes through; an empty text is refused.
  if (value.is_null()) return nullptr;
  if (!value.is_string() || text_of(value).empty()) return kInvalidMutation;
  auto found = VZ_TRY(find(name, text_of(value)));
  return member(found, "id");
}

Result<Json> Workspace::resolve_list(std::string_view name, const Json& value) const {
  std::set<std::string> ids;
  if (value.is_array()) {
    for (const Json& element : value) {
      auto id = VZ_TRY(resolve_nullable(name, element));
      // Null is fine for a single reference but not inside a list. Two references to the same
      // record end up as one id.
      if (id.is_null()) return kInvalidMutation;
      ids.emplace(text_of(id));
    }
  }
  return mutations::to_array(ids);
}

Result<void> Workspace::retain_history() {
  Json& history = collection("history");
  auto& entries = history.get_ref<Json::array_t&>();
  // The keys are views into the entries, so no entry may be moved while this map is in use.
  std::map<std::string_view, std::size_t> kept_per_bucket;
  std::vector<bool> keep(entries.size(), false);
  std::size_t kept = 0;
  std::size_t bytes = 0;
  // commit appends, so walking backwards meets the newest entries first and the oldest are
  // dropped.
  for (std::size_t i = entries.size(); i-- > 0;) {
    std::size_t& in_bucket = kept_per_bucket[bucket_of(entries[i])];
    // An entry over its bucket's bound is skipped before it is encoded, so it uses up none of the
    // shared bounds.
    if (in_bucket >= kHistoryPerRecord) continue;
    // A failure to encode returns before anything has been moved, leaving the history whole.
    auto text = VZ_TRY(encode(entries[i]));
    bytes += text.size();
    // Past either bound this entry and every older one go, even when a
    // smaller older entry would still fit.
    if (kept >= kHistoryEntries || bytes > kHistoryBytes) break;
    keep[i] = true;
    ++kept;
    ++in_bucket;
  }
  if (kept == entries.size()) return {};
  Json::array_t retained;
  retained.reserve(kept);
  // The forward pass keeps the remaining entries in their order, oldest first, which the next
  // backward walk depends on.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) retained.push_back(std::move(entries[i]));
  }
  history = std::move(retained);
  return {};
}

}  // namespace vz::tickets
