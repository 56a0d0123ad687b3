// Work resolution: the request's rules, the decision checked strictly
// against the very request sent, the filtered alternatives, and the 2-second
// bound of one lookup over loopback TLS.

#include "hosted/work_resolution.hpp"

#include <gtest/gtest.h>

#include "hosted/hosted_test_fixture.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::hosted::testing {
namespace {

// A valid request whose operation, snapshot and candidate "b" agree with what decision() answers
// by default; change the two together. The prefix "work " keeps a description from being blank
// even when its id is empty.
WorkResolutionRequest lookup(std::vector<std::string> ids = {"a", "b", "c", "d"}) {
  WorkResolutionRequest request{.schema_version = 1,
                                .operation_id = "op-1",
                                .snapshot_id = "snap-1",
                                .query = "the login bug",
                                .candidates = {},
                                .truncated = false};
  for (auto& id : ids) request.candidates.push_back({.id = id, .description = "work " + id});
  return request;
}

TEST(WorkResolutionRequest, HoldsItsBoundsInCharacters) {
  // One character in two bytes, so the cases built from it fail if a limit is ever counted in
  // bytes: 128 of them make a 256-byte id that must pass.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  // Each change is applied to a fresh valid request, so cases cannot affect each other and a
  // refusal comes from the change made.
  auto with = [](auto change) {
    WorkResolutionRequest request = lookup();
    change(request);
    return request;
  };
  // Limits are tried from both sides where it matters: 800 characters of description pass and 801
  // fail. The white-space query mixes U+3000 and U+00A0 with ASCII blanks, so trimming ASCII alone
  // would let it through. Ids "a" and "A" count as different because they are compared by bytes.
  const struct {
    std::string name;
    WorkResolutionRequest request;
    bool valid;
  } cases[] = {
      {"the plain request", lookup(), true},
      {"ids that differ in case", lookup({"a", "A"}), true},
      {"800 two-byte characters", with([&](auto& r) { r.candidates[0].description = repeat(e_acute, 800); }), true},
      {"801 characters", with([&](auto& r) { r.candidates[0].description = repeat(e_acute, 801); }), false},
      {"128-character ids", with([&](auto& r) { r.operation_id = repeat(e_acute, 128); }), true},
      {"a 129-character snapshot", with([&](auto& r) { r.snapshot_id = std::string(129, 's'); }), false},
      {"a query of 501", with([&](auto& r) { r.query = std::string(501, 'q'); }), false},
      {"a query of Unicode white space", with([](auto& r) { r.query = " \xe3\x80\x80\xc2\xa0\t"; }), false},
      {"a blank description", with([](auto& r) { r.candidates[1].description = "  "; }), false},
      {"a blank id", with([](auto& r) { r.candidates[1].id = "\n"; }), false},
      {"no candidates", lookup({}), false},
      {"blank ids", lookup(std::vector<std::string>(32, "")), false},
      {"a repeated id", lookup({"a", "b", "a"}), false},
      {"schema version 2", with([](auto& r) { r.schema_version = 2; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.validate(), c.valid) << c.name;
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back("id-" + std::to_string(i));
  // The first 32 ids give the largest list allowed; the same list with its 33rd id is one too
  // many.
  EXPECT_TRUE(lookup(std::vector<std::string>(ids.begin(), ids.begin() + 32)).validate());
  EXPECT_FALSE(lookup(ids).validate()) << "33 candidates";
}

TEST(WorkResolutionResponse, KeepsOnlyOfferedAlternativesOnceAndAtMostThree) {
  // Holds one of each thing to be dropped: a repeated "b", an "x" the request never offered, the
  // number 7, and "d", which is offered but comes after three have been kept.
  const core::Json listed = core::Json::array({"b", "a", "b", "x", 7, "c", "d"});
  WorkResolutionResponse decision{.schema_version = 1,
                                  .operation_id = "op-1",
                                  .snapshot_id = "snap-1",
                                  .status = WorkStatus::Ambiguous,
                                  .alternatives = lenient_work_ids(listed)};
  // Reading drops only the 7. The repeat and the unknown id stay until the list is compared with a
  // request.
  EXPECT_EQ(decision.alternatives, (std::vector<std::string>{"b", "a", "b", "x", "c", "d"}));
  // normalized_for consumes its object, so it gets a copy here and decision stays whole for the
  // next check. It keeps "b" and "a", skips the second "b" and "x", keeps "c" as the third and
  // stops before "d".
  EXPECT_EQ(WorkResolutionResponse(decision).normalized_for(lookup()).alternatives,
            (std::vector<std::string>{"b", "a", "c"}));
  // The same list under a status other than Ambiguous is emptied, offered ids included.
  decision.status = WorkStatus::None;
  EXPECT_TRUE(std::move(decision).normalized_for(lookup()).alternatives.empty());
  for (const core::Json& other : {core::Json("a"), core::Json{{"a", 1}}, core::Json(nullptr), core::Json(3)}) {
    EXPECT_TRUE(lenient_work_ids(other).empty()) << other.dump();
  }
}

// Builds the body of a valid match for lookup() and lays the changes over it. The default has no
// alternatives key, so each test that leaves it alone also covers its absence.
std::string decision(core::Json changes = core::Json::object()) {
  core::Json body{{"schema_version", 1}, {"operation_id", "op-1"}, {"snapshot_id", "snap-1"}, {"status", "match"},
                  {"candidate_id", "b"}, {"confidence", 0.5},      {"model", "m-1"}};
  for (auto& [key, value] : changes.items()) {
    // The text "(absent)" removes the key, while a null is stored as null. The cases need both,
    // since a missing member and a null one are different input to the codec.
    if (value.is_string() && value == "(absent)") {
      body.erase(key);
    } else {
      body[key] = value;
    }
  }
  return core::write_json(body);
}

class WorkResolutionTest : public HostedFixture {
 protected:
  // Goes through the real client call, so a test covers the validation, the sending and the
  // reading of the answer together.
  std::expected<WorkResolutionResponse, WorkResolutionError> resolve(const WorkResolutionRequest& request = lookup()) {
    return run(bearer_api_->voice_resolve_work(core::SecretText("access-1"), request));
  }
};

TEST_F(WorkResolutionTest, TheRequestGoesAsWrittenAndTheDecisionComesBackWhole) {
  // The additional key must be ignored and must not show up in the decision written out below.
  hosted_.answer("POST", "/voice/tavren/resolve-work", {.body = decision({{"extra", true}})});
  auto resolved = resolve();
  ASSERT_TRUE(resolved.has_value());
  const auto sent = hosted_.requests();
  // Stops the test here if nothing was sent, since the next lines index the first request.
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, which pins the key order and the compact form as well as the values.
  EXPECT_EQ(sent[0].body, R"({"schema_version":1,"operation_id":"op-1","snapshot_id":"snap-1","query":"the login bug",)"
                          R"("candidates":[{"id":"a","description":"work a"},{"id":"b","description":"work b"},)"
                          R"({"id":"c","description":"work c"},{"id":"d","description":"work d"}],"truncated":false})");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer access-1");
  // The answer carried no alternatives, yet the written decision has the key with an empty list.
  EXPECT_EQ(core::write_json(*describe(std::type_identity<WorkResolutionResponse>{}).write(*resolved)),
            R"({"schema_version":1,"operation_id":"op-1","snapshot_id":"snap-1","status":"match",)"
            R"("candidate_id":"b","confidence":0.5,"model":"m-1","alternatives":[]})");
  // The bearer token must not reach the log, even on a lookup that succeeds.
  EXPECT_FALSE(logged("access-1"));
}

struct DecisionCase {
  std::string name;
  Answer answer;
  std::optional<WorkResolutionError> error;  // none: accepted
};
// GoogleTest finds this by its name and argument types, and then shows a failing case by its name
// instead of by its raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

// The error tells how far an answer got. A wrong or missing schema version is Unavailable, while a
// version 1 document with a bad member is InvalidDecision. The 300 KiB body is also Unavailable,
// so it must be refused before its overlong model is judged. Malformed alternatives are accepted,
// because they are read leniently.
std::vector<DecisionCase> decision_cases() {
  using enum WorkResolutionError;
  auto body = [](core::Json changes) { return Answer{.body = decision(std::move(changes))}; };
  std::vector<DecisionCase> cases = {
      {"confidence 1", body({{"confidence", 1}}), std::nullopt},
      {"confidence 0", body({{"confidence", 0}}), std::nullopt},
      {"confidence null", body({{"confidence", nullptr}}), std::nullopt},
      {"no confidence or model", body({{"confidence", "(absent)"}, {"model", "(absent)"}}), std::nullopt},
      {"none without a candidate", body({{"status", "none"}, {"candidate_id", nullptr}}), std::nullopt},
      {"alternatives as text", body({{"alternatives", "a"}}), std::nullopt},
      {"alternatives as an object", body({{"alternatives", {{"a", 1}}}}), std::nullopt},
      {"confidence 1.0001", body({{"confidence", 1.0001}}), InvalidDecision},
      {"confidence -0.5", body({{"confidence", -0.5}}), InvalidDecision},
      {"another operation", body({{"operation_id", "op-2"}}), InvalidDecision},
      {"another snapshot", body({{"snapshot_id", "SNAP-1"}}), InvalidDecision},
      {"a match of no candidate", body({{"candidate_id", "x"}}), InvalidDecision},
      {"a match without a candidate", body({{"candidate_id", "(absent)"}}), InvalidDecision},
      {"none with a candidate", body({{"status", "none"}}), InvalidDecision},
      {"the status in capitals", body({{"status", "MATCH"}}), InvalidDecision},
      {"no status", body({{"status", "(absent)"}}), InvalidDecision},
      {"a blank model", body({{"model", " "}}), InvalidDecision},
      {"a candidate id that is a number", body({{"candidate_id", 2}}), InvalidDecision},
      {"schema version 2", body({{"schema_version", 2}}), Unavailable},
      {"schema version 1.0", {.body = R"({"schema_version":1.0,"status":"none"})"}, Unavailable},
      {"schema version as text", body({{"schema_version", "1"}}), Unavailable},
      {"no schema version", body({{"schema_version", "(absent)"}}), Unavailable},
      {"problem JSON", {.headers = {{"content-type", "application/problem+json"}}, .body = decision()}, Unavailable},
      {"a 300 KiB body", body({{"model", std::string(300 * 1024, 'm')}}), Unavailable},
      {"a body that breaks off", {.body = decision(), .break_after = 4}, Unavailable},
      {"an array", {.body = "[1]"}, Unavailable},
      {"401", {.status = 401}, Unauthorized},
  };
  // Of the error statuses tried, 401 alone has its own error. These carry a readable JSON body to
  // show that it does not change the result.
  for (unsigned code : {400u, 402u, 403u, 404u, 429u, 500u, 503u}) {
    cases.push_back({"status " + std::to_string(code),
                     {.status = code, .body = R"({"code":"VAL_VALIDATION_ERROR"})"},
                     Unavailable});
  }
  return cases;
}

class DecisionAnswers : public WorkResolutionTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionAnswers, AreTrustedOnlyForTheRequestSent) {
  hosted_.answer("POST", "/voice/tavren/resolve-work", GetParam().answer);
  auto resolved = resolve();
  // Comparing with the unexpected value checks both that the lookup failed and that it failed for
  // the right reason.
  if (GetParam().error) {
    EXPECT_EQ(resolved, std::unexpected(*GetParam().error));
  } else {
    ASSERT_TRUE(resolved.has_value());
    // Holds for every accepted case: each has the status "match" or "none", for which alternatives
    // are cleared.
    EXPECT_TRUE(resolved->alternatives.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Work, DecisionAnswers, ::testing::ValuesIn(decision_cases()));

TEST_F(WorkResolutionTest, ALookupEndsAfterTwoSecondsAndABadRequestNeverLeaves) {
  // The server never answers, so the lookup can end only through the client's own time limit.
  hosted_.answer("POST", "/voice/tavren/resolve-work", {.hang = true});
  EXPECT_EQ(resolve(), std::unexpected(WorkResolutionError::Unavailable));
  // A repeated id fails validation, which is reported with the same error as an unfit decision.
  EXPECT_EQ(resolve(lookup({"a", "a"})), std::unexpected(WorkResolutionError::InvalidDecision));
  EXPECT_EQ(run(bearer_api_->voice_resolve_work(core::SecretText(), lookup())),
            std::unexpected(WorkResolutionError::Unavailable));
  // The one request recorded is the lookup that hung; neither the invalid request nor the one
  // without a token reached the server.
  EXPECT_EQ(hosted_.requests().size(), 1u);
}

}  // namespace
}  // namespace vz::hosted::testing
