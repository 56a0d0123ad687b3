#pragma once

// The voice module: the one microphone of the process, which dictation and
// voice creation share, so that at most one probe or capture runs at a
// time in the whole program. Its tool processes go through the process's
// child reaper. The backend keeps no process running between operations,
// so the module has no sign-out or quit step of its own.

#include <memory>

#include "platform/app_module.hpp"

namespace vz::platform {
class VoiceCaptureBackend;
struct ModuleContext;
}  // namespace vz::platform

namespace vz::voice {

struct VoiceModule final : platform::AppModule {
  std::shared_ptr<platform::VoiceCaptureBackend> capture;

  void register_states(platform::ModuleStates& states) const override;

  static std::shared_ptr<VoiceModule> build(const platform::ModuleContext& context);
};

}  // namespace vz::voice
