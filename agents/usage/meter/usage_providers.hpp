#pragma once

// The usage providers: what Claude Code and Codex report about an account's
// plan usage, turned into readings for the usage meter hub. Claude Code
// reports through the status line the launch installs; Codex through its
// session log, read when one of its hooks fires, and through the
// app-server's rate-limit read, pulled on demand.
//
// Providers hold no mutable state and write nothing: whatever goes wrong
// inside them is no reading (status line, hook) or a failed pull, never an
// error message. The registry is filled once when the hub is built and only
// read afterwards, from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
class TaskSet;
}  // namespace vz::core
namespace vz::agents {
class ProviderProcessBackend;
}
namespace vz::agents::provider_accounts {
class CodexAccounts;
}

namespace vz::agents::meter {

// A pull that could not be made or was not answered.
struct PullFailure {
  friend bool operator==(const PullFailure&, const PullFailure&) = default;
};
// Nothing: the provider does not pull, or the answer carried no limits.
struct PullNothing {
  friend bool operator==(const PullNothing&, const PullNothing&) = default;
};
// The account's program home is not there yet (the program has not run on
// it): there is nothing to ask, and so no attempt was made.
struct PullNoHome {
  friend bool operator==(const PullNoHome&, const PullNoHome&) = default;
};
using PullOutcome = std::variant<PullFailure, PullNothing, domain::LimitEvidence, PullNoHome>;

class UsageProvider {
 public:
  virtual ~UsageProvider() = default;
  virtual domain::AgentEngine agent() const = 0;
  virtual std::optional<domain::ProviderReading> status_line(std::string_view text) const;
  virtual boost::asio::awaitable<std::optional<domain::ProviderReading>> hook(
      std::optional<std::filesystem::path> sessions_folder, core::Json body) const;
  virtual bool supports_pull() const { return false; }
  virtual boost::asio::awaitable<PullOutcome> pull(domain::UsageAccountKey account) const;
};

class UsageProviderRegistry {
 public:
  // Stores the provider under its agent, replacing an earlier one.
  UsageProviderRegistry& with(std::shared_ptr<const UsageProvider> provider);
  const UsageProvider* find(domain::AgentEngine agent) const;

 private:
  std::map<domain::AgentEngine, std::shared_ptr<const UsageProvider>> providers_;
};

class ClaudeUsageProvider final : public UsageProvider {
 public:
  domain::AgentEngine agent() const override { return domain::AgentEngine::ClaudeCode; }
  std::optional<domain::ProviderReading> status_line(std::string_view text) const override;
};

// What a Codex pull needs to start an app-server: the plain provider process
// backend as it stands at the pull, the clock of its limits and the task set
// that ends dropped app-servers.
struct CodexPullContext {
  std::shared_ptr<provider_accounts::CodexAccounts> accounts;
  std::function<std::shared_ptr<ProviderProcessBackend>()> backend;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::TaskSet> ends;
};

class CodexUsageProvider final : public UsageProvider {
 public:
  // Without `pull.accounts` the provider cannot pull.
  CodexUsageProvider(std::filesystem::path codex_home, core::BlockingPool& blocking, CodexPullContext pull = {})
      : codex_home_(std::move(codex_home)), blocking_(&blocking), pull_(std::move(pull)) {}

  domain::AgentEngine agent() const override { return domain::AgentEngine::Codex; }
  boost::asio::awaitable<std::optional<domain::ProviderReading>> hook(std::optional<std::filesystem::path> sessions_folder,
                                                                      core::Json body) const override;
  bool supports_pull() const override { return pull_.accounts != nullptr; }
  boost::asio::awaitable<PullOutcome> pull(domain::UsageAccountKey account) const override;

 private:
  std::filesystem::path codex_home_;
  core::BlockingPool* blocking_;
  CodexPullContext pull_;
};

// The newest readings at the end of a Codex session log named by a hook:
// the transcript must be a regular file inside the sessions folder (no
// symbolic link on the way from the folder's canonical form) named
// "rollout-...-<session id>.jsonl"; at most the last 262,144 bytes are read.
// Blocking.
std::optional<domain::ProviderReading> read_rollout_tail(const std::filesystem::path& sessions_folder,
                                                         std::string_view transcript_path, std::string_view session_id);

// One plan-usage pull in flight: made after the account's key went into the
// set, it takes the key out again when dropped.
class UsagePullGuard {
 public:
  struct InFlight {
    std::mutex mutex;
    std::set<std::string> accounts;  // the keys' JSON texts
  };
  // Null when the account is already being pulled.
  static std::unique_ptr<UsagePullGuard> try_claim(std::shared_ptr<InFlight> in_flight,
                                                   const domain::UsageAccountKey& account);
  ~UsagePullGuard();
  UsagePullGuard(const UsagePullGuard&) = delete;
  UsagePullGuard& operator=(const UsagePullGuard&) = delete;

 private:
  UsagePullGuard(std::shared_ptr<InFlight> in_flight, std::string account)
      : in_flight_(std::move(in_flight)), account_(std::move(account)) {}
  std::shared_ptr<InFlight> in_flight_;
  std::string account_;
};

// The user's own home of an agent program: the environment's setting when
// set and not empty (CODEX_HOME, CLAUDE_CONFIG_DIR), else `fallback` in the
// home folder.
std::filesystem::path user_program_home(const std::optional<std::string>& setting, const std::filesystem::path& home,
                                        std::string_view fallback);

namespace codex {
// The key of a Codex home outside the account registry: its canonical path,
// or the path as given when it cannot be resolved.
domain::UsageAccountKey external_key(const std::filesystem::path& path);
}  // namespace codex

namespace claude {

// The key of a Claude Code configuration folder, canonicalised the same way.
domain::UsageAccountKey external_key(const std::filesystem::path& path);

// The user's own status-line command, which a launch keeps running beside
// ours, or the project's own status line, which wins over ours.
struct StatusLineCommand {
  std::string command;  // trimmed, 1 to 8,192 bytes
  std::optional<std::uint16_t> padding;
  friend bool operator==(const StatusLineCommand&, const StatusLineCommand&) = default;
};
struct ProjectDefined {
  friend bool operator==(const ProjectDefined&, const ProjectDefined&) = default;
};
using BuilderStatusLine = std::variant<StatusLineCommand, ProjectDefined>;

// The `statusLine` of one settings file (a regular file of at most 1 MiB
// holding a JSON object); none when absent, null or unreadable. Blocking.
std::optional<core::Json> read_status_line_key(const std::filesystem::path& path);
// The `padding` of a status-line object: a whole number below 65,536.
std::optional<std::uint16_t> status_line_padding(const core::Json& line);
// The project's ".claude/settings.local.json", then its ".claude/settings.json"
// (any status line there: ProjectDefined), else the home's "settings.json".
// Blocking.
std::optional<BuilderStatusLine> resolve_builder_status_line(const std::filesystem::path& claude_home,
                                                             const std::optional<std::filesystem::path>& project);

}  // namespace claude

}  // namespace vz::agents::meter
