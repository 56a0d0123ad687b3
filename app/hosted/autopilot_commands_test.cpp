// Credits and Auto through the program's dispatcher: the real services the
// setup step builds, a bearer client aimed at the fake hosted service over
// loopback TLS with the real sign-in service (over fake ports) as its token
// source, and a stand-in Gemini Agent in a real terminal pane.

#include <fstream>

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/hosted/hosted_commands_test_fixture.hpp"
#include "domain/agent/agent_profile.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/hosted_module.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

namespace fakes = account::testing;

constexpr std::string_view kEchoingGemini = "while IFS= read -r line; do printf 'agent-read:[%s]\\n' \"$line\"; done\n";
// The smallest successful decision, for tests that need a completed turn but do not look at what
// was decided.
const std::string kWait = R"({"success":true,"data":{"action":"wait"}})";

// Each test starts with one stored Gemini agent and a terminal running in its pane. The pane,
// session and run ids stay the same for the whole test, so successive requests differ by
// generation unless a test changes more.
class AutopilotCommands : public HostedCommandsTest {
 protected:
  void SetUp() override {
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"gemini"}, std::string(kEchoingGemini));
    HostedCommandsTest::SetUp();
    scout_ = stored_agent(domain::AgentEngine::Gemini);
    // A turn is accepted only for the session that runs in the agent's pane, so that terminal has
    // to be started first.
    ASSERT_TRUE(call("start_terminal", start_request(session_, owner())).has_value());
  }
  void TearDown() override {
    // Cancels what is still waiting before the services go, since a test may have left a request
    // on an answer that never comes.
    run(services_->hosted->autopilot->cancel_all());
    HostedCommandsTest::TearDown();
    programs_.reset();
  }

  // Stores a profile and resolves the agent's home as well. It uses EXPECT because ASSERT can only
  // be used in functions that return void; the && keeps an invalid profile from being
  // dereferenced.
  core::Uuid stored_agent(domain::AgentEngine engine) {
    const core::Uuid id = core::Uuid::v4();
    auto profile = domain::AgentProfile::create(id, "Scout", engine, "Brief", 1'700'000'000'000);
    EXPECT_TRUE(profile && persistence::create_agent_profile(services_->persistence.database(), *profile));
    EXPECT_TRUE(run(services_->agent_runtime->agent_minds->resolve_home_for_process(id)).has_value());
    return id;
  }
  core::Json owner() const {
    return core::Json{{"kind", "agent"}, {"agentId", scout_.to_string()}, {"paneId", pane_.to_string()}};
  }
  // A valid turn whose turnsCompleted is deliberately 5: the controller keeps its own count, so a
  // 5 reaching the service would show that the front end's number had been passed on.
  static core::Json turn(std::string transcript = "$ make\n") {
    return core::Json{{"supportedSchemaVersion", 1}, {"task", ""},          {"mode", "review"},
                      {"engine", "gemini"},          {"transcript", transcript}, {"turnsCompleted", 5},
                      {"previousPrompts", core::Json::array()},            {"objective", nullptr},
                      {"objectivesCompleted", 0},    {"completedObjectives", core::Json::array()}};
  }
  // A nil run means the fixture's own run_, so a test that needs a nil run id has to write it into
  // the result afterwards.
  core::Json identity(int generation, core::Uuid run = {}) const {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"agentId", scout_.to_string()},
                      {"paneId", pane_.to_string()},
                      {"sessionId", session_.to_string()},
                      {"runId", (run.is_nil() ? run_ : run).to_string()},
                      {"generation", generation}};
  }
  core::Json next(int generation, core::Json body = turn()) const {
    core::Json request = identity(generation);
    request["turn"] = std::move(body);
    // The local variable hides the method of the same name, so this-> is needed to call it.
    return this->request(std::move(request));
  }
  hosted::AutopilotController& controller() { return *services_->hosted->autopilot; }
  // A request registered as the command registers it.
  boost::asio::awaitable<std::optional<hosted::AutopilotRequestLease>> register_directly(
      hosted::AutopilotAuthority authority) {
    // The transition lock is taken before begin and held until the coroutine ends, so no other
    // holder of the lock can act in the middle of the registration. A refusal by begin comes back
    // as nullopt.
    auto locking = controller().lock_transition();
    core::AsyncMutex::Guard guard = co_await std::move(locking);
    auto begun = controller().begin(authority);
    if (!begun) co_return std::nullopt;
    co_return std::move(*begun);
  }

  std::optional<FakeAgentPrograms> programs_;
  core::Uuid scout_;
  const core::Uuid pane_ = core::Uuid::v4();
  const core::Uuid session_ = core::Uuid::v4();
  const core::Uuid run_ = core::Uuid::v4();
};

