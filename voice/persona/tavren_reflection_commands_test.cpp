// The call review commands against the fake hosted service over loopback
// TLS, with the real sign-in service as token source and the real persona
// service on a temporary folder, all on the fixture's manual clock: the
// 250 ms lease checks and the 30 s limit pass only when the test moves it.

#include "voice/persona/tavren_reflection_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "hosted/hosted_test_fixture.hpp"
#include "hosted/voice_requests.hpp"
#include "libs/core/json/json_codec.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice::testing {
namespace {

using account::testing::eventually;
using account::testing::wait_for;
using hosted::testing::Answer;
using hosted::testing::HostedFixture;

const core::Uuid kCall = *core::Uuid::parse("0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90");
const core::Uuid kOtherCall = *core::Uuid::parse("5d0e7c7a-8a57-4f43-9a1e-3c2b1a0f9e88");
// The Builder's turn says enough for a claim, unlike the five words of `short_talk` further down.
// The Builder comes second, which the payload check relies on.
const std::vector<ReviewTurn> kTalk = {{ReviewSpeaker::Tavren, "How was the release?"},
                                       {ReviewSpeaker::Builder, "I ship the desktop build every Friday afternoon"}};

// The proposal is encoded twice: `content` is a string that itself holds JSON, so the inner quotes
// are escaped in the body.
Answer review_answer(const core::Json& proposal) {
  return {.body = core::write_json(core::Json{{"content", core::write_json(proposal)}})};
}
// The three lists are written even when empty, so a test that wants a broken proposal has to break
// a limit and not leave out a key.
core::Json proposal(std::vector<std::string> builder, std::vector<std::string> notes = {},
                    std::vector<std::string> forget = {}) {
  return core::Json{{"builder", builder}, {"notes", notes}, {"forget", forget}};
}

// Gives each test a signed-in session, a persona service on its own folder and a fake review
// service. Members are built in the order they are declared, and `review_client()` and
// `open_memory()` use members declared above the ones they fill, so the order must be kept.
class ReflectionCommands : public HostedFixture {
 protected:
  void SetUp() override {
    HostedFixture::SetUp();
    // With memory off a claim answers nothing, so it is switched on for every test. Review itself
    // stays off for the account until a test calls `configure(true)`.
    auto persona = memory_->persona().persona;
    persona.memory_enabled = true;
    ASSERT_TRUE(memory_->update_persona(persona).has_value());
  }

  // The pointer to the clock is built on an empty shared_ptr, so it owns nothing and dropping it
  // does not delete the fixture's clock.
  std::shared_ptr<TavrenMemoryService> open_memory() {
    // The fixture's clock, which outlives the service.
    std::shared_ptr<const core::Clock> shared(std::shared_ptr<void>(), &clock);
    return std::make_shared<TavrenMemoryService>(
        TavrenMemoryService::open(app_data_.path(), {.blocking = &files_, .clock = shared}));
  }
  // A client of the review service whose exchanges run on a pool of their
  // own, which goes after the service: a held exchange ends as the service
  // stops instead of at the client's own time limit.
  std::shared_ptr<const hosted::VelmoraBearerApi> review_client() {
    // The fake service's certificate comes from the test authority, which the client must be told
    // to trust.
    const account::HostedClientSettings settings{.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem};
    auto client = account::build_client(settings, exchanges_);
    // `EXPECT` and not `ASSERT`, since GoogleTest's `ASSERT` macros return without a value and
    // this function has to return one.
    EXPECT_TRUE(client.has_value());
    auto clients = hosted::BearerClients::build(std::move(*client), settings, exchanges_);
    EXPECT_TRUE(clients.has_value());
    return std::make_shared<const hosted::VelmoraBearerApi>(std::move(*clients),
                                                            *account::parse_origin(review_.origin()));
  }
  std::vector<std::string> review_authorizations() const {
    std::vector<std::string> sent;
    // `at` throws when a request came without the header, so a missing token fails the test and is
    // not passed over.
    for (const auto& request : review_.requests()) sent.push_back(request.headers.at("authorization"));
    return sent;
  }

