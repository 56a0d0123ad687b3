// The general chat history and the Agent rail's activity: what the window's
// chat strip, sidebar and Agent rail show, merged from the live runs, the
// unsent drafts and the stored summaries.
//
// A chat is listed once, from the first source that has it, in the order
// live run, draft slot, fresh drafts, store: a running chat shows its live
// state and the stored copy of it is passed over. The store is read as
// summary rows; the rail reads at most one stored transcript per Agent,
// that of its newest chat when that chat is not live.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;

constexpr std::string_view kNewerHistory = "Chat history was written by a newer Velmora build.";
constexpr std::string_view kIncompleteHistory = "Some chat history could not be loaded.";

ChatApplicationError persisted_data_invalid() {
  return ChatApplicationError::app(domain::AppError::persisted_data_invalid());
}

// What the window is told of stored history it cannot show whole: newer
// data first, then threads that could not be read, then chats beyond the
// listing's limit, counted.
std::optional<std::string> history_recovery_message(const persistence::ChatSummaryArchiveLoad& load) {
  if (load.read_only) return std::string(kNewerHistory);
  if (load.skipped_threads > 0) return std::string(kIncompleteHistory);
  if (load.older_threads_not_listed == 1) return std::string("1 older chat is not shown.");
  if (load.older_threads_not_listed > 1) {
    return std::to_string(load.older_threads_not_listed) + " older chats are not shown.";
  }
  return std::nullopt;
}

bool newer_first(const ChatSummaryView& a, const ChatSummaryView& b) {
  if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
  return a.id.bytes() < b.id.bytes();
}

// The stable sort of the whole list by newer_first, done as the merge of
// its two parts: the few live chats and drafts in front, and the stored
// summaries, which the store lists in this very order (update time down,
// then the canonical id text, whose order is that of the id's bytes).
void sort_newer_first(std::vector<ChatSummaryView>& summaries, std::size_t front) {
  const auto middle = summaries.begin() + static_cast<std::ptrdiff_t>(front);
  std::stable_sort(summaries.begin(), middle, newer_first);
  if (!std::is_sorted(middle, summaries.end(), newer_first)) std::stable_sort(middle, summaries.end(), newer_first);
  std::inplace_merge(summaries.begin(), middle, summaries.end(), newer_first);
}

// What the rail takes from a stored transcript: its title and the one item
// its line can come from (the digest reads nothing else of it), with the
// mark of the row it was read from.
struct StoredRailThread {
  persistence::StoredChatThreadMark mark;
  std::string title;
  std::optional<domain::ChatItem> activity;
};
using StoredRailThreads = std::unordered_map<core::Uuid, std::shared_ptr<const StoredRailThread>>;

