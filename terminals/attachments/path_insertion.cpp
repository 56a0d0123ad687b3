/*
 * Turns file paths into one text that can be typed into a terminal. A drop first has each path
 * checked and resolved on disk, then joins the route of already checked paths: typing_for picks
 * the quoting style and whether paths move into WSL, each path is converted and quoted, and the
 * finished text is scanned once more for characters that must not be typed. The first failure ends
 * the whole request, so no partial text is returned. No state is kept between calls.
 */
#include "terminals/attachments/path_insertion.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::terminals {
namespace {

// The scalars of a text, with ill-formed bytes as U+FFFD.
bool holds_any(std::string_view text, std::span<const char32_t> scalars) {
  // Compares whole scalars, not bytes, so a multi-byte character such as U+201C is found as one
  // unit. The callback can't stop the walk, so the flag stays set once a match is seen.
  bool found = false;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (std::find(scalars.begin(), scalars.end(), scalar) != scalars.end()) found = true;
  });
  return found;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  core::for_each_scalar(text, [&](char32_t scalar) { core::append_utf8(out, scalar); });
  return out;
}

// The sizes are compared first because std::equal reads as many bytes from b as a has. Bytes
// outside A to Z must match exactly, whatever the locale.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The quoting style and whether paths go into WSL, by the first rule that fits.
struct Typing {
  QuotingStyle style = QuotingStyle::Posix;
  bool into_wsl = false;
  // Empty while into_wsl is set means that the distribution is not known; share paths are then
  // refused and only drive paths convert.
  std::optional<std::string> distribution;
};

// A recorded distribution comes before everything else, even for an owner that is not a workspace.
// Only then does the workspace's profile decide, and whatever is left gets POSIX quoting without
// WSL.
Typing typing_for(const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution) {
  if (wsl_distribution) return {QuotingStyle::Posix, true, wsl_distribution};
  const auto* workspace = std::get_if<domain::TerminalOwner::Workspace>(&owner.value);
  if (workspace == nullptr) return {};
  using Preference = domain::TerminalPreference;
  if (std::holds_alternative<Preference::PowerShell>(workspace->profile.value))
    return {QuotingStyle::PowerShell, false, std::nullopt};
  if (std::holds_alternative<Preference::CommandPrompt>(workspace->profile.value))
    return {QuotingStyle::CommandPrompt, false, std::nullopt};
  // The profile's own distribution is not passed on, so this case converts drive paths only.
  if (std::holds_alternative<Preference::Wsl>(workspace->profile.value))
    return {QuotingStyle::Posix, true, std::nullopt};
  return {};
}

// A line feed among the controls could act as Enter. U+2028 and U+2029 separate lines too but are
// not control characters, so they are named on their own.
bool refused_in_typed_text(char32_t scalar) {
  return core::is_control(scalar) || scalar == U'\u2028' || scalar == U'\u2029';
}

}  // namespace

std::expected<std::string, domain::CommandError> validate_dropped_path(std::string_view text) {
  if (text.empty() || text.size() > kMaxDroppedPathBytes) return std::unexpected(kDropInvalid);
  // front() needs the check for empty text above.
  if (core::has_control(text) || text.front() != '/') return std::unexpected(kDropInvalid);
  // A NUL would end the C string given to realpath early, and a shorter path than the one dropped
  // would be checked.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(kDropInvalid);
  // realpath(3) resolves every link and requires the entry to exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(text).c_str(), nullptr), &std::free);
  // Given a null buffer, realpath allocates its answer, which the unique_ptr releases with free.
  // The reasons for a failure are not told apart.
  if (!resolved) return std::unexpected(kDropInvalid);
  // A link may resolve to a name with control characters, which the check above has not seen;
  // terminal_paths_insertion refuses those in the finished text.
  return displayable_local_path(std::filesystem::path(resolved.get()));
}

