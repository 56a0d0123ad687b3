#pragma once

// What an update hand-off to the quit coordinator came to, and the install
// step it is handed: the coordinator runs the quit's stages, then the step,
// which replaces the installed application and says what should happen
// next.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vz::updates {

// What the installer says should happen once it has run.
enum class InstallAction : std::uint8_t { Exit, Restart, AwaitTermination };

struct HandoffOutcome {
  enum class Kind : std::uint8_t {
    Busy,       // a quit or another hand-off had claimed the coordinator; nothing ran
    Installed,  // the install step succeeded, with its action
    Recovered,  // the quit's stages ran but the install step failed
  };
  Kind kind = Kind::Busy;
  InstallAction action = InstallAction::Restart;  // Installed only

  static HandoffOutcome busy() { return {Kind::Busy, InstallAction::Restart}; }
  static HandoffOutcome installed(InstallAction action) { return {Kind::Installed, action}; }
  static HandoffOutcome recovered() { return {Kind::Recovered, InstallAction::Restart}; }
  bool operator==(const HandoffOutcome&) const = default;
};

// "Busy", "Installed(Restart)", "Recovered": the form the log shows.
std::string debug_text(const HandoffOutcome& outcome);

// The deferred install step: started only after the stages; its action, or
// none when the installation failed.
using InstallStep = std::function<boost::asio::awaitable<std::optional<InstallAction>>()>;

}  // namespace vz::updates
