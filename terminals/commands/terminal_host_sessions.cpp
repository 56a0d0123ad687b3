/*
 * Turns the host's raw session list into the sorted list the page shows. Each session's owner tag
 * is resolved to a workspace, whose name, layout and root are looked up once and shared by its
 * sessions. File work for the whole list then runs as one batch on the blocking pool, after which
 * the views are built and ordered. A lookup that fails costs a session some members, not its place
 * in the list.
 */
#include "terminals/commands/terminal_host_sessions.hpp"

#include <algorithm>
#include <map>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/workspace_roots.hpp"

namespace vz::terminals {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Tests decoded scalars, not bytes: "À" is stored as C3 80, and its second byte would wrongly fall
// in the range 7F to 9F. The walk has no early stop, so `found` stays true once set.
bool has_control_character(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&](char32_t c) { found = found || c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
  return found;
}

// Searches the pane tree depth first. The pointer leads into the given tree and is valid only as
// long as that tree is.
const domain::TerminalPane* matching_pane(const domain::PaneNode& node, const core::Uuid& session) {
  if (const auto* leaf = std::get_if<domain::PaneLeaf>(&node.value)) {
    const auto* terminal = std::get_if<domain::TerminalPane>(&leaf->occupant);
    return terminal != nullptr && terminal->session_id == session ? terminal : nullptr;
  }
  // A node that is not a leaf must be a split; `std::get` throws otherwise.
  for (const auto& child : std::get<domain::PaneSplit>(node.value).children) {
    if (const auto* found = matching_pane(child, session)) return found;
  }
  return nullptr;
}

// The workspace of an owner whose sessions belong to one.
std::optional<core::Uuid> owner_workspace(const domain::TerminalOwner& owner) {
  if (const auto* shell = std::get_if<domain::TerminalOwner::Workspace>(&owner.value)) return shell->workspace_id;
  if (const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value)) {
    return launch->workspace_id;
  }
  // Other owners, such as an agent install, have no workspace, so their sessions get no title,
  // workspace or folder.
  return std::nullopt;
}

// The three lookups are independent, and one that fails leaves just its own member empty.
// `sources` is a reference held across suspensions, so the caller must keep it alive until this
// finishes.
asio::awaitable<WorkspaceFacts> workspace_facts(const HostSessionSources& sources, core::Uuid id) {
  WorkspaceFacts facts;
  auto listing = persistence::listed_workspace(sources.persistence, id);
  // Two checks: the read may fail, or succeed without finding the workspace.
  if (auto listed = co_await std::move(listing); listed && *listed) facts.name = (*listed)->display_name;
  auto loading = persistence::load_workspace_layout(sources.persistence, id);
  if (auto loaded = co_await std::move(loading); loaded) facts.layout = std::move(loaded->value);
  if (sources.workspace_roots != nullptr) {
    auto resolving = sources.workspace_roots->local_root(id);
    facts.root = co_await std::move(resolving);
  }
  co_return facts;
}

// What the file work needs for one session, held by value so the pool thread shares nothing with
// the waiting coroutine.
struct DetailItem {
  core::Uuid id;
  fs::path history;
  std::optional<std::string> cwd;
  std::optional<fs::path> root;
};

namespace codec = core::codec;

// A member the host or a lookup did not give is left out.
constexpr codec::Policy kSessionViewPolicy{.empty_optional = codec::EmptyOptional::Omit};

constexpr auto kHostSessionView = codec::record<HostSessionView>(
    "HostSessionView", kSessionViewPolicy, codec::field("sessionId", &HostSessionView::session_id),
    codec::field("kind", &HostSessionView::kind), codec::field("engine", &HostSessionView::engine),
    codec::field("title", &HostSessionView::title), codec::field("workspaceId", &HostSessionView::workspace_id),
    codec::field("workspaceName", &HostSessionView::workspace_name), codec::field("folder", &HostSessionView::folder),
    codec::field("startedAtUnixMs", &HostSessionView::started_at_unix_ms),
    codec::field("alive", &HostSessionView::alive), codec::field("attached", &HostSessionView::attached),
    codec::field("exitCode", &HostSessionView::exit_code));

