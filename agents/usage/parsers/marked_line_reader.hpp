#pragma once

// The bounded line reader of the line-based usage logs (Claude Code, Codex,
// Grok). Such logs are mostly lines that carry no usage at all, so the
// reader keeps only the lines that hold the source's marker as a byte
// substring and drops the rest before any JSON is parsed.
//
// Rules, in the order they apply:
//  1. The file is read in chunks of 64 KiB, at most the smaller of the
//     scan's remaining budget and 64 MiB. Every consumed byte, newlines and
//     skipped bytes included, counts as read.
//  2. Lines end at LF, which belongs to no line; a CR before it stays.
//  3. A line growing past 4 MiB is dropped, the rest of it consumed
//     without being kept, and the file is marked incomplete. A line of
//     exactly 4 MiB is kept.
//  4. A complete line is kept only when it holds the marker and is valid
//     UTF-8; other lines are dropped silently.
//  5. At the cap, reading stops and the line in progress is dropped; a file
//     longer than what was consumed is incomplete, and partial too when the
//     budget, not the 64 MiB cap, was the smaller.
//  6. At the end of the file a last line without LF counts like the others.
//  7. A read failure ends the file as unreadable.
//
// `MarkedLineSplitter` is the byte-fed core of rules 2 to 4 and 6; the
// reader functions add the file, the cap and the failures. Both are
// synchronous and keep no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"

namespace vz::agents::agent_usage {

inline constexpr std::size_t kLineChunkBytes = 65'536;
inline constexpr std::uint64_t kLineFileCapBytes = 67'108'864;
inline constexpr std::size_t kMaxLineBytes = 4'194'304;

// Where kept lines go, in file order.
class UsageLineSink {
 public:
  virtual ~UsageLineSink() = default;
  // `text` is valid only during the call.
  virtual void line(std::string_view text) = 0;
};

class MarkedLineSplitter {
 public:
  // `marker` and `sink` must outlive the splitter.
  MarkedLineSplitter(std::string_view marker, UsageLineSink& sink);

  // The next bytes of the file.
  void feed(std::string_view bytes);
  // The file ended: a last line without LF is handled as complete.
  void end();
  // Reading stopped before the end: the line in progress is forgotten.
  void drop_line_in_progress();

  // A line past kMaxLineBytes was dropped.
  bool skipped_long_line() const { return skipped_long_line_; }

 private:
  // Keeps the lines of `lines` (whole lines, each ending in LF) that hold
  // the marker, searching the marker over all of them at once.
  void keep_marked_lines(std::string_view lines);
  // The line by line path: the line in progress, the last bytes of a feed.
  void feed_lines(std::string_view bytes);
  void complete(std::string_view line);
  // Hands on a line that holds the marker, when it is valid UTF-8.
  void keep(std::string_view line);
  // Where the marker (not empty) first stands in `text` at or after `from`;
  // npos when nowhere.
  std::size_t find_marker(std::string_view text, std::size_t from) const;
  bool holds_marker(std::string_view line) const;

  std::string_view marker_;
  std::size_t anchor_;  // the marker's byte searched for first
  UsageLineSink& sink_;
  std::string pending_;  // the line in progress when it spans chunks
  bool skipping_ = false;
  bool skipped_long_line_ = false;
};

// How reading a line file went. Kept lines already reached the sink; when
// `unreadable` is set the caller throws away what they gave.
struct LineFileRead {
  std::uint64_t bytes_read = 0;
  bool incomplete = false;
  bool partial = false;
  bool unreadable = false;
};

// Opens `path` read-only and reads it as the rules say.
LineFileRead read_marked_lines(const std::filesystem::path& path, std::string_view marker, std::uint64_t budget,
                               UsageLineSink& sink);

// The same over a descriptor open for reading whose size is `size`.
LineFileRead read_marked_lines(const core::UniqueFd& file, std::uint64_t size, std::string_view marker,
                               std::uint64_t budget, UsageLineSink& sink);

}  // namespace vz::agents::agent_usage
