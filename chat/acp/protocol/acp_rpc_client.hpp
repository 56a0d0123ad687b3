#pragma once

// The JSON-RPC endpoint of one agent program speaking the Agent Client
// Protocol over its standard streams. A read-loop task reads the program's
// output, settles the answers to our requests itself and hands the agent's
// requests, notifications and finally its exit to the session pump through
// a bounded queue of 64. Every write and every ordinary request has a
// 60-second budget on the core clock; a write or a send that cannot finish
// in time shuts the client down and ends the program's process tree.
//
// All operations may be called from any task; none holds a lock across a
// wait. Once closed, a client stays closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/acp/protocol/acp_jsonrpc.hpp"
#include "chat/acp/protocol/acp_queue.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {
class LifeBoundProcess;
class ProviderOutputReceiver;
class ProviderProcess;
}  // namespace vz::agents

namespace vz::chat::acp {

// The program's end as the process layer reported it; no status when its
// output ended without one.
struct AcpExit {
  std::optional<pty::TerminalExitStatus> status;
  friend bool operator==(const AcpExit&, const AcpExit&) = default;
};

// Spawn options carrying only a task's name.
core::SpawnOptions acp_task_options(std::string_view name);

// The read loop stopped at a message it refused (RefusedMessage): the
// agent broke the protocol and the session must end, its program too.
struct AcpRefusal {
  friend bool operator==(const AcpRefusal&, const AcpRefusal&) = default;
};

// What the read loop hands to the pump; the exit or a refusal is always the
// last.
using Inbound = std::variant<IncomingRequest, IncomingNotification, AcpExit, AcpRefusal>;
using AcpInboundQueue = AcpQueue<Inbound>;

// Where the answer to one request arrives: the result, the agent's error,
// or Closed when it will never come.
using AcpResponseSlot = AcpCell<AcpOutcome>;

class AcpRpcClient {
 public:
  struct Started {
    std::shared_ptr<AcpRpcClient> client;
    std::shared_ptr<AcpInboundQueue> inbound;  // for the pump
  };

  // Starts the read loop on `executor` over the program's output, taken
  // by its start (read there, so that an answer wakes no other thread).
  // The loop ends the program's life with the exit it reads, or with the
  // end of the output.
  static Started start(std::shared_ptr<agents::LifeBoundProcess> process, agents::ProviderOutputReceiver output,
                       const core::Clock& clock, const boost::asio::any_io_executor& executor);

  AcpRpcClient(std::shared_ptr<agents::ProviderProcess> process, const core::Clock& clock);
  AcpRpcClient(const AcpRpcClient&) = delete;
  AcpRpcClient& operator=(const AcpRpcClient&) = delete;
  ~AcpRpcClient();

  // A request with the 60-second budget.
  boost::asio::awaitable<AcpOutcome> request(std::string method, core::Json params);
  // Sends and waits for the answer, all within `budget`. A send that does
  // not finish in time ends the client and the program; an answer that
  // does not come in time only gives up this request.
  boost::asio::awaitable<AcpOutcome> request_with_timeout(std::string method, core::Json params,
                                                          std::chrono::steady_clock::duration budget);
  // Registers and writes a request; the caller waits on the slot itself.
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, std::shared_ptr<AcpResponseSlot>>, AcpError>>
  send_request_with_id(std::string method, core::Json params);
  boost::asio::awaitable<std::expected<std::shared_ptr<AcpResponseSlot>, AcpError>> send_request(std::string method,
                                                                                                 core::Json params);

  boost::asio::awaitable<std::expected<void, AcpError>> notify(std::string method, core::Json params);
  boost::asio::awaitable<std::expected<void, AcpError>> respond(RequestId id, core::Json result);
  boost::asio::awaitable<std::expected<void, AcpError>> respond_error(RequestId id, std::int64_t code,
                                                                      std::string message);
  // One message as one line, within 60 seconds.
  boost::asio::awaitable<std::expected<void, AcpError>> write(core::Json message);

  // Gives up a request: its slot then reports Closed.
  void forget(std::uint64_t id);
  // Stops the read loop; every waiting request sees Closed. Idempotent.
  void shutdown();

  bool is_open() const { return pending_->is_open(); }
  std::size_t waiting() const { return pending_->waiting(); }
  const std::shared_ptr<agents::ProviderProcess>& process() const { return process_; }

 private:
  // Shuts down and ends the program's process tree, awaited.
  boost::asio::awaitable<void> abandon();
  // The message as one line by `deadline`; missing it ends the client and
  // the program and fails with Timeout(`timeout_label`).
  boost::asio::awaitable<std::expected<void, AcpError>> write_message(core::Json message, core::SteadyTime deadline,
                                                                      std::string timeout_label);
  // A new id and its slot in the table.
  std::expected<std::pair<std::uint64_t, std::shared_ptr<AcpResponseSlot>>, AcpError> register_request();

  std::shared_ptr<agents::ProviderProcess> process_;
  const core::Clock& clock_;
  std::shared_ptr<AcpPendingTable> pending_ = std::make_shared<AcpPendingTable>();
  std::mutex read_loop_mutex_;
  std::optional<core::TaskHandle> read_loop_;
};

}  // namespace vz::chat::acp
