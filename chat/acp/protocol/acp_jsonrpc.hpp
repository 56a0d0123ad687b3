#pragma once

// The JSON-RPC 2.0 framing of the Agent Client Protocol, independent of how
// lines reach the agent program: message encoding, classification of the
// agent's output lines, and the table of requests waiting for an answer.
//
// Every message is one compact JSON object on one line, members in
// ascending key order. The client's own request ids are the numbers 1, 2, 3
// ... and never reused; ids of the agent's requests are strings or signed
// 64-bit integers and are written back unchanged. A request under any other
// id is refused: the session ends on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/json.hpp"

namespace vz::chat::acp {

// Capacity of the queue of requests, notifications and the exit that the
// read side hands to the session pump.
inline constexpr std::size_t kAcpInboundQueueCapacity = 64;
// Budget of a write and of an ordinary request.
inline constexpr std::chrono::seconds kAcpRequestBudget{60};

// Error codes sent in answers to the agent's requests.
inline constexpr std::int64_t kAcpMethodNotFound = -32601;
inline constexpr std::int64_t kAcpInvalidParams = -32602;
inline constexpr std::int64_t kAcpInternalError = -32603;
inline constexpr std::int64_t kAcpResourceNotFound = -32002;

inline constexpr std::string_view kAcpAgentErrorMessage = "The agent reported an error.";

// The id of a request the agent sent: a string or a signed 64-bit integer.
using RequestId = std::variant<std::string, std::int64_t>;

// A failed client operation.
struct AcpError {
  // The agent answered with an error response.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    std::optional<core::Json> data;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  // The process layer refused or failed a write (its own text).
  struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  // A deadline passed; the label is a fixed text, never the agent's.
  struct Timeout {
    std::string operation;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // The client is closed, or the answer will never come.
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // "frame is not serializable" or "pending map poisoned".
  struct Internal {
    std::string message;
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  using Value = std::variant<Rpc, Transport, Timeout, Closed, Internal>;
  Value value;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const AcpError&, const AcpError&) = default;
};

// What a request comes back with: the "result", or the reason there is none.
using AcpOutcome = std::expected<core::Json, AcpError>;

// A request of the agent.
struct IncomingRequest {
  std::string method;
  RequestId id;
  core::Json params;  // null when the message had none
  friend bool operator==(const IncomingRequest&, const IncomingRequest&) = default;
};

struct IncomingNotification {
  std::string method;
  core::Json params;  // null when absent
  friend bool operator==(const IncomingNotification&, const IncomingNotification&) = default;
};

// An answer to one of the client's requests. The id may be negative (and
// then answers nothing of ours).
struct IncomingResponse {
  std::int64_t id = 0;
  AcpOutcome outcome;
  friend bool operator==(const IncomingResponse&, const IncomingResponse&) = default;
};

// A request the client will not take: its id is neither a string nor a
// signed 64-bit integer (a fraction, a larger integer, a boolean, an array
// or an object), so no answer could carry it back and the agent would wait
// for one in vain. A null id still makes a notification.
struct RefusedMessage {
  std::string_view reason;  // fixed text for the log
  friend bool operator==(const RefusedMessage&, const RefusedMessage&) = default;
};
inline constexpr std::string_view kAcpRequestIdRefused = "request_id_invalid";

// One incoming object, classified; monostate means it is ignored.
using IncomingMessage =
    std::variant<std::monostate, IncomingRequest, IncomingNotification, IncomingResponse, RefusedMessage>;

// The fixed label of a method for timeouts: the method itself for the
// protocol methods the client sends, "request" for anything else.
std::string_view static_method_label(std::string_view method);

// Compact text with the members of every object in ascending key order, or
// Internal("frame is not serializable") when it cannot be written as JSON
// (text that is not UTF-8, for example).
std::expected<std::string, AcpError> encode_acp_message(const core::Json& message);

core::Json request_message(std::uint64_t id, std::string_view method, const core::Json& params);
core::Json notification_message(std::string_view method, const core::Json& params);
core::Json response_message(const RequestId& id, const core::Json& result);
// No "data" member.
core::Json error_response_message(const RequestId& id, std::int64_t code, std::string_view message);

// The JSON object of one output line: white space around it removed, the
// first remaining character "{", exactly one object. Nothing otherwise.
std::optional<core::Json> parse_acp_line(std::string_view line);

// Sorts one incoming object into request, notification, response or ignored.
IncomingMessage classify_acp_message(core::Json message);

// The `Rpc` error an "error" member stands for.
AcpError rpc_error_from(const core::Json& error);

// Requests waiting for their answers. Each waiter is called exactly once:
// with the answer, or with Closed when it is forgotten, replaced or the
// table closes. Waiters are called without the table's lock held.
class AcpPendingTable {
 public:
  using Waiter = std::function<void(AcpOutcome)>;

  // The next request id: 1, 2, 3 ...
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Registers a waiter under `id` (replacing, and closing, an earlier one).
  // Closed when the table is closed.
  std::expected<void, AcpError> add(std::uint64_t id, Waiter waiter);
  // Hands the answer to the waiter of `id`; false when nobody waits on it
  // (unknown or negative id, table closed).
  bool settle(std::int64_t id, AcpOutcome outcome);
  // Drops the waiter of `id`, which then sees Closed; unknown ids are ignored.
  void forget(std::uint64_t id);
  // Closes the table for good; every waiter sees Closed. Idempotent.
  void close();
  bool is_open() const;
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::map<std::uint64_t, Waiter>> waiters_{std::in_place};
  std::atomic<std::uint64_t> next_id_{1};
};

// What the read side does with one line of the agent's standard output:
// responses are settled in `pending` at once; requests, notifications and
// a refused request are returned for the pump; everything else is dropped.
using AcpLineMessage = std::variant<IncomingRequest, IncomingNotification, RefusedMessage>;
std::optional<AcpLineMessage> read_acp_line(std::string_view line, AcpPendingTable& pending);

}  // namespace vz::chat::acp
