#include "voice/voice_module.hpp"

#include "platform/module_context.hpp"
#include "platform/voice_capture_linux.hpp"
#include "voice/vocalyn_importer.hpp"

namespace vz::voice {

void VoiceModule::register_states(platform::ModuleStates& states) const {
  states.add(capture);
  states.add(vocalyn);
}

boost::asio::awaitable<void> VoiceModule::account_stage(platform::AccountStage stage) const {
  if (stage == platform::AccountStage::InterruptRequests) clear();
  co_return;
}

void VoiceModule::clear() const {
  if (vocalyn) vocalyn->clear();
}

std::shared_ptr<VoiceModule> VoiceModule::build(const platform::ModuleContext& context, Inputs inputs) {
  auto module = std::make_shared<VoiceModule>();
  module->capture = std::make_shared<platform::NativeVoiceCaptureBackend>(context.reaper);
  module->vocalyn = std::make_shared<VocalynImporter>(VocalynImporter::Options{
      .config_home = std::move(inputs.config_home),
      .data_home = std::move(inputs.data_home),
      .persistence = std::move(inputs.persistence),
      .clock = context.clock,
      .blocking = context.blocking,
  });
  return module;
}

}  // namespace vz::voice
