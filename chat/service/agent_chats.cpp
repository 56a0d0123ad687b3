// An Agent's chats as its tab strip sees them: the places an Agent's chats
// may reach, the Agent's one unsent draft, opening one of its chats, its
// history and the order of its tabs; and the chat that attachments are
// staged for.
//
// A chat is looked up in one order everywhere: the live run that holds it,
// the Agent's draft, the store. Every operation holds the thread lock from
// its first look to its answer.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/place_resolution.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "chat/service/workspace_folder.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_settings.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatThread;

// The limit is inclusive: a request naming 512 chats passes and one naming 513 is refused.
// check_tab_order applies it before the thread lock is taken, so an oversized request holds nobody
// up.
constexpr std::size_t kMaxAgentTabs = 512;

ChatApplicationError agent_id_invalid() {
  return ChatApplicationError::invalid_request("The Agent identifier is invalid.");
}

ChatApplicationError agent_chat_id_invalid() {
  return ChatApplicationError::invalid_request("The Agent chat identifier is invalid.");
}

// One answer stands for several causes in resolve_profile_places: no mind service, no home, a pool
// run that failed and places that were refused. The caller can't tell them apart; the refusal
// alone is logged with its reason.
ChatApplicationError places_unavailable() {
  return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
}

ChatApplicationError not_local_attachments() {
  return ChatApplicationError::invalid_request("Attachments require a local Claude Code or Codex conversation.");
}

// Equal times fall back to the id bytes, ascending, so two different chats never tie and the order
// doesn't depend on which source a summary came from. Chats b at 50, a at 70 and c at 50 come out
// as a, b, c.
bool agent_history_newer_first(const ChatSummaryView& a, const ChatSummaryView& b) {
  if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
  return a.id.bytes() < b.id.bytes();
}

// A read of the Agent's profile: the store's failure, or not found when
// there is none.
template <typename Read>
std::expected<domain::AgentProfile, ChatApplicationError> profile_or_error(Read read) {
  // The read has two layers: the outer one says whether the store answered, the inner one whether
  // a profile exists. The outer layer must be tested first, because the inner one can't be read
  // from a failed result.
  if (!read) return std::unexpected(chat_error(std::move(read.error())));
  if (!*read) return std::unexpected(chat_not_found());
  return std::move(**read);
}

// The Agent's profile; not found when there is none.
boost::asio::awaitable<std::expected<domain::AgentProfile, ChatApplicationError>> agent_profile_of(
    const persistence::PersistenceService& persistence, core::Uuid agent_id) {
  co_return profile_or_error(co_await persistence::load_agent_profile(persistence, agent_id));
}

// A copy of the Agent's draft when it is the chat `thread_id` (any chat of
// the Agent when `thread_id` is none).
ChatService::Result<std::optional<ChatThread>> agent_draft_copy(const ChatService& service, const core::Uuid& agent_id,
                                                                const std::optional<core::Uuid>& thread_id) {
  // The copy is made under the session lock and the lock is released on return, so callers may
  // suspend afterwards while working on their own copy. A caller that wants to change the draft
  // has to lock and look it up again.
  auto session = VZ_TRY(service.session_lock());
  const auto found = session->agent_drafts.find(agent_id);
  if (found == session->agent_drafts.end()) return std::optional<ChatThread>();
  // A draft that is some other chat counts as no draft, not as an error: with draft D held and
  // chat S asked for, the answer is empty and load_agent_thread goes on to the store.
  if (thread_id && found->second.id != *thread_id) return std::optional<ChatThread>();
  return std::optional<ChatThread>(found->second);
}

}  // namespace

