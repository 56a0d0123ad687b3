/*
 * Serves the model picker: the lists for Cursor, Grok and OpenCode come from a stored catalog,
 * those for Claude and Codex from static_models. For Cursor, list_provider_models may first run a
 * short-lived agent whose reported models replace the stored ones, and then reads the list back
 * from storage. The view functions turn the agent kind into its engine and leave the rest to the
 * shared protocol code. Failures of discovery are dropped and those of saving logged, so the
 * picker falls back to what was stored before.
 */
#include "chat/acp/acp_model_catalog.hpp"

#include <utility>

#include "chat/acp/chat_acp_runtime.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {
namespace {

using acp::AcpAgentKind;

// An empty result means the provider has no protocol agent here, and list_provider_models then
// answers from static_models.
std::optional<AcpAgentKind> agent_kind_of(ChatProviderView provider) {
  switch (provider) {
    case ChatProviderView::Cursor:
      return AcpAgentKind::Cursor;
    case ChatProviderView::Grok:
      return AcpAgentKind::Grok;
    case ChatProviderView::OpenCode:
      return AcpAgentKind::OpenCode;
    case ChatProviderView::Claude:
    case ChatProviderView::Codex:
      break;
  }
  return std::nullopt;
}

// Starts a Cursor agent, asks it for its models and remembers them; every
// failure is dropped.
boost::asio::awaitable<void> discover_cursor_catalog(const ProviderModelsContext& context) {
  // ReadOnly makes acp_agent_arguments start Cursor with "--mode plan acp"; this agent is asked
  // for its models and given no prompt.
  acp::AcpSessionLaunch launch{*context.working_directory, {}, false, domain::ChatRunMode::ReadOnly};
  auto spawned = co_await acp::AcpSession::spawn(std::move(launch), context.backend, AcpAgentKind::Cursor,
                                                 context.session_context);
  if (!spawned) co_return;
  std::unique_ptr<acp::AcpSession> session = std::move(*spawned);
  // A failed initialize or discovery still falls through to dispose, which waits for the end of
  // the agent's process tree; an early return would leave that to the destructor.
  if (auto initialized = co_await session->initialize(); initialized) {
    auto models = co_await session->discover_cursor_models();
    if (models) co_await remember_reported_models(*context.persistence, AcpAgentKind::Cursor, std::move(*models));
  }
  co_await acp::AcpSession::dispose(std::move(session));
}

}  // namespace

std::string_view acp_catalog_name(AcpAgentKind kind) { return protocol_catalog_name(acp::acp_agent_engine(kind)); }

std::string_view acp_automatic_model_id(AcpAgentKind kind) {
  return protocol_automatic_model_id(acp::acp_agent_engine(kind));
}

std::vector<ChatProviderModel> acp_models_view(AcpAgentKind kind,
                                               const std::vector<persistence::StoredAcpModel>& stored) {
  return protocol_models_view(acp::acp_agent_engine(kind), stored);
}

boost::asio::awaitable<std::vector<ChatProviderModel>> load_acp_models_view(persistence::PersistenceService persistence,
                                                                            AcpAgentKind kind) {
  co_return co_await load_protocol_models_view(std::move(persistence), acp::acp_agent_engine(kind));
}

boost::asio::awaitable<void> remember_reported_models(persistence::PersistenceService persistence, AcpAgentKind kind,
                                                      std::vector<persistence::StoredAcpModel> models) {
  std::string failure;
  try {
    std::string name(acp_catalog_name(kind));
    auto saved = co_await persistence::save_acp_model_catalog(persistence, std::move(name), std::move(models));
    if (!saved) {
      failure = saved.error().detail().empty() ? std::string(saved.error().sentence()) : saved.error().detail();
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) {
    core::log_warn("chat.acp_model_catalog_save_failed",
                   {{"harness", acp::acp_agent_display_name(kind)}, {"error", failure}});
  }
}

boost::asio::awaitable<std::vector<ChatProviderModel>> list_provider_models(ProviderModelsContext context,
                                                                            ChatProviderView provider) {
  const std::optional<AcpAgentKind> kind = agent_kind_of(provider);
  if (!kind) co_return static_models(provider);
  if (*kind == AcpAgentKind::Cursor && context.backend && context.working_directory && context.runtime) {
    bool discover = false;
    {
      // Held for the time check alone, not for the discovery: a second caller inside the interval
      // goes straight to the stored catalog instead of waiting for the agent.
      auto guard = co_await context.runtime->cursor_discovery_mutex().lock();
      const core::SteadyTime now = context.session_context.clock->now_monotonic();
      std::optional<core::SteadyTime>& last = context.runtime->cursor_discovery_time();
      // With the last try at 100 s, a call at 159 s reads the stored list and one at 160 s
      // discovers again.
      if (!last || now - *last >= kCursorDiscoveryInterval) {
        last = now;  // a failed discovery counts too
        discover = true;
      }
    }
    if (discover) co_await discover_cursor_catalog(context);
  }
  co_return co_await load_acp_models_view(*context.persistence, *kind);
}

}  // namespace vz::chat
