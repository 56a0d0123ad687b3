/*
 * Turns pane records of the older layout document into terminals, carried agent rows and embedded
 * chat threads. pane_records builds an index that borrows from the document, and
 * session_thread_panes walks that index and copies out what it needs. convert_terminal settles the
 * agent, looks for a matching saved session, has a row built from both sources and then decides
 * between an agent terminal, a plain one and none. Rows are appended to the caller's context under
 * the derived agent pane id, which an agent terminal's runtime also carries.
 */
#include "import/legacy_swift_migration/profile_items/pane_records.hpp"

#include <algorithm>

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::layouts {
namespace {

using Reason = MigrationReason;

// The view points into the JSON string, so it lives no longer than the object. A missing member
// and one of another type look the same to callers.
std::optional<std::string_view> string_view_member(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The pane's own continuity: "provider" and "nativeSessionID" texts and a
// "managedAccountID" that is absent, null or a UUID; anything else there
// discards the whole continuity.
std::optional<agent_sessions::Conversation> own_continuity(const core::Json& payload) {
  const core::Json* continuity = core::find_member(payload, "continuity");
  if (continuity == nullptr || !continuity->is_object()) return std::nullopt;
  const auto provider = string_view_member(*continuity, "provider");
  const auto session = string_view_member(*continuity, "nativeSessionID");
  if (!provider || !session) return std::nullopt;
  agent_sessions::Conversation conversation{
      .engine_id = std::string(*provider), .provider_session = std::string(*session), .account = std::nullopt};
  const core::Json* account = core::find_member(*continuity, "managedAccountID");
  if (account == nullptr || account->is_null()) return conversation;
  if (!account->is_string()) return std::nullopt;
  conversation.account = core::Uuid::parse(account->get_ref<const std::string&>());
  if (!conversation.account) return std::nullopt;
  return conversation;
}

// The saved session the pane belongs to, when it is of this workspace and
// this agent.
const agent_sessions::SavedSession* pane_saved_session(const core::Json& payload, const LayoutContext& context,
                                                       std::string_view agent) {
  if (context.saved_sessions == nullptr) return nullptr;
  const auto id = uuid_member(payload, "savedAgentID");
  if (!id) return nullptr;
  const auto found = context.saved_sessions->find(*id);
  if (found == context.saved_sessions->end()) return nullptr;
  const agent_sessions::SavedSession& session = found->second;
  // Paths are compared as text, so "~/code/app" and its absolute form do not match; legacy_path
  // must be spelled as the older application saved it.
  if (session.workspace_path != context.legacy_path || session.agent_id != agent) return nullptr;
  // A conversation of another engine rules out the whole session, its folder and time included.
  if (session.continuity && session.continuity->engine_id != agent) return nullptr;
  return &session;
}

ConvertedTerminal plain_terminal(const core::Uuid& session_id) {
  return {.occupant = {.session_id = session_id, .runtime = std::nullopt, .label = std::nullopt},
          .leaf_title = "Terminal"};
}

struct AgentTerminal {
  core::Uuid session_id;
  core::Uuid pane_id;
  domain::AgentEngine engine;
  std::string display_name;
  std::optional<std::string> work_title;
  std::optional<std::string> agent_name;
};

ConvertedTerminal agent_terminal(AgentTerminal agent) {
  // Taken before the moves below, which may empty display_name and work_title.
  std::string leaf_title = agent.work_title.value_or(agent.display_name);
  domain::WorkspaceTerminalRuntime runtime{.pane_id = agent.pane_id,
                                           .engine = agent.engine,
                                           .display_name = std::move(agent.display_name),
                                           .role_label = std::nullopt,
                                           .work_title = std::move(agent.work_title),
                                           .agent_name = std::move(agent.agent_name)};
  return {.occupant = {.session_id = agent.session_id, .runtime = std::move(runtime), .label = std::nullopt},
          .leaf_title = std::move(leaf_title)};
}

agent_sessions::RowInput row_input(const core::Json& payload, const LayoutContext& context,
                                   const agent_sessions::SavedSession* saved, const AgentTerminal& agent) {
  agent_sessions::RowInput input;
  input.workspace_id = context.workspace_id;
  input.workspace_root = context.local_root;
  // The saved session's folder wins over the pane's own, so a pane at the root whose session was
  // in src is carried with src.
  if (saved != nullptr && saved->directory) {
    input.directory = saved->directory;
  } else if (const auto directory = string_view_member(payload, "currentDirectory")) {
    input.directory = std::string(*directory);
  }
  input.title = agent.work_title;
  // Falls back to the pane's own continuity also when a saved session was found but holds none.
  input.conversation = saved != nullptr && saved->continuity ? saved->continuity : own_continuity(payload);
  if (const core::Json* selection = core::find_member(payload, "accountSelection")) {
    input.account = uuid_member(*selection, "accountID");
  }
  // A saved time of 0, the default, counts as unknown and gives way to the context's fallback.
  input.updated_at_unix_ms = saved != nullptr && saved->updated_at_unix_ms > 0 ? saved->updated_at_unix_ms
                                                                                : context.fallback_updated_at_ms;
  input.engine = agent.engine;
  input.saved = false;
  return input;
}

bool manually_invoked(const core::Json& payload) {
  const core::Json* invocation = core::find_member(payload, "manualInvocation");
  // Any value but null marks the pane as started by hand, so false, 0 and an empty object count
  // too.
  return invocation != nullptr && !invocation->is_null();
}

std::optional<std::string> cleaned(const core::Json& payload, std::string_view key, std::size_t max) {
  return agent_sessions::clean_title(string_view_member(payload, key), max);
}

}  // namespace

std::optional<agent_sessions::Conversation> continuity_of(const core::Json& payload) { return own_continuity(payload); }

std::optional<core::Uuid> uuid_member(const core::Json& object, std::string_view key) {
  const auto text = string_view_member(object, key);
  return text ? core::Uuid::parse(*text) : std::nullopt;
}

PaneRecordIndex pane_records(const core::Json& document) {
  PaneRecordIndex index;
  const core::Json* panes = core::find_member(document, "panes");
  if (panes == nullptr || !panes->is_array()) return index;
  // The limit counts array elements, not usable records: a malformed element among the first 512
  // still takes up a place.
  const std::size_t count = std::min(panes->size(), kMaxPaneRecords);
  for (std::size_t i = 0; i < count; ++i) {
    const core::Json& record = (*panes)[i];
    const auto kind = string_view_member(record, "kind");
    const core::Json* payload = core::find_member(record, "payload");
    if (!kind || payload == nullptr || !payload->is_object()) continue;
    const auto id = uuid_member(*payload, "id");
    if (!id) continue;
    index.insert_or_assign(*id, PaneRecord{.kind = *kind, .payload = payload});
  }
  return index;
}

std::optional<ConvertedTerminal> convert_terminal(const core::Uuid& pane_id, const core::Json& payload,
                                                  LayoutContext& context, Tally& tally) {
  // Derived from the pane id, so converting the same pane again gives the same session id.
  const core::Uuid session_id = derived_id("layout-terminal", pane_id);
  // A missing agent or one that is not text counts as a shell and leaves no note, while an unknown
  // id below is noted.
  const std::string agent(string_view_member(payload, "agent").value_or("shell"));
  if (agent == "shell") return plain_terminal(session_id);
  const auto engine = domain::engine_for_legacy_id(agent);
  if (!engine) {
    tally.note(Reason::AgentPaneAsTerminal);
    return plain_terminal(session_id);
  }
  AgentTerminal terminal{.session_id = session_id,
                         .pane_id = derived_id("layout-agent-pane", pane_id),
                         .engine = *engine,
                         .display_name = std::string(domain::catalog_display_name(*engine)),
                         .work_title = cleaned(payload, "title", kMaxTerminalTitleChars),
                         .agent_name = cleaned(payload, "agentName", kMaxAgentNameChars)};
  // Remote panes return before any row is built, so their folder is not looked at and nothing is
  // appended to carried_panes.
  if (context.remote) {
    if (*engine != domain::AgentEngine::ClaudeCode && *engine != domain::AgentEngine::Codex) {
      tally.note(Reason::PaneNotSupported);
      return std::nullopt;
    }
    tally.note(Reason::AgentPaneStartsFresh);
    return agent_terminal(std::move(terminal));
  }
  const agent_sessions::SavedSession* saved = pane_saved_session(payload, context, agent);
  // Built before the manual check because a pane started by hand also needs its row when that
  // holds a provider session. pane_row may add reasons of its own to the tally.
  std::optional<persistence::LegacyAgentPane> row =
      agent_sessions::pane_row(row_input(payload, context, saved, terminal), tally);
  if (manually_invoked(payload)) {
    tally.note(Reason::AgentPaneAsTerminal);
    if (row && row->provider_session) {
      // The user gets a plain terminal, but the conversation is kept as a saved record instead of
      // being lost with the runtime.
      row->saved = true;
      context.carried_panes.emplace_back(terminal.pane_id, std::move(*row));
    }
    return plain_terminal(session_id);
  }
  if (!row) {
    tally.note(Reason::AgentPaneAsTerminal);
    return plain_terminal(session_id);
  }
  // The key has to equal the runtime's pane_id, as that is how the terminal points at its row. The
  // id is copied here before the next line moves the terminal away.
  context.carried_panes.emplace_back(terminal.pane_id, std::move(*row));
  return agent_terminal(std::move(terminal));
}

std::vector<SessionThreadPane> session_thread_panes(const core::Json& document) {
  std::vector<SessionThreadPane> panes;
  for (const auto& [pane_id, record] : pane_records(document)) {
    if (record.kind != "thread") continue;
    const core::Json* thread = core::find_member(*record.payload, "thread");
    // Only a missing member is skipped; a thread written as null is still returned, as JSON null.
    if (thread == nullptr) continue;
    // The thread is copied, so the result stays usable after the document is gone.
    SessionThreadPane pane{.workspace_id = std::nullopt, .thread = *thread, .pane_id = pane_id, .has_draft = false};
    if (const auto workspace = string_view_member(*record.payload, "workspaceID"))
      pane.workspace_id = std::string(*workspace);
    if (const auto draft = string_view_member(*record.payload, "draft")) {
      pane.has_draft = !core::trim_white_space(*draft).empty();
    }
    panes.push_back(std::move(pane));
  }
  return panes;
}

}  // namespace vz::import::legacy_swift_migration::layouts