ChatService::Async<agents::places::ResolvedAgentPlaces> ChatService::resolve_profile_places(
    const domain::AgentProfile& profile) {
  // The local shared pointer keeps the service alive across the suspension below.
  const std::shared_ptr<agents::AgentMindService> minds = agent_minds();
  if (!minds) co_return std::unexpected(places_unavailable());
  auto home = co_await minds->resolve_home_for_process(profile.id);
  if (!home) co_return std::unexpected(places_unavailable());
  // Places inside the application's data folder (where the homes live) are
  // refused like credential folders.
  std::filesystem::path app_data = minds->disk().agents_path().parent_path();
  // The file-system checks block: they run on the pool the store uses.
  using Resolution = std::expected<agents::places::ResolvedAgentPlaces, agents::places::AgentPlacesError>;
  // The lambda runs on the pool, so it owns what it needs: the home and data folder are moved in
  // and the grants are copied. Nothing in it refers back to the profile, which belongs to the
  // caller.
  auto resolving =
      state_->persistence.run([home = std::move(*home), grants = profile.places, app_data = std::move(app_data)](
                                  const persistence::Database&) -> persistence::DbResult<Resolution> {
        return agents::places::resolve_agent_places(home, grants, app_data);
      });
  auto resolved = co_await std::move(resolving);
  // The outer result tells whether the pool run itself worked, the inner one whether the places
  // were accepted. Only the inner one carries a reason that can be logged.
  if (!resolved) co_return std::unexpected(places_unavailable());
  if (!*resolved) {
    core::log_warn("chat.agent_places_refused", {{"agent_id", profile.id.to_string()},
                                                 {"reason", std::string(agents::places::name(resolved->error()))}});
    co_return std::unexpected(places_unavailable());
  }
  co_return std::move(**resolved);
}

// An Agent has at most one draft, so asking again while one is held returns that same chat,
// refreshed from the current profile and places, instead of a second one. The steps that can fail
// come before the draft is put in the session, so a failed call leaves the held draft as it was.
ChatService::Async<ChatThreadView> ChatService::create_agent_chat(core::Uuid agent_id) {
  if (agent_id.is_nil()) co_return std::unexpected(agent_id_invalid());
  auto guard = co_await state_->thread_lock->lock();
  auto profile = co_await agent_profile_of(state_->persistence, agent_id);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  auto places = co_await resolve_profile_places(*profile);
  if (!places) co_return std::unexpected(std::move(places.error()));
  auto chat_profile = domain::agent_chat_profile(*profile);
  if (!chat_profile) co_return std::unexpected(chat_error(std::move(chat_profile.error())));

  // No thread id is given, so whichever draft the Agent holds is returned.
  auto held = agent_draft_copy(*this, agent_id, std::nullopt);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const std::int64_t now = now_unix_ms(*state_->clock);
  ChatThread thread;
  if (*held) {
    thread = std::move(**held);
    if (auto owned = require_agent_thread(thread, agent_id); !owned)
      co_return std::unexpected(std::move(owned.error()));
    // A draft leaves memory when its first turn begins: one with a
    // transcript or a turn is not a draft any more.
    if (!thread.items.empty() || thread.has_active_turn()) {
      co_return std::unexpected(ChatApplicationError::app(domain::AppError::persisted_data_invalid()));
    }
    // The later of the two times is used, so a clock that was set back can't move the draft's
    // update time backwards: with a draft last updated at 1000 and a clock reading 900, the
    // refresh is given 1000.
    if (auto refreshed =
            thread.refresh_agent_draft(*chat_profile, places->grant_texts, std::max(now, thread.updated_at_unix_ms));
        !refreshed) {
      co_return std::unexpected(chat_error(std::move(refreshed.error())));
    }
  } else {
    auto made = ChatThread::new_agent(*chat_profile, places->grant_texts, now);
    if (!made) co_return std::unexpected(chat_error(std::move(made.error())));
    thread = std::move(*made);
  }
  // The view is built before the thread is moved into the session below; afterwards the local
  // thread would no longer hold the chat.
  auto view = project_thread(thread);
  if (!view) co_return view;
  // The session lock is taken this late so that it isn't held over any suspension. The assignment
  // under it serves both branches: it replaces the refreshed draft or adds the new one under the
  // Agent's id.
  auto session = session_lock();
  if (!session) co_return std::unexpected(std::move(session.error()));
  (*session)->agent_drafts.insert_or_assign(agent_id, std::move(thread));
  co_return view;
}

