/*
 * Turns the failure of an agent CLI into a sentence for the user. The end of the agent's output is
 * lower-cased and searched for known phrases; a hit selects a fixed sentence, and otherwise the
 * caller gets an exit message with the code or a sanitized copy of the text. The same tables are
 * read backwards to recognise messages produced here, so their wording is part of the behaviour
 * and not just display text. The tables are constant and indexed by enumeration value, which the
 * static_asserts check at compile time.
 */
#include "domain/provider_failure.hpp"

#include <array>
#include <charconv>
#include <span>

#include "domain/message_sanitizer.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Lookups go by position in the table; the diagnostic member is there so the order can be checked
// at compile time.
struct DiagnosticSentence {
  ProviderDiagnostic diagnostic;
  std::string_view sentence;
};

// is_curated_provider_diagnostic compares against these texts byte for byte. After a sentence is
// reworded, a message that still has the earlier wording is no longer recognised.
constexpr DiagnosticSentence kSentences[] = {
    {ProviderDiagnostic::PermissionMismatch,
     "Claude did not apply the selected access mode. This turn is using different permissions; check Claude's "
     "permission settings before retrying."},
    {ProviderDiagnostic::PermissionDenied,
     "Claude blocked tools under its active permission policy. Review this chat's access setting and Claude's "
     "permission rules before retrying."},
    {ProviderDiagnostic::AgentStalled,
     "The agent stopped responding. Velmora ended this turn; check its CLI in a terminal, then retry."},
    {ProviderDiagnostic::AgentStreamUnreadable,
     "The agent session closed or sent output Velmora couldn't read. Update the agent CLI, then try again."},
    {ProviderDiagnostic::AgentLaunchFailed,
     "Velmora couldn't start the selected agent. Open its CLI in a terminal, fix anything it reports, then try again."},
    {ProviderDiagnostic::AgentNotInstalled,
     "The selected agent wasn't found. Install its CLI, check it in a new terminal, then restart Velmora."},
    {ProviderDiagnostic::AcpAgentChatUnsupported,
     "Cursor, Grok, and OpenCode run in Thread mode threads for now. Pick Claude Code or Codex for this Agent."},
    {ProviderDiagnostic::ModelUnavailable,
     "The agent no longer offers this thread's model. Pick another model or Automatic in the composer, then try "
     "again."},
    {ProviderDiagnostic::AcpModeUnavailable,
     "OpenCode offers no plan mode here, so it can't run read only or plan. Enable its plan agent or choose another "
     "mode."},
    {ProviderDiagnostic::WorkspaceMissing,
     "This thread's workspace isn't on disk right now. Reconnect it and try again."},
    {ProviderDiagnostic::OpenCodeNotSignedIn, "OpenCode isn't signed in — run `opencode auth login` and try again"},
    {ProviderDiagnostic::GrokNotSignedIn, "Grok isn't signed in — run `grok login` and try again"},
    {ProviderDiagnostic::CursorNotSignedIn, "Cursor isn't signed in — run `cursor-agent login` and try again"},
    {ProviderDiagnostic::ClaudeOutdated,
     "This Claude Code version is too old for Velmora. Update Claude Code to 2.1.169 or newer, then try again."},
    {ProviderDiagnostic::ClaudeNotSignedIn,
     "Claude Code isn't signed in on this computer. Open a terminal, run `claude`, sign in, then try again. Using "
     "OpenRouter or another provider key? Chats ignore keys in environment variables, so put it in "
     "~/.claude/settings.json."},
    {ProviderDiagnostic::ClaudeProviderKeyRejected,
     "Claude Code's model provider, such as OpenRouter, rejected the key it was given. Chats read provider keys only "
     "from ~/.claude/settings.json, not environment variables; correct the key there, then try again."},
    {ProviderDiagnostic::ClaudeUsageLimited,
     "Claude Code reached a session, usage, or rate limit. Check your Claude account limits in the CLI and retry when "
     "the limit resets."},
    {ProviderDiagnostic::ClaudeNetworkUnreachable,
     "Claude Code couldn't connect to its API. If you use a proxy, VPN, or antivirus HTTPS scanning, set HTTPS_PROXY "
     "or NODE_EXTRA_CA_CERTS as environment variables, restart Velmora, then retry."},
    {ProviderDiagnostic::ClaudeTurnLimit,
     "Claude Code reached its max turns or output length for one turn and stopped before finishing. Its work so far is "
     "kept; send “continue” to let it carry on, or ask for the rest in smaller steps."},
    {ProviderDiagnostic::ClaudeShimUnresolved,
     "Velmora couldn't resolve the executable or runtime behind Claude Code's npm shim. Reinstall Claude Code (or "
     "Node.js for a legacy install), then restart Velmora."},
    {ProviderDiagnostic::ClaudeNotInstalled,
     "Claude Code wasn't found. Install it, check `claude --version` in a new terminal, then restart Velmora."},
    {ProviderDiagnostic::ClaudeLaunchFailed,
     "Velmora couldn't start Claude Code. Check `claude --version` in a terminal, then restart Velmora."},
    {ProviderDiagnostic::ClaudeExitedBeforePrompt,
     "Claude Code closed before reading the prompt. Run `claude` in a terminal, resolve any errors, then retry."},
    {ProviderDiagnostic::ClaudeStreamUnreadable,
     "Claude Code sent output Velmora couldn't read. Update Claude Code to the latest version, then try again."},
    {ProviderDiagnostic::ClaudeStalled,
     "Claude Code stopped responding. Velmora ended this turn; check `claude` in a terminal, then retry."},
    {ProviderDiagnostic::ClaudeBackgroundWorkerAbandoned,
     "Claude Code exited while a background agent was still working, so this turn did not finish. Check the workspace "
     "for unfinished changes, then send again to continue."},
    {ProviderDiagnostic::CodexOutdated, "This Codex version is too old for Velmora. Update Codex, then try again."},
    {ProviderDiagnostic::CodexNotSignedIn,
     "Codex isn't signed in on this computer. Open a terminal, run `codex login`, then try again. Chats use Codex's "
     "own sign-in, not config.toml providers such as OpenRouter or keys in environment variables."},
    {ProviderDiagnostic::CodexBatchShimUnsupported,
     "Codex is installed here as an npm batch shim that Velmora can't run without Node.js. Install Codex's native "
     "Windows build or Node.js, then restart Velmora."},
    {ProviderDiagnostic::CodexNotInstalled,
     "Codex wasn't found. Install it, check `codex --version` in a new terminal, then restart Velmora."},
    {ProviderDiagnostic::CodexLaunchFailed,
     "Velmora couldn't start Codex. Check `codex --version` in a terminal, then restart Velmora."},
    {ProviderDiagnostic::CodexExitedBeforePrompt,
     "Codex closed before reading the prompt. Run `codex` in a terminal, resolve any errors, then retry."},
    {ProviderDiagnostic::CodexStreamUnreadable,
     "Codex sent output Velmora couldn't read. Update Codex to the latest version, then try again."},
    {ProviderDiagnostic::CodexStalled,
     "Codex stopped responding. Velmora ended this turn; check `codex` in a terminal, then retry."},
    {ProviderDiagnostic::LineTooLong,
     "The agent wrote an output line longer than the 16 MiB Velmora reads, so this turn ended. Ask it to put large "
     "output in a file, then try again."},
};
// A diagnostic added to the enumeration without a row here would make the lookup read past the end
// of the table; this stops the build instead.
static_assert(std::size(kSentences) == kProviderDiagnosticCount);

