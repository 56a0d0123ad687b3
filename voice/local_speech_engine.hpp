#pragma once

// What dictation asks of its on-device engine before a take: whether a
// model is ready for this session, and whether the engine's slot is free
// and holds one. Asking never waits: a slot held by another operation (a
// model being prepared, a transcription) reads as busy.
//
// The controller holds one engine for the process; until a model can be
// loaded, that is `EmptyLocalEngine`. Any thread.

#include <cstdint>

namespace vz::voice {

enum class LocalEngineSlot : std::uint8_t { Empty, Loaded, Busy };

class LocalSpeechEngine {
 public:
  virtual ~LocalSpeechEngine() = default;
  // Set once a model is committed; never cleared.
  virtual bool model_ready() const = 0;
  // Tries the slot without waiting and lets it go at once.
  virtual LocalEngineSlot probe_slot() = 0;
};

// No model, and nothing that could load one.
class EmptyLocalEngine final : public LocalSpeechEngine {
 public:
  bool model_ready() const override { return false; }
  LocalEngineSlot probe_slot() override { return LocalEngineSlot::Empty; }
};

}  // namespace vz::voice
