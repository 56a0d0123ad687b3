// libFuzzer target for what task execution reads back (cmake --preset
// fuzz; scripts/fuzz runs it): an agent's reply with its result block, and
// a stored executions file's runs. Besides not crashing, the promises
// checked are: a parsed result's status is one of the two words, and a run
// that was read is read again, unchanged, from its own stored text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/execution/task_execution_result.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace execution = vz::tasks::execution;

namespace {

constexpr std::string_view kNow = "2026-01-01T00:00:00Z";

void read_runs(std::string_view text) {
  auto value = vz::core::parse_json(text, {.max_bytes = 1 << 20});
  if (!value || !value->is_object()) return;
  const auto runs = value->find("runs");
  if (runs == value->end() || !runs->is_array()) return;
  for (const vz::core::Json& stored : *runs) {
    auto run = execution::read_task_execution(stored, "$.runs[]", kNow);
    if (!run) continue;
    auto again = vz::core::parse_json(execution::to_text(*run));
    fuzz_check(again.has_value());
    auto reread = execution::read_task_execution(*again, "$", kNow);
    fuzz_check(reread.has_value() && *reread == *run);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto result = execution::TaskExecutionResult::parse(text)) {
    fuzz_check(result->status == "complete" || result->status == "blocked");
    (void)result->text();
  }
  read_runs(text);
  return 0;
}
