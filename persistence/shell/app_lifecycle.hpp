#pragma once

// How the last run ended: one small record, the document "app-lifecycle",
// written when the application ends (cleanly by the orderly quit, uncleanly
// when the exit cuts it short) and read once at the next start, which
// deletes it whatever was stored. A record the next start cannot use
// (damaged, over 1 KiB, newer, inconsistent, invalid) reads as nothing.
//
// `write` and `take` run on the connection the caller holds; the service
// functions take the writer themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_exit_intent.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::app_lifecycle {

inline constexpr std::string_view kKey = "app-lifecycle";
inline constexpr std::size_t kReadCap = 1'024;
inline constexpr std::size_t kMaxTextScalars = 64;

struct AppLifecycleRecord {
  std::uint16_t schema_version = 2;
  bool clean = false;
  domain::AppExitIntent intent = domain::AppExitIntent::External;
  std::string app_version;
  std::int64_t at_unix_ms = 0;
  bool in_process_ended = false;
  std::optional<std::string> boot_id;
  std::uint16_t agents_kept_running = 0;

  // A record made now: the version cut to its first 64 scalars, and the
  // machine's boot id (absent when unknown; the caller reads it once per
  // process, from the terminal host library).
  static AppLifecycleRecord make(bool clean, domain::AppExitIntent intent, std::string_view app_version,
                                 const std::optional<std::string>& boot_id);

  // Schema 2, a version of 1 to 64 scalars and a boot id absent or of 1 to
  // 64, none of them holding a C0 or C1 control character.
  bool valid() const;

  friend bool operator==(const AppLifecycleRecord&, const AppLifecycleRecord&) = default;
};

// The compact JSON form: the defaults of the last three members left out.
std::string to_json_text(const AppLifecycleRecord& record);

// Stores a valid record (persisted data invalid otherwise), replacing the
// one stored; opens no transaction.
DbResult<void> write(Connection& writer, const AppLifecycleRecord& record);

// Reads the stored record and deletes the row, whatever it held. Fails only
// when the database does.
DbResult<std::optional<AppLifecycleRecord>> take(Connection& writer);

boost::asio::awaitable<DbResult<void>> write_app_lifecycle(PersistenceService service, AppLifecycleRecord record);
// On the calling thread, which must not hold the writer.
DbResult<void> write_app_lifecycle_blocking(const PersistenceService& service, const AppLifecycleRecord& record);
// `take` in one immediate transaction; a failure leaves the row in place.
boost::asio::awaitable<DbResult<std::optional<AppLifecycleRecord>>> take_app_lifecycle(PersistenceService service);

}  // namespace vz::persistence::app_lifecycle
