#pragma once

// The window's command that fills a chat's model picker:
//
//   list_chat_provider_models  the models of one provider: the built-in
//                              list of Claude Code and Codex, or "Automatic"
//                              and what the Cursor, Grok or OpenCode agent
//                              last reported (Cursor's list is refreshed
//                              from a short-lived agent at most once a
//                              minute).
//
// The body runs as a task of the shared runtime and never fails once its
// request is read.

#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_model_catalog.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::chat_commands {

struct ListChatProviderModelsRequest {
  std::uint16_t supported_schema_version = 1;
  chat::ChatProviderView provider = chat::ChatProviderView::Claude;
};

// {"models": [ChatProviderModel...]}, in list order.
struct ChatProviderModelsView {
  std::vector<chat::ChatProviderModel> models;
};

VZ_DESCRIBED(ListChatProviderModelsRequest);
VZ_DESCRIBED(ChatProviderModelsView);

boost::asio::awaitable<std::expected<ChatProviderModelsView, domain::CommandFailure>> list_chat_provider_models_body(
    std::shared_ptr<chat::ChatService> chat, ListChatProviderModelsRequest request);

}  // namespace vz::chat_commands
