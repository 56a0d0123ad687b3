/*
 * Keeps the latest plan usage per account and the context and session per terminal pane, merged
 * from status lines, session logs, stream frames, pulls and a stored cache. Readings are stored
 * under state_mutex_ and announced through publish_locked, which raises the revision that
 * poll_wait waits on; cache saves follow outside the lock. A pane must be registered before its
 * status lines or hooks count, while stream frames and pulls write to an account directly.
 * state_mutex_ is released before each co_await, provider call and liveness callback.
 */
#include "agents/usage/meter/usage_meter_hub.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/usage/meter/stream_limits.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/usage/usage_meter_cache_store.hpp"

namespace vz::agents::meter {
namespace fs = std::filesystem;
namespace {

// Two absent values are equal, but NaN differs from everything, itself included, so a NaN reading
// always counts as a change.
bool percent_differs(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return false;
  if (!a || !b || std::isnan(*a) || std::isnan(*b)) return true;
  return *a != *b;
}

bool window_differs(const domain::UsageWindow& a, const domain::UsageWindow& b) {
  return a.kind != b.kind || percent_differs(a.used_percent, b.used_percent) || a.resets_at != b.resets_at ||
         a.window_minutes != b.window_minutes || a.exhausted != b.exhausted;
}

// Windows are compared by position, so the same windows in another order count as different. The
// size check comes first because the loop indexes both lists with one counter.
bool limits_differ(const std::optional<domain::UsageLimits>& a, const std::optional<domain::UsageLimits>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  if (a->windows.size() != b->windows.size() || a->plan != b->plan) return true;
  for (std::size_t i = 0; i < a->windows.size(); ++i) {
    if (window_differs(a->windows[i], b->windows[i])) return true;
  }
  return a->credits != b->credits;
}

// One growing number for how much a session has done: its cost if known, otherwise its token
// count. apply() compares it with the pane's first value to see whether work has happened since.
std::optional<double> activity_of(const std::optional<domain::UsageSession>& session) {
  if (!session) return std::nullopt;
  if (session->cost_usd) return session->cost_usd;
  if (session->tokens) return static_cast<double>(*session->tokens);
  return std::nullopt;
}

// The order of the tests decides the state: an old reading whose windows have all reset is
// ResetPassed, not Stale.
domain::UsageState state_of(const domain::AccountEntry& entry, std::int64_t now) {
  if (!entry.limits) return domain::UsageState::NoPlanLimits;
  const auto& windows = entry.limits->windows;
  // Without the empty check, all_of would call an account with no windows reset. A window with no
  // reset time also keeps this false. With resets at 1000 and 2000, a now of 1500 gives false and
  // 2000 gives true.
  const bool all_reset = !windows.empty() && std::all_of(windows.begin(), windows.end(), [now](const auto& window) {
    return window.resets_at && *window.resets_at <= now;
  });
  if (all_reset) return domain::UsageState::ResetPassed;
  if (now - entry.observed_at >= kStaleAfterMs) return domain::UsageState::Stale;
  return domain::UsageState::Live;
}

// The state is worked out from now on each read and is not stored, so a reading can go from Live
// to Stale with no new data and no new revision.
domain::UsageReading reading_of(const domain::UsageAccountKey& key, const domain::AccountEntry& entry,
                                std::int64_t now) {
  domain::UsageReading reading;
  reading.agent = entry.agent;
  reading.account = key;
  // Absent limits become an empty value here; the NoPlanLimits state is what tells a reader that
  // there were none.
  reading.limits = entry.limits.value_or(domain::UsageLimits{});
  reading.source = entry.source;
  reading.observed_at = entry.observed_at;
  reading.state = state_of(entry, now);
  return reading;
}

// Writes only the key and the entry. The record's live_update_ms is left out, so a hydrated
// account has no live update until a live reading arrives.
core::Json cached_account(const domain::UsageAccountKey& key, const domain::AccountEntry& entry) {
  return core::Json{{"account", domain::to_json(key)}, {"entry", domain::to_json(entry)}};
}

using CachedAccounts = std::vector<std::pair<domain::UsageAccountKey, domain::AccountEntry>>;

// The stored cache: its schema's version and each account's last reading,
// as an object or a two-element array. A cached account may carry more.
struct CachedAccount {
  domain::UsageAccountKey account;
  domain::AccountEntry entry;
};
struct CacheDocument {
  std::uint64_t schema_version = 0;
  std::vector<CachedAccount> accounts;
};
constexpr auto kCachedAccount = core::codec::record<CachedAccount>(
    "struct CachedAccount", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("account", &CachedAccount::account,
                       core::codec::via<domain::UsageAccountKey>([](const core::Json& value, const std::string& path) {
                         return domain::read_usage_account_key(value, path);
                       })),
    core::codec::field("entry", &CachedAccount::entry,
                       core::codec::via<domain::AccountEntry>([](const core::Json& value, const std::string& path) {
                         return domain::read_account_entry(value, path);
                       })));
constexpr auto kCacheDocument = core::codec::record<CacheDocument>(
    "struct CacheDocument", {.positional = core::codec::Positional::Allowed},
    core::codec::field("schemaVersion", &CacheDocument::schema_version),
    core::codec::field("accounts", &CacheDocument::accounts, core::codec::array_of(kCachedAccount)));

// The event a hook's payload names; any payload may carry more.
struct HookEvent {
  std::string hook_event_name;
};
constexpr auto kHookEvent =
    core::codec::record<HookEvent>("struct HookEvent", {.unknown = core::UnknownMembers::Ignore},
                                   core::codec::field("hook_event_name", &HookEvent::hook_event_name));

// A document that does not parse and one with another schema version give the same nullopt, which
// seed() takes as no cache at all.
std::optional<CachedAccounts> read_cache_document(const core::Json& document) {
  auto read = kCacheDocument.read(document);
  if (!read || read->schema_version != kUsageMeterSchemaVersion) return std::nullopt;
  CachedAccounts accounts;
  for (CachedAccount& cached : read->accounts)
    accounts.emplace_back(std::move(cached.account), std::move(cached.entry));
  return accounts;
}

}  // namespace

namespace {

constexpr auto kUsageSubject = core::codec::record<UsageSubject>(
    "UsageSubject", core::codec::field("agent", &UsageSubject::agent, domain::codecs::kAgentEngine),
    core::codec::field("account", &UsageSubject::account,
                       core::codec::custom<domain::UsageAccountKey>(
                           [](const core::Json& value, const std::string& path) {
                             return domain::read_usage_account_key(value, path);
                           },
                           [](const domain::UsageAccountKey& key) { return domain::to_json(key); })),
    core::codec::field("accountLabel", &UsageSubject::account_label));

}  // namespace

VZ_DESCRIBE(kUsageSubject)

core::Json UsageSubject::to_json() const {
  return core::Json{{"agent", domain::agent_engine_id(agent)},
                    {"account", account ? domain::to_json(*account) : core::Json()},
                    {"accountLabel", account_label ? core::Json(*account_label) : core::Json()}};
}

core::Json UsageMeterSnapshot::to_json() const {
  core::Json list = core::Json::array();
  for (const auto& reading : readings) list.push_back(domain::to_json(reading));
  return core::Json{{"schemaVersion", kUsageMeterSchemaVersion}, {"revision", revision}, {"readings", std::move(list)}};
}

UsageMeterHub::UsageMeterHub(UsageMeterHubOptions options)
    : executor_(options.executor),
      clock_(std::move(options.clock)),
      blocking_(&options.blocking),
      persistence_(std::move(options.persistence)),
      claude_home_(std::move(options.claude_home)),
      codex_home_(std::move(options.codex_home)),
      claude_accounts_(std::move(options.claude_accounts)),
      codex_accounts_(options.codex_pull.accounts),
      display_(options.display ? std::move(options.display) : std::make_shared<const domain::UsageMeterDisplay>()),
      tasks_(options.executor) {
  providers_.with(std::make_shared<ClaudeUsageProvider>())
      .with(std::make_shared<CodexUsageProvider>(codex_home_, *blocking_, std::move(options.codex_pull)));
}

// The hub has to be owned by a shared_ptr: save_cache calls shared_from_this, and the delayed
// tasks take weak_from_this and would find no hub to lock otherwise.
std::shared_ptr<UsageMeterHub> UsageMeterHub::create(UsageMeterHubOptions options) {
  return std::shared_ptr<UsageMeterHub>(new UsageMeterHub(std::move(options)));
}

UsageMeterHub::~UsageMeterHub() = default;

// The callback has a mutex of its own, so make_room can copy it out and call it with no lock held.
void UsageMeterHub::set_terminal_liveness(std::function<bool(const core::Uuid&)> holds) {
  std::lock_guard lock(liveness_mutex_);
  terminal_holds_ = std::move(holds);
}

// Delayed publications, status line checks, hydration and cache saves are all started through
// tasks_.
boost::asio::awaitable<void> UsageMeterHub::stop() { co_await tasks_.stop(); }

// --- publication -------------------------------------------------------------

void UsageMeterHub::publish_locked(State& state) {
  const core::SteadyTime now = clock_->now_monotonic();
  if (!state.last_publication || now - *state.last_publication >= kPublishInterval) {
    state.last_publication = now;
    // fetch_add returns the old value, so adding one announces the same number that snapshots will
    // now carry.
    published_.set(revision_.fetch_add(1) + 1);
    return;
  }
  // The scheduled publication will cover this change too, since pollers read the state only once
  // they wake.
  if (state.publication_pending) return;
  state.publication_pending = true;
  const auto elapsed = now - *state.last_publication;
  // With an interval of, say, 500 ms and 200 ms gone, the delay is 300 ms. If the time went
  // backwards, the plain subtraction would give more than a full interval, so the delay is capped
  // at one.
  const std::chrono::steady_clock::duration delay =
      elapsed < std::chrono::steady_clock::duration::zero() ? kPublishInterval : kPublishInterval - elapsed;
  tasks_.start(publish_later(now + delay), "usage_meter.publish");
}

boost::asio::awaitable<void> UsageMeterHub::publish_later(core::SteadyTime when) {
  // Only a weak pointer is held across the sleep, so a waiting publication does not itself keep
  // the hub alive. Members may be touched after the sleep only once the lock below has succeeded.
  std::weak_ptr<UsageMeterHub> weak = weak_from_this();
  co_await clock_->sleep_until(when);
  auto hub = weak.lock();
  if (!hub) co_return;
  std::lock_guard lock(state_mutex_);
  state_.last_publication = clock_->now_monotonic();
  // Cleared under the same lock that raises the revision, so a change made after this point
  // schedules a publication of its own.
  state_.publication_pending = false;
  published_.set(revision_.fetch_add(1) + 1);
}

// --- applying readings ---------------------------------------------------------

bool UsageMeterHub::update_account(State& state, const domain::UsageAccountKey& key,
                                   std::optional<domain::UsageLimits> limits, std::int64_t observed, std::int64_t now,
                                   domain::UsageSource source) {
  auto found = state.accounts.find(key);
  if (found != state.accounts.end() && found->second.entry.observed_at > observed) return false;
  bool changed = true;
  if (found == state.accounts.end()) {
    AccountRecord record;
    record.entry.agent = key.agent();
    record.entry.observed_at = now;
    record.entry.source = source;
    found = state.accounts.emplace(key, std::move(record)).first;
  } else {
    const domain::AccountEntry& stored = found->second.entry;
    // Unchanged limits still count as news once the repeat window has passed, so the newer reading
    // time reaches pollers and the cache.
    changed = limits_differ(stored.limits, limits) || stored.source != source ||
              observed - stored.observed_at >= kRepeatWindowMs;
  }
  // Runs for an unchanged reading as well: the account's age and last live update move on even
  // when the result is false.
  found->second.entry.limits = std::move(limits);
  found->second.entry.observed_at = observed;
  found->second.entry.source = source;
  found->second.live_update_ms = now;
  return changed;
}

// Merges one reading from a pane into that pane and its account. Readings for unregistered panes,
// readings older than the pane's last one and quick repeats are dropped without effect, apart from
// the activity baseline, which a repeat may already have set.
void UsageMeterHub::apply(domain::ProviderReading reading, const core::Uuid& pane, domain::UsageSource source) {
  const std::int64_t now = clock_->now_unix_ms();
  // A time in the future is cut to now. A reading stamped 5000 at a now of 4000 is stored as 4000;
  // kept at 5000, it would make the pane refuse every reading until the clock got there.
  const std::int64_t observed = reading.observed_at ? std::min(*reading.observed_at, now) : now;
  // Only the session log's reading stands for the whole context.
  const bool replaces_context = source == domain::UsageSource::Rollout;
  Signature signature{reading.limits, reading.context, replaces_context, reading.session};
  bool account_changed = false;
  {
    std::lock_guard lock(state_mutex_);
    auto found = state_.panes.find(pane);
    if (found == state_.panes.end()) return;
    PaneEntry& entry = found->second;
    if (entry.observed_at && *entry.observed_at > observed) return;
    const std::optional<double> activity = activity_of(reading.session);
    // Read before the next line sets it, so the first activity seen can never count as a rise over
    // itself.
    const std::optional<double> baseline = entry.activity_baseline;
    if (!entry.activity_baseline && activity) entry.activity_baseline = activity;
    const bool rose = activity && baseline && *activity > *baseline;
    const bool both = entry.activity_baseline && activity;
    const bool same = entry.signature == signature;
    // A repeat is let through when the pane is marked unavailable, because it proves that the
    // source works and must clear the mark.
    if (same && entry.observed_at && observed - *entry.observed_at < kRepeatWindowMs && !entry.unavailable) return;
    entry.signature = std::move(signature);
    if (source == domain::UsageSource::StatusLine) entry.status_line_seen = true;
    const bool was_unavailable = std::exchange(entry.unavailable, false);
    // A reading without a context clears the stored one only if it comes from the session log;
    // from a status line it leaves the old context in place.
    if (reading.context || replaces_context) entry.context = reading.context;
    if (reading.session) entry.session = reading.session;
    entry.observed_at = observed;
    entry.last_source = source;
    if (auto* limits = std::get_if<domain::UsageLimits>(&reading.limits.value)) {
      account_changed = update_account(state_, entry.account, std::move(*limits), observed, now, source);
    } else if (std::holds_alternative<domain::LimitEvidence::NoPlanLimits>(reading.limits.value) && both && rose) {
      account_changed = update_account(state_, entry.account, std::nullopt, observed, now, source);
    }
    // A repeat past the window that changes nothing in the account only refreshes the pane's time
    // and wakes nobody.
    if (!same || was_unavailable || account_changed) publish_locked(state_);
  }
  // Outside the block, so that the save is scheduled without state_mutex_ held.
  if (account_changed) persist();
}

// --- snapshots -------------------------------------------------------------------

UsageMeterSnapshot UsageMeterHub::snapshot_locked(const State& state) const {
  const std::int64_t now = clock_->now_unix_ms();
  UsageMeterSnapshot snapshot;
  snapshot.readings.reserve(state.accounts.size());
  for (const auto& [key, record] : state.accounts) snapshot.readings.push_back(reading_of(key, record.entry, now));
  std::sort(snapshot.readings.begin(), snapshot.readings.end(),
            [](const auto& a, const auto& b) { return a.observed_at > b.observed_at; });
  snapshot.revision = revision_.load();
  return snapshot;
}

UsageMeterSnapshot UsageMeterHub::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return snapshot_locked(state_);
}

