#include "terminals/changes/file_diff.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::terminals::changes {
namespace {

namespace codec = core::codec;

constexpr std::array<std::string_view, 5> kDiffLineKinds{"context", "added", "removed", "hunk", "meta"};

constexpr auto kDiffLine = codec::record<DiffLine>(
    "DiffLine", codec::field("kind", &DiffLine::kind, codec::enumeration<DiffLineKind>(kDiffLineKinds)),
    codec::field("oldNumber", &DiffLine::old_number), codec::field("newNumber", &DiffLine::new_number),
    codec::field("text", &DiffLine::text));

constexpr auto kFileDiffView =
    codec::record<FileDiffView>("FileDiffView", codec::field("lines", &FileDiffView::lines, codec::array_of(kDiffLine)),
                                codec::field("truncated", &FileDiffView::truncated));

// Lines that mark their whole line as a credential, matched lower-cased,
// grouped by their first letter so that a line is read once.
constexpr std::array<std::string_view, 4> kKeywordsA{"authorization:", "api_key", "api-key", "apikey"};
constexpr std::array<std::string_view, 1> kKeywordsB{"bearer "};
constexpr std::array<std::string_view, 5> kKeywordsP{"password=", "password:", "passwd=", "passwd:", "private key"};
constexpr std::array<std::string_view, 2> kKeywordsS{"secret=", "secret:"};
constexpr std::array<std::string_view, 2> kKeywordsT{"token=", "token:"};

struct TokenShape {
  std::string_view prefix;
  std::size_t minimum;  // bytes of the whole token
};

// GitHub's classic and fine-grained tokens, GitLab's personal access
// tokens, Slack's bot and user tokens, and secret API keys.
constexpr std::array<TokenShape, 10> kTokenShapes{{{"ghp_", 13},
                                                   {"gho_", 13},
                                                   {"ghu_", 13},
                                                   {"ghs_", 13},
                                                   {"ghr_", 13},
                                                   {"github_pat_", 20},
                                                   {"glpat-", 15},
                                                   {"xoxb-", 14},
                                                   {"xoxp-", 14},
                                                   {"sk-", 12}}};

// What is trimmed from a word's ends before the token check, as a table.
constexpr std::array<bool, 256> kWordTrim = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(" \t\"'(),:;[]`{}")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool trimmed_from_word(char c) { return kWordTrim[static_cast<unsigned char>(c)]; }

std::uint32_t increased(std::uint32_t number) {
  return number == std::numeric_limits<std::uint32_t>::max() ? number : number + 1;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_lowered(std::string_view text, std::size_t at, std::string_view keyword) {
  if (text.size() - at < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_lower(text[at + i]) != keyword[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool any_at(std::string_view text, std::size_t at, const std::array<std::string_view, N>& keywords) {
  return std::ranges::any_of(keywords, [&](std::string_view keyword) { return matches_lowered(text, at, keyword); });
}

bool has_credential_keyword(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); ++at) {
    switch (ascii_lower(line[at])) {
      case 'a':
        if (any_at(line, at, kKeywordsA)) return true;
        break;
      case 'b':
        if (any_at(line, at, kKeywordsB)) return true;
        break;
      case 'p':
        if (any_at(line, at, kKeywordsP)) return true;
        break;
      case 's':
        if (any_at(line, at, kKeywordsS)) return true;
        break;
      case 't':
        if (any_at(line, at, kKeywordsT)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool ends_authority(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '/' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`';
}

// Every "scheme://user:password@host" loses "user:password@".
std::string without_user_information(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t marker = line.find("://", from);
    if (marker == std::string_view::npos) break;
    const std::size_t authority = marker + 3;
    out.append(line.substr(at, authority - at));
    std::size_t end = authority;
    while (end < line.size() && !ends_authority(line[end])) ++end;
    const std::string_view host = line.substr(authority, end - authority);
    const std::size_t last_at = host.rfind('@');
    out.append(last_at == std::string_view::npos ? host : host.substr(last_at + 1));
    at = end;
    // An authority that ends in ":" before a "/" ends where the next "://"
    // starts ("http://a:https://user@b"), and that one is an address too.
    from = end > authority ? end - 1 : end;
  }
  out.append(line.substr(at));
  return out;
}

// A C0 control but tab, DEL, or the two-byte form of a C1 control.
bool has_removable_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string without_controls(std::string line) {
  if (!has_removable_control(line)) return line;
  std::string out;
  out.reserve(line.size());
  core::for_each_scalar(line, [&out](char32_t scalar) {
    if ((scalar < 0x20 && scalar != U'\t') || (scalar >= 0x7F && scalar <= 0x9F)) return;
    core::append_utf8(out, scalar);
  });
  return out;
}

bool is_credential(std::string_view core_text) {
  for (const TokenShape& shape : kTokenShapes) {
    if (core_text.size() >= shape.minimum && matches_lowered(core_text, 0, shape.prefix)) return true;
  }
  return false;
}

void append_word(std::string& out, std::string_view word) {
  std::size_t first = 0;
  while (first < word.size() && trimmed_from_word(word[first])) ++first;
  std::size_t end = word.size();
  while (end > first && trimmed_from_word(word[end - 1])) --end;
  const std::string_view core_text = word.substr(first, end - first);
  if (core_text.empty() || !is_credential(core_text)) {
    out.append(word);
    return;
  }
  out.append(word.substr(0, first));
  out.append(kCredentialOmitted);
  out.append(word.substr(end));
}

// A hunk header "@@ -a,b +c,d @@ ...": its two start numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> hunk_starts(std::string_view line) {
  std::array<std::string_view, 3> pieces;
  std::size_t found = 0;
  std::size_t at = 0;
  while (found < pieces.size() && at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) pieces[found++] = line.substr(at, end - at);
    at = end + 1;
  }
  if (found < pieces.size() || pieces[0] != "@@") return std::nullopt;
  auto old_start = start_number(pieces[1], '-');
  auto new_start = start_number(pieces[2], '+');
  if (!old_start || !new_start) return std::nullopt;
  return std::pair{*old_start, *new_start};
}

}  // namespace

VZ_DESCRIBE(kFileDiffView)

std::optional<std::uint32_t> start_number(std::string_view token, char sign) {
  if (token.empty() || token.front() != sign) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : token.substr(1)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

FileDiffView parse_unified_diff(std::string_view text, std::size_t line_cap) {
  FileDiffView view;
  std::uint32_t old_number = 0;
  std::uint32_t new_number = 0;
  bool in_hunk = false;
  std::vector<std::string_view> lines = core::split_lines(text);
  if (lines.back().empty()) lines.pop_back();  // the piece after a final line feed
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (view.lines.size() >= line_cap) {
      view.truncated = true;
      break;
    }
    DiffLine parsed{.kind = DiffLineKind::Meta, .old_number = {}, .new_number = {}, .text = std::string(line)};
    if (line.size() >= 10 && line.starts_with("diff --git")) {
      in_hunk = false;
    } else if (auto starts = line.starts_with("@@") ? hunk_starts(line) : std::nullopt) {
      parsed.kind = DiffLineKind::Hunk;
      std::tie(old_number, new_number) = *starts;
      in_hunk = true;
    } else if (in_hunk && !line.starts_with('\\')) {
      const char first = line.empty() ? ' ' : line.front();
      const bool marked = first == '-' || first == '+' || first == ' ';
      if (marked) parsed.text.erase(0, 1);
      if (first != '+') {
        parsed.old_number = old_number;
        old_number = increased(old_number);
      }
      if (first != '-') {
        parsed.new_number = new_number;
        new_number = increased(new_number);
      }
      parsed.kind = first == '-' ? DiffLineKind::Removed : first == '+' ? DiffLineKind::Added : DiffLineKind::Context;
    }
    view.lines.push_back(std::move(parsed));
  }
  return view;
}

std::string redact_secret_tokens(std::string_view line) {
  // Control characters go first: one between a scheme's ":" and its "//"
  // would otherwise hide the address from the user-information step, and
  // its removal afterwards would show the address whole.
  const std::string visible = without_controls(std::string(line));
  const std::string cleaned = visible.find("://") == std::string::npos ? visible : without_user_information(visible);
  if (has_credential_keyword(cleaned)) return std::string(kCredentialOmitted);
  std::string out;
  out.reserve(cleaned.size());
  std::size_t start = 0;
  while (start < cleaned.size()) {
    std::size_t end = start;
    while (end < cleaned.size() && cleaned[end] != ' ' && cleaned[end] != '\t') ++end;
    if (end < cleaned.size()) ++end;  // the word keeps the space that ends it
    append_word(out, std::string_view(cleaned).substr(start, end - start));
    start = end;
  }
  return out;
}

void redact_diff(FileDiffView& view) {
  for (DiffLine& line : view.lines) line.text = redact_secret_tokens(line.text);
}

}  // namespace vz::terminals::changes
