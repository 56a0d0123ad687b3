#pragma once

// JSON text that is written already, carried where a core::Json value is
// expected, so that a long reply (a listing of thousands of entries) goes
// out as the text its writer made without first becoming a tree of values.
//
// The text is held as a binary value of a subtype of its own. Only writers
// that look for it splice it into their output (the command bridge's reply
// writer); everywhere else it is an opaque value, so it suits a whole reply
// and nothing nested inside another value. The text must be one complete,
// compact JSON value: nothing here reads it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_sink.hpp"

namespace vz::core {

inline constexpr std::uint64_t kWrittenJsonSubtype = 0x4A57;  // "JW"

inline Json written_json(std::string_view text) {
  // Copied as bytes in one move, neither converted char by char nor zeroed
  // first: a listing's reply runs to megabytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kWrittenJsonSubtype);
}

// The bytes a WrittenJsonSink filled, taken as they are.
inline Json written_json(std::vector<std::uint8_t>&& bytes) {
  return Json::binary(std::move(bytes), kWrittenJsonSubtype);
}

// Appends to the bytes of a value to be made by written_json, so that a
// long reply is written where it is sent from, never copied into place.
class WrittenJsonSink final : public JsonSink {
 public:
  explicit WrittenJsonSink(std::vector<std::uint8_t>& out) : out_(out) {}
  bool write(std::string_view bytes) override {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out_.insert(out_.end(), first, first + bytes.size());
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// The text of a value made by written_json; nothing for any other value.
inline std::optional<std::string_view> written_json_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vz::core
