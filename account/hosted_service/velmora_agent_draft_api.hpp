#pragma once

// The hosted end of "Create with AI": drafting an Agent from the builder's
// seed and deleting a draft row the desktop will not use.
//
//   create  POST   /agents/ai       {"prompt": seed, "commit": true} -> the answer body, unread
//   delete  DELETE /agents/<row id>                                   -> done (404 too)
//
// The answer's JSON is the drafting core's to read (domain/agent/
// agent_draft.hpp); this client only holds the wire rules: the status, the
// answer's head, a body of at most 64 KiB in UTF-8. Tokens come in from
// the drafting service, which refreshes and retries; nothing is retried
// here. The bearer header is a secret text and nothing here logs.
//
// Immutable after construction; any number of calls at once from any task.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/auth_api.hpp"
#include "domain/agent/agent_drafting_error.hpp"
#include "libs/core/secret_text.hpp"
#include "platform/network/http_transport.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::account {

struct HostedService;

enum class HostedDraftError : std::uint8_t {
  Unauthorized,  // an empty token, or 401
  RateLimited,   // 429
  ServerError,   // 500 to 599
  Transport,     // not built, not sent, timed out, or the body could not be read
  Invalid,       // refused before sending, or an answer that broke the rules
};

// The drafting service's port to the hosted drafts.
class HostedDraftBackend {
 public:
  virtual ~HostedDraftBackend() = default;
  virtual boost::asio::awaitable<std::expected<std::string, HostedDraftError>> create(core::SecretText access_token,
                                                                                      std::string seed) const = 0;
  virtual boost::asio::awaitable<std::expected<void, HostedDraftError>> delete_row(core::SecretText access_token,
                                                                                   std::string row_id) const = 0;
};

inline constexpr std::size_t kDraftAnswerBodyLimit = 65'536;
inline constexpr std::chrono::milliseconds kDraftRequestTimeout{150'000};

class VelmoraAgentDraftApi final : public HostedDraftBackend {
 public:
  // The client of the configured hosted service; none without one. Fails
  // (Unavailable) when its origin or its HTTP client cannot be built.
  // Blocks (the certificate file).
  static std::expected<std::shared_ptr<const VelmoraAgentDraftApi>, domain::AgentDraftingServiceError> production(
      const std::shared_ptr<const HostedService>& service, core::BlockingPool& pool, std::string_view app_version);

  // `origin` must be what `parse_origin` accepts; the transport bounds each
  // call (150 s in production).
  VelmoraAgentDraftApi(std::shared_ptr<const platform::HttpTransport> transport, core::WebUrl origin,
                       std::string app_version);

  boost::asio::awaitable<std::expected<std::string, HostedDraftError>> create(core::SecretText access_token,
                                                                              std::string seed) const override;
  boost::asio::awaitable<std::expected<void, HostedDraftError>> delete_row(core::SecretText access_token,
                                                                           std::string row_id) const override;

 private:
  std::vector<platform::HttpHeader> bearer(const core::SecretText& access_token) const;

  std::shared_ptr<const platform::HttpTransport> transport_;
  HostedClient client_;  // builds requests with the default headers
  core::WebUrl origin_;
};

// The transport of the production client: the hosted client's settings
// with the draft time-out.
std::expected<std::shared_ptr<platform::HttpTransport>, platform::NativeHttpError> make_draft_transport(
    std::string_view app_version, std::string extra_trust_pem, core::BlockingPool& pool,
    std::chrono::milliseconds total_timeout = kDraftRequestTimeout);

}  // namespace vz::account
