/*
 * Runs the two commands as coroutines that hand their file work to the blocking pool. The snapshot
 * holds the desk's scan lock across its pool job, so a second request waits for the first. The
 * card save goes through read(), validated(), the save dialog and write_share_card in that order,
 * and the first step that fails decides the error returned. Both keep the desk alive through their
 * shared pointer while suspended.
 */
#include "agents/usage/commands/agent_usage_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agents/usage/usage_cache.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"

namespace vz::agent_commands {
namespace {

namespace usage = agents::agent_usage;

constexpr std::size_t kMinFileNameBytes = 5;
constexpr std::size_t kMaxFileNameBytes = 128;
// 20,971,520 bytes make 6,990,507 groups of three, the last one partial, at four characters each.
// Text of this length without padding decodes to 20,971,521 bytes, which is why the decoded size
// is checked too.
constexpr std::size_t kMaxBase64Chars = 27'962'028;  // the base64 length of 20 MiB
// The signature and at least one byte after it.
constexpr std::size_t kMinPngBytes = 9;
constexpr std::size_t kMaxPngBytes = 20'971'520;
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

usage::UsageInstant instant_of(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division truncates towards zero, so -1 ms first gives 0 s and -1 ms; the borrow makes it -1 s
  // and 999 ms, which keeps nanos from going negative.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return {.seconds = seconds, .nanos = static_cast<std::int32_t>(millis * 1'000'000)};
}

bool file_name_allowed(std::string_view name) {
  return name.size() >= kMinFileNameBytes && name.size() <= kMaxFileNameBytes &&
         name.find_first_of("/\\") == std::string_view::npos && !core::has_control(name) && name.ends_with(".png");
}

// The dialog's answer: the chosen location, none when the user cancelled,
// or the failure of a dialog that ended without answering.
boost::asio::awaitable<std::expected<std::optional<platform::PickedLocation>, domain::CommandError>> ask_destination(
    platform::Dialogs& dialogs, std::string suggested_name) {
  platform::DialogAnswer<std::optional<platform::PickedLocation>> answer;
  dialogs.save_file_location(platform::FileDialogOptions{.title = {},
                                                         .starting_folder = std::nullopt,
                                                         .filters = {{.name = "PNG image", .patterns = {"*.png"}}},
                                                         .suggested_name = std::move(suggested_name)},
                             answer.sender());
  auto receiving = answer.received();
  auto received = co_await std::move(receiving);
  // No answer at all is an error; an answer that holds no location is a cancel and passes through
  // as a value.
  if (!received) co_return std::unexpected(kDialogInterrupted);
  co_return std::move(*received);
}

}  // namespace

namespace {

// No policy is passed here, and a key beyond these two makes the read fail.
constexpr auto kSaveCardRequest = core::codec::record<AgentUsageSaveCardRequest>(
    "struct AgentUsageSaveCardRequest", core::codec::field("fileName", &AgentUsageSaveCardRequest::file_name),
    core::codec::field("pngBase64", &AgentUsageSaveCardRequest::png_base64));

}  // namespace

std::expected<AgentUsageSaveCardRequest, domain::CommandError> AgentUsageSaveCardRequest::read(
    const core::Json& request) {
  auto read = kSaveCardRequest.read(request);
  if (!read) return std::unexpected(kCardRequestInvalid);
  return std::move(*read);
}

std::expected<ValidatedShareCard, domain::CommandError> AgentUsageSaveCardRequest::validated() const {
  if (!file_name_allowed(file_name)) return std::unexpected(kCardFileName);
  // The length is tested before decoding, so an oversized text costs no decoding work.
  if (png_base64.empty() || png_base64.size() > kMaxBase64Chars) return std::unexpected(kCardSize);
  auto decoded = core::base64_decode(png_base64, core::Base64Alphabet::Standard, core::Base64Padding::Required);
  if (!decoded) return std::unexpected(kCardBase64);
  if (decoded->size() < kMinPngBytes || decoded->size() > kMaxPngBytes) return std::unexpected(kCardSize);
  // Compares eight decoded bytes, which the minimum size above guarantees are there.
  if (!std::equal(kPngSignature.begin(), kPngSignature.end(), decoded->begin())) return std::unexpected(kCardNotPng);
  return ValidatedShareCard{.file_name = file_name, .png = std::vector<std::uint8_t>(decoded->begin(), decoded->end())};
}

bool write_share_card(const std::filesystem::path& path, const std::vector<std::uint8_t>& png) {
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  return core::atomic_write(path, bytes, core::FileMode::Shared).has_value();
}

boost::asio::awaitable<std::expected<usage::AgentUsageSnapshot, domain::CommandFailure>> agent_usage_snapshot_body(
    std::shared_ptr<AgentUsageDesk> desk) {
  auto locking = desk->usage_scan_lock.lock();
  core::AsyncMutex::Guard held = co_await std::move(locking);
  if (desk->app_data.empty()) co_return std::unexpected(domain::CommandFailure(kNoAppData));
  const std::filesystem::path home = desk->home;
  const std::filesystem::path app_data = desk->app_data;
  // Read once the lock is held, so a request that had to wait carries the time its own scan
  // starts.
  const usage::UsageInstant now = instant_of(desk->clock->now_unix_ms());
  usage::AccountHomesSource accounts = desk->account_homes;
  // The job gets its own copies and does not reach into the desk from the pool.
  auto scanning = core::run_blocking(desk->blocking, [home, app_data, now, accounts] {
    return usage::snapshot_from_disk(home, app_data, app_data / usage::kUsageCacheFileName, now,
                                     usage::UsageZone::system_local(), accounts);
  });
  auto scanned = co_await std::move(scanning);
  // The scan is over, so the next request can start before this result is handed back.
  held.release();
  if (!scanned) co_return std::unexpected(domain::CommandFailure(kScanInterrupted));
  co_return std::move(*scanned);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, domain::CommandFailure>> agent_usage_save_card_body(
    std::shared_ptr<AgentUsageDesk> desk, core::Json request) {
  auto read = AgentUsageSaveCardRequest::read(request);
  if (!read) co_return std::unexpected(domain::CommandFailure(read.error()));
  auto card = read->validated();
  if (!card) co_return std::unexpected(domain::CommandFailure(card.error()));
  // Fetched for each save, after the card has passed; an empty function and a null result both end
  // as an interrupted dialog.
  platform::Dialogs* dialogs = desk->dialogs ? desk->dialogs() : nullptr;
  if (dialogs == nullptr) co_return std::unexpected(domain::CommandFailure(kDialogInterrupted));
  auto asking = ask_destination(*dialogs, card->file_name);
  auto chosen = co_await std::move(asking);
  if (!chosen) co_return std::unexpected(domain::CommandFailure(chosen.error()));
  if (!*chosen) co_return std::nullopt;
  // A location can come with just a URI, and there is then no file path to write to.
  if (!(*chosen)->path || (*chosen)->path->empty())
    co_return std::unexpected(domain::CommandFailure(kNotWritableLocation));
  const std::filesystem::path path = *(*chosen)->path;
  // The path is copied because the reply below still needs it; the image is moved, as nothing
  // reads it again.
  auto writing =
      core::run_blocking(desk->blocking, [path, png = std::move(card->png)] { return write_share_card(path, png); });
  auto written = co_await std::move(writing);
  // The outer result says whether the job ran to its end, the inner one whether the write
  // succeeded.
  if (!written || !*written) co_return std::unexpected(domain::CommandFailure(kCardNotSaved));
  co_return usage::lossy_utf8(path.native());
}

}  // namespace vz::agent_commands
