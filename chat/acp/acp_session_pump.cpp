#include "chat/acp/acp_session_state.hpp"

#include <algorithm>
#include <csignal>
#include <limits>

#include "agents/process/provider_process.hpp"
#include "domain/message_sanitizer.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/process/process_exit_signal.hpp"

namespace vz::chat::acp {
namespace {

namespace asio = boost::asio;
using domain::ChatEngineEvent;
using domain::ChatEngineEvents;

// The number of a signal the process layer described by its text.
std::optional<int> signal_number_of(const std::string& description) {
  for (int number = 1; number <= SIGRTMAX; ++number) {
    if (pty::describe_exit_signal(number) == description) return number;
  }
  return std::nullopt;
}

// Hands the last batch to the open turn and closes its channel.
void end_turn(SessionState& state, AcpTurnItem::Kind kind, ChatEngineEvents events) {
  std::shared_ptr<AcpTurnChannel> turn = std::move(state.turn);
  state.turn.reset();
  if (!turn) return;
  turn->try_send(AcpTurnItem{kind, std::move(events)});
  turn->close();
}

std::string prompt_failure_text(AcpAgentKind kind, const AcpError& error) {
  if (const auto* rpc = error.get_if<AcpError::Rpc>()) return domain::sanitized_message(rpc->message);
  if (error.get_if<AcpError::Timeout>() != nullptr) {
    return std::string(acp_agent_display_name(kind)) + " did not answer in time.";
  }
  return std::string(acp_agent_display_name(kind)) + " connection failed.";
}

// The answer of a turn's prompt as read here; its usage is read on its own.
struct PromptAnswer {
  std::optional<std::string> stop_reason;
};

constexpr auto kPromptAnswer =
    core::codec::record<PromptAnswer>("PromptAnswer", {.unknown = core::UnknownMembers::Ignore},
                                      core::codec::field("stopReason", &PromptAnswer::stop_reason));

// The members of a "session/update" notification, each read on its own so
// that one of another type is taken as absent: the session it is for, and
// the update, or else the notification's whole params.
struct UpdateSession {
  std::optional<std::string> session_id;
};

struct UpdateBody {
  const core::Json* update = nullptr;  // inside the notification's params
};

constexpr auto kUpdateSession =
    core::codec::record<UpdateSession>("UpdateSession", {.unknown = core::UnknownMembers::Ignore},
                                       core::codec::field("sessionId", &UpdateSession::session_id));

constexpr auto kUpdateObject = core::codec::custom<const core::Json*>(
    [](const core::Json& value, const std::string& path) -> std::expected<const core::Json*, core::JsonError> {
      if (!value.is_object())
        return std::unexpected(core::JsonError{path, core::invalid_type_message(value, "an object")});
      return &value;
    },
    [](const core::Json* value) { return *value; });

constexpr auto kUpdateBody =
    core::codec::record<UpdateBody>("UpdateBody", {.unknown = core::UnknownMembers::Ignore},
                                    core::codec::field("update", &UpdateBody::update, kUpdateObject));

// The answer of a turn's prompt, applied after every earlier message.
asio::awaitable<void> complete_prompt(Shared& shared, const AcpOutcome& answer) {
  if (!answer && answer.error().get_if<AcpError::Closed>() != nullptr) co_return;  // the exit ends the turn
  ChatEngineEvents events = co_await cancel_parked(shared);
  const std::int64_t now = acp_time_stamp(shared.clock());
  if (answer) {
    auto read = kPromptAnswer.read(*answer);
    std::optional<std::string> stop_reason = read ? std::move(read->stop_reason) : std::nullopt;
    const std::optional<domain::ChatUsage> usage = usage_from_prompt_response(*answer);
    shared.with_state([&](SessionState& state) { finish_prompt(state, std::move(events), stop_reason, now, usage); });
    co_return;
  }
  std::string failure = prompt_failure_text(shared.kind(), answer.error());
  shared.with_state([&](SessionState& state) { fail_prompt(state, std::move(events), std::move(failure), now); });
}

// How the agent's side of the session ended: its program exited (or its
// output ended), or it sent a message the client refused.
using SessionEnd = std::variant<AcpExit, AcpRefusal>;

// Applies one message of the agent; the session's end, when it is one.
asio::awaitable<std::optional<SessionEnd>> apply_inbound(Shared& shared, Inbound item) {
  std::optional<SessionEnd> end;
  if (auto* notification = std::get_if<IncomingNotification>(&item)) {
    handle_notification(shared, *notification);
  } else if (auto* request = std::get_if<IncomingRequest>(&item)) {
    IncomingRequest taken = std::move(*request);
    co_await handle_request(shared, std::move(taken));
  } else if (auto* exit = std::get_if<AcpExit>(&item)) {
    end.emplace(*exit);
  } else {
    end.emplace(AcpRefusal{});
  }
  co_return end;
}

// The open turn fails with the protocol's sentence and the program, which
// broke the protocol and still waits for an answer, is ended.
asio::awaitable<void> handle_refusal(Shared& shared, std::optional<PumpCommand> held) {
  shared.with_state([&](SessionState& state) {
    // Ended here, with no status of its own: the session is not used again.
    state.exit_status = AcpExit{};
    std::map<std::string, ParkedApproval> parked = std::exchange(state.parked, {});
    if (!state.turn) return;
    ChatEngineEvents events;
    for (auto& [approval_id, approval] : parked) events.emplace_back(ChatEngineEvent::ApprovalResolved{approval_id});
    events.emplace_back(
        ChatEngineEvent::Failed{domain::provider_diagnostic_message(domain::ProviderDiagnostic::AgentStreamUnreadable)});
    events.emplace_back(ChatEngineEvent::Completed{false});
    end_turn(state, AcpTurnItem::Kind::Failed, std::move(events));
  });
  if (held && held->reply) held->reply->answer.set(std::unexpected(AcpError{AcpError::Closed{}}));
  shared.client().shutdown();
  (void)co_await shared.process()->terminate_process_tree();
}

asio::awaitable<void> handle_end(Shared& shared, const SessionEnd& end, std::optional<PumpCommand> held) {
  if (const auto* exit = std::get_if<AcpExit>(&end)) {
    handle_exit(shared, *exit, std::move(held));
    co_return;
  }
  co_await handle_refusal(shared, std::move(held));
}

// Completes a held command whose answer has come: first every message that
// arrived before it, then the answer. The session's end, when the drain
// took it.
asio::awaitable<std::optional<SessionEnd>> complete_held(Shared& shared, AcpInboundQueue& inbound, PumpCommand held) {
  std::optional<SessionEnd> exit;
  while (auto item = inbound.try_recv()) {
    exit = co_await apply_inbound(shared, std::move(*item));
    if (exit) break;
  }
  AcpOutcome answer = held.response->get().value_or(std::unexpected(AcpError{AcpError::Closed{}}));
  if (held.reply) {
    shared.with_state([](SessionState& state) { state.replaying = false; });
    held.reply->answer.set(std::move(answer));
  } else {
    co_await complete_prompt(shared, answer);
  }
  co_return exit;
}

// However the pump ends: nothing more is taken, and callers of commands it
// never held learn that their answer will not come.
struct PumpEnd {
  std::shared_ptr<AcpInboundQueue> inbound;
  std::shared_ptr<AcpCommandQueue> commands;
  ~PumpEnd() {
    inbound->close();
    commands->close();
    while (auto command = commands->try_recv()) {
      if (command->reply) command->reply->answer.set(std::unexpected(AcpError{AcpError::Closed{}}));
    }
  }
};

enum class PumpInput : std::uint8_t { None, Message, Command, Abandoned, Answer };

// The first input that is ready, looking from `rotation` on.
PumpInput ready_pump_input(const AcpInboundQueue& inbound, const AcpCommandQueue& commands,
                           const std::optional<PumpCommand>& held, unsigned rotation) {
  for (unsigned step = 0; step < 3; ++step) {
    const unsigned input = (rotation + step) % 3;
    if (input == 0 && (inbound.has_item() || inbound.ended())) return PumpInput::Message;
    if (input == 1 && !held && (commands.has_item() || commands.ended())) return PumpInput::Command;
    if (input == 2 && held) {
      if (held->reply && held->reply->abandoned.has_value()) return PumpInput::Abandoned;
      if (held->response->has_value()) return PumpInput::Answer;
    }
  }
  return PumpInput::None;
}

}  // namespace

std::string_view acp_agent_display_name(AcpAgentKind kind) {
  switch (kind) {
    case AcpAgentKind::Cursor:
      return "Cursor";
    case AcpAgentKind::Grok:
      return "Grok";
    case AcpAgentKind::OpenCode:
      break;
  }
  return "OpenCode";
}

domain::AgentEngine acp_agent_engine(AcpAgentKind kind) {
  switch (kind) {
    case AcpAgentKind::Cursor:
      return domain::AgentEngine::Cursor;
    case AcpAgentKind::Grok:
      return domain::AgentEngine::Grok;
    case AcpAgentKind::OpenCode:
      break;
  }
  return domain::AgentEngine::OpenCode;
}

std::int64_t acp_time_stamp(const core::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

std::string exit_message(AcpAgentKind kind, const std::optional<pty::TerminalExitStatus>& status) {
  std::string text(acp_agent_display_name(kind));
  text += " exited";
  if (status && status->code) return text + " (code " + std::to_string(*status->code) + ")";
  if (status && status->signal) {
    if (auto number = signal_number_of(*status->signal)) return text + " (signal " + std::to_string(*number) + ")";
  }
  return text;
}

void Shared::emit(ChatEngineEvents events) {
  if (events.empty()) return;
  with_state([&](SessionState& state) {
    if (state.turn) state.turn->try_send(AcpTurnItem{AcpTurnItem::Kind::Events, std::move(events)});
  });
}

bool Shared::read_only() {
  return with_state(
      [](SessionState& state) { return state.read_only || state.run_mode == domain::ChatRunMode::ReadOnly; });
}

void handle_notification(Shared& shared, const IncomingNotification& notification) {
  if (notification.method != "session/update") return;
  const std::int64_t now = acp_time_stamp(shared.clock());
  shared.with_state([&](SessionState& state) {
    if (state.replaying) {
      ++state.replay_progress;
      return;
    }
    const core::Json& params = notification.params;
    if (!params.is_object()) return;
    if (auto for_session = kUpdateSession.read(params);
        for_session && for_session->session_id && state.session_id && *for_session->session_id != *state.session_id) {
      return;
    }
    const auto body = kUpdateBody.read(params);
    const core::Json& update = body ? *body->update : params;
    ChatEngineEvents events = state.translator.translate(update, now, state.current_mode_id);
    if (!events.empty() && state.turn) {
      state.turn->try_send(AcpTurnItem{AcpTurnItem::Kind::Events, std::move(events)});
    }
  });
}

void finish_prompt(SessionState& state, ChatEngineEvents events, const std::optional<std::string>& stop_reason,
                   std::int64_t now_unix_ms, const std::optional<domain::ChatUsage>& usage) {
  ChatEngineEvents finished = state.translator.finish_turn(stop_reason, now_unix_ms);
  std::move(finished.begin(), finished.end(), std::back_inserter(events));
  if (usage && !events.empty()) {
    ChatEngineEvent last = std::move(events.back());
    events.pop_back();
    domain::ChatUsage counted{.input_tokens = usage->input_tokens, .output_tokens = usage->output_tokens};
    events.emplace_back(ChatEngineEvent::Usage{counted});
    events.push_back(std::move(last));
  }
  end_turn(state, AcpTurnItem::Kind::Completed, std::move(events));
}

void fail_prompt(SessionState& state, ChatEngineEvents events, std::string failure, std::int64_t now_unix_ms) {
  ChatEngineEvents finished = state.translator.finish_turn(std::nullopt, now_unix_ms);
  if (!finished.empty()) finished.pop_back();
  std::move(finished.begin(), finished.end(), std::back_inserter(events));
  events.emplace_back(ChatEngineEvent::Failed{std::move(failure)});
  events.emplace_back(ChatEngineEvent::Completed{false});
  end_turn(state, AcpTurnItem::Kind::Failed, std::move(events));
}

void handle_exit(Shared& shared, const AcpExit& exit, std::optional<PumpCommand> held) {
  std::string text = exit_message(shared.kind(), exit.status);
  shared.with_state([&](SessionState& state) {
    state.exit_status = exit;
    std::map<std::string, ParkedApproval> parked = std::exchange(state.parked, {});
    if (!state.turn) return;
    ChatEngineEvents events;
    for (auto& [approval_id, approval] : parked) events.emplace_back(ChatEngineEvent::ApprovalResolved{approval_id});
    events.emplace_back(ChatEngineEvent::Failed{std::move(text)});
    events.emplace_back(ChatEngineEvent::Completed{false});
    end_turn(state, AcpTurnItem::Kind::Failed, std::move(events));
  });
  if (held && held->reply) held->reply->answer.set(std::unexpected(AcpError{AcpError::Closed{}}));
}

asio::awaitable<void> run_acp_pump(std::shared_ptr<Shared> shared, std::shared_ptr<AcpInboundQueue> inbound,
                                   std::shared_ptr<AcpCommandQueue> commands) {
  PumpEnd end{inbound, commands};
  // Every input rings the one bell when something arrives, so the pump
  // waits on all of them with a single wait (racing one wait per input
  // cancelled the losers, which threw, for every message).
  auto bell = std::make_shared<AcpBell>();
  inbound->watch(bell);
  commands->watch(bell);
  std::optional<PumpCommand> held;
  std::optional<Inbound> item;
  std::optional<SessionEnd> exit;
  // Where the look at the inputs starts moves on after every wake-up, so no
  // input wins by its place.
  unsigned rotation = 0;
  for (;;) {
    const PumpInput input = ready_pump_input(*inbound, *commands, held, rotation++);
    if (input == PumpInput::Message) {
      item = inbound->try_recv();
      if (!item) {
        handle_exit(*shared, AcpExit{}, std::exchange(held, std::nullopt));
        co_return;
      }
      exit = co_await apply_inbound(*shared, std::move(*item));
      item.reset();
      if (exit) {
        co_await handle_end(*shared, *exit, std::exchange(held, std::nullopt));
        co_return;
      }
    } else if (input == PumpInput::Command) {
      held = commands->try_recv();
      if (!held) co_return;  // the session object is gone
      held->response->watch(bell);
      if (held->reply) held->reply->abandoned.watch(bell);
    } else if (input == PumpInput::Abandoned) {
      held.reset();
      shared->with_state([](SessionState& state) { state.replaying = false; });
    } else if (input == PumpInput::Answer) {
      PumpCommand command = std::move(*held);
      held.reset();
      exit = co_await complete_held(*shared, *inbound, std::move(command));
      if (exit) {
        co_await handle_end(*shared, *exit, std::nullopt);
        co_return;
      }
    } else {
      co_await bell->wait();
    }
  }
}

}  // namespace vz::chat::acp
