/*
 * Exercises the whole shell on a real display: GTK windows, WebKit pages, the command bridge, and
 * the threads that post to the loop. A Harness builds a shell over the fixture frontend and
 * records page loads, outside links and the commands that got through. Most tests run the loop
 * with a body that opens a window, waits for its page, and then inspects the window or runs a
 * script in it. Since a shell runs once, a test that needs a second start builds a second harness.
 * VZ_REQUIRE_DISPLAY comes first in the tests, before anything touches GTK.
 */
#include "app/shell/shell.hpp"

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/native_notification_bell.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/shell_harness.hpp"
#include "libs/core/log.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
const AssetMapDescriptor& shell_fixture_frontend();
}

namespace vz::app::shell {
namespace {

using testing::iterate_until;
using testing::run_in_page;
using testing::run_shell;
using testing::webview_of;

// Registered during static initialisation, so it is in place before the tests start; GoogleTest
// owns the object.
[[maybe_unused]] ::testing::Environment* const kShellHome =
    ::testing::AddGlobalTestEnvironment(new testing::WebViewHome);

// The test page's policy: the shipped directives, but frames of the page's
// own origin are allowed so that the test can put frames inside it.
constexpr std::string_view kFixturePolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Test commands beside the shell's own window commands; answers of the
// application commands come from the runtime's threads, as bodies' do.
AppHandle* g_app = nullptr;

// The answer carries the caller as well as the request, so a test can see which web view the
// dispatcher took the call to come from.
std::expected<core::Json, domain::CommandError> shell_echo_body(commands::CommandScope& scope, core::Json request) {
  return core::Json{{"echo", std::move(request)}, {"caller", std::string(scope.caller())}};
}

std::expected<core::Json, domain::CommandError> same_body(commands::CommandScope&, core::Json request) {
  return request;
}

std::expected<core::Json, domain::CommandError> fail_body(commands::CommandScope&, core::Json) {
  return std::unexpected(domain::CommandError{"test_failed", "The test command failed on purpose."});
}

// The unheard event goes first. If the shell delivered events without regard to listeners, it
// would be in the page's list ahead of test-event, and the comparison there would fail.
std::expected<core::Json, domain::CommandError> emit_body(commands::CommandScope&, core::Json) {
  (void)g_app->emit("unheard-event", core::Json{{"n", 0}});
  (void)g_app->emit("test-event", core::Json{{"n", 1}});
  return core::Json(nullptr);
}

// The catalog is built once and lives until the process ends, so the returned span and the names
// viewed through it stay valid for the dispatcher and the authority. The real shell commands are
// appended to the test ones, because window calls go through the same dispatcher.
std::span<const commands::CommandEntry> test_catalog() {
  static const std::vector<commands::CommandEntry> catalog = [] {
    using commands::CommandData;
    std::vector<commands::CommandEntry> entries = {
        commands::bind_task<&shell_echo_body>(CommandData{"test_echo", "test", commands::kRequest}),
        commands::bind_task<&same_body>(CommandData{"test_same", "test", commands::kRequest}),
        commands::bind_task<&fail_body>(CommandData{"test_fail", "test", commands::kRequest}),
        commands::bind_task<&emit_body>(CommandData{"test_emit", "test", commands::kRequest}),
    };
    for (const auto& entry : commands::command_catalog()) {
      if (commands::is_shell_command(entry.data.name)) entries.push_back(entry);
    }
    return entries;
  }();
  return catalog;
}

web::ShellContext fixture_context() {
  auto context = web::build_shell_context(web::shell_fixture_frontend(), web::embedded_window_icon());
  EXPECT_TRUE(context.has_value());
  std::vector<std::string_view> commands;
  for (const auto& entry : test_catalog()) commands.push_back(entry.data.name);
  // The granted names are the catalog's own, so a command added to test_catalog is granted to the
  // main window without another edit.
  context->authority = web::main_window_authority(commands);
  context->security.production_policy = std::string(kFixturePolicy);
  return std::move(*context);
}

// The dispatcher, with a record of every call that reached it.
class TestCommands final : public CommandHandler {
 public:
  bool handle(CommandCall call, CommandResponder respond) override {
    // The copy has to be taken before the call is moved into the dispatcher. Handlers run on the
    // main thread, so the list needs no lock.
    calls.push_back(call);
    return dispatcher_.handle(std::move(call), std::move(respond));
  }
  std::size_t max_arguments_bytes() const override { return dispatcher_.max_arguments_bytes(); }

