/*
 * Decides what Discord presence shows and when a connection is opened, used or dropped, without
 * doing any of the waiting itself: a feed changes the state and returns the actions to carry out
 * in order. A sync that has something to publish goes from Connect through connected to Publish
 * and published, or starts at Publish when a connection is open. on_socket_ holds the one step in
 * flight, and the step's id tells its result from one that a disconnect left behind.
 */
#include "notifications/presence_rules.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::notifications {
namespace {

namespace codec = core::codec;
using platform::PresenceConnectError;
using Action = PresenceAction;

// Both limits are needed: 64 ASCII letters fit in 80 bytes, but 64 three-byte characters take 192,
// so there the byte limit cuts further.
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

// One such character rules out the whole name; nothing is stripped. "api/server" therefore leads
// to the generic wording, not to "apiserver".
bool hidden_in_a_name(char32_t c) {
  return c == U'/' || c == U':' || c == U'\\' || c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Only 1 stays singular: 1 gives "1 agent working", 3 gives "3 agents working".
std::string counted(std::uint16_t count, std::string_view noun, std::string_view tail) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text + " " + std::string(tail);
}

// Reads the text back from the activity that was built, so the view repeats what was published. A
// missing or non-string member gives none.
std::optional<std::string> text_member(const core::Json& activity, const char* name) {
  auto found = activity.find(name);
  if (found == activity.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

PresenceStatus failure_status(PresenceConnectError error) {
  return error == PresenceConnectError::Rejected ? PresenceStatus::Rejected : PresenceStatus::WaitingForDiscord;
}

}  // namespace

VZ_DESCRIBE(kPresenceView)

std::string_view name(PresenceStatus status) {
  for (const auto& [value, text] : kStatusNames) {
    if (value == status) return text;
  }
  // Reached only for a value without a row in kStatusNames; a new status left out of the table
  // would read as "off".
  return "off";
}

std::optional<std::string> presence_display_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  // Trimming first makes a name of nothing but white space count as empty. The UTF-8 check has to
  // precede the scan and the clips, which work on decoded characters.
  if (trimmed.empty() || !core::is_valid_utf8(trimmed)) return std::nullopt;
  bool hidden = false;
  core::for_each_scalar(trimmed, [&hidden](char32_t c) { hidden = hidden || hidden_in_a_name(c); });
  if (hidden) return std::nullopt;
  return std::string(core::clip_bytes_utf8(core::clip_scalars(trimmed, kMaxNameScalars), kMaxNameBytes));
}

core::Json activity(const PresenceContext& context, PresenceLevel level, std::uint64_t start_time,
                    std::string_view product_url) {
  std::optional<std::string> name;
  // The level is tested here as well, so a name in the context stays out of the text at any level
  // but Detailed. A name that presence_display_name turns down also falls back to the generic
  // wording.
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
  // Agents take precedence: 2 agents and 5 terminals show "2 agents working", without the
  // terminals.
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

PresenceRules::PresenceRules(Options options) : options_(std::move(options)) {
  last_sync_at_ = options_.built_at;
  status_ = idle_status();
}

PresenceView PresenceRules::view() const {
  return PresenceView{.schema_version = 1,
                      .level = level_,
                      .status = status_,
                      .configured = options_.configured,
                      .read_only = read_only_,
                      .details = details_,
                      .state = state_};
}

std::optional<std::uint64_t> PresenceRules::step_on_socket() const {
  if (!on_socket_) return std::nullopt;
  return on_socket_->step.id;
}

PresenceStatus PresenceRules::idle_status() const {
  return options_.configured ? PresenceStatus::Off : PresenceStatus::ConfigurationRequired;
}

// Leaves owner, level and status alone, so whoever calls this has to set the status. Clearing
// last_published_at_ also ends the throttle, which lets the next connection publish at once.
void PresenceRules::forget_connection() {
  connected_ = false;
  on_socket_.reset();
  last_activity_.reset();
  last_published_at_.reset();
  details_.reset();
  state_.reset();
}

void PresenceRules::disconnect(PresenceActions& actions) {
  forget_connection();
  // One operation may disconnect twice (another owner whose preference is
  // unreadable): once is what the service carries out.
  if (actions.empty() || !std::holds_alternative<Action::Disconnect>(actions.back().value)) {
    actions.push_back({Action::Disconnect{}});
  }
}

// The view is taken at this moment, so status and level must be final before the call.
PresenceActions PresenceRules::answer(PresenceActions actions) const {
  actions.push_back({Action::Answer{view()}});
  return actions;
}

// Ids come from the rising last_step_, so a late result does not pass for the step now on the
// socket.
bool PresenceRules::current(const PresenceStep& step) const {
  return on_socket_ && on_socket_->step.id == step.id;
}

// After cleared, owner_ is empty and differs from every step's owner, so a step that ends then is
// refused.
PresenceActions PresenceRules::left_behind(const PresenceStep& step) const {
  if (owner_ != step.owner) return {{Action::Refuse{}}};
  return answer();
}

PresenceActions PresenceRules::loaded(std::string_view owner, persistence::presence::StoredPresencePreferences stored) {
  PresenceActions actions;
  // The status has to be reset for a new owner: the last branch below keeps Rejected, and the
  // former owner's rejection would otherwise carry over.
  if (owner_ != owner) {
    disconnect(actions);
    owner_ = std::string(owner);
    status_ = idle_status();
  }
  level_ = stored.level;
  read_only_ = stored.unreadable;
  // The order decides which reason is shown: an unreadable preference on a build that is not
  // configured gives RecoveryRequired, not ConfigurationRequired.
  if (read_only_) {
    disconnect(actions);
    status_ = PresenceStatus::RecoveryRequired;
  } else if (!options_.configured) {
    disconnect(actions);
    status_ = PresenceStatus::ConfigurationRequired;
  } else if (level_ == PresenceLevel::Off) {
    disconnect(actions);
    status_ = PresenceStatus::Off;
  } else if (!connected_ && status_ != PresenceStatus::Rejected) {
    // "connected" with its connection and "rejected" without one are kept.
    status_ = PresenceStatus::WaitingForDiscord;
  }
  return answer(std::move(actions));
}

PresenceActions PresenceRules::level_set(std::string_view owner, PresenceLevel level) {
  // Even an unchanged level drops the connection, so the next sync
  // publishes at once.
  PresenceActions actions;
  disconnect(actions);
  owner_ = std::string(owner);
  // A newly stored level replaces the unreadable preference, so syncs are no longer held back by
  // it.
  read_only_ = false;
  level_ = level;
  status_ = idle_status();
  if (level != PresenceLevel::Off && options_.configured) status_ = PresenceStatus::WaitingForDiscord;
  return answer(std::move(actions));
}

// Returns the Disconnect alone, with no answer. Every sync is then refused until loaded or
// level_set names an owner again.
PresenceActions PresenceRules::cleared() {
  PresenceActions actions;
  disconnect(actions);
  owner_.reset();
  read_only_ = false;
  level_ = PresenceLevel::Off;
  status_ = idle_status();
  return actions;
}

PresenceActions PresenceRules::sync(std::string_view owner, const std::optional<PresenceContext>& context,
                                    core::SteadyTime now) {
  if (owner_ != owner) return {{Action::Refuse{}}};
  // Set ahead of the early returns, so a sync that is throttled or told to wait still keeps the
  // watchdog from dropping the connection.
  last_sync_at_ = now;
  if (!context) {
    PresenceActions actions;
    disconnect(actions);
    status_ = idle_status();
    return answer(std::move(actions));
  }
  if (read_only_ || level_ == PresenceLevel::Off || !options_.configured) return answer();
  // There is room for one step only; starting another here would orphan the first. The waiting
  // sync is later fed again from the top, so owner and level are checked anew.
  if (on_socket_) return {{Action::Wait{}}};

  core::Json shown = activity(*context, level_, options_.start_time, options_.product_url);
  if (connected_) {
    // After a publish at second 0, a changed activity at second 10 is only answered, and one at
    // second 15 goes out. The same activity is still held back at second 45 and goes out at second
    // 60.
    const bool recent = last_published_at_ && now - *last_published_at_ < kPresenceThrottle;
    const bool repeated = last_activity_ == shown && last_published_at_ && now - *last_published_at_ < kPresenceRepeat;
    if (recent || repeated) return answer();
  }
  PresenceStep step{.id = ++last_step_, .owner = std::string(owner)};
  // Keeps its own copy of the activity, because Connect carries only the step and connected
  // publishes from this copy.
  on_socket_ = OnSocket{.step = step, .activity = shown};
  if (connected_) return {{Action::Publish{.step = std::move(step), .activity = std::move(shown)}}};
  return {{Action::Connect{.step = std::move(step)}}};
}

PresenceActions PresenceRules::connected(const PresenceStep& step, platform::PresenceResult<void> result) {
  if (!current(step)) return left_behind(step);
  if (!result) {
    // No connection was adopted yet, so a failed connect frees the socket without a Disconnect.
    on_socket_.reset();
    status_ = failure_status(result.error());
    return answer();
  }
  // on_socket_ stays set because the same step goes on to publish, and other syncs keep waiting.
  // Adopt must precede Publish, which uses the connection just opened. The status turns to
  // Connected only in published.
  connected_ = true;
  return {{Action::Adopt{}}, {Action::Publish{.step = step, .activity = on_socket_->activity}}};
}

PresenceActions PresenceRules::published(const PresenceStep& step, platform::PresenceResult<void> result,
                                         core::SteadyTime now) {
  if (!current(step)) return left_behind(step);
  // Taken out before the reset destroys it.
  core::Json shown = std::move(on_socket_->activity);
  on_socket_.reset();
  if (!result) {
    PresenceActions actions;
    disconnect(actions);
    status_ = failure_status(result.error());
    return answer(std::move(actions));
  }
  // The throttle runs from a publish that succeeded; a failed one has already returned above.
  last_published_at_ = now;
  // Both texts have to be read before `shown` is moved away.
  details_ = text_member(shown, "details");
  state_ = text_member(shown, "state");
  last_activity_ = std::move(shown);
  status_ = PresenceStatus::Connected;
  return answer({{Action::Watch{}}});
}

PresenceWatch PresenceRules::watched(core::SteadyTime now) {
  if (!connected_) return PresenceWatch::End;
  // The lapse is 35 seconds: with the last sync at second 0, looks at 15 and 30 keep the
  // connection and the one at 45 drops it.
  if (now - last_sync_at_ <= kPresenceSyncLapse) return PresenceWatch::Keep;
  // No action list is returned here, so Drop itself tells the caller to close the connection.
  forget_connection();
  status_ = PresenceStatus::WaitingForDiscord;
  return PresenceWatch::Drop;
}

}  // namespace vz::notifications
