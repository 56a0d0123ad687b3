#include "agents/usage/parsers/marked_line_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "agents/usage/usage_file.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents::agent_usage {
namespace {

// Bytes that log lines hold often, the most frequent first: JSON's own, then
// English letters. The marker is looked for by the byte of it that comes
// last here (or not at all), which most lines hold rarely.
constexpr std::string_view kFrequentBytes = "\"etaoinsrhldcumfpgwybvkxjqz_:,{} ";

std::size_t rarest_byte(std::string_view marker) {
  std::size_t best = 0;
  std::size_t best_rank = 0;
  for (std::size_t at = 0; at < marker.size(); ++at) {
    const std::size_t found = kFrequentBytes.find(marker[at]);
    const std::size_t rank = found == std::string_view::npos ? kFrequentBytes.size() : found;
    if (rank > best_rank || at == 0) {
      best = at;
      best_rank = rank;
    }
  }
  return best;
}

// Where the line holding `at` starts, the line being no earlier than `from`.
std::size_t line_start(std::string_view lines, std::size_t from, std::size_t at) {
  const void* newline = ::memrchr(lines.data() + from, '\n', at - from);
  return newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - lines.data()) + 1 : from;
}

}  // namespace

MarkedLineSplitter::MarkedLineSplitter(std::string_view marker, UsageLineSink& sink)
    : marker_(marker), anchor_(rarest_byte(marker)), sink_(sink) {}

std::size_t MarkedLineSplitter::find_marker(std::string_view text, std::size_t from) const {
  const char wanted = marker_[anchor_];
  const std::size_t tail = marker_.size() - anchor_;  // the anchor and what follows it
  std::size_t at = from + anchor_;
  while (at + tail <= text.size()) {
    const void* found = std::memchr(text.data() + at, wanted, text.size() - at - tail + 1);
    if (found == nullptr) return std::string_view::npos;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text.compare(at - anchor_, marker_.size(), marker_) == 0) return at - anchor_;
    ++at;
  }
  return std::string_view::npos;
}

bool MarkedLineSplitter::holds_marker(std::string_view line) const {
  return marker_.empty() || find_marker(line, 0) != std::string_view::npos;
}

void MarkedLineSplitter::feed(std::string_view bytes) {
  // The line in progress first: it ends at the first newline, if any.
  if (skipping_ || !pending_.empty()) {
    const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
    if (newline == nullptr) return feed_lines(bytes);
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data());
    feed_lines(bytes.substr(0, length + 1));
    bytes.remove_prefix(length + 1);
  }
  // From here on a line starts. The lines that end in these bytes are looked
  // at only where the marker stands; the bytes after the last newline are
  // the next line in progress.
  const void* last = ::memrchr(bytes.data(), '\n', bytes.size());
  const std::size_t whole =
      last != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1 : 0;
  if (marker_.empty() || whole > kMaxLineBytes) {
    // Every line needs a look of its own: none holds the marker, or one of
    // them may be over-long.
    return feed_lines(bytes);
  }
  keep_marked_lines(bytes.substr(0, whole));
  feed_lines(bytes.substr(whole));
}

void MarkedLineSplitter::keep_marked_lines(std::string_view lines) {
  std::size_t from = 0;  // where the line being searched starts
  for (std::size_t found = find_marker(lines, 0); found != std::string_view::npos; found = find_marker(lines, from)) {
    // The line around the marker: from the newline before it (at or after
    // `from`) to the newline after it, which `lines` always holds.
    const std::size_t start = line_start(lines, from, found);
    const std::size_t end = lines.find('\n', found + marker_.size());
    keep(lines.substr(start, end - start));
    from = end + 1;
  }
}

void MarkedLineSplitter::feed_lines(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) : bytes.size();
    const std::string_view piece = bytes.substr(0, length);
    bytes.remove_prefix(newline != nullptr ? length + 1 : length);

    if (skipping_) {
      // The rest of an over-long line, up to its newline.
      skipping_ = newline == nullptr;
      continue;
    }
    if (pending_.size() + piece.size() > kMaxLineBytes) {
      pending_.clear();
      skipped_long_line_ = true;
      skipping_ = newline == nullptr;
      continue;
    }
    if (newline == nullptr) {
      pending_.append(piece);
    } else if (pending_.empty()) {
      // A line that lies whole in these bytes is checked where it lies,
      // without a copy.
      complete(piece);
    } else {
      pending_.append(piece);
      complete(pending_);
      pending_.clear();
    }
  }
}

void MarkedLineSplitter::end() {
  if (!skipping_ && !pending_.empty()) complete(pending_);
  drop_line_in_progress();
}

void MarkedLineSplitter::drop_line_in_progress() {
  pending_.clear();
  skipping_ = false;
}

void MarkedLineSplitter::complete(std::string_view line) {
  if (holds_marker(line)) keep(line);
}

void MarkedLineSplitter::keep(std::string_view line) {
  if (core::is_valid_utf8(line)) sink_.line(line);
}

LineFileRead read_marked_lines(const std::filesystem::path& path, std::string_view marker, std::uint64_t budget,
                               UsageLineSink& sink) {
  auto file = open_usage_file(path);
  if (!file) return LineFileRead{.incomplete = true, .unreadable = true};
  return read_marked_lines(file->fd, file->size, marker, budget, sink);
}

LineFileRead read_marked_lines(const core::UniqueFd& file, std::uint64_t size, std::string_view marker,
                               std::uint64_t budget, UsageLineSink& sink) {
  const std::uint64_t cap = std::min(budget, kLineFileCapBytes);
  MarkedLineSplitter splitter(marker, sink);
  std::array<char, kLineChunkBytes> chunk{};
  LineFileRead result;
  bool at_end = false;
  while (result.bytes_read < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - result.bytes_read));
    const auto got = read_some(file, std::span(chunk.data(), want));
    if (!got) return LineFileRead{.bytes_read = result.bytes_read, .incomplete = true, .unreadable = true};
    if (*got == 0) {
      at_end = true;
      break;
    }
    result.bytes_read += *got;
    splitter.feed(std::string_view(chunk.data(), *got));
  }
  // Stopping at the cap is the end of a file that had no more to give: a
  // file of exactly the cap keeps its last line even without a newline.
  if (at_end || size <= result.bytes_read) {
    splitter.end();
  } else {
    splitter.drop_line_in_progress();
    result.incomplete = true;
    result.partial = budget < kLineFileCapBytes;
  }
  if (splitter.skipped_long_line()) result.incomplete = true;
  return result;
}

}  // namespace vz::agents::agent_usage
