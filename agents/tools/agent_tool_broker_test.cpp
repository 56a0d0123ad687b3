#include "agents/tools/agent_tool_broker.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using R = AgentToolRejection;
namespace call = tool_call;

const std::string kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

AgentToolCapability capability(bool reflection = false, bool scheduling = false, bool messaging = false) {
  return {.reflection = reflection,
          .scheduling = scheduling,
          .messaging = messaging,
          .capability_id = *core::Uuid::parse("11111111-1111-4111-8111-111111111111"),
          .agent_id = *core::Uuid::parse("22222222-2222-4222-8222-222222222222"),
          .thread_id = *core::Uuid::parse("33333333-3333-4333-8333-333333333333")};
}
const AgentToolCapability kAll = capability(false, true, true);

std::string envelope(const std::string& method, const std::string& params, const std::string& id = kId,
                     const std::string& version = "1", const std::string& jsonrpc = "\"2.0\"") {
  return R"({"schema_version":)" + version + R"(,"jsonrpc":)" + jsonrpc + R"(,"id":")" + id + R"(","method":")" +
         method + R"(","params":)" + params + "}";
}
std::string call_request(const std::string& tool, const std::string& arguments, const std::string& key = kKey) {
  std::string params = R"({"name":")" + tool + R"(","arguments":)" + arguments;
  if (!key.empty()) params += R"(,"idempotency_key":")" + key + "\"";
  return envelope("tools/call", params + "}");
}

std::optional<R> rejection(const BrokerResult<AgentToolBrokerOutput>& result) {
  return result ? std::nullopt : std::optional<R>(result.error());
}
std::optional<R> rejection_of(const std::string& request, const AgentToolCapability& cap = kAll) {
  return rejection(AgentToolBroker::dispatch_json(cap, request));
}
AgentToolCall parsed(const std::string& tool, const std::string& arguments, const std::string& key = kKey) {
  auto result = AgentToolBroker::dispatch_json(kAll, call_request(tool, arguments, key));
  EXPECT_TRUE(result.has_value()) << arguments << " " << (result ? "" : rejection_name(result.error()));
  if (!result || !std::holds_alternative<AgentToolIntent>(*result)) return call::AgentsList{};
  return std::get<AgentToolIntent>(*result).call;
}

