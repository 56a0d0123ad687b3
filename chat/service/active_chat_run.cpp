#include "chat/service/active_chat_run.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/run_revision.hpp"
#include "chat/service/run_update_signal.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "domain/chat/runs/gateway_call_label.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

std::shared_ptr<const ChatItemIndex> index_of(const domain::ChatThread& thread) {
  auto index = std::make_shared<ChatItemIndex>();
  index->reserve(thread.items.size());
  for (std::size_t i = 0; i < thread.items.size(); ++i) index->emplace(thread.items[i].id, i);
  return index;
}

// The name of a gateway call in progress, which its approval dialog names.
std::optional<std::string> waiting_call_label(const domain::ChatItem& item) {
  if (item.kind != domain::ChatItemKind::Tool || item.status != domain::ChatItemStatus::InProgress || !item.tool_name) {
    return std::nullopt;
  }
  return domain::gateway_call_label(*item.tool_name, item.title);
}

bool approval_tied(const ActiveChatRunState& state, std::string_view item_id) {
  return std::ranges::any_of(state.approval_waits,
                             [&](const ActiveChatRunState::ApprovalWait& wait) { return wait.item_id == item_id; });
}

// The items of `view` that an open approval dialog is tied to, shown so.
void show_approval_waits(const ActiveChatRunState& state, ChatThreadView& view) {
  if (state.finished) return;
  for (const ActiveChatRunState::ApprovalWait& wait : state.approval_waits) {
    if (!wait.item_id) continue;
    const std::string id = presentation_item_id(state.thread.id, *wait.item_id);
    const auto found = std::ranges::find(view.items, id, &ChatItemView::id);
    if (found != view.items.end()) show_waiting_for_approval(*found);
  }
}

}  // namespace

ChatItemView ActiveChatRunState::live_item_view(const domain::ChatItem& item) const {
  ChatItemView view = project_item(thread, item);
  if (!finished && approval_tied(*this, item.id)) show_waiting_for_approval(view);
  return view;
}

bool ActiveChatRunState::tie_approval_wait(std::size_t position) {
  const domain::ChatItem& item = thread.items[position];
  if (approval_waits.empty() || approval_asked.contains(item.id)) return false;
  const std::optional<std::string> label = waiting_call_label(item);
  if (!label) return false;
  for (ApprovalWait& wait : approval_waits) {
    if (wait.item_id || wait.label != *label) continue;
    wait.item_id = item.id;
    approval_asked.insert(item.id);
    return true;
  }
  return false;
}

