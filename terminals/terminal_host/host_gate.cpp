#include "terminals/terminal_host/host_gate.hpp"

#include "libs/core/async/deadline.hpp"

namespace vz::terminals {

std::string_view to_json_name(GateReason reason) {
  switch (reason) {
    case GateReason::PlatformDefault:
      return "platformDefault";
    case GateReason::BuilderSetting:
      return "builderSetting";
    case GateReason::TurnedOffRemotely:
      return "turnedOffRemotely";
  }
  return "platformDefault";
}

namespace {

boost::asio::awaitable<void> wait_until_ready(core::Watch<bool>& ready) {
  auto seen = ready.snapshot();
  while (!seen.value) seen = co_await ready.changed(seen.version);
}

}  // namespace

HostGate::HostGate(const core::Clock& clock, Platform platform) : clock_(clock), platform_(platform) {}

GateView HostGate::view() const {
  std::lock_guard lock(mutex_);
  GateView view;
  view.platform_default = platform_.default_on;
  view.builder_setting = builder_setting_;
  const bool effective = builder_setting_.value_or(platform_.default_on);
  const GateReason own = builder_setting_ ? GateReason::BuilderSetting : GateReason::PlatformDefault;
  view.enabled = remote_allowed_ && effective;
  // The remote switch is named only where it changed the outcome.
  view.reason = (!remote_allowed_ && effective) ? GateReason::TurnedOffRemotely : own;
  return view;
}

boost::asio::awaitable<bool> HostGate::enabled() {
  if (!ready()) {
    auto readiness = wait_until_ready(ready_);
    auto waiting = core::with_timeout(clock_, kGateReadyWait, std::move(readiness));
    co_await std::move(waiting);
  }
  co_return view().enabled;
}

void HostGate::complete_startup(std::optional<bool> builder_setting, std::optional<RemoteSwitchFlags> cached_remote) {
  {
    std::lock_guard lock(mutex_);
    if (!builder_chosen_) builder_setting_ = builder_setting;
    if (cached_remote && !remote_known_) remote_allowed_ = (*cached_remote)[platform_.slot];
  }
  ready_.set(true);
}

void HostGate::set_builder_setting(std::optional<bool> value) {
  std::lock_guard lock(mutex_);
  builder_setting_ = value;
  builder_chosen_ = true;
}

void HostGate::apply_remote_switch(const RemoteSwitchFlags& flags) {
  std::lock_guard lock(mutex_);
  remote_allowed_ = flags[platform_.slot];
  remote_known_ = true;
}

bool HostGate::ready() const { return ready_.get(); }

}  // namespace vz::terminals
