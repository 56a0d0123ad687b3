/*
 * Turns the events of one Claude Code run into a verdict, and picks out the two kinds of printed
 * line that mean something to the sign-in and the sign-out. The reader gathers standard output
 * until an exit or a failure sets over_, after which its answer stays Failed. The two line
 * functions hold no state and answer nullopt for a line that does not qualify.
 */
#include "agents/provider_accounts/sign_in/claude_run_reader.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "libs/core/text/unicode.hpp"

namespace vz::agents::provider_accounts {

namespace {

// How Claude Code begins the sentence when the provider did not confirm
// that the login was revoked.
constexpr std::string_view kUnrevokedSignOut = "Logged out on this computer, but";

}  // namespace

ClaudeRunStep ClaudeRunReader::take(const ProviderOutputEvent& event) {
  if (over_) return {.kind = ClaudeRunStep::Kind::Failed};
  if (const auto* output = std::get_if<ProviderOutputEvent::Output>(&event.value)) {
    // Tested before the size, so standard error uses up none of the bound.
    if (output->stream == ProviderStream::Stderr) return {};
    // The 1 is the line feed added below: after 65,534 bytes and their line feed, even an empty
    // line would make 65,536 and fails.
    if (collected_.size() + output->text.size() + 1 > kMaxClaudeRunOutput) return fail();
    collected_ += output->text;
    collected_ += '\n';
    return {};
  }
  const auto* exited = std::get_if<ProviderOutputEvent::Exited>(&event.value);
  // A null exited means the event is neither output nor an exit, such as a broken stream.
  if (!exited || exited->status.code != 0) return fail();
  over_ = true;
  return {.kind = ClaudeRunStep::Kind::Done, .output = std::exchange(collected_, {})};
}

ClaudeRunStep ClaudeRunReader::closed() { return fail(); }

ClaudeRunStep ClaudeRunReader::fail() {
  over_ = true;
  return {.kind = ClaudeRunStep::Kind::Failed};
}

std::optional<std::string> page_address(std::string_view line) {
  line = core::trim_white_space(line);
  // The size is taken after trimming, so surrounding white space does not count towards the limit.
  if (!line.starts_with("https://") || line.size() > kMaxSignInAddressBytes) return std::nullopt;
  // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned (above
  // 0x7f).
  if (!std::ranges::all_of(line, [](char c) { return c > ' ' && c < 0x7f; })) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> sign_out_notice(std::string_view line) {
  line = core::trim_white_space(line);
  if (!line.starts_with(kUnrevokedSignOut) || line.size() > kMaxSignOutNoticeBytes || !core::is_valid_utf8(line)) {
    return std::nullopt;
  }
  // Without the cast, a signed char would make UTF-8 bytes such as 0xc3 negative, and accented
  // text would be refused as control characters.
  if (std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; })) {
    return std::nullopt;
  }
  return std::string(line);
}

}  // namespace vz::agents::provider_accounts
