#pragma once

// A real ggml Whisper model small enough to make at test time: 64-wide
// states, one encoder and one decoder layer, F16 weights (`ftype` 1), the
// 80 x 201 mel filters and a 51,865-token vocabulary of plain ASCII words
// (so whatever it transcribes is UTF-8) that holds " " where whisper.cpp
// looks for it, and a text context of 32 tokens, so that a decoding run of
// its meaningless words ends after a dozen tokens. The weights are seeded random numbers: what it hears is
// meaningless, but whisper.cpp loads it and runs every step of a
// transcription on it. About 8 MB.
//
// And the samples of a spoken sentence, as the microphone would give them
// (espeak-ng, resampled to 16 kHz mono 16-bit).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vz::testing {

// The model's bytes for `seed`.
std::string whisper_tiny_model(std::uint32_t seed = 1);

// espeak-ng's reading of `sentence` at 16,000 samples per second.
std::vector<std::int16_t> spoken_samples(const std::string& sentence, const std::filesystem::path& scratch);

}  // namespace vz::testing
