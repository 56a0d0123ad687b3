/*
 * Turns the tabs of an older layout document into stored pane layouts, one per mapped workspace.
 * Control runs from migrate_layouts, which reads and parses the file on the blocking pool, to
 * carry_layouts, which indexes the pane records and carried threads once and then takes the
 * workspaces in turn. For each of them carry_workspace checks, converts, saves the agent panes and
 * adopts the layout, in that order. The steps share pointers into one parsed document, which
 * carry_layouts keeps alive until the last workspace is done. One Tally collects the results: a
 * skip counts a workspace, a note only adds a reason.
 */
#include "import/legacy_swift_migration/profile_items/layouts_item.hpp"

#include <utility>
#include <vector>

#include "import/legacy_swift_migration/profile_items/layout_conversion.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/import/document_adoption.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"

namespace vz::import::legacy_swift_migration::layouts {

using core::codec::kInPlace;
using core::codec::in_place_members;
using core::codec::text_in_place;
namespace {

using Reason = MigrationReason;

// Handed to the parser as its depth limit; a document it refuses for this comes out as
// SourceInvalid.
inline constexpr std::size_t kMaxLayoutNesting = 128;

// One entry of the document's "workspaces" that has tabs.
struct MacWorkspace {
  // Left empty when the entry's "workspace" is not text; the entry still goes on to the mapping
  // step, which decides its fate.
  std::string reference;
  // Points into the parsed document, so it must not outlive it.
  const core::Json* tabs = nullptr;
  // The tab's id in the older document, not the id of the carried tab; layout_state matches the
  // two.
  std::optional<core::Uuid> selected;
};

struct LayoutsDocument {
  const core::Json* workspaces = nullptr;
};
// Unknown members are ignored because the same object also holds "panes", which is read
// separately.
constexpr auto kLayoutsDocument = core::codec::record<LayoutsDocument>(
    "LayoutsDocument", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("workspaces", &LayoutsDocument::workspaces, kInPlace).defaulted());

// An entry's members where they stand, each judged on its own: an odd
// reference or selection leaves the tabs carried.
struct WorkspaceEntry {
  const core::Json* workspace = nullptr;
  const core::Json* tabs = nullptr;
  const core::Json* selected_tab_id = nullptr;
};
constexpr auto kWorkspaceEntry = core::codec::record<WorkspaceEntry>(
    "WorkspaceEntry", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("workspace", &WorkspaceEntry::workspace, kInPlace).defaulted(),
    core::codec::field("tabs", &WorkspaceEntry::tabs, kInPlace).defaulted(),
    core::codec::field("selectedTabID", &WorkspaceEntry::selected_tab_id, kInPlace).defaulted());

// A thread pane's thread id; the rest of the thread is the chat's.
struct PaneThreadId {
  std::optional<std::string> id;
};
constexpr auto kPaneThreadId = core::codec::record<PaneThreadId>(
    "PaneThreadId", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("id", &PaneThreadId::id));

// Entries without a non-empty "tabs" array are left out here, before anything is counted. A
// workspace listed with no tabs therefore adds neither a skip nor a reason to the tally.
std::vector<MacWorkspace> mac_workspaces(const core::Json& document) {
  std::vector<MacWorkspace> out;
  const core::Json* listed = in_place_members(kLayoutsDocument, document).workspaces;
  if (listed == nullptr || !listed->is_array()) return out;
  for (const core::Json& element : *listed) {
    const WorkspaceEntry entry = in_place_members(kWorkspaceEntry, element);
    if (entry.tabs == nullptr || !entry.tabs->is_array() || entry.tabs->empty()) continue;
    MacWorkspace workspace{.reference = {}, .tabs = entry.tabs, .selected = std::nullopt};
    if (const std::string* reference = text_in_place(entry.workspace)) workspace.reference = *reference;
    if (const std::string* selected = text_in_place(entry.selected_tab_id)) {
      // Text that does not parse as a UUID gives the same result as no selection, so the tabs are
      // carried and the first one becomes active.
      workspace.selected = core::Uuid::parse(*selected);
    }
    out.push_back(std::move(workspace));
  }
  return out;
}

// Pane id → the carried chat of each thread pane whose thread was carried.
std::map<core::Uuid, core::Uuid> carried_pane_threads(const core::Json& document, const Journal& journal) {
  std::map<core::Uuid, core::Uuid> threads;
  for (const SessionThreadPane& pane : session_thread_panes(document)) {
    const auto id = kPaneThreadId.read(pane.thread);
    // A thread that cannot be read, or has no id, only leaves its pane out of the map; the other
    // panes are still looked at.
    if (!id || !id->id) continue;
    const auto thread = core::Uuid::parse(*id->id);
    // With emplace, the first entry wins if two thread panes share a pane id.
    if (thread && journal.carried_chats.contains(*thread)) threads.emplace(pane.pane_id, *thread);
  }
  return threads;
}

// Kept apart because the two refusals are reported differently: NoWorkspace as
// WorkspaceNotEnrolled, Present as RustDataExists.
enum class LayoutPresence : std::uint8_t { NoWorkspace, Absent, Present };

// Asks both questions in one statement, so the answers describe the same state of the database. A
// SELECT of two EXISTS yields exactly one row, which is why a single step is enough.
persistence::DbResult<LayoutPresence> layout_presence(persistence::Connection& connection,
                                                      const core::Uuid& workspace_id) {
  persistence::Statement statement = VZ_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1), EXISTS(SELECT 1 FROM documents WHERE key = ?2)"));
  VZ_TRY(statement.bind_all(workspace_id, persistence::workspace_layout_key(workspace_id)));
  VZ_TRY(statement.step());
  const std::int64_t workspace = VZ_TRY(statement.column_int64(0));
  const std::int64_t layout = VZ_TRY(statement.column_int64(1));
  // Tested before the layout, so a layout document whose workspace row is gone still reports
  // NoWorkspace.
  if (workspace == 0) return LayoutPresence::NoWorkspace;
  return layout != 0 ? LayoutPresence::Present : LayoutPresence::Absent;
}

// What the tabs of one workspace became, and what they noted.
struct ConvertedWorkspace {
  // Each tab with its older id in front, needed later to find the selected tab.
  std::vector<std::pair<core::Uuid, domain::PaneTab>> tabs;
  // Pane records to store, each under its pane id; nothing has been written yet at this point.
  std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> carried;
  Tally tally;
};

// Blocking (the agent panes' folders are looked at).
ConvertedWorkspace convert_tabs(const core::Json& tabs, const PaneRecordIndex& panes, LayoutContext context) {
  ConvertedWorkspace out;
  // One set spans the whole workspace instead of one per tab, so what the conversion of one tab
  // records there is still present for the next.
  OccupantSet occupants;
  for (const core::Json& tab : tabs) {
    // The limit counts converted tabs, not listed ones, so a tab that fails uses up no place. With
    // 40 convertible tabs the first 32 are kept and the other 8 are each noted.
    if (out.tabs.size() >= kMaxCarriedTabs) {
      out.tally.note(Reason::TabNotRepresentable);
      continue;
    }
    auto converted = convert_tab(tab, panes, occupants, context, out.tally);
    if (!converted) {
      out.tally.note(Reason::TabNotRepresentable);
      continue;
    }
    out.tabs.push_back(std::move(*converted));
  }
  // Taken only after the loop, when every tab has had the chance to add its agent panes to the
  // context.
  out.carried = std::move(context.carried_panes);
  return out;
}

// Builds the state to store and empties `converted.tabs` by moving from it. At least one tab is
// required, since the fallback selection reads the front of the list; carry_workspace checks this
// first. Returns nullopt when the assembled state fails validation, for example when two tabs
// reuse one split id.
std::optional<domain::WorkspacePaneState> layout_state(const core::Uuid& workspace_id, ConvertedWorkspace& converted,
                                                       const std::optional<core::Uuid>& selected) {
  domain::WorkspacePaneState state;
  state.schema_version = domain::kWorkspacePaneStateSchemaVersion;
  state.workspace_id = workspace_id;
  for (auto& [older, tab] : converted.tabs) {
    // Must come before the move below, which takes the tab away.
    if (selected && *selected == older) state.active_tab_id = tab.id;
    state.tabs.push_back(std::move(tab));
  }
  // Reached when nothing was selected or the selected tab was not carried: with tab 35 selected
  // and only the first 32 kept, the first tab becomes active.
  if (!state.active_tab_id) state.active_tab_id = state.tabs.front().id;
  state.fullscreen_leaf_id = std::nullopt;
  if (!state.validate()) return std::nullopt;
  return state;
}

// Everything a workspace's conversion needs besides the context.
struct WorkspaceJob {
  MacWorkspace workspace;
  core::Uuid workspace_id;
  // Borrowed, like the map below, from the frame of carry_layouts, which awaits each job before it
  // leaves the loop.
  const PaneRecordIndex* panes = nullptr;
  const std::map<core::Uuid, core::Uuid>* pane_threads = nullptr;
};

// Gathers what the conversion needs from the database and then runs it on the blocking pool.
// Returns nullopt only when the pool job gives no result; tabs that fail to convert are told
// through the tally inside.
boost::asio::awaitable<std::optional<ConvertedWorkspace>> converted_workspace(
    std::shared_ptr<LegacySwiftMigration> service, std::shared_ptr<const profile::ProfileContext> context,
    WorkspaceJob job) {
  LayoutContext layout{.carried_panes = {},
                       .local_root = std::nullopt,
                       .legacy_path = std::string(core::trim_white_space(job.workspace.reference)),
                       .saved_sessions = nullptr,
                       .pane_threads = job.pane_threads,
                       .workspace_id = job.workspace_id,
                       .fallback_updated_at_ms = std::max<std::int64_t>(service->clock().now_unix_ms(), 0),
                       .remote = ssh::swift_ssh_identity(job.workspace.reference).has_value()};
  // A remote workspace has no folder here to resolve. A failed lookup is not fatal either:
  // local_root stays empty and the tabs are still converted.
  if (!layout.remote && context->home) {
    auto resolving = persistence::resolve_workspace_root(context->persistence, job.workspace_id, *context->home);
    auto root = co_await std::move(resolving);
    if (root) layout.local_root = std::move(*root);
  }
  // The job is copied into the task, but its pointers still lead into the caller's document and
  // indexes, so the task has to be awaited while those live.
  auto converting = core::run_blocking(*context->pool, [job, layout = std::move(layout)]() mutable {
    return convert_tabs(*job.workspace.tabs, *job.panes, std::move(layout));
  });
  auto converted = co_await std::move(converting);
  if (!converted) co_return std::nullopt;
  co_return std::move(*converted);
}

// Saves the carried panes one after another; false at the first failure.
boost::asio::awaitable<bool> save_carried_panes(
    std::shared_ptr<const profile::ProfileContext> context,
    std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> panes) {
  for (auto& [pane_id, pane] : panes) {
    auto saving = persistence::save_legacy_agent_pane_if_absent(context->persistence, pane_id, std::move(pane));
    auto saved = co_await std::move(saving);
    // Panes saved before the failure stay stored; a later run passes over them because each is
    // saved only if absent.
    if (!saved) co_return false;
  }
  co_return true;
}

// Carries one workspace, and each way out adds either one skip or one migrated count. The order
// matters: look for an existing layout, convert, validate, save the agent panes, and write the
// layout last.
boost::asio::awaitable<void> carry_workspace(std::shared_ptr<LegacySwiftMigration> service,
                                             std::shared_ptr<const profile::ProfileContext> context, WorkspaceJob job,
                                             Tally& tally) {
  // Looked up before the conversion, so a workspace that already has a layout costs no folder
  // checks and adds no notes about its tabs.
  auto checking = context->persistence.read(
      [id = job.workspace_id](persistence::Connection& connection) { return layout_presence(connection, id); });
  auto presence = co_await std::move(checking);
  if (!presence) co_return tally.skip(Reason::TargetUnavailable);
  if (*presence == LayoutPresence::NoWorkspace) co_return tally.skip(Reason::WorkspaceNotEnrolled);
  if (*presence == LayoutPresence::Present) co_return tally.skip(Reason::RustDataExists);
  const std::optional<core::Uuid> selected = job.workspace.selected;
  auto converting = converted_workspace(service, context, job);
  std::optional<ConvertedWorkspace> converted = co_await std::move(converting);
  if (!converted) co_return tally.skip(Reason::TargetUnavailable);
  // Absorbed before the tabs are known to be usable, so their reasons survive a skip. Two tabs
  // that both fail give TabNotRepresentable three times: two notes here and one skip below.
  tally.absorb(converted->tally);
  if (converted->tabs.empty()) co_return tally.skip(Reason::TabNotRepresentable);
  std::optional<domain::WorkspacePaneState> state = layout_state(job.workspace_id, *converted, selected);
  if (!state) co_return tally.skip(Reason::TabNotRepresentable);
  // Saved after validation, so a layout that is refused leaves no pane records behind, and before
  // adoption, so a carried layout is not stored without the records of its agent panes.
  auto saving = save_carried_panes(context, std::move(converted->carried));
  if (!co_await std::move(saving)) co_return tally.skip(Reason::TargetUnavailable);
  auto adopting = persistence::adopt_legacy_workspace_layout(context->persistence, job.workspace_id,
                                                             core::write_json(domain::to_json(*state)));
  auto adopted = co_await std::move(adopting);
  if (!adopted) co_return tally.skip(Reason::TargetUnavailable);
  // False means that a layout turned up after the check at the start; it is kept and the workspace
  // counts as skipped.
  if (!*adopted) co_return tally.skip(Reason::RustDataExists);
  tally.add_migrated();
}

}  // namespace

