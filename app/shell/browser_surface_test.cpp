// Native isolated browser surfaces under a real display: WebKitGTK views
// laid over a main web view, loading pages from a loopback HTTP server of
// the test, driven from a runtime thread while the test thread runs the
// GTK main loop.

#include "app/shell/browser_surface.hpp"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/shell/browser_surface_profiles.hpp"
#include "app/shell/main_thread.hpp"
#include "app/test_support/bare_main_window.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/main_loop_pump.hpp"
#include "app/test_support/pinned_folder.hpp"
#include "app/test_support/shell_harness.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "platform/browser/browser_navigation.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::shell::browser_surface {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
namespace event = platform::surface_event;

// Pages by path, each connection answered on a thread of its own: WebKit
// opens connections ahead that it may never use, and a server that read one
// connection at a time would wait on such a one until WebKit gave it up, a
// minute later, with every other surface's request behind it.
class PageServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which is read back for url(). The
  // accepting thread starts in the body, after the members that serve() uses are built.
  PageServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: mark the stop and end the blocked reads, wake the accept with a throwaway
  // connection, join the accepting thread, and then walk connections_, which that thread appends
  // to until it ends.
  ~PageServer() {
    {
      // Ends the reads still waiting on a connection nobody used.
      std::lock_guard lock(reading_mutex_);
      // Set under the lock that answer() takes before it registers a socket. A connection is then
      // either in reading_ and shut down by the loop below, or it sees the flag and returns;
      // otherwise a read begun after the loop could hold the join forever.
      stopping_ = true;
      // Shutting down makes the blocked read return but leaves the descriptor open, so the thread
      // that owns the socket still closes it itself.
      for (int reading : reading_) ::shutdown(reading, SHUT_RDWR);
    }
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    // The accept blocks and does not notice the flag by itself. This connection makes it return,
    // after which serve() sees stopping_ and leaves without starting a thread for it.
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    for (std::thread& connection : connections_) connection.join();
  }
  // The path is appended as it is, so it must begin with a slash.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Chooses the answer by the exact request target. A path with no branch of its own, such as
  // /page, /pushed or /opened0, falls through to a plain document titled "page" rather than a 404.
  static http::response<http::string_body> page(std::string_view path) {
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/html");
    // answer() reads one request and then lets its socket go, so WebKit must not expect to reuse
    // the connection for another.
    response.set(http::field::connection, "close");
    if (path == "/set-cookie") {
      // Path=/ makes the cookie visible to /show-cookie, and without HttpOnly a script can read it
      // through document.cookie.
      response.set(http::field::set_cookie, "a=1; Path=/");
      response.body() = "<title>set</title>";
    } else if (path == "/show-cookie") {
      // The word 'none' stands for an empty cookie string, so a test can wait for a definite title
      // instead of guessing whether the page has run yet.
      response.body() = "<script>document.title = document.cookie || 'none';</script>";
    } else if (path == "/refused") {
      // alert and confirm hold the script until they are answered, so the title 'done', set last,
      // shows that neither is waiting for a user. The loop asks for twenty windows, /opened0 to
      // /opened19.
      response.body() =
          "<script>for (let i = 0; i < 20; i++) window.open('/opened' + i);"
          "alert('hello'); confirm('sure?');"
          "navigator.geolocation.getCurrentPosition(() => {}, () => {});"
          "localStorage.setItem('k', 'v');"
          "document.title = 'done';</script>";
    } else if (path == "/auth") {
      response.result(http::status::unauthorized);
      response.set(http::field::www_authenticate, "Basic realm=\"surface\"");
      response.body() = "<title>denied</title>";
    } else if (path == "/download") {
      response.set(http::field::content_type, "application/octet-stream");
      response.set(http::field::content_disposition, "attachment; filename=\"file.bin\"");
      response.body() = "binary";
    } else if (path == "/design") {
      // The link and the form both lead to /page, so a click or submit that got through would
      // change location.pathname from /design.
      response.body() =
          "<title>design</title><a id=\"away\" href=\"/page\">away</a>"
          "<form id=\"form\" action=\"/page\"><button>send</button></form>";
    } else if (path == "/other-version") {
      // A page that already holds a picker object, with version 0. Its stop() leaves a mark in the
      // title, which is how a test learns that it was called before the replacement.
      response.body() =
          "<title>other</title><script>window.__vzenDesign = {version: 0, start() {},"
          " stop() { document.title = 'other stopped'; }};</script>";
    } else if (path == "/drawing") {
      // A document where the picker cannot build its chrome.
      response.set(http::field::content_type, "image/svg+xml");
      response.body() = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"10\" height=\"10\"/></svg>";
    } else if (path == "/ask") {
      // What the page learns when it asks for the camera and the location.
      response.body() =
          "<script>const asked = {};"
          "const tell = (what, answer) => { asked[what] = answer;"
          " if (Object.keys(asked).length === 2) document.title = JSON.stringify(asked); };"
          "navigator.geolocation.getCurrentPosition(() => tell('location', 'granted'),"
          " (error) => tell('location', error.code === error.PERMISSION_DENIED ? 'denied' : 'failed ' + error.code));"
          "if (!navigator.mediaDevices) tell('camera', 'absent'); else navigator.mediaDevices"
          ".getUserMedia({video: true}).then(() => tell('camera', 'granted'), (error) => tell('camera', error.name));"
          "</script>";
    } else if (path == "/push") {
      // pushState changes the address without a request to the server or a new load, so the new
      // path can be learnt only by watching the view. The delay of 300 ms puts the change after
      // the script itself has run.
      response.body() = "<script>setTimeout(() => history.pushState({}, '', '/pushed'), 300);</script>";
    } else {
      response.body() = "<title>page</title>";
    }
    // Works out Content-Length from the body, so it has to come after the branches that fill the
    // body in.
    response.prepare_payload();
    return response;
  }
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // The flag is checked again after the accept because the connection that returned may be the
      // destructor's wake-up.
      if (error || stopping_) return;
      // The lambda is mutable because it moves the socket out of its own capture, and answer()
      // then owns it.
      connections_.emplace_back([this, socket = std::move(socket)]() mutable { answer(std::move(socket)); });
    }
  }
  void answer(tcp::socket socket) {
    {
      std::lock_guard lock(reading_mutex_);
      if (stopping_) return;
      // Registered before the blocking read starts, so the destructor can find the descriptor and
      // end that read.
      reading_.insert(socket.native_handle());
    }
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code error;
    // The lock is not held here: a connection on which nothing is sent would otherwise stop the
    // other threads and the destructor.
    http::read(socket, buffer, request, error);
    {
      std::lock_guard lock(reading_mutex_);
      // The descriptor leaves the set while the socket is still open. Were it erased after
      // closing, the kernel could have given the same number to another file, and the destructor
      // would shut that down instead.
      reading_.erase(socket.native_handle());
      if (error || stopping_) return;
      // A page that never finishes loading: its connection is held unanswered.
      if (request.target() == "/never") {
        // Moving the socket into held_ keeps the connection open after this thread ends, so WebKit
        // goes on waiting until the server is destroyed.
        held_.push_back(std::move(socket));
        return;
      }
    }
    // The error is dropped because the view may have closed or navigated away before its answer
    // was written.
    http::write(socket, page(std::string(request.target())), error);
  }

  // No thread runs this context, since the calls made through it are synchronous. It is declared
  // before the acceptor and the held sockets, which use it, so it is destroyed after them.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex reading_mutex_;
  std::set<int> reading_;                 // the connections being read, guarded by reading_mutex_
  std::vector<tcp::socket> held_;         // guarded by reading_mutex_
  std::vector<std::thread> connections_;  // the accepting thread's until it ends
  std::thread thread_;
};

