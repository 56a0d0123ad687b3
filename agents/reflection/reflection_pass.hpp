#pragma once

// The rules of one reflection pass's exchanges, without running them: the
// provider (native_reflection_provider.cpp) feeds a `ReflectionPass` the
// answer of each exchange and the result of each tool call, with whether
// the pass is still admitted, and carries out the step it gives back.
//
//   1. A prompt above 192,000 bytes, or a catalog other than the five
//      memory tools in order, fails the pass before anything runs.
//   2. Every exchange sends the pass's state object, written compactly:
//      {"conversation": the prompt, "tool_results": [{"name", "result"}...]},
//      members in the order of their keys; one above 192,000 bytes fails
//      the pass.
//   3. An exchange without an answer (it failed), or whose answer does not
//      decode (decode_reflection_response), fails the pass.
//   4. The answer's calls go out one after the other as JSON-RPC
//      "tools/call" requests, each with a new id that is also its
//      idempotency key. A refused call ends the pass with the refusal's
//      outcome; a result that is not JSON fails it; any other result joins
//      the state's tool results, with its tool's name.
//   5. Once its calls are done, an answer that says it is done succeeds;
//      otherwise the next exchange follows, and after three the pass fails.
//   6. A pass no longer admitted is cancelled before its next exchange or
//      call.
// After its end, the pass fails anything more.
//
// One pass per run of the provider, owned by its task; not synchronised.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/reflection/native_reflection_provider.hpp"
#include "agents/reflection/reflection_transport.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents {

struct ReflectionPassStep {
  // Run the program once with `input` on its standard input; feed
  // `answered` its answer.
  struct Exchange {
    std::string input;
  };
  // Send one tool call through the pass's tool transport; feed `called`
  // its result.
  struct Call {
    std::string request;
  };
  struct End {
    ReflectionRunOutcome outcome;
  };
  std::variant<Exchange, Call, End> value;
};

class ReflectionPass {
 public:
  explicit ReflectionPass(const ReflectionRequest& request);

  ReflectionPassStep start(bool admitted);
  // The exchange's answer text; none: the exchange failed.
  ReflectionPassStep answered(std::optional<std::string> answer, bool admitted);
  ReflectionPassStep called(std::expected<std::string, ReflectionToolFailure> result, bool admitted);

 private:
  ReflectionPassStep end(ReflectionRunOutcome outcome);
  // The next call of the answer in hand, or what follows the answer.
  ReflectionPassStep next(bool admitted);
  ReflectionPassStep exchange(bool admitted);

  std::string prompt_;
  bool refused_ = false;
  std::vector<std::pair<AgentToolName, core::Json>> results_;
  ReflectionResponse response_;
  std::size_t next_call_ = 0;
  std::size_t exchanges_ = 0;
  bool over_ = false;
};

}  // namespace vz::agents
