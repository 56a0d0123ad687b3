#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The refusal of a second launch: while another process holds the instance
// lock, this process asks the running instance (over the session bus) to
// bring its main window forward, says so on standard error and ends.
namespace vz::platform::instance_slot_current {

// Where the running instance serves second launches, derived from the
// application identifier: "<id>.SingleInstance" at "/<id with . as / and - as
// _>/SingleInstance".
struct BusAddress {
  std::string bus_name;
  std::string object_path;
};

inline constexpr std::string_view kInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kMethod = "ExecuteCallback";

BusAddress bus_address(std::string_view identifier);

// Options of the AppImage runtime (anything beginning "--appimage-") do not
// count as arguments given to the program; "--appimage" without the final
// hyphen does.
bool is_counted_argument(std::string_view argument);

struct Refusal {
  bool contact_running_instance = false;
  std::string message;  // for standard error, with its line feeds
  int exit_status = 0;
};

// What to do for the arguments after the program name: the first counted
// one decides; later ones are never looked at.
Refusal refusal_for(std::span<const std::string> arguments);

// Best-effort request to the running instance: one call, no service started
// on demand, at most 2 seconds; every failure is ignored.
void notify_running_instance(const BusAddress& address);

// Ends this process as a refused second launch (status 0 or 64). `arguments`
// are those after the program name. Writes before any logger exists.
[[noreturn]] void refuse(std::string_view identifier, std::span<const std::string> arguments);

}  // namespace vz::platform::instance_slot_current
