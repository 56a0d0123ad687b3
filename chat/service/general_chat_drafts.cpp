// General chat drafts and the setup that new general chats start with, and
// the loads of stored threads with an orphaned run settled first.
//
// A general chat begins as a draft in memory and is stored when its first
// turn begins. Creation holds the thread lock throughout, so two creations
// never interleave and the draft limit cannot be overrun; the session lock
// is taken for each look at the drafts alone, never across a store call.

#include <algorithm>

#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "chat/service/views/chat_provider_models.hpp"
#include "chat/service/views/chat_provider_models_codec.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/cursor_model.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_registry.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatThread;

// The engines whose model choice validate_configuration checks against a loaded model list. Adding
// an engine here makes its remembered model subject to that check; engines left out pass
// unchecked.
bool is_protocol_engine(AgentEngine engine) {
  return engine == AgentEngine::Cursor || engine == AgentEngine::Grok || engine == AgentEngine::OpenCode;
}

// Puts both kinds of option value into one text form, so that a selection can be compared with the
// string values an agent lists. A boolean true becomes "true" and so matches a choice whose value
// is the string "true".
std::string option_text(const domain::ChatProviderOptionValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::get<bool>(value) ? "true" : "false";
}

// A configuration option as the agent reported it ({"id", ..., "options":
// [{"value", "name"}...]}), as far as the values it offers; each choice is
// read on its own, so one of another shape offers nothing and hides none.
struct ConfigOption {
  std::string id;
  std::vector<core::Json> choices;
};

// Only the value is read from a choice, because matching a selection needs nothing else.
struct ConfigChoice {
  std::string value;
};

// Unknown members are ignored, so whatever else an agent reports beside the id and the options
// does not make the read fail.
constexpr auto kConfigOption = core::codec::record<ConfigOption>(
    "ConfigOption", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("id", &ConfigOption::id),
    core::codec::field("options", &ConfigOption::choices, core::codec::array_of(kModelOptionValue)));

constexpr auto kConfigChoice = core::codec::record<ConfigChoice>(
    "ConfigChoice", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("value", &ConfigChoice::value));

// Whether one of the model's options has the selection's id and offers its
// value; an option or a choice of another shape offers nothing.
bool offers_option(const ChatProviderModel& model, const domain::ChatProviderOptionSelection& selection) {
  const std::string value = option_text(selection.value);
  return std::any_of(model.config_options.begin(), model.config_options.end(), [&](const core::Json& given) {
    auto option = kConfigOption.read(given);
    // An unreadable option counts the same as one with a different id: the search moves on to the
    // model's next option instead of failing the whole check.
    if (!option || option->id != selection.id) return false;
    return std::any_of(option->choices.begin(), option->choices.end(), [&](const core::Json& choice) {
      auto offered = kConfigChoice.read(choice);
      return offered && offered->value == value;
    });
  });
}

bool has_agent(const persistence::SshWorkspace& workspace, std::string_view name) {
  return std::find(workspace.agents.begin(), workspace.agents.end(), name) != workspace.agents.end();
}

// An SSH workspace runs only the engines it lists: the requested one when
// listed, else Codex when listed, else Claude Code.
AgentEngine engine_on_ssh(AgentEngine requested, const persistence::SshWorkspace& workspace) {
  // The engine and the listed name must both match, so a request for Cursor, Grok or OpenCode
  // falls through both tests. With Cursor requested and only "claude" listed, the last line finds
  // no "codex" and gives ClaudeCode.
  if (requested == AgentEngine::ClaudeCode && has_agent(workspace, "claude")) return requested;
  if (requested == AgentEngine::Codex && has_agent(workspace, "codex")) return requested;
  return has_agent(workspace, "codex") ? AgentEngine::Codex : AgentEngine::ClaudeCode;
}

