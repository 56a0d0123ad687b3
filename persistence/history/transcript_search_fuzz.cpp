// libFuzzer target for the text side of transcript search (cmake --preset
// fuzz; scripts/fuzz runs it). The input is a cursor, a query and a message
// separated by NUL bytes. Besides not crashing, the promises checked are: an
// accepted cursor's id is a slice of 1 to 100 bytes of it; a cleaned text
// holds no control or bidirectional embedding character and at most the
// characters asked for; a position maps to a character index within the
// text; a snippet is at most 240 characters. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/text/unicode.hpp"
#include "persistence/history/transcript_match.hpp"
#include "persistence/history/transcript_search.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

std::string_view next_part(std::string_view& input) {
  const std::size_t end = input.find('\0');
  const std::string_view part = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return part;
}

bool clean_text(std::string_view text) {
  bool clean = true;
  vz::core::for_each_scalar(text, [&](char32_t scalar) {
    clean = clean && !vz::core::is_control(scalar) && !(scalar >= 0x202A && scalar <= 0x202E) &&
            !(scalar >= 0x2066 && scalar <= 0x2069);
  });
  return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vz::persistence;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string cursor(next_part(input));
  const std::string query(next_part(input));
  const std::string_view message = input;

  if (auto parsed = search_cursor(cursor); parsed && *parsed) {
    fuzz_check(!(*parsed)->id.empty() && (*parsed)->id.size() <= kSearchCursorIdMaxBytes);
  }
  const std::string cleaned = clean(message, 50);
  fuzz_check(clean_text(cleaned) && vz::core::scalar_count(cleaned) <= 50);

  const SearchTerms terms = search_terms(query);
  const std::string lowered = lower_text(message);
  for (const std::string& term : terms.terms) {
    const std::size_t at = lowered.find(term);
    if (at == std::string::npos) continue;
    fuzz_check(lowered_position_to_index(message, at) <= vz::core::scalar_count(message));
    fuzz_check(vz::core::scalar_count(snippet_around(message, at)) <= kSnippetChars);
  }
  return 0;
}
