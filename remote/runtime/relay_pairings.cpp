/*
 * Makes the bodiless relay requests on one existing pairing. delete_pairing and fetch_pairing both
 * go through send_for_pairing, which adds the path, the token and the session's identity, and both
 * pass a relay error on unchanged. They differ in the HTTP method and in whether the answer's
 * content matters.
 */
#include "remote/runtime/relay_pairings.hpp"

#include <optional>
#include <utility>

#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using platform::HttpMethod;
using Done = std::expected<void, RemoteError>;

// An id of "abc" gives "/remote/pairings/abc".
std::string pairing_path(std::string_view pairing_id) {
  return std::string(kPairingsPath) + "/" + std::string(pairing_id);
}

// A request without a body on one pairing.
boost::asio::awaitable<std::expected<core::Json, RemoteError>> send_for_pairing(const RelaySession& session,
                                                                                HttpMethod method,
                                                                                core::SecretText bearer,
                                                                                std::string pairing_id) {
  // The path and the token live in this coroutine's frame; awaiting the request here keeps them
  // alive until it ends.
  const std::string path = pairing_path(pairing_id);
  auto sending = session.relay.send(method, path, bearer, session.identity, std::nullopt);
  co_return co_await std::move(sending);
}

}  // namespace

boost::asio::awaitable<std::expected<void, RemoteError>> delete_pairing(const RelaySession& session,
                                                                        core::SecretText bearer,
                                                                        std::string pairing_id) {
  auto sending = send_for_pairing(session, HttpMethod::Delete, std::move(bearer), std::move(pairing_id));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  // The answer's JSON is dropped unread, so its content cannot turn a delete that was answered
  // into a failure.
  co_return Done{};
}

boost::asio::awaitable<std::expected<PairingView, RemoteError>> fetch_pairing(const RelaySession& session,
                                                                              core::SecretText bearer,
                                                                              std::string pairing_id) {
  auto sending = send_for_pairing(session, HttpMethod::Get, std::move(bearer), std::move(pairing_id));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(answer.error());
  // Here the content does matter: the result is whatever `read_pairing_view` makes of it.
  co_return read_pairing_view(*answer);
}

}  // namespace vz::remote
