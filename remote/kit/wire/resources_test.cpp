/*
 * Checks resource requests in the order they are handled: reading, writing back, validating, and
 * then the JSON of results. Tables of cases hold a member or JSON text beside the expected
 * outcome, and most numeric and length limits are tried on both sides of the edge. Reading and
 * validation are tested apart, so a value that is merely out of range has to read successfully
 * first.
 */
#include "remote/kit/wire/resources.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit::wire {
namespace {

using core::Json;
using vz::testing::error_of;

using Check = std::expected<void, ResourceRequestError>;

// The request {"operation": "files.read", <member>: <value>} validated.
Check with_member(std::string_view member, const Json& value) {
  // Validation ignores the operation, so files.read can carry members that belong to other
  // operations.
  Json request = {{"operation", "files.read"}, {std::string(member), value}};
  auto read = read_resource_request(request);
  EXPECT_TRUE(read) << request.dump();
  // After a failed read this reports success, because there is nothing to validate; the
  // expectation above has already marked the test as failed.
  return read ? read->validate() : Check{};
}

TEST(ResourceKind, HasThirtyNamesEachWithItsScope) {
  EXPECT_EQ(required_scope(ResourceKind::ChatCreate), RemoteScope::Control);
  EXPECT_EQ(required_scope(ResourceKind::ChatRename), RemoteScope::Manage);
  EXPECT_EQ(required_scope(ResourceKind::PaneRead), RemoteScope::Read);
  EXPECT_EQ(required_scope(ResourceKind::PaneSend), RemoteScope::TerminalControl);
  EXPECT_EQ(required_scope(ResourceKind::FilesWrite), RemoteScope::FilesWrite);
  EXPECT_EQ(required_scope(ResourceKind::GitDiff), RemoteScope::Read);
  EXPECT_EQ(required_scope(ResourceKind::GitUnstage), RemoteScope::GitWrite);
  EXPECT_EQ(required_scope(ResourceKind::SnapshotRefresh), RemoteScope::Read);
  // Reads each name and expects the enum value with the same index, which catches a name table and
  // an enum that have drifted apart. The hand-picked scopes above do the same for the scope table
  // at chosen points.
  for (std::size_t i = 0; i < kResourceKindNames.size(); ++i) {
    const auto read = read_resource_request(Json{{"operation", kResourceKindNames[i]}});
    ASSERT_TRUE(read) << kResourceKindNames[i];
    EXPECT_EQ(read->operation, static_cast<ResourceKind>(i));
    // No resource operation may ask for the scope used to approve a session.
    EXPECT_NE(required_scope(read->operation), RemoteScope::ApproveSession);
  }
}

// Separates what reading refuses from what it leaves to `validate`: offset -1 and limit 0 are
// readable, while 1.5 is not an integer and 9223372036854775808 is one more than a signed 64-bit
// integer can hold.
TEST(ResourceRequest, ReadsOnlyItsTwentyThreeKeys) {
  struct Case {
    std::string_view json;
    bool readable;
  } cases[] = {
      {R"({"operation":"snapshot.refresh"})", true},
      {R"({})", false},
      {R"({"operation":"Files.read"})", false},
      {R"({"operation":"files"})", false},
      {R"({"operation":{"files.read":null}})", false},
      {R"({"operation":"files.list","offset":0,"cursor":"x"})", false},
      {R"({"operation":"files.list","offset":1,"offset":1})", false},
      {R"({"operation":"files.list","workspaceID":null})", true},
      {R"({"operation":"files.list","offset":-1,"limit":0})", true},
      {R"({"operation":"files.list","offset":1.5})", false},
      {R"({"operation":"files.list","limit":9223372036854775808})", false},
      {R"({"operation":"files.list","path":7})", false},
      {R"({"operation":"agent.update","enabled":"true"})", false},
      {R"({"operation":"agent.update","skills":["a",1]})", false},
      {R"({"operation":"chat.create","mode":"ReadOnly"})", false},
      {R"({"operation":"pane.start","kind":"file"})", false},
      {R"({"operation":"pane.start","kind":"files","mode":"fullAccess","clearWorkspace":false})", true},
  };
  // Parses from text because a repeated key, as in the row with two offsets, can be noticed only
  // there.
  for (const Case& c : cases) EXPECT_EQ(parse_resource_request(c.json).has_value(), c.readable) << c.json;
}

TEST(ResourceRequest, WritesOperationFirstAndOnlyPresentMembers) {
  const ResourceRequest request =
      parse_resource_request(R"({"limit":5,"workspaceID":null,"enabled":false,"name":"","operation":"chat.create"})")
          .value();
  // The input lists limit first and operation last, yet the output follows the codec table. The
  // null workspaceID disappears, while the empty name and the false flag stay because they are
  // present values.
  EXPECT_EQ(core::write_json(to_json(request)), R"({"operation":"chat.create","name":"","enabled":false,"limit":5})");
  // Equality after a second read shows that dropping the null lost nothing.
  EXPECT_EQ(read_resource_request(to_json(request)).value(), request);
}

// Pairs such as 4096 and 4097 bytes, or 65'536 and 65'537, fix each edge as inclusive. Strings
// with a NUL are built with an explicit length, since a plain literal would end at the NUL and
// test something else.
TEST(ResourceRequest, ValidatesItsBoundsInOrder) {
  using enum ResourceRequestError;
  // Exactly at the identifier limit; appending one letter gives the 129 bytes that must fail.
  const std::string id128(128, 'a');
  struct Case {
    std::string_view member;
    Json value;
    std::optional<ResourceRequestError> error;
  } cases[] = {
      {"workspaceID", id128, std::nullopt},
      {"workspaceID", "A-z.0:_", std::nullopt},
      {"workspaceID", id128 + "a", InvalidTarget},
      {"agentID", "", InvalidTarget},
      {"threadID", "a/b", InvalidTarget},
      {"paneID", "a b", InvalidTarget},
      {"routineID", "é", InvalidTarget},
      {"path", "", std::nullopt},
      {"path", "a/./b//c/", std::nullopt},
      {"path", std::string(4096, 'p'), std::nullopt},
      {"path", std::string(4097, 'p'), InvalidPath},
      {"path", "../a", InvalidPath},
      {"path", "a/../b", InvalidPath},
      {"path", "a/..", InvalidPath},
      {"path", "..a/b..", std::nullopt},
      {"path", "/x", InvalidPath},
      {"path", "a\\b", InvalidPath},
      {"path", std::string("a\0b", 3), InvalidPath},
      {"name", std::string(1024, 'n'), std::nullopt},
      {"name", std::string(1025, 'n'), InvalidText},
      {"schedule", std::string("x\0", 2), InvalidText},
      {"text", std::string(131'072, 't'), std::nullopt},
      {"text", std::string(131'073, 't'), InvalidText},
      {"memory", std::string("\0", 1), InvalidText},
      {"skills", Json(std::vector<std::string>(100, "s")), std::nullopt},
      {"skills", Json(std::vector<std::string>(101, "s")), InvalidText},
      {"skills", Json::array({std::string(257, 's')}), InvalidText},
      {"skills", Json::array({""}), std::nullopt},
      {"offset", 0, std::nullopt},
      {"offset", 2'147'483'647, std::nullopt},
      {"offset", 2'147'483'648, InvalidPage},
      {"offset", -1, InvalidPage},
      {"limit", 1, std::nullopt},
      {"limit", 65'536, std::nullopt},
      {"limit", 0, InvalidPage},
      {"limit", 65'537, InvalidPage},
      {"expectedDigest", std::string(64, 'a'), std::nullopt},
      {"expectedDigest", std::string(32, 'F') + std::string(32, '0'), std::nullopt},
      {"expectedDigest", std::string(63, 'a'), InvalidDigest},
      {"expectedDigest", std::string(65, 'a'), InvalidDigest},
      {"expectedDigest", std::string(63, 'a') + "g", InvalidDigest},
  };
  for (const Case& c : cases) {
    const Check check = with_member(c.member, c.value);
    if (c.error) {
      // Cuts the value to 40 bytes because some cases hold more than 131,000.
      EXPECT_EQ(error_of(check), *c.error) << c.member << " " << c.value.dump().substr(0, 40);
    } else {
      EXPECT_TRUE(check) << c.member << " " << c.value.dump().substr(0, 40);
    }
  }
  // These requests need two related members, which `with_member` cannot build, so they start from
  // text.
  EXPECT_EQ(error_of(parse_resource_request(R"({"operation":"files.list","clearWorkspace":true,"workspaceID":"w"})")
                         ->validate()),
            InvalidTarget);
  // An explicit false must behave like an absent flag and leave the workspace usable.
  EXPECT_TRUE(parse_resource_request(R"({"operation":"files.list","clearWorkspace":false,"workspaceID":"w"})")
                  ->validate());
  // Clearing without naming a workspace is the valid form.
  EXPECT_TRUE(parse_resource_request(R"({"operation":"files.list","clearWorkspace":true})")->validate());
  // The earliest check wins.
  EXPECT_EQ(error_of(parse_resource_request(R"({"operation":"files.list","path":"/x","agentID":"a b","limit":0})")
                         ->validate()),
            InvalidTarget);
  // With the bad agentID gone, the path error surfaces ahead of the bad limit. Together with the
  // request above, this fixes the order identifier, path, page.
  EXPECT_EQ(error_of(parse_resource_request(R"({"operation":"files.list","path":"/x","limit":0})")->validate()),
            InvalidPath);
}

TEST(ResourceResult, WritesOnlyWhatTheOperationFilled) {
  // A new result writes just its two required members, with no nulls or empty lists for the rest.
  EXPECT_EQ(core::write_json(to_json(ResourceResult::make("c", ResourceKind::GitStatus))),
            R"({"cmdID":"c","operation":"git.status"})");
  ResourceResult result = ResourceResult::make("c", ResourceKind::FilesList);
  // Only the second entry has a size, so one list shows both the present and the omitted form.
  result.files = std::vector<RemoteFileEntry>{{.path = "a/b", .name = "b", .is_directory = true},
                                              {.path = "a/c", .name = "c", .size = 12}};
  result.has_more = false;
  // A files.list result would not normally carry a git status; it is set here to show that the
  // writer goes by what is filled, not by the operation. The branch is left unset and must not
  // appear.
  result.git_status = RemoteGitStatus{.entries = {{.path = "x", .status = "M"}}, .clean = false};
  result.available_skills = std::vector<RemoteSkill>{{.id = "s", .name = "S"}};
  // Compares uncanonicalised text, so member order is tested as well: the fields come out in table
  // order, whatever order they were assigned in.
  EXPECT_EQ(core::write_json(to_json(result)),
            R"({"cmdID":"c","operation":"files.list","files":[{"path":"a/b","name":"b","isDirectory":true},)"
            R"({"path":"a/c","name":"c","isDirectory":false,"size":12}],"hasMore":false,)"
            R"("gitStatus":{"entries":[{"path":"x","status":"M"}],"clean":false},)"
            R"("availableSkills":[{"id":"s","name":"S"}]})");
}

}  // namespace
}  // namespace vz::remote::kit::wire