std::vector<AgentToolName> names(const std::vector<AgentToolDescriptor>& tools) {
  std::vector<AgentToolName> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

TEST(AgentToolBroker, CatalogFollowsTheCapability) {
  using N = AgentToolName;
  EXPECT_EQ(names(AgentToolBroker::catalog(capability(true))),
            (std::vector<N>{N::MemoryAdd, N::MemoryUpdate, N::MemoryForget, N::MemorySearch, N::SkillUsed}));
  EXPECT_EQ(names(AgentToolBroker::catalog(kAll)),
            (std::vector<N>{N::MemoryAdd, N::MemoryUpdate, N::MemoryForget, N::MemorySearch, N::SessionSearch,
                            N::SkillUsed, N::Schedule, N::AgentsList, N::AgentSend}));
  const auto tools = AgentToolBroker::catalog(kAll);
  EXPECT_TRUE(tools[2].destructive);
  EXPECT_TRUE(tools[3].read_only && tools[4].read_only && tools[7].read_only);
  EXPECT_FALSE(tools[0].read_only || tools[8].read_only);
  EXPECT_EQ(std::vector<std::string_view>(tools[6].properties.begin(), tools[6].properties.end()),
            (std::vector<std::string_view>{"action", "name", "prompt", "every", "at", "weekdays", "cron", "id"}));
}

TEST(AgentToolBroker, EnvelopeChecksRunInTheirOrder) {
  const std::string list = envelope("tools/list", "{}");
  const std::string padded = list + std::string(24'000 - list.size(), ' ');
  struct Case {
    std::string request;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {"", R::InvalidRequest},
      {"   \n\t", R::InvalidRequest},
      {padded, std::nullopt},
      {padded + " ", R::Oversized},
      {std::string(24'001, '{'), R::Oversized},
      {list, std::nullopt},
      {R"([1,"2.0",")" + kId + R"(","tools/list",[]])", std::nullopt},
      {R"([1,"2.0",")" + kId + R"(","tools/list"])", R::InvalidRequest},
      {list + " x", R::InvalidRequest},
      {R"({"schema_version":1,"jsonrpc":"2.0","id":")" + kId + R"(","method":"tools/list"})", R::InvalidRequest},
      {list.substr(0, list.size() - 1) + R"(,"extra":1})", R::InvalidRequest},
      {list.substr(0, list.size() - 1) + R"(,"params":{}})", R::InvalidRequest},
      {envelope("tools/list", "{}", kId, "\"1\""), R::InvalidRequest},
      {envelope("tools/list", "{}", kId, "1.0"), R::InvalidRequest},
      {envelope("tools/list", "{}", kId, "65536"), R::InvalidRequest},
      {envelope("tools/list", "{}", "not-a-uuid"), R::InvalidRequest},
      {envelope("tools/list", "{}", kId, "2", "\"1.0\""), R::UnsupportedSchema},
      {envelope("tools/list", "{}", kNil, "0"), R::UnsupportedSchema},
      {envelope("tools/list", "{}", kId, "1", "\"2.00\""), R::InvalidRequest},
      {envelope("tools/list", "{}", kId, "1", "2.0"), R::InvalidRequest},
      {envelope("tools/list", "{}", kNil), R::InvalidRequest},
      {envelope("tools/remove", "{}"), R::InvalidRequest},
      {envelope("tools/list", "[]"), std::nullopt},
      {envelope("tools/list", "null"), R::InvalidArguments},
      {envelope("tools/list", R"({"a":1})"), R::InvalidArguments},
      {envelope("tools/call", "{}"), R::InvalidArguments},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_of(c.request), c.expected) << c.request.substr(0, 200);
  }
}

TEST(AgentToolBroker, IdsAreReadInEveryUuidSpelling) {
  for (const std::string& id : {kId, std::string("67e5504410b1426f9247bb680e5fe0c8"), "{" + kId + "}",
                               "urn:uuid:" + kId}) {
    auto listed = AgentToolBroker::dispatch_json(kAll, envelope("tools/list", "{}", id));
    ASSERT_TRUE(listed.has_value()) << id;
    const auto& list = std::get<AgentToolList>(*listed);
    EXPECT_EQ(list.id.to_string(), kId);
    EXPECT_EQ(list.tools.size(), 9u);
  }
  auto called = AgentToolBroker::dispatch_json(kAll, call_request("memory_add", R"({"text":"x"})", "{" + kKey + "}"));
  ASSERT_TRUE(called.has_value());
  const auto& intent = std::get<AgentToolIntent>(*called);
  EXPECT_EQ(intent.idempotency_key->to_string(), kKey);
  EXPECT_EQ(intent.request_id.to_string(), kId);
  EXPECT_EQ(intent.agent_id, kAll.agent_id);
  EXPECT_EQ(intent.thread_id, kAll.thread_id);
  EXPECT_EQ(intent.capability_id, kAll.capability_id);
}

TEST(AgentToolBroker, CallChecksAndIdempotencyKeys) {
  struct Case {
    std::string request;
    AgentToolCapability cap;
    std::optional<R> expected;
  };
  const auto no_key = [](const std::string& tool, const std::string& arguments) {
    return call_request(tool, arguments, "");
  };
  const std::vector<Case> cases = {
      {call_request("session_search", R"({"query":"x"})"), capability(true), R::ToolUnavailable},
      {call_request("schedule", R"({"action":"list"})"), capability(), R::ToolUnavailable},
      {call_request("agent_send", R"({"to":"a","message":"b"})"), capability(), R::ToolUnavailable},
      {call_request("Memory_add", R"({"text":"x"})"), kAll, R::InvalidArguments},
      {call_request("memory_search", R"({"query":"x"})", kNil), kAll, R::InvalidIdempotencyKey},
      {call_request("memory_add", R"({"text":""})", kNil), kAll, R::InvalidIdempotencyKey},
      {call_request("memory_add", R"({"text":"x"})", "nope"), kAll, R::InvalidArguments},
      {no_key("memory_search", R"({"query":"x"})"), kAll, std::nullopt},
      {no_key("session_search", R"({"query":"x"})"), kAll, std::nullopt},
      {no_key("schedule", R"({"action":"list"})"), kAll, std::nullopt},
      {no_key("agents_list", "{}"), kAll, std::nullopt},
      {envelope("tools/call", R"({"name":"agents_list"})"), kAll, std::nullopt},
      {envelope("tools/call", R"(["agents_list",[],null])"), kAll, std::nullopt},
      {envelope("tools/call", R"(["agents_list",[]])"), kAll, R::InvalidArguments},
      {envelope("tools/call", R"({"name":"agents_list","extra":1})"), kAll, R::InvalidArguments},
      {no_key("memory_add", R"({"text":"x"})"), kAll, R::IdempotencyKeyRequired},
      {no_key("memory_add", R"({"text":"  "})"), kAll, R::EmptyText},
      {no_key("schedule", R"({"action":"run","name":"daily"})"), kAll, R::IdempotencyKeyRequired},
      {no_key("agent_send", R"({"to":"a","message":"b"})"), kAll, R::IdempotencyKeyRequired},
      {no_key("skill_used", R"({"name":"brew"})"), kAll, R::IdempotencyKeyRequired},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_of(c.request, c.cap), c.expected) << c.request;
}

TEST(AgentToolBroker, ArgumentShapes) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {"memory_add", R"({"text":"x","color":"red"})", R::InvalidArguments},
      {"memory_add", R"({})", R::InvalidArguments},
      {"memory_add", R"({"text":null})", R::InvalidArguments},
      {"memory_add", R"({"text":5})", R::InvalidArguments},
      {"memory_add", R"("x")", R::InvalidArguments},
      {"memory_add", R"(["x",null,null,null])", std::nullopt},
      {"memory_add", R"(["x",null,null])", R::InvalidArguments},
      {"memory_add", R"({"text":"x","target":"User"})", R::InvalidArguments},
      {"memory_add", R"({"text":"x","target":{"user":null}})", std::nullopt},
      {"memory_add", R"({"text":"x","target":{"user":1}})", R::InvalidArguments},
      {"memory_add", R"({"text":"x","target":"user","kind":"memory"})", R::InvalidArguments},
      {"memory_add", R"({"text":"x","why":""})", R::EmptyText},
      {"memory_add", R"({"text":"x","why":null})", std::nullopt},
      {"skill_used", R"({"name":"brew","outcome":"great"})", R::InvalidArguments},
      {"agents_list", R"({"a":1})", R::InvalidArguments},
      {"agents_list", R"(null)", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":""})", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":"a b"})", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":"a\tb"})", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":"a\u0085b"})", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":"a\u3000b"})", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":")" + std::string(129, 'c') + "\"}", R::InvalidArguments},
      {"session_search", R"({"query":"x","cursor":")" + std::string(128, 'c') + "\"}", std::nullopt},
      {"session_search", R"({"query":"x","cursor":"ghp_)" + std::string(36, 'A') + "\"}", R::CredentialRefused},
      {"memory_add", R"({"text":"password=hunter22x"})", R::CredentialRefused},
      {"agent_send", R"({"to":"a","message":"-----BEGIN PRIVATE KEY-----\nabc"})", R::CredentialRefused},
      {"memory_update", R"({"old_text":"a","new_text":"nul\u0000here"})", R::TextTooLong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_of(call_request(c.tool, c.arguments)), c.expected) << c.tool << " " << c.arguments;
  }
}

