/*
 * Sends the two draft requests over one HTTP transport and boils each outcome down to a body, a
 * plain success or a HostedDraftError. Input is checked first, then HostedClient builds the
 * request, and a DraftAnswerSink local to the call watches the answer arrive and can stop it
 * early. Once the exchange ends, the sink's record is judged before the transport's own result.
 * Calls share only the transport, the client and the origin, none of which they change.
 */
#include "account/hosted_service/velmora_agent_draft_api.hpp"

#include <algorithm>

#include "account/hosted_service/hosted_service.hpp"
#include "domain/agent/agent_draft.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::account {
namespace {

using platform::HttpHeaderLine;
using Failure = std::unexpected<HostedDraftError>;

// The media type must be exactly "application/json", unlike the other
// hosted reads, which take any case: the draft answer's rules say so.
bool json_content_type(const std::vector<HttpHeaderLine>& headers) {
  // Collects every match, so a repeated content-type is refused even when both values agree. Names
  // are compared exactly, which relies on the transport handing them over in lower case.
  std::vector<std::string_view> values;
  for (const HttpHeaderLine& header : headers) {
    if (header.name == "content-type") values.push_back(header.value);
  }
  if (values.size() != 1) return false;
  const std::string_view value = values[0];
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7e).
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) return false;
  // Without a semicolon find gives npos and substr keeps the whole value; "application/json;
  // charset=utf-8" is cut to "application/json".
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return media == "application/json";
}

bool acceptable_head(const std::vector<HttpHeaderLine>& headers) {
  return reject_unsupported_content_encoding(headers) && json_content_type(headers) &&
         validate_content_length(headers, kDraftAnswerBodyLimit);
}

// Takes the head and, for an answer worth reading, its body up to the cap;
// anything else stops the exchange before the body is read.
class DraftAnswerSink final : public platform::HttpResponseSink {
 public:
  explicit DraftAnswerSink(bool wants_body) : wants_body_(wants_body) {}

  bool on_head(std::uint16_t status, const std::vector<HttpHeaderLine>& headers) override {
    status_ = status;
    // Leaves invalid_ false: the status is already stored, and the caller derives the error from
    // that alone.
    if (!wants_body_ || (status != 200 && status != 201)) return false;
    invalid_ = !acceptable_head(headers);
    return !invalid_;
  }
  bool on_body(std::string_view piece) override {
    // Tested before appending, so body_ never grows past the cap: 65,536 bytes in total pass, one
    // more sets invalid_. This also bounds an answer that declares no length.
    if (body_.size() + piece.size() > kDraftAnswerBodyLimit) {
      invalid_ = true;
      return false;
    }
    body_.append(piece);
    return true;
  }

  // Stays empty until a head arrives, which is how callers tell a failed connection from an
  // answer.
  std::optional<std::uint16_t> status_;
  bool invalid_ = false;
  std::string body_;

 private:
  bool wants_body_;
};

// Expects a status the caller has already turned down. Whatever has no case of its own becomes
// Invalid, for example 202 or 404 on create.
HostedDraftError status_error(std::uint16_t status) {
  if (status == 401) return HostedDraftError::Unauthorized;
  if (status == 429) return HostedDraftError::RateLimited;
  if (status >= 500 && status <= 599) return HostedDraftError::ServerError;
  return HostedDraftError::Invalid;
}

// The size limits apply to the trimmed text, so a seed of blanks counts 0 bytes and fails, while
// surrounding white space is not counted against the maximum. The control check covers the
// untrimmed seed, because that is what gets sent.
bool sendable_seed(std::string_view seed) {
  const std::size_t bytes = core::trim_white_space(seed).size();
  bool control = false;
  core::for_each_scalar(seed, [&](char32_t c) {
    if (core::is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') control = true;
  });
  return core::is_valid_utf8(seed) && bytes >= 1 && bytes <= domain::kDraftSeedMaxBytes && !control;
}

std::string create_body(std::string_view seed) {
  // write_json supplies the quotes and escapes, so a quote or line break in the seed stays inside
  // the prompt string.
  return R"({"prompt":)" + core::write_json(core::Json(std::string(seed))) + R"(,"commit":true})";
}

}  // namespace

