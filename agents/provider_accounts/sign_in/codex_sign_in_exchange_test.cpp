// The Codex sign-in exchange's rules as one table: each row a script of
// what the app-server answered, whether the browser could be asked and how
// the wait for the login's end came out, and the step the exchange gave
// back to each.

#include "agents/provider_accounts/sign_in/codex_sign_in_exchange.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::agents::provider_accounts {
namespace {
// Named as well: the tests of the folder are built together.
namespace exchange_steps {

// A Refused feed carries this error by default. Its code, "sign_in_failed", is also the one the
// exchange's own failures show, so a row that must prove a request's error is passed on needs
// another kind.
constexpr AccountError kFailedRequest{AccountProvider::Codex, AccountErrorKind::SignInFailed};
// Tells a passed-on error from the exchange's own: the row that uses it expects "failed storage".
constexpr AccountError kStorage{AccountProvider::Codex, AccountErrorKind::Storage};

struct Feed {
  // Start; Answer: the request's result (`text`, JSON); Refused: the
  // request failed with `error`; Browsed: the browser could (`yes`) be
  // asked; Ended: the login's end (`outcome`, none: the wait ended
  // without one).
  enum class Kind { Start, Answer, Refused, Browsed, Ended };
  // The rows fill these fields by position, so their order is part of the table: {K::Ended, "",
  // kRead, true, true} means no text, the step kRead, yes = true and outcome = true.
  Kind kind;
  std::string text = {};
  // "request <method> <params>", "browse <address>", "await login",
  // "signed in <email> <plan or ->", "failed <code>[ left signed in]".
  std::string step = {};
  // Read for Browsed alone; a row that sets `outcome` or `error` still has to write it, as a
  // filler.
  bool yes = true;
  // Three cases, not two: true goes on to the account read, while false and none both end the
  // sign-in.
  std::optional<bool> outcome = std::nullopt;
  AccountError error = kFailedRequest;
};
using K = Feed::Kind;

struct Script {
  std::string name;
  std::vector<Feed> feeds;
  // Last, so that most rows can leave it out. Without it the exchange has no email to compare, and
  // whichever account is reported gets accepted.
  std::optional<std::string> pending_email = std::nullopt;
};

// Turns a step into one line of text, so that a single comparison covers both its kind and its
// contents, and a mismatch prints readably.
std::string describe(const CodexSignInStep& step) {
  if (const auto* request = std::get_if<CodexSignInStep::Request>(&step.value)) {
    // The params are compared as written JSON, so an expected step has to match the writer's
    // compact spacing and not just the same values.
    return "request " + request->method + " " + core::write_json(request->params);
  }
  if (const auto* browse = std::get_if<CodexSignInStep::Browse>(&step.value)) return "browse " + browse->address;
  if (std::holds_alternative<CodexSignInStep::AwaitLogin>(step.value)) return "await login";
  if (const auto* signed_in = std::get_if<CodexSignInStep::SignedIn>(&step.value)) {
    return "signed in " + signed_in->identity.email + " " + signed_in->identity.plan.value_or("-");
  }
  // The four other kinds have returned by now. A new kind of step without a branch above would
  // make std::get throw here.
  const auto& failed = std::get<CodexSignInStep::Failed>(step.value);
  return "failed " + std::string(failed.error.code()) + (failed.left_signed_in ? " left signed in" : "");
}

const std::string kStart = R"(request account/login/start {"type":"chatgpt"})";
const std::string kRead = R"(request account/read {"refreshToken":true})";
const std::string kAddress = "https://auth.openai.com/oauth/authorize?state=x";
const std::string kStarted = R"({"loginId":"l-1","authUrl":")" + kAddress + R"("})";

// The feeds up to the read of the account.
std::vector<Feed> to_the_read() {
  // Leaves the exchange waiting for the answer to "account/read", so the next feed of a script
  // must be an Answer or a Refused.
  return {{K::Start, "", kStart},
          {K::Answer, kStarted, "browse " + kAddress},
          {K::Browsed, "", "await login"},
          {K::Ended, "", kRead, true, true}};
}

// Takes the first list by value and extends that copy, so a shared beginning can be reused by many
// rows.
std::vector<Feed> then(std::vector<Feed> feeds, const std::vector<Feed>& more) {
  feeds.insert(feeds.end(), more.begin(), more.end());
  return feeds;
}

// Each script gets a new exchange, so the rows do not depend on their order. Rows built on
// to_the_read() test what follows the login's end; the others begin at kStart and end in an
// earlier stage. A row's third element, where present, is the pending email.
std::vector<Script> scripts() {
  return {
      {"a sign-in reports who signed in, with the plan",
       then(to_the_read(), {{K::Answer, R"({"account":{"email":"ada@example.com","planType":"pro"}})",
                             "signed in ada@example.com pro"}})},
      {"a plan that is not text is no plan",
       then(to_the_read(),
            {{K::Answer, R"({"account":{"email":"ada@example.com","planType":7}})", "signed in ada@example.com -"}})},
      {"a plan that is null is no plan",
       then(to_the_read(), {{K::Answer, R"({"account":{"type":"chatgpt","email":"ada@example.com","planType":null}})",
                             "signed in ada@example.com -"}})},
      {"an account read without an email fails",
       then(to_the_read(), {{K::Answer, R"({"account":{"planType":"pro"}})", "failed sign_in_failed"}})},
      {"an email that is not text fails",
       then(to_the_read(), {{K::Answer, R"({"account":{"email":7}})", "failed sign_in_failed"}})},
      {"no account at all fails", then(to_the_read(), {{K::Answer, R"({"account":null})", "failed sign_in_failed"}})},
      {"the stored email in other letter case is the same account",
       then(to_the_read(), {{K::Answer, R"({"account":{"email":"Ada@Example.com"}})", "signed in Ada@Example.com -"}}),
       "ada@example.com"},
      {"another account signs the home out again and fails",
       then(to_the_read(), {{K::Answer, R"({"account":{"email":"bob@example.com"}})", "request account/logout {}"},
                            {K::Answer, "{}", "failed different_account"}}),
       "ada@example.com"},
      {"a sign-out that fails after another account still fails as different, and says so",
       then(to_the_read(), {{K::Answer, R"({"account":{"email":"bob@example.com"}})", "request account/logout {}"},
                            {K::Refused, "", "failed different_account left signed in"}}),
       "ada@example.com"},
      {"a start answer that is not an object fails before a browser opens",
       {{K::Start, "", kStart}, {K::Answer, R"(["https://auth.openai.com/"])", "failed sign_in_failed"}}},
      {"a start answer without an address fails",
       {{K::Start, "", kStart}, {K::Answer, R"({"loginId":"l-1"})", "failed sign_in_failed"}}},
      {"an address that is not text fails",
       {{K::Start, "", kStart}, {K::Answer, R"({"authUrl":7})", "failed sign_in_failed"}}},
      {"an address on another host fails",
       {{K::Start, "", kStart}, {K::Answer, R"({"authUrl":"https://evil.example/"})", "failed sign_in_failed"}}},
      {"a failed start fails with its error",
       {{K::Start, "", kStart}, {K::Refused, "", "failed storage", true, std::nullopt, kStorage}}},
      {"a browser that cannot be asked fails",
       {{K::Start, "", kStart},
        {K::Answer, kStarted, "browse " + kAddress},
        {K::Browsed, "", "failed sign_in_failed", false}}},
      {"a login that ends without success fails",
       {{K::Start, "", kStart},
        {K::Answer, kStarted, "browse " + kAddress},
        {K::Browsed, "", "await login"},
        {K::Ended, "", "failed sign_in_failed", true, false}}},
      {"a wait that ends without the login's end fails",
       {{K::Start, "", kStart},
        {K::Answer, kStarted, "browse " + kAddress},
        {K::Browsed, "", "await login"},
        {K::Ended, "", "failed sign_in_failed", true, std::nullopt}}},
      {"a failed account read fails with its error", then(to_the_read(), {{K::Refused, "", "failed sign_in_failed"}})},
      {"after its end the exchange fails anything more",
       {{K::Start, "", kStart},
        {K::Answer, R"({})", "failed sign_in_failed"},
        {K::Answer, kStarted, "failed sign_in_failed"},
        {K::Browsed, "", "failed sign_in_failed"}}},
  };
}

TEST(CodexSignInExchangeRules, EachScriptGetsItsSteps) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    // Default hosts: the rows count on them to accept auth.openai.com and to refuse evil.example.
    CodexSignInExchange exchange(script.pending_email, CodexSignInHosts{});
    for (std::size_t at = 0; at < script.feeds.size(); ++at) {
      const Feed& feed = script.feeds[at];
      // Empty until the switch fills it; each kind of feed assigns it, which is what lets the
      // comparison below dereference it.
      std::optional<CodexSignInStep> step;
      switch (feed.kind) {
        case K::Start:
          step = exchange.start();
          break;
        case K::Answer: {
          auto parsed = core::parse_json(feed.text);
          // A row with malformed JSON is a mistake in the table, so it stops the whole test and
          // prints the text instead of reaching the exchange.
          ASSERT_TRUE(parsed.has_value()) << feed.text;
          step = exchange.answered(std::move(*parsed));
          break;
        }
        case K::Refused:
          step = exchange.answered(std::unexpected(feed.error));
          break;
        case K::Browsed:
          step = exchange.browsed(feed.yes);
          break;
        case K::Ended:
          step = exchange.login_ended(feed.outcome);
          break;
      }
      // Checked after every feed, not just the last, so a wrong step in the middle of a script
      // shows up. The check does not stop the test: later feeds still run, and the index with the
      // script's name tells which one differed.
      EXPECT_EQ(describe(*step), feed.step) << "feed " << at;
    }
  }
}

}  // namespace exchange_steps
}  // namespace
}  // namespace vz::agents::provider_accounts
