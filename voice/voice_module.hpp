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
// interrupted (sign-out), at the quit's ForgetVocalynPreview (`clear`) and
// when the window loads a new page. Dictation's take is cancelled with it at
// sign-out; quit cancels it (CancelDictation) and joins the take's task.
// Voice creation is cancelled, and waited for, when the account's requests
// are interrupted and at the quit's CancelVoiceCreation, whose Last stage
// also joins its tasks; a new page starts its cancel.
// The live voice sockets are closed by the sign-out teardown, when the
// window loads a new page (whose channels are then gone) and at quit,
// which joins their tasks.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
class FrontEndChannels;
class NotificationBell;
class VoiceCaptureBackend;
struct ModuleContext;
}  // namespace vz::platform
namespace vz::hosted {
struct BearerHandle;
}
namespace vz::account {
class AuthService;
}
namespace vz::agent_commands {
class AgentDraftingService;
}

namespace vz::voice {

class DictationController;
class DictationTranscriber;
class VelmoraVoiceTranscriber;
class VocalynImporter;
class VoiceCreateController;
class VoiceCreateSignInWatch;
class VoiceLiveSockets;
class WhisperApi;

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
    // Voice creation drafts through "Create with AI" and watches the
    // sign-in service (none without a hosted service: nothing to watch).
    std::shared_ptr<agent_commands::AgentDraftingService> drafting;
    std::shared_ptr<account::AuthService> auth;
    // The channels on which live voice events reach the front end (none
    // without a shell: no socket can open).
    std::shared_ptr<platform::FrontEndChannels> channels;
    // whisper.cpp for the on-device engine; none leaves the engine empty,
    // refusing every model.
    std::shared_ptr<WhisperApi> whisper;
  };

  std::shared_ptr<platform::VoiceCaptureBackend> capture;
  std::shared_ptr<VocalynImporter> vocalyn;
  std::shared_ptr<VelmoraVoiceTranscriber> transcriber;
  std::shared_ptr<DictationTranscriber> dictation_transcriber;
  std::shared_ptr<DictationController> dictation;
  std::shared_ptr<VoiceCreateController> voice_create;
  std::shared_ptr<VoiceCreateSignInWatch> voice_create_sign_in;
  std::shared_ptr<VoiceLiveSockets> live_sockets;
  std::shared_ptr<platform::FrontEndChannels> channels;

  void register_states(platform::ModuleStates& states) const override;
  // InterruptRequests: dictation is cancelled and the Vocalyn preview
  // forgotten; voice creation is cancelled and waited for.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
  // Cancels dictation and forgets the Vocalyn preview at once.
  void clear() const;

  static std::shared_ptr<VoiceModule> build(const platform::ModuleContext& context, Inputs inputs);

 private:
  // The Last stage: the takes, creations, uploads and sockets joined.
  boost::asio::awaitable<void> join() const;
};

}  // namespace vz::voice
