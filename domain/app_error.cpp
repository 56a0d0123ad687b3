#include "domain/app_error.hpp"

#include <mutex>
#include <utility>

namespace vz::domain {

std::string_view name(StartupStage stage) {
  switch (stage) {
    case StartupStage::PathResolution:
      return "path_resolution";
    case StartupStage::PathHardening:
      return "path_hardening";
    case StartupStage::AgentPersistence:
      return "agent_persistence";
    case StartupStage::Persistence:
      return "persistence";
    case StartupStage::ChatRuntime:
      return "chat_runtime";
    case StartupStage::BrowserRuntime:
      return "browser_runtime";
    case StartupStage::MainWebviewResize:
      return "main_webview_resize";
    case StartupStage::MicrophonePolicy:
      return "microphone_policy";
    case StartupStage::CredentialVault:
      return "credential_vault";
    case StartupStage::AuthClient:
      return "auth_client";
    case StartupStage::HostedClient:
      return "hosted_client";
  }
  return "path_resolution";
}

std::string_view name(StartupStep step) {
  switch (step) {
    case StartupStep::CreateDirectory:
      return "create_directory";
    case StartupStep::Canonicalize:
      return "canonicalize";
    case StartupStep::HardenDirectory:
      return "harden_directory";
    case StartupStep::Containment:
      return "containment";
    case StartupStep::ProviderDirectory:
      return "provider_directory";
    case StartupStep::HardenDatabaseFile:
      return "harden_database_file";
  }
  return "create_directory";
}

AppError AppError::database(std::string detail) {
  AppError error(AppErrorKind::Database);
  error.detail_ = std::move(detail);
  return error;
}

AppError AppError::serialization(std::string detail) {
  AppError error(AppErrorKind::Serialization);
  error.detail_ = std::move(detail);
  return error;
}

AppError AppError::filesystem(std::error_code io) {
  AppError error(AppErrorKind::Filesystem);
  error.io_ = io;
  return error;
}

AppError AppError::workspace_missing() { return AppError(AppErrorKind::WorkspaceMissing); }

AppError AppError::persisted_data_invalid() { return AppError(AppErrorKind::PersistedDataInvalid); }

AppError AppError::invalid_request(StaticSentence sentence) {
  AppError error(AppErrorKind::InvalidRequest);
  error.sentence_ = sentence.text();
  return error;
}

AppError AppError::unsupported_schema() { return AppError(AppErrorKind::UnsupportedSchema); }

AppError AppError::background_task() { return AppError(AppErrorKind::BackgroundTask); }

AppError AppError::startup(StartupStage stage, std::optional<StartupStep> step) {
  AppError error(AppErrorKind::Startup);
  error.stage_ = stage;
  error.step_ = step;
  return error;
}

AppError AppError::persistence_lock() { return AppError(AppErrorKind::PersistenceLock); }

AppError AppError::internal() { return AppError(AppErrorKind::Internal); }

std::string AppError::to_string() const {
  switch (kind_) {
    case AppErrorKind::Database:
      return "database operation failed";
    case AppErrorKind::Serialization:
      return "serialization operation failed";
    case AppErrorKind::Filesystem:
      return "filesystem operation failed";
    case AppErrorKind::WorkspaceMissing:
      return "workspace folder is unavailable";
    case AppErrorKind::PersistedDataInvalid:
      return "persisted data is invalid";
    case AppErrorKind::InvalidRequest:
      return "input is invalid: " + std::string(sentence_);
    case AppErrorKind::UnsupportedSchema:
      return "a newer schema version is present";
    case AppErrorKind::BackgroundTask:
      return "background operation failed";
    case AppErrorKind::Startup:
      return "startup failed during " + std::string(name(stage_));
    case AppErrorKind::PersistenceLock:
      return "persistence lock is unavailable";
    case AppErrorKind::Internal:
      return "internal operation failed";
  }
  return "internal operation failed";
}

void to_json(nlohmann::ordered_json& json, const CommandError& error) {
  json = nlohmann::ordered_json::object();
  json["code"] = error.code;
  json["message"] = error.message;
}

nlohmann::ordered_json to_json(const CommandError& error) {
  nlohmann::ordered_json json;
  to_json(json, error);
  return json;
}

namespace {

struct ReporterSlot {
  std::mutex mutex;
  std::shared_ptr<FailureReporter> reporter;
};

ReporterSlot& reporter_slot() {
  static ReporterSlot slot;
  return slot;
}

// A copy of the installed reporter, so that reporting runs without the lock
// and a reporter may be replaced while another thread reports through it.
std::shared_ptr<FailureReporter> current_reporter() {
  ReporterSlot& slot = reporter_slot();
  std::lock_guard lock(slot.mutex);
  return slot.reporter;
}

// The telemetry step of the conversion: only fixed codes, the I/O error and
// the start-up stage and step leave here.
void report(const AppError& error) {
  auto reporter = current_reporter();
  if (!reporter) {
    return;
  }
  switch (error.kind()) {
    case AppErrorKind::Database:
      reporter->capture_failure("database_failed");
      break;
    case AppErrorKind::Serialization:
      reporter->capture_failure("serialization_failed");
      break;
    case AppErrorKind::Filesystem:
      reporter->capture_filesystem_failure(error.io_error());
      break;
    case AppErrorKind::PersistedDataInvalid:
      reporter->capture_failure("persisted_data_invalid");
      break;
    case AppErrorKind::BackgroundTask:
      reporter->capture_failure("background_task_failed");
      break;
    case AppErrorKind::Startup:
      reporter->capture_startup_failure(error.stage(), error.step());
      break;
    case AppErrorKind::PersistenceLock:
      reporter->capture_failure("persistence_lock_failed");
      break;
    case AppErrorKind::WorkspaceMissing:
    case AppErrorKind::InvalidRequest:
    case AppErrorKind::UnsupportedSchema:
    case AppErrorKind::Internal:
      break;
  }
}

constexpr CommandError kInternalError{"internal_error", "Velmora could not complete that operation."};

}  // namespace

std::shared_ptr<FailureReporter> install_failure_reporter(std::shared_ptr<FailureReporter> reporter) {
  ReporterSlot& slot = reporter_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.reporter, std::move(reporter));
}

CommandError to_command_error(AppError error) {
  report(error);
  switch (error.kind()) {
    case AppErrorKind::WorkspaceMissing:
      return {"workspace_missing",
              "This workspace folder is unavailable. Reconnect it or check folder access and try again."};
    case AppErrorKind::InvalidRequest:
      // The sentence is static text (see StaticSentence), so the reply may
      // keep viewing it after `error` is gone.
      return {"invalid_request", error.sentence()};
    case AppErrorKind::UnsupportedSchema:
      return {"unsupported_schema", "This state was written by a newer Velmora build."};
    case AppErrorKind::Database:
    case AppErrorKind::Serialization:
    case AppErrorKind::Filesystem:
    case AppErrorKind::PersistedDataInvalid:
    case AppErrorKind::BackgroundTask:
    case AppErrorKind::Startup:
    case AppErrorKind::PersistenceLock:
    case AppErrorKind::Internal:
      return kInternalError;
  }
  return kInternalError;
}

}  // namespace vz::domain
