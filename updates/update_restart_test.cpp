#include "updates/update_restart.hpp"

#include <fstream>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using testing::EventLog;
using testing::release_comment;
using testing::ReleaseHost;

constexpr std::string_view kRestartVersion = "1.4.0";
constexpr std::string_view kNewImage = "#!/bin/sh\necho 1.4.0\n";

// The application's side as the test sets it: the confirmation's answer,
// whether a quit is already under way, and what the hand-off comes to
// (the install step's own result unless `outcome` says otherwise).
class FakeRestartHost final : public UpdateRestartHost {
 public:
  boost::asio::awaitable<bool> confirm_update_restart() override {
    ++confirmations;
    co_return confirm;
  }
  boost::asio::awaitable<bool> start_handoff(InstallStep install,
                                             std::function<void(HandoffOutcome)> settled) override {
    ++handoffs;
    if (busy) {
      settled(HandoffOutcome::busy());
      co_return false;
    }
    auto installing = install();
    const std::optional<InstallAction> action = co_await std::move(installing);
    settled(outcome.value_or(action ? HandoffOutcome::installed(*action) : HandoffOutcome::recovered()));
    co_return true;
  }
  void request_restart() override { ++restarts; }

  bool confirm = true;
  bool busy = false;
  std::optional<HandoffOutcome> outcome;
  int confirmations = 0;
  int handoffs = 0;
  int restarts = 0;
};

class UpdateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = host.dir.write("apps/Velmora.AppImage", "#!/bin/sh\necho 1.0.0\n");
    ::chmod(image_.c_str(), 0755);
    use(host.settings());
  }
  // The updater over `settings`, installing into the test's AppImage.
  void use(UpdateSettings settings) {
    host.state = host.make(
        std::move(settings), [] { return std::optional<platform::UpdateTarget>(testing::kTarget); },
        make_appimage_installer(image_.string()));
  }
  // A release of `bytes` downloaded and staged, as `update_download` does.
  void stage(std::string_view bytes = kNewImage) {
    const auto file = host.dir.write("artifacts/" + platform::UpdateTarget::file(testing::kTarget, kRestartVersion), bytes);
    host.serve_release(kRestartVersion, file, host.key.sign(file, release_comment(kRestartVersion)));
    ASSERT_TRUE(host.check().has_value()) << log.text();
    ASSERT_TRUE(host.download().has_value()) << log.text();
    staged_ = host.state->lifecycle().staged->file->path();
  }
  std::expected<std::string, UpdateError> restart() { return host.run(restart_into_update(host.state, fake_)); }
  std::string image() const { return vz::testing::read_file(image_); }

  ReleaseHost host;
  EventLog log;
  std::shared_ptr<FakeRestartHost> fake_ = std::make_shared<FakeRestartHost>();
  std::filesystem::path image_;
  std::filesystem::path staged_;
};

