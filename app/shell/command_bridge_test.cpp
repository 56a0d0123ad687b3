/*
 * Exercises the bridge's native functions directly, with no web view: header parsing, reply
 * encoding, the origin check, admission and the filled-in script text. The JavaScript itself is
 * not run; it is only searched as text. Most tests walk a table of cases and print the case name
 * or input on failure, so a new rule is usually covered by adding a row. The expected reply texts
 * are compared byte for byte, so they also pin the key order and spacing of the JSON writer.
 */
#include "app/shell/command_bridge.hpp"

#include <gtest/gtest.h>

#include "libs/core/json/written_json.hpp"

namespace vz::app::shell {
namespace {

// The process token for the admission and script tests. The refused tokens are built around it: 64
// times "b" has the same length but other content, and its first 63 characters form a true prefix.
const std::string kToken(64, 'a');

TEST(CommandBridge, ReadsOnlyTheExactHeaderAndLeavesTheArgumentsUnread) {
  std::string_view arguments;
  auto call = parse_bridge_header("{\"token\":\"t\",\"cmd\":\"bootstrap\"}\n{\"request\":{\"x\":1}}", arguments);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->token, "t");
  EXPECT_EQ(call->command, "bootstrap");
  EXPECT_EQ(arguments, R"({"request":{"x":1}})");

  // Each entry breaks the header in its own way: empty text, text that is not JSON, a non-object,
  // a missing line break, a missing, mistyped, unknown or repeated member, and nesting where a
  // string belongs. The fifth one holds the arguments inside the header object and has no second
  // line.
  for (std::string_view bad : {
           "",
           "not json\n{}",
           "[]\n{}",
           "\"text\"\n{}",
           R"({"token":"t","cmd":"x","args":{}})",
           "{\"cmd\":\"x\"}\n{}",
           "{\"token\":\"t\"}\n{}",
           "{\"token\":1,\"cmd\":\"x\"}\n{}",
           "{\"token\":\"t\",\"cmd\":\"x\",\"extra\":0}\n{}",
           "{\"token\":\"t\",\"token\":\"u\",\"cmd\":\"x\"}\n{}",
           "{\"token\":\"t\",\"cmd\":{\"deep\":[1]}}\n{}",
       }) {
    // The sentinel shows that a refused call does not touch the output view, so a caller cannot
    // pick up half-read arguments.
    std::string_view rest = "untouched";
    auto refused = parse_bridge_header(bad, rest);
    // Must be an ASSERT, because calling error() on an expected that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), kCallUnreadable) << bad;
    EXPECT_EQ(rest, "untouched") << bad;
  }
}

TEST(CommandBridge, AHeaderMayNameTheReplyMemberToLiftOut) {
  std::string_view arguments;
  // The line break sits in a separate ordinary literal because a raw string would keep "\n" as two
  // characters, and the header would then have no end.
  auto call = parse_bridge_header(R"({"token":"t","cmd":"read_terminal_output","bytes":"bytesBase64"})"
                                  "\n{}",
                                  arguments);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->bytes_member, "bytesBase64");
  auto plain = parse_bridge_header("{\"token\":\"t\",\"cmd\":\"x\"}\n{}", arguments);
  ASSERT_TRUE(plain.has_value());
  // Leaving the member out is valid and gives an empty optional, while a present member of the
  // wrong type, as in the next check, refuses the whole header.
  EXPECT_FALSE(plain->bytes_member.has_value());
  EXPECT_FALSE(parse_bridge_header("{\"token\":\"t\",\"cmd\":\"x\",\"bytes\":1}\n{}", arguments).has_value());
}