// Both tables are indexed by the enumeration's value.
constexpr bool sentences_in_order() {
  for (std::size_t i = 0; i < std::size(kSentences); ++i) {
    // Catches what the count cannot: with the first two rows swapped the size is still right, but
    // PermissionMismatch would show the sentence for PermissionDenied.
    if (static_cast<std::size_t>(kSentences[i].diagnostic) != i) return false;
  }
  return true;
}
static_assert(sentences_in_order());

// The span does not own its needles. It points at the constant arrays below, which live as long as
// the program.
struct NeedleRow {
  std::span<const std::string_view> needles;
  ProviderDiagnostic diagnostic;
};

// Needles are lower-case substrings; the first row with a needle in the
// lower-cased window decides, so the order of rows matters (a key problem
// beats a sign-in problem, sign-in beats limits).
constexpr std::string_view kCodexOutdated[] = {"unexpected argument", "unrecognized subcommand", "unknown option"};
// Besides the sign-in texts, the service's answers to a refused key or an
// expired sign-in, which Codex passes on as they came.
constexpr std::string_view kCodexNotSignedIn[] = {"not logged in",     "codex login",      "login required",
                                                  "not authenticated", "401 unauthorized", "invalid_api_key",
                                                  "incorrect api key", "sign in again"};
// An output with both "unknown option" and "codex login" is reported as outdated, because that row
// is tried first.
constexpr NeedleRow kCodexTable[] = {
    {kCodexOutdated, ProviderDiagnostic::CodexOutdated},
    {kCodexNotSignedIn, ProviderDiagnostic::CodexNotSignedIn},
};