boost::asio::awaitable<UsageMeterSnapshot> UsageMeterHub::poll_wait(std::uint64_t since,
                                                                    std::chrono::milliseconds wait) {
  // Noted before the snapshot, so a publication in between ends the wait.
  const std::uint64_t seen = published_.snapshot().version;
  UsageMeterSnapshot first = snapshot();
  // Any difference answers at once, in either direction: a caller that sends 12 to a hub at
  // revision 3 does not wait.
  if (first.revision != since || wait.count() == 0) co_return first;
  auto changed = published_.changed(seen);
  co_await core::with_deadline(*clock_, clock_->now_monotonic() + wait, std::move(changed));
  // A timeout and a change end the same way, with a fresh snapshot; the caller tells them apart by
  // its revision.
  co_return snapshot();
}

// --- the cache -------------------------------------------------------------------

void UsageMeterHub::persist() {
  // The exchange lets one caller through until save_cache clears the flag, so a burst of changes
  // leads to one save.
  if (!persistence_ || persist_scheduled_.exchange(true)) return;
  tasks_.start(save_cache(), "usage_meter.save");
}

boost::asio::awaitable<void> UsageMeterHub::save_cache() {
  auto hub = shared_from_this();
  auto locking = persist_lock_.lock();
  // Saves run one at a time, and the guard is held until the write is over, so an older copy
  // cannot overwrite a newer one.
  auto guard = co_await std::move(locking);
  // Cleared before the accounts are copied. A change made after the copy can then schedule another
  // save; clearing the flag later could leave that change unsaved.
  persist_scheduled_.store(false);
  CachedAccounts copies;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [key, record] : state_.accounts) copies.emplace_back(key, record.entry);
  }
  // Newest first, so the cut below drops the accounts read longest ago.
  std::sort(copies.begin(), copies.end(),
            [](const auto& a, const auto& b) { return a.second.observed_at > b.second.observed_at; });
  if (copies.size() > kMaxCachedAccounts) copies.resize(kMaxCachedAccounts);
  core::Json accounts = core::Json::array();
  for (const auto& [key, entry] : copies) accounts.push_back(cached_account(key, entry));
  std::string text = core::Json{{"schemaVersion", kUsageMeterSchemaVersion}, {"accounts", std::move(accounts)}}.dump();
  auto saving = persistence::save_usage_meter_cache(*persistence_, kUsageMeterSchemaVersion, std::move(text));
  auto saved = co_await std::move(saving);
  // A failed save is only logged. The readings stay in memory, and the next change that calls
  // persist() writes them all again.
  if (!saved) core::log_warn("usage_meter.cache_save_failed");
}

