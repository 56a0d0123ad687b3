#pragma once

// What Discord presence decides, without the waiting: the presence service
// (presence_service.hpp) feeds a `PresenceRules` what each operation asks
// and what each step on the socket came to, and carries out the actions it
// answers, in their order. The rules keep the owner, their level, the status
// the window shows and what was published when; the service keeps the
// connection and the watchdog's task.
//
// What the service feeds it:
//   loaded     status read the owner's stored preference;
//   level_set  set_level stored a new level;
//   cleared    the owner is forgotten (sign-out, the quit);
//   sync       the window says what the user is doing (none: nothing);
//   connected  a Connect step ended: opened, or why not (a step cut off
//              after 2 seconds is Unavailable);
//   published  a Publish step ended;
//   watched    the watchdog looks, every 15 seconds while connected.
// What it answers, in order of carrying out:
//   Disconnect  stop the watchdog and drop the connection (nothing is sent);
//   Adopt       keep the connection the Connect step opened;
//   Watch       have a watchdog running: start one unless one runs;
//   Connect     open a connection, then feed `connected` with the step;
//   Publish     publish the activity on the connection, then feed
//               `published` with the step;
//   Wait        another sync's step is on the socket: feed this sync again
//               once that step has ended or been left behind;
//   Answer      the operation answers this view;
//   Refuse      the presence changed hands under the sync: it fails.
// Each feed answers one of Connect, Publish, Wait, Answer and Refuse, last.
//
// The rules of a sync, in the order they are checked:
//   1. A sync for another owner than the one status last loaded is refused.
//   2. A sync without an activity disconnects and shows "off" (or
//      "configurationRequired"), whatever it showed before.
//   3. An unreadable preference, the level off or a build without an
//      application id: nothing is connected or published.
//   4. While a step of the connection is on the socket, the sync waits for
//      it; so one connection is opened at a time and used by one publish.
//   5. On an open connection at most one publish per 15 seconds, and an
//      unchanged activity again only 60 seconds after its last publish.
//   6. Without a connection every sync connects (there is no back-off).
//   7. A refused connect or publish shows "rejected", any other failure
//      "waitingForDiscord"; a failed publish disconnects.
// A disconnect (a level set, another owner, a clear, a sync without an
// activity, the watchdog) leaves the step on the socket behind: when it
// ends it changes nothing, its connection is not kept, and its sync answers
// the view as it is then, or is refused when the owner changed.
//
// Not synchronised: the service feeds it under its state lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/shell/shell_choices.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/notifications/presence_preferences.hpp"
#include "platform/notifications/discord_ipc.hpp"

namespace vz::notifications {

using persistence::presence::PresenceLevel;

inline constexpr auto kPresenceThrottle = std::chrono::seconds(15);
inline constexpr auto kPresenceRepeat = std::chrono::seconds(60);
inline constexpr auto kPresenceSyncLapse = std::chrono::seconds(35);
inline constexpr std::uint16_t kMaxPresenceCount = 10000;

// The levels as the window and the stored document name them.
inline constexpr std::pair<PresenceLevel, std::string_view> kPresenceLevelNames[] = {
    {PresenceLevel::Off, "off"}, {PresenceLevel::General, "general"}, {PresenceLevel::Detailed, "detailed"}};

enum class PresenceStatus : std::uint8_t {
  Off,
  ConfigurationRequired,
  WaitingForDiscord,
  Connected,
  Rejected,
  RecoveryRequired,
};

std::string_view name(PresenceStatus status);

// The reply of the presence commands.
struct PresenceView {
  std::uint16_t schema_version = 1;
  PresenceLevel level = PresenceLevel::Off;
  PresenceStatus status = PresenceStatus::ConfigurationRequired;
  bool configured = false;
  bool read_only = false;
  std::optional<std::string> details;
  std::optional<std::string> state;

