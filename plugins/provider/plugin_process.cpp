#include "plugins/provider/plugin_process.hpp"

#include <utility>

namespace vz::plugins {
namespace {

namespace asio = boost::asio;

// However the relay ends, a stop of its task included: the session ends
// and the receiver sees the end of the output. It is a parameter of the
// relay so that it also ends a relay whose task is dropped before it runs.
struct RelayEnd {
  RelayEnd(std::shared_ptr<agents::ProviderEventChannel> channel, std::shared_ptr<gateway::Control> session)
      : to(std::move(channel)), control(std::move(session)) {}
  RelayEnd(RelayEnd&& other) noexcept
      : to(std::exchange(other.to, nullptr)), control(std::exchange(other.control, nullptr)) {}
  RelayEnd& operator=(RelayEnd&&) = delete;
  ~RelayEnd() {
    if (control) control->cancel();
    if (to) to->close();
  }
  std::shared_ptr<agents::ProviderEventChannel> to;
  std::shared_ptr<gateway::Control> control;
};

// Forwards the program's events in order; the session ends before the exit
// event is passed on, when the output ends and when nobody listens.
asio::awaitable<void> relay_output(agents::ProviderOutputReceiver from, RelayEnd end) {
  for (;;) {
    auto receiving = from.recv();
    std::optional<agents::ProviderOutputEvent> event = co_await std::move(receiving);
    if (!event) break;
    if (std::holds_alternative<agents::ProviderOutputEvent::Exited>(event->value)) end.control->cancel();
    auto sending = end.to->send(std::move(*event));
    if (!co_await std::move(sending)) break;
  }
}

}  // namespace

PluginProcess::~PluginProcess() {
  inner_.reset();
  if (turn_.control()) turn_.control()->cancel();
  if (config_) config_->abort();
}

asio::awaitable<std::optional<agents::ProviderOutputReceiver>> PluginProcess::take_output() {
  auto taking = inner_->take_output();
  std::optional<agents::ProviderOutputReceiver> inner = co_await std::move(taking);
  if (!inner) co_return std::nullopt;
  auto channel = std::make_shared<agents::ProviderEventChannel>(kPluginOutputRelayCapacity);
  tasks_->start(relay_output(std::move(*inner), RelayEnd(channel, turn_.control())), "plugins.output_relay");
  co_return agents::ProviderOutputReceiver(std::move(channel));
}

asio::awaitable<agents::ProviderResult> PluginProcess::interrupt() {
  turn_.control()->cancel();
  auto interrupting = inner_->interrupt();
  co_return co_await std::move(interrupting);
}

asio::awaitable<agents::ProviderResult> PluginProcess::terminate_process_tree() {
  turn_.control()->cancel();
  auto terminating = inner_->terminate_process_tree();
  co_return co_await std::move(terminating);
}

}  // namespace vz::plugins
