#include "notifications/presence_service.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/notifications/discord_ipc.hpp"

namespace vz::notifications {
namespace {

namespace codec = core::codec;
using platform::PresenceConnectError;
using Result = std::expected<PresenceView, domain::AppError>;

constexpr std::size_t kMaxNameScalars = 64;
constexpr std::size_t kMaxNameBytes = 80;

constexpr std::pair<PresenceStatus, std::string_view> kStatusNames[] = {
    {PresenceStatus::Off, "off"},
    {PresenceStatus::ConfigurationRequired, "configurationRequired"},
    {PresenceStatus::WaitingForDiscord, "waitingForDiscord"},
    {PresenceStatus::Connected, "connected"},
    {PresenceStatus::Rejected, "rejected"},
    {PresenceStatus::RecoveryRequired, "recoveryRequired"}};

constexpr auto kPresenceView = codec::record<PresenceView>(
    "PresenceView", {}, codec::field("schemaVersion", &PresenceView::schema_version),
    codec::field("level", &PresenceView::level, codec::enumeration(kPresenceLevelNames)),
    codec::field("status", &PresenceView::status, codec::enumeration(kStatusNames)),
    codec::field("configured", &PresenceView::configured), codec::field("readOnly", &PresenceView::read_only),
    codec::field("details", &PresenceView::details), codec::field("state", &PresenceView::state));

bool hidden_in_a_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string counted(std::uint16_t count, std::string_view noun, std::string_view tail) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text + " " + std::string(tail);
}

std::optional<std::string> text_member(const core::Json& activity, const char* name) {
  auto found = activity.find(name);
  if (found == activity.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

VZ_DESCRIBE(kPresenceView)

std::string_view name(PresenceStatus status) {
  for (const auto& [value, text] : kStatusNames) {
    if (value == status) return text;
  }
  return "off";
}

// What the state mutex guards.
struct PresenceState {
  std::optional<std::string> owner;
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::uint16_t schema_version = 1;
  bool configured = false;
  bool read_only = false;
  PresenceLevel level = PresenceLevel::Off;
  PresenceStatus status = PresenceStatus::ConfigurationRequired;
  core::SteadyTime last_sync_at{};
  std::optional<core::SteadyTime> last_published_at;
  std::optional<core::Json> last_activity;
  std::unique_ptr<platform::PresenceConnection> connection;
  core::TaskHandle watchdog;
};

struct PresenceService::Shared {
  core::AsyncMutex mutex;
  PresenceState state;
};

namespace {

// The reset every operation shares: the watchdog stopped, the connection
// closed (nothing is sent) and what was published forgotten.
// The connection and what was published through it, forgotten.
void drop_connection(PresenceState& state) {
  state.connection.reset();
  state.last_activity.reset();
  state.last_published_at.reset();
  state.details.reset();
  state.state.reset();
}

void disconnect(PresenceState& state) {
  core::TaskHandle watchdog = std::exchange(state.watchdog, core::TaskHandle{});
  watchdog.cancel();
  drop_connection(state);
}

PresenceStatus idle_status(bool configured) {
  return configured ? PresenceStatus::Off : PresenceStatus::ConfigurationRequired;
}

PresenceView view_of(const PresenceState& state) {
  return PresenceView{.schema_version = 1,
                      .level = state.level,
                      .status = state.status,
                      .configured = state.configured,
                      .read_only = state.read_only,
                      .details = state.details,
                      .state = state.state};
}

PresenceStatus failure_status(PresenceConnectError error) {
  return error == PresenceConnectError::Rejected ? PresenceStatus::Rejected : PresenceStatus::WaitingForDiscord;
}

// Every 15 seconds while connected: drops a connection that no sync kept.
boost::asio::awaitable<void> watch_presence(std::weak_ptr<PresenceService::Shared> weak,
                                            std::shared_ptr<const core::Clock> clock) {
  for (;;) {
    co_await clock->sleep_for(kPresenceWatchdogPeriod);
    auto shared = weak.lock();
    if (!shared) co_return;
    auto locking = shared->mutex.lock();
    auto guard = co_await std::move(locking);
    PresenceState& state = shared->state;
    if (!state.connection) co_return;
    if (clock->now_monotonic() - state.last_sync_at > kPresenceSyncLapse) {
      // The watchdog's own handle stays with the state and finishes here;
      // the next connection starts a new one.
      drop_connection(state);
      state.status = PresenceStatus::WaitingForDiscord;
      co_return;
    }
  }
}

}  // namespace

std::optional<std::string> presence_display_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty() || !core::is_valid_utf8(trimmed)) return std::nullopt;
  bool hidden = false;
  core::for_each_scalar(trimmed, [&hidden](char32_t c) { hidden = hidden || hidden_in_a_name(c); });
  if (hidden) return std::nullopt;
  return std::string(core::clip_bytes_utf8(core::clip_scalars(trimmed, kMaxNameScalars), kMaxNameBytes));
}

core::Json activity(const PresenceContext& context, PresenceLevel level, std::uint64_t start_time,
                    std::string_view product_url) {
  std::optional<std::string> name;
  if (level == PresenceLevel::Detailed && context.name) name = presence_display_name(*context.name);
  std::string details;
  switch (context.mode) {
    case domain::WorkMode::Agent:
      details = name ? "Working with " + *name : "Working with an agent";
      break;
    case domain::WorkMode::Code:
      details = name ? "Building in " + *name : "Building in a workspace";
      break;
    case domain::WorkMode::Chat:
      details = "In a chat";
      break;
  }
  std::string state = "Idle";
  if (context.running_agents > 0) {
    state = counted(std::min(context.running_agents, kMaxPresenceCount), "agent", "working");
  } else if (context.open_terminals > 0) {
    state = counted(std::min(context.open_terminals, kMaxPresenceCount), "terminal", "open");
  }
  core::Json button = core::Json::object();
  button["label"] = "Get Velmora";
  button["url"] = std::string(product_url);
  core::Json out = core::Json::object();
  out["type"] = 0;
  out["details"] = std::move(details);
  out["state"] = std::move(state);
  out["timestamps"] = core::Json{{"start", start_time}};
  out["assets"] = core::Json{{"large_image", "velmora-zenth"}, {"large_text", "Velmora"}};
  out["buttons"] = core::Json::array({std::move(button)});
  return out;
}

PresenceService::PresenceService(Options options)
    : application_id_(std::move(options.application_id)),
      product_url_(std::move(options.product_url)),
      persistence_(std::move(options.persistence)),
      backend_(std::move(options.backend)),
      clock_(std::move(options.clock)),
      executor_(std::move(options.executor)),
      shared_(std::make_shared<Shared>()) {
  const std::int64_t now_ms = clock_->now_unix_ms();
  start_time_ = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms / 1000);
  shared_->state.last_sync_at = clock_->now_monotonic();
}

