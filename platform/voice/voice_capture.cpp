/*
 * Supplies the display labels, the hashed device identity and the two waits that let a coroutine
 * sleep until a shared control changes.
 */
#include "platform/voice/voice_capture.hpp"

#include "libs/core/crypto.hpp"

namespace vz::platform {

std::string_view label(VoiceInputTransport transport) {
  switch (transport) {
    case VoiceInputTransport::BuiltIn: return "Built-in";
    case VoiceInputTransport::Usb: return "USB";
    case VoiceInputTransport::Wired: return "Wired";
    case VoiceInputTransport::Wireless: return "Wireless";
    case VoiceInputTransport::Bluetooth: return "Bluetooth";
    case VoiceInputTransport::Aggregate: return "Aggregate";
    case VoiceInputTransport::Virtual: return "Virtual";
    case VoiceInputTransport::Unknown: return "Available";
  }
  return "Available";
}

VoiceInputIdentity NativeVoiceInput::persistent_identity(std::string_view kind, std::string_view native_id) {
  core::Sha256 hasher;
  hasher.update(std::string_view("velmora-zenth:microphone:v1"));
  // The NUL marks where a part ends: kind "ab" with id "c" hashes differently from "a" with "bc".
  // Its length is given because a plain literal would end at the NUL.
  hasher.update(std::string_view("\0", 1));
  hasher.update(kind);
  hasher.update(std::string_view("\0", 1));
  hasher.update(native_id);
  return hasher.finish();
}

boost::asio::awaitable<void> VoicePermissionControl::cancelled() {
  // Each wait passes on the version last seen, so a change between the two steps still counts.
  auto seen = cancelled_.snapshot();
  while (!seen.value) seen = co_await cancelled_.changed(seen.version);
}

boost::asio::awaitable<void> VoiceCaptureControl::notified_after(std::uint64_t seen) {
  co_await state_.changed(seen);
}

}  // namespace vz::platform
