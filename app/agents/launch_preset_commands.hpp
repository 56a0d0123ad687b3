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
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/agent/launch_preset.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class AsyncMutex;
class Clock;
}  // namespace vz::core

namespace vz::persistence {
class PersistenceService;
}

namespace vz::app {
struct AppServices;
}

namespace vz::app::agent_commands {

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

std::expected<ListLaunchPresetsRequest, core::JsonError> read_list_launch_presets_request(const core::Json& value,
                                                                                          const std::string& path);
std::expected<SaveLaunchPresetRequest, core::JsonError> read_save_launch_preset_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<DeleteLaunchPresetRequest, core::JsonError> read_delete_launch_preset_request(const core::Json& value,
                                                                                            const std::string& path);

using PresetReply = std::expected<core::Json, domain::CommandFailure>;

// What the commands work with; `write_lock` is the process's one preset lock.
struct LaunchPresetContext {
  const persistence::PersistenceService* persistence = nullptr;
  core::AsyncMutex* write_lock = nullptr;
  const core::Clock* clock = nullptr;
};

// {"schemaVersion":1,"presets":[...],"readOnly":bool,"notice":text|null}.
boost::asio::awaitable<PresetReply> list_launch_presets(LaunchPresetContext context, std::string_view caller,
                                                        ListLaunchPresetsRequest request);
boost::asio::awaitable<PresetReply> save_launch_preset(LaunchPresetContext context, std::string_view caller,
                                                       SaveLaunchPresetRequest request);
boost::asio::awaitable<PresetReply> delete_launch_preset(LaunchPresetContext context, std::string_view caller,
                                                         DeleteLaunchPresetRequest request);

// The catalog's bodies over the application's services.
boost::asio::awaitable<PresetReply> list_launch_presets_body(commands::CommandScope& scope,
                                                             std::shared_ptr<AppServices> services,
                                                             ListLaunchPresetsRequest request);
boost::asio::awaitable<PresetReply> save_launch_preset_body(commands::CommandScope& scope,
                                                            std::shared_ptr<AppServices> services,
                                                            SaveLaunchPresetRequest request);
boost::asio::awaitable<PresetReply> delete_launch_preset_body(commands::CommandScope& scope,
                                                              std::shared_ptr<AppServices> services,
                                                              DeleteLaunchPresetRequest request);

}  // namespace vz::app::agent_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<agent_commands::ListLaunchPresetsRequest>
    : ReadWith<agent_commands::ListLaunchPresetsRequest, agent_commands::read_list_launch_presets_request> {};
template <>
struct ArgumentReader<agent_commands::SaveLaunchPresetRequest>
    : ReadWith<agent_commands::SaveLaunchPresetRequest, agent_commands::read_save_launch_preset_request> {};
template <>
struct ArgumentReader<agent_commands::DeleteLaunchPresetRequest>
    : ReadWith<agent_commands::DeleteLaunchPresetRequest, agent_commands::read_delete_launch_preset_request> {};

}  // namespace vz::app::commands
