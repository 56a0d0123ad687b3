/*
 * Sends JSON-RPC messages to the agent program and brings each answer back to the caller waiting
 * for it. A request puts a slot into the pending table under a new id before its line is written;
 * the read loop passes every stdout line to `read_acp_line` together with that same table, and
 * queues the agent's own requests and notifications for the pump. The table also says whether the
 * client is open: the read loop closes it when it ends by itself, `shutdown` closes it otherwise,
 * and a write that starts later fails with Closed.
 */
#include "chat/acp/protocol/acp_rpc_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/acp/protocol/acp_deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"

namespace vz::chat::acp {
namespace {

namespace asio = boost::asio;

// Closes the inbound queue however the read loop ends (cancelled too), so
// the pump sees the end of its input after the last message.
struct InboundCloser {
  std::shared_ptr<AcpInboundQueue> inbound;
  // Closing leaves queued items in place, so an exit or refusal sent just before the loop returns
  // still reaches the pump.
  ~InboundCloser() { inbound->close(); }
};

asio::awaitable<void> run_read_loop(agents::ProviderOutputReceiver output, std::shared_ptr<AcpInboundQueue> inbound,
                                    std::shared_ptr<AcpPendingTable> pending,
                                    std::shared_ptr<agents::LifeBoundProcess> process) {
  InboundCloser closer{inbound};
  for (;;) {
    // What is queued already is taken without a wait (and its resumption).
    std::optional<agents::ProviderOutputEvent> event = output.try_recv();
    if (!event) event = co_await output.recv();
    // The output ended without an exit event: no AcpExit is queued, and the pump learns of the end
    // from the closed queue alone.
    if (!event) {
      process->exited(std::nullopt);
      pending->close();
      co_return;
    }
    if (auto* exited = std::get_if<agents::ProviderOutputEvent::Exited>(&event->value)) {
      process->exited(exited->status.code);
      // The table closes before the send, because the send waits while the queue is full and the
      // callers waiting for answers must not wait with it.
      pending->close();
      Inbound last{AcpExit{exited->status}};
      co_await inbound->send(std::move(last));
      co_return;
    }
    // A frame the process layer could not decode, and standard error, say
    // nothing to the protocol.
    auto* line = std::get_if<agents::ProviderOutputEvent::Output>(&event->value);
    if (line == nullptr || line->stream != agents::ProviderStream::Stdout) continue;
    auto message = read_acp_line(line->text, *pending);
    // An answer is settled through the pending table inside `read_acp_line` and leaves nothing for
    // the pump.
    if (!message) continue;
    if (const auto* refused = std::get_if<RefusedMessage>(&*message)) {
      // Nothing the agent says after it is taken: no answer could reach it.
      core::log_warn("acp.message_refused", {{"reason", std::string(refused->reason)}});
      pending->close();
      Inbound last{AcpRefusal{}};
      co_await inbound->send(std::move(last));
      co_return;
    }
    // A refusal has returned above, so the message is a request or a notification, and the second
    // `std::get` cannot meet another alternative.
    Inbound item = std::holds_alternative<IncomingRequest>(*message)
                       ? Inbound{std::get<IncomingRequest>(std::move(*message))}
                       : Inbound{std::get<IncomingNotification>(std::move(*message))};
    // While the queue is full this waits and the loop reads no further output, so answers behind
    // this message wait for the pump too.
    if (!co_await inbound->send(std::move(item))) {
      // The pump is gone: nobody will ever take what the agent says.
      pending->close();
      co_return;
    }
  }
}

AcpError transport_error(agents::ProviderProcessError error) {
  return AcpError{AcpError::Transport{std::string(agents::text(error))}};
}

// The answer in `slot`, or Timeout with `label` once `deadline` passes
// first. On the machine's clock a timer puts the time-out into the slot
// itself, so an answer that comes in time leaves nothing to cancel but the
// timer; on any other clock the wait races the clock's sleep.
asio::awaitable<AcpOutcome> wait_for_answer(const core::Clock& clock, core::SteadyTime deadline,
                                            std::shared_ptr<AcpResponseSlot> slot, std::string label) {
  if (acp_on_system_clock(clock)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The handler shares the slot, which therefore outlives this coroutine. When an answer comes
    // first, the timer is destroyed on return and the handler gets an error and sets nothing. If
    // both come together, the first value in the slot wins, and an answer after the time-out is
    // dropped.
    timer.async_wait([slot, label](const boost::system::error_code& error) {
      if (!error) slot->set(std::unexpected(AcpError{AcpError::Timeout{std::string(label)}}));
    });
    AcpOutcome answer = co_await slot->wait();
    co_return answer;
  }
  auto waiting = slot->wait();
  std::optional<AcpOutcome> answer = co_await acp_with_deadline(clock, deadline, std::move(waiting));
  if (answer) co_return std::move(*answer);
  co_return std::unexpected(AcpError{AcpError::Timeout{std::string(label)}});
}

}  // namespace

AcpRpcClient::AcpRpcClient(std::shared_ptr<agents::ProviderProcess> process, const core::Clock& clock)
    : process_(std::move(process)), clock_(clock) {}

AcpRpcClient::~AcpRpcClient() { shutdown(); }

AcpRpcClient::Started AcpRpcClient::start(std::shared_ptr<agents::LifeBoundProcess> process,
                                          agents::ProviderOutputReceiver output, const core::Clock& clock,
                                          const asio::any_io_executor& executor) {
  auto client = std::make_shared<AcpRpcClient>(process, clock);
  auto inbound = std::make_shared<AcpInboundQueue>(kAcpInboundQueueCapacity);
  {
    std::lock_guard lock(client->read_loop_mutex_);
    // The loop shares the table, the queue and the process but not the client, so a running loop
    // does not keep the client alive and dropping the last client pointer still stops it.
    client->read_loop_.emplace(
        core::spawn(executor, run_read_loop(std::move(output), inbound, client->pending_, std::move(process)),
                    acp_task_options("acp-read-loop")));
  }
  return Started{std::move(client), std::move(inbound)};
}

asio::awaitable<std::expected<void, AcpError>> AcpRpcClient::write(core::Json message) {
  // The awaitable runs only once it is awaited, so the budget counts from then and not from the
  // call.
  co_return co_await write_message(std::move(message), clock_.now_monotonic() + kAcpRequestBudget, "write");
}

asio::awaitable<std::expected<void, AcpError>> AcpRpcClient::write_message(core::Json message,
                                                                           core::SteadyTime deadline,
                                                                           std::string timeout_label) {
  if (!pending_->is_open()) co_return std::unexpected(AcpError{AcpError::Closed{}});
  auto text = encode_acp_message(message);
  if (!text) co_return std::unexpected(text.error());
  // A line the pipe takes at once needs neither a wait nor a deadline.
  std::optional<agents::ProviderResult> written = process_->write_ndjson_frame_now(*text);
  if (!written) {
    auto writing = process_->write_ndjson_frame(std::move(*text));
    std::optional<agents::ProviderResult> in_time = co_await acp_with_deadline(clock_, deadline, std::move(writing));
    if (!in_time) {
      // Awaited before returning, so a caller that sees this Timeout finds the client closed and
      // the call that ends the process tree completed.
      co_await abandon();
      co_return std::unexpected(AcpError{AcpError::Timeout{std::string(timeout_label)}});
    }
    written = std::move(in_time);
  }
  // An error reported by the process fails this message only; unlike a missed deadline, it does
  // not close the client here.
  if (!*written) co_return std::unexpected(transport_error(written->error()));
  co_return std::expected<void, AcpError>{};
}

std::expected<std::pair<std::uint64_t, std::shared_ptr<AcpResponseSlot>>, AcpError> AcpRpcClient::register_request() {
  const std::uint64_t id = pending_->take_id();
  auto slot = std::make_shared<AcpResponseSlot>();
  // The slot is in the table before the line is written, since the answer may be read before the
  // write returns. When the table refuses the id, its error goes to the caller and nothing is
  // sent.
  VZ_TRY(pending_->add(id, [slot](AcpOutcome outcome) { slot->set(std::move(outcome)); }));
  return std::pair{id, std::move(slot)};
}

asio::awaitable<std::expected<std::pair<std::uint64_t, std::shared_ptr<AcpResponseSlot>>, AcpError>>
AcpRpcClient::send_request_with_id(std::string method, core::Json params) {
  auto registered = register_request();
  if (!registered) co_return std::unexpected(registered.error());
  auto written = co_await write(request_message(registered->first, method, params));
  if (!written) {
    // Without this the entry would stay in the table, waiting for an answer to a message that was
    // not delivered.
    forget(registered->first);
    co_return std::unexpected(written.error());
  }
  // No timer runs from here on: the slot waits until an answer, `forget` or the close of the table
  // settles it.
  co_return std::move(*registered);
}

asio::awaitable<std::expected<std::shared_ptr<AcpResponseSlot>, AcpError>> AcpRpcClient::send_request(
    std::string method, core::Json params) {
  auto sent = co_await send_request_with_id(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(sent->second);
}

asio::awaitable<AcpOutcome> AcpRpcClient::request(std::string method, core::Json params) {
  co_return co_await request_with_timeout(std::move(method), std::move(params), kAcpRequestBudget);
}

asio::awaitable<AcpOutcome> AcpRpcClient::request_with_timeout(std::string method, core::Json params,
                                                               std::chrono::steady_clock::duration budget) {
  const std::string_view label = static_method_label(method);
  const core::SteadyTime deadline = clock_.now_monotonic() + budget;
  auto registered = register_request();
  if (!registered) co_return std::unexpected(registered.error());
  auto [id, slot] = std::move(*registered);
  core::Json message = request_message(id, method, params);
  // The send has the request's deadline, or the write's own budget when
  // that ends first; missing it ends the client and the program.
  const core::SteadyTime write_deadline = clock_.now_monotonic() + kAcpRequestBudget;
  // With a budget of 10 s the request's deadline comes first, and a stuck send reports the
  // method's label. With 90 s the send is cut at 60 s and reports "write". With exactly 60 s the
  // request counts as first, as its deadline was taken from the clock earlier.
  const bool request_first = deadline <= write_deadline;
  auto written = co_await write_message(std::move(message), request_first ? deadline : write_deadline,
                                        std::string(request_first ? label : std::string_view("write")));
  if (!written) {
    forget(id);
    co_return std::unexpected(written.error());
  }
  // An answer that does not come in time gives up this request only.
  AcpOutcome answer = co_await wait_for_answer(clock_, deadline, slot, std::string(label));
  // A time-out did not come through the table, so the entry is still there and has to be removed.
  if (!answer && answer.error().get_if<AcpError::Timeout>() != nullptr) forget(id);
  co_return answer;
}

asio::awaitable<std::expected<void, AcpError>> AcpRpcClient::notify(std::string method, core::Json params) {
  co_return co_await write(notification_message(method, params));
}

asio::awaitable<std::expected<void, AcpError>> AcpRpcClient::respond(RequestId id, core::Json result) {
  co_return co_await write(response_message(id, result));
}

asio::awaitable<std::expected<void, AcpError>> AcpRpcClient::respond_error(RequestId id, std::int64_t code,
                                                                           std::string message) {
  co_return co_await write(error_response_message(id, code, message));
}

void AcpRpcClient::forget(std::uint64_t id) { pending_->forget(id); }

void AcpRpcClient::shutdown() {
  std::optional<core::TaskHandle> read_loop;
  {
    std::lock_guard lock(read_loop_mutex_);
    // Taking the handle out under the lock gives it to one caller only; a second `shutdown` finds
    // none, and the cancel runs without the lock.
    read_loop.swap(read_loop_);
  }
  if (read_loop) read_loop->cancel();
  // A loop cancelled in the middle of a wait leaves without closing the table, so it is closed
  // here.
  pending_->close();
}

asio::awaitable<void> AcpRpcClient::abandon() {
  // First, so that waiting requests see Closed at once and not only after the process tree has
  // ended.
  shutdown();
  co_await process_->terminate_process_tree();
}

core::SpawnOptions acp_task_options(std::string_view name) {
  core::SpawnOptions options;
  options.name = name;
  return options;
}

}  // namespace vz::chat::acp
