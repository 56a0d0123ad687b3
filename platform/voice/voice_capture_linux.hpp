#pragma once

// The microphone on Linux, through PulseAudio's command-line tools: `pactl`
// lists the input sources and names the default one, `parec` records one
// source as raw 16 kHz mono s16le. Only the per-user server socket is
// spoken to, so PipeWire's PulseAudio server serves as well as PulseAudio.
//
// The tools are taken from /usr/bin alone (root-owned regular files that no
// group or other user may write), started with an environment of exactly
// LANG=C and XDG_RUNTIME_DIR, and told the server socket first; their
// standard error is dropped. Every `pactl` run is bounded to 3 seconds and
// 262,144 bytes of output. Each process goes through the one child reaper
// and is reaped before its operation returns, or killed when the operation
// is abandoned.
//
// Microphone access is not an operating-system grant here: the backend
// counts it as granted once a probe has read audio from an eligible source
// within 3 seconds, and withdraws that when a capture fails.
//
// Threads: the operations run on the caller's executor (any thread); the
// endpoint map is guarded by a mutex held only while it is read or changed;
// the granted and busy flags are atomics. The destructor waits for nothing:
// no operation may still run.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/process/child_reaper.hpp"
#include "platform/voice/voice_capture.hpp"

namespace vz::platform {

// The limits of one `pactl` run and of the source list it prints.
inline constexpr std::size_t kPactlOutputLimit = 262'144;
inline constexpr std::size_t kPulseSourceNameLimit = 1'024;
// The loudest sample of a read that counts as speech.
inline constexpr std::uint32_t kSpeechPeak = 1'967;

// One input source of the server.
struct PulseSource {
  std::string name;
  std::uint32_t index = 0;
  VoiceInputTransport transport = VoiceInputTransport::Unknown;

  bool operator==(const PulseSource&) const = default;
};

// The microphones of `pactl --format=json list sources`, in its order:
// monitors of outputs, names that are too long, hold a control character
// or are neither an ALSA nor a Bluetooth input are left out. Unavailable
// when the text is not one array of decodable sources.
VoiceResult<std::vector<PulseSource>> decode_sources(std::string_view json);

// The default source of `pactl get-default-source`: UTF-8, trimmed.
VoiceResult<std::string> decode_default_source(std::string_view output);

// The sources of the last enumeration by endpoint id. An unchanged source
// (same index and name) keeps its id; one that vanished is forgotten; a new
// one, or one the server recreated under a new index, gets the next id of
// the process-wide counter. Not thread-safe: the backend locks around it.
class PulseEndpoints {
 public:
  VoiceResult<std::vector<NativeVoiceInput>> register_endpoints(const std::vector<PulseSource>& sources,
                                                                std::string_view default_name);
  VoiceResult<PulseSource> endpoint(std::uint64_t id) const;

 private:
  std::map<std::uint64_t, PulseSource> by_id_;
};

// The sample arithmetic of a capture, fed the bytes of each read: samples
// are little-endian pairs, an odd last byte waits for the next read, and
// each read's loudest sample gives its level. Keeps at most `max_samples`.
class CaptureMeter {
 public:
  struct Reading {
    std::uint32_t peak = 0;    // largest magnitude of the read (-32,768 gives 32,768)
    std::uint16_t level = 0;   // 1,000 x peak / 32,768, rounded down, at most 1,000
    bool speech = false;       // peak >= kSpeechPeak
  };

  explicit CaptureMeter(std::size_t max_samples);

  Reading take(std::span<const std::uint8_t> bytes);
  const std::vector<std::int16_t>& samples() const { return samples_; }
  std::vector<std::int16_t> release() { return std::move(samples_); }

 private:
  std::size_t max_samples_;
  std::vector<std::int16_t> samples_;
  std::optional<std::uint8_t> carry_;
};

std::uint16_t capture_level(std::uint32_t peak);

// Where the tools and the server are. Test builds may point both elsewhere;
// everything else checks the fixed places.
struct VoiceCaptureLocations {
  std::filesystem::path tool_folder;
  std::filesystem::path runtime_folder;

  // /usr/bin and /run/user/<effective uid>.
  static VoiceCaptureLocations fixed();
};

class NativeVoiceCaptureBackend final : public VoiceCaptureBackend {
 public:
  // The reaper starts and reaps every tool process; its clock times them.
  explicit NativeVoiceCaptureBackend(pty::ReaperHandle reaper);
  // Other places for the tools and the server: defined in test builds
  // only, so that no release program can be pointed elsewhere.
  NativeVoiceCaptureBackend(pty::ReaperHandle reaper, VoiceCaptureLocations locations);
  ~NativeVoiceCaptureBackend() override;

  boost::asio::awaitable<VoiceResult<MicrophonePermission>> permission() override;
  boost::asio::awaitable<VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<VoicePermissionControl> control) override;
  boost::asio::awaitable<VoiceResult<std::vector<NativeVoiceInput>>> devices() override;
  boost::asio::awaitable<VoiceResult<std::vector<std::int16_t>>> capture(std::uint64_t endpoint_id,
                                                                         VoiceCaptureRequest request,
                                                                         std::shared_ptr<VoiceCaptureControl> control,
                                                                         VoiceCaptureEventSender events) override;
  std::string_view unavailable_guidance() const override;

  // A probe succeeded in this process and no capture has failed since.
  bool granted() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::platform
