// The microphone backend's costs: the per-read work of a capture (odd-byte
// carry, peak, level, keeping the samples) over a scripted 90-second stream
// read as parec delivers it, 640 bytes (20 ms) at a time with every other
// read split on an odd byte; and one enumeration (two pactl runs, decoding,
// the endpoint map) against a real PulseAudio server.
//
// The enumeration needs a server at the fixed place, /run/user/<euid>: the
// desktop's own when one runs there, else a private PulseAudio that this
// benchmark starts there in user mode and stops again (and the runtime
// folder it made goes with it). It is skipped when pulseaudio is missing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/pulse_server.hpp"

namespace {

namespace fs = std::filesystem;
using vz::platform::CaptureMeter;

constexpr std::size_t kStreamSeconds = 90;
constexpr std::size_t kReadBytes = 640;

std::vector<std::uint8_t> speech_like_stream() {
  std::vector<std::uint8_t> bytes(kStreamSeconds * 16'000 * 2);
  std::uint32_t state = 12'345;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    state = state * 1'103'515'245u + 12'345u;
    const auto sample = static_cast<std::int16_t>((state >> 16) % 8'000) - 4'000;
    bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF);
    bytes[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
  }
  return bytes;
}

// One 90-second capture's reads; the counter "core_share" is the time they
// take as a share of the 90 seconds they stand for (the aim: under 2%).
void CaptureMeterNinetySeconds(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = speech_like_stream();
  for (auto _ : state) {
    CaptureMeter meter(vz::platform::kVoiceMaxSamples);
    std::size_t at = 0;
    bool odd = false;
    while (at < stream.size()) {
      const std::size_t size = std::min(odd ? kReadBytes + 1 : kReadBytes - 1, stream.size() - at);
      auto reading = meter.take(std::span(stream).subspan(at, size));
      benchmark::DoNotOptimize(reading);
      at += size;
      odd = !odd;
    }
    benchmark::DoNotOptimize(meter.samples().data());
  }
  state.counters["core_share"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(kStreamSeconds),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(CaptureMeterNinetySeconds)->Unit(benchmark::kMillisecond);

// The desktop's server when one runs at the fixed place, else a private one
// started there for the benchmark.
class FixedPlaceServer {
 public:
  FixedPlaceServer() : runtime_(vz::platform::VoiceCaptureLocations::fixed().runtime_folder) {
    if (fs::exists(runtime_ / "pulse" / "native") || !fs::exists("/usr/bin/pulseaudio")) return;
    made_folder_ = ::mkdir(runtime_.c_str(), 0700) == 0;
    home_ = fs::temp_directory_path() / ("voice-capture-bench-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    try {
      server_.emplace(vz::testing::PulseServerOptions{
          .runtime_folder = runtime_, .home = home_, .sources = {{"alsa_input.bench", "usb"}}});
    } catch (const std::exception&) {
    }
  }
  ~FixedPlaceServer() {
    server_.reset();
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
    if (made_folder_) fs::remove_all(runtime_, ignored);
  }
  bool ready() const { return fs::exists(runtime_ / "pulse" / "native"); }

 private:
  fs::path runtime_;
  fs::path home_;
  bool made_folder_ = false;
  std::optional<vz::testing::PulseServer> server_;
};

void EnumerateRealServer(benchmark::State& state) {
  FixedPlaceServer server;
  if (!server.ready()) {
    state.SkipWithError("no PulseAudio server at /run/user/<euid> and none could be started");
    return;
  }
  vz::core::SystemClock clock;
  vz::pty::ChildReaper reaper(clock);
  vz::platform::NativeVoiceCaptureBackend backend(reaper.handle());
  boost::asio::io_context io;
  for (auto _ : state) {
    std::optional<vz::platform::VoiceResult<std::vector<vz::platform::NativeVoiceInput>>> listed;
    boost::asio::co_spawn(io, backend.devices(), [&](std::exception_ptr, auto result) { listed = std::move(result); });
    io.restart();
    io.run();
    if (!listed || !listed->has_value() || (*listed)->empty()) {
      state.SkipWithError("the enumeration failed");
      return;
    }
  }
}
BENCHMARK(EnumerateRealServer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
