// libFuzzer target for file links in terminal output (cmake --preset fuzz;
// scripts/fuzz runs it): untrusted link text and trusted directories, in
// both path dialects. Besides not crashing, the promises checked are the
// reader's own limits: no accepted path holds "." or ".." or an empty name,
// nor more segments than a path may have. A broken promise traps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "domain/shell/file_link.hpp"

namespace {

using namespace vz::domain::file_link;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void check_lexical(const LexicalPath& path) {
  check(path.segments.size() <= kLexicalPathMaxSegments);
  for (const auto& name : path.segments) check(!name.empty() && name != "." && name != "..");
}

void check_steps(const std::vector<PathSegment>& steps) {
  for (const auto& step : steps) check(step.is_parent() ? step.name.empty() : !step.name.empty() && step.name != ".");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (PathDialect dialect : {PathDialect::Posix, PathDialect::Windows}) {
    if (auto directory = parse_trusted_directory(text, dialect)) check_lexical(*directory);
    auto link = parse_candidate(text, dialect);
    if (!link) continue;
    check(text.size() <= kLinkTextMaxBytes);
    if (const auto* absolute = std::get_if<AbsoluteLink>(&*link)) check_lexical(absolute->path);
    if (const auto* relative = std::get_if<RelativeLink>(&*link)) check_steps(relative->segments);
    if (const auto* home = std::get_if<HomeRelativeLink>(&*link)) check_steps(home->segments);
  }
  return 0;
}
