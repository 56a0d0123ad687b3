#include "voice/voice_module.hpp"

#include "platform/module_context.hpp"
#include "platform/voice_capture_linux.hpp"
#include "voice/dictation_controller.hpp"
#include "voice/velmora_voice_transcriber.hpp"
#include "voice/vocalyn_importer.hpp"

namespace vz::voice {

void VoiceModule::register_states(platform::ModuleStates& states) const {
  states.add(capture);
  states.add(vocalyn);
  states.add(transcriber);
  states.add(dictation_transcriber);
  states.add(dictation);
}

boost::asio::awaitable<void> VoiceModule::account_stage(platform::AccountStage stage) const {
  if (stage == platform::AccountStage::InterruptRequests) clear();
  co_return;
}

void VoiceModule::clear() const {
  if (dictation) dictation->cancel_all();
  if (vocalyn) vocalyn->clear();
}

boost::asio::awaitable<void> VoiceModule::quit_stage(platform::QuitStage, core::BlockingPool&) const {
  auto ending = dictation->shut_down();
  co_await std::move(ending);
  auto stopping = transcriber->stop();
  co_await std::move(stopping);
}

std::shared_ptr<VoiceModule> VoiceModule::build(const platform::ModuleContext& context, Inputs inputs) {
  auto module = std::make_shared<VoiceModule>();
  module->capture = std::make_shared<platform::NativeVoiceCaptureBackend>(context.reaper);
  module->vocalyn = std::make_shared<VocalynImporter>(VocalynImporter::Options{
      .config_home = std::move(inputs.config_home),
      .data_home = std::move(inputs.data_home),
      .persistence = inputs.persistence,
      .clock = context.clock,
      .blocking = context.blocking,
  });
  module->transcriber =
      std::make_shared<VelmoraVoiceTranscriber>(std::move(inputs.bearer), context.clock, context.executor);
  module->dictation_transcriber = std::make_shared<HostedDictationTranscriber>(module->transcriber);
  module->dictation = std::make_shared<DictationController>(
      DictationController::Parts{.persistence = std::move(inputs.persistence),
                                 .capture = module->capture,
                                 .transcriber = module->dictation_transcriber,
                                 .local = std::make_shared<EmptyLocalEngine>(),
                                 .clock = context.clock},
      context.executor);
  module->dictation->with_native_cues(std::move(inputs.bell));
  return module;
}

}  // namespace vz::voice
