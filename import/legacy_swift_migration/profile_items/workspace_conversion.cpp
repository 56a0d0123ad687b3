/*
 * Carries rows of an older workspace list into the registry one after another, then sets the rail
 * order, then points Agents at the results. Each row is classified to an identity, and the key
 * made from it tells through the journal whether the row is done, must be resumed or needs
 * enrolling. Journal and tally go by reference through the whole chain, so both must outlive the
 * awaited coroutines. The stages cannot be swapped: the rail and Agent steps look workspaces up in
 * the mapping that the row stage fills.
 */
#include "import/legacy_swift_migration/profile_items/workspace_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "domain/agent/agent_places.hpp"
#include "domain/agent/agent_profile.hpp"
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"

namespace vz::import::legacy_swift_migration::profile {

using core::codec::kInPlace;
using core::codec::in_place_members;
using core::codec::text_in_place;
namespace {

using Reason = MigrationReason;
using Kind = persistence::WorkspaceEnrollmentErrorKind;

// The byte limit given to optional_text for a custom name. A name within it can still be refused
// by rename_workspace, which present notes as NameNotKept.
constexpr std::size_t kMaxCustomNameBytes = 512;

// An unknown home becomes an empty path here, because the persistence calls below are given a
// plain path rather than an optional.
std::filesystem::path home_of(const ProfileContext& context) { return context.home.value_or(std::filesystem::path()); }

// Folder problems keep their own reasons so the report can tell a refused folder from a missing or
// unreadable one. Any other kind, including one added later, falls to TargetUnavailable.
Reason enrolment_reason(const persistence::WorkspaceEnrollmentError& error) {
  switch (error.kind()) {
    case Kind::RootNotFolder:
    case Kind::RootHome:
    case Kind::RootSensitive:
    case Kind::RootUnsupportedName:
      return Reason::FolderRefused;
    case Kind::FolderMissing:
      return Reason::FolderMissing;
    case Kind::FolderUnreadable:
      return Reason::FolderUnreadable;
    default:
      return Reason::TargetUnavailable;
  }
}

// The members of a workspace row its presentation looks at, where they
// stand, each judged on its own.
struct PresentedRow {
  // Null when the row lacks the member. Otherwise it points into the row itself, so the row must
  // outlive this struct.
  const core::Json* pinned = nullptr;
  const core::Json* icon = nullptr;
  const core::Json* worktree = nullptr;
  const core::Json* rail_order = nullptr;
};
// Unknown members are ignored because a row also holds members read elsewhere, such as customName
// and addedAt. Types are not checked at this point: a pinned that is a string still decodes, and
// present then passes over it.
constexpr auto kPresentedRow =
    core::codec::record<PresentedRow>("PresentedRow", {.unknown = core::UnknownMembers::Ignore},
                                      core::codec::field("pinned", &PresentedRow::pinned, kInPlace).defaulted(),
                                      core::codec::field("icon", &PresentedRow::icon, kInPlace).defaulted(),
                                      core::codec::field("worktree", &PresentedRow::worktree, kInPlace).defaulted(),
                                      core::codec::field("railOrder", &PresentedRow::rail_order, kInPlace).defaulted());

// The members of an Agent row that name it and its places, likewise.
struct AgentRow {
  // These pointers borrow from the Agent row as well; a missing member stays null, which the
  // readers below test for.
  const core::Json* id = nullptr;
  const core::Json* places = nullptr;
  const core::Json* default_workspace_id = nullptr;
};
constexpr auto kAgentRow = core::codec::record<AgentRow>(
    "AgentRow", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("id", &AgentRow::id, kInPlace).defaulted(),
    core::codec::field("places", &AgentRow::places, kInPlace).defaulted(),
    core::codec::field("defaultWorkspaceID", &AgentRow::default_workspace_id, kInPlace).defaulted());

// One row, classified: its identity text and how to enrol it.
struct Classified {
  // For a local folder the normalized path, for SSH the identity given by the record. carry_row
  // derives the journal key from it, so a change in its form would make rows already carried look
  // new.
  std::string identity;
  std::optional<persistence::SshWorkspace> ssh;  // none: a local folder at `identity`
  bool port_assumed = false;
};

// Turns one row into an identity or the reason it is skipped, without touching the registry or the
// journal. The record is a refusal, an SSH record or a local one; the first two are tested for, so
// the std::get further down relies on the third being all that is left.
std::expected<Classified, Reason> classify_row(const core::Json& row, const ssh::SavedConnections& connections,
                                               const ProfileContext& context) {
  if (!row.is_object()) return std::unexpected(Reason::SourceInvalid);
  ssh::ClassifiedRecord record = ssh::classify(row, connections);
  if (const auto* refused = std::get_if<MigrationReason>(&record)) return std::unexpected(*refused);
  if (const auto* remote = std::get_if<ssh::SshRecord>(&record)) {
    return Classified{.identity = remote->identity, .ssh = remote->workspace, .port_assumed = remote->port_assumed};
  }
  // Normalizing gives different spellings of one folder the same identity. With a home of /h, both
  // ~/code/app and /h/code/app/ end as one key, so the second row finds the first one's mapping.
  const auto canonical = normalize_swift_path(std::get<ssh::LocalRecord>(record).path, context.home);
  if (!canonical) return std::unexpected(Reason::FolderRefused);
  return Classified{.identity = *canonical, .ssh = std::nullopt, .port_assumed = false};
}

// The workspace a row became, whether this run made it, or none when the
// row ends here (counted).
struct Placed {
  persistence::WorkspaceSummary summary;
  // Decides whether the older presentation may be applied. When false the workspace was there
  // before, and its name, pin and place are left alone.
  bool created = false;
};

boost::asio::awaitable<std::optional<Placed>> relist_unsettled(std::shared_ptr<const ProfileContext> context,
                                                               Journal& journal, core::Uuid id, Tally& tally) {
  // Resumes a workspace the journal maps but still holds as unsettled, by asking for its present
  // listing instead of enrolling it again.
  auto listing = persistence::listed_workspace(context->persistence, id);
  const auto listed = co_await std::move(listing);
  // The unsettled mark stays on this failure, so a later run can try the same workspace again.
  if (!listed) {
    tally.skip(Reason::TargetUnavailable);
    co_return std::nullopt;
  }
  // The lookup worked but the workspace is no longer listed. It counts as migrated and loses its
  // mark, so it is neither made again nor looked up in later runs.
  if (!*listed) {
    journal.unsettled_workspaces.erase(id);
    tally.add_migrated();
    co_return std::nullopt;
  }
  // Marked as created although this call made nothing: the mark shows that an earlier row or run
  // did, and that its presentation is still owed.
  co_return Placed{.summary = **listed, .created = true};
}

boost::asio::awaitable<std::optional<Placed>> adopt_local(std::shared_ptr<const ProfileContext> context,
                                                          std::string canonical, Tally& tally) {
  // The fresh id is just an offer. If the folder already is a workspace, the summary returned is
  // the existing one and inserted is false, so the caller must map the summary's id and not this
  // one.
  auto adopting = persistence::adopt_workspace(context->persistence, core::Uuid::v4(), std::filesystem::path(canonical),
                                               home_of(*context));
  const auto adopted = co_await std::move(adopting);
  if (!adopted) {
    tally.skip(enrolment_reason(adopted.error()));
    co_return std::nullopt;
  }
  co_return Placed{.summary = adopted->summary, .created = adopted->inserted};
}

// The SSH workspace: an existing one is only mapped (counted here).
boost::asio::awaitable<std::optional<Placed>> enrol_ssh(std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                        std::string key, persistence::SshWorkspace workspace,
                                                        Tally& tally) {
  auto finding = persistence::find_ssh_workspace(context->persistence, workspace);
  const auto found = co_await std::move(finding);
  if (!found) {
    tally.skip(Reason::TargetUnavailable);
    co_return std::nullopt;
  }
  // This path writes the mapping and the count itself and returns none, so carry_row stops at once
  // and does not count the row twice. The id is never marked unsettled, which keeps the older name
  // and pin off it.
  if (*found) {
    journal.workspace_ids[key] = **found;
    tally.add_migrated();
    tally.note(Reason::AlreadyPresent);
    co_return std::nullopt;
  }
  auto adding = persistence::add_ssh_workspace(context->persistence, std::move(workspace));
  const auto added = co_await std::move(adding);
  if (!added) {
    tally.skip(Reason::TargetUnavailable);
    co_return std::nullopt;
  }
  co_return Placed{.summary = *added, .created = true};
}

// Steps 11 to 15 for a workspace this converter made.
boost::asio::awaitable<RailEntry> present(std::shared_ptr<const ProfileContext> context, core::Json row, Placed placed,
                                          Tally& tally) {
  const core::Uuid id = placed.summary.id;
  // A name equal to the current one costs no call. A failed rename is noted and the rest of the
  // presentation goes on, since the workspace itself already exists.
  const auto name = optional_text(row, "customName", kMaxCustomNameBytes);
  if (name && *name != placed.summary.display_name) {
    auto renaming = persistence::rename_workspace(context->persistence, id, std::string(*name));
    if (!co_await std::move(renaming)) tally.note(Reason::NameNotKept);
  }
  // The pointers in members refer to row, which this coroutine holds by value. Taking row by
  // reference would tie them to a caller's object across the awaits below.
  const PresentedRow members = in_place_members(kPresentedRow, row);
  const core::Json* pinned = members.pinned;
  // The pin is only ever set, never cleared: a false or non-boolean member leaves the workspace as
  // it is.
  if (pinned != nullptr && pinned->is_boolean() && pinned->get<bool>() && !placed.summary.pinned) {
    auto pinning = persistence::set_workspace_pinned(context->persistence, id, true);
    if (!co_await std::move(pinning)) tally.note(Reason::NameNotKept);
  }
  const std::string* icon = text_in_place(members.icon);
  // Icons are not carried over, so the note is given just when something is lost. An SSH row with
  // "network" passes silently, while one with "folder" is noted.
  const std::string_view default_icon = placed.summary.ssh ? "network" : "folder";
  if (icon != nullptr && *icon != default_icon) tally.note(Reason::WorkspaceIconNotKept);
  if (members.worktree != nullptr && !members.worktree->is_null()) tally.note(Reason::WorktreeLinkNotKept);
  // A row without a usable addedAt gets the largest time, so among entries without an order it
  // sorts last.
  RailEntry entry{
      .order = std::nullopt,
      .workspace = id,
      .added_at_unix_ms = swift_timestamp(row, "addedAt").value_or(std::numeric_limits<std::int64_t>::max())};
  const core::Json* order = members.rail_order;
  if (order != nullptr && order->is_number()) {
    const double value = order->get<double>();
    // Infinities and NaN are dropped here because rail_before needs finite values; a NaN would
    // break the strict ordering that the sort depends on.
    if (std::isfinite(value)) entry.order = value;
  }
  co_return entry;
}

// One row from classification to its rail entry, if it gets one.
boost::asio::awaitable<std::optional<RailEntry>> carry_row(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const ProfileContext> context,
                                                           Journal& journal, core::Json row,
                                                           const ssh::SavedConnections& connections, Tally& tally) {
  auto classified = classify_row(row, connections, *context);
  if (!classified) {
    tally.skip(classified.error());
    co_return std::nullopt;
  }
  const std::string key = workspace_key(classified->identity);
  const auto known = journal.workspace_ids.find(key);
  // A mapped workspace without an unsettled mark is finished. The row ends before any note or
  // presentation, so a rerun repeats no reasons and does not overwrite what the user changed
  // since.
  if (known != journal.workspace_ids.end() && !journal.unsettled_workspaces.contains(known->second)) {
    tally.add_migrated();
    co_return std::nullopt;
  }
  if (classified->port_assumed) tally.note(Reason::SshPortAssumed);
  std::optional<Placed> placed;
  // Two rows for one folder in the same run also come this way: the first leaves its id unsettled
  // until the rail step, so the second relists it and presents it again.
  if (known != journal.workspace_ids.end()) {
    auto relisting = relist_unsettled(context, journal, known->second, tally);
    placed = co_await std::move(relisting);
  } else if (classified->ssh) {
    auto enrolling = enrol_ssh(context, journal, key, std::move(*classified->ssh), tally);
    placed = co_await std::move(enrolling);
  } else {
    auto adopting = adopt_local(context, classified->identity, tally);
    placed = co_await std::move(adopting);
  }
  if (!placed) co_return std::nullopt;
  journal.workspace_ids[key] = placed->summary.id;
  tally.add_migrated();
  if (!placed->created) {
    tally.note(Reason::AlreadyPresent);
    co_return std::nullopt;
  }
  // The iterator dates from before the mapping was written, so end still means the key was new.
  // The mark is checkpointed before presentation starts; an interruption after that leaves an id
  // that a rerun resumes instead of taking it for finished. A resumed id is already marked and
  // needs no second checkpoint.
  if (known == journal.workspace_ids.end() || !journal.unsettled_workspaces.contains(placed->summary.id)) {
    journal.unsettled_workspaces.insert(placed->summary.id);
    service->checkpoint(journal);
  }
  auto presenting = present(context, std::move(row), std::move(*placed), tally);
  co_return co_await std::move(presenting);
}

// ---- the rail ----

bool rail_before(const RailEntry& a, const RailEntry& b) {
  // Two ordered entries are compared by order alone. With equal orders the added time is not
  // consulted, and the stable sort keeps their list order.
  if (a.order && b.order) {
    const double x = *a.order;
    const double y = *b.order;
    // IEEE 754 totalOrder: -0 before +0; finite values otherwise as usual.
    if (x == y) return std::signbit(x) && !std::signbit(y);
    return x < y;
  }
  // An entry with an order goes before one without, whatever their added times.
  if (a.order || b.order) return a.order.has_value();
  return a.added_at_unix_ms < b.added_at_unix_ms;
}

// The identifiers of the group in the sorted entries' order, or none when
// the group must stay as it is.
std::optional<std::vector<core::Uuid>> group_order(const std::vector<core::Uuid>& current,
                                                   const std::set<core::Uuid>& carried,
                                                   const std::vector<RailEntry>& sorted) {
  if (current.empty()) return std::nullopt;
  // One workspace that the journal does not map, such as one the user added, blocks the whole
  // group, because moving the others would shift it.
  for (const core::Uuid& id : current) {
    if (!carried.contains(id)) return std::nullopt;
  }
  const std::set<core::Uuid> members(current.begin(), current.end());
  std::vector<core::Uuid> collected;
  for (const RailEntry& entry : sorted) {
    // A workspace can have several entries when several rows named it. The first in sorted order
    // wins: with orders 3 and 1 it takes the place of 1.
    if (members.contains(entry.workspace) &&
        std::find(collected.begin(), collected.end(), entry.workspace) == collected.end()) {
      collected.push_back(entry.workspace);
    }
  }
  // Fewer ids than the group holds means a member is mapped but got no entry in this run, for
  // example a workspace that was already present. The group then stays, as it does when the order
  // is right already.
  if (collected.size() < current.size() || collected == current) return std::nullopt;
  return collected;
}

boost::asio::awaitable<void> reorder(std::shared_ptr<const ProfileContext> context, std::vector<RailEntry> sorted,
                                     std::set<core::Uuid> carried, Tally& tally) {
  auto loading = persistence::load_bootstrap(context->persistence);
  // Loaded after all rows were presented, so the grouping below sees the pins just set. If loading
  // fails, the rail keeps its order.
  const auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return;
  for (const bool pinned : {true, false}) {
    std::vector<core::Uuid> current;
    for (const auto& workspace : bootstrap->workspaces) {
      if (workspace.pinned == pinned) current.push_back(workspace.id);
    }
    const auto order = group_order(current, carried, sorted);
    if (!order) continue;
    // Positions start at 0 in each group and are filled from the front, so later moves work behind
    // those already placed. For the target c, a, b the moves are c to 0, a to 1 and b to 2. A
    // failed move ends this group, and the other is still tried.
    for (std::uint32_t position = 0; position < order->size(); ++position) {
      auto moving = persistence::move_workspace(context->persistence, (*order)[position], position);
      if (!co_await std::move(moving)) {
        tally.note(Reason::NameNotKept);
        break;
      }
    }
  }
}

// ---- Agent places ----

std::vector<std::string> place_references(const core::Json& row) {
  std::vector<std::string> references;
  const AgentRow members = in_place_members(kAgentRow, row);
  // A places array wins even when it is empty; the default workspace is a fallback for rows
  // without an array.
  if (members.places != nullptr && members.places->is_array()) {
    for (const core::Json& place : *members.places) {
      // The cap counts the strings collected, not the array elements, so numbers or objects in
      // between use up none of it.
      if (references.size() == kMaxCarriedAgentPlaces) break;
      if (place.is_string()) references.push_back(place.get<std::string>());
    }
    return references;
  }
  if (const std::string* fallback = text_in_place(members.default_workspace_id)) references.push_back(*fallback);
  return references;
}

std::optional<core::Uuid> carried_agent(const core::Json& row, const Journal& journal) {
  const std::string* id = text_in_place(in_place_members(kAgentRow, row).id);
  if (id == nullptr) return std::nullopt;
  const auto uuid = core::Uuid::parse(*id);
  // An id that is missing, malformed or not in the journal gives none, and the caller then leaves
  // that row alone.
  const auto mapped = uuid ? journal.agent_ids.find(*uuid) : journal.agent_ids.end();
  if (mapped == journal.agent_ids.end()) return std::nullopt;
  return mapped->second;
}

boost::asio::awaitable<std::vector<std::string>> resolved_places(std::shared_ptr<const ProfileContext> context,
                                                                 const Journal& journal,
                                                                 std::vector<std::string> references, Tally& tally) {
  std::vector<std::string> places;
  for (const std::string& reference : references) {
    // Each reference that maps to no workspace, or whose root cannot be resolved, adds one note
    // and drops out alone; the others keep their order.
    const auto workspace = mapped_workspace_in(journal.workspace_ids, reference, context->home);
    if (!workspace) {
      tally.note(Reason::AgentPlaceNotEnrolled);
      continue;
    }
    auto resolving = persistence::resolve_workspace_root(context->persistence, *workspace, home_of(*context));
    const auto root = co_await std::move(resolving);
    if (!root) {
      tally.note(Reason::AgentPlaceNotEnrolled);
      continue;
    }
    // A root whose bytes are not valid UTF-8 is left out, since places are kept as text.
    if (core::is_valid_utf8(root->string())) places.push_back(root->string());
  }
  co_return places;
}

boost::asio::awaitable<void> update_places(std::shared_ptr<const ProfileContext> context, core::Uuid agent,
                                           std::vector<std::string> places, Tally& tally) {
  auto loading = persistence::load_agent_profile(context->persistence, agent);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return;
  domain::AgentProfile profile = std::move(**loaded);
  const std::optional<std::string> home =
      context->home ? std::optional<std::string>(context->home->string()) : std::nullopt;
  auto normalized = domain::normalize_agent_places(std::move(places), home);
  if (!normalized) co_return tally.note(Reason::AgentPlaceNotEnrolled);
  // The resolved list replaces the Agent's places as a whole and is not merged with them. The rest
  // of the loaded profile is written back as it was read.
  profile.places = std::move(*normalized);
  if (!domain::AgentProfile::validate(profile)) co_return tally.note(Reason::AgentPlaceNotEnrolled);
  auto updating = persistence::update_agent_profile(context->persistence, std::move(profile));
  const auto updated = co_await std::move(updating);
  if (!updated || !*updated) tally.note(Reason::AgentPlaceNotEnrolled);
}

// The workspace list of a profile: a row array, or the document form.
std::expected<std::vector<core::Json>, Reason> workspace_rows(std::string_view bytes) {
  const std::string_view trimmed = core::trim_white_space(bytes);
  // The trimmed view serves just to look at the first character; both readers get the full bytes.
  // Anything not opening with a brace is left to array_rows to judge.
  if (!trimmed.starts_with('{')) return array_rows(bytes);
  auto rows = legacy_workspace_document_rows(bytes);
  if (!rows) return std::unexpected(Reason::SourceInvalid);
  if (rows->size() > kMaxProfileRows) return std::unexpected(Reason::SourceTooLarge);
  return std::move(*rows);
}

}  // namespace

boost::asio::awaitable<void> restore_rail_order(std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                std::vector<RailEntry> entries, Tally& tally) {
  if (entries.empty()) co_return;
  std::set<core::Uuid> carried;
  // Takes in all mappings, including those of earlier runs and of workspaces the user already had.
  // group_order therefore also checks that each member has an entry.
  for (const auto& [key, id] : journal.workspace_ids) carried.insert(id);
  std::vector<RailEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), rail_before);
  auto reordering = reorder(context, sorted, carried, tally);
  co_await std::move(reordering);
  // The marks go after the reorder has been tried. An interruption before this point leaves them
  // set, and a rerun goes through presentation and ordering again.
  for (const RailEntry& entry : entries) journal.unsettled_workspaces.erase(entry.workspace);
}

