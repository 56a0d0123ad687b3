// libFuzzer target for file links in terminal output (cmake --preset fuzz;
// scripts/fuzz runs it): untrusted link text and trusted directories, in
// both path dialects. Besides not crashing, the promises checked are the
// reader's own limits: no accepted path holds "." or ".." or an empty name,
// and no link more segments than a path may have (a trusted directory has no
// segment limit: joining a link onto a deeper one is refused instead). A
// broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/shell/file_link.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

using namespace vz::domain::file_link;

void check_names(const LexicalPath& path) {
  for (const auto& name : path.segments) fuzz_check(!name.empty() && name != "." && name != "..");
}

void check_lexical(const LexicalPath& path) {
  fuzz_check(path.segments.size() <= kLexicalPathMaxSegments);
  check_names(path);
}

void check_steps(const std::vector<PathSegment>& steps) {
  for (const auto& step : steps)
    fuzz_check(step.is_parent() ? step.name.empty() : !step.name.empty() && step.name != ".");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (PathDialect dialect : {PathDialect::Posix, PathDialect::Windows}) {
    if (auto directory = parse_trusted_directory(text, dialect)) {
      check_names(*directory);
      // The limit holds for every path joined onto it.
      if (auto joined = directory->join(std::vector{PathSegment::named("x")})) check_lexical(*joined);
    }
    auto link = parse_candidate(text, dialect);
    if (!link) continue;
    fuzz_check(text.size() <= kLinkTextMaxBytes);
    if (const auto* absolute = std::get_if<AbsoluteLink>(&*link)) check_lexical(absolute->path);
    if (const auto* relative = std::get_if<RelativeLink>(&*link)) check_steps(relative->segments);
    if (const auto* home = std::get_if<HomeRelativeLink>(&*link)) check_steps(home->segments);
  }
  return 0;
}