TEST_F(UpdateRestartTest, AStagedAppImageIsConfirmedCheckedInstalledAndRestarted) {
  stage();
  EXPECT_EQ(restart(), "restarting") << log.text();
  EXPECT_EQ(image(), kNewImage);
  struct stat facts {};
  ASSERT_EQ(::stat(image_.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
  EXPECT_EQ(fake_->confirmations, 1);
  EXPECT_EQ(fake_->restarts, 1);
  EXPECT_TRUE(log.contains("event=app_update.installing version=1.4.0"));
  EXPECT_TRUE(host.state->lifecycle().staged.has_value()) << "the slots are left as they are";
  EXPECT_TRUE(host.state->operation_lock().try_lock().has_value()) << "the lock went with the hand-off";
}

TEST_F(UpdateRestartTest, NothingStagedOrNoTargetAnswersWithoutAsking) {
  EXPECT_EQ(restart(), std::unexpected(UpdateError::NotReady));
  host.state = host.make(host.settings(), [] { return std::optional<platform::UpdateTarget>(); });
  EXPECT_EQ(restart(), std::unexpected(UpdateError::Unavailable));
  EXPECT_EQ(fake_->confirmations, 0);
  EXPECT_EQ(fake_->handoffs, 0);
}

TEST_F(UpdateRestartTest, ADeclinedRestartChangesNothingAndTheNextOneAsksAgain) {
  stage();
  fake_->confirm = false;
  EXPECT_EQ(restart(), "cancelled");
  EXPECT_EQ(restart(), "cancelled");
  EXPECT_EQ(fake_->confirmations, 2);
  EXPECT_EQ(fake_->handoffs, 0);
  EXPECT_TRUE(host.state->lifecycle().staged.has_value());
  EXPECT_EQ(image(), "#!/bin/sh\necho 1.0.0\n");
  fake_->confirm = true;
  EXPECT_EQ(restart(), "restarting");
  EXPECT_EQ(image(), kNewImage);
}

TEST_F(UpdateRestartTest, AStagedFileChangedOrGrownOnDiskIsNeverInstalled) {
  use([&] {
    UpdateSettings bounded = host.settings();
    bounded.size_bound = kNewImage.size();
    return bounded;
  }());
  stage();
  {
    std::fstream file(staged_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(3);
    file.put('X');
  }
  EXPECT_EQ(restart(), std::unexpected(UpdateError::Failed));
  EXPECT_TRUE(log.contains("event=app_update.staged_digest_mismatch"));
  {
    std::ofstream file(staged_, std::ios::app | std::ios::binary);
    file << "more";
  }
  EXPECT_EQ(restart(), std::unexpected(UpdateError::Failed));
  EXPECT_TRUE(log.contains("event=app_update.staged_too_large length=" + std::to_string(kNewImage.size() + 4) +
                           " maximum=" + std::to_string(kNewImage.size())));
  EXPECT_EQ(fake_->confirmations, 2) << "the file is read back after the confirmation";
  EXPECT_EQ(fake_->handoffs, 0) << "nothing was torn down";
  EXPECT_EQ(image(), "#!/bin/sh\necho 1.0.0\n");
  EXPECT_TRUE(host.state->lifecycle().staged.has_value());
}

TEST_F(UpdateRestartTest, EachOutcomeOfTheHandOffAnswersAndRestartsAsItShould) {
  stage();
  struct Case {
    std::optional<HandoffOutcome> outcome;  // none: Busy
    std::expected<std::string, UpdateError> answer;
    int restarts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::unexpected(UpdateError::Failed), 0},
      {HandoffOutcome::installed(InstallAction::Restart), "restarting", 1},
      {HandoffOutcome::installed(InstallAction::Exit), "restarting", 1},
      {HandoffOutcome::installed(InstallAction::AwaitTermination), "restarting", 0},
      {HandoffOutcome::recovered(), "restarting", 1},
  };
  for (const Case& c : cases) {
    fake_ = std::make_shared<FakeRestartHost>();
    fake_->busy = !c.outcome;
    fake_->outcome = c.outcome;
    EXPECT_EQ(restart(), c.answer) << (c.outcome ? debug_text(*c.outcome) : "Busy");
    EXPECT_EQ(fake_->restarts, c.restarts) << (c.outcome ? debug_text(*c.outcome) : "Busy");
  }
}

TEST_F(UpdateRestartTest, AFailedInstallationStillRestartsTheOldVersion) {
  const std::filesystem::path link = host.dir.path() / "link.AppImage";
  std::filesystem::create_symlink(image_, link);
  host.state = host.make(host.settings(), [] { return std::optional<platform::UpdateTarget>(testing::kTarget); },
                         make_appimage_installer(link.string()));
  stage();
  EXPECT_EQ(restart(), "restarting");
  EXPECT_EQ(fake_->restarts, 1);
  EXPECT_TRUE(log.contains("event=app_update.install_failed error=\"APPIMAGE is not an image of this user\""))
      << log.text();
  EXPECT_EQ(image(), "#!/bin/sh\necho 1.0.0\n");
}

TEST(StagedDigest, AllBytesCountWhereverTheyDiffer) {
  const core::Sha256Digest digest = core::sha256(std::string_view("staged"));
  for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    core::Sha256Digest other = digest;
    other[at] ^= 0x01;
    EXPECT_FALSE(staged_digest_matches(other, digest)) << at;
  }
  EXPECT_TRUE(staged_digest_matches(digest, digest));
}

TEST(StagedInstaller, ReadsTheWholeFileWithinTheBoundAndRefusesALink) {
  vz::testing::TempDir dir;
  const auto file = dir.write("staged.bin", "twelve bytes");
  auto read = read_staged_installer(file, 12);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, "twelve bytes");
  EXPECT_EQ(read->sha256, core::sha256(std::string_view("twelve bytes")));
  EXPECT_FALSE(read_staged_installer(file, 11).has_value());
  std::filesystem::create_symlink(file, dir.path() / "link.bin");
  EXPECT_FALSE(read_staged_installer(dir.path() / "link.bin", 12).has_value());
  EXPECT_FALSE(read_staged_installer(dir.path() / "missing.bin", 12).has_value());
}

}  // namespace
}  // namespace vz::updates