constexpr auto kHostSessionList = codec::record<HostSessionList>(
    "HostSessionList", codec::field("schemaVersion", &HostSessionList::schema_version),
    codec::field("sessions", &HostSessionList::sessions, codec::array_of(codec::nested(kHostSessionView))));

struct SessionDetails {
  std::optional<std::uint64_t> started;  // only when the saved meta names this session
  std::optional<std::string> folder;
};

// Blocking: reads the saved meta and resolves folders on disk, so it belongs on the blocking pool.
std::map<core::Uuid, SessionDetails> session_details(const std::vector<DetailItem>& items) {
  std::map<core::Uuid, SessionDetails> details;
  for (const auto& item : items) {
    SessionDetails found;
    if (auto meta = pty::read_meta(item.history); meta && meta->session_id == item.id) found.started = meta->started_at;
    if (item.cwd && item.root) {
      std::error_code error;
      // Resolves links and fails if the folder no longer exists, in which case the folder is left
      // out. The root is compared as given, so only a root already free of links can match.
      const fs::path canonical = fs::canonical(*item.cwd, error);
      if (!error) found.folder = relative_folder(*item.root, canonical);
    }
    details[item.id] = std::move(found);
  }
  return details;
}

}  // namespace

// Compares whole path components without touching the disk. For root "/w/app", the folder
// "/w/app/src/ui" gives "src/ui", while "/w/app2" gives nullopt although the strings share a
// prefix.
std::optional<std::string> relative_folder(const fs::path& root, const fs::path& folder) {
  auto root_part = root.begin();
  auto folder_part = folder.begin();
  for (; root_part != root.end(); ++root_part, ++folder_part) {
    if (root_part->empty()) continue;  // a trailing separator
    if (folder_part == folder.end() || *root_part != *folder_part) return std::nullopt;
  }
  std::string joined;
  for (; folder_part != folder.end(); ++folder_part) {
    const std::string name = folder_part->string();
    if (name.empty()) continue;
    // One unusable component rejects the whole folder; leaving it out would show a path that does
    // not exist.
    if (name == "." || name == ".." || name.find('/') != std::string::npos || !core::is_valid_utf8(name)) {
      return std::nullopt;
    }
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  // The root itself has no relative part and gives nullopt. The limit counts characters, not
  // bytes, and a path over it is dropped rather than cut.
  if (joined.empty() || core::scalar_count(joined) > kMaxRelativeFolderCharacters || has_control_character(joined)) {
    return std::nullopt;
  }
  return joined;
}

// The first tab holding the session decides. A label on the pane wins; a pane without a runtime
// takes the tab's title; otherwise the agent's name is preferred to the runtime's display name.
std::optional<std::string> pane_title(const std::vector<domain::PaneTab>& tabs, const core::Uuid& session) {
  for (const auto& tab : tabs) {
    const domain::TerminalPane* pane = matching_pane(tab.root, session);
    if (pane == nullptr) continue;
    if (pane->label) return pane->label;
    if (!pane->runtime) return tab.title;
    if (pane->runtime->agent_name) return pane->runtime->agent_name;
    return pane->runtime->display_name;
  }
  return std::nullopt;
}

VZ_DESCRIBE(kHostSessionView)

VZ_DESCRIBE(kHostSessionList)

HostSessionView session_view(const pty::SessionInfo& info, const std::optional<core::Uuid>& workspace_id,
                             const WorkspaceFacts* facts, std::optional<std::uint64_t> started,
                             std::optional<std::string> folder) {
  HostSessionView view;
  view.session_id = info.session_id;
  // A tag that cannot be parsed gives "unknown", a workspace shell "terminal" and any other owner
  // "agent". The engine is filled in only for launches and installs, so an agent session may lack
  // one.
  const auto tag = parse_host_owner_tag(info.owner_tag);
  if (!tag) {
    view.kind = "unknown";
  } else if (std::holds_alternative<domain::TerminalOwner::Workspace>(tag->owner.value)) {
    view.kind = "terminal";
  } else {
    view.kind = "agent";
    if (const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&tag->owner.value)) {
      view.engine = std::string(domain::agent_engine_id(launch->engine));
    } else if (const auto* install = std::get_if<domain::TerminalOwner::AgentInstall>(&tag->owner.value)) {
      view.engine = std::string(domain::agent_engine_id(install->engine));
    }
  }
  // Without a workspace and its facts, a folder passed in is ignored too.
  if (workspace_id && facts != nullptr) {
    if (facts->layout) view.title = pane_title(facts->layout->tabs, info.session_id);
    view.workspace_id = *workspace_id;
    view.workspace_name = facts->name;
    view.folder = std::move(folder);
  }
  view.started_at_unix_ms = started;
  view.alive = info.alive;
  view.attached = info.subscribers > 0;
  if (info.exit) view.exit_code = info.exit->code;
  return view;
}

