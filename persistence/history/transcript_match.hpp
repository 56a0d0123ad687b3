#pragma once

// The matching side of transcript search (transcript_search.hpp): the query
// taken apart once per search, the cheap look at a stored payload that rules
// a chat out before it is parsed, and the hit of one chat. Pure functions;
// any thread.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat/chat_thread.hpp"
#include "persistence/history/transcript_search.hpp"

namespace vz::persistence {

struct SearchTerms {
  // The query trimmed of white space and lower-cased (full mapping).
  std::string phrase;
  // The phrase split at white space; never empty for a valid query.
  std::vector<std::string> terms;
  // Each term as a lower-cased stored payload spells it (JSON escapes, the
  // final sigma folded).
  std::vector<std::string> needles;
};

SearchTerms search_terms(std::string_view query);

// Full lower-case mapping, with a shortcut for ASCII text.
std::string lower_text(std::string_view text);

// False only when no chat stored as `payload` can be a hit: no term occurs
// anywhere in it, lower-cased. A payload written with \u escapes is never
// ruled out, since its text is not spelled as stored.
bool payload_may_match(std::string_view payload, const SearchTerms& terms);

std::optional<TranscriptSearchHit> match_thread(const domain::ChatThread& thread, const SearchTerms& terms,
                                                const std::atomic<bool>& cancel);

// The index of the character of `source` at which its lower-cased form
// reaches byte `lowered_position`: each character counts the byte length of
// its own lower-case form.
std::size_t lowered_position_to_index(std::string_view source, std::size_t lowered_position);

// The cleaned snippet of `source` around that position: from 80 characters
// before it, a window of 260 characters, cleaned to at most 240.
std::string snippet_around(std::string_view source, std::size_t lowered_position);

}  // namespace vz::persistence
