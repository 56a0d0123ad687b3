#pragma once

// Adding, signing in again and signing out Claude Code accounts, done by
// Claude Code itself: its "auth" sub-commands run in the account's own
// program home (working folder and CLAUDE_CONFIG_DIR), "auth login" opening
// the provider's sign-in page in the browser by itself, "auth status"
// saying who signed in (claude_identity.hpp), "auth logout" signing the
// home out. Nothing else of Claude Code is relied on.
//
// Every run goes through the plain provider process backend (not the one
// that chooses accounts for chats), in its own process group, with its
// input closed and its standard output collected up to 65,535 bytes (the
// rules of claude_run_reader.hpp); after every run, a normal end included,
// its whole process group is ended in the background and only then is its
// account lease given back (when that end fails, once the program has
// exited). Each run of a sign-in holds a shared lease on the account,
// taken through the backend's attachments as every program's is; a
// sign-out takes the exclusive side without waiting, so it is refused while
// a terminal, a chat or a sign-in run holds the account.
//
// The stored email goes to "auth login" as one argument, "--email=<email>",
// of the program's own argument list; no shell ever sees it.
//
// Any task of the runtime. The destructor cancels the process-group ends
// still running; the process handles they hold then end their groups.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_process.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/sign_in/account_sign_in.hpp"
#include "agents/provider_accounts/sign_in/claude_run_reader.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::chrono::seconds kClaudeLoginLimit{300};
inline constexpr std::chrono::seconds kClaudeCommandLimit{20};
inline constexpr std::chrono::seconds kClaudeSpawnLimit{20};

// Whether a run holds a shared lease on its account.
enum class RunLease : std::uint8_t { Shared, None };

// The sign-in under way, as the account settings show it: whether one
// runs, and the address of the sign-in page that "auth login" printed for
// when the browser did not open (the first "https://" line of its output).
struct ClaudeSignInPage {
  bool signing_in = false;
  std::optional<std::string> address;
};

// What a sign-out may say beside its success: the sentence Claude Code
// printed when it signed the home out without the provider confirming the
// login was revoked.
struct ClaudeSignOut {
  std::optional<std::string> notice;
};

class ClaudeSignIn {
 public:
  struct Options {
    std::shared_ptr<ClaudeAccounts> accounts;
    // The plain provider process backend, as it is at each run.
    std::function<std::shared_ptr<ProviderProcessBackend>()> backend;
    std::shared_ptr<const core::Clock> clock;
    // Where the runs' process groups are ended.
    boost::asio::any_io_executor executor;
    // What follows a newly recorded connection (routines waiting for an
    // account resume); none: nothing.
    std::function<boost::asio::awaitable<void>()> after_connected = {};
  };
  explicit ClaudeSignIn(Options options);
  ClaudeSignIn(const ClaudeSignIn&) = delete;
  ClaudeSignIn& operator=(const ClaudeSignIn&) = delete;

  // Each line of a run's output as it comes, with its stream.
  using LineSeen = std::function<void(ProviderStream, std::string_view)>;

  const std::shared_ptr<ClaudeAccounts>& accounts() const { return options_.accounts; }
  const core::Clock& clock() const { return *options_.clock; }

  // One Claude Code sub-command in `home`: its standard output (each line
  // with a line feed) when it exits with status 0 within `limit` of its
  // input closing; otherwise the sign-in-failed error (the storage error
  // for a home that is not a folder). `seen` is shown every line, of both
  // streams. An "auth login" run is the sign-in's: its page address is
  // kept, and a cancelled sign-in ends it (the sign-in-cancelled error).
  boost::asio::awaitable<std::expected<std::string, AccountError>> run(std::filesystem::path home,
                                                                       std::vector<std::string> arguments,
                                                                       std::chrono::seconds limit, RunLease lease,
                                                                       core::Uuid account, LineSeen seen = {}) const;

  // The account (none: a new one) signed in, with the slot still held.
  boost::asio::awaitable<std::expected<CompletedSignIn, AccountError>> login(std::optional<core::Uuid> account) const;
  // "auth login", then "auth status"; a stored email that Claude Code does
  // not report back signs the home out again (the different-account
  // error); the home is then prepared for its first start.
  boost::asio::awaitable<std::expected<Identity, AccountError>> sign_in(Account pending) const;
  // "auth logout" in the home, then the registry; the account-busy error
  // while a sign-in or sign-out runs or anything holds the account.
  boost::asio::awaitable<std::expected<ClaudeSignOut, AccountError>> logout(core::Uuid account) const;

  // The sign-in under way. Any thread.
  ClaudeSignInPage sign_in_page() const;
  // Ends the sign-in under way: its "auth login" run is ended (at once
  // when it runs, else as soon as it starts) and the sign-in fails with the
  // sign-in-cancelled error, giving back its lease and slot as any failure
  // does. False when no sign-in runs. Any thread.
  bool cancel_sign_in() const;

  // The follow-up of a recorded connection; its outcome is its own.
  boost::asio::awaitable<void> after_connected() const;

  // Process-group ends still running (tests).
  std::size_t ending_runs() const { return ends_->running(); }

 private:
  // `receiver`: the run's output, kept by the run's guard so that the end
  // can wait for the exit.
  boost::asio::awaitable<std::expected<std::string, AccountError>> collect(ProviderProcess& process,
                                                                           ProviderOutputReceiver& receiver,
                                                                           std::chrono::seconds limit,
                                                                           const LineSeen& seen) const;
  boost::asio::awaitable<std::expected<CodexHome, AccountError>> home(core::Uuid account, bool create) const;
  // The sign-in under way begins or ends; a login run starts.
  void watch_sign_in(bool running) const;
  bool attach_login(const std::shared_ptr<ProviderProcess>& process) const;
  void offer_address(std::string_view line) const;
  bool sign_in_cancelled() const;

  // The sign-in under way; at most one runs (the sign-in slot).
  struct Watch {
    bool running = false;
    bool cancelled = false;
    std::optional<std::string> address;
    std::weak_ptr<ProviderProcess> login;
  };

  Options options_;
  std::shared_ptr<core::TaskSet> ends_;
  mutable std::mutex watch_mutex_;
  mutable Watch watch_;  // guarded by watch_mutex_
};

}  // namespace vz::agents::provider_accounts
