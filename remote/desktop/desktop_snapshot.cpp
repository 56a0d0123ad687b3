#include "remote/desktop/desktop_snapshot.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_engine.hpp"
#include "persistence/bootstrap.hpp"
#include "remote/desktop/chat_pages.hpp"
#include "remote/desktop/lifted_texts.hpp"
#include "remote/kit/encoding.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using Summaries = std::vector<chat::ChatSummaryView>;

constexpr std::array<std::string_view, 12> kFixedCapabilities = {
    "workspace.list", "snapshot.refresh", "agent.read", "chat.create", "chat.configure", "chat.rename",
    "chat.archive",   "files.list",       "files.read", "files.write", "git.status",     "git.diff"};
constexpr std::string_view kEngineChat = "engine.chat:";

wire::RemoteAgent remote_agent(const domain::AgentSummary& agent) {
  return wire::RemoteAgent{
      .id = agent.id.to_string(), .name = agent.name, .provider = provider(domain::to_json(agent.engine))};
}

// The snapshot as it starts: the fixed parts, the Agents and workspaces.
wire::Snapshot started(const persistence::BootstrapState& bootstrap, std::string name, std::string version,
                       std::int64_t now) {
  wire::Snapshot snapshot;
  snapshot.mac_name = std::move(name);
  snapshot.app_version = std::move(version);
  snapshot.generated_at = now;
  snapshot.capabilities.assign(kFixedCapabilities.begin(), kFixedCapabilities.end());
  const std::size_t agents = std::min(bootstrap.agents.size(), kSnapshotAgents);
  for (std::size_t at = 0; at < agents; ++at) {
    const domain::AgentSummary& agent = bootstrap.agents[at];
    if (chat::chat_provider_view_of(agent.engine)) {
      snapshot.capabilities.push_back(std::string(kEngineChat) + provider(domain::to_json(agent.engine)));
    }
    snapshot.agents.push_back(remote_agent(agent));
  }
  const std::size_t workspaces = std::min(bootstrap.workspaces.size(), kSnapshotWorkspaces);
  for (std::size_t at = 0; at < workspaces; ++at) {
    const domain::WorkspaceSummary& workspace = bootstrap.workspaces[at];
    snapshot.workspaces.push_back(
        {.id = workspace.id.to_string(), .name = workspace.display_name, .kind = "local", .available = true});
  }
  return snapshot;
}

// The general chats, then each listed Agent's, newest first; equal times
// keep that order.
boost::asio::awaitable<std::expected<Summaries, RemoteError>> recent_chats(chat::ChatService& chat,
                                                                           std::vector<core::Uuid> agents) {
  auto listing = chat.list_history();
  auto general = co_await std::move(listing);
  if (!general) co_return std::unexpected(RemoteError::Unavailable);
  Summaries summaries = std::move(general->summaries);
  for (const core::Uuid& agent : agents) {
    auto agent_listing = chat.list_agent_history(agent);
    auto history = co_await std::move(agent_listing);
    if (!history) co_return std::unexpected(RemoteError::Unavailable);
    for (chat::ChatSummaryView& summary : history->summaries) summaries.push_back(std::move(summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.updated_at_unix_ms > b.updated_at_unix_ms; });
  if (summaries.size() > kSnapshotThreads) summaries.resize(kSnapshotThreads);
  co_return summaries;
}

// The chats' pages, with their providers offered.
boost::asio::awaitable<std::expected<void, RemoteError>> add_threads(chat::ChatService& chat, Summaries summaries,
                                                                     wire::Snapshot* snapshot) {
  std::vector<core::Uuid> ids;
  ids.reserve(summaries.size());
  for (const chat::ChatSummaryView& summary : summaries) ids.push_back(summary.id);
  auto loading = chat.remote_threads(std::move(ids));
  auto views = co_await std::move(loading);
  if (!views) co_return std::unexpected(RemoteError::Unavailable);
  for (auto& view : *views) {
    if (!view) co_return std::unexpected(RemoteError::Unavailable);
    auto page = project_page(*view, view->items.size(), kSnapshotThreadItems);
    if (!page) co_return std::unexpected(page.error());
    snapshot->capabilities.push_back(std::string(kEngineChat) + page->provider);
    snapshot->threads.push_back(std::move(*page));
  }
  co_return std::expected<void, RemoteError>{};
}

// A waiting chat makes its Agent need input, a running one makes it work
// unless it needs input; both count as running threads.
void raise_activity(wire::Snapshot& snapshot) {
  for (const wire::RemoteThread& thread : snapshot.threads) {
    if (!thread.agent_id) continue;
    const auto agent = std::find_if(snapshot.agents.begin(), snapshot.agents.end(),
                                    [&](const wire::RemoteAgent& listed) { return listed.id == *thread.agent_id; });
    if (agent == snapshot.agents.end()) continue;
    if (thread.status == wire::RemoteThreadStatus::Waiting) {
      agent->activity = wire::RemoteSessionActivity::NeedsInput;
      ++agent->running_threads;
    } else if (thread.status == wire::RemoteThreadStatus::Running) {
      if (agent->activity != wire::RemoteSessionActivity::NeedsInput)
        agent->activity = wire::RemoteSessionActivity::Working;
      ++agent->running_threads;
    }
  }
}

std::size_t item_weight(const wire::RemoteChatItem& item) {
  return item.text.size() + (item.detail ? item.detail->size() : 0);
}

// The thread to take the next item from: the heaviest with items left, the
// later one on a tie; none when no thread has items left.
std::optional<std::size_t> heaviest(const wire::Snapshot& snapshot, const std::vector<std::size_t>& weights,
                                    const std::vector<std::size_t>& dropped) {
  std::optional<std::size_t> chosen;
  for (std::size_t at = 0; at < snapshot.threads.size(); ++at) {
    if (dropped[at] == snapshot.threads[at].items.size()) continue;
    if (!chosen || weights[at] >= weights[*chosen]) chosen = at;
  }
  return chosen;
}

// The compact JSON length of a snapshot and of each of its threads' items.
// The long item texts are measured rather than written: writing them all
// would cost more than the fit.
struct WrittenSizes {
  std::size_t whole = 0;
  std::vector<std::vector<std::size_t>> items;
};

WrittenSizes written_sizes(wire::Snapshot& snapshot) {
  // The compact writer replaces what is not UTF-8 rather than refusing it,
  // so every text has a size.
  const auto compact_size = [](std::string_view text) -> std::expected<std::size_t, RemoteError> {
    return core::json_string_size(text) - 2;
  };
  WrittenSizes sizes;
  std::vector<std::unique_ptr<LiftedTexts>> lifted;
  std::size_t texts = 0;
  for (wire::RemoteThread& thread : snapshot.threads) {
    LiftedTexts& thread_texts = *lifted.emplace_back(std::make_unique<LiftedTexts>(thread.items));
    (void)thread_texts.lift(compact_size);
    std::vector<std::size_t>& items = sizes.items.emplace_back();
    for (std::size_t at = 0; at < thread.items.size(); ++at) {
      items.push_back(core::write_json(wire::to_json(thread.items[at])).size() + thread_texts.size_of(at));
    }
    texts += thread_texts.total();
  }
  sizes.whole = wire::snapshot_text(snapshot).size() + texts;
  return sizes;
}

}  // namespace

