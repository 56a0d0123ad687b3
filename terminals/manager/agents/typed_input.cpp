#include "terminals/manager/agents/typed_input.hpp"

namespace vz::terminals {
namespace {

constexpr std::uint8_t kEscape = 0x1b;
constexpr std::uint8_t kInterrupt = 0x03;

// Input of three bytes or more that begins with ESC.
bool escape_sequence_is_input(core::ByteView bytes) {
  const std::uint8_t second = bytes[1];
  if (second == 'P' || second == ']') return false;  // device-control and OSC replies
  if (second != '[') return true;
  const std::uint8_t c = bytes[2];
  if (bytes.size() == 3 && (c == '<' || c == 'I' || c == 'O')) return false;  // focus reports
  if (bytes.size() > 3 && c == '<') return false;                             // SGR mouse report
  if (c == '=' || c == '>' || c == '?') return false;
  if (c == 'M' && bytes.size() >= 6) return false;  // legacy mouse report
  const std::uint8_t last = bytes.back();
  return !(last == 'R' || last == 'c' || last == 'n' || last == 't');  // cursor, device, status, window
}

}  // namespace

TypedInput classify_typed_input(core::ByteView bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() >= 3 && bytes[0] == kEscape) return {.counts_as_input = escape_sequence_is_input(bytes)};
  const bool interrupt = bytes.size() == 1 && (bytes[0] == kInterrupt || bytes[0] == kEscape);
  return {.counts_as_input = true, .interrupt = interrupt};
}

}  // namespace vz::terminals