// Loads the stored readings if there are any. A missing store, a failed load, an empty result or
// text that is not JSON ends it quietly, and the hub simply starts without cached accounts.
boost::asio::awaitable<void> UsageMeterHub::hydrate() {
  if (!persistence_) co_return;
  auto loading = persistence::load_usage_meter_cache(*persistence_);
  auto loaded = co_await std::move(loading);
  // A document another build wrote is not ours to read.
  if (!loaded || !*loaded || (*loaded)->version != kUsageMeterSchemaVersion) co_return;
  auto document = core::parse_json((*loaded)->text);
  if (!document) co_return;
  seed(*document);
}

void UsageMeterHub::start_hydrate() { tasks_.start(hydrate(), "usage_meter.hydrate"); }

// Adds cached accounts that the hub does not know yet. Hydration runs alongside live readings, so
// an account already present keeps its live entry.
void UsageMeterHub::seed(const core::Json& document) {
  auto cached = read_cache_document(document);
  if (!cached) return;
  std::lock_guard lock(state_mutex_);
  std::size_t taken = 0;
  for (auto& [key, entry] : *cached) {
    // Skipped entries count toward the limit too.
    if (taken++ == kMaxCachedAccounts) break;
    // Of two entries for one account the first wins, which is the newer one in a cache that
    // save_cache wrote.
    if (!key.is_well_formed() || key.agent() != entry.agent || state_.accounts.contains(key)) continue;
    // Whatever source was saved, the reading is now marked as coming from the cache, so the first
    // live one differs in source and counts as a change.
    entry.source = domain::UsageSource::Cache;
    AccountRecord record;
    record.entry = std::move(entry);
    state_.accounts.emplace(key, std::move(record));
  }
  publish_locked(state_);
}

