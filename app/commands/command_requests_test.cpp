/*
 * Pins down which JSON texts the readers of request values take and which they refuse. Both tests
 * run a table of texts through a reader, then look closer at one result: the refusal's path and
 * message in the first, the decoded members in the second. A row's text is streamed into the
 * failure output, so a failing row names itself.
 */
#include "app/commands/command_requests.hpp"

#include <gtest/gtest.h>

namespace vz::app::commands {
namespace {

// value() throws on text that does not parse, so the tables must hold valid JSON; refusals then
// come from the reader under test, not the parser.
core::Json json(std::string_view text) { return core::parse_json(text).value(); }

TEST(RequestEnumerations, ExactNamesOrTheSingleNullMemberForm) {
  struct Case {
    std::string text;
    std::optional<AgentMemoryEditKind> edit;
  };
  // A name counts as a bare string or as the sole member of an object whose value is null. Case
  // matters, and a second member or a value such as 1 or {} is refused.
  const std::vector<Case> cases = {
      {R"("structured")", AgentMemoryEditKind::Structured},
      {R"("rawBuilderEdit")", AgentMemoryEditKind::RawBuilderEdit},
      {R"({"structured":null})", AgentMemoryEditKind::Structured},
      {R"({"rawBuilderEdit":null})", AgentMemoryEditKind::RawBuilderEdit},
      {R"("Structured")", std::nullopt},
      {R"("raw_builder_edit")", std::nullopt},
      {R"({"structured":1})", std::nullopt},
      {R"({"structured":{}})", std::nullopt},
      {R"({"structured":null,"rawBuilderEdit":null})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_agent_memory_edit_kind(json(c.text));
    // A refused read becomes nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(read.has_value() ? std::optional(*read) : std::nullopt, c.edit) << c.text;
  }
  // The caller's path must come back in the error, and the message must list both accepted names.
  auto refused = read_agent_memory_edit_kind(json(R"("other")"), "$.request.editKind");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().path, "$.request.editKind");
  EXPECT_NE(refused.error().message.find("structured"), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("rawBuilderEdit"), std::string::npos) << refused.error().message;

  EXPECT_EQ(read_chat_attachment_pick_kind(json(R"("files")")), ChatAttachmentPickKind::Files);
  EXPECT_EQ(read_chat_attachment_pick_kind(json(R"({"folder":null})")), ChatAttachmentPickKind::Folder);
  EXPECT_FALSE(read_chat_attachment_pick_kind(json(R"("Folder")")).has_value());
}

TEST(FileLinkOrigin, TaggedByKindWithExactlyTheKindsMembers) {
  const std::string session = R"("sessionId":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01")";
  const std::string owner = R"("owner":{"paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000002","kind":"agent",)"
                            R"("agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003"})";
  const std::string workspace = R"("workspaceId":"0190c4f2-5a3b-7c1d-8e9f-000000000004")";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The first row puts kind last, so the reader cannot rely on member order. A member of the other
  // kind is refused, as in the workspace row that also carries sessionId.
  const std::vector<Case> cases = {
      {"{" + session + "," + owner + R"(,"kind":"terminal"})", true},
      {R"({"kind":"workspace",)" + workspace + "}", true},
      {"{" + workspace + "}", false},
      {R"({"kind":"Workspace",)" + workspace + "}", false},
      {R"({"kind":"file",)" + workspace + "}", false},
      {R"({"kind":"workspace"})", false},
      {R"({"kind":"workspace",)" + workspace + "," + session + "}", false},
      {R"({"kind":"terminal",)" + session + "}", false},
      {R"({"kind":"terminal",)" + session + R"(,"owner":{"kind":"agent"}})", false},
      {R"({"kind":"workspace","workspaceId":"not-a-uuid"})", false},
      {R"(["workspace"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_file_link_origin(json(c.text)).has_value(), c.accepted) << c.text;
  }
  auto terminal = read_file_link_origin(json("{" + session + "," + owner + R"(,"kind":"terminal"})"));
  ASSERT_TRUE(terminal.has_value());
  // std::get throws if the origin was decoded as another alternative.
  const auto& origin = std::get<FileLinkOrigin::Terminal>(terminal->value);
  EXPECT_EQ(origin.session_id.to_string(), "6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01");
  EXPECT_EQ(std::get<domain::TerminalOwner::Agent>(origin.owner.value).agent_id.to_string(),
            "0190c4f2-5a3b-7c1d-8e9f-000000000003");
}

}  // namespace
}  // namespace vz::app::commands
