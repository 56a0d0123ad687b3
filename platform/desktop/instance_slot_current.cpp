/*
 * Decides how a refused second launch ends and carries it out. The arguments choose between a
 * D-Bus call to the running instance with status 0, and an explanation with status 64 and no call.
 * The decision and the address are computed without side effects; only the notify and refuse
 * functions touch the bus, standard error or the process.
 */
#include "platform/desktop/instance_slot_current.hpp"

#include <cstdlib>

#include <gio/gio.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"

namespace vz::platform::instance_slot_current {
namespace {

constexpr std::string_view kAppImagePrefix = "--appimage-";
constexpr int kCallTimeoutMs = 2000;
constexpr int kStatusArgumentsRefused = 64;

}  // namespace

BusAddress bus_address(std::string_view identifier) {
  BusAddress address;
  address.bus_name = std::string(identifier) + ".SingleInstance";
  address.object_path = "/" + address.bus_name;
  for (char& c : address.object_path) {
    if (c == '.') c = '/';
  }
  // D-Bus object paths allow no hyphen, while bus names do, so only the path is changed:
  // "ab.cd-ef" gives "/ab/cd_ef/SingleInstance".
  for (char& c : address.object_path) {
    if (c == '-') c = '_';
  }
  return address;
}

bool is_counted_argument(std::string_view argument) { return !argument.starts_with(kAppImagePrefix); }

// Runtime options are skipped, so a list holding nothing else counts as empty and still contacts
// the running instance.
Refusal refusal_for(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (is_counted_argument(argument)) {
      return Refusal{
          .contact_running_instance = false,
          .message =
              "Velmora Zenth is already running and does not accept command-line arguments.\n"
              "A program was started as Velmora Zenth by mistake. If it is a Python virtual environment, "
              "its python links to the Velmora AppImage: recreate the environment with /usr/bin/python3.\n",
          .exit_status = kStatusArgumentsRefused,
      };
    }
  }
  return Refusal{.contact_running_instance = true, .message = "Velmora Zenth is already running.\n", .exit_status = 0};
}

void notify_running_instance(const BusAddress& address) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  GVariantBuilder no_arguments;
  g_variant_builder_init(&no_arguments, G_VARIANT_TYPE("as"));
  // The arguments are an empty string array and an empty string. g_variant_new consumes the
  // builder and the call takes the floating result, so neither is freed here. The null error
  // pointer discards the reason for a failure.
  GVariant* answer = g_dbus_connection_call_sync(bus, address.bus_name.c_str(), address.object_path.c_str(),
                                                 std::string(kInterface).c_str(), std::string(kMethod).c_str(),
                                                 g_variant_new("(ass)", &no_arguments, ""), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
  g_object_unref(bus);
}

void refuse(std::string_view identifier, std::span<const std::string> arguments) {
  const Refusal refusal = refusal_for(arguments);
  if (refusal.contact_running_instance) notify_running_instance(bus_address(identifier));
  (void)core::write_all(STDERR_FILENO, refusal.message);  // nothing useful to do about a failing stderr
  // Skips exit handlers, static destructors and stream flushing, which is why the message goes
  // straight to the descriptor beforehand.
  std::_Exit(refusal.exit_status);
}

}  // namespace vz::platform::instance_slot_current
