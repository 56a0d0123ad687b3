#pragma once

// The teardown of the account's work, the port through which the sign-in
// service stops what runs for the account it signs out (one of its ports:
// sign_in/auth_ports.hpp). `AuthenticatedResources` serves it in the
// program; tests serve it with fakes.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace vz::account {

// Why the account's work stops; logged as "signed_out".
enum class TeardownScope : std::uint8_t { SignedOut };

enum class TeardownResult : std::uint8_t { Complete, Incomplete };

class AuthTeardown {
 public:
  virtual ~AuthTeardown() = default;
  // May take any time; the sign-in service bounds its wait.
  virtual boost::asio::awaitable<TeardownResult> teardown(TeardownScope scope) = 0;
};

}  // namespace vz::account
