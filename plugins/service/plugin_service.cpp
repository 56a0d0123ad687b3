/*
 * Builds the shared plugin service, carries out its teardown paths, and decides which credential a
 * plugin takes and which key texts pass. Disconnecting cancels the running attempt, revokes the
 * gateway sessions and then removes the stored record under the plugin's refresh lock. Stopping
 * revokes the sessions and empties both tables, and quitting adds the wait for background tasks.
 * Teardown moves entries out under a lock and calls their abort or cancel functions only after
 * releasing it, so those calls run with no table locked.
 */
#include "plugins/service/plugin_service.hpp"

#include <algorithm>
#include <string_view>

#include "account/session/session_lease.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::plugins {
namespace {

// The vendors' published prefixes of the keys a plugin takes: GitHub's
// classic and fine-grained personal access tokens, Stripe's restricted live
// and test keys (its ordinary secret keys "sk_live_" and "sk_test_" are
// refused), RevenueCat's secret API keys, Slack's bot tokens and Resend's
// API keys. Compared byte for byte.
struct KeyRule {
  PluginId plugin;
  std::array<std::string_view, 2> prefixes;  // empty: no second prefix
  // Counts the whole key, prefix included: Slack's 20 is the 5 bytes of "xoxb-" and 15 more.
  std::size_t min_bytes;
};
constexpr std::array<KeyRule, 5> kKeyRules = {{
    {PluginId::GitHub, {"ghp_", "github_pat_"}, 1},
    {PluginId::Stripe, {"rk_live_", "rk_test_"}, 1},
    {PluginId::RevenueCat, {"sk_", ""}, 1},
    {PluginId::Slack, {"xoxb-", ""}, 20},
    {PluginId::Resend, {"re_", ""}, 1},
}};

constexpr std::string_view kRemovalNotSaved =
    "Credential removal could not be saved. Retry Disconnect before closing Velmora.";

constexpr std::size_t kMaxKeyBytes = 16384;


}  // namespace

PluginService::PluginService(PluginServiceParts parts)
    : parts_(std::move(parts)),
      store_(parts_.vault),
      gateway_sessions_(parts_.executor),
      program_tasks_(std::make_shared<core::TaskSet>(parts_.executor)) {
  // The array starts out with null pointers and refresh_lock dereferences without a check, so each
  // slot must be filled here.
  for (auto& lock : refresh_locks_) lock = std::make_unique<core::AsyncMutex>();
}

std::shared_ptr<PluginService> PluginService::create(PluginServiceParts parts) {
  // The constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<PluginService>(new PluginService(std::move(parts)));
}

void PluginService::install_agent_tools(std::shared_ptr<chat::ChatService> chat,
                                        std::shared_ptr<routines::RoutineService> routines,
                                        std::shared_ptr<agents::AgentToolExecutor> executor,
                                        std::shared_ptr<chat::AgentMail> mail) {
  agent_tools_.set(AgentTools{std::move(chat), std::move(routines), std::move(executor), std::move(mail)});
}

void PluginService::register_session(const std::shared_ptr<gateway::Control>& control) {
  std::lock_guard lock(sessions_mutex_);
  // Pruning on each registration keeps ended sessions from piling up. The registry holds weak
  // pointers, so it never keeps a session alive.
  std::erase_if(sessions_, [](const std::weak_ptr<gateway::Control>& entry) { return entry.expired(); });
  sessions_.push_back(control);
}

boost::asio::awaitable<void> PluginService::cancel(std::string owner, PluginId plugin) {
  std::optional<Attempt> removed;
  {
    auto guard = co_await attempts_lock_.lock();
    const auto at = attempts_.find({owner, plugin});
    if (at != attempts_.end()) {
      removed = std::move(at->second);
      attempts_.erase(at);
    }
  }
  // Runs after the attempts lock is released. Calling an empty std::function would throw, hence
  // the second check.
  if (removed && removed->abort) removed->abort();
}

std::expected<LeaseRef, PluginError> PluginService::hold_lease() const {
  if (!parts_.sign_in) return std::unexpected(PluginError::Cancelled);
  auto issued = parts_.sign_in->issue_lease();
  if (!issued) return std::unexpected(PluginError::Cancelled);
  // The deleter holds its own reference to the sign-in service, so the lease can still be given
  // back if this plugin service is gone by then.
  return LeaseRef(new account::SessionLease(std::move(*issued)), [sign_in = parts_.sign_in](account::SessionLease* lease) {
    sign_in->revoke_lease(lease->lease_number);
    delete lease;
  });
}

