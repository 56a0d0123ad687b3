#include "app/shell/web_painting.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::app::shell {
namespace {

constexpr const char* kVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

std::optional<std::string> variable() {
  const char* value = std::getenv(kVariable);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

class WebPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = variable();
    ::unsetenv(kVariable);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  std::filesystem::path nodes(std::initializer_list<const char*> names) {
    const auto folder = dir_.path() / "dri";
    std::filesystem::create_directories(folder);
    // An empty regular file is enough, because the check looks at the name and at read and write
    // access, not at the file type.
    for (const char* name : names) std::ofstream(folder / name) << "";
    return folder;
  }

  vz::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(WebPainting, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    const char* what;
    std::initializer_list<const char*> names;
    bool gpu;
  };
  const Case cases[] = {
      {"a card and its render node", {"card0", "renderD128"}, true},
      {"a second render node alone", {"renderD129"}, true},
      {"a card without a render node", {"card0"}, false},
      {"an empty folder", {}, false},
  };
  for (const auto& c : cases) {
    const auto folder = nodes(c.names);
    EXPECT_EQ(has_render_node(folder), c.gpu) << c.what;
    // The cases share one folder path. Left in place, renderD128 from the first case would make
    // the third, which has only card0, come out true.
    std::filesystem::remove_all(folder);
  }
  EXPECT_FALSE(has_render_node(dir_.path() / "missing"));
}

TEST_F(WebPainting, WithoutAGpuThePagesPaintOnTheProcessor) {
  paint_on_processor_without_gpu(dir_.path() / "missing");
  EXPECT_EQ(variable(), "1");
}

TEST_F(WebPainting, WithAGpuWebKitKeepsItsOwnPainting) {
  paint_on_processor_without_gpu(nodes({"card0", "renderD128"}));
  EXPECT_EQ(variable(), std::nullopt);
}

TEST_F(WebPainting, TheUsersOwnSettingStands) {
  ::setenv(kVariable, "0", 1);
  // No render node exists here, so the switch does reach setenv; "0" survives because that call
  // does not overwrite.
  paint_on_processor_without_gpu(dir_.path() / "missing");
  EXPECT_EQ(variable(), "0");
}

}  // namespace
}  // namespace vz::app::shell
