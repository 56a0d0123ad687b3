#pragma once

// What a live protocol session shares between its object, its pump task,
// the chat turn running on it and the cancel watchdog: the JSON-RPC client,
// the program's handle, the fixed facts of the launch and one state record
// behind a short synchronous lock, never held across a wait.
//
// The pump (`run_acp_pump`) applies everything the agent sends, in arrival
// order, one message at a time, and completes the requests that must be
// answered in order with those messages: a chat turn's prompt and an ordered
// request such as "session/load".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/acp/protocol/acp_event_translator.hpp"
#include "chat/acp/protocol/acp_rpc_client.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat_engine_event.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::chat::acp {

enum class AcpAgentKind : std::uint8_t { Cursor = 0, Grok = 1, OpenCode = 2 };

// "Cursor", "Grok", "OpenCode".
std::string_view acp_agent_display_name(AcpAgentKind kind);
domain::AgentEngine acp_agent_engine(AcpAgentKind kind);

// One message on a turn's item channel.
struct AcpTurnItem {
  enum class Kind : std::uint8_t {
    Events,     // a batch while the turn runs
    Completed,  // the last batch of a turn whose prompt was answered
    Failed,     // the last batch of a turn whose prompt failed or whose agent exited
  };
  Kind kind = Kind::Events;
  domain::ChatEngineEvents events;
};

// Unbounded: senders never wait. The session holds the sending side while
// the turn is open and closes it after the last batch; the consumer closes
// it when it stops listening, after which batches are dropped.
using AcpTurnChannel = AcpQueue<AcpTurnItem>;

// A permission request of the agent waiting for the user's answer.
struct ParkedApproval {
  RequestId request_id;
  core::Json options;  // the options the agent offered
};

struct SessionState {
  // Present once the program has ended; its status may be unknown.
  std::optional<AcpExit> exit_status;
  AcpEventTranslator translator;
  std::optional<std::string> session_id;
  std::optional<std::string> current_mode_id;
  std::map<std::string, ParkedApproval> parked;  // by approval id
  std::shared_ptr<AcpTurnChannel> turn;          // present exactly while a turn is open
  std::uint64_t turn_marker = 0;
  std::uint64_t replay_progress = 0;
  bool read_only = false;
  bool replaying = false;
  domain::ChatRunMode run_mode = domain::ChatRunMode::AcceptEdits;
};

// The answer of an ordered request, forwarded by the pump; the caller sets
// `abandoned` when it stops waiting.
struct AcpReply {
  AcpCell<AcpOutcome> answer;
  AcpCell<bool> abandoned;
};

// A request whose answer the pump processes in order with the agent's
// messages. Without a reply the answer completes the open chat turn.
struct PumpCommand {
  std::shared_ptr<AcpReply> reply;
  std::shared_ptr<AcpResponseSlot> response;
};
using AcpCommandQueue = AcpQueue<PumpCommand>;

struct SharedFacts {
  std::filesystem::path workspace_root;
  std::vector<std::filesystem::path> allowed_roots;
  AcpAgentKind kind = AcpAgentKind::OpenCode;
  // Where the agent's file requests do their file work; without one it is
  // done on the pump's own thread.
  core::BlockingPool* blocking = nullptr;
};

class Shared {
 public:
  Shared(SharedFacts facts, std::shared_ptr<AcpRpcClient> client, const core::Clock& clock,
         boost::asio::any_io_executor executor, SessionState state)
      : facts_(std::move(facts)),
        client_(std::move(client)),
        process_(client_->process()),
        clock_(clock),
        executor_(std::move(executor)),
        state_(std::move(state)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Released for good: the client closes with it.
  ~Shared() { client_->shutdown(); }

  template <typename F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

  // Hands the events to the open turn as a running batch; without a
  // listening turn they are dropped.
  void emit(domain::ChatEngineEvents events);
  bool read_only();

  AcpRpcClient& client() const { return *client_; }
  const std::shared_ptr<agents::ProviderProcess>& process() const { return process_; }
  const core::Clock& clock() const { return clock_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  AcpAgentKind kind() const { return facts_.kind; }
  const std::filesystem::path& workspace_root() const { return facts_.workspace_root; }
  const std::vector<std::filesystem::path>& allowed_roots() const { return facts_.allowed_roots; }
  core::BlockingPool* blocking() const { return facts_.blocking; }

 private:
  SharedFacts facts_;
  std::shared_ptr<AcpRpcClient> client_;
  std::shared_ptr<agents::ProviderProcess> process_;
  const core::Clock& clock_;
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  SessionState state_;
};

// Wall-clock milliseconds for event time stamps: 0 before 1970.
std::int64_t acp_time_stamp(const core::Clock& clock);

// "<Agent> exited (code N)", "(signal N)", or "<Agent> exited".
std::string exit_message(AcpAgentKind kind, const std::optional<pty::TerminalExitStatus>& status);

// The pump task of one session; ends when the agent exits, its output ends
// or the command queue closes.
boost::asio::awaitable<void> run_acp_pump(std::shared_ptr<Shared> shared, std::shared_ptr<AcpInboundQueue> inbound,
                                          std::shared_ptr<AcpCommandQueue> commands);

// The handlers the pump calls, one message at a time.
void handle_notification(Shared& shared, const IncomingNotification& notification);
boost::asio::awaitable<void> handle_request(Shared& shared, IncomingRequest request);
void handle_exit(Shared& shared, const AcpExit& exit, std::optional<PumpCommand> held);
// Answers every parked permission request "cancelled"; one resolution
// event per request, in ascending approval id order.
boost::asio::awaitable<domain::ChatEngineEvents> cancel_parked(Shared& shared);
// With the state lock held.
void finish_prompt(SessionState& state, domain::ChatEngineEvents events, const std::optional<std::string>& stop_reason,
                   std::int64_t now_unix_ms, const std::optional<domain::ChatUsage>& usage);
void fail_prompt(SessionState& state, domain::ChatEngineEvents events, std::string failure, std::int64_t now_unix_ms);

}  // namespace vz::chat::acp