using TestMainWindow = testing::BareMainWindow;

// What one surface reported, on the main thread.
struct Reports {
  // The whole history in order of arrival, not just the latest state. Some tests hand the same
  // Reports to several surfaces, and then their events are mixed here.
  std::vector<platform::BrowserSurfaceEvent> events;

  // True if the exact title was reported at some time, even if the page has since changed it. It
  // can therefore wait for a title not seen before, but not for a second load of the same page.
  bool titled(std::string_view title) const {
    for (const auto& e : events) {
      if (const auto* changed = std::get_if<event::TitleChanged>(&e); changed && changed->title == title) return true;
    }
    return false;
  }
  bool observed_path(std::string_view path) const {
    for (const auto& e : events) {
      if (const auto* seen = std::get_if<event::AddressObserved>(&e); seen && seen->url.path() == path) return true;
    }
    return false;
  }
  bool finished_loading() const { return finished_loads() > 0; }
  // Counts reports of a finished load, not distinct pages. To wait for one more load, take the
  // count first and wait until it grows, because finished_loading() stays true after the first.
  std::size_t finished_loads() const {
    std::size_t count = 0;
    for (const auto& e : events) {
      if (const auto* shown = std::get_if<event::Displayed>(&e); shown && !shown->loading) ++count;
    }
    return count;
  }
};

// The toplevel windows by type and title, but for the toolkit's own tooltip
// window.
std::vector<std::string> toplevels() {
  std::vector<std::string> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(item->data)) == "GtkTooltipWindow") continue;
    const gchar* title = gtk_window_get_title(GTK_WINDOW(item->data));
    found.push_back(std::string(G_OBJECT_TYPE_NAME(item->data)) + " " + (title != nullptr ? title : ""));
  }
  // The caller owns the list but not the windows in it, so the list alone is freed.
  g_list_free(windows);
  return found;
}

// Counts direct entries without descending, so over the profile root it gives the number of
// profile folders.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// This process's WebKit helper processes (web and network).
std::size_t webkit_children() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file, and a process may end between the
    // listing and the read; both give no line and are passed over.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The name may itself contain parentheses, so the last closing one ends it. In "42
    // (WebKitWebProces) S 7", open is 3 and close is 19: the name is the 15 characters from 4, and
    // the text from 21 gives state S and parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    // Compares a prefix because the kernel cuts the name in stat to 15 characters, which is
    // shorter than some helpers' names. Processes started by a helper have another parent and are
    // not counted.
    if (parent == static_cast<long>(::getpid()) && name.starts_with("WebKit")) ++count;
  }
  return count;
}

// The text must be a valid absolute URI, as the result is dereferenced unchecked. The parse gives
// a view into `text`, and building a url from it makes a copy that owns its characters.
boost::urls::url parsed(std::string_view text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

// The surfaces' views in the main window's fixed layer.
std::vector<WebKitWebView*> surface_views(WebKitWebView* main_view) {
  // Expects the main view to be a direct child of a GtkOverlay, with the surfaces inside a
  // GtkFixed beside it, and gives an empty list otherwise. The pointers are borrowed and hold no
  // reference, so they serve only while their surface is open.
  std::vector<WebKitWebView*> views;
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(main_view));
  if (overlay == nullptr || !GTK_IS_OVERLAY(overlay)) return views;
  GList* layers = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* layer = layers; layer != nullptr; layer = layer->next) {
    if (!GTK_IS_FIXED(layer->data)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(layer->data));
    for (GList* child = children; child != nullptr; child = child->next) {
      if (WEBKIT_IS_WEB_VIEW(child->data)) views.push_back(WEBKIT_WEB_VIEW(child->data));
    }
    g_list_free(children);
  }
  g_list_free(layers);
  return views;
}

class NativeSurfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves window_ empty. TearDown still runs after a skipped SetUp and uses that to
    // know there is nothing to take down.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run (scripts/test)";
    // This thread owns the main loop throughout, as the shell's does: work
    // posted from elsewhere waits for it instead of running where posted.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    acquired_ = true;
    auto [toplevel, main_view] = TestMainWindow::make_toplevel();
    toplevel_ = toplevel;
    window_ = std::make_shared<TestMainWindow>(toplevel_, main_view);
    auto native =
        make_native_browser(dir_.path(), {.executor = runtime_.executor(), .clock = clock_, .blocking = &pool_});
    ASSERT_TRUE(native);
    native_ = std::move(*native);
  }
  // Surfaces go first, while their window and the browser that made them still exist; then the
  // integration, the window wrapper, the toplevel, and last the ownership of the main context.
  void TearDown() override {
    if (!window_) return;
    EXPECT_TRUE(reset_native_browser_surfaces_for_renderer_navigation());
    native_.integration.reset();
    window_.reset();
    gtk_widget_destroy(GTK_WIDGET(toplevel_));
    if (acquired_) g_main_context_release(nullptr);
  }

  // Runs `operation` on the runtime while this thread runs the main loop.
  platform::BrowserResult run(boost::asio::awaitable<platform::BrowserResult> operation) {
    // The operation needs work done on the main thread, so waiting for it without running the loop
    // would block both sides. After 30 seconds without an answer the test fails and gets
    // Unavailable in place of a result.
    std::optional<platform::BrowserResult> answer =
        testing::run_pumping_main_loop(runtime_.executor(), std::move(operation), std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "the operation never answered";
    return answer.value_or(std::unexpected(core::PlatformError::Unavailable));
  }
  // Returns whether `done` became true within the limit. Tests also pass a condition that is false
  // throughout, which simply runs the loop for the given time to let something unwanted show
  // itself.
  template <typename Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testing::pump_main_loop_until(done, limit);
  }

  // Opens a surface at `path`; its reports land in `reports`.
  platform::BrowserResult open(const core::Uuid& id, std::string_view address, std::shared_ptr<Reports> reports) {
    // At zoom 1.0 these bounds become the view's first allocation, 10, 20, 400, 300, which the
    // test of moved views waits for before it moves anything.
    platform::BrowserOpenRequest request{.url = parsed(address),
                                         .surface_id = id,
                                         .bounds = {.zoom = 1.0, .x = 10, .y = 20, .width = 400, .height = 300}};
    // The handler shares ownership of the reports, so a late event still has somewhere to go after
    // the test has dropped its own pointer.
    auto handler = [reports](const platform::BrowserSurfaceEvent& happened) {
      reports->events.push_back(happened);
      return true;
    };
    return run(native_.integration->open_isolated(window_, std::move(request), handler));
  }
  // The main web view's title once it loaded `address`.
  std::string main_view_title(const std::string& address, std::string_view expected) {
    WebKitWebView* view = window_->native_web_view();
    webkit_web_view_load_uri(view, address.c_str());
    pump_until([view, expected] {
      const gchar* title = webkit_web_view_get_title(view);
      return title != nullptr && std::string_view(title) == expected;
    });
    // Read again after the wait, so that on a timeout the caller's comparison prints the title the
    // view really has.
    const gchar* title = webkit_web_view_get_title(view);
    return title != nullptr ? title : "";
  }

  // The JSON of what `script` evaluates to in the surface's page; "error"
  // when it threw.
  std::string page_value(WebKitWebView* view, const std::string& script) {
    struct Answer {
      bool done = false;
      std::string json;
    } answer;
    // The evaluation answers through a callback that the main loop runs. The callback is a plain C
    // function pointer and can capture nothing, so `answer` travels as its data pointer; -1 says
    // that the script ends at its null character.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Answer*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value == nullptr) {
            out->json = "error";
          } else {
            gchar* json = jsc_value_to_json(value, 0);
            // A value with no JSON form, such as undefined, gives a null string and becomes the
            // bare word undefined. A JavaScript string keeps its quotes, so typeof of a missing
            // name compares equal to "\"undefined\"", quotes included.
            out->json = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          out->done = true;
        },
        &answer);
    EXPECT_TRUE(pump_until([&answer] { return answer.done; })) << script;
    return answer.json;
  }
  // Waits until `script` evaluates to `expected` in the page.
  bool page_shows(WebKitWebView* view, const std::string& script, std::string_view expected) {
    // The limit is looked at only after a mismatch, so the script is tried at least once. A
    // mismatch may just mean that the next document is not there yet, so the loop turns and the
    // script is tried again about every 20 ms.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (page_value(view, script) != expected) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pump_until([] { return false; }, std::chrono::seconds(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  platform::BrowserResult design(const core::Uuid& id, bool on) {
    return run(native_.integration->set_design_mode(window_, id, on));
  }

  // Members are destroyed in reverse order, so the browser, which holds a pointer to pool_ and the
  // executor of runtime_, goes before both. The page server and the folder of profiles outlast
  // them all.
  vz::testing::TempDir dir_;
  PageServer pages_;
  core::Runtime runtime_{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  core::BlockingPool pool_{1};
  // SetUp passes this to the browser, so a derived fixture that wants another clock must replace
  // it before then, in its constructor.
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  bool acquired_ = false;
  GtkWindow* toplevel_ = nullptr;
  std::shared_ptr<TestMainWindow> window_;
  platform::NativeBrowser native_;
};

TEST(NativeBrowser, NeedsAnAbsoluteProfileFolder) {
  vz::testing::TempDir dir;
  const std::filesystem::path file = dir / "file";
  { std::ofstream(file) << "x"; }
  core::BlockingPool pool(1);
  // Two roots are refused: a relative path, and an absolute one that names an existing regular
  // file.
  for (const std::filesystem::path& root : {std::filesystem::path("relative"), file}) {
    EXPECT_FALSE(make_native_browser(root, {.clock = std::make_shared<core::SystemClock>(), .blocking = &pool}))
        << root;
  }
}

TEST_F(NativeSurfaces, EachSurfaceKeepsItsCookiesAndFolderToItself) {
  const core::Uuid a = core::Uuid::v4();
  const core::Uuid b = core::Uuid::v4();
  auto a_reports = std::make_shared<Reports>();
  auto b_reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(a, pages_.url("/set-cookie"), a_reports));
  ASSERT_TRUE(pump_until([&] { return a_reports->titled("set"); }));
  ASSERT_TRUE(run(native_.integration->load_url(window_, a, parsed(pages_.url("/show-cookie")))));
  ASSERT_TRUE(pump_until([&] { return a_reports->titled("a=1"); })) << "the cookie holds within its surface";

  ASSERT_TRUE(open(b, pages_.url("/show-cookie"), b_reports));
  ASSERT_TRUE(pump_until([&] { return b_reports->titled("none"); })) << "another surface has no cookie";
  EXPECT_EQ(main_view_title(pages_.url("/show-cookie"), "none"), "none") << "nor has the main web view";
  EXPECT_EQ(entries_in(dir_.path()), 2u) << "a profile folder each";
  EXPECT_EQ(registered_surface_count(), 2u);

  // Taken while both surfaces are open, as the number to compare with after the closes.
  const std::size_t with_surfaces = webkit_children();
  ASSERT_TRUE(run(native_.integration->close(window_, a)));
  ASSERT_TRUE(run(native_.integration->close(window_, b)));
  EXPECT_EQ(registered_surface_count(), 0u);
  // Checked without running the loop first: a close that has answered must already have deleted
  // its folder.
  EXPECT_EQ(entries_in(dir_.path()), 0u) << "no profile folder survives its surface";
  // Processes end some time after the close answers, so this waits. The 2 is added on the left
  // because subtracting it from an unsigned count could wrap round.
  EXPECT_TRUE(pump_until([&] { return webkit_children() + 2 <= with_surfaces; }))
      << "each surface's web process ends with it: " << with_surfaces << " then " << webkit_children();
  EXPECT_TRUE(run(native_.integration->close(window_, a))) << "closing what is gone succeeds";
}