  std::vector<CommandCall> calls;

 private:
  // Declared before the dispatcher, which is constructed from it: members are built in this order
  // and destroyed in reverse.
  AppState state_;
  commands::Dispatcher dispatcher_{state_, {.catalog = test_catalog()}};
};

// A built shell with the records its handlers fill. The records are behind shared pointers, so the
// handlers hold them on their own and do not depend on the harness's address.
struct Harness {
  std::shared_ptr<TestCommands> commands = std::make_shared<TestCommands>();
  std::shared_ptr<std::set<std::string>> loaded = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::vector<std::string>> started = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> opened_outside = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<Shell> shell;

  explicit Harness(web::ShellContext context = fixture_context()) {
    // Local copies of the pointers let the lambdas capture them by value instead of capturing
    // `this`.
    auto pages = loaded;
    auto starts = started;
    auto outside = opened_outside;
    auto built = ShellBuilder()
                     .native_dialogs()
                     .window_state()
                     .command_handler(commands)
                     .on_page_load([pages, starts](AppHandle&, const PageLoadEvent& event) {
                       if (event.phase == PageLoadPhase::Finished) pages->insert(event.webview_label);
                       // Started is kept as a list, not a set, so that a repeated load of the same
                       // address still changes the count.
                       if (event.phase == PageLoadPhase::Started) starts->push_back(event.url);
                     })
                     .external_links([outside](const std::string& url) { outside->push_back(url); })
                     .build(std::move(context));
    EXPECT_TRUE(built.has_value());
    if (built) shell = std::move(*built);
    // emit_body sends its events through this pointer, so it is set before the loop can deliver a
    // call.
    if (shell) g_app = &shell->handle();
  }

  // Opens a copy of the main window's configuration under another label, so "other" differs from
  // "main" in its label alone. The wait turns the loop from inside a handler until the page has
  // finished. It looks for the label in `loaded`, which is never cleared, so use a label once per
  // harness.
  std::shared_ptr<Window> open(AppHandle& app, const std::string& label) {
    web::WindowConfig config = *app.context().window("main");
    config.label = label;
    auto window = app.create_window(config);
    EXPECT_TRUE(window.has_value());
    EXPECT_TRUE(iterate_until([&] { return loaded->contains(label); })) << label << " never finished loading";
    return window ? *window : nullptr;
  }
};

// Member order does not matter when comparing what came back from a page.
nlohmann::json field(const core::Json& json, const std::string& pointer) {
  // Going through text gives the plain nlohmann type, whose objects compare without regard to
  // member order. A path that does not exist comes back as null, the same as a member that is
  // null.
  return nlohmann::json::parse(json.value(core::Json::json_pointer(pointer), core::Json()).dump());
}

// Runs the shell, opens the window `label` and answers what `script`
// returned in its page (null when the page never answered), with the loop's
// exit code.
struct PageRun {
  int exit_code = -1;
  core::Json answer;
};

// Takes up the harness's single run, so everything a test wants from the page has to come back in
// one answer. A script that gives no answer within 60 seconds leaves it null, which the callers'
// is_object checks report.
PageRun run_page(Harness& harness, const std::string& label, const char* script) {
  PageRun run;
  run.exit_code = run_shell(*harness.shell, [&](AppHandle& app) {
    auto window = harness.open(app, label);
    auto page = run_in_page(webview_of(*window), script, std::chrono::seconds(60));
    if (page) run.answer = *page;
  });
  return run;
}

TEST(ShellBridge, PagesCallCommandsAndGetRepliesOrCommandErrors) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  // The fixture page runs its own series of calls when it loads; bridgeTestDone is the promise of
  // their collected outcomes.
  auto [code, results] = run_page(harness, "main", "return await window.bridgeTestDone;");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["hasShell"], true);
  EXPECT_EQ(field(results, "/reply/ok"), (nlohmann::json{{"echo", {{"text", "hello"}}}, {"caller", "main"}}));
  EXPECT_EQ(field(results, "/failure/error"),
            (nlohmann::json{{"code", "test_failed"}, {"message", "The test command failed on purpose."}}));
  EXPECT_EQ(field(results, "/notGranted/error/code"), "invalid_request");
  EXPECT_EQ(field(results, "/isMaximized/ok"), false);
  EXPECT_EQ(field(results, "/emitRefused/error/code"), "invalid_request") << "pages may not emit events";
  EXPECT_EQ(results["events"], core::Json::array({{{"n", 1}}})) << "only the event the page listens to arrives";

