/*
 * Builds requests to the hosted service and turns what comes back into either a bounded,
 * classified response or a typed failure. HostedClient::request assembles the headers and address;
 * fetch passes the request to finish_response, which lets the transport feed a ResponseFinisher
 * its head and body pieces, and then asks that finisher for the outcome. Callers translate the
 * outcome with status_failure, request_failure and error_code. The finisher holds the state of a
 * single answer, so each exchange gets its own.
 */
#include "account/hosted_service/auth_api.hpp"

#include <algorithm>
#include <charconv>

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::account {
namespace {

using platform::HttpHeaderLine;

constexpr std::string_view kAppName = "velmora-zenth";
constexpr std::size_t kMaxCodeChars = 128;

// Visible ASCII, spaces and tabs: what a header value may hold to be read.
bool readable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values other than
           // EOF, which a plain char above 0x7f may become.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The values of every header called `name`.
std::vector<std::string_view> values_of(const std::vector<HttpHeaderLine>& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const HttpHeaderLine& header : headers) {
    if (header.name == name) values.push_back(header.value);
  }
  return values;
}

struct CodeName {
  std::string_view text;
  ServiceErrorCode code;
};
constexpr CodeName kCodes[] = {
    {"AUTH_REFRESH_REVOKED", ServiceErrorCode::AuthRefreshRevoked},
    {"AUTH_REFRESH_ENVELOPE_INVALID", ServiceErrorCode::AuthRefreshEnvelopeInvalid},
    {"AUTH_REFRESH_TRANSIENT", ServiceErrorCode::AuthRefreshTransient},
    {"VAL_VALIDATION_ERROR", ServiceErrorCode::ValValidationError},
};

// Requires 1 to 128 characters from A-Z, 0-9 and underscore, so "auth_refresh_revoked" fails here
// before the table is searched.
bool code_shape(std::string_view code) {
  return !code.empty() && code.size() <= kMaxCodeChars && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::size_t body_limit(std::uint16_t status) {
  return status >= 200 && status <= 299 ? kSuccessBodyLimit : kErrorBodyLimit;
}

ContentClass classify_content_type(const std::vector<HttpHeaderLine>& headers) {
  const auto values = values_of(headers, "content-type");
  // A missing or repeated header counts as Other, since there is no single value to go by.
  if (values.size() != 1 || !readable_value(values[0])) return ContentClass::Other;
  // Parameters are cut off first: "application/json; charset=utf-8" becomes "application/json".
  // Without a semicolon find returns npos, and substr keeps the whole value.
  const std::string_view media = without_blanks(values[0].substr(0, values[0].find(';')));
  if (equal_ignoring_case(media, "application/json")) return ContentClass::Json;
  if (equal_ignoring_case(media, "application/problem+json")) return ContentClass::ProblemJson;
  return ContentClass::Other;
}

bool validate_content_length(const std::vector<HttpHeaderLine>& headers, std::size_t limit) {
  const auto values = values_of(headers, "content-length");
  // An answer without a declared length is accepted here; on_body still enforces the limit as the
  // pieces arrive.
  if (values.empty()) return true;
  if (values.size() != 1) return false;
  const std::string_view value = values[0];
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // A number too large for 64 bits makes from_chars report an error, so it is refused like one
  // above the limit. For a 200 answer "262144" passes and "262145" does not.
  return error == std::errc() && end == value.data() + value.size() && length <= limit;
}

// True means the answer is acceptable: no encoding header at all, or exactly one that says
// identity in any letter case.
bool reject_unsupported_content_encoding(const std::vector<HttpHeaderLine>& headers) {
  const auto values = values_of(headers, "content-encoding");
  if (values.empty()) return true;
  return values.size() == 1 && readable_value(values[0]) && equal_ignoring_case(without_blanks(values[0]), "identity");
}

bool ResponseFinisher::on_head(std::uint16_t status, const std::vector<HttpHeaderLine>& headers) {
  head_ = true;
  // Status and limit are stored before the checks, so that finish() can report the status even for
  // a refused head.
  response_.status = status;
  limit_ = body_limit(status);
  invalid_ = !reject_unsupported_content_encoding(headers) || !validate_content_length(headers, limit_);
  if (invalid_) return false;
  response_.content_class = classify_content_type(headers);
  // A declared length sizes the one buffer the body is read into.
  if (const auto declared = values_of(headers, "content-length"); declared.size() == 1) {
    std::size_t length = 0;
    // The result needs no check, because validate_content_length has already shown this value to
    // be all digits and within the limit. The reservation is therefore bounded too.
    std::from_chars(declared[0].data(), declared[0].data() + declared[0].size(), length);
    response_.body.reserve(length);
  }
  return true;
}

ResponseFinisher::~ResponseFinisher() { core::wipe_string(response_.body); }

bool ResponseFinisher::on_body(std::string_view piece) {
  std::string& body = response_.body;
  if (body.size() + piece.size() > limit_) {  // both at most the limit: no overflow
    invalid_ = true;
    return false;
  }
  if (body.capacity() < body.size() + piece.size()) {
    // Grown by hand, so the outgrown buffer is wiped rather than just freed.
    std::string grown;
    // Doubling keeps the number of copies low for many small pieces: with capacity 1,000, 900
    // bytes held and 200 arriving, 2,000 is requested rather than 1,100. The request is capped at
    // the limit, which the check above has shown to be enough.
    grown.reserve(std::min(limit_, std::max(body.capacity() * 2, body.size() + piece.size())));
    grown.append(body);
    core::wipe_string(body);
    body = std::move(grown);
  }
  body.append(piece);
  return true;
}

std::expected<FinishedResponse, ResponseFailure> ResponseFinisher::finish(
    std::optional<platform::HttpExchangeFailure> failure) && {
  if (!head_) {
    const bool untrusted = failure == platform::HttpExchangeFailure::Untrusted;
    return std::unexpected(
        ResponseFailure{std::nullopt, untrusted ? FinishFailure::Untrusted : FinishFailure::ReadFailed});
  }
  // Tested before `failure`, so an answer refused by on_head or on_body is reported as Invalid
  // even if the transport also reports the exchange as failed.
  if (invalid_) return std::unexpected(ResponseFailure{response_.status, FinishFailure::Invalid});
  if (failure) return std::unexpected(ResponseFailure{response_.status, FinishFailure::ReadFailed});
  // Moves the body out to the caller, which is why finish() needs an rvalue and can give the
  // response only once. From then on the destructor no longer covers those bytes.
  return std::move(response_);
}

namespace {

// A refusal's body: its code, whatever else the service says.
struct ErrorBody {
  std::string code;
};
constexpr auto kErrorBody = core::codec::record<ErrorBody>("ErrorBody", {.unknown = core::UnknownMembers::Ignore},
                                                           core::codec::field("code", &ErrorBody::code));

}  // namespace

std::optional<ServiceErrorCode> error_code(const FinishedResponse& response) {
  // A body not labelled as JSON is not parsed, even if its text happens to be valid JSON.
  if (response.content_class == ContentClass::Other) return std::nullopt;
  auto parsed = core::parse_json(response.body);
  if (!parsed) return std::nullopt;
  const auto body = kErrorBody.read(*parsed);
  if (!body) return std::nullopt;
  const std::string& code = body->code;
  if (!code_shape(code)) return std::nullopt;
  for (const CodeName& known : kCodes) {
    if (known.text == code) return known.code;
  }
  // A well-formed code that is not in the table gives the same result as no code, so callers fall
  // back to the status.
  return std::nullopt;
}

bool valid_secret_text(std::string_view text, std::size_t max_bytes) {
  // Trimming is used as a test, not a repair: if it would shorten the text, the text is refused
  // rather than changed.
  return !text.empty() && text.size() <= max_bytes && core::trim_white_space(text).size() == text.size() &&
         !core::has_control(text);
}

std::optional<AuthApiFailure> status_failure(std::uint16_t status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return AuthApiFailure::Unauthorized;
  if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) {
    return AuthApiFailure::Unavailable;
  }
  // What is left, such as a redirect (302) or a 404, counts as an answer that broke the rules.
  return AuthApiFailure::InvalidResponse;
}

AuthApiFailure request_failure(const ResponseFailure& failure) {
  if (!failure.status) {
    return failure.kind == FinishFailure::Untrusted ? AuthApiFailure::Untrusted : AuthApiFailure::Unavailable;
  }
  // The status outranks the kind of failure: a 503 with an oversized body is Unavailable, and a
  // 401 whose body broke off is Unauthorized. Only a 2xx gets past this line, where a broken read
  // gives Unavailable and a broken rule InvalidResponse.
  if (auto by_status = status_failure(*failure.status)) return *by_status;
  return failure.kind == FinishFailure::ReadFailed ? AuthApiFailure::Unavailable : AuthApiFailure::InvalidResponse;
}

std::expected<core::WebUrl, AuthApiFailure> parse_origin(std::string_view text) {
  std::optional<core::WebUrl> url = core::parse_web_url(text);
  const auto rejected = std::unexpected(AuthApiFailure::Rejected);
  if (!url || url->path != "/" || url->query || url->has_fragment) return rejected;
  // Looking for '@' in the serialized form also refuses an address in which neither flag is set
  // but the character still appears.
  if (url->has_user || url->has_password || url->serialized.find('@') != std::string::npos) return rejected;
  if (url->scheme != "https" || url->host.empty()) return rejected;
  return std::move(*url);
}

std::string hosted_user_agent(std::string_view app_version) {
  return "VelmoraZenth/" + std::string(app_version) + " (Linux)";
}

// user_agent_ is built from the member because the parameter has been moved from by then. This
// relies on app_version_ being declared before user_agent_ in the class.
HostedClient::HostedClient(std::shared_ptr<const platform::HttpTransport> transport, std::string app_version)
    : transport_(std::move(transport)),
      app_version_(std::move(app_version)),
      user_agent_(hosted_user_agent(app_version_)) {}

platform::HttpRequest HostedClient::request(platform::HttpMethod method, const core::WebUrl& origin,
                                            std::string_view path, std::vector<platform::HttpHeader> headers,
                                            core::SecretText body) const {
  platform::HttpRequest request;
  request.method = method;
  // The origin's serialized form ends in its "/" path.
  request.url = origin.serialized.substr(0, origin.serialized.size() - 1) + std::string(path);
  request.headers.push_back({"accept", core::SecretText("application/json")});
  request.headers.push_back({"accept-encoding", core::SecretText("identity")});
  request.headers.push_back({"x-app-name", core::SecretText(kAppName)});
  request.headers.push_back({"x-app-version", core::SecretText(app_version_)});
  if (method == platform::HttpMethod::Post) {
    request.headers.push_back({"content-type", core::SecretText("application/json")});
  }
  // Added after the defaults without replacing them, so a name already set above would be in the
  // list twice.
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  return request;
}

boost::asio::awaitable<std::expected<FinishedResponse, ResponseFailure>> HostedClient::fetch(
    platform::HttpRequest request) const {
  // The transport is passed by reference, so this client, or a copy sharing the transport, must
  // stay alive until the task ends.
  auto finishing = finish_response(*transport_, std::move(request));
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<std::expected<FinishedResponse, ResponseFailure>> finish_response(
    const platform::HttpTransport& transport, platform::HttpRequest request) {
  // Lives in this coroutine's frame, because the exchange writes into it by reference until it has
  // been awaited to its end.
  ResponseFinisher finisher;
  auto exchanging = transport.exchange(std::move(request), finisher);
  auto exchanged = co_await std::move(exchanging);
  std::optional<platform::HttpExchangeFailure> failure;
  if (!exchanged) failure = exchanged.error();
  co_return std::move(finisher).finish(failure);
}

std::expected<HostedClient, AuthApiFailure> build_client(const HostedClientSettings& settings,
                                                         core::BlockingPool& pool) {
  // The transport gets the same user agent text that HostedClient later computes from the same
  // version, so user_agent() matches the one configured here.
  auto transport = platform::make_native_http_transport({.user_agent = hosted_user_agent(settings.app_version),
                                                         .connect_timeout = settings.connect_timeout,
                                                         .total_timeout = settings.total_timeout,
                                                         .extra_trust_pem = settings.extra_trust_pem},
                                                        pool);
  if (!transport) return std::unexpected(AuthApiFailure::Rejected);
  return HostedClient(std::move(*transport), settings.app_version);
}

}  // namespace vz::account