// The transcripts the latest rail read, by thread id. The rail is read
// whenever the window shows it, and reading each Agent's newest transcript
// whole again was most of its time; a row that still carries its mark is
// only checked, not parsed. Each read keeps only the threads it showed.
// Reads of any database may share it: a mark holds the payload's digest and
// the row's columns, so a thread is only ever matched by its contents.
class KeptRailThreads {
 public:
  std::shared_ptr<const StoredRailThreads> current() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  void replace(std::shared_ptr<const StoredRailThreads> threads) {
    std::lock_guard lock(mutex_);
    threads_ = std::move(threads);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const StoredRailThreads> threads_ = std::make_shared<const StoredRailThreads>();
};

KeptRailThreads& kept_rail_threads() {
  static KeptRailThreads threads;
  return threads;
}

// The stored transcripts of a rail read: those read now, and those whose
// rows still carried the marks of the kept ones.
std::shared_ptr<const StoredRailThreads> shown_rail_threads(const std::shared_ptr<const StoredRailThreads>& kept,
                                                            const persistence::ChatSummariesWithThreads& loaded) {
  if (loaded.threads.empty() && loaded.unchanged.size() == kept->size()) return kept;
  auto shown = std::make_shared<StoredRailThreads>();
  shown->reserve(loaded.threads.size() + loaded.unchanged.size());
  for (std::size_t i = 0; i < loaded.threads.size(); ++i) {
    const domain::ChatThread& thread = loaded.threads[i];
    shown->insert_or_assign(thread.id, std::make_shared<const StoredRailThread>(StoredRailThread{
                                           loaded.marks[i], thread.title, rail_activity_item(thread)}));
  }
  for (const core::Uuid& id : loaded.unchanged) {
    if (const auto found = kept->find(id); found != kept->end()) shown->emplace(id, found->second);
  }
  kept_rail_threads().replace(shown);
  return shown;
}

// The threads whose transcripts a rail read loads with the stored chats:
// each Agent's newest chat (live ones offered first), when it is not live.
std::vector<core::Uuid> newest_stored_threads(const std::vector<LiveRailThread>& live,
                                              const std::unordered_set<core::Uuid>& seen,
                                              const persistence::ChatSummaryArchiveLoad& listing) {
  NewestAgentThreads newest;
  for (const LiveRailThread& entry : live) {
    offer_newest_agent_thread(newest, entry.agent_id, entry.thread_id, entry.updated_at_unix_ms);
  }
  for (const persistence::ChatSummaryRecord& row : listing.summaries) {
    if (!row.profile_id || seen.contains(row.thread_id)) continue;
    offer_newest_agent_thread(newest, *row.profile_id, row.thread_id, row.updated_at_unix_ms);
  }
  std::vector<core::Uuid> wanted;
  for (const auto& [agent, chosen] : newest) {
    if (!seen.contains(chosen.thread_id)) wanted.push_back(chosen.thread_id);
  }
  return wanted;
}

// The digest's records: the live chats, then each stored one that is not
// live. The records point into all three.
std::vector<domain::AgentRailRecord> rail_records(const std::vector<LiveRailThread>& live,
                                                  const std::unordered_set<core::Uuid>& seen,
                                                  const std::vector<persistence::ChatSummaryRecord>& listed,
                                                  const StoredRailThreads& shown) {
  std::vector<domain::AgentRailRecord> records;
  records.reserve(live.size() + listed.size());
  for (const LiveRailThread& entry : live) {
    records.push_back({.title = entry.title,
                       .profile_id = entry.agent_id,
                       .latest_activity_unix_ms = entry.updated_at_unix_ms,
                       .items = entry.activity ? std::span<const domain::ChatItem>(&*entry.activity, 1)
                                               : std::span<const domain::ChatItem>(),
                       .status = entry.status});
  }
  for (const persistence::ChatSummaryRecord& row : listed) {
    if (!row.profile_id || seen.contains(row.thread_id)) continue;
    const auto found = shown.find(row.thread_id);
    const StoredRailThread* thread = found == shown.end() ? nullptr : found->second.get();
    const bool active =
        row.status == domain::ChatThreadStatus::Running || row.status == domain::ChatThreadStatus::Waiting;
    // A shown transcript gives the digest its one item that can make the
    // line, which is the line its whole transcript makes.
    records.push_back({.title = thread ? std::string_view(thread->title) : std::string_view(row.title),
                       .profile_id = *row.profile_id,
                       .latest_activity_unix_ms = row.updated_at_unix_ms,
                       .items = thread && thread->activity ? std::span<const domain::ChatItem>(&*thread->activity, 1)
                                                           : std::span<const domain::ChatItem>(),
                       .status = active && !row.routine_id ? domain::ChatThreadStatus::Idle : row.status});
  }
  return records;
}

}  // namespace

ChatService::Async<ChatHistoryView> ChatService::list_history() {
  auto guard = co_await state_->thread_lock->lock();
  co_return co_await list_history_unlocked();
}

