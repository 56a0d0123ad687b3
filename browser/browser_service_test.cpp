/*
 * Drives a BrowserService through fakes for the native side and the main window, and checks which
 * calls its registry accepts. Document-bound calls carry a token and a renderer epoch; the fixture
 * reads the first token when it is built, at epoch 0. A surface enters the registry by reserving
 * its owner and then committing, and a renderer navigation replaces the token, raises the epoch
 * and empties the registry. The compensation tests run a coroutine on the fixture's io_context and
 * count the resets, hides and destroys that follow a failed native close.
 */
#include "browser/browser_service.hpp"

#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "browser/browser_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::browser {
namespace {

using vz::testing::error_of;

// The owner of pane number `pane`: the same ids for the same number.
BrowserSurfaceOwner owner_of(int pane, std::optional<core::Uuid> thread = std::nullopt) {
  // Byte 0 holds `kind`, so the pane id and the descriptor id of one owner differ, and neither is
  // nil even for pane 0. The pane number fills the last two bytes, high byte first: pane 300 gives
  // bytes[14] = 1 and bytes[15] = 44.
  auto numbered = [pane](std::uint8_t kind) {
    core::Uuid::ByteArray bytes{};
    bytes[0] = kind;
    bytes[14] = static_cast<std::uint8_t>(pane >> 8);
    bytes[15] = static_cast<std::uint8_t>(pane);
    return core::Uuid(bytes);
  };
  return {.thread_id = thread,
          .workspace_id = *core::Uuid::parse("11111111-1111-4111-8111-111111111111"),
          .pane_id = numbered(1),
          .descriptor_id = numbered(2)};
}

// The default id is a new random one on each call. A test passes `id` when it needs a surface
// whose id is already taken.
BrowserSurface surface_for(const BrowserSurfaceOwner& owner, core::Uuid id = core::Uuid::v4()) {
  return testing::make_surface(owner, "https://example.com/", false, id);
}

// The registry answered, without a surface.
bool no_surface(const std::expected<std::optional<BrowserSurface>, BrowserError>& found) {
  // An error in the outer expected gives false, so a refused lookup is not mistaken for an empty
  // one.
  return found.has_value() && !found->has_value();
}

class BrowserServiceTest : public ::testing::Test {
 protected:
  BrowserServiceTest() {
    // The callback reads `reset_answer_` when it is called, so a test can change the answer after
    // the fixture is built.
    service_ = std::make_shared<BrowserService>(integration_, [this] {
      ++resets_;
      return reset_answer_;
    });
    // Stays the first document's token for the whole test. After a renderer navigation a test has
    // to read the new one itself.
    token_ = *service_->current_document_token();
  }

  // Pairs the first token with the epoch of the moment, so it can succeed only until the next
  // renderer navigation.
  std::expected<void, BrowserError> reserve(const BrowserSurfaceOwner& owner) {
    return service_->reserve_owner(token_, epoch(), owner);
  }
  // Reserves and commits a surface for `owner`.
  BrowserSurface add(const BrowserSurfaceOwner& owner) {
    BrowserSurface surface = surface_for(owner);
    // EXPECT and not ASSERT, because the fatal macros cannot be used in a function that returns a
    // value. A failed step is reported and the test runs on.
    EXPECT_TRUE(reserve(owner));
    EXPECT_TRUE(service_->commit_surface(token_, epoch(), owner, surface.id, surface));
    return surface;
  }
  std::uint64_t epoch() const { return service_->renderer_epoch(); }
  // Runs the coroutine to its end before returning, so a test can read the counters straight
  // after. `disable` decides whether a failed close also disables the document.
  void compensate(core::Uuid id, bool disable) {
    vz::testing::run_to_completion(io_, service_->compensate_uncommitted_surface(window_, id, disable));
  }

