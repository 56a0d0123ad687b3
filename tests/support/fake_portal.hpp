#pragma once

// A stand-in for the desktop portal's notification interface on a private
// bus: python-dbusmock owning org.freedesktop.portal.Desktop with a mock
// object at /org/freedesktop/portal/desktop, given the interface's
// "AddNotification" and "RemoveNotification" methods by the fixture. Each
// method's body is Python the test may replace (to fail, to stall, to leave
// the bus mid-call); "ActionInvoked" is emitted on demand, either by the
// mock (the portal's owner) or by another client of the bus. The mock can
// be stopped and started again on the same bus.
//
// Header-only and without the test framework; `start` answers why the
// portal could not start (empty when it did), which tests turn into a skip.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "tests/support/secret_store_fixture.hpp"

namespace vz::testing {

inline constexpr const char* kFakePortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kFakePortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kFakePortalInterface = "org.freedesktop.portal.Notification";

// A Python body that makes a mocked method answer with an error.
inline const char* const kPortalMethodFails =
    "raise dbus.exceptions.DBusException('refused', name='org.freedesktop.DBus.Error.Failed')";

// Polls until `predicate` holds or `limit` has passed: what the portal and
// its clients do happens in other processes and threads.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// One "AddNotification" as the mock logged it.
struct PortalAdd {
  std::string id;
  std::map<std::string, std::string> entries;  // string values only
  std::size_t entry_count = 0;                 // every entry, strings or not
};

class FakePortal {
 public:
  std::string start(const std::filesystem::path& folder) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
    if (auto why = bus_.start(folder); !why.empty()) return why;
    return start_mock();
  }

  // Ends the mock (it leaves the bus); the bus stays.
  void stop() { mock_.stop(); }

  // Starts the mock again after `stop`, with the plain methods.
  std::string restart() {
    mock_.stop();
    return start_mock();
  }

  const std::string& address() const { return bus_.address(); }

  // Replaces the Python body of "AddNotification" or "RemoveNotification"
  // ("" for one that just answers).
  bool script(const std::string& method, const std::string& code) {
    const char* in_signature = method == "AddNotification" ? "sa{sv}" : "s";
    return mock_call("AddMethod",
                     g_variant_new("(sssss)", kFakePortalInterface, method.c_str(), in_signature, "", code.c_str()));
  }

  // The ids that "RemoveNotification" was called with, in order.
  std::vector<std::string> removed() const {
    std::vector<std::string> ids;
    for (GVariant* args : calls("RemoveNotification")) {
      ids.push_back(string_arg(args, 0));
      g_variant_unref(args);
    }
    return ids;
  }

