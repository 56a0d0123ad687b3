// The bytes of one hosted transcription upload of the longest take
// (1,440,000 samples, 90 s at 16 kHz):
//
// WavAndForm: `encode_pcm16_wav`, the boundary search over the WAV and the
//   multipart form around it, as one upload attempt makes them. Aim under
//   5 ms.
// WavOnly: the WAV encoding alone, for its share.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/bench_checks.hpp"
#include "voice/transcription/transcription_form.hpp"

namespace {

using vz::bench::must;

template <typename T>
T made(std::expected<T, vz::voice::VoiceTranscriptionError> value) {
  must(value.has_value(), "the upload's bytes");
  return std::move(*value);
}

std::vector<std::int16_t> longest_take() {
  std::vector<std::int16_t> samples(vz::voice::kMaxTranscriptionSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(12'000 * std::sin(static_cast<double>(i) * 0.173) +
                                           3'000 * std::sin(static_cast<double>(i) * 0.0071));
  }
  return samples;
}

void WavAndForm(benchmark::State& state) {
  const auto samples = longest_take();
  for (auto _ : state) {
    auto wav = made(vz::voice::encode_pcm16_wav(samples));
    auto boundary = made(vz::voice::multipart_boundary(wav));
    auto form = made(vz::voice::multipart_body_with_language(boundary, wav, "auto"));
    benchmark::DoNotOptimize(form.data());
  }
}
BENCHMARK(WavAndForm)->Unit(benchmark::kMillisecond);

void WavOnly(benchmark::State& state) {
  const auto samples = longest_take();
  for (auto _ : state) {
    auto wav = made(vz::voice::encode_pcm16_wav(samples));
    benchmark::DoNotOptimize(wav.data());
  }
}
BENCHMARK(WavOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
