#pragma once

// The persona's hosted requests in flight. Each call runs as a task of its
// own to its end (an exchange on the blocking pool cannot be abandoned
// halfway), while the command that started it waits only until the answer
// comes, its deadline passes or sign-out interrupts it. Sign-out interrupts
// them before it waits for the effects that hold them: a persona prompt
// could otherwise hold its effect for two 60-second exchanges and a
// refresh, past the teardown's bound. Quit joins the calls still running.
//
// Thread-safe; `run` from any task of the runtime.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/race.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::hosted {

class VoiceRequests {
 public:
  explicit VoiceRequests(boost::asio::any_io_executor executor) : calls_(std::move(executor)) {}

  // The answer of `call`, or none when it was interrupted or, with a
  // deadline, when `clock` reached it first. `call` must own all it uses.
  template <typename T>
  boost::asio::awaitable<std::optional<T>> run(boost::asio::awaitable<T> call, std::string name,
                                               const core::Clock* clock = nullptr, core::SteadyTime deadline = {}) {
    auto answer = std::make_shared<core::SetOnce<T>>();
    const std::shared_ptr<Signal> interrupted = enter();
    calls_.start(deliver(std::move(call), answer), name);
    auto waiting = answer->wait();
    auto stopping = interrupted->wait();
    if (clock == nullptr) {
      auto first = co_await core::either(std::move(waiting), std::move(stopping));
      if (first.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(first));
    }
    auto first = co_await core::either(std::move(waiting), std::move(stopping), clock->wait_until(deadline));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  }

  // Interrupts every request in flight; their calls run on to their end.
  void interrupt_all();
  // Interrupts every request and ends and joins every call.
  boost::asio::awaitable<void> stop();

 private:
  using Signal = core::SetOnce<std::monostate>;

  template <typename T>
  static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> call,
                                              std::shared_ptr<core::SetOnce<T>> answer) {
    T result = co_await std::move(call);
    answer->set(std::move(result));
  }

  std::shared_ptr<Signal> enter();

  core::TaskSet calls_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Signal>> live_;
};

}  // namespace vz::hosted