  std::vector<std::string> seen;
  for (const CommandCall& call : harness.commands->calls) {
    // Window and other plugin calls are recorded too but are not part of this comparison. What
    // remains has to be the three application calls in the order the page made them, which leaves
    // no place for the refused one.
    if (call.command.starts_with("plugin:")) continue;
    seen.push_back(call.command);
    EXPECT_EQ(call.webview_label, "main");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"test_echo", "test_fail", "test_emit"}))
      << "refused calls never reach the command handler";
}

// The long text alone is 2,097,153 characters, one more than the two 1 MiB allowances together, so
// it is over whatever the wrapping adds. The other is 1,048,512 characters; the 23 characters of
// {"request":{"text":""}} bring it to 1,048,535, which is 41 under the command's cap.
TEST(ShellBridge, ACallLongerThanAHeaderAndTheLargestCommandCapIsRefusedBeforeTheHandler) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  // The test commands take up to 1 MiB of arguments; with the header's own
  // cap of 1 MiB a call of 2 MiB and more is refused. A call at the
  // command's cap still goes through.
  core::Json results = run_page(harness, "main", R"JS(
    const shell = window.__VZ_SHELL__;
    const outcome = async (text) => {
      try {
        return { ok: await shell.invoke("test_echo", { request: { text } }) };
      } catch (error) {
        return { error };
      }
    };
    const over = await outcome("x".repeat(2 * 1024 * 1024 + 1));
    const within = await outcome("x".repeat(1024 * 1024 - 64));
    return { over, within: within.ok ? within.ok.caller : within };
  )JS")
                           .answer;
  // The dump is cut to 300 characters so that a failure does not print a megabyte of text.
  ASSERT_TRUE(results.is_object()) << results.dump().substr(0, 300);
  EXPECT_EQ(field(results, "/over/error"),
            (nlohmann::json{{"code", "invalid_request"}, {"message", "The request could not be read."}}));
  EXPECT_EQ(results["within"], "main");
  for (const CommandCall& call : harness.commands->calls) {
    EXPECT_LE(call.arguments.size(), 1024u * 1024u) << "the overlong call reached the command handler";
  }
}

TEST(ShellBridge, AReplysBase64MemberComesOutOfItsTextAsBytes) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  core::Json results = run_page(harness, "main", R"JS(
    const shell = window.__VZ_SHELL__;
    const request = { n: 1, bytesBase64: btoa("hi\u0000\u00ff") };
    const raw = await shell.invokeBytes("test_same", { request }, "bytesBase64");
    const plain = await shell.invoke("test_same", { request });
    const without = await shell.invokeBytes("test_same", { request: { n: 2 } }, "bytesBase64");
    const empty = await shell.invokeBytes("test_same", { request: { n: 3, bytesBase64: "" } }, "bytesBase64");
    let failure = null;
    try {
      await shell.invokeBytes("test_fail", { request: {} }, "bytesBase64");
    } catch (error) {
      failure = error;
    }
    return {
      reply: raw.reply,
      bytes: raw.bytes instanceof Uint8Array ? Array.from(raw.bytes) : String(raw.bytes),
      plain,
      without,
      empty: { reply: empty.reply, bytes: empty.bytes instanceof Uint8Array ? empty.bytes.length : String(empty.bytes) },
      failure,
    };
  )JS")
                           .answer;
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["reply"], (core::Json{{"n", 1}})) << "the member is left out of the text";
  // The zero and the 255 are the telling bytes: text handling that stopped at a NUL or re-encoded
  // high characters as UTF-8 would change them. The same four bytes written as base64 are the
  // aGkA/w== expected below.
  EXPECT_EQ(results["bytes"], (core::Json{104, 105, 0, 255}));
  EXPECT_EQ(field(results, "/plain/bytesBase64"), "aGkA/w==") << "a plain call keeps its text";
  EXPECT_EQ(field(results, "/without/reply"), (core::Json{{"n", 2}}));
  EXPECT_EQ(field(results, "/without/bytes"), nullptr);
  EXPECT_EQ(field(results, "/empty/reply"), (core::Json{{"n", 3}}));
  EXPECT_EQ(field(results, "/empty/bytes"), 0) << "no bytes are still bytes";
  // A failing command rejects invokeBytes with the command's own error, just as a plain invoke
  // does.
  EXPECT_EQ(field(results, "/failure/code"), "test_failed");
}

