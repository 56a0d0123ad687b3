#pragma once

// Facts about this machine and process that the client's standard
// integrations put on events. The scrubber empties the contexts again and
// cuts image paths before anything leaves. Any thread.

#include <vector>

#include "app/telemetry/event.hpp"
#include "libs/core/json/json.hpp"

namespace vz::app::telemetry {

// {"os": {...}, "runtime": {...}, "device": {...}}
core::Json system_contexts();

// The executable and the shared objects loaded now, with their build ids.
std::vector<DebugImage> loaded_images();

}  // namespace vz::app::telemetry
