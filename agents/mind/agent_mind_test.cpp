#include "agents/mind/agent_mind.hpp"

#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/mind/hooked_syscalls_test_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using Kind = AgentMindErrorKind;

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs every operation to its end on a loop of the test's own, with the
// blocking pool's answers arriving on it.
class MindLoop {
 public:
  template <typename T>
  std::optional<T>& spawn(boost::asio::awaitable<T> operation, std::optional<T>& out) {
    ++pending_;
    boost::asio::co_spawn(io_, std::move(operation), [this, &out](std::exception_ptr error, T value) {
      if (!error) out.emplace(std::move(value));
      if (--pending_ == 0) work_.reset();
    });
    return out;
  }
  void run() {
    io_.run();
    io_.restart();
    work_.emplace(io_.get_executor());
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    std::optional<T> out;
    spawn(std::move(operation), out);
    run();
    return std::move(*out);
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  int pending_ = 0;
};

class AgentMindServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AgentMindService::open(dir_.path(), pool_, sys_);
    ASSERT_TRUE(opened.has_value());
    minds_ = std::move(*opened);
  }
  fs::path home() const { return minds_->disk().agents_path() / AgentMindDisk::home_name(agent_); }

  vz::testing::TempDir dir_;
  vz::testing::HookedSyscalls sys_;
  core::BlockingPool pool_{2};
  MindLoop loop_;
  std::shared_ptr<AgentMindService> minds_;
  core::Uuid agent_ = core::Uuid::v4();
};

TEST_F(AgentMindServiceTest, TwoWritersOfOneRevisionEndWithOneConflict) {
  std::optional<MindResult<AgentMindSnapshot>> first;
  std::optional<MindResult<AgentMindSnapshot>> second;
  loop_.spawn(minds_->write_memory(agent_, domain::MemoryTarget::Memory, "first", kEmpty, false, 2'200), first);
  loop_.spawn(minds_->write_memory(agent_, domain::MemoryTarget::Memory, "second", kEmpty, false, 2'200), second);
  loop_.run();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->memory_revision, sha256_revision("first"));
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind, Kind::Conflict);
  EXPECT_EQ(minds_->cached(agent_)->memory, "first");
}

TEST_F(AgentMindServiceTest, AFailedChangeStillRereadsTheHome) {
  ASSERT_TRUE(loop_.run(minds_->refresh(agent_)).has_value());
  // Someone edits the memory by hand meanwhile.
  std::ofstream(home() / "MEMORY.md") << "by hand";
  auto failed = loop_.run(minds_->write_skill(agent_, "s", "---\nname: S\n---\n", kEmpty));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Conflict);
  EXPECT_EQ(minds_->cached(agent_)->memory, "by hand");
  // A skill load changes nothing in the cache.
  ASSERT_TRUE(loop_.run(minds_->write_skill(agent_, "s", "---\nname: S\n---\n", std::nullopt)).has_value());
  std::ofstream(home() / "MEMORY.md") << " again";
  ASSERT_TRUE(loop_.run(minds_->load_skill(agent_, "s")).has_value());
  EXPECT_EQ(minds_->cached(agent_)->memory, "by hand");
}

TEST_F(AgentMindServiceTest, ACommittedChangeWhoseRereadFailsIsStillASuccess) {
  ASSERT_TRUE(loop_.run(minds_->refresh(agent_)).has_value());
  // Right as the memory is published, USER.md gains a second link, which
  // makes the re-read refuse the home.
  sys_.on_rename = [&](int, const char*, const char* to, unsigned flags) -> std::optional<int> {
    if ((flags & RENAME_EXCHANGE) != 0 && std::string_view(to) == "MEMORY.md") {
      ::link((home() / "USER.md").c_str(), (home() / "USER.link").c_str());
    }
    return std::nullopt;
  };
  auto written = loop_.run(minds_->write_memory(agent_, domain::MemoryTarget::Memory, "kept", kEmpty, false, 2'200));
  sys_.on_rename = nullptr;
  ASSERT_TRUE(written.has_value()) << written.error().debug_text();
  EXPECT_EQ(written->memory, "kept");
  EXPECT_EQ(written->memory_revision, sha256_revision("kept"));
  EXPECT_EQ(vz::testing::read_file(home() / "MEMORY.md"), "kept");
  EXPECT_EQ(loop_.run(minds_->refresh(agent_)).error().kind, Kind::UnsafePath);
  // Once the home is sound again, the next read shows the change.
  fs::remove(home() / "USER.link");
  auto fresh = loop_.run(minds_->refresh(agent_));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->memory_revision, sha256_revision("kept"));
}

TEST_F(AgentMindServiceTest, AMemoryRefreshReadsOnlyTheMemoryFilesAndKeepsTheRest) {
  auto has = [](const std::vector<ReadIssue>& issues, ReadIssueCode code) {
    return std::ranges::any_of(issues, [&](const ReadIssue& issue) { return issue.code == code; });
  };
  // With nothing kept yet, the whole home is read once.
  ASSERT_TRUE(loop_.run(minds_->resolve_home_for_process(agent_)).has_value());
  fs::create_directories(home() / "skills" / "s");
  std::ofstream(home() / "skills" / "s" / "SKILL.md") << "---\nname: S\n---\n";
  fs::create_directories(home() / "skills" / "empty");
  auto first = loop_.run(minds_->refresh_memory(agent_));
  ASSERT_TRUE(first.has_value()) << first.error().debug_text();
  EXPECT_TRUE(first->skills.empty());
  EXPECT_TRUE(first->read_issues.empty());
  ASSERT_EQ(minds_->cached(agent_)->skills.size(), 1u);
  EXPECT_TRUE(has(minds_->cached(agent_)->read_issues, ReadIssueCode::SkillUnreadable));

  std::ofstream(home() / "MEMORY.md") << "by hand";
  std::ofstream(home() / "skills" / "s" / "SKILL.md") << "---\nname: Renamed\n---\n";
  auto second = loop_.run(minds_->refresh_memory(agent_));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->memory, "by hand");
  EXPECT_EQ(second->memory_revision, sha256_revision("by hand"));
  EXPECT_EQ(minds_->cached(agent_)->memory, "by hand");
  EXPECT_EQ(minds_->cached(agent_)->skills.at(0).name, "S");  // the skill file was not read

  // An unreadable memory file keeps the last text and shows its issue in
  // the kept snapshot next to the skills' issues, until it reads again.
  std::ofstream(home() / "MEMORY.md") << "\xff\xfe";
  auto broken = loop_.run(minds_->refresh_memory(agent_));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->memory, "by hand");
  EXPECT_TRUE(has(broken->read_issues, ReadIssueCode::MemoryUnreadable));
  EXPECT_TRUE(has(minds_->cached(agent_)->read_issues, ReadIssueCode::MemoryUnreadable));
  EXPECT_TRUE(has(minds_->cached(agent_)->read_issues, ReadIssueCode::SkillUnreadable));
  std::ofstream(home() / "MEMORY.md") << "mended";
  ASSERT_TRUE(loop_.run(minds_->refresh_memory(agent_)).has_value());
  EXPECT_FALSE(has(minds_->cached(agent_)->read_issues, ReadIssueCode::MemoryUnreadable));
  EXPECT_TRUE(has(minds_->cached(agent_)->read_issues, ReadIssueCode::SkillUnreadable));
  EXPECT_EQ(minds_->cached(agent_)->memory, "mended");

  // A whole refresh agrees with the kept snapshot it replaces.
  auto whole = loop_.run(minds_->refresh(agent_));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->memory, "mended");
  EXPECT_EQ(whole->skills.at(0).name, "Renamed");
  EXPECT_EQ(loop_.run(minds_->refresh_memory(core::Uuid())).error().kind, Kind::InvalidAgent);
}

