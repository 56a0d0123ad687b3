/*
 * Registers one object on the session bus, claims a bus name for it and hands incoming
 * ExecuteCallback calls to the stored callback. If the bus or the registration fails, start()
 * still returns a service, which holds only what was acquired so far. GDBus gets the raw Impl
 * address as user data, so Impl lives on the heap, where moving its unique_ptr leaves that address
 * valid.
 */
#include "app/shell/single_instance_service.hpp"

#include <gio/gio.h>

#include "libs/core/log.hpp"
#include "platform/desktop/instance_slot_current.hpp"

namespace vz::app::shell {
namespace {

// GDBus checks incoming calls against this description before on_method runs, so the format string
// in g_variant_get there must change together with the arguments here.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='arguments' direction='in'/>"
    "      <arg type='s' name='working_folder' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

}  // namespace

struct SingleInstanceService::Impl {
  ExecuteCallback callback;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint owner = 0;

  // A zero id or null pointer marks a step that start() did not complete, so a partly started
  // service is torn down too. The connection goes last because the calls before it still use it.
  ~Impl() {
    if (owner != 0) g_bus_unown_name(owner);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) != platform::instance_slot_current::kMethod) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
      return;
    }
    std::vector<std::string> arguments;
    GVariantIter* iter = nullptr;
    const gchar* working_folder = "";
    // The & formats borrow strings from parameters, which the invocation owns. Answering gives the
    // invocation up, so both values are copied first. (['--flag', 'value'], '/work') yields two
    // arguments and that folder; an empty array yields an empty vector.
    g_variant_get(parameters, "(as&s)", &iter, &working_folder);
    for (const gchar* argument = nullptr; g_variant_iter_next(iter, "&s", &argument);) arguments.emplace_back(argument);
    g_variant_iter_free(iter);
    std::string folder = working_folder;
    // Answer first: the caller waits at most a few seconds and needs nothing back.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->callback) self->callback(std::move(arguments), std::move(folder));
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    core::log_warn("single_instance.name_unavailable", {{"name", name}});
  }
};

SingleInstanceService::SingleInstanceService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstanceService::~SingleInstanceService() = default;

std::unique_ptr<SingleInstanceService> SingleInstanceService::start(std::string_view identifier,
                                                                    ExecuteCallback callback) {
  auto impl = std::make_unique<Impl>();
  impl->callback = std::move(callback);
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl->bus == nullptr) {
    core::log_warn("single_instance.bus_unavailable");
    return std::unique_ptr<SingleInstanceService>(new SingleInstanceService(std::move(impl)));
  }
  const auto address = platform::instance_slot_current::bus_address(identifier);
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, nullptr, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(
      impl->bus, address.object_path.c_str(), impl->node->interfaces[0], &vtable, impl.get(), nullptr, nullptr);
  if (impl->registration == 0) {
    core::log_warn("single_instance.register_failed");
    return std::unique_ptr<SingleInstanceService>(new SingleInstanceService(std::move(impl)));
  }
  // Claimed after the object is registered, so a caller that finds the name finds the object too.
  // With DO_NOT_QUEUE, a name owned elsewhere is reported through on_name_lost instead of waited
  // for.
  impl->owner = g_bus_own_name_on_connection(impl->bus, address.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             nullptr, &Impl::on_name_lost, impl.get(), nullptr);
  return std::unique_ptr<SingleInstanceService>(new SingleInstanceService(std::move(impl)));
}

}  // namespace vz::app::shell
