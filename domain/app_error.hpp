#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "libs/core/files/disk_full.hpp"

// The failure type of services, stores and start-up code that have no error
// enumeration of their own, and the reply that commands give the front end on
// failure. Both are plain values that move freely between threads.
namespace vz::domain {

enum class StartupStage : std::uint8_t {
  PathResolution,
  PathHardening,
  AgentPersistence,
  Persistence,
  ChatRuntime,
  BrowserRuntime,
  MainWebviewResize,
  MicrophonePolicy,
  CredentialVault,
  AuthClient,
  HostedClient,
};

enum class StartupStep : std::uint8_t {
  CreateDirectory,
  Canonicalize,
  HardenDirectory,
  Containment,
  ProviderDirectory,
  HardenDatabaseFile,
};

// snake_case names; they are also telemetry tags, so they never change.
std::string_view name(StartupStage stage);
std::string_view name(StartupStep step);

enum class AppErrorKind : std::uint8_t {
  Database,
  Serialization,
  Filesystem,
  WorkspaceMissing,
  PersistedDataInvalid,
  InvalidRequest,
  UnsupportedSchema,
  BackgroundTask,
  Startup,
  PersistenceLock,
  Internal,
};

// A sentence fixed at compile time. The consteval constructor rejects text
// built at run time, so user input can never end up in a refusal message.
class StaticSentence {
 public:
  // Implicit, so that call sites read invalid_request("The name is empty.").
  consteval StaticSentence(const char* text) : text_(text) {}
  consteval StaticSentence(std::string_view text) : text_(text) {}
  // For a sentence picked at run time from a table of fixed sentences (an
  // error enumeration's message()). The text must live in static storage.
  static StaticSentence from_table(std::string_view fixed_text) { return StaticSentence(fixed_text, 0); }
  std::string_view text() const { return text_; }

