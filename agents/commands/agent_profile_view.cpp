#include "agents/commands/agent_profile_view.hpp"

#include "libs/core/unicode.hpp"

namespace vz::agent_commands {
namespace {

constexpr std::size_t kDisplayNameMaxScalars = 255;

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string place_display_name(std::string_view place) {
  while (!place.empty() && is_separator(place.back())) place.remove_suffix(1);
  std::size_t start = place.size();
  while (start > 0 && !is_separator(place[start - 1])) --start;
  const std::string_view last = place.substr(start);
  if (last.empty()) return "Folder";
  return std::string(core::clip_scalars(last, kDisplayNameMaxScalars));
}

AgentProfileView AgentProfileView::from(domain::AgentProfile profile) {
  AgentProfileView view;
  view.place_display_names.reserve(profile.places.size());
  for (const std::string& place : profile.places) view.place_display_names.push_back(place_display_name(place));
  profile.places.clear();
  view.profile = std::move(profile);
  return view;
}

core::Json to_json(const AgentProfileView& view) {
  core::Json profile = domain::to_json(view.profile);
  core::Json out = core::Json::object();
  for (auto& [name, value] : profile.items()) {
    if (name == "places") {
      out["placeDisplayNames"] = view.place_display_names;
    } else {
      out[name] = std::move(value);
    }
  }
  return out;
}

std::string write_agent_profile_view(const AgentProfileView& view) {
  const core::Json profile = domain::to_json(view.profile);
  std::string out = "{";
  for (const auto& [name, value] : profile.items()) {
    if (out.size() > 1) out += ',';
    if (name == "places") {
      out += "\"placeDisplayNames\":";
      out += core::write_json(core::Json(view.place_display_names));
    } else {
      out += core::write_json(core::Json(name));
      out += ':';
      out += core::write_json(value);
    }
  }
  out += '}';
  return out;
}

std::string write_agent_profile(const domain::AgentProfile& profile) {
  return core::write_json(domain::to_json(profile));
}

}  // namespace vz::agent_commands
