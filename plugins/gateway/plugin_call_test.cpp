// Plugin tools through a session: the search with its paging, the call tool
// and direct calls, the risk checks of read-only and full-access sessions,
// approvals and the re-checks around them, and plugins opened once.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "plugins/gateway/plugin_test_support.hpp"
#include "plugins/gateway/session.hpp"
#include "plugins/gateway/session_test_support.hpp"
#include "plugins/gateway/turn.hpp"
#include "plugins/policy/policy.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::plugins::gateway {
namespace {

namespace asio = boost::asio;
using core::Json;
using policy::Risk;
using testing::PluginAuthority;
using testing::plugin_tool;
using vz::testing::error_of;
using vz::testing::run_to_completion;

// The id is fixed at 1, so calls that run at the same time are told apart by where the test stores
// each result, not by id.
Json call_request(std::string_view name, Json arguments = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The JSON payload of a tool result.
Json payload(const Outcome<Json>& result) {
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // successful result. The check does not stop the test, hence the early return of a null value
  // below.
  EXPECT_TRUE(result.has_value()) << message(result.error());
  if (!result) return Json();
  return Json::parse(result->at("content").at(0).at("text").get<std::string>());
}

// Runs sessions on one io_context and a manual clock, so time moves only when a test advances it.
// The authority stands in for the plugins and the user, and its counters and log are what the
// tests assert on.
class PluginCallTest : public ::testing::Test {
 protected:
  // The tool names matter: policy classifies by plugin and name, and the lists supply reads,
  // writes, a spending call, code execution and a blocked tool. A session takes a plugin's list
  // when it opens that plugin, so tests add tools before the first use.
  PluginCallTest() {
    authority_->tools[PluginId::GitHub] = {plugin_tool("get_me", "Who am I."), plugin_tool("create_issue")};
    authority_->tools[PluginId::Linear] = {plugin_tool("list_issues"), plugin_tool("create_issue")};
    authority_->tools[PluginId::Blender] = {plugin_tool("get_scene_info"), plugin_tool("execute_blender_code"),
                                            plugin_tool("render_image"), plugin_tool("execute_code_for_cli")};
    authority_->tools[PluginId::Ryze] = {plugin_tool("google_ads__runRawMutate")};
    authority_->tools[PluginId::Unreal] = {plugin_tool("call_tool")};
  }

  // Each call makes a fresh session over the same authority, so open counts, approvals and the log
  // carry on from one session to the next within a test. Vercel and Google Ads are left
  // unconnected, and some tests rely on that.
  std::shared_ptr<Session> session(Access access = {}) {
    return Session::create(
        clock_,
        SessionSettings{.executor = io_.get_executor(),
                        .authority = authority_,
                        .control = control_,
                        .thread = core::Uuid(),
                        .token_digest = core::sha256(testing::kToken),
                        .connected = testing::connected_plugins(
                            {PluginId::GitHub, PluginId::Linear, PluginId::Blender, PluginId::Ryze, PluginId::Unreal}),
                        .read_only = access.read_only,
                        .full_access = access.full_access});
  }
  // Sends a Write call through the endpoint whose approval waits for the
  // test; its answer lands in `answer`.
  void start_held_approval(const std::shared_ptr<Session>& on, std::optional<Answer>& answer) {
    // The hold must be in place before the request starts. Cancelling this control is what
    // releases the approval.
    authority_->hold_approvals = std::make_shared<Control>();
    asio::co_spawn(io_, Session::handle(on, testing::post_request(call_request("linear__create_issue").dump())),
                   [&answer](std::exception_ptr, Answer got) { answer = std::move(got); });
    // poll runs whatever is ready and returns without waiting, which leaves the request suspended
    // in the approval.
    io_.poll();
  }
  // Drives one call to its end, so it suits only calls that need neither a clock step nor a
  // release from the test.
  Outcome<Json> call(Session& on, std::string_view name, Json arguments = Json::object()) {
    return run_to_completion(io_, on.call(call_request(name, std::move(arguments))));
  }

  asio::io_context io_;
  core::ManualClock clock_;
  std::shared_ptr<PluginAuthority> authority_ = std::make_shared<PluginAuthority>();
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

TEST_F(PluginCallTest, DirectCallsAndTheCallToolReachTheSameToolAndUnknownNamesAreBlocked) {
  // Guards the premise: were this tool no longer a read, the count of zero approvals at the end
  // would fail for an unrelated reason.
  ASSERT_EQ(policy::classify(PluginId::GitHub, "get_me", Json::object()), Risk::Read);
  auto on = session();
  EXPECT_EQ(payload(call(*on, "github__get_me"))["tool"], "get_me");
  // The spaces around the name show that the call tool trims it before looking it up.
  EXPECT_EQ(payload(call(*on, "plugin_call_tool", {{"tool", "  github__get_me "}}))["tool"], "get_me");
  EXPECT_EQ(authority_->log->calls_made(), (std::vector<std::string>{"github__get_me", "github__get_me"}));
  // The second call reuses the plugin that the first one opened.
  EXPECT_EQ(authority_->opens, 1);
  // In order: a missing tool of a connected plugin, an unknown plugin, an unknown name with the
  // gateway's own prefix, a plugin that is not connected, and a wire id in the wrong case.
  for (std::string_view name : {"github__unknown", "nosuch__tool", "plugin_other", "vercel__x", "GitHub__get_me"}) {
    EXPECT_EQ(error_of(call(*on, name)), PluginError::PolicyBlocked) << name;
  }
  // 121 characters is one more than the schema's maximum of 120.
  EXPECT_EQ(error_of(call(*on, "plugin_call_tool", {{"tool", std::string(121, 'a')}})), PluginError::InvalidRequest);
  EXPECT_EQ(error_of(call(*on, "plugin_call_tool", {{"arguments", Json::object()}})), PluginError::InvalidRequest);
  // A name without the prefix or the separator is an agent tool.
  EXPECT_EQ(payload(call(*on, "memory_search"))["agent_tool"], "memory_search");
  // Still the two calls from the start: neither the refused names nor the agent tool reached an
  // upstream.
  EXPECT_EQ(authority_->log->calls_made().size(), 2u);
  EXPECT_EQ(authority_->approvals_asked, 0);
}

TEST_F(PluginCallTest, SearchListsConnectionsAndPagesMatchesByCursorAndLimit) {
  // Adds list_item_00 to list_item_24, zero-padded to equal width. Linear then has 27 tools, of
  // which 25 mention widgets in their description.
  for (int i = 0; i < 25; ++i) {
    authority_->tools[PluginId::Linear].push_back(plugin_tool("list_item_" + std::string(i < 10 ? "0" : "") +
                                                              std::to_string(i), "Lists widgets."));
  }
  auto on = session();
  authority_->block(PluginId::Ryze, PluginError::PolicyBlocked);
  const Json listed = payload(call(*on, "plugin_search_tools"));
  ASSERT_EQ(listed.size(), 4u) << listed;  // the blocked connection is left out
  EXPECT_EQ(listed[0], (Json{{"id", "github"}, {"name", PluginId(PluginId::GitHub).name()},
                             {"summary", PluginId(PluginId::GitHub).summary()}}));
  // Listing the connections needs no plugin to be opened.
  EXPECT_EQ(authority_->opens, 0);

  // The upper-case query matches "Lists widgets.", so the search ignores case and looks at
  // descriptions too.
  const auto page = [&](Json arguments) {
    arguments["plugin"] = "linear";
    arguments["query"] = "WIDGETS";
    return payload(call(*on, "plugin_search_tools", std::move(arguments)));
  };
  const Json first = page(Json::object());
  // Without a limit a page holds 10 tools, and next_cursor is the position of the first one not
  // shown.
  EXPECT_EQ(first["tools"].size(), 10u);
  EXPECT_EQ(first["next_cursor"], 10);
  EXPECT_EQ(first["tools"][0]["name"], "linear__list_item_00");
  EXPECT_EQ(first["plugin"], "linear");
  EXPECT_EQ(first["instructions"], policy::briefing(PluginId::Linear));
  // From position 20 of 25 matches 5 remain, so the page is short and next_cursor is null.
  const Json third = page({{"cursor", 20}});
  EXPECT_EQ(third["tools"].size(), 5u);
  EXPECT_EQ(third["next_cursor"], nullptr);
  // A cursor equal to the number of matches is valid and gives an empty page; 26, one further, is
  // refused in the table below.
  const Json end = page({{"cursor", 25}, {"limit", 20}});
  EXPECT_EQ(end["tools"], Json::array());
  EXPECT_EQ(end["next_cursor"], nullptr);
  struct Refused {
    Json arguments;
    PluginError error;
  };
  // Malformed limits, cursors and queries are invalid requests, whereas a plugin that is unknown,
  // unconnected or spelled in the wrong case is blocked by policy. The long query has 201
  // characters, one over the maximum.
  const Refused refused[] = {
      {{{"plugin", "linear"}, {"limit", 0}}, PluginError::InvalidRequest},
      {{{"plugin", "linear"}, {"cursor", 251}}, PluginError::InvalidRequest},
      {{{"plugin", "linear"}, {"cursor", 26}, {"query", "widgets"}}, PluginError::InvalidRequest},
      {{{"plugin", "linear"}, {"query", std::string(201, 'q')}}, PluginError::InvalidRequest},
      {{{"plugin", "nosuch"}}, PluginError::PolicyBlocked},
      {{{"plugin", "vercel"}}, PluginError::PolicyBlocked},
      {{{"plugin", "Linear"}}, PluginError::PolicyBlocked},
  };
  for (const Refused& row : refused) {
    EXPECT_EQ(error_of(call(*on, "plugin_search_tools", row.arguments)), row.error) << row.arguments;
  }
  // Every search of tools named Linear or was refused, so Linear's single open is the only one.
  EXPECT_EQ(authority_->opens, 1);
}

TEST_F(PluginCallTest, AReadOnlySessionShowsAndRunsOnlyReads) {
  ASSERT_EQ(policy::classify(PluginId::Linear, "create_issue", Json::object()), Risk::Write);
  auto on = session({.read_only = true});
  // Linear offers a read and a write here; the write is left out of the search.
  const Json found = payload(call(*on, "plugin_search_tools", {{"plugin", "linear"}}));
  ASSERT_EQ(found["tools"].size(), 1u);
  EXPECT_EQ(found["tools"][0]["name"], "linear__list_issues");
  // Hiding a tool is not enough: an agent that already knows the name is refused on the direct
  // call as well.
  EXPECT_EQ(error_of(call(*on, "linear__create_issue")), PluginError::PolicyBlocked);
  EXPECT_TRUE(call(*on, "linear__list_issues").has_value());
  EXPECT_EQ(authority_->log->calls_made(), std::vector<std::string>{"linear__list_issues"});
}

// Full access waives the dialog for writes and unclassified calls only:
// spending and the tools that run the agent's code on this computer always
// ask, and blocked calls never run.
TEST_F(PluginCallTest, FullAccessStillAsksForSpendingAndLocalCodeExecution) {
  ASSERT_EQ(policy::classify(PluginId::Ryze, "google_ads__runRawMutate", Json::object()), Risk::Credit);
  struct Case {
    std::string name;
    bool asks;
  };
  // The asks column describes a session with full access. Without it, every row except the read
  // has to ask.
  const Case cases[] = {
      {"linear__create_issue", false},
      {"blender__render_image", false},
      {"ryze__google_ads__runRawMutate", true},
      {"blender__execute_blender_code", true},
      {"unreal__call_tool", true},
      {"github__get_me", false},
  };
  for (const Access access : {Access{.full_access = true}, Access{}}) {
    auto on = session(access);
    for (const Case& row : cases) {
      // The counter keeps growing over all rows and both sessions, so each row compares it with
      // its value just before the call.
      const int before = authority_->approvals_asked;
      EXPECT_TRUE(call(*on, row.name).has_value()) << row.name;
      const bool asked = authority_->approvals_asked > before;
      const bool read = row.name == "github__get_me";
      EXPECT_EQ(asked, access.full_access ? row.asks : !read) << row.name << " full " << access.full_access;
    }
  }
  auto full = session({.full_access = true});
  // Full access does not lift a block; this call is refused instead of leading to a question.
  EXPECT_EQ(error_of(call(*full, "blender__execute_code_for_cli")), PluginError::PolicyBlocked);
  // Full access survives narrowing only when both sides have it, while read_only on one side is
  // enough to make the result read-only.
  EXPECT_EQ(narrowed({.full_access = true}, {.full_access = true}).full_access, true);
  EXPECT_EQ(narrowed({.full_access = false}, {.full_access = true}).full_access, false);
  EXPECT_EQ(narrowed({.full_access = true}, {.read_only = true}), (Access{.read_only = true, .full_access = false}));
}

TEST_F(PluginCallTest, ADeniedOrRevokedApprovalSendsNothing) {
  auto on = session();
  // Scripts one denial, which the first call uses up. With the queue empty again, the second
  // approval would succeed, so its refusal has to come from the check made afterwards.
  authority_->approvals.push_back(std::unexpected(PluginError::PolicyBlocked));
  EXPECT_EQ(error_of(call(*on, "linear__create_issue")), PluginError::PolicyBlocked);
  // The connection is removed while the dialog is open: the answer comes,
  // the re-check refuses, nothing is sent.
  authority_->while_approving = [&] { authority_->block(PluginId::Linear, PluginError::PolicyBlocked); };
  EXPECT_EQ(error_of(call(*on, "linear__create_issue")), PluginError::PolicyBlocked);
  EXPECT_TRUE(authority_->log->calls_made().empty());
  // Both calls got as far as asking, so neither refusal came from a check before the dialog.
  EXPECT_EQ(authority_->approvals_asked, 2);
}

TEST_F(PluginCallTest, ABudgetChangedAfterTheApprovalIsRefused) {
  authority_->tools[PluginId::GoogleAds] = {plugin_tool("googleads_update_budget")};
  // The fixture's session does not connect Google Ads, so this test creates its own.
  auto on = Session::create(clock_, SessionSettings{.executor = io_.get_executor(),
                                                    .authority = authority_,
                                                    .control = control_,
                                                    .token_digest = core::sha256(testing::kToken),
                                                    .connected = testing::connected_plugins({PluginId::GoogleAds})});
  // Makes the upstream ahead of the first open, which then reuses it, so the scripted spend
  // contexts are in place when the call reads them.
  auto& upstream = authority_->upstream(PluginId::GoogleAds);
  // One entry for the read before the approval and one for the read after it. Equal values let the
  // call through; 5 followed by 9 must not.
  upstream.spends = {Json{{"newDailyBudgetMicros", 5}}, Json{{"newDailyBudgetMicros", 5}}};
  ASSERT_TRUE(call(*on, "googleads__googleads_update_budget").has_value());
  upstream.spends = {Json{{"newDailyBudgetMicros", 5}}, Json{{"newDailyBudgetMicros", 9}}};
  // Restarts the script. Left at 2, the next reads would be clamped to the last entry, both would
  // return 9, and the change from 5 would go unseen.
  upstream.spend_reads = 0;
  EXPECT_EQ(error_of(call(*on, "googleads__googleads_update_budget")), PluginError::PolicyBlocked);
  EXPECT_EQ(authority_->log->calls_made(), std::vector<std::string>{"googleads__googleads_update_budget"});
  // A single entry shows that the refused call sent nothing, and true shows that the first one
  // carried its approval along.
  EXPECT_EQ(authority_->log->approved, std::vector<bool>{true});
}

// The call's three minutes stop while the user is asked.
TEST_F(PluginCallTest, AnAnswerAfterFourMinutesStillApproves) {
  auto on = session();
  std::optional<Answer> answer;
  start_held_approval(on, answer);
  ASSERT_EQ(authority_->approvals_asked, 1);
  // Advances in one-minute steps and polls after each, so that timers falling due on the way get
  // to run. The total of four minutes exceeds the call's own three.
  for (int i = 0; i < 4; ++i) {
    clock_.advance(std::chrono::minutes(1));
    io_.poll();
  }
  EXPECT_FALSE(answer.has_value());
  // Releases the held approval; with no scripted answer in the queue it counts as granted.
  authority_->hold_approvals->cancel();
  io_.poll();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Json::parse(answer->body)["result"]["isError"], false) << answer->body;
  EXPECT_EQ(authority_->log->calls_made(), std::vector<std::string>{"linear__create_issue"});
}

TEST_F(PluginCallTest, AnUnansweredApprovalEndsAfterTenMinutes) {
  auto on = session();
  std::optional<Answer> answer;
  start_held_approval(on, answer);
  // The hold is not released in this test, so only the passing of time can end the request.
  clock_.advance(std::chrono::minutes(10));
  io_.poll();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->body.find(message(PluginError::Cancelled)), std::string::npos) << answer->body;
}

TEST_F(PluginCallTest, APluginIsOpenedOnceAndAFailedOpenIsRetried) {
  auto on = session();
  // Keeps the first open unfinished, so the second call arrives while the plugin is still loading.
  authority_->hold_opens = std::make_shared<Control>();
  std::optional<Outcome<Json>> first;
  std::optional<Outcome<Json>> second;
  const Json request = call_request("github__get_me");
  asio::co_spawn(io_, on->call(request), [&](std::exception_ptr, Outcome<Json> r) { first = r; });
  asio::co_spawn(io_, on->call(request), [&](std::exception_ptr, Outcome<Json> r) { second = r; });
  io_.poll();
  // Both calls wait for the same open instead of starting one each.
  EXPECT_EQ(authority_->opens, 1);
  authority_->hold_opens->cancel();
  io_.poll();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->has_value() && second->has_value());