// --- terminal panes ------------------------------------------------------------

UsageMeterHub::PaneAccount UsageMeterHub::pane_account(domain::AgentEngine agent,
                                                       const std::optional<core::Uuid>& managed,
                                                       const std::optional<fs::path>& home) const {
  if (agent == domain::AgentEngine::Codex) {
    if (managed) {
      std::optional<fs::path> sessions;
      if (home) sessions = *home / "sessions";
      return {domain::UsageAccountKey::managed(agent, *managed), std::move(sessions)};
    }
    return {codex::external_key(codex_home_), codex_home_ / "sessions"};
  }
  if (managed) return {domain::UsageAccountKey::managed(agent, *managed), std::nullopt};
  // One home reached through a link is one account: every row canonicalises.
  return {claude::external_key(home ? *home : claude_home_), std::nullopt};
}

// Drops the panes whose terminal the terminal manager no longer holds; true
// when there is room (or the pane is registered) afterwards.
bool UsageMeterHub::make_room(const core::Uuid& pane) {
  std::function<bool(const core::Uuid&)> holds;
  {
    std::lock_guard lock(liveness_mutex_);
    holds = terminal_holds_;
  }
  // Without a callback no pane can be shown to be gone, so none is dropped.
  if (!holds) return false;
  std::vector<core::Uuid> registered;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [id, entry] : state_.panes) registered.push_back(id);
  }
  std::vector<core::Uuid> gone;
  // The callback runs on a copied list with no lock held. Panes may come and go meanwhile, which
  // is why the room is judged again under the lock below.
  for (const auto& id : registered) {
    if (!holds(id)) gone.push_back(id);
  }
  std::lock_guard lock(state_mutex_);
  for (const auto& id : gone) state_.panes.erase(id);
  return state_.panes.size() < kMaxMeterPanes || state_.panes.contains(pane);
}