std::expected<std::optional<core::Json>, MigrationReason> read_layout_document(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kLayoutsFileName;
  auto opened = preflight_legacy_import_source(file, kMaxLegacySourceBytes);
  // Covers a path that exists but is refused, such as a symbolic link; a missing file passes this
  // test and is the empty optional below.
  if (!opened) return std::unexpected(Reason::SourceUnreadable);
  if (!*opened) return std::optional<core::Json>();
  auto bytes = NativeLegacyImportSource::read(std::move(**opened), file);
  if (!bytes) return std::unexpected(Reason::SourceUnreadable);
  auto document = core::parse_json(*bytes, {.max_bytes = kMaxLegacySourceBytes, .max_depth = kMaxLayoutNesting});
  // The parser also rejects repeated member names, so {"a": 1, "a": 2} ends here just like cut-off
  // text.
  if (!document || !document->is_object()) return std::unexpected(Reason::SourceInvalid);
  return std::optional<core::Json>(std::move(*document));
}

boost::asio::awaitable<ItemOutcome> migrate_layouts(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context,
                                                    Journal& journal) {
  if (!service->source()) co_return Tally::with_status(ItemStatus::NotPresent);
  auto reading =
      core::run_blocking(*context->pool, [folder = *service->source()] { return read_layout_document(folder); });
  // Three layers to unwrap in order: whether the pool ran the job, whether the file could be used,
  // and whether it was there at all.
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*read) co_return std::unexpected(read->error());
  if (!**read) co_return Tally::with_status(ItemStatus::NotPresent);
  auto document = std::make_shared<const core::Json>(std::move(***read));
  auto carrying = carry_layouts(std::move(service), std::move(context), journal, std::move(document));
  co_return co_await std::move(carrying);
}

// Takes workspaces strictly one after another, since they share one tally by reference. If two
// entries with tabs map to the same workspace and the first is carried, the second finds that
// layout and is skipped as RustDataExists.
boost::asio::awaitable<Tally> carry_layouts(std::shared_ptr<LegacySwiftMigration> service,
                                            std::shared_ptr<const profile::ProfileContext> context,
                                            const Journal& journal, std::shared_ptr<const core::Json> document) {
  Tally tally;
  const PaneRecordIndex panes = pane_records(*document);
  const std::map<core::Uuid, core::Uuid> pane_threads = carried_pane_threads(*document, journal);
  for (MacWorkspace& workspace : mac_workspaces(*document)) {
    // Uses the reference, so it has to run before the workspace is moved into the job.
    const auto mapped = profile::mapped_workspace_in(journal.workspace_ids, workspace.reference, context->home);
    if (!mapped) {
      tally.skip(Reason::WorkspaceNotEnrolled);
      continue;
    }
    WorkspaceJob job{
        .workspace = std::move(workspace), .workspace_id = *mapped, .panes = &panes, .pane_threads = &pane_threads};
    auto carrying = carry_workspace(service, context, std::move(job), tally);
    co_await std::move(carrying);
  }
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::layouts
