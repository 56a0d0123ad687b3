// The boot frame of the built front end, as the main window shows it until
// the application mounts, and keeps showing it when start-up is stuck: the
// page here is the built one without the application's scripts.

#include <gtest/gtest.h>

#include "app/shell/shell.hpp"
#include "app/test_support/shell_harness.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
// The test hands this descriptor to build_shell_context, so the window loads the boot frame alone
// and no application ever mounts over it.
const AssetMapDescriptor& boot_frame_frontend();
}

namespace vz::app::shell {
namespace {

using testing::iterate_until;
using testing::run_in_page;
using testing::run_shell;
using testing::webview_of;

// Registered while statics are initialised, so gtest sets the environment up before the first test
// runs. Gtest owns the raw pointer and deletes it; the variable exists only to make the
// registration happen.
[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new testing::WebViewHome);

// What the preseed script left on the page.
constexpr std::string_view kReadFrame = R"JS(
  const root = document.documentElement;
  const support = document.querySelector(".boot-support");
  const animation = support.getAnimations()[0];
  const mark = getComputedStyle(document.querySelector(".boot-mark"));
  return {
    theme: root.dataset.theme, palette: root.dataset.palette, launch: root.dataset.launch,
    platform: root.dataset.platform ?? null, background: root.style.backgroundColor,
    themeColour: document.querySelector('meta[name="theme-color"]').content,
    canvas: getComputedStyle(root).backgroundColor,
    supportOpacity: getComputedStyle(support).opacity,
    supportDelay: animation ? animation.effect.getTiming().delay : null,
    supportDuration: animation ? animation.effect.getTiming().duration : null,
    markDisplay: mark.display, markWidth: mark.width, markHeight: mark.height,
    supportText: support.innerText.replace(/\s+/g, " ").trim(),
    drag: document.querySelector("main.boot").getAttribute("data-vz-drag-region"),
  };
)JS";

// One stored state and the part of the frame it decides. Members left out of expected are not
// compared, so a case names just what it is about.
struct FrameCase {
  std::string name;
  // The text is pasted between the clearing calls and location.reload(), so a non-empty value has
  // to end with its own semicolon.
  std::string storage;  // statements run before the reload
  core::Json expected;  // members that must match
};

// All cases share one window and one page: each one clears both storages, writes its own entries,
// reloads, and reads the frame that results. The support line is checked after every case because
// stored settings must not change it.
TEST(BootFrame, PaintsTheLastAppearanceBeforeTheApplicationMounts) {
  VZ_REQUIRE_DISPLAY();
  // Colours appear in two notations: the meta tag keeps the text as given, while styles read back
  // as rgb(). So #112233 is expected as rgb(17, 34, 51), since 0x11 is 17, 0x22 is 34 and 0x33 is
  // 51.
  const std::vector<FrameCase> cases = {
      {"empty storage keeps the dark defaults",
       "",
       {{"theme", "dark"},
        {"palette", "velmora-dark"},
        {"launch", "intro"},
        {"background", ""},
        {"themeColour", "#0a0a0a"},
        {"canvas", "rgb(10, 10, 10)"},
        {"platform", "linux"},
        {"markDisplay", "none"},
        {"drag", "deep"}}},
      {"appearance differing in case is ignored",
       "localStorage.setItem('vzen.appearance', 'Light');",
       {{"theme", "dark"}, {"palette", "velmora-dark"}, {"themeColour", "#0a0a0a"}}},
      {"light with a dark palette paints the light default",
       "localStorage.setItem('vzen.appearance', 'light'); localStorage.setItem('vzen.palette', 'nord');",
       {{"theme", "light"},
        {"palette", "velmora-light"},
        {"themeColour", "#e5e5e5"},
        {"canvas", "rgb(229, 229, 229)"}}},
      {"a mirrored canvas of a known palette is painted",
       "localStorage.setItem('vzen.appearance', 'dark'); localStorage.setItem('vzen.palette', 'dracula');"
       "localStorage.setItem('vzen.canvas', '#112233');",
       {{"palette", "dracula"}, {"background", "rgb(17, 34, 51)"}, {"themeColour", "#112233"}}},
      {"an rgb() canvas is accepted too",
       "localStorage.setItem('vzen.appearance', 'dark'); localStorage.setItem('vzen.palette', 'nord');"
       "localStorage.setItem('vzen.canvas', 'rgb(1, 2, 3)');",
       {{"background", "rgb(1, 2, 3)"}, {"themeColour", "rgb(1, 2, 3)"}}},
      {"a canvas in any other form is refused",
       "localStorage.setItem('vzen.appearance', 'dark'); localStorage.setItem('vzen.palette', 'dracula');"
       "localStorage.setItem('vzen.canvas', 'url(https://example.com/x.png)');",
       {{"background", ""}, {"themeColour", "#0a0a0a"}}},
      {"the default palette never takes the mirrored canvas",
       "localStorage.setItem('vzen.appearance', 'dark'); localStorage.setItem('vzen.palette', 'velmora-dark');"
       "localStorage.setItem('vzen.canvas', '#112233');",
       {{"background", ""}, {"themeColour", "#0a0a0a"}}},
      {"a played intro makes a routine launch with the still mark",
       "localStorage.setItem('vzen.introSplashPlayed', '1');",
       {{"launch", "routine"}, {"markDisplay", "block"}, {"markWidth", "96px"}, {"markHeight", "96px"}}},
      {"the intro flag in session storage counts as well",
       "sessionStorage.setItem('vzen.introSplashPlayed', '1');",
       {{"launch", "routine"}}},
  };
  auto context = web::build_shell_context(web::boot_frame_frontend(), web::embedded_window_icon());
  ASSERT_TRUE(context.has_value());
  // Shared with the page-load callback, which holds its own copy and so does not depend on this
  // scope.
  auto finished = std::make_shared<int>(0);
  auto built = ShellBuilder()
                   .on_page_load([finished](AppHandle&, const PageLoadEvent& event) {
                     if (event.phase == PageLoadPhase::Finished) ++*finished;
                   })
                   .build(std::move(*context));
  ASSERT_TRUE(built.has_value());
  run_shell(**built, [&](AppHandle& app) {
    auto main = app.create_window(*app.context().window("main"));
    ASSERT_TRUE(main.has_value());
    WebKitWebView* view = webview_of(**main);
    // The first load has to be counted before the loop starts. Otherwise its finish could pass for
    // the first case's reload, and the frame would be read before that case's storage took effect.
    ASSERT_TRUE(iterate_until([&] { return *finished == 1; }));
    for (const FrameCase& c : cases) {
      // Taken before the script is sent, so a reload that finishes early is still seen as a newer
      // load.
      const int before = *finished;
      // Clearing first keeps cases independent: a palette left by one would otherwise colour the
      // next. Storage is filled before the reload because the frame reads it while loading.
      run_in_page(view, "localStorage.clear(); sessionStorage.clear();" + c.storage + " location.reload(); return 0;");
      ASSERT_TRUE(iterate_until([&] { return *finished > before; })) << c.name;
      auto frame = run_in_page(view, std::string(kReadFrame));
      ASSERT_TRUE(frame.has_value()) << c.name;
      for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*frame)[key], value) << c.name << ": " << key;
      // The computed opacity is that of the moment of reading, so this relies on the frame being
      // read while the 4000 ms delay is still running.
      EXPECT_EQ((*frame)["supportOpacity"], "0") << c.name << ": the support line waits";
      EXPECT_EQ((*frame)["supportDelay"], 4000) << c.name;
      EXPECT_EQ((*frame)["supportDuration"], 200) << c.name;
      // The reading script folds each run of whitespace into one space, so line breaks between the
      // parts of the message do not matter here.
      EXPECT_EQ((*frame)["supportText"], "Velmora is starting If this remains visible, share support code VZ1-R00.")
          << c.name;
    }
  });
}

}  // namespace
}  // namespace vz::app::shell
