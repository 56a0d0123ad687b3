#pragma once

// One agent program speaking the Agent Client Protocol (Cursor's agent,
// Grok or OpenCode) and the protocol session opened in it: how the program
// is started and wired to its client and pump, the "initialize" handshake,
// the requests every later request goes through, the adoption of a
// "session/new" or "session/load" answer, model configuration, prompt
// turns and their cancellation, and the session's end.
//
// One holder at a time owns a session; `dispose` ends it in order, and
// dropping it ends the program in the background.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_process_error.hpp"
#include "chat/acp/acp_session_state.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"

namespace vz::agents {
class ProviderProcessBackend;
}

namespace vz::chat::acp {

// How long the backend may take to start the program.
inline constexpr std::chrono::seconds kAcpSpawnBudget{60};
// A replay of "session/load" must show progress within each window and
// ends after the longest wait at the latest.
inline constexpr std::chrono::seconds kAcpReplayWindow{60};
inline constexpr std::chrono::seconds kAcpReplayLongest{600};
// A cancelled turn that is still open after this ends the agent.
inline constexpr std::chrono::seconds kAcpCancelWatchdog{3};
inline constexpr std::chrono::seconds kAcpDisposePumpWait{1};

struct AcpSessionLaunch {
  agents::ProviderWorkingDirectory working_directory;
  std::vector<std::filesystem::path> additional_directories;
  bool read_only = false;
  domain::ChatRunMode run_mode = domain::ChatRunMode::AcceptEdits;
};

// What a session needs of the application: where its tasks run, the clock
// of every deadline and the version it introduces itself with.
struct AcpSessionContext {
  boost::asio::any_io_executor executor;
  const core::Clock* clock = nullptr;
  std::string client_version;
  // Owns the endings of the programs of sessions dropped without `dispose`;
  // whoever holds the sessions stops it at shutdown.
  std::shared_ptr<core::TaskSet> endings;
  // Runs the file work of the agent's requests; see `SharedFacts`.
  core::BlockingPool* blocking = nullptr;
};

struct AcpSessionError {
  struct Launch {
    agents::ProviderProcessError kind;
    friend bool operator==(const Launch&, const Launch&) = default;
  };
  struct AuthRequired {
    AcpAgentKind kind;
    friend bool operator==(const AuthRequired&, const AuthRequired&) = default;
  };
  struct ModelUnavailable {
    friend bool operator==(const ModelUnavailable&, const ModelUnavailable&) = default;
  };
  struct ModeUnavailable {
    AcpAgentKind kind;
    friend bool operator==(const ModeUnavailable&, const ModeUnavailable&) = default;
  };
  struct Rpc {
    AcpError error;  // never Closed
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  struct NotInitialized {
    friend bool operator==(const NotInitialized&, const NotInitialized&) = default;
  };
  struct NotEstablished {
    friend bool operator==(const NotEstablished&, const NotEstablished&) = default;
  };
  struct TurnInProgress {
    friend bool operator==(const TurnInProgress&, const TurnInProgress&) = default;
  };
  struct ApprovalNotPending {
    friend bool operator==(const ApprovalNotPending&, const ApprovalNotPending&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Value = std::variant<Launch, AuthRequired, ModelUnavailable, ModeUnavailable, Rpc, NotInitialized,
                             NotEstablished, TurnInProgress, ApprovalNotPending, Closed>;
  Value value;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const AcpSessionError&, const AcpSessionError&) = default;
};

// Closed stays Closed; every other failure is Rpc.
AcpSessionError session_error(AcpError error);
// Rpc holding Internal with `message`.
AcpSessionError session_text_error(std::string message);

struct AcpMode {
  std::string id;
  std::string name;
  friend bool operator==(const AcpMode&, const AcpMode&) = default;
};

struct AcpSessionInfo {
  std::string session_id;
  std::vector<persistence::StoredAcpModel> models;
  bool reports_models = false;
  std::vector<AcpMode> modes;
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_mode_id;
  bool loaded = false;
};

// Whether an agent's error answer asks for authentication.
bool is_auth_required(const AcpError& error);

// The program's arguments for a kind, run mode and read-only flag.
std::vector<std::string> acp_agent_arguments(AcpAgentKind kind, domain::ChatRunMode run_mode, bool read_only);

// The text of a chat prompt: the trimmed briefing, a rule, then the
// prompt, for the first prompt of a session opened anew; the prompt alone
// otherwise (a loaded session already holds the briefing).
std::string acp_prompt_text(std::string_view prompt, std::string_view briefing, bool prompted, bool loaded);

// The params of "initialize".
core::Json initialize_params(AcpAgentKind kind, std::string_view client_version);

class AcpSession {
 public:
  template <typename T>
  using Result = std::expected<T, AcpSessionError>;

