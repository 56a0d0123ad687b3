#pragma once

// What the Whisper engine's tests share: the tiny model written where a
// test picks it, an engine that accepts it as the supported model, and a
// stand-in for whisper.cpp whose segments, failures and pace a test sets.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/core/crypto.hpp"
#include "tests/support/whisper_tiny_model.hpp"
#include "voice/dictation/local_whisper_engine.hpp"
#include "voice/dictation/whisper_api.hpp"

namespace vz::voice::testing {

// The tiny model's bytes and the model description that accepts them under
// the published name.
struct TinyModel {
  std::string bytes = vz::testing::whisper_tiny_model();
  SupportedWhisperModel supported() const {
    digest = core::sha256_hex(bytes);
    return {.name = kSupportedWhisperModel.name, .size = bytes.size(), .digest = digest};
  }
  mutable std::string digest;
};

// whisper.cpp as a test scripts it: loads succeed unless `fail_load`; each
// transcription answers `segments` (or an error), after waiting for
// `release` when `hold` is set, giving up early when its abort flag rises.
class ScriptedWhisper final : public WhisperApi {
 public:
  struct Script {
    std::atomic<bool> fail_load = false;
    // A load waits while `hold_load` is set, showing `loading`.
    std::atomic<bool> hold_load = false;
    std::atomic<bool> loading = false;
    std::atomic<bool> fail_state = false;
    std::atomic<bool> fail_transcription = false;
    std::atomic<bool> hold = false;
    std::atomic<bool> release = false;
    std::atomic<bool> running = false;
    std::atomic<int> loads = 0;
    std::atomic<int> silenced = 0;
    std::atomic<int> models_alive = 0;
    std::mutex mutex;
    std::vector<std::string> segments = {" scripted words"};
    WhisperDecoding last;
    std::size_t heard = 0;
  };

  class State final : public WhisperState {
   public:
    explicit State(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool transcribe(const WhisperDecoding& decoding, std::span<const float> samples) override {
      {
        std::lock_guard lock(script_->mutex);
        script_->last = decoding;
        script_->heard = samples.size();
      }
      script_->running = true;
      while (script_->hold && !script_->release && !should_abort(const_cast<std::atomic<bool>*>(decoding.abort))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      script_->running = false;
      if (should_abort(const_cast<std::atomic<bool>*>(decoding.abort))) return false;
      return !script_->fail_transcription;
    }
    int segment_count() const override {
      std::lock_guard lock(script_->mutex);
      return static_cast<int>(script_->segments.size());
    }
    std::string_view segment_text(int index) const override {
      std::lock_guard lock(script_->mutex);
      return script_->segments.at(static_cast<std::size_t>(index));
    }

   private:
    std::shared_ptr<Script> script_;
  };

  class Model final : public WhisperModel {
   public:
    explicit Model(std::shared_ptr<Script> script) : script_(std::move(script)) { ++script_->models_alive; }
    ~Model() override { --script_->models_alive; }
    std::unique_ptr<WhisperState> new_state() override {
      if (script_->fail_state) return nullptr;
      return std::make_unique<State>(script_);
    }

   private:
    std::shared_ptr<Script> script_;
  };

  void silence_logs() override { ++script->silenced; }
  std::shared_ptr<WhisperModel> load(std::span<const char>) override {
    ++script->loads;
    script->loading = true;
    while (script->hold_load) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    script->loading = false;
    if (script->fail_load) return nullptr;
    return std::make_shared<Model>(script);
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
};

}  // namespace vz::voice::testing
