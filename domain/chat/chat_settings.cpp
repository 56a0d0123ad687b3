/*
 * Builds the chats of Agents and routines and changes the engine settings of existing chats. A new
 * chat starts from a shared skeleton, takes the profile's defaults and passes whole-thread
 * validation before it is returned. Most changes to an existing chat check their input, then edit
 * a copy, fitting the model to the engine before the options, which depend on the model.
 * apply_profile_defaults differs: it edits the thread in place without validating, so its callers
 * here run it on a new thread or a copy and validate afterwards.
 */
#include "domain/chat/chat_settings.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

AppError mutation_time_invalid() { return AppError::invalid_request("The chat mutation timestamp is invalid."); }
AppError model_unavailable() {
  return AppError::invalid_request("The selected model is unavailable for this provider.");
}

// Equal times pass, so two changes within one millisecond are both accepted. With updated_at 1500,
// a change at 1500 is taken and one at 1499 is refused.
bool mutation_time_ok(const ChatThread& thread, std::int64_t now_unix_ms) {
  return now_unix_ms >= thread.created_at_unix_ms && now_unix_ms >= thread.updated_at_unix_ms;
}

// A routine's chat also carries a profile_id, so the missing routine_id is what tells an Agent's
// own chat from a routine run.
bool owned_by_agent(const ChatThread& thread) {
  return thread.profile_id && !thread.profile_id->is_nil() && !thread.routine_id;
}

// The old engine's conversation cannot be resumed, and the new engine's
// running totals start from nothing.
void reset_for_new_provider(ChatThread& thread) {
  thread.resume_cursor.reset();
  thread.engine_usage_total = ChatUsage{};
}

// Checks the list as the caller gave it, before normalization, which would silently drop entries
// the engine does not use. A boolean value has no text to check, so for it just the id matters.
bool selections_ok(const std::vector<ChatProviderOptionSelection>& selections) {
  if (selections.size() > kChatMaxProviderOptions) return false;
  return std::all_of(selections.begin(), selections.end(), [](const ChatProviderOptionSelection& selection) {
    const auto* text = std::get_if<std::string>(&selection.value);
    return valid_text(selection.id, kChatProviderOptionIdMaxChars) &&
           (text == nullptr || valid_text(*text, kChatProviderOptionValueMaxChars));
  });
}

// An Agent chat's skeleton before the profile's defaults: "New chat", owned
// by the profile, over the given places, on the profile's engine.
ChatThread agent_chat_base(const AgentChatProfile& profile, std::vector<std::string> places, std::int64_t now_unix_ms) {
  // The engine goes in unchecked; both constructors test is_chat_engine before they get here. The
  // model is left empty for apply_profile_defaults to fill.
  ChatThread thread = ChatThread::new_general(profile.engine, std::nullopt, now_unix_ms);
  thread.title = std::string(kAgentChatPlaceholderTitle);
  thread.profile_id = profile.id;
  thread.places = std::move(places);
  return thread;
}

// Last step of both constructors: the thread comes back only if it is valid as a whole, otherwise
// the caller gets the validation error.
template <typename T>
std::expected<T, AppError> validated(T thread) {
  VZ_TRY(thread.validate_scoped());
  return thread;
}

}  // namespace

std::expected<ChatThread, AppError> ChatThread::new_agent(const AgentChatProfile& profile,
                                                          std::vector<std::string> resolved_places,
                                                          std::int64_t now_unix_ms) {
  if (now_unix_ms < 0 || profile.id.is_nil()) {
    return std::unexpected(AppError::invalid_request("The named Agent chat owner is invalid."));
  }
  if (!is_chat_engine(profile.engine)) {
    return std::unexpected(AppError::invalid_request("The Agent's engine does not support chat."));
  }
  // Must run before the places are moved into the thread, since it reads the same vector.
  VZ_TRY(validate_resolved_profile_places(profile.places, resolved_places));
  ChatThread thread = agent_chat_base(profile, std::move(resolved_places), now_unix_ms);
  thread.apply_profile_defaults(profile);
  return validated(std::move(thread));
}