  // Declared first and so destroyed last, after the service and the fakes.
  boost::asio::io_context io_;
  std::shared_ptr<vz::testing::FakeBrowserIntegration> integration_ =
      std::make_shared<vz::testing::FakeBrowserIntegration>();
  std::shared_ptr<vz::testing::FakeMainWindow> window_ = std::make_shared<vz::testing::FakeMainWindow>();
  int resets_ = 0;
  bool reset_answer_ = true;
  std::shared_ptr<BrowserService> service_;
  core::Uuid token_;
};

TEST_F(BrowserServiceTest, ANewDocumentRetiresTheTokenAndEmptiesTheRegistry) {
  EXPECT_FALSE(token_.is_nil());
  EXPECT_EQ(token_.version(), 4);
  // Authorizing a token answers with the epoch to use with it, 0 for the first document.
  EXPECT_EQ(service_->authorize_document(token_), 0u);
  const BrowserSurfaceOwner owner = owner_of(1);
  add(owner);
  ASSERT_TRUE(reserve(owner_of(2)));

  // One owner has a committed surface and another only a reservation here, so the checks at the
  // end cover both kinds of entry.
  ASSERT_TRUE(service_->begin_renderer_navigation());
  auto fresh = service_->current_document_token();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, token_);
  EXPECT_EQ(service_->authorize_document(*fresh), 1u);
  // Token and epoch must both match. The old token fails even with the new epoch 1, and the new
  // token fails with the old epoch 0.
  for (auto refused : {service_->ensure_document(token_, 0), service_->ensure_document(token_, 1),
                       service_->ensure_document(*fresh, 0), service_->ensure_current_document_token(token_),
                       service_->ensure_current_document_token(core::Uuid{}),
                       service_->ensure_document(core::Uuid{}, 1)}) {
    EXPECT_EQ(error_of(refused), BrowserError::Unavailable);
  }
  EXPECT_EQ(error_of(service_->authorize_document(token_)), BrowserError::Unavailable);
  // The registry is empty: the old owner has no surface, the pending one
  // can be reserved again.
  EXPECT_TRUE(no_surface(service_->surface_for_owner(*fresh, 1, owner)));
  EXPECT_TRUE(service_->reserve_owner(*fresh, 1, owner_of(2)));
}

TEST_F(BrowserServiceTest, NilTokensAreRefusedRightFromTheStart) {
  const core::Uuid nil;
  EXPECT_EQ(error_of(service_->authorize_document(nil)), BrowserError::Unavailable);
  // Epoch 0 is the current one, so only the nil token can be the cause of the refusal.
  EXPECT_EQ(error_of(service_->ensure_document(nil, 0)), BrowserError::Unavailable);
  EXPECT_EQ(error_of(service_->reserve_owner(nil, 0, owner_of(1))), BrowserError::Unavailable);
  EXPECT_EQ(error_of(service_->surface_for_owner(nil, 0, owner_of(1))), BrowserError::Unavailable);
}

TEST_F(BrowserServiceTest, LimitCountsPendingOwnersAndComesBeforeBusy) {
  BrowserSurface first;
  // 63 committed surfaces and the one pending owner below make 64, and the next reservation meets
  // the limit. The surface of pane 0 is kept so that it can be removed later.
  for (int pane = 0; pane < 63; ++pane) {
    BrowserSurface added = add(owner_of(pane));
    if (pane == 0) first = added;
  }
  const BrowserSurfaceOwner pending = owner_of(100);
  ASSERT_TRUE(reserve(pending));
  EXPECT_EQ(error_of(reserve(owner_of(101))), BrowserError::Limit);
  EXPECT_EQ(error_of(reserve(pending)), BrowserError::Limit);  // full: Limit, not Busy

  // Leaves 62 committed and 1 pending, 63 in all. The pending owner now gets past the limit and is
  // refused as Busy, and owner 101 takes the 64th place.
  ASSERT_TRUE(service_->remove_surface(token_, 0, first.owner, first.id));
  EXPECT_EQ(error_of(reserve(pending)), BrowserError::Busy);
  EXPECT_TRUE(reserve(owner_of(101)));
}