std::expected<std::shared_ptr<platform::HttpTransport>, platform::NativeHttpError> make_draft_transport(
    std::string_view app_version, std::string extra_trust_pem, core::BlockingPool& pool,
    std::chrono::milliseconds total_timeout) {
  return platform::make_native_http_transport({.user_agent = hosted_user_agent(app_version),
                                               .connect_timeout = std::chrono::milliseconds(5'000),
                                               .total_timeout = total_timeout,
                                               .extra_trust_pem = std::move(extra_trust_pem)},
                                              pool);
}

std::expected<std::shared_ptr<const VelmoraAgentDraftApi>, domain::AgentDraftingServiceError>
VelmoraAgentDraftApi::production(const std::shared_ptr<const HostedService>& service, core::BlockingPool& pool,
                                 std::string_view app_version) {
  // A null pointer here is a success value meaning no hosted service is configured; callers must
  // test the pointer as well as the expected.
  if (service == nullptr) return nullptr;
  const auto unavailable = std::unexpected(
      domain::AgentDraftingServiceError::plain(domain::AgentDraftingErrorKind::Unavailable));
  auto origin = parse_origin(service->settings.api_origin);
  if (!origin) return unavailable;
  std::string extra_trust;
  if (service->settings.ca_file) {
    auto text = read_ca_file(*service->settings.ca_file);
    if (!text) return unavailable;
    extra_trust = std::move(*text);
  }
  auto transport = make_draft_transport(app_version, std::move(extra_trust), pool);
  if (!transport) return unavailable;
  return std::make_shared<const VelmoraAgentDraftApi>(std::move(*transport), std::move(*origin),
                                                      std::string(app_version));
}

// transport_ copies the pointer before client_ takes it by move. Members are initialized in
// declaration order, so declaring client_ first would leave transport_ null.
VelmoraAgentDraftApi::VelmoraAgentDraftApi(std::shared_ptr<const platform::HttpTransport> transport, core::WebUrl origin,
                                           std::string app_version)
    : transport_(transport), client_(std::move(transport), std::move(app_version)), origin_(std::move(origin)) {}

std::vector<platform::HttpHeader> VelmoraAgentDraftApi::bearer(const core::SecretText& access_token) const {
  // Built in place, so no copy of the token is left behind unwiped.
  std::string value;
  // 7 is the length of "Bearer "; with the full size reserved, the appends do not reallocate and
  // leave part of the token in freed memory.
  value.reserve(7 + access_token.reveal().size());
  value.append("Bearer ").append(access_token.reveal());
  std::vector<platform::HttpHeader> headers;
  headers.push_back({"authorization", core::SecretText(std::move(value))});
  return headers;
}

boost::asio::awaitable<std::expected<std::string, HostedDraftError>> VelmoraAgentDraftApi::create(
    core::SecretText access_token, std::string seed) const {
  if (!sendable_seed(seed)) co_return Failure(HostedDraftError::Invalid);
  if (access_token.reveal().empty()) co_return Failure(HostedDraftError::Unauthorized);
  auto request = client_.request(platform::HttpMethod::Post, origin_, "/agents/ai", bearer(access_token),
                                 core::SecretText(create_body(seed)));
  DraftAnswerSink sink(true);
  // The sink lives in this coroutine's frame and so outlasts the awaited exchange that writes to
  // it.
  auto exchanging = transport_->exchange(std::move(request), sink);
  const auto exchanged = co_await std::move(exchanging);
  // The order matters: a sink that returns false cuts the exchange short, so `exchanged` is
  // consulted only after the status and invalid_. Asked first, it could report a 401 or an
  // oversized body as Transport.
  if (!sink.status_) co_return Failure(HostedDraftError::Transport);
  if (*sink.status_ != 200 && *sink.status_ != 201) co_return Failure(status_error(*sink.status_));
  if (sink.invalid_) co_return Failure(HostedDraftError::Invalid);
  if (!exchanged) co_return Failure(HostedDraftError::Transport);
  if (!core::is_valid_utf8(sink.body_)) co_return Failure(HostedDraftError::Invalid);
  co_return std::move(sink.body_);
}

boost::asio::awaitable<std::expected<void, HostedDraftError>> VelmoraAgentDraftApi::delete_row(
    core::SecretText access_token, std::string row_id) const {
  if (access_token.reveal().empty()) co_return Failure(HostedDraftError::Unauthorized);
  // The id is pasted into the request path, so it has to pass validation before the target is
  // built.
  if (!domain::validate_opaque_id(row_id)) co_return Failure(HostedDraftError::Invalid);
  auto request = client_.request(platform::HttpMethod::Delete, origin_, "/agents/" + std::string(row_id),
                                 bearer(access_token));
  // This sink stops at the head whatever the status, so the exchange's own result is ignored and
  // the stored status decides.
  DraftAnswerSink sink(false);
  auto exchanging = transport_->exchange(std::move(request), sink);
  co_await std::move(exchanging);
  if (!sink.status_) co_return Failure(HostedDraftError::Transport);
  const std::uint16_t status = *sink.status_;
  // A missing row counts as deleted, so repeating a delete that already took effect still
  // succeeds.
  if ((status >= 200 && status <= 299) || status == 404) co_return std::expected<void, HostedDraftError>();
  co_return Failure(status_error(status));
}

}  // namespace vz::account
