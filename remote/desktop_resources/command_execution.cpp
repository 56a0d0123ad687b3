/*
 * Runs one phone command and gathers the events that answer it. execute_command checks the
 * operation's authority, then by_type picks a handler by the alternative the command holds. A
 * handler gives back events or a RemoteError, and the command's own result is appended after them,
 * so a handler with nothing to show returns an empty list. Nothing is kept between calls:
 * services, scope and command are passed by value and moved down the chain.
 */
#include "remote/desktop_resources/command_execution.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "chat/runs/run_control.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "remote/desktop/chat_pages.hpp"
#include "remote/desktop_resources/phone_chats.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "remote/desktop_resources/resource_operations.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using Events = std::vector<wire::RemoteEvent>;
using Executed = std::expected<Events, RemoteError>;

// A thread id of a phone: a UUID other than the nil one.
std::optional<core::Uuid> thread_id_of(std::string_view text) {
  std::optional<core::Uuid> id = core::Uuid::parse(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

boost::asio::awaitable<Executed> resource_request(DesktopServices services, OperationScope scope,
                                                  wire::ResourceRequest request, std::string cmd_id) {
  // Checked while the request is still whole; the next step moves it away.
  if (auto valid = resources::validate(request); !valid) co_return std::unexpected(valid.error());
  // An awaitable starts running at co_await, and being move-only it has to be moved into it. The
  // arguments are already in the coroutine's frame by then.
  auto executing = resources::execute(std::move(services), std::move(scope), std::move(request), std::move(cmd_id));
  auto result = co_await std::move(executing);
  if (!result) co_return std::unexpected(result.error());
  co_return Events{wire::RemoteEvent{wire::ResourceResultEvent{std::move(*result)}}};
}

boost::asio::awaitable<Executed> chat_stop(DesktopServices services, wire::ChatStop command) {
  // The id is judged before the service, so a malformed id gives Unverified even when there is no
  // chat service.
  const std::optional<core::Uuid> thread_id = thread_id_of(command.thread_id);
  if (!thread_id) co_return std::unexpected(RemoteError::Unverified);
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  auto stopping = chat::remote_stop(services.chat, *thread_id);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(RemoteError::Unavailable);
  // No event of its own: execute_command adds the result that tells the phone the stop went
  // through.
  co_return Events{};
}

// The chat a command names, as the companion sees it.
boost::asio::awaitable<std::expected<chat::ChatThreadView, RemoteError>> named_thread(DesktopServices services,
                                                                                      std::string thread_id_text) {
  const std::optional<core::Uuid> thread_id = thread_id_of(thread_id_text);
  if (!thread_id) co_return std::unexpected(RemoteError::Unverified);
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  auto loading = services.chat->remote_thread(*thread_id);
  auto view = co_await std::move(loading);
  if (!view) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*view);
}

// Pages backwards through a chat: the phone passes the id of an item it has as `before` and gets
// the items ahead of it.
boost::asio::awaitable<Executed> thread_fetch(DesktopServices services, wire::ThreadFetch command) {
  auto loading = named_thread(std::move(services), std::move(command.thread_id));
  auto view = co_await std::move(loading);
  if (!view) co_return std::unexpected(view.error());
  // `end` is exclusive. Without `before` it stays at the item count, so the page closes with the
  // newest item.
  std::size_t end = view->items.size();
  if (command.before) {
    const auto found = std::find_if(view->items.begin(), view->items.end(),
                                    [&command](const chat::ChatItemView& item) { return item.id == *command.before; });
    // An id that is not in the chat is refused rather than treated as absent, which would answer
    // with the newest page instead.
    if (found == view->items.end()) co_return std::unexpected(RemoteError::Unverified);
    // With items a, b, c, d and `before` c, end becomes 2 and the page closes with b; c itself is
    // left out.
    end = static_cast<std::size_t>(found - view->items.begin());
  }
  auto page = project_page(*view, end, fetch_limit(command.limit));
  if (!page) co_return std::unexpected(page.error());
  co_return Events{wire::RemoteEvent{wire::ThreadUpsert{std::move(*page)}}};
}

// The chat's last 40 items after a send or a start; a projection that
// fails refuses the command, the change made.
Executed thread_answer(const chat::ChatThreadView& view) {
  auto page = VZ_TRY(project_page(view, view.items.size(), kChangedThreadItems));
  return Events{wire::RemoteEvent{wire::ThreadUpsert{std::move(page)}}};
}

// A send and a start answer for the chat their page shows.
bool answers_for_thread(const wire::RemoteCommand& command) {
  return std::holds_alternative<wire::ChatSend>(command.value) ||
         std::holds_alternative<wire::ChatStart>(command.value);
}

boost::asio::awaitable<Executed> chat_send(DesktopServices services, OperationScope scope, wire::ChatSend command) {
  // services is copied here because resources::send needs it again below. Loading the thread first
  // means a bad or unknown id is refused before anything is sent.
  auto loading = named_thread(services, std::move(command.thread_id));
  auto view = co_await std::move(loading);
  if (!view) co_return std::unexpected(view.error());
  auto sending = resources::send(std::move(services), std::move(scope), std::move(*view), std::move(command.text));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return thread_answer(*sent);
}

boost::asio::awaitable<Executed> chat_start(DesktopServices services, OperationScope scope, wire::ChatStart command) {
  // The start is turned into a resource request and passes the same validation as one that arrived
  // as such, but it goes to create_chat directly, which returns the thread view the answer is
  // built from.
  wire::ResourceRequest request = resources::chat_start_request(command);
  if (auto valid = resources::validate(request); !valid) co_return std::unexpected(valid.error());
  auto creating = resources::create_chat(std::move(services), std::move(scope), std::move(request));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  co_return thread_answer(*created);
}

// At most one branch runs, so each may move services, scope and its part of the command without
// leaving a later branch with emptied values.
boost::asio::awaitable<Executed> by_type(DesktopServices services, OperationScope scope, wire::RemoteCommand command,
                                         std::string cmd_id) {
  if (auto* resource = std::get_if<wire::ResourceCommand>(&command.value)) {
    auto running = resource_request(std::move(services), std::move(scope), *resource->request, std::move(cmd_id));
    co_return co_await std::move(running);
  }
  if (auto* stop = std::get_if<wire::ChatStop>(&command.value)) {
    auto stopping = chat_stop(std::move(services), std::move(*stop));
    co_return co_await std::move(stopping);
  }
  if (auto* fetch = std::get_if<wire::ThreadFetch>(&command.value)) {
    auto fetching = thread_fetch(std::move(services), std::move(*fetch));
    co_return co_await std::move(fetching);
  }
  if (std::holds_alternative<wire::Ping>(command.value)) co_return Events{};
  if (auto* send = std::get_if<wire::ChatSend>(&command.value)) {
    auto sending = chat_send(std::move(services), std::move(scope), std::move(*send));
    co_return co_await std::move(sending);
  }
  if (auto* start = std::get_if<wire::ChatStart>(&command.value)) {
    auto starting = chat_start(std::move(services), std::move(scope), std::move(*start));
    co_return co_await std::move(starting);
  }
  // A command type without a branch above ends here and is refused, so a newly added type stays
  // refused until it gets one.
  co_return std::unexpected(RemoteError::NotPermitted);
}

}  // namespace

