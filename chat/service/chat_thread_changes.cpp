// Configuring, renaming, pinning, archiving and deleting general chats.
//
// Every change runs under the thread lock from its first look at the chat
// to its answer. A draft is changed in memory only; a stored chat by the
// store's compare-and-swap against the thread as it was read, so a run or
// a title job that wrote it meanwhile turns the change into a conflict
// instead of being overwritten.

#include <utility>

#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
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

ChatApplicationError already_running() {
  return ChatApplicationError::plain(domain::ChatApplicationErrorKind::AlreadyRunning);
}

// The general chat a change applies to: the unsent draft with that id, or
// the stored chat.
struct GeneralTarget {
  ChatThread thread;
  bool draft = false;
};

boost::asio::awaitable<std::expected<GeneralTarget, ChatApplicationError>> find_general(ChatService& service,
                                                                                        core::Uuid thread_id) {
  auto draft = service.transient_thread(thread_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (*draft) co_return GeneralTarget{std::move(**draft), true};
  auto stored = co_await service.load_persisted_general(thread_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return GeneralTarget{std::move(*stored), false};
}

// Whether a change makes a title job still running give way.
enum class TitleJobOnChange : std::uint8_t { Stays, GivesWay };

// The general chat a change applies to, at the revision the caller saw,
// with the thread lock the change holds until its answer. A chat with a
// live run is never changed.
struct LockedGeneralChat {
  core::AsyncMutex::Guard guard;
  GeneralTarget target;
};

boost::asio::awaitable<std::expected<LockedGeneralChat, ChatApplicationError>> lock_general_chat(
    ChatService& service, core::Uuid thread_id, std::string expected_revision, TitleJobOnChange title) {
  auto guard = co_await service.thread_lock().lock();
  if (co_await service.active_run_for_thread(thread_id)) co_return std::unexpected(already_running());
  if (title == TitleJobOnChange::GivesWay) service.cancel_title(thread_id);
  auto target = co_await find_general(service, thread_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto same = require_revision(target->thread, expected_revision); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  co_return LockedGeneralChat{std::move(guard), std::move(*target)};
}

// A changed draft stays in memory, and answers its view.
std::expected<ChatThreadView, ChatApplicationError> keep_general_draft(const ChatService& service, ChatThread changed) {
  auto view = project_thread(changed);
  if (!view) return view;
  auto session = VZ_TRY(service.session_lock());
  session->store_general_draft(std::move(changed));
  return view;
}

std::expected<void, ChatApplicationError> drop_general_draft(const ChatService& service, const core::Uuid& thread_id) {
  auto session = VZ_TRY(service.session_lock());
  session->remove_general_draft(thread_id);
  return {};
}

std::expected<ChatThreadView, ChatApplicationError> view_with_fresh_revision(const ChatThread& thread) {
  return project_thread_with_revision(thread, VZ_TRY(thread_revision(thread)));
}

// The history a removal answers with. The chat is gone already, so a
// listing that fails is no failure of the removal: the window gets an empty
// history that says why, and its next listing shows the rest.
ChatHistoryView history_after_removal(std::expected<ChatHistoryView, ChatApplicationError> listed,
                                      const core::Uuid& thread_id) {
  if (listed) return std::move(*listed);
  core::log_warn("chat.history_after_removal_failed", {{"thread_id", thread_id.to_string()}});
  ChatHistoryView empty;
  if (listed.error().kind() == domain::ChatApplicationErrorKind::ReadOnly) {
    empty.read_only = true;
    empty.recovery_message = "Chat history was written by a newer Velmora build.";
  } else {
    empty.recovery_message = "Some chat history could not be loaded.";
  }
  return empty;
}

}  // namespace

ChatService::Async<ChatThreadView> ChatService::configure_thread(
    core::Uuid thread_id, std::string expected_revision, ChatProviderView provider, std::optional<std::string> model,
    domain::ChatRunMode mode, bool plan, std::vector<domain::ChatProviderOptionSelection> options) {
  if (auto form = check_revision_text(expected_revision); !form) co_return std::unexpected(std::move(form.error()));
  auto guard = co_await state_->thread_lock->lock();
  if (co_await active_run_for_thread(thread_id)) co_return std::unexpected(already_running());
  const domain::AgentEngine engine = chat_engine_of(provider);
  if (auto offered = co_await validate_configuration(engine, model, options); !offered) {
    co_return std::unexpected(std::move(offered.error()));
  }
  auto target = co_await find_general(*this, thread_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto same = require_revision(target->thread, expected_revision); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  ChatThread changed = target->thread;
  if (auto applied =
          changed.configure_general(engine, mode, plan, model, options, mutation_time(*state_->clock, target->thread));
      !applied) {
    co_return std::unexpected(chat_error(std::move(applied.error())));
  }

  if (target->draft) {
    // The draft keeps its old settings when its setup cannot be remembered.
    if (auto remembered = co_await remember_general_setup(changed); !remembered) {
      co_return std::unexpected(chat_error(std::move(remembered.error())));
    }
    co_return keep_general_draft(*this, std::move(changed));
  }

  if (auto written = co_await persist_cas(thread_id, target->thread, changed); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // The agent program of the old engine serves no later turn.
  if (changed.provider != target->thread.provider) co_await dispose_thread_session(thread_id);
  if (auto remembered = co_await remember_general_setup(changed); !remembered) {
    core::log_warn("chat.thread_setup.remember_failed",
                   {{"thread_id", thread_id.to_string()}, {"error", remembered.error().to_string()}});
  }
  co_return view_with_fresh_revision(changed);
}

ChatService::Async<ChatThreadView> ChatService::rename_thread(core::Uuid thread_id, std::string expected_revision,
                                                              std::string title) {
  if (auto form = check_revision_text(expected_revision); !form) co_return std::unexpected(std::move(form.error()));
  if (scan_sensitive_markers(title, 0)) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat title contains sensitive data."));
  }
  // A title job still running gives way to the builder's change.
  auto locked = co_await lock_general_chat(*this, thread_id, expected_revision, TitleJobOnChange::GivesWay);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const GeneralTarget& target = locked->target;
  ChatThread changed = target.thread;
  if (auto renamed = changed.rename_title(title, mutation_time(*state_->clock, target.thread)); !renamed) {
    co_return std::unexpected(chat_error(std::move(renamed.error())));
  }
  if (target.draft) co_return keep_general_draft(*this, std::move(changed));
  if (auto written = co_await persist_cas(thread_id, target.thread, changed); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  co_return view_with_fresh_revision(changed);
}

ChatService::Async<ChatThreadView> ChatService::set_pinned(core::Uuid thread_id, std::string expected_revision,
                                                           bool pinned) {
  if (auto form = check_revision_text(expected_revision); !form) co_return std::unexpected(std::move(form.error()));
  auto locked = co_await lock_general_chat(*this, thread_id, expected_revision, TitleJobOnChange::Stays);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const GeneralTarget& target = locked->target;
  if (target.thread.profile_id || target.thread.routine_id) {
    co_return std::unexpected(ChatApplicationError::invalid_request("Only a general chat can be pinned."));
  }
  ChatThread changed = target.thread;
  auto flipped = changed.set_pinned(pinned);
  if (!flipped) co_return std::unexpected(chat_error(std::move(flipped.error())));

  if (target.draft) co_return keep_general_draft(*this, std::move(changed));
  if (*flipped) {
    if (auto valid = changed.validate_scoped(); !valid) co_return std::unexpected(chat_error(std::move(valid.error())));
    if (auto written = co_await persist_cas(thread_id, target.thread, changed); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  co_return view_with_fresh_revision(changed);
}

ChatService::Async<ChatHistoryView> ChatService::archive_thread(core::Uuid thread_id, std::string expected_revision) {
  if (auto form = check_revision_text(expected_revision); !form) co_return std::unexpected(std::move(form.error()));
  // A title job still running gives way to the builder's change.
  auto locked = co_await lock_general_chat(*this, thread_id, expected_revision, TitleJobOnChange::GivesWay);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const GeneralTarget& target = locked->target;

  if (target.draft) {
    // An unsent draft has nothing to keep: it is dropped, not shelved.
    if (auto dropped = drop_general_draft(*this, thread_id); !dropped) co_return std::unexpected(dropped.error());
  } else {
    auto archived = co_await persistence::archive_chat(state_->persistence, target.thread, std::move(expected_revision),
                                                       now_unix_ms(*state_->clock));
    if (!archived) co_return std::unexpected(chat_error(std::move(archived.error())));
    if (!*archived) co_return std::unexpected(chat_conflict());
    co_await dispose_thread_session(thread_id);
  }
  co_return history_after_removal(co_await list_history_unlocked(), thread_id);
}

ChatService::Async<ChatHistoryView> ChatService::delete_thread(core::Uuid thread_id, std::string expected_revision) {
  if (auto form = check_revision_text(expected_revision); !form) co_return std::unexpected(std::move(form.error()));
  // A title job still running gives way to the builder's change.
  auto locked = co_await lock_general_chat(*this, thread_id, expected_revision, TitleJobOnChange::GivesWay);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  const GeneralTarget& target = locked->target;

  if (target.draft) {
    if (auto dropped = drop_general_draft(*this, thread_id); !dropped) co_return std::unexpected(dropped.error());
  } else {
    if (auto removed = co_await persist_cas(thread_id, target.thread, std::nullopt); !removed) {
      co_return std::unexpected(std::move(removed.error()));
    }
    co_await dispose_thread_session(thread_id);
  }
  // What the chat staged goes now that no stored chat names it; a sweep
  // that fails keeps its snapshots for the next one and never fails the
  // delete.
  co_await sweep_thread_attachments(thread_id);
  co_return history_after_removal(co_await list_history_unlocked(), thread_id);
}

}  // namespace vz::chat
