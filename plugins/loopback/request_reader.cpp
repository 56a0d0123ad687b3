#include "plugins/loopback/request_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>

#include "libs/core/try.hpp"

namespace vz::plugins::loopback {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

std::unexpected<PluginError> invalid() { return std::unexpected(PluginError::InvalidRequest); }

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool value_byte(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::expected<void, PluginError> read_request_line(std::string_view line, Request& request) {
  std::array<std::string_view, 3> parts{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t space = line.find(' ', start);
    if (count == parts.size()) return invalid();
    parts[count++] = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (count != 3) return invalid();
  const auto [method, target, version] = parts;
  if (version != "HTTP/1.1" || (method != "GET" && method != "POST")) return invalid();
  if (!target.starts_with('/')) return invalid();
  if (target.size() > 1 && (target.size() > kMaxTargetBytes || target.starts_with("//"))) return invalid();
  request.method = std::string(method);
  request.path = core::SecretText(target);
  return {};
}

std::expected<void, PluginError> read_header_line(std::string_view line, Headers& headers) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string_view name = line.substr(0, colon);
  const std::string_view raw = line.substr(colon + 1);
  if (name.empty() || !std::ranges::all_of(name, name_byte) || !std::ranges::all_of(raw, value_byte)) return invalid();
  if (headers.size() >= kMaxHeaders) return invalid();
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (!headers.try_emplace(std::move(lower), core::SecretText(trim(raw))).second) return invalid();
  return {};
}

// `content-length` in its one canonical decimal form: no sign, no leading
// zero before other digits, nothing else.
std::expected<std::size_t, PluginError> body_length(const Request& request) {
  const core::SecretText* length = request.header("content-length");
  if (length == nullptr) {
    if (request.method == "POST") return invalid();
    return 0;
  }
  const std::string_view text = length->reveal();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return invalid();
  std::array<char, 24> canonical{};
  const auto written = std::to_chars(canonical.data(), canonical.data() + canonical.size(), value);
  if (std::string_view(canonical.data(), static_cast<std::size_t>(written.ptr - canonical.data())) != text) {
    return invalid();
  }
  if (value > kMaxBodyBytes) return invalid();
  if (request.method == "GET" && value != 0) return invalid();
  return static_cast<std::size_t>(value);
}

std::expected<Request, PluginError> read_head(std::string_view head, std::uint16_t port) {
  if (!std::ranges::all_of(head, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return invalid();
  Request request;
  std::size_t line_end = head.find(kLineEnd);
  VZ_TRY(read_request_line(head.substr(0, line_end), request));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + kLineEnd.size();
    line_end = head.find(kLineEnd, start);
    VZ_TRY(read_header_line(head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start),
                            request.headers));
  }
  VZ_TRY(validate_headers(request.headers, port));
  return request;
}

}  // namespace

const core::SecretText* Request::header(std::string_view name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? nullptr : &found->second;
}

std::expected<void, PluginError> validate_headers(const Headers& headers, std::uint16_t port) {
  const auto host = headers.find("host");
  if (host == headers.end()) return invalid();
  const std::string port_text = std::to_string(port);
  const std::string_view value = host->second.reveal();
  if (value != "127.0.0.1:" + port_text && value != "localhost:" + port_text) return invalid();
  if (const auto origin = headers.find("origin");
      origin != headers.end() && origin->second.reveal() != "http://" + std::string(value)) {
    return invalid();
  }
  for (std::string_view refused : {"transfer-encoding", "content-encoding", "expect"}) {
    if (headers.contains(refused)) return invalid();
  }
  return {};
}

RequestReader::RequestReader(std::uint16_t port) : port_(port) {}

RequestReader::~RequestReader() {
  core::wipe_string(head_buffer_);
  OPENSSL_cleanse(overflow_.data(), overflow_.size());
}

void RequestReader::reserve_head(std::size_t bytes) {
  if (head_buffer_.size() >= bytes) return;
  // Grown by hand, so that the buffer left behind is wiped, not just freed.
  std::string larger;
  larger.reserve(std::max(bytes, std::min(2 * head_buffer_.capacity(), kMaxHeadBytes + kChunkBytes)));
  larger.assign(head_buffer_, 0, used_);
  larger.resize(bytes);
  core::wipe_string(head_buffer_);
  head_buffer_.swap(larger);
}

RequestReader::Buffers RequestReader::next_buffers() {
  if (spent_) return {};
  if (!request_) {
    reserve_head(used_ + kChunkBytes);
    primary_given_ = kChunkBytes;
    return {std::span<char>(head_buffer_.data() + used_, kChunkBytes), {}};
  }
  std::string& body = request_->body.buffer();
  primary_given_ = std::min(kChunkBytes, body.size() - body_filled_);
  return {std::span<char>(body.data() + body_filled_, primary_given_),
          std::span<char>(overflow_.data(), kChunkBytes - primary_given_)};
}

std::expected<std::optional<Request>, PluginError> RequestReader::received(std::size_t count) {
  if (spent_) return fail(PluginError::InvalidRequest);
  if (count == 0) return fail(PluginError::InvalidRequest);
  return request_ ? received_body(count) : received_head(count);
}

std::expected<std::optional<Request>, PluginError> RequestReader::received_head(std::size_t count) {
  used_ += std::min(count, primary_given_);
  const std::string_view data(head_buffer_.data(), used_);
  // The blank line may straddle the previous read.
  const std::size_t found = data.find(kHeadEnd, searched_);
  if (found == std::string_view::npos) {
    if (used_ > kMaxHeadBytes) return fail(PluginError::InvalidRequest);
    searched_ = used_ >= kHeadEnd.size() - 1 ? used_ - (kHeadEnd.size() - 1) : 0;
    return std::nullopt;
  }
  if (found > kMaxHeadBytes) return fail(PluginError::InvalidRequest);
  auto request = read_head(data.substr(0, found), port_);
  if (!request) return fail(request.error());
  request_.emplace(std::move(*request));
  return start_body(found + kHeadEnd.size());
}

std::expected<std::optional<Request>, PluginError> RequestReader::start_body(std::size_t head_end) {
  const auto length = body_length(*request_);
  if (!length) return fail(length.error());
  const std::size_t arrived = used_ - head_end;
  if (arrived > *length) return fail(PluginError::InvalidRequest);
  std::string& body = request_->body.buffer();
  body.resize(*length);
  std::memcpy(body.data(), head_buffer_.data() + head_end, arrived);
  body_filled_ = arrived;
  core::wipe_string(head_buffer_);
  used_ = 0;
  if (body_filled_ < body.size()) return std::nullopt;
  spent_ = true;
  return std::move(request_);
}

std::expected<std::optional<Request>, PluginError> RequestReader::received_body(std::size_t count) {
  if (count > primary_given_) return fail(PluginError::InvalidRequest);
  body_filled_ += count;
  if (body_filled_ < request_->body.size()) return std::nullopt;
  spent_ = true;
  return std::move(request_);
}

std::expected<std::optional<Request>, PluginError> RequestReader::fail(PluginError error) {
  spent_ = true;
  core::wipe_string(head_buffer_);
  OPENSSL_cleanse(overflow_.data(), overflow_.size());
  request_.reset();
  used_ = 0;
  return std::unexpected(error);
}

}  // namespace vz::plugins::loopback
