#pragma once

// The window's launch preset commands: list, save (insert or replace) and
// delete the user's saved launch arrangements. All three answer the same
// view of the stored presets. Saves and deletes of this process run one at a
// time under one lock and write by compare-and-swap, retried up to four
// times when another writer (the Mac app migration) changed the document in
// between. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/launch_preset.hpp"
#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class AsyncMutex;
class Clock;
}  // namespace vz::core

namespace vz::persistence {
class PersistenceService;
}

namespace vz::agent_commands {

struct ListLaunchPresetsRequest {
  std::uint16_t schema_version = 1;
};
struct SaveLaunchPresetRequest {
  std::uint16_t schema_version = 1;
  domain::SavedLaunchPreset preset;
};
struct DeleteLaunchPresetRequest {
  std::uint16_t schema_version = 1;
  core::Uuid preset_id;
};

VZ_DESCRIBED(ListLaunchPresetsRequest);
VZ_DESCRIBED(SaveLaunchPresetRequest);
VZ_DESCRIBED(DeleteLaunchPresetRequest);

std::expected<ListLaunchPresetsRequest, core::JsonError> read_list_launch_presets_request(const core::Json& value,
                                                                                          const std::string& path);
std::expected<SaveLaunchPresetRequest, core::JsonError> read_save_launch_preset_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<DeleteLaunchPresetRequest, core::JsonError> read_delete_launch_preset_request(const core::Json& value,
                                                                                            const std::string& path);

// What all three answer: the stored presets, whether this build may change
// them, and the first notice of their load ("notice" null when none).
struct LaunchPresetsView {
  std::uint16_t schema_version = 1;
  std::vector<domain::SavedLaunchPreset> presets;
  bool read_only = false;
  std::optional<std::string> notice;
};

VZ_DESCRIBED(LaunchPresetsView);

using PresetReply = std::expected<LaunchPresetsView, domain::CommandFailure>;

// The process's one preset lock, as the commands' state.
struct LaunchPresetLock {
  std::shared_ptr<core::AsyncMutex> mutex;
};

// What the commands work with; `write_lock` is the process's one preset lock.
struct LaunchPresetContext {
  const persistence::PersistenceService* persistence = nullptr;
  core::AsyncMutex* write_lock = nullptr;
  const core::Clock* clock = nullptr;
};

// {"schemaVersion":1,"presets":[...],"readOnly":bool,"notice":text|null}.
boost::asio::awaitable<PresetReply> list_launch_presets(LaunchPresetContext context, std::string caller,
                                                        ListLaunchPresetsRequest request);
boost::asio::awaitable<PresetReply> save_launch_preset(LaunchPresetContext context, std::string caller,
                                                       SaveLaunchPresetRequest request);
boost::asio::awaitable<PresetReply> delete_launch_preset(LaunchPresetContext context, std::string caller,
                                                         DeleteLaunchPresetRequest request);

// The catalog's bodies: the above over the main database, the preset lock and
// the clock.
boost::asio::awaitable<PresetReply> list_launch_presets_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock, ListLaunchPresetsRequest request);
boost::asio::awaitable<PresetReply> save_launch_preset_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock, SaveLaunchPresetRequest request);
boost::asio::awaitable<PresetReply> delete_launch_preset_body(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<LaunchPresetLock> lock, std::shared_ptr<const core::Clock> clock,
    DeleteLaunchPresetRequest request);

}  // namespace vz::agent_commands
