#pragma once

// The voice module: the one microphone of the process, which dictation and
// voice creation share, so that at most one probe or capture runs at a
// time in the whole program; the dictation controller's devices,
// availability and settings; and the one hosted transcriber, shared by
// dictation (through its adapter) and voice creation. Its tool processes
// go through the process's child reaper. The backend keeps no process
// running between operations; quit's Last stage joins the transcription
// uploads still running to their bound.

#include <memory>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
class VoiceCaptureBackend;
struct ModuleContext;
}  // namespace vz::platform
namespace vz::hosted {
struct BearerHandle;
}

namespace vz::voice {

class DictationController;
class DictationTranscriber;
class VelmoraVoiceTranscriber;

struct VoiceModule final : platform::AppModule {
  std::shared_ptr<platform::VoiceCaptureBackend> capture;
  std::shared_ptr<VelmoraVoiceTranscriber> transcriber;
  std::shared_ptr<DictationTranscriber> dictation_transcriber;
  std::shared_ptr<DictationController> dictation;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  // `bearer` is the hosted module's client; without a hosted service the
  // transcriber answers Unavailable.
  static std::shared_ptr<VoiceModule> build(const platform::ModuleContext& context,
                                            persistence::PersistenceService persistence,
                                            std::shared_ptr<const hosted::BearerHandle> bearer);
};

}  // namespace vz::voice
