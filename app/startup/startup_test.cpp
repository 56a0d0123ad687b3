/*
 * Covers the parts of start-up that can run without a window: building the context on its own
 * thread, preparing the crash-log folder and splitting the arguments. The folder tests work on a
 * real temporary directory, since links and permission bits are what they check. The event loop
 * and the restart path are not run here.
 */
#include "app/startup/startup.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::app {
namespace {

TEST(ContextThread, BuildsTheContextOnAThreadWithAnEightMebibyteStack) {
  // Filled from inside the thread; it stays 0 if the attributes cannot be read, which fails the
  // size check.
  std::size_t stack = 0;
  auto context = build_context_on_thread([&stack] {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &stack);
      ::pthread_attr_destroy(&attributes);
    }
    return web::build_shell_context(web::embedded_frontend(), web::embedded_window_icon());
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "com.velmora.zenth");
  EXPECT_GE(stack, kContextThreadStackBytes);
}

// The specific build error is not passed on: the caller sees only BuildFailed.
TEST(ContextThread, AFailedBuildIsReportedAsSuch) {
  auto context = build_context_on_thread([]() -> std::expected<web::ShellContext, web::ContextError> {
    return std::unexpected(web::ContextError::InvalidVersion);
  });
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), ContextThreadError::BuildFailed);
}

TEST(CrashLogFolder, IsCreatedPrivateAndCanonical) {
  vz::testing::TempDir dir;
  // Neither level exists beforehand, so the call has to create the parents as well as "logs".
  const auto data = dir.path() / "data" / "com.velmora.zenth";
  const auto folder = prepare_crash_log_folder(data);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::filesystem::canonical(data / "logs"));
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(CrashLogFolder, ALinkOrNoDataFolderLeavesReportsWithoutAFolder) {
  EXPECT_FALSE(prepare_crash_log_folder(std::nullopt).has_value());
  vz::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "app");
  std::filesystem::create_directories(dir.path() / "outside");
  // The target is an existing directory, so creating "logs" reports no error and the link check
  // has to cause the refusal.
  std::filesystem::create_directory_symlink(dir.path() / "outside", dir.path() / "app" / "logs");
  EXPECT_FALSE(prepare_crash_log_folder(dir.path() / "app").has_value());
}

TEST(ProgramArguments, DropsTheProgramName) {
  char program[] = "velmora-zenth-desktop";
  char first[] = "--appimage-extract";
  char* argv[] = {program, first, nullptr};
  EXPECT_EQ(program_arguments(2, argv), std::vector<std::string>{"--appimage-extract"});
  // The same array with a count of 1 yields nothing, so the count decides and not the terminating
  // null.
  EXPECT_TRUE(program_arguments(1, argv).empty());
}

}  // namespace
}  // namespace vz::app
