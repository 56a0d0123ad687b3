#pragma once

// The lexical layer of file links: deciding, from text alone, whether text
// in a transcript or terminal is a well-formed path and what it names.
//
// Link text is untrusted: `parse_candidate` refuses anything odd (control
// characters, surrounding blanks, network paths, names Windows cannot hold,
// a trailing separator) and reads the rest as relative, home-relative or
// absolute. Trusted directories (a workspace root, a terminal's working
// directory) are read by a looser rule. `LexicalPath::join` never climbs
// above a path's anchor. Nothing here touches the file system; resolving a
// link against real folders is the files feature's job.
//
// Two dialects: POSIX (Linux and SSH workspaces) and Windows (drive letters,
// network shares, and WSL drive mounts written "/mnt/c/...").
//
// Pure functions over text; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vz::domain {

// Device names Windows file systems reserve in every folder (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9 and their superscript forms, CONIN$, CONOUT$, CLOCK$),
// judged on the stem before the first "." or ":" with trailing spaces
// removed, ignoring ASCII case.
bool is_reserved_device_name(std::string_view file_name);

namespace file_link {

enum class PathDialect : std::uint8_t { Posix, Windows };
enum class LetterCase : std::uint8_t { Sensitive, Insensitive };

inline constexpr std::size_t kLinkTextMaxBytes = 4096;
inline constexpr std::size_t kLexicalPathMaxSegments = 128;

// One step of a relative path: a name, or ".." (climb one level).
struct PathSegment {
  enum class Kind : std::uint8_t { Name, Parent };
  Kind kind = Kind::Name;
  std::string name;  // empty for Parent

  static PathSegment named(std::string name) { return {Kind::Name, std::move(name)}; }
  static PathSegment parent() { return {Kind::Parent, {}}; }
  bool is_parent() const { return kind == Kind::Parent; }

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// Where an absolute path starts.
struct PathAnchor {
  enum class Kind : std::uint8_t { Root, Drive, Share };
  Kind kind = Kind::Root;
  char drive = 0;      // Drive: 'A' to 'Z' (a WSL mount "/mnt/c" is drive C)
  std::string server;  // Share
  std::string share;   // Share

  static PathAnchor root() { return {}; }
  static PathAnchor drive_letter(char letter) { return {Kind::Drive, letter, {}, {}}; }
  static PathAnchor network_share(std::string server, std::string share) {
    return {Kind::Share, 0, std::move(server), std::move(share)};
  }

  friend bool operator==(const PathAnchor&, const PathAnchor&) = default;
};

// An anchored path of plain names (never "." or "..").
struct LexicalPath {
  std::vector<std::string> segments;
  PathAnchor anchor;

  // Applies relative steps; nothing when a ".." would climb above the anchor
  // or the result has more than 128 segments.
  std::optional<LexicalPath> join(std::span<const PathSegment> steps) const;

  friend bool operator==(const LexicalPath&, const LexicalPath&) = default;
};

// The reading of a link text.
struct RelativeLink {  // relative to a base directory the caller chooses
  std::vector<PathSegment> segments;
  friend bool operator==(const RelativeLink&, const RelativeLink&) = default;
};
struct HomeRelativeLink {  // after a leading "~/" ("~\" in Windows)
  std::vector<PathSegment> segments;
  friend bool operator==(const HomeRelativeLink&, const HomeRelativeLink&) = default;
};
struct AbsoluteLink {
  LexicalPath path;
  friend bool operator==(const AbsoluteLink&, const AbsoluteLink&) = default;
};
using LinkCandidate = std::variant<RelativeLink, HomeRelativeLink, AbsoluteLink>;

// Untrusted link text; nothing when refused.
std::optional<LinkCandidate> parse_candidate(std::string_view text, PathDialect dialect);

// A trusted absolute directory; nothing when refused.
std::optional<LexicalPath> parse_trusted_directory(std::string_view text, PathDialect dialect);

// Byte equality, or without letter case equality of the full lower-case forms.
bool names_match(std::string_view a, std::string_view b, LetterCase letter_case);

// --- Building blocks ---------------------------------------------------------

// 1 to 4,096 bytes, no control character, no white space at either end.
bool acceptable_text(std::string_view text);
// Begins with two separators ("//"; in Windows any two of "/" and "\").
bool starts_with_double_separator(std::string_view text, PathDialect dialect);
// A name inside a link: not empty, ".", ".." or holding ":", a control
// character, "/" or "\"; in Windows also none of < > " | ? *, no trailing
// space or dot, not a reserved device name.
bool valid_component(std::string_view name, PathDialect dialect);
// A name inside a trusted directory: not "..", no control character, no "/"
// (in Windows no "\").
bool valid_directory_name(std::string_view name, PathDialect dialect);
// A link's relative steps; refuses empty text and a trailing separator.
std::optional<std::vector<PathSegment>> segments(std::string_view text, PathDialect dialect);
// `rest` read as steps below `anchor` (empty rest: the anchor itself).
std::optional<LexicalPath> anchored(PathAnchor anchor, std::string_view rest, PathDialect dialect);
// "C:\..." or "c:/...": the upper-case letter and the text after "C:\".
std::optional<std::pair<char, std::string_view>> drive_absolute(std::string_view text);
// "/mnt/c" or "/mnt/c/...": the upper-case letter and the text after "/mnt/c/".
std::optional<std::pair<char, std::string_view>> wsl_drive_mount(std::string_view text);
std::optional<LexicalPath> directory_path(PathAnchor anchor, std::string_view text, PathDialect dialect);
std::optional<LexicalPath> drive_directory(std::string_view text);
std::optional<LexicalPath> share_directory(std::string_view text);

}  // namespace file_link
}  // namespace vz::domain
