#pragma once

// The strict HTTP/1.1 request reader behind every local page of the plugin
// subsystems, fed bytes by whoever owns the connection (loopback.hpp).
//
// One connection carries exactly one request. The reader's rules, in the
// order it applies them:
//
//  1. Bytes arrive in reads of at most kChunkBytes. Until the blank line
//     that ends the head is found, the buffer grows with what arrived and
//     never past kMaxHeadBytes + kChunkBytes: a head that ends past
//     kMaxHeadBytes, or a buffer past it without an end, is refused.
//  2. The head is ASCII. The request line is exactly method, target and
//     "HTTP/1.1" split at single spaces; the method is "GET" or "POST"; the
//     target begins with "/", is at most kMaxTargetBytes and does not begin
//     with "//".
//  3. Header lines: a name of letters, digits and "-" before the first ":",
//     a value of tabs and visible ASCII; at most kMaxHeaders, each name once
//     in any letter case. Names are kept lower-cased, values trimmed.
//  4. `validate_headers`: `host` names this listener ("127.0.0.1:<port>" or
//     "localhost:<port>"), an `origin` is "http://" + host, and there is no
//     `transfer-encoding`, `content-encoding` or `expect`.
//  5. The body is exactly `content-length` bytes, written canonically and at
//     most kMaxBodyBytes; a POST must announce it, a GET may announce only 0.
//     It is read straight into the request's own buffer. A single byte past
//     it (a pipelined second request too) refuses the request.
//  6. The peer closing early is InvalidRequest. Every buffer that held
//     request bytes is overwritten with zeros when the reader lets go of it,
//     on success and on every failure.
//
// A plain value owned by one connection task; not synchronised.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins::loopback {

inline constexpr std::size_t kChunkBytes = 4'096;
inline constexpr std::size_t kMaxHeadBytes = 32'768;
inline constexpr std::size_t kMaxTargetBytes = 16'384;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;
inline constexpr std::chrono::seconds kHeadTimeout{2};
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{5};

// Lower-case header name to trimmed value.
using Headers = std::map<std::string, core::SecretText, std::less<>>;

// One parsed request. The path, the body and every header value are
// secrets: tokens, codes and keys travel in them.
struct Request {
  std::string method;     // "GET" or "POST"
  core::SecretText path;  // the target as sent, query included
  Headers headers;
  core::SecretText body;

  // The value of a header (its name in lower case), or nullptr.
  const core::SecretText* header(std::string_view name) const;
};

// The header rules of step 4; InvalidRequest when one is broken.
std::expected<void, PluginError> validate_headers(const Headers& headers, std::uint16_t port);

class RequestReader {
 public:
  explicit RequestReader(std::uint16_t port);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Where the next read puts its bytes, at most kChunkBytes in all: the
  // request's buffer first, then (once the body is being read) a scratch
  // area whose only use is to notice bytes past the announced body.
  struct Buffers {
    std::span<char> primary;
    std::span<char> overflow;
  };
  Buffers next_buffers();

  // After a read put `count` bytes into the buffers last given (0: the peer
  // closed): the request once it is complete, nothing while more is needed,
  // or the refusal. After either of the first and last, the reader is spent.
  std::expected<std::optional<Request>, PluginError> received(std::size_t count);
  // Whether the head has been read and checked (the body may still follow).
  bool head_complete() const { return request_.has_value(); }

 private:
  std::expected<std::optional<Request>, PluginError> received_head(std::size_t count);
  std::expected<std::optional<Request>, PluginError> received_body(std::size_t count);
  std::expected<std::optional<Request>, PluginError> start_body(std::size_t head_end);
  std::expected<std::optional<Request>, PluginError> fail(PluginError error);
  void reserve_head(std::size_t bytes);

  std::uint16_t port_;
  std::string head_buffer_;         // the receive buffer until the head is found
  std::size_t used_ = 0;            // bytes of head_buffer_ that hold data
  std::size_t searched_ = 0;        // where the search for the blank line goes on
  std::optional<Request> request_;  // once the head is parsed
  std::size_t body_filled_ = 0;
  std::size_t primary_given_ = 0;  // size of the last primary buffer
  std::array<char, kChunkBytes> overflow_{};
  bool spent_ = false;
};

}  // namespace vz::plugins::loopback
