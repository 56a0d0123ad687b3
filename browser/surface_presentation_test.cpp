/*
 * Runs the bounds checks, the presentation sequence, the event handler and the JSON view against
 * fake windows and a fake native integration. The fake logs each native call as a line of text and
 * can run a hook during it, which is how a test makes a call fail or lets the page navigate
 * midway. Presentation tests then compare that log with the metadata's revision and visibility.
 * Event tests call the handler directly and watch the version of the update signal to see whether
 * readers were woken.
 */
#include "browser/surface_presentation.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "browser/browser_test_support.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::browser {
namespace {

using testing::at;
using vz::testing::error_of;
namespace event = platform::surface_event;

// A new surface starts at revision 0 and still loading, which the revision counts and the event
// tests below build on.
BrowserSurface make_surface(std::string_view address = "https://example.com/", bool visible = false) {
  return testing::make_surface(testing::any_owner(), address, visible);
}

// The temporary lock lasts until the copy has been made. The record must not be poisoned, as the
// empty answer is not checked for.
BrowserMetadata snapshot(const BrowserSurface& surface) { return **surface.metadata->lock(); }

// Poisons the surface's metadata as a holder failing midway would.
void poison(const BrowserSurface& surface) {
  try {
    // Must still be alive when the exception passes: its destructor then sees one uncaught
    // exception against none at its creation, and marks the value.
    auto locked = surface.metadata->lock();
    throw std::runtime_error("failed midway");
  } catch (const std::runtime_error&) {
  }
}

TEST(BrowserSurfaceBounds, ValidRanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The first two rows sit on the lower and upper ends of the ranges, which both count as inside.
  const BrowserSurfaceBounds accepted[] = {
      {.zoom = 0.25, .x = 0, .y = 0, .width = 1, .height = 1},
      {.zoom = 1.0, .x = 32'768, .y = 32'768, .width = 32'768, .height = 32'768},
      {.zoom = 0.5, .x = 10.5, .y = 3, .width = 400, .height = 300},
  };
  for (const auto& bounds : accepted) EXPECT_EQ(validate(bounds), bounds);
  // Each row breaks a single field, so a refusal can only come from that field's check.
  const BrowserSurfaceBounds refused[] = {
      {.zoom = 0.2, .x = 0, .y = 0, .width = 10, .height = 10},
      {.zoom = 1.01, .x = 0, .y = 0, .width = 10, .height = 10},
      {.zoom = 1, .x = 0, .y = -1, .width = 10, .height = 10},
      {.zoom = 1, .x = -0.5, .y = 0, .width = 10, .height = 10},
      {.zoom = 1, .x = 0, .y = 0, .width = 0.5, .height = 10},
      {.zoom = 1, .x = 0, .y = 0, .width = 10, .height = 0.5},
      {.zoom = 1, .x = 32'768.5, .y = 0, .width = 10, .height = 10},
      {.zoom = 1, .x = 0, .y = 0, .width = 32'769, .height = 10},
      {.zoom = nan, .x = 0, .y = 0, .width = 10, .height = 10},
      {.zoom = 1, .x = nan, .y = 0, .width = 10, .height = 10},
      {.zoom = 1, .x = 0, .y = 0, .width = inf, .height = 10},
      {.zoom = 1, .x = 0, .y = -inf, .width = 10, .height = 10},
  };
  for (const auto& bounds : refused) EXPECT_EQ(error_of(validate(bounds)), BrowserError::InvalidRequest);
}

TEST(BrowserSurfaceBounds, ClippedToTheWindowInLogicalPixels) {
  struct Case {
    double scale;
    platform::PhysicalSize size;
    BrowserSurfaceBounds bounds;
    std::expected<BrowserSurfaceBounds, BrowserError> clipped;
  };
  // At a factor of 2, 2,000 by 1,600 physical pixels are 1,000 by 800 logical ones: from (900,
  // 700), a 400 by 300 surface keeps 100 by 100, with its zoom untouched. The last two rows start
  // exactly on the right and the bottom edge and are refused.
  const Case table[] = {
      {1, {1'000, 800}, {.zoom = 1, .x = 900, .y = 0, .width = 400, .height = 300},
       BrowserSurfaceBounds{.zoom = 1, .x = 900, .y = 0, .width = 100, .height = 300}},
      {2, {2'000, 1'600}, {.zoom = 0.5, .x = 900, .y = 700, .width = 400, .height = 300},
       BrowserSurfaceBounds{.zoom = 0.5, .x = 900, .y = 700, .width = 100, .height = 100}},
      {2, {2'000, 1'600}, {.zoom = 1, .x = 10, .y = 10, .width = 50, .height = 60},
       BrowserSurfaceBounds{.zoom = 1, .x = 10, .y = 10, .width = 50, .height = 60}},
      {1, {1'000, 800}, {.zoom = 1, .x = 1'000, .y = 0, .width = 10, .height = 10},
       std::unexpected(BrowserError::InvalidRequest)},
      {2, {2'000, 1'600}, {.zoom = 1, .x = 0, .y = 800, .width = 10, .height = 10},
       std::unexpected(BrowserError::InvalidRequest)},
  };
  for (const Case& c : table) {
    vz::testing::FakeMainWindow window;
    window.scale = c.scale;
    window.size = c.size;
    EXPECT_EQ(clamp_bounds(window, c.bounds), c.clipped) << c.bounds.x << "," << c.bounds.y << " at " << c.scale;
  }
  vz::testing::FakeMainWindow unmeasured;
  unmeasured.size = std::nullopt;
  // The metrics are read before the bounds are looked at, so default bounds will do here.
  EXPECT_EQ(error_of(clamp_bounds(unmeasured, {})), BrowserError::Unavailable);
  vz::testing::FakeMainWindow unscaled;
  // Zero has to be caught before the window size is divided by it.
  unscaled.scale = 0.0;
  EXPECT_EQ(error_of(clamp_bounds(unscaled, {})), BrowserError::Unavailable);
}

// Holds one service with its fakes and the token of its current document. A test that needs a
// second round replaces integration, service and token together, since the token belongs to the
// service that gave it.
class PresentationTest : public ::testing::Test {
 protected:
  // Member initialisers have run by now, so the service exists although `token_` is declared after
  // it.
  PresentationTest() { token_ = *service_->current_document_token(); }

  std::expected<void, BrowserError> present(const BrowserSurface& surface, bool visible) {
    // The epoch is read when the task is created, so a navigation during the run makes the pair of
    // token and epoch out of date.
    return vz::testing::run_to_completion(
        io_, update_surface_presentation(*service_, window_, token_, service_->renderer_epoch(), bounds_, surface,
                                         visible));
  }
  // Leaves the document at the native call whose line starts with `prefix`.
  void navigate_during(std::string prefix) {
    // The hook itself answers success, so a failed presentation comes from the document check and
    // not from the native call.
    integration_->on_call = [this, prefix](const std::string& call) -> platform::BrowserResult {
      if (call.starts_with(prefix)) (void)service_->begin_renderer_navigation();
      return {};
    };
  }
  // The start of a line in the fake's log; the call's arguments follow it, such as " 0" for hide
  // and " 1" for show.
  std::string line(const BrowserSurface& s, std::string_view op) const { return std::string(op) + " " + s.id.to_string(); }

  boost::asio::io_context io_;
  // Declared before `service_`, whose initialiser passes it on.
  std::shared_ptr<vz::testing::FakeBrowserIntegration> integration_ =
      std::make_shared<vz::testing::FakeBrowserIntegration>();
  std::shared_ptr<vz::testing::FakeMainWindow> window_ = std::make_shared<vz::testing::FakeMainWindow>();
  std::shared_ptr<BrowserService> service_ = std::make_shared<BrowserService>(integration_, [] { return true; });
  core::Uuid token_;
  BrowserSurfaceBounds bounds_{.zoom = 1, .x = 10, .y = 20, .width = 300, .height = 200};
};

TEST_F(PresentationTest, HideMoveShowAndTwoRevisions) {
  BrowserSurface s = make_surface("https://example.com/", true);
  ASSERT_TRUE(present(s, true));
  EXPECT_EQ(integration_->calls(),
            (std::vector<std::string>{line(s, "visible") + " 0",
                                      line(s, "bounds") + " 10.000000 20.000000 300.000000 200.000000",
                                      line(s, "visible") + " 1"}));
  // From 0: one step for the hide and one for the show.
  EXPECT_EQ(snapshot(s).revision, 2u);
  EXPECT_TRUE(snapshot(s).visible);
}

TEST_F(PresentationTest, HidingStaysHiddenAtTheNewBounds) {
  BrowserSurface s = make_surface("https://example.com/", true);
  ASSERT_TRUE(present(s, false));
  // The hide and the move; no show is asked for.
  EXPECT_EQ(integration_->calls().size(), 2u);
  EXPECT_EQ(snapshot(s).revision, 1u);
  EXPECT_FALSE(snapshot(s).visible);
}

TEST_F(PresentationTest, TheRevisionRoomIsCheckedFirst) {
  BrowserSurface s = make_surface("https://example.com/", true);
  // Leaves room for one step, while hiding and showing a visible surface takes two. The lock ends
  // with this statement, or present() would wait for it.
  s.metadata->lock().value()->revision = kMaxBrowserRevision - 1;
  EXPECT_EQ(error_of(present(s, true)), BrowserError::Unavailable);
  // No native call and still visible: the refusal comes before the first hide.
  EXPECT_TRUE(integration_->calls().empty());
  EXPECT_TRUE(snapshot(s).visible);
  ASSERT_TRUE(present(s, false));  // one step fits
  // The maximum itself is a valid revision.
  EXPECT_EQ(snapshot(s).revision, kMaxBrowserRevision);
}

TEST_F(PresentationTest, ADocumentChangeAtAnyStepLeavesTheSurfaceHidden) {
  struct Case {
    std::string at;  // the native call during which the page reloads
    // Native calls expected in all, counting the one during which the page reloads.
    std::size_t calls;
  };
  const Case table[] = {
      {"visible", 1},  // the first hide (no show follows)
      {"bounds", 2},
  };
  for (const Case& c : table) {
    // The round before has navigated its document away and filled its log, so each case starts on
    // new objects.
    integration_ = std::make_shared<vz::testing::FakeBrowserIntegration>();
    service_ = std::make_shared<BrowserService>(integration_, [] { return true; });
    token_ = *service_->current_document_token();
    BrowserSurface s = make_surface("https://example.com/", true);
    navigate_during(c.at);
    EXPECT_EQ(error_of(present(s, true)), BrowserError::Unavailable) << c.at;
    EXPECT_EQ(integration_->calls().size(), c.calls) << c.at;
    // Hidden although the sequence broke off, because the record is changed before the first
    // native call.
    EXPECT_FALSE(snapshot(s).visible) << c.at;
  }
}

TEST_F(PresentationTest, AFailedShowIsHiddenAgain) {
  BrowserSurface s = make_surface("https://example.com/", false);
  int shows = 0;
  integration_->on_call = [&shows](const std::string& call) -> platform::BrowserResult {
    // Only the first show fails; the hides end in " 0" and pass.
    if (call.ends_with(" 1") && call.starts_with("visible") && ++shows == 1) {
      return std::unexpected(core::PlatformError::Unavailable);
    }
    return {};
  };
  EXPECT_EQ(error_of(present(s, true)), BrowserError::Unavailable);
  const auto calls = integration_->calls();
  // Hide, move, the failed show, and the hide that undoes it.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back(), line(s, "visible") + " 0");
  EXPECT_FALSE(snapshot(s).visible);

  // A reload while showing: hidden again, and the metadata never says visible.
  integration_ = std::make_shared<vz::testing::FakeBrowserIntegration>();
  service_ = std::make_shared<BrowserService>(integration_, [] { return true; });
  token_ = *service_->current_document_token();
  int visible_calls = 0;
  integration_->on_call = [this, &visible_calls](const std::string& call) -> platform::BrowserResult {
    // The second visibility call is the show, after the hide that opens the sequence. It succeeds
    // natively, so only the document check after it can fail.
    if (call.starts_with("visible") && ++visible_calls == 2) (void)service_->begin_renderer_navigation();
    return {};
  };
  EXPECT_EQ(error_of(present(s, true)), BrowserError::Unavailable);
  EXPECT_EQ(integration_->calls().back(), line(s, "visible") + " 0");
  // The undoing hide is sent although the document is already gone.
  EXPECT_EQ(integration_->calls().size(), 4u);
  EXPECT_FALSE(snapshot(s).visible);
}

TEST_F(PresentationTest, APoisonedRecordIsNotPresented) {
  BrowserSurface s = make_surface();
  poison(s);
  EXPECT_EQ(error_of(present(s, true)), BrowserError::Unavailable);
  // The revision check is the first to need the lock, so the sequence ends before any native call.
  EXPECT_TRUE(integration_->calls().empty());
  EXPECT_EQ(error_of(surface_view(s.owner.descriptor_id, s.id, s)), BrowserError::Unavailable);
  // The handler has no error to give, so it answers false as it does for an ignored event.
  EXPECT_FALSE(surface_event_handler_with_updates(s.metadata, s.updates)(event::TitleChanged{"x"}));
}

TEST(SurfaceEvents, EachEventChangesTheRecordAndWakesReaders) {
  BrowserSurface s = make_surface("https://example.com/a");
  auto handler = surface_event_handler_with_updates(s.metadata, s.updates);
  // Versions are compared with this starting point, so the test does not depend on where the count
  // begins.
  const std::uint64_t woken = s.updates->version();

  EXPECT_TRUE(handler(event::Displayed{at("https://example.com/a"), false}));
  EXPECT_FALSE(snapshot(s).loading);
  // The address is the same, but the end of loading is a change that readers see.
  EXPECT_EQ(s.updates->version(), woken + 1);

  EXPECT_TRUE(handler(event::TitleChanged{std::string(2'000, 't')}));
  // Of 2,000 characters 256 are kept.
  EXPECT_EQ(snapshot(s).title, std::string(256, 't'));
  EXPECT_TRUE(handler(event::TitleChanged{std::string(2'000, 't')}));  // applied, nothing changed
  // Three events, two wake-ups: the repeated title was accepted without a new version.
  EXPECT_EQ(s.updates->version(), woken + 2);

  EXPECT_TRUE(handler(event::NavigationStarted{at("https://example.com/b")}));
  EXPECT_TRUE(snapshot(s).loading);
  // The started page is already a history entry of its own, before anything was displayed.
  EXPECT_TRUE(snapshot(s).can_go_back());
  EXPECT_EQ(s.updates->version(), woken + 3);
}

TEST(SurfaceEvents, AddressesObservedWhileLoadingAreIgnored) {
  BrowserSurface s = make_surface("https://example.com/a");
  auto handler = surface_event_handler_with_updates(s.metadata, s.updates);
  // The new surface is still loading, so the first half of the handler's guard ignores this one.
  EXPECT_FALSE(handler(event::AddressObserved{at("https://example.com/elsewhere")}));
  EXPECT_EQ(snapshot(s).url.buffer(), "https://example.com/a");

  // Settles on b with a behind it, so there is an entry to go back to.
  ASSERT_TRUE(handler(event::Displayed{at("https://example.com/a"), false}));
  ASSERT_TRUE(handler(event::NavigationStarted{at("https://example.com/b")}));
  ASSERT_TRUE(handler(event::Displayed{at("https://example.com/b"), false}));
  // Asking for the target is enough to leave the move pending; no native event is needed.
  s.metadata->lock().value()->navigation_target(BrowserNavigationAction::Back);
  EXPECT_FALSE(handler(event::AddressObserved{at("https://example.com/c")}));  // a back move is pending
}

TEST(SurfaceEvents, AnInPageMoveReplacesTheCurrentEntry) {
  BrowserSurface s = make_surface("https://example.com/a");
  auto handler = surface_event_handler_with_updates(s.metadata, s.updates);
  ASSERT_TRUE(handler(event::Displayed{at("https://example.com/a"), false}));
  ASSERT_TRUE(handler(event::NavigationStarted{at("https://example.com/b?q=1")}));
  // Ends the load, without which the observed addresses below would be ignored.
  ASSERT_TRUE(handler(event::Displayed{at("https://example.com/b?q=1"), false}));
  const BrowserMetadata before = snapshot(s);

  EXPECT_TRUE(handler(event::AddressObserved{at("https://example.com/b?q=1#part")}));
  BrowserMetadata after = snapshot(s);
  EXPECT_EQ(after.url.buffer(), "https://example.com/b?q=1#part");
  // Still a and b: the second entry now carries the fragment.
  ASSERT_EQ(after.history.size(), 2u);
  EXPECT_EQ(after.history[1].buffer(), "https://example.com/b?q=1#part");
  EXPECT_TRUE(after.can_go_back());
  EXPECT_EQ(after.revision, before.revision);  // nothing visible moved

  // Another query is no in-page move: a new entry.
  EXPECT_TRUE(handler(event::AddressObserved{at("https://example.com/b?q=2")}));
  // The history is now a, b?q=1#part and b?q=2.
  EXPECT_EQ(snapshot(s).history.size(), 3u);
  // The current address again: settled, no change.
  EXPECT_TRUE(handler(event::AddressObserved{at("https://example.com/b?q=2")}));
  EXPECT_EQ(snapshot(s).history.size(), 3u);
}

TEST(SurfaceEvents, LateEventsLandInARecordNobodyReads) {
  platform::BrowserEventHandler handler;
  {
    // The surface ends with this block, but the handler shares ownership of its metadata and
    // signal, so the later event still reaches a live record.
    BrowserSurface s = make_surface();
    handler = surface_event_handler_with_updates(s.metadata, s.updates);
  }
  EXPECT_TRUE(handler(event::TitleChanged{"Still here"}));
}

TEST(SurfaceEvents, ARevisionChangeWakesAWaitingReader) {
  boost::asio::io_context io;
  BrowserSurface s = make_surface();
  auto handler = surface_event_handler_with_updates(s.metadata, s.updates);
  // Taken before the reader starts, so it waits for a version newer than this one.
  const std::uint64_t seen = s.updates->version();
  bool woken = false;
  boost::asio::co_spawn(io, s.updates->changed_since(seen), [&woken](std::exception_ptr, std::uint64_t) {
    woken = true;
  });
  // Starts the reader and returns while it is still waiting; run() below would not come back until
  // it had finished.
  io.poll();
  EXPECT_FALSE(woken);
  // Called outside the io_context; the wake-up is delivered once run() goes on with the reader.
  ASSERT_TRUE(handler(event::TitleChanged{"News"}));
  io.run();
  EXPECT_TRUE(woken);
}

TEST(SurfaceView, JsonInItsOrder) {
  BrowserSurface s = make_surface("http://localhost:3000/app?token=x#frag", false);
  const core::Uuid descriptor = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  const core::Uuid id = *core::Uuid::parse("33333333-3333-4333-8333-333333333333");
  auto view = surface_view(descriptor, id, s);
  ASSERT_TRUE(view);
  // Compared as text, not as parsed JSON, so a changed member order fails here. The title is the
  // host, as no title event has come in.
  EXPECT_EQ(core::write_json(to_json(*view)),
            R"({"schemaVersion":1,"surfaceId":"33333333-3333-4333-8333-333333333333",)"
            R"("descriptorId":"22222222-2222-4222-8222-222222222222","revision":0,)"
            R"("displayUrl":"http://localhost:3000/app","transportSecurity":"local","title":"localhost",)"
            R"("loading":true,"canGoBack":false,"canGoForward":false,"visible":false,"designMode":false})");
  // One past the limit: the view is refused rather than answered with a revision out of range.
  s.metadata->lock().value()->revision = kMaxBrowserRevision + 1;
  EXPECT_EQ(error_of(surface_view(descriptor, id, s)), BrowserError::Unavailable);
}

}  // namespace
}  // namespace vz::browser
