// The browser surface commands through the program's own dispatcher and
// catalog, as the browser pane calls them: over the service with a fake
// native integration and main window, a real chat store for the thread
// check, the manual clock for the long poll and a recording system browser.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "browser/browser_service.hpp"
#include "browser/browser_test_support.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/failure_reporter_test_support.hpp"
#include "libs/core/clock.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/browser/system_browser.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

// A well-formed id with no bits set. The create cases use it as thread, document token and pane
// id, and each use expects its own refusal.
constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";

// Stands in for the user's browser. Each address is stored before the outcome is chosen, so an
// attempt that is made to fail is recorded too. The mutex lets the test thread read the list while
// a command's coroutine appends to it.
class RecordingSystemBrowser final : public platform::SystemBrowser {
 public:
  // Set by a test between calls; from then on opens answer a failure until it is cleared.
  std::atomic<bool> failing{false};
  std::vector<std::string> opened() const {
    // The copy is made under the lock, so the caller's list cannot change while it is compared.
    std::lock_guard lock(mutex_);
    return opened_;
  }
  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    {
      // The block ends the lock before the coroutine answers, so the mutex is not held across the
      // co_return.
      std::lock_guard lock(mutex_);
      opened_.push_back(std::move(address));
    }
    if (failing) co_return std::unexpected(platform::SystemBrowserFailure{});
    co_return platform::SystemBrowserResult();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// The pane a surface belongs to.
struct Pane {
  // Empty means a pane without a thread, sent as a null `threadId`. The ids below are drawn anew
  // for each Pane, so two default-made panes never stand for the same one.
  std::optional<core::Uuid> thread;
  core::Uuid workspace = core::Uuid::v4();
  core::Uuid pane = core::Uuid::v4();
  core::Uuid descriptor = core::Uuid::v4();
};

// Leaves out `zoom`, which a request may omit; the zoom cases add it to this object.
core::Json bounds(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Builds the whole answer, in the shape `answer_of` gives a failure, so a comparison pins both the
// code and the message.
core::Json error(std::string_view code, std::string_view message) {
  return core::Json{{"error", {{"code", code}, {"message", message}}}};
}

// Yields JSON null for a pane without a thread, so the member is still present in the request.
core::Json thread_of(const Pane& pane) { return pane.thread ? core::Json(pane.thread->to_string()) : core::Json(); }

// Wires the real browser, chat and persistence services to fake platform parts and sends requests
// through the dispatcher. The helpers build a valid request, a test alters one thing in it, and
// the answer is then compared with the lines the fake native side recorded.
class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store opens in the test's own temporary directory, so no threads carry over from one
    // test to another.
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    chat_ =
        std::make_shared<chat::ChatService>(chat::ChatService::Options{.persistence = *persistence_, .clock = clock_});
    // Registers a window for "main" alone, the web view the helpers call from unless a test names
    // another.
    windows_->by_webview["main"] = window_;
    service_ = std::make_shared<browser::BrowserService>(native_, [this] {
      ++resets_;
      return true;
    });
    ASSERT_TRUE(state_.register_state(service_));
    // The fakes are registered as pointers to their platform interfaces, not under their own
    // types; the services with a real implementation are registered as they are.
    ASSERT_TRUE(state_.register_state(std::shared_ptr<platform::BrowserWindows>(windows_)));
    ASSERT_TRUE(state_.register_state(chat_));
    ASSERT_TRUE(state_.register_state(std::shared_ptr<platform::SystemBrowser>(system_browser_)));
  }

  // Read afresh for each request, so a request built after a document change carries the new
  // token. A test that needs a stale token must save it before the change. There must be a current
  // document, as the result is used unchecked.
  std::string token() const { return service_->current_document_token()->to_string(); }

