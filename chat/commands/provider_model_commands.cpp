/*
 * Answers the model picker: a codec record reads the request, the body packs what the chat service
 * offers into one context for chat::list_provider_models, and a second record writes the returned
 * models as the reply. The schema check comes before the context is built and is the body's one
 * refusal; what follows it has no error path of its own. Nothing is kept here between calls.
 */
#include "chat/commands/provider_model_commands.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "chat/acp/acp_session.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "chat/commands/chat_command_support.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_provider_models_codec.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// The provider's name is parsed by the chat views' own reader, so this command accepts the
// spellings that reader accepts.
constexpr auto kModelsProvider = codec::via<chat::ChatProviderView>(chat::read_chat_provider_view);

constexpr auto kListModelsRequest = codec::record<ListChatProviderModelsRequest>(
    "ListChatProviderModelsRequest",
    codec::field("supportedSchemaVersion", &ListChatProviderModelsRequest::supported_schema_version),
    codec::field("provider", &ListChatProviderModelsRequest::provider, kModelsProvider));

constexpr auto kModelsView = codec::record<ChatProviderModelsView>(
    "ChatProviderModelsView", codec::field("models", &ChatProviderModelsView::models,
                                           codec::array_of(codec::nested(chat::kChatProviderModelRecord))));

}  // namespace

VZ_DESCRIBE(kListModelsRequest)
VZ_DESCRIBE(kModelsView)

boost::asio::awaitable<std::expected<ChatProviderModelsView, domain::CommandFailure>> list_chat_provider_models_body(
    std::shared_ptr<chat::ChatService> chat, ListChatProviderModelsRequest request) {
  if (request.supported_schema_version != 1) {
    co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  }
  // The session context is made with the executor this coroutine runs on, which can be asked for
  // only inside the coroutine.
  const auto executor = co_await boost::asio::this_coro::executor;
  chat::ProviderModelsContext context{
      .persistence = std::make_shared<persistence::PersistenceService>(chat->persistence()),
      .backend = chat->provider_backend(),
      .working_directory = {},
      .runtime = acp_runtime(*chat),
      .session_context = acp_session_context(*chat, executor)};
  // Without a default folder the directory stays at its empty initial value, and the models are
  // listed all the same.
  if (const auto& folder = chat->default_working_directory()) context.working_directory = *folder;
  auto listing = chat::list_provider_models(std::move(context), request.provider);
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  std::vector<chat::ChatProviderModel> models = co_await std::move(listing);
  ChatProviderModelsView view{std::move(models)};
  co_return view;
}

}  // namespace vz::chat_commands