  bool operator==(const PresenceView&) const = default;
};

VZ_DESCRIBED(PresenceView);

// What a sync shows.
struct PresenceContext {
  std::optional<std::string> name;  // the Agent's or the workspace's
  std::uint16_t running_agents = 0;
  std::uint16_t open_terminals = 0;
  domain::WorkMode mode = domain::WorkMode::Chat;
};

// `name` as the activity may show it: trimmed; none when empty or holding
// "/", ":", "\", a control character or a bidirectional embedding, override
// or isolate; cut to 64 characters and 80 bytes.
std::optional<std::string> presence_display_name(std::string_view name);

// The activity object for `context` at `level`.
core::Json activity(const PresenceContext& context, PresenceLevel level, std::uint64_t start_time,
                    std::string_view product_url);

// One connect or publish on the socket, for the sync of `owner`.
struct PresenceStep {
  std::uint64_t id = 0;
  std::string owner;

  bool operator==(const PresenceStep&) const = default;
};

struct PresenceAction {
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  struct Adopt {
    bool operator==(const Adopt&) const = default;
  };
  struct Watch {
    bool operator==(const Watch&) const = default;
  };
  struct Connect {
    PresenceStep step;
    bool operator==(const Connect&) const = default;
  };
  struct Publish {
    PresenceStep step;
    core::Json activity;
    bool operator==(const Publish&) const = default;
  };
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  struct Answer {
    PresenceView view;
    bool operator==(const Answer&) const = default;
  };
  struct Refuse {
    bool operator==(const Refuse&) const = default;
  };
  std::variant<Disconnect, Adopt, Watch, Connect, Publish, Wait, Answer, Refuse> value;

  bool operator==(const PresenceAction&) const = default;
};
using PresenceActions = std::vector<PresenceAction>;

// What the watchdog does after a look: look again, end (nothing is
// connected), or drop the connection no sync kept and end.
enum class PresenceWatch : std::uint8_t { Keep, End, Drop };

class PresenceRules {
 public:
  struct Options {
    bool configured = false;  // the build has an application id
    std::uint64_t start_time = 0;
    std::string product_url;
    core::SteadyTime built_at{};  // the first last sync
  };

  explicit PresenceRules(Options options);

  PresenceActions loaded(std::string_view owner, persistence::presence::StoredPresencePreferences stored);
  PresenceActions level_set(std::string_view owner, PresenceLevel level);
  PresenceActions cleared();
  PresenceActions sync(std::string_view owner, const std::optional<PresenceContext>& context, core::SteadyTime now);
  PresenceActions connected(const PresenceStep& step, platform::PresenceResult<void> result);
  PresenceActions published(const PresenceStep& step, platform::PresenceResult<void> result, core::SteadyTime now);
  PresenceWatch watched(core::SteadyTime now);

  PresenceView view() const;
  // The step on the socket, if any: a change of it ends a Wait.
  std::optional<std::uint64_t> step_on_socket() const;

 private:
  struct OnSocket {
    PresenceStep step;
    core::Json activity;
  };

  // The connection and what went out on it, forgotten; a step on the
  // socket left behind.
  void forget_connection();
  void disconnect(PresenceActions& actions);
  PresenceStatus idle_status() const;
  PresenceActions answer(PresenceActions actions = {}) const;
  // The answer of a step that a disconnect left behind.
  PresenceActions left_behind(const PresenceStep& step) const;
  bool current(const PresenceStep& step) const;

  Options options_;
  std::optional<std::string> owner_;
  std::optional<std::string> details_;
  std::optional<std::string> state_;
  bool read_only_ = false;
  PresenceLevel level_ = PresenceLevel::Off;
  PresenceStatus status_ = PresenceStatus::ConfigurationRequired;
  core::SteadyTime last_sync_at_{};
  std::optional<core::SteadyTime> last_published_at_;
  std::optional<core::Json> last_activity_;
  bool connected_ = false;
  std::optional<OnSocket> on_socket_;
  std::uint64_t last_step_ = 0;
};

}  // namespace vz::notifications
