/*
 * Builds a snapshot in one pass: the stored Agents and workspaces first, then the chat summaries,
 * then a page for each chosen chat, and last a trim to the byte budget. Order matters, because
 * Agent activity and engine capabilities are derived from the thread pages, and the trim must see
 * whatever else adds bytes. Item sizes are measured while the pages are read and travel beside the
 * threads as a parallel vector, so the trim works by arithmetic and does not write the JSON again
 * after each dropped item. A failure at any awaited step ends the build with an error. Narrowing a
 * finished snapshot for one phone is a separate step that works on a copy.
 */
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
#include "persistence/shell/bootstrap.hpp"
#include "remote/desktop/chat_pages.hpp"
#include "remote/desktop/lifted_texts.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using Summaries = std::vector<chat::ChatSummaryView>;

// The order here does not reach the phone, since the list is sorted once the engine entries have
// joined it. The "files." and "git." prefixes carry meaning: for_link removes operations by them,
// so a new file or git operation needs the matching prefix to be withheld.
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
  // Agents are taken from the front without skipping, so snapshot.agents[at] and
  // bootstrap.agents[at] are the same Agent. snapshot_with_approvals relies on that match when it
  // picks whose chats to list.
  const std::size_t agents = std::min(bootstrap.agents.size(), kSnapshotAgents);
  for (std::size_t at = 0; at < agents; ++at) {
    const domain::AgentSummary& agent = bootstrap.agents[at];
    // An Agent whose engine cannot chat is still listed, but adds no chat capability. Two Agents
    // on one engine add the same entry twice; the duplicates go after sorting.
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
  // General chats go in first, and the stable sort below then keeps them ahead of Agent chats with
  // the same time.
  Summaries summaries = std::move(general->summaries);
  auto agent_listings = chat.list_agent_histories(std::move(agents));
  auto histories = co_await std::move(agent_listings);
  if (!histories) co_return std::unexpected(RemoteError::Unavailable);
  for (auto& history : *histories) {
    // One Agent's unreadable history fails the whole listing, so a phone is not shown a list that
    // silently lacks some chats.
    if (!history) co_return std::unexpected(RemoteError::Unavailable);
    for (chat::ChatSummaryView& summary : history->summaries) summaries.push_back(std::move(summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const auto& a, const auto& b) { return a.updated_at_unix_ms > b.updated_at_unix_ms; });
  // The cut comes after merging and sorting, so the limit is shared: 30 recent general chats leave
  // no place for an older Agent chat.
  if (summaries.size() > kSnapshotThreads) summaries.resize(kSnapshotThreads);
  co_return summaries;
}

// The compact JSON length of each of a thread's items. The long item texts
// are measured rather than written: writing them all would cost more than
// the fit.
std::vector<std::size_t> measure_items(wire::RemoteThread& thread) {
  // The compact writer replaces what is not UTF-8 rather than refusing it,
  // so every text has a size.
  const auto compact_size = [](std::string_view text) -> std::expected<std::size_t, RemoteError> {
    // The two quotes are taken off because the item written below still has them around its
    // emptied text. For example, ab is written as 4 bytes with quotes and counts as 2 here.
    return core::json_string_size(text) - 2;
  };
  // Lifting changes the items for a while, which is why the thread is taken by non-const
  // reference. The lift's result can be ignored because compact_size never returns an error.
  LiftedTexts texts(thread.items);
  (void)texts.lift(compact_size);
  std::vector<std::size_t> sizes;
  sizes.reserve(thread.items.size());
  for (std::size_t at = 0; at < thread.items.size(); ++at) {
    sizes.push_back(core::write_json(wire::to_json(thread.items[at])).size() + texts.size_of(at));
  }
  return sizes;
}

// A thread's page as the snapshot takes it, with its items measured.
struct MeasuredPage {
  // Starts as an error, so a page that was never delivered reads as unavailable and not as an
  // empty thread.
  std::expected<wire::RemoteThread, RemoteError> page = std::unexpected(RemoteError::Unavailable);
  std::vector<std::size_t> item_sizes;
};

// The chats' pages, with their providers offered. Each page is cut and
// measured on the blocking pool as its view is read.
boost::asio::awaitable<std::expected<std::vector<std::vector<std::size_t>>, RemoteError>> add_threads(
    chat::ChatService& chat, Summaries summaries, wire::Snapshot* snapshot) {
  std::vector<core::Uuid> ids;
  ids.reserve(summaries.size());
  for (const chat::ChatSummaryView& summary : summaries) ids.push_back(summary.id);
  // Sized in full before loading starts: the callback writes to pages[at] by reference, so the
  // vector must neither grow nor go away until the load has been awaited.
  std::vector<MeasuredPage> pages(ids.size());
  auto loading = chat.remote_threads_to(std::move(ids), [&pages](std::size_t at, chat::ChatThreadView view) {
    MeasuredPage& one = pages[at];
    // Read before the view is moved from. The count is the page's end, so the page holds the
    // newest items: with 100 items and a limit of 40 it runs from index 60 to 99.
    const std::size_t end = view.items.size();
    one.page = project_page(std::move(view), end, kSnapshotThreadItems);
    if (one.page) one.item_sizes = measure_items(*one.page);
  });
  auto taken = co_await std::move(loading);
  if (!taken) co_return std::unexpected(RemoteError::Unavailable);
  std::vector<std::vector<std::size_t>> sizes;
  sizes.reserve(pages.size());
  for (std::size_t at = 0; at < pages.size(); ++at) {
    // Two separate failures are checked: the chat could not be read, or it was read but its page
    // could not be made. Either one gives up the snapshot.
    if (!(*taken)[at]) co_return std::unexpected(RemoteError::Unavailable);
    MeasuredPage& one = pages[at];
    if (!one.page) co_return std::unexpected(one.page.error());
    // The provider must be read before the page is moved on the next line. Taking it from the chat
    // offers an engine that is used by a general chat alone, with no Agent on it.
    snapshot->capabilities.push_back(std::string(kEngineChat) + one.page->provider);
    snapshot->threads.push_back(std::move(*one.page));
    // Pushed in step with snapshot->threads, so sizes[n] always belongs to threads[n].
    sizes.push_back(std::move(one.item_sizes));
  }
  co_return sizes;
}

// A waiting chat makes its Agent need input, a running one makes it work
// unless it needs input; both count as running threads.
void raise_activity(wire::Snapshot& snapshot) {
  for (const wire::RemoteThread& thread : snapshot.threads) {
    // General chats have no Agent to raise. A thread whose Agent is not among the listed ones is
    // passed over just below.
    if (!thread.agent_id) continue;
    const auto agent = std::find_if(snapshot.agents.begin(), snapshot.agents.end(),
                                    [&](const wire::RemoteAgent& listed) { return listed.id == *thread.agent_id; });
    if (agent == snapshot.agents.end()) continue;
    if (thread.status == wire::RemoteThreadStatus::Waiting) {
      agent->activity = wire::RemoteSessionActivity::NeedsInput;
      ++agent->running_threads;
    } else if (thread.status == wire::RemoteThreadStatus::Running) {
      // Keeps the result independent of thread order: waiting then running, or running then
      // waiting, both end as NeedsInput with two running threads.
      if (agent->activity != wire::RemoteSessionActivity::NeedsInput)
        agent->activity = wire::RemoteSessionActivity::Working;
      ++agent->running_threads;
    }
  }
}

// Weighs the raw text bytes and not the JSON length. Weights decide which thread gives up an item;
// the budget itself is counted with the measured JSON sizes.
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
    // The >= is what favours the later thread: weights 5, 9, 9 choose index 0, then 1, then 2.
    if (!chosen || weights[at] >= weights[*chosen]) chosen = at;
  }
  return chosen;
}