// These and the other needles must be written in lower case. The text is lowered before the
// search, so a capital letter here could not match.
constexpr std::string_view kClaudeOutdated[] = {"unknown option", "unknown argument", "too many arguments",
                                                "unknown command"};
// The search is literal, so the JSON member is listed both with and without a space after the
// colon.
constexpr std::string_view kClaudeKeyRejected[] = {
    "fix external api key",
    "fix external auth token",
    "refresh the gateway token",
    "could not authenticate with its upstream provider",
    "\"error_type\":\"authentication\"",
    "\"error_type\": \"authentication\"",
    "no auth credentials found",
};
constexpr std::string_view kClaudeNotSignedIn[] = {
    "not logged in",           "please run /login",   "invalid api key",   "authentication_error",
    "oauth token has expired", "oauth token expired", "not authenticated",
};
// "max turns" does not match inside "error_max_turns" because of the underscore, so both spellings
// are needed.
constexpr std::string_view kClaudeTurnLimit[] = {"max turns", "maximum number of turns", "error_max_turns",
                                                 "output token maximum"};
// The last needle has the typographic apostrophe U+2019. Lower-casing does not turn it into the
// plain one, so the phrase appears in both forms.
constexpr std::string_view kClaudeUsageLimited[] = {
    "rate limit",
    "rate_limit",
    "usage limit",
    "session limit",
    "you've hit your limit",
    "you have hit your limit",
    "you\u2019ve hit your limit",
};
// Error codes such as ECONNREFUSED are usually printed in capitals and are found through the
// lowered text.
constexpr std::string_view kClaudeNetwork[] = {
    "api error: connection error",
    "api error (connection error",
    "unable to connect to api",
    "econnrefused",
    "econnreset",
    "etimedout",
    "enotfound",
    "eai_again",
    "unable to get local issuer certificate",
    "unable_to_get_issuer_cert_locally",
    "self signed certificate",
    "self-signed certificate",
    "self_signed_cert_in_chain",
    "unable to verify the first certificate",
    "unable_to_verify_leaf_signature",
    "proxy authentication required",
};
// Rows go from the more specific cause to the more general one. A text with both "invalid api key"
// and "rate limit" yields ClaudeNotSignedIn, since that row comes before the usage row; "max
// turns" likewise wins over "usage limit".
constexpr NeedleRow kClaudeTable[] = {
    {kClaudeOutdated, ProviderDiagnostic::ClaudeOutdated},
    {kClaudeKeyRejected, ProviderDiagnostic::ClaudeProviderKeyRejected},
    {kClaudeNotSignedIn, ProviderDiagnostic::ClaudeNotSignedIn},
    {kClaudeTurnLimit, ProviderDiagnostic::ClaudeTurnLimit},
    {kClaudeUsageLimited, ProviderDiagnostic::ClaudeUsageLimited},
    {kClaudeNetwork, ProviderDiagnostic::ClaudeNetworkUnreachable},
};

// Limits how much text is lowered and searched. The end is what counts: a phrase printed more than
// 16384 bytes before the end is not found.
constexpr std::size_t kClassifyWindowBytes = 16384;

// Each engine's exit sentence names that engine: a Cursor failure must not
// tell the user that Codex exited. Claude Code and Codex name their command;
// for the others the sentence points at the agent's CLI.
struct ExitTemplate {
  // Serves the order check and is also what parse_provider_exit_message returns for a matching
  // row.
  AgentEngine engine;
  std::string_view head;
  std::string_view tail;
};

// Several engines share this tail, so the head is what tells their messages apart.
constexpr std::string_view kGenericTail =
    " before answering. Open its CLI in a terminal, fix anything it reports, then try again.";