TEST(ShellBridge, ASandboxedSubFrameCannotCallAnything) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  core::Json frame = run_page(harness, "main", "return (await window.bridgeTestDone).frame;").answer;
  ASSERT_TRUE(frame.is_object()) << frame.dump();
  EXPECT_EQ(frame["hasShell"], false) << "the bridge script is injected into the top frame only";
  EXPECT_EQ(frame["parentShell"], "blocked");
  // Whether WebKit exposes the raw message handler inside the frame is left open. Where it does, a
  // direct post that goes around the bridge script must still be refused.
  if (frame["hasHandler"] == true) {
    EXPECT_EQ(field(frame, "/direct/error/code"), "invalid_request") << frame.dump();
  }
  // The frame's calls are recognised by a "from" member in their arguments, so no recorded call
  // may contain that key.
  for (const CommandCall& call : harness.commands->calls) {
    EXPECT_EQ(call.arguments.find("\"from\""), std::string::npos) << "a frame's call reached the handler";
  }
}

// The second window loads the same page and gets the same bridge script, but the authority was
// made for the main window. The record must be wholly empty here, plugin calls included, so the
// refusal comes before the handler.
TEST(ShellBridge, AnotherWebViewCannotCallTheMainWindowsCommands) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  core::Json results = run_page(harness, "other", "return await window.bridgeTestDone;").answer;
  EXPECT_EQ(results["hasShell"], true);
  EXPECT_EQ(field(results, "/reply/error/code"), "invalid_request");
  EXPECT_TRUE(harness.commands->calls.empty());
}

TEST(ShellAssets, DeepRoutesAnswerTheIndexPageWithItsPolicyAndScriptsCarryNone) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  core::Json results = run_page(harness, "main", "return await window.bridgeTestDone;").answer;
  EXPECT_EQ(field(results, "/deepRoute/status"), 200);
  EXPECT_EQ(field(results, "/deepRoute/type"), "text/html");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(field(results, "/deepRoute/body").get<std::string>().rfind("<!doctype html>", 0), 0u);
  const std::string policy = field(results, "/deepRoute/policy").get<std::string>();
  // kFixturePolicy has no hash after script-src 'self', so finding one here shows that it was
  // added when the page was served.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
  EXPECT_EQ(field(results, "/script/type"), "text/javascript");
  EXPECT_TRUE(field(results, "/script/policy").is_null());
  EXPECT_EQ(results["inlineRan"], false) << "an inline script without a hash or nonce is blocked";
  EXPECT_EQ(results["inlineHashedRan"], true) << "the page's own inline script is admitted by its hash";
}

TEST(ShellWindows, TheMainWindowFollowsItsDefinition) {
  VZ_REQUIRE_DISPLAY();
  // Uses the embedded frontend instead of the fixture, so the sizes, titles and colours below are
  // checked with the application's own pages and policy.
  Harness harness(*web::build_shell_context(web::embedded_frontend(), web::embedded_window_icon()));
  ASSERT_TRUE(harness.shell);
  run_shell(*harness.shell, [&](AppHandle& app) {
    auto main = harness.open(app, "main");
    GtkWindow* window = testing::gtk_window_of(*main);
    ASSERT_NE(window, nullptr);
    iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); });
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1320);
    EXPECT_EQ(height, 820);
    EXPECT_FALSE(gtk_window_get_decorated(window));
    EXPECT_STREQ(gtk_window_get_title(window), "Velmora");
    EXPECT_STREQ(g_get_application_name(), "Velmora Zenth") << "the package name is what the desktop shows";
    EXPECT_NE(gtk_window_get_icon(window), nullptr);
    GdkRGBA background{};
    webkit_web_view_get_background_color(webview_of(*main), &background);
    // GDK stores channels from 0 to 1, so a value of 10 is held as about 0.0392; scaling it back
    // needs a small tolerance.
    EXPECT_NEAR(background.red * 255, 10, 0.01);
    EXPECT_NEAR(background.alpha, 1.0, 0.001);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(webview_of(*main))), "velmora://localhost/");
    // Scrollbars stand beside the content, taking room, rather than over it.
    const auto room = run_in_page(webview_of(*main), R"JS(
      const box = document.createElement("div");
      box.style.cssText = "position: fixed; width: 200px; height: 100px; overflow: scroll";
      document.body.appendChild(box);
      const room = box.offsetWidth - box.clientWidth;
      box.remove();
      return room;)JS");
    ASSERT_TRUE(room.has_value());
    EXPECT_GT(room->get<int>(), 0) << "an overlay scrollbar's fade redraws the whole window for seconds";
    EXPECT_FALSE(app.create_window(*app.context().window("main")).has_value()) << "one window per label";
  });
}

