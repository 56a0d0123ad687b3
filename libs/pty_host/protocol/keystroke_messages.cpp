#include "libs/pty_host/protocol/keystroke_messages.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "libs/core/text/encoding.hpp"

namespace vz::pty {
namespace {

// The texts around the values, as the general codec writes them: members
// in declaration order, compact.
constexpr std::string_view kWriteHead = R"({"type":"request","body":{"id":)";
constexpr std::string_view kWriteSession = R"(,"call":{"op":"write","args":{"sessionId":")";
constexpr std::string_view kWriteData = R"(","data":")";
constexpr std::string_view kWriteStartup = R"(","startup":)";
constexpr std::string_view kWriteTail = "}}}}";
constexpr std::string_view kAckHead = R"({"type":"response","body":{"id":)";
constexpr std::string_view kAckTail = R"(,"outcome":{"ok":{"kind":"ack"}}}})";
constexpr std::size_t kUuidTextLength = 36;

void append_id(std::string& text, std::uint64_t id) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  text.append(digits, end);
}

bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

// An id as the codec writes one: digits without a leading zero, within 64
// bits. Any other number (a sign, an exponent, a fraction) is left to the
// general reader.
std::optional<std::uint64_t> take_id(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || (digits > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, id);
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return id;
}

// The text of a string member up to its closing quote, when it holds no
// escape (the codec writes none in ids and base64).
std::optional<std::string_view> take_plain_string(std::string_view& text) {
  const std::size_t end = text.find_first_of("\"\\");
  if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
  const std::string_view value = text.substr(0, end);
  text.remove_prefix(end);
  return value;
}

// The session id in the one form the codec writes: lower-case hyphenated.
std::optional<core::Uuid> take_session(std::string_view& text) {
  if (text.size() < kUuidTextLength) return std::nullopt;
  const std::string_view value = text.substr(0, kUuidTextLength);
  auto id = core::Uuid::parse(value);
  if (!id || id->to_string() != value) return std::nullopt;
  text.remove_prefix(kUuidTextLength);
  return id;
}

std::optional<bool> take_boolean(std::string_view& text) {
  if (take(text, "true")) return true;
  if (take(text, "false")) return false;
  return std::nullopt;
}

}  // namespace

std::expected<core::Bytes, FrameError> encode_write_request(std::uint64_t id, const WriteArgs& args) {
  const std::string data = core::base64_encode(args.data);
  std::string text;
  text.reserve(kWriteHead.size() + 20 + kWriteSession.size() + kUuidTextLength + kWriteData.size() + data.size() +
               kWriteStartup.size() + 5 + kWriteTail.size());
  text += kWriteHead;
  append_id(text, id);
  text += kWriteSession;
  text += args.session_id.to_string();
  text += kWriteData;
  text += data;
  text += kWriteStartup;
  text += args.startup ? "true" : "false";
  text += kWriteTail;
  return encode_json_frame(text);
}

std::optional<Request> read_write_request(std::string_view text) {
  if (!take(text, kWriteHead)) return std::nullopt;
  auto id = take_id(text);
  if (!id || !take(text, kWriteSession)) return std::nullopt;
  auto session = take_session(text);
  if (!session || !take(text, kWriteData)) return std::nullopt;
  auto data = take_plain_string(text);
  if (!data || !take(text, kWriteStartup)) return std::nullopt;
  auto startup = take_boolean(text);
  if (!startup || text != kWriteTail) return std::nullopt;
  auto bytes = core::base64_decode(*data);
  if (!bytes) return std::nullopt;
  return Request{*id, Call{WriteCall{WriteArgs{*session, std::move(*bytes), *startup}}}};
}

core::Bytes encode_ack_response(std::uint64_t id) {
  std::string text;
  text.reserve(kAckHead.size() + 20 + kAckTail.size());
  text += kAckHead;
  append_id(text, id);
  text += kAckTail;
  // Some 70 bytes: never past the frame limit.
  return encode_json_frame(text).value();
}

std::optional<Response> read_ack_response(std::string_view text) {
  if (!take(text, kAckHead)) return std::nullopt;
  auto id = take_id(text);
  if (!id || text != kAckTail) return std::nullopt;
  return Response{*id, Outcome{Reply{AckReply{}}}};
}

}  // namespace vz::pty
