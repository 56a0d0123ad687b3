#pragma once

// The local engine's seam over the real whisper.cpp, built with ggml for the
// CPU only. Linked only by the programs that transcribe on the device.

#include <memory>

#include <whisper.h>

#include "voice/dictation/whisper_api.hpp"

namespace vz::voice {

std::shared_ptr<WhisperApi> native_whisper_api();

// whisper.cpp's greedy defaults with the engine's choices: best of 1, no
// translation, no previous text, text only, nothing printed, blank and
// non-speech tokens suppressed, thresholds 2.4 (entropy), -1.0
// (log-probability) and 0.6 (no speech), and `should_abort` on the abort
// flag. The language points into `decoding`, which must outlive the result.
whisper_full_params native_decoding_params(const WhisperDecoding& decoding);
// GPU and flash attention off, device 0, no DTW token timestamps.
whisper_context_params native_context_params();

}  // namespace vz::voice
