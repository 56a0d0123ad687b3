/*
 * Declares the poll's request, reply view, limits and errors, with the coroutine that serves it. A
 * caller sends the revision it last saw and gets a snapshot back, at once if the hub's revision
 * differs, otherwise after a change or when the wait runs out.
 */
#pragma once

// The usage meter's command: `usage_meter_poll`, the window's long poll on
// the meter's revision.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"

namespace vz::agents::meter {

class UsageMeterHub;

inline constexpr std::uint64_t kMaxUsagePollWaitMs = 1000;
inline constexpr domain::CommandError kUsageNewerSchema{"unsupported_schema",
                                                        "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kUsageWaitInvalid{"invalid_request", "The usage meter wait is invalid."};

struct UsageMeterPollRequest {
  std::uint16_t supported_schema_version = 1;
  // Compared for inequality, so a value higher than the hub's also gets an immediate reply.
  std::uint64_t since_revision = 0;
  // Zero asks for the current state without waiting.
  std::uint64_t wait_ms = 0;
};
VZ_DESCRIBED(UsageMeterPollRequest);

// The poll's reply as UsageMeterSnapshot::to_json writes it.
struct UsageMeterSnapshotView {
  std::uint16_t schema_version = 1;
  // Goes back as since_revision in the next poll.
  std::uint64_t revision = 0;
  std::vector<domain::UsageReading> readings;  // newest first
  friend bool operator==(const UsageMeterSnapshotView&, const UsageMeterSnapshotView&) = default;
};
VZ_DESCRIBED(UsageMeterSnapshotView);

// {"schemaVersion": 1, "revision", "readings"}.
boost::asio::awaitable<std::expected<core::codec::WrittenAs<UsageMeterSnapshotView>, domain::CommandFailure>>
usage_meter_poll_body(
    std::shared_ptr<UsageMeterHub> hub, UsageMeterPollRequest request);

}  // namespace vz::agents::meter
