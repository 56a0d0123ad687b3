/*
 * Builds signed-in sessions from a few overridable parts, compares sessions and records by value,
 * and adapts results and secret bytes to what tests can hand over or print. A test overrides the
 * parts it cares about and leaves the rest at their defaults, so two sessions differ just where it
 * says.
 */
#pragma once

// Sessions for the tests of the stored record and its stores.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "account/vault/stored_auth_record.hpp"

namespace vz::account {

struct TestSessionParts {
  std::uint64_t epoch = 3;
  std::optional<std::string> name = "Ada \"L\" N\u00e9e";
  std::vector<std::string> roles = {"admin", "builder"};
  std::string access_token = "access-1";
  std::string refresh_token = "refresh-1";
  std::string fingerprint = "fp-1";
};

// Each part goes through its type's own `create`, with the same user id in the user and in the
// tokens. The name is set afterwards because `AuthUser::create` is not given one. If the session
// itself is refused, the test ends with an exception, as there is nothing to return.
inline ActiveSession test_session(const TestSessionParts& parts = {}) {
  auto user = domain::AuthUser::create("user-1", "ada@example.com", true, parts.roles);
  EXPECT_TRUE(user);
  user->name = parts.name;
  auto tokens =
      SessionTokens::create("user-1", core::SecretText(parts.access_token), core::SecretText(parts.refresh_token));
  EXPECT_TRUE(tokens);
  auto fingerprint = InstallationFingerprint::create(core::SecretText(parts.fingerprint));
  EXPECT_TRUE(fingerprint);
  auto session = ActiveSession::create(parts.epoch, std::move(*user), std::move(*tokens), std::move(*fingerprint));
  if (!session) throw std::runtime_error("the test session is invalid");
  return std::move(*session);
}

inline bool same_session(const ActiveSession& a, const ActiveSession& b) {
  return a.user() == b.user() && a.epoch() == b.epoch() && a.schema_version() == b.schema_version() &&
         a.tokens().user_id() == b.tokens().user_id() && a.tokens().access_token() == b.tokens().access_token() &&
         a.tokens().refresh_token() == b.tokens().refresh_token() &&
         a.installation_fingerprint().reveal() == b.installation_fingerprint().reveal();
}

// Comparing the indexes first means `b` holds the same alternative as `a` below; otherwise
// `std::get` on `b` would throw.
inline bool same_record(const SessionRecord& a, const SessionRecord& b) {
  if (a.index() != b.index()) return false;
  if (const auto* signed_out = std::get_if<SignedOutRecord>(&a)) return *signed_out == std::get<SignedOutRecord>(b);
  return same_session(std::get<ActiveSession>(a), std::get<ActiveSession>(b));
}

// A result that has no empty state, in one that has: the test loop hands
// results over through default-constructed values.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

inline std::string text_of(const std::optional<platform::SecretBytes>& bytes) {
  return bytes ? core::to_string(bytes->view()) : "<none>";
}

}  // namespace vz::account