TEST_F(AgentMindServiceTest, ForgettingDropsTheCacheAndRefusesTheAgentFromThenOn) {
  EXPECT_EQ(loop_.run(minds_->refresh(core::Uuid())).error().kind, Kind::InvalidAgent);
  const core::Uuid other = core::Uuid::v4();
  EXPECT_EQ(loop_.run(minds_->resolve_existing_home_for_process(other)).error().kind, Kind::Unreadable);
  EXPECT_FALSE(fs::exists(minds_->disk().agents_path() / AgentMindDisk::home_name(other)));
  auto resolved = loop_.run(minds_->resolve_home_for_process(other));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(fs::exists(*resolved / "work"));
  EXPECT_FALSE(minds_->cached(other).has_value());

  ASSERT_TRUE(loop_.run(minds_->refresh(agent_)).has_value());
  auto forgotten = loop_.run(minds_->forget(agent_));
  ASSERT_TRUE(forgotten.has_value());
  EXPECT_TRUE(*forgotten);
  EXPECT_FALSE(minds_->cached(agent_).has_value());
  EXPECT_EQ(loop_.run(minds_->refresh(agent_)).error().kind, Kind::InvalidAgent);
  EXPECT_EQ(loop_.run(minds_->resolve_home_for_process(agent_)).error().kind, Kind::InvalidAgent);
  EXPECT_EQ(loop_.run(minds_->install_skill_if_absent(agent_, "s", "x")).error().kind, Kind::InvalidAgent);
  EXPECT_FALSE(fs::exists(home()));
}

}  // namespace
}  // namespace vz::agents

namespace vz::agents {
namespace {

TEST_F(AgentMindServiceTest, BuilderTextHoldingACredentialIsRefusedAndNothingIsWritten) {
  const std::string token = "note: ghp_" + std::string(36, 'a');
  auto raw = loop_.run(minds_->write_memory(agent_, domain::MemoryTarget::Memory, token, kEmpty, true, 0));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().kind, Kind::CredentialRefused);
  EXPECT_EQ(raw.error().refusal, "This text holds an access token. Remove it before saving.");

  auto skill = loop_.run(minds_->write_skill(agent_, "s", "---\nname: S\n---\npassword = hunter2hunter2\n", std::nullopt));
  ASSERT_FALSE(skill.has_value());
  EXPECT_EQ(skill.error().refusal, "This text holds a password or key assignment. Remove it before saving.");
  auto installed = loop_.run(minds_->install_skill_if_absent(agent_, "s", "-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().kind, Kind::CredentialRefused);
  EXPECT_FALSE(fs::exists(home() / "MEMORY.md"));
  EXPECT_FALSE(fs::exists(home() / "skills" / "s"));

  // A clean raw edit goes through.
  EXPECT_TRUE(loop_.run(minds_->write_memory(agent_, domain::MemoryTarget::Memory, "tabs", kEmpty, true, 0)).has_value());
}

}  // namespace
}  // namespace vz::agents