// Both arguments are taken by value so that the coroutine's frame owns them across suspensions. No
// path in this body returns a failure.
asio::awaitable<std::expected<HostSessionList, domain::CommandFailure>> terminal_host_session_views(
    HostSessionSources sources, std::vector<pty::SessionInfo> sessions) {
  // Cut before any lookup, which bounds the work as well as the reply. The sessions kept are the
  // first in the host's order, since sorting comes later.
  if (sessions.size() > kMaxListedHostSessions) sessions.resize(kMaxListedHostSessions);
  std::vector<std::optional<core::Uuid>> workspaces;
  std::map<core::Uuid, WorkspaceFacts> facts;
  for (const auto& info : sessions) {
    const auto tag = parse_host_owner_tag(info.owner_tag);
    std::optional<core::Uuid> workspace = tag ? owner_workspace(tag->owner) : std::nullopt;
    // Five sessions spread over two workspaces cause two gatherings, not five.
    if (workspace && !facts.contains(*workspace)) {
      auto gathering = workspace_facts(sources, *workspace);
      facts.emplace(*workspace, co_await std::move(gathering));
    }
    // Pushed for every session, also when empty, because the loops below pair `workspaces[i]` with
    // `sessions[i]`.
    workspaces.push_back(workspace);
  }
  std::vector<DetailItem> items;
  const pty::HostPaths paths(sources.host_folder);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    items.push_back(DetailItem{.id = sessions[i].session_id,
                               .history = paths.session(sessions[i].session_id),
                               .cwd = sessions[i].cwd,
                               .root = workspaces[i] ? facts[*workspaces[i]].root : std::nullopt});
  }
  auto detailing = core::run_blocking(sources.blocking, [items = std::move(items)] { return session_details(items); });
  auto detailed = co_await std::move(detailing);
  // If the pool work fails, the sessions are still listed, without start times and folders.
  std::map<core::Uuid, SessionDetails> details =
      detailed ? std::move(*detailed) : std::map<core::Uuid, SessionDetails>{};

  struct Entry {
    bool alive;
    std::optional<std::uint64_t> started;
    HostSessionView view;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SessionDetails found;
    if (auto it = details.find(sessions[i].session_id); it != details.end()) {
      found = std::move(it->second);
      details.erase(it);
    }
    // The entry exists already, so the lookup inserts nothing, and map elements keep their address
    // while the views are built.
    const WorkspaceFacts* workspace_facts_of = workspaces[i] ? &facts[*workspaces[i]] : nullptr;
    entries.push_back(
        Entry{sessions[i].alive, found.started,
              session_view(sessions[i], workspaces[i], workspace_facts_of, found.started, std::move(found.folder))});
  }
  // Live sessions come first, then those with a known start, then the newest. Live ones started at
  // 50, 70 and an unknown time and an ended one from 90 sort as 70, 50, unknown, 90. Equal entries
  // keep the host's order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.alive != b.alive) return a.alive;
    if (a.started.has_value() != b.started.has_value()) return a.started.has_value();
    // Here both starts are known or both are missing, so testing `a` alone makes reading `b`
    // valid.
    return a.started && *a.started > *b.started;
  });
  HostSessionList reply;
  reply.sessions.reserve(entries.size());
  for (auto& entry : entries) reply.sessions.push_back(std::move(entry.view));
  co_return reply;
}

}  // namespace vz::terminals