ChatService::Async<ChatHistoryView> ChatService::list_history_unlocked() {
  auto loaded = co_await persistence::load_general_chat_summaries(state_->persistence);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  auto last = co_await persistence::load_last_chat_provider(state_->persistence);
  // History of a newer build lists nothing and says so; its last provider
  // cannot be read either, and new chats start as when none was chosen.
  if (!last && loaded->read_only && last.error().kind() == domain::AppErrorKind::UnsupportedSchema) {
    last = domain::AgentEngine::ClaudeCode;
  }
  if (!last) co_return std::unexpected(chat_error(std::move(last.error())));
  const std::optional<ChatProviderView> last_provider = chat_provider_view_of(*last);
  if (!last_provider) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The selected provider does not support chat."));
  }

  ChatHistoryView history;
  history.last_provider = *last_provider;
  history.summaries.reserve(loaded->summaries.size());
  std::unordered_set<core::Uuid> seen;
  seen.reserve(loaded->summaries.size());

  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (state->finished || !is_general_chat(state->thread)) continue;
    if (!seen.insert(state->thread.id).second) continue;
    auto summary = project_summary(state->thread);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  std::vector<domain::ChatThread> drafts;
  {
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    if ((*session)->general_draft) drafts.push_back(*(*session)->general_draft);
    for (const auto& entry : (*session)->general_drafts) drafts.push_back(entry.second);
  }
  for (const domain::ChatThread& draft : drafts) {
    if (!seen.insert(draft.id).second) continue;
    auto summary = project_summary(draft);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  const std::size_t live_and_drafts = history.summaries.size();
  for (persistence::ChatSummaryRecord& row : loaded->summaries) {
    if (row.profile_id || row.routine_id) co_return std::unexpected(persisted_data_invalid());
    if (seen.contains(row.thread_id)) continue;
    auto summary = project_persisted_summary(std::move(row));
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  sort_newer_first(history.summaries, live_and_drafts);
  history.skipped_threads = static_cast<std::uint64_t>(std::max<std::int64_t>(loaded->skipped_threads, 0));
  history.read_only = loaded->read_only;
  history.recovery_message = history_recovery_message(*loaded);
  co_return history;
}

ChatService::Async<std::vector<domain::AgentRailActivity>> ChatService::agent_rail_activity() {
  auto guard = co_await state_->thread_lock->lock();

  // Live chats: unfinished runs first, then the Agents' drafts.
  std::vector<LiveRailThread> live;
  std::unordered_set<core::Uuid> seen;
  auto take_live = [&](std::optional<LiveRailThread> entry) {
    if (!entry || !seen.insert(entry->thread_id).second) return;
    live.push_back(std::move(*entry));
  };
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (!state->finished) take_live(LiveRailThread::capture(state->thread));
  }
  {
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    for (const auto& entry : (*session)->agent_drafts) take_live(LiveRailThread::capture(entry.second));
  }

  // The stored chats and, read with them in one transaction, the transcript
  // of each Agent's newest chat when it is not live: the one whose line the
  // digest takes.
  auto pick = [&live, &seen](const persistence::ChatSummaryArchiveLoad& listing) {
    return newest_stored_threads(live, seen, listing);
  };
  const std::shared_ptr<const StoredRailThreads> kept = kept_rail_threads().current();
  persistence::KnownChatThreads known;
  known.reserve(kept->size());
  for (const auto& [id, thread] : *kept) known.emplace(id, thread->mark);
  auto loading = persistence::load_all_agent_chat_summaries_with_threads(state_->persistence, pick, std::move(known));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  const std::vector<persistence::ChatSummaryRecord>& listed = loaded->listing.summaries;
  for (const persistence::ChatSummaryRecord& row : listed) {
    if (!row.profile_id) co_return std::unexpected(persisted_data_invalid());
  }
  const std::shared_ptr<const StoredRailThreads> shown = shown_rail_threads(kept, *loaded);
  const std::vector<domain::AgentRailRecord> records = rail_records(live, seen, listed, *shown);
  co_return domain::digest_agent_rail_activity(records);
}

}  // namespace vz::chat