TEST_F(AutopilotCommands, CreditsComeBackWholeAndOnlyTheMainWindowMayAsk) {
  // A negative balance is passed on as it is. The answer also has a field that is unknown here and
  // lacks lastGrantedAt: the first is dropped, the second comes back as null.
  hosted_.answer("GET", "/credits/balance",
                 {.body = R"({"balance":-5,"cycleBalance":0,"purchasedBalance":0,"currentCycleGranted":0,)"
                          R"("currentCycleSpent":5,"lifetimeGranted":0,"lifetimeSpent":5,"ignored":true})"});
  EXPECT_EQ(call("credits_balance", core::Json::object()),
            (core::Json{{"balance", -5}, {"cycleBalance", 0}, {"purchasedBalance", 0}, {"currentCycleGranted", 0},
                        {"currentCycleSpent", 5}, {"lifetimeGranted", 0}, {"lifetimeSpent", 5},
                        {"lastGrantedAt", nullptr}}));
  EXPECT_EQ(call("credits_balance", core::Json::object(), "settings"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  hosted_.answer("GET", "/credits/balance", {.status = 401});
  EXPECT_EQ(call("credits_balance", core::Json::object()),
            std::unexpected(error("auth_required", "Sign in to continue.")));
  hosted_.answer("GET", "/credits/balance", {.status = 503});
  EXPECT_EQ(call("credits_balance", core::Json::object()),
            std::unexpected(error("credits_unavailable", "Credits are temporarily unavailable. Try again.")));
  // One request for the balance, two for the 401, which is tried again after a refresh, and one
  // for the 503 make 4.
  EXPECT_EQ(hosted_.requests().size(), 4u) << "the other window's call sent nothing";
}

TEST_F(AutopilotCommands, ADecisionComesBackInItsOrderAndTheControllersCountIsSent) {
  hosted_.answer("POST", "/autopilot/next",
                 {.body = R"({"success":true,"data":{"turnsRemaining":4,"prompt":"Fix it","action":"prompt"}})"});
  const auto answered = call("autopilot_next", next(1));
  ASSERT_TRUE(answered.has_value()) << answered.error().dump();
  // The service sent its keys in another order and left some out. The reply has a fixed order,
  // with empty texts and a 0 for what was missing.
  EXPECT_EQ(core::write_json(*answered),
            R"({"action":"prompt","prompt":"Fix it","reason":"","objective":"","model":"","turnsRemaining":4,)"
            R"("objectivesRemaining":0})");
  ASSERT_TRUE(call("autopilot_next", next(2)).has_value());
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ((*core::parse_json(sent[0].body))["turnsCompleted"], 0) << "the front end's 5 was only checked";
  // The first answered turn has been counted, so the second request says 1 although its body came
  // in with 5 again.
  EXPECT_EQ((*core::parse_json(sent[1].body))["turnsCompleted"], 1);
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer access-1");
}

TEST_F(AutopilotCommands, RequestsThatCannotRunAreRefusedBeforeAnythingIsSent) {
  const core::Uuid codex = stored_agent(domain::AgentEngine::Codex);
  // Both helpers start from a valid request of generation 1 and spoil a single field, so each
  // error can be put down to that field. This one changes the identity, the next one the turn
  // inside it.
  auto with = [&](std::string key, core::Json value) {
    core::Json request = next(1);
    request["request"][key] = std::move(value);
    return request;
  };
  auto with_turn = [&](std::string key, core::Json value) {
    core::Json request = next(1);
    request["request"]["turn"][key] = std::move(value);
    return request;
  };
  const std::string nil = core::Uuid().to_string();
  const struct {
    std::string name;
    core::Json request;
    core::Json error;
  } cases[] = {
      {"a newer schema", with("supportedSchemaVersion", 2),
       error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"a carriage return", with_turn("transcript", "a\r\nb"), error("invalid_request", "The Auto request is invalid.")},
      {"the plain terminal", with_turn("engine", "terminal"), error("invalid_request", "The Auto request is invalid.")},
      {"a nil Agent", with("agentId", nil), error("invalid_request", "The agent is invalid.")},
      {"an unknown Agent", with("agentId", core::Uuid::v4().to_string()),
       error("invalid_request", "The agent no longer exists.")},
      {"another program", with("agentId", codex.to_string()),
       error("invalid_request", "The Auto request does not match this Agent.")},
      {"a nil pane", with("paneId", nil), error("invalid_request", "The terminal request is invalid.")},
      {"another session", with("sessionId", core::Uuid::v4().to_string()),
       error("invalid_request", "The terminal request is invalid.")},
      {"a nil run", with("runId", nil), error("invalid_request", "The Auto request is invalid.")},
      {"generation 0", with("generation", 0), error("invalid_request", "The Auto request is invalid.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("autopilot_next", c.request), std::unexpected(c.error)) << c.name;
  }
  // An unknown field already fails when the request is read, so its message differs from that of a
  // known field with a bad value.
  EXPECT_EQ(call("autopilot_next", with("extra", 1)),
            std::unexpected(error("invalid_request", "The request could not be read.")));
  EXPECT_TRUE(hosted_.requests().empty());
  // A refused request leaves no registration behind either.
  EXPECT_EQ(controller().active_requests(), 0u);
}

TEST_F(AutopilotCommands, EveryServiceOutcomeHasItsAnswer) {
  const struct {
    unsigned status;
    core::Json error;
  } cases[] = {
      {402, error("insufficient_credits", "Add credits to continue Auto.")},
      {503, error("autopilot_unavailable", "Auto is temporarily unavailable. Try again.")},
      {404, error("autopilot_response_invalid", "Velmora returned an invalid Auto response.")},
      {401, error("auth_required", "Sign in to use Auto.")},
  };
  // Has to rise with each call: a failed request stays registered, and repeating its generation
  // would be answered as stale instead of reaching the service. The cases use 1 to 4.
  int generation = 0;
  for (const auto& c : cases) {
    hosted_.answer("POST", "/autopilot/next", {.status = c.status, .body = "{}"});
    EXPECT_EQ(call("autopilot_next", next(++generation)), std::unexpected(c.error)) << c.status;
  }
  // The 402, 503 and 404 take one request each and the 401 takes two, so 3 + 2 = 5.
  EXPECT_EQ(hosted_.requests().size(), 5u) << "a 401 is sent once more after one refresh";
  // The four calls share pane and run, so each replaces the registration before it and one is
  // left.
  EXPECT_EQ(controller().active_requests(), 1u) << "failures leave the registration";
}

TEST_F(AutopilotCommands, ANewerGenerationCancelsTheWaitingOneAndContinuesItsCount) {
  hosted_.answer("POST", "/autopilot/next", {.body = kWait});
  // Generation 2 completes a turn, which brings the run's count to 1 before the waiting request
  // starts.
  ASSERT_TRUE(call("autopilot_next", next(2)).has_value());
  hosted_.answer("POST", "/autopilot/next", {.hang = true});
  auto third = send("autopilot_next", next(3));
  // Once the service has seen the second request, generation 3 is surely registered and waiting.
  // Without this, generation 4 could be registered first and 3 would be stale rather than
  // cancelled.
  ASSERT_TRUE(hosted_.wait_for_requests(2, std::chrono::seconds(20)));
  // Changed only after generation 3 has met the hanging answer; generation 4 gets this one.
  hosted_.answer("POST", "/autopilot/next", {.body = kWait});
  EXPECT_TRUE(call("autopilot_next", next(4)).has_value());
  EXPECT_EQ(wait(std::move(third)), std::unexpected(error("autopilot_cancelled", "Auto was cancelled.")));
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // Only generation 2 finished its turn. The cancelled generation 3 adds nothing, so generation 4
  // sends 1 and not 2.
  EXPECT_EQ((*core::parse_json(sent[2].body))["turnsCompleted"], 1) << "the run's count goes on";
  // An older generation than the registered one is stale and disturbs nothing.
  EXPECT_EQ(call("autopilot_next", next(4)),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")));
  EXPECT_TRUE(controller().ensure_authority({scout_, pane_, session_, run_, 4}));
  // A new run on the pane starts counting again.
  core::Json other = request(identity(1, core::Uuid::v4()));
  other["request"]["turn"] = turn();
  ASSERT_TRUE(call("autopilot_next", other).has_value());
  // Generation 1 is accepted although 4 was registered on this pane, because generations are
  // compared within a run. The new run's count begins at 0.
  EXPECT_EQ((*core::parse_json(hosted_.requests().back().body))["turnsCompleted"], 0);
}

TEST_F(AutopilotCommands, CancellingEndsTheWaitAtOnceAndOnlyOnce) {
  hosted_.answer("POST", "/autopilot/next", {.hang = true});
  auto waiting = send("autopilot_next", next(3));
  ASSERT_TRUE(hosted_.wait_for_requests(1, std::chrono::seconds(20)));
  // Pane, session and generation match the waiting request and only the run differs, which is
  // enough to make the cancel stale.
  EXPECT_EQ(call("cancel_autopilot", request(identity(3, core::Uuid::v4()))),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")))
      << "another run's cancel cancels nothing";
  EXPECT_EQ(call("cancel_autopilot", request(identity(3))), core::Json(nullptr));
  EXPECT_EQ(wait(std::move(waiting)), std::unexpected(error("autopilot_cancelled", "Auto was cancelled.")));
  // The first cancel removed the registration, so the same cancel now finds nothing to end.
  EXPECT_EQ(call("cancel_autopilot", request(identity(3))),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")));
  // A nil run id is refused as invalid, not reported as stale like the unknown run above.
  core::Json nil_run = identity(3);
  nil_run["runId"] = core::Uuid().to_string();
  EXPECT_EQ(call("cancel_autopilot", request(nil_run)),
            std::unexpected(error("invalid_request", "The Auto request is invalid.")));
}

TEST_F(AutopilotCommands, SignOutAndTheEndOfThePanesTerminalCancelTheWait) {
  hosted_.answer("POST", "/autopilot/next", {.hang = true});
  auto waiting = send("autopilot_next", next(1));
  ASSERT_TRUE(hosted_.wait_for_requests(1, std::chrono::seconds(20)));
  // Interrupts the account's requests directly, without the rest of a sign-out.
  run(services_->interrupt_account_requests());
  EXPECT_EQ(wait(std::move(waiting)), std::unexpected(error("autopilot_cancelled", "Auto was cancelled.")));
  // Unlike a failure reported by the service, a cancellation takes the registration away.
  EXPECT_EQ(controller().active_requests(), 0u);

  waiting = send("autopilot_next", next(2));
  // The count includes the request that was cancelled above, so 2 means that the new one has
  // arrived. It also shows that Auto can be used again after the interruption.
  ASSERT_TRUE(hosted_.wait_for_requests(2, std::chrono::seconds(20)));
  // The terminal is ended by the ordinary command, so this covers the whole way from there to the
  // waiting Auto request.
  ASSERT_TRUE(call("terminate_terminal", request(core::Json{{"sessionId", session_.to_string()}, {"owner", owner()}}))
                  .has_value());
  EXPECT_EQ(wait(std::move(waiting)), std::unexpected(error("autopilot_cancelled", "Auto was cancelled.")));
  EXPECT_EQ(controller().active_requests(), 0u);
}

TEST_F(AutopilotCommands, TheSixtyFirstTurnOfAReviewRunIsRefused) {
  auto registering = register_directly({scout_, pane_, session_, run_, 1});
  auto lease = run(std::move(registering));
  ASSERT_TRUE(lease.has_value());
  // Counts 59 turns on the lease without 59 trips to the service. Generation 2 belongs to the same
  // run, goes on from 59 and completes the 60th; generation 3 would be the 61st.
  for (int turn = 0; turn < 59; ++turn) ASSERT_TRUE(controller().complete_turn(*lease));
  hosted_.answer("POST", "/autopilot/next", {.body = kWait});
  ASSERT_TRUE(call("autopilot_next", next(2)).has_value()) << "the 60th";
  EXPECT_EQ(call("autopilot_next", next(3)),
            std::unexpected(error("autopilot_turn_limit", "Auto reached its turn limit.")));
  // Only the 60th turn was sent; the limit is checked before the service is asked.
  EXPECT_EQ(hosted_.requests().size(), 1u);
  // Generation 3 was registered before the limit refused its turn, and it remains the current one.
  EXPECT_TRUE(controller().ensure_authority({scout_, pane_, session_, run_, 3})) << "the registration stays";
}

using LocalSessionAutopilot = TerminalCommandsTest;

TEST_F(LocalSessionAutopilot, WithoutAHostedServiceEachCommandSaysSo) {
  const core::Json not_configured = error(
      "hosted_service_not_configured",
      "Velmora is running without an account. Set up a hosted service in Settings to sign in.");
  // These ids belong to no stored agent or running terminal. The answer is still that no service
  // is configured, so that check comes before the ones on the agent and the terminal.
  core::Json identity{{"supportedSchemaVersion", 1},          {"agentId", core::Uuid::v4().to_string()},
                      {"paneId", core::Uuid::v4().to_string()}, {"sessionId", core::Uuid::v4().to_string()},
                      {"runId", core::Uuid::v4().to_string()},  {"generation", 1}};
  EXPECT_EQ(call("cancel_autopilot", request(identity)), std::unexpected(not_configured));
  // Cancelling takes the identity alone, so the turn is added only now, for autopilot_next.
  identity["turn"] = core::Json{{"supportedSchemaVersion", 1}, {"task", ""},
                                {"mode", "review"},            {"engine", "gemini"},
                                {"transcript", ""},            {"turnsCompleted", 0},
                                {"previousPrompts", core::Json::array()}, {"objective", nullptr},
                                {"objectivesCompleted", 0},    {"completedObjectives", core::Json::array()}};
  EXPECT_EQ(call("autopilot_next", request(identity)), std::unexpected(not_configured));
  EXPECT_EQ(call("credits_balance", core::Json::object()), std::unexpected(not_configured));
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
