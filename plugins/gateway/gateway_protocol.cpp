/*
 * Returns a view of VZ_APP_VERSION, text that must outlive its users.
 */
#include "plugins/gateway/gateway_protocol.hpp"

namespace vz::plugins::gateway {

std::string_view server_version() { return VZ_APP_VERSION; }

}  // namespace vz::plugins::gateway
