// libFuzzer target for the terminal host's frame decoder and message
// readers (cmake --preset fuzz; scripts/fuzz runs it).
// Besides not crashing, the promises checked are: the decoder never takes
// a byte past a frame, a frame it accepts re-encodes to exactly the bytes
// it took, a message it reads writes back to text that reads as the
// same message, and a keystroke's request or ack read without the general
// codec reads the same through it. A broken promise traps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "libs/pty_host/protocol/keystroke_messages.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

namespace {

template <typename Message, typename Decode>
void check_message(std::string_view text, Decode decode) {
  std::optional<Message> message;
  if (auto read = decode(text)) message.emplace(std::move(*read));
  if (!message) return;
  auto written = vz::pty::encode_message(*message);
  if (!written) return;  // text that is not UTF-8 inside a string has no form
  auto again = decode(*written);
  fuzz_check(again.has_value() && *again == *message);
}

// What the direct readers take, the general readers take the same.
void check_keystroke(std::string_view text) {
  if (auto write = vz::pty::read_write_request(text)) {
    auto general = vz::pty::decode_client_message(text);
    fuzz_check(general.has_value() && *general == vz::pty::ClientMessage{*write});
  }
  if (auto ack = vz::pty::read_ack_response(text)) {
    auto general = vz::pty::decode_host_message(text);
    fuzz_check(general.has_value() && *general == vz::pty::HostMessage{*ack});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is cut into reads.
  const std::size_t piece = 1 + data[0] % 64;
  vz::core::ByteView stream(data + 1, size - 1);

  vz::pty::FrameDecoder decoder;
  std::size_t frame_start = 0;
  std::size_t position = 0;
  while (position < stream.size()) {
    std::optional<vz::pty::FrameDecoder::Result> result;
    const std::size_t offered = std::min(stream.size() - position, piece);
    const std::size_t taken = decoder.feed(stream.subspan(position, offered), result);
    position += taken;
    if (!result) {
      fuzz_check(taken == offered);  // short of a frame end, everything offered is taken
      continue;
    }
    if (!*result) return 0;  // a broken stream is closed, never resynchronised
    const vz::pty::Frame& frame = **result;
    auto encoded = frame.encode();
    fuzz_check(encoded.has_value());
    fuzz_check(std::equal(encoded->begin(), encoded->end(), stream.begin() + static_cast<std::ptrdiff_t>(frame_start),
                          stream.begin() + static_cast<std::ptrdiff_t>(position)));
    frame_start = position;
    fuzz_check(decoder.at_frame_start());
    if (const auto* json = std::get_if<vz::pty::Frame::Json>(&frame.content)) {
      check_message<vz::pty::ClientMessage>(json->text, vz::pty::decode_client_message);
      check_message<vz::pty::HostMessage>(json->text, vz::pty::decode_host_message);
      check_keystroke(json->text);
    }
  }
  return 0;
}