std::string displayable_local_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<WslLocation> wsl_location(std::string_view path) {
  for (std::string_view prefix : {std::string_view(R"(\\wsl$\)"), std::string_view(R"(\\wsl.localhost\)")}) {
    // At least one byte must follow the prefix, so a bare "\\wsl$\" is no location.
    if (path.size() <= prefix.size() || !ascii_equal_ignoring_case(path.substr(0, prefix.size()), prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    const std::size_t end = rest.find('\\');
    const std::string_view distribution = rest.substr(0, end);
    if (distribution.empty()) return std::nullopt;
    std::string linux_path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    std::replace(linux_path.begin(), linux_path.end(), '\\', '/');
    return WslLocation{std::string(distribution), std::move(linux_path)};
  }
  return std::nullopt;
}

std::optional<std::string> linux_path_for_wsl(std::string_view path, const std::optional<std::string>& distribution) {
  // A share path is settled here and never tried as a drive path: another distribution's files, or
  // an unknown distribution, give nothing.
  if (auto share = wsl_location(path)) {
    if (distribution && ascii_equal_ignoring_case(*distribution, share->distribution)) return share->linux_path;
    return std::nullopt;
  }
  const std::string text = lossy_utf8(path);
  // The size test comes first because it guards the three index reads. "C:" alone is too short,
  // while "C:\" passes and becomes "/mnt/c/".
  if (text.size() < 3 || !is_ascii_letter(text[0]) || text[1] != ':' || (text[2] != '\\' && text[2] != '/')) {
    return std::nullopt;
  }
  std::string rest = text.substr(3);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // The drive letter is lowered because WSL mounts drives under lower-case names: "C:\Users\a.png"
  // becomes "/mnt/c/Users/a.png".
  const char drive = static_cast<char>(text[0] >= 'A' && text[0] <= 'Z' ? text[0] - 'A' + 'a' : text[0]);
  return std::string("/mnt/") + drive + "/" + rest;
}

std::expected<std::string, domain::CommandError> quote_double_unless(std::string_view text,
                                                                     std::span<const char32_t> refused) {
  static constexpr char32_t kDoubleQuotes[] = {U'"', U'\u201C', U'\u201D', U'\u201E'};
  // Quotes inside the text are refused, not escaped, so the added pair is the only one in the
  // result.
  if (holds_any(text, refused) || holds_any(text, kDoubleQuotes)) return std::unexpected(kDropInvalid);
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append("\"").append(text).append("\"");
  return quoted;
}

std::expected<std::string, domain::CommandError> quote_for_shell(QuotingStyle style, std::string_view text) {
  std::string quoted = "'";
  switch (style) {
    case QuotingStyle::Posix:
      // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: it's becomes 'it'\''s'. Going byte by byte is
      // fine, as no multi-byte UTF-8 character contains the byte of a quote.
      for (char c : text) quoted += c == '\'' ? std::string_view(R"('\'')") : std::string_view(&c, 1);
      break;
    case QuotingStyle::PowerShell:
      core::for_each_scalar(text, [&](char32_t scalar) {
        core::append_utf8(quoted, scalar);
        // PowerShell also reads U+2018 to U+201B as single quotes, so each of them is doubled like
        // the plain one.
        if (scalar == U'\'' || (scalar >= U'\u2018' && scalar <= U'\u201B')) core::append_utf8(quoted, scalar);
      });
      break;
    case QuotingStyle::CommandPrompt: {
      static constexpr char32_t kRefused[] = {U'%', U'!', U'^'};
      // This style returns its own double-quoted text and drops the opening single quote made
      // above. Percent and exclamation marks can expand variables even between double quotes, and
      // the caret is cmd's escape character.
      return quote_double_unless(text, kRefused);
    }
  }
  return quoted + "'";
}

std::expected<std::string, domain::CommandError> terminal_paths_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution,
    std::span<const std::string> paths) {
  if (paths.empty()) return std::unexpected(kDropInvalid);
  const Typing typing = typing_for(owner, wsl_distribution);
  std::string text;
  for (const std::string& path : paths) {
    std::string typed;
    if (typing.into_wsl) {
      auto inside = linux_path_for_wsl(path, typing.distribution);
      if (!inside) return std::unexpected(kDropNotInWsl);
      typed = std::move(*inside);
    } else {
      typed = lossy_utf8(path);
    }
    text += VZ_TRY(quote_for_shell(typing.style, typed));
    text += ' ';
    // Measured after each path with its quotes and space, so a long list stops soon after passing
    // the limit. Exactly the limit is still accepted.
    if (text.size() > kMaxInsertedTextBytes) return std::unexpected(kDropInvalid);
  }
  bool refused = false;
  core::for_each_scalar(text, [&](char32_t scalar) { refused = refused || refused_in_typed_text(scalar); });
  if (refused) return std::unexpected(kDropInvalid);
  return text;
}

std::expected<std::string, domain::CommandError> terminal_path_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution, std::string_view path) {
  const std::string one[] = {std::string(path)};
  return terminal_paths_insertion(owner, wsl_distribution, one);
}

std::expected<std::string, domain::CommandError> drop_paths_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution,
    std::span<const std::string> dropped) {
  // All paths are resolved before any is converted, so a missing file is reported as invalid even
  // where WSL would have refused it. An empty drop passes the loop and is refused by
  // terminal_paths_insertion.
  std::vector<std::string> resolved;
  resolved.reserve(dropped.size());
  for (const std::string& path : dropped) {
    resolved.push_back(VZ_TRY(validate_dropped_path(path)));
  }
  return terminal_paths_insertion(owner, wsl_distribution, resolved);
}

}  // namespace vz::terminals
