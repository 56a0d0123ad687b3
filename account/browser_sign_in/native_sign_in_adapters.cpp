/*
 * Builds the addresses of account pages, hands them and sign-in destinations to one shared opener,
 * and turns a core clock's readings into values or errors. Both ways of opening a page end in
 * opened(), which reduces the opener's outcome to success or Unavailable. An account page first
 * goes through account_page_address, so a refused origin ends the call before the opener is
 * reached. The clock's sleep loops over its own now_unix_ms and keeps no state between calls.
 */
#include "account/browser_sign_in/native_sign_in_adapters.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "account/hosted_service/auth_api.hpp"
#include "libs/core/clock.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::account {
namespace {

std::string_view account_page_path(AccountPage page) {
  switch (page) {
    case AccountPage::Signup:
      return "/signup";
    case AccountPage::Privacy:
      return "/privacy";
    case AccountPage::Terms:
      return "/terms";
  }
  // A value without a case above leads to the site's root, so the function returns a valid path
  // for any input.
  return "/";
}

class NativeSystemBrowser final : public SystemBrowser {
 public:
  NativeSystemBrowser(std::shared_ptr<platform::SystemBrowser> opener, core::WebUrl web_origin)
      : opener_(std::move(opener)), web_origin_(std::move(web_origin)) {}

  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open(
      const AuthBrowserDestination& destination) override {
    co_return co_await opened(destination.text());
  }

  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open_account_page(AccountPage page) override {
    const auto address = account_page_address(web_origin_, page);
    if (!address) co_return std::unexpected(SystemBrowserFailure::Unavailable);
    co_return co_await opened(*address);
  }

 private:
  // The address is taken by value, so the coroutine frame owns the text while the opener runs.
  boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> opened(std::string address) {
    const platform::SystemBrowserResult result = co_await opener_->open_system_browser(std::move(address));
    if (!result) co_return std::unexpected(SystemBrowserFailure::Unavailable);
    co_return std::expected<void, SystemBrowserFailure>{};
  }

  std::shared_ptr<platform::SystemBrowser> opener_;
  core::WebUrl web_origin_;
};

}  // namespace

std::optional<std::string> account_page_address(const core::WebUrl& web_origin, AccountPage page) {
  // Checked again here: the origin decides where the user's browser goes.
  const auto origin = parse_origin(web_origin.serialized);
  if (!origin) return std::nullopt;
  std::string address = "https://" + origin->host;
  if (origin->port) address += ":" + std::to_string(*origin->port);
  address += account_page_path(page);
  return address;
}

std::shared_ptr<SystemBrowser> make_native_system_browser(std::shared_ptr<platform::SystemBrowser> opener,
                                                          core::WebUrl web_origin) {
  return std::make_shared<NativeSystemBrowser>(std::move(opener), std::move(web_origin));
}

std::expected<std::int64_t, ClockFailure> NativeClock::now_unix_ms() const {
  const std::int64_t now = clock_.now_unix_ms();
  if (now < 0) return std::unexpected(ClockFailure::Unavailable);
  return now;
}

boost::asio::awaitable<std::expected<void, ClockFailure>> NativeClock::sleep_until_unix_ms(
    std::int64_t deadline) const {
  // With this check and the one in now_unix_ms, both operands of the subtraction below are
  // non-negative, so it cannot overflow.
  if (deadline < 0) co_return std::unexpected(ClockFailure::Unavailable);
  while (true) {
    const auto now = now_unix_ms();
    if (!now) co_return std::unexpected(now.error());
    if (deadline - *now <= 0) co_return std::expected<void, ClockFailure>{};
    // With 2,500 ms left the loop waits 1,000, 1,000 and then 500 ms, provided the wall clock is
    // not changed meanwhile.
    const std::int64_t slice = std::min(deadline - *now, kSliceMs);
    co_await clock_.sleep_until(clock_.now_monotonic() + std::chrono::milliseconds(slice));
  }
}

}  // namespace vz::account
