#pragma once

// The desktop's browser and wall clock behind the sign-in service's
// `SystemBrowser` and `Clock` ports.
//
// The browser opens an attempt's sign-in page and the service web site's
// account pages ("/signup", "/privacy", "/terms" on the configured web
// origin) through the application's one system browser opener. The clock
// reads the real-time clock and sleeps towards a wall-clock deadline in
// slices of at most one second on the monotonic timer, reading the wall
// clock again after each, so a changed system time or a suspended machine
// moves the wake-up with it.

#include <memory>
#include <optional>
#include <string>

#include "account/sign_in/auth_ports.hpp"
#include "libs/core/text/web_url.hpp"

namespace vz::core {
class Clock;
}
namespace vz::platform {
class SystemBrowser;
}

namespace vz::account {

// The address of an account page on `web_origin`; none when the origin is
// not a bare https origin with a host.
std::optional<std::string> account_page_address(const core::WebUrl& web_origin, AccountPage page);

// Opens pages through `opener`; the origin is the hosted service's web
// origin.
std::shared_ptr<SystemBrowser> make_native_system_browser(std::shared_ptr<platform::SystemBrowser> opener,
                                                          core::WebUrl web_origin);

class NativeClock final : public Clock {
 public:
  static constexpr std::int64_t kSliceMs = 1'000;

  // `clock` gives the wall time and the monotonic timer; it outlives this.
  explicit NativeClock(const core::Clock& clock) : clock_(clock) {}

  std::expected<std::int64_t, ClockFailure> now_unix_ms() const override;
  boost::asio::awaitable<std::expected<void, ClockFailure>> sleep_until_unix_ms(std::int64_t deadline) const override;

 private:
  const core::Clock& clock_;
};

}  // namespace vz::account
