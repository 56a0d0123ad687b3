/*
 * Starts getaddrinfo_a without blocking and polls it from a coroutine until it finishes or the
 * deadline passes. The resolver works on the request from its own thread, so a Lookup stays on the
 * heap and is freed only once the resolver is done with it. lookup_within passes it to a Started
 * guard, which on an early end gives it to one process-wide list. Later calls sweep the finished
 * ones out of that list.
 */
#include "remote/relay/bounded_lookup.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <netdb.h>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::remote {
namespace {

namespace asio = boost::asio;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// How often a lookup under way is looked at.
constexpr std::chrono::milliseconds kPollEvery{5};

// One request of the resolver's own threads, with what it points at.
struct Lookup {
  // The request holds pointers into this object's own host, port and hints, so a Lookup must never
  // be copied or moved.
  Lookup(std::string host_name, std::string port_name) : host(std::move(host_name)), port(std::move(port_name)) {
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out IPv4 or IPv6 addresses when the system has no address of that family configured.
    hints.ai_flags = AI_ADDRCONFIG;
    request.ar_name = host.c_str();
    request.ar_service = port.c_str();
    request.ar_request = &hints;
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }
  // A failed or cancelled request counts as finished too, since the resolver no longer touches it.
  bool finished() { return ::gai_error(&request) != EAI_INPROGRESS; }

  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

// The lookups given up on while still under way, kept until they finish.
struct Unfinished {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lookup>> lookups;  // guarded by mutex

  void sweep() {
    std::lock_guard lock(mutex);
    std::erase_if(lookups, [](const std::unique_ptr<Lookup>& lookup) { return lookup->finished(); });
  }
  void keep(std::unique_ptr<Lookup> lookup) {
    // Cancelling works only on a request the resolver has not begun. If it works, or the lookup
    // has just finished, the pointer frees it on return; otherwise it must be kept alive.
    if (::gai_cancel(&lookup->request) == EAI_CANCELED || lookup->finished()) return;
    std::lock_guard lock(mutex);
    lookups.push_back(std::move(lookup));
  }
};

Unfinished& unfinished() {
  static Unfinished kept;
  return kept;
}

// A started lookup, handed to the unfinished ones when its waiter goes
// first, whether it gives up or its task ends.
struct Started {
  explicit Started(std::unique_ptr<Lookup> started) : lookup(std::move(started)) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  // The pointer is empty here after a success, because lookup_within resets it itself.
  ~Started() {
    if (lookup) unfinished().keep(std::move(lookup));
  }

  std::unique_ptr<Lookup> lookup;
};

Endpoints endpoints_of(const addrinfo* found) {
  Endpoints endpoints;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    // The length check keeps the copy below within the endpoint's storage.
    if (at->ai_addr == nullptr || at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (at->ai_family != AF_INET && at->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
    endpoint.resize(at->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

}  // namespace

asio::awaitable<std::expected<Endpoints, boost::system::error_code>> lookup_within(
    std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
  unfinished().sweep();
  auto lookup = std::make_unique<Lookup>(std::move(host), std::move(port));
  gaicb* requests[] = {&lookup->request};
  // Nothing was started on failure, so the Lookup can simply be freed; the guard is made only
  // afterwards.
  if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) co_return std::unexpected(asio::error::host_not_found);
  Started started(std::move(lookup));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before the state, so a deadline already past gives timed_out even if the answer is
    // there.
    if (now >= deadline) co_return std::unexpected(asio::error::timed_out);
    const int state = ::gai_error(&started.lookup->request);
    if (state == 0) break;
    if (state != EAI_INPROGRESS) co_return std::unexpected(asio::error::host_not_found);
    // With 2 ms left the wait is 2 ms, not 5.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kPollEvery, deadline - now));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  Endpoints endpoints = endpoints_of(started.lookup->request.ar_result);
  // Frees the resolver's list, which is possible now that the endpoints are copies.
  started.lookup.reset();
  if (endpoints.empty()) co_return std::unexpected(asio::error::host_not_found);
  co_return endpoints;
}

std::size_t unfinished_lookups() {
  Unfinished& kept = unfinished();
  kept.sweep();
  std::lock_guard lock(kept.mutex);
  return kept.lookups.size();
}

}  // namespace vz::remote