ChatItemIndex& writable_item_index(std::shared_ptr<const ChatItemIndex>& index) {
  if (!index || index.use_count() != 1) {
    auto copy = index ? std::make_shared<ChatItemIndex>(*index) : std::make_shared<ChatItemIndex>();
    ChatItemIndex& writable = *copy;
    index = std::move(copy);
    return writable;
  }
  // Every index is made non-const (make_shared<ChatItemIndex>) and only
  // handed out as const; the sole holder may change it.
  return const_cast<ChatItemIndex&>(*index);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

ActiveChatRunState::ActiveChatRunState(domain::ChatThread working, std::shared_ptr<RunUpdateSignal> signal)
    : thread(std::move(working)), updates(signal), update_signal(std::move(signal)) {}

ActiveChatRunState ActiveChatRunState::create(domain::ChatThread thread, std::string revision, const core::Clock& clock,
                                              std::optional<persistence::ChatStoreMark> stored) {
  ActiveChatRunState state(std::move(thread), std::make_shared<RunUpdateSignal>());
  if (stored) {
    state.stored_base = *stored;
  } else {
    state.stored_base = std::make_shared<const domain::ChatThread>(state.thread);
  }
  state.item_index = index_of(state.thread);
  state.persisted_at = clock.now_monotonic();
  state.started_at_unix_ms = now_unix_ms(clock);
  state.revision = std::move(revision);
  return state;
}

std::expected<std::string, domain::ChatApplicationError> ActiveChatRunState::current_revision() {
  if (revision) return *revision;
  return live_thread_revision(*this);
}

std::expected<ChatThreadView, domain::ChatApplicationError> ActiveChatRunState::view() {
  auto current = VZ_TRY(current_revision());
  auto projected = project_thread_with_revision(thread, std::move(current));
  if (!projected) return projected;
  projected->pending_approval = pending_approval;
  show_approval_waits(*this, *projected);
  return projected;
}

namespace {

bool is_read_only(const domain::ChatApplicationError& error) {
  return error.kind() == domain::ChatApplicationErrorKind::ReadOnly;
}

// The view of the most of `count` changes that `project` fits within the
// limit, found by halves (each try stops at the limit), `count` set to how
// many; none when not even one fits.
template <typename Project>
std::expected<std::optional<ChatThreadView>, domain::ChatApplicationError> most_that_fit(std::size_t& count,
                                                                                         const Project& project) {
  auto whole = project(count);
  if (whole) return std::optional<ChatThreadView>(std::move(*whole));
  if (!is_read_only(whole.error())) return std::unexpected(std::move(whole.error()));
  std::size_t fits = 0;
  std::size_t too_many = count;
  std::optional<ChatThreadView> best;
  while (too_many - fits > 1) {
    const std::size_t middle = fits + (too_many - fits) / 2;
    auto tried = project(middle);
    if (tried) {
      best = std::move(*tried);
      fits = middle;
    } else if (is_read_only(tried.error())) {
      too_many = middle;
    } else {
      return std::unexpected(std::move(tried.error()));
    }
  }
  count = fits;
  return best;
}

}  // namespace

std::expected<std::optional<ActiveChatRunState::ChangedItems>, domain::ChatApplicationError>
ActiveChatRunState::changed_items_view(std::uint64_t after) {
  const std::optional<std::vector<BoundedEventLog::ItemChange>> changed = updates.items_changed_after(after);
  if (!changed) return std::nullopt;
  auto current = VZ_TRY(current_revision());
  // Where each changed item sits; a run changes the items at the end of its
  // transcript: look from there.
  std::unordered_map<std::string_view, std::size_t> positions;
  for (const BoundedEventLog::ItemChange& change : *changed) positions.emplace(change.id, thread.items.size());
  std::size_t found = 0;
  for (std::size_t i = thread.items.size(); i-- > 0 && found < positions.size();) {
    auto position = positions.find(presentation_item_id(thread.id, thread.items[i].id));
    if (position == positions.end()) continue;
    position->second = i;
    ++found;
  }
  // The view of the `count` changes made longest ago, the thread but for
  // its other items.
  const domain::ChatThread shell = thread.settings_copy();
  const auto project = [&](std::size_t count) {
    std::vector<std::size_t> shown;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = positions.at((*changed)[k].id);
      if (at < thread.items.size()) shown.push_back(at);
    }
    std::ranges::sort(shown);
    domain::ChatThread partial = shell;
    partial.items.reserve(shown.size());
    for (std::size_t at : shown) partial.items.push_back(thread.items[at]);
    return project_thread_with_revision(std::move(partial), current);
  };
  std::size_t count = changed->size();
  auto projected = VZ_TRY(most_that_fit(count, project));
  if (!projected) return std::unexpected(chat_read_only());
  projected->pending_approval = pending_approval;
  show_approval_waits(*this, *projected);
  ChangedItems items{.view = std::move(*projected), .through = std::nullopt};
  if (count < changed->size()) items.through = (*changed)[count - 1].sequence;
  return std::optional<ChangedItems>(std::move(items));
}

std::expected<void, domain::AppError> ActiveChatRunState::invalidate_incremental_history() {
  return updates.invalidate();
}

std::optional<std::uint64_t> ActiveChatRunState::stored_payload_bytes() {
  const auto* mark = std::get_if<persistence::ChatStoreMark>(&stored_base);
  if (mark == nullptr || unstored_changes) return std::nullopt;
  auto current = current_revision();
  if (!current || *current != revision_of_digest(mark->payload_digest)) return std::nullopt;
  return mark->payload_bytes;
}

boost::asio::awaitable<std::expected<ChatThreadView, domain::ChatApplicationError>> started_thread_view(
    ChatTurnStart start) {
  auto state = co_await start.run->state.lock();
  auto revision = state->current_revision();
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  co_return project_thread_with_revision(state->thread, std::move(*revision));
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, domain::ChatApplicationError>> written_turn_start(
    ChatTurnStart start) {
  auto state = co_await start.run->state.lock();
  auto revision = state->current_revision();
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  const std::optional<std::uint64_t> payload_bytes = state->stored_payload_bytes();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(thread_view_estimate(state->thread) + 128);
  core::WrittenJsonSink sink(bytes);
  std::expected<void, domain::ChatApplicationError> shown;
  JsonObjectWriter out(sink);
  out.unsigned_integer("schemaVersion", kChatViewSchemaVersion)
      .uuid("runId", start.run_id)
      .value("thread", [&](JsonSink& s) {
        shown = write_thread_with_revision(state->thread, std::move(*revision), payload_bytes, s);
        return shown.has_value();
      });
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  out.close();
  co_return bytes;
}

domain::AgentRunOutcome finished_outcome(const ActiveChatRunState& state) {
  if (state.succeeded) return domain::AgentRunOutcome::Completed;
  if (state.stop_requested) return domain::AgentRunOutcome::Cancelled;
  return domain::AgentRunOutcome::Failed;
}

}  // namespace vz::chat
