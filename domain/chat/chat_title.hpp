#pragma once

// The text rules of a chat's title.
//
// A thread starts with a placeholder ("New thread", "New chat"); its first
// prompt gives it a literal title cut from the prompt (origin fallback); a
// background title run, given the prompt's title seed, may replace that with
// a generated title (origin generated); a title set by the user is manual and
// final. Generated and manual titles are never replaced by a title run. The
// thread operations that move along this path are in chat_transcript_edit.cpp.
//
// Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace vz::domain {

inline constexpr std::size_t kLiteralTitleMaxGraphemes = 56;
inline constexpr std::size_t kGeneratedTitleOutputMaxBytes = 4096;

// The part of a prompt that a title is made from: the first 16 KiB and 4,096
// grapheme clusters, trimmed, without leading "@" words (file and agent
// mentions). Empty when nothing else is left.
std::string title_seed(std::string_view prompt);

// The first non-blank line with control characters turned into spaces, cut
// at a word boundary to 56 grapheme clusters plus "…" when longer; "New chat"
// when there is no such line.
std::string literal_title(std::string_view text);

// A title run's final text: {"title": "..."} or ["..."], nothing else, at most
// 4,096 bytes; the title with spaces trimmed when valid_generated_title takes it.
std::optional<std::string> parse_generated_title(std::string_view output);

// 2 to 56 grapheme clusters, at most 4,096 bytes, not a placeholder, no
// control character or line/paragraph separator, no code fence, no URL.
bool valid_generated_title(std::string_view title);

}  // namespace vz::domain
