/*
 * Reads saved sessions out of one JSON document and turns them into stored agent panes, one after
 * another. A session passes its gates in order: engine and conversation, already carried,
 * workspace, workspace root, pane row, store. A gate that stops a session ends that session alone,
 * and the walk goes on. The shared Walk collects the tally, the conversations held so far and the
 * roots looked up, so later sessions depend on what earlier ones did. Failing to read the document
 * or to list the existing panes ends the whole item instead.
 */
#include "import/legacy_swift_migration/later_items/agent_sessions_item.hpp"

#include <set>
#include <string>
#include <utility>

#include "domain/agent/agent_resume.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::import::legacy_swift_migration::agent_sessions {
namespace {

using Reason = MigrationReason;
using Pair = std::pair<domain::AgentEngine, std::string>;

std::optional<std::string> text_of(const core::Json& entry, std::string_view key) {
  const core::Json* value = core::find_member(entry, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Workspace and agent are required; the rest may be missing. An update time that is absent or no
// integer stays 0, which carry_session later replaces with the current time.
std::optional<SavedSession> saved_session(const core::Json& entry) {
  auto workspace = text_of(entry, "workspace");
  auto agent = text_of(entry, "agent");
  if (!workspace || !agent) return std::nullopt;
  SavedSession session{.workspace_path = std::move(*workspace), .agent_id = std::move(*agent),
                       .directory = text_of(entry, "directory"), .continuity = layouts::continuity_of(entry),
                       .title = text_of(entry, "title"), .updated_at_unix_ms = 0};
  const core::Json* updated = core::find_member(entry, "updatedAtUnixMs");
  if (updated != nullptr && updated->is_number_integer()) session.updated_at_unix_ms = updated->get<std::int64_t>();
  return session;
}

// The carried (engine, provider session) pairs of panes not made from saved sessions.
std::set<Pair> carried_pairs(const std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>>& panes) {
  std::set<Pair> pairs;
  for (const auto& [id, pane] : panes) {
    // Panes made from saved sessions are left out, so on a rerun a session goes on to store_pane
    // and meets its own pane there by derived id.
    if (!pane.saved && pane.provider_session) pairs.emplace(pane.engine, *pane.provider_session);
  }
  return pairs;
}

// What the walk keeps while it runs.
struct Walk {
  Tally tally;
  std::set<Pair> pairs;
  // Failed lookups are kept too, as an empty value, so several sessions of one workspace without a
  // root ask only once.
  std::map<core::Uuid, std::optional<std::filesystem::path>> roots;
};

// The session's engine and normalised provider session; none when the
// session is skipped (noted) or, without a conversation, passed over.
std::optional<Pair> session_pair(const SavedSession& session, Tally& tally) {
  const auto engine = domain::engine_for_legacy_id(session.agent_id);
  if (!engine) {
    tally.skip(Reason::ProviderUnsupported);
    return std::nullopt;
  }
  if (!session.continuity) return std::nullopt;
  const auto normalized = domain::normalized_provider_session(*engine, session.continuity->provider_session);
  const auto named = domain::engine_for_legacy_id(session.continuity->engine_id);
  // The conversation must name the same engine as the session itself; a session of one engine
  // holding another engine's conversation is skipped.
  if (!normalized || !named || *named != *engine) {
    tally.skip(Reason::ProviderUnsupported);
    return std::nullopt;
  }
  return Pair{*engine, *normalized};
}

boost::asio::awaitable<std::optional<std::filesystem::path>> root_of(
    std::shared_ptr<const profile::ProfileContext> context, core::Uuid workspace, Walk& walk) {
  if (const auto known = walk.roots.find(workspace); known != walk.roots.end()) co_return known->second;
  std::optional<std::filesystem::path> root;
  if (context->home) {
    auto resolving = persistence::resolve_workspace_root(context->persistence, workspace, *context->home);
    auto resolved = co_await std::move(resolving);
    if (resolved) root = std::move(*resolved);
  }
  walk.roots.emplace(workspace, root);
  co_return root;
}

boost::asio::awaitable<void> store_pane(std::shared_ptr<const profile::ProfileContext> context, core::Uuid session_id,
                                        persistence::LegacyAgentPane pane, Walk& walk) {
  // Copied out before the pane is moved away in the call below. carry_session has already checked
  // that the provider session is set, so its calls do not use the empty fallback.
  const Pair pair{pane.engine, pane.provider_session.value_or("")};
  auto saving = persistence::save_legacy_agent_pane_if_absent(context->persistence,
                                                              derived_id("saved-agent-session", session_id), std::move(pane));
  auto saved = co_await std::move(saving);
  if (!saved) {
    // A full store is told apart only by the exact sentence of its error, so this text must match
    // the persistence layer's wording; any other sentence is counted as TargetUnavailable.
    const bool full = saved.error().sentence() == "Too many carried-over agent panes.";
    co_return walk.tally.skip(full ? Reason::TargetFull : Reason::TargetUnavailable);
  }
  walk.tally.add_migrated();
  // A pane already stored under this id counts as migrated too, with only the note to mark it.
  if (!*saved) walk.tally.note(Reason::AlreadyPresent);
  // Recorded only after a successful save: a session whose store failed must not make a later one
  // with the same conversation look present.
  walk.pairs.insert(pair);
}

// The journal is a reference held across suspensions, so the caller must keep it alive until the
// walk ends.
boost::asio::awaitable<void> carry_session(std::shared_ptr<LegacySwiftMigration> service,
                                           std::shared_ptr<const profile::ProfileContext> context, const Journal& journal,
                                           core::Uuid session_id, SavedSession session, Walk& walk) {
  const std::optional<Pair> pair = session_pair(session, walk.tally);
  if (!pair) co_return;
  // The set grows as panes are stored, so when two saved sessions hold one conversation the second
  // can stop here: counted as migrated, with a note, and nothing written.
  if (walk.pairs.contains(*pair)) {
    walk.tally.add_migrated();
    co_return walk.tally.note(Reason::AlreadyPresent);
  }
  const auto workspace = profile::mapped_workspace_in(journal.workspace_ids, session.workspace_path, context->home);
  if (!workspace) co_return walk.tally.skip(Reason::WorkspaceNotEnrolled);
  auto resolving = root_of(context, *workspace, walk);
  std::optional<std::filesystem::path> root = co_await std::move(resolving);
  if (!root) co_return walk.tally.skip(Reason::WorkspaceNotEnrolled);
  const std::int64_t now = std::max<std::int64_t>(service->clock().now_unix_ms(), 0);
  // Only an update time of at least 1 is kept: 0 or -5 becomes the clock's time, which is itself
  // held at 0 or above.
  RowInput input{.workspace_id = *workspace, .workspace_root = std::move(root), .directory = session.directory,
                 .title = session.title, .conversation = session.continuity,
                 .updated_at_unix_ms = session.updated_at_unix_ms >= 1 ? session.updated_at_unix_ms : now,
                 .engine = pair->first, .account = session.continuity->account, .saved = true};
  // The job fills a tally of its own and returns it, so the shared walk is not touched from the
  // pool.
  auto building = core::run_blocking(*context->pool, [input = std::move(input)] {
    Tally pane_tally;
    auto row = pane_row(input, pane_tally);
    return std::make_pair(std::move(row), std::move(pane_tally));
  });
  auto built = co_await std::move(building);
  if (!built || !built->first || !built->first->provider_session) {
    co_return walk.tally.skip(Reason::ProviderUnsupported);
  }
  // The sign-in reason is dropped before the merge; after it, the reason would count in the item's
  // own tally.
  built->second.reasons.erase(Reason::AgentPaneNeedsSignIn);
  walk.tally.absorb(built->second);
  auto storing = store_pane(context, session_id, std::move(*built->first), walk);
  co_await std::move(storing);
}

}  // namespace

// A document that is no object gives an empty map, not an error. Two keys that differ only in
// letter case parse to one id, and emplace keeps the one met first.
SavedSessions read_saved_sessions(const core::Json& document) {
  SavedSessions sessions;
  if (!document.is_object()) return sessions;
  for (const auto& [key, entry] : document.items()) {
    const auto id = core::Uuid::parse(key);
    auto session = id ? saved_session(entry) : std::nullopt;
    if (session) sessions.emplace(*id, std::move(*session));
  }
  return sessions;
}

boost::asio::awaitable<ItemOutcome> migrate_agent_sessions(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context,
                                                           Journal& journal) {
  // With Shape::Any a document such as [] is not refused as invalid: it reads as no sessions and
  // ends as NotPresent below.
  auto reading = sources::item_document(service, context->pool, std::string(kSavedSessionsFileName),
                                        sources::Shape::Any);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  auto sessions = std::make_shared<const SavedSessions>(read_saved_sessions(**read));
  if (sessions->empty()) co_return Tally::with_status(ItemStatus::NotPresent);
  auto carrying = carry_sessions(std::move(service), std::move(context), journal, std::move(sessions));
  co_return co_await std::move(carrying);
}

boost::asio::awaitable<ItemOutcome> carry_sessions(std::shared_ptr<LegacySwiftMigration> service,
                                                   std::shared_ptr<const profile::ProfileContext> context,
                                                   const Journal& journal, std::shared_ptr<const SavedSessions> sessions) {
  auto listing = persistence::legacy_agent_panes(context->persistence);
  auto panes = co_await std::move(listing);
  if (!panes) co_return std::unexpected(Reason::TargetUnavailable);
  Walk walk{.tally = {}, .pairs = carried_pairs(*panes), .roots = {}};
  // The map's order is the UUID's byte order.
  for (const auto& [id, session] : *sessions) {
    // Each session is finished before the next starts, because they share the walk by reference
    // and a later one may count as present through an earlier one.
    auto carrying = carry_session(service, context, journal, id, session, walk);
    co_await std::move(carrying);
  }
  co_return std::move(walk.tally);
}

}  // namespace vz::import::legacy_swift_migration::agent_sessions
