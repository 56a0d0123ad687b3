#pragma once

// The voice module: the one microphone of the process, which dictation and
// voice creation share, so that at most one probe or capture runs at a
// time in the whole program, and the import of the Vocalyn app's data.
// Its tool processes go through the process's child reaper. The backend
// keeps no process running between operations; the importer's kept preview
// is forgotten when the account's requests are interrupted (sign-out), by
// the quit's cancel of the import (`clear`) and when the window loads a
// new page.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
class VoiceCaptureBackend;
struct ModuleContext;
}  // namespace vz::platform

namespace vz::voice {

class VocalynImporter;

struct VoiceModule final : platform::AppModule {
  struct Inputs {
    persistence::PersistenceService persistence;
    // The user's configuration and data homes (none when unknown).
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
  };

  std::shared_ptr<platform::VoiceCaptureBackend> capture;
  std::shared_ptr<VocalynImporter> vocalyn;

  void register_states(platform::ModuleStates& states) const override;
  // InterruptRequests: the Vocalyn preview is forgotten.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // Forgets the Vocalyn preview at once.
  void clear() const;

  static std::shared_ptr<VoiceModule> build(const platform::ModuleContext& context, Inputs inputs);
};

}  // namespace vz::voice