// Registers a pane, or starts it afresh if it is known already. It is refused when both displays
// are off, when the agent has no provider, or when the table is full of live panes.
bool UsageMeterHub::register_pane(const core::Uuid& pane, domain::AgentEngine agent,
                                  std::optional<core::Uuid> managed_account, std::optional<fs::path> program_home) {
  if (!display_->shows_plan_usage() && !display_->shows_pane_context()) return false;
  if (providers_.find(agent) == nullptr) return false;
  PaneAccount account = pane_account(agent, managed_account, program_home);
  // The first pass may find the table full and make room; the second checks again, since another
  // registration can take the freed place in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(state_mutex_);
      if (state_.panes.size() < kMaxMeterPanes || state_.panes.contains(pane)) {
        PaneEntry entry;
        entry.account = std::move(account.key);
        entry.sessions_folder = std::move(account.sessions_folder);
        entry.last_source =
            agent == domain::AgentEngine::Codex ? domain::UsageSource::Rollout : domain::UsageSource::StatusLine;
        entry.agent = agent;
        // Replaces the whole entry, so a pane registered again loses its old context, session,
        // activity baseline and status line mark.
        state_.panes.insert_or_assign(pane, std::move(entry));
        publish_locked(state_);
        return true;
      }
    }
    if (attempt == 0 && !make_room(pane)) return false;
  }
  return false;
}

