// The terminals of standing Agents whose engine has no chat surface: the
// ordinary start (attach, else the Agent's program in its home with its
// brief typed in) and the fresh start of an Agent running Auto.

#include <system_error>

#include "agents/discovery/agent_discovery.hpp"
#include "agents/discovery/agent_executable.hpp"
#include "libs/core/text/unicode.hpp"
#include "terminals/commands/resume/agent_pane_resume_commands.hpp"
#include "terminals/commands/terminal_requests.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/agents/agent_terminal_input.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {
namespace {

constexpr std::size_t kMaxStandingBriefBytes = 65'536;

// The engines Auto cannot drive through a terminal paste.
bool refuses_terminal_auto(domain::AgentEngine engine) {
  return has_chat_surface(engine) && engine != domain::AgentEngine::Terminal;
}

bool is_standing_owner(const AgentTerminalStart& start) {
  return !start.session.is_nil() && std::holds_alternative<domain::TerminalOwner::Agent>(start.owner.value) &&
         domain::terminal_owner_is_valid(start.owner);
}

// The canonical home when it is an existing folder.
std::optional<std::filesystem::path> canonical_home(const std::filesystem::path& home) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(home, error);
  if (error) return std::nullopt;
  const std::filesystem::file_status status = std::filesystem::status(canonical, error);
  if (error || !std::filesystem::is_directory(status)) return std::nullopt;
  return canonical;
}

core::Uuid pane_of(const domain::TerminalOwner& owner) {
  return std::get<domain::TerminalOwner::Agent>(owner.value).pane_id;
}

}  // namespace

bool has_chat_surface(domain::AgentEngine engine) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
    case domain::AgentEngine::Codex:
    case domain::AgentEngine::OpenCode:
    case domain::AgentEngine::Cursor:
    case domain::AgentEngine::Grok:
    case domain::AgentEngine::Terminal:
      return true;
    default:
      return false;
  }
}

void WorkspaceTerminals::mark_named_agent_start(core::Uuid agent, terminals::TerminalStartResult& outcome) {
  if (std::shared_ptr<ContinuitySink> sink = manager_.continuity_sink()) {
    terminals::mark_named_agent_start(*sink, agent, outcome);
  }
}

boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> WorkspaceTerminals::spawn_standing_agent(
    const AgentTerminalStart& start, std::filesystem::path home, std::optional<core::Bytes> startup_input,
    std::string step) {
  auto discovering = manager_.discover_native_agents();
  auto report = co_await std::move(discovering);
  if (!report) co_return std::unexpected(report.error());
  const agents::ResolvedAgentExecutable* executable = (*report)->find(start.engine);
  if (executable == nullptr) co_return std::unexpected(core::PlatformError::Unavailable);
  const core::Uuid pane = pane_of(start.owner);
  auto codex_resolving = manager_.codex_account(start.engine, pane);
  auto codex = co_await std::move(codex_resolving);
  if (!codex) co_return std::unexpected(codex.error());
  auto claude_resolving = manager_.claude_account(start.engine, pane);
  auto claude = co_await std::move(claude_resolving);
  if (!claude) co_return std::unexpected(claude.error());

  const platform::AgentTerminalLaunch launch{
      .executable = executable->canonical_path().string(),
      .search_path = executable->launch_path(),
      .executable_override =
          executable->shim() ? std::optional<std::string>(executable->shim()->string()) : std::nullopt,
      .inherit_keyring_flags = false,
      .arguments = {},
      .working_directory = home.string(),
      .codex_home = *codex ? std::optional<std::string>((*codex)->home.string()) : std::nullopt,
      .claude_home = *claude ? std::optional<std::string>((*claude)->home.string()) : std::nullopt,
      .columns = start.size.columns,
      .rows = start.size.rows};
  // The program's account lease and usage reading, held with its terminal.
  const std::optional<agents::PaneAccount>& account = *claude ? *claude : *codex;
  agents::TerminalPlacement<std::shared_ptr<pty::TerminalSession>, core::PlatformError> placement{
      .start = {.purpose = agents::ProgramPurpose::AgentTerminal,
                .engine = start.engine,
                .id = start.session,
                .account = account ? std::optional(account->account) : std::nullopt},
      .steps = {},
      .hands_over = {},
      .start_deadline = manager_.spawn_deadline()};
  placement.steps.emplace_back([this, launch, step](agents::StartDeadline deadline) {
    return manager_.bounded_spawn(step, manager_.native_backend()->spawn_agent(launch), std::move(deadline));
  });
  auto running = agents::run_in_terminal(manager_.program_attachments(), std::move(placement), manager_.clock());
  auto spawned = co_await std::move(running);
  if (!spawned) co_return std::unexpected(agent_start_error(spawned.error()));
  auto admitting = manager_.admit(terminals::AdmitArguments{.session = std::move(spawned->started),
                                                            .session_id = start.session,
                                                            .owner = start.owner,
                                                            .wsl_distribution = std::nullopt,
                                                            .startup_input = std::move(startup_input),
                                                            .replay = std::nullopt,
                                                            .size = start.size,
                                                            .persistent = false,
                                                            .program = std::move(spawned->life)});
  co_return co_await std::move(admitting);
}

