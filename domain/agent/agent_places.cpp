/*
 * Brings an Agent's folder list and plugin list into canonical form, or refuses them with an error
 * sentence. Each place is trimmed, checked, expanded if it starts at the home directory, split
 * into a fixed prefix and a rest, folded component by component and compared with the places
 * already kept. All of this works on text and never asks the file system. Plugin ids take a
 * shorter path: check each, sort, merge repeats.
 */
#include "domain/agent/agent_places.hpp"

#include <algorithm>
#include <set>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

enum class PlaceStyle { Posix, Drive, Network };

// `c:/Users/Ada` becomes the prefix `C:\` and the rest `Users/Ada`. The rest is a view into the
// text given to classify, so that string must outlive this value.
struct ParsedPlace {
  PlaceStyle style;
  std::string prefix;
  std::string_view rest;  // the components after the prefix
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The separator after the colon is required: `C:` and `C:Users` depend on the drive's current
// folder and so are not absolute.
bool is_drive_path(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
}

bool fits_place_rules(std::string_view text) { return text.size() <= kMaxAgentPlaceBytes && !core::has_control(text); }

// Expands "~", "~/rest" and "~\rest" against the home directory.
std::expected<std::string, AppError> expand_home(std::string_view text, const std::optional<std::string_view>& home) {
  if (!home)
    return std::unexpected(AppError::invalid_request("A legacy home-relative place needs an explicit home directory."));
  // Drops the tilde and the separator after it. For "~" and "~/" nothing remains, and the home is
  // returned as it is.
  const std::string_view rest = text.size() > 2 ? text.substr(2) : std::string_view{};
  if (rest.empty()) return std::string(*home);
  // The style of the home, not the separator typed after the tilde, decides how the two are
  // joined: `~/src` under `C:\Users\ada` gives `C:\Users\ada\src`.
  const bool windows_home = home->starts_with("\\\\") || (home->size() > 2 && is_drive_path(*home));
  // Trailing separators go first, so that the join adds exactly one. A home of `/` shrinks to
  // nothing and `~/src` becomes `/src`.
  std::string_view base = *home;
  while (!base.empty() && is_separator(base.back())) base.remove_suffix(1);
  std::string out(base);
  out += windows_home ? '\\' : '/';
  out += rest;
  return out;
}

// Next component of `text` starting at `pos`, ending at any of `separators`.
std::string_view next_component(std::string_view text, std::size_t& pos, std::string_view separators) {
  // With no separator left, find_first_of gives npos, and the minimum turns that into the end of
  // the text.
  const std::size_t end = std::min(text.find_first_of(separators, pos), text.size());
  const std::string_view component = text.substr(pos, end - pos);
  // Steps over the separator. After the last component this is one past the size, which callers
  // must test before they use it.
  pos = end + 1;
  return component;
}

std::expected<ParsedPlace, AppError> classify(std::string_view candidate) {
  if (candidate.starts_with("\\\\")) {
    std::size_t pos = 0;
    while (pos < candidate.size() && is_separator(candidate[pos])) ++pos;
    std::string_view names[2];
    // Reads the server and the share, skipping empty components from doubled separators. Both are
    // part of the root, so neither may be missing or a dot name.
    for (auto& name : names) {
      while (pos < candidate.size() && name.empty()) name = next_component(candidate, pos, "/\\");
      if (name.empty() || name == "." || name == "..") {
        return std::unexpected(AppError::invalid_request("An agent place grant is invalid."));
      }
    }
    // The position can lie beyond the end here, where substr would throw.
    const std::string_view rest = pos < candidate.size() ? candidate.substr(pos) : std::string_view{};
    return ParsedPlace{PlaceStyle::Network, "\\\\" + std::string(names[0]) + "\\" + std::string(names[1]) + "\\", rest};
  }
  if (is_drive_path(candidate)) {
    return ParsedPlace{PlaceStyle::Drive, std::string{ascii_upper(candidate[0]), ':', '\\'}, candidate.substr(3)};
  }
  if (candidate.starts_with('/')) return ParsedPlace{PlaceStyle::Posix, "/", candidate.substr(1)};
  return std::unexpected(AppError::invalid_request("Agent place grants must be absolute paths."));
}

// The normalized place, or nothing when only a root is left.
std::optional<std::string> fold_components(const ParsedPlace& place) {
  const bool posix = place.style == PlaceStyle::Posix;
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= place.rest.size()) {
    // A backslash is an ordinary character in a POSIX name, so `/a\b/c` has two components, `a\b`
    // and `c`.
    const std::string_view component = next_component(place.rest, pos, posix ? "/" : "/\\");
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // At the root there is nothing to go up from, so `/../../etc` folds to `/etc`.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += posix ? '/' : '\\';
    joined += kept[i];
  }
  while (!joined.empty() && is_separator(joined.back())) joined.pop_back();
  // A POSIX component of only backslashes strips to nothing: still a root.
  if (joined.empty()) return std::nullopt;
  return place.prefix + joined;
}

// Windows places compare without regard to ASCII case, POSIX places exactly. The key serves only
// the comparison; the stored place keeps its spelling.
std::string dedup_key(const ParsedPlace& parsed, const std::string& place) {
  if (parsed.style == PlaceStyle::Posix) return place;
  std::string key = place;
  std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
  return key;
}

}  // namespace

std::expected<std::vector<std::string>, AppError> normalize_agent_places(std::vector<std::string> places,
                                                                         const std::optional<std::string_view>& home) {
  // Counts the raw entries, so blanks and repeats use up the limit too.
  if (places.size() > kMaxAgentPlaces)
    return std::unexpected(AppError::invalid_request("An agent may grant at most 64 places."));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : places) {
    const std::string_view text = core::trim_white_space(entry);
    if (text.empty()) continue;
    if (!fits_place_rules(text) || !core::is_valid_utf8(text)) {
      return std::unexpected(AppError::invalid_request("An agent place grant is invalid."));
    }
    std::string candidate(text);
    if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
      auto expanded = VZ_TRY(expand_home(text, home));
      candidate = std::move(expanded);
      // Expansion makes the text longer and brings in the home, which has not been checked before
      // this point.
      if (!fits_place_rules(candidate) || !core::is_valid_utf8(candidate)) {
        return std::unexpected(AppError::invalid_request("An agent place grant is invalid."));
      }
    }
    auto parsed = VZ_TRY(classify(candidate));
    auto place = fold_components(parsed);
    if (!place) continue;
    if (!seen.insert(dedup_key(parsed, *place)).second) continue;
    out.push_back(std::move(*place));
  }
  return out;
}

std::expected<std::vector<std::string>, AppError> normalize_plugin_grants(std::vector<std::string> ids) {
  if (ids.size() > kMaxPluginGrants)
    return std::unexpected(AppError::invalid_request("An agent may grant at most 64 plugins."));
  for (const std::string& id : ids) {
    if (!valid_identifier(id)) return std::unexpected(AppError::invalid_request("An agent plugin grant is invalid."));
  }
  // std::unique merges only neighbours, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool valid_identifier(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text[0]) || is_ascii_digit(text[0]))) return false;
  // Works on bytes, so any byte of a non-ASCII character is refused here.
  for (char c : text.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  // All ASCII by now, so bytes and grapheme clusters agree.
  return text.size() <= kIdentifierMaxGraphemes;
}

}  // namespace vz::domain
