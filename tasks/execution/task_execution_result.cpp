#include "tasks/execution/task_execution_result.hpp"

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::tasks::execution {
namespace {

namespace codec = core::codec;

// Members may come in any order and others are skipped; each of these must
// stand exactly once (the parser refuses a repeated one).
constexpr core::codec::Policy kAgentRecord{.unknown = core::UnknownMembers::Ignore};

constexpr auto kCheck = codec::record<TaskExecutionCheck>(
    "struct TaskExecutionCheck", kAgentRecord, codec::field("name", &TaskExecutionCheck::name),
    codec::field("passed", &TaskExecutionCheck::passed), codec::field("evidence", &TaskExecutionCheck::evidence));

// A list of more checks than the bound is refused before any is read.
constexpr auto kResult = codec::record<TaskExecutionResult>(
    "struct TaskExecutionResult", kAgentRecord, codec::field("status", &TaskExecutionResult::status),
    codec::field("summary", &TaskExecutionResult::summary),
    codec::field("checks", &TaskExecutionResult::checks, codec::array_of(codec::nested(kCheck), kCheckLimit)));

bool characters_within(std::string_view text, std::size_t least, std::size_t most) {
  // A text has no more characters than bytes, and at least one when it has
  // a byte: within the bounds in bytes, it needs no counting (least is 0 or 1).
  if (text.size() >= least && text.size() <= most) return true;
  const std::size_t count = core::scalar_count(text);
  return count >= least && count <= most;
}

bool within_bounds(const TaskExecutionResult& result) {
  if (result.status != "complete" && result.status != "blocked") return false;
  if (!characters_within(result.summary, 1, kSummaryCharacterLimit)) return false;
  for (const TaskExecutionCheck& check : result.checks) {
    if (!characters_within(check.name, 1, kCheckNameCharacterLimit)) return false;
    if (!characters_within(check.evidence, 0, kEvidenceCharacterLimit)) return false;
  }
  return true;
}

}  // namespace

std::optional<TaskExecutionResult> TaskExecutionResult::parse(std::string_view reply) {
  const std::size_t opening = reply.rfind(kResultOpening);
  if (opening == std::string_view::npos) return std::nullopt;
  const std::size_t start = opening + kResultOpening.size();
  const std::size_t closing = reply.find(kResultClosing, start);
  if (closing == std::string_view::npos) return std::nullopt;
  const std::string_view content = reply.substr(start, closing - start);
  if (content.size() > kResultContentLimit) return std::nullopt;

  auto value = core::parse_json(content, {.max_bytes = kResultContentLimit});
  if (!value) return std::nullopt;
  auto result = kResult.read(*value);
  if (!result || !within_bounds(*result)) return std::nullopt;
  return std::move(*result);
}

std::string TaskExecutionResult::text() const {
  std::string out = summary;
  for (const TaskExecutionCheck& check : checks) {
    out += '\n';
    out += check.passed ? "PASS " : "FAIL ";
    out += check.name;
    out += ": ";
    out += check.evidence;
  }
  return out;
}

}  // namespace vz::tasks::execution