// The threads' items set aside while the rest of a snapshot is written;
// they go back whatever happens meanwhile.
class ItemsAside {
 public:
  // items_ lines up with the threads by index, so threads must not be added, removed or reordered
  // while this object lives.
  explicit ItemsAside(wire::Snapshot& snapshot) : snapshot_(snapshot) {
    for (wire::RemoteThread& thread : snapshot_.threads) items_.push_back(std::exchange(thread.items, {}));
  }
  // A copy would put items back a second time, over those already restored.
  ItemsAside(const ItemsAside&) = delete;
  ItemsAside& operator=(const ItemsAside&) = delete;
  ~ItemsAside() {
    for (std::size_t at = 0; at < items_.size(); ++at) snapshot_.threads[at].items = std::move(items_[at]);
  }

 private:
  wire::Snapshot& snapshot_;
  std::vector<std::vector<wire::RemoteChatItem>> items_;
};

// The compact JSON length of the snapshot whose threads' items measure
// `item_sizes`: the snapshot written without items, and each thread's items
// with the commas between them.
std::size_t whole_size(wire::Snapshot& snapshot, const std::vector<std::vector<std::size_t>>& item_sizes) {
  std::size_t size = 0;
  {
    // The inner block ends this object's life before the sizes are summed, so the items are back
    // in place by then, and also if writing the text throws.
    const ItemsAside aside(snapshot);
    size = wire::snapshot_text(snapshot).size();
  }
  for (const std::vector<std::size_t>& items : item_sizes) {
    for (const std::size_t item : items) size += item;
    // Items of 10, 20 and 30 bytes add 60 plus 2 commas, 62 in all; the brackets are already in
    // the text written without items. The empty check keeps size() - 1 from wrapping round at
    // zero.
    if (!items.empty()) size += items.size() - 1;
  }
  return size;
}

