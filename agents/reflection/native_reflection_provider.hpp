#pragma once

// The reflection provider that really runs passes: the Agent's own Claude
// Code or Codex, started fresh for every exchange in an empty private
// folder with its own tools, MCP servers, hooks and memory switched off and
// a fixed system prompt. The program only answers with the memory tool calls
// it wants (at most two per answer); the provider runs them through the
// pass's tool transport and feeds the results into the next exchange, for at
// most three exchanges within 60 seconds of getting one of the two run
// permits.
//
// The rules of a pass's exchanges stand in reflection_pass.hpp, those of
// reading one exchange's answer in reflection_answer_reader.hpp; the
// provider waits, runs the programs and the calls, and carries out what
// those two answer.
//
// A pass ends as soon as it is no longer admitted or `cancel_all` is called:
// its program is ended and its folder removed. Any executor; the provider
// starts no threads.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process/provider_process.hpp"
#include "agents/reflection/reflection_transport.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents {

extern const std::string_view kReflectionSystemPrompt;

inline constexpr std::size_t kReflectionInputMaxBytes = 192'000;
inline constexpr std::size_t kReflectionOutputMaxBytes = 262'144;
inline constexpr std::size_t kReflectionAnswerMaxBytes = 24'000;
inline constexpr std::size_t kReflectionAnswerMaxItems = 32;
inline constexpr std::size_t kReflectionExchanges = 3;
inline constexpr std::size_t kReflectionCallsPerAnswer = 2;

struct NativeReflectionOptions {
  std::chrono::steady_clock::duration run_limit = std::chrono::seconds(60);
  std::size_t permits = 2;
};

class NativeReflectionProvider final : public ReflectionProviderTransport {
 public:
  NativeReflectionProvider(std::shared_ptr<ProviderProcessBackend> backend, std::shared_ptr<const core::Clock> clock,
                           NativeReflectionOptions options = {});
  ~NativeReflectionProvider() override;

  boost::asio::awaitable<ReflectionRunOutcome> run(ReflectionRequest request,
                                                   std::shared_ptr<ReflectionToolTransport> tools,
                                                   ReflectionAdmissionToken token) override;
  boost::asio::awaitable<void> cancel_all() override;

  // Passes inside `run`, waiting for a permit or running.
  std::size_t running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

struct ReflectionCall {
  AgentToolName name = AgentToolName::MemorySearch;
  core::Json arguments;
};

struct ReflectionResponse {
  std::vector<ReflectionCall> calls;
  bool done = false;
};

// One answer of the program: "nothing to save", or {"calls": [...], "done":
// bool} (or [calls, done]), possibly inside a ```json fence. Nothing when it
// is anything else, holds more than two calls or a tool other than the five
// memory tools.
std::optional<ReflectionResponse> decode_reflection_response(std::string_view text);

// The program's arguments for one exchange; nothing for an engine other
// than Claude Code and Codex.
std::optional<std::vector<std::string>> reflection_arguments(domain::AgentEngine engine, std::string_view model,
                                                             const std::filesystem::path& working_folder);

}  // namespace vz::agents