// The agent is copied out and the lock released before parsing, because apply() takes state_mutex_
// itself and looks the pane up again.
void UsageMeterHub::status_line(const core::Uuid& pane, std::string_view text) {
  domain::AgentEngine agent;
  {
    std::lock_guard lock(state_mutex_);
    auto found = state_.panes.find(pane);
    if (found == state_.panes.end()) return;
    agent = found->second.agent;
  }
  const UsageProvider* provider = providers_.find(agent);
  if (provider == nullptr) return;
  auto reading = provider->status_line(text);
  if (reading) apply(std::move(*reading), pane, domain::UsageSource::StatusLine);
}

// A hook means different things per agent. For Claude Code it only starts a check that status
// lines arrive; for others the provider is asked for a reading, which is applied as one from the
// session log.
boost::asio::awaitable<void> UsageMeterHub::hook(core::Uuid pane, core::Json payload) {
  domain::AgentEngine agent;
  std::optional<fs::path> sessions;
  bool seen = false;
  {
    std::lock_guard lock(state_mutex_);
    auto found = state_.panes.find(pane);
    if (found == state_.panes.end()) co_return;
    agent = found->second.agent;
    sessions = found->second.sessions_folder;
    seen = found->second.status_line_seen;
  }
  if (agent == domain::AgentEngine::ClaudeCode) {
    const auto event = kHookEvent.read(payload);
    // A finished turn with no status line so far starts the grace period. Each further Stop may
    // start another check, which does nothing once the pane is marked or a status line has been
    // seen.
    if (!seen && event && event->hook_event_name == "Stop") {
      tasks_.start(check_status_line(pane, clock_->now_monotonic() + kStatusLineGrace), "usage_meter.check");
    }
    co_return;
  }
  const UsageProvider* provider = providers_.find(agent);
  if (provider == nullptr) co_return;
  auto reading = provider->hook(std::move(sessions), std::move(payload));
  auto read = co_await std::move(reading);
  if (read) apply(std::move(*read), pane, domain::UsageSource::Rollout);
}

boost::asio::awaitable<void> UsageMeterHub::check_status_line(core::Uuid pane, core::SteadyTime when) {
  std::weak_ptr<UsageMeterHub> weak = weak_from_this();
  co_await clock_->sleep_until(when);
  auto hub = weak.lock();
  if (!hub) co_return;
  std::lock_guard lock(state_mutex_);
  auto found = state_.panes.find(pane);
  // Looked up anew after the sleep: the pane may have been forgotten, or its status line may have
  // come during the grace period.
  if (found == state_.panes.end() || found->second.status_line_seen || found->second.unavailable) co_return;
  found->second.unavailable = true;
  publish_locked(state_);
}

// Publishes only when the mark changes, so repeated calls do not raise the revision. The next
// reading that apply() accepts clears the mark.
void UsageMeterHub::mark_unavailable(const core::Uuid& pane) {
  std::lock_guard lock(state_mutex_);
  auto found = state_.panes.find(pane);
  if (found == state_.panes.end() || found->second.unavailable) return;
  found->second.unavailable = true;
  publish_locked(state_);
}

// Only the pane goes. Its account's reading stays for snapshots, the cache and other panes on that
// account.
void UsageMeterHub::forget(const core::Uuid& pane) {
  std::lock_guard lock(state_mutex_);
  if (state_.panes.erase(pane) > 0) publish_locked(state_);
}

std::size_t UsageMeterHub::pane_count() const {
  std::lock_guard lock(state_mutex_);
  return state_.panes.size();
}

std::optional<domain::PaneUsage> UsageMeterHub::pane_reading(const core::Uuid& pane) const {
  std::lock_guard lock(state_mutex_);
  auto found = state_.panes.find(pane);
  if (found == state_.panes.end()) return std::nullopt;
  const PaneEntry& entry = found->second;
  domain::PaneUsage usage{
      .account = entry.account, .context = entry.context, .session = entry.session, .unavailable = entry.unavailable};
  // Limits belong to the account, so panes on one account share the same reading. It stays unset
  // until the account has an entry.
  if (auto account = state_.accounts.find(entry.account); account != state_.accounts.end()) {
    usage.reading = reading_of(entry.account, account->second.entry, clock_->now_unix_ms());
  }
  return usage;
}

}  // namespace vz::agents::meter