  // A request that passes every check, given a free pane and a readable window. `visible` has to
  // be false and `confirmedByBuilder` true here, since the opposite of either is refused.
  core::Json create_request(const Pane& pane, std::string url = "https://example.com/") const {
    return {{"supportedSchemaVersion", 1},
            {"browserDocumentToken", token()},
            {"threadId", thread_of(pane)},
            {"workspaceId", pane.workspace.to_string()},
            {"paneId", pane.pane.to_string()},
            {"descriptorId", pane.descriptor.to_string()},
            {"url", url},
            {"bounds", bounds(10, 20, 400, 300)},
            {"visible", false},
            {"confirmedByBuilder", true}};
  }
  // A surface is addressed by all of these ids together: a right `surfaceId` with another `paneId`
  // is answered as not found.
  static core::Json target(const Pane& pane, const std::string& surface) {
    return {{"threadId", thread_of(pane)},
            {"workspaceId", pane.workspace.to_string()},
            {"paneId", pane.pane.to_string()},
            {"descriptorId", pane.descriptor.to_string()},
            {"surfaceId", surface}};
  }
  // The shared base of the read, control, navigate, presentation and close requests. A read or a
  // close can be sent as it is; the others add their own members.
  core::Json targeted(const Pane& pane, const std::string& surface) const {
    return {{"supportedSchemaVersion", 1}, {"browserDocumentToken", token()}, {"target", target(pane, surface)}};
  }
  // The read sleeps only while `after` equals the surface's current revision, and then for at most
  // `wait` milliseconds of the manual clock.
  core::Json read_request(const Pane& pane, const std::string& surface, std::uint64_t after, std::uint64_t wait) const {
    core::Json request = targeted(pane, surface);
    request["afterRevision"] = after;
    request["waitMs"] = wait;
    return request;
  }

  // {"ok": reply} or {"error": failure}, as the page reads the answer.
  core::Json call(std::string_view command, const core::Json& request, std::string caller = "main") {
    // Blocks until the reply is there, so it must not be used for a read that sleeps: the test
    // could not advance the clock meanwhile. Use `send` for those.
    return answer_of(testing::call_command(dispatcher_, std::string(command), core::Json{{"request", request}}.dump(),
                                           std::move(caller)));
  }
  // Returns at once with the reply still to come, which lets a test act while the command is
  // waiting.
  std::future<shell::CommandReply> send(std::string_view command, const core::Json& request) {
    return testing::send_command(dispatcher_, std::string(command), core::Json{{"request", request}}.dump());
  }
  static core::Json answer_of(const shell::CommandReply& reply) {
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }

  // The new surface's view.
  core::Json create(const Pane& pane, std::string url = "https://example.com/") {
    // If the create was refused, the test is marked failed here with the full answer, and the null
    // returned in place of a view makes later steps fail as well.
    core::Json created = call("create_browser_surface", create_request(pane, std::move(url)));
    EXPECT_TRUE(created.contains("ok")) << created.dump();
    return created["ok"];
  }
  core::Json control(const Pane& pane, const std::string& surface, std::string_view action) {
    core::Json request = targeted(pane, surface);
    request["action"] = action;
    return call("control_browser_surface", request);
  }
  core::Json navigate(const Pane& pane, const std::string& surface, std::string url) {
    core::Json request = targeted(pane, surface);
    request["url"] = std::move(url);
    return call("navigate_browser_surface", request);
  }
  // Waits until `count` reads sleep on the clock.
  void await_waits(std::size_t count) {
    // Polls in real time for about five seconds at most. A test must call this before it advances
    // the clock: a read that starts its sleep after the advance counts its time from the later
    // moment and would stay asleep.
    for (int i = 0; i < 5'000 && clock_->pending_waits() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(clock_->pending_waits(), count);
  }
  // Keeps the order of the calls, so `back()` on the result is the latest one. Prefixes end in a
  // space to match the whole first word.
  std::vector<std::string> calls_starting(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : native_->calls()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  vz::testing::TempDir dir_;
  // Has to be declared before `state_`, whose initializer below copies this pointer into its
  // options while the fixture is being constructed.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{[this] {
    AppStateOptions options;
    options.clock = clock_;
    options.failure_reporter = std::make_shared<domain::testing::RecordingFailureReporter>();
    return options;
  }()};
  commands::Dispatcher dispatcher_{state_};
  // Optional because the store is opened in SetUp, where a failure can be asserted, and not during
  // construction.
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<vz::testing::FakeBrowserIntegration> native_ =
      std::make_shared<vz::testing::FakeBrowserIntegration>();
  std::shared_ptr<vz::testing::FakeMainWindow> window_ = std::make_shared<vz::testing::FakeMainWindow>();
  std::shared_ptr<vz::testing::FakeBrowserWindows> windows_ = std::make_shared<vz::testing::FakeBrowserWindows>();
  std::shared_ptr<RecordingSystemBrowser> system_browser_ = std::make_shared<RecordingSystemBrowser>();
  std::shared_ptr<browser::BrowserService> service_;
  std::atomic<int> resets_{0};
};

