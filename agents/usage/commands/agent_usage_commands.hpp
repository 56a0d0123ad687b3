#pragma once

// The token-usage view's two commands: the local usage snapshot (a fresh
// scan of the agent logs against the scan cache, one scan at a time) and
// saving the share card that the page drew, to a place the user picks in
// the native save dialog and nowhere else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/usage/usage_scan.hpp"
#include "agents/usage/usage_snapshot.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::platform {
class Dialogs;
}

namespace vz::agent_commands {

// What both commands stand on. `app_data` is empty when the shell has no
// data folder; `dialogs` answers the shell's dialogs as they stand when the
// save dialog opens (none without a shell).
struct AgentUsageDesk {
  std::filesystem::path home;
  std::filesystem::path app_data;
  core::BlockingPool& blocking;
  std::shared_ptr<const core::Clock> clock;
  agents::agent_usage::AccountHomesSource account_homes;
  std::function<platform::Dialogs*()> dialogs;
  // Admits one scan at a time; guards no data.
  core::AsyncMutex usage_scan_lock;
};

inline constexpr domain::CommandError kNoAppData{"usage_scan_failed", "The app data directory is unavailable."};
inline constexpr domain::CommandError kScanInterrupted{"usage_scan_failed", "The usage scan was interrupted."};
inline constexpr domain::CommandError kCardRequestInvalid{"invalid_request", "The share card request is invalid."};
inline constexpr domain::CommandError kCardFileName{"invalid_request", "Unexpected share-card file name."};
inline constexpr domain::CommandError kCardSize{"invalid_request", "Share card image size is out of range."};
inline constexpr domain::CommandError kCardBase64{"invalid_request", "Share card image was not valid base64."};
inline constexpr domain::CommandError kCardNotPng{"invalid_request", "Share card image was not a PNG."};
inline constexpr domain::CommandError kDialogInterrupted{"usage_share_failed", "The save dialog was interrupted."};
inline constexpr domain::CommandError kNotWritableLocation{"usage_share_failed", "That location cannot be written to."};
inline constexpr domain::CommandError kCardNotSaved{"usage_share_failed", "The image could not be saved there."};

struct ValidatedShareCard {
  std::string file_name;
  std::vector<std::uint8_t> png;
};

struct AgentUsageSaveCardRequest {
  std::string file_name;
  std::string png_base64;

  // The request as the page sent it: both keys, strings, nothing else.
  static std::expected<AgentUsageSaveCardRequest, domain::CommandError> read(const core::Json& request);
  // The name and the decoded image, checked in full before any dialog.
  std::expected<ValidatedShareCard, domain::CommandError> validated() const;
};

// Writes the card beside `path` under a fresh name and renames it over the
// path, so that a failed save leaves an existing file as it was.
bool write_share_card(const std::filesystem::path& path, const std::vector<std::uint8_t>& png);

boost::asio::awaitable<std::expected<agents::agent_usage::AgentUsageSnapshot, domain::CommandFailure>>
agent_usage_snapshot_body(std::shared_ptr<AgentUsageDesk> desk);

// The written file's path, or none when the user cancelled.
boost::asio::awaitable<std::expected<std::optional<std::string>, domain::CommandFailure>> agent_usage_save_card_body(
    std::shared_ptr<AgentUsageDesk> desk, core::Json request);

}  // namespace vz::agent_commands
