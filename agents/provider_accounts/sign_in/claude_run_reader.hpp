#pragma once

// What Claude Code's "auth" sub-commands print, read without the reading:
// a run (`ClaudeSignIn::run`) feeds a `ClaudeRunReader` each event it takes
// off the program's output within the run's time limit, and ends as the
// reader says.
//
//   1. A line of standard error is ignored.
//   2. A line of standard output is collected with a line feed after it; a
//      line that would take the collected text past 65,535 bytes fails the
//      run.
//   3. A stream that broke its framing fails the run.
//   4. The exit ends the run: status code 0 with the collected text, any
//      other code, or none, fails it.
//   5. Output that ends without an exit fails the run.
// After it failed or saw the exit, the reader fails anything more.
//
// Beside the reader, what a line may tell the sign-in and the sign-out:
// the sign-in page's address and the unconfirmed-revocation notice.
//
// One reader per run, owned by its task; not synchronised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/process/provider_output.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::size_t kMaxClaudeRunOutput = 65'535;
inline constexpr std::size_t kMaxSignInAddressBytes = 4'096;
inline constexpr std::size_t kMaxSignOutNoticeBytes = 1'024;

struct ClaudeRunStep {
  enum class Kind : std::uint8_t { More, Done, Failed };
  Kind kind = Kind::More;
  std::string output = {};  // Done: the collected standard output
  friend bool operator==(const ClaudeRunStep&, const ClaudeRunStep&) = default;
};

class ClaudeRunReader {
 public:
  ClaudeRunStep take(const ProviderOutputEvent& event);
  // The output ended before the program's exit.
  ClaudeRunStep closed();

 private:
  ClaudeRunStep fail();

  std::string collected_;
  bool over_ = false;
};

// `line` as an address to offer: "https://" and then printable ASCII, no
// spaces, within 4,096 bytes, white space around it trimmed.
std::optional<std::string> page_address(std::string_view line);

// `line` as the sign-out's notice: the sentence Claude Code prints when it
// signed the home out without the provider confirming the revocation, in
// valid UTF-8 without control characters, within 1,024 bytes, white space
// around it trimmed.
std::optional<std::string> sign_out_notice(std::string_view line);

}  // namespace vz::agents::provider_accounts