std::size_t fetch_limit(std::int64_t limit) {
  // Covers 1, 0 and negative values, so the cast below sees only 2 to 200: -5 gives 1, 50 gives 50
  // and 1000 gives 200.
  if (limit < 2) return 1;
  return static_cast<std::size_t>(std::min(limit, kMaxFetchItems));
}

boost::asio::awaitable<Executed> execute_command(DesktopServices services, OperationScope scope,
                                                 wire::RemoteCommand command, std::string cmd_id) {
  // Has to stay ahead of by_type, which hands the command to handlers that may change chats or
  // files.
  if (!Authority::validate_operation(scope, command.required_scope()))
    co_return std::unexpected(RemoteError::NotPermitted);
  // cmd_id is copied into the answer now, since the call to by_type moves it away.
  wire::RemoteCommandResult answer{.cmd_id = cmd_id, .outcome = wire::RemoteCommandOutcome::Ok};
  // Read before the command is moved; afterwards its value could no longer be relied on.
  const bool for_thread = answers_for_thread(command);
  auto running = by_type(std::move(services), std::move(scope), std::move(command), std::move(cmd_id));
  auto events = co_await std::move(running);
  if (!events) co_return std::unexpected(events.error());
  // A thread.fetch also yields a ThreadUpsert, but its result carries no thread id; the flag keeps
  // the two cases apart.
  if (for_thread && !events->empty()) {
    if (const auto* page = std::get_if<wire::ThreadUpsert>(&events->front().value)) answer.thread_id = page->thread.id;
  }
  // Added last, so when the phone sees the result, the events it belongs to come before it in the
  // list.
  events->push_back(wire::RemoteEvent{wire::CommandResultEvent{std::move(answer)}});
  co_return std::move(*events);
}

}  // namespace vz::remote