boost::asio::awaitable<std::expected<void, PluginError>> PluginService::disconnect(LeaseRef lease, PluginId plugin) {
  const ConnectionKey key{lease->user_id, plugin};
  co_await cancel(key.first, plugin);
  revoke_sessions();
  auto held = co_await refresh_lock(plugin).lock();
  // Checked only once the lock is held, since the session may end during the wait. Even when the
  // answer is Cancelled, the attempt and the gateway sessions have already been ended.
  if (!lease_valid(*lease)) co_return std::unexpected(PluginError::Cancelled);
  auto removed = co_await store_.disconnect(key.first, plugin);
  // Taken after the store has answered, so readers of the statuses do not wait for the removal.
  // The refresh lock is still held.
  auto statuses = co_await statuses_lock_.lock();
  if (!removed) {
    statuses_[key] = Status{.message = std::string(kRemovalNotSaved), .needs_sign_in = false};
    co_return std::unexpected(removed.error());
  }
  statuses_.erase(key);
  core::log_info("plugins.disconnected", {{"plugin", plugin.as_str()}});
  co_return std::expected<void, PluginError>{};
}

void PluginService::revoke_sessions() {
  {
    std::lock_guard lock(approvals_mutex_);
    approvals_.revoke();
  }
  std::vector<std::weak_ptr<gateway::Control>> taken;
  {
    std::lock_guard lock(sessions_mutex_);
    // The swap empties the registry in one step. A session registered after it is left to the next
    // revocation.
    taken.swap(sessions_);
  }
  for (const auto& entry : taken) {
    if (auto control = entry.lock()) control->cancel();
  }
}

boost::asio::awaitable<void> PluginService::stop() {
  revoke_sessions();
  std::map<ConnectionKey, Attempt> aborted;
  {
    auto attempts = co_await attempts_lock_.lock();
    aborted.swap(attempts_);
    // Taken while the attempts lock is held, which is the order that must be kept everywhere to
    // avoid a deadlock.
    auto statuses = co_await statuses_lock_.lock();
    statuses_.clear();
  }
  for (auto& [key, attempt] : aborted) {
    if (attempt.abort) attempt.abort();
  }
}

boost::asio::awaitable<void> PluginService::quit() {
  auto stopping = stop();
  co_await std::move(stopping);
  // Each session, revoked above, stops its connections and closes the
  // plugins it opened before its task ends.
  auto ending = gateway_sessions_.stop();
  co_await std::move(ending);
  auto stopping_programs = program_tasks_->stop();
  co_await std::move(stopping_programs);
}

CredentialSource credential_source(PluginId plugin) {
  switch (plugin.value()) {
    case PluginId::Diruru:
    case PluginId::Higgsfield:
    case PluginId::Linear:
    case PluginId::Supabase:
    case PluginId::Vercel:
    case PluginId::Notion:
    case PluginId::Sentry:
    case PluginId::Ryze:
      return CredentialSource::OAuth;
    case PluginId::GoogleAds:
      return CredentialSource::GoogleAds;
    case PluginId::VidIq:
    case PluginId::Fal:
    case PluginId::GitHub:
    case PluginId::Stripe:
    case PluginId::RevenueCat:
    case PluginId::Cloudflare:
    case PluginId::Shopify:
    case PluginId::Slack:
    case PluginId::Resend:
      return CredentialSource::Key;
    case PluginId::Blender:
    case PluginId::Unreal:
    case PluginId::Unity:
      return CredentialSource::Local;
    default:
      return CredentialSource::None;
  }
}

std::expected<void, PluginError> validate_key(PluginId plugin, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || !printable_text(key)) return std::unexpected(PluginError::InvalidRequest);
  // A plugin without a rule, such as Linear, accepts whatever passed the general check above.
  const auto rule = std::ranges::find(kKeyRules, plugin, &KeyRule::plugin);
  if (rule == kKeyRules.end()) return {};
  const bool prefixed = std::ranges::any_of(
      rule->prefixes, [key](std::string_view prefix) { return !prefix.empty() && key.starts_with(prefix); });
  if (!prefixed || key.size() < rule->min_bytes) return std::unexpected(PluginError::InvalidRequest);
  return {};
}

}  // namespace vz::plugins
