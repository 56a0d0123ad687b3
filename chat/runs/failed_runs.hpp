#pragma once

// Ending runs that the system, not the engine, has to end: failed starts
// and failed runs (failed_runs.cpp).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"

namespace vz::chat {

// A provider failure's curated sentence; "The provider could not complete
// this turn." for every other failure.
std::string failed_start_text(const domain::ChatApplicationError& error);

// Ends a run whose start failed after it began: the start error's
// sentence becomes the turn's failure item, the thread is stored at once,
// and the start answers with the thread view (the window shows the
// failure in the chat). A run no longer registered is registered again.
boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> settle_failed_start(
    ChatService& service, std::shared_ptr<ActiveChatRun> run, domain::ChatApplicationError error);
// Ends a run now with the failure kind's sentence (none: the generic
// one): its program is terminated, the failure folded and stored, its
// attachment claim released and the chat's staged attachments swept.
// When the store fails the failure is folded into the live state alone;
// the run is marked finished whatever else fails. Never fails.
boost::asio::awaitable<void> fail_run_with_diagnostic(ChatService& service, std::shared_ptr<ActiveChatRun> run,
                                                      std::optional<domain::ProviderDiagnostic> kind);

}  // namespace vz::chat