// The start-up keeps the main thread for a while after it has shown the
// main window; the window is on the display with its dark background from
// the moment it is shown, before the loop turns to draw it.
TEST(ShellWindows, AShownWindowShowsItsBackgroundBeforeTheLoopTurns) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  run_shell(*harness.shell, [&](AppHandle& app) {
    // Calls create_window directly, since Harness::open would turn the loop while it waits and so
    // hide what is being tested.
    auto window = app.create_window(*app.context().window("main"));
    ASSERT_TRUE(window.has_value());
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(testing::gtk_window_of(**window)));
    ASSERT_NE(native, nullptr);
    // Reads one pixel back from the display, at the middle of a 1320 by 820 window. GDK gives null
    // for a window that is not viewable.
    GdkPixbuf* pixel = gdk_pixbuf_get_from_window(native, 660, 410, 1, 1);
    ASSERT_NE(pixel, nullptr) << "the window is not on the display yet";
    const guint8* rgb = gdk_pixbuf_read_pixels(pixel);
    EXPECT_EQ((std::array<int, 3>{rgb[0], rgb[1], rgb[2]}), (std::array<int, 3>{10, 10, 10}));
    g_object_unref(pixel);
  });
}

TEST(ShellWindows, SizeAndPlaceAreRestoredOnTheNextStart) {
  VZ_REQUIRE_DISPLAY();
  {
    // The block destroys the first shell before the second is built, so the second can take the
    // size only from the saved file.
    Harness first;
    ASSERT_TRUE(first.shell);
    run_shell(*first.shell, [&](AppHandle& app) {
      GtkWindow* window = testing::gtk_window_of(*first.open(app, "main"));
      gtk_window_move(window, 40, 30);
      gtk_window_resize(window, 900, 600);
      iterate_until([&] {
        int width = 0;
        int height = 0;
        gtk_window_get_size(window, &width, &height);
        return width == 900 && height == 600;
      });
      // The predicate never holds, so this simply turns the loop for the full 200 ms.
      iterate_until([] { return false; }, std::chrono::milliseconds(200));  // let the configure events arrive
    });
  }
  const auto saved = testing::WebViewHome::data_home() / "com.velmora.zenth" / ".window-state.json";
  ASSERT_TRUE(std::filesystem::exists(saved));
  Harness second;
  ASSERT_TRUE(second.shell);
  run_shell(*second.shell, [&](AppHandle& app) {
    GtkWindow* window = testing::gtk_window_of(*second.open(app, "main"));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 600);
  });
  // Left in place, the file would give its 900 by 600 to the main window of later tests.
  std::filesystem::remove(saved);
}

