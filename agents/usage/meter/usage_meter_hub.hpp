#pragma once

// The live plan-usage meter: for every provider account (managed by the
// application or living in a home of the user's own) the latest plan-limit
// reading, and for every agent terminal pane registered as a usage source
// that pane's context, session and the bookkeeping that orders and
// de-duplicates its readings. Fed by status lines and hooks of agent panes;
// the window reads it through `usage_meter_poll`, a long poll on a revision
// that grows at most once a second. The account table is cached in the
// settings document "usage-meter-accounts" and seeded from it at start-up.
//
// One hub per process. Every operation takes the state lock only for its
// lookups and changes, never across a provider call, a file read or a
// database call; the background tasks (the delayed publication, cache saves,
// the three-second status-line check) are the hub's own and end with it.
// Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/usage/meter/usage_providers.hpp"
#include "domain/usage/usage_meter.hpp"
#include "domain/usage/usage_meter_display.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agents::provider_accounts {
class ClaudeAccounts;
}

namespace vz::agents::meter {

inline constexpr std::size_t kMaxMeterPanes = 512;
inline constexpr std::size_t kMaxCachedAccounts = 128;
inline constexpr std::uint16_t kUsageMeterSchemaVersion = 1;
inline constexpr std::chrono::milliseconds kPublishInterval{1000};
inline constexpr std::chrono::seconds kStatusLineGrace{3};
inline constexpr std::int64_t kRepeatWindowMs = 60'000;
inline constexpr std::int64_t kStaleAfterMs = 600'000;

struct UsageMeterSnapshot {
  std::vector<domain::UsageReading> readings;  // newest first
  std::uint64_t revision = 0;
  // {"schemaVersion": 1, "revision", "readings"}
  core::Json to_json() const;
};

// Which provider account's meter belongs to a chat thread.
struct UsageSubject {
  domain::AgentEngine agent = domain::AgentEngine::ClaudeCode;
  std::optional<domain::UsageAccountKey> account;
  std::optional<std::string> account_label;  // a managed account's
  // {"agent", "account" (or null), "accountLabel" (or null)}
  core::Json to_json() const;
  friend bool operator==(const UsageSubject&, const UsageSubject&) = default;
};
VZ_DESCRIBED(UsageSubject);

// A subject could not be found, or a pull failed.
struct UsageMeterUnavailable {
  friend bool operator==(const UsageMeterUnavailable&, const UsageMeterUnavailable&) = default;
};

inline constexpr std::int64_t kPullSpacingMs = 60'000;
inline constexpr std::int64_t kPopoverAgeMs = 60'000;
inline constexpr std::int64_t kFocusAgeMs = 300'000;
inline constexpr std::int64_t kLiveQuietMs = 300'000;
inline constexpr std::int64_t kCarryOverMs = 600'000;

struct UsageMeterHubOptions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const core::Clock> clock;
  core::BlockingPool& blocking;
  std::optional<persistence::PersistenceService> persistence;  // none: no cache
  std::filesystem::path claude_home;  // the user's own Claude Code configuration folder
  std::filesystem::path codex_home;   // the user's own Codex home
  CodexPullContext codex_pull;        // with the Codex accounts: pulls are possible
  std::shared_ptr<provider_accounts::ClaudeAccounts> claude_accounts;
  // The two display switches the shell preferences set; none: both on.
  std::shared_ptr<const domain::UsageMeterDisplay> display;
};

class UsageMeterHub : public std::enable_shared_from_this<UsageMeterHub> {
 public:
  static std::shared_ptr<UsageMeterHub> create(UsageMeterHubOptions options);
  ~UsageMeterHub();

  const UsageProviderRegistry& providers() const { return providers_; }
  const std::filesystem::path& claude_home() const { return claude_home_; }
  const std::filesystem::path& codex_home() const { return codex_home_; }

  // Whether the terminal manager still holds a pane's terminal: a full pane
  // registry drops the panes it no longer holds before refusing a new one.
  void set_terminal_liveness(std::function<bool(const core::Uuid&)> holds);

  // Seeds the account table from the cache document; live readings that
  // came first stay.
  boost::asio::awaitable<void> hydrate();
  // Starts `hydrate` as one of the hub's tasks.
  void start_hydrate();
  // Applies a reading of a registered pane.
  void apply(domain::ProviderReading reading, const core::Uuid& pane, domain::UsageSource source);
  UsageMeterSnapshot snapshot() const;
  // A snapshot, once the revision moved past `since` or `wait` passed.
  boost::asio::awaitable<UsageMeterSnapshot> poll_wait(std::uint64_t since, std::chrono::milliseconds wait);

  // --- chats ---
  // The subject of a chat thread whose turns use `agent`; `fresh` and
  // `scope` are the launch's fresh-conversation flag and account scope keys,
  // so the meter names the account the chat's turns run on.
  boost::asio::awaitable<std::expected<UsageSubject, UsageMeterUnavailable>> thread_subject(
      domain::AgentEngine agent, bool fresh, core::Uuid thread, std::vector<std::string> scope = {});
  // Folds one output line of a chat run into the subject's account.
  void ingest_stream_frame(const UsageSubject& subject, std::string_view line);

