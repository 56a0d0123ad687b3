#pragma once

// The only operations through which the desktop core reports a failure of
// its own. Each names the failure by a fixed code, an optional stage and a
// few classifying tags, never by free text, and sends at most one event per
// distinct failure a minute. Without a usable client (telemetry not
// started, no endpoint) or with failure reports switched off they return
// quietly; the 60-second window starts either way.
//
// Every operation may be called from any thread or task and cannot fail.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "account/vault/session_store_telemetry.hpp"
#include "app/telemetry/event.hpp"
#include "app/telemetry/hub.hpp"
#include "domain/app_error.hpp"
#include "libs/core/clock.hpp"

namespace vz::app::telemetry {

// Stored sign-in session operations (the stage of their failures): the
// session store's own stages, named as it names them.
using StoredSessionOperation = account::PersistenceStage;
using account::name;

// Requests to the hosted sign-in service.
enum class AuthRequestOperation : std::uint8_t { Profile, Account };
std::string_view name(AuthRequestOperation operation);

enum class AuthRequestFailure : std::uint8_t {
  Transport,
  ResponseRead,
  HttpStatus,
  ResponseDecode,
  ResponseValidation
};
std::string_view name(AuthRequestFailure failure);

enum class ServiceUnavailable : std::uint8_t { No, Yes };

// The `io_kind` tag of an operating-system error: "not_found",
// "permission_denied", "read_only", "storage_full" or "other".
std::string_view io_kind(std::error_code error);

inline constexpr std::chrono::seconds kReportWindow{60};

// The engine behind the operations: the hub they capture through, the clock
// of the 60-second window and the recent-report map. The hub must outlive it.
class FailureCapture {
 public:
  FailureCapture(Hub& hub, std::shared_ptr<const core::Clock> clock);

  Hub& hub() const { return hub_; }

  // Where a public operation was entered: its own entry address and the
  // address of one of its locals, so the stack starts at its caller.
  struct Site {
    const void* entry;
    const void* marker;
  };
  void capture_with_level(Site site, std::string_view code, std::optional<std::string_view> stage,
                          std::optional<std::string_view> detail1, std::optional<std::string_view> detail2,
                          Level level);

 private:
  using Key =
      std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
  // Records the report in the window; false when the key is still silenced.
  bool admit(const Key& key);

  Hub& hub_;
  std::shared_ptr<const core::Clock> clock_;
  std::mutex mutex_;
  std::map<Key, core::SteadyTime> recent_;
};

// The operations, each through the engine it is given (the application
// state owns the program's one).

// code; level error.
void capture_failure(FailureCapture& engine, std::string_view code);
// "startup_failed", stage = the stage's name, tag failure_step; level error.
void capture_startup_failure(FailureCapture& engine, std::optional<domain::StartupStage> stage,
                             std::optional<domain::StartupStep> step);
// "filesystem_failed", tag io_kind; level error.
void capture_filesystem_failure(FailureCapture& engine, std::error_code error);
// "auth_service_unavailable" (flag set) or "auth_response_invalid"; tags
// auth_operation, auth_failure_kind and http_status; the operation and kind
// are part of the report key.
void capture_auth_request_failure(FailureCapture& engine, AuthRequestOperation operation, AuthRequestFailure failure,
                                  std::optional<std::uint16_t> http_status, ServiceUnavailable unavailable);
// "auth_persistence_unavailable" (error), "auth_persistence_recovered" and
// "auth_persistence_session_only" (warnings), stage = the operation's name.
void capture_auth_persistence_failure(FailureCapture& engine, StoredSessionOperation operation);
void capture_auth_persistence_recovered(FailureCapture& engine, StoredSessionOperation operation);
void capture_auth_persistence_session_only(FailureCapture& engine, StoredSessionOperation operation);

// The application's failure reporter: the operations above over one
// engine. The command dispatcher sends each failed call's report through
// it, once.
class TelemetryFailureReporter final : public domain::FailureReporter {
 public:
  explicit TelemetryFailureReporter(std::shared_ptr<FailureCapture> engine) : engine_(std::move(engine)) {}
  void capture_failure(std::string_view code) override;
  void capture_filesystem_failure(std::error_code io) override;
  void capture_startup_failure(domain::StartupStage stage, std::optional<domain::StartupStep> step) override;

 private:
  std::shared_ptr<FailureCapture> engine_;
};

}  // namespace vz::app::telemetry