std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(AgentToolBroker, TextLimitsCountCharactersAfterTrimming) {
  const std::string four_bytes = "\xF0\x9F\x8D\xB5";  // a tea cup
  struct Case {
    std::string tool;
    std::string member;
    std::string text;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {"memory_add", "text", std::string(4'000, 'a'), std::nullopt},
      {"memory_add", "text", "  " + std::string(4'000, 'a') + "\\n", std::nullopt},
      {"memory_add", "text", std::string(4'001, 'a'), R::TextTooLong},
      {"memory_add", "text", repeat(four_bytes, 3'500), R::TextTooLong},
      {"memory_add", "text", repeat(four_bytes, 3'072), std::nullopt},
      {"memory_add", "text", "\\u3000 \\t", R::EmptyText},
      {"session_search", "query", repeat(four_bytes, 256), std::nullopt},
      {"session_search", "query", repeat(four_bytes, 257), R::TextTooLong},
      {"memory_forget", "match", std::string(257, 'm'), R::TextTooLong},
      {"memory_search", "query", std::string(256, 'q'), std::nullopt},
      {"skill_used", "name", std::string(257, 'n'), R::TextTooLong},
  };
  for (const Case& c : cases) {
    std::string arguments = "{\"" + c.member + "\":\"" + c.text + "\"";
    if (c.tool == "memory_update") arguments += R"(,"new_text":"x")";
    EXPECT_EQ(rejection_of(call_request(c.tool, arguments + "}")), c.expected)
        << c.tool << " " << c.text.size();
  }
  const auto add = std::get<call::MemoryAdd>(parsed("memory_add", R"({"text":"  likes tea \n","kind":"user"})"));
  EXPECT_EQ(add.text, "likes tea");
  EXPECT_EQ(add.target, AgentMemoryTarget::User);
  EXPECT_FALSE(add.why.has_value());
  EXPECT_EQ(std::get<call::MemoryAdd>(parsed("memory_add", R"({"text":"x"})")).target, AgentMemoryTarget::Memory);
  const auto search = std::get<call::MemorySearch>(parsed("memory_search", R"({"query":" tea "})", ""));
  EXPECT_EQ(search.query, "tea");
  EXPECT_EQ(search.limit, 12u);
  EXPECT_FALSE(search.target.has_value());
  const auto session = std::get<call::SessionSearch>(parsed("session_search", R"({"query":"x","cursor":"17:abc"})"));
  EXPECT_EQ(session.cursor, "17:abc");
}

TEST(AgentToolBroker, ScheduleMembersFollowTheAction) {
  const std::string id = kKey;
  struct Case {
    std::string arguments;
    std::optional<R> expected;
  };
  const std::vector<Case> cases = {
      {R"({"action":"list","name":""})", R::InvalidArguments},
      {R"({"action":"list","id":null})", std::nullopt},
      {R"({"action":"create","name":"n","prompt":"p","every":"1h"})", std::nullopt},
      {R"({"action":"create","name":"n","prompt":"p","every":"1h","cron":"* * * * *"})", R::InvalidArguments},
      {R"({"action":"create","name":"n","prompt":"p"})", R::InvalidArguments},
      {R"({"action":"create","name":"n","prompt":"p","every":"1h","weekdays":"mon"})", R::InvalidArguments},
      {R"({"action":"create","name":"n","prompt":"p","weekdays":"mon"})", R::InvalidArguments},
      {R"({"action":"create","name":"n","prompt":"p","at":"09:00","id":")" + id + "\"}", R::InvalidArguments},
      {R"({"action":"create","prompt":"p","at":"09:00"})", R::InvalidArguments},
      {R"({"action":"create","name":" ","at":"09:00"})", R::EmptyText},
      {R"({"action":"create","name":"n","at":"09:00"})", R::InvalidArguments},
      {R"({"action":"create","name":"n","prompt":"p","at":" "})", R::EmptyText},
      {R"({"action":"pause","id":")" + kNil + "\"}", R::InvalidArguments},
      {R"({"action":"pause","id":"daily"})", R::InvalidArguments},
      {R"({"action":"pause","id":")" + id + R"(","name":"n"})", R::InvalidArguments},
      {R"({"action":"remove"})", R::InvalidArguments},
      {R"({"action":"run","name":"n","every":"1h"})", R::InvalidArguments},
      {R"({"action":"start","name":"n"})", R::InvalidArguments},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_of(call_request("schedule", c.arguments)), c.expected) << c.arguments;

  const auto at = std::get<call::ScheduleCreate>(
      parsed("schedule", R"({"action":"create","name":" Tea ","prompt":"Brew","at":"16:00","weekdays":"mon,fri"})"));
  EXPECT_EQ(at.name, "Tea");
  EXPECT_EQ(std::get<call::At>(at.cadence), (call::At{"16:00", "mon,fri"}));
  const auto cron = std::get<call::ScheduleCreate>(
      parsed("schedule", R"(["create","n","p",null,null,null,"0 9 * * *",null])"));
  EXPECT_EQ(std::get<call::Cron>(cron.cadence).cron, "0 9 * * *");
  const auto resume = std::get<call::ScheduleSetEnabled>(parsed("schedule", R"({"action":"resume","name":"Tea"})"));
  EXPECT_TRUE(resume.enabled);
  EXPECT_EQ(std::get<std::string>(resume.routine), "Tea");
  const auto pause =
      std::get<call::ScheduleSetEnabled>(parsed("schedule", R"({"action":{"pause":null},"id":"urn:uuid:)" + id + "\"}"));
  EXPECT_FALSE(pause.enabled);
  EXPECT_EQ(std::get<core::Uuid>(pause.routine).to_string(), id);
  EXPECT_TRUE(std::holds_alternative<call::ScheduleRemove>(parsed("schedule", R"({"action":"remove","name":"x"})")));
  EXPECT_TRUE(std::holds_alternative<call::ScheduleRun>(parsed("schedule", R"({"action":"run","name":"x"})")));
}

TEST(AgentToolBroker, EveryToolParsesItsCallForm) {
  EXPECT_EQ(std::get<call::MemoryUpdate>(parsed("memory_update", R"({"old_text":"a","new_text":"b","target":"user"})")),
            (call::MemoryUpdate{"a", "b", AgentMemoryTarget::User}));
  EXPECT_EQ(std::get<call::MemoryForget>(parsed("memory_forget", R"({"match":"a"})")),
            (call::MemoryForget{"a", AgentMemoryTarget::Memory}));
  EXPECT_EQ(std::get<call::SkillUsed>(parsed("skill_used", R"({"name":"brew","outcome":"revised"})")),
            (call::SkillUsed{"brew", AgentSkillOutcome::Revised}));
  EXPECT_EQ(std::get<call::AgentSend>(parsed("agent_send", R"({"to":" Agent 2 ","message":"hi"})")),
            (call::AgentSend{"Agent 2", "hi"}));
  EXPECT_EQ(std::get<call::MemoryAdd>(parsed("memory_add", R"({"text":"a","why":" b "})")).why, "b");
}

}  // namespace
}  // namespace vz::agents