// Several refusals share the code "invalid_request" and differ only in their message, so the tests
// compare these complete answers and can tell which check refused.
const core::Json kNewer = error("unsupported_schema", "This state was written by a newer Velmora build.");
const core::Json kWrongCaller = error("invalid_request", "This request is not allowed from this surface.");
const core::Json kUnavailable = error("browser_unavailable", "The isolated browser surface is unavailable.");
const core::Json kInvalid = error("invalid_request", "The browser request is invalid.");
const core::Json kNotFound = error("browser_not_found", "That browser surface is no longer available.");

using Change = std::function<void(core::Json&)>;

// `change` is applied to a valid create request, `caller` is the web view that sends it, and
// `what` names the case when it fails.
struct CreateCase {
  const char* what;
  Change change;
  std::string caller;
  core::Json expected;
};

// Each check of a create in its order, with a request that fails it alone.
std::vector<CreateCase> create_refusals(const std::string& previous_token, const core::Uuid& foreign_thread) {
  // The key and value are captured by copy, because the returned function runs after this call's
  // parameters are gone. It overwrites a member or adds a missing one.
  auto set = [](std::string key, core::Json value) -> Change {
    return [key, value](core::Json& request) { request[key] = value; };
  };
  auto set_bounds = [](std::string key, double value) -> Change {
    return [key, value](core::Json& request) { request["bounds"][key] = value; };
  };
  // The first two rows break two rules at once: "settings" is also the wrong caller, so their
  // answers prove that the schema and the confirmation are checked earlier. In the third row
  // `visible` is already false, which leaves the caller as the only fault. The address prefix is
  // 20 bytes long, so 65,517 letters after it make 65,537, one more than the longest address
  // accepted.
  return {
      {"a newer schema, before the caller check", set("supportedSchemaVersion", 2), "settings", kNewer},
      {"unconfirmed, before the caller check", set("confirmedByBuilder", false), "settings",
       error("invalid_request", "Opening a remote page requires builder confirmation.")},
      {"another web view", set("visible", false), "settings", kWrongCaller},
      {"a nil thread", set("threadId", kNil), "main", error("invalid_request", "This thread is unavailable.")},
      {"a thread that is not there", set("threadId", core::Uuid::v4().to_string()), "main",
       error("invalid_request", "This thread is unavailable.")},
      {"a thread of another workspace", set("threadId", foreign_thread.to_string()), "main",
       error("invalid_request", "This browser does not belong to the thread's workspace.")},
      {"the previous document's token", set("browserDocumentToken", previous_token), "main", kUnavailable},
      {"a nil token", set("browserDocumentToken", kNil), "main", kUnavailable},
      {"a nil pane id", set("paneId", kNil), "main", kInvalid},
      {"visible at creation", set("visible", true), "main", kInvalid},
      {"a script address", set("url", "javascript:alert(1)"), "main", kInvalid},
      {"a file address", set("url", "file:///etc/passwd"), "main", kInvalid},
      {"a user name", set("url", "http://user@host/"), "main", kInvalid},
      {"65,537 bytes", set("url", "https://example.com/" + std::string(65'537 - 20, 'a')), "main", kInvalid},
      {"zoom 0.24", set_bounds("zoom", 0.24), "main", kInvalid},
      {"zoom 1.01", set_bounds("zoom", 1.01), "main", kInvalid},
      {"width 0", set_bounds("width", 0), "main", kInvalid},
      {"x at the window's right edge", set_bounds("x", 1'000), "main", kInvalid},
  };
}

TEST_F(BrowserCommands, CreateRefusesInTheOrderOfItsChecks) {
  boost::asio::io_context io;
  const Pane pane;
  // A stored thread whose workspace is not the pane's. It exists, so only the comparison of
  // workspaces can refuse it.
  domain::ChatThread elsewhere = persistence::chat_testing::general_thread(core::Uuid::v4());
  elsewhere.workspace_id = core::Uuid::v4();
  ASSERT_TRUE(*vz::testing::run_to_completion(
      io, persistence::replace_chat_thread_if_unchanged(*persistence_, elsewhere.id, std::nullopt, elsewhere)));
  // Saved before the navigation starts, which replaces the document's token. The order matters:
  // saved afterwards, it would be the current token and its case would not be refused.
  const std::string previous = token();
  ASSERT_TRUE(service_->begin_renderer_navigation());

  for (const CreateCase& c : create_refusals(previous, elsewhere.id)) {
    // Each case starts from a fresh request, so no change leaks into the next one.
    core::Json request = create_request(pane);
    c.change(request);
    EXPECT_EQ(call("create_browser_surface", request, c.caller), c.expected) << c.what;
  }
  core::Json extra = create_request(pane);
  // `target` belongs to the other commands; a create does not ignore a member it does not know.
  // Only the code is compared here.
  extra["target"] = core::Json::object();
  EXPECT_EQ(call("create_browser_surface", extra)["error"]["code"], "invalid_request");

  // From here on the request is valid and the window is at fault.
  window_->size = std::nullopt;
  EXPECT_EQ(call("create_browser_surface", create_request(pane)), kUnavailable) << "window metrics unreadable";
  // The size is made readable again, so that the extra hosted view is the only reason left for the
  // next refusal.
  window_->size = platform::PhysicalSize{1'000, 800};
  window_->hosted = {"main", "devtools"};
  EXPECT_EQ(call("create_browser_surface", create_request(pane)), kUnavailable) << "a window hosting another view";
  EXPECT_TRUE(native_->calls().empty()) << "no refused create reaches the native side";

  // 65,536 bytes is still an address; the pane's surface opens hidden.
  window_->hosted = {"main"};
  // 20 bytes of prefix and 65,516 letters give exactly 65,536.
  const std::string longest = "https://example.com/" + std::string(65'536 - 20, 'a');
  const core::Json view = create(pane, longest);
  // A new surface starts at revision 0, which the read tests rely on when they wait with
  // `afterRevision` 0.
  EXPECT_EQ(view["revision"], 0);
  EXPECT_EQ(view["visible"], false);
  EXPECT_EQ(view["loading"], true);
  EXPECT_EQ(view["transportSecurity"], "secure");
  EXPECT_EQ(calls_starting("open "),
            std::vector<std::string>{"open " + view["surfaceId"].get<std::string>() + " " + longest});
}

TEST_F(BrowserCommands, SixtyFourSurfacesAreTheLimit) {
  // Every round needs a Pane of its own: creates for one pane share a surface and would not add up
  // to 64. The next create would be the 65th surface.
  for (int i = 0; i < 64; ++i) create(Pane{});
  EXPECT_EQ(call("create_browser_surface", create_request(Pane{})),
            error("browser_limit", "Close another browser pane before opening this page."));
}

// Both creates are sent before either answer is awaited. The checks hold whichever of the two is
// handled first.
TEST_F(BrowserCommands, TwoCreatesForOnePaneShareTheFirstSurface) {
  const Pane pane;
  core::Json second = create_request(pane, "https://second.example/");
  second["bounds"] = bounds(900, 0, 300, 100);
  auto first_answer = send("create_browser_surface", create_request(pane));
  auto second_answer = send("create_browser_surface", second);
  // The 30 seconds are only a ceiling against a hang. Asserting readiness first keeps `get` from
  // blocking forever.
  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const core::Json a = answer_of(first_answer.get());
  const core::Json b = answer_of(second_answer.get());
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  EXPECT_EQ(a["ok"]["surfaceId"], b["ok"]["surfaceId"]);
  EXPECT_EQ(calls_starting("open ").size(), 1u);
  EXPECT_TRUE(calls_starting("load ").empty()) << "the second address is not loaded";
  // The one that came second placed the surface again, hidden.
  const std::string id = a["ok"]["surfaceId"];
  EXPECT_EQ(calls_starting("visible ").back(), "visible " + id + " 0");
  EXPECT_FALSE(calls_starting("bounds ").empty());
  EXPECT_EQ(b["ok"]["visible"], false);
}

TEST_F(BrowserCommands, ADocumentChangeDuringTheOpenLeavesNothingBehind) {
  const Pane pane;
  // The hook runs inside the native open, so the document changes after the create's first token
  // check and before its result is used. The surface just opened then has to be closed again.
  native_->on_call = [this](const std::string& line) -> platform::BrowserResult {
    if (line.starts_with("open ")) (void)service_->begin_renderer_navigation();
    return {};
  };
  EXPECT_EQ(call("create_browser_surface", create_request(pane)), kUnavailable);
  const std::vector<std::string> opens = calls_starting("open ");
  ASSERT_EQ(opens.size(), 1u);
  // A recorded line is "open " (5 characters), the surface id (36 characters), then the address.
  const std::string id = opens[0].substr(5, 36);
  EXPECT_EQ(calls_starting("close "), std::vector<std::string>{"close " + id});
  // Nothing is registered or reserved under the new document.
  native_->on_call = nullptr;
  // The same pane with the new document's token. A reservation left over from the refused create
  // would get in the way here.
  const core::Json view = create(pane);
  EXPECT_NE(view["surfaceId"], id);

  // A failed native open leaves no reservation either.
  const Pane other;
  // Makes native calls fail until it is reset. The caller sees the general "browser_unavailable",
  // not the platform's error.
  native_->failure = core::PlatformError::OperationFailed;
  EXPECT_EQ(call("create_browser_surface", create_request(other)), kUnavailable);
  native_->failure.reset();
  create(other);
}

TEST_F(BrowserCommands, AReadWaitsForTheNextRevisionOrItsTime) {
  const Pane pane;
  const core::Json view = create(pane);
  const std::string id = view["surfaceId"];
  const core::Json invalid_wait = error("invalid_request", "The browser surface wait is invalid.");
  // The limits are tested from both sides: 1,001 ms is refused and 1,000 accepted, 2^53 is refused
  // and 2^53 - 1 accepted. The latter is the largest integer up to which a JavaScript number holds
  // every whole value exactly.
  EXPECT_EQ(call("read_browser_surface", read_request(pane, id, 0, 1'001)), invalid_wait);
  EXPECT_EQ(call("read_browser_surface", read_request(pane, id, std::uint64_t{1} << 53, 0)), invalid_wait);
  // The surface is at revision 0, so any other number, even a higher one, counts as a difference.
  // The clock stands still here, so a read that slept would never answer.
  EXPECT_EQ(call("read_browser_surface", read_request(pane, id, (std::uint64_t{1} << 53) - 1, 1'000))["ok"], view)
      << "another revision answers at once";
  EXPECT_EQ(call("read_browser_surface", targeted(pane, id), "settings"), kWrongCaller);
  // Differs from the owner in the pane id alone, and gets the same answer as a surface that does
  // not exist.
  Pane stranger = pane;
  stranger.pane = core::Uuid::v4();
  EXPECT_EQ(call("read_browser_surface", targeted(stranger, id)), kNotFound);
  EXPECT_EQ(call("read_browser_surface", targeted(pane, core::Uuid::v4().to_string())), kNotFound);

  // A title change ends the wait early.
  auto woken = send("read_browser_surface", read_request(pane, id, 0, 1'000));
  await_waits(1);
  // Reports the title as the native view would. The clock is not advanced, so only this change can
  // end the wait.
  ASSERT_TRUE(native_->handler(core::Uuid::parse(id).value())(platform::surface_event::TitleChanged{"Docs"}));
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const core::Json changed = answer_of(woken.get());
  EXPECT_EQ(changed["ok"]["revision"], 1);
  EXPECT_EQ(changed["ok"]["title"], "Docs");

  // Nothing changes: the unchanged view once the time is up.
  auto unchanged = send("read_browser_surface", read_request(pane, id, 1, 1'000));
  await_waits(1);
  // 999 of the 1,000 ms pass and the read must still sleep; the 50 real milliseconds give a
  // premature answer the chance to show. One more millisecond completes the wait.
  clock_->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(unchanged.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(unchanged.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer_of(unchanged.get())["ok"], changed["ok"]);

  // Closing does not wake a reader: it answers the last view at its time.
  auto after_close = send("read_browser_surface", read_request(pane, id, 1, 500));
  await_waits(1);
  // The close is answered while the read still sleeps, so a waiting reader does not hold it up.
  EXPECT_EQ(call("close_browser_surface", targeted(pane, id)), (core::Json{{"ok", {{"closed", true}}}}));
  EXPECT_EQ(after_close.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_->advance(std::chrono::milliseconds(500));
  ASSERT_EQ(after_close.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The surface is gone by now, yet the read answers with the view it last had and not with
  // "browser_not_found".
  EXPECT_EQ(answer_of(after_close.get())["ok"], changed["ok"]);
}

TEST_F(BrowserCommands, HistoryStepsMoveThroughTheRecordedAddresses) {
  const Pane pane;
  const std::string id = create(pane, "https://a.example/")["surfaceId"];
  // A step with nowhere to go is answered with the unchanged view, not an error, and issues no
  // load; the count of loads below depends on that.
  EXPECT_EQ(control(pane, id, "back")["ok"]["canGoBack"], false) << "nothing to go back to";
  for (const char* next : {"https://b.example/", "https://c.example/", "https://d.example/"}) {
    ASSERT_TRUE(navigate(pane, id, next).contains("ok")) << next;
  }
  // The history is a, b, c, d with d current. Three steps back reach a, and the step forward
  // reaches b, which has a behind it and c ahead.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(control(pane, id, "back").contains("ok"));
  const core::Json view = control(pane, id, "forward")["ok"];
  EXPECT_EQ(view["displayUrl"], "https://b.example/");
  EXPECT_EQ(view["canGoBack"], true);
  EXPECT_EQ(view["canGoForward"], true);
  // The first address is not counted, as it went out with "open".
  EXPECT_EQ(calls_starting("load ").size(), 7u) << "three navigations, three backs, one forward";

  // A failed back load leaves the position where it was.
  native_->on_call = [](const std::string& line) -> platform::BrowserResult {
    // Fails loads alone and lets every other native call succeed.
    if (line.starts_with("load ")) return std::unexpected(core::PlatformError::OperationFailed);
    return {};
  };
  EXPECT_EQ(control(pane, id, "back"), kUnavailable);
  native_->on_call = nullptr;
  // Still at b with the same revision. Had the failed step moved the position to a, the forward
  // below would show b again and not c.
  EXPECT_EQ(call("read_browser_surface", targeted(pane, id))["ok"], view);
  // The next forward still goes to the entry after the current one.
  EXPECT_EQ(control(pane, id, "forward")["ok"]["displayUrl"], "https://c.example/");
}

TEST_F(BrowserCommands, NavigationChecksTheAddressBeforeTheSurface) {
  const Pane pane;
  const std::string id = create(pane)["surfaceId"];
  for (std::string bad : {std::string("javascript:alert(1)"), std::string("file:///etc/passwd"),
                          std::string("http://user@host/"), "https://example.com/" + std::string(65'537 - 20, 'a')}) {
    // The surface id is made up as well, so the answer shows which check comes first: looking up
    // the surface first would give "browser_not_found".
    EXPECT_EQ(navigate(pane, core::Uuid::v4().to_string(), bad), kInvalid) << bad.substr(0, 40);
  }
  // The displayed address drops the query and the fragment but keeps the port. Plain http to the
  // loopback address is rated "local".
  const core::Json local = navigate(pane, id, "http://127.0.0.1:8080/page?q=1#top");
  EXPECT_EQ(local["ok"]["displayUrl"], "http://127.0.0.1:8080/page");
  EXPECT_EQ(local["ok"]["transportSecurity"], "local");
  EXPECT_EQ(local["ok"]["canGoBack"], true);
  EXPECT_EQ(navigate(pane, core::Uuid::v4().to_string(), "https://example.com/"), kNotFound);
}

TEST_F(BrowserCommands, PresentationClipsToTheWindowsLogicalSize) {
  const Pane pane;
  // 2,000 by 1,200 physical pixels at scale 2 make a logical window of 1,000 by 600, the unit in
  // which bounds are given.
  window_->scale = 2.0;
  window_->size = platform::PhysicalSize{2'000, 1'200};
  const std::string id = create(pane)["surfaceId"];
  core::Json request = targeted(pane, id);
  request["bounds"] = bounds(900, 100, 300, 800);
  request["visible"] = true;
  const core::Json shown = call("update_browser_surface_presentation", request);
  EXPECT_EQ(shown["ok"]["visible"], true);
  EXPECT_EQ(shown["ok"]["revision"], 1);
  // From x 900 only 100 of the 300 wide remain, and from y 100 only 500 of the 800 high. The
  // surface is cut to the window, not moved or refused.
  EXPECT_EQ(calls_starting("bounds ").back(), "bounds " + id + " 900.000000 100.000000 100.000000 500.000000");

  // x equal to the logical width leaves nothing to show, so this is refused and not clipped to
  // zero.
  request["bounds"] = bounds(1'000, 0, 10, 10);
  EXPECT_EQ(call("update_browser_surface_presentation", request), kInvalid) << "starts outside the window";
  request["bounds"] = bounds(0, 0, 0, 10);
  // Both the bounds and the surface are wrong now. Here the surface is checked first, the reverse
  // of navigation, where the address comes first.
  request["target"]["surfaceId"] = core::Uuid::v4().to_string();
  EXPECT_EQ(call("update_browser_surface_presentation", request), kNotFound) << "the surface is looked up first";
}

TEST_F(BrowserCommands, ControlsRecordWhatTheViewDid) {
  const Pane pane;
  const std::string id = create(pane, "http://example.com/page")["surfaceId"];
  // A new surface is loading, so the stop has something to change; the reload then sets it loading
  // again.
  EXPECT_EQ(control(pane, id, "stop")["ok"]["loading"], false);
  EXPECT_EQ(control(pane, id, "reload")["ok"]["loading"], true);
  EXPECT_EQ(control(pane, id, "startDesignMode")["ok"]["designMode"], true);

  // A failed stop of Design Mode still records it off.
  native_->failure = core::PlatformError::OperationFailed;
  // The command reports the failure, but the recorded state changes all the same, as the read
  // after it shows.
  EXPECT_EQ(control(pane, id, "stopDesignMode"), kUnavailable);
  native_->failure.reset();
  EXPECT_EQ(call("read_browser_surface", targeted(pane, id))["ok"]["designMode"], false);

  // The page goes to the user's browser as it is, http included.
  const core::Json before = call("read_browser_surface", targeted(pane, id))["ok"];
  // The whole view is compared, so opening the page elsewhere may not even raise the revision.
  EXPECT_EQ(control(pane, id, "openExternal")["ok"], before);
  EXPECT_EQ(system_browser_->opened(), std::vector<std::string>{"http://example.com/page"});
  system_browser_->failing = true;
  EXPECT_EQ(control(pane, id, "openExternal"), kUnavailable);
  core::Json unknown = targeted(pane, id);
  unknown["action"] = "print";
  EXPECT_EQ(call("control_browser_surface", unknown)["error"]["code"], "invalid_request");
}

// What the view reports while a command waits for the load it issued. On a
// busy machine a quick load, or one that fails at once, has settled before
// the command records it: the view's reports stand.
struct EarlyReportCase {
  // `reports` are delivered in order from inside the native call; `loading`, `shown` and
  // `can_go_forward` are what the command must answer afterwards.
  const char* what;
  const char* action;  // a control action, or "navigate" to `address`
  const char* address;
  std::vector<platform::BrowserSurfaceEvent> reports;
  bool loading;
  const char* shown;
  bool can_go_forward;
};

std::vector<EarlyReportCase> early_report_cases() {
  using browser::testing::at;
  namespace event = platform::surface_event;
  // The flag of `Displayed` tells whether the page is still loading at that address: true while
  // under way, false once settled.
  const auto started = [](const char* address) { return event::Displayed{at(address), true}; };
  const auto finished = [](const char* address) { return event::Displayed{at(address), false}; };
  const char* unreachable = "http://127.0.0.1:9/";
  // Each case starts with the history a, b and b settled. Only the back step leaves an entry
  // ahead, so it alone expects `canGoForward`. The last case has no settling report and must stay
  // loading, which shows that the flag follows the reports and is not simply cleared.
  return {
      {"a page that loads at once",
       "navigate",
       "https://c.example/",
       {event::NavigationStarted{at("https://c.example/")}, started("https://c.example/"),
        finished("https://c.example/")},
       false,
       "https://c.example/",
       false},
      // The view falls back to the page before, then shows its error page
      // at the address it could not reach.
      {"an unreachable host",
       "navigate",
       unreachable,
       {event::NavigationStarted{at(unreachable)}, started(unreachable), finished("https://b.example/"),
        started(unreachable), finished(unreachable)},
       false,
       unreachable,
       false},
      {"a back step that loads at once",
       "back",
       nullptr,
       {event::NavigationStarted{at("https://a.example/")}, started("https://a.example/"),
        finished("https://a.example/")},
       false,
       "https://a.example/",
       true},
      {"a reload that ends at once",
       "reload",
       nullptr,
       {started("https://b.example/"), finished("https://b.example/")},
       false,
       "https://b.example/",
       false},
      {"a load the view only started",
       "navigate",
       "https://c.example/",
       {event::NavigationStarted{at("https://c.example/")}, started("https://c.example/")},
       true,
       "https://c.example/",
       false},
  };
}

TEST_F(BrowserCommands, ALoadThatSettledBeforeTheCommandRecordedItIsNotShownLoading) {
  for (const EarlyReportCase& c : early_report_cases()) {
    SCOPED_TRACE(c.what);
    // A new pane each round gives each case its own surface and history.
    const Pane pane;
    const std::string id = create(pane, "https://a.example/")["surfaceId"];
    const platform::BrowserEventHandler page = native_->handler(core::Uuid::parse(id).value());
    ASSERT_TRUE(navigate(pane, id, "https://b.example/").contains("ok"));
    // Settles b before the hook is set, so an old loading state cannot be mistaken for the result
    // of the command under test.
    ASSERT_TRUE(page(platform::surface_event::Displayed{browser::testing::at("https://b.example/"), false}));

    // The reports arrive before the native call returns, and so before the command can record the
    // load it asked for. The call itself succeeds, even for the unreachable host.
    native_->on_call = [&c, &page](const std::string& line) -> platform::BrowserResult {
      if (line.starts_with("load ") || line.starts_with("reload ")) {
        for (const platform::BrowserSurfaceEvent& report : c.reports) (void)page(report);
      }
      return {};
    };
    const core::Json answer =
        std::string_view(c.action) == "navigate" ? navigate(pane, id, c.address) : control(pane, id, c.action);
    // Cleared before the next round, whose own navigation would otherwise replay these reports.
    // The hook also refers to `c` and `page`, which end with this round.
    native_->on_call = nullptr;
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["loading"], c.loading);
    EXPECT_EQ(answer["ok"]["displayUrl"], c.shown);
    EXPECT_EQ(answer["ok"]["canGoForward"], c.can_go_forward);
    // The answer must match what is stored, not just what this one reply said.
    EXPECT_EQ(call("read_browser_surface", targeted(pane, id))["ok"], answer["ok"]);
  }
}

TEST_F(BrowserCommands, AClosedSurfaceIsGoneAndItsPaneCanOpenAgain) {
  const Pane pane;
  const std::string id = create(pane)["surfaceId"];
  native_->failure = core::PlatformError::OperationFailed;
  // The native close is tried and fails, so the surface stays registered and the same request can
  // be sent again.
  EXPECT_EQ(call("close_browser_surface", targeted(pane, id)), kUnavailable);
  native_->failure.reset();
  EXPECT_EQ(call("close_browser_surface", targeted(pane, id)), (core::Json{{"ok", {{"closed", true}}}}))
      << "a failed close keeps the surface";
  EXPECT_EQ(call("close_browser_surface", targeted(pane, id)), kNotFound);
  // One failed and one successful close. The third request found no surface and did not reach the
  // native side.
  EXPECT_EQ(calls_starting("close ").size(), 2u);
  // The pane is free again and gets a new surface id; the old one is not reused.
  EXPECT_NE(create(pane)["surfaceId"], id);
}

}  // namespace
}  // namespace vz::app