TEST(CommandBridge, LiftsTheNamedMembersTextOutOfTheReply) {
  const std::optional<std::string> member = "bytesBase64";
  // Shared by two rows: with the member named, its text is lifted; without it, the same value must
  // go out whole.
  const core::Json output = {{"kind", "output"}, {"sequence", 3}, {"bytesBase64", "aGk="}};
  struct Case {
    std::string name;
    CommandReply reply;
    std::optional<std::string> member;
    std::string text;
    std::optional<std::string> lifted;
  };
  // Only the first row meets all the conditions for lifting. The others fail one each: the member
  // is absent, was not asked for, is a number, the reply is a bare string, or the call failed. In
  // those rows the text must match a plain reply and no lifted text may appear.
  const std::vector<Case> cases = {
      {"output", output, member, R"({"ok":{"kind":"output","sequence":3}})", "aGk="},
      {"no output", core::Json{{"kind", "idle"}}, member, R"({"ok":{"kind":"idle"}})", std::nullopt},
      {"not asked for", output, std::nullopt, encode_bridge_reply(output), std::nullopt},
      {"not text", core::Json{{"bytesBase64", 1}}, member, R"({"ok":{"bytesBase64":1}})", std::nullopt},
      {"not an object", core::Json("aGk="), member, R"({"ok":"aGk="})", std::nullopt},
      {"a failure", std::unexpected(core::Json("No.")), member, R"({"error":"No."})", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases are const, so the by-value parameter receives a copy and the row stays unchanged
    // by the lifting.
    const BridgeMessage message = encode_bridge_message(c.reply, c.member);
    EXPECT_EQ(message.text, c.text) << c.name;
    EXPECT_EQ(message.bytes_base64, c.lifted) << c.name;
  }
}

TEST(CommandBridge, ReadsNoMoreThanTheHeaderCapBeforeTheTokenIsChecked) {
  // A large call without a line break in its first MiB is refused without
  // parsing it; a large arguments text after a small header is not read.
  const std::string endless(kMaxCallHeaderBytes + 10, ' ');
  std::string_view rest;
  EXPECT_FALSE(parse_bridge_header(endless, rest).has_value());
  // The header is 23 bytes, so its line break is at index 23, far below the cap, although the
  // arguments run to 8388622 bytes. The cap applies to the header line and not to the call as a
  // whole.
  const std::string large = "{\"token\":\"t\",\"cmd\":\"x\"}\n{\"request\":\"" + std::string(8u << 20, 'x') + "\"}";
  auto header = parse_bridge_header(large, rest);
  ASSERT_TRUE(header.has_value());
  // The size alone proves that the view covers everything after the first line break, without
  // comparing 8 MiB of text.
  EXPECT_EQ(rest.size(), large.size() - large.find('\n') - 1);
}

TEST(CommandBridge, RepliesCarryEitherTheValueOrTheFailure) {
  EXPECT_EQ(encode_bridge_reply(core::Json{{"a", 1}}), R"({"ok":{"a":1}})");
  // A null value must stay distinct from a failure: it is still wrapped in "ok".
  EXPECT_EQ(encode_bridge_reply(core::Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_bridge_reply(std::unexpected(domain::to_json(domain::CommandError{"workspace_missing", "Gone."}))),
            R"({"error":{"code":"workspace_missing","message":"Gone."}})");
  // The features that answer with a message alone pass a JSON string as the failure, and it must
  // not be turned into an object.
  EXPECT_EQ(encode_bridge_reply(std::unexpected(core::Json("Invalid worktree request."))),
            R"({"error":"Invalid worktree request."})");
}

TEST(CommandBridge, AReplyWrittenAlreadyGoesOutAsItStands) {
  const core::Json value = {{"summaries", {{{"id", "a"}, {"pinned", true}}}}, {"skipped", 2}, {"note", nullptr}};
  const std::string text = core::write_json(value);
  EXPECT_EQ(encode_bridge_reply(core::written_json(text)), "{\"ok\":" + text + "}");
  // Both routes through encode_bridge_reply must give identical bytes, so the page cannot tell
  // whether the body wrote its reply itself.
  EXPECT_EQ(encode_bridge_reply(core::written_json(text)), encode_bridge_reply(value));
  EXPECT_EQ(core::written_json_text(core::written_json(text)), text);
  // Only a value made by written_json may be recognised. If some other binary value or a plain
  // string were, its content would be pasted into the reply unquoted.
  EXPECT_FALSE(core::written_json_text(core::Json::binary({1, 2})).has_value()) << "another binary value";
  EXPECT_FALSE(core::written_json_text(core::Json(text)).has_value()) << "a string";
}

TEST(CommandBridge, ApplicationOriginUrls) {
  // The refused rows include two that share the full origin as a prefix and differ at the very
  // next character, "." and "x". These fail if the check is reduced to starts_with.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"velmora://localhost", true},          {"velmora://localhost/", true},
      {"velmora://localhost/agents/1", true}, {"velmora://localhost?x", true},
      {"velmora://localhost#top", true},      {"velmora://localhost.evil.example/", false},
      {"velmora://localhostx/", false},       {"velmora://other/", false},
      {"https://localhost/", false},          {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_app_origin_url(url, "velmora://localhost"), local) << url;
}

TEST(CommandBridge, AdmitsOnlyTheRightTokenLabelOriginAndCommand) {
  // The sole command granted here, which makes "delete_everything" a refusal by the authority
  // while token, label and page are all right.
  const std::vector<std::string_view> commands = {"bootstrap"};
  const web::CommandAuthority authority = web::main_window_authority(commands);
  const std::string origin = "velmora://localhost";
  struct Case {
    std::string name;
    std::string label;
    std::string page;
    std::string token;
    std::string command;
    bool admitted;
  };
  // Each refused row changes one thing from the first, admitted row, so a failure points at the
  // rule that stopped working.
  const std::vector<Case> cases = {
      {"main page of the main web view", "main", "velmora://localhost/", kToken, "bootstrap", true},
      {"a deep route of the application", "main", "velmora://localhost/agents/1", kToken, "bootstrap", true},
      {"wrong token", "main", "velmora://localhost/", std::string(64, 'b'), "bootstrap", false},
      {"no token", "main", "velmora://localhost/", "", "bootstrap", false},
      {"token prefix", "main", "velmora://localhost/", kToken.substr(0, 63), "bootstrap", false},
      {"another web view", "browser", "velmora://localhost/", kToken, "bootstrap", false},
      {"a page of another origin", "main", "https://example.com/", kToken, "bootstrap", false},
      {"a command nobody granted", "main", "velmora://localhost/", kToken, "delete_everything", false},
  };
  for (const Case& c : cases) {
    // BridgeCaller holds views, not copies, so the strings of the row must outlive it; they do, as
    // the table outlives the loop.
    const BridgeCaller caller{.webview_label = c.label, .page_url = c.page, .presented_token = c.token};
    EXPECT_EQ(admits_call(authority, origin, kToken, caller, c.command), c.admitted) << c.name;
  }
  // Label, page and command are all acceptable here and the two empty tokens are equal, so only
  // the explicit empty-token check can refuse this call.
  const BridgeCaller caller{.webview_label = "main", .page_url = "velmora://localhost/", .presented_token = ""};
  EXPECT_FALSE(admits_call(authority, origin, "", caller, "bootstrap")) << "an empty process token admits nothing";
}

TEST(CommandBridge, PageScriptCarriesTheTokenAndTheDragRegionMarker) {
  const std::string script = bridge_script(kToken);
  EXPECT_NE(script.find(kToken), std::string::npos);
  EXPECT_NE(script.find("messageHandlers"), std::string::npos);
  EXPECT_NE(script.find("data-vz-drag-region"), std::string::npos);
  // This looks for any "@" at all, so script text added later must avoid that character outside
  // placeholders, even in its comments.
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
}

}  // namespace
}  // namespace vz::app::shell