// fit_snapshot with every item's compact JSON length known.
std::expected<wire::Snapshot, RemoteError> fit_measured(wire::Snapshot snapshot, std::size_t budget,
                                                        const std::vector<std::vector<std::size_t>>& item_sizes) {
  // item_sizes must have an entry for each thread and, within it, for each item in the same order;
  // the loop below indexes it without checks.
  std::size_t size = whole_size(snapshot, item_sizes);
  if (size <= budget) return snapshot;
  std::vector<std::size_t> weights(snapshot.threads.size(), 0);
  // Items are first counted as dropped and erased together at the end, so the indexes into
  // item_sizes and items stay valid throughout the loop.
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
    // A dropped item takes the comma after it along, if another item follows. With sizes 10, 20
    // and 30 the total of 62 falls by 11 to 51, then by 21 to 30, then by 30 to 0.
    size -= item_sizes[*chosen][index] + (followed ? 1 : 0);
    weights[*chosen] -= item_weight(items[index]);
    ++dropped[*chosen];
  }
  for (std::size_t at = 0; at < snapshot.threads.size(); ++at) {
    auto& items = snapshot.threads[at].items;
    // Oldest items are at the front. The thread's item count is left alone, so it can exceed the
    // number of items carried.
    items.erase(items.begin(), items.begin() + std::ptrdiff_t(dropped[at]));
  }
  return snapshot;
}

}  // namespace

std::string provider(const core::Json& engine) {
  if (!engine.is_string()) return "";
  const std::string& text = engine.get_ref<const std::string&>();
  // Engines arrive in a hyphenated or a camel-case spelling, and both must give one label, or the
  // same engine would be offered twice.
  if (text == "claude-code" || text == "claudeCode") return "claude";
  if (text == "open-code" || text == "openCode") return "opencode";
  if (text == "github-copilot" || text == "gitHubCopilot") return "copilot";
  if (text == "deep-seek" || text == "deepSeek") return "deepseek";
  if (text == "terminal") return "shell";
  // Any other text is its own label, so "codex" stays "codex".
  return text;
}

boost::asio::awaitable<std::expected<wire::Snapshot, RemoteError>> snapshot_with_approvals(
    DesktopServices services, std::vector<wire::RemoteApproval> approvals, std::optional<std::int64_t> armed_until,
    std::string name) {
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  // The reference stays valid across the awaits because services was taken by value and lives in
  // the coroutine's frame.
  chat::ChatService& chat = *services.chat;
  auto loading = persistence::load_bootstrap(chat.persistence());
  auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return std::unexpected(RemoteError::Unavailable);
  wire::Snapshot snapshot =
      started(*bootstrap, std::move(name), std::move(services.app_version), kit::unix_now(chat.clock()));
  // The chat service refuses to list the chats of an Agent whose engine
  // cannot chat; such an Agent has none to show.
  std::vector<core::Uuid> agents;
  // Bounded by the listed Agents and not by the stored ones, so a chat of an Agent past the limit
  // does not appear.
  for (std::size_t at = 0; at < snapshot.agents.size(); ++at) {
    const domain::AgentSummary& agent = bootstrap->agents[at];
    if (chat::chat_provider_view_of(agent.engine)) agents.push_back(agent.id);
  }
  auto listing = recent_chats(chat, std::move(agents));
  auto summaries = co_await std::move(listing);
  if (!summaries) co_return std::unexpected(summaries.error());
  auto adding = add_threads(chat, std::move(*summaries), &snapshot);
  auto measured = co_await std::move(adding);
  if (!measured) co_return std::unexpected(measured.error());
  raise_activity(snapshot);
  // std::unique removes adjacent duplicates alone, so the sort has to come first.
  std::sort(snapshot.capabilities.begin(), snapshot.capabilities.end());
  snapshot.capabilities.erase(std::unique(snapshot.capabilities.begin(), snapshot.capabilities.end()),
                              snapshot.capabilities.end());
  // Approvals are set before the fit because their bytes count against the budget, though they are
  // never dropped to meet it.
  snapshot.approvals = std::move(approvals);
  snapshot.approvals_armed_until = armed_until;
  co_return fit_measured(std::move(snapshot), kSnapshotBudgetBytes, *measured);
}

std::expected<wire::Snapshot, RemoteError> fit_snapshot(wire::Snapshot snapshot, std::size_t budget) {
  std::vector<std::vector<std::size_t>> sizes;
  sizes.reserve(snapshot.threads.size());
  // Threads handed in from outside have no sizes yet, so they are measured here;
  // snapshot_with_approvals already has them and goes straight to fit_measured.
  for (wire::RemoteThread& thread : snapshot.threads) sizes.push_back(measure_items(thread));
  return fit_measured(std::move(snapshot), budget, sizes);
}

std::optional<wire::RemoteEvent> for_link(const wire::RemoteEvent& event, bool files_read) {
  const auto* shared = std::get_if<wire::SnapshotEvent>(&event.value);
  if (shared == nullptr || files_read) return std::nullopt;
  // The event may be on its way to other links too, so the capabilities are removed from a copy.
  // Those that remain keep their order.
  wire::SnapshotEvent copy = *shared;
  std::erase_if(copy.snapshot.capabilities, [](const std::string& capability) {
    return capability.starts_with("files.") || capability.starts_with("git.");
  });
  return wire::RemoteEvent{std::move(copy)};
}

}  // namespace vz::remote
