#pragma once

// The seams of a reflection pass. The worker hands a `ReflectionRequest` to
// a `ReflectionProviderTransport`, which runs the Agent's program and sends
// each memory tool call it asks for back through the pass's
// `ReflectionToolTransport`. Every part checks the shared admission, which
// the worker closes at sign-out and quit.
//
// Implementations run on the task runtime; any executor.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/tools/agent_tool_call.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

// Whether reflection passes may go on. Closing moves `generation` on, so
// passes scheduled earlier stop for good; `reopen` admits new passes only.
class ReflectionAdmission {
 public:
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  // Clears `open` first, then raises the generation: a pass scheduled at the
  // same moment either sees it closed or carries a stale generation.
  void close();
  // After a close: raises the generation again, then sets `open`. Nothing
  // while open, so running passes go on.
  void reopen();
  // Completes once a pass of `generation` is no longer admitted.
  boost::asio::awaitable<void> lost(std::uint64_t generation);

 private:
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> open_{true};
  core::Watch<std::uint64_t> closes_{0};
};

struct ReflectionAdmissionToken {
  std::shared_ptr<ReflectionAdmission> admission;
  std::uint64_t generation = 0;

  bool admitted() const { return admission && admission->is_open() && admission->generation() == generation; }
  boost::asio::awaitable<void> lost() const { return admission->lost(generation); }
};

struct ReflectionRequest {
  std::string prompt;
  std::vector<AgentToolName> catalog;
  std::string model;
  core::Uuid thread_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

// In this order.
enum class ReflectionRunOutcome : std::uint8_t { Unavailable, Failed, Cancelled, Succeeded };
std::string_view outcome_name(ReflectionRunOutcome outcome);

enum class ReflectionToolFailure : std::uint8_t { Failed, Cancelled };

class ReflectionToolTransport {
 public:
  virtual ~ReflectionToolTransport() = default;
  // One JSON-RPC "tools/call" request; the tool's JSON result text.
  virtual boost::asio::awaitable<std::expected<std::string, ReflectionToolFailure>> call_json(std::string request) = 0;
};

class ReflectionProviderTransport {
 public:
  virtual ~ReflectionProviderTransport() = default;
  virtual boost::asio::awaitable<ReflectionRunOutcome> run(ReflectionRequest request,
                                                           std::shared_ptr<ReflectionToolTransport> tools,
                                                           ReflectionAdmissionToken token) = 0;
  // Ends the passes the provider is running; completes once they have ended.
  virtual boost::asio::awaitable<void> cancel_all();
};

// Where no program can run a reflection: every pass is blocked.
class UnavailableReflectionProvider final : public ReflectionProviderTransport {
 public:
  boost::asio::awaitable<ReflectionRunOutcome> run(ReflectionRequest request,
                                                   std::shared_ptr<ReflectionToolTransport> tools,
                                                   ReflectionAdmissionToken token) override;
};

// Exactly memory_add, memory_update, memory_forget, memory_search and
// skill_used, in this order.
bool is_exact_reflection_catalog(std::span<const AgentToolName> catalog);

}  // namespace vz::agents
