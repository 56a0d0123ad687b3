/*
 * Turns the text of links and directories into lexical paths, each an anchor (root, drive letter
 * or network share) plus a list of names, working on the text alone without asking the file
 * system. A link enters through `parse_candidate`, which picks a form by its prefix, splits the
 * rest with `segments` and, for absolute forms, resolves parent steps through `anchored` and
 * `LexicalPath::join`. Relative and home links keep their parent steps, since their base is not
 * known yet. Directories enter through `parse_trusted_directory`, which has looser name rules but
 * refuses parent steps. Text that does not fit gives an empty optional, never a partial path.
 */
#include "domain/shell/file_link.hpp"

#include <algorithm>
#include <array>

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Bytes outside a to z pass through unchanged, so UTF-8 sequences stay whole and the locale plays
// no part.
char link_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool link_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The sizes must be compared first, because `std::equal` reads as many characters from `b` as `a`
// has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return link_ascii_upper(x) == link_ascii_upper(y); });
}

}  // namespace

// Windows ties these names to devices even with an extension, so only the part before the first
// dot or colon counts. "aux .tar.gz" is cut to "aux ", loses its trailing space and matches AUX.
bool is_reserved_device_name(std::string_view file_name) {
  std::string_view stem = file_name.substr(0, std::min(file_name.find_first_of(".:"), file_name.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 7> kFixed{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view name : kFixed) {
    if (equals_ignoring_ascii_case(stem, name)) return true;
  }
  for (std::string_view port : {std::string_view("COM"), std::string_view("LPT")}) {
    // A bare "COM" or "LPT" is an ordinary name; at least one more byte is needed.
    if (stem.size() < 4 || !equals_ignoring_ascii_case(stem.substr(0, 3), port)) continue;
    const std::string_view number = stem.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    // Windows also takes superscript one, two and three as port digits. Each is two bytes in
    // UTF-8, so the single-character test above cannot see them. "COM0" and "COM10" match neither
    // test and stay usable.
    if (number == "\u00b9" || number == "\u00b2" || number == "\u00b3") return true;
  }
  return false;
}

namespace file_link {
namespace {

// In the Posix dialect a backslash is not a separator and stays part of the piece.
bool is_link_separator(char c, PathDialect dialect) {
  return c == '/' || (dialect == PathDialect::Windows && c == '\\');
}

// Calls `visit` for each piece between separators and stops with false as soon as it returns
// false. Empty pieces are passed on too: "a//b" gives "a", "" and "b", and empty text gives one
// empty piece, so visitors must handle them.
template <typename F>
bool for_each_piece(std::string_view text, PathDialect dialect, F&& visit) {
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece, which no separator ends, is
  // visited as well.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_link_separator(text[i], dialect)) continue;
    if (!visit(text.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

bool has_windows_forbidden(std::string_view name) { return name.find_first_of("<>\"|?*") != std::string_view::npos; }

}  // namespace

// The limit is in bytes, not characters. Surrounding white space is detected by trimming and
// comparing lengths; the text is refused rather than trimmed.
bool acceptable_text(std::string_view text) {
  if (text.empty() || text.size() > kLinkTextMaxBytes || core::has_control(text)) return false;
  return core::trim_white_space(text).size() == text.size();
}

// Without this test "//host/x" would pass as the Posix path "/host/x", because empty pieces are
// skipped later. In the Windows dialect a mixed pair such as "/\" counts too.
bool starts_with_double_separator(std::string_view text, PathDialect dialect) {
  return text.size() >= 2 && is_link_separator(text[0], dialect) && is_link_separator(text[1], dialect);
}

// A colon and both kinds of slash are refused in either dialect, so a name cannot carry a drive, a
// stream or a further path level.
bool valid_component(std::string_view name, PathDialect dialect) {
  if (name.empty() || name == "." || name == ".." || name.find(':') != std::string_view::npos) return false;
  if (core::has_control(name) || name.find_first_of("/\\") != std::string_view::npos) return false;
  if (dialect == PathDialect::Posix) return true;
  // Windows drops trailing spaces and dots, so "a." would open "a", a different name from the one
  // checked.
  if (has_windows_forbidden(name) || name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_device_name(name);
}

// Looser than `valid_component`: a colon, a device name or a trailing dot passes here. The parent
// step is still refused, so a directory path holds plain names only.
bool valid_directory_name(std::string_view name, PathDialect dialect) {
  if (name == ".." || core::has_control(name) || name.find('/') != std::string_view::npos) return false;
  return dialect == PathDialect::Posix || name.find('\\') == std::string_view::npos;
}

// Splits link text into steps and leaves parent steps unresolved: "./a//b/../c" becomes a, b,
// parent, c. Text made only of "." pieces gives an empty list, which is not a failure.
std::optional<std::vector<PathSegment>> segments(std::string_view text, PathDialect dialect) {
  // A trailing separator marks a directory, not a file. The empty test must come first because
  // `back` needs a character.
  if (text.empty() || is_link_separator(text.back(), dialect)) return std::nullopt;
  std::vector<PathSegment> out;
  const bool ok = for_each_piece(text, dialect, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return true;
    if (piece == "..") {
      out.push_back(PathSegment::parent());
      return true;
    }
    if (!valid_component(piece, dialect)) return false;
    out.push_back(PathSegment::named(std::string(piece)));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Works on a copy, so this path stays as it was. Joining "home", "ana" with parent, "bob" gives
// "home", "bob".
std::optional<LexicalPath> LexicalPath::join(std::span<const PathSegment> steps) const {
  LexicalPath out{segments, anchor};
  for (const PathSegment& step : steps) {
    if (step.is_parent()) {
      if (out.segments.empty()) return std::nullopt;  // never above the anchor
      out.segments.pop_back();
    } else {
      out.segments.push_back(step.name);
    }
  }
  // Checked once at the end, so only the resolved length counts, not the names that parent steps
  // removed on the way.
  if (out.segments.size() > kLexicalPathMaxSegments) return std::nullopt;
  return out;
}

std::optional<LexicalPath> anchored(PathAnchor anchor, std::string_view rest, PathDialect dialect) {
  LexicalPath base{{}, std::move(anchor)};
  // `segments` refuses empty text, so the bare anchor is returned here and the caller decides
  // whether it will do.
  if (rest.empty()) return base;
  auto steps = segments(rest, dialect);
  if (!steps) return std::nullopt;
  return base.join(*steps);
}

// "c:/a/b" gives 'C' and "a/b". The separator is required, because "C:a" depends on the current
// directory of that drive. The returned view points into `text` and must not outlive it.
std::optional<std::pair<char, std::string_view>> drive_absolute(std::string_view text) {
  if (text.size() < 3 || !link_ascii_letter(text[0]) || text[1] != ':' || (text[2] != '/' && text[2] != '\\')) {
    return std::nullopt;
  }
  return std::pair{link_ascii_upper(text[0]), text.substr(3)};
}

std::optional<std::pair<char, std::string_view>> wsl_drive_mount(std::string_view text) {
  constexpr std::string_view kMount = "/mnt/";
  if (!text.starts_with(kMount) || text.size() < kMount.size() + 1 || !link_ascii_letter(text[kMount.size()])) {
    return std::nullopt;
  }
  const char letter = link_ascii_upper(text[kMount.size()]);
  const std::string_view after = text.substr(kMount.size() + 1);
  if (after.empty()) return std::pair{letter, after};
  // Keeps longer names from being read as a drive: "/mnt/cache" leaves "ache" after the letter and
  // is refused, while "/mnt/c/src" gives 'C' and "src".
  if (after.front() != '/') return std::nullopt;
  return std::pair{letter, after.substr(1)};
}

// The order of the Windows branches matters: drives and mounts are tried before the general
// refusal of a leading separator, and text that fits no prefix is read as relative.
std::optional<LinkCandidate> parse_candidate(std::string_view text, PathDialect dialect) {
  if (!acceptable_text(text) || starts_with_double_separator(text, dialect)) return std::nullopt;
  std::optional<LinkCandidate> candidate;
  auto relative = [&](std::string_view rest, bool home) -> std::optional<LinkCandidate> {
    auto steps = segments(rest, dialect);
    if (!steps) return std::nullopt;
    if (home) return HomeRelativeLink{std::move(*steps)};
    return RelativeLink{std::move(*steps)};
  };
  auto absolute = [&](PathAnchor anchor, std::string_view rest) -> std::optional<LinkCandidate> {
    auto path = anchored(std::move(anchor), rest, dialect);
    if (!path) return std::nullopt;
    return AbsoluteLink{std::move(*path)};
  };
  if (dialect == PathDialect::Posix) {
    if (text.find('\\') != std::string_view::npos) return std::nullopt;
    if (text.starts_with('/')) {
      candidate = absolute(PathAnchor::root(), text.substr(1));
    } else if (text.starts_with("~/")) {
      candidate = relative(text.substr(2), true);
    } else {
      candidate = relative(text, false);
    }
  } else if (auto drive = drive_absolute(text)) {
    candidate = absolute(PathAnchor::drive_letter(drive->first), drive->second);
  } else if (auto mount = wsl_drive_mount(text)) {
    candidate = absolute(PathAnchor::drive_letter(mount->first), mount->second);
  } else if (text.starts_with('/') || text.starts_with('\\')) {
    // A rooted path without a drive depends on the current drive. Mounts such as "/mnt/c/x" start
    // the same way, so they have to be matched before this.
    return std::nullopt;
  } else if (text.starts_with("~/") || text.starts_with("~\\")) {
    candidate = relative(text.substr(2), true);
  } else {
    // Something like "C:notes" also arrives here and fails in `segments` because of its colon.
    candidate = relative(text, false);
  }
  if (!candidate) return std::nullopt;
  // A bare root, drive or mount names no file; "~" and "~user/..." are shell
  // expansions this layer does not guess at.
  if (const auto* link = std::get_if<AbsoluteLink>(&*candidate); link && link->path.segments.empty()) {
    // Catches "/a/.." as well, whose steps cancel out to the bare root.
    return std::nullopt;
  }
  if (const auto* link = std::get_if<RelativeLink>(&*candidate); link && !link->segments.empty() &&
                                                                 !link->segments.front().is_parent() &&
                                                                 link->segments.front().name.starts_with('~')) {
    return std::nullopt;
  }
  return candidate;
}

// Unlike `anchored`, this accepts a trailing separator, since empty pieces are skipped: "usr/lib/"
// gives "usr" and "lib". A ".." piece fails the whole text instead of being resolved.
std::optional<LexicalPath> directory_path(PathAnchor anchor, std::string_view text, PathDialect dialect) {
  LexicalPath out{{}, std::move(anchor)};
  const bool ok = for_each_piece(text, dialect, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return true;
    if (!valid_directory_name(piece, dialect)) return false;
    out.segments.emplace_back(piece);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<LexicalPath> drive_directory(std::string_view text) {
  if (auto drive = drive_absolute(text)) {
    return directory_path(PathAnchor::drive_letter(drive->first), drive->second, PathDialect::Windows);
  }
  // "D:" is too short for `drive_absolute` but is taken as the root of the drive, the same result
  // as "D:\".
  if (text.size() == 2 && link_ascii_letter(text[0]) && text[1] == ':') {
    return LexicalPath{{}, PathAnchor::drive_letter(link_ascii_upper(text[0]))};
  }
  return std::nullopt;
}

// Expects the leading backslashes to be gone: "srv\docs\a" gives server "srv", share "docs" and
// the rest "a". With no second backslash the share runs to the end and the rest is empty; an empty
// server or share fails `valid_component`.
std::optional<LexicalPath> share_directory(std::string_view text) {
  const std::size_t first = text.find('\\');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view server = text.substr(0, first);
  const std::string_view after = text.substr(first + 1);
  const std::size_t second = after.find('\\');
  const std::string_view share = after.substr(0, second);
  const std::string_view rest = second == std::string_view::npos ? std::string_view{} : after.substr(second + 1);
  if (!valid_component(server, PathDialect::Windows) || !valid_component(share, PathDialect::Windows)) {
    return std::nullopt;
  }
  return directory_path(PathAnchor::network_share(std::string(server), std::string(share)), rest, PathDialect::Windows);
}

std::optional<LexicalPath> parse_trusted_directory(std::string_view text, PathDialect dialect) {
  if (text.empty() || core::has_control(text)) return std::nullopt;
  if (dialect == PathDialect::Posix) {
    if (!text.starts_with('/') || text.starts_with("//")) return std::nullopt;
    return directory_path(PathAnchor::root(), text.substr(1), dialect);
  }
  // The verbatim prefix must be tested before the plain double backslash, which would take "?" for
  // a server name and refuse it. In "\\?\UNC\srv\docs" the first eight characters go, leaving
  // "srv\docs"; otherwise four go and a drive must follow.
  if (text.size() > 3 && text.starts_with("\\\\?\\")) {
    if (text.size() >= 8 && text.substr(4, 4) == "UNC\\") return share_directory(text.substr(8));
    return drive_directory(text.substr(4));
  }
  if (text.size() == 1) return drive_directory(text);
  if (text.starts_with("\\\\")) return share_directory(text.substr(2));
  return drive_directory(text);
}

// Compares whole lower-case forms, so letters outside ASCII can match too, unlike in the device
// name test.
bool names_match(std::string_view a, std::string_view b, LetterCase letter_case) {
  if (a == b) return true;
  if (letter_case == LetterCase::Sensitive) return false;
  return core::to_lower_full(a) == core::to_lower_full(b);
}

}  // namespace file_link
}  // namespace vz::domain
