#include "libs/core/text/unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

namespace vz::core {

namespace {

// ICU measures offsets in int32_t; larger texts are handled in windows.
constexpr std::size_t kWindowBytes = std::size_t{256} << 20;

Utf8Step ill_formed(std::size_t length) { return {kReplacementCharacter, length, false}; }

[[noreturn]] void icu_broken(const char* what, UErrorCode status) {
  std::fprintf(stderr, "velmora: ICU cannot provide %s: %s\n", what, u_errorName(status));
  std::abort();
}

// Calls f(window, window_offset) for consecutive pieces of `text`, each at most
// kWindowBytes long and cut between scalars; stops when f returns false.
template <class F>
void for_each_window(std::string_view text, F&& f) {
  for (std::size_t offset = 0; offset < text.size();) {
    const std::string_view window = clip_bytes_utf8(text.substr(offset), kWindowBytes);
    if (!f(window, offset)) return;
    offset += window.size();
  }
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a break iterator loads and compiles rules; one per thread is reused.
UBreakIterator* grapheme_iterator() {
  thread_local const std::unique_ptr<UBreakIterator, BreakIteratorCloser> cached = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) icu_broken("grapheme segmentation", status);
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(iterator);
  }();
  return cached.get();
}

// Calls on_cluster(end) with the end offset of each grapheme cluster that
// ICU finds in a non-empty piece (shorter than 2 GiB), `base` added to every
// offset; returns false once on_cluster has.
template <class F>
bool for_each_icu_cluster_end(std::string_view piece, std::size_t base, F&& on_cluster) {
  UBreakIterator* iterator = grapheme_iterator();
  UText text = UTEXT_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&text, piece.data(), static_cast<std::int64_t>(piece.size()), &status);
  ubrk_setUText(iterator, &text, &status);
  if (U_FAILURE(status)) icu_broken("grapheme segmentation", status);
  ubrk_first(iterator);
  bool going = true;
  for (std::int32_t end = ubrk_next(iterator); going && end != UBRK_DONE; end = ubrk_next(iterator)) {
    going = on_cluster(base + static_cast<std::size_t>(end));
  }
  utext_close(&text);
  return going;
}

bool is_ascii(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

// Whether a cluster boundary lies between text[at - 1] and text[at] whatever
// surrounds them: between two ASCII characters there always is one, but for
// CR LF. No ASCII character extends, prepends to or joins a cluster, and none
// takes part in emoji or regional indicator sequences, so the two sides of
// such a boundary are segmented alike on their own.
bool ascii_boundary(std::string_view text, std::size_t at) {
  return is_ascii(text[at - 1]) && is_ascii(text[at]) && !(text[at - 1] == '\r' && text[at] == '\n');
}

// Calls on_cluster(end) with the end offset of each grapheme cluster of a
// non-empty window (shorter than 2 GiB); stops when it returns false. Most
// text the program measures is ASCII: runs of it are counted here directly,
// and ICU segments only the stretches between two such boundaries that hold
// anything else.
template <class F>
void for_each_cluster_end(std::string_view window, F&& on_cluster) {
  const std::size_t size = window.size();
  std::size_t at = 0;
  while (at < size) {
    if (is_ascii(window[at]) && (at + 1 == size || is_ascii(window[at + 1]))) {
      // A control ends its cluster (CR LF together), and so does any ASCII
      // character followed by another.
      const std::size_t end = window[at] == '\r' && at + 1 < size && window[at + 1] == '\n' ? at + 2 : at + 1;
      if (!on_cluster(end)) return;
      at = end;
      continue;
    }
    std::size_t stretch_end = at + 1;
    while (stretch_end < size && !ascii_boundary(window, stretch_end)) ++stretch_end;
    if (!for_each_icu_cluster_end(window.substr(at, stretch_end - at), at, on_cluster)) return;
    at = stretch_end;
  }
}

// The number of ASCII bytes `text` starts with, eight at a time.
std::size_t ascii_run_length(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (at < text.size() && is_ascii(text[at])) ++at;
  return at;
}

std::size_t crlf_pairs(std::string_view text) {
  std::size_t pairs = 0;
  for (std::size_t at = text.find('\r'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\r', at + 1)) {
    if (text[at + 1] == '\n') ++pairs;
  }
  return pairs;
}

// The clusters of a non-empty window, as for_each_cluster_end finds them,
// with runs of ASCII counted whole: between two of their bytes lies a
// boundary but for CR LF. A mark may extend a run's last byte, so ICU counts
// on from it (from the LF of a CR LF too, which counts the pair once all the
// same).
std::size_t count_clusters(std::string_view window) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < window.size()) {
    const std::size_t run = ascii_run_length(window.substr(at));
    if (at + run == window.size()) return count + run - crlf_pairs(window.substr(at));
    if (run > 0) {
      count += run - 1 - crlf_pairs(window.substr(at, run));
      at += run - 1;
    }
    std::size_t stretch_end = at + 1;
    while (stretch_end < window.size() && !ascii_boundary(window, stretch_end)) ++stretch_end;
    for_each_icu_cluster_end(window.substr(at, stretch_end - at), 0, [&](std::size_t) {
      ++count;
      return true;
    });
    at = stretch_end;
  }
  return count;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

UCaseMap* root_case_map() {
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> cached = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) icu_broken("case mapping", status);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(map);
  }();
  return cached.get();
}

