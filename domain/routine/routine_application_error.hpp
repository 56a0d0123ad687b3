#pragma once

// The failure of the routine service. Commands convert it with
// routine_command_error.

#include <cstdint>
#include <optional>

#include "domain/app_error.hpp"
#include "domain/routine/cadence.hpp"

namespace vz::domain {

enum class RoutineApplicationErrorKind : std::uint8_t {
  App,                 // carries an AppError
  Routine,             // carries the routine model's error (book, routine or cadence)
  Conflict,            // the routines changed since the caller read them
  AgentBusy,           // the Agent already has a turn in progress
  RuntimeUnavailable,  // routine runs are unavailable in this build
};

class RoutineApplicationError {
 public:
  static RoutineApplicationError app(AppError failure) {
    RoutineApplicationError error(RoutineApplicationErrorKind::App);
    error.app_ = std::move(failure);
    return error;
  }
  static RoutineApplicationError routine(RoutineError failure) {
    RoutineApplicationError error(RoutineApplicationErrorKind::Routine);
    error.routine_ = failure;
    return error;
  }
  // Conflict, AgentBusy or RuntimeUnavailable.
  static RoutineApplicationError plain(RoutineApplicationErrorKind kind) { return RoutineApplicationError(kind); }

  RoutineApplicationErrorKind kind() const { return kind_; }
  const std::optional<AppError>& app_error() const { return app_; }
  // Routine only.
  RoutineError routine_error() const { return routine_; }

 private:
  explicit RoutineApplicationError(RoutineApplicationErrorKind kind) : kind_(kind) {}

  RoutineApplicationErrorKind kind_;
  std::optional<AppError> app_;
  RoutineError routine_ = RoutineError::NotFound;
};

}  // namespace vz::domain