// A stored thread that still shows a turn whose run is gone: idle, nothing
// streaming, an implementing active plan interrupted.
ChatThread settled_copy(ChatThread thread) {
  // Only the active plan can change, and only while it is Implementing; a plan in another status
  // keeps it. The active plan id itself stays set, so the thread still points at the interrupted
  // plan.
  if (thread.active_plan_id) {
    for (domain::ChatPlan& plan : thread.plans) {
      if (plan.id == *thread.active_plan_id && plan.status == domain::ChatPlanStatus::Implementing) {
        plan.status = domain::ChatPlanStatus::Interrupted;
        break;
      }
    }
  }
  thread.status = domain::ChatThreadStatus::Idle;
  // Each item is cleared, not just the last one, since nothing is left running that could finish
  // any of them.
  for (domain::ChatItem& item : thread.items) item.streaming = false;
  return thread;
}

ChatApplicationError too_many_drafts() {
  return ChatApplicationError::invalid_request("Close an unused chat before creating another draft.");
}

}  // namespace

// Decides which engine a new chat really gets. The result can differ from the request, so callers
// must use the returned engine from here on, including when they save it as the last provider.
ChatService::Async<AgentEngine> ChatService::engine_for_workspace(AgentEngine requested,
                                                                  std::optional<core::Uuid> workspace_id) {
  if (!workspace_id) co_return requested;
  // Existence is asked first, so that an unknown workspace is refused as an invalid request. After
  // that, an empty SSH lookup can be read as a workspace that is not SSH, where the requested
  // engine stands.
  auto exists = co_await persistence::workspace_exists(state_->persistence, *workspace_id);
  if (!exists) co_return std::unexpected(chat_error(std::move(exists.error())));
  if (!*exists) co_return std::unexpected(ChatApplicationError::invalid_request("The workspace does not exist."));
  auto ssh = co_await persistence::resolve_ssh_workspace(state_->persistence, *workspace_id);
  if (!ssh) co_return std::unexpected(chat_error(std::move(ssh.error())));
  if (!*ssh) co_return requested;
  co_return engine_on_ssh(requested, **ssh);
}

