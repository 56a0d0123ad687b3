#pragma once

// What the local engine asks of whisper.cpp, behind a seam: the native
// library (voice/whisper/native_whisper_api.hpp) in the program, and in
// tests a stand-in for what the library cannot be made to do (a load that
// fails, a segment that is not UTF-8, an overlong text).
//
// A model is a context made from model bytes without a decoding state; each
// transcription makes a decoding state of its own, runs one full greedy
// transcription with it and reads its segments. Models and states are freed
// when their handles go. A model may be shared by handle; a state belongs to
// one thread at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vz::voice {

// The choices of one transcription; everything else is fixed by the native
// side (greedy, best of 1, text only, the three thresholds).
struct WhisperDecoding {
  int threads = 2;
  // None: whisper.cpp detects the language.
  std::optional<std::string> language;
  // Read by the abort callback while the transcription runs.
  const std::atomic<bool>* abort = nullptr;
};

class WhisperState {
 public:
  virtual ~WhisperState() = default;
  // The full transcription of `samples` (16 kHz mono floats); false when
  // whisper.cpp reports an error, which it also does when aborted.
  virtual bool transcribe(const WhisperDecoding& decoding, std::span<const float> samples) = 0;
  virtual int segment_count() const = 0;
  virtual std::string_view segment_text(int index) const = 0;
};

class WhisperModel {
 public:
  virtual ~WhisperModel() = default;
  // A new decoding state for this model; none when it cannot be made.
  virtual std::unique_ptr<WhisperState> new_state() = 0;
};

class WhisperApi {
 public:
  virtual ~WhisperApi() = default;
  // From the first call on, whisper.cpp's log lines go nowhere; later calls
  // do nothing.
  virtual void silence_logs() = 0;
  // A model from `bytes` (the library keeps a copy of its own), GPU and
  // flash attention off; none when the bytes do not load.
  virtual std::shared_ptr<WhisperModel> load(std::span<const char> bytes) = 0;
};

// The abort callback handed to whisper.cpp: whether the `std::atomic<bool>`
// that `flag` points to is set.
bool should_abort(void* flag);

}  // namespace vz::voice
