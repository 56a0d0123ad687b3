/*
 * Checks the JSON forms of commands and command results against tables of accepted and refused
 * text. Commands go through a helper that parses and decodes in one step, and are then inspected
 * as typed values or written back. Expected output is compared as whole strings, so the order of
 * members is tested along with their values.
 */
#include "remote/kit/wire/commands.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::remote::kit::wire {
namespace {

using core::Json;
using vz::testing::error_of;

// Turns a parse failure and a decode failure into the same nullopt. A refused row therefore shows
// that the text is not accepted, not which stage refused it. Callers that dereference the result
// rely on their JSON being valid.
std::optional<RemoteCommand> decoded(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) return std::nullopt;
  auto command = RemoteCommand::from_json(*value);
  if (!command) return std::nullopt;
  return std::move(*command);
}

TEST(RemoteCommand, DecodesWhatItsTableAllowsAndNothingElse) {
  // The number rows sit on type limits: 4294967295 is the largest u32 epoch and 4294967296 is one
  // past it; 9223372036854775808 is one past the largest int64. Integers must also be written as
  // integers, so 2.0 and 1e3 are refused although their values are whole. Names are exact:
  // `threadId` is an ignored stranger that leaves `threadID` missing, and "Ping" is no known type.
  // Null stands for absent in optional fields only.
  struct Case {
    std::string_view json;
    bool accepted;
  } cases[] = {
      {R"({"type":"ping"})", true},
      {R"({"type":"ping","extra":[1,{"x":null}],"threadID":5})", true},
      {R"({"type":"chat.send","threadID":"t","text":"hi"})", true},
      {R"({"type":"chat.send","threadID":"t"})", false},
      {R"({"type":"chat.send","threadId":"t","text":"hi"})", false},
      {R"({"type":"chat.send","threadID":null,"text":"hi"})", false},
      {R"({"type":"chat.start","text":"go"})", true},
      {R"({"type":"chat.start","text":"go","title":null,"agentID":null})", true},
      {R"({"type":"chat.start","title":"t"})", false},
      {R"({"type":"chat.stop","threadID":"t"})", true},
      {R"({"type":"approval.decide","approvalID":"a","threadID":"t","decision":"allowOnce","nonce":"n"})", true},
      {R"({"type":"approval.decide","approvalID":"a","threadID":"t","decision":"allow","nonce":"n"})", false},
      {R"({"type":"approval.decide","approvalID":"a","threadID":"t","decision":{"deny":null},"nonce":"n"})", false},
      {R"({"type":"routine.run","routineID":"r"})", true},
      {R"({"type":"thread.fetch","threadID":"t"})", true},
      {R"({"type":"thread.fetch","threadID":"t","limit":-5})", true},
      {R"({"type":"thread.fetch","threadID":"t","limit":null})", false},
      {R"({"type":"thread.fetch","threadID":"t","limit":2.0})", false},
      {R"({"type":"thread.fetch","threadID":"t","limit":9223372036854775808})", false},
      {R"({"type":"thread.fetch","threadID":"t","limit":"5"})", false},
      {R"({"type":"rekey","epoch":4294967295,"ephemeralPub":"k"})", true},
      {R"({"type":"rekey","epoch":4294967296,"ephemeralPub":"k"})", false},
      {R"({"type":"rekey","epoch":-1,"ephemeralPub":"k"})", false},
      {R"({"type":"rekey","epoch":1e3,"ephemeralPub":"k"})", false},
      {R"({"type":"rekey","epoch":1})", false},
      {R"({"type":"resource.request","request":{"operation":"snapshot.refresh"}})", true},
      {R"({"type":"resource.request","request":{"operation":"files"}})", false},
      {R"({"type":"resource.request"})", false},
      {R"({"type":"workspace.list"})", false},
      {R"({"type":"Ping"})", false},
      {R"({"type":7})", false},
      {R"({"threadID":"t"})", false},
      {R"("ping")", false},
      {R"(["ping"])", false},
      {"null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.json).has_value(), c.accepted) << c.json;
}

TEST(RemoteCommand, FillsDefaultsAndKnowsItsTypeAndScope) {
  // Neither `before` nor `limit` is given, so this shows the two ways to be absent: an empty
  // optional and the default of 100.
  const RemoteCommand fetch = *decoded(R"({"type":"thread.fetch","threadID":"t"})");
  const auto& f = std::get<ThreadFetch>(fetch.value);
  EXPECT_EQ(f.limit, 100);
  EXPECT_FALSE(f.before);
  // A negative limit comes through unchanged; decoding neither clamps nor refuses it.
  EXPECT_EQ(std::get<ThreadFetch>(decoded(R"({"type":"thread.fetch","threadID":"t","limit":-5})")->value).limit, -5);
  const auto start = std::get<ChatStart>(decoded(R"({"type":"chat.start","text":"go","title":""})")->value);
  // An empty string is a value, so the title is present and empty, unlike the absent agent_id
  // below.
  EXPECT_EQ(start.title, "");
  EXPECT_FALSE(start.agent_id);

  // Covers the nine command types, with resource.request twice because its scope comes from the
  // operation it carries rather than from the command type.
  struct Case {
    std::string_view json;
    std::string_view type;
    RemoteScope scope;
  } cases[] = {
      {R"({"type":"ping"})", "ping", RemoteScope::Read},
      {R"({"type":"rekey","epoch":1,"ephemeralPub":"k"})", "rekey", RemoteScope::Read},
      {R"({"type":"thread.fetch","threadID":"t"})", "thread.fetch", RemoteScope::Read},
      {R"({"type":"chat.send","threadID":"t","text":"x"})", "chat.send", RemoteScope::Control},
      {R"({"type":"chat.start","text":"x"})", "chat.start", RemoteScope::Control},
      {R"({"type":"chat.stop","threadID":"t"})", "chat.stop", RemoteScope::Control},
      {R"({"type":"routine.run","routineID":"r"})", "routine.run", RemoteScope::Control},
      {R"({"type":"approval.decide","approvalID":"a","threadID":"t","decision":"allowForSession","nonce":"n"})",
       "approval.decide", RemoteScope::Approve},
      {R"({"type":"resource.request","request":{"operation":"git.commit"}})", "resource.request", RemoteScope::GitWrite},
      {R"({"type":"resource.request","request":{"operation":"chat.create"}})", "resource.request", RemoteScope::Control},
  };
  for (const Case& c : cases) {
    const RemoteCommand command = *decoded(c.json);
    EXPECT_EQ(command.wire_type(), c.type);
    EXPECT_EQ(command.required_scope(), c.scope) << c.json;
    // Feeds the written form back to the reader, which catches a writer that uses another
    // variant's tag or leaves out a required field.
    EXPECT_EQ(RemoteCommand::from_json(to_json(command))->wire_type(), c.type) << "written back";
  }
}

TEST(RemoteCommand, IsWrittenWithItsTypeFirst) {
  // agent_id and provider are unset and must vanish from the text instead of appearing as null.
  const RemoteCommand start{ChatStart{.title = "T", .text = "go"}};
  EXPECT_EQ(core::write_json(to_json(start)), R"({"type":"chat.start","title":"T","text":"go"})");
  // The limit is written even when it equals the default, so the text does not depend on the
  // reader knowing 100.
  const RemoteCommand fetch{ThreadFetch{.thread_id = "t"}};
  EXPECT_EQ(core::write_json(to_json(fetch)), R"({"type":"thread.fetch","threadID":"t","limit":100})");
}

TEST(RemoteCommandResult, WritesAndReadsByItsRules) {
  EXPECT_EQ(core::write_json(to_json(RemoteCommandResult{.cmd_id = "c", .outcome = RemoteCommandOutcome::Ok})),
            R"({"cmdID":"c","outcome":"ok"})");
  // The message is set but empty: it has to be written as "", because only an unset optional is
  // omitted.
  const RemoteCommandResult full{.cmd_id = "c", .outcome = RemoteCommandOutcome::Refused, .message = "", .thread_id = "t"};
  EXPECT_EQ(core::write_json(to_json(full)), R"({"cmdID":"c","outcome":"refused","message":"","threadID":"t"})");
  EXPECT_EQ(read_command_result(to_json(full)).value(), full);
  // A null thread reads as absent and the unknown `x` is skipped, so the result equals one built
  // without either.
  EXPECT_EQ(parse_command_result(R"({"cmdID":"c","outcome":"duplicate","threadID":null,"x":1})").value(),
            (RemoteCommandResult{.cmd_id = "c", .outcome = RemoteCommandOutcome::Duplicate}));
  // In order: a name in the wrong case, no outcome, a repeated key, no cmdID, a cmdID of the wrong
  // type, and the array form. The repeated key is refused even though both copies agree.
  for (std::string_view bad : {R"({"cmdID":"c","outcome":"OK"})", R"({"cmdID":"c"})",
                               R"({"cmdID":"c","outcome":"ok","outcome":"ok"})", R"({"outcome":"ok"})",
                               R"({"cmdID":1,"outcome":"ok"})", R"(["c","ok"])"}) {
    EXPECT_FALSE(parse_command_result(bad)) << bad;
  }
}

// Also covers the empty object, which is a valid map without entries, and the two ways the whole
// read fails.
TEST(RemoteCommandResult, ReadsTheCompletedMapLaterDuplicateWinning) {
  EXPECT_TRUE(read_completed(Json::object()).value().empty());
  Json completed = Json::object();
  // Reaches the member list itself, since assigning through completed["c1"] would replace the
  // first entry rather than add a second one.
  auto& members = completed.get_ref<Json::object_t&>();
  members.push_back({"c1", to_json(RemoteCommandResult{.cmd_id = "c1", .outcome = RemoteCommandOutcome::Ok})});
  members.push_back({"c2", to_json(RemoteCommandResult{.cmd_id = "c2", .outcome = RemoteCommandOutcome::Failed})});
  members.push_back({"c1", to_json(RemoteCommandResult{.cmd_id = "c1", .outcome = RemoteCommandOutcome::Expired})});
  const auto read = read_completed(completed).value();
  // Three members were added under two ids, so the second "c1" must replace the first, and its
  // outcome Expired must be the one kept.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("c1").outcome, RemoteCommandOutcome::Expired);
  // This entry lacks an outcome. The good results for c1 and c2 do not rescue the read: it fails
  // as a whole.
  members.push_back({"c3", Json{{"cmdID", "c3"}}});
  EXPECT_FALSE(read_completed(completed));
  EXPECT_FALSE(read_completed(Json::array()));
}

}  // namespace
}  // namespace vz::remote::kit::wire