TEST_F(NativeSurfaces, RefusedRequestsShowNothing) {
  const std::vector<std::string> windows = toplevels();
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/refused"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->titled("done"); })) << "no dialog held the page";
  for (std::string_view path : {"/auth", "/download"}) {
    ASSERT_TRUE(run(native_.integration->load_url(window_, id, parsed(pages_.url(path)))));
  }
  // Nothing reports that a window did not open, so the loop runs for a second to give a late
  // prompt the chance to appear before the lists are compared.
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(toplevels(), windows) << "no window, dialog or prompt opened";
  EXPECT_FALSE(reports->observed_path("/opened0"));
}

TEST_F(NativeSurfaces, ASurfaceStillLoadingItsFirstPageCloses) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/never"), reports));
  pump_until([] { return false; }, std::chrono::seconds(1));
  // The open has answered although its page has not finished, so the close that follows meets a
  // load still under way.
  EXPECT_FALSE(reports->finished_loading());
  ASSERT_TRUE(run(native_.integration->close(window_, id)));
  EXPECT_EQ(registered_surface_count(), 0u);
  EXPECT_EQ(entries_in(dir_.path()), 0u);
}

TEST_F(NativeSurfaces, TheAddressFollowsThePage) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/push"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->finished_loading(); }));
  EXPECT_TRUE(pump_until([&] { return reports->observed_path("/pushed"); }, std::chrono::seconds(5)));
}

TEST_F(NativeSurfaces, OperationsCheckTheirSurfaceAndTheResetDropsEverySurface) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/page"), reports));
  // Two kinds of refusal are told apart in this test: InvalidRequest for an id in use or a scheme
  // that is not accepted, and Unavailable for an id with no open surface.
  EXPECT_EQ(open(id, pages_.url("/page"), reports), std::unexpected(core::PlatformError::InvalidRequest))
      << "an id already open";
  for (std::string_view refused : {"file:///etc/passwd", "data:text/html,hello"}) {
    EXPECT_EQ(open(core::Uuid::v4(), refused, reports), std::unexpected(core::PlatformError::InvalidRequest));
  }
  EXPECT_EQ(run(native_.integration->set_visible(window_, core::Uuid::v4(), true)),
            std::unexpected(core::PlatformError::Unavailable));

  ASSERT_TRUE(run(
      native_.integration->set_bounds(window_, id, {.zoom = 0.5, .x = 30.5, .y = 40, .width = 200, .height = 100})));
  ASSERT_TRUE(run(native_.integration->set_visible(window_, id, true)));
  ASSERT_TRUE(run(native_.integration->set_visible(window_, id, false)));
  EXPECT_EQ(gtk_window_get_focus(window_->native_window()), GTK_WIDGET(window_->native_web_view()))
      << "hiding gives focus back to the main web view";

  // A second surface, so that the reset has more than one to drop.
  ASSERT_TRUE(open(core::Uuid::v4(), pages_.url("/page"), reports));
  EXPECT_EQ(entries_in(dir_.path()), 2u);
  EXPECT_TRUE(reset_native_browser_surfaces_for_renderer_navigation());
  EXPECT_EQ(registered_surface_count(), 0u);
  EXPECT_EQ(entries_in(dir_.path()), 0u);
  EXPECT_EQ(run(native_.integration->reload(window_, id)), std::unexpected(core::PlatformError::Unavailable));
}

// The view's allocation in its layer: x, y, width, height.
std::array<int, 4> allocation_of(WebKitWebView* view) {
  GtkAllocation box;
  gtk_widget_get_allocation(GTK_WIDGET(view), &box);
  return {box.x, box.y, box.width, box.height};
}

TEST_F(NativeSurfaces, AViewMovedAndResizedWhileHiddenShowsAtItsNewPlace) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/page"), reports));
  ASSERT_TRUE(run(native_.integration->set_visible(window_, id, true)));
  const auto views = surface_views(window_->native_web_view());
  ASSERT_EQ(views.size(), 1u);
  WebKitWebView* view = views.front();
  ASSERT_TRUE(pump_until([&] { return allocation_of(view) == std::array{10, 20, 400, 300}; }));

  // The presentation's order: hide, place, show; smaller, then larger.
  for (const auto& [x, y, width, height] : {std::array{30, 40, 200, 100}, std::array{5, 6, 500, 350}}) {
    // GTK gives a hidden child no allocation, so the bounds set next cannot reach the view until
    // it is shown again. That is the step where a stale size would remain.
    ASSERT_TRUE(run(native_.integration->set_visible(window_, id, false)));
    platform::BrowserSurfaceBounds bounds{
        .zoom = 1.0, .x = double(x), .y = double(y), .width = double(width), .height = double(height)};
    ASSERT_TRUE(run(native_.integration->set_bounds(window_, id, bounds)));
    ASSERT_TRUE(run(native_.integration->set_visible(window_, id, true)));
    EXPECT_TRUE(pump_until(
        [&] {
          return allocation_of(view) == std::array{x, y, width, height};
        },
        std::chrono::seconds(5)))
        << "allocated " << allocation_of(view)[2] << " x " << allocation_of(view)[3] << ", asked " << width << " x "
        << height;
  }
}

// Evaluates to a pair: whether the picker is active, and how many of its elements the document
// holds. A running picker gives [true,1]; with no picker object the first half stops at false,
// giving [false,0].
constexpr std::string_view kPicker =
    "[typeof window.__vzenDesign === 'object' && window.__vzenDesign.isActive(),"
    " document.querySelectorAll('vzen-design-mode').length]";