// Each head ends in a space and each tail starts with one; the exit code goes between them with
// nothing added. The heads must stay different from one another, or parsing would name the first
// engine that fits.
constexpr ExitTemplate kExitTemplates[] = {
    {AgentEngine::ClaudeCode, "Claude Code exited with code ",
     " before answering. Open a terminal, run `claude`, fix anything it reports, then try again."},
    {AgentEngine::Codex, "Codex exited with code ",
     " before answering. Open a terminal, run `codex`, fix anything it reports, then try again."},
    {AgentEngine::Gemini, "Gemini exited with code ", kGenericTail},
    {AgentEngine::OpenCode, "OpenCode exited with code ",
     " before answering. Open a terminal, run `opencode`, fix anything it reports, then try again."},
    {AgentEngine::GitHubCopilot, "GitHub Copilot exited with code ", kGenericTail},
    {AgentEngine::Cursor, "Cursor exited with code ",
     " before answering. Open a terminal, run `cursor-agent`, fix anything it reports, then try again."},
    {AgentEngine::Droid, "Droid exited with code ", kGenericTail},
    {AgentEngine::Grok, "Grok exited with code ",
     " before answering. Open a terminal, run `grok`, fix anything it reports, then try again."},
    {AgentEngine::Kimi, "Kimi exited with code ", kGenericTail},
    {AgentEngine::Aider, "Aider exited with code ", kGenericTail},
    {AgentEngine::Amp, "Amp exited with code ", kGenericTail},
    {AgentEngine::Antigravity, "Antigravity exited with code ", kGenericTail},
    {AgentEngine::DeepSeek, "DeepSeek exited with code ", kGenericTail},
    {AgentEngine::Muse, "Muse exited with code ", kGenericTail},
    {AgentEngine::Terminal, "The terminal program exited with code ", kGenericTail},
};
// One row for each engine, as exit_template indexes without a bounds check.
static_assert(std::size(kExitTemplates) == kAgentEngineCount);
constexpr bool templates_in_order() {
  for (std::size_t i = 0; i < std::size(kExitTemplates); ++i) {
    // Rows in the wrong order would name the wrong engine to the user even though the count is
    // right.
    if (static_cast<std::size_t>(kExitTemplates[i].engine) != i) return false;
  }
  return true;
}
static_assert(templates_in_order());
// Pins the exact byte lengths of the first two templates. Changing either text means changing
// these numbers as well, which makes an accidental edit fail the build.
static_assert(kExitTemplates[0].head.size() == 29 && kExitTemplates[0].tail.size() == 90);
static_assert(kExitTemplates[1].head.size() == 23 && kExitTemplates[1].tail.size() == 89);

// Expects a declared engine value. The reference is to constant data and stays valid for the whole
// program.
const ExitTemplate& exit_template(AgentEngine engine) {
  // The table is in declaration order.
  return kExitTemplates[static_cast<std::size_t>(engine)];
}

// The last `kClassifyWindowBytes` of `text`, starting on a character boundary.
std::string_view tail_window(std::string_view text) {
  if (text.size() <= kClassifyWindowBytes) return text;
  // With 20000 bytes of text the window starts at byte 3616, which may fall inside a multi-byte
  // character.
  std::string_view window = text.substr(text.size() - kClassifyWindowBytes);
  // A UTF-8 character has at most three bytes after its first, so three steps are enough to leave
  // a split one. The limit also keeps a long run of malformed bytes from being eaten whole.
  for (int skipped = 0; skipped < 3 && !window.empty(); ++skipped) {
    const auto byte = static_cast<unsigned char>(window.front());
    // Continuation bytes have the bit form 10xxxxxx. If the cut falls after the first byte of
    // U+2019 (E2 80 99), the bytes 80 and 99 are skipped.
    if ((byte & 0xC0) != 0x80) break;
    window.remove_prefix(1);
  }
  return window;
}

// Accepts just the text that std::to_string would write for the number, so a parsed exit message
// is one that provider_exit_message could have built.
std::optional<std::int32_t> canonical_i32(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error covers empty text and values out of range such as 2147483648; the end check refuses
  // trailing characters, as in "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars takes "-0" and leading zeros; the canonical form does not.
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

}  // namespace