ChatService::Async<ChatThreadView> ChatService::load_agent_thread(core::Uuid agent_id, core::Uuid thread_id) {
  if (agent_id.is_nil() || thread_id.is_nil()) co_return std::unexpected(agent_chat_id_invalid());
  auto guard = co_await state_->thread_lock->lock();
  if (auto run = co_await active_run_for_thread(thread_id)) {
    // The guard on the run's state ends with this block, so when the run turns out to be finished,
    // its state is no longer locked while the draft and the store are read.
    auto state = co_await run->state.lock();
    // A run that finished since it was looked up shows as what it stored.
    if (!state->finished) {
      // The run was found by thread id alone. Without this check, an id belonging to another
      // Agent's chat would return that chat's content.
      if (auto owned = require_agent_thread(state->thread, agent_id); !owned) {
        co_return std::unexpected(std::move(owned.error()));
      }
      co_return state->view();
    }
  }
  auto draft = agent_draft_copy(*this, agent_id, thread_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // The draft was found under this Agent's key, yet the thread's own record of its owner is
  // checked too, as for the other two sources.
  if (*draft) {
    if (auto owned = require_agent_thread(**draft, agent_id); !owned)
      co_return std::unexpected(std::move(owned.error()));
    co_return project_thread(**draft);
  }
  auto stored = co_await load_settled_persisted_thread(thread_id);
  // There are three outcomes: a failed read returns its own error, a missing chat returns not
  // found, and a chat that was read must still prove to be this Agent's.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(chat_not_found());
  if (auto owned = require_agent_thread(**stored, agent_id); !owned)
    co_return std::unexpected(std::move(owned.error()));
  co_return project_thread(**stored);
}

// Takes the thread lock and leaves the work to list_agent_history_unlocked. Archiving and deleting
// call that one directly, because they already hold the lock when they list what remains.
ChatService::Async<ChatHistoryView> ChatService::list_agent_history(core::Uuid agent_id) {
  if (agent_id.is_nil()) co_return std::unexpected(agent_id_invalid());
  auto guard = co_await state_->thread_lock->lock();
  co_return co_await list_agent_history_unlocked(agent_id);
}

// What an Agent's history reads of the store: its profile, then, for an
// Agent that can chat, its stored summaries.
struct ChatService::StoredAgentChats {
  // Both fields start as successful but empty reads. An entry that is never read therefore looks
  // like a missing profile, which agent_history_of turns into not found.
  persistence::DbResult<std::optional<domain::AgentProfile>> profile = std::optional<domain::AgentProfile>();
  persistence::DbResult<persistence::ChatSummaryArchiveLoad> summaries = persistence::ChatSummaryArchiveLoad{};

  static StoredAgentChats read(const persistence::Database& database, const core::Uuid& agent_id) {
    StoredAgentChats stored;
    stored.profile = persistence::load_agent_profile(database, agent_id);
    // The summaries are skipped when the profile failed to load, is missing, or names an engine
    // without chat. agent_history_of refuses each of these cases before it looks at the summaries,
    // so the empty default never passes for an empty history.
    if (stored.profile && *stored.profile && chat_provider_view_of((*stored.profile)->engine)) {
      stored.summaries = persistence::load_chat_summaries(database, persistence::AgentChats{agent_id});
    }
    return stored;
  }
};

// The caller must hold the thread lock. Profile and summaries are read in one run on the pool,
// then joined with the registered runs in agent_history_of.
ChatService::Async<ChatHistoryView> ChatService::list_agent_history_unlocked(core::Uuid agent_id) {
  auto body = [agent_id](const persistence::Database& database) {
    return persistence::DbResult<StoredAgentChats>(StoredAgentChats::read(database, agent_id));
  };
  auto reading = state_->persistence.run(std::move(body));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(chat_error(std::move(read.error())));
  auto runs = co_await registered_runs();
  co_return co_await agent_history_of(agent_id, std::move(*read), std::move(runs));
}

// Answers with one result per requested id, in the order of the request. One Agent's failure stays
// in its own slot, while a failure of the pool run as a whole fails the entire call.
ChatService::Async<std::vector<ChatService::Result<ChatHistoryView>>> ChatService::list_agent_histories(
    std::vector<core::Uuid> agent_ids) {
  // Every slot starts out as the invalid-id error, so nil ids need only be skipped later. For ids
  // A, nil, B the result is A's history, the error, B's history.
  std::vector<Result<ChatHistoryView>> histories(agent_ids.size(), std::unexpected(agent_id_invalid()));
  auto guard = co_await state_->thread_lock->lock();
  // The store's part of every listing, several at once on the pool.
  auto body = [agent_ids](const persistence::Database& database) {
    // The vector gets its full size before the parallel work begins and each task writes only its
    // own index, so the tasks need no lock between them and nothing is reallocated under them.
    std::vector<StoredAgentChats> stored(agent_ids.size());
    core::run_in_parallel(agent_ids.size(), database.reader_count(), [&](std::size_t at) {
      if (!agent_ids[at].is_nil()) stored[at] = StoredAgentChats::read(database, agent_ids[at]);
    });
    return persistence::DbResult<std::vector<StoredAgentChats>>(std::move(stored));
  };
  auto reading = state_->persistence.run(std::move(body));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(chat_error(std::move(read.error())));
  // The runs are collected once and the same list serves each Agent; agent_history_of picks out
  // those that belong to the Agent it is listing.
  const auto runs = co_await registered_runs();
  for (std::size_t at = 0; at < agent_ids.size(); ++at) {
    if (agent_ids[at].is_nil()) continue;
    histories[at] = co_await agent_history_of(agent_ids[at], std::move((*read)[at]), runs);
  }
  co_return histories;
}

// Merges three sources in order of precedence: live runs, the draft, stored rows. The set of seen
// ids lets the first source win, so a running chat shows its working copy instead of its stored
// row. With T1 live and T1 and T2 stored, T1 comes from the run and T2 from the store.
ChatService::Async<ChatHistoryView> ChatService::agent_history_of(core::Uuid agent_id, StoredAgentChats stored,
                                                                  std::vector<std::shared_ptr<ActiveChatRun>> runs) {
  const auto profile = profile_or_error(std::move(stored.profile));
  if (!profile) co_return std::unexpected(profile.error());
  const std::optional<ChatProviderView> provider = chat_provider_view_of(profile->engine);
  if (!provider) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The selected provider does not support chat."));
  }
  auto& loaded = stored.summaries;
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));

  ChatHistoryView history;
  history.last_provider = *provider;
  // The extra place is for the draft. Live chats that have no stored row can go beyond it, which
  // costs no more than a reallocation.
  history.summaries.reserve(loaded->summaries.size() + 1);
  std::unordered_set<core::Uuid> seen;
  seen.reserve(loaded->summaries.size() + 1);

  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    // A finished run is passed over without marking its id as seen, so that its stored row can
    // still be listed below.
    if (state->finished || state->thread.profile_id != agent_id) continue;
    if (!seen.insert(state->thread.id).second) continue;
    auto summary = project_summary(state->thread);
    // A chat that can't be summarised fails the whole listing; the caller never receives a history
    // that silently lacks it.
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  auto draft = agent_draft_copy(*this, agent_id, std::nullopt);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (*draft && seen.insert((*draft)->id).second) {
    auto summary = project_summary(**draft);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  for (const persistence::ChatSummaryRecord& row : loaded->summaries) {
    // The rows were requested for this Agent, so a row with another owner is taken as damaged data
    // and ends the listing, rather than being shown or skipped.
    if (row.profile_id != agent_id) {
      co_return std::unexpected(ChatApplicationError::app(domain::AppError::persisted_data_invalid()));
    }
    if (!seen.insert(row.thread_id).second) continue;
    auto summary = project_persisted_summary(row);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    history.summaries.push_back(std::move(*summary));
  }

  // The summaries arrive grouped by source, so they have to be sorted together even if the stored
  // rows were already in order.
  std::stable_sort(history.summaries.begin(), history.summaries.end(), agent_history_newer_first);
  // The count is raised to zero before the cast, since a negative value would turn into a huge
  // unsigned one: -1 would become 18446744073709551615.
  history.skipped_threads = static_cast<std::uint64_t>(std::max<std::int64_t>(loaded->skipped_threads, 0));
  // History that is read-only is still a successful answer: the summaries that did load are
  // returned along with the flag and the message.
  history.read_only = loaded->read_only;
  if (loaded->read_only) history.recovery_message = "Agent chat history was written by a newer Velmora build.";
  co_return history;
}

