#pragma once

// The voice module: the one microphone of the process, which dictation and
// voice creation share, so that at most one probe or capture runs at a
// time in the whole program; the dictation controller's devices,
// availability and settings; the one hosted transcriber, shared by
// dictation (through its adapter) and voice creation; and the import of the
// Vocalyn app's data. Its tool processes go through the process's child
// reaper. The backend keeps no process running between operations; quit's
// Last stage joins the transcription uploads still running to their bound.
// The importer's kept preview is forgotten when the account's requests are
// interrupted (sign-out), by the quit's cancel of the import (`clear`) and
// when the window loads a new page. Dictation's take is cancelled with it at
// sign-out; quit cancels it and joins the take's task.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
class NotificationBell;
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
class VocalynImporter;

struct VoiceModule final : platform::AppModule {
  struct Inputs {
    persistence::PersistenceService persistence;
    // The user's configuration and data homes (none when unknown).
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
    // The hosted module's client; without a hosted service the transcriber
    // answers Unavailable.
    std::shared_ptr<const hosted::BearerHandle> bearer;
    // The bell on the main window that dictation's cues ring; none rings
    // nothing.
    std::shared_ptr<platform::NotificationBell> bell;
  };

  std::shared_ptr<platform::VoiceCaptureBackend> capture;
  std::shared_ptr<VocalynImporter> vocalyn;
  std::shared_ptr<VelmoraVoiceTranscriber> transcriber;
  std::shared_ptr<DictationTranscriber> dictation_transcriber;
  std::shared_ptr<DictationController> dictation;

  void register_states(platform::ModuleStates& states) const override;
  // InterruptRequests: dictation is cancelled and the Vocalyn preview
  // forgotten.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
  // Cancels dictation and forgets the Vocalyn preview at once.
  void clear() const;

  static std::shared_ptr<VoiceModule> build(const platform::ModuleContext& context, Inputs inputs);
};

}  // namespace vz::voice
