#pragma once

// The routine service's failures as its operations build them, and the
// refusals its commands answer before anything is read. Internal to the
// routine service's files.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "domain/app_error.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "domain/routine/routine_application_error.hpp"
#include "libs/core/uuid.hpp"
#include "routines/routine_collection.hpp"

namespace vz::routines {

inline std::unexpected<domain::RoutineApplicationError> failed_with(domain::AppError error) {
  return std::unexpected(domain::RoutineApplicationError::app(std::move(error)));
}
inline std::unexpected<domain::RoutineApplicationError> routine_failure(domain::RoutineError error) {
  return std::unexpected(domain::RoutineApplicationError::routine(error));
}
inline std::unexpected<domain::RoutineApplicationError> failed_plainly(domain::RoutineApplicationErrorKind kind) {
  return std::unexpected(domain::RoutineApplicationError::plain(kind));
}
inline std::unexpected<domain::RoutineApplicationError> agent_gone() {
  return failed_with(domain::AppError::invalid_request("The agent no longer exists."));
}

// A routine clock stopped at one instant: a run recorded "at now".
class RoutineClockAt final : public domain::RoutineClock {
 public:
  explicit RoutineClockAt(std::int64_t unix_ms) : unix_ms_(unix_ms) {}
  std::int64_t now_unix_ms() const override { return unix_ms_; }

 private:
  std::int64_t unix_ms_;
};

inline constexpr domain::CommandError kNewerSchema{"unsupported_schema",
                                                   "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kRequestInvalid{"invalid_request", "The routine request is invalid."};

using domain::refused;

// A changing command's form, checked before anything is read: the schema
// version, the revision's form and the ids (`routine` where it names one).
inline std::optional<domain::CommandError> edit_refusal(std::uint16_t schema, const core::Uuid& agent,
                                                        std::string_view revision, const core::Uuid* routine) {
  if (schema != 1) return kNewerSchema;
  if (!is_revision_text(revision) || agent.is_nil() || (routine != nullptr && routine->is_nil())) {
    return kRequestInvalid;
  }
  return std::nullopt;
}

}  // namespace vz::routines