namespace {

using TabResult = std::expected<void, ChatApplicationError>;

// The request alone: ids, how many, each once.
TabResult check_tab_order(core::Uuid agent_id, const std::vector<core::Uuid>& thread_ids) {
  // A nil Agent id and a nil chat id get the same answer. An empty list passes this and the checks
  // below, and then no chat is placed.
  if (agent_id.is_nil() || std::ranges::any_of(thread_ids, [](const core::Uuid& id) { return id.is_nil(); })) {
    return std::unexpected(agent_chat_id_invalid());
  }
  if (thread_ids.size() > kMaxAgentTabs) {
    return std::unexpected(ChatApplicationError::invalid_request("That is more chats than one agent can have open."));
  }
  std::unordered_set<core::Uuid> named;
  named.reserve(thread_ids.size());
  for (const core::Uuid& id : thread_ids) {
    // A chat's index becomes its position, so a repeated id would ask for two positions at once:
    // in A, B, A the first chat would be both 0 and 2. The second insert of A fails and the
    // request is refused.
    if (!named.insert(id).second) {
      return std::unexpected(ChatApplicationError::invalid_request("A chat may appear in the strip only once."));
    }
  }
  return {};
}

// The stored chats' positions, read and written in one trip: all or none.
boost::asio::awaitable<TabResult> store_tab_positions(persistence::PersistenceService persistence, core::Uuid agent_id,
                                                      std::vector<std::pair<core::Uuid, double>> stored) {
  // The result has two layers: the outer one is for the pool run, the inner TabResult carries
  // refusals such as a wrong owner or a conflict. The early returns in the loop come before the
  // only write, so they leave the store unchanged.
  auto writing = persistence.run([agent_id, stored = std::move(stored)](
                                     const persistence::Database& database) -> persistence::DbResult<TabResult> {
    std::vector<persistence::ChatThreadReplacement> changes;
    changes.reserve(stored.size());
    for (const auto& [id, position] : stored) {
      auto thread = persistence::load_chat_thread(database, id);
      if (!thread) return TabResult(std::unexpected(chat_error(std::move(thread.error()))));
      if (!*thread) continue;  // deleted meanwhile: nothing to place
      if (auto owned = require_agent_thread(**thread, agent_id); !owned) return TabResult(std::move(owned));
      // Only chats that really move are written. If A, B, C at 0, 1, 2 become A, C, B, then A is
      // left out and the other two are replaced. A chat without a position compares unequal and so
      // receives one.
      if ((*thread)->tab_order == position) continue;
      // The copy must be made before the original is moved into the replacement as the expected
      // value. Only the position differs; the update time is left alone, so moving a tab doesn't
      // make the chat look newer in the history.
      ChatThread placed = **thread;
      placed.tab_order = position;
      changes.push_back({.thread_id = id, .expected = std::move(*thread), .next = std::move(placed)});
    }
    auto written = persistence::replace_chat_threads_checked(database, changes);
    if (!written) return TabResult(std::unexpected(chat_error(std::move(written.error()))));
    // False means that a chat no longer matches what was read above; the caller gets a conflict
    // and none of the positions is stored.
    if (!*written) return TabResult(std::unexpected(chat_conflict()));
    return TabResult();
  });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
  co_return std::move(*written);
}

// A live run's chat at its position: in its working copy, or (the run has
// ended since) in the store, where its end put the thread.
boost::asio::awaitable<TabResult> place_live_tab(ChatService& service, ActiveChatRun& run, double position) {
  // The run's state stays locked until this function returns, so the check for a finished run
  // still holds when the position is written.
  auto state = co_await run.state.lock();
  if (state->finished) {
    auto stored_now = co_await persistence::load_chat_thread(service.persistence(), run.thread_id);
    if (!stored_now) co_return std::unexpected(chat_error(std::move(stored_now.error())));
    // A chat that was deleted or already has this position counts as success, with nothing to
    // write.
    if (!*stored_now || (*stored_now)->tab_order == position) co_return TabResult();
    ChatThread placed = **stored_now;
    placed.tab_order = position;
    auto storing = service.persist_cas(run.thread_id, std::move(*stored_now), std::move(placed));
    co_return co_await std::move(storing);
  }
  if (state->thread.tab_order == position) co_return TabResult();
  // The old position is kept so that it can be put back if the new revision can't be computed.
  // Thread and revision change together or not at all.
  const std::optional<double> before = state->thread.tab_order;
  state->thread.tab_order = position;
  auto revision = thread_revision(state->thread);
  if (!revision) {
    state->thread.tab_order = before;
    co_return std::unexpected(std::move(revision.error()));
  }
  state->revision = std::move(*revision);
  // The run's next store takes the place along.
  state->unstored_changes = true;
  co_return TabResult();
}

}  // namespace

