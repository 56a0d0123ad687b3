#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

// The tickets library's one failure type. It is nothing but a stable
// snake_case code, which programs (the desktop front end, MCP clients, agents)
// branch on, and a fixed sentence per code, which people read. Failures of the
// operating system, the JSON reader or the clock are mapped to a code where
// they happen and never passed through.
namespace vz::tickets {

enum class Error : std::uint8_t {
  NotFound,
  ReadOnly,
  StoreBusy,
  StaleCursor,
  UnknownTool,
  InvalidRequest,
  InvalidRelation,
  RecoveryConflict,
  RevisionConflict,
  RecoveryRequired,
  CapacityExceeded,
  HelperUnavailable,
  ConnectionRevoked,
  UnsupportedSchema,
  AmbiguousReference,
  IdempotencyConflict,
  PersistenceUnavailable,
  DiskFull,  // a write of the storage folder found its disk full
};

inline constexpr std::size_t kErrorCount = 18;

// The code text ("store_busy").
std::string_view code(Error error);
// The sentence shown to people for the error: `sentence_for(code(error))`.
std::string_view message(Error error);
// The sentence for a code text, matched exactly (length, bytes, case). Any
// other text, `persistence_unavailable` included, gives the default sentence
// about local disk access.
std::string_view sentence_for(std::string_view code);

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace vz::tickets
