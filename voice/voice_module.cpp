/*
 * Builds the voice objects and stops them again as the account or the process moves through its
 * stages. `build` creates them in dependency order, because dictation and voice creation are
 * handed the same capture and the same hosted transcriber. `register_states` then adds every one
 * to the module states, and the stage methods cancel running work first and join it last. Voice
 * creation and its sign-in watch exist only when a drafting service was given, so the stage
 * methods test `voice_create` before they use either.
 */
#include "voice/voice_module.hpp"

#include "agents/commands/agent_drafting_ports.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "platform/module_context.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/live/voice_live_sockets.hpp"
#include "voice/transcription/velmora_voice_transcriber.hpp"
#include "voice/vocalyn/vocalyn_importer.hpp"
#include "voice/voice_create/voice_create_commands.hpp"
#include "voice/voice_create/voice_create_controller.hpp"

namespace vz::voice {

void VoiceModule::register_states(platform::ModuleStates& states) const {
  states.add(capture);
  states.add(vocalyn);
  states.add(transcriber);
  states.add(dictation_transcriber);
  states.add(dictation);
  states.add(voice_create);
  states.add(voice_create_sign_in);
  states.add(live_sockets);
  states.add(channels);
}

boost::asio::awaitable<void> VoiceModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::InterruptRequests) co_return;
  // Runs before the early return below, so dictation and the preview are dealt with even when
  // there is no voice creation.
  clear();
  if (!voice_create) co_return;
  auto cancelling = voice_create->cancel_all();
  co_await std::move(cancelling);
}

void VoiceModule::clear() const {
  if (dictation) dictation->cancel_all();
  if (vocalyn) vocalyn->clear();
}

// Each stage does only its own part, and a stage not named here does nothing. Without voice
// creation, CancelVoiceCreation matches no branch and ends at once.
boost::asio::awaitable<void> VoiceModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage == platform::QuitStage::CancelDictation) {
    if (dictation) dictation->cancel_all();
  } else if (stage == platform::QuitStage::ForgetVocalynPreview) {
    clear();
  } else if (stage == platform::QuitStage::CancelVoiceCreation && voice_create) {
    auto cancelling = voice_create->cancel_all();
    co_await std::move(cancelling);
  } else if (stage == platform::QuitStage::Last) {
    auto joining = join();
    co_await std::move(joining);
  }
}

// The two users of the hosted transcriber end before it is stopped, so neither can start an upload
// on a stopped one. Dictation, transcriber and sockets are used unchecked because `build` sets
// them on every path.
boost::asio::awaitable<void> VoiceModule::join() const {
  auto ending = dictation->shut_down();
  co_await std::move(ending);
  if (voice_create) {
    // One check covers both pointers: `build_voice_create` sets the watch whenever it sets the
    // controller. The watch stops first.
    auto watching = voice_create_sign_in->stop();
    co_await std::move(watching);
    auto creating = voice_create->shut_down();
    co_await std::move(creating);
  }
  auto stopping = transcriber->stop();
  co_await std::move(stopping);
  auto closing = live_sockets->stop();
  co_await std::move(closing);
}

namespace {

// Copies `capture` and `transcriber` out of the module, so both must be set before the call.
// Without a drafting service it leaves both voice creation pointers null.
void build_voice_create(VoiceModule& module, const platform::ModuleContext& context,
                        std::shared_ptr<agent_commands::AgentDraftingService> drafting,
                        std::shared_ptr<account::AuthService> auth) {
  if (!drafting) return;
  module.voice_create = std::make_shared<VoiceCreateController>(
      VoiceCreateController::Parts{.capture = module.capture,
                                   .transcriber = module.transcriber,
                                   .drafting = std::make_shared<NativeVoiceDraftingBackend>(std::move(drafting)),
                                   .clock = context.clock},
      context.executor);
  std::shared_ptr<agent_commands::DraftSignInWatch> sign_in;
  // Without a sign-in service the watch is still made, around a null pointer, so that `join` has
  // one to stop.
  if (auth) sign_in = std::make_shared<agent_commands::AuthServiceSignInWatch>(std::move(auth));
  module.voice_create_sign_in =
      std::make_shared<VoiceCreateSignInWatch>(std::move(sign_in), context.clock, context.executor);
}

std::shared_ptr<LocalSpeechEngine> local_engine(std::shared_ptr<WhisperApi> whisper, core::BlockingPool& blocking) {
  if (!whisper) return std::make_shared<EmptyLocalEngine>();
  return std::make_shared<LocalWhisperEngine>(std::move(whisper), blocking);
}

}  // namespace

std::shared_ptr<VoiceModule> VoiceModule::build(const platform::ModuleContext& context, Inputs inputs) {
  auto module = std::make_shared<VoiceModule>();
  module->capture = std::make_shared<platform::NativeVoiceCaptureBackend>(context.reaper);
  // `persistence` is copied here because the dictation parts below move the same input away.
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
                                 .local = local_engine(std::move(inputs.whisper), context.blocking),
                                 .clock = context.clock},
      context.executor);
  module->dictation->with_native_cues(std::move(inputs.bell));
  build_voice_create(*module, context, std::move(inputs.drafting), std::move(inputs.auth));
  module->live_sockets = std::make_shared<VoiceLiveSockets>(context.executor, context.clock);
  module->channels = std::move(inputs.channels);
  return module;
}

}  // namespace vz::voice
