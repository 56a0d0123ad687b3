#pragma once

// Which addresses a plugin request may reach: public unicast addresses
// only. Everything on this machine, private networks, shared address space,
// link-local, documentation, benchmarking, multicast and reserved ranges is
// refused; an IPv4-mapped IPv6 address is judged as the IPv4 address it
// carries. Pure; any thread.

#include "platform/network/name_resolver.hpp"

namespace vz::plugins {

bool public_ip(const platform::IpAddress& address);

}  // namespace vz::plugins
