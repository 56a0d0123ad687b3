#pragma once

// The upload's bytes: a take as a WAV file (a 44-byte header, then the
// samples, all little-endian), a multipart boundary that the WAV does not
// contain, and the form of three parts (provider, language, audio). Each
// buffer is allocated once at its final size (the form with 512 bytes of
// room for its part headers). Plain computations, any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/uuid.hpp"
#include "voice/transcription/voice_transcriber.hpp"

namespace vz::voice {

inline constexpr std::string_view kTranscriptionProvider = "together-whisper-v3";
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr int kBoundaryAttempts = 8;

// TooLong when the data or the RIFF size would not fit in 32 bits.
std::expected<std::string, VoiceTranscriptionError> encode_pcm16_wav(std::span<const std::int16_t> samples);

// "vzen-" and a fresh version-4 UUID that no window of `payload` equals; a
// new UUID for each of 8 attempts, then Invalid.
std::expected<std::string, VoiceTranscriptionError> multipart_boundary(
    std::string_view payload, const std::function<core::Uuid()>& fresh_uuid = &core::Uuid::v4);

// Invalid for a language that is not accepted, TooLong when the form's size
// would overflow.
std::expected<std::string, VoiceTranscriptionError> multipart_body_with_language(std::string_view boundary,
                                                                                 std::string_view wav,
                                                                                 std::string_view language);

}  // namespace vz::voice
