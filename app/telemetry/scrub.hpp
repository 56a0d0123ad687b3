#pragma once

// What leaves the machine: every event passes the before-send hook, a gate
// (the user's diagnostics choice) and a scrubber that rebuilds the event
// into a closed vocabulary: a failure code, a stage, a few tags from fixed
// value lists, function and file names, and fixed facts about the build.
// Messages, error texts, paths, user data, host names, contexts, local
// variables and source lines never leave.

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "app/telemetry/client.hpp"
#include "app/telemetry/event.hpp"

namespace vz::app::telemetry {

// The word the `app_implementation` tag carries for this desktop core.
inline constexpr std::string_view kImplementation = "cpp";

// Rebuilds the event as described above. Cannot fail; any thread.
Event sanitize_event(Event event);

// Cuts each frame to function, symbol, module, file name (last component),
// line, column, in-app flag and addresses.
void scrub_stack(std::vector<Frame>& frames);

// The text after the last "/" or "\"; the whole value when it has neither.
std::string_view last_path_component(std::string_view value);

// Drops every event while `delivery` is false; otherwise sanitizes it.
BeforeSend make_before_send(std::shared_ptr<const std::atomic<bool>> delivery);

}  // namespace vz::app::telemetry
