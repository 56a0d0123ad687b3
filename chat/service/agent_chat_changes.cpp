// Renaming, moving to another engine and model, switching plan mode,
// archiving and deleting one chat of a standing Agent.
//
// Each change checks the Agent and thread ids and the revision's form
// before any lock, then holds the thread lock from its first look at the
// chat to its answer. A chat with a live run is never changed. The chat is
// the Agent's draft (changed in memory only) or the stored chat (changed by
// the store's compare-and-swap against the thread as it was read).

#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "chat/service/provider_configuration.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatThread;

// One of the Agent's chats as a change finds it.
struct AgentChatTarget {
  ChatThread thread;
  bool draft = false;
};

// The ids and the revision's form, checked before any lock.
std::expected<void, ChatApplicationError> agent_change_refusal(const core::Uuid& agent_id, const core::Uuid& thread_id,
                                                               std::string_view expected_revision) {
  if (agent_id.is_nil() || thread_id.is_nil()) {
    return std::unexpected(ChatApplicationError::invalid_request("The Agent chat identifier is invalid."));
  }
  return check_revision_text(expected_revision);
}

ChatApplicationError agent_chat_running() {
  return ChatApplicationError::plain(domain::ChatApplicationErrorKind::AlreadyRunning);
}

// The chat a change applies to, checked as the Agent's and at the revision
// the caller saw. The caller holds the thread lock.
boost::asio::awaitable<std::expected<AgentChatTarget, ChatApplicationError>> locate_agent_chat(
    ChatService& service, core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision) {
  if (co_await service.active_run_for_thread(thread_id)) co_return std::unexpected(agent_chat_running());
  AgentChatTarget target;
  {
    auto session = service.session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto found = (*session)->agent_drafts.find(agent_id);
    if (found != (*session)->agent_drafts.end() && found->second.id == thread_id) {
      target.thread = found->second;
      target.draft = true;
    }
  }
  if (!target.draft) {
    auto stored = co_await persistence::load_chat_thread(service.persistence(), thread_id);
    if (!stored) co_return std::unexpected(chat_error(std::move(stored.error())));
    if (!*stored) co_return std::unexpected(chat_not_found());
    target.thread = std::move(**stored);
  }
  if (auto owned = require_agent_thread(target.thread, agent_id); !owned) {
    co_return std::unexpected(std::move(owned.error()));
  }
  if (auto same = require_revision(target.thread, expected_revision); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  co_return target;
}

// The Agent's chat a change applies to, with the thread lock the change
// holds until its answer.
struct LockedAgentChat {
  core::AsyncMutex::Guard guard;
  AgentChatTarget target;
};

boost::asio::awaitable<std::expected<LockedAgentChat, ChatApplicationError>> lock_agent_chat(
    ChatService& service, core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision) {
  if (auto refused = agent_change_refusal(agent_id, thread_id, expected_revision); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  auto guard = co_await service.thread_lock().lock();
  auto target = co_await locate_agent_chat(service, agent_id, thread_id, std::move(expected_revision));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return LockedAgentChat{std::move(guard), std::move(*target)};
}

// The changed chat replaces the Agent's draft while the draft is still this
// chat, else the stored chat by compare-and-swap; the view carries its new
// revision.
boost::asio::awaitable<std::expected<ChatThreadView, ChatApplicationError>> store_agent_change(
    ChatService& service, core::Uuid agent_id, const AgentChatTarget& target, ChatThread changed) {
  auto revision = thread_revision(changed);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  auto view = project_thread_with_revision(changed, std::move(*revision));
  if (!view) co_return view;
  {
    auto session = service.session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto found = (*session)->agent_drafts.find(agent_id);
    if (found != (*session)->agent_drafts.end() && found->second.id == changed.id) {
      found->second = std::move(changed);
      co_return view;
    }
  }
  auto written = co_await service.persist_cas(target.thread.id, target.thread, std::move(changed));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return view;
}

// The history a removal answers with. The chat is gone already, so a
// listing that fails (the Agent deleted meanwhile, say) is no failure of
// the removal: the window gets an empty history that says why.
ChatHistoryView agent_history_after_removal(std::expected<ChatHistoryView, ChatApplicationError> listed,
                                            const ChatThread& removed) {
  if (listed) return std::move(*listed);
  core::log_warn("chat.agent_history_after_removal_failed", {{"thread_id", removed.id.to_string()}});
  ChatHistoryView empty;
  empty.last_provider = chat_provider_view_of(removed.provider).value_or(ChatProviderView::Claude);
  if (listed.error().kind() == domain::ChatApplicationErrorKind::ReadOnly) {
    empty.read_only = true;
    empty.recovery_message = "Agent chat history was written by a newer Velmora build.";
  } else {
    empty.recovery_message = "Some chat history could not be loaded.";
  }
  return empty;
}

std::expected<void, ChatApplicationError> drop_agent_draft(const ChatService& service, const core::Uuid& agent_id) {
  auto session = VZ_TRY(service.session_lock());
  session->agent_drafts.erase(agent_id);
  return {};
}

std::expected<void, ChatApplicationError> check_changed_settings(const ChatThread& changed) {
  if (auto runtime = validate_provider_runtime_configuration(changed); !runtime) return runtime;
  if (auto valid = changed.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  return {};
}

}  // namespace

ChatService::Async<ChatThreadView> ChatService::rename_agent_thread(core::Uuid agent_id, core::Uuid thread_id,
                                                                    std::string expected_revision, std::string title) {
  if (auto refused = agent_change_refusal(agent_id, thread_id, expected_revision); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (scan_sensitive_markers(title, 0)) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat title contains sensitive data."));
  }
  auto locked = co_await lock_agent_chat(*this, agent_id, thread_id, expected_revision);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const AgentChatTarget& target = locked->target;
  ChatThread changed = target.thread;
  if (auto renamed = changed.rename_title(title, mutation_time(*state_->clock, target.thread)); !renamed) {
    co_return std::unexpected(chat_error(std::move(renamed.error())));
  }
  co_return co_await store_agent_change(*this, agent_id, target, std::move(changed));
}

ChatService::Async<ChatThreadView> ChatService::configure_agent_model(core::Uuid agent_id, core::Uuid thread_id,
                                                                      std::string expected_revision,
                                                                      ChatProviderView provider,
                                                                      std::optional<std::string> model) {
  auto locked = co_await lock_agent_chat(*this, agent_id, thread_id, expected_revision);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const AgentChatTarget& target = locked->target;
  // A turn recorded as running or waiting is refused even with no run live.
  if (target.thread.has_active_turn()) co_return std::unexpected(agent_chat_running());
  ChatThread changed = target.thread;
  if (auto configured =
          changed.configure_agent_model(chat_engine_of(provider), model, mutation_time(*state_->clock, target.thread));
      !configured) {
    co_return std::unexpected(chat_error(std::move(configured.error())));
  }
  if (auto checked = check_changed_settings(changed); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await store_agent_change(*this, agent_id, target, std::move(changed));
}

ChatService::Async<ChatThreadView> ChatService::configure_agent_plan(core::Uuid agent_id, core::Uuid thread_id,
                                                                     std::string expected_revision, bool plan) {
  auto locked = co_await lock_agent_chat(*this, agent_id, thread_id, expected_revision);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const AgentChatTarget& target = locked->target;
  if (target.thread.has_active_turn()) co_return std::unexpected(agent_chat_running());
  // Written even when plan mode already has the value: the override records
  // that the user chose it in the chat.
  ChatThread changed = target.thread;
  changed.plan = plan;
  changed.builder_plan_override = plan;
  changed.updated_at_unix_ms = mutation_time(*state_->clock, target.thread);
  if (auto checked = check_changed_settings(changed); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await store_agent_change(*this, agent_id, target, std::move(changed));
}

ChatService::Async<ChatHistoryView> ChatService::archive_agent_thread(core::Uuid agent_id, core::Uuid thread_id,
                                                                      std::string expected_revision) {
  auto locked = co_await lock_agent_chat(*this, agent_id, thread_id, expected_revision);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const AgentChatTarget& target = locked->target;
  if (target.draft) {
    // An unsent draft has nothing to keep: it is dropped, not shelved.
    if (auto dropped = drop_agent_draft(*this, agent_id); !dropped) co_return std::unexpected(dropped.error());
  } else {
    auto archived = co_await persistence::archive_chat(state_->persistence, target.thread, expected_revision,
                                                       now_unix_ms(*state_->clock));
    if (!archived) co_return std::unexpected(chat_error(std::move(archived.error())));
    if (!*archived) co_return std::unexpected(chat_conflict());
  }
  cancel_title(thread_id);
  co_await dispose_thread_session(thread_id);
  co_return agent_history_after_removal(co_await list_agent_history_unlocked(agent_id), target.thread);
}

ChatService::Async<ChatHistoryView> ChatService::delete_agent_thread(core::Uuid agent_id, core::Uuid thread_id,
                                                                     std::string expected_revision) {
  auto locked = co_await lock_agent_chat(*this, agent_id, thread_id, expected_revision);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const AgentChatTarget& target = locked->target;
  if (target.draft) {
    if (auto dropped = drop_agent_draft(*this, agent_id); !dropped) co_return std::unexpected(dropped.error());
  } else {
    if (auto removed = co_await persist_cas(thread_id, target.thread, std::nullopt); !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
  }
  // What the chat staged goes now that no stored chat names it; a failing
  // sweep keeps its snapshots for the next one.
  co_await sweep_thread_attachments(thread_id);
  co_return agent_history_after_removal(co_await list_agent_history_unlocked(agent_id), target.thread);
}

}  // namespace vz::chat