TEST(ShellWindows, TheWebViewKeepsItsDataAndCachesInOwnerOnlyFolders) {
  VZ_REQUIRE_DISPLAY();
  const auto mode_of = [](const std::filesystem::path& path) {
    // Keeps the nine read, write and execute bits, so a set-group-id or sticky bit does not upset
    // the comparison.
    return static_cast<unsigned>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
  };
  const auto cache = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "com.velmora.zenth";
  const auto data = testing::WebViewHome::data_home() / "com.velmora.zenth";
  // With the cache folder gone, the shell has to create it, and the modes checked later are those
  // of new entries.
  std::filesystem::remove_all(cache);
  // The data folder and a store in it as an earlier version may have left
  // them.
  std::filesystem::create_directories(data / "localstorage");
  // The data folder and localstorage start out readable by others, while storage and mediakeys are
  // removed. The run thus covers both cases: tightening what exists and creating what does not.
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  std::filesystem::permissions(data / "localstorage", std::filesystem::perms(0755));
  std::filesystem::remove_all(data / "storage");
  std::filesystem::remove_all(data / "mediakeys");
  Harness harness;
  ASSERT_TRUE(harness.shell);
  // Writing to localStorage makes WebKit use its store on disk during the run.
  EXPECT_EQ(run_page(harness, "main", "localStorage.setItem('probe', '1'); return 1;").answer, 1);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(std::filesystem::is_empty(cache)) << "the web view keeps its caches there";
  // WebKit's own stores: owner-only whether they were there before or not.
  for (const auto& store :
       {data / "localstorage", data / "storage", data / "mediakeys", cache / "WebKitCache", cache / "CacheStorage"}) {
    EXPECT_EQ(mode_of(store), 0700u) << store;
  }
  EXPECT_EQ(mode_of(cache / "hsts-storage.sqlite"), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(cache)) {
    // The mask 077 picks the group and other bits: 0700 and 0600 both give 0, while 0755 would
    // give 055.
    EXPECT_EQ(mode_of(entry.path()) & 077u, 0u) << entry.path();
  }
}

// Closing the window raises the first exit request, which has no code and is prevented, so the
// loop goes on. exit(5) then raises a second request, which is let through; the exit event follows
// and run returns 5.
TEST(ShellRun, ClosingTheLastWindowEndsTheLoopUnlessTheHandlerKeepsItRunning) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  AppHandle& app = harness.shell->handle();
  int requests = 0;
  bool exit_seen = false;
  const int code = harness.shell->run([&](AppHandle& handle, RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) {
      auto main = harness.open(handle, "main");
      main->close();
    } else if (auto* request = std::get_if<ExitRequestedEvent>(&event)) {
      if (++requests == 1) {
        EXPECT_FALSE(request->code.has_value()) << "the last window closed";
        request->prevent_exit();
        app.exit(5);
      }
    } else if (std::holds_alternative<ExitEvent>(event)) {
      exit_seen = true;
    }
  });
  EXPECT_EQ(requests, 2);
  EXPECT_TRUE(exit_seen);
  EXPECT_EQ(code, 5);
}

// Another thread asks for the main thread while the shell exits: the flag
// that refuses it is written on the main thread and read on the asking one,
// so it must be shared safely (the thread sanitizer flags a plain one).
TEST(ShellRun, OtherThreadsAreRefusedTheMainThreadOnceTheExitBegins) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  AppHandle& app = harness.shell->handle();
  // Shared with the tasks: one queued as the loop ends runs in a later test.
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> exit_seen = false;
  std::atomic<int> accepted_after_exit = 0;
  std::thread asker;
  const int code = harness.shell->run([&](AppHandle& handle, RunEvent& event) {
    // A second Ready must not assign over a running thread, which would end the process.
    if (std::holds_alternative<ReadyEvent>(event) && !asker.joinable()) {
      asker = std::thread([&] {
        for (;;) {
          const int before = ran->load();
          // Read before asking, so that an acceptance counts against the shell only if the exit
          // had already been seen. Reading it afterwards would also count a request accepted just
          // before the exit event.
          const bool exit_was_seen = exit_seen.load();
          // Each round posts one task and then waits until it has run or the exit is seen, so the
          // queue does not fill up. The refusal is the loop's way out, and the join below depends
          // on it.
          if (!app.run_on_main_thread([ran] { ++*ran; })) break;  // refused: the exit has begun
          if (exit_was_seen) ++accepted_after_exit;
          while (ran->load() == before && !exit_seen.load()) std::this_thread::yield();
        }
      });
      handle.exit(3);
    } else if (std::holds_alternative<ExitEvent>(event)) {
      exit_seen = true;
    }
  });
  asker.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(accepted_after_exit.load(), 0);
  // The refusal lasts after run has returned, when no loop is left to take the task.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

