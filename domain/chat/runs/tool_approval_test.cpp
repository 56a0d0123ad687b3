/*
 * Fixes the JSON form of approvals and the spelling of risks and decisions. Approvals are checked
 * as exact text, risks by a round trip through JSON, and decisions by a table of accepted and
 * rejected values followed by checks on the error messages. The tests share one sample approval,
 * which each builds anew and then alters.
 */
#include "domain/chat/runs/tool_approval.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// The values follow the struct's field order, so reordering its members breaks this initializer.
// Detail starts absent, which the null and equality checks below depend on.
PendingToolApproval approval() {
  return {"ap-1", "Bash", "Run make", std::nullopt, RemoteApprovalRisk::Command, "Runs a shell command."};
}

TEST(ToolApproval, WritesAllSixMembersInOrder) {
  PendingToolApproval value = approval();
  // Comparing raw text rather than parsed JSON is what pins member order, the explicit null and
  // the lack of spaces.
  const std::string expected =
      R"({"id":"ap-1","toolName":"Bash","title":"Run make","detail":null,"risk":"command","impact":"Runs a shell command."})";
  EXPECT_EQ(write_pending_tool_approval(value), expected);
  std::ostringstream sink;
  write_pending_tool_approval(value, sink);
  EXPECT_EQ(sink.str(), expected);
  value.detail = "make all";
  value.risk = RemoteApprovalRisk::FileChange;
  EXPECT_EQ(
      write_pending_tool_approval(value),
      R"({"id":"ap-1","toolName":"Bash","title":"Run make","detail":"make all","risk":"fileChange","impact":"Runs a shell command."})");
}

TEST(ToolApproval, RiskNames) {
  const std::pair<RemoteApprovalRisk, std::string> names[] = {
      {RemoteApprovalRisk::CreditUse, "creditUse"},   {RemoteApprovalRisk::ExternalWrite, "externalWrite"},
      {RemoteApprovalRisk::Unknown, "unknown"},       {RemoteApprovalRisk::Command, "command"},
      {RemoteApprovalRisk::FileChange, "fileChange"},
  };
  for (const auto& [risk, name] : names) {
    EXPECT_EQ(to_json(risk), core::Json(name));
    EXPECT_EQ(read_remote_approval_risk(core::Json(name)), risk);
  }
}

TEST(ToolApproval, EqualityIsFieldByField) {
  EXPECT_EQ(approval(), approval());
  PendingToolApproval other = approval();
  other.impact = "Something else.";
  EXPECT_NE(approval(), other);
  // Starting again from the sample keeps each comparison to a single changed field; otherwise the
  // earlier impact change alone would make it pass.
  other = approval();
  other.detail = "";
  EXPECT_NE(approval(), other);  // absent differs from empty
  other = approval();
  other.risk = RemoteApprovalRisk::Unknown;
  EXPECT_NE(approval(), other);
}

TEST(ToolApproval, DecisionReader) {
  // An empty optional marks a value the reader must reject: wrong case, a shortened name, a name
  // used as a key with content, an array or a number.
  const std::pair<std::string, std::optional<ToolApprovalDecision>> cases[] = {
      {R"("allowOnce")", ToolApprovalDecision::AllowOnce},
      {R"("allowForSession")", ToolApprovalDecision::AllowForSession},
      {R"("deny")", ToolApprovalDecision::Deny},
      {R"("denyAndStop")", ToolApprovalDecision::DenyAndStop},
      {R"("allowforsession")", std::nullopt},
      {R"("allow")", std::nullopt},
      {R"("denyAnd")", std::nullopt},
      {R"({"deny":{}})", std::nullopt},
      {R"({"deny":[1]})", std::nullopt},
      {R"(["deny"])", std::nullopt},
      {R"(2)", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    const auto read = read_tool_approval_decision(core::parse_json(json).value());
    if (expected) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, *expected);
      // Turns the decision back into its name and compares it with the input, so both directions
      // must agree on the spelling.
      EXPECT_EQ(core::Json(std::string(tool_approval_decision_name(*read))), core::parse_json(json).value());
    } else {
      EXPECT_FALSE(read);
    }
  }
  // The message must quote the rejected text and list the valid names; "denyAndStop" is the last
  // of the four in the table.
  const auto unknown = read_tool_approval_decision(core::Json("allowforsession"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("allowforsession"), std::string::npos);
  EXPECT_NE(unknown.error().message.find("denyAndStop"), std::string::npos);
  // A name carrying content is a type error, not an unknown name.
  for (const char* json : {R"({"deny":{}})", R"({"deny":[1]})"}) {
    const auto content = read_tool_approval_decision(core::parse_json(json).value());
    ASSERT_FALSE(content) << json;
    EXPECT_TRUE(content.error().message.starts_with("invalid type")) << content.error().message;
  }
}

}  // namespace
}  // namespace vz::domain