  static boost::asio::awaitable<Result<std::unique_ptr<AcpSession>>> spawn(
      AcpSessionLaunch launch, std::shared_ptr<agents::ProviderProcessBackend> backend, AcpAgentKind kind,
      AcpSessionContext context);

  AcpSession(const AcpSession&) = delete;
  AcpSession& operator=(const AcpSession&) = delete;
  // Stops the pump and the client; ends the program in the background
  // unless the session was disposed.
  ~AcpSession();

  boost::asio::awaitable<Result<void>> initialize();

  // An ordinary request; a time-out ends the program.
  boost::asio::awaitable<AcpOutcome> required_request(std::string method, core::Json params);
  // Ordered: answered only after every message the agent sent before it,
  // waited for while the agent's replay makes progress.
  boost::asio::awaitable<AcpOutcome> session_request(std::string method, core::Json params, bool ordered);
  // Cursor signs in once with "cursor_login" and asks again; the others
  // report AuthRequired.
  boost::asio::awaitable<Result<core::Json>> request_with_auth_retry(std::string method, core::Json params,
                                                                     bool ordered);
  AcpSessionInfo adopt(std::string session_id, const core::Json& answer, bool loaded);

  std::optional<std::string> session_id() const;
  bool has_active_turn() const;
  bool is_exited() const;

  // Model configuration.
  boost::asio::awaitable<Result<bool>> set_config_option(std::string session_id, std::string option_id,
                                                         std::string value);
  boost::asio::awaitable<Result<void>> set_model(std::string model_id);
  boost::asio::awaitable<Result<void>> configure_cursor(std::vector<domain::ChatProviderOptionSelection> selections,
                                                        std::optional<std::string> model_id);
  boost::asio::awaitable<Result<std::vector<persistence::StoredAcpModel>>> discover_cursor_models();
  // Chooses the offered mode that fits the run mode and applies it; none
  // when nothing fits. OpenCode must have a read-only mode for read-only
  // turns (ModeUnavailable).
  boost::asio::awaitable<Result<std::optional<std::string>>> set_mode(bool read_only, domain::ChatRunMode run_mode,
                                                                      std::vector<AcpMode> offered);

  // Opens a turn and sends "session/prompt" with `params`; the turn's
  // batches arrive on the returned channel, the last one Completed or
  // Failed.
  boost::asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> start_prompt(core::Json params);
  // A chat turn: one text block, the briefing before the prompt of the
  // first turn of a session opened anew; the turn's first item names the
  // agent's session (before anything the agent sends).
  boost::asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> start_prompt(std::string prompt,
                                                                               std::string briefing);
  // Asks the agent to stop the open turn; a turn still open 3 seconds
  // later ends the agent.
  boost::asio::awaitable<Result<void>> cancel();

  // Answers the parked permission request `approval_id` with the option
  // the decision picks among those offered; `DenyAndStop` then cancels the
  // turn. ApprovalNotPending when nothing is parked under that id; an
  // answer that cannot be written leaves the request parked while the
  // agent runs.
  boost::asio::awaitable<Result<void>> respond(std::string approval_id, domain::ToolApprovalDecision decision);

  // Ends the program (awaited), the client and the pump.
  static boost::asio::awaitable<void> dispose(std::unique_ptr<AcpSession> session);

  AcpAgentKind kind() const { return shared_->kind(); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const std::optional<std::uint64_t>& protocol_version() const { return protocol_version_; }
  const std::vector<std::string>& auth_method_ids() const { return auth_method_ids_; }
  const std::optional<std::string>& model_option_id() const { return model_option_id_; }
  const std::optional<std::string>& mode_option_id() const { return mode_option_id_; }
  bool initialized() const { return initialized_; }
  bool load_supported() const { return load_supported_; }
  bool loaded() const { return loaded_; }
  bool prompted() const { return prompted_; }

 private:
  AcpSession(std::shared_ptr<Shared> shared, std::shared_ptr<AcpCommandQueue> commands, core::TaskHandle pump,
             AcpSessionContext context);

  boost::asio::awaitable<Result<std::shared_ptr<AcpTurnChannel>>> open_turn(core::Json params,
                                                                            domain::ChatEngineEvents first);
  // Shuts the client down and ends the program, awaited.
  boost::asio::awaitable<void> abandon();
  static boost::asio::awaitable<void> cancel_watchdog(std::shared_ptr<Shared> shared, std::uint64_t marker);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<AcpCommandQueue> commands_;
  std::optional<core::TaskHandle> pump_;
  AcpSessionContext context_;
  core::TaskSet watchdogs_;
  std::optional<std::uint64_t> protocol_version_;
  std::vector<std::string> auth_method_ids_;
  std::optional<std::string> model_option_id_;
  std::optional<std::string> mode_option_id_;
  bool initialized_ = false;
  bool load_supported_ = false;
  bool loaded_ = false;
  bool prompted_ = false;
  bool disposed_ = false;
};

}  // namespace vz::chat::acp
