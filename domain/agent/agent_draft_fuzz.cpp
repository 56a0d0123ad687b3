// libFuzzer target for the hosted draft answer (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing, the promises checked are the
// reader's own bounds: an object read has at most 32 members with unique
// keys, and an answer read leaves a ready draft whose name and brief are
// within their limits and whose row id passes the opaque-id rule; a refused
// answer that names a row always records it for deletion; the draft's cut to
// a number of grapheme clusters falls where Unicode segmentation puts it. A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "domain/agent/agent_draft_lifecycle.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::domain;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto members = parse_object(input)) {
    fuzz_check(members->size() <= kDraftJsonMaxMembers);
    for (std::size_t i = 0; i < members->size(); ++i) {
      for (std::size_t j = i + 1; j < members->size(); ++j) fuzz_check((*members)[i].key != (*members)[j].key);
    }
  }
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, kDraftNameMaxGraphemes, size}) {
    fuzz_check(truncate_graphemes(input, limit) == vz::core::clip_graphemes(input, limit));
  }
  AgentDraftLifecycle lifecycle;
  fuzz_check(lifecycle.begin("request-1", true, "seed", 0, 1'000).has_value());
  const bool read = lifecycle.complete_hosted("request-1", input, 1).has_value();
  if (const auto* ready = std::get_if<draft_state::Ready>(&lifecycle.state())) {
    fuzz_check(read);
    fuzz_check(vz::core::grapheme_count_at_most(ready->draft.name, kDraftNameMaxGraphemes));
    fuzz_check(!ready->draft.name.empty() && !vz::core::has_control(ready->draft.name));
    fuzz_check(!ready->draft.brief.empty() &&
               vz::core::trim_white_space(ready->draft.brief).size() == ready->draft.brief.size());
    fuzz_check(!ready->row_id || validate_opaque_id(*ready->row_id).has_value());
  } else {
    fuzz_check(!read);
    const bool cleanup = std::holds_alternative<draft_state::CleanupRequired>(lifecycle.state());
    fuzz_check(cleanup == hosted_row_hint(input).has_value());
  }
  return 0;
}