boost::asio::awaitable<std::expected<terminals::TerminalStartResult, PaneStartFailure>>
WorkspaceTerminals::start_agent_or_attach(AgentTerminalStart start) {
  const auto fail = [](core::PlatformError kind) {
    return std::unexpected(PaneStartFailure{.kind = kind, .own = std::nullopt});
  };
  if (!is_standing_owner(start) || has_chat_surface(start.engine)) co_return fail(core::PlatformError::InvalidRequest);
  if (!is_typed_text(start.brief, kMaxStandingBriefBytes, true)) {
    co_return std::unexpected(PaneStartFailure{.kind = core::PlatformError::InvalidRequest, .own = kBriefUntypeable});
  }
  const std::optional<std::filesystem::path> home = canonical_home(start.home);
  if (!home) co_return fail(core::PlatformError::InvalidRequest);
  const core::Uuid agent = std::get<domain::TerminalOwner::Agent>(start.owner.value).agent_id;

  auto first_look = attach_admitted(start.session, start.owner, start.size);
  auto attached = co_await std::move(first_look);
  if (!attached) co_return fail(attached.error());
  if (*attached) {
    mark_named_agent_start(agent, **attached);
    co_return std::move(**attached);
  }
  auto locking = spawn_mutex_.lock();
  auto spawn_guard = co_await std::move(locking);
  auto second_look = attach_admitted(start.session, start.owner, start.size);
  attached = co_await std::move(second_look);
  if (!attached) co_return fail(attached.error());
  if (*attached) {
    mark_named_agent_start(agent, **attached);
    co_return std::move(**attached);
  }

  // The brief as stored (not trimmed), then Enter; a blank brief types nothing.
  std::optional<core::Bytes> startup_input;
  if (!core::trim_white_space(start.brief).empty()) {
    startup_input = core::Bytes(start.brief.begin(), start.brief.end());
    startup_input->push_back(static_cast<std::uint8_t>('\r'));
  }
  auto spawning = spawn_standing_agent(start, *home, std::move(startup_input), "agent.interactive");
  auto started = co_await std::move(spawning);
  if (!started) co_return fail(started.error());
  mark_named_agent_start(agent, *started);
  co_return std::move(*started);
}

boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> WorkspaceTerminals::start_agent_for_autopilot(
    AgentTerminalStart start, std::string instruction) {
  const std::optional<std::string> prompt = terminals::agent_autopilot_prompt(start.brief, instruction);
  if (!prompt) co_return std::unexpected(core::PlatformError::InvalidRequest);
  if (!is_standing_owner(start) || refuses_terminal_auto(start.engine)) {
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  const std::optional<std::filesystem::path> home = canonical_home(start.home);
  if (!home) co_return std::unexpected(core::PlatformError::InvalidRequest);
  std::optional<terminals::AgentAutopilotLaunch> launch = terminals::agent_autopilot_launch(start.engine, *prompt);
  if (!launch) co_return std::unexpected(core::PlatformError::InvalidRequest);

  auto locking = spawn_mutex_.lock();
  auto spawn_guard = co_await std::move(locking);
  // A new terminal only: a session already managed is never joined.
  if (manager_.admitted(start.session)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  auto spawning = spawn_standing_agent(start, *home, std::move(launch->startup_input), "terminal");
  co_return co_await std::move(spawning);
}

}  // namespace vz::terminals