boost::asio::awaitable<void> restore_agent_places(std::shared_ptr<const ProfileContext> context, const Journal& journal,
                                                  std::vector<core::Json> agent_rows, Tally& tally) {
  for (const core::Json& row : agent_rows) {
    const auto agent = carried_agent(row, journal);
    if (!agent) continue;
    std::vector<std::string> references = place_references(row);
    // An Agent without references, or with none that resolve, keeps the places it has; an empty
    // list is never written over them.
    if (references.empty()) continue;
    auto resolving = resolved_places(context, journal, std::move(references), tally);
    std::vector<std::string> places = co_await std::move(resolving);
    if (places.empty()) continue;
    auto updating = update_places(context, *agent, std::move(places), tally);
    co_await std::move(updating);
  }
}

boost::asio::awaitable<Tally> carry_workspaces(std::shared_ptr<LegacySwiftMigration> service,
                                               std::shared_ptr<const ProfileContext> context, Journal& journal,
                                               std::vector<core::Json> rows, ssh::SavedConnections connections,
                                               std::vector<core::Json> agent_rows) {
  Tally tally;
  std::vector<RailEntry> entries;
  // Rows run strictly one after another, because a later row for the same folder must find the
  // mapping the earlier one wrote.
  for (core::Json& row : rows) {
    auto carrying = carry_row(service, context, journal, std::move(row), connections, tally);
    if (auto entry = co_await std::move(carrying)) entries.push_back(*entry);
  }
  auto railing = restore_rail_order(context, journal, std::move(entries), tally);
  co_await std::move(railing);
  auto placing = restore_agent_places(context, journal, std::move(agent_rows), tally);
  co_await std::move(placing);
  co_return tally;
}

boost::asio::awaitable<ItemOutcome> migrate_workspaces(std::shared_ptr<LegacySwiftMigration> service,
                                                       std::shared_ptr<const ProfileContext> context,
                                                       Journal& journal) {
  auto locating = located_profile(service, context);
  auto located = co_await std::move(locating);
  // Failing to locate the profile or to read the workspace list ends the item with a reason. Past
  // that point problems are counted in the tally.
  if (!located) co_return std::unexpected(located.error());
  if (!*located || !(*located)->sources.workspaces) co_return Tally::with_status(ItemStatus::NotPresent);
  auto rows = workspace_rows(*(*located)->sources.workspaces);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<core::Json> agents;
  // An Agent list that cannot be read is treated as empty, so it costs the Agents their places but
  // does not stop the workspaces.
  if ((*located)->sources.agents) {
    if (auto read = array_rows(*(*located)->sources.agents)) agents = std::move(*read);
  }
  auto carrying = carry_workspaces(std::move(service), std::move(context), journal, std::move(*rows),
                                   std::move((*located)->connections), std::move(agents));
  co_return co_await std::move(carrying);
}

}  // namespace vz::import::legacy_swift_migration::profile