using CaseMapFunction = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseMapFunction map) {
  std::string out;
  out.reserve(text.size());
  for_each_window(text, [&](std::string_view window, std::size_t) {
    const std::size_t start = out.size();
    // Most text keeps its length; one retry with the exact size otherwise.
    out.resize(start + window.size() + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t written =
          map(root_case_map(), out.data() + start, static_cast<std::int32_t>(out.size() - start), window.data(),
              static_cast<std::int32_t>(window.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.resize(start + static_cast<std::size_t>(written));
        continue;
      }
      if (U_FAILURE(status)) icu_broken("case mapping", status);
      out.resize(start + static_cast<std::size_t>(written));
      break;
    }
    return true;
  });
  return out;
}

}  // namespace

// Decoding follows the well-formed byte sequences table of the Unicode
// standard; an ill-formed sequence ends at the first byte that cannot continue it.
Utf8Step decode_utf8(std::string_view text, std::size_t offset) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(offset);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t continuations = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return ill_formed(1);
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < continuations; ++i) {
    if (offset + length >= text.size()) return ill_formed(length);
    const unsigned char next = byte_at(offset + length);
    if (next < low || next > high) return ill_formed(length);
    scalar = (scalar << 6) | (next & 0x3F);
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // Runs of ASCII go eight bytes at a time.
    offset += ascii_run_length(text.substr(offset));
    if (offset == text.size()) break;
    const Utf8Step step = decode_utf8(text, offset);
    if (!step.well_formed) return false;
    offset += step.length;
  }
  return true;
}

std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each_scalar(text, [&](char32_t scalar) { out += scalar; });
  return out;
}

void append_utf8(std::string& out, char32_t scalar) {
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacementCharacter;
  const auto put = [&](std::uint32_t value) { out += static_cast<char>(static_cast<unsigned char>(value)); };
  if (scalar < 0x80) {
    put(scalar);
  } else if (scalar < 0x800) {
    put(0xC0 | (scalar >> 6));
    put(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    put(0xE0 | (scalar >> 12));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  } else {
    put(0xF0 | (scalar >> 18));
    put(0x80 | ((scalar >> 12) & 0x3F));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  }
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < text.size(); ++count) {
    // A run of ASCII is that many scalars.
    const std::size_t run = ascii_run_length(text.substr(offset));
    offset += run;
    count += run;
    if (offset == text.size()) break;
    offset += decode_utf8(text, offset).length;
  }
  return count;
}

std::size_t grapheme_count(std::string_view text) {
  std::size_t count = 0;
  for_each_window(text, [&](std::string_view window, std::size_t) {
    count += count_clusters(window);
    return true;
  });
  return count;
}