PresenceService::~PresenceService() = default;

boost::asio::awaitable<Result> PresenceService::status(std::string owner) {
  auto locking = shared_->mutex.lock();
  auto guard = co_await std::move(locking);
  auto key = persistence::presence::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto loading = persistence::load_presence_preferences(persistence_, std::move(*key));
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  PresenceState& state = shared_->state;
  const bool configured = application_id_.has_value();
  if (state.owner != owner) {
    disconnect(state);
    state.owner = owner;
    state.level = PresenceLevel::Off;
    state.read_only = false;
    state.configured = configured;
    state.status = idle_status(configured);
  }
  state.level = stored->level;
  state.read_only = stored->unreadable;
  state.configured = configured;
  if (state.read_only) {
    disconnect(state);
    state.status = PresenceStatus::RecoveryRequired;
  } else if (!configured) {
    disconnect(state);
    state.status = PresenceStatus::ConfigurationRequired;
  } else if (state.level == PresenceLevel::Off) {
    disconnect(state);
    state.status = PresenceStatus::Off;
  } else if (!state.connection && state.status != PresenceStatus::Rejected) {
    state.status = PresenceStatus::WaitingForDiscord;
  }
  co_return view_of(state);
}

boost::asio::awaitable<Result> PresenceService::set_level(std::string owner, PresenceLevel level) {
  const bool configured = application_id_.has_value();
  if (level != PresenceLevel::Off && !configured) {
    co_return std::unexpected(domain::AppError::invalid_request("Discord presence is not set up in this build."));
  }
  auto locking = shared_->mutex.lock();
  auto guard = co_await std::move(locking);
  auto key = persistence::presence::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto saving = persistence::save_presence_preferences(persistence_, owner, level);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));

  PresenceState& state = shared_->state;
  disconnect(state);
  state.owner = std::move(owner);
  state.schema_version = 1;
  state.configured = configured;
  state.read_only = false;
  state.level = level;
  state.status = idle_status(configured);
  if (level != PresenceLevel::Off && configured) state.status = PresenceStatus::WaitingForDiscord;
  co_return view_of(state);
}

