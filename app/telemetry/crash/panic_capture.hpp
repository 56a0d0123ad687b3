#pragma once

#include <memory>

#include "app/telemetry/hub.hpp"

namespace vz::app::telemetry {

// The client's standard panic integration: wraps the panic hook in force
// with one that first captures the panic as a fatal event through `hub`
// (exception type and the panicking thread's stack; the scrubber withholds
// the rest) and then calls the wrapped hook. Installed once per process;
// later calls do nothing. The hook keeps its share of the hub.
void install_panic_capture(std::shared_ptr<Hub> hub);

}  // namespace vz::app::telemetry
