#include "remote/desktop_resources/resource_checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/views/chat_thread_view.hpp"
#include "libs/core/clock.hpp"
#include "remote/authority/authorities.hpp"
#include "remote/desktop_resources/command_execution.hpp"
#include "remote/kit/wire/events.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using kit::RemoteScope;
using vz::testing::error_of;
using wire::ResourceKind;

constexpr std::int64_t kLater = 4'000'000'000;

class ResourceChecks : public ::testing::Test {
 protected:
  OperationScope under(std::vector<RemoteScope> scopes, bool files_read = false) {
    return OperationScope(
        authorities_.issue_until("0190b3a1-0000-7000-8000-000000000001", std::move(scopes), kLater, files_read));
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'800'000'000'000);
  Authorities authorities_{clock_};
};

wire::ResourceRequest request(ResourceKind operation) { return wire::ResourceRequest{.operation = operation}; }

TEST_F(ResourceChecks, RequestsAreCheckedForBoundsThenServiceThenTheirOperationsMembers) {
  struct Row {
    const char* what;
    wire::ResourceRequest request;
    std::optional<RemoteError> refusal;
  };
  auto with = [](ResourceKind kind, auto change) {
    wire::ResourceRequest r = request(kind);
    change(r);
    return r;
  };
  const Row rows[] = {
      {"a files.read with a path", with(ResourceKind::FilesRead, [](auto& r) { r.path = "src/main.cpp"; }), {}},
      {"a files.read carrying a valid name", with(ResourceKind::FilesRead, [](auto& r) { r.name = "Notes"; }),
       RemoteError::Unverified},
      {"snapshot.refresh with offset 0", with(ResourceKind::SnapshotRefresh, [](auto& r) { r.offset = 0; }),
       RemoteError::Unverified},
      {"snapshot.refresh alone", request(ResourceKind::SnapshotRefresh), {}},
      {"pane.start, valid", with(ResourceKind::PaneStart, [](auto& r) { r.path = "src"; }), RemoteError::NotPermitted},
      {"pane.start with ..", with(ResourceKind::PaneStart, [](auto& r) { r.path = "src/../.."; }),
       RemoteError::Unverified},
      {"a limit of 0", with(ResourceKind::WorkspaceList, [](auto& r) { r.limit = 0; }), RemoteError::Unverified},
      {"a chat.rename title of tabs", with(ResourceKind::ChatRename, [](auto& r) { r.name = "a\tb"; }),
       RemoteError::Unverified},
      {"chat.create with 65,537 letters",
       with(ResourceKind::ChatCreate, [](auto& r) { r.text = std::string(65'537, 'a'); }), RemoteError::Unverified},
      {"chat.create with 65,537 spaces",
       with(ResourceKind::ChatCreate, [](auto& r) { r.text = std::string(65'537, ' '); }),
       {}},
      {"chat.create with 65,536 letters",
       with(ResourceKind::ChatCreate, [](auto& r) { r.text = std::string(65'536, 'a'); }),
       {}},
      {"git.status with a path", with(ResourceKind::GitStatus, [](auto& r) { r.path = "a"; }), RemoteError::Unverified},
      {"routine.create", request(ResourceKind::RoutineCreate), RemoteError::NotPermitted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto checked = validate(row.request);
    if (row.refusal) {
      EXPECT_EQ(error_of(checked), *row.refusal);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  int served_count = 0;
  for (std::size_t kind = 0; kind < wire::kResourceKindNames.size(); ++kind) {
    served_count += served(static_cast<ResourceKind>(kind)) ? 1 : 0;
  }
  EXPECT_EQ(served_count, 12);
}

TEST_F(ResourceChecks, AuthorizationAsksTheAuthorityAndFileReadsNeedTheLinksGrant) {
  const auto git_status = request(ResourceKind::GitStatus);
  EXPECT_EQ(error_of(authorize(under({RemoteScope::Read}), git_status)), RemoteError::NotPermitted)
      << "read alone does not read files";
  EXPECT_TRUE(authorize(under({RemoteScope::Read}, /*files_read=*/true), git_status).has_value());
  EXPECT_EQ(error_of(authorize(OperationScope(), request(ResourceKind::SnapshotRefresh))), RemoteError::NotPermitted);
  EXPECT_TRUE(authorize(under({RemoteScope::Read}), request(ResourceKind::SnapshotRefresh)).has_value());
  EXPECT_EQ(error_of(authorize(under({RemoteScope::Read}), request(ResourceKind::ChatRename))),
            RemoteError::NotPermitted);
  const OperationScope revoked = under({RemoteScope::Read, RemoteScope::Manage});
  authorities_.revoke();
  EXPECT_EQ(error_of(authorize(revoked, request(ResourceKind::ChatRename))), RemoteError::NotPermitted);
}

TEST(ResourceTitles, AreTrimmedBoundedAndFreeOfControlsAndSecrets) {
  EXPECT_EQ(title("  Fix it  ").value(), "Fix it");
  EXPECT_EQ(title(std::string(200, 'a')).value(), std::string(200, 'a'));
  for (const std::string& refused : {std::string("   "), std::string(201, 'a'), std::string("Fix\tit"),
                                     std::string("a\xc2\x85z"), std::string("\x7f"), std::string("\xff\xfe"),
                                     std::string("token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB")}) {
    EXPECT_EQ(error_of(title(refused)), RemoteError::Unverified) << refused;
  }
}

TEST(ResourceEngines, AreNamedExactly) {
  EXPECT_EQ(engine("claude").value(), chat::ChatProviderView::Claude);
  EXPECT_EQ(engine("opencode").value(), chat::ChatProviderView::OpenCode);
  EXPECT_EQ(error_of(engine("Claude")), RemoteError::Unverified);
  EXPECT_EQ(error_of(engine("claude-code")), RemoteError::Unverified);
}

chat::ChatThreadView agent_thread() {
  chat::ChatThreadView view;
  view.id = *core::Uuid::parse("0190b3a1-0000-7000-8000-00000000000a");
  view.profile_id = core::Uuid::parse("0190b3a1-0000-7000-8000-0000000000aa");
  view.revision = "rev-1";
  view.mode = domain::ChatRunMode::AcceptEdits;
  return view;
}

TEST(ResourceThreads, ARequestBindsOnlyToItsOwnAgentsUnchangedThread) {
  const chat::ChatThreadView view = agent_thread();
  chat::ChatThreadView routine = view;
  routine.routine_id = core::Uuid::parse("0190b3a1-0000-7000-8000-0000000000bb");
  struct Row {
    const char* what;
    std::optional<std::string> agent, digest;
    const chat::ChatThreadView* thread;
    std::optional<RemoteError> refusal;
  };
  const Row rows[] = {
      {"nothing named", {}, {}, &view, {}},
      {"its own Agent and revision", "0190b3a1-0000-7000-8000-0000000000aa", "rev-1", &view, {}},
      {"another revision", {}, "rev-2", &view, RemoteError::NotPermitted},
      {"another Agent", "0190b3a1-0000-7000-8000-0000000000ab", {}, &view, RemoteError::NotPermitted},
      {"the nil Agent", "00000000-0000-0000-0000-000000000000", {}, &view, RemoteError::Unverified},
      {"no Agent id", "agent-1", {}, &view, RemoteError::Unverified},
      {"a routine's thread", {}, {}, &routine, RemoteError::NotPermitted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    wire::ResourceRequest asked = request(ResourceKind::ChatRename);
    asked.agent_id = row.agent;
    asked.expected_digest = row.digest;
    const auto bound = bind_thread(asked, *row.thread);
    if (row.refusal) {
      EXPECT_EQ(error_of(bound), *row.refusal);
    } else {
      EXPECT_TRUE(bound.has_value());
    }
  }
}

TEST_F(ResourceChecks, AModeAskedForIsNotBelowTheThreadsUnderAWritableAuthority) {
  using wire::RemoteRunMode;
  chat::ChatThreadView accepting = agent_thread();
  chat::ChatThreadView full = agent_thread();
  full.mode = domain::ChatRunMode::FullAccess;
  const OperationScope writable = under({RemoteScope::Manage, RemoteScope::FilesWrite, RemoteScope::TerminalControl});
  const OperationScope read_only = under({RemoteScope::Manage});
  EXPECT_EQ(error_of(require_agent_mode(writable, RemoteRunMode::ReadOnly, accepting)), RemoteError::NotPermitted);
  EXPECT_TRUE(require_agent_mode(writable, RemoteRunMode::FullAccess, accepting).has_value());
  EXPECT_TRUE(require_agent_mode(writable, std::nullopt, full).has_value());
  EXPECT_TRUE(require_agent_mode(read_only, RemoteRunMode::ReadOnly, full).has_value());
  EXPECT_TRUE(require_agent_mode(OperationScope(), RemoteRunMode::ReadOnly, full).has_value());
}

TEST(ResourceResults, FitWithinTheirBudget) {
  wire::ResourceResult result = wire::ResourceResult::make("cmd-1", ResourceKind::FilesRead);
  result.content = std::string(200'000, 'x');
  EXPECT_EQ(fit(result).value(), result);
  result.content = std::string(kResultBudgetBytes, 'x');
  EXPECT_EQ(error_of(fit(result)), RemoteError::Unverified);
}

TEST(ResourcePages, AreCutAtCharacterBoundaries) {
  const std::string text = "a\xc3\xa9";  // "a" and a two-byte character
  EXPECT_EQ(error_of(utf8_page(text, 1, 1)), RemoteError::Unverified) << "the budget is under the character";
  EXPECT_EQ(error_of(utf8_page(text, 2, 8)), RemoteError::Unverified) << "inside the character";
  EXPECT_EQ(error_of(utf8_page(text, 4, 8)), RemoteError::Unverified) << "past the end";
  const TextPage first = utf8_page(text, 0, 2).value();
  EXPECT_EQ(first.text, "a");
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.next_offset, 1u);
  const TextPage rest = utf8_page(text, 1, std::numeric_limits<std::size_t>::max()).value();
  EXPECT_EQ(rest.text, "\xc3\xa9");
  EXPECT_FALSE(rest.has_more);
  const TextPage empty = utf8_page("", 0, 10).value();
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.next_offset, 0u);
}

TEST(ThreadFetchLimits, AreClampedToOneThroughTwoHundred) {
  for (const auto& [asked, given] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {0, 1}, {1, 1}, {-3, 1}, {2, 2}, {200, 200}, {1'000, 200}, {std::numeric_limits<std::int64_t>::min(), 1}}) {
    EXPECT_EQ(fetch_limit(asked), given) << asked;
  }
}

}  // namespace
}  // namespace vz::remote::resources
