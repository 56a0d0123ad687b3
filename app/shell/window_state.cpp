/*
 * Holds window geometries in a map by label, loaded by the store's constructor and written back
 * whole by each save. Remembering a geometry changes only the map, so it reaches the disk with the
 * next save and not before. Parsing drops bad entries one by one, while text that is not a JSON
 * object gives an empty map.
 */
#include "app/shell/window_state.hpp"

#include "libs/core/files/files.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"

namespace vz::app::shell {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
// Bounds positions on both sides of zero, but sizes only from 1 up: x may be -10, while a width of
// 0 or 99999 loses the window its entry.
constexpr int kMaxLength = 32767;

std::optional<WindowGeometry> read_geometry(const core::Json& value) {
  core::JsonObjectReader reader(value);
  WindowGeometry geometry;
  geometry.x = static_cast<int>(reader.integer("x", -kMaxLength, kMaxLength));
  geometry.y = static_cast<int>(reader.integer("y", -kMaxLength, kMaxLength));
  geometry.width = static_cast<int>(reader.integer("width", 1, kMaxLength));
  geometry.height = static_cast<int>(reader.integer("height", 1, kMaxLength));
  geometry.maximized = reader.boolean("maximized");
  // The reads above are judged together here, so one missing or out-of-range member rejects the
  // entry. Members it does not know, such as "visible", do not.
  if (!reader.finish(core::UnknownMembers::Ignore)) return std::nullopt;
  return geometry;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto json = core::parse_json(text, {.max_bytes = kMaxFileBytes, .max_depth = 8});
  if (!json || !json->is_object()) return states;
  for (const auto& [label, value] : json->items()) {
    if (auto geometry = read_geometry(value)) states.emplace(label, *geometry);
  }
  return states;
}

std::string write_window_states(const WindowStates& states) {
  core::Json out = core::Json::object();
  for (const auto& [label, geometry] : states) {
    out[label] = core::Json{{"x", geometry.x},
                            {"y", geometry.y},
                            {"width", geometry.width},
                            {"height", geometry.height},
                            {"maximized", geometry.maximized}};
  }
  return core::write_json_pretty(out) + "\n";
}

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {
  if (!folder_) return;
  auto text = core::read_bounded(*folder_ / kWindowStateFileName, kMaxFileBytes);
  if (text) {
    states_ = parse_window_states(*text);
  } else if (text.error().kind != core::FileErrorKind::NotFound) {
    // A missing file is expected on a first start and stays out of the log. After any other
    // failure the store still works, starting empty.
    core::log_warn("window_state.unreadable", {{"reason", text.error().code()}});
  }
}

std::optional<WindowGeometry> WindowStateStore::restore(std::string_view label) const {
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::remember(std::string_view label, const WindowGeometry& geometry) {
  states_.insert_or_assign(std::string(label), geometry);
}

bool WindowStateStore::save() const {
  if (!folder_) return false;
  // Comes before the write because the folder may not exist yet; a folder that does exist is
  // narrowed to its owner.
  if (auto created = core::create_private_directories(*folder_); !created) {
    core::log_warn("window_state.save_failed", {{"reason", created.error().code()}});
    return false;
  }
  auto written = core::atomic_write(*folder_ / kWindowStateFileName, write_window_states(states_));
  if (!written) {
    core::log_warn("window_state.save_failed", {{"reason", written.error().code()}});
    return false;
  }
  return true;
}

}  // namespace vz::app::shell
