/*
 * Works as a state machine its caller drives: start, answered and called each take in one outcome,
 * and the step they return says what to do before the next feed. start leads to exchange, an
 * answer to next, and next to a call, another exchange or the end. results_ grows over the whole
 * pass, while response_ and next_call_ describe just the answer in hand.
 */
#include "agents/reflection/reflection_pass.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/uuid.hpp"

namespace vz::agents {

namespace {

using Outcome = ReflectionRunOutcome;

std::string tool_request(const ReflectionCall& call) {
  const std::string id = core::Uuid::v4().to_string();
  // The arguments change JSON library by way of their text. nlohmann::json keeps object keys
  // sorted, so the request's members come out in key order.
  nlohmann::json params = {{"arguments", nlohmann::json::parse(call.arguments.dump())},
                           {"idempotency_key", id},
                           {"name", std::string(tool_wire_name(call.name))}};
  nlohmann::json request = {
      {"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", std::move(params)}, {"schema_version", 1}};
  return request.dump();
}

}  // namespace

ReflectionPass::ReflectionPass(const ReflectionRequest& request)
    : prompt_(request.prompt),
      refused_(request.prompt.size() > kReflectionInputMaxBytes || !is_exact_reflection_catalog(request.catalog)) {}

ReflectionPassStep ReflectionPass::start(bool admitted) {
  // Refusal is tested before admission, so a refused request ends as failed even when it is no
  // longer admitted. A start after an exchange has gone out fails too.
  if (over_ || refused_ || exchanges_ > 0) return end(Outcome::Failed);
  return exchange(admitted);
}

ReflectionPassStep ReflectionPass::answered(std::optional<std::string> answer, bool admitted) {
  if (over_ || !answer) return end(Outcome::Failed);
  std::optional<ReflectionResponse> response = decode_reflection_response(*answer);
  if (!response) return end(Outcome::Failed);
  response_ = std::move(*response);
  next_call_ = 0;
  return next(admitted);
}

ReflectionPassStep ReflectionPass::called(std::expected<std::string, ReflectionToolFailure> result, bool admitted) {
  // A result counts only while a call is outstanding; without this test the index below could run
  // past the calls.
  if (over_ || next_call_ >= response_.calls.size()) return end(Outcome::Failed);
  if (!result) return end(result.error() == ReflectionToolFailure::Cancelled ? Outcome::Cancelled : Outcome::Failed);
  auto parsed = core::parse_json(*result);
  if (!parsed) return end(Outcome::Failed);
  results_.emplace_back(response_.calls[next_call_].name, std::move(*parsed));
  ++next_call_;
  return next(admitted);
}

ReflectionPassStep ReflectionPass::end(ReflectionRunOutcome outcome) {
  over_ = true;
  return {ReflectionPassStep::End{outcome}};
}

ReflectionPassStep ReflectionPass::next(bool admitted) {
  if (next_call_ < response_.calls.size()) {
    if (!admitted) return end(Outcome::Cancelled);
    return {ReflectionPassStep::Call{tool_request(response_.calls[next_call_])}};
  }
  if (response_.done) return end(Outcome::Succeeded);
  // Reached only once the answer's calls have run, so the calls of the third answer still go out
  // before the pass fails.
  if (exchanges_ == kReflectionExchanges) return end(Outcome::Failed);
  return exchange(admitted);
}

ReflectionPassStep ReflectionPass::exchange(bool admitted) {
  if (!admitted) return end(Outcome::Cancelled);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& [name, result] : results_) {
    results.push_back({{"name", std::string(tool_wire_name(name))}, {"result", nlohmann::json::parse(result.dump())}});
  }
  std::string input = nlohmann::json{{"conversation", prompt_}, {"tool_results", std::move(results)}}.dump();
  if (input.size() > kReflectionInputMaxBytes) return end(Outcome::Failed);
  ++exchanges_;
  // With the old answer cleared, a tool result that comes in while the exchange is running finds
  // no call and ends the pass.
  response_ = {};
  return {ReflectionPassStep::Exchange{std::move(input)}};
}

}  // namespace vz::agents
