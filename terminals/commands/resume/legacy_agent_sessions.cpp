/*
 * Builds the resume list of one workspace from two stored sets of agent pane records. The
 * coroutine turns down a bad request before touching a store, reads the carried-over panes and
 * then the continuity records, keeps what belongs to the workspace and hands both lists to the
 * merge. In the merge a continuity record alone decides for its pane, and the result is sorted and
 * then capped. The codec records tie the request and view structs to their JSON keys.
 */
#include "terminals/commands/resume/legacy_agent_sessions.hpp"

#include <algorithm>
#include <unordered_set>

#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr domain::CommandError kSessionsNewer{"unsupported_schema", "This state was written by a newer Velmora build."};
constexpr domain::CommandError kWorkspaceInvalid{"invalid_request", "The workspace is invalid."};

constexpr auto kSessionsRequest = codec::record<LegacyAgentSessionsRequest>(
    "LegacyAgentSessionsRequest", codec::field("schemaVersion", &LegacyAgentSessionsRequest::schema_version),
    codec::field("workspaceId", &LegacyAgentSessionsRequest::workspace_id));

constexpr auto kSessionEntry =
    codec::record<ResumeListEntry>("LegacyAgentSession", codec::field("paneId", &ResumeListEntry::pane_id),
                                   codec::field("engine", &ResumeListEntry::engine, domain::codecs::kAgentEngine),
                                   codec::field("title", &ResumeListEntry::title),
                                   codec::field("updatedAtUnixMs", &ResumeListEntry::updated_at_unix_ms));

constexpr auto kSessionsView = codec::record<LegacyAgentSessionsView>(
    "LegacyAgentSessions", codec::field("schemaVersion", &LegacyAgentSessionsView::schema_version),
    codec::field("sessions", &LegacyAgentSessionsView::sessions, codec::array_of(kSessionEntry)));

// Looks at the key of the pair only, so the records themselves need no ordering.
constexpr auto kByPaneId = [](const auto& a, const auto& b) { return a.first < b.first; };

}  // namespace

VZ_DESCRIBE(kSessionsRequest)
VZ_DESCRIBE(kSessionsView)

LegacyAgentSessionsView merged_sessions_view(const ContinuityRecords& continuity, const CarriedPanes& carried) {
  // Takes in every continuity record, kept or not. A pane whose record is not saved must still
  // hide its carried-over twin, so this set cannot be filled after the `saved` check in the next
  // loop.
  std::unordered_set<core::Uuid> recorded;
  for (const auto& [pane, record] : continuity) recorded.insert(pane);
  LegacyAgentSessionsView view;
  for (const auto& [pane, record] : continuity) {
    if (!record.saved) continue;
    view.sessions.push_back({pane, record.engine, record.title, record.updated_at_unix_ms});
  }
  for (const auto& [pane, carried_pane] : carried) {
    if (recorded.contains(pane)) continue;
    view.sessions.push_back({pane, carried_pane.engine, carried_pane.title, carried_pane.updated_at_unix_ms});
  }
  // The pane id breaks ties because std::sort is not stable: entries at times 20, 30, 20 come out
  // as 30 first, then the two at 20 by id.
  std::sort(view.sessions.begin(), view.sessions.end(), [](const ResumeListEntry& a, const ResumeListEntry& b) {
    if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
    return a.pane_id < b.pane_id;
  });
  // Cutting after the sort drops the oldest: of 250 entries, the last 50 go.
  if (view.sessions.size() > kMaxResumeListEntries) view.sessions.resize(kMaxResumeListEntries);
  return view;
}

boost::asio::awaitable<std::expected<LegacyAgentSessionsView, domain::CommandFailure>> legacy_agent_sessions_body(
    std::shared_ptr<persistence::PersistenceService> persistence, LegacyAgentSessionsRequest request) {
  // Every version but 1 gets this answer, also the 0 a default-built request holds.
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kSessionsNewer));
  const core::Uuid workspace = request.workspace_id;
  if (workspace.is_nil()) co_return std::unexpected(domain::CommandFailure(kWorkspaceInvalid));

  auto listing = persistence::legacy_agent_panes(*persistence);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(domain::CommandFailure(listed.error()));
  CarriedPanes carried;
  for (auto& entry : *listed) {
    // Without a provider session there is no conversation to reopen, so such a pane is left out.
    if (entry.second.workspace_id == workspace && entry.second.provider_session) carried.push_back(std::move(entry));
  }
  std::sort(carried.begin(), carried.end(), kByPaneId);
  if (carried.size() > kMaxResumeListEntries) carried.resize(kMaxResumeListEntries);

  auto reading = persistence::list_agent_pane_continuity(*persistence);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(domain::CommandFailure(read.error()));
  ContinuityRecords continuity;
  for (auto& entry : *read) {
    // Records that are not saved pass through here on purpose: the merge needs them to suppress
    // carried-over panes.
    if (entry.second.workspace_id == workspace) continuity.push_back(std::move(entry));
  }
  std::sort(continuity.begin(), continuity.end(), kByPaneId);
  co_return merged_sessions_view(continuity, carried);
}

}  // namespace vz::terminals