TEST_F(BrowserServiceTest, CommitNeedsAFreshReservation) {
  const BrowserSurfaceOwner owner = owner_of(1);
  BrowserSurface surface = surface_for(owner);
  // Not reserved.
  EXPECT_EQ(error_of(service_->commit_surface(token_, 0, owner, surface.id, surface)), BrowserError::Unavailable);
  EXPECT_TRUE(no_surface(service_->surface_for_owner(token_, 0, owner)));

  // Reserved twice: Busy; the reservation commits once.
  ASSERT_TRUE(reserve(owner));
  EXPECT_EQ(error_of(reserve(owner)), BrowserError::Busy);
  ASSERT_TRUE(service_->commit_surface(token_, 0, owner, surface.id, surface));
  auto found = service_->surface_for_owner(token_, 0, owner);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, surface.id);
  EXPECT_EQ((*found)->metadata, surface.metadata);  // a copy shares the record

  // An owner with a committed surface may reserve again, but that commit fails
  // and leaves it unreserved.
  ASSERT_TRUE(reserve(owner));
  // Its id is new, so the id cannot be what makes the commit fail.
  BrowserSurface second = surface_for(owner);
  EXPECT_EQ(error_of(service_->commit_surface(token_, 0, owner, second.id, second)), BrowserError::Unavailable);
  // Would be Busy if the failed commit had kept the reservation.
  EXPECT_TRUE(reserve(owner));
  ASSERT_TRUE(service_->clear_pending_if_current(token_, 0, owner));

  // A taken id, even for another owner.
  const BrowserSurfaceOwner other = owner_of(2);
  ASSERT_TRUE(reserve(other));
  // The surface is built for `other` with the taken id, so owner and record agree and the id is
  // the only thing left to refuse.
  EXPECT_EQ(error_of(service_->commit_surface(token_, 0, other, surface.id, surface_for(other, surface.id))),
            BrowserError::Unavailable);
  EXPECT_TRUE(no_surface(service_->surface_for_owner(token_, 0, other)));

  // A reservation wiped by a renderer navigation.
  ASSERT_TRUE(reserve(other));
  ASSERT_TRUE(service_->begin_renderer_navigation());
  const core::Uuid fresh = *service_->current_document_token();
  EXPECT_EQ(error_of(service_->commit_surface(fresh, 1, other, second.id, second)), BrowserError::Unavailable);
  EXPECT_TRUE(no_surface(service_->surface_for_owner(fresh, 1, other)));
}

TEST_F(BrowserServiceTest, StaleDocumentsChangeNothing) {
  const BrowserSurfaceOwner owner = owner_of(1);
  BrowserSurface surface = add(owner);
  ASSERT_TRUE(reserve(owner_of(2)));
  const core::Uuid old = token_;
  ASSERT_TRUE(service_->begin_renderer_navigation());
  const core::Uuid fresh = *service_->current_document_token();
  // Gives the stale clear below a live reservation that it could wrongly drop.
  ASSERT_TRUE(service_->reserve_owner(fresh, 1, owner_of(3)));

  EXPECT_TRUE(service_->clear_pending_if_current(old, 0, owner_of(3)));  // stale: succeeds, changes nothing
  // Busy shows that the reservation made under the new document is still there.
  EXPECT_EQ(error_of(service_->reserve_owner(fresh, 1, owner_of(3))), BrowserError::Busy);
  EXPECT_EQ(error_of(service_->remove_surface(old, 0, owner, surface.id)), BrowserError::Unavailable);
  EXPECT_EQ(error_of(service_->authorized_surface(old, 0, owner, surface.id)), BrowserError::Unavailable);
}

TEST_F(BrowserServiceTest, AuthorizedSurfaceChecksTheOwner) {
  const BrowserSurfaceOwner owner = owner_of(1);
  BrowserSurface surface = add(owner);
  EXPECT_EQ(service_->authorized_surface(token_, 0, owner, surface.id)->id, surface.id);
  // A wrong owner and an unknown id get the same answer, so the caller does not learn that the id
  // exists for someone else.
  EXPECT_EQ(error_of(service_->authorized_surface(token_, 0, owner_of(2), surface.id)), BrowserError::NotFound);
  EXPECT_EQ(error_of(service_->authorized_surface(token_, 0, owner, core::Uuid::v4())), BrowserError::NotFound);
  EXPECT_EQ(error_of(service_->remove_surface(token_, 0, owner_of(2), surface.id)), BrowserError::NotFound);

  // Checked before the document: even a stale call learns InvalidRequest.
  BrowserSurfaceOwner nil_pane = owner;
  nil_pane.pane_id = core::Uuid{};
  BrowserSurfaceOwner nil_thread = owner;
  // A missing thread id is valid, but one that is present and nil is not.
  nil_thread.thread_id = core::Uuid{};
  for (const auto& [who, id] : {std::tuple{owner, core::Uuid{}}, std::tuple{nil_pane, surface.id},
                                std::tuple{nil_thread, surface.id}}) {
    EXPECT_EQ(error_of(service_->authorized_surface(core::Uuid{}, 9, who, id)), BrowserError::InvalidRequest);
  }

  ASSERT_TRUE(service_->remove_surface(token_, 0, owner, surface.id));
  EXPECT_EQ(error_of(service_->authorized_surface(token_, 0, owner, surface.id)), BrowserError::NotFound);
  EXPECT_TRUE(no_surface(service_->surface_for_owner(token_, 0, owner)));
}

