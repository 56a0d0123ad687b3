#pragma once

// The user's browser, scripted, for tests of the local pages the program
// opens with `open_system_browser`: it records every address it is given
// and runs the test's script on a thread of its own, which talks to the
// page over real loopback sockets as a browser would (requests written by
// hand, idle preconnections held open). The destructor waits for the
// script.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/browser/system_browser.hpp"

namespace vz::testing {

// One answer as the server wrote it.
struct LoopbackAnswer {
  unsigned status = 0;  // 0: no answer before the server closed
  std::string head;
  std::string body;
};

// Writes `request` to 127.0.0.1:`port` and reads until the server closes
// (at most 20 seconds).
LoopbackAnswer loopback_exchange(std::uint16_t port, std::string_view request);

// "GET <path> HTTP/1.1" with the headers a browser sends for a page.
std::string browser_get(std::uint16_t port, std::string_view path);
// A form POST of `body` to `path` from the page's own origin.
std::string browser_post(std::uint16_t port, std::string_view path, std::string_view body,
                         std::string_view content_type = "application/x-www-form-urlencoded");

// The cookie a page's answer sets, as a browser sends it back
// ("name=value"); empty when it sets none.
std::string cookie_of(const LoopbackAnswer& answer);
// `request` with a "Cookie" header carrying `cookie` next to one of another
// site's, as a browser sends it.
std::string with_cookie(std::string request, std::string_view cookie);

// A connection that is opened and then sends nothing, as a browser's
// speculative preconnection.
class IdleConnection {
 public:
  explicit IdleConnection(std::uint16_t port);
  // Whether the server has closed it (waits up to `milliseconds`).
  bool closed_by_server(int milliseconds);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
};

// The port and the path of an "http://127.0.0.1:<port><path>" address.
std::uint16_t port_of(std::string_view address);
std::string path_of(std::string_view address);

class ScriptedBrowser final : public platform::SystemBrowser {
 public:
  using Script = std::function<void(const std::string& address)>;
  explicit ScriptedBrowser(Script script) : script_(std::move(script)) {}
  ~ScriptedBrowser() override;

  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override;

  // Waits until every script run so far has ended.
  void finish();
  // The desktop refuses every address from now on.
  void fail() { failing_ = true; }
  std::vector<std::string> addresses() const;

 private:
  Script script_;
  bool failing_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> addresses_;
  std::vector<std::thread> runs_;
};

}  // namespace vz::testing