TEST_F(NativeSurfaces, DesignModeRunsOnePickerAndComesBackAfterEveryLoad) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/design"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->titled("design"); }));
  ASSERT_EQ(surface_views(window_->native_web_view()).size(), 1u);
  WebKitWebView* view = surface_views(window_->native_web_view())[0];
  EXPECT_TRUE(design(id, false)) << "off where the picker never ran";
  EXPECT_EQ(page_value(view, "typeof window.__vzenDesign"), "\"undefined\"");

  ASSERT_TRUE(design(id, true));
  ASSERT_TRUE(design(id, true));
  EXPECT_TRUE(design_mode_armed(id));
  EXPECT_EQ(page_value(view, std::string(kPicker)), "[true,1]") << "switching on twice leaves one picker";
  EXPECT_EQ(page_value(view, "window.__vzenDesignHints"), "1");

  // Clicks and submits of the page are swallowed while the picker runs.
  page_value(view, "document.getElementById('away').click(); document.getElementById('form').requestSubmit(); 0");
  // A navigation that got past the picker needs time to happen. After this second the path would
  // read "/page".
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(page_value(view, "location.pathname"), "\"/design\"");

  // A reload throws away the page's scripts and elements, so the picker can be there afterwards
  // only if it was put in again.
  ASSERT_TRUE(run(native_.integration->reload(window_, id)));
  EXPECT_TRUE(page_shows(view, std::string(kPicker), "[true,1]")) << "back after a reload";
  ASSERT_TRUE(run(native_.integration->load_url(window_, id, parsed(pages_.url("/page")))));
  EXPECT_TRUE(page_shows(view, "[location.pathname, " + std::string(kPicker) + "]", "[\"/page\",[true,1]]"))
      << "back on the page a navigation reached";

  // Keeps the present element on the window, so that the later comparison is by identity and a
  // hidden and reused element would not pass. The closing 0 gives the script a plain value to
  // return.
  ASSERT_TRUE(page_value(view, "window.__before = document.querySelector('vzen-design-mode'); 0") == "0");
  ASSERT_TRUE(design(id, false));
  EXPECT_FALSE(design_mode_armed(id));
  EXPECT_EQ(page_value(view, std::string(kPicker)), "[false,0]");
  ASSERT_TRUE(design(id, true));
  EXPECT_EQ(page_value(view, "document.querySelector('vzen-design-mode') !== window.__before"), "true")
      << "on again builds a fresh picker";
  ASSERT_TRUE(design(id, false));
  ASSERT_TRUE(run(native_.integration->reload(window_, id)));
  // The old document is complete as well, so readyState alone could match before the reload takes
  // effect. The mark left on the old window is absent from the new one, which tells them apart.
  ASSERT_TRUE(page_shows(view, "document.readyState === 'complete' && !window.__before", "true"));
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(page_value(view, "typeof window.__vzenDesign"), "\"undefined\"") << "nothing injected while off";
}

TEST_F(NativeSurfaces, DesignModeReplacesAPickerOfAnotherVersion) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/other-version"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->titled("other"); }));
  WebKitWebView* view = surface_views(window_->native_web_view())[0];
  ASSERT_TRUE(design(id, true));
  // The title proves that the old object's stop() ran, and the other two values that a picker of
  // version 1 took its place and is active.
  EXPECT_EQ(page_value(view, "[document.title, window.__vzenDesign.version, window.__vzenDesign.isActive()]"),
            "[\"other stopped\",1,true]");
}

TEST_F(NativeSurfaces, DesignModeNeedsALiveSurface) {
  // A default-constructed id is refused as malformed, while a well-formed id that no surface has
  // is merely unavailable, whether the mode is being switched on or off.
  EXPECT_EQ(design(core::Uuid(), true), std::unexpected(core::PlatformError::InvalidRequest));
  EXPECT_EQ(design(core::Uuid::v4(), true), std::unexpected(core::PlatformError::Unavailable));
  EXPECT_EQ(design(core::Uuid::v4(), false), std::unexpected(core::PlatformError::Unavailable));
}