  authority_->hold_opens.reset();
  // A single scripted failure: the next open takes it, and the one after that succeeds.
  authority_->open_failures = {PluginError::Unreachable};
  EXPECT_EQ(error_of(call(*on, "linear__list_issues")), PluginError::Unreachable);
  EXPECT_TRUE(call(*on, "linear__list_issues").has_value());
  EXPECT_TRUE(call(*on, "linear__list_issues").has_value());
  // One open for GitHub, one that failed for Linear and one that worked. The last Linear call
  // reuses that result, so a failure is not remembered but a success is.
  EXPECT_EQ(authority_->opens, 3);
}

TEST_F(PluginCallTest, FiveFirstLoadsAtOnceRefuseTheFifthAndASlowOpenGivesUpAfterAMinute) {
  auto on = session();
  authority_->hold_opens = std::make_shared<Control>();
  // Sized in advance, because the completion handlers write to their slot by reference and index;
  // growing the vector later would move the slots.
  std::vector<std::optional<Outcome<Json>>> results(5);
  const char* names[] = {"github__get_me", "linear__list_issues", "blender__get_scene_info",
                         "ryze__google_ads__runRawMutate", "unreal__call_tool"};
  std::vector<Json> requests;
  for (const char* name : names) requests.push_back(call_request(name));
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io_, on->call(requests[i]),
                   [&results, i](std::exception_ptr, Outcome<Json> r) { results[i] = std::move(r); });
  }
  io_.poll();
  // Four loads may be in progress at once. The fifth is refused immediately, without reaching the
  // authority and without waiting for a free place.
  EXPECT_EQ(authority_->opens, 4);
  ASSERT_TRUE(results[4].has_value());
  EXPECT_EQ(error_of(*results[4]), PluginError::PolicyBlocked);
  // The opens stay held, so reaching the limit on the clock is what ends the four waiting calls,
  // and they report the plugin as unreachable, not as blocked.
  clock_.advance(kOpenLimit);
  io_.poll();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(error_of(*results[i]), PluginError::Unreachable) << i;
  }
}

}  // namespace
}  // namespace vz::plugins::gateway
