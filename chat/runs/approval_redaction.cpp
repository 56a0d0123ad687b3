#include "chat/runs/approval_redaction.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "chat/service/views/chat_thread_view.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "libs/core/credential_shapes.hpp"

namespace vz::chat {
namespace {

enum class MarkerClass { Header, Assignment, TokenPrefix };

struct FixedMarker {
  std::string_view text;
  MarkerClass marker_class;
};

// The marker table after its private-key lines, which are found by the
// armour rule instead of three fixed texts.
constexpr std::array<FixedMarker, 16> kDetailMarkers = {{
    {"authorization:", MarkerClass::Header},
    {"set-cookie:", MarkerClass::Header},
    {"cookie:", MarkerClass::Header},
    {"api_key=", MarkerClass::Assignment},
    {"api-key:", MarkerClass::Header},
    {"password=", MarkerClass::Assignment},
    {"token=", MarkerClass::Assignment},
    {"secret=", MarkerClass::Assignment},
    {"github_pat_", MarkerClass::TokenPrefix},
    {"ghp_", MarkerClass::TokenPrefix},
    {"gho_", MarkerClass::TokenPrefix},
    {"ghs_", MarkerClass::TokenPrefix},
    {"sk_live_", MarkerClass::TokenPrefix},
    {"sk-live-", MarkerClass::TokenPrefix},
    {"sk-proj-", MarkerClass::TokenPrefix},
    {"sk-ant-", MarkerClass::TokenPrefix},
}};

constexpr std::size_t kBearerRunMinimum = 20;
constexpr std::size_t kAwsKeyIdLength = 20;

struct Finding {
  TextRange whole;
  TextRange value;
};

std::size_t line_start_of(std::string_view text, std::size_t at) {
  const std::size_t feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return feed == std::string_view::npos ? 0 : feed + 1;
}

std::size_t line_end_of(std::string_view text, std::size_t at) {
  const std::size_t feed = text.find('\n', at);
  return feed == std::string_view::npos ? text.size() : feed;
}

// The quote state of a line read from its start: none, or the open quote.
struct QuoteState {
  char open = 0;
  bool escaped = false;

  void feed(char c) {
    if (escaped) {
      escaped = false;
      return;
    }
    if (open == 0) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"' || c == '\'') {
        open = c;
      }
      return;
    }
    if (open == '"' && c == '\\') {
      escaped = true;
    } else if (c == open) {
      open = 0;
    }
  }
};

QuoteState quote_state_at(std::string_view text, std::size_t at) {
  QuoteState state;
  for (std::size_t i = line_start_of(text, at); i < at; ++i) state.feed(text[i]);
  return state;
}

// Where the string open in `state` at `from` closes (the closing quote's
// position), or the end of the text.
std::size_t closing_quote(std::string_view text, std::size_t from, QuoteState state) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char open = state.open;
    state.feed(text[i]);
    if (state.open == 0 && open != 0) return i;
  }
  return text.size();
}

// From `from` (a private-key begin line) to the end of the next private-key
// end line, or to the end of the text.
std::size_t private_key_block_end(std::string_view lowered, std::size_t from) {
  constexpr std::string_view kEnd = "-----end ";
  for (std::size_t at = lowered.find(kEnd, from); at != std::string_view::npos; at = lowered.find(kEnd, at + 1)) {
    const std::size_t line_end = line_end_of(lowered, at);
    const std::string_view line = lowered.substr(at, line_end - at);
    const std::size_t words = line.find("private key", kEnd.size());
    if (words == std::string_view::npos) continue;
    const std::size_t dashes = line.find("-----", words);
    if (dashes == std::string_view::npos) continue;
    return at + dashes + 5;
  }
  return lowered.size();
}

void find_private_key_blocks(std::string_view lowered, std::vector<Finding>& out) {
  constexpr std::string_view kBegin = "-----begin ";
  for (std::size_t at = lowered.find(kBegin); at != std::string_view::npos; at = lowered.find(kBegin, at + 1)) {
    const std::size_t line_end = line_end_of(lowered, at);
    if (!core::is_private_key_armor(lowered.substr(at, line_end - at))) continue;
    const TextRange block{at, private_key_block_end(lowered, line_end)};
    out.push_back({block, block});
  }
}

TextRange header_value(std::string_view lowered, std::size_t at, std::size_t marker_size) {
  std::size_t start = at + marker_size;
  while (start < lowered.size() && (lowered[start] == ' ' || lowered[start] == '\t')) ++start;
  const QuoteState state = quote_state_at(lowered, at);
  if (state.open != 0) return {start, std::max(start, closing_quote(lowered, at, state))};
  return {start, std::max(start, line_end_of(lowered, start))};
}

