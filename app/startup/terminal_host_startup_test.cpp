#include "terminals/commands/terminal_host_startup.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using namespace std::chrono_literals;

// The terminal host's side, recording what it is asked.
class RecordingSteps final : public TerminalHostStartupSteps {
 public:
  boost::asio::awaitable<void> ready_gate() override {
    record("gate");
    co_return;
  }
  void start_readoption() override { record("readoption"); }
  boost::asio::awaitable<void> ensure_host() override {
    record("ensure");
    co_return;
  }
  boost::asio::awaitable<void> adopt_discovered_hosts() override {
    record("adopt");
    co_return;
  }
  boost::asio::awaitable<std::optional<std::set<core::Uuid>>> live_sessions() override {
    record("list");
    co_return sessions;
  }
  std::vector<std::string> live_host_versions() override {
    record("versions");
    return {"1.9.0"};
  }
  void remove_attachments_except(const std::set<core::Uuid>& keep) override {
    record("attachments " + std::to_string(keep.size()));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::set<core::Uuid>> sessions;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class TerminalHostStartup : public ::testing::Test {
 protected:
  void run(std::shared_ptr<RecordingSteps> steps) {
    std::promise<void> done;
    boost::asio::co_spawn(runtime_.executor(),
                          run_terminal_host_startup(std::move(steps), dir_.path(), "2.0.0", runtime_.blocking()),
                          [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }
  void staged(const std::string& version) {
    std::filesystem::create_directories(dir_ / version);
    std::ofstream(dir_ / version / "velmora-pty-host") << "x";
  }
  bool exists(const std::string& version) const { return std::filesystem::exists(dir_ / version); }

  core::Runtime runtime_{core::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  vz::testing::TempDir dir_;
};

TEST_F(TerminalHostStartup, ReadiesTheHostThenSweepsWhatNoLiveTerminalNeeds) {
  for (const char* version : {"1.0.0", "1.9.0", "2.0.0"}) staged(version);
  auto steps = std::make_shared<RecordingSteps>();
  steps->sessions = std::set<core::Uuid>{core::Uuid::v4(), core::Uuid::v4()};
  app::testing::LogCapture log;
  run(steps);
  EXPECT_EQ(steps->calls(),
            (std::vector<std::string>{"gate", "readoption", "ensure", "adopt", "list", "attachments 2", "versions"}));
  EXPECT_FALSE(exists("1.0.0"));
  EXPECT_TRUE(exists("1.9.0")) << "a live older host runs from it";
  EXPECT_TRUE(exists("2.0.0")) << "this build's own";
  EXPECT_FALSE(log.contains("attachment_sweep_skipped"));
}

TEST_F(TerminalHostStartup, WithoutTheListOfLiveSessionsNoAttachmentIsRemoved) {
  staged("1.0.0");
  auto steps = std::make_shared<RecordingSteps>();
  app::testing::LogCapture log;
  run(steps);
  EXPECT_EQ(steps->calls(), (std::vector<std::string>{"gate", "readoption", "ensure", "adopt", "list", "versions"}));
  EXPECT_EQ(log.count("event=terminal_host.attachment_sweep_skipped"), 1u);
  EXPECT_FALSE(exists("1.0.0")) << "staged copies are swept all the same";
}

}  // namespace
}  // namespace vz::terminals
