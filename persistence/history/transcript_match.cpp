#include "persistence/history/transcript_match.hpp"

#include <algorithm>

#include "libs/core/text/unicode.hpp"

namespace vz::persistence {

namespace {

// Final sigma (U+03C2) and sigma (U+03C3) in UTF-8. The lower-case form of
// a capital sigma depends on what stands around it, and in a stored payload
// a message's text stands between JSON's quotes and escapes, so a payload is
// compared with the two folded together.
constexpr std::string_view kFinalSigma = "\xCF\x82";
constexpr std::string_view kSigma = "\xCF\x83";
constexpr std::string_view kCapitalSigma = "\xCE\xA3";

// Lower-cased text is compared in runs of this many bytes when turning a
// position back into a character index.
constexpr std::size_t kLowerRunBytes = 256;

bool is_bidi_control(char32_t scalar) {
  return (scalar >= 0x202A && scalar <= 0x202E) || (scalar >= 0x2066 && scalar <= 0x2069);
}

void fold_final_sigma(std::string& text) {
  // Both are two bytes with the same first byte.
  static_assert(kFinalSigma.size() == 2 && kSigma.size() == 2 && kFinalSigma[0] == kSigma[0]);
  for (std::size_t at = text.find(kFinalSigma); at != std::string::npos; at = text.find(kFinalSigma, at + 2)) {
    text[at + 1] = kSigma[1];
  }
}

// The term as JSON writes it inside a string: the query holds no control
// character, so only quotes and backslashes are escaped.
std::string payload_needle(std::string_view term) {
  std::string needle;
  needle.reserve(term.size());
  for (char c : term) {
    if (c == '"' || c == '\\') needle.push_back('\\');
    needle.push_back(c);
  }
  fold_final_sigma(needle);
  return needle;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (step.well_formed && core::is_white_space(step.scalar)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(offset, step.length));
    }
    offset += step.length;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// The smallest position at which any term occurs, or npos.
std::size_t first_term_position(std::string_view lowered, const std::vector<std::string>& terms) {
  std::size_t first = std::string_view::npos;
  for (const std::string& term : terms) first = std::min(first, lowered.find(term));
  return first;
}

bool contains_every_term(std::string_view lowered, const std::vector<std::string>& terms) {
  return std::ranges::all_of(terms, [&](const std::string& term) { return lowered.find(term) != std::string::npos; });
}

struct MatchSource {
  std::string_view text;
  std::size_t position = 0;  // in the lower-cased text
};

// The newest user or assistant message holding any term.
std::optional<MatchSource> newest_matching_message(const domain::ChatThread& thread, const SearchTerms& terms,
                                                   const std::atomic<bool>& cancel) {
  for (auto item = thread.items.rbegin(); item != thread.items.rend(); ++item) {
    if (cancel.load()) return std::nullopt;
    if (item->kind != domain::ChatItemKind::User && item->kind != domain::ChatItemKind::Assistant) continue;
    const std::size_t position = first_term_position(lower_text(item->text), terms.terms);
    if (position != std::string_view::npos) return MatchSource{item->text, position};
  }
  return std::nullopt;
}

}  // namespace

std::string lower_text(std::string_view text) {
  // In the root locale only a capital sigma lower-cases by what stands
  // around it; any other character maps alone. So, without one, ASCII is
  // lower-cased here and each run of other characters by the full mapping,
  // which gives the very bytes the full mapping of the whole text gives.
  if (text.find(kCapitalSigma) != std::string_view::npos) return core::to_lower_full(text);
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) {
      lowered.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      ++offset;
      continue;
    }
    std::size_t end = offset;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    lowered += core::to_lower_full(text.substr(offset, end - offset));
    offset = end;
  }
  return lowered;
}

SearchTerms search_terms(std::string_view query) {
  SearchTerms terms;
  terms.phrase = lower_text(core::trim_white_space(query));
  terms.terms = split_at_white_space(terms.phrase);
  for (const std::string& term : terms.terms) terms.needles.push_back(payload_needle(term));
  return terms;
}

bool payload_may_match(std::string_view payload, const SearchTerms& terms) {
  if (payload.find("\\u") != std::string_view::npos) return true;
  std::string lowered = lower_text(payload);
  fold_final_sigma(lowered);
  return first_term_position(lowered, terms.needles) != std::string_view::npos;
}

std::optional<TranscriptSearchHit> match_thread(const domain::ChatThread& thread, std::string_view lowered_query,
                                                const std::atomic<bool>& cancel) {
  return match_thread(thread, search_terms(lowered_query), cancel);
}

std::optional<TranscriptSearchHit> match_thread(const domain::ChatThread& thread, const SearchTerms& terms,
                                                const std::atomic<bool>& cancel) {
  if (cancel.load() || terms.terms.empty()) return std::nullopt;
  std::optional<MatchSource> source = newest_matching_message(thread, terms, cancel);
  if (!source) {
    if (cancel.load()) return std::nullopt;
    const std::string title = lower_text(thread.title);
    const std::size_t phrase_at = title.find(terms.phrase);
    if (phrase_at == std::string::npos && !contains_every_term(title, terms.terms)) return std::nullopt;
    source =
        MatchSource{thread.title, phrase_at != std::string::npos ? phrase_at : first_term_position(title, terms.terms)};
  }
  return TranscriptSearchHit{.id = thread.id,
                             .profile_id = thread.profile_id,
                             .title = clean(thread.title, kSearchTitleChars),
                             .snippet = snippet_around(source->text, source->position)};
}

std::size_t lowered_position_to_index(std::string_view source, std::size_t lowered_position) {
  std::size_t index = 0;
  std::size_t reached = 0;
  std::size_t offset = 0;
  while (offset < source.size() && reached < lowered_position) {
    // A whole run at once while it stays short of the position; lower-case
    // lengths add up, so the run's length is the sum of its characters'.
    const std::string_view run = core::clip_bytes_utf8(source.substr(offset), kLowerRunBytes);
    const std::size_t run_lowered = lower_text(run).size();
    if (!run.empty() && reached + run_lowered <= lowered_position) {
      reached += run_lowered;
      index += core::scalar_count(run);
      offset += run.size();
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(source, offset);
    reached += lower_text(source.substr(offset, step.length)).size();
    offset += step.length;
    ++index;
  }
  return index;
}

std::string snippet_around(std::string_view source, std::size_t lowered_position) {
  const std::size_t index = lowered_position_to_index(source, lowered_position);
  const std::size_t start = index > kSnippetContextChars ? index - kSnippetContextChars : 0;
  const std::string_view rest = source.substr(core::clip_scalars(source, start).size());
  return clean(core::clip_scalars(rest, kSnippetWindowChars), kSnippetChars);
}

std::string clean(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t offset = 0; offset < text.size() && kept < max_chars;) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    const std::string_view bytes = text.substr(offset, step.length);
    offset += step.length;
    if (step.well_formed && is_bidi_control(step.scalar)) continue;
    if (!step.well_formed) {
      // Kept as they are, two broken pieces around a skipped character
      // could join into a control character or stay invalid text.
      out.append("\xEF\xBF\xBD");
    } else if (core::is_white_space(step.scalar)) {
      out.push_back(' ');
    } else if (core::is_control(step.scalar)) {
      continue;
    } else {
      out.append(bytes);
    }
    ++kept;
  }
  return out;
}

}  // namespace vz::persistence
