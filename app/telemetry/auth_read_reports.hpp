#pragma once

// Where the hosted sign-in client's failed account reads are reported:
// crash telemetry's auth request failures, through the program's engine.

#include "account/hosted_service/velmora_auth_api.hpp"
#include "app/telemetry/capture.hpp"

namespace vz::app::telemetry {

// The reporter of the client; `engine` must outlive every read.
account::AuthReadReporter auth_read_reporter(FailureCapture& engine);

}  // namespace vz::app::telemetry
