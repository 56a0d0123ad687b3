/*
 * Checks that a workspace id resolves to a local root only while it is stored as a local workspace
 * and its folder is still on disk. The fixture opens a real database in a temporary directory and
 * runs every lookup to completion on its own io_context. Each lookup builds a new
 * PersistedWorkspaceRoots over the one service, so no answer can come from an object kept since an
 * earlier call.
 */
#include "terminals/commands/persisted_workspace_roots.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace fs = std::filesystem;

class WorkspaceRootsOverTheList : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
    fs::create_directories(dir_ / "home/ann/Documents/app");
    // fs::canonical needs an existing path, so the folders are created first. The expected root is
    // built from this symlink-free form.
    home_ = fs::canonical(dir_ / "home/ann");
  }

  std::optional<fs::path> local_root(const core::Uuid& id) {
    PersistedWorkspaceRoots roots(*service_, home_);
    return vz::testing::run_to_completion(io_, roots.local_root(id));
  }

  // Members go in reverse order: the service before the pool it was opened with, the directory
  // last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<persistence::PersistenceService> service_;
  fs::path home_;
};

TEST_F(WorkspaceRootsOverTheList, OnlyAListedLocalFolderThatStillExistsHasARoot) {
  const core::Uuid local = core::Uuid::v4();
  ASSERT_TRUE(persistence::add_workspace(service_->database(), local, home_ / "Documents/app", home_, {}).has_value());
  auto ssh = vz::testing::run_to_completion(
      io_, persistence::add_ssh_workspace(
               *service_, persistence::SshWorkspace{"build.example", "ann", "~/project", 22, std::nullopt, {}}));
  ASSERT_TRUE(ssh.has_value());

  EXPECT_EQ(local_root(local), home_ / "Documents/app");
  EXPECT_EQ(local_root(ssh->id), std::nullopt) << "an SSH workspace is listed but has no local root";
  EXPECT_EQ(local_root(core::Uuid::v4()), std::nullopt);
  // Only the folder goes and the stored workspace stays, so the next lookup has to notice the
  // disk.
  fs::remove(home_ / "Documents/app");
  EXPECT_EQ(local_root(local), std::nullopt) << "a folder that is gone";
}

}  // namespace
}  // namespace vz::terminals
