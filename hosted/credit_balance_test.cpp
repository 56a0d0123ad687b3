// The credits balance over loopback TLS: the answers the service may give,
// the single refresh-and-retry after a refused token, and the token kept
// out of everything but its header.

#include "hosted/credit_balance.hpp"

#include <gtest/gtest.h>

#include "hosted/bearer_retry.hpp"
#include "hosted/hosted_test_fixture.hpp"

namespace vz::hosted::testing {
namespace {

using Header = std::pair<std::string, std::string>;

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of a good answer, each value as written.
Members good_members() {
  // Values are JSON source text, so the grant time carries its own quotes. The seven numbers all
  // differ, so two swapped fields would show in a comparison.
  return {{"balance", "12"},           {"cycleBalance", "10"},     {"purchasedBalance", "2"},
          {"currentCycleGranted", "100"}, {"currentCycleSpent", "90"}, {"lifetimeGranted", "500"},
          {"lifetimeSpent", "488"},    {"lastGrantedAt", "\"2026-12-01T00:00:00Z\""}};
}
// Once a member is in, the text is longer than the opening brace, so the comma goes before every
// member but the first: a=1 and b=2 give {"a":1,"b":2}. Nothing is escaped, which lets a case put
// malformed or odd values on the wire.
std::string compose(const Members& members) {
  std::string text = "{";
  for (const auto& [key, value] : members) text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":") + value;
  return text + "}";
}
// Starts with the brace, so kBalance.substr(1) lets a case put another member in front.
const std::string kBalance = compose(good_members());

// A key that is not among the members changes nothing, and the case would then send a good answer.
// The value is moved out at the match, so the names must be unique.
std::string with_member(std::string_view key, std::string value) {
  Members members = good_members();
  for (auto& member : members) {
    if (member.first == key) member.second = std::move(value);
  }
  return compose(members);
}
// As above, a misspelt key leaves the good answer whole.
std::string without_member(std::string_view key) {
  Members members = good_members();
  std::erase_if(members, [key](const auto& member) { return member.first == key; });
  return compose(members);
}

// Fetches the balance through run_authorized, with the fixture's sign-in service as the source of
// tokens.
class CreditBalanceTest : public HostedFixture {
 protected:
  std::expected<CreditBalance, CreditBalanceError> balance() { return run(balance_call()); }
  // run_authorized keeps a reference to `call`, and its awaitable does not start until awaited.
  // This is therefore a coroutine that awaits it: `call` lives in this frame until the retry has
  // ended. Returning the awaitable directly would leave it with a dangling reference.
  boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> balance_call() {
    auto call = [this](core::SecretText token) { return bearer_api_->credit_balance(std::move(token)); };
    auto calling = run_authorized<CreditBalance, CreditBalanceError>(*service, call);
    co_return co_await std::move(calling);
  }
  // The guard lives until this coroutine ends, so the gate is held across both the request and the
  // refresh. The gate comes by value so that the frame owns a share of it for that time.
  boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> balance_call_holding(
      std::shared_ptr<account::EffectGate> gate) {
    account::EffectGate::SharedGuard effect = co_await gate->shared();
    auto calling = balance_call();
    co_return co_await std::move(calling);
  }
};

TEST_F(CreditBalanceTest, TheBalanceComesBackAsTheServiceWroteIt) {
  hosted_.answer("GET", "/credits/balance", {.body = kBalance});
  auto read = balance();
  ASSERT_TRUE(read.has_value());
  // The aggregate lists the values in the order the fields are declared, which is also the order
  // of good_members().
  EXPECT_EQ(*read, (CreditBalance{12, 10, 2, 100, 90, 500, 488, "2026-12-01T00:00:00Z"}));
  const auto requests = hosted_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/credits/balance");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].headers.contains("content-type"));
  EXPECT_EQ(authorizations(), std::vector<std::string>{"Bearer access-1"});
  EXPECT_EQ(requests[0].headers.at("x-app-version"), "0.3.4");
  EXPECT_FALSE(logged("access-1")) << "the token stays out of the log";
  // The window gets every key, in order, the time null when none was sent.
  const auto written = describe(std::type_identity<CreditBalance>{}).write(CreditBalance{.balance = 1});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(core::write_json(*written),
            R"({"balance":1,"cycleBalance":0,"purchasedBalance":0,"currentCycleGranted":0,"currentCycleSpent":0,)"
            R"("lifetimeGranted":0,"lifetimeSpent":0,"lastGrantedAt":null})");
}

struct CreditCase {
  std::string name;
  Answer answer;
  std::optional<CreditBalanceError> error;  // none: a balance
};
// GoogleTest finds this by its name and prints the case's name instead of the bytes of the struct.
void PrintTo(const CreditCase& c, std::ostream* out) { *out << c.name; }

// The status stays at the default of Answer; the cases that expect a balance need that to be a
// 2xx.
Answer body(std::string text) { return {.body = std::move(text)}; }
// The body is valid JSON but holds no balance, so an Unavailable result can come from the status
// alone.
Answer status(unsigned code) { return {.status = code, .body = R"({"code":"X"})"}; }

std::vector<CreditCase> credit_cases() {
  constexpr auto kInvalid = CreditBalanceError::InvalidResponse;
  constexpr auto kUnavailable = CreditBalanceError::Unavailable;
  // The raw strings hold JSON as sent: "a\\b" decodes to a, one backslash and b, so that case
  // parses and is refused by grant_time_text on the decoded text. The quote case works the same
  // way. In the last entry the status has already arrived when the body breaks off, so the failed
  // read decides and not the 200.
  std::vector<CreditCase> cases = {
      {"the bounds are kept", body(with_member("balance", "1000000000000")), std::nullopt},
      {"the lower bound too", body(with_member("lifetimeSpent", "-1000000000000")), std::nullopt},
      {"a missing grant time is null", body(without_member("lastGrantedAt")), std::nullopt},
      {"a null grant time", body(with_member("lastGrantedAt", "null")), std::nullopt},
      {"64 bytes of grant time", body(with_member("lastGrantedAt", "\"" + std::string(64, 'x') + "\"")),
       std::nullopt},
      {"an unknown member is dropped", body(R"({"extra":[1],)" + kBalance.substr(1)), std::nullopt},
      {"one more than the bound", body(with_member("balance", "1000000000001")), kInvalid},
      {"one less than the lower bound", body(with_member("cycleBalance", "-1000000000001")), kInvalid},
      {"a fraction", body(with_member("balance", "12.0")), kInvalid},
      {"an exponent", body(with_member("balance", "1e3")), kInvalid},
      {"a number as text", body(with_member("balance", "\"12\"")), kInvalid},
      {"a missing number", body(without_member("lifetimeSpent")), kInvalid},
      {"a repeated member", body(R"({"balance":1,)" + kBalance.substr(1)), kInvalid},
      {"an empty grant time", body(with_member("lastGrantedAt", "\"\"")), kInvalid},
      {"65 bytes of grant time", body(with_member("lastGrantedAt", "\"" + std::string(65, 'x') + "\"")), kInvalid},
      {"a grant time with a space", body(with_member("lastGrantedAt", "\"2026-12-01 00:00\"")), kInvalid},
      {"a grant time with a backslash", body(with_member("lastGrantedAt", R"("a\\b")")), kInvalid},
      {"a grant time with a quote", body(with_member("lastGrantedAt", R"("a\"b")")), kInvalid},
      {"a grant time beyond ASCII", body(with_member("lastGrantedAt", "\"d\xc3\xa9j\xc3\xa0\"")), kInvalid},
      {"problem JSON on 200",
       {.headers = {{"content-type", "application/problem+json"}}, .body = kBalance},
       kInvalid},
      {"an empty body", body(""), kInvalid},
      {"text after the object", body(kBalance + " x"), kInvalid},
      {"not an object", body("[]"), kInvalid},
      {"a 200 that breaks off", {.body = kBalance, .break_after = 10}, kUnavailable},
  };
  // 401 is left out of both loops: it would set off the refresh and a second request, while the
  // test below expects exactly one.
  for (unsigned code : {402u, 403u, 404u, 400u, 302u}) {
    cases.push_back({"status " + std::to_string(code), status(code), kInvalid});
  }
  // These are the transient statuses: three from the 4xx range, and 5xx up to its upper end at
  // 599.
  for (unsigned code : {408u, 425u, 429u, 500u, 503u, 599u}) {
    cases.push_back({"status " + std::to_string(code), status(code), kUnavailable});
  }
  return cases;
}

class CreditAnswers : public CreditBalanceTest, public ::testing::WithParamInterface<CreditCase> {};

// Compares only the error kind or the presence of a balance; the values themselves are compared in
// the test above.
TEST_P(CreditAnswers, AreCheckedWhole) {
  hosted_.answer("GET", "/credits/balance", GetParam().answer);
  auto read = balance();
  if (GetParam().error) {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), *GetParam().error);
  } else {
    EXPECT_TRUE(read.has_value());
  }
  EXPECT_EQ(hosted_.requests().size(), 1u) << "nothing is retried but a refused token";
}

INSTANTIATE_TEST_SUITE_P(Credits, CreditAnswers, ::testing::ValuesIn(credit_cases()));

TEST_F(CreditBalanceTest, ARefusedTokenIsRefreshedOnceAndTheRequestSentOnceMore) {
  // The answer depends on the token and not on the number of requests, so sending access-1 twice
  // would never give a balance. The fixture's scripted refresh supplies access-2.
  hosted_.on("GET", "/credits/balance", [](const vz::testing::FakeHostedService::Request& request) {
    if (request.headers.at("authorization") == "Bearer access-2") return body(kBalance);
    return status(401);
  });
  EXPECT_TRUE(balance().has_value());
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
  EXPECT_EQ(api->refresh_calls(), 1);

  // Refused twice: two requests, one refresh, and the refusal stands.
  hosted_.answer("GET", "/credits/balance", status(401));
  // The session now holds access-2, so this round sends access-2, is refused, refreshes to
  // access-3 and is refused again.
  api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-3", "refresh-3"});
  EXPECT_EQ(balance(), std::unexpected(CreditBalanceError::Unauthorized));
  // Counts run over the whole test: two requests from the first round and two from this one, and
  // likewise one refresh from each.
  EXPECT_EQ(authorizations().size(), 4u);
  EXPECT_EQ(authorizations().back(), "Bearer access-3");
  EXPECT_EQ(api->refresh_calls(), 2);
}

// The request that met the 401 holds the effect gate, as a command does,
// while the refused refresh signs out: it answers unauthorized and lets go,
// so the teardown takes the gate without its 30 s bound (which the manual
// clock never reaches).
TEST_F(CreditBalanceTest, ARefusedRefreshLetsTheTeardownPassTheRequestInFlight) {
  // Teardown and request must share this one gate; with separate gates the teardown would have
  // nothing to wait for and the test would prove nothing.
  auto gate = std::make_shared<account::EffectGate>();
  teardown->take_gate(gate);
  hosted_.answer("GET", "/credits/balance", status(401));
  // The fixture's own script would let the refresh succeed, so it is cleared before the terminal
  // failure is set.
  api->clear_refresh_script();
  api->script_refresh(account::RefreshFailure::Terminal);
  EXPECT_EQ(run(balance_call_holding(gate)), std::unexpected(CreditBalanceError::Unauthorized));
  // The teardown may finish after the request has answered, so its end is polled for.
  ASSERT_TRUE(account::testing::eventually([&] { return teardown->finished() == 1; }));
  EXPECT_EQ(snapshot().phase, domain::AuthPhase{domain::AuthPhase::SignedOut{}});
  EXPECT_FALSE(logged("auth.teardown_deadline_exceeded"));
}

TEST_F(CreditBalanceTest, WithoutATokenNothingIsSent) {
  // A good answer stands ready, so the empty request list at the end shows that nothing was sent.
  hosted_.answer("GET", "/credits/balance", body(kBalance));
  // This call goes past run_authorized, so the empty token reaches the endpoint's own check and
  // gives InvalidResponse. After the sign-out below, token() yields none and run_authorized
  // answers Unauthorized without invoking the call.
  EXPECT_EQ(run(bearer_api_->credit_balance(core::SecretText())),
            std::unexpected(CreditBalanceError::InvalidResponse));
  ASSERT_TRUE(run(service->sign_out()).has_value());
  EXPECT_EQ(balance(), std::unexpected(CreditBalanceError::Unauthorized));
  EXPECT_TRUE(hosted_.requests().empty());
}

}  // namespace
}  // namespace vz::hosted::testing
