/*
 * Answers one long poll on the usage meter: the request is checked, the hub waits for a revision
 * other than the caller's, and its snapshot goes back as JSON. The codecs fix the wire names of
 * the request's and the reply's fields.
 */
#include "agents/usage/meter/usage_meter_commands.hpp"

#include "agents/usage/meter/usage_meter_hub.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::meter {
namespace {

namespace codec = core::codec;

constexpr auto kPollRequest = codec::record<UsageMeterPollRequest>(
    "UsageMeterPollRequest", {},
    codec::field("supportedSchemaVersion", &UsageMeterPollRequest::supported_schema_version),
    codec::field("sinceRevision", &UsageMeterPollRequest::since_revision),
    codec::field("waitMs", &UsageMeterPollRequest::wait_ms).defaulted());

constexpr auto kReadingCodec = codec::custom<domain::UsageReading>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<domain::UsageReading>{}).read(value, path);
    },
    [](const domain::UsageReading& reading) { return domain::to_json(reading); });

// Must name the same keys as UsageMeterSnapshot::to_json, since the body returns that JSON as this
// view.
constexpr auto kSnapshotView = codec::record<UsageMeterSnapshotView>(
    "UsageMeterSnapshot", codec::field("schemaVersion", &UsageMeterSnapshotView::schema_version),
    codec::field("revision", &UsageMeterSnapshotView::revision),
    codec::field("readings", &UsageMeterSnapshotView::readings, codec::array_of(kReadingCodec)));

}  // namespace

VZ_DESCRIBE(kPollRequest)
VZ_DESCRIBE(kSnapshotView)

boost::asio::awaitable<std::expected<core::codec::WrittenAs<UsageMeterSnapshotView>, domain::CommandFailure>>
usage_meter_poll_body(
    std::shared_ptr<UsageMeterHub> hub, UsageMeterPollRequest request) {
  // Both checks run before the hub is touched. A lower version is refused as well as a higher one.
  if (request.supported_schema_version != kUsageMeterSchemaVersion) {
    co_return std::unexpected(domain::CommandFailure(kUsageNewerSchema));
  }
  // Too long a wait is refused, not shortened: 1000 passes, 1001 fails. The bound also keeps the
  // unsigned count well inside the range of milliseconds.
  if (request.wait_ms > kMaxUsagePollWaitMs) co_return std::unexpected(domain::CommandFailure(kUsageWaitInvalid));
  auto waiting = hub->poll_wait(request.since_revision, std::chrono::milliseconds(request.wait_ms));
  UsageMeterSnapshot snapshot = co_await std::move(waiting);
  co_return snapshot.to_json();
}

}  // namespace vz::agents::meter
