/*
 * Runs lookup_within against the system's real resolver, for names that resolve, a deadline
 * already past and a name with no addresses. Each lookup gets its own io_context, while the list
 * of unfinished lookups is shared by the whole process.
 */
#include "remote/relay/bounded_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/async_test.hpp"

namespace vz::remote {
namespace {

using std::chrono_literals::operator""s;
using Found = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;

// The context dies on return; a lookup given up on does not need it, as the process-wide list owns
// it.
Found look_up(std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
  boost::asio::io_context io;
  return vz::testing::run_to_completion(io, lookup_within(std::move(host), std::move(port), deadline));
}

TEST(BoundedLookup, NamesAndNumbersGiveTheirAddressesWithThePort) {
  const Found numeric = look_up("127.0.0.1", "443", std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(numeric.has_value()) << numeric.error().message();
  // One address gives one entry because the lookup asks for stream sockets only.
  ASSERT_EQ(numeric->size(), 1u);
  EXPECT_EQ(numeric->front(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 443));

  const Found named = look_up("localhost", "8443", std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  ASSERT_FALSE(named->empty());
  // The system may give the IPv4 loopback address, the IPv6 one or both, so each is checked.
  for (const auto& endpoint : *named) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 8443);
  }
}

TEST(BoundedLookup, ALookupPastItsDeadlineGivesUpAndIsFreedOnceItFinishes) {
  // The request is still started, then given up at the first deadline check, before any wait.
  const Found late = look_up("localhost", "443", std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), boost::asio::error::timed_out);
  // The lookup given up on finishes on the resolver's thread; a later one
  // frees it.
  bool freed = false;
  // How soon the resolver finishes is not fixed, hence the repeated tries. If the request was
  // cancelled or done at once, the first round already counts zero.
  for (int attempt = 0; attempt < 200 && !freed; ++attempt) {
    ASSERT_TRUE(look_up("127.0.0.1", "443", std::chrono::steady_clock::now() + 10s).has_value());
    freed = unfinished_lookups() == 0;
  }
  EXPECT_TRUE(freed);
}

TEST(BoundedLookup, ANameWithoutAddressesIsNotFound) {
  // A name in a domain kept for names that never resolve, answered from
  // the hosts file's absence or the resolver's refusal.
  const Found none = look_up("relay.invalid", "443", std::chrono::steady_clock::now() + 30s);
  ASSERT_FALSE(none.has_value());
  // A slow resolver may use up the 30 seconds, so running out of time is accepted as well.
  EXPECT_TRUE(none.error() == boost::asio::error::host_not_found || none.error() == boost::asio::error::timed_out)
      << none.error().message();
}

}  // namespace
}  // namespace vz::remote