// The view points into the constant table and does not expire. The diagnostic has to be a declared
// value, as it is used directly as the index.
std::string_view provider_diagnostic_sentence(ProviderDiagnostic diagnostic) {
  return kSentences[static_cast<std::size_t>(diagnostic)].sentence;
}

// The same sentence as an owned string, for callers that return or store one.
std::string provider_diagnostic_message(ProviderDiagnostic diagnostic) {
  return std::string(provider_diagnostic_sentence(diagnostic));
}

std::optional<ProviderDiagnostic> classify_provider_failure(AgentEngine engine, std::int32_t exit_code,
                                                            std::string_view text) {
  // A zero exit code is not a failure, so the text is not searched even if it contains a known
  // phrase.
  if (exit_code == 0) return std::nullopt;
  std::span<const NeedleRow> table;
  if (engine == AgentEngine::ClaudeCode) {
    table = kClaudeTable;
  } else if (engine == AgentEngine::Codex) {
    table = kCodexTable;
  } else {
    // The other engines have no needle table, so their failures are described by the caller's
    // fallback.
    return std::nullopt;
  }
  // The window is cut before lowering, so the cost stays bounded however long the output is, and
  // the cut on a character boundary gives the conversion whole characters.
  const std::string lowered = core::to_lower_full(tail_window(text));
  for (const NeedleRow& row : table) {
    for (std::string_view needle : row.needles) {
      // The earliest row wins, not the phrase that appears first in the text, because the rows
      // form the outer loop.
      if (lowered.find(needle) != std::string::npos) return row.diagnostic;
    }
  }
  return std::nullopt;
}

// For Codex and code 2 this gives "Codex exited with code 2 before answering." and the advice that
// follows. A negative code keeps its minus sign and can be parsed back too.
std::string provider_exit_message(AgentEngine engine, std::int32_t exit_code) {
  const ExitTemplate& entry = exit_template(engine);
  std::string out(entry.head);
  out += std::to_string(exit_code);
  out += entry.tail;
  return out;
}

// The stderr text is used for classification and is not quoted in the result. If nothing matches,
// the user sees the engine's name and the code.
std::string exit_failure_message(AgentEngine engine, std::int32_t exit_code, std::string_view stderr_tail) {
  if (auto diagnostic = classify_provider_failure(engine, exit_code, stderr_tail)) {
    return provider_diagnostic_message(*diagnostic);
  }
  return provider_exit_message(engine, exit_code);
}

std::string provider_error_message(AgentEngine engine, std::string_view text) {
  // The text arrives without an exit code. Classification just tests for zero, so any other number
  // would serve as well as 1.
  if (auto diagnostic = classify_provider_failure(engine, 1, text)) return provider_diagnostic_message(*diagnostic);
  // Unlike the exit path, this one shows the agent's own words, so they go through the sanitizer
  // first.
  return sanitized_message(text);
}

// The reverse of provider_exit_message: finds the template that encloses the text and reads the
// number between its two halves.
std::optional<std::pair<AgentEngine, std::int32_t>> parse_provider_exit_message(std::string_view text) {
  for (const ExitTemplate& entry : kExitTemplates) {
    // Requires at least one character between head and tail. It also keeps the two from
    // overlapping in a short text and the length computed below from wrapping around.
    if (text.size() <= entry.head.size() + entry.tail.size()) continue;
    if (!text.starts_with(entry.head) || !text.ends_with(entry.tail)) continue;
    // For Claude Code and code 137 the text has 29 + 3 + 90 = 122 bytes, so the middle is the
    // three bytes from position 29.
    const std::string_view middle = text.substr(entry.head.size(), text.size() - entry.head.size() - entry.tail.size());
    // If the middle is not a plain number, such as "007" or "two", the search goes on with the
    // next template and normally ends in no result.
    if (auto code = canonical_i32(middle)) return std::pair{entry.engine, *code};
  }
  return std::nullopt;
}

// True for a text that matches a fixed sentence exactly or has the form of an exit message. An
// extra space or line break at either end is enough to make it false.
bool is_curated_provider_diagnostic(std::string_view text) {
  for (const auto& entry : kSentences) {
    if (entry.sentence == text) return true;
  }
  return parse_provider_exit_message(text).has_value();
}

}  // namespace vz::domain