TEST_F(BrowserServiceTest, DisablingLastsUntilTheNextRendererNavigation) {
  add(owner_of(1));
  ASSERT_TRUE(service_->disable_document_and_clear_registry());
  EXPECT_EQ(error_of(service_->current_document_token()), BrowserError::Unavailable);
  EXPECT_EQ(error_of(service_->authorize_document(token_)), BrowserError::Unavailable);
  // Disabling leaves the epoch alone; the navigation below moves it to 1.
  EXPECT_EQ(epoch(), 0u);

  ASSERT_TRUE(service_->begin_renderer_navigation());
  const core::Uuid fresh = *service_->current_document_token();
  EXPECT_EQ(service_->authorize_document(fresh), 1u);
  EXPECT_TRUE(no_surface(service_->surface_for_owner(fresh, 1, owner_of(1))));
}

TEST_F(BrowserServiceTest, CompensationClosesTheSurface) {
  const core::Uuid id = core::Uuid::v4();
  // The flag is set but has no effect, because the close succeeds.
  compensate(id, true);
  EXPECT_EQ(integration_->calls(), std::vector<std::string>{"close " + id.to_string()});
  EXPECT_EQ(resets_, 0);
  EXPECT_TRUE(service_->ensure_document(token_, 0));
  EXPECT_EQ(window_->destroys, 0);
}

TEST_F(BrowserServiceTest, AFailedCloseResetsTheNativeSurfaces) {
  // Makes the fake's close fail, which leads to the reset callback. That answers true here, so the
  // window is left alone.
  integration_->failure = core::PlatformError::Unavailable;
  add(owner_of(1));
  compensate(core::Uuid::v4(), true);
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(error_of(service_->ensure_document(token_, 0)), BrowserError::Unavailable);  // disabled
  EXPECT_EQ(window_->hides, 0);
  EXPECT_EQ(window_->destroys, 0);
  // The registry went with the document.
  ASSERT_TRUE(service_->begin_renderer_navigation());
  EXPECT_TRUE(no_surface(service_->surface_for_owner(*service_->current_document_token(), 1, owner_of(1))));
}

TEST_F(BrowserServiceTest, WithoutTheFlagTheDocumentStays) {
  integration_->failure = core::PlatformError::Unavailable;
  // The reset still runs, but the document keeps its token.
  compensate(core::Uuid::v4(), false);
  EXPECT_EQ(resets_, 1);
  EXPECT_TRUE(service_->ensure_document(token_, 0));
  EXPECT_EQ(window_->destroys, 0);
}

TEST_F(BrowserServiceTest, TheWindowGoesWhenNoResetCanBeTrusted) {
  integration_->failure = core::PlatformError::Unavailable;
  using Posting = vz::testing::FakeMainWindow::Posting;
  // `resets` is how often the callback ran: once when it ran and answered false, 0 when its task
  // never ran on the main thread. The last two cases keep `reset_answer` true, so that the posting
  // alone decides the outcome.
  struct Case {
    const char* what;
    Posting posting;
    bool reset_answer;
    int resets;
  };
  const Case table[] = {
      {"the reset fails", Posting::Run, false, 1},
      {"the main thread is gone", Posting::Refuse, true, 0},
      {"the task is dropped unrun", Posting::Drop, true, 0},
  };
  for (const Case& c : table) {
    // A new window starts each case with its own counters at zero. `resets_` belongs to the
    // fixture and is set back by hand.
    window_ = std::make_shared<vz::testing::FakeMainWindow>();
    window_->posting = c.posting;
    reset_answer_ = c.reset_answer;
    resets_ = 0;
    compensate(core::Uuid::v4(), false);
    EXPECT_EQ(resets_, c.resets) << c.what;
    EXPECT_EQ(window_->hides, 1) << c.what;
    EXPECT_EQ(window_->destroys, 1) << c.what;
  }
}

TEST(BrowserErrors, EveryKindHasItsCodeAndSentence) {
  const std::tuple<BrowserError, std::string_view, std::string_view> table[] = {
      {BrowserError::InvalidRequest, "invalid_request", "The browser request is invalid."},
      {BrowserError::NotFound, "browser_not_found", "That browser surface is no longer available."},
      {BrowserError::Busy, "browser_busy", "That browser surface is still being prepared."},
      {BrowserError::Limit, "browser_limit", "Close another browser pane before opening this page."},
      {BrowserError::Unavailable, "browser_unavailable", "The isolated browser surface is unavailable."},
  };
  for (const auto& [error, expected_code, expected_message] : table) {
    // Code and sentence are compared exactly, so a change of wording has to be made here too.
    EXPECT_EQ(to_command_error(error), (domain::CommandError{expected_code, expected_message}));
  }
}

}  // namespace
}  // namespace vz::browser
