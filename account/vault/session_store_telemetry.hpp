#pragma once

// What the sign-in session store tells crash telemetry: the stage where a
// stored-session operation went wrong, and the port through which it is
// reported (the application's capture operations stand behind it).

#include <cstdint>
#include <string_view>

namespace vz::account {

enum class PersistenceStage : std::uint8_t {
  RecordRead,
  RecordDecode,
  RecordValidate,
  RecordEncode,
  RecordWrite,
  FingerprintRead,
  FingerprintWrite,
};
// "record_read", "record_decode", ..., "fingerprint_write".
std::string_view name(PersistenceStage stage);

// Called from store operations on any thread; never fails its caller.
class SessionStoreTelemetry {
 public:
  virtual ~SessionStoreTelemetry() = default;
  // "auth_persistence_unavailable", at error level.
  virtual void persistence_failure(PersistenceStage stage) = 0;
  // "auth_persistence_recovered", at warning level.
  virtual void persistence_recovered(PersistenceStage stage) = 0;
  // "auth_persistence_session_only", at warning level.
  virtual void persistence_session_only(PersistenceStage stage) = 0;
};

}  // namespace vz::account