 private:
  StaticSentence(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

class AppError {
 public:
  // `detail` is the database library's code and message; it is for local
  // logs only and never reaches the window or telemetry.
  static AppError database(std::string detail);
  // A database failure because the disk that holds it is full.
  static AppError database_disk_full(std::string detail);
  // `detail` is the JSON reader's or writer's message, for local logs only.
  static AppError serialization(std::string detail);
  static AppError filesystem(std::error_code io);
  static AppError workspace_missing();
  static AppError persisted_data_invalid();
  // `sentence` is a complete sentence addressed to the user.
  static AppError invalid_request(StaticSentence sentence);
  static AppError unsupported_schema();
  static AppError background_task();
  static AppError startup(StartupStage stage, std::optional<StartupStep> step = std::nullopt);
  static AppError persistence_lock();
  static AppError internal();

  AppErrorKind kind() const { return kind_; }
  // The database or a file could not be written because its disk is full.
  bool disk_full() const;
  // Database and Serialization detail; empty for other kinds.
  const std::string& detail() const { return detail_; }
  // Filesystem error; empty for other kinds.
  std::error_code io_error() const { return io_; }
  // InvalidRequest sentence; empty for other kinds.
  std::string_view sentence() const { return sentence_; }
  // Startup stage and step; meaningful only for Startup.
  StartupStage stage() const { return stage_; }
  std::optional<StartupStep> step() const { return step_; }

  // The fixed English text used in logs and as a JSON reader's error message.
  // It never includes the detail, the I/O error or the start-up step.
  std::string to_string() const;

 private:
  explicit AppError(AppErrorKind kind) : kind_(kind) {}

  AppErrorKind kind_;
  std::string detail_;
  std::error_code io_;
  std::string_view sentence_;
  StartupStage stage_ = StartupStage::PathResolution;
  std::optional<StartupStep> step_;
  bool database_full_ = false;
};

// The failure reply of a command: a stable snake_case code the front end may
// branch on and one sentence for the user. Both are static text.
struct CommandError {
  std::string_view code;
  std::string_view message;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// What a failed command answers when the disk is full.
inline constexpr CommandError kDiskFull{core::kDiskFullCode, core::kDataDiskFullSentence};

// {"code": ..., "message": ...}, in that order and nothing else.
void to_json(nlohmann::ordered_json& json, const CommandError& error);
nlohmann::ordered_json to_json(const CommandError& error);

// Where failures that the window does not learn about are reported (crash
// telemetry). Reports carry a fixed code, an I/O error to be classified, or
// a start-up stage and step: never message text, paths or user data.
// Implementations must be safe to call from any thread. The application
// state owns the program's reporter and hands it to whoever reports.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual void capture_failure(std::string_view code) = 0;
  virtual void capture_filesystem_failure(std::error_code io) = 0;
  virtual void capture_startup_failure(StartupStage stage, std::optional<StartupStep> step) = 0;
};

// What crash telemetry is to learn about one failure, as a value: the
// conversions below only say it, and the one place that answers the window
// (the command dispatcher) sends it, so that every failure is reported once.
class FailureReport {
 public:
  enum class Kind : std::uint8_t { Code, Filesystem, Startup };

  // `fixed_code` is a snake_case tag in static storage ("database_failed").
  static FailureReport code(std::string_view fixed_code);
  static FailureReport filesystem(std::error_code io);
  static FailureReport startup(StartupStage stage, std::optional<StartupStep> step);

  Kind kind() const { return kind_; }
  std::string_view fixed_code() const { return code_; }
  std::error_code io_error() const { return io_; }
  StartupStage stage() const { return stage_; }
  std::optional<StartupStep> step() const { return step_; }

  void send_to(FailureReporter& reporter) const;

  friend bool operator==(const FailureReport&, const FailureReport&) = default;

 private:
  explicit FailureReport(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string_view code_;
  std::error_code io_;
  StartupStage stage_ = StartupStage::PathResolution;
  std::optional<StartupStep> step_;
};

// The report that belongs to an AppError: the finer internal kinds (database,
// serialization, file system, persisted data, background task, start-up,
// persistence lock) have one; the kinds the window is told about have none.
// Pure.
std::optional<FailureReport> failure_report(const AppError& error);

// The one conversion from AppError to CommandError. The window sees only
// "invalid_request", "workspace_missing", "unsupported_schema" and
// "internal_error". Pure: it reports nothing (see failure_report and
// CommandFailure). Never fails; callable from any thread.
CommandError to_command_error(const AppError& error);

// How a failure reaches the window: most features answer the object
// {"code", "message"}; a few answer their message alone, as a JSON string.
enum class FailureForm : std::uint8_t { Record, MessageOnly };

// A command's failure: the reply, its form and what crash telemetry is to
// learn about it. Converts from a CommandError (nothing to report) and from
// an AppError (its reply and its report).
struct CommandFailure {
  CommandError error;
  FailureForm form = FailureForm::Record;
  std::optional<FailureReport> report;

  CommandFailure(CommandError reply) : error(reply) {}  // NOLINT: implicit by design
  CommandFailure(const AppError& failure)               // NOLINT: implicit by design
      : error(to_command_error(failure)), report(failure_report(failure)) {}
  CommandFailure(CommandError reply, FailureForm reply_form, std::optional<FailureReport> failure_report = {})
      : error(reply), form(reply_form), report(std::move(failure_report)) {}

  // A reply whose message is a text made at run time (another program's
  // own message, already cleaned by the caller); the failure keeps it, so
  // `error.message` stays valid in every copy.
  static CommandFailure with_text(std::string_view fixed_code, std::string text) {
    auto kept = std::make_shared<const std::string>(std::move(text));
    CommandFailure failure(CommandError{fixed_code, *kept});
    failure.kept_text = std::move(kept);
    return failure;
  }

  friend bool operator==(const CommandFailure& a, const CommandFailure& b) {
    return a.error.code == b.error.code && a.error.message == b.error.message && a.form == b.form &&
           a.report == b.report;
  }

 private:
  std::shared_ptr<const std::string> kept_text;
};

// The reply payload: {"code": ..., "message": ...} or the message alone.
nlohmann::ordered_json to_json(const CommandFailure& failure);

// A command's refusal with `error`, as a command's body answers it.
inline std::unexpected<CommandFailure> refused(const CommandError& error) {
  return std::unexpected(CommandFailure(error));
}

}  // namespace vz::domain