namespace vz::agents::meter {
namespace {

// `a - b` without overflow.
std::int64_t age(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return a < b ? INT64_MIN : INT64_MAX;
  return out;
}

// A Claude Code event names one window: it keeps the percentage the account
// held for that window when it is the same window (same reset, still open,
// read within ten minutes), and the other windows, plan and credits.
bool carry_over(domain::UsageLimits& limits, const domain::AccountEntry& stored, std::int64_t now) {
  domain::UsageWindow& window = limits.windows.front();
  const auto& held = stored.limits->windows;
  auto same_kind = std::find_if(held.begin(), held.end(), [&](const auto& w) { return w.kind == window.kind; });
  if (same_kind != held.end()) {
    // If the held window has a reset time, the event must name the same one and it must lie ahead;
    // if it has none, the event must have none either. Held 40% with a reset at 9000 carries over
    // at a now of 8000, but not at 9000.
    const bool same_reset = same_kind->resets_at
                                ? window.resets_at == same_kind->resets_at && now < *same_kind->resets_at
                                : !window.resets_at;
    if (same_reset && age(now, stored.observed_at) < kCarryOverMs) window.used_percent = same_kind->used_percent;
  }
  for (const auto& other : held) {
    if (other.kind != window.kind) limits.windows.push_back(other);
  }
  limits.plan = stored.limits->plan;
  limits.credits = stored.limits->credits;
  return std::any_of(limits.windows.begin(), limits.windows.end(),
                     [](const auto& w) { return w.used_percent.has_value(); });
}

}  // namespace

// Takes limits from one line of a chat's stream. It needs a subject with an account but no
// registered pane, and a line without limits changes nothing.
void UsageMeterHub::ingest_stream_frame(const UsageSubject& subject, std::string_view line) {
  if (!subject.account || (!display_->shows_plan_usage() && !display_->shows_pane_context())) return;
  const domain::UsageAccountKey& key = *subject.account;
  const std::int64_t now = clock_->now_unix_ms();
  auto limits = conversations::stream_limits(key.agent(), line, now);
  if (!limits) return;
  {
    std::lock_guard lock(state_mutex_);
    std::int64_t observed = now;
    auto found = state_.accounts.find(key);
    if (key.agent() == domain::AgentEngine::ClaudeCode && found != state_.accounts.end() &&
        found->second.entry.limits) {
      // When a percentage is known, the entry keeps its old reading time. Otherwise each event
      // would make a carried percentage look new, and it would never grow too old to be carried.
      if (carry_over(*limits, found->second.entry, now)) observed = found->second.entry.observed_at;
    }
    AccountRecord record;
    record.entry.agent = key.agent();
    record.entry.limits = std::move(limits);
    record.entry.observed_at = observed;
    record.entry.source = domain::UsageSource::Stream;
    // Records that the stream is alive even when observed_at stayed behind; pull_due uses it to
    // hold back interval pulls.
    record.live_update_ms = now;
    state_.accounts.insert_or_assign(key, std::move(record));
    publish_locked(state_);
  }
  persist();
}

// Finds the account a chat thread's usage counts toward: the one selected in the agent's registry,
// or the external account of the hub's home when there is no registry or no selection. Other
// agents get a subject without an account, which ingest_stream_frame ignores.
boost::asio::awaitable<std::expected<UsageSubject, UsageMeterUnavailable>> UsageMeterHub::thread_subject(
    domain::AgentEngine agent, bool fresh, core::Uuid thread, std::vector<std::string> scope) {
  UsageSubject subject{.agent = agent, .account = std::nullopt, .account_label = std::nullopt};
  if (agent != domain::AgentEngine::ClaudeCode && agent != domain::AgentEngine::Codex) co_return subject;
  std::shared_ptr<provider_accounts::ProviderAccounts> registry;
  if (agent == domain::AgentEngine::ClaudeCode) {
    registry = claude_accounts_;
  } else {
    registry = codex_accounts_;
  }
  if (registry) {
    auto selecting = registry->selected_account("chat:" + thread.to_string(), fresh, std::move(scope));
    auto selected = co_await std::move(selecting);
    // A failed selection is an error and does not fall back to the external account, which could
    // book the usage to the wrong one.
    if (!selected) co_return std::unexpected(UsageMeterUnavailable{});
    if (*selected) {
      subject.account = domain::UsageAccountKey::managed(agent, (*selected)->id);
      subject.account_label = (*selected)->name;
      co_return subject;
    }
  }
  subject.account =
      agent == domain::AgentEngine::Codex ? codex::external_key(codex_home_) : claude::external_key(claude_home_);
  co_return subject;
}

// --- refresh ---------------------------------------------------------------------

bool UsageMeterHub::pull_due(const State& state, const domain::UsageAccountKey& account, domain::PullReason reason,
                             bool via_thread, std::int64_t now) const {
  if (!via_thread && std::none_of(state.panes.begin(), state.panes.end(),
                                  [&](const auto& pane) { return pane.second.account == account; })) {
    return false;
  }
  // The user opening the popover asks for a reading now: the spacing only
  // keeps the refreshes the window makes by itself apart.
  if (auto attempt = state.pull_attempts.find(account); reason != domain::PullReason::Popover &&
                                                        attempt != state.pull_attempts.end() &&
                                                        age(now, attempt->second) < kPullSpacingMs) {
    return false;
  }
  auto found = state.accounts.find(account);
  // With no reading at all there is no age to judge, so a pull is due for every reason.
  if (found == state.accounts.end()) return true;
  const AccountRecord& record = found->second;
  switch (reason) {
    case domain::PullReason::Popover:
      return age(now, record.entry.observed_at) > kPopoverAgeMs;
    case domain::PullReason::Interval:
      // Interval pulls also stay quiet while live readings come in; a focus pull skips this test
      // and looks at the age alone.
      if (record.live_update_ms && age(now, *record.live_update_ms) < kLiveQuietMs) return false;
      [[fallthrough]];
    case domain::PullReason::Focus:
      return age(now, record.entry.observed_at) > kFocusAgeMs;
  }
  return false;
}

// Stores a pull's answer, where asked is the time the pull began. Evidence without limits leaves
// them unset, which state_of reports as NoPlanLimits.
bool UsageMeterHub::store_pull(const domain::UsageAccountKey& account, const domain::LimitEvidence& evidence,
                               std::int64_t asked) {
  std::lock_guard lock(state_mutex_);
  auto found = state_.accounts.find(account);
  // A live reading that came in during the pull is newer than the answer.
  if (found != state_.accounts.end() && found->second.entry.observed_at > asked) return false;
  AccountRecord record;
  record.entry.agent = account.agent();
  if (const auto* limits = std::get_if<domain::UsageLimits>(&evidence.value)) record.entry.limits = *limits;
  record.entry.observed_at = clock_->now_unix_ms();
  record.entry.source = domain::UsageSource::AppServer;
  // A pull is not a live update, so the earlier mark is carried over and interval pulls are not
  // held back by it.
  if (found != state_.accounts.end()) record.live_update_ms = found->second.live_update_ms;
  state_.accounts.insert_or_assign(account, std::move(record));
  publish_locked(state_);
  return true;
}

// Undoes the attempt a pull recorded, but only if it is still the latest. With 1000 before and
// 5000 recorded, 1000 comes back; if another refresh has since written 6000, that stays.
void UsageMeterHub::forget_attempt(const domain::UsageAccountKey& account, std::int64_t attempted,
                                   std::optional<std::int64_t> before) {
  std::lock_guard lock(state_mutex_);
  auto found = state_.pull_attempts.find(account);
  if (found == state_.pull_attempts.end() || found->second != attempted) return;
  if (before) {
    found->second = *before;
  } else {
    state_.pull_attempts.erase(found);
  }
}

// Pulls an account's usage if it is due. True means a new reading was stored, false that there was
// nothing to do or to store, and an error that the pull itself failed.
boost::asio::awaitable<std::expected<bool, UsageMeterUnavailable>> UsageMeterHub::refresh_viewed(
    domain::UsageAccountKey account, domain::PullReason reason, bool via_thread) {
  const UsageProvider* provider = providers_.find(account.agent());
  if (provider == nullptr || !provider->supports_pull()) co_return false;
  const std::int64_t now = clock_->now_unix_ms();
  std::unique_ptr<UsagePullGuard> guard;
  std::optional<std::int64_t> attempted_before;
  {
    std::lock_guard lock(state_mutex_);
    // The due check, the claim and the noted attempt share one lock, so two refreshes at the same
    // moment cannot both go on to pull. The guard then lives until the coroutine ends, past the
    // storing of the answer.
    if (!pull_due(state_, account, reason, via_thread, now)) co_return false;
    guard = UsagePullGuard::try_claim(pulls_in_flight_, account);
    if (!guard) co_return false;
    if (auto attempt = state_.pull_attempts.find(account); attempt != state_.pull_attempts.end()) {
      attempted_before = attempt->second;
    }
    state_.pull_attempts.insert_or_assign(account, now);
  }
  auto pulling = provider->pull(account);
  PullOutcome outcome = co_await std::move(pulling);
  if (std::holds_alternative<PullNoHome>(outcome)) {
    // Nothing was asked: the next refresh may ask as soon as the home is there.
    forget_attempt(account, now, attempted_before);
    co_return false;
  }
  // The attempt stays on record after a failure, so focus and interval refreshes wait out the
  // spacing before they ask again.
  if (std::holds_alternative<PullFailure>(outcome)) co_return std::unexpected(UsageMeterUnavailable{});
  const auto* evidence = std::get_if<domain::LimitEvidence>(&outcome);
  // An answer that says nothing about limits must not replace a reading the account already has.
  if (evidence == nullptr || std::holds_alternative<domain::LimitEvidence::Unknown>(evidence->value)) co_return false;
  if (!store_pull(account, *evidence, now)) co_return false;
  persist();
  co_return true;
}

}  // namespace vz::agents::meter