boost::asio::awaitable<Result> PresenceService::sync(std::string owner, std::optional<PresenceContext> context) {
  auto checking = status(owner);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  auto locking = shared_->mutex.lock();
  auto guard = co_await std::move(locking);
  PresenceState& state = shared_->state;
  if (state.owner != owner) {
    co_return std::unexpected(domain::AppError::invalid_request("Discord presence changed hands. Try again."));
  }
  const core::Clock& clock = *clock_;
  state.last_sync_at = clock.now_monotonic();
  if (!context) {
    disconnect(state);
    state.status = idle_status(state.configured);
    co_return view_of(state);
  }
  if (state.read_only || state.level == PresenceLevel::Off || !application_id_) co_return view_of(state);

  core::Json shown = activity(*context, state.level, start_time_, product_url_);
  if (state.connection) {
    const auto now = clock.now_monotonic();
    const bool recent = state.last_published_at && now - *state.last_published_at < kPresenceThrottle;
    const bool repeated = state.last_activity == shown && state.last_published_at &&
                          now - *state.last_published_at < kPresenceRepeat;
    if (recent || repeated) co_return view_of(state);
  } else {
    auto connecting = core::with_timeout(clock, kPresenceStepLimit, backend_->connect(*application_id_));
    auto connected = co_await std::move(connecting);
    if (!connected) {
      state.status = PresenceStatus::WaitingForDiscord;
      co_return view_of(state);
    }
    if (!*connected) {
      state.status = failure_status(connected->error());
      co_return view_of(state);
    }
    state.connection = std::move(**connected);
  }

  auto publishing = core::with_timeout(clock, kPresenceStepLimit, state.connection->publish(shown));
  auto published = co_await std::move(publishing);
  if (!published || !*published) {
    const PresenceStatus failed =
        published ? failure_status(published->error()) : PresenceStatus::WaitingForDiscord;
    disconnect(state);
    state.status = failed;
    co_return view_of(state);
  }
  state.last_published_at = clock.now_monotonic();
  state.details = text_member(shown, "details");
  state.state = text_member(shown, "state");
  state.last_activity = std::move(shown);
  state.status = PresenceStatus::Connected;
  if (!state.watchdog.valid() || state.watchdog.finished()) {
    state.watchdog = core::spawn(executor_, watch_presence(shared_, clock_), {.name = "presence.watchdog", .on_failure = {}});
  }
  co_return view_of(state);
}

boost::asio::awaitable<void> PresenceService::clear() {
  auto locking = shared_->mutex.lock();
  auto guard = co_await std::move(locking);
  PresenceState& state = shared_->state;
  disconnect(state);
  state.owner.reset();
  state.schema_version = 1;
  state.configured = application_id_.has_value();
  state.read_only = false;
  state.level = PresenceLevel::Off;
  state.status = idle_status(state.configured);
}

}  // namespace vz::notifications
