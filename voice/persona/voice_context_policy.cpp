/*
 * Decides whether a path below the workspace root may be shown. `permitted` splits the path and
 * goes down from the root, asking the ignore files of each level before it checks that the next
 * entry exists and is no link. Names are judged by fixed lists, ignore files by a matcher with a
 * step budget. Doubt refuses: an unreadable ignore file, an unsupported pattern or a spent budget
 * excludes the path. A cache passed in keeps ignore texts and entered folders under paths relative
 * to the root, so it must serve one root only.
 */
#include "voice/persona/voice_context_policy.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include "libs/core/text/unicode.hpp"
#include "platform/voice/voice_context_files.hpp"

namespace vz::voice::voice_context {
namespace {

namespace fs = std::filesystem;

// Compared with the whole lowered name, so `Build` is excluded and `builder` is not. Entries in
// these lists must be lower case to match at all.
constexpr std::array<std::string_view, 9> kExcludedNames = {
    "dist", "venv", "build", "target", "vendor", "coverage", "deriveddata", "__pycache__", "node_modules",
};
// Found anywhere in a name, so `tokenizer.cpp` is excluded for its `token`.
constexpr std::array<std::string_view, 6> kExcludedWords = {
    "secret", "credential", "password", "token", "id_rsa", "id_ed25519",
};
constexpr std::array<std::string_view, 5> kExcludedSuffixes = {".pem", ".key", ".p12", ".pfx", ".lock"};

// Changes ASCII letters only, so the result does not hang on the locale and the bytes of longer
// characters stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

bool holds_control(std::string_view name) {
  bool found = false;
  // Looks at decoded characters, not bytes. The callback cannot end the scan, so an earlier hit is
  // carried along.
  core::for_each_scalar(name, [&found](char32_t c) { found = found || core::is_control(c); });
  return found;
}

bool excluded_name(std::string_view component) {
  // Doubled and trailing slashes yield empty components, which are no reason to refuse. `front`
  // and `back` below also need a character to look at.
  if (component.empty()) return false;
  const std::string name = ascii_lowered(component);
  const auto has = [&name](std::string_view needle) { return name.find(needle) != std::string::npos; };
  const auto ends = [&name](std::string_view suffix) { return name.ends_with(suffix); };
  // The leading dot covers `.`, `..`, `.git` and other hidden names in one test.
  return name.front() == '.' || name.back() == ' ' || name.back() == '.' || has(":") || has("\\") ||
         holds_control(name) || std::ranges::find(kExcludedNames, name) != kExcludedNames.end() ||
         std::ranges::any_of(kExcludedWords, has) || std::ranges::any_of(kExcludedSuffixes, ends);
}

// -- Ignore files ----------------------------------------------------------------

struct IgnoreLine {
  // Views into the ignore file's text, valid only as long as that text.
  std::vector<std::string_view> segments;
  // Set by a leading slash. A pattern of several segments starts at the ignore file's folder even
  // without it.
  bool anchored = false;
};

// A skipped line has no effect, while an unsupported one refuses the path.
enum class LineShape : std::uint8_t { Skipped, Pattern, Unsupported };

// Trailing spaces and CRs go; leading spaces stay part of the pattern.
std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Character classes, escapes and non-ASCII bytes are not matched here, so a line with one refuses
// instead of being misread. The cast matters where `char` is signed.
bool unsupported_byte(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || c == '[' || c == ']' || c == '\\' || c == '\0';
}

LineShape shape_line(std::string_view raw, IgnoreLine& out) {
  std::string_view line = without_trailing_blanks(raw);
  // A `!` line would admit paths again. Passing over it can only leave more excluded, never less.
  if (line.empty() || line.front() == '#' || line.front() == '!') return LineShape::Skipped;
  if (std::ranges::any_of(line, unsupported_byte)) return LineShape::Unsupported;
  // Noted before the slashes are stripped. Trailing ones go too, so `logs/` also matches a plain
  // file named `logs`.
  out.anchored = line.front() == '/';
  while (!line.empty() && line.front() == '/') line.remove_prefix(1);
  while (!line.empty() && line.back() == '/') line.remove_suffix(1);
  if (line.empty()) return LineShape::Unsupported;
  // The caller reuses `out` from line to line, so the segments of the last pattern must go first.
  out.segments.clear();
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = line.find('/', at);
    out.segments.push_back(line.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // `**` has a meaning only as a whole segment, so a pattern such as `a**b` is unsupported.
  const bool stray_globstar = std::ranges::any_of(out.segments, [](std::string_view segment) {
    return segment != "**" && segment.find("**") != std::string_view::npos;
  });
  return stray_globstar ? LineShape::Unsupported : LineShape::Pattern;
}

// A bare name applies at any depth below the ignore file's folder.
ignore::Match match_anywhere(std::string_view segment, std::span<const std::string> below, std::uint32_t& budget) {
  for (const std::string& name : below) {
    const ignore::Match match = ignore::component(segment, name, budget);
    // A spent budget ends the search just as a match does, and `refuses` treats both alike.
    if (match != ignore::Match::No) return match;
  }
  return ignore::Match::No;
}

// The segments against every prefix of `below`, "**" standing for any
// number of components: rows are segments, columns prefix lengths.
ignore::Match match_prefix(const IgnoreLine& line, std::span<const std::string> below, std::uint32_t& budget) {
  const std::size_t columns = below.size() + 1;
  std::vector<char> previous(columns, 0);
  std::vector<char> current(columns, 0);
  previous[0] = 1;
  for (std::string_view segment : line.segments) {
    for (std::size_t j = 0; j < columns; ++j) {
      if (budget == 0) return ignore::Match::BudgetExhausted;
      --budget;
      if (segment == "**") {
        // `**` stands for nothing, taking the cell above, or for one component more, taking the
        // cell to the left.
        current[j] = previous[j] || (j > 0 && current[j - 1]);
        continue;
      }
      current[j] = 0;
      if (j == 0 || !previous[j - 1]) continue;
      const ignore::Match match = ignore::component(segment, below[j - 1], budget);
      if (match == ignore::Match::BudgetExhausted) return match;
      current[j] = match == ignore::Match::Yes;
    }
    std::swap(previous, current);
  }
  // Any matched prefix is enough, since ignoring a folder ignores what lies below it. Column 0 is
  // left out because the empty prefix names no entry.
  const bool any = std::any_of(previous.begin() + 1, previous.end(), [](char cell) { return cell != 0; });
  return any ? ignore::Match::Yes : ignore::Match::No;
}

std::string_view without_byte_order_marks(std::string_view text) {
  // Left in place, a mark would join the first pattern, and its bytes above 0x80 would make that
  // line unsupported.
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  while (text.starts_with(kMark)) text.remove_prefix(kMark.size());
  return text;
}

// -- The levels from the root to the path ------------------------------------------

enum class Presence : std::uint8_t { Missing, Present, Unknown };

// Whether an entry of that name exists, of any kind (a link is not followed
// at the last component).
Presence entry_presence(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before `error`, which may be set for a missing entry as well.
  if (status.type() == fs::file_type::not_found) return Presence::Missing;
  return error ? Presence::Unknown : Presence::Present;
}

// An ignore file that is there but cannot be read within its bound as UTF-8.
struct UnreadableIgnoreFile {};

// The text of the ignore file at `relative` (from the root): none when
// there is no such file.
std::expected<std::optional<std::string>, UnreadableIgnoreFile> ignore_text(const fs::path& root,
                                                                            const fs::path& relative) {
  // Looks before reading, because a missing file means no rules while one that cannot be read
  // means refusal.
  const Presence presence = entry_presence(root / relative);
  if (presence == Presence::Missing) return std::nullopt;
  if (presence == Presence::Unknown) return std::unexpected(UnreadableIgnoreFile{});
  auto text = platform::voice_context_files::read(root, relative, kMaxIgnoreFileBytes);
  if (!text || !core::is_valid_utf8(*text)) return std::unexpected(UnreadableIgnoreFile{});
  return std::move(*text);
}

// The ignore file at `relative` against the components below its folder;
// missing files are skipped.
bool ignore_file_refuses(const fs::path& root, const fs::path& relative, std::span<const std::string> below,
                         PolicyCache* cache) {
  if (cache != nullptr) {
    if (auto kept = cache->ignore_files.find(relative.native()); kept != cache->ignore_files.end()) {
      // A kept entry without text records that the file is missing, so nothing is refused and the
      // disk is not asked again.
      return kept->second && ignore::refuses(*kept->second, below);
    }
  }
  auto text = ignore_text(root, relative);
  if (!text) return true;
  const bool refused = *text && ignore::refuses(**text, below);
  // Must follow the match above, since the move gives the text away. An unreadable file is not
  // kept, so later paths try it again.
  if (cache != nullptr) cache->ignore_files.emplace(relative.native(), std::move(*text));
  return refused;
}

bool level_refuses(const fs::path& root, const fs::path& folder, std::span<const std::string> below,
                   PolicyCache* cache) {
  // The root may itself be a repository, so its `.git` is no reason to refuse, and the exclude
  // file inside it is consulted too.
  if (folder.empty()) {
    return ignore_file_refuses(root, ".gitignore", below, cache) ||
           ignore_file_refuses(root, fs::path(".git") / "info" / "exclude", below, cache);
  }
  // `enters_folder` looked for `.git` before it recorded the folder, so the test need not be
  // repeated.
  const bool known_safe = cache != nullptr && cache->entered_folders.contains(folder.native());
  if (!known_safe && entry_presence(root / folder / ".git") != Presence::Missing) return true;  // a nested repository
  return ignore_file_refuses(root, folder / ".gitignore", below, cache);
}

// The next level exists, is no link, and is its own canonical path.
bool descends(const fs::path& next) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(next, error);
  if (error || status.type() == fs::file_type::not_found || fs::is_symlink(status)) return false;
  // Equality shows that no part of the path was a link. It can hold only when the root passed in
  // is itself canonical.
  const fs::path resolved = fs::canonical(next, error);
  return !error && resolved == next;
}

// A folder on the way to a deeper path: entered once per walk, and then
// known to hold no repository either.
bool enters_folder(const fs::path& root, const fs::path& folder, PolicyCache* cache) {
  // Without a cache, the search for `.git` is left to `level_refuses` on the next level.
  if (cache == nullptr) return descends(root / folder);
  if (cache->entered_folders.contains(folder.native())) return true;
  if (!descends(root / folder) || entry_presence(root / folder / ".git") != Presence::Missing) return false;
  cache->entered_folders.insert(folder.native());
  return true;
}

// The path's text below the root, when it lies within it.
std::optional<std::string> below_root(const fs::path& root, const fs::path& path) {
  const std::string& base = root.native();
  const std::string& full = path.native();
  if (full == base) return std::string();
  // The slash keeps `/work/app2` from passing as a path below `/work/app`. A root of `/` already
  // ends in one.
  const std::string prefix = base.ends_with('/') ? base : base + '/';
  if (!full.starts_with(prefix)) return std::nullopt;
  return full.substr(prefix.size());
}

}  // namespace

std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    // Empty pieces are dropped, so `a//b/` gives `a` and `b`.
    if (slash > at) parts.emplace_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

bool excluded_component(std::string_view relative_path) {
  std::size_t at = 0;
  while (at <= relative_path.size()) {
    const std::size_t slash = std::min(relative_path.find('/', at), relative_path.size());
    if (excluded_name(relative_path.substr(at, slash - at))) return true;
    at = slash + 1;
  }
  return false;
}

bool permitted(const fs::path& root, const fs::path& path, PolicyCache* cache) {
  std::optional<std::string> relative = below_root(root, path);
  if (!relative || !core::is_valid_utf8(*relative)) return false;
  // Backslashes count as separators, so each piece between them is judged as a name of its own.
  std::ranges::replace(*relative, '\\', '/');
  if (relative->size() > kMaxRelativePathBytes || excluded_component(*relative)) return false;
  const std::vector<std::string> components = path_components(*relative);
  fs::path folder;  // relative to the root; empty at the root
  for (std::size_t level = 0; level < components.size(); ++level) {
    // For `src/a/b.cpp` the root's ignore files see all three components, those in `src` see `a`
    // and `b.cpp`, and those in `src/a` see `b.cpp` alone.
    const std::span<const std::string> below(components.begin() + static_cast<std::ptrdiff_t>(level), components.end());
    if (level_refuses(root, folder, below, cache)) return false;
    folder /= components[level];
    const bool last = level + 1 == components.size();
    // The last component may be a file, so it is checked but not recorded as an entered folder.
    if (!(last ? descends(root / folder) : enters_folder(root, folder, cache))) return false;
  }
  return true;
}

namespace ignore {

Match component(std::string_view pattern, std::string_view name, std::uint32_t& budget) {
  // Matches any name without spending budget.
  if (pattern == "*") return Match::Yes;
  // Two rows of the table, kept by the thread: a walk matches many names.
  // previous[j]: the pattern so far matches the first j bytes of the name.
  thread_local std::vector<char> rows;
  // Clears what the last call left in both rows. The pointers below stay valid because the vector
  // is not resized again during the call.
  rows.assign(2 * (name.size() + 1), 0);
  char* previous = rows.data();
  char* current = previous + name.size() + 1;
  previous[0] = 1;
  for (const char p : pattern) {
    for (std::size_t j = 0; j <= name.size(); ++j) {
      if (budget == 0) return Match::BudgetExhausted;
      --budget;
      if (p == '*') {
        // A star takes no byte, from the cell above, or one more, from the left. For `*.c` against
        // `a.c` the star sets cells 0 to 3, the dot leaves only 2, and `c` leaves only 3, the
        // name's full length, which is a match.
        current[j] = previous[j] || (j > 0 && current[j - 1]);
      } else if (j == 0) {
        current[j] = 0;
      } else {
        // `?` stands for one byte, not one character. Letter case is ignored, so `*.LOG` also
        // refuses `x.log`.
        const bool same = p == '?' || ascii_lower(p) == ascii_lower(name[j - 1]);
        current[j] = previous[j - 1] && same;
      }
    }
    std::swap(previous, current);
  }
  return previous[name.size()] ? Match::Yes : Match::No;
}

bool refuses(std::string_view text, std::span<const std::string> below) {
  // One budget serves all lines of the file, so a long file can spend it and refuse.
  std::uint32_t budget = kStepBudget;
  text = without_byte_order_marks(text);
  IgnoreLine line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = std::min(text.find('\n', at), text.size());
    const LineShape shape = shape_line(text.substr(at, feed - at), line);
    at = feed + 1;
    if (shape == LineShape::Skipped) continue;
    if (shape == LineShape::Unsupported) return true;
    // `logs` is sought at any depth, whereas `/logs` and `a/logs` must match from the ignore
    // file's folder.
    const bool bare = line.segments.size() == 1 && !line.anchored;
    const Match match = bare ? match_anywhere(line.segments.front(), below, budget) : match_prefix(line, below, budget);
    if (match != Match::No) return true;
  }
  return false;
}

}  // namespace ignore

}  // namespace vz::voice::voice_context
