#pragma once

// What the routine service's tests share. Tests only.

#include <cstdint>
#include <string>

#include "domain/command_error_mapping.hpp"
#include "routines/routine_collection.hpp"

namespace vz::routines::routine_testing {

inline constexpr std::int64_t kHour = 3'600'000;

// "ok", or the command reply the failure becomes: "code: message".
template <typename T>
std::string outcome(const RoutineResult<T>& result) {
  if (result) return "ok";
  const domain::CommandFailure failure = domain::routine_command_error(result.error());
  return std::string(failure.error.code) + ": " + std::string(failure.error.message);
}

}  // namespace vz::routines::routine_testing
