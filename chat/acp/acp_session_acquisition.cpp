#include "chat/acp/acp_session_acquisition.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "chat/acp/acp_model_catalog.hpp"
#include "chat/acp/protocol/acp_fs_boundary.hpp"
#include "chat/runs/provider_failures.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {
namespace {

using acp::AcpAgentKind;
using acp::AcpSession;
using acp::AcpSessionError;
using domain::ChatApplicationError;
using domain::ChatRunMode;
using domain::ProviderDiagnostic;

constexpr std::array<std::string_view, 4> kReadOnlyModes = {"plan", "ask", "read-only", "readonly"};
constexpr std::array<std::string_view, 5> kAcceptEditsModes = {"accept-edits", "acceptEdits", "default", "agent",
                                                               "build"};
constexpr std::array<std::string_view, 8> kFullAccessModes = {
    "bypass-permissions", "bypassPermissions", "full-access", "yolo", "auto", "agent", "build", "default"};

// The first candidate for the run mode, in order of preference, that the
// agent offers.
std::optional<std::string> offered_mode_for(bool reading, ChatRunMode run_mode,
                                            const std::vector<acp::AcpMode>& offered) {
  std::vector<std::string_view> candidates;
  if (reading) {
    candidates.assign(kReadOnlyModes.begin(), kReadOnlyModes.end());
  } else if (run_mode == ChatRunMode::AcceptEdits) {
    candidates.assign(kAcceptEditsModes.begin(), kAcceptEditsModes.end());
  } else {
    candidates.assign(kFullAccessModes.begin(), kFullAccessModes.end());
  }
  for (std::string_view candidate : candidates) {
    for (const auto& mode : offered) {
      if (mode.id == candidate) return mode.id;
    }
  }
  return std::nullopt;
}

// The answer of "session/new" as read here; the session reads the rest.
struct NewSessionAnswer {
  std::string session_id;
};

constexpr auto kNewSessionAnswer =
    core::codec::record<NewSessionAnswer>("NewSessionAnswer", {.unknown = core::UnknownMembers::Ignore},
                                          core::codec::field("sessionId", &NewSessionAnswer::session_id));

ChatApplicationError provider_failed(ProviderDiagnostic diagnostic) {
  return ChatApplicationError::provider_failed(diagnostic);
}

ProviderDiagnostic not_signed_in(AcpAgentKind kind) {
  switch (kind) {
    case AcpAgentKind::Cursor:
      return ProviderDiagnostic::CursorNotSignedIn;
    case AcpAgentKind::Grok:
      return ProviderDiagnostic::GrokNotSignedIn;
    case AcpAgentKind::OpenCode:
      break;
  }
  return ProviderDiagnostic::OpenCodeNotSignedIn;
}

// Ends a new session after a failed step and reports the failure.
boost::asio::awaitable<ChatApplicationError> abandon_new_session(std::unique_ptr<AcpSession> session, AcpAgentKind kind,
                                                                 AcpSessionError error) {
  co_await AcpSession::dispose(std::move(session));
  co_return acp_start_error(kind, error);
}

bool ends_acquisition_on_load(const AcpSessionError& error) {
  if (error.get_if<AcpSessionError::AuthRequired>() != nullptr) return true;
  if (error.get_if<AcpSessionError::Closed>() != nullptr) return true;
  const auto* rpc = error.get_if<AcpSessionError::Rpc>();
  return rpc != nullptr && rpc->error.get_if<acp::AcpError::Timeout>() != nullptr;
}

// The thread's registered session, brought to the turn's model.
boost::asio::awaitable<std::expected<SharedAcpSession, ChatApplicationError>> refit_reused(SharedAcpSession reused,
                                                                                           AcpSessionRequest request) {
  const AcpAgentKind kind = request.key.kind;
  const bool model_to_send = request.model && *request.model != acp_automatic_model_id(kind);
  std::optional<AcpSessionError> failure;
  {
    auto guard = co_await reused->mutex().lock();
    AcpSession* live = reused->session();
    if (live == nullptr) {
      failure = AcpSessionError{AcpSessionError::Closed{}};
    } else if (kind == AcpAgentKind::Cursor) {
      auto configured = co_await live->configure_cursor(request.selections, request.model);
      if (!configured) failure = std::move(configured.error());
    } else if (model_to_send) {
      auto set = co_await live->set_model(*request.model);
      if (!set) failure = std::move(set.error());
    }
  }
  if (failure) co_return std::unexpected(acp_start_error(kind, *failure));
  co_return reused;
}

// The conversation of a new session: the thread's earlier one loaded where
// the agent can, else one opened anew.
boost::asio::awaitable<std::expected<acp::AcpSessionInfo, AcpSessionError>> open_conversation(
    AcpSession& session, std::optional<std::string> stored_session_id, std::string cwd) {
  if (stored_session_id && !stored_session_id->empty() && session.load_supported()) {
    core::Json params{{"sessionId", *stored_session_id}, {"cwd", cwd}, {"mcpServers", core::Json::array()}};
    auto loaded = co_await session.request_with_auth_retry("session/load", std::move(params), true);
    if (loaded) co_return session.adopt(*stored_session_id, *loaded, true);
    if (ends_acquisition_on_load(loaded.error())) co_return std::unexpected(std::move(loaded.error()));
  }
  core::Json params{{"cwd", cwd}, {"mcpServers", core::Json::array()}};
  auto opened = co_await session.request_with_auth_retry("session/new", std::move(params), false);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto answer = kNewSessionAnswer.read(*opened);
  const std::string session_id = answer ? std::move(answer->session_id) : std::string();
  if (session_id.empty()) co_return std::unexpected(acp::session_text_error("session/new returned no sessionId"));
  co_return session.adopt(session_id, *opened, false);
}

std::string lossy_text(const std::filesystem::path& path) {
  std::string text = path.string();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1 && !core::is_valid_utf8(std::string_view(text).substr(i, length))) valid = false;
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace

ChatApplicationError acp_start_error(AcpAgentKind kind, const AcpSessionError& error) {
  if (const auto* launch = error.get_if<AcpSessionError::Launch>()) {
    const domain::AgentEngine engine = acp::acp_agent_engine(kind);
    switch (launch->kind) {
      case agents::ProviderProcessError::ExecutableUnavailable:
        log_spawn_failure(std::nullopt, engine, launch->kind, ProviderDiagnostic::AgentNotInstalled);
        return provider_failed(ProviderDiagnostic::AgentNotInstalled);
      case agents::ProviderProcessError::UnresolvableBatchShim:
        log_spawn_failure(std::nullopt, engine, launch->kind, kUnclassifiedFailure);
        return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
      default:
        log_spawn_failure(std::nullopt, engine, launch->kind, ProviderDiagnostic::AgentLaunchFailed);
        return provider_failed(ProviderDiagnostic::AgentLaunchFailed);
    }
  }
  if (error.get_if<AcpSessionError::AuthRequired>() != nullptr) return provider_failed(not_signed_in(kind));
  if (const auto* rpc = error.get_if<AcpSessionError::Rpc>()) {
    if (const auto* answer = rpc->error.get_if<acp::AcpError::Rpc>(); answer != nullptr && answer->code == -32000) {
      return provider_failed(not_signed_in(kind));
    }
    if (rpc->error.get_if<acp::AcpError::Timeout>() != nullptr)
      return provider_failed(ProviderDiagnostic::AgentStalled);
    return provider_failed(ProviderDiagnostic::AgentStreamUnreadable);
  }
  if (error.get_if<AcpSessionError::Closed>() != nullptr)
    return provider_failed(ProviderDiagnostic::AgentStreamUnreadable);
  if (error.get_if<AcpSessionError::ModelUnavailable>() != nullptr) {
    return provider_failed(ProviderDiagnostic::ModelUnavailable);
  }
  if (error.get_if<AcpSessionError::ModeUnavailable>() != nullptr) {
    return provider_failed(ProviderDiagnostic::AcpModeUnavailable);
  }
  return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
}

boost::asio::awaitable<AcpSession::Result<std::optional<std::string>>> AcpSession::set_mode(
    bool read_only, ChatRunMode run_mode, std::vector<acp::AcpMode> offered) {
  const std::optional<std::string> current = shared_->with_state([&](acp::SessionState& state) {
    state.read_only = read_only;
    state.run_mode = run_mode;
    return state.current_mode_id;
  });
  const bool reading = read_only || run_mode == ChatRunMode::ReadOnly;
  const bool strict = kind() == AcpAgentKind::OpenCode && reading;
  const std::optional<std::string> selected = offered_mode_for(reading, run_mode, offered);
  if (!selected) {
    if (strict) co_return std::unexpected(AcpSessionError{AcpSessionError::ModeUnavailable{kind()}});
    co_return std::optional<std::string>{};
  }
  if (selected == current) co_return selected;
  std::optional<std::string> id = session_id();
  if (!id) co_return std::unexpected(AcpSessionError{AcpSessionError::NotEstablished{}});
  core::Json params = core::Json::object();
  params["sessionId"] = *id;
  params["modeId"] = *selected;
  acp::AcpOutcome answer = co_await required_request("session/set_mode", std::move(params));
  bool applied = answer.has_value();
  if (!answer) {
    const auto* rpc = answer.error().get_if<acp::AcpError::Rpc>();
    if (rpc == nullptr || rpc->code != acp::kAcpMethodNotFound) {
      co_return std::unexpected(acp::session_error(std::move(answer.error())));
    }
    if (mode_option_id_) {
      auto set = co_await set_config_option(*id, *mode_option_id_, *selected);
      if (!set) co_return std::unexpected(std::move(set.error()));
      applied = *set;
    }
  }
  if (!applied && strict) co_return std::unexpected(AcpSessionError{AcpSessionError::ModeUnavailable{kind()}});
  shared_->with_state([&](acp::SessionState& state) { state.current_mode_id = selected; });
  co_return selected;
}

boost::asio::awaitable<std::expected<SharedAcpSession, ChatApplicationError>> acquire_acp_session(
    AcpAcquisitionContext context, AcpSessionRequest request) {
  using Unexpected = std::unexpected<ChatApplicationError>;
  const AcpAgentKind kind = request.key.kind;
  const std::string_view automatic = acp_automatic_model_id(kind);
  const bool model_to_send = request.model && *request.model != automatic;

  if (SharedAcpSession reused = co_await context.runtime->reusable(request.thread_id, request.key)) {
    co_return co_await refit_reused(std::move(reused), std::move(request));
  }

  acp::AcpSessionLaunch launch{request.working_directory, {}, request.key.read_only, request.key.run_mode};
  auto spawned = co_await AcpSession::spawn(std::move(launch), request.backend, kind, context.session_context);
  if (!spawned) co_return Unexpected(acp_start_error(kind, spawned.error()));
  std::unique_ptr<AcpSession> session = std::move(*spawned);

  if (auto initialized = co_await session->initialize(); !initialized) {
    co_return Unexpected(co_await abandon_new_session(std::move(session), kind, initialized.error()));
  }
  if (!session->initialized()) {
    AcpSessionError not_initialized{AcpSessionError::NotInitialized{}};
    co_return Unexpected(co_await abandon_new_session(std::move(session), kind, std::move(not_initialized)));
  }
  const std::string cwd = lossy_text(acp::agent_visible_directory(request.working_directory.path()));

  auto info = co_await open_conversation(*session, request.stored_session_id, cwd);
  if (!info) co_return Unexpected(co_await abandon_new_session(std::move(session), kind, std::move(info.error())));

  if (kind == AcpAgentKind::Cursor) {
    {
      auto guard = co_await context.runtime->cursor_discovery_mutex().lock();
      context.runtime->cursor_discovery_time() = context.session_context.clock->now_monotonic();
    }
    if (session->model_option_id()) {
      if (auto models = co_await session->discover_cursor_models(); models && context.persistence) {
        co_await remember_reported_models(*context.persistence, kind, std::move(*models));
      }
      auto configured = co_await session->configure_cursor(request.selections, request.model);
      if (!configured) co_return Unexpected(co_await abandon_new_session(std::move(session), kind, configured.error()));
    }
  }
  if ((kind != AcpAgentKind::Cursor || !session->model_option_id()) && info->reports_models && context.persistence) {
    co_await remember_reported_models(*context.persistence, kind, info->models);
  }
  if ((kind != AcpAgentKind::Cursor || !session->model_option_id()) && model_to_send) {
    auto set = co_await session->set_model(*request.model);
    if (!set) co_return Unexpected(co_await abandon_new_session(std::move(session), kind, set.error()));
  }
  auto mode = co_await session->set_mode(request.key.read_only, request.key.run_mode, info->modes);
  if (!mode) co_return Unexpected(co_await abandon_new_session(std::move(session), kind, mode.error()));

  SharedAcpSession admitted = co_await context.runtime->admit(request.thread_id, request.key, std::move(session));
  if (!admitted)
    co_return Unexpected(ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable));
  co_return admitted;
}

}  // namespace vz::chat
