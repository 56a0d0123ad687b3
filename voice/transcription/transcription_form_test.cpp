// The upload's bytes: the WAV header of one second of audio, the form
// byte for byte, and a boundary that the audio never contains.

#include "voice/transcription/transcription_form.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::voice {
namespace {

// Reads from the highest byte down. The unsigned cast matters: a negative char would spread its
// sign over the bits above.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

TEST(TranscriptionFormTest, OneSecondIsAWavOf32044BytesWithItsSizesAndSamplesLittleEndian) {
  std::vector<std::int16_t> samples(16'000, 0);
  // Each value would show a different slip: 0x1234 the byte order, -2 the sign, and -32'768 as the
  // last sample the far end of the buffer.
  samples[0] = 0x1234;
  samples[1] = -2;
  samples[15'999] = -32'768;
  auto wav = encode_pcm16_wav(samples);
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->size(), 32'044u);
  // The length is given because the header holds zero bytes, at which a plain literal would end.
  // 24 7d is 32'036, the size after the first 8 bytes; 80 3e is 16'000 and 00 7d is 32'000.
  const std::string header(
      "RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x00\x7d\x00\x00",
      44);
  EXPECT_EQ(wav->substr(0, 44), header);
  EXPECT_EQ(u32_at(*wav, 4), 32'036u);
  EXPECT_EQ(u32_at(*wav, 40), 32'000u);
  EXPECT_EQ(wav->substr(44, 4), std::string("\x34\x12\xfe\xff", 4));
  // The last sample starts at 44 + 2 * 15'999 = 32'042.
  EXPECT_EQ(wav->substr(32'042), std::string("\x00\x80", 2));

  // No samples is no error: the result is a bare header whose RIFF size is 36.
  auto empty = encode_pcm16_wav({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(empty->size(), 44u);
}

TEST(TranscriptionFormTest, TheFormIsItsThreePartsByteForByte) {
  // Audio with a zero byte, a line end and dashes, so that code treating it as text or as form
  // structure would show up.
  const std::string wav("RIFF\0\r\n--x", 10);
  const std::string boundary = "vzen-0b7c3f1e-58a2-4c1d-9e0f-2a6b5c4d3e21";
  auto body = multipart_body_with_language(boundary, wav, "zh-Hant");
  ASSERT_TRUE(body.has_value());
  const std::string expected = "--" + boundary +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"provider\"\r\n"
                               "\r\n"
                               "together-whisper-v3\r\n"
                               "--" +
                               boundary +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"language\"\r\n"
                               "\r\n"
                               "zh-Hant\r\n"
                               "--" +
                               boundary +
                               "\r\n"
                               "Content-Disposition: form-data; name=\"audio\"; filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n"
                               "\r\n" +
                               wav + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(*body, expected);
  EXPECT_LE(body->size() - wav.size(), 512u) << "the part headers fit the head room";

  // The match is exact: other letter case, a region suffix and the empty string are refused, with
  // no fallback to "auto".
  for (std::string language : {"zh-hant", "EN", "pt-BR", "", "xx"}) {
    EXPECT_EQ(multipart_body_with_language(boundary, wav, language), std::unexpected(VoiceTranscriptionError::Invalid))
        << language;
  }
}

TEST(TranscriptionFormTest, ABoundaryFoundInTheAudioIsReplacedUpToEightTimes) {
  // Nine values for eight attempts: the ninth would not collide below, so an attempt too many
  // would succeed and be noticed.
  const std::vector<std::string> uuids = {
      "11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
      "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444",
      "55555555-5555-4555-8555-555555555555", "66666666-6666-4666-8666-666666666666",
      "77777777-7777-4777-8777-777777777777", "88888888-8888-4888-8888-888888888888",
      "99999999-9999-4999-8999-999999999999"};
  // Hands out the UUIDs in order and counts them through the pointer; setting the count to zero
  // starts the list again.
  auto source = [&uuids](std::size_t* taken) {
    return [&uuids, taken] { return *core::Uuid::parse(uuids[(*taken)++]); };
  };

  std::size_t taken = 0;
  const std::string first = "vzen-" + uuids[0];
  const std::string audio = std::string(100, 'a') + first + std::string(7, 'b');
  EXPECT_EQ(multipart_boundary(audio, source(&taken)), "vzen-" + uuids[1]) << "the second is taken";
  EXPECT_EQ(taken, 2u);

  taken = 0;
  std::string every;
  // Holds the first eight candidates, so each attempt collides.
  for (std::size_t i = 0; i < 8; ++i) every += "vzen-" + uuids[i];
  EXPECT_EQ(multipart_boundary(every, source(&taken)), std::unexpected(VoiceTranscriptionError::Invalid));
  EXPECT_EQ(taken, 8u) << "eight attempts and no ninth";

  taken = 0;
  // A boundary has 41 characters, 5 of prefix and 36 of UUID; 40 of them in the audio are no
  // collision.
  EXPECT_EQ(multipart_boundary(first.substr(0, 40), source(&taken)), first) << "audio shorter than a boundary";

  // Without a source the default generator is used, so only the shape of the result can be
  // checked.
  auto fresh = multipart_boundary(audio);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(fresh->size(), 41u);
  EXPECT_TRUE(fresh->starts_with("vzen-"));
  auto parsed = core::Uuid::parse(fresh->substr(5));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_string(), fresh->substr(5)) << "lower-case hyphenated";
  EXPECT_EQ(parsed->version(), 4);
}

TEST(TranscriptionFormTest, TheCloudLanguagesAreTheExactList) {
  for (std::string tag :
       {"auto", "zh-Hant", "en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "tr", "sv", "no", "da", "fi",
        "cs",   "el",      "he", "ar", "hi", "id", "ja", "ko", "zh", "th", "vi", "uk", "ro", "hu", "ca"}) {
    EXPECT_TRUE(supported_cloud_language(tag)) << tag;
  }
  // Near misses: wrong case, a trailing space, or a variant such as zh-Hans beside the accepted
  // zh-Hant.
  for (std::string tag : {"xx", "zh-hant", "EN", "pt-BR", "", "Auto", "en ", "zh-Hans"}) {
    EXPECT_FALSE(supported_cloud_language(tag)) << tag;
  }
}

}  // namespace
}  // namespace vz::voice
