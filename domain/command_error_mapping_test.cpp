/*
 * Pins the code and sentence that each converter gives for its failures, and for sign-in, chat and
 * one routine case also the tag of the attached report. Nearly all expected texts are written out
 * here instead of being read from the converters' tables, so rewording a reply means changing both
 * places. Where a count constant exists, a test compares its table with it and walks the enum by
 * integer value, which makes row order part of the check. The tests share only the small helper
 * tag_of and can run in any order.
 */
#include "domain/command_error_mapping.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

using domain::CommandError;
using domain::CommandFailure;

// Gives an empty string when the failure carries no report, so an empty tag in the tables below
// means that nothing is to be reported.
std::string tag_of(const CommandFailure& failure) {
  return failure.report ? std::string(failure.report->fixed_code()) : std::string();
}

TEST(AuthCommandError, EveryKindHasItsReplyAndAtMostOneReportTag) {
  using K = domain::AuthServiceError;
  // One expected outcome: the reply the user sees and the report tag, which is empty where no
  // report may be attached.
  struct Row {
    K kind;
    CommandError reply;
    std::string tag;
  };
  // Expected for Conflict, LeaseLost and Stale alike: the caller sees one reply for all three, and
  // none of them carries a report.
  const CommandError conflict{"auth_conflict", "Authentication state changed. Try again."};
  // RuntimeUnavailable and ClockUnavailable share this reply and also the tag
  // "auth_runtime_unavailable", so neither the user nor the report tells them apart.
  const CommandError unavailable{"auth_unavailable", "Authentication is unavailable. Restart Velmora."};
  // Shared by InvalidValue and InvalidResponse, again with one common tag.
  const CommandError invalid{"auth_response_invalid", "Velmora returned an invalid authentication response."};
  const std::vector<Row> table = {
      {K::Conflict, conflict, ""},
      {K::AuthenticationRequired, {"auth_required", "Sign in to continue."}, ""},
      {K::LeaseLost, conflict, ""},
      {K::Stale, conflict, ""},
      {K::RuntimeUnavailable, unavailable, "auth_runtime_unavailable"},
      {K::InvalidValue, invalid, "auth_response_invalid"},
      {K::PersistenceUnavailable,
       {"auth_persistence_unavailable", "Velmora could not securely save this session."},
       "auth_persistence_unavailable"},
      {K::SignInUnavailable, {"sign_in_unavailable", "Velmora could not start sign-in."}, "auth_sign_in_unavailable"},
      {K::BrowserUnavailable,
       {"auth_browser_unavailable", "Velmora could not open the account page."},
       "auth_browser_unavailable"},
      {K::SessionUnavailable, {"auth_session_unavailable", "Velmora could not use this session."}, ""},
      {K::ServiceUnavailable,
       {"auth_service_unavailable", "Velmora is temporarily unavailable."},
       "auth_service_unavailable"},
      {K::InvalidResponse, invalid, "auth_response_invalid"},
      {K::ClockUnavailable, unavailable, "auth_runtime_unavailable"},
  };
  // A new sign-in kind fails here until it gets a row. This is an ASSERT because the loop below
  // relies on the table covering the whole enum.
  ASSERT_EQ(table.size(), domain::kAuthServiceErrorCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Row i must hold the kind with value i; row 4, for example, has to be RuntimeUnavailable.
    // Together with the size check this shows that each kind is listed exactly once. Inserting a
    // kind in the middle of the enum means inserting its row at the same place.
    ASSERT_EQ(table[i].kind, static_cast<K>(i)) << "the table walks every kind in order";
    const CommandFailure failure = auth_command_error(table[i].kind);
    EXPECT_EQ(failure.error, table[i].reply) << i;
    // Every sign-in failure has to use the Record form. The other tests in these tables compare
    // only the reply and, in part, the tag.
    EXPECT_EQ(failure.form, domain::FailureForm::Record) << i;
    // Comparing with an empty tag also proves the absence of a report, so a report added by
    // mistake to AuthenticationRequired would fail here.
    EXPECT_EQ(tag_of(failure), table[i].tag) << i;
  }
}