std::string provider(const core::Json& engine) {
  if (!engine.is_string()) return "";
  const std::string& text = engine.get_ref<const std::string&>();
  if (text == "claude-code" || text == "claudeCode") return "claude";
  if (text == "open-code" || text == "openCode") return "opencode";
  if (text == "github-copilot" || text == "gitHubCopilot") return "copilot";
  if (text == "deep-seek" || text == "deepSeek") return "deepseek";
  if (text == "terminal") return "shell";
  return text;
}

boost::asio::awaitable<std::expected<wire::Snapshot, RemoteError>> snapshot_with_approvals(
    DesktopServices services, std::vector<wire::RemoteApproval> approvals, std::optional<std::int64_t> armed_until,
    std::string name) {
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  chat::ChatService& chat = *services.chat;
  auto loading = chat.persistence().load_bootstrap();
  auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return std::unexpected(RemoteError::Unavailable);
  wire::Snapshot snapshot =
      started(*bootstrap, std::move(name), std::move(services.app_version), kit::unix_now(chat.clock()));
  // The chat service refuses to list the chats of an Agent whose engine
  // cannot chat; such an Agent has none to show.
  std::vector<core::Uuid> agents;
  for (std::size_t at = 0; at < snapshot.agents.size(); ++at) {
    const domain::AgentSummary& agent = bootstrap->agents[at];
    if (chat::chat_provider_view_of(agent.engine)) agents.push_back(agent.id);
  }
  auto listing = recent_chats(chat, std::move(agents));
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return std::unexpected(summaries.error());
  auto adding = add_threads(chat, std::move(*summaries), &snapshot);
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(added.error());
  raise_activity(snapshot);
  std::sort(snapshot.capabilities.begin(), snapshot.capabilities.end());
  snapshot.capabilities.erase(std::unique(snapshot.capabilities.begin(), snapshot.capabilities.end()),
                              snapshot.capabilities.end());
  snapshot.approvals = std::move(approvals);
  snapshot.approvals_armed_until = armed_until;
  co_return fit_snapshot(std::move(snapshot), kSnapshotBudgetBytes);
}

std::expected<wire::Snapshot, RemoteError> fit_snapshot(wire::Snapshot snapshot, std::size_t budget) {
  const WrittenSizes sizes = written_sizes(snapshot);
  std::size_t size = sizes.whole;
  if (size <= budget) return snapshot;
  std::vector<std::size_t> weights(snapshot.threads.size(), 0);
  std::vector<std::size_t> dropped(snapshot.threads.size(), 0);
  for (std::size_t at = 0; at < snapshot.threads.size(); ++at) {
    for (const wire::RemoteChatItem& item : snapshot.threads[at].items) weights[at] += item_weight(item);
  }
  while (size > budget) {
    const std::optional<std::size_t> chosen = heaviest(snapshot, weights, dropped);
    if (!chosen) return std::unexpected(RemoteError::Unverified);
    const auto& items = snapshot.threads[*chosen].items;
    const std::size_t index = dropped[*chosen];
    const bool followed = index + 1 < items.size();
    size -= sizes.items[*chosen][index] + (followed ? 1 : 0);
    weights[*chosen] -= item_weight(items[index]);
    ++dropped[*chosen];
  }
  for (std::size_t at = 0; at < snapshot.threads.size(); ++at) {
    auto& items = snapshot.threads[at].items;
    items.erase(items.begin(), items.begin() + std::ptrdiff_t(dropped[at]));
  }
  return snapshot;
}

std::optional<wire::RemoteEvent> for_link(const wire::RemoteEvent& event, bool files_read) {
  const auto* shared = std::get_if<wire::SnapshotEvent>(&event.value);
  if (shared == nullptr || files_read) return std::nullopt;
  wire::SnapshotEvent copy = *shared;
  std::erase_if(copy.snapshot.capabilities, [](const std::string& capability) {
    return capability.starts_with("files.") || capability.starts_with("git.");
  });
  return wire::RemoteEvent{std::move(copy)};
}

}  // namespace vz::remote
