/*
 * Pins where the title, option and claim checks switch from accepting to refusing. The two tables
 * compare only whether a result has a value, and a separate assertion after each one checks the
 * exact error. The claim test runs the coroutine against the fixture's store and follows that
 * store's claim count to see a claim held and then released.
 */
#include "chat/service/chat_request_checks.hpp"

#include <gtest/gtest.h>

#include "chat/attachments/chat_attachment_test_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatProviderOptionSelection;
using vz::testing::error_of;

TEST(ChatTitle, Table) {
  std::string combining;
  // Each round adds one cluster of three bytes, so this title sits exactly on the cluster limit
  // while far below the byte limit.
  for (int i = 0; i < 160; ++i) combining += "e\u0301";
  // 1,024 bytes in 148 clusters: each "e" carries three two-byte accents.
  std::string bytes_1024;
  // Each round adds 1 + 3 * 2 = 7 bytes, so 146 rounds give 1,022 and the "aa" below brings 1,024.
  // With 148 clusters the cluster limit stays out of play, and one more "a" fails on bytes alone.
  for (int i = 0; i < 146; ++i) bytes_1024 += "e\u0301\u0301\u0301";
  bytes_1024 += "aa";
  // The padded row is 1,029 bytes as given (two spaces before, a three-byte U+3000 after) and
  // passes because trimming precedes the size test. Likewise a line break passes at the end but
  // fails between words.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"    ", false},
      {"  Plan  ", true},
      {bytes_1024, true},
      {"  " + bytes_1024 + "\u3000", true},
      {bytes_1024 + "a", false},
      {combining, true},  // 160 clusters, 320 scalars, 480 bytes
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {"two\twords", false},
      {"two\nlines", false},
      {"ends in a break\n", true},
      {"c1 \u0085 control", false},
  };
  for (const auto& [title, valid] : cases) {
    EXPECT_EQ(validate_chat_title(title).has_value(), valid) << title.size() << ": " << title.substr(0, 40);
  }
  EXPECT_EQ(error_of(validate_chat_title("")), kChatTitleInvalid);
}

TEST(ChatConfiguration, Table) {
  using Options = std::vector<ChatProviderOptionSelection>;
  // Stores the value as a string; the boolean row below builds its entry by hand to reach the
  // refusal of other value types.
  auto option = [](std::string id, std::string value) { return ChatProviderOptionSelection{std::move(id), value}; };
  // One entry over kMaxRequestedProviderOptions.
  Options seventeen(17, option("effort", "low"));
  struct Case {
    std::string name;
    AgentEngine provider;
    std::optional<std::string> model;
    Options options;
    bool valid;
  };
  // The rows for "gpt-6-luna" differ only in the word: "ultra" is refused and "high" accepted, so
  // the model narrows that one word and not the whole option.
  const std::vector<Case> cases = {
      {"seventeen entries", AgentEngine::ClaudeCode, std::nullopt, seventeen, false},
      {"claude max", AgentEngine::ClaudeCode, "opus", {option("effort", "max")}, true},
      {"claude ultra", AgentEngine::ClaudeCode, "opus", {option("effort", "ultra")}, false},
      {"claude boolean", AgentEngine::ClaudeCode, "opus", {{"effort", true}}, false},
      {"claude haiku", AgentEngine::ClaudeCode, "haiku", {option("effort", "low")}, false},
      {"claude haiku without options", AgentEngine::ClaudeCode, "haiku", {}, true},
      {"codex ultra", AgentEngine::Codex, "gpt-5", {option("reasoningEffort", "ultra")}, true},
      {"codex ultra, no model", AgentEngine::Codex, std::nullopt, {option("reasoningEffort", "ultra")}, true},
      {"codex ultra on luna", AgentEngine::Codex, "gpt-6-luna", {option("reasoningEffort", "ultra")}, false},
      {"codex ultra on 5.6 luna", AgentEngine::Codex, "gpt-5.6-luna", {option("reasoningEffort", "ultra")}, false},
      {"codex high on luna", AgentEngine::Codex, "gpt-6-luna", {option("reasoningEffort", "high")}, true},
      {"codex repeated",
       AgentEngine::Codex,
       std::nullopt,
       {option("reasoningEffort", "low"), option("reasoningEffort", "low")},
       false},
      {"codex with claude's id", AgentEngine::Codex, std::nullopt, {option("effort", "low")}, false},
      {"grok with an entry", AgentEngine::Grok, std::nullopt, {option("effort", "low")}, false},
      {"cursor with an entry", AgentEngine::Cursor, std::nullopt, {option("model", "fast")}, false},
      {"opencode without entries", AgentEngine::OpenCode, std::nullopt, {}, true},
      {"grok without entries", AgentEngine::Grok, std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_chat_configuration_request(c.provider, c.model, c.options).has_value(), c.valid) << c.name;
  }
  const Options one{option("a", "b")};
  EXPECT_EQ(error_of(validate_chat_configuration_request(AgentEngine::Grok, std::nullopt, one)),
            kChatConfigurationInvalid);
}

// Runs the claim to its end and hands back a plain result, with the thread fixed to
// testing::kThread so that cases vary only the user and the ids.
class ClaimCommand : public testing::AttachmentStoreTest {
 protected:
  core::BlockingPool pool_{1};
  std::expected<std::optional<AttachmentClaim>, domain::CommandError> run(std::optional<std::string> user,
                                                                          std::vector<core::Uuid> ids) {
    return vz::testing::run_to_completion(
        claim_chat_attachments(store_, pool_, std::move(user), testing::kThread, std::move(ids)));
  }
};

TEST_F(ClaimCommand, AnswersNoClaimAClaimOrTheStoresSentence) {
  // Passing no user as well shows that the empty list is answered before the user id is looked at.
  auto none = run(std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "no attachments, no claim, no job";

  const ChatAttachmentView view = staged("a.txt", "a");
  auto claimed = run(std::string(testing::kOwner), {view.resource_id});
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());
  EXPECT_EQ(store_.counts().claims, 1u);
  // Overwriting the result destroys the AttachmentClaim inside it; otherwise `claimed` would hold
  // it until the test ends and the count would stay at 1.
  claimed = std::expected<std::optional<AttachmentClaim>, domain::CommandError>(std::nullopt);
  EXPECT_EQ(store_.counts().claims, 0u) << "dropping the claim releases it";

  // The earlier claim is already released, so this refusal comes from the different user and not
  // from a claim still held.
  EXPECT_EQ(error_of(run(std::string("user-bob"), {view.resource_id})),
            (domain::CommandError{"invalid_request", message(AttachmentError::Expired)}));
  // The same id without a user is refused before a job starts, hence the fixed error instead of a
  // sentence from the store.
  EXPECT_EQ(error_of(run(std::nullopt, {view.resource_id})), kAttachmentsUnopened);
}

}  // namespace
}  // namespace vz::chat