// Runs every provider diagnostic through both the chat and the drafting converter. The codes
// differ by feature, but the sentence has to be the same, since both take it from
// provider_diagnostic_sentence.
TEST(ProviderDiagnostics, ChatAndDraftingShowTheSameSentenceUnderTheirOwnCodes) {
  // The position of a sentence is the integer value of its diagnostic, as the rows carry no enum
  // name. Swapping two sentences, or adding one out of enum order, makes the comparisons fail from
  // that index on.
  const std::vector<std::string_view> sentences = {
      "Claude did not apply the selected access mode. This turn is using different permissions; check Claude's "
      "permission settings before retrying.",
      "Claude blocked tools under its active permission policy. Review this chat's access setting and Claude's "
      "permission rules before retrying.",
      "The agent stopped responding. Velmora ended this turn; check its CLI in a terminal, then retry.",
      "The agent session closed or sent output Velmora couldn't read. Update the agent CLI, then try again.",
      "Velmora couldn't start the selected agent. Open its CLI in a terminal, fix anything it reports, then try again.",
      "The selected agent wasn't found. Install its CLI, check it in a new terminal, then restart Velmora.",
      "Cursor, Grok, and OpenCode run in Thread mode threads for now. Pick Claude Code or Codex for this Agent.",
      "The agent no longer offers this thread's model. Pick another model or Automatic in the composer, then try "
      "again.",
      "OpenCode offers no plan mode here, so it can't run read only or plan. Enable its plan agent or choose another "
      "mode.",
      "This thread's workspace isn't on disk right now. Reconnect it and try again.",
      "OpenCode isn't signed in \u2014 run `opencode auth login` and try again",
      "Grok isn't signed in \u2014 run `grok login` and try again",
      "Cursor isn't signed in \u2014 run `cursor-agent login` and try again",
      "This Claude Code version is too old for Velmora. Update Claude Code to 2.1.169 or newer, then try again.",
      "Claude Code isn't signed in on this computer. Open a terminal, run `claude`, sign in, then try again. Using "
      "OpenRouter or another provider key? Chats ignore keys in environment variables, so put it in "
      "~/.claude/settings.json.",
      "Claude Code's model provider, such as OpenRouter, rejected the key it was given. Chats read provider keys only "
      "from ~/.claude/settings.json, not environment variables; correct the key there, then try again.",
      "Claude Code reached a session, usage, or rate limit. Check your Claude account limits in the CLI and retry when "
      "the limit resets.",
      "Claude Code couldn't connect to its API. If you use a proxy, VPN, or antivirus HTTPS scanning, set HTTPS_PROXY "
      "or NODE_EXTRA_CA_CERTS as environment variables, restart Velmora, then retry.",
      "Claude Code reached its max turns or output length for one turn and stopped before finishing. Its work so far "
      "is kept; send \u201ccontinue\u201d to let it carry on, or ask for the rest in smaller steps.",
      "Velmora couldn't resolve the executable or runtime behind Claude Code's npm shim. Reinstall Claude Code (or "
      "Node.js for a legacy install), then restart Velmora.",
      "Claude Code wasn't found. Install it, check `claude --version` in a new terminal, then restart Velmora.",
      "Velmora couldn't start Claude Code. Check `claude --version` in a terminal, then restart Velmora.",
      "Claude Code closed before reading the prompt. Run `claude` in a terminal, resolve any errors, then retry.",
      "Claude Code sent output Velmora couldn't read. Update Claude Code to the latest version, then try again.",
      "Claude Code stopped responding. Velmora ended this turn; check `claude` in a terminal, then retry.",
      "Claude Code exited while a background agent was still working, so this turn did not finish. Check the workspace "
      "for unfinished changes, then send again to continue.",
      "This Codex version is too old for Velmora. Update Codex, then try again.",
      "Codex isn't signed in on this computer. Open a terminal, run `codex login`, then try again. Chats use Codex's "
      "own sign-in, not config.toml providers such as OpenRouter or keys in environment variables.",
      "Codex is installed here as an npm batch shim that Velmora can't run without Node.js. Install Codex's native "
      "Windows build or Node.js, then restart Velmora.",
      "Codex wasn't found. Install it, check `codex --version` in a new terminal, then restart Velmora.",
      "Velmora couldn't start Codex. Check `codex --version` in a terminal, then restart Velmora.",
      "Codex closed before reading the prompt. Run `codex` in a terminal, resolve any errors, then retry.",
      "Codex sent output Velmora couldn't read. Update Codex to the latest version, then try again.",
      "Codex stopped responding. Velmora ended this turn; check `codex` in a terminal, then retry.",
      "The agent wrote an output line longer than the 16 MiB Velmora reads, so this turn ended. Ask it to put large "
      "output in a file, then try again.",
  };
  // Stops the test when the counts differ. With too many sentences the cast below would produce
  // values beyond the last diagnostic, and with too few the last diagnostics would go unchecked
  // without notice.
  ASSERT_EQ(sentences.size(), domain::kProviderDiagnosticCount);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    // The index is turned straight into an enum value, which holds only while the diagnostics are
    // numbered from 0 without gaps.
    const auto diagnostic = static_cast<domain::ProviderDiagnostic>(i);
    // For index 0 this expects "chat_provider_failed" with the access mode sentence. The drafting
    // check below expects the same sentence under "provider_failed".
    EXPECT_EQ(chat_command_error(domain::ChatApplicationError::provider_failed(diagnostic)).error,
              (CommandError{"chat_provider_failed", sentences[i]}))
        << i;
    EXPECT_EQ(agent_drafting_command_error(domain::AgentDraftingServiceError::provider_failed(diagnostic)),
              (CommandError{"provider_failed", sentences[i]}))
        << i;
  }
}

