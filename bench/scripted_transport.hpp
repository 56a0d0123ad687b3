#pragma once

// A transport for the hosted-client benchmarks that answers every exchange
// at once from memory: status 200, a JSON content type with the body's
// length, and the body in network-sized pieces. Nothing leaves the process,
// so a benchmark times only our own side of a request.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/network/http_transport.hpp"

namespace vz::bench {

class ScriptedTransport final : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(std::string body) : body_(std::move(body)) {
    headers_ = {{"content-type", "application/json"}, {"content-length", std::to_string(body_.size())}};
  }
  boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> exchange(
      platform::HttpRequest, platform::HttpResponseSink& sink) const override {
    constexpr std::size_t kPiece = 16'384;
    if (!sink.on_head(200, headers_)) co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
    for (std::size_t at = 0; at < body_.size(); at += kPiece) {
      if (!sink.on_body(std::string_view(body_).substr(at, kPiece))) {
        co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
      }
    }
    co_return std::expected<void, platform::HttpExchangeFailure>{};
  }

 private:
  std::string body_;
  std::vector<platform::HttpHeaderLine> headers_;
};

}  // namespace vz::bench
