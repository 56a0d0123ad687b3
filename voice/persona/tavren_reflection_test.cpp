#include "voice/persona/tavren_reflection.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "tests/support/error_of.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_memory_test_support.hpp"

namespace vz::voice::testing {
namespace {

using Kind = TavrenMemoryErrorKind;
using vz::testing::error_of;

ReviewStartRequest call_of(std::vector<ReviewTurn> turns, core::Uuid id = kCall) {
  return {.call_id = id, .turns = std::move(turns)};
}
ReflectionItem item(std::string text, TavrenMemoryTarget target, bool forget = false) {
  ReflectionItem made;
  made.text = std::move(text);
  made.target = target;
  made.forget = forget;
  return made;
}

const ReviewTurn kSixWords{ReviewSpeaker::Builder, "I ship the Orbit app weekly"};

class CallReview : public PersonaFolderTest {
 protected:
  CallReview() {
    put("persona.json", R"({"schemaVersion": 1, "persona": {"memoryEnabled": true, "reflection": "review"}})");
    put(reflection_document_name(kAda), R"({"version":1,"enabled":true,"receipts":[]})");
    memory_ = open();
  }
  auto claim_call(const ReviewStartRequest& request, const std::string& owner = kAda) {
    return claim(memory_, owner, request, kNow);
  }
  ReflectionDocument document() {
    return memory_.with_state([](TavrenMemoryState& s) { return read_reflection(s, kAda, kNow); }).value();
  }
  // Puts `items` into the pending review the claim made.
  std::vector<ReflectionItem> propose(std::vector<ReflectionItem> items) {
    for (ReflectionItem& item : items) item.id = core::Uuid::v4();
    memory_.with_state([&](TavrenMemoryState& s) { s.reflection.pending->items = items; });
    return items;
  }
  std::expected<ReflectionView, TavrenMemoryError> decide(std::vector<core::Uuid> keep, core::Uuid id = kCall) {
    return memory_.with_state([&](TavrenMemoryState& s) { return apply(s, kAda, id, keep, kNow); });
  }

  TavrenMemoryService memory_ = open();
};

TEST_F(CallReview, AClaimRecordsTheCallOnceAndSendsTheMemoryWithTheTranscript) {
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Builder, "Works on Orbit").has_value());
  auto claimed = claim_call(call_of({{ReviewSpeaker::Tavren, "Hi!"}, kSixWords}));
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_EQ((*claimed)->payload, R"({"builder":["Works on Orbit"],"call":[{"speaker":"tavren","text":"Hi!"},)"
                                 R"({"speaker":"builder","text":"I ship the Orbit app weekly"}],"notes":[]})");
  EXPECT_EQ(document().receipts, std::vector<core::Uuid>{kCall}) << "recorded before the hosted call";
  memory_.with_state([&](TavrenMemoryState& s) {
    ASSERT_TRUE(s.reflection.pending.has_value());
    EXPECT_EQ(s.reflection.pending->generation, (*claimed)->generation);
    EXPECT_EQ(s.reflection.watch->get(), (*claimed)->generation);
  });
  auto again = claim_call(call_of({kSixWords}));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value()) << "a call is reviewed once";
}

TEST_F(CallReview, TooLittleSaidOrReviewSwitchedOffHasNothingToReview) {
  const core::Uuid other = core::Uuid::v4();
  const ReviewTurn five{ReviewSpeaker::Builder, "I ship the Orbit app"};
  const ReviewTurn one{ReviewSpeaker::Builder, "yes"};
  EXPECT_FALSE(claim_call(call_of({five}, other)).value().has_value());
  EXPECT_FALSE(claim_call(call_of({{ReviewSpeaker::Tavren, "Long speech by Tavren with many words in it"}}, other))
                   .value()
                   .has_value());
  EXPECT_FALSE(claim_call(call_of({kSixWords}), "user-bea").value().has_value()) << "review off for that account";
  EXPECT_TRUE(document().receipts.empty()) << "no receipt spent";
  EXPECT_TRUE(claim_call(call_of({one, one}, other)).value().has_value()) << "two builder turns";
}