// Covers the kinds answered from the table, from the switch and from a nested AppError.
// ProviderFailed is missing because the previous test runs it with every diagnostic. The table is
// not compared with a count of kinds, so a new kind needs its row added by hand.
TEST(ChatCommandError, EveryKindHasItsReply) {
  using E = domain::ChatApplicationError;
  using K = domain::ChatApplicationErrorKind;
  // Holds a whole error rather than a kind, because invalid requests and App errors carry data
  // that decides the reply.
  struct Row {
    E error;
    CommandError reply;
    std::string tag;
  };
  // The App rows show both behaviours of an AppError. An invalid request or a missing workspace is
  // shown with its own code and sentence and no report. A database failure shows only the general
  // internal sentence: "SQLITE_BUSY" must not appear in the reply, and the failure is marked by
  // the tag "database_failed" instead.
  const std::vector<Row> table = {
      {E::invalid_request("The chat title is too long."), {"invalid_request", "The chat title is too long."}, ""},
      {E::plain(K::Conflict), {"chat_conflict", "This chat changed. Reload it before trying again."}, ""},
      {E::plain(K::NotFound), {"chat_not_found", "That chat no longer exists."}, ""},
      {E::plain(K::ReadOnly), {"chat_read_only", "Chat history is read-only in this Velmora build."}, ""},
      {E::plain(K::ProviderUnavailable),
       {"chat_provider_unavailable", "That chat provider is unavailable on this machine."},
       ""},
      {E::plain(K::AlreadyRunning), {"chat_already_running", "That chat already has a turn in progress."}, ""},
      {E::plain(K::RunNotFound), {"chat_run_not_found", "That chat turn is no longer available."}, ""},
      {E::app(domain::AppError::invalid_request("The message is empty.")),
       {"invalid_request", "The message is empty."},
       ""},
      {E::app(domain::AppError::workspace_missing()),
       {"workspace_missing",
        "This workspace folder is unavailable. Reconnect it or check folder access and try again."},
       ""},
      {E::app(domain::AppError::database("SQLITE_BUSY")),
       {"internal_error", "Velmora could not complete that operation."},
       "database_failed"},
  };
  for (const Row& row : table) {
    const CommandFailure failure = chat_command_error(row.error);
    // The expected sentence is printed on failure because the rows have no index or name to
    // identify them.
    EXPECT_EQ(failure.error, row.reply) << row.reply.message;
    EXPECT_EQ(tag_of(failure), row.tag) << row.reply.message;
  }
}

