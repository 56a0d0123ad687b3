#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vz::core {

// Text measures and checks over UTF-8, backed by ICU. All functions may be
// called from any thread; ICU objects are cached per thread.
//
// Ill-formed UTF-8: every function accepts it and none crashes. Each maximal
// ill-formed subsequence (as Unicode defines it for U+FFFD substitution)
// counts as one U+FFFD: it is one scalar for counting and clipping, one
// cluster for grapheme measures, never white space, never a control, and it is
// copied through unchanged by the case mappings and the trimming. Callers that
// need well-formed text check is_valid_utf8 first.
//
// Texts passed to the grapheme and case functions are handled in windows of
// at most 256 MiB; only a cluster or a final sigma straddling a window edge of
// such a huge text is measured differently. ICU failing to open its
// root-locale services means a broken installation; the process then ends
// rather than measure text wrongly.

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True for well-formed UTF-8: no overlong forms, surrogates, or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// One step of decoding at `offset` (which must be < text.size()).
struct Utf8Step {
  char32_t scalar;     // U+FFFD when ill-formed
  std::size_t length;  // bytes consumed, 1 to 4
  bool well_formed;
};
Utf8Step decode_utf8(std::string_view text, std::size_t offset);

// Calls f(char32_t) for every scalar value in order.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  for (std::size_t offset = 0; offset < text.size();) {
    const Utf8Step step = decode_utf8(text, offset);
    f(step.scalar);
    offset += step.length;
  }
}

std::u32string to_utf32(std::string_view text);

// Appends the UTF-8 form of `scalar`; a surrogate or a value past U+10FFFF is
// written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values ("characters").
std::size_t scalar_count(std::string_view text);

// Number of extended grapheme clusters ("visible characters").
std::size_t grapheme_count(std::string_view text);
// grapheme_count(text) <= max_clusters, without segmenting a text that has
// no more scalar values than that (a cluster holds at least one) and
// stopping at the first cluster past the limit otherwise.
bool grapheme_count_at_most(std::string_view text, std::size_t max_clusters);

// The longest prefix holding at most `max_clusters` extended grapheme clusters.
std::string_view clip_graphemes(std::string_view text, std::size_t max_clusters);
// The longest prefix holding at most `max` scalar values.
std::string_view clip_scalars(std::string_view text, std::size_t max);
// The longest prefix of at most `max_bytes` bytes that does not end inside a scalar.
std::string_view clip_bytes_utf8(std::string_view text, std::size_t max_bytes);

// The White_Space property (U+00A0 and U+3000 are; U+200B and U+FEFF are not).
bool is_white_space(char32_t scalar);
// Removes White_Space scalars at both ends.
std::string_view trim_white_space(std::string_view text);

// The lines of `text` split at LF; a CR before it stays in the line. A text
// ending in LF yields an empty last line, and an empty text one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t scalar);
bool has_control(std::string_view text);

// Full case mapping in the root locale: one scalar may become several
// ("ß" upper-cases to "SS", "İ" lower-cases to "i" and U+0307).
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);
// Whether to_lower_full(text) contains `lowered_needle` (already lower-cased
// the same way). Text that is all ASCII is searched in place, without
// mapping a copy of it.
bool lowered_contains(std::string_view text, std::string_view lowered_needle);

// The Alphabetic property.
bool is_alphabetic(char32_t scalar);
// General categories Nd, Nl and No.
bool is_numeric(char32_t scalar);

}  // namespace vz::core