  std::expected<ReflectionView, domain::CommandFailure> get() {
    return run(tavren_reflection_get_body(session_, memory_));
  }
  std::expected<ReflectionView, domain::CommandFailure> configure(bool enabled) {
    return run(tavren_reflection_configure_body(session_, memory_, {enabled}));
  }
  // Returns a future, so that a test can move the clock, cancel or sign out while the command is
  // still waiting.
  std::future<std::expected<ReflectionView, domain::CommandFailure>> start(core::Uuid call,
                                                                           std::vector<ReviewTurn> turns = kTalk) {
    return begin(tavren_reflection_start_body(bearer_, session_, requests_, memory_, {call, std::move(turns)}));
  }
  std::expected<ReflectionView, domain::CommandFailure> start_now(core::Uuid call,
                                                                  std::vector<ReviewTurn> turns = kTalk) {
    auto started = start(call, std::move(turns));
    return wait_for(started);
  }
  std::expected<ReflectionView, domain::CommandFailure> decide(core::Uuid pending, std::vector<core::Uuid> keep) {
    return run(tavren_reflection_decide_body(session_, memory_, {pending, std::move(keep)}));
  }
  // Counts only requests to the review's own path.
  std::size_t reviews_sent() const {
    std::size_t count = 0;
    for (const auto& request : review_.requests()) count += request.target == "/voice/chat";
    return count;
  }
  // Waits until the start command of `call` claimed it; from there on a
  // cancellation is seen, whether it comes before the command watches or
  // after.
  void wait_until_claimed(core::Uuid call) {
    // Polls the view, which shows the call's id as pending as soon as the claim is made, before
    // any answer has come.
    ASSERT_TRUE(eventually([&] {
      auto view = get();
      return view && view->pending_id == call;
    }));
  }
  // Waits until the claimed review's request reached the service and the
  // command waits on the clock.
  void wait_until_waiting(core::Uuid call) {
    wait_until_claimed(call);
    // Counts from the start of the test, so this helper fits only the first review a test sends;
    // later ones compare with a count taken beforehand.
    ASSERT_TRUE(review_.wait_for_requests(1, std::chrono::seconds(10)));
    // The two waits are the 30 s limit and the 250 ms lease check. Moving the clock before both
    // are set would start them from the later time, and the step would not reach them.
    ASSERT_TRUE(eventually([&] { return clock.pending_waits() >= 2; }));
  }
  static domain::CommandFailure failed() { return review_failure(); }

  core::BlockingPool exchanges_{2};
  vz::testing::FakeHostedService review_{authority_};
  std::shared_ptr<const hosted::VelmoraBearerApi> review_api_ = review_client();
  // Declared before `memory_`, so the pool is still there while the service that uses it is
  // destroyed.
  core::BlockingPool files_{2};
  vz::testing::TempDir app_data_;
  std::shared_ptr<TavrenMemoryService> memory_ = open_memory();
  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{service, std::make_shared<account::AuthenticatedResources>()});
  // Pairs the review client with the fixture's real sign-in service, so the tokens sent and
  // refreshed are the ones that service hands out.
  std::shared_ptr<hosted::BearerHandle> bearer_ =
      std::make_shared<hosted::BearerHandle>(hosted::BearerHandle{review_api_, service});
  std::shared_ptr<hosted::VoiceRequests> requests_ = std::make_shared<hosted::VoiceRequests>(runtime.executor());
};

