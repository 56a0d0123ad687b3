#pragma once

// What the window is shown of an Agent's profile: the profile as it is,
// except that the folders the Agent may work in ("places") are replaced by
// short display names, so that full paths never reach the page. And the
// compact JSON text of a profile itself, the form in which the agent store
// keeps it and plugin providers receive it.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agent_commands {

struct AgentProfileView {
  domain::AgentProfile profile;  // its places moved out into the names below
  std::vector<std::string> place_display_names;

  // Consumes the profile. Cannot fail.
  static AgentProfileView from(domain::AgentProfile profile);

  friend bool operator==(const AgentProfileView&, const AgentProfileView&) = default;
};

// The profile's members in their order, `placeDisplayNames` standing where
// `places` stands in the profile.
VZ_DESCRIBED(AgentProfileView);
core::Json to_json(const AgentProfileView& view);
// The same as compact JSON text, written member by member: exactly
// core::write_json(to_json(view)) without building the view's tree.
std::string write_agent_profile_view(const AgentProfileView& view);
// The same appended to `out`, for a list written as one text.
void append_agent_profile_view(const AgentProfileView& view, std::string& out);

// The views of the profiles as one JSON array text, exactly the views
// append_agent_profile_view writes, in order. A profile object met by the
// previous call gives the text written for it then, and the same objects in
// the same order the same text: the store hands an unchanged row out as the
// very same immutable object, so the object, held here until the next call,
// stands for its contents.
std::shared_ptr<const std::string> write_agent_profile_views(
    std::span<const std::shared_ptr<const domain::AgentProfile>> profiles);

// The last folder name of a place, whichever of "/" and "\" separates it;
// "Folder" when there is none; at most 255 characters.
std::string place_display_name(std::string_view place);

// The profile as compact JSON text. Cannot fail for a well-formed profile.
std::string write_agent_profile(const domain::AgentProfile& profile);

}  // namespace vz::agent_commands