  std::vector<PortalAdd> added() const {
    std::vector<PortalAdd> adds;
    for (GVariant* args : calls("AddNotification")) {
      PortalAdd add{.id = string_arg(args, 0), .entries = {}, .entry_count = 0};
      GVariant* boxed = g_variant_get_child_value(args, 1);
      GVariant* entries = g_variant_get_variant(boxed);
      add.entry_count = g_variant_n_children(entries);
      GVariantIter iter;
      g_variant_iter_init(&iter, entries);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) add.entries[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
      }
      g_variant_unref(entries);
      g_variant_unref(boxed);
      g_variant_unref(args);
      adds.push_back(std::move(add));
    }
    return adds;
  }

  // "ActionInvoked" from the portal's owner, with `signature` and `args`
  // (a floating array of variants, one per argument).
  bool emit(const char* signature, GVariant* args) {
    return mock_call("EmitSignal", g_variant_new("(sss@av)", kFakePortalInterface, "ActionInvoked", signature, args));
  }
  bool emit_action(const std::string& id, const std::string& action) { return emit("ssav", action_args(id, action)); }

  // The same signal, sent by another client of the bus.
  bool forge_action(const std::string& id, const std::string& action) const {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (bus == nullptr) return false;
    const bool sent =
        g_dbus_connection_emit_signal(bus, nullptr, kFakePortalPath, kFakePortalInterface, "ActionInvoked",
                                      g_variant_new("(ss@av)", id.c_str(), action.c_str(),
                                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)),
                                      nullptr) != FALSE;
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return sent;
  }

  static GVariant* action_args(const std::string& id, const std::string& action) {
    GVariant* items[] = {g_variant_new_variant(g_variant_new_string(id.c_str())),
                         g_variant_new_variant(g_variant_new_string(action.c_str())),
                         g_variant_new_variant(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0))};
    return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 3);
  }

 private:
  std::string start_mock() {
    const bool started = mock_.start(
        {"/usr/bin/python3", "-m", "dbusmock", "--session", kFakePortalName, kFakePortalPath, kFakePortalInterface},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
    if (!started) return "python-dbusmock did not start";
    if (!wait_for_bus_name(bus_.address(), kFakePortalName, std::chrono::seconds(20))) {
      return "python-dbusmock did not take org.freedesktop.portal.Desktop (python3-dbusmock?)";
    }
    if (!script("AddNotification", "") || !script("RemoveNotification", "")) return "the mock took no methods";
    return {};
  }

  bool mock_call(const char* method, GVariant* arguments) const {
    GVariant* reply = call_on_bus(bus_.address(), kFakePortalName, kFakePortalPath, "org.freedesktop.DBus.Mock", method,
                                  arguments, "()");
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The argument lists (av, to unref) of every call of `method` so far.
  std::vector<GVariant*> calls(const char* method) const {
    std::vector<GVariant*> out;
    GVariant* reply = call_on_bus(bus_.address(), kFakePortalName, kFakePortalPath, "org.freedesktop.DBus.Mock",
                                  "GetMethodCalls", g_variant_new("(s)", method), "(a(tav))");
    if (reply == nullptr) return out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      out.push_back(g_variant_get_child_value(call, 1));
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }

  static std::string string_arg(GVariant* args, gsize index) {
    if (index >= g_variant_n_children(args)) return {};
    GVariant* boxed = g_variant_get_child_value(args, index);
    GVariant* value = g_variant_get_variant(boxed);
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(boxed);
    return text;
  }

  PrivateTestBus bus_;
  StoreProcess mock_;
};

// The portal as a desktop has it when nothing has started it yet: the
// program of tests/fixtures/portal named in a service file of a private
// bus, which starts it only when a client asks for it by name. What it did
// goes to a log, one line each: "started" for every start, then one line a
// call. Starts can be made to fail (the program exits before it takes the
// name), and the running portal can be ended.
class ActivatablePortal {
 public:
  std::string start(const std::filesystem::path& folder, const std::filesystem::path& program) {
    if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
    log_ = folder / "portal.log";
    refuse_ = folder / "refuse-starts";
    const std::filesystem::path services = folder / "services";
    std::filesystem::create_directories(services);
    std::ofstream(services / "org.freedesktop.portal.Desktop.service")
        << "[D-BUS Service]\nName=" << kFakePortalName << "\nExec=/usr/bin/python3 " << program.string()
        << " --log " << log_.string() << " --refuse " << refuse_.string() << "\n";
    return bus_.start(folder / "bus", services);
  }

  const std::string& address() const { return bus_.address(); }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t starts() const {
    std::size_t count = 0;
    for (const std::string& line : log()) count += line == "started" ? 1 : 0;
    return count;
  }

  // Every later start fails (true) or succeeds again (false).
  void refuse_starts(bool refuse) const {
    if (refuse) {
      std::ofstream(refuse_) << "refused\n";
    } else {
      std::filesystem::remove(refuse_);
    }
  }

  // Ends the running portal: it leaves the bus.
  bool end() const {
    GVariant* reply =
        call_on_bus(address(), kFakePortalName, kFakePortalPath, "org.velmora.FakePortal", "Exit", nullptr, "()");
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return eventually([&] { return !running(); });
  }

  // Whether the portal owns its name on the bus now.
  bool running() const {
    GVariant* reply = call_on_bus(address(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kFakePortalName), "(b)");
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned != FALSE;
  }

 private:
  PrivateTestBus bus_;
  std::filesystem::path log_;
  std::filesystem::path refuse_;
};

}  // namespace vz::testing