  // --- refresh on demand ---
  // Pulls a fresh reading of the account when one is due; true when a pull
  // was made and stored. `via_thread`: the window shows it for a chat that
  // runs on it, so no pane needs to show it.
  boost::asio::awaitable<std::expected<bool, UsageMeterUnavailable>> refresh_viewed(domain::UsageAccountKey account,
                                                                                    domain::PullReason reason,
                                                                                    bool via_thread);

  // --- terminal panes ---
  // Registers (or starts afresh) a pane; false when it is not registered
  // (both display switches off, an agent without provider, a full registry).
  bool register_pane(const core::Uuid& pane, domain::AgentEngine agent, std::optional<core::Uuid> managed_account,
                     std::optional<std::filesystem::path> program_home);
  void status_line(const core::Uuid& pane, std::string_view text);
  // A hook call of the pane's agent: Codex hooks read the session log; a
  // Claude Code "Stop" before any status line starts the 3-second check.
  boost::asio::awaitable<void> hook(core::Uuid pane, core::Json payload);
  void mark_unavailable(const core::Uuid& pane);
  void forget(const core::Uuid& pane);
  // The pane's reading as its terminal's output answers show it:
  // {"account", "context", "session", "unavailable", "reading"}; none for an
  // unregistered pane.
  std::optional<domain::PaneUsage> pane_reading(const core::Uuid& pane) const;
  std::size_t pane_count() const;

  // Cancels and waits for the hub's tasks.
  boost::asio::awaitable<void> stop();

 private:
  struct AccountRecord {
    domain::AccountEntry entry;
    std::optional<std::int64_t> live_update_ms;
  };
  // What makes two readings the same for de-duplication.
  struct Signature {
    domain::LimitEvidence limits;
    std::optional<domain::UsageContext> context;
    bool replaces_context = false;
    std::optional<domain::UsageSession> session;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  struct PaneEntry {
    domain::UsageAccountKey account;
    std::optional<std::filesystem::path> sessions_folder;
    std::optional<std::int64_t> observed_at;
    std::optional<double> activity_baseline;
    std::optional<domain::UsageContext> context;
    std::optional<domain::UsageSession> session;
    std::optional<Signature> signature;
    bool unavailable = false;
    bool status_line_seen = false;
    domain::UsageSource last_source = domain::UsageSource::StatusLine;
    domain::AgentEngine agent = domain::AgentEngine::ClaudeCode;
  };
  struct State {
    std::optional<core::SteadyTime> last_publication;
    bool publication_pending = false;
    std::map<core::Uuid, PaneEntry> panes;
    std::unordered_map<domain::UsageAccountKey, AccountRecord> accounts;
    // When each account was last pulled (wall clock), never saved.
    std::unordered_map<domain::UsageAccountKey, std::int64_t> pull_attempts;
  };
  struct PaneAccount {
    domain::UsageAccountKey key;
    std::optional<std::filesystem::path> sessions_folder;
  };

  explicit UsageMeterHub(UsageMeterHubOptions options);

  void publish_locked(State& state);
  void persist();
  bool update_account(State& state, const domain::UsageAccountKey& key, std::optional<domain::UsageLimits> limits,
                      std::int64_t observed, std::int64_t now, domain::UsageSource source);
  PaneAccount pane_account(domain::AgentEngine agent, const std::optional<core::Uuid>& managed,
                           const std::optional<std::filesystem::path>& home) const;
  bool make_room(const core::Uuid& pane);
  bool pull_due(const State& state, const domain::UsageAccountKey& account, domain::PullReason reason,
                bool via_thread, std::int64_t now) const;
  bool store_pull(const domain::UsageAccountKey& account, const domain::LimitEvidence& evidence, std::int64_t asked);
  // Takes back the attempt made at `attempted` (unless a later one replaced
  // it), leaving the one made `before` it, if any.
  void forget_attempt(const domain::UsageAccountKey& account, std::int64_t attempted,
                      std::optional<std::int64_t> before);
  void seed(const core::Json& document);
  UsageMeterSnapshot snapshot_locked(const State& state) const;
  boost::asio::awaitable<void> publish_later(core::SteadyTime when);
  boost::asio::awaitable<void> save_cache();
  boost::asio::awaitable<void> check_status_line(core::Uuid pane, core::SteadyTime when);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const core::Clock> clock_;
  core::BlockingPool* blocking_;
  std::optional<persistence::PersistenceService> persistence_;
  std::filesystem::path claude_home_;
  std::filesystem::path codex_home_;
  std::shared_ptr<provider_accounts::ClaudeAccounts> claude_accounts_;
  std::shared_ptr<provider_accounts::CodexAccounts> codex_accounts_;
  UsageProviderRegistry providers_;
  std::shared_ptr<const domain::UsageMeterDisplay> display_;

  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<std::uint64_t> revision_{0};
  core::Watch<std::uint64_t> published_{0};

  core::AsyncMutex persist_lock_;
  std::atomic<bool> persist_scheduled_{false};
  std::shared_ptr<UsagePullGuard::InFlight> pulls_in_flight_ = std::make_shared<UsagePullGuard::InFlight>();

  std::mutex liveness_mutex_;
  std::function<bool(const core::Uuid&)> terminal_holds_;

  core::TaskSet tasks_;
};

}  // namespace vz::agents::meter
