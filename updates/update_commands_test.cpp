/*
 * Calls the command bodies directly and compares their answers as JSON text or as the command
 * error they map to, so a renamed member, a changed order or a different error shows up here.
 * Bodies that need state get it from a ReleaseHost, whose run drives the awaitable ones to their
 * end. Giving host.make a target function that returns nothing turns the same host into a build
 * without an update target.
 */
#include "updates/update_commands.hpp"

#include <gtest/gtest.h>

#include "libs/core/json/json_codec.hpp"
#include "platform/browser/system_browser.hpp"
#include "tests/support/error_of.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using testing::EventLog;
using testing::ReleaseHost;
using vz::testing::error_of;

// Records the addresses it is asked to open.
class RecordingBrowser final : public platform::SystemBrowser {
 public:
  explicit RecordingBrowser(bool opens) : opens_(opens) {}
  // Records the address before deciding the outcome, so a refused opening counts in `opened` too.
  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    opened.push_back(std::move(address));
    if (!opens_) co_return std::unexpected(platform::SystemBrowserFailure{});
    co_return platform::SystemBrowserResult();
  }
  std::vector<std::string> opened;

 private:
  bool opens_;
};

TEST(UpdateCommands, RepliesAreWrittenInTheirFixedOrder) {
  auto status = describe(std::type_identity<UpdateStatusView>{}).write(UpdateStatusView{true, "1.4.0", false, false});
  EXPECT_EQ(core::write_json(*status),
            R"({"available":true,"version":"1.4.0","readyToInstall":false,"nativeUi":false})");
  // An empty version is written as null rather than left out, so the reply keeps the same four
  // members.
  auto idle = describe(std::type_identity<UpdateStatusView>{}).write(UpdateStatusView{});
  EXPECT_EQ(core::write_json(*idle), R"({"available":false,"version":null,"readyToInstall":false,"nativeUi":false})");
  auto progress = describe(std::type_identity<UpdateProgressView>{}).write(UpdateProgressView{5, 10});
  EXPECT_EQ(core::write_json(*progress), R"({"downloadedBytes":5,"totalBytes":10})");
}

// The rows of the table pass the reader and differ in what update_configure_body makes of them. A
// previewBuilds of false is refused just like true, since the refusal depends on a value being
// present; null counts as absent.
TEST(UpdateCommands, ConfigureKeepsNothingAndRefusesPreviewBuilds) {
  const struct {
    std::string_view request;
    std::optional<std::string_view> reply;  // none: update_unavailable
  } cases[] = {
      {R"({})", R"({"nativeUi":false,"automatic":null,"previewBuilds":null})"},
      {R"({"automatic":true})", R"({"nativeUi":false,"automatic":true,"previewBuilds":null})"},
      {R"({"automatic":null,"previewBuilds":null})", R"({"nativeUi":false,"automatic":null,"previewBuilds":null})"},
      {R"([false])", R"({"nativeUi":false,"automatic":false,"previewBuilds":null})"},
      {R"({"previewBuilds":false})", std::nullopt},
      {R"({"automatic":true,"previewBuilds":true})", std::nullopt},
      {R"([true, false])", std::nullopt},
  };
  const auto& description = describe(std::type_identity<UpdateConfiguration>{});
  for (const auto& c : cases) {
    auto request = description.read(*core::parse_json(c.request), "request");
    // A row has to read successfully first, otherwise a refusal could come from the reader and not
    // from update_configure_body.
    ASSERT_TRUE(request.has_value()) << c.request;
    auto reply = update_configure_body(*request);
    if (c.reply) {
      ASSERT_TRUE(reply.has_value()) << c.request;
      auto written = describe(std::type_identity<UpdateConfigurationView>{}).write(*reply);
      EXPECT_EQ(core::write_json(*written), *c.reply);
    } else {
      EXPECT_EQ(error_of(reply), command_error(UpdateError::Unavailable)) << c.request;
    }
  }
  // The reader refuses these by itself: an unknown member, an array with no element or with three,
  // and a string where a bool belongs.
  for (std::string_view refused : {R"({"auto":true})", R"([])", R"([true,false,true])", R"({"automatic":"yes"})"}) {
    EXPECT_FALSE(description.read(*core::parse_json(refused), "request").has_value()) << refused;
  }
}

TEST(UpdateCommands, TheNativeUpdaterIsNeverAvailable) {
  EXPECT_EQ(error_of(native_updater_status_body()), command_error(UpdateError::Unavailable));
  EXPECT_EQ(error_of(native_updater_install_now_body()), command_error(UpdateError::Unavailable));
}

TEST(UpdateCommands, TheManualDownloadOpensTheLatestInstallersPage) {
  ReleaseHost host;
  EventLog log;
  auto browser = std::make_shared<RecordingBrowser>(true);
  EXPECT_TRUE(host.run(update_open_installer_download_body(host.state, browser)).has_value());
  ASSERT_EQ(browser->opened.size(), 1u);
  EXPECT_EQ(browser->opened[0], "https://releases.test/velmora-zenth/latest/linux/VelmoraZenth-x86_64.AppImage");
  EXPECT_TRUE(log.contains("event=app_update.manual_download_opened staged_version=none"));

  // The version is enough for the event, so the staged release has no file and an empty digest.
  host.state->stage(StagedUpdate{UpdateCandidate{UpdateRecord{.version = "1.4.0"}, "1.4.0"}, nullptr, {}});
  auto refusing = std::make_shared<RecordingBrowser>(false);
  EXPECT_EQ(error_of(host.run(update_open_installer_download_body(host.state, refusing))),
            command_error(UpdateError::Failed));
  // The first call's event said staged_version=none and the log was not cleared, so this text
  // can't come from there.
  EXPECT_TRUE(log.contains("staged_version=1.4.0"));

  // A new state replaces the old one and its staged release with it; here the missing target is
  // what refuses.
  host.state = host.make(host.settings(), [] { return std::optional<platform::UpdateTarget>(); });
  EXPECT_EQ(error_of(host.run(update_open_installer_download_body(host.state, browser))),
            command_error(UpdateError::Unavailable));
  // Still the one address of the first call: without a target the browser isn't asked at all.
  EXPECT_EQ(browser->opened.size(), 1u);
}

TEST(UpdateCommands, TheAvailabilityTellsWhetherThisBuildHasAnUpdateTarget) {
  ReleaseHost host;
  const auto written = [](const std::expected<UpdateAvailabilityView, domain::CommandError>& reply) {
    return core::write_json(*describe(std::type_identity<UpdateAvailabilityView>{}).write(*reply));
  };
  EXPECT_EQ(written(update_availability_body(host.state)), R"({"available":true,"reason":null})");
  host.state = host.make(host.settings(), [] { return std::optional<platform::UpdateTarget>(); });
  EXPECT_EQ(written(update_availability_body(host.state)),
            R"({"available":false,"reason":"Updates are not available in this build."})");
}

}  // namespace
}  // namespace vz::updates