// Each chat's index in the list becomes its tab position; chats the list doesn't name keep theirs.
// Positions go to wherever the chat lives now: for stored S, draft D and running L in that order,
// the store gets 0, the session's draft 1 and the run's working copy 2.
ChatService::Async<void> ChatService::reorder_agent_chat_tabs(core::Uuid agent_id, std::vector<core::Uuid> thread_ids) {
  if (auto valid = check_tab_order(agent_id, thread_ids); !valid) co_return std::unexpected(valid.error());
  auto guard = co_await state_->thread_lock->lock();

  // The chats the Agent has: stored ones and those its live runs hold.
  auto loaded = co_await persistence::load_agent_chat_summaries(state_->persistence, agent_id);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  std::unordered_set<core::Uuid> known;
  known.reserve(loaded->summaries.size() + 1);
  // This set is what proves that a named chat belongs to the Agent. Live runs are added below
  // because their thread may not be in the listing.
  for (const persistence::ChatSummaryRecord& row : loaded->summaries) known.insert(row.thread_id);
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (!state->finished && state->thread.profile_id == agent_id) known.insert(state->thread.id);
  }
  auto draft = agent_draft_copy(*this, agent_id, std::nullopt);
  if (!draft) co_return std::unexpected(std::move(draft.error()));

  // Every chat is placed and checked before anything changes.
  std::optional<double> draft_position;
  std::vector<std::pair<std::shared_ptr<ActiveChatRun>, double>> live;
  std::vector<std::pair<core::Uuid, double>> stored;
  for (std::size_t index = 0; index < thread_ids.size(); ++index) {
    const core::Uuid& id = thread_ids[index];
    const auto position = static_cast<double>(index);
    // The draft is tested before the set of known chats, since it was never added to that set and
    // would otherwise be refused as not found.
    if (*draft && (*draft)->id == id) {
      draft_position = position;
      continue;
    }
    if (!known.contains(id)) co_return std::unexpected(chat_not_found());
    if (auto run = co_await active_run_for_thread(id)) {
      auto state = co_await run->state.lock();
      if (!state->finished) {
        if (auto owned = require_agent_thread(state->thread, agent_id); !owned) {
          co_return std::unexpected(std::move(owned.error()));
        }
        // Moving the shared pointer into the list keeps the run alive until its tab is placed,
        // even if it ends in between; place_live_tab then handles the finished case.
        live.emplace_back(std::move(run), position);
        continue;
      }
    }
    stored.emplace_back(id, position);
  }

  auto storing = store_tab_positions(state_->persistence, agent_id, std::move(stored));
  // The stored positions go first: if they are refused, the call returns before the draft or a
  // live run has been touched.
  if (auto written = co_await std::move(storing); !written) co_return std::unexpected(std::move(written.error()));
  if (draft_position) {
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    // The draft seen earlier was a copy, and the call has suspended since. The draft is looked up
    // again and changed only if it is still the same chat, and only its position is set, so its
    // other fields stay as they are now.
    const auto found = (*session)->agent_drafts.find(agent_id);
    if (found != (*session)->agent_drafts.end() && found->second.id == (*draft)->id) {
      found->second.tab_order = draft_position;
    }
  }
  for (auto& [run, position] : live) {
    auto placing = place_live_tab(*this, *run, position);
    if (auto placed = co_await std::move(placing); !placed) co_return std::unexpected(std::move(placed.error()));
  }
  co_return Result<void>{};
}