TEST_F(ReflectionCommands, AReviewedCallIsProposedThenTheKeptItemsAreWritten) {
  // The entry that the proposal will ask to forget; it also has to show up in the payload.
  ASSERT_TRUE(memory_->remember(TavrenMemoryTarget::Notes, "Prefers short answers").has_value());
  ASSERT_TRUE(configure(true).has_value());
  review_.answer("POST", "/voice/chat",
                 review_answer(proposal({"Ships every Friday"}, {"Asks about releases"}, {"Prefers short answers"})));
  auto started = start_now(kCall);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->pending_id, kCall);
  ASSERT_EQ(started->items.size(), 3u);
  // Items come in the order builder, notes, forget, so index 0 is the builder entry, 1 the note
  // and 2 the removal.
  EXPECT_EQ(started->items[0].text, "Ships every Friday");
  EXPECT_EQ(started->items[0].target, TavrenMemoryTarget::Builder);
  EXPECT_TRUE(started->items[2].forget);
  EXPECT_EQ(review_authorizations(), std::vector<std::string>{"Bearer access-1"});

  // The payload went as the user message: memory entries and the call.
  const auto sent = core::parse_json(review_.requests().back().body);
  ASSERT_TRUE(sent.has_value());
  // The message's content is again JSON inside a string and needs a second parse.
  const auto payload = core::parse_json((*sent)["messages"][1]["content"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)["notes"], core::Json::array({"Prefers short answers"}));
  // Index 1 is the second turn of `kTalk`, the Builder's.
  EXPECT_EQ((*payload)["call"][1]["speaker"], "builder");

  // The refusal must also leave the review pending, as the next decision on the right id still
  // works.
  EXPECT_EQ(decide(kOtherCall, {}), std::unexpected(failed())) << "another review's id changes nothing";
  // Items 0 and 2 are kept and 1 is left out, so two are written. Builder gains its entry, while
  // notes end up empty: the old one is forgotten and the proposed one was not kept.
  auto decided = decide(kCall, {started->items[0].id, started->items[2].id});
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->applied, 2u);
  EXPECT_EQ(decided->pending_id, std::nullopt);
  const auto memory = memory_->memory();
  EXPECT_EQ(memory.builder.entries, std::vector<std::string>{"Ships every Friday"});
  EXPECT_TRUE(memory.notes.entries.empty()) << "the kept forget removed the entry";
  EXPECT_EQ(decide(kCall, {}), std::unexpected(failed())) << "a decided review is gone";

  // The call was claimed once: the same id again has nothing to review.
  auto again = start_now(kCall);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pending_id, std::nullopt);
  // The repeated start was answered from the view alone, without a second request.
  EXPECT_EQ(reviews_sent(), 1u);
}

