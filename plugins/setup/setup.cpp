/*
 * Runs one credential page from listener to result. `collect` binds a loopback port, makes a
 * token, fills a shared `Page`, opens the browser at its address and hands `serve_page` to the
 * serve loop as the handler of each connection. `serve_page` answers bad requests and page loads
 * with KeepWaiting, so they leave the wait running; one valid submission takes the claim, leaves
 * its fields in `Page` and ends the loop with Finished. `collect` then moves the fields out to its
 * caller.
 */
#include "plugins/setup/setup.hpp"

#include <optional>
#include <string>
#include <utility>

#include "libs/core/crypto.hpp"
#include "plugins/loopback/loopback.hpp"
#include "plugins/loopback/serve.hpp"

namespace vz::plugins::setup {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using loopback::Served;

constexpr std::string_view kConfirmation =
    "<!doctype html><title>Return to Velmora</title><p>Credential received. Return to Velmora to see the account "
    "verification result.</p>";

// One page: what every connection task reads, and where the winner leaves
// the fields. Shared by the connection tasks, which may outlive `collect`.
struct Page {
  // These values, down to `clock`, are filled in by `collect` before serving starts and only read
  // by the connection tasks.
  SetupForm form = SetupForm::ApiKey;
  std::uint16_t port = 0;
  core::SecretText token;
  std::string path;
  std::string text;
  const core::Clock* clock = nullptr;
  // Set by the first GET of the page: from then on a request of the page
  // without it is refused, whoever sends it.
  std::optional<core::SecretText> cookie;
  // Empty until the submission that took the claim has had its confirmation written; `collect`
  // reads it only after serving succeeded.
  std::optional<SetupFields> fields;
};

asio::awaitable<void> refuse(tcp::socket& connection, std::uint16_t status, std::string body,
                             const core::Clock& clock) {
  // A refusal that cannot be written changes nothing.
  (void)co_await loopback::respond(connection, status, "text/plain", std::string(body), clock);
}

asio::awaitable<std::expected<Served, PluginError>> serve_page(std::shared_ptr<Page> page, tcp::socket& connection,
                                                               loopback::ServeClaim& claim) {
  const core::Clock& clock = *page->clock;
  auto request = co_await loopback::read(connection, page->port, clock);
  if (!request) {
    co_await refuse(connection, 400, "Invalid request", clock);
    co_return Served::KeepWaiting;
  }
  // The path contains the page token, so it is compared in constant time like the other secrets.
  if (!core::constant_time_equal(request->path.reveal(), page->path)) {
    co_await refuse(connection, 404, "Not found", clock);
    co_return Served::KeepWaiting;
  }
  // Stays false until a first GET has set the cookie, so a submission sent before the page was
  // opened ends in the 403 below.
  const bool carries = page->cookie && carries_setup_cookie(*request, page->cookie->reveal());
  if (request->method == "GET") {
    std::string cookie_line;
    if (!page->cookie) {
      auto cookie = loopback::random_token();
      if (!cookie) co_return std::unexpected(cookie.error());
      cookie_line = setup_cookie_line(page->path, cookie->reveal());
      // Stored before the response is awaited: a second GET that arrives while this one is still
      // writing already finds the cookie set and must carry it.
      page->cookie = std::move(*cookie);
    } else if (!carries) {
      co_await refuse(connection, 404, "Not found", clock);  // the page was opened already
      co_return Served::KeepWaiting;
    }
    // A reload that carries the cookie also gets here, with an empty `cookie_line`, so the cookie
    // keeps its first value.
    auto written = co_await loopback::respond(connection, 200, "text/html; charset=utf-8", page->text, clock,
                                              std::move(cookie_line));
    if (!written) co_return std::unexpected(written.error());
    co_return Served::KeepWaiting;
  }
  if (!carries) {
    co_await refuse(connection, 403, "Request denied", clock);
    co_return Served::KeepWaiting;
  }
  std::optional<SetupFields> fields = accept_submission(*request, page->form, page->token.reveal(), page->port);
  if (!fields) {
    co_await refuse(connection, 403, "Request denied", clock);
    co_return Served::KeepWaiting;
  }
  // Taken only after the submission passed every check, so a refused one cannot use up the claim.
  if (!claim.take()) co_return Served::KeepWaiting;  // another submission won meanwhile
  auto written =
      co_await loopback::respond(connection, 200, "text/html; charset=utf-8", std::string(kConfirmation), clock);
  if (!written) co_return std::unexpected(written.error());
  page->fields = std::move(fields);
  co_return Served::Finished;
}

}  // namespace

asio::awaitable<std::expected<SetupFields, PluginError>> collect(PluginId plugin, SetupPorts ports) {
  const std::optional<SetupForm> form = setup_form(plugin);
  if (!form) co_return std::unexpected(PluginError::SetupUnavailable);
  auto listener = loopback::bind(co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(listener.error());
  boost::system::error_code error;
  const tcp::endpoint local = listener->local_endpoint(error);
  if (error) co_return std::unexpected(PluginError::Unreachable);
  auto token = loopback::random_token();
  if (!token) co_return std::unexpected(token.error());

  auto page = std::make_shared<Page>();
  page->form = *form;
  page->port = local.port();
  page->path = page_path(token->reveal());
  page->text = page_text(plugin, *form, page->path, token->reveal());
  page->token = std::move(*token);
  // `SetupPorts` holds references, so this is the address of the caller's clock and not of
  // something in this coroutine's frame.
  page->clock = &ports.clock;

  const std::string address = "http://127.0.0.1:" + std::to_string(page->port) + page->path;
  if (!co_await ports.browser.open_system_browser(address)) co_return std::unexpected(PluginError::SetupUnavailable);
  // Counted from after the browser was opened, so a slow browser start does not shorten the user's
  // time.
  const core::SteadyTime deadline = ports.clock.now_monotonic() + kSetupWait;
  // `serve_page` takes its own shared pointer by value, so a running task keeps the page alive
  // even when this lambda and `collect` are gone.
  auto handler = [page](tcp::socket& connection, loopback::ServeClaim& claim) {
    return serve_page(page, connection, claim);
  };
  auto served = co_await loopback::serve(std::move(*listener), ports.clock, deadline, std::move(handler));
  if (!served) co_return std::unexpected(served.error());
  co_return std::move(*page->fields);
}

}  // namespace vz::plugins::setup