std::expected<ChatThread, AppError> ChatThread::new_routine(core::Uuid chat_id, core::Uuid routine_id,
                                                            std::string_view title, const AgentChatProfile& profile,
                                                            std::vector<std::string> places, std::int64_t now_unix_ms) {
  if (chat_id.is_nil() || routine_id.is_nil()) {
    return std::unexpected(AppError::invalid_request("The routine Chat identity is invalid."));
  }
  // An engine that cannot chat is reported here as an invalid owner, while new_agent has a
  // separate message for it.
  if (now_unix_ms < 0 || profile.id.is_nil() || !is_chat_engine(profile.engine)) {
    return std::unexpected(AppError::invalid_request("The routine Chat owner is invalid."));
  }
  // A routine run may use only folders its Agent was granted, like any
  // other chat of the Agent.
  VZ_TRY(validate_resolved_profile_places(profile.places, places));
  ChatThread thread = agent_chat_base(profile, std::move(places), now_unix_ms);
  // Replaces the id the skeleton came with, so the caller decides the chat's identity and can know
  // it before the chat exists.
  thread.id = chat_id;
  thread.apply_profile_defaults(profile);
  thread.routine_id = routine_id;
  // Going through rename_title rather than assigning the field gives the title the usual trimming
  // and checks, and marks it as chosen by hand instead of as a placeholder. A blank title fails
  // the whole construction.
  VZ_TRY(thread.rename_title(title, now_unix_ms));
  return validated(std::move(thread));
}

std::expected<void, AppError> ChatThread::configure_general(AgentEngine new_provider, ChatRunMode new_mode,
                                                            bool plan_mode, const std::optional<std::string>& new_model,
                                                            const std::vector<ChatProviderOptionSelection>& selections,
                                                            std::int64_t now_unix_ms) {
  if (!is_general()) {
    return std::unexpected(AppError::invalid_request("Only a general chat can use general chat settings."));
  }
  // The order of these checks decides which message a caller sees when several things are wrong:
  // an unsupported provider is reported before a running turn, and the timestamp comes last.
  if (!is_chat_engine(new_provider)) {
    return std::unexpected(AppError::invalid_request("The selected provider does not support chat."));
  }
  if (has_active_turn()) {
    return std::unexpected(AppError::invalid_request("Chat settings cannot change during an active turn."));
  }
  if (!run_mode_available(new_provider, new_mode)) {
    return std::unexpected(AppError::invalid_request("The selected run mode is unavailable for this provider."));
  }
  if (plan_mode && !offers_plan_mode(new_provider)) {
    return std::unexpected(AppError::invalid_request("Plan mode is unavailable for this provider."));
  }
  if (!selections_ok(selections)) return std::unexpected(AppError::invalid_request("A provider option is invalid."));
  std::optional<std::string> normalized_model = normalized_provider_model(new_provider, new_model);
  // An empty result has two meanings. Without a requested model it stands for no explicit model
  // and is fine; with one it means the engine refused it, which must be an error rather than a
  // silent fallback.
  if (new_model && !normalized_model) return std::unexpected(model_unavailable());
  auto normalized_options = normalized_provider_options(new_provider, normalized_model, selections);
  if (!mutation_time_ok(*this, now_unix_ms)) return std::unexpected(mutation_time_invalid());

  ChatThread copy = *this;
  copy.provider = new_provider;
  copy.mode = new_mode;
  copy.plan = plan_mode;
  copy.model = std::move(normalized_model);
  copy.provider_options = std::move(normalized_options);
  // Compares with this thread's provider, because the copy already holds the new one. With the
  // same provider the cursor, usage and status stay, so a change of model or mode continues the
  // conversation.
  if (new_provider != provider) {
    reset_for_new_provider(copy);
    // An empty chat has nothing to hand over. The assignment also clears an earlier flag when
    // there are no items.
    copy.needs_provider_handoff = !copy.items.empty();
    copy.status = ChatThreadStatus::Idle;
  }
  copy.updated_at_unix_ms = now_unix_ms;
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return {};
}