TextRange assignment_value(std::string_view lowered, std::size_t at, std::size_t marker_size) {
  const std::size_t start = at + marker_size;
  const QuoteState state = quote_state_at(lowered, at);
  if (state.open != 0) return {start, std::max(start, closing_quote(lowered, at, state))};
  if (start < lowered.size() && (lowered[start] == '"' || lowered[start] == '\'')) {
    QuoteState quoted;
    quoted.feed(lowered[start]);
    const std::size_t close = closing_quote(lowered, start + 1, quoted);
    return {start, close == lowered.size() ? close : close + 1};
  }
  std::size_t end = start;
  while (end < lowered.size()) {
    const char c = lowered[end];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') break;
    ++end;
  }
  return {start, end};
}

void find_marked_values(std::string_view lowered, std::vector<Finding>& out) {
  for (const FixedMarker& marker : kDetailMarkers) {
    for (std::size_t at = lowered.find(marker.text); at != std::string_view::npos;
         at = lowered.find(marker.text, at + 1)) {
      TextRange value;
      switch (marker.marker_class) {
        case MarkerClass::Header:
          value = header_value(lowered, at, marker.text.size());
          break;
        case MarkerClass::Assignment:
          value = assignment_value(lowered, at, marker.text.size());
          break;
        case MarkerClass::TokenPrefix: {
          std::size_t end = at;
          while (end < lowered.size() && credential_token_char(lowered[end])) ++end;
          value = {at, end};
          break;
        }
      }
      out.push_back({{at, value.end}, value});
    }
  }
}

void find_bearer_tokens(std::string_view lowered, std::vector<Finding>& out) {
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t at = lowered.find(kBearer); at != std::string_view::npos; at = lowered.find(kBearer, at + 1)) {
    if (at > 0 && credential_alnum(lowered[at - 1])) continue;
    std::size_t i = at + kBearer.size();
    const std::size_t blanks = i;
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (i == blanks) continue;
    const std::size_t token = i;
    while (i < lowered.size() && credential_token_char(lowered[i])) ++i;
    if (i - token < kBearerRunMinimum) continue;
    out.push_back({{token, i}, {token, i}});
  }
}

bool aws_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void find_aws_key_ids(std::string_view detail, std::vector<Finding>& out) {
  for (std::size_t at = 0; at + kAwsKeyIdLength <= detail.size(); ++at) {
    const std::string_view prefix = detail.substr(at, 4);
    if (prefix != "AKIA" && prefix != "ASIA") continue;
    if (at > 0 && credential_alnum(detail[at - 1])) continue;
    const std::size_t end = at + kAwsKeyIdLength;
    if (!std::all_of(detail.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                     detail.begin() + static_cast<std::ptrdiff_t>(end), aws_key_char)) {
      continue;
    }
    if (end < detail.size() && credential_alnum(detail[end])) continue;
    out.push_back({{at, end}, {at, end}});
  }
}

// Non-empty ranges sorted by start, overlapping or touching ones merged.
std::vector<TextRange> merged_ranges(std::vector<TextRange> ranges) {
  std::erase_if(ranges, [](const TextRange& range) { return range.end <= range.start; });
  std::sort(ranges.begin(), ranges.end(), [](const TextRange& a, const TextRange& b) { return a.start < b.start; });
  std::vector<TextRange> out;
  for (const TextRange& range : ranges) {
    if (!out.empty() && range.start <= out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> redact_credential_spans(std::string_view detail) {
  if (!scan_sensitive_markers(detail, 0)) return std::string(detail);
  const std::string lowered = lowered_ascii(detail);
  std::vector<Finding> findings;
  find_private_key_blocks(lowered, findings);
  find_marked_values(lowered, findings);
  find_bearer_tokens(lowered, findings);
  find_aws_key_ids(detail, findings);

  std::vector<TextRange> wholes;
  std::vector<TextRange> values;
  wholes.reserve(findings.size());
  values.reserve(findings.size());
  for (const Finding& finding : findings) {
    wholes.push_back(finding.whole);
    values.push_back(finding.value);
  }
  const std::string blanked = without_ranges(detail, merged_ranges(std::move(wholes)), " ");
  if (scan_sensitive_markers(blanked, 0)) return std::nullopt;
  return without_ranges(detail, merged_ranges(std::move(values)), kRedactedValue);
}

}  // namespace vz::chat
