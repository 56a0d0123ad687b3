/*
 * Builds the bytes of a transcription upload in memory. encode_pcm16_wav makes the audio,
 * multipart_boundary picks a separator that the audio does not hold, and
 * multipart_body_with_language joins both with the language. The last step does not compare
 * boundary and audio again, so the caller must pass a pair that belongs together.
 */
#include "voice/transcription/transcription_form.hpp"

#include <limits>

#include "domain/voice/dictation_settings.hpp"

namespace vz::voice {

namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kFormHeadRoom = 512;
constexpr std::string_view kCrlf = "\r\n";

// Lowest byte first whatever the machine's own order: 32'036 is 0x7d24 and is written as 24 7d 00
// 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

// Leaves the header line open, so that the audio part can add its filename; the caller writes the
// line end.
void part_head(std::string& out, std::string_view boundary, std::string_view name) {
  out.append("--").append(boundary).append(kCrlf);
  out.append("Content-Disposition: form-data; name=\"").append(name).append("\"");
}

}  // namespace

bool supported_cloud_language(std::string_view tag) { return domain::dictation::supported_language(tag); }

std::expected<std::string, VoiceTranscriptionError> encode_pcm16_wav(std::span<const std::int16_t> samples) {
  if (samples.size() > kMax32 / 2) return std::unexpected(VoiceTranscriptionError::TooLong);
  const std::uint64_t data = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size counts all but the file's first 8 bytes: the other 36 of the header and the
  // data. 2'147'483'629 samples are the most that fit.
  if (data + 36 > kMax32) return std::unexpected(VoiceTranscriptionError::TooLong);
  std::string wav;
  wav.reserve(kWavHeaderBytes + data);
  wav.append("RIFF");
  put_u32(wav, static_cast<std::uint32_t>(data + 36));
  wav.append("WAVEfmt ");
  put_u32(wav, 16);      // format chunk size
  put_u16(wav, 1);       // PCM
  put_u16(wav, 1);       // one channel
  put_u32(wav, 16'000);  // samples per second
  put_u32(wav, 32'000);  // bytes per second
  put_u16(wav, 2);       // block alignment
  put_u16(wav, 16);      // bits per sample
  wav.append("data");
  put_u32(wav, static_cast<std::uint32_t>(data));
  wav.resize(kWavHeaderBytes + data);
  char* out = wav.data() + kWavHeaderBytes;
  for (std::int16_t sample : samples) {
    // The unsigned copy makes the shift independent of the sign: -2 is 0xfffe and is written as fe
    // ff.
    const auto bits = static_cast<std::uint16_t>(sample);
    *out++ = static_cast<char>(bits & 0xff);
    *out++ = static_cast<char>(bits >> 8);
  }
  return wav;
}

std::expected<std::string, VoiceTranscriptionError> multipart_boundary(std::string_view payload,
                                                                       const std::function<core::Uuid()>& fresh_uuid) {
  for (int attempt = 0; attempt < kBoundaryAttempts; ++attempt) {
    std::string boundary = "vzen-" + fresh_uuid().to_string();
    if (payload.find(boundary) == std::string_view::npos) return boundary;
  }
  return std::unexpected(VoiceTranscriptionError::Invalid);
}

std::expected<std::string, VoiceTranscriptionError> multipart_body_with_language(std::string_view boundary,
                                                                                 std::string_view wav,
                                                                                 std::string_view language) {
  // Past this check the language is one of the accepted tags, so it goes into the form unescaped.
  if (!supported_cloud_language(language)) return std::unexpected(VoiceTranscriptionError::Invalid);
  if (wav.size() > std::numeric_limits<std::size_t>::max() - kFormHeadRoom) {
    return std::unexpected(VoiceTranscriptionError::TooLong);
  }
  std::string body;
  body.reserve(wav.size() + kFormHeadRoom);
  part_head(body, boundary, "provider");
  // The first line end closes the header, the second is the blank line before the value.
  body.append(kCrlf).append(kCrlf).append(kTranscriptionProvider).append(kCrlf);
  part_head(body, boundary, "language");
  body.append(kCrlf).append(kCrlf).append(language).append(kCrlf);
  part_head(body, boundary, "audio");
  body.append("; filename=\"audio.wav\"").append(kCrlf);
  body.append("Content-Type: audio/wav").append(kCrlf).append(kCrlf);
  body.append(wav);
  // This line end belongs to the delimiter, not to the audio; the two dashes after the boundary
  // close the form.
  body.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
  return body;
}

}  // namespace vz::voice
