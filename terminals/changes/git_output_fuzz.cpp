// libFuzzer target for git's output as the changes pane reads it (cmake
// --preset fuzz; scripts/fuzz runs it): the input is read as the status
// records of `git status --porcelain=v1 -z`, as the counts of `git
// rev-list --left-right --count`, and as one file's unified diff, which is
// then masked as the pane shows it. Besides not crashing, the promises
// checked are: every record read is well-formed UTF-8 and only a rename or
// copy has an old path; counts read write back to the same counts; a diff
// keeps at most its line cap, is cut only there, and numbers exactly the
// lines each side holds; a masked line holds no control character but a
// tab and no user information in an address, and masking it again changes
// nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/text/unicode.hpp"
#include "terminals/changes/file_diff.hpp"
#include "terminals/changes/git_runner.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;
namespace core = vz::core;
namespace changes = vz::terminals::changes;

namespace {

bool moved(const changes::ChangedFile& file) {
  for (char32_t letter : {file.index, file.worktree}) {
    if (letter == U'R' || letter == U'C') return true;
  }
  return false;
}

void read_status(std::string_view output) {
  for (const changes::ChangedFile& file : changes::parse_porcelain_z(output)) {
    fuzz_check(core::is_valid_utf8(file.path));
    fuzz_check(!file.old_path || (moved(file) && core::is_valid_utf8(*file.old_path)));
    (void)file.view();
  }
  if (auto counts = changes::parse_upstream_counts(output)) {
    const std::string written = std::to_string(counts->behind) + "\t" + std::to_string(counts->ahead) + "\n";
    fuzz_check(changes::parse_upstream_counts(written) == counts);
  }
}

// Whether an address in `line` still names a user: an "@" between a "://"
// and the end of its authority.
bool names_a_user(std::string_view line) {
  for (std::size_t marker = line.find("://"); marker != std::string_view::npos; marker = line.find("://", marker + 1)) {
    for (std::size_t at = marker + 3; at < line.size(); ++at) {
      const char c = line[at];
      if (std::string_view(" \t\n\r\v\f/\"'<>`").find(c) != std::string_view::npos) break;
      if (c == '@') return true;
    }
  }
  return false;
}

bool has_control(std::string_view line) {
  bool found = false;
  core::for_each_scalar(line, [&found](char32_t scalar) {
    if ((scalar < 0x20 && scalar != U'\t') || (scalar >= 0x7F && scalar <= 0x9F)) found = true;
  });
  return found;
}

void read_diff(std::string_view output, std::size_t cap) {
  changes::FileDiffView view = changes::parse_unified_diff(changes::decoded(output), cap);
  fuzz_check(view.lines.size() <= cap && (!view.truncated || view.lines.size() == cap));
  for (const changes::DiffLine& line : view.lines) {
    using Kind = changes::DiffLineKind;
    const bool numbered = line.kind == Kind::Context || line.kind == Kind::Added || line.kind == Kind::Removed;
    fuzz_check(line.old_number.has_value() == (numbered && line.kind != Kind::Added));
    fuzz_check(line.new_number.has_value() == (numbered && line.kind != Kind::Removed));
  }
  changes::redact_diff(view);
  for (const changes::DiffLine& line : view.lines) {
    fuzz_check(!has_control(line.text) && !names_a_user(line.text));
    fuzz_check(changes::redact_secret_tokens(line.text) == line.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  read_status(output);
  // A small cap on some inputs, so that the cut is reached.
  const std::size_t cap = size > 0 && data[0] % 4 == 0 ? data[size - 1] % 8 : changes::kDiffLineCap;
  read_diff(output, cap);
  return 0;
}