TEST_F(ReflectionCommands, ARefusedTokenIsRefreshedOnceAndTheReviewGoesOnForTheSameSession) {
  ASSERT_TRUE(configure(true).has_value());
  // Shared with the handler, which outlives this statement: the first request gets a 401, the
  // later ones the proposal.
  auto calls = std::make_shared<int>(0);
  review_.on("POST", "/voice/chat", [calls](const vz::testing::FakeHostedService::Request&) {
    return ++*calls == 1 ? vz::testing::FakeHostedService::Answer{.status = 401}
                         : review_answer(proposal({"Ships every Friday"}));
  });
  // The refresh retired the command's lease but not its session: the answer
  // is finished under a fresh lease on the same session.
  auto started = start_now(kCall);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->pending_id, kCall);
  EXPECT_EQ(started->problem, std::nullopt);
  // One request with each token: the refused one, then the refreshed one, with no third try.
  EXPECT_EQ(review_authorizations(), (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
}

TEST_F(ReflectionCommands, ACallWithNothingToReviewAnswersTheViewAndSpendsNoReceipt) {
  review_.answer("POST", "/voice/chat", review_answer(proposal({"Ships every Friday"})));
  const std::vector<ReviewTurn> short_talk = {{ReviewSpeaker::Builder, "one two three four five"}};
  // Nothing has switched review on yet, so this start finds it off and still answers a view, not a
  // failure.
  auto off = start_now(kCall);
  ASSERT_TRUE(off.has_value()) << "review switched off for the account";
  EXPECT_FALSE(off->enabled);
  ASSERT_TRUE(configure(true).has_value());
  auto little = start_now(kCall, short_talk);
  ASSERT_TRUE(little.has_value());
  EXPECT_EQ(little->pending_id, std::nullopt);
  EXPECT_EQ(reviews_sent(), 0u);
  // Neither spent the call's receipt.
  auto reviewed = start_now(kCall);
  ASSERT_TRUE(reviewed.has_value());
  // A spent receipt would have given a view with no pending id here, so this shows that both
  // earlier starts left the call unclaimed.
  EXPECT_EQ(reviewed->pending_id, kCall);
}

TEST_F(ReflectionCommands, WithoutAHostedServiceAStartIsRefusedBeforeTheClaim) {
  ASSERT_TRUE(configure(true).has_value());
  // An empty handle, with neither client nor token source, stands for a build with no hosted
  // service.
  bearer_ = std::make_shared<hosted::BearerHandle>();
  EXPECT_EQ(start_now(kCall), std::unexpected(failed()));
  auto view = get();
  ASSERT_TRUE(view.has_value()) << "the other commands work without one";
  EXPECT_TRUE(view->enabled);
  EXPECT_TRUE(run(tavren_reflection_cancel_body(session_, memory_)).has_value());
  bearer_ = std::make_shared<hosted::BearerHandle>(hosted::BearerHandle{review_api_, service});
  review_.answer("POST", "/voice/chat", review_answer(proposal({"Ships every Friday"})));
  auto reviewed = start_now(kCall);
  ASSERT_TRUE(reviewed.has_value()) << "the refused start spent no receipt";
  EXPECT_EQ(reviewed->pending_id, kCall);
}

TEST_F(ReflectionCommands, BadTurnsAreRefusedWithTheOneFailure) {
  ASSERT_TRUE(configure(true).has_value());
  // Each case goes just past one limit: 129 turns against 128; one turn of 4,097 bytes against
  // 4,096; and six turns of 4,012 bytes, each short enough but 24,072 together against 24,000.
  const std::vector<std::vector<ReviewTurn>> cases = {
      std::vector<ReviewTurn>(129, {ReviewSpeaker::Builder, "hello"}),
      {{ReviewSpeaker::Builder, std::string(4'097, 'x')}},
      std::vector<ReviewTurn>(6, {ReviewSpeaker::Builder, std::string(4'000, 'x') + " a b c d e f"}),
  };
  // The same call id serves all cases. Had one of them spent the receipt, the next would be
  // answered with a view and not with the failure.
  for (const auto& turns : cases) EXPECT_EQ(start_now(kCall, turns), std::unexpected(failed())) << turns.size();
  EXPECT_EQ(start_now(core::Uuid{}), std::unexpected(failed())) << "a nil call id";
  EXPECT_EQ(reviews_sent(), 0u);
}

TEST_F(ReflectionCommands, AFailedOrLateHostedReviewLeavesTheProblemNote) {
  ASSERT_TRUE(configure(true).has_value());
  // Apart from the 500, each answer is one past a limit: 8,001 bytes against 8,000, four notes
  // against three, 301 characters against 300. The last is far below the 1,200 bytes an entry may
  // have, so it is the character count that refuses it.
  const struct {
    std::string name;
    Answer answer;
  } cases[] = {
      {"a 500", {.status = 500}},
      {"an answer of 8,001 bytes", {.body = core::write_json(core::Json{{"content", std::string(8'001, 'x')}})}},
      {"four notes", review_answer(proposal({}, {"a", "b", "c", "d"}))},
      {"an entry of 301 characters", review_answer(proposal({std::string(301, 'y')}))},
  };
  int id = 1;
  for (const auto& c : cases) {
    review_.answer("POST", "/voice/chat", c.answer);
    // Each case needs a new id, because a failed review has still spent its call's receipt. The
    // number fills the last hex digit, so this works for up to nine cases.
    const core::Uuid call = *core::Uuid::parse("0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e0" + std::to_string(id++));
    EXPECT_EQ(start_now(call), std::unexpected(failed())) << c.name;
    auto view = get();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->problem, std::string(kReviewFailed)) << c.name;
    EXPECT_EQ(view->pending_id, std::nullopt);
  }

  // An answer past 30 seconds is not waited for.
  review_.answer("POST", "/voice/chat", {.hang = true});
  // The cases above have already sent requests, so the wait is for one more than the count so far.
  const std::size_t before = review_.requests().size();
  auto started = start(kOtherCall);
  ASSERT_TRUE(review_.wait_for_requests(before + 1, std::chrono::seconds(10)));
  wait_until_claimed(kOtherCall);
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() >= 2; }));
  // This step also passes a lease check, but the session is still signed in, so it is the limit
  // that ends the wait.
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(wait_for(started), std::unexpected(failed()));
  // The generation had not moved, so the time limit counts as a failure of this review and is
  // noted.
  EXPECT_EQ(get()->problem, std::string(kReviewFailed));
}

TEST_F(ReflectionCommands, ACancelOrANewerClaimEndsTheWaitAtOnceWithNoProblem) {
  ASSERT_TRUE(configure(true).has_value());
  review_.answer("POST", "/voice/chat", {.hang = true});
  auto first = start(kCall);
  wait_until_waiting(kCall);
  // The second claim moves the generation: the first ends, unshown.
  auto second = start(kOtherCall);
  // Its answer is the failure although nothing went wrong: `finish` finds a newer generation and
  // answers nothing.
  EXPECT_EQ(wait_for(first), std::unexpected(failed()));
  wait_until_claimed(kOtherCall);
  EXPECT_TRUE(run(tavren_reflection_cancel_body(session_, memory_)).has_value());
  EXPECT_EQ(wait_for(second), std::unexpected(failed()));
  auto view = get();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->pending_id, std::nullopt);
  // Neither the replaced review nor the cancelled one may leave a note, unlike a review that
  // failed by itself.
  EXPECT_EQ(view->problem, std::nullopt);

  // The teardown paths' cancellation and a configure end it the same way.
  const core::Uuid third_call = *core::Uuid::parse("9f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  auto third = start(third_call);
  wait_until_claimed(third_call);
  // Called on the service directly, without a command or an effect.
  memory_->cancel_reflection();
  EXPECT_EQ(wait_for(third), std::unexpected(failed()));
  const core::Uuid fourth_call = *core::Uuid::parse("1a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d");
  auto fourth = start(fourth_call);
  wait_until_claimed(fourth_call);
  auto configured = configure(true);
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->pending_id, std::nullopt) << "an unchanged configure still drops the review";
  EXPECT_EQ(wait_for(fourth), std::unexpected(failed()));
}

TEST_F(ReflectionCommands, ALostLeaseIsNoticedAtTheNextCheckAndNothingIsRecorded) {
  ASSERT_TRUE(configure(true).has_value());
  review_.answer("POST", "/voice/chat", {.hang = true});
  auto started = start(kCall);
  wait_until_waiting(kCall);
  // The first check finds the lease valid, so the loop sets a new tick and two waits are pending
  // again. Sign-out comes after that, and the check at 500 ms is the one that ends the wait.
  clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() >= 2; })) << "a valid lease goes on waiting";
  // A wait of zero only asks whether the future is ready; `timeout` means the command is still
  // running.
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(run(service->sign_out()).has_value());
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(wait_for(started), std::unexpected(failed()));
  // Reading the view needs a session, so the test signs in again before it looks for a problem
  // note.
  sign_in(2);
  auto view = get();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->problem, std::nullopt) << "the second effect never began";
}

TEST_F(ReflectionCommands, AutoModeAppliesTheAnswerAtOnceAndAnotherAccountSeesNothing) {
  auto persona = memory_->persona().persona;
  // The mode belongs to the persona, while review is switched on per account, so both have to be
  // set.
  persona.reflection = domain::TavrenReflectionMode::Auto;
  ASSERT_TRUE(memory_->update_persona(persona).has_value());
  ASSERT_TRUE(configure(true).has_value());
  review_.answer("POST", "/voice/chat", review_answer(proposal({"Ships every Friday"}, {"Asks about releases"})));
  auto started = start_now(kCall);
  ASSERT_TRUE(started.has_value());
  // Both items were written without a call to `decide`, and nothing stays pending for the user to
  // choose from.
  EXPECT_EQ(started->applied, 2u);
  EXPECT_EQ(started->pending_id, std::nullopt);
  EXPECT_EQ(memory_->memory().builder.entries, std::vector<std::string>{"Ships every Friday"});

  // Another account has a document of its own: off, and this call unclaimed.
  ASSERT_TRUE(run(service->sign_out()).has_value());
  sign_in(2, "user-2");
  auto other = get();
  ASSERT_TRUE(other.has_value());
  // The first account switched review on, so an enabled view here would mean that the two share a
  // document.
  EXPECT_FALSE(other->enabled);
}

}  // namespace
}  // namespace vz::voice::testing