// The notification sound on a real display: a ring asked for from another
// thread returns at once and reaches the main window on the main thread;
// once the loop has ended a ring cannot be posted and says so.
TEST(ShellWindows, TheNotificationBellRingsOnTheMainWindowFromAnyThread) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto bell = make_native_notification_bell(harness.shell->handle());
  run_shell(*harness.shell, [&](AppHandle& app) {
    auto main = harness.open(app, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->ring_bell());
    std::atomic<int> rung = 0;
    std::thread player([&] {
      bell->play();
      bell->play();
      // Behind the two rings on the main thread's queue.
      app.run_on_main_thread([&] { rung = 2; });
    });
    // The main thread is blocked here and cannot turn the loop, so the join returns only if play
    // and run_on_main_thread post their work without waiting for it.
    player.join();
    // Tasks run in the order they were posted, so seeing the 2 means that both rings have been
    // handled.
    EXPECT_TRUE(iterate_until([&] { return rung.load() == 2; }));
  });
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
  bell->play();
  // The sink refers to the local `lines`, so it is replaced before a failing assertion can leave
  // the test.
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=notification.bell_dispatch_unavailable"), std::string::npos) << lines[0];
}

TEST(ShellWindows, TheMainWebViewNeverLeavesTheApplicationOrigin) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  run_shell(*harness.shell, [&](AppHandle& app) {
    auto main = harness.open(app, "main");
    WebKitWebView* view = webview_of(*main);
    // Taken once the first page has loaded; any document that starts after this raises the count.
    const std::size_t starts = harness.started->size();
    // A script that sends the page away, opens a window, or loads a file:
    // none of it leaves the origin, and nothing opens outside either.
    for (const char* script :
         {"location.href = 'https://example.com/away'; return 1;",
          "window.open('https://example.com/popup'); return 1;", "location.href = 'file:///etc/passwd'; return 1;",
          "location.href = 'data:text/html,<p>x</p>'; return 1;"}) {
      // Each script returns 1 after its attempt, so an answer also shows that the page is still
      // there to give one.
      ASSERT_TRUE(run_in_page(view, script).has_value()) << script;
    }
    // The same rule is tried from the host side, where no page script or user action is involved.
    webkit_web_view_load_uri(view, "https://example.com/api");
    // A link the page follows goes to the system browser instead.
    ASSERT_TRUE(run_in_page(view,
                            "const a = document.createElement('a'); a.href = 'https://example.com/docs?q=1';"
                            "document.body.append(a); a.click(); return 1;")
                    .has_value());
    iterate_until([&] { return !harness.opened_outside->empty(); }, std::chrono::seconds(10));
    iterate_until([] { return false; }, std::chrono::milliseconds(300));  // any late navigation would start now
    // The exact list matters: the link is there once, and the addresses from location.href and
    // window.open are not.
    EXPECT_EQ(*harness.opened_outside, std::vector<std::string>{"https://example.com/docs?q=1"});
    EXPECT_EQ(harness.started->size(), starts) << "no document of another origin started to load";
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "velmora://localhost/");
    auto still = run_in_page(view, "return location.origin;");
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(*still, "velmora://localhost");
  });
}

TEST(ShellDialogs, PageAlertsAndConfirmationsUseNativeDialogs) {
  VZ_REQUIRE_DISPLAY();
  Harness harness;
  ASSERT_TRUE(harness.shell);
  std::vector<std::string> shown;
  run_shell(*harness.shell, [&](AppHandle& app) {
    auto main = harness.open(app, "main");
    // alert and confirm hold up the page's script until they are answered, and run_in_page is
    // waiting for that script. A timer on the same loop can still run and plays the user, looking
    // for a dialog every 30 ms.
    const guint answerer = g_timeout_add(
        30,
        [](gpointer data) -> gboolean {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* item = toplevels; item != nullptr; item = item->next) {
            // Other windows, and dialogs that are not showing, are passed over, so a dialog hidden
            // after its answer is not recorded again.
            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
            gchar* text = nullptr;
            // g_object_get hands out a copy of the string, which is freed below.
            g_object_get(item->data, "text", &text, nullptr);
            static_cast<std::vector<std::string>*>(data)->emplace_back(text != nullptr ? text : "");
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_OK);
          }
          g_list_free(toplevels);
          return G_SOURCE_CONTINUE;
        },
        &shown);
    auto result = run_in_page(webview_of(*main), "alert('Heads up'); return confirm('Proceed?');");
    // The callback asks to be kept, so it would go on running in later loops with a pointer to
    // this test's `shown`.
    g_source_remove(answerer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, true);
  });
  // The order is fixed because confirm is not reached until the alert has been answered.
  EXPECT_EQ(shown, (std::vector<std::string>{"Heads up", "Proceed?"}));
}

}  // namespace
}  // namespace vz::app::shell
