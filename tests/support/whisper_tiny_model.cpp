#include "tests/support/whisper_tiny_model.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "tests/support/child_process.hpp"

namespace vz::testing {

namespace {

constexpr std::int32_t kVocabulary = 51'865;
constexpr std::int32_t kAudioContext = 1'500;
constexpr std::int32_t kTextContext = 32;
constexpr std::int32_t kState = 64;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kF32 = 0;
constexpr std::int32_t kF16 = 1;

std::uint16_t half_of(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  const std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // small values flush to zero
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class ModelWriter {
 public:
  explicit ModelWriter(std::uint32_t seed) : random_(seed) {}

  void integer(std::int32_t value) { raw(&value, sizeof value); }
  void real(float value) { raw(&value, sizeof value); }
  void text(const std::string& value) {
    integer(static_cast<std::int32_t>(value.size()));
    out_ += value;
  }
  float weight() { return std::uniform_real_distribution<float>(-0.2f, 0.2f)(random_); }

  // One tensor: its header, then its values (F16 or F32).
  void tensor(const std::string& name, std::vector<std::int32_t> shape, std::int32_t type) {
    integer(static_cast<std::int32_t>(shape.size()));
    integer(static_cast<std::int32_t>(name.size()));
    integer(type);
    std::int64_t count = 1;
    for (const std::int32_t extent : shape) {
      integer(extent);
      count *= extent;
    }
    out_ += name;
    for (std::int64_t i = 0; i < count; ++i) {
      if (type == kF16) {
        const std::uint16_t half = half_of(weight());
        raw(&half, sizeof half);
      } else {
        real(weight());
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void raw(const void* data, std::size_t size) { out_.append(static_cast<const char*>(data), size); }
  std::minstd_rand random_;
  std::string out_;
};

void header(ModelWriter& model) {
  model.integer(0x67676d6c);  // "ggml"
  for (const std::int32_t value : {kVocabulary, kAudioContext, kState, 1, 1, kTextContext, kState, 1, 1, kMels, kF16}) {
    model.integer(value);
  }
  model.integer(kMels);
  model.integer(kFftBins);
  for (int i = 0; i < kMels * kFftBins; ++i) model.real(model.weight() < 0.0f ? 0.0f : 0.05f);
  // Plain words; 220 is the space, as in the real vocabulary. The special
  // tokens past the words whisper.cpp names itself.
  constexpr std::int32_t kWords = 50'257;
  model.integer(kWords);
  for (std::int32_t id = 0; id < kWords; ++id) {
    const std::string word = id == 220 ? std::string(" ") : " w" + std::to_string(id);
    model.text(word);
  }
}

// The weights of one attention block under `prefix` ("encoder.blocks.0.attn").
void attention(ModelWriter& model, const std::string& prefix, const std::string& ln) {
  model.tensor(ln + ".weight", {kState}, kF32);
  model.tensor(ln + ".bias", {kState}, kF32);
  model.tensor(prefix + ".query.weight", {kState, kState}, kF16);
  model.tensor(prefix + ".query.bias", {kState}, kF32);
  model.tensor(prefix + ".key.weight", {kState, kState}, kF16);
  model.tensor(prefix + ".value.weight", {kState, kState}, kF16);
  model.tensor(prefix + ".value.bias", {kState}, kF32);
  model.tensor(prefix + ".out.weight", {kState, kState}, kF16);
  model.tensor(prefix + ".out.bias", {kState}, kF32);
}

void feed_forward(ModelWriter& model, const std::string& block) {
  model.tensor(block + ".mlp_ln.weight", {kState}, kF32);
  model.tensor(block + ".mlp_ln.bias", {kState}, kF32);
  model.tensor(block + ".mlp.0.weight", {kState, 4 * kState}, kF16);
  model.tensor(block + ".mlp.0.bias", {4 * kState}, kF32);
  model.tensor(block + ".mlp.2.weight", {4 * kState, kState}, kF16);
  model.tensor(block + ".mlp.2.bias", {kState}, kF32);
}

void weights(ModelWriter& model) {
  model.tensor("encoder.positional_embedding", {kState, kAudioContext}, kF32);
  model.tensor("encoder.conv1.weight", {3, kMels, kState}, kF16);
  model.tensor("encoder.conv1.bias", {1, kState}, kF32);
  model.tensor("encoder.conv2.weight", {3, kState, kState}, kF16);
  model.tensor("encoder.conv2.bias", {1, kState}, kF32);
  model.tensor("encoder.ln_post.weight", {kState}, kF32);
  model.tensor("encoder.ln_post.bias", {kState}, kF32);
  feed_forward(model, "encoder.blocks.0");
  attention(model, "encoder.blocks.0.attn", "encoder.blocks.0.attn_ln");
  model.tensor("decoder.positional_embedding", {kState, kTextContext}, kF32);
  model.tensor("decoder.token_embedding.weight", {kState, kVocabulary}, kF16);
  model.tensor("decoder.ln.weight", {kState}, kF32);
  model.tensor("decoder.ln.bias", {kState}, kF32);
  feed_forward(model, "decoder.blocks.0");
  attention(model, "decoder.blocks.0.attn", "decoder.blocks.0.attn_ln");
  attention(model, "decoder.blocks.0.cross_attn", "decoder.blocks.0.cross_attn_ln");
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, size);
  return value;
}

// The 16-bit mono samples of a RIFF WAVE file's data chunk, and its rate.
std::vector<std::int16_t> wave_samples(const std::string& bytes, std::uint32_t& rate) {
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) throw std::runtime_error("not a WAVE file");
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = little_endian(bytes, at + 4, 4);
    if (id == "fmt ") rate = little_endian(bytes, at + 12, 4);
    if (id == "data") {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<std::int16_t> samples(count);
      std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
      return samples;
    }
    at += 8 + size;
  }
  throw std::runtime_error("no data in the WAVE file");
}

}  // namespace

std::string whisper_tiny_model(std::uint32_t seed) {
  ModelWriter model(seed);
  header(model);
  weights(model);
  return model.take();
}

std::vector<std::int16_t> spoken_samples(const std::string& sentence, const std::filesystem::path& scratch) {
  const std::filesystem::path wav = scratch / "spoken.wav";
  ChildProcess speaker(ChildCommand{.program = "/usr/bin/espeak-ng",
                                    .arguments = {"-w", wav.native(), sentence},
                                    .output = ChildCommand::Output::Discarded,
                                    .errors = ChildCommand::Errors::Discarded});
  const auto status = speaker.wait();
  if (!speaker.started() || !status || status->signal || status->code != 0) {
    throw std::runtime_error("espeak-ng failed");
  }
  std::ifstream file(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::uint32_t rate = 22'050;
  const std::vector<std::int16_t> spoken = wave_samples(bytes, rate);
  // Linear resampling to 16 kHz.
  const double step = static_cast<double>(rate) / 16'000.0;
  std::vector<std::int16_t> samples;
  for (double at = 0.0; at + 1.0 < static_cast<double>(spoken.size()); at += step) {
    const auto index = static_cast<std::size_t>(at);
    const double part = at - static_cast<double>(index);
    samples.push_back(static_cast<std::int16_t>(spoken[index] * (1.0 - part) + spoken[index + 1] * part));
  }
  return samples;
}

}  // namespace vz::testing