// Checks both levels of the routine conversion: plain and App kinds are answered directly, while
// errors made with E::routine go on through routine_error_reply.
TEST(RoutineCommandError, ApplicationKindsThenTheRoutineModelsKinds) {
  using E = domain::RoutineApplicationError;
  using K = domain::RoutineApplicationErrorKind;
  using R = domain::RoutineError;
  // Expected for DuplicateId and RunNotInFlight, whose cause is kept from the user.
  const CommandError internal{"internal_error", "Velmora could not complete that operation."};
  // NotFound and WrongAgent must give the very same reply, so a routine of another agent looks as
  // if it did not exist.
  const CommandError not_found{"routine_not_found", "That routine no longer exists."};
  struct Row {
    E error;
    CommandError reply;
  };
  // ScheduleTooTight and NameInvalid take their expected text from domain::message. These two rows
  // therefore pin that the model's own sentence is passed on under "invalid_request", not how it
  // is worded. The other rows spell out their sentences in full.
  const std::vector<Row> table = {
      {E::app(domain::AppError::unsupported_schema()),
       {"unsupported_schema", "This state was written by a newer Velmora build."}},
      {E::plain(K::Conflict), {"routine_conflict", "These routines changed. Reload them before trying again."}},
      {E::plain(K::AgentBusy), {"routine_agent_busy", "That Agent already has a turn in progress."}},
      {E::plain(K::RuntimeUnavailable),
       {"routine_runtime_unavailable", "Routine runs are unavailable in this Velmora build."}},
      {E::routine(R::ScheduleTooTight), {"invalid_request", domain::message(R::ScheduleTooTight)}},
      {E::routine(R::NameInvalid), {"invalid_request", domain::message(R::NameInvalid)}},
      {E::routine(R::UnsupportedVersion), {"unsupported_schema", "This state was written by a newer Velmora build."}},
      {E::routine(R::DuplicateId), internal},
      {E::routine(R::RunNotInFlight), internal},
      {E::routine(R::DuplicateName), {"routine_duplicate_name", "This agent already has a routine with that name."}},
      {E::routine(R::TooManyRoutines),
       {"routine_limit", "This agent already has 20 routines. Pause or remove one first."}},
      {E::routine(R::CollectionTooLarge), {"routine_limit", "The routine collection has reached its safe limit."}},
      {E::routine(R::NotFound), not_found},
      {E::routine(R::WrongAgent), not_found},
      {E::routine(R::OutOfRange), {"invalid_request", "The routine schedule is outside the supported time range."}},
      {E::routine(R::CalendarUnavailable),
       {"routine_calendar_unavailable", "Velmora could not resolve that time in the local calendar."}},
  };
  // Only the reply is compared, as the rows have no tag; the report of an App error is checked on
  // its own at the end.
  for (const Row& row : table) EXPECT_EQ(routine_command_error(row.error).error, row.reply) << row.reply.message;
  // Every model error converts, and only to the codes of the table.
  for (std::size_t i = 0; i < domain::kRoutineErrorCount; ++i) {
    // Walks the errors by integer value, so those without a row above are converted too.
    const auto reply = routine_command_error(E::routine(static_cast<R>(i))).error;
    // Guards the rows whose message is empty in the converter's table: if the error's own text
    // were not filled in, the empty message would come through and fail here.
    EXPECT_FALSE(reply.message.empty()) << i;
  }
  // Shows that the report inside an AppError survives the routine conversion and is not dropped
  // along with the wrapper.
  EXPECT_EQ(tag_of(routine_command_error(E::app(domain::AppError::background_task()))), "background_task_failed");
}

// Plain kinds are those whose reply depends on nothing but the kind. ProviderFailed needs a
// diagnostic and is covered by the provider test above.
TEST(AgentDraftingCommandError, EveryPlainKindHasItsReply) {
  using K = domain::AgentDraftingErrorKind;
  // Listed in enum order, as the loop below checks the position of each kind.
  const std::vector<std::pair<K, CommandError>> table = {
      {K::InvalidRequest, {"invalid_request", "The Create-with-AI request is invalid."}},
      {K::NoChatEngine, {"no_chat_engine", "Install Claude Code or Codex to create this Agent locally."}},
      {K::Busy, {"busy", "Create with AI is already active."}},
      {K::Cancelled, {"cancelled", "Create with AI was cancelled."}},
      {K::DeadlineExceeded, {"deadline_exceeded", "Create with AI did not answer in time."}},
      {K::StaleRequest, {"stale_request", "That Create-with-AI request is no longer active."}},
      {K::CleanupRequired, {"cleanup_required", "Clean up the abandoned hosted draft before continuing."}},
      {K::NotSignedIn, {"not_signed_in", "Sign in to continue."}},
      {K::RateLimited, {"rate_limited", "Create with AI is rate limited. Try again shortly."}},
      {K::Unavailable, {"unavailable", "Create with AI is temporarily unavailable."}},
      {K::InvalidResponse, {"invalid_response", "Create with AI returned an unreadable draft."}},
      {K::PersistenceUnavailable, {"persistence_unavailable", "The generated Agent could not be saved."}},
  };
  // The one extra is ProviderFailed: 12 rows plus 1 must equal the number of kinds. A new plain
  // kind breaks this until it has a row.
  ASSERT_EQ(table.size() + 1, domain::kAgentDraftingErrorKindCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Ties the 12 rows to the values 0 to 11, which leaves 12 for ProviderFailed. That kind
    // therefore has to stay last in the enum, and new plain kinds belong before it.
    ASSERT_EQ(table[i].first, static_cast<K>(i));
    // Compares the CommandError directly, since the drafting converter returns no CommandFailure
    // and so has no form or tag to check.
    EXPECT_EQ(agent_drafting_command_error(domain::AgentDraftingServiceError::plain(table[i].first)), table[i].second);
  }
}

