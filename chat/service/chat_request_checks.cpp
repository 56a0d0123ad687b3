/*
 * Answers whether a chat title, a set of engine options or a list of attachments may be used, with
 * each refusal returned as a CommandError value. The title and option checks work on their
 * arguments alone and stop at the first rule broken. The claim sends the store's work to the
 * blocking pool and folds the job's outcome and the store's own into one result.
 */
#include "chat/service/chat_request_checks.hpp"

#include <array>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::chat {
namespace {

constexpr std::array<std::string_view, 5> kEffortWords = {"low", "medium", "high", "xhigh", "max"};

bool effort_word(std::string_view value, domain::AgentEngine provider, const std::optional<std::string>& model) {
  for (std::string_view word : kEffortWords) {
    if (value == word) return true;
  }
  // An absent model equals neither name, so Codex with no model accepts "ultra".
  const bool luna = model == "gpt-5.6-luna" || model == "gpt-6-luna";
  return value == "ultra" && provider == domain::AgentEngine::Codex && !luna;
}

}  // namespace

std::expected<void, domain::CommandError> validate_chat_title(std::string_view title) {
  const std::string_view trimmed = core::trim_white_space(title);
  // Limits apply to the trimmed text, and the byte limit comes first, so the cluster count below
  // runs over at most 1,024 bytes.
  if (trimmed.empty() || trimmed.size() > kMaxChatTitleBytes) return std::unexpected(kChatTitleInvalid);
  if (core::grapheme_count(trimmed) > kMaxChatTitleGraphemes) return std::unexpected(kChatTitleInvalid);
  if (core::has_control(trimmed)) return std::unexpected(kChatTitleInvalid);
  return {};
}

std::expected<void, domain::CommandError> validate_chat_configuration_request(
    domain::AgentEngine provider, const std::optional<std::string>& model,
    std::span<const domain::ChatProviderOptionSelection> provider_options) {
  if (provider_options.size() > kMaxRequestedProviderOptions) return std::unexpected(kChatConfigurationInvalid);
  if (provider_options.empty()) return {};
  std::string_view option_id;
  // An absent model differs from "haiku" and so takes the effort option.
  if (provider == domain::AgentEngine::ClaudeCode && model != "haiku") {
    option_id = "effort";
  } else if (provider == domain::AgentEngine::Codex) {
    option_id = "reasoningEffort";
  } else {
    return std::unexpected(kChatConfigurationInvalid);  // this engine and model take no options
  }
  for (std::size_t i = 0; i < provider_options.size(); ++i) {
    const domain::ChatProviderOptionSelection& option = provider_options[i];
    const auto* value = std::get_if<std::string>(&option.value);
    if (option.id != option_id || value == nullptr || !effort_word(*value, provider, model)) {
      return std::unexpected(kChatConfigurationInvalid);
    }
    // Every id has to equal option_id, so a second entry is refused here even with another value:
    // a list that passes holds exactly one entry.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (provider_options[earlier].id == option.id) return std::unexpected(kChatConfigurationInvalid);
    }
  }
  return {};
}

domain::CommandError attachment_command_error(AttachmentError error) {
  return domain::CommandError{"invalid_request", message(error)};
}

boost::asio::awaitable<std::expected<std::optional<AttachmentClaim>, domain::CommandError>> claim_chat_attachments(
    const ChatAttachmentStore& store, core::BlockingPool& pool, std::optional<std::string> user_id, core::Uuid thread,
    std::vector<core::Uuid> ids) {
  using Result = std::expected<std::optional<AttachmentClaim>, domain::CommandError>;
  // Tested before the user id, so a message without attachments passes with nobody signed in.
  if (ids.empty()) co_return Result(std::nullopt);
  if (!user_id) co_return std::unexpected(kAttachmentsUnopened);
  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  auto job = [store, owner = std::move(*user_id), thread, ids = std::move(ids)] {
    return store.claim(owner, thread, ids);
  };
  auto claimed = co_await core::run_blocking(pool, std::move(job));
  // The outer result is the job's and gets the fixed sentence; the inner one is the store's and
  // keeps its own.
  if (!claimed) co_return std::unexpected(kAttachmentsUnopened);
  if (!*claimed) co_return std::unexpected(attachment_command_error(claimed->error()));
  co_return Result(std::optional<AttachmentClaim>(std::move(**claimed)));
}

}  // namespace vz::chat