std::expected<void, AppError> ChatThread::configure_agent_model(AgentEngine new_provider,
                                                                const std::optional<std::string>& new_model,
                                                                std::int64_t now_unix_ms) {
  // Narrower than is_chat_engine: open-code, cursor and grok can chat but cannot be picked here.
  const bool switchable = new_provider == AgentEngine::ClaudeCode || new_provider == AgentEngine::Codex;
  if (!switchable || !owned_by_agent(*this) || has_active_turn()) {
    return std::unexpected(AppError::invalid_request("This Agent chat cannot change models."));
  }
  if (!mutation_time_ok(*this, now_unix_ms)) return std::unexpected(mutation_time_invalid());
  std::optional<std::string> normalized_model = normalized_provider_model(new_provider, new_model);
  if (new_model && !normalized_model) return std::unexpected(model_unavailable());

  ChatThread copy = *this;
  if (new_provider != provider) {
    reset_for_new_provider(copy);
    copy.needs_provider_handoff = !copy.items.empty();
    // Options of the old engine are dropped, so the normalizer below starts from an empty list and
    // yields the new engine's default. Without a provider change the current options go through it
    // and an allowed effort is kept.
    copy.provider_options.clear();
    copy.status = ChatThreadStatus::Idle;
  }
  copy.provider = new_provider;
  copy.model = std::move(normalized_model);
  // Needs copy.model to be set already, since the options are fitted to that model.
  copy.provider_options = normalized_provider_options(new_provider, copy.model, copy.provider_options);
  // A switch made on the chat steps down to read-only, whereas a codex profile that asks for full
  // access gets accept-edits in apply_profile_defaults.
  if (new_provider == AgentEngine::Codex && copy.mode == ChatRunMode::FullAccess) copy.mode = ChatRunMode::ReadOnly;
  // Set even when the model stays the same. From now on apply_profile_defaults leaves this chat's
  // engine, model and options alone, though mode and plan still follow the profile.
  copy.builder_model_override = true;
  copy.updated_at_unix_ms = now_unix_ms;
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return {};
}

void ChatThread::apply_profile_defaults(const AgentChatProfile& profile) {
  // A profile on an engine that cannot chat leaves the chat on its own chat
  // engine, with the model and options already fitted to it.
  if (!builder_model_override && is_chat_engine(profile.engine)) {
    provider = profile.engine;
    model = normalized_provider_model(profile.engine, profile.default_model);
    provider_options = normalized_provider_options(profile.engine, model, profile.default_provider_options);
  }
  ChatRunMode wanted = profile.default_mode.value_or(ChatRunMode::AcceptEdits);
  // Looks at the profile's engine, which may differ from the chat's. The next check covers the
  // chat's own: a chat overridden to codex under a claude-code profile with full access passes
  // this line and ends read-only.
  if (profile.engine == AgentEngine::Codex && wanted == ChatRunMode::FullAccess) wanted = ChatRunMode::AcceptEdits;
  if (!is_chat_engine(provider) || (provider == AgentEngine::Codex && wanted == ChatRunMode::FullAccess)) {
    wanted = ChatRunMode::ReadOnly;
  }
  mode = wanted;
  // The chat's own plan choice wins over the profile's default in both directions, and neither can
  // turn plan mode on for an engine without it.
  plan = builder_plan_override.value_or(profile.default_plan) && offers_plan_mode(provider);
}