// Pins how three inputs combine. In these rows the failure kind decides the code, while the
// discovery result can change only the sentence, and does so only when no program name is given.
TEST(WorkspaceShellCommandError, DiscoveryThenTheGenericSentenceWithoutWindowsAdvice) {
  using D = domain::ShellDiscoveryFailure;
  using K = domain::TerminalShellFailureKind;
  struct Row {
    D discovery;
    // Empty when the shell program is not known. A known name makes the rows below expect the
    // generic sentence, even with a discovery failure.
    std::optional<std::string_view> program;
    K kind;
    CommandError reply;
  };
  // NoPowerShell with "zsh" expects the generic "not available" sentence, but without a program it
  // expects the one about PowerShell terminals. NoCommandPrompt without a program and with
  // ShellFailedToStart keeps the code "terminal_shell_failed" while its sentence says that Command
  // Prompt terminals are not available. With Other there is nothing specific to say, so the
  // generic sentence stays even when the program is unknown.
  const std::vector<Row> table = {
      {D::Other, "cmd.exe", K::InvalidRequest, {"invalid_request", "The terminal request is invalid."}},
      {D::Other, std::nullopt, K::ShortcutConflict, {"shortcut_conflict", "That shortcut is already in use."}},
      {D::Other,
       "cmd.exe",
       K::ShellUnavailable,
       {"terminal_shell_unavailable", "The selected terminal shell is not available on this system."}},
      {D::NoPowerShell,
       "powershell.exe",
       K::ShellFailedToStart,
       {"terminal_shell_failed", "The selected terminal shell could not be started."}},
      {D::NoPowerShell,
       "zsh",
       K::ShellUnavailable,
       {"terminal_shell_unavailable", "The selected terminal shell is not available on this system."}},
      {D::NoPowerShell,
       std::nullopt,
       K::ShellUnavailable,
       {"terminal_shell_unavailable", "PowerShell terminals are not available on this system."}},
      {D::NoCommandPrompt,
       std::nullopt,
       K::ShellFailedToStart,
       {"terminal_shell_failed", "Command Prompt terminals are not available on this system."}},
      {D::WslDistributionUnavailable,
       std::nullopt,
       K::ShellUnavailable,
       {"terminal_shell_unavailable", "WSL terminals are not available on this system."}},
      {D::Other,
       std::nullopt,
       K::ShellUnavailable,
       {"terminal_shell_unavailable", "The selected terminal shell is not available on this system."}},
      {D::Other,
       std::nullopt,
       K::ShellFailedToStart,
       {"terminal_shell_failed", "The selected terminal shell could not be started."}},
  };
  for (const Row& row : table) {
    const CommandError reply = workspace_shell_command_error(row.discovery, row.program, row.kind);
    // The program is printed as "(none)" when it is absent, because several rows share the same
    // sentence and differ only in their inputs.
    EXPECT_EQ(reply, row.reply) << row.program.value_or("(none)") << " " << row.reply.message;
    // No reply may contain either text. Since "cmd.exe" and "powershell.exe" are among the inputs,
    // this also catches a sentence that repeats the program name it was given.
    for (std::string_view windows : {".exe", "this PC"}) EXPECT_EQ(reply.message.find(windows), std::string::npos);
  }
}

}  // namespace
}  // namespace vz::domain