TEST_F(NativeSurfaces, APageWherePickerCannotRunLeavesItsFlagAlone) {
  testing::LogCapture logs;
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/drawing"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->finished_loading(); }));
  EXPECT_EQ(design(id, true), std::unexpected(core::PlatformError::Unavailable));
  EXPECT_FALSE(design_mode_armed(id)) << "armed only when the script ran";

  ASSERT_TRUE(run(native_.integration->load_url(window_, id, parsed(pages_.url("/design")))));
  ASSERT_TRUE(pump_until([&] { return reports->titled("design"); }));
  ASSERT_TRUE(design(id, true));
  // finished_loading() has been true since the first page, so only growth of this count shows that
  // the drawing has loaded.
  std::size_t loads = reports->finished_loads();
  ASSERT_TRUE(run(native_.integration->load_url(window_, id, parsed(pages_.url("/drawing")))));
  ASSERT_TRUE(pump_until([&] { return reports->finished_loads() > loads; }));
  // The attempt to bring the picker back comes after the load and may fail later than the load
  // report, so the log is polled.
  EXPECT_TRUE(pump_until([&] { return logs.contains("browser.design_mode_rearm_failed"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(design_mode_armed(id)) << "a failed return keeps Design Mode on for the next load";

  ASSERT_TRUE(run(native_.integration->load_url(window_, id, parsed(pages_.url("/page")))));
  WebKitWebView* view = surface_views(window_->native_web_view())[0];
  EXPECT_TRUE(page_shows(view, "[location.pathname, " + std::string(kPicker) + "]", "[\"/page\",[true,1]]"));
}

// This process's threads.
std::size_t threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(NativeSurfaces, ClosingEverySurfaceEndsItsProcessesAndThreads) {
  // The first surface starts what WebKit keeps for the process.
  auto reports = std::make_shared<Reports>();
  const core::Uuid warm = core::Uuid::v4();
  ASSERT_TRUE(open(warm, pages_.url("/page"), reports));
  ASSERT_TRUE(pump_until([&] { return reports->finished_loading(); }));
  // Counted with the first surface open, so that its process ending can be seen. The two numbers
  // to return to are taken after that, and so include whatever WebKit keeps running between
  // surfaces.
  const std::size_t with_first = webkit_children();
  ASSERT_TRUE(run(native_.integration->close(window_, warm)));
  ASSERT_TRUE(pump_until([&] { return webkit_children() < with_first; })) << "its web process ended";
  const std::size_t children = webkit_children();
  const std::size_t baseline = threads();

  std::vector<core::Uuid> ids(3);
  for (core::Uuid& id : ids) {
    id = core::Uuid::v4();
    ASSERT_TRUE(open(id, pages_.url("/page"), reports));
  }
  // The four are the warm-up's load and one from each of the three new surfaces, since all of them
  // share `reports`.
  ASSERT_TRUE(pump_until([&] { return reports->finished_loads() >= 4; }));
  EXPECT_GE(webkit_children(), children + ids.size()) << "a web process each";
  for (const core::Uuid& id : ids) ASSERT_TRUE(run(native_.integration->close(window_, id)));
  EXPECT_EQ(registered_surface_count(), 0u);
  EXPECT_TRUE(pump_until([&] { return webkit_children() <= children; }, std::chrono::seconds(20)))
      << children << " WebKit processes before, " << webkit_children() << " after";
  EXPECT_TRUE(pump_until([&] { return threads() <= baseline; }, std::chrono::seconds(20)))
      << baseline << " threads before, " << threads() << " after";
}

TEST_F(NativeSurfaces, CameraAndLocationAreDeniedWithoutAPrompt) {
  const std::vector<std::string> windows = toplevels();
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/ask"), reports));
  // A hidden page's location request waits until it is shown.
  ASSERT_TRUE(run(native_.integration->set_visible(window_, id, true)));
  // Four titles are accepted: the two orders in which the answers may come, each with the camera
  // either absent or refused with NotAllowedError. The location has to be denied in all of them.
  ASSERT_TRUE(pump_until([&] {
    return reports->titled(R"({"location":"denied","camera":"absent"})") ||
           reports->titled(R"({"camera":"absent","location":"denied"})") ||
           reports->titled(R"({"location":"denied","camera":"NotAllowedError"})") ||
           reports->titled(R"({"camera":"NotAllowedError","location":"denied"})");
  })) << "the page was told no: "
      << [&] {
           // Built and called on the spot to list the titles seen. The macro evaluates what is
           // streamed into it only when the assertion fails.
           std::string titles;
           for (const auto& e : reports->events) {
             if (const auto* changed = std::get_if<event::TitleChanged>(&e)) titles += changed->title + " | ";
           }
           return titles;
         }();
  EXPECT_EQ(toplevels(), windows) << "no prompt opened";
}

// The targets a drag from elsewhere offers.
GdkDragContext* drag_offering(GtkWindow* source, const std::vector<const char*>& targets) {
  GList* atoms = nullptr;
  // Atoms are interned for the life of the process, so the list that carries them is freed below
  // and the atoms are not.
  for (const char* target : targets) atoms = g_list_append(atoms, GDK_ATOM_TO_POINTER(gdk_atom_intern(target, FALSE)));
  GdkDragContext* context = gdk_drag_begin(gtk_widget_get_window(GTK_WIDGET(source)), atoms);
  g_list_free(atoms);
  return context;
}

TEST_F(NativeSurfaces, FileDropsAreBlockedAndTextDragsReachThePage) {
  const core::Uuid id = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(id, pages_.url("/page"), reports));
  ASSERT_EQ(surface_views(window_->native_web_view()).size(), 1u);
  WebKitWebView* view = surface_views(window_->native_web_view())[0];
  // Stands in for the view's own drag handling, which runs only when the
  // surface's policy lets the drag through.
  int reached = 0;
  // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. One
  // function serves both signals because they pass the same arguments and both return a gboolean.
  auto reach = +[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer count) -> gboolean {
    ++*static_cast<int*>(count);
    return TRUE;
  };
  // Emission stops at the first handler that returns TRUE. Connected after the surface's own
  // handlers, this one runs only if they return FALSE, and its own TRUE keeps WebKit's default
  // handling from starting.
  g_signal_connect(view, "drag-motion", G_CALLBACK(reach), &reached);
  g_signal_connect(view, "drag-drop", G_CALLBACK(reach), &reached);

  struct Case {
    std::vector<const char*> targets;
    bool reaches_page;
  };
  // The third case offers plain text ahead of a URI list: one file target among the others is
  // enough to block the drag, whatever its place.
  for (const Case& drag : {Case{{"text/uri-list"}, false}, Case{{"UTF8_STRING", "text/plain"}, true},
                           Case{{"text/plain", "text/uri-list"}, false}}) {
    reached = 0;
    GdkDragContext* context = drag_offering(toplevel_, drag.targets);
    ASSERT_NE(context, nullptr);
    // Motion is sent twice because a real drag repeats it, and the verdict must hold each time. A
    // drag let through is therefore counted three times, two motions and a drop.
    for (const char* signal : {"drag-motion", "drag-motion", "drag-drop"}) {
      gboolean handled = FALSE;
      g_signal_emit_by_name(view, signal, context, 20, 20, GDK_CURRENT_TIME, &handled);
      // A blocked drag must be claimed as well, since an unhandled signal would go on to WebKit's
      // own handler.
      EXPECT_TRUE(handled) << signal;
    }
    g_signal_emit_by_name(view, "drag-leave", context, GDK_CURRENT_TIME);
    EXPECT_EQ(reached, drag.reaches_page ? 3 : 0) << drag.targets.front();
    g_object_unref(context);
  }
  // The handlers point at a local variable, so they must be gone before the function returns.
  g_signal_handlers_disconnect_by_data(view, &reached);
}

TEST_F(NativeSurfaces, AnOpenRetriesTheProfileDeletionsThatFailed) {
  testing::LogCapture logs;
  const core::Uuid first = core::Uuid::v4();
  auto reports = std::make_shared<Reports>();
  ASSERT_TRUE(open(first, pages_.url("/page"), reports));
  ASSERT_EQ(entries_in(dir_.path()), 1u);
  // One surface is open, so the single entry under the root is its profile folder.
  const std::filesystem::path folder = std::filesystem::directory_iterator(dir_.path())->path();
  {
    testing::PinnedFolder pin(folder);
    if (!pin.pinned()) GTEST_SKIP() << "this file system cannot keep a folder from being deleted";
    // The close still succeeds when the folder cannot be deleted; the failure is logged and the
    // folder put on the list of deferred removals.
    ASSERT_TRUE(run(native_.integration->close(window_, first)));
    EXPECT_TRUE(logs.contains("browser.profile_cleanup_deferred"));
    EXPECT_EQ(deferred_profile_removals(), std::vector{folder});
  }
  // The pin ended with its block, yet the folder remains: freeing it does not by itself start
  // another attempt.
  ASSERT_TRUE(std::filesystem::exists(folder));
  ASSERT_TRUE(open(core::Uuid::v4(), pages_.url("/page"), reports));
  EXPECT_TRUE(pump_until([&] { return deferred_profile_removals().empty() && !std::filesystem::exists(folder); }))
      << "the next open deletes it";
}

// The main window with a gate on its posts to the main thread, numbered
// from 1: a post can be held until the test releases it, dropped unrun, or
// preceded by the reset that a new main document runs.
class GatedWindow final : public platform::MainWindow {
 public:
  enum class Gate { Hold, Drop, ResetFirst };
  explicit GatedWindow(std::shared_ptr<platform::MainWindow> inner) : inner_(std::move(inner)) {}

  // Post numbers run on through the whole test and are not reset, so a gate must be set before its
  // post arrives. A test that opens more than once counts from posts().
  void gate(std::size_t post, Gate gate) {
    std::lock_guard lock(mutex_);
    gates_[post] = gate;
  }
  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Main thread: runs the held posts in the order they came.
  void release() {
    std::deque<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    // Run with the mutex free, because a task that posts again comes back to
    // post_to_main_thread(), which locks the same mutex.
    for (auto& task : held) task();
  }
  // Drops the held posts unrun.
  void forget() {
    // Declared before the lock, so it is destroyed after the lock is released: whatever the
    // dropped tasks own is let go with the mutex free.
    std::deque<std::function<void()>> held;
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }

  std::string label() const override { return inner_->label(); }
  std::vector<std::string> webview_labels() const override { return inner_->webview_labels(); }
  std::optional<double> scale_factor() const override { return inner_->scale_factor(); }
  std::optional<platform::PhysicalSize> inner_size() const override { return inner_->inner_size(); }
  bool hide() override { return inner_->hide(); }
  bool destroy() override { return inner_->destroy(); }
  GtkWindow* native_window() const override { return inner_->native_window(); }
  WebKitWebView* native_web_view() const override { return inner_->native_web_view(); }
  bool post_to_main_thread(std::function<void()> task) override {
    std::optional<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      // Each post is counted, gated or not, and counted on arrival, so posts() may rise before the
      // task has run.
      if (auto found = gates_.find(++posts_); found != gates_.end()) gate = found->second;
      if (gate == Gate::Hold) {
        held_.push_back(std::move(task));
        return true;
      }
    }
    // A dropped post is reported as accepted, as a held one is. The sender then waits for an
    // answer that does not come, instead of learning at once that the post failed.
    if (gate == Gate::Drop) return true;
    if (gate == Gate::ResetFirst) {
      // The reset and the task are joined into one post, so no other work of the main loop can
      // come between them.
      task = [task = std::move(task)] {
        EXPECT_TRUE(reset_native_browser_surfaces_for_renderer_navigation());
        task();
      };
    }
    return inner_->post_to_main_thread(std::move(task));
  }

 private:
  std::shared_ptr<platform::MainWindow> inner_;
  // Opens post from the runtime's threads while the test thread sets gates and reads the count.
  mutable std::mutex mutex_;
  std::map<std::size_t, Gate> gates_;
  std::size_t posts_ = 0;
  std::deque<std::function<void()>> held_;
};

// Opens through a gated window on a clock the test moves: the followers of
// the surfaces opened here never tick, so every post is one of the open.
class GatedOpens : public NativeSurfaces {
 protected:
  // manual_ is already built when this body runs, and SetUp, which hands clock_ to the browser,
  // comes later.
  GatedOpens() { clock_ = manual_; }
  void SetUp() override {
    NativeSurfaces::SetUp();
    if (window_) gated_ = std::make_shared<GatedWindow>(window_);
  }
  void TearDown() override {
    // Held tasks are discarded before the base class takes the window down, so none can run
    // against what is already gone.
    if (gated_) gated_->forget();
    gated_.reset();
    NativeSurfaces::TearDown();
  }

  // An open on the runtime, answered or not, while the test pumps the main
  // loop; cancelled when dropped.
  struct Opening {
    std::future<platform::BrowserResult> answer;
    core::TaskHandle task;
    bool answered() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  };
  // Unlike open(), this returns at once, so a test can act while the open is waiting at one of its
  // posts.
  Opening start_open(const core::Uuid& id, std::shared_ptr<Reports> reports) {
    auto promise = std::make_shared<std::promise<platform::BrowserResult>>();
    Opening opening{.answer = promise->get_future()};
    auto handler = [reports](const platform::BrowserSurfaceEvent& happened) {
      reports->events.push_back(happened);
      return true;
    };
    auto operation =
        native_.integration->open_isolated(gated_,
                                           {.url = parsed(pages_.url("/page")),
                                            .surface_id = id,
                                            .bounds = {.zoom = 1.0, .x = 0, .y = 0, .width = 300, .height = 200}},
                                           handler);
    opening.task =
        core::spawn(runtime_.executor(),
                    [](boost::asio::awaitable<platform::BrowserResult> op,
                       std::shared_ptr<std::promise<platform::BrowserResult>> out) -> boost::asio::awaitable<void> {
                      out->set_value(co_await std::move(op));
                    }(std::move(operation), promise));
    return opening;
  }
  // Takes the value out of the future, so it can be called once for each Opening.
  platform::BrowserResult answer_of(Opening& opening) {
    EXPECT_TRUE(pump_until([&] { return opening.answered(); })) << "the open never answered";
    return opening.answered() ? opening.answer.get() : std::unexpected(core::PlatformError::Unavailable);
  }

  std::shared_ptr<core::ManualClock> manual_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<GatedWindow> gated_;
};

constexpr auto kUnavailable = std::unexpected(core::PlatformError::Unavailable);

TEST_F(GatedOpens, ANewMainDocumentDuringAnOpenLeavesNothingBehind) {
  auto reports = std::make_shared<Reports>();
  const core::Uuid other = core::Uuid::v4();
  // Opened through window_ and not gated_, so its posts do not disturb the numbering used below.
  ASSERT_TRUE(open(other, pages_.url("/page"), reports));
  // The main web view starts a new document between the prepare step and
  // the first load.
  gated_->gate(2, GatedWindow::Gate::ResetFirst);
  Opening opening = start_open(core::Uuid::v4(), reports);
  EXPECT_EQ(answer_of(opening), kUnavailable);
  EXPECT_EQ(gated_->posts(), 3u) << "prepare, load, and the undo that answered at once";
  EXPECT_EQ(registered_surface_count(), 0u);
  EXPECT_EQ(entries_in(dir_.path()), 0u) << "no profile folder left";
  EXPECT_EQ(run(native_.integration->set_visible(window_, other, true)), kUnavailable) << "the reset took it too";
}

TEST_F(GatedOpens, AnUndoThatNeverAnswersEndsTheOpenAfterASecondAndSparesANewerOpen) {
  auto reports = std::make_shared<Reports>();
  const core::Uuid id = core::Uuid::v4();
  gated_->gate(2, GatedWindow::Gate::ResetFirst);
  gated_->gate(3, GatedWindow::Gate::Hold);  // the bounded undo
  gated_->gate(4, GatedWindow::Gate::Hold);  // the undo of the lease it left armed
  Opening opening = start_open(id, reports);
  // Post 3, the undo, is now held, and the one wait on the manual clock is the limit on it. Moving
  // the clock before that wait is registered would not count towards it.
  ASSERT_TRUE(pump_until([&] { return gated_->posts() == 3 && manual_->pending_waits() == 1; }));
  manual_->advance(std::chrono::milliseconds(999));
  pump_until([] { return false; }, std::chrono::seconds(0));
  // The clock stands at 999 ms, one short of the limit. These 200 ms of real time let an answer
  // that came too early arrive and be noticed.
  pump_until([&] { return opening.answered(); }, std::chrono::milliseconds(200));
  EXPECT_FALSE(opening.answered()) << "the undo has a second";
  manual_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(answer_of(opening), kUnavailable);
  ASSERT_TRUE(pump_until([&] { return gated_->posts() == 4; })) << "the armed lease undoes once more";

  // A new open of the same id, then both late undoes of the old one.
  Opening again = start_open(id, reports);
  // The new open makes posts 5 and 6, which have no gate, so it completes while posts 3 and 4 of
  // the old one are still held.
  ASSERT_TRUE(answer_of(again));
  gated_->release();
  EXPECT_EQ(registered_surface_count(), 1u) << "an older open's undo leaves the newer surface alone";
  EXPECT_EQ(entries_in(dir_.path()), 1u);
  EXPECT_TRUE(run(native_.integration->set_visible(window_, id, true)));
}

TEST_F(GatedOpens, AnOpenGivenUpBuildsNothingOrRemovesWhatItPrepared) {
  struct Case {
    std::size_t held;  // the step the open was waiting for: 1 prepare, 2 first load
    std::size_t prepared;
  };
  for (const Case& step : {Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(step.held);
    auto reports = std::make_shared<Reports>();
    const std::size_t before = gated_->posts();
    // Counted from `before` because the numbering goes on between the two cases. The first holds
    // post 1 and sees the undo as post 2; the second starts from 2, holds post 4 and sees the undo
    // as post 5.
    gated_->gate(before + step.held, GatedWindow::Gate::Hold);
    Opening opening = start_open(core::Uuid::v4(), reports);
    ASSERT_TRUE(pump_until([&] { return gated_->posts() == before + step.held; }));
    EXPECT_EQ(registered_surface_count(), step.prepared);
    EXPECT_EQ(entries_in(dir_.path()), step.prepared);

    opening.task.cancel();
    ASSERT_TRUE(pump_until([&] { return opening.task.finished() && gated_->posts() == before + step.held + 1; }))
        << "the lease posts its undo";
    ASSERT_TRUE(pump_until([&] { return registered_surface_count() == 0; }));
    // The held step runs now, after its open was cancelled and undone, and must find that it has
    // nothing left to do.
    gated_->release();
    EXPECT_EQ(registered_surface_count(), 0u) << "the held step builds and loads nothing";
    EXPECT_EQ(entries_in(dir_.path()), 0u);
    EXPECT_FALSE(reports->finished_loading());
    EXPECT_TRUE(reports->events.empty());
  }
}

TEST_F(GatedOpens, AFirstLoadThatNeverRunsIsUndone) {
  auto reports = std::make_shared<Reports>();
  // The load is accepted but its task is thrown away, so the open has to treat the lost answer as
  // a failure and undo what it prepared.
  gated_->gate(2, GatedWindow::Gate::Drop);
  Opening opening = start_open(core::Uuid::v4(), reports);
  EXPECT_EQ(answer_of(opening), kUnavailable);
  EXPECT_EQ(gated_->posts(), 3u) << "the undo answered in time, so the lease posts nothing more";
  EXPECT_EQ(registered_surface_count(), 0u);
  EXPECT_EQ(entries_in(dir_.path()), 0u);
}

TEST_F(GatedOpens, EveryFollowerEndsAtItsFirstTickAfterTheReset) {
  auto reports = std::make_shared<Reports>();
  for (int i = 0; i < 2; ++i) {
    Opening opening = start_open(core::Uuid::v4(), reports);
    ASSERT_TRUE(answer_of(opening));
  }
  // Waits until both followers are asleep on the clock, as the reset and the tick are meant to
  // meet them there.
  ASSERT_TRUE(pump_until([&] { return manual_->pending_waits() == 2; })) << "a follower each";
  ASSERT_TRUE(reset_native_browser_surfaces_for_renderer_navigation());
  EXPECT_EQ(entries_in(dir_.path()), 0u);
  manual_->advance(std::chrono::milliseconds(250));
  // Six posts are two for each open and one tick from each follower. No wait is left, so neither
  // goes on to a second tick.
  EXPECT_TRUE(pump_until([&] { return gated_->posts() == 6 && manual_->pending_waits() == 0; }))
      << gated_->posts() << " posts, " << manual_->pending_waits() << " followers waiting";
}

TEST_F(GatedOpens, AFollowerEndsAfterEightTicksInARowThatFail) {
  auto reports = std::make_shared<Reports>();
  Opening opening = start_open(core::Uuid::v4(), reports);
  ASSERT_TRUE(answer_of(opening));
  ASSERT_EQ(gated_->posts(), 2u);
  // Seven ticks unanswered, one answered, then eight unanswered.
  constexpr std::size_t kTicks = 16;
  for (std::size_t tick = 1; tick <= kTicks; ++tick) {
    // Ticks are posts 3 to 18, after the open's two. Tick 8 is let through and must start the
    // count afresh: otherwise the eighth failure would be tick 9 and the follower would end there,
    // not at tick 16.
    if (tick != 8) gated_->gate(2 + tick, GatedWindow::Gate::Drop);
  }
  for (std::size_t tick = 1; tick <= kTicks; ++tick) {
    // The follower must be waiting on the clock before it is moved, or the 250 ms would pass
    // without waking it.
    ASSERT_TRUE(pump_until([&] { return manual_->pending_waits() == 1; })) << "still following before tick " << tick;
    manual_->advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pump_until([&] { return gated_->posts() == 2 + tick; })) << "tick " << tick;
  }
  // Half a second of real time in which a follower that had not ended would register its next
  // wait.
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(manual_->pending_waits(), 0u) << "the follower ended";
  EXPECT_EQ(registered_surface_count(), 1u) << "the surface stays";
}

}  // namespace
}  // namespace vz::app::shell::browser_surface
