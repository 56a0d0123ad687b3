/*
 * Lets whisper.cpp poll a job's abort flag; a null pointer never aborts.
 */
#include "voice/dictation/whisper_api.hpp"

namespace vz::voice {

bool should_abort(void* flag) {
  return flag != nullptr && static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
}

}  // namespace vz::voice
