#include "voice/voice_module.hpp"

#include "platform/module_context.hpp"
#include "platform/voice_capture_linux.hpp"

namespace vz::voice {

void VoiceModule::register_states(platform::ModuleStates& states) const { states.add(capture); }

std::shared_ptr<VoiceModule> VoiceModule::build(const platform::ModuleContext& context) {
  auto module = std::make_shared<VoiceModule>();
  module->capture = std::make_shared<platform::NativeVoiceCaptureBackend>(context.reaper);
  return module;
}

}  // namespace vz::voice
