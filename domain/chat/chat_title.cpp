/*
 * Cuts titles out of prompts and judges the titles a title run answers. title_seed narrows a
 * prompt and drops its leading mentions, while literal_title takes a readable line from whatever
 * text it is given. literal_title does not call title_seed, so a caller that wants mentions gone
 * chains the two. parse_generated_title decodes the JSON and leaves the final say to
 * valid_generated_title, which can also be called alone. No state is kept between calls.
 */
#include "domain/chat/chat_title.hpp"

#include "domain/chat/chat_thread.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::size_t kSeedMaxBytes = 16384;
constexpr std::size_t kSeedMaxGraphemes = 4096;
constexpr std::string_view kTitleEllipsis = "\u2026";

// Byte offset of the first (or last) White_Space scalar, or npos.
std::size_t find_white_space(std::string_view text, bool last) {
  std::size_t found = std::string_view::npos;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (core::is_white_space(step.scalar)) {
      found = offset;
      if (!last) return found;
    }
    // Advancing by the decoded length keeps every offset at the start of a character, so callers
    // can cut the text at the result.
    offset += step.length;
  }
  return found;
}

std::string controls_to_spaces(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t offset = 0; offset < line.size();) {
    const core::Utf8Step step = core::decode_utf8(line, offset);
    // Bytes that do not decode are copied as they are, not judged by the scalar the decoder
    // reports for them.
    if (step.well_formed && core::is_control(step.scalar)) {
      out += ' ';
    } else {
      out.append(line.substr(offset, step.length));
    }
    offset += step.length;
  }
  return out;
}

// The first line that still holds something once control characters are
// spaces. Taking the blank test after that replacement keeps a line of only
// control characters from becoming an empty title.
std::optional<std::string> first_usable_line(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    // On the last line end is npos and substr takes all that is left. Trimming first drops the
    // "\r" of a CRLF ending before it can turn into a space.
    std::string line = controls_to_spaces(core::trim_white_space(text.substr(0, end)));
    // The second trim removes spaces that control characters left at the edges: "\x07 hi" becomes
    // two spaces and "hi", then "hi".
    std::string_view trimmed = core::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

bool has_title_breaking_character(std::string_view title) {
  bool found = false;
  core::for_each_scalar(title, [&](char32_t c) {
    if (core::is_control(c) || c == U'\u2028' || c == U'\u2029') found = true;
  });
  return found;
}

// What a title run answers: {"title": text} and nothing else, or [text].
struct GeneratedTitle {
  std::string title;
};

constexpr auto kGeneratedTitle =
    core::codec::record<GeneratedTitle>("GeneratedTitle", {.positional = core::codec::Positional::Allowed},
                                        core::codec::field("title", &GeneratedTitle::title));

}  // namespace

std::string title_seed(std::string_view prompt) {
  // Bytes are cut before clusters, so cluster segmentation never runs over more than 16 KiB.
  std::string_view seed = core::clip_graphemes(core::clip_bytes_utf8(prompt, kSeedMaxBytes), kSeedMaxGraphemes);
  seed = core::trim_white_space(seed);
  while (seed.starts_with('@')) {
    // The seed is trimmed, so the first space ends the mention: "@a @b c" becomes "@b c", then
    // "c".
    const std::size_t space = find_white_space(seed, false);
    if (space == std::string_view::npos) return {};
    seed = core::trim_white_space(seed.substr(space));
  }
  return std::string(seed);
}

std::string literal_title(std::string_view text) {
  auto line = first_usable_line(text);
  if (!line) return std::string(kAgentChatPlaceholderTitle);
  if (core::grapheme_count(*line) <= kLiteralTitleMaxGraphemes) return *line;
  std::string_view head = core::clip_graphemes(*line, kLiteralTitleMaxGraphemes);
  // The 56-cluster cut can fall inside a word, so the head goes back to its last space. A head
  // without one is kept whole.
  if (const std::size_t space = find_white_space(head, true); space != std::string_view::npos) {
    head = head.substr(0, space);
  }
  std::string title(core::trim_white_space(head));
  title += kTitleEllipsis;
  return title;
}

std::optional<std::string> parse_generated_title(std::string_view output) {
  if (output.size() > kGeneratedTitleOutputMaxBytes) return std::nullopt;
  auto json = core::parse_json(output, {.max_bytes = kGeneratedTitleOutputMaxBytes, .max_depth = 4});
  if (!json) return std::nullopt;
  auto text = kGeneratedTitle.read(*json);
  if (!text) return std::nullopt;
  // This view points into text, which stays alive until the copy is returned. Only plain spaces
  // are trimmed, so a tab or line feed at an edge still gets the title refused.
  std::string_view title = text->title;
  while (title.starts_with(' ')) title.remove_prefix(1);
  while (title.ends_with(' ')) title.remove_suffix(1);
  if (!valid_generated_title(title)) return std::nullopt;
  return std::string(title);
}

bool valid_generated_title(std::string_view title) {
  // The size test comes first and bounds the scans below it.
  if (title.size() > kChatTitleMaxBytes) return false;
  if (title == kGeneralChatPlaceholderTitle || title == kAgentChatPlaceholderTitle) return false;
  if (has_title_breaking_character(title)) return false;
  if (title.find("```") != std::string_view::npos || title.find("://") != std::string_view::npos) return false;
  const std::size_t clusters = core::grapheme_count(title);
  return clusters >= 2 && clusters <= kLiteralTitleMaxGraphemes;
}

}  // namespace vz::domain
