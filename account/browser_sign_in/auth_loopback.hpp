#pragma once

// The loopback listener behind the redirect address of one browser sign-in.
//
// `LoopbackSignInAttemptFactory::bind` opens a TCP listener on 127.0.0.1 (an
// ephemeral port of at least 1024) and makes the attempt's state, its
// correlation nonce and its proof key. The redirect address is
// "http://127.0.0.1:<port>/callback?corlith_nonce=<nonce>". The one
// `wait_for_callback` serves that port until a well-formed GET of
// "/callback" carrying the nonce, the state and either a code its check
// accepts or an "error" arrives, answering every request with a small fixed
// page. A code the check refuses is answered with the 400 page and the wait
// goes on to its deadline.
// Everything else is refused with the same 400 page, recorded (the first
// eight reasons) and logged as "auth.loopback_rejected"; the eighth refused
// request ends the wait. Only peers in 127.0.0.0/8 are served, at most 16
// connections at once, each for at most 3 seconds. Nothing of a request is
// logged; the nonce and the state are compared in constant time.
//
// The wait runs as one task; `cancel` and the accessors may be called from
// any task at any time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "account/sign_in/auth_ports.hpp"
#include "account/values/pkce.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

// Why one connection was refused; the text is the log's `reason`.
enum class LoopbackRejection : std::uint8_t {
  RequestIo,
  RequestSyntax,
  RequestTooLarge,
  RequestBody,
  RequestMethod,
  RequestVersion,
  RequestHost,
  RequestFraming,
  CallbackPath,
  CallbackQuery,
  CallbackCorrelation,
  CallbackPayload,
  ConnectionTimeout,
};

std::string_view rejection_text(LoopbackRejection rejection);

// The time bounds of an attempt; tests shorten them.
struct LoopbackLimits {
  std::chrono::steady_clock::duration expiry = std::chrono::seconds(600);
  std::chrono::steady_clock::duration wait = std::chrono::seconds(300);
  std::chrono::steady_clock::duration connection = std::chrono::seconds(3);
};

inline constexpr std::size_t kLoopbackMaxRequestBytes = 262'144;
inline constexpr std::size_t kLoopbackMaxLineBytes = 65'536;
inline constexpr std::size_t kLoopbackMaxLines = 64;
inline constexpr std::size_t kLoopbackMaxConnections = 16;
inline constexpr std::size_t kLoopbackMaxRefusals = 8;
inline constexpr std::size_t kLoopbackMaxDiagnostics = 8;

// One request head, as `parse_request` reads it.
struct LoopbackRequest {
  std::string method;
  std::string target;
  std::string version;
  // Lower-cased names, values in arrival order.
  std::map<std::string, std::vector<std::string>, std::less<>> headers;
};

// The header block without its final CRLF CRLF; none when malformed.
std::optional<LoopbackRequest> parse_request(std::string_view head);

// The callback query's pairs by key; none when a piece lacks "=", a part is
// empty or does not decode, or a key is not one of the four known ones.
using LoopbackQuery = std::map<std::string, std::vector<std::string>, std::less<>>;
std::optional<LoopbackQuery> parse_query_multimap(std::string_view query);
// "%XX" decoded; "+" and bytes above 0x7F refused; the result is UTF-8.
std::optional<std::string> percent_decode_component(std::string_view text);

// 43 random URL-safe Base64 characters (32 bytes of the system's source).
std::optional<core::SecretText> random_token();

class LoopbackSignInAttempt final : public SignInAttempt, public std::enable_shared_from_this<LoopbackSignInAttempt> {
 public:
  struct Parts;
  explicit LoopbackSignInAttempt(Parts parts);
  ~LoopbackSignInAttempt() override;

  SignInRejections diagnostics() const override;
  AuthRedirectUri redirect_uri() const override;
  SignInState state() const override;
  boost::asio::awaitable<std::expected<void, SignInAttemptFailure>> wait_for_callback(CallbackCodeCheck check) override;
  boost::asio::awaitable<void> cancel() override;

  const PkceVerifier& verifier() const override;

  // Used by the connections of the running wait.
  void record_rejection(LoopbackRejection rejection);
  bool correlates(std::string_view nonce, std::string_view state) const;
  std::string_view expected_host(std::size_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class LoopbackSignInAttemptFactory final : public SignInAttemptFactory {
 public:
  explicit LoopbackSignInAttemptFactory(LoopbackLimits limits = {}) : limits_(limits) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>> bind() override;

 private:
  LoopbackLimits limits_;
};

}  // namespace vz::account