ChatService::Async<ChatThreadView> ChatService::create_general_chat_with_policy(ChatProviderView provider,
                                                                                std::optional<core::Uuid> workspace_id,
                                                                                DraftPolicy policy) {
  // A nil identifier is refused before the lock is taken; no identifier at all is valid and means
  // a chat without a workspace.
  if (workspace_id && workspace_id->is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The workspace identifier is invalid."));
  }
  // The guard lives in this coroutine's frame, so it is held across each await below, including
  // the one into reuse_general_draft. That method takes no thread lock of its own and relies on
  // being called with this one held.
  auto guard = co_await state_->thread_lock->lock();
  auto engine = co_await engine_for_workspace(chat_engine_of(provider), workspace_id);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  if (policy == DraftPolicy::Reuse) co_return co_await reuse_general_draft(*engine, workspace_id);

  {
    // The inner scope releases the session lock before the awaits that follow. What was read here
    // stays true for creations, because the thread lock keeps another one from adding a draft in
    // between.
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    if ((*session)->general_drafts.size() > kMaxFreshGeneralDrafts) co_return std::unexpected(too_many_drafts());
  }
  // Until the insert at the end the draft exists only in this frame, so a failure on the way
  // leaves no draft behind in the session.
  auto draft = co_await fresh_general_draft(*engine, workspace_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // Saves the engine after any SSH substitution, not the one asked for. If a later step fails,
  // this saved choice remains.
  auto saved = co_await persistence::save_last_chat_provider(state_->persistence, *engine);
  if (!saved) co_return std::unexpected(chat_error(std::move(saved.error())));
  // The view has to be projected before the insert, which moves the draft away.
  auto view = project_thread(*draft);
  if (!view) co_return view;
  auto session = session_lock();
  if (!session) co_return std::unexpected(std::move(session.error()));
  (*session)->general_drafts.insert_or_assign(draft->id, std::move(*draft));
  co_return view;
}

// A new general thread with the engine's remembered setup applied.
ChatService::Async<ChatThread> ChatService::fresh_general_draft(AgentEngine engine,
                                                                std::optional<core::Uuid> workspace_id) {
  ChatThread thread = ChatThread::new_general(engine, workspace_id, now_unix_ms(*state_->clock));
  // The thread is passed by copy, so the plain new one is still whole when nothing is remembered
  // or the remembered setup cannot be applied. Plan mode is passed as false: a fresh draft does
  // not start out planning.
  auto remembered = co_await remembered_general_setup(thread, engine, false);
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  if (*remembered) thread = std::move(**remembered);
  co_return thread;
}

// Keeps one reusable draft in its own slot, apart from the drafts in the map. The held draft is
// copied out, reconfigured for the requested engine without the session lock, and stored back at
// the end. Must run under the thread lock, or two reuses could overwrite each other's result.
ChatService::Async<ChatThreadView> ChatService::reuse_general_draft(AgentEngine engine,
                                                                    std::optional<core::Uuid> workspace_id) {
  std::optional<ChatThread> held;
  {
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    std::optional<ChatThread>& slot = (*session)->general_draft;
    // Two absent workspaces compare equal, so a draft without a workspace is reused for a request
    // without one. A draft bound to a profile or a routine is not reused.
    if (slot && !slot->profile_id && !slot->routine_id && slot->workspace_id == workspace_id) {
      // A copy, not a move: the slot keeps the old draft until the new one is stored, so an error
      // below leaves it as it was.
      held = *slot;
    } else {
      // Another workspace's draft is dropped (its protocol session would go
      // with it; this build keeps none).
      slot.reset();
    }
  }
  ChatThread draft =
      held ? std::move(*held) : ChatThread::new_general(engine, workspace_id, now_unix_ms(*state_->clock));
  if (auto valid = draft.validate_scoped(); !valid) co_return std::unexpected(chat_error(std::move(valid.error())));
  if (!is_general_chat(draft)) co_return std::unexpected(chat_not_found());
  // Moving the thread out of the optional leaves the optional engaged, so held still tells a
  // reused draft from a new one. A reused draft must have no items and no active turn; otherwise
  // it is reported as invalid data.
  if (held && (!draft.items.empty() || draft.has_active_turn())) {
    co_return std::unexpected(ChatApplicationError::app(domain::AppError::persisted_data_invalid()));
  }

  // Settings carry over only within one engine, as models and options belong to it. When a
  // planning Codex draft is asked for as Claude Code, plan_mode becomes false, and with no
  // remembered setup it gets AcceptEdits, no model and no options.
  const bool same_engine = draft.provider == engine;
  const bool plan_mode = same_engine && draft.plan;
  // A remembered setup wins over the draft's own mode, model and options even when the engine is
  // unchanged; of the draft's settings only plan mode is handed on. The draft is passed by copy
  // and is still intact for the fallback below.
  auto remembered = co_await remembered_general_setup(draft, engine, plan_mode);
  if (!remembered) co_return std::unexpected(std::move(remembered.error()));
  if (*remembered) {
    draft = std::move(**remembered);
  } else {
    // The change is made on a copy while the original draft still supplies the arguments, among
    // them the time the new mutation time is derived from.
    ChatThread configured = draft;
    const auto mode = same_engine ? draft.mode : domain::ChatRunMode::AcceptEdits;
    const auto model = same_engine ? draft.model : std::nullopt;
    const auto options = same_engine ? draft.provider_options : std::vector<domain::ChatProviderOptionSelection>{};
    auto applied =
        configured.configure_general(engine, mode, plan_mode, model, options, mutation_time(*state_->clock, draft));
    if (!applied) co_return std::unexpected(chat_error(std::move(applied.error())));
    draft = std::move(configured);
  }
  auto saved = co_await persistence::save_last_chat_provider(state_->persistence, engine);
  if (!saved) co_return std::unexpected(chat_error(std::move(saved.error())));
  {
    // The session is locked again only now that the store calls are done; the draft replaces the
    // slot's content in one step.
    auto session = session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    (*session)->store_general_draft(draft);
  }
  auto revision = thread_revision(draft);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  co_return project_thread_with_revision(draft, std::move(*revision));
}

// Writes two records: the last provider, then that engine's model, options and mode. Plan mode is
// not part of the setup. If the first save fails the second is not tried; if the second fails, the
// first stays written.
boost::asio::awaitable<std::expected<void, domain::AppError>> ChatService::remember_general_setup(ChatThread thread) {
  auto saved = co_await persistence::save_last_chat_provider(state_->persistence, thread.provider);
  if (!saved) co_return saved;
  // The model and the options are moved out of the by-value thread; the provider and mode read
  // from it afterwards are untouched by that.
  persistence::StoredChatThreadSetup setup{
      .model = std::move(thread.model), .provider_options = std::move(thread.provider_options), .mode = thread.mode};
  co_return co_await persistence::save_chat_thread_setup(state_->persistence, thread.provider, std::move(setup));
}

// Applies the engine's stored setup to its own copy of the thread. An empty result is not an
// error: it means that nothing is stored or that the setup did not fit, and the caller goes on
// with its own thread. Only a failed load of the setup is returned as an error.
ChatService::Async<std::optional<ChatThread>> ChatService::remembered_general_setup(ChatThread thread,
                                                                                    AgentEngine engine,
                                                                                    bool plan_mode) {
  auto setup = co_await persistence::load_chat_thread_setup(state_->persistence, engine);
  if (!setup) co_return std::unexpected(chat_error(std::move(setup.error())));
  if (!*setup) co_return std::optional<ChatThread>();
  std::optional<std::string> model = (*setup)->model;
  std::vector<domain::ChatProviderOptionSelection> options = (*setup)->provider_options;
  // A model or option that is no longer offered must not block a new chat. Any validation failure
  // drops the model and options together, while the remembered mode is still applied.
  if (auto offered = co_await validate_configuration(engine, model, options); !offered) {
    model.reset();
    options.clear();
  }
  // Keeps the update time from running backwards when the clock is behind the thread: with the
  // clock at 900 and the thread last updated at 1000, the result is 1000.
  const std::int64_t at = std::max(now_unix_ms(*state_->clock), thread.updated_at_unix_ms);
  if (!thread.configure_general(engine, (*setup)->mode, plan_mode, model, options, at)) {
    co_return std::optional<ChatThread>();
  }
  co_return std::optional<ChatThread>(std::move(thread));
}

// Checks a choice in steps, cheapest first: the engine, whether there is anything to check, the
// form of Cursor options, then the loaded model list. Options are checked for Cursor alone; for
// Grok and OpenCode only the model counts.
ChatService::Async<void> ChatService::validate_configuration(AgentEngine engine, std::optional<std::string> model,
                                                             std::vector<domain::ChatProviderOptionSelection> options) {
  if (!is_protocol_engine(engine)) co_return Result<void>{};
  const auto unavailable_option = [] {
    return ChatApplicationError::invalid_request("That Cursor model option is unavailable.");
  };
  // Without a model there is nothing to look up, except for Cursor options. Those go on and are
  // refused at the end, because no entry is found that could offer them.
  if (!model && (engine != AgentEngine::Cursor || options.empty())) co_return Result<void>{};
  if (engine == AgentEngine::Cursor && !options.empty() && !domain::valid_cursor_selections(options)) {
    co_return std::unexpected(unavailable_option());
  }
  const std::vector<ChatProviderModel> models = co_await load_protocol_models_view(state_->persistence, engine);
  // The lambda tests model before reading it, so an absent model matches no entry instead of
  // dereferencing an empty optional.
  const auto entry = std::find_if(models.begin(), models.end(),
                                  [&](const ChatProviderModel& offered) { return model && offered.id == *model; });
  if (model && entry == models.end()) {
    co_return std::unexpected(
        ChatApplicationError::invalid_request("The selected model is unavailable for this provider."));
  }
  if (engine != AgentEngine::Cursor || options.empty()) co_return Result<void>{};
  // The test for an entry must come first, since the lambda dereferences it. One option that is
  // not offered is enough to refuse the whole selection.
  const bool offered = entry != models.end() && std::all_of(options.begin(), options.end(), [&](const auto& option) {
                         return offers_option(*entry, option);
                       });
  if (!offered) co_return std::unexpected(unavailable_option());
  co_return Result<void>{};
}

// Turns an absent thread into a not-found error and refuses one that is not a general chat. The
// load may write to the store, as it settles an orphaned turn on the way.
ChatService::Async<ChatThread> ChatService::load_persisted_general(core::Uuid thread_id) {
  if (thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat thread identifier is invalid."));
  }
  auto stored = co_await load_settled_persisted_thread(thread_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(chat_not_found());
  if (auto general = require_general_thread(**stored); !general) co_return std::unexpected(std::move(general.error()));
  co_return std::move(**stored);
}

ChatService::Async<MarkedStoredChat> ChatService::load_marked_general(core::Uuid thread_id) {
  if (thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat thread identifier is invalid."));
  }
  auto loading = load_marked_settled(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(chat_not_found());
  // A stored thread was validated whole by its load: only whose chat it is
  // is left to ask.
  if (!is_general_chat((*loaded)->thread)) co_return std::unexpected(chat_not_found());
  co_return std::move(**loaded);
}

// Loads a thread together with its store mark, if the thread can be returned just as it was read.
// The settling path gives no mark, so callers must handle an empty one.
ChatService::Async<std::optional<MarkedStoredChat>> ChatService::load_marked_settled(core::Uuid thread_id) {
  auto loading = persistence::load_chat_thread_with_mark(state_->persistence, thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  if (!*loaded) co_return std::optional<MarkedStoredChat>();
  persistence::LoadedChatThread& stored = **loaded;
  // The same condition under which load_settled_persisted_thread looks for a run. Idle threads and
  // routine chats skip it and keep their mark after a single read.
  if (stored.thread.has_active_turn() && !stored.thread.is_routine_chat()) {
    // A turn the chat still shows may need settling first: read as before,
    // and without a mark, since the read may have written it.
    auto settling = load_settled_persisted_thread(thread_id);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // The second read can find the thread gone although the first one had it, so absence is
    // checked again.
    if (!*settled) co_return std::optional<MarkedStoredChat>();
    co_return MarkedStoredChat{.thread = std::move(**settled), .mark = std::nullopt};
  }
  co_return MarkedStoredChat{.thread = std::move(stored.thread), .mark = stored.mark};
}

ChatService::Async<std::optional<ChatThread>> ChatService::load_settled_persisted_thread(core::Uuid thread_id) {
  auto loaded = co_await persistence::load_chat_thread(state_->persistence, thread_id);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  if (!*loaded) co_return std::optional<ChatThread>();
  ChatThread& thread = **loaded;
  // A routine chat's interrupted turn is settled by the routines, not here.
  if (!thread.has_active_turn() || thread.is_routine_chat()) co_return std::move(*loaded);
  // An active run still owns the turn, so the thread is returned as stored; settling it here would
  // mark a live turn as idle.
  if (co_await active_run_for_thread(thread_id)) co_return std::move(*loaded);

  // Settles a copy, because the thread as loaded is needed unchanged as the expected value of the
  // conditional replace. That replace is what keeps a write made since the load from being
  // overwritten.
  ChatThread settled = settled_copy(thread);
  auto replaced =
      co_await persistence::replace_chat_thread_if_unchanged(state_->persistence, thread_id, thread, settled);
  if (!replaced) co_return std::unexpected(chat_error(std::move(replaced.error())));
  if (*replaced) {
    core::log_info("chat.orphaned_run_settled", {{"thread_id", thread_id.to_string()}});
    co_return std::optional<ChatThread>(std::move(settled));
  }
  // Someone wrote it meanwhile: what the store holds now, as it is.
  auto again = co_await persistence::load_chat_thread(state_->persistence, thread_id);
  if (!again) co_return std::unexpected(chat_error(std::move(again.error())));
  // This may be empty if the thread was removed meanwhile, and it may still show an active turn:
  // settling is tried once, not in a loop.
  co_return std::move(*again);
}

}  // namespace vz::chat
