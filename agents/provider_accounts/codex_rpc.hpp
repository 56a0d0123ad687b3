#pragma once

// The client of one Codex app-server: the Codex program started as
// "app-server", a JSON-RPC peer on its standard input and output, one JSON
// value per line and no "jsonrpc" member. A client exists only initialized
// ("initialize" answered, "initialized" sent); it sends one request at a
// time and matches responses by id alone. Every failure is the Codex
// sign-in-failed error (the storage error for a home that is not a usable
// folder), whatever its cause.
//
// Dropping a client ends the app-server's whole process tree in the
// background (on the task set it was opened with); the drop does not wait.
// A client is owned by one task at a time; any task of the runtime.
//
// `login_url` checks a sign-in address the app-server hands back before it
// goes to the browser: https, no user name or password, no port but the
// default, and exactly one of the allowed sign-in hosts.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_homes.hpp"
#include "agents/process/provider_process.hpp"
#include "agents/provider_accounts/account_error.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/web_url.hpp"

namespace vz::agents::provider_accounts {

inline constexpr std::chrono::seconds kCodexSpawnLimit{20};
inline constexpr std::chrono::seconds kCodexRequestLimit{20};
inline constexpr std::size_t kMaxCodexLineBytes = 1'048'576;

// The hosts a sign-in address may name; a setting, these by default.
struct CodexSignInHosts {
  std::array<std::string, 2> hosts{"chatgpt.com", "auth.openai.com"};
};

// What opening a client needs: the plain provider process backend (not the
// account-choosing one), the clock its limits run on, and where the
// app-servers of dropped clients are ended.
struct CodexRpcContext {
  std::shared_ptr<ProviderProcessBackend> backend;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::TaskSet> ends;
};

class Rpc {
 public:
  using Result = std::expected<core::Json, AccountError>;

  // An app-server in `home`, as its working folder and CODEX_HOME, with
  // the keyring setting.
  static boost::asio::awaitable<std::expected<Rpc, AccountError>> open(const CodexRpcContext& context,
                                                                      const CodexHome& home);
  // An app-server in `folder` without a Codex home of ours: it finds its
  // home as it would on its own.
  static boost::asio::awaitable<std::expected<Rpc, AccountError>> open_in(const CodexRpcContext& context,
                                                                         ProviderWorkingDirectory folder);

  // A client of no app-server: every request fails.
  Rpc() = default;
  Rpc(Rpc&&) noexcept = default;
  // Ends the app-server this client had.
  Rpc& operator=(Rpc&& other) noexcept;
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;
  ~Rpc();

  // The "result" of the response to this request, within 20 s of writing
  // it.
  boost::asio::awaitable<Result> request(std::string method, core::Json params);
  // Writes one message.
  boost::asio::awaitable<std::expected<void, AccountError>> send(core::Json message);
  // The next value the app-server wrote on standard output; none when its
  // output is over, or for a line that is too long or not JSON.
  boost::asio::awaitable<std::optional<core::Json>> next();

  // "success" of the last "account/login/completed" seen by `next`.
  std::optional<bool> login_outcome() const { return login_outcome_; }
  // The app-server's process, for tests.
  const std::shared_ptr<LifeBoundProcess>& process() const { return process_; }

 private:
  Rpc(CodexRpcContext context, std::shared_ptr<LifeBoundProcess> process, ProviderOutputReceiver output);
  void end();
  static boost::asio::awaitable<std::expected<Rpc, AccountError>> start(const CodexRpcContext& context,
                                                                       ProviderProcessLaunch launch);

  CodexRpcContext context_;
  std::shared_ptr<LifeBoundProcess> process_;
  std::unique_ptr<ProviderOutputReceiver> output_;
  std::uint64_t next_id_ = 0;
  std::optional<bool> login_outcome_;
  bool over_ = false;
};

// The sign-in address as parsed, or the sign-in-failed error.
std::expected<core::WebUrl, AccountError> login_url(std::string_view text, const CodexSignInHosts& allowed = {});

}  // namespace vz::agents::provider_accounts
