#pragma once

#include "app/telemetry/hub.hpp"

namespace vz::app::telemetry {

// The client's standard panic integration: wraps the panic hook in force
// with one that first captures the panic as a fatal event through the
// process-wide hub (exception type and the panicking thread's stack; the
// scrubber withholds the rest) and then calls the wrapped hook. Installed
// once per process; later calls do nothing.
void install_panic_capture();

}  // namespace vz::app::telemetry
