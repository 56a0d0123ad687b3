// libFuzzer target for the import planner (cmake --preset fuzz; scripts/fuzz
// runs it). The input is split at 0xFF bytes (which UTF-8 never holds) into
// the four sources agents, workspaces, routines and chats. Besides not
// crashing, the promises checked are: planning never fails against a sound
// target, planning again gives the very same plan, every report's skipped
// rows add up, and records never outnumber the rows the pre-scan counted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/profile_folder/legacy_import_planner.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace legacy = vz::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::optional<std::string_view>, 4> texts;
  for (auto& text : texts) {
    const std::size_t cut = rest.find('\xFF');
    text = rest.substr(0, cut);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const legacy::LegacyImportSources sources{texts[0], texts[1], texts[2], texts[3]};
  const legacy::LegacyImportTarget target{.now_unix_ms = 1'735'689'600'000};
  auto plan = legacy::plan_legacy_import(sources, target);
  fuzz_check(plan.has_value());
  fuzz_check(legacy::plan_legacy_import(sources, target) == plan);
  const auto& report = plan->report;
  for (const auto* source : {&report.agents, &report.workspaces, &report.routines, &report.chats}) {
    std::uint64_t skipped = 0;
    for (const auto& reason : source->reasons) skipped += reason.count;
    fuzz_check(skipped == source->rows_skipped);
    const bool read = source->outcome == legacy::LegacySourceOutcome::Loaded ||
                      source->outcome == legacy::LegacySourceOutcome::Salvaged;
    // A source read row by row accounts for every row once.
    if (read) fuzz_check(source->rows_imported + source->rows_skipped == source->rows_seen);
  }
  fuzz_check(plan->agents.size() == report.agents.rows_imported);
  fuzz_check(plan->places.size() == report.workspaces.rows_imported + report.implicit_place_count);
  return 0;
}
