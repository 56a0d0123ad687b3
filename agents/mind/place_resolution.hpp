#pragma once

// The folders an Agent's program may be given at a turn: its own home and
// the places its profile grants, each resolved against the file system at
// that moment. The resolution refuses what could reach beyond what the
// builder meant to share: the root, system folders, credential folders
// (ssh, cloud and package-manager keys, the agent programs' own sign-ins,
// the desktop keyring), the application's own data folder with its accounts
// and terminal host token, folders that contain or lie inside the Agent's
// home, and any path that passes through a symbolic link. A granted folder
// that no longer exists is left out; any other refusal fails the whole
// resolution, so no place is ever partly granted.
//
// Reads metadata only and blocks; callable from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The process layer has path checks of the same names for working
// folders; these are the places' own.
namespace vz::agents::places {

struct ResolvedAgentPlaces {
  std::filesystem::path home;                  // canonical
  std::vector<std::filesystem::path> folders;  // canonical, grant order
  std::vector<std::string> grant_texts;        // as the profile holds them
};

enum class AgentPlacesError : std::uint8_t {
  InvalidHome,
  HomeUnavailable,
  HomeNotDirectory,
  HomeLinked,
  TooManyPlaces,
  InvalidPlace,
  PlaceUnavailable,
  PlaceNotDirectory,
  PlaceRefused,
  DuplicatePlace,
};

std::string_view name(AgentPlacesError error);

enum class LinkCheck : std::uint8_t { Missing, Unexaminable, Link, NoLink };

inline constexpr std::size_t kMaxPlaceGrants = 64;

// `app_data` is the application data folder (canonical): a place inside it
// or containing it is refused like a credential folder.
std::expected<ResolvedAgentPlaces, AgentPlacesError> resolve_agent_places(const std::filesystem::path& home,
                                                                          const std::vector<std::string>& grants,
                                                                          const std::filesystem::path& app_data);

bool valid_native_path(std::string_view text);
bool is_filesystem_root(const std::filesystem::path& path);
LinkCheck ensure_no_link_like_components(const std::filesystem::path& path);
bool grant_intersects_agent_home(const std::filesystem::path& place, const std::filesystem::path& home);
bool is_sensitive_directory(const std::filesystem::path& path, const std::filesystem::path& app_data);

}  // namespace vz::agents::places
