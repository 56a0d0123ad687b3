/*
 * Makes a title from a prompt by cutting it into typed and pasted parts and taking the first line
 * that still has words. prompt_title picks the payload field, title_of_prompt splits the text and
 * prefers what was typed, and first_meaningful_line cleans one line at a time. Pasted parts are
 * tried only when the typed text gives no line.
 */
#include "agents/hooks/prompt_title.hpp"

#include <array>
#include <vector>

#include "agents/launch/workspace_launch.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

// Neither marker includes the closing ">", so a tag with attributes matches too; find_marker
// checks what follows.
constexpr std::string_view kOpenMarker = "<pasted_content";
constexpr std::string_view kCloseMarker = "</pasted_content";

bool is_space_scalar_at(std::string_view text, std::size_t offset) {
  return core::is_white_space(core::decode_utf8(text, offset).scalar);
}

// The first occurrence of `marker` from `from` that white space, ">" or the
// end of the text follows (a marker glued to a longer word does not count).
std::size_t find_marker(std::string_view text, std::string_view marker, std::size_t from) {
  for (std::size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t after = at + marker.size();
    if (after == text.size() || text[after] == '>' || is_space_scalar_at(text, after)) return at;
  }
  return std::string_view::npos;
}

struct Segment {
  std::string_view text;
  bool pasted;
};

// Cuts the text at the tags and drops the tags themselves. "fix
// <pasted_content>junk</pasted_content> now" gives "fix " typed, "junk" pasted and " now" typed.
std::vector<Segment> split_pasted(std::string_view text) {
  std::vector<Segment> segments;
  int depth = 0;
  std::size_t position = 0;
  for (;;) {
    const std::size_t open = find_marker(text, kOpenMarker, position);
    const std::size_t close = find_marker(text, kCloseMarker, position);
    // npos is the largest value, so the minimum is the nearer marker, or npos when neither is
    // left.
    const std::size_t marker = std::min(open, close);
    if (marker == std::string_view::npos) {
      segments.push_back({text.substr(position), depth > 0});
      return segments;
    }
    segments.push_back({text.substr(position, marker - position), depth > 0});
    // Depth lets pasted blocks nest. A stray closing tag leaves it at 0 instead of going negative.
    depth = marker == open ? depth + 1 : std::max(0, depth - 1);
    const std::size_t end = text.find('>', marker);
    // A tag that never ends swallows the rest of the text.
    if (end == std::string_view::npos) return segments;
    position = end + 1;
  }
}

std::string blank_placeholders(std::string_view line) {
  constexpr std::array<std::string_view, 3> kPlaceholders = {"[Pasted text #", "[Pasted Content ", "[Image #"};
  std::string result;
  std::size_t position = 0;
  while (position < line.size()) {
    std::size_t found = std::string_view::npos;
    for (std::string_view placeholder : kPlaceholders) found = std::min(found, line.find(placeholder, position));
    if (found == std::string_view::npos) break;
    result.append(line.substr(position, found - position));
    // The space keeps the words on both sides apart: "a[Image #2]b" becomes "a b". Without a
    // closing bracket the rest of the line is dropped.
    result.push_back(' ');
    const std::size_t end = line.find(']', found);
    position = end == std::string_view::npos ? line.size() : end + 1;
  }
  if (position < line.size()) result.append(line.substr(position));
  return result;
}

// Works by decoded character, so white space outside ASCII separates words too. A line of nothing
// but white space gives an empty string.
std::string join_words(std::string_view line) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  for (std::size_t offset = 0; offset < line.size();) {
    const core::Utf8Step step = core::decode_utf8(line, offset);
    if (core::is_white_space(step.scalar)) {
      flush();
    } else {
      word.append(line.substr(offset, step.length));
    }
    offset += step.length;
  }
  flush();
  return joined;
}

}  // namespace

std::optional<std::string> first_meaningful_line(std::string_view text) {
  std::size_t position = 0;
  // Position may equal the size, after a final line break or for an empty text. That last, empty
  // line is read and ends the loop.
  while (position <= text.size()) {
    const std::size_t end = text.find('\n', position);
    const std::string_view line = text.substr(position, end == std::string_view::npos ? end : end - position);
    std::string joined = join_words(blank_placeholders(line));
    if (!joined.empty()) return joined;
    if (end == std::string_view::npos) break;
    position = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> title_of_prompt(std::string_view prompt) {
  const std::string_view trimmed = core::trim_white_space(prompt);
  // Trimming comes first, so a slash command behind leading spaces is recognised too.
  if (trimmed.empty() || trimmed.starts_with('/')) return std::nullopt;
  std::string visible;
  std::vector<std::string_view> pasted;
  for (const Segment& segment : split_pasted(trimmed)) {
    if (segment.pasted) {
      // A pasted part leaves a space behind, so that the words around it do not run together.
      visible.push_back(' ');
      pasted.push_back(segment.text);
    } else {
      visible.append(segment.text);
    }
  }
  if (auto line = first_meaningful_line(visible)) return shorten(*line);
  for (std::string_view fallback : pasted) {
    if (auto line = first_meaningful_line(fallback)) return shorten(*line);
  }
  return std::nullopt;
}

std::optional<std::string> prompt_title(const core::Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"prompt", "user_prompt", "userPrompt"}) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) continue;
    // A field that gives no title, such as a slash command, passes the search on to the next key.
    if (auto title = title_of_prompt(found->get_ref<const std::string&>())) return title;
  }
  return std::nullopt;
}

}  // namespace vz::agents