TEST_F(CallReview, BadTurnsAreRefusedBeforeAnythingIsRead) {
  const std::vector<ReviewTurn> many(129, kSixWords);
  const std::string long_text(4'097, 'x');
  std::vector<ReviewTurn> large(6, {ReviewSpeaker::Builder, std::string(4'000, 'y')});
  large.push_back({ReviewSpeaker::Builder, "z"});
  const ReviewStartRequest cases[] = {
      call_of({kSixWords}, core::Uuid()),
      call_of(many),
      call_of({{ReviewSpeaker::Builder, long_text}}),
      call_of(large),
      call_of({{ReviewSpeaker::Builder, "my key is ghp_abcdefghijklmnopqrstuvwxyz0123456789 ok"}}),
  };
  for (const ReviewStartRequest& request : cases) {
    EXPECT_EQ(error_of(claim_call(request)).kind, Kind::InvalidRequest);
  }
  EXPECT_TRUE(document().receipts.empty());
  const std::vector<ReviewTurn> fits(128, kSixWords);
  EXPECT_TRUE(claim_call(call_of(fits)).has_value());
}

TEST_F(CallReview, ANearlyFullDocumentKeepsItsNewestReceipts) {
  std::string receipts;
  for (int i = 0; i < 4'200; ++i) {
    receipts += (i ? ",\"" : "\"") + core::Uuid::v5(kCall, std::to_string(i)).to_string() + "\"";
  }
  put(reflection_document_name(kAda), R"({"version":1,"enabled":true,"receipts":[)" + receipts + "]}");
  ASSERT_TRUE(claim_call(call_of({kSixWords})).value().has_value());
  const ReflectionDocument after = document();
  ASSERT_EQ(after.receipts.size(), 4'096u);
  EXPECT_EQ(after.receipts.back(), kCall);
  EXPECT_EQ(after.receipts.front(), core::Uuid::v5(kCall, "105"));
}

TEST_F(CallReview, KeptItemsAreWrittenAndTheRestDiscarded) {
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Notes, "Old note").has_value());
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Builder, "Likes tea").has_value());
  ASSERT_TRUE(claim_call(call_of({kSixWords})).value().has_value());
  const auto items = propose({
      item("Ships weekly", TavrenMemoryTarget::Builder),
      item("Likes tea", TavrenMemoryTarget::Builder),  // already there
      item("Old note", TavrenMemoryTarget::Notes, true),
      item("Unused", TavrenMemoryTarget::Notes),
  });
  EXPECT_EQ(error_of(decide({core::Uuid::v4()})).kind, Kind::InvalidRequest) << "an id of no item";
  EXPECT_EQ(error_of(decide({items[0].id}, core::Uuid::v4())).kind, Kind::InvalidRequest) << "another review";
  EXPECT_EQ(error_of(decide(std::vector<core::Uuid>(10, items[0].id))).kind, Kind::InvalidRequest);

  auto decided = decide({items[2].id, items[0].id, items[1].id, items[0].id});
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->applied, 2u) << "the duplicate is not written";
  EXPECT_EQ(decided->pending_id, std::nullopt);
  const TavrenMemoryView memory = memory_.memory();
  EXPECT_EQ(memory.builder.entries, (std::vector<std::string>{"Likes tea", "Ships weekly"}));
  EXPECT_TRUE(memory.notes.entries.empty());
  EXPECT_EQ(error_of(decide({})).kind, Kind::InvalidRequest) << "decided already";
}

TEST_F(CallReview, ASettingsChangeDropsTheReviewAndItCanNoLongerBeDecided) {
  ASSERT_TRUE(claim_call(call_of({kSixWords})).value().has_value());
  const auto items = propose({item("Ships weekly", TavrenMemoryTarget::Builder)});
  ASSERT_TRUE(memory_.update_persona(domain::TavrenPersona{.name = "Tav", .memory_enabled = true}).has_value());
  EXPECT_EQ(error_of(decide({items[0].id})).kind, Kind::InvalidRequest);
  EXPECT_TRUE(memory_.memory().builder.entries.empty());
}

class ReviewAnswers : public CallReview {
 protected:
  // Claims a fresh call and answers `answer` for it.
  std::optional<ReflectionView> answered(std::optional<std::string> answer) {
    auto claimed = claim_call(call_of({kSixWords}, core::Uuid::v4()));
    if (!claimed || !*claimed) throw std::logic_error("not claimed");
    generation_ = (*claimed)->generation;
    return finish(memory_, kAda, generation_, answer, kNow);
  }
  std::optional<std::string> problem() {
    return memory_.with_state([](TavrenMemoryState& s) {
      return s.reflection.problem ? std::optional<std::string>(s.reflection.problem->message) : std::nullopt;
    });
  }
  std::uint64_t generation_ = 0;
};

