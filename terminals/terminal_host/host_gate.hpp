#pragma once

// Whether persistent terminals are on: the user's keep-agents-running
// choice (the builder setting), else the platform default, unless the
// remote switch turns them off. The remote switch can only turn them off.
// The gate also knows whether start-up has loaded its inputs, so that the
// first callers do not decide on half the facts.
//
// Any thread; `enabled` waits on the clock given at construction, which must
// outlive the gate.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"

namespace vz::terminals {

enum class GateReason : std::uint8_t { PlatformDefault, BuilderSetting, TurnedOffRemotely };

// "platformDefault", "builderSetting", "turnedOffRemotely".
std::string_view to_json_name(GateReason reason);

struct GateView {
  bool enabled = false;
  bool platform_default = false;
  GateReason reason = GateReason::PlatformDefault;
  std::optional<bool> builder_setting;
  bool operator==(const GateView&) const = default;
};

// The remote switch carries one flag per platform.
using RemoteSwitchFlags = std::array<bool, 3>;

inline constexpr auto kGateReadyWait = std::chrono::seconds(3);

class HostGate {
 public:
  struct Platform {
    std::uint8_t slot = 2;    // this build (Linux): the third flag
    bool default_on = false;  // off unless the user turns them on
  };

  explicit HostGate(const core::Clock& clock) : HostGate(clock, Platform{}) {}
  HostGate(const core::Clock& clock, Platform platform);

  GateView view() const;
  // The verdict once start-up has loaded the inputs, or after 3 s with
  // whatever is known then.
  boost::asio::awaitable<bool> enabled();

  // Start-up, once: the stored keep-agents-running choice (none when never
  // made or not loadable) unless the user chose meanwhile, then a remote
  // switch value cached by an earlier run unless a live one came first, then
  // ready. Start-up reads the stored choice before it gets here, so a choice
  // made in between is the newer one.
  void complete_startup(std::optional<bool> builder_setting, std::optional<RemoteSwitchFlags> cached_remote);
  // The keep-agents-running command; wins over the stored choice.
  void set_builder_setting(std::optional<bool> value);
  // A live remote switch value; always wins over a cached one.
  void apply_remote_switch(const RemoteSwitchFlags& flags);
  bool ready() const;

 private:
  const core::Clock& clock_;
  Platform platform_;
  mutable std::mutex mutex_;
  bool remote_allowed_ = true;
  bool remote_known_ = false;
  std::optional<bool> builder_setting_;
  bool builder_chosen_ = false;
  core::Watch<bool> ready_{false};
};

}  // namespace vz::terminals
