/*
 * Builds AppError values and turns each into two independent results: the reply for the window and
 * the report for telemetry. Each factory sets the kind and only the fields that kind uses, and the
 * conversions then switch on the kind to decide which fields to read. Creating a report sends
 * nothing; that happens when send_to is called with a reporter. The texts in replies and the codes
 * in reports are views of static strings, so both results may outlive the AppError they came from.
 */
#include "domain/app_error.hpp"

#include <utility>

namespace vz::domain {

// Without a default case, a compiler with switch warnings on can point out a stage that was added
// without a name. The return after the switch is reached only by a value outside the enumeration,
// for instance from a cast, and then reads like the first stage.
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

// The kind stays Database and only the flag differs. So failure_report still answers
// "database_failed", while to_command_error answers kDiskFull instead of the generic reply.
AppError AppError::database_disk_full(std::string detail) {
  AppError error = database(std::move(detail));
  error.database_full_ = true;
  return error;
}

// A database failure carries no error code, so the flag set at construction decides. For a file,
// comparing with std::errc matches by meaning and not by category: ENOSPC in the system category
// counts as well as no_space_on_device in the generic one. Comparing raw values would lose that.
bool AppError::disk_full() const {
  if (kind_ == AppErrorKind::Database) return database_full_;
  return kind_ == AppErrorKind::Filesystem && io_ == std::errc::no_space_on_device;
}

AppError AppError::serialization(std::string detail) {
  AppError error(AppErrorKind::Serialization);
  error.detail_ = std::move(detail);
  return error;
}

AppError AppError::filesystem(std::error_code io) {
  AppError error(AppErrorKind::Filesystem);
  // The code is kept with its category, which both the comparison in disk_full and the later
  // report depend on.
  error.io_ = io;
  return error;
}

AppError AppError::workspace_missing() { return AppError(AppErrorKind::WorkspaceMissing); }

AppError AppError::persisted_data_invalid() { return AppError(AppErrorKind::PersistedDataInvalid); }

AppError AppError::invalid_request(StaticSentence sentence) {
  AppError error(AppErrorKind::InvalidRequest);
  // Keeps a view, not a copy. This works because a StaticSentence refers to static text, which
  // outlives both the parameter and this error.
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
      // Besides Startup, the one kind that adds a payload to the fixed wording. The sentence may
      // appear in logs because it is static text, unlike the detail of a database or serialization
      // failure.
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

// The JSON library finds this overload by argument-dependent lookup, so `ordered_json json =
// reply;` works without naming it. Its signature and namespace have to stay as they are for that.
void to_json(nlohmann::ordered_json& json, const CommandError& error) {
  // Discards whatever the caller's value held. ordered_json then keeps insertion order, so the
  // order of the two assignments is the order in the payload.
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

// The shared reply for kinds whose cause is kept from the window. For all of them but Internal,
// failure_report passes a code, an I/O error or a start-up stage to telemetry instead.
constexpr CommandError kInternalError{"internal_error", "Velmora could not complete that operation."};

}  // namespace

FailureReport FailureReport::code(std::string_view fixed_code) {
  FailureReport report(Kind::Code);
  report.code_ = fixed_code;
  return report;
}

FailureReport FailureReport::filesystem(std::error_code io) {
  FailureReport report(Kind::Filesystem);
  report.io_ = io;
  return report;
}

FailureReport FailureReport::startup(StartupStage stage, std::optional<StartupStep> step) {
  FailureReport report(Kind::Startup);
  report.stage_ = stage;
  report.step_ = step;
  return report;
}

// Makes one reporter call with the fields that the matching factory filled. Nothing records that a
// report was sent, so calling this twice reports the failure twice.
void FailureReport::send_to(FailureReporter& reporter) const {
  switch (kind_) {
    case Kind::Code:
      reporter.capture_failure(code_);
      return;
    case Kind::Filesystem:
      reporter.capture_filesystem_failure(io_);
      return;
    case Kind::Startup:
      reporter.capture_startup_failure(stage_, step_);
      return;
  }
}

// Only fixed codes, the I/O error and the start-up stage and step leave here.
std::optional<FailureReport> failure_report(const AppError& error) {
  switch (error.kind()) {
    case AppErrorKind::Database:
      return FailureReport::code("database_failed");
    case AppErrorKind::Serialization:
      return FailureReport::code("serialization_failed");
    case AppErrorKind::Filesystem:
      return FailureReport::filesystem(error.io_error());
    case AppErrorKind::PersistedDataInvalid:
      return FailureReport::code("persisted_data_invalid");
    case AppErrorKind::BackgroundTask:
      return FailureReport::code("background_task_failed");
    case AppErrorKind::Startup:
      return FailureReport::startup(error.stage(), error.step());
    case AppErrorKind::PersistenceLock:
      return FailureReport::code("persistence_lock_failed");
    // The first three kinds get a reply of their own in to_command_error. Internal does not: the
    // window sees "internal_error" and telemetry hears nothing. Listing the kinds, with no
    // default, keeps switch warnings useful when a kind is added.
    case AppErrorKind::WorkspaceMissing:
    case AppErrorKind::InvalidRequest:
    case AppErrorKind::UnsupportedSchema:
    case AppErrorKind::Internal:
      return std::nullopt;
  }
  return std::nullopt;
}

CommandError to_command_error(const AppError& error) {
  // Must come before the switch, which sees only the kind and would give a full disk the generic
  // reply. A filesystem error for no space leaves here with kDiskFull; one for denied permission
  // goes on to kInternalError.
  if (error.disk_full()) return kDiskFull;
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

nlohmann::ordered_json to_json(const CommandFailure& failure) {
  // The parentheses matter: with braces the library may take the message as an initializer list
  // and build a one-element array instead of a string. The code is left out in this form, so the
  // front end cannot branch on it.
  if (failure.form == FailureForm::MessageOnly) return nlohmann::ordered_json(failure.error.message);
  // Selects the CommandError overload as the exact match. A CommandError also converts implicitly
  // to CommandFailure, so without that overload this call would come back here without end.
  return to_json(failure.error);
}

}  // namespace vz::domain