bool grapheme_count_at_most(std::string_view text, std::size_t max_clusters) {
  if (text.size() <= max_clusters || scalar_count(text) <= max_clusters) return true;
  return clip_graphemes(text, max_clusters).size() == text.size();
}

std::string_view clip_graphemes(std::string_view text, std::size_t max_clusters) {
  std::size_t remaining = max_clusters;
  std::size_t clipped_end = text.size();
  if (remaining == 0) return text.substr(0, 0);
  for_each_window(text, [&](std::string_view window, std::size_t window_offset) {
    for_each_cluster_end(window, [&](std::size_t end) {
      if (--remaining > 0) return true;
      clipped_end = window_offset + end;
      return false;
    });
    return remaining > 0;
  });
  return text.substr(0, clipped_end);
}

std::string_view clip_scalars(std::string_view text, std::size_t max) {
  std::size_t offset = 0;
  for (std::size_t count = 0; count < max && offset < text.size(); ++count) {
    offset += decode_utf8(text, offset).length;
  }
  return text.substr(0, offset);
}

std::string_view clip_bytes_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Find the start of the sequence the cut falls in: at most three
  // continuation bytes back. If that sequence runs past the cut, drop it.
  std::size_t start = max_bytes;
  for (int back = 0; back < 3 && start > 0; ++back) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    --start;
  }
  if (start < max_bytes && start + decode_utf8(text, start).length > max_bytes) return text.substr(0, start);
  return text.substr(0, max_bytes);
}

bool is_white_space(char32_t scalar) {
  // ASCII has six: tab, line feed, vertical tab, form feed, carriage return
  // and space; asking ICU for them costs more than the rest of most callers.
  if (scalar < 0x80) return scalar == U' ' || (scalar >= U'\t' && scalar <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view trim_white_space(std::string_view text) {
  const auto is_white = [](const Utf8Step& step) { return step.well_formed && is_white_space(step.scalar); };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8(text, begin);
    if (!is_white(step)) break;
    begin += step.length;
  }
  // From the end backwards: a white-space scalar is well formed, and decoding
  // always starts afresh at a byte that is not a continuation byte, so the
  // scalar ending at `end` is the one that starts at its lead byte.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    for (int back = 0; back < 3 && start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
      --start;
    }
    const Utf8Step step = decode_utf8(text, start);
    if (start + step.length != end || !is_white(step)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

namespace {

// Whether eight bytes are all ASCII with no control among them (none below
// 0x20, none 0x7F), tested on the word at once.
bool plain_ascii_word(std::string_view text, std::size_t offset) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, text.data() + offset, sizeof word);
  if ((word & kHighs) != 0) return false;
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t del = word ^ (kOnes * 0x7F);
  return (below_space | ((del - kOnes) & ~del & kHighs)) == 0;
}

}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    // ASCII, nearly all of a token or a name: eight bytes at a time where
    // they are plain, else byte by byte.
    if (offset + 8 <= text.size() && plain_ascii_word(text, offset)) {
      offset += 8;
      continue;
    }
    if (const unsigned char byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) return true;
      ++offset;
      continue;
    }
    const Utf8Step step = decode_utf8(text, offset);
    if (is_control(step.scalar)) return true;
    offset += step.length;
  }
  return false;
}

std::string to_lower_full(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper_full(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

bool lowered_contains(std::string_view text, std::string_view lowered_needle) {
  if (lowered_needle.empty()) return true;
  if (!std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return to_lower_full(text).find(lowered_needle) != std::string::npos;
  }
  // ASCII lower-cases to ASCII byte for byte: a plain fold into a buffer the
  // thread keeps, searched as it is.
  thread_local std::string folded;
  folded.resize(text.size());
  std::ranges::transform(text, folded.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::string_view(folded).find(lowered_needle) != std::string_view::npos;
}

bool is_alphabetic(char32_t scalar) {
  if (scalar < 0x80) return (scalar >= U'a' && scalar <= U'z') || (scalar >= U'A' && scalar <= U'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t scalar) {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace vz::core
