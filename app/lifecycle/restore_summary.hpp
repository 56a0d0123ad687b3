#pragma once

// Why the workspace is being restored: the lifecycle record the last run
// left (persistence/shell/app_lifecycle.hpp) is taken once at start-up, and the
// summary made of it is kept for the rest of the process and answered to
// whoever asks (the command `get_restore_summary`, the resume prompt). The
// record is deleted as it is read, so a second start without a quit in
// between finds none and reports an unclean end.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/app_lifecycle.hpp"

namespace vz::app {

enum class RestoreReasonKind : std::uint8_t { Quit, Update, Unclean, Reboot };

struct RestoreReason {
  RestoreReasonKind kind = RestoreReasonKind::Unclean;
  std::string from;  // Update only: the recorded version
  std::string to;    // Update only: the running version

  friend bool operator==(const RestoreReason&, const RestoreReason&) = default;
};

// "Quit", "Unclean", "Reboot" or `Update { from: "1.0.0", to: "1.1.0" }`.
std::string debug_text(const RestoreReason& reason);

struct RestoreSummary {
  RestoreReason reason;
  std::optional<std::uint32_t> interrupted_task_attempts;  // never computed
  std::uint16_t schema_version = 2;
  std::uint16_t agents_kept_running = 0;
  bool sessions_ended = false;
  // No record, on a database this start made: there was no last run to
  // tell of (the reason still reads as an unclean end).
  bool first_start = false;

  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// In order: no record is an unclean end; another version is an update (even
// after an unclean end); a clean quit of this version that was not an
// external one is a reboot when both boot ids are known and name different
// boots, else a quit; anything else is an unclean end.
RestoreReason restore_reason(const std::optional<persistence::app_lifecycle::AppLifecycleRecord>& record,
                             std::string_view current_version, const std::optional<std::string>& current_boot_id);

// The summary of a record (none: no record) on the boot `current_boot_id`.
RestoreSummary summary_of(const std::optional<persistence::app_lifecycle::AppLifecycleRecord>& record,
                          std::string_view current_version, const std::optional<std::string>& current_boot_id);

// The once-cell of the process's summary. Any thread.
class RestoreSummaryState {
 public:
  // Where the current boot id comes from; the machine's own (read once per
  // process) unless a test gives another.
  using BootId = std::optional<std::string> (*)();
  explicit RestoreSummaryState(BootId boot_id = nullptr) : boot_id_(boot_id) {}
  RestoreSummaryState(const RestoreSummaryState&) = delete;
  RestoreSummaryState& operator=(const RestoreSummaryState&) = delete;

  // The summary, loaded first by the first caller: the record is taken on
  // the blocking pool ("restore.lifecycle_unreadable" and no record when it
  // cannot be); concurrent first callers wait for that one load. No record
  // on a database this start made is a first start. Never fails.
  boost::asio::awaitable<RestoreSummary> get_or_load(persistence::PersistenceService persistence,
                                                     std::string current_version);
  std::optional<RestoreSummary> loaded() const;

 private:
  BootId boot_id_;
  core::AsyncMutex loading_;
  mutable std::mutex mutex_;
  std::optional<RestoreSummary> summary_;  // guarded by mutex_; set once
};

// The summary as this process asks for it: the cell, the main database and
// the running version. The state the command and the resume prompt take.
struct RestoreSummarySource {
  std::shared_ptr<RestoreSummaryState> cell;
  persistence::PersistenceService persistence;
  std::string app_version;

  boost::asio::awaitable<RestoreSummary> get() const;
};

// `get_restore_summary`'s argument `request`: {"supportedSchemaVersion"}.
struct RestoreSummaryRequest {
  std::uint16_t supported_schema_version = 0;
};

VZ_DESCRIBED(RestoreSummaryRequest);

// {"schemaVersion": 2, "reason": {"kind", ["from", "to"]}, "sessionsEnded",
// "agentsKeptRunning", "interruptedTaskAttempts": null}, and "firstStart":
// true on a first start only.
core::Json to_json(const RestoreSummary& summary);

// `get_restore_summary`: "unsupported_schema" for a version other than 2.
boost::asio::awaitable<std::expected<core::Json, domain::CommandError>> get_restore_summary_body(
    std::shared_ptr<const RestoreSummarySource> source, RestoreSummaryRequest request);

}  // namespace vz::app