TEST_F(ReviewAnswers, AUsableAnswerBecomesThePendingProposal) {
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Notes, "Old note").has_value());
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Builder, "In both").has_value());
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Notes, "In both").has_value());
  auto view = answered(R"( {"builder":[" Ships weekly "],"notes":[],"forget":["Old note","In both","old note"]} )");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->items.size(), 2u) << "a forget in both files or in neither is left out";
  EXPECT_EQ(view->items[0].text, "Ships weekly");
  EXPECT_EQ(view->items[0].target, TavrenMemoryTarget::Builder);
  EXPECT_EQ(view->items[1].text, "Old note");
  EXPECT_EQ(view->items[1].target, TavrenMemoryTarget::Notes);
  EXPECT_TRUE(view->items[1].forget);
  EXPECT_EQ(view->applied, 0u);
  EXPECT_TRUE(answered(R"([["a b"],[],[]])").has_value()) << "the array form";
}

TEST_F(ReviewAnswers, ABadAnswerIsRefusedWholeAndRecordedAsTheAccountsProblem) {
  const std::string four = R"({"builder":[],"notes":["a","b","c","d"],"forget":[]})";
  const std::string bad[] = {
      four,
      R"({"builder":["  "],"notes":[],"forget":[]})",
      R"({"builder":[],"notes":[],"forget":[],"more":[]})",
      R"({"builder":[],"notes":[]})",
      R"({"builder":[],"notes":[],"forget":[]} x)",
      R"({"builder":[")" + std::string(1'201, 'x') + R"("],"notes":[],"forget":[]})",
      R"({"builder":[")" + std::string(301, 'x') + R"("],"notes":[],"forget":[]})",
      R"({"builder":["key ghp_abcdefghijklmnopqrstuvwxyz0123456789"],"notes":[],"forget":[]})",
      R"({"builder":[],"notes":[],"forget":[")" + std::string(8'000, ' ') + R"("]})",
  };
  for (const std::string& answer : bad) {
    EXPECT_FALSE(answered(answer).has_value()) << answer.substr(0, 60);
    EXPECT_EQ(problem(), std::string(kReviewFailed));
    memory_.with_state([](TavrenMemoryState& s) { EXPECT_FALSE(s.reflection.pending.has_value()); });
  }
  EXPECT_FALSE(answered(std::nullopt).has_value());
  EXPECT_EQ(problem(), std::string(kReviewFailed));
  EXPECT_TRUE(memory_.memory().notes.entries.empty());
  EXPECT_EQ(document().receipts.size(), 10u) << "the calls stay recorded";
}

TEST_F(ReviewAnswers, ALateAnswerIsDroppedAndAutoModeAppliesAtOnce) {
  auto claimed = claim_call(call_of({kSixWords}));
  ASSERT_TRUE(claimed && *claimed);
  memory_.cancel_reflection();
  EXPECT_FALSE(finish(memory_, kAda, (*claimed)->generation, R"([["x y"],[],[]])", kNow).has_value());
  EXPECT_EQ(problem(), std::nullopt) << "a stale result records nothing";

  ASSERT_TRUE(memory_
                  .update_persona(
                      domain::TavrenPersona{.memory_enabled = true, .reflection = domain::TavrenReflectionMode::Auto})
                  .has_value());
  ASSERT_TRUE(memory_.remember(TavrenMemoryTarget::Builder, "Likes tea").has_value());
  auto view = answered(R"({"builder":["Likes tea","Ships weekly"],"notes":["A note"],"forget":[]})");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->applied, 2u) << "the entry already there is not written";
  EXPECT_EQ(view->pending_id, std::nullopt);
  EXPECT_EQ(memory_.memory().builder.entries, (std::vector<std::string>{"Likes tea", "Ships weekly"}));
  EXPECT_EQ(memory_.memory().notes.entries, std::vector<std::string>{"A note"});
}

}  // namespace
}  // namespace vz::voice::testing