// Finds a chat by its id alone, with no Agent given, and returns its view only if attachments can
// be staged for it: the engine must be one of two, and a workspace, if there is one, must resolve
// to a native folder.
ChatService::Async<ChatThreadView> ChatService::attachment_thread(core::Uuid thread_id) {
  if (thread_id.is_nil()) co_return std::unexpected(chat_not_found());
  auto guard = co_await state_->thread_lock->lock();
  std::optional<ChatThread> thread;
  {
    // The session lock is confined to this block, so it is released before the store is awaited.
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    thread = (*session)->general_draft_copy(thread_id);
    if (!thread) {
      // Drafts are keyed by Agent, but only the thread id is known here, so the drafts are
      // searched by value.
      for (const auto& [agent, draft] : (*session)->agent_drafts) {
        if (draft.id == thread_id) thread = draft;
      }
    }
  }
  if (!thread) {
    auto stored = co_await load_settled_persisted_thread(thread_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(chat_not_found());
    thread = std::move(*stored);
  }
  if (thread->provider != domain::AgentEngine::ClaudeCode && thread->provider != domain::AgentEngine::Codex) {
    co_return std::unexpected(not_local_attachments());
  }
  // A chat without a workspace skips the folder check and is accepted on its engine alone.
  if (thread->workspace_id) {
    // A chat in an SSH or WSL workspace runs where its files are not.
    if (!state_->workspace_folder_base) co_return std::unexpected(not_local_attachments());
    auto folder =
        co_await resolve_workspace_cwd(state_->persistence, *state_->workspace_folder_base, *thread->workspace_id);
    // A folder that can't be resolved gets the same refusal as one that isn't native, so a failed
    // lookup never lets attachments through.
    if (!folder || !folder->is_native()) co_return std::unexpected(not_local_attachments());
  }
  co_return project_thread(*thread);
}

}  // namespace vz::chat
