#pragma once

// Name resolution through the system resolver, and the IP address value
// that it and the address checks of its callers share.
//
// `resolve` blocks (it is getaddrinfo): callers run it on the blocking
// pool. Tests implement `NameResolver` to answer chosen addresses.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace vz::platform {

// An IPv4 or IPv6 address in network byte order (an IPv4 address uses
// the first four bytes).
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 } family = Family::V4;
  std::array<std::uint8_t, 16> bytes = {};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress{Family::V4, {a, b, c, d}};
  }
  // Dotted-decimal IPv4 or textual IPv6 (without brackets); none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none otherwise.
  static std::optional<IpAddress> of(const sockaddr& address);
  // "8.8.8.8", "2606:4700::1".
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

enum class ResolveError : std::uint8_t { Failed };

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of `host` for TCP, in the resolver's order (repeats
  // dropped); a name the resolver does not know fails. Blocks; any thread.
  virtual std::expected<std::vector<IpAddress>, ResolveError> resolve(const std::string& host) const = 0;
};

// getaddrinfo with no address family preference.
class SystemNameResolver final : public NameResolver {
 public:
  std::expected<std::vector<IpAddress>, ResolveError> resolve(const std::string& host) const override;
};

}  // namespace vz::platform