std::expected<bool, AppError> ChatThread::apply_agent_profile_update(const AgentChatProfile& before,
                                                                     const AgentChatProfile& after) {
  if (before.id != after.id || before.created_at_unix_ms != after.created_at_unix_ms) {
    return std::unexpected(AppError::invalid_request("An agent profile update must preserve its identity."));
  }
  // Also true for a chat without a profile, so general chats are left untouched and report no
  // change.
  if (profile_id != after.id) return false;
  ChatThread copy = *this;
  const bool engine_changed = after.engine != before.engine;
  // Acts when the profile's engine itself changed, not whenever the chat's differs, so a chat
  // switched by configure_agent_model stays put through other profile edits. A real engine change
  // moves it despite its model override.
  if (engine_changed && copy.provider != after.engine && is_chat_engine(after.engine)) {
    copy.provider = after.engine;
    reset_for_new_provider(copy);
    // The new engine has not seen the conversation, as with any other
    // provider change of a chat that has a transcript.
    copy.needs_provider_handoff = copy.needs_provider_handoff || !copy.items.empty();
    copy.refit_configuration_for_provider();
  }
  // A chat that has items or a running turn keeps its settings apart from the engine move above.
  if (copy.items.empty() && !copy.has_active_turn()) copy.apply_profile_defaults(after);
  VZ_TRY(copy.validate_scoped());
  if (copy == *this) return false;
  *this = std::move(copy);
  return true;
}

std::expected<void, AppError> ChatThread::refresh_agent_draft(const AgentChatProfile& profile,
                                                              std::vector<std::string> resolved_places,
                                                              std::int64_t now_unix_ms) {
  VZ_TRY(validate_resolved_profile_places(profile.places, resolved_places));
  // owned_by_agent comes first because it proves profile_id is set before it is dereferenced.
  const bool untouched = owned_by_agent(*this) && *profile_id == profile.id && items.empty() && !has_active_turn() &&
                         now_unix_ms >= updated_at_unix_ms;
  if (!untouched) {
    return std::unexpected(AppError::invalid_request("Only an untouched Agent draft can refresh its defaults."));
  }
  ChatThread copy = *this;
  // Must be compared before apply_profile_defaults, which may overwrite the provider. No handoff
  // flag is needed, as the draft has no items.
  if (copy.provider != profile.engine) {
    copy.resume_cursor.reset();
    copy.engine_usage_total.reset();
  }
  copy.places = std::move(resolved_places);
  copy.apply_profile_defaults(profile);
  copy.updated_at_unix_ms = now_unix_ms;
  VZ_TRY(copy.validate_scoped());
  *this = std::move(copy);
  return {};
}

std::expected<void, AppError> validate_resolved_profile_places(const std::vector<std::string>& profile_places,
                                                               const std::vector<std::string>& resolved_places) {
  const auto mismatch = [] {
    return std::unexpected(AppError::invalid_request("The resolved Agent place grants do not match the profile."));
  };
  if (resolved_places.size() > profile_places.size()) return mismatch();
  // Holds views into resolved_places, which stays unchanged for the whole loop.
  std::unordered_set<std::string_view> seen;
  // One forward pass checks membership and order together. For profile /a /b /c, the list /a /c
  // matches at 0 and 2 and passes; /c /b fails, because after /c the search starts at 3, the end.
  std::size_t next = 0;  // profile places before this were matched or skipped
  for (const auto& place : resolved_places) {
    // Runs before the search, so a repeated place is reported as invalid and not as a mismatch.
    if (!valid_local_absolute_path(place) || is_filesystem_root(place) || !seen.insert(place).second) {
      return std::unexpected(AppError::invalid_request("A resolved Agent place grant is invalid."));
    }
    auto found = std::find(profile_places.begin() + static_cast<std::ptrdiff_t>(next), profile_places.end(), place);
    if (found == profile_places.end()) return mismatch();
    next = static_cast<std::size_t>(found - profile_places.begin()) + 1;
  }
  return {};
}

}  // namespace vz::domain
