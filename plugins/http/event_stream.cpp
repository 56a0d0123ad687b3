#include "plugins/http/event_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libs/core/text/unicode.hpp"

namespace vz::plugins {
namespace {

enum class Utf8State { Valid, Incomplete, Invalid };

struct Utf8Check {
  Utf8State state;
  std::size_t stop;  // where the valid bytes end
};

bool lead_byte(unsigned char byte) { return byte >= 0xC2 && byte <= 0xF4; }

// Checks text[from..] and tells where the well-formed bytes end.
Utf8Check check_utf8(std::string_view text, std::size_t from) {
  std::size_t offset = from;
  while (offset < text.size()) {
    // Eight ASCII bytes at a time, the usual case.
    std::uint64_t word = 0;
    if (offset + sizeof word <= text.size() &&
        (std::memcpy(&word, text.data() + offset, sizeof word), (word & 0x8080808080808080u) == 0)) {
      offset += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(text[offset]) < 0x80) {
      ++offset;
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (step.well_formed) {
      offset += step.length;
      continue;
    }
    // A sequence cut short by the end of the bytes may yet complete.
    const bool cut_short = offset + step.length >= text.size() && lead_byte(static_cast<unsigned char>(text[offset]));
    return {cut_short ? Utf8State::Incomplete : Utf8State::Invalid, offset};
  }
  return {Utf8State::Valid, text.size()};
}

// Whether a block may hold an "id" member at all: the key is written as
// the literal "id" or with an escape. Most events of a long stream are
// notifications without one and need no parsing.
bool may_carry_an_id(std::string_view block) {
  return block.find("\"id\"") != std::string_view::npos || block.find("\\u") != std::string_view::npos;
}

}  // namespace

std::string with_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::expected<core::Json, core::JsonError> parse_plugin_json(std::string_view text) {
  return core::parse_json(text, {.max_bytes = text.size() + 1,
                                 .max_depth = 128,
                                 .duplicates = core::DuplicateMembers::KeepLast});
}

bool same_json(const core::Json& a, const core::Json& b) {
  const bool a_integer = a.is_number_integer();
  const bool b_integer = b.is_number_integer();
  if (a_integer || b_integer) return a_integer && b_integer && a == b;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a.items()) {
      auto other = b.find(name);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool is_event_stream(std::string_view content_type) {
  const bool visible = std::all_of(content_type.begin(), content_type.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  return visible && content_type.size() >= 17 && content_type.starts_with("text/event-stream");
}

std::string event_data(std::string_view block) {
  std::string data;
  bool first = true;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!first) data.push_back('\n');
      data.append(line);
      first = false;
    }
    start = end + 1;
  }
  return data;
}

bool SseCompletion::answers(std::string_view block, std::size_t block_end, const core::Json& rpc_id) const {
  if (!may_carry_an_id(block)) return false;
  // Bytes before `validated` are known to be UTF-8, and a block starts on
  // a line boundary.
  if (block_end > validated && !core::is_valid_utf8(block)) return false;
  auto value = parse_plugin_json(event_data(with_line_feeds(block)));
  if (!value || !value->is_object()) return false;
  auto id = value->find("id");
  return id != value->end() && same_json(*id, rpc_id) && (value->contains("result") || value->contains("error"));
}

bool SseCompletion::update(std::string_view buffer, const core::Json& rpc_id) {
  if (invalid) return false;
  const Utf8Check check = check_utf8(buffer, validated);
  validated = check.stop;
  if (check.state == Utf8State::Invalid) {
    invalid = true;
    return false;
  }
  const bool incomplete = check.state == Utf8State::Incomplete;
  while (!done && scan < buffer.size()) {
    const void* feed = std::memchr(buffer.data() + scan, '\n', buffer.size() - scan);
    if (feed == nullptr) {
      scan = buffer.size();
      break;
    }
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data());
    scan = i + 1;
    if (i <= block_start) continue;
    std::size_t first_feed;
    if (buffer[i - 1] == '\n') {
      first_feed = i - 1;
    } else if (buffer[i - 1] == '\r' && i >= block_start + 2 && buffer[i - 2] == '\n') {
      first_feed = i - 2;
    } else {
      continue;
    }
    std::string_view block = buffer.substr(block_start, first_feed - block_start);
    if (block.ends_with('\r')) block.remove_suffix(1);
    done = answers(block, first_feed, rpc_id);
    block_start = i + 1;
  }
  return done && !incomplete;
}

}  // namespace vz::plugins
